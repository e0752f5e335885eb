// The resource-manager client: per-thread connections in cbx_t, one-way
// reports over the stream or the datagram client, and requests retried
// until answered (bounded by the process's quit request).
#include "cbx/rmclnt.h"

#include <errno.h>

#include <callnet/clnt.h>
#include <callnet/rpcstate.h>
#include <hostbase/errinfo.h>
#include <hostbase/killevent.h>
#include <hostbase/osfacts.h>
#include <hostbase/output.h>

#include "cbx_internal.h"

namespace {

// Drops both of the thread's connections. A handle given through cbxrm_set_handle belongs to its
// caller, so it is only forgotten, while a stream client made by cbxrm_host is destroyed.
void close_all(cbx_t* t) {
  if (!t->rm_external)
    cbx::destroy_client(t->rm_clnt);
  else
    t->rm_clnt = nullptr;
  cbx::destroy_client(t->rm_oneway_clnt);
  // With the mark cleared, the next stream client is made from the stored host and is ours to
  // destroy, even when the one just dropped was the caller's.
  t->rm_external = 0;
}

// A stream client, made from the stored host when missing; NULL when none
// can be had now.
CLIENT* stream(cbx_t* t) {
  // Handing rm_host to cbxrm_host works because that function copies its argument before it frees
  // the stored string.
  if (!t->rm_clnt && t->rm_enabled) cbxrm_host(t->rm_host);
  return t->rm_clnt;
}

// Retry until `call` succeeds on the stream client. Stops when the process
// must quit, and at once when no client can ever come (disabled, no handle).
template <typename F>
bool forever(F&& call) {
  cbx_t* t = cbx::state();
  if (!t) return false;
  // The turn number sets the wait. If no client can be made from the start, the delays are none,
  // 1000, 2000, 3000, 4000 and then 5000 each time. A failed call also advances i, but goes round
  // without a delay.
  for (uint32_t i = 0;; ++i) {
    CLIENT* c = stream(t);
    if (c) {
      if (call(c)) return true;
      close_all(t);
      if (quit_now()) return false;
      continue;
    }
    // While disabled, a caller's handle still gets one call, since stream returns it whatever the
    // flag says. Once that call fails and the handle is dropped, this test ends the loop.
    if (!t->rm_enabled || quit_now()) return false;
    if (i > 0) delay((i < 5 ? i : 5) * 1000);
    // Asked again because the quit request may have come during the delay.
    if (quit_now()) return false;
  }
}

// Up to four sends on the stream client.
template <typename F>
int32_t four_stream(cbx_t* t, F&& send) {
  for (int k = 0; k < 4; ++k) {
    CLIENT* c = stream(t);
    // Having no client ends the attempts at once. Unlike forever, nothing here waits for a server
    // to come back.
    if (!c) return 0;
    if (send(c)) return 1;
    close_all(t);
  }
  return 0;
}

// Up to four sends on the datagram client, made when missing.
template <typename F>
int32_t four_dgram(cbx_t* t, F&& send) {
  for (int k = 0; k < 4; ++k) {
    if (!t->rm_oneway_clnt) {
      CLIENT* c = cn_clnt_create(t->rm_host, RMPROG, RMVERS, "udp");
      if (!c) c = cn_clnt_create(t->rm_host, RMPROG, RMVERS, "ipx");
      if (!c) return 0;
      // With a zero time-out a send does not wait for a reply. The client is then kept in cbx_t
      // for later datagram reports.
      struct timeval zero = {0, 0};
      clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&zero));
      t->rm_oneway_clnt = c;
    }
    if (send(t->rm_oneway_clnt)) return 1;
    // Only the datagram client is given up here; the stream connection stays open.
    cbx::destroy_client(t->rm_oneway_clnt);
  }
  return 0;
}

}  // namespace

extern "C" {

// Changes the flag alone. Open connections stay, and cbxrm_close passes them over while the flag
// is 0, so close before disabling.
CBX_EXPORT void cbxrm_control(int32_t flag) {
  if (cbx_t* t = cbx::state()) t->rm_enabled = flag;
}

CBX_EXPORT int32_t cbxrm_host(const char* host) {
  cbx_t* t = cbx::state();
  if (!t) return 0;
  // Reports success without storing the host, so a host given while disabled has to be given again
  // after enabling.
  if (!t->rm_enabled) return 1;
  char* copy = nullptr;
  if (host) {
    copy = strdup(host);
    if (!copy) {
      errno = ENOMEM;
      vdperror(getMyname());
      return 0;
    }
  }
  close_all(t);
  free(t->rm_host);
  // Stored before connecting, so that stream can try the same host later if this attempt fails.
  t->rm_host = copy;
  CLIENT* c = cn_clnt_create(t->rm_host, RMPROG, RMVERS, nullptr);
  if (!c) return 0;
  clnt_control(c, CLSET_TIMEOUT, nullptr);
  t->rm_clnt = c;
  return 1;
}

CBX_EXPORT void cbxrm_close(void) {
  cbx_t* t = cbx::state();
  if (t && t->rm_enabled) close_all(t);
}

CBX_EXPORT CLIENT* cbxrm_set_handle(CLIENT* clnt) {
  cbx_t* t = cbx::state();
  if (!t) return nullptr;
  // Must come before the two assignments, because close_all clears both fields.
  close_all(t);
  t->rm_clnt = clnt;
  t->rm_external = 1;
  return clnt;
}

// A nonzero recover selects the recover request, which does not use wishes. The answer is decoded
// into the caller's res, and NULL means the retries were given up.
CBX_EXPORT rm_mount* rm_need(int32_t recover, rm_mount* need, rm_volsel* wishes, rm_mount* res) {
  bool ok = forever([&](CLIENT* c) {
    return (recover ? clntrm_recover_need_2(need, c, res) : clntrm_save_need_2(need, wishes, c, res)) != nullptr;
  });
  return ok ? res : nullptr;
}

CBX_EXPORT rm_daemon* cbxrm_broker(int32_t w, rm_volsel* wishes, rm_daemon* res) {
  return forever([&](CLIENT* c) { return clntrm_broker_2(w, wishes, c, res) != nullptr; }) ? res : nullptr;
}

CBX_EXPORT rm_unmount* rm_broker_update(rm_bupdate* update, rm_unmount* res) {
  return forever([&](CLIENT* c) { return clntrm_broker_update_2(update, c, res) != nullptr; }) ? res : nullptr;
}

CBX_EXPORT int32_t cbxrm_event(int32_t action, rm_event* event) {
  return forever([&](CLIENT* c) { return clntrm_event_2(action, event, c) != 0; });
}

CBX_EXPORT int32_t rm_label_done(int32_t w1, int32_t w2, const vol_t* vol, char* text, int32_t w3, int32_t w4) {
  rm_label l{};
  l.w1 = w1;
  l.w2 = w2;
  // Without a volume the zeros from the initializer are sent, since xdr_rm_label puts the volume
  // on the wire in every case.
  if (vol) l.vol = *vol;
  l.text = text;
  l.w3 = w3;
  l.w4 = w4;
  return forever([&](CLIENT* c) { return clntrm_label_done_2(&l, c) != 0; });
}

CBX_EXPORT int32_t rm_label_fail(int32_t w1, char* s1, int32_t w2, char* s2) {
  return forever([&](CLIENT* c) { return clntrm_label_fail_2(w1, s1, w2, s2, c) != 0; });
}

CBX_EXPORT int32_t rm_monitor_device_done(int32_t w1, int32_t w2, const vol_t* vol, char* text) {
  rm_monitor_device d{};
  d.w1 = w1;
  d.w2 = w2;
  if (vol) d.vol = *vol;  // none: a volume of zeros
  d.text = text;
  return forever([&](CLIENT* c) { return clntrm_monitor_device_done_2(&d, c) != 0; });
}

CBX_EXPORT int32_t rm_monitor_device_fail(int32_t w1, char* s1, char* s2) {
  return forever([&](CLIENT* c) { return clntrm_monitor_device_fail_2(w1, s1, s2, c) != 0; });
}

CBX_EXPORT void cbxrm_session(rm_session* session) {
  cbx_t* t = cbx::state();
  if (!t || !t->rm_enabled) return;
  // The send is one-way, so forever ends once the message is out, not when the server has acted on
  // it. The 1 is what the stub returns on success; a 0 there would make a good send look failed
  // and be repeated.
  forever([&](CLIENT* c) { return clntrm_session_2(session, c, 1) != 0; });
}

CBX_EXPORT uint32_t cbxrm_newsession(rm_session* session, rm_volsel* wishes) {
  cbx_t* t = cbx::state();
  if (!t || !t->rm_enabled) return 0;
  uint32_t id = 0;
  if (!forever([&](CLIENT* c) { return clntrm_newsession_2(session, wishes, c, &id) != nullptr; })) return 0;
  // The session gets its id only after an answer; on failure it is left as it was.
  session->w[RM_SESSION_ID] = static_cast<int32_t>(id);
  return id;
}

// Best effort: after four failed sends the report is dropped and the caller is not told.
CBX_EXPORT void cbxrm_devop(rm_devop* devop) {
  cbx_t* t = cbx::state();
  if (t && t->rm_enabled) four_stream(t, [&](CLIENT* c) { return clntrm_devop_2(devop, c, 1) != 0; });
}

CBX_EXPORT void cbxrm_progress(rm_progress* progress) {
  cbx_t* t = cbx::state();
  if (t && t->rm_enabled) four_stream(t, [&](CLIENT* c) { return clntrm_progress_2(progress, c, 1) != 0; });
}

CBX_EXPORT int32_t cbxrm_error(rm_event* event) {
  cbx_t* t = cbx::state();
  if (!t) return 0;
  // Disabled counts as delivered, so callers need not treat it as an error.
  if (!t->rm_enabled) return 1;
  return four_stream(t, [&](CLIENT* c) { return clntrm_error_2(event, c, 1) != 0; });
}

CBX_EXPORT int32_t cbxrm_report_event(const char* message, int32_t priority, const char* source) {
  // The casts only satisfy the struct's field types; encoding reads the strings and does not
  // change them.
  rm_event e{0, const_cast<char*>(source), priority, const_cast<char*>(message)};
  return cbxrm_error(&e);
}

CBX_EXPORT int32_t cbxrm_message(const char* message, const char* source) {
  cbx_t* t = cbx::state();
  if (!t) return 0;
  if (!t->rm_enabled) return 1;
  // Same procedure as cbxrm_error, but with the priority fixed at 6 and sent over the datagram
  // client.
  rm_event e{0, const_cast<char*>(source), 6, const_cast<char*>(message)};
  return four_dgram(t, [&](CLIENT* c) { return clntrm_error_2(&e, c, 1) != 0; });
}

CBX_EXPORT int32_t cbxrm_indx_setinfo(const char* client, int32_t w1, int32_t w2, int32_t w3) {
  cbx_t* t = cbx::state();
  if (!t) return 0;
  if (!t->rm_enabled) return 1;
  rm_idxstat s{const_cast<char*>(client), {w1, w2, w3}};
  return four_dgram(t, [&](CLIENT* c) { return clntrm_indx_setinfo_2(&s, c, 1) != 0; });
}

CBX_EXPORT int32_t cbxrm_indx_setprogress(const char* s1, const char* s2) {
  cbx_t* t = cbx::state();
  if (!t) return 0;
  if (!t->rm_enabled) return 1;
  rm_idxprog p{const_cast<char*>(s1), const_cast<char*>(s2)};
  return four_dgram(t, [&](CLIENT* c) { return clntrm_indx_setprogress_2(&p, c, 1) != 0; });
}

}  // extern "C"
