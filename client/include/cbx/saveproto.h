// The save protocol (program 390103 version 2 of the server's cbxd):
// records, codecs and client stubs.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include <hostbase/errinfo.h>
#include <qev/values.h>

#include "cbx/bucket.h"
#include "cbx/export.h"
#include "cbx/savefile.h"

// Describes what travels between the client and the save daemon: structs for call arguments and
// replies, the XDR codecs that carry them, and a client stub for each procedure. A start or
// start-pools call answers with a ctxinfo whose session_id is then passed to the retrieve,
// versions, lookup, rstart, volumes and end calls. An RPC call carries a single argument, so stubs
// with several parameters have a matching CBX_..._args struct. Chained records such as saveerrs,
// rlist_t and rs_info are linked through next and end at NULL.
CBX_BEGIN_DECLS

#define CBXPROG 390103
#define CBXVERS 2
#define CBX_MAX_VERSIONS 100

enum { CBXPROC_NULL = 0, CBXPROC_START = 1, CBXPROC_END = 2, CBXPROC_SAVE = 3, CBXPROC_RETRIEVE = 12,
       // These numbers go out in each call and must match the server's, so the gaps have to stay:
       // renumbering an entry would reach a different procedure.
       CBXPROC_VERSIONS = 13, CBXPROC_LOOKUP = 14, CBXPROC_START_POOLS = 15, CBXPROC_RSTART = 16,
       CBXPROC_VOLUMES = 31 };

// Status union opening most replies: 0 success, 1 failure with a reason.
typedef struct cbxstat {
  int32_t status;
  // Meaningful only when status is 1; test status before reading it.
  errinfo err;  // status 1
} cbxstat;

// The kind selects the union member, so it must be set before encoding; with kind 2 neither member
// has a meaning.
typedef struct cbx_key {
  int32_t kind;  // 0 name, 1 file id, 2 nothing
  union {
    char* name;
    fileid fid;
  } u;
} cbx_key;

typedef struct cbx_qtime {
  int32_t kind;  // 0 latest, 1 time
  // Only meaningful with kind 1.
  int32_t time;
} cbx_qtime;

typedef struct ctxstart {
  int32_t mode;      // 0 save, 1 recover
  int32_t word;
  int32_t esize;     // estimated size
  int32_t expiry;
  int32_t stime;     // suggested save time
  char* ssname;      // cbxname
  // Level 0 therefore travels as 3 and level 9 as 12; subtract 3 when reading it back.
  int32_t level;     // backup level + 3
} ctxstart;

// Wraps an unchanged ctxstart and adds attributes; both start procedures answer with the same
// ctxinfo.
typedef struct ctxstart_pools {
  ctxstart start;
  attrlist attrs;  // optional
} ctxstart_pools;

typedef struct ctxinfo {
  cbxstat status;
  uint32_t session_id;
  // The server's values, which may differ from the estimate and the suggested time sent in
  // ctxstart.
  int32_t esize;
  int32_t save_time;
} ctxinfo;

typedef struct ctxstatus {
  cbxstat status;
  // Test the sign before adding sizes up: 2048 means 2048 bytes, while -2048 means 2048 KB.
  int32_t size;     // bytes, or -KB for large or multi-save-set sessions
  int32_t nfiles;
  int32_t elapsed;
} ctxstatus;

typedef struct disposition {
  int32_t kind;
  char* name;
} disposition;

// Pairs a disposition with an ssaverec; mverlist has the same shape but holds a saverec, so the
// two are not interchangeable.
typedef struct verlist {
  disposition disp;
  ssaverec* rec;  // optional
} verlist;

typedef struct mverlist {
  disposition disp;
  saverec* rec;  // optional
} mverlist;

typedef struct versions_reply {
  cbxstat status;
  struct {
    // A counted array in the rpcgen manner: versions_len tells how many elements versions_val
    // points to, and there is no end marker.
    u_int versions_len;
    verlist* versions_val;
  } versions;  // at most 100
} versions_reply;

// Carries no cbxstat, so unlike versions_reply it has no place for a failure reason.
typedef struct mversions_reply {
  int32_t more;
  struct {
    u_int versions_len;
    mverlist* versions_val;
  } versions;
} mversions_reply;

typedef struct lookup_reply {
  cbxstat status;
  ssaverec* rec;  // optional
} lookup_reply;

typedef struct mlookup_reply {
  cbxstat status;
  saverec* rec;  // optional
} mlookup_reply;

typedef struct ssreq {
  // The order differs from the record's own: a save record starting with the words 10, 20, 30 is
  // asked for as {30, 10, 20, 0}.
  uint32_t w[4];  // third, first and second word of the save record, then 0
} ssreq;

typedef struct ssreqa {
  u_int ssreqa_len;
  ssreq* ssreqa_val;
} ssreqa;

typedef struct volumes_reply {
  cbxstat status;
  struct {
    u_int answers_len;
    disposition* answers_val;
  } answers;
} volumes_reply;

typedef struct saveerrs {
  // May be NULL while rec, which is embedded, is present in each entry; check it before use.
  disposition* disp;  // optional
  ssaverec rec;
  struct saveerrs* next;
} saveerrs;

typedef struct save_reply {
  cbxstat status;
  // Separate from status, so look at both: the chain speaks of single save records, the status of
  // the call.
  saveerrs* errs;  // optional chain
} save_reply;

typedef struct clist_t {
  uint32_t w[3];
} clist_t;

// The middle level of a recover list: an rlist_t has a chain of chunks, and each chunk an array of
// pieces. Walking the whole list takes three nested loops.
typedef struct rchnk_t {
  struct {
    u_int pieces_len;
    clist_t* pieces_val;
  } pieces;
  struct rchnk_t* next;
} rchnk_t;

typedef struct rlist_t {
  rchnk_t* chunks;  // optional chain
  int32_t w1;
  int32_t w2;
  struct rlist_t* next;
} rlist_t;

// Names the head pointer as a type of its own, so that CBX_RSTART_args can tell a missing list
// (NULL) from a present but empty one (a pointer to NULL).
typedef rlist_t* rlistp_t;  // optional chain

// Says where the data can be read; cbx_bind_recov_mm takes such a record to connect to the named
// daemon, with w1 as the version word.
typedef struct rs_info {
  char* name;  // media daemon host
  int32_t w1;
  int32_t w2;  // media session id
  rlist_t* list;  // optional chain
  struct rs_info* next;  // optional
} rs_info;

typedef struct rstart_reply {
  // An error record stands here in place of a cbxstat, so there is no separate status word to
  // test.
  errinfo err;
  rlist_t* list;  // optional chain
  rs_info* info;  // optional
} rstart_reply;

typedef struct rstatus_reply {
  errinfo err;
  rlist_t* list;  // optional chain
} rstatus_reply;

// Decode only: the status, then the stream itself, left on the reply.
typedef struct retrieve_results {
  cbxstat status;
  // Points at the reply's stream, not at a copy of the data; the retrieved data is read from it
  // after the status.
  XDR* xdrs;
} retrieve_results;

typedef struct CBX_START_args {
  char* client;
  // In XDR a ref is sent without a presence flag and must not be NULL when encoding, whereas an
  // optional pointer is preceded by a flag and may be NULL.
  ctxstart* req;  // ref
} CBX_START_args;

typedef struct CBX_START_POOLS_args {
  char* client;
  ctxstart_pools* req;  // ref
} CBX_START_POOLS_args;

typedef struct CBX_RETRIEVE_args {
  uint32_t session_id;
  rlist_t* list;  // optional chain
} CBX_RETRIEVE_args;

typedef struct CBX_VERSIONS_args {
  uint32_t session_id;
  cbx_key* key;     // optional
  cbx_qtime* time;  // ref
  int32_t count;
} CBX_VERSIONS_args;

typedef struct CBX_LOOKUP_args {
  uint32_t session_id;
  cbx_key* key;     // optional
  cbx_qtime* time;  // ref
} CBX_LOOKUP_args;

typedef struct CBX_RSTART_args {
  uint32_t session_id;
  rlistp_t* list;  // optional
  int32_t word;
} CBX_RSTART_args;

typedef struct CBX_VOLUMES_args {
  uint32_t session_id;
  ssreqa* questions;  // ref
} CBX_VOLUMES_args;

// By XDR convention one codec encodes, decodes or frees, depending on x_op, and returns FALSE on
// failure. Decoding allocates where it finds a NULL pointer and fills in place otherwise, so zero
// a record before it is first decoded into.
CBX_EXPORT bool_t xdr_errstring(XDR* xdrs, char** s);
CBX_EXPORT bool_t xdr_cbx_dtype(XDR* xdrs, int32_t* v);
CBX_EXPORT bool_t xdr_cbx_qtype(XDR* xdrs, int32_t* v);
CBX_EXPORT bool_t xdr_ctxmode(XDR* xdrs, int32_t* v);
CBX_EXPORT bool_t xdr_ctxpriority(XDR* xdrs, int32_t* v);
CBX_EXPORT bool_t xdr_cbxstatus(XDR* xdrs, int32_t* v);
CBX_EXPORT bool_t xdr_cbxstat(XDR* xdrs, cbxstat* s);
CBX_EXPORT bool_t xdr_cbx_key(XDR* xdrs, cbx_key* k);
CBX_EXPORT bool_t xdr_cbx_qtime(XDR* xdrs, cbx_qtime* t);
CBX_EXPORT bool_t xdr_ctxstart(XDR* xdrs, ctxstart* s);
CBX_EXPORT bool_t xdr_ctxstart_pools(XDR* xdrs, ctxstart_pools* s);
CBX_EXPORT bool_t xdr_ctxinfo(XDR* xdrs, ctxinfo* i);
CBX_EXPORT bool_t xdr_ctxstatus(XDR* xdrs, ctxstatus* s);
CBX_EXPORT bool_t xdr_disposition(XDR* xdrs, disposition* d);
CBX_EXPORT bool_t xdr_verlist(XDR* xdrs, verlist* v);
CBX_EXPORT bool_t xdr_mverlist(XDR* xdrs, mverlist* v);
CBX_EXPORT bool_t xdr_versions_reply(XDR* xdrs, versions_reply* r);
CBX_EXPORT bool_t xdr_mversions_reply(XDR* xdrs, mversions_reply* r);
CBX_EXPORT bool_t xdr_lookup_reply(XDR* xdrs, lookup_reply* r);
CBX_EXPORT bool_t xdr_mlookup_reply(XDR* xdrs, mlookup_reply* r);
CBX_EXPORT bool_t xdr_ssreq(XDR* xdrs, ssreq* q);
CBX_EXPORT bool_t xdr_ssreqa(XDR* xdrs, ssreqa* q);
CBX_EXPORT bool_t xdr_volumes_reply(XDR* xdrs, volumes_reply* r);
CBX_EXPORT bool_t xdr_saveerrs(XDR* xdrs, saveerrs* e);
CBX_EXPORT bool_t xdr_save_reply(XDR* xdrs, save_reply* r);
CBX_EXPORT bool_t xdr_clist_t(XDR* xdrs, clist_t* c);
CBX_EXPORT bool_t xdr_rchnk_t(XDR* xdrs, rchnk_t* c);
CBX_EXPORT bool_t xdr_rlist_t(XDR* xdrs, rlist_t* l);
CBX_EXPORT bool_t xdr_rlistp_t(XDR* xdrs, rlistp_t* l);
CBX_EXPORT bool_t xdr_rs_info(XDR* xdrs, rs_info* i);
CBX_EXPORT bool_t xdr_rstart_reply(XDR* xdrs, rstart_reply* r);
CBX_EXPORT bool_t xdr_rstatus_reply(XDR* xdrs, rstatus_reply* r);
CBX_EXPORT bool_t xdr_retrieve_results(XDR* xdrs, retrieve_results* r);
CBX_EXPORT bool_t xdr_CBX_START_args(XDR* xdrs, CBX_START_args* a);
CBX_EXPORT bool_t xdr_CBX_START_POOLS_args(XDR* xdrs, CBX_START_POOLS_args* a);
CBX_EXPORT bool_t xdr_CBX_RETRIEVE_args(XDR* xdrs, CBX_RETRIEVE_args* a);
CBX_EXPORT bool_t xdr_CBX_VERSIONS_args(XDR* xdrs, CBX_VERSIONS_args* a);
CBX_EXPORT bool_t xdr_CBX_LOOKUP_args(XDR* xdrs, CBX_LOOKUP_args* a);
CBX_EXPORT bool_t xdr_CBX_RSTART_args(XDR* xdrs, CBX_RSTART_args* a);
CBX_EXPORT bool_t xdr_CBX_VOLUMES_args(XDR* xdrs, CBX_VOLUMES_args* a);

// Stubs: 1/0 for the null procedure, else the result storage or NULL.
CBX_EXPORT int32_t clntcbx_null_2(CLIENT* clnt);
// NULL means that the call itself failed. A refusal by the server comes back as a non-NULL result
// with status 1, so callers need both checks.
CBX_EXPORT ctxinfo* clntcbx_start_2(char* client, ctxstart* req, CLIENT* clnt, ctxinfo* res);
CBX_EXPORT ctxstatus* clntcbx_end_2(uint32_t session_id, CLIENT* clnt, ctxstatus* res);
// The save data travels inside the argument: encoding req is what runs the caller's writer
// function.
CBX_EXPORT save_reply* clntcbx_save_2(save_request* req, CLIENT* clnt, save_reply* res);
CBX_EXPORT retrieve_results* clntcbx_retrieve_2(uint32_t session_id, rlist_t* list, CLIENT* clnt,
                                                retrieve_results* res);
CBX_EXPORT versions_reply* clntcbx_versions_2(uint32_t session_id, cbx_key* key, cbx_qtime* time, int32_t count,
                                              CLIENT* clnt, versions_reply* res);
CBX_EXPORT lookup_reply* clntcbx_lookup_2(uint32_t session_id, cbx_key* key, cbx_qtime* time, CLIENT* clnt,
                                          lookup_reply* res);
CBX_EXPORT ctxinfo* clntcbx_start_pools_2(char* client, ctxstart_pools* req, CLIENT* clnt, ctxinfo* res);
CBX_EXPORT rstart_reply* clntcbx_rstart_2(uint32_t session_id, rlistp_t* list, int32_t word, CLIENT* clnt,
                                          rstart_reply* res);
CBX_EXPORT volumes_reply* clntcbx_volumes_2(uint32_t session_id, ssreqa* questions, CLIENT* clnt,
                                            volumes_reply* res);

CBX_END_DECLS
