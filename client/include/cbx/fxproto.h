// The file-index protocol (program 390105 version 5 of the server's
// cbxindexd): records, results, argument records, codecs and client stubs.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include <hostbase/errinfo.h>

#include "cbx/export.h"
#include "cbx/savefile.h"
#include "cbx/saveproto.h"

// Fixes the in-memory shape of each message exchanged with the index daemon. A start call yields a
// cbxfx_handle, the store, delete, update and lookup calls pass it back, and an end call closes
// the session. Lookups run page by page: the position in one answer goes into the next request.
// Variable-length data is held as a length and a pointer, and results that carry data are unions
// selected by their status word, so the status must be read before the union.
CBX_BEGIN_DECLS

#define CBXFXPROG 390105
#define CBXFXVERS 5
#define CBXFX_LAST_SIZE 32

enum { CBXFXPROC_NULL = 0, CBXFXPROC_START = 1, CBXFXPROC_END = 2, CBXFXPROC_STORE = 3, CBXFXPROC_DELETE = 4,
       // These numbers select the procedure in the RPC call, so shifting or reusing one breaks the
       // agreement with the daemon unless the program version changes too.
       CBXFXPROC_DELETE_SS = 5, CBXFXPROC_UPDATE = 6, CBXFXPROC_LOOKUP = 7, CBXFXPROC_DELETE_CLIENT = 8,
       CBXFXPROC_MANAGE = 9, CBXFXPROC_INFO = 10, CBXFXPROC_SESSIONS = 11, CBXFXPROC_FLUSH = 12 };

// Session end modes as the library sends them.
enum { CBXFX_END_DROP = 0, CBXFX_END_DONE = 1, CBXFX_END_PURGE = 2 };

// Plain 32-bit words instead of C enums, so their size does not depend on the type a compiler
// picks for an enum.
typedef int32_t cbxfx_stype;
typedef int32_t cbxfx_time_match;
typedef int32_t cbxfx_endop;
typedef int32_t cbxfxmanage_action;

// Session handle, opaque to the client.
typedef struct cbxfx_handle {
  // Byte count of the value below, which is not a terminated string; copy or pass the two
  // together.
  u_int cbxfx_handle_len;
  char* cbxfx_handle_val;
} cbxfx_handle;

typedef struct cbxfx_times {
  // Counts 32-bit entries, not bytes: three entries occupy 12 bytes.
  u_int cbxfx_times_len;
  uint32_t* cbxfx_times_val;
} cbxfx_times;

// Position after the last record of a lookup page.
typedef struct cbxfx_last {
  // Fixed size with no length beside it, so the bytes are moved whole and may include zeros;
  // string functions do not fit here.
  char bytes[CBXFX_LAST_SIZE];
} cbxfx_last;

// An sreca array holds pointers to records, not the records themselves, so the codec of this type
// takes a saverec**.
typedef saverec* saverecp;

typedef struct sreca {
  u_int sreca_len;
  saverecp* sreca_val;
} sreca;

// Time part of a query: kind 0 carries nothing, any other kind a time.
typedef struct cbxfx_qtime {
  int32_t kind;
  int32_t time;
} cbxfx_qtime;

// The argument records for delete, update, lookup and info hold only a pointer to a query, so it
// must stay valid until the call that sends it has returned.
typedef struct cbxfx_query {
  cbxname name;
  fileid* fid;  // optional
  cbxfx_qtime time;
} cbxfx_query;

typedef struct cbxfx_stat {
  int32_t w[3];
} cbxfx_stat;

// One open index session.
typedef struct cbxfx_sinfo {
  // The digits in the member names give the position in the record, from 1 here to 6 for the last
  // name.
  cbxname name1;
  cbxname name2;
  int32_t w3;
  int32_t w4;
  cbxname name5;
  cbxname name6;
} cbxfx_sinfo;

typedef struct cbxfx_sessions {
  u_int cbxfx_sessions_len;
  cbxfx_sinfo* cbxfx_sessions_val;
} cbxfx_sessions;

// Results: status 0 carries the arm, 1 the daemon's error record.
typedef struct cbxfx_start_res {
  // Both arms share the same storage: with status 1 the bytes of handle belong to err and must not
  // be used as a session.
  int32_t status;
  union {
    cbxfx_handle handle;
    errinfo err;
  } u;
} cbxfx_start_res;

typedef struct cbxfx_lookup_res {
  int32_t status;
  union {
    struct {
      // Goes into CBXFX_LOOKUP_args.pos for the next page, so keep it when the records of this
      // page are released.
      cbxfx_last* pos;  // optional
      sreca recs;
    } ok;
    errinfo err;
  } u;
} cbxfx_lookup_res;

typedef struct cbxfx_info_res {
  int32_t status;
  union {
    cbxfx_stat stat;
    errinfo err;
  } u;
} cbxfx_info_res;

typedef struct cbxfx_sessions_res {
  int32_t status;
  union {
    cbxfx_sessions sessions;
    errinfo err;
  } u;
} cbxfx_sessions_res;

typedef struct CBXFX_START_args {
  cbxname client;
  int32_t word;  // 0 for a purge
  int32_t kind;  // 2 purges save sets
} CBXFX_START_args;
typedef struct CBXFX_END_args {
  cbxfx_handle handle;
  int32_t mode;
} CBXFX_END_args;
typedef struct CBXFX_STORE_args {
  cbxfx_handle handle;
  // Held by value, but the name, file id and attributes inside it are still pointers, so copying
  // this struct does not duplicate them.
  saverec rec;
  int32_t word;
} CBXFX_STORE_args;
typedef struct CBXFX_DELETE_args {
  cbxfx_handle handle;
  cbxfx_query* query;
  int32_t word;
} CBXFX_DELETE_args;
typedef struct CBXFX_DELETE_SS_args {
  cbxfx_handle handle;
  cbxfx_times times;
  int32_t word;
} CBXFX_DELETE_SS_args;
typedef struct CBXFX_UPDATE_args {
  cbxfx_handle handle;
  cbxfx_query* query;
  saverec rec;
} CBXFX_UPDATE_args;
typedef struct CBXFX_LOOKUP_args {
  cbxfx_handle handle;
  cbxfx_last* pos;  // absent for the first page
  cbxfx_query* query;
  int32_t count;
} CBXFX_LOOKUP_args;
typedef struct CBXFX_MANAGE_args {
  cbxname client;
  int32_t action;  // 1 cross-check
  // clntcbxfx_manage_5 takes these as w1 to w3, counting from one where the array counts from
  // zero.
  int32_t w[3];
} CBXFX_MANAGE_args;
typedef struct CBXFX_INFO_args {
  cbxname client;
  int32_t word;
  cbxfx_query* query;
} CBXFX_INFO_args;

// By XDR convention one routine encodes, decodes or frees according to the stream's x_op, which is
// why the record pointers are not const even for sending.
CBX_EXPORT bool_t xdr_cbxfx_handle(XDR* x, cbxfx_handle* p);
CBX_EXPORT bool_t xdr_cbxfx_times(XDR* x, cbxfx_times* p);
CBX_EXPORT bool_t xdr_cbxfx_last(XDR* x, cbxfx_last* p);
CBX_EXPORT bool_t xdr_saverecp(XDR* x, saverecp* p);
CBX_EXPORT bool_t xdr_sreca(XDR* x, sreca* p);
CBX_EXPORT bool_t xdr_cbxfx_stype(XDR* x, cbxfx_stype* p);
CBX_EXPORT bool_t xdr_cbxfx_time_match(XDR* x, cbxfx_time_match* p);
CBX_EXPORT bool_t xdr_cbxfx_endop(XDR* x, cbxfx_endop* p);
CBX_EXPORT bool_t xdr_cbxfxmanage_action(XDR* x, cbxfxmanage_action* p);
CBX_EXPORT bool_t xdr_cbxfx_qtime(XDR* x, cbxfx_qtime* p);
CBX_EXPORT bool_t xdr_cbxfx_query(XDR* x, cbxfx_query* p);
CBX_EXPORT bool_t xdr_cbxfx_stat(XDR* x, cbxfx_stat* p);
CBX_EXPORT bool_t xdr_cbxfx_sinfo(XDR* x, cbxfx_sinfo* p);
CBX_EXPORT bool_t xdr_cbxfx_sessions(XDR* x, cbxfx_sessions* p);
// Freeing follows the same status word as decoding, so leave status unchanged until the result has
// been released; changing 1 to 0 would treat an error record as a handle.
CBX_EXPORT bool_t xdr_cbxfx_start_res(XDR* x, cbxfx_start_res* r);
CBX_EXPORT bool_t xdr_cbxfx_lookup_res(XDR* x, cbxfx_lookup_res* r);
CBX_EXPORT bool_t xdr_cbxfx_info_res(XDR* x, cbxfx_info_res* r);
CBX_EXPORT bool_t xdr_cbxfx_sessions_res(XDR* x, cbxfx_sessions_res* r);
CBX_EXPORT bool_t xdr_CBXFX_START_args(XDR* x, CBXFX_START_args* a);
CBX_EXPORT bool_t xdr_CBXFX_END_args(XDR* x, CBXFX_END_args* a);
CBX_EXPORT bool_t xdr_CBXFX_STORE_args(XDR* x, CBXFX_STORE_args* a);
CBX_EXPORT bool_t xdr_CBXFX_DELETE_args(XDR* x, CBXFX_DELETE_args* a);
CBX_EXPORT bool_t xdr_CBXFX_DELETE_SS_args(XDR* x, CBXFX_DELETE_SS_args* a);
CBX_EXPORT bool_t xdr_CBXFX_UPDATE_args(XDR* x, CBXFX_UPDATE_args* a);
CBX_EXPORT bool_t xdr_CBXFX_LOOKUP_args(XDR* x, CBXFX_LOOKUP_args* a);
CBX_EXPORT bool_t xdr_CBXFX_MANAGE_args(XDR* x, CBXFX_MANAGE_args* a);
CBX_EXPORT bool_t xdr_CBXFX_INFO_args(XDR* x, CBXFX_INFO_args* a);

// Stubs: the handle travels as (length, pointer), a save record in place as
// the eleven words of its in-memory form.
CBX_EXPORT int32_t clntcbxfx_null_5(CLIENT* clnt);
// The reply is stored in the caller's res. Clear it before the call, because XDR decoding
// allocates behind null pointers but writes through others.
CBX_EXPORT cbxfx_start_res* clntcbxfx_start_5(cbxname client, int32_t word, int32_t kind, CLIENT* clnt,
                                              cbxfx_start_res* res);
CBX_EXPORT cbxstat* clntcbxfx_end_5(u_int hlen, char* hval, int32_t mode, CLIENT* clnt, cbxstat* res);
// The record runs from sr_offset to cattr_val: nine members, of which the file id and the
// attributes take two arguments each, giving eleven. A change to the order of saverec must be
// repeated here and in the update stub.
CBX_EXPORT cbxstat* clntcbxfx_store_5(u_int hlen, char* hval, uint32_t sr_offset, uint32_t sr_length,
                                      int32_t sr_savetime, int32_t sr_appid, char* sr_name, uint32_t fid_len,
                                      char* fid_val, asmrec* sr_ar, uint32_t sr_catype, uint32_t cattr_len,
                                      char* cattr_val, int32_t word, CLIENT* clnt, cbxstat* res);
CBX_EXPORT cbxstat* clntcbxfx_delete_5(u_int hlen, char* hval, cbxfx_query* query, int32_t word, CLIENT* clnt,
                                       cbxstat* res);
CBX_EXPORT cbxstat* clntcbxfx_delete_ss_5(u_int hlen, char* hval, u_int count, uint32_t* times, int32_t word,
                                          CLIENT* clnt, cbxstat* res);
// Takes the same run of record arguments as the store stub, but after the query and with no word
// before clnt.
CBX_EXPORT cbxstat* clntcbxfx_update_5(u_int hlen, char* hval, cbxfx_query* query, uint32_t sr_offset,
                                       uint32_t sr_length, int32_t sr_savetime, int32_t sr_appid, char* sr_name,
                                       uint32_t fid_len, char* fid_val, asmrec* sr_ar, uint32_t sr_catype,
                                       uint32_t cattr_len, char* cattr_val, CLIENT* clnt, cbxstat* res);
// Pass a null pos first, then the position from the previous answer with the same query. That
// position is optional in the result, so a paging loop must expect null.
CBX_EXPORT cbxfx_lookup_res* clntcbxfx_lookup_5(u_int hlen, char* hval, cbxfx_last* pos, cbxfx_query* query,
                                                int32_t count, CLIENT* clnt, cbxfx_lookup_res* res);
// From here on the calls take a client name or nothing in place of a handle, so they are not tied
// to a session opened by the start stub.
CBX_EXPORT cbxstat* clntcbxfx_delete_client_5(cbxname client, CLIENT* clnt, cbxstat* res);
CBX_EXPORT cbxstat* clntcbxfx_manage_5(cbxname client, int32_t action, int32_t w1, int32_t w2, int32_t w3,
                                       CLIENT* clnt, cbxstat* res);
CBX_EXPORT cbxfx_info_res* clntcbxfx_info_5(cbxname client, int32_t word, cbxfx_query* query, CLIENT* clnt,
                                            cbxfx_info_res* res);
CBX_EXPORT cbxfx_sessions_res* clntcbxfx_sessions_5(CLIENT* clnt, cbxfx_sessions_res* res);

CBX_END_DECLS
