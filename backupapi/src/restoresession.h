// The storage client's session calls that the restore road makes: session
// start and end on the thread's server connection, the recover start and
// the binding to the media daemon. They are taken by weak reference, so
// that a storage client library without its session layer still loads;
// each wrapper answers an error record of its own then.
#pragma once

#include <stdio.h>

#include "cbx/saveproto.h"
#include "hostbase/errinfo.h"
#include "qev/values.h"

extern "C" {
__attribute__((weak)) errinfo* cbx_init(char* server);
__attribute__((weak)) errinfo* cbx_start(char* client, char* ssname, int32_t name_space, int32_t mode, int32_t v1,
                                         int32_t v2, int32_t* time, void* list, int32_t level, attrlist attrs,
                                         int32_t* flag);
__attribute__((weak)) errinfo* cbx_end(ctxstatus* status);
__attribute__((weak)) int32_t cbx_exit(void);
__attribute__((weak)) errinfo* cbx_rstart(rlist_t* list, int32_t mode, rstart_reply* out);
__attribute__((weak)) errinfo* cbx_bind_recov_mm(rs_info* location, int32_t authenticate, char* server, char* client,
                                                 int32_t name_space);
}

namespace cbbsa_cbx {

inline errinfo* missing(const char* what) {
  char text[128];
  snprintf(text, sizeof text, "%s: not in this storage client library", what);
  return err_setall(ERRT_SYSTEM, 0, 22, text);
}

inline errinfo* init(const char* server) {
  return cbx_init ? cbx_init(const_cast<char*>(server)) : missing("cbx_init");
}

// A browse (recover) session start; *session receives the recover session.
inline errinfo* start(const char* client, const char* ssname, int32_t name_space, int32_t mode, attrlist attrs,
                      uint32_t* session) {
  if (!cbx_start) return missing("cbx_start");
  int32_t when = 0;
  return cbx_start(const_cast<char*>(client), const_cast<char*>(ssname), name_space, mode, 0, 0, &when, nullptr, 0,
                   attrs, reinterpret_cast<int32_t*>(session));
}

inline errinfo* end() {
  if (!cbx_end) return nullptr;
  ctxstatus st{};
  return cbx_end(&st);
}

inline void exit() {
  if (cbx_exit) cbx_exit();
}

inline errinfo* rstart(rlist_t* list, int32_t mode, rstart_reply* out) {
  return cbx_rstart ? cbx_rstart(list, mode, out) : missing("cbx_rstart");
}

inline errinfo* bind_recov_mm(rs_info* location, int32_t authenticate, const char* server, const char* client,
                              int32_t name_space) {
  if (!cbx_bind_recov_mm) return missing("cbx_bind_recov_mm");
  return cbx_bind_recov_mm(location, authenticate, const_cast<char*>(server), const_cast<char*>(client), name_space);
}

}  // namespace cbbsa_cbx
