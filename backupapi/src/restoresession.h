// The storage client's session calls as the restore road makes them: the
// recover session start and end on the thread's server connection, the
// recover start and the binding to the media daemon.
#pragma once

#include "cbx/cbxstate.h"
#include "cbx/session.h"

namespace cbbsa_cbx {

inline errinfo* init(const char* server) { return cbx_init(server); }

// A browse (recover) session start; *session receives the server's recover
// session.
inline errinfo* start(const char* client, const char* ssname, int32_t name_space, int32_t mode, attrlist attrs,
                      uint32_t* session) {
  int32_t direct = 0;
  errinfo* e = cbx_start(client, ssname, static_cast<uint32_t>(name_space), mode, 0, 0, nullptr, nullptr, 0, attrs,
                         &direct);
  if (!e) *session = cbx_get_t()->session_id;
  return e;
}

inline errinfo* end() {
  ctxstatus st{};
  return cbx_end(&st);
}

inline void exit() { cbx_exit(); }

inline errinfo* rstart(rlist_t* list, int32_t mode, rstart_reply* out) {
  rlistp_t l = list;
  return cbx_rstart(&l, mode, out);
}

inline errinfo* bind_recov_mm(rs_info* location, int32_t authenticate, const char* server, const char* client,
                              int32_t name_space) {
  return cbx_bind_recov_mm(location, authenticate, server, client, static_cast<uint32_t>(name_space));
}

}  // namespace cbbsa_cbx
