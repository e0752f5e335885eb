// The QEV client: the thread's handle to the local agent with its
// fall-backs, the calls of procedures 101-105 with their retry rules,
// queries and the location of the service that controls a resource.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include "hostbase/errinfo.h"
#include "qev/export.h"
#include "qev/qevproto.h"
#include "qev/resource.h"

QEV_BEGIN_DECLS

// Transport kinds.
#define QEV_TCP 1
#define QEV_UDP 2
#define QEV_SPX 4
#define QEV_IPX 8
#define QEV_SPP 16

// The fixed agent alias (a host name sites map to their QEV agent) is the
// setting CBX_QEV_ALIAS, "qevagent" when unset.

QEV_EXPORT void qev_default_host(const char* name);
// The default agent host (empty until set).
QEV_EXPORT const char* qev_get_default_host(void);
// nowait 1 gives NULL at once when no handle can be made; otherwise the
// call waits 2000 ms (replaceable delay) between rounds.
QEV_EXPORT CLIENT* qev_client(int32_t kind, void* unused, int32_t nowait);

// clnt NULL: the agent, through qev_client. On success getids hands over
// the id chain (and the modification time when modtime is not NULL),
// retrieve the resource chain; create replaces the caller's resource by the
// reply's, update the caller's resid. Busy replies (severity 3, or number
// -13) are retried, 1, 2, ... 7, 7 ... seconds apart, until another answer
// comes or the process's kill event is set.
QEV_EXPORT errinfo* qev_getids(int32_t max, attrlist query, CLIENT* clnt, int32_t* modtime, residlist** ids);
QEV_EXPORT errinfo* qev_retrieve(residlist* ids, attrlist wanted, CLIENT* clnt, reslist** out);
QEV_EXPORT errinfo* qev_create(resource* res, int32_t direction, CLIENT* clnt);
QEV_EXPORT errinfo* qev_update(resource* res, int32_t direction, CLIENT* clnt);
QEV_EXPORT errinfo* qev_delete(resource* res, int32_t direction, CLIENT* clnt);
QEV_EXPORT errinfo* qev_query(attrlist query, attrlist wanted, int32_t max, reslist** out);
QEV_EXPORT errinfo* qev_locate_service(resource* res, CLIENT** out);
QEV_EXPORT void qev_fill_attrs(resource* res);
// Splits "user@host" or "host/user" in place; returns the separator's
// position (now a zero byte) or NULL.
QEV_EXPORT char* parse_user_host(char* text, char** user, char** host, char* sep, int32_t mode);

// Destroys a client handle together with its authentication.
QEV_EXPORT void qev_clnt_destroy(CLIENT* clnt);

QEV_END_DECLS
