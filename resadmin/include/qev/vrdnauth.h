// Credentials of the authentication flavour 30013: describing the calling
// process, obtaining, renewing and decoding credentials, the scrambling of
// their bytes, the two keys and the local callouts of an authentication
// server.
//
// Keys: the client credential key and the server key (32 bytes each) are
// settings that must equal the authentication server's. They are read from
// the file named by the setting CBX_VRDN_KEYFILE (owned by the process's
// user, no access for group or others) when the process record is made:
//   client <64 hex digits>
//   server <64 hex digits>
// There is no built-in value: without the file, functions that need a key
// fail with RPC error 7 until vrdn_authinit / set_qev_srv_key give one. Key
// and credential bytes never appear in traces, debug lines or error texts.
#pragma once

#include <netdb.h>
#include <rpc/rpc.h>
#include <stdint.h>

#include "callnet/svc.h"
#include "hostbase/errinfo.h"
#include "qev/export.h"
#include "qev/qevproto.h"
#include "qev/values.h"

QEV_BEGIN_DECLS

#define VRDN_KEYLEN 32

// Where a handle made by clnt_authvrdn_create goes.
typedef struct vrdn_target {
  const char* host;
  uint32_t program;
  uint32_t version;
  const char* transport;
} vrdn_target;

// Local callouts of a process that is the authentication server itself.
// The reply records are cleared before the call; the request is NULL when
// the call is local.
typedef vrdnauth_reply* (*vrdn_auth_callout_fn)(const char* service, vrdnauth_parms* parms, struct cn_svc_req* rq,
                                                vrdnauth_reply* reply);
typedef vrdnauth_reply* (*vrdn_reauth_callout_fn)(vrdnauth_ocred* cred, struct cn_svc_req* rq,
                                                  vrdnauth_reply* reply);
typedef vrdnparms_reply* (*vrdn_parms_callout_fn)(const char* service, vrdnauth_parms* parms,
                                                  struct cn_svc_req* rq, vrdnparms_reply* reply);

// Any argument may be NULL (application -1): what is given replaces the
// process's server name, the thread's service name, the application number
// and the client key. Sets the thread's refresh callout to vrdn_reauth.
QEV_EXPORT errinfo* vrdn_authinit(const char* server, const char* service, int32_t application,
                                  const unsigned char* key);

// Obtains a credential for `service` from the authentication server
// (procedure 120). server NULL: the process's; clnt NULL: a handle of its
// own; application -1: the process's; key NULL: the client key. On success
// *bytes (malloc'ed, descrambled) and *len hold the credential and *svc
// (when svc is not NULL) the service parameters (free them with
// xdr_free_pointer(xdr_vrdnsvc_parms, ...)).
QEV_EXPORT errinfo* vrdn_auth(const char* server, CLIENT* clnt, const char* service, const attr* attrs,
                              int32_t application, const unsigned char* key, vrdnauth_parms* passon,
                              char** bytes, uint32_t* len, vrdnsvc_parms** svc);

// The refresh callout of libcallnet: renews the credential in
// (*bytes, *len) (procedure 121, at the server named in it), or obtains a
// first one when there is none. 1 on success, 0 on failure.
QEV_EXPORT int32_t vrdn_reauth(const char* server, CLIENT* clnt, char** bytes, uint32_t* len);

// The parameter chain behind a service name (procedure 122) into *out.
// attrs and passon become the function's and are freed by it.
QEV_EXPORT errinfo* vrdn_parms(const char* server, CLIENT* clnt, const char* service, attrlist attrs,
                               int32_t application, vrdnauth_parms* passon, vrdnauth_parms* out);

// Fills *out for the calling process (user, groups, host, times).
QEV_EXPORT errinfo* build_vrdnauth_parms(int32_t application, vrdnauth_parms* out);
// Frees the contents of a chain whose first node is *p (not *p itself).
QEV_EXPORT void vrdnauth_parms_clear(vrdnauth_parms* p);

// Reads a received credential: the issuing server's name and a new
// parameter chain (free with xdr_free_pointer(xdr_vrdnauth_parms, ...)).
// key NULL: the server key.
QEV_EXPORT errinfo* vrdn_auth_decode(const char* bytes, uint32_t len, const unsigned char* key, char** server,
                                     vrdnauth_parms** out);
QEV_EXPORT errinfo* vrdn_auth_authunix(const struct authunix_parms* au, vrdnauth_parms** out);

// A client handle carrying the credential; `retries` failed creations are
// retried 10 seconds apart (through the replaceable delay).
QEV_EXPORT errinfo* clnt_authvrdn_create(const vrdn_target* target, const vrdnauth_ocred* cred, uint32_t sendsz,
                                         uint32_t recvsz, int32_t retries, CLIENT** out);

QEV_EXPORT void set_vrdn_auth_callout(vrdn_auth_callout_fn fn);
QEV_EXPORT void set_vrdn_reauth_callout(vrdn_reauth_callout_fn fn);
QEV_EXPORT void set_vrdn_parms_callout(vrdn_parms_callout_fn fn);

// XOR of byte i with key byte (i mod 32); both directions are the same.
QEV_EXPORT void vrdn_encode_ocred(char* buf, uint32_t len, const unsigned char* key);
QEV_EXPORT void vrdn_decode_ocred(char* buf, uint32_t len, const unsigned char* key);

// Replaces the server key (32 bytes).
QEV_EXPORT void set_qev_srv_key(const unsigned char* key);
// Reads both keys from a key file (format above; ownership and mode are
// checked); NULL reads the file named by CBX_VRDN_KEYFILE.
QEV_EXPORT errinfo* vrdn_load_keys(const char* path);

QEV_END_DECLS
