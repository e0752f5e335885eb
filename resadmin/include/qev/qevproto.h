// The QEV protocol (program 390101 version 3) and the credential procedures
// 120-122 (also served by the save and recover daemon, program 390103
// version 2): records, codecs and client stubs.
//
// Decoded data is released by running the same codec with libcallnet's
// free stream (__xdr). Strings "without bound" are bounded on decoding by
// QEV_TEXT_MAX, opaque credentials by QEV_OCRED_MAX, group lists by
// QEV_GROUPS_MAX; a null text pointer is encoded as the empty string.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include "hostbase/errinfo.h"
#include "qev/export.h"
#include "qev/resource.h"
#include "qev/values.h"

QEV_BEGIN_DECLS

#define QEVPROG 390101
#define QEVVERS 3
#define CBXDPROG 390103
#define CBXDVERS 2

#define QEVPROC_NULL 0
#define QEVPROC_GETIDS 101
#define QEVPROC_RETRIEVE 102
#define QEVPROC_UPDATE 103
#define QEVPROC_CREATE 104
#define QEVPROC_DELETE 105
#define VRDN_AUTH 120
#define VRDN_REAUTH 121
#define VRDN_PARMS 122

#define QEV_TEXT_MAX 65536
#define QEV_OCRED_MAX 65536
#define QEV_GROUPS_MAX 4096

// Reply status.
#define QEV_OK 0
#define QEV_WARNING 1
#define QEV_ERROR 2

// Directions.
#define QEV_TO_SERVER 0
#define QEV_FROM_SERVER 1
#define QEV_FROM_MASTER 2

// Credential parameters, one node of a chain.
typedef struct vrdnauth_parms {
  struct vrdnauth_parms* next;
  int32_t time;
  int32_t exptime;
  char* domaintype;
  char* domain;
  int32_t canonclient;
  char* machname;
  int32_t application;
  char* user;
  uint32_t groups_len;
  char** groups;
  attrlist attributes;
} vrdnauth_parms;

typedef struct vrdnauth_ocred {
  uint32_t length;
  char* bytes;
} vrdnauth_ocred;

// Passed through to the callers of the credential functions unread.
typedef struct vrdnsvc_parms {
  char* text1;
  int32_t word1;
  int32_t word2;
  char* text2;
} vrdnsvc_parms;

// Arguments.
typedef struct QEVPROC_GETIDS_args {
  int32_t max;
  attrlist query;  // ref: not null when encoding
} QEVPROC_GETIDS_args;

typedef struct QEVPROC_RETRIEVE_args {
  int32_t sizehint;
  residlist* ids;     // ref
  attrlist reserved;  // optional
  attrlist wanted;    // optional; absent: all attributes
} QEVPROC_RETRIEVE_args;

// Arguments of 103, 104 and 105.
typedef struct QEVPROC_RES_args {
  resource* res;  // ref
  int32_t direction;
} QEVPROC_RES_args;
typedef QEVPROC_RES_args QEVPROC_UPDATE_args;
typedef QEVPROC_RES_args QEVPROC_CREATE_args;
typedef QEVPROC_RES_args QEVPROC_DELETE_args;

typedef struct VRDN_AUTH_args {
  char* service;
  vrdnauth_parms* parms;  // optional chain
} VRDN_AUTH_args;
typedef VRDN_AUTH_args VRDN_PARMS_args;

typedef struct VRDN_REAUTH_args {
  vrdnauth_ocred* cred;  // optional
} VRDN_REAUTH_args;

// Replies: {status; errinfo; result}. Arm 0 fills the result, arm 1 the
// errinfo (a warning) and the result, arm 2 the errinfo only.
typedef struct getids_reply {
  int32_t status;
  errinfo err;
  int32_t modtime;
  residlist* ids;  // optional
} getids_reply;

typedef struct retrieve_reply {
  int32_t status;
  errinfo err;
  reslist* resources;  // optional
} retrieve_reply;

typedef struct update_reply {
  int32_t status;
  errinfo err;
  resid rid;
} update_reply;

typedef struct create_reply {
  int32_t status;
  errinfo err;
  resource res;
} create_reply;

typedef struct delete_reply {
  int32_t status;
  errinfo err;
} delete_reply;

typedef struct vrdnauth_reply {
  int32_t status;
  errinfo err;
  vrdnauth_ocred* cred;  // optional
  vrdnsvc_parms* svc;    // optional
} vrdnauth_reply;

typedef struct vrdnparms_reply {
  int32_t status;
  errinfo err;
  vrdnauth_parms parms;  // first node inline
} vrdnparms_reply;

// Codecs.
QEV_EXPORT bool_t xdr_errinfo(XDR* xdrs, errinfo* e);
QEV_EXPORT bool_t xdr_resid(XDR* xdrs, resid* r);
QEV_EXPORT bool_t xdr_residlist(XDR* xdrs, residlist* first);
QEV_EXPORT bool_t xdr_attrlist_p(XDR* xdrs, attrlist* list);
QEV_EXPORT bool_t xdr_resource(XDR* xdrs, resource* r);
QEV_EXPORT bool_t xdr_reslist(XDR* xdrs, reslist* first);
QEV_EXPORT bool_t xdr_qev_status(XDR* xdrs, int32_t* status);
QEV_EXPORT bool_t xdr_qev_direction(XDR* xdrs, int32_t* direction);
QEV_EXPORT bool_t xdr_stringp(XDR* xdrs, char** text);
QEV_EXPORT bool_t xdr_vrdnauth_parms(XDR* xdrs, vrdnauth_parms* first);
QEV_EXPORT bool_t xdr_vrdnauth_ocred(XDR* xdrs, vrdnauth_ocred* cred);
QEV_EXPORT bool_t xdr_vrdnsvc_parms(XDR* xdrs, vrdnsvc_parms* svc);

QEV_EXPORT bool_t xdr_QEVPROC_GETIDS_args(XDR* xdrs, QEVPROC_GETIDS_args* a);
QEV_EXPORT bool_t xdr_QEVPROC_RETRIEVE_args(XDR* xdrs, QEVPROC_RETRIEVE_args* a);
QEV_EXPORT bool_t xdr_QEVPROC_UPDATE_args(XDR* xdrs, QEVPROC_UPDATE_args* a);
QEV_EXPORT bool_t xdr_QEVPROC_CREATE_args(XDR* xdrs, QEVPROC_CREATE_args* a);
QEV_EXPORT bool_t xdr_QEVPROC_DELETE_args(XDR* xdrs, QEVPROC_DELETE_args* a);
QEV_EXPORT bool_t xdr_VRDN_AUTH_args(XDR* xdrs, VRDN_AUTH_args* a);
QEV_EXPORT bool_t xdr_VRDN_REAUTH_args(XDR* xdrs, VRDN_REAUTH_args* a);
QEV_EXPORT bool_t xdr_VRDN_PARMS_args(XDR* xdrs, VRDN_PARMS_args* a);

QEV_EXPORT bool_t xdr_getids_reply(XDR* xdrs, getids_reply* r);
QEV_EXPORT bool_t xdr_retrieve_reply(XDR* xdrs, retrieve_reply* r);
QEV_EXPORT bool_t xdr_update_reply(XDR* xdrs, update_reply* r);
QEV_EXPORT bool_t xdr_create_reply(XDR* xdrs, create_reply* r);
QEV_EXPORT bool_t xdr_delete_reply(XDR* xdrs, delete_reply* r);
QEV_EXPORT bool_t xdr_vrdnauth_reply(XDR* xdrs, vrdnauth_reply* r);
QEV_EXPORT bool_t xdr_vrdnparms_reply(XDR* xdrs, vrdnparms_reply* r);

// Fixed-size variants (values as opaque 1025, names as opaque 65).
QEV_EXPORT bool_t bogus_xdr_vallist(XDR* xdrs, val* first);
QEV_EXPORT bool_t bogus_xdr_attrlist(XDR* xdrs, attr* first);

// Client stubs: fill `out` with zeros, call with a 25-second time-out and
// return `out`, or NULL (after freeing what was decoded) when the call
// fails; the RPC error is the handle's.
QEV_EXPORT getids_reply* clntqevproc_getids_3(int32_t max, attrlist query, CLIENT* clnt, getids_reply* out);
QEV_EXPORT retrieve_reply* clntqevproc_retrieve_3(int32_t sizehint, residlist* ids, attrlist reserved,
                                                  attrlist wanted, CLIENT* clnt, retrieve_reply* out);
QEV_EXPORT update_reply* clntqevproc_update_3(resource* res, int32_t direction, CLIENT* clnt, update_reply* out);
QEV_EXPORT create_reply* clntqevproc_create_3(resource* res, int32_t direction, CLIENT* clnt, create_reply* out);
QEV_EXPORT delete_reply* clntqevproc_delete_3(resource* res, int32_t direction, CLIENT* clnt, delete_reply* out);
QEV_EXPORT vrdnauth_reply* clntvrdn_auth_3(char* service, vrdnauth_parms* parms, CLIENT* clnt,
                                           vrdnauth_reply* out);
QEV_EXPORT vrdnauth_reply* clntvrdn_reauth_3(vrdnauth_ocred* cred, CLIENT* clnt, vrdnauth_reply* out);
QEV_EXPORT vrdnparms_reply* clntvrdn_parms_3(char* service, vrdnauth_parms* parms, CLIENT* clnt,
                                             vrdnparms_reply* out);

// Service dispatcher of program 390101 version 3 (register it with
// cn_svc_register). Procedures 120-122 are answered through the local
// callouts of the credential functions.
struct cn_svc_req;
struct cn_svcxprt;
QEV_EXPORT void qev_program_3(struct cn_svc_req* rq, struct cn_svcxprt* xprt);

QEV_END_DECLS
