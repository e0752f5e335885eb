// The service side of the QEV protocol: access checks on the caller's
// credentials, the serving loop and the statistics lines.
#pragma once

#include <stdint.h>

#include "hostbase/errinfo.h"
#include "qev/export.h"
#include "qev/qevproto.h"
#include "qev/values.h"

QEV_BEGIN_DECLS

struct cn_svc_req;

QEV_EXPORT errinfo* qev_access(struct cn_svc_req* rq, const val* list, const char* listname);
QEV_EXPORT errinfo* qev_vrdn_access(vrdnauth_parms* p, const val* list, const char* listname);
QEV_EXPORT errinfo* qev_check_proc_access(struct cn_svc_req* rq, attrlist attrs, int32_t proc);
QEV_EXPORT errinfo* qev_check_type_access(attrlist attrs, attrlist* creator, char** listname, int32_t proc);
QEV_EXPORT int32_t domain_ok(const char* domain, const char* pattern);
QEV_EXPORT int32_t qev_same_host(const char* a, const char* b);
QEV_EXPORT int32_t qev_svcrun(int32_t least, int32_t most);
QEV_EXPORT vallist svc_stats(const char** names, const int32_t* counts, int32_t last, uint32_t elapsed);
QEV_EXPORT const char* direction_string(int32_t direction);
// 1 when an AUTH_UNIX credential is believed: the caller is on this
// machine and names it, uid 0 comes from a reserved port, and a change
// (change 1) is allowed only when QEV_UNIX_CHANGES is 1.
struct authunix_parms;
QEV_EXPORT int32_t qev_unix_believed(struct cn_svc_req* rq, const struct authunix_parms* au, int32_t change);

// Settings read once per process:
//  QEV_UNIX_CHANGES  1 lets AUTH_UNIX callers make changes (procedures
//                    103-105); default 0.
//  QEV_CRED_SKEW     seconds of clock skew allowed on the expiry time of a
//                    flavour-30013 credential; default 300.

QEV_END_DECLS
