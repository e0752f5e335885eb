// Lookups of a running session and the recover road: file versions and
// where they lie, the recover start, and the binding to the media daemon
// that holds the data. A session that reached the file index directly asks
// the index; any other asks cbxd under its session id.
#pragma once

#include <stdint.h>

#include <hostbase/errinfo.h>

#include "cbx/export.h"
#include "cbx/fxproto.h"
#include "cbx/saveproto.h"

CBX_BEGIN_DECLS

// The save record of one file version, in clear form (reply->rec, freed
// with xdr_mlookup_reply on __xdr). Zeroes the reply first.
CBX_EXPORT errinfo* cbx_lookup(cbx_key* key, cbx_qtime* time, mlookup_reply* reply);
// Procedure 12; the recovered data is read from results->xdrs.
CBX_EXPORT errinfo* cbx_retrieve(rlist_t* list, retrieve_results* results);
// At most `count` versions of a file up to `time`, with where each lies.
CBX_EXPORT errinfo* cbx_versions(char* name, int32_t time, int32_t count, mversions_reply* reply);
// Moves the records of the index answers into the reply and asks cbxd
// (procedure 31) where each lies; the answers are released in every case.
CBX_EXPORT errinfo* build_mversions_reply(sreca* answers, mversions_reply* reply);
CBX_EXPORT errinfo* cbx_volumes(ssreqa* questions, volumes_reply* reply);
CBX_EXPORT int32_t cbx_volumes_supported(void);
// Procedure 16 with the session id; the reply (with its own error record)
// is the caller's.
CBX_EXPORT errinfo* cbx_rstart(rlistp_t* list, int32_t word, rstart_reply* reply);
// Connects the session's media handle (cbx_getsc()->mm) to the daemon named
// by `loc` (the rs_info of the recover start: name, version word, session id
// word), authenticated as "auth mode" "recover" when `authenticate` is set.
CBX_EXPORT errinfo* cbx_bind_recov_mm(rs_info* loc, int32_t authenticate, const char* server, const char* client,
                                      uint32_t idxns);

CBX_END_DECLS
