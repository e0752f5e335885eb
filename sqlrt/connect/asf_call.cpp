// Transport call interface: ASF_Call, its service table and slot search,
// association objects and lists, delivery of results, message buffers and
// the protocol work area.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "csm_int.h"
#include "mux_int.h"
#include "transport_int.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/core.h"

namespace {

// Set by svc_globinit once the block is complete and cleared by svc_globterm. Its own mutex guards
// the association lists and counts inside it. While it is null, a connect without a parent and an
// accept both fail in their completions.
asf_global_t* g_glob = nullptr;
// Held while the global block is made or withdrawn, so that two initialising callers end up with
// one block.
std::mutex g_glob_make;

// Asynchronous connects and accepts that are still running: global
// termination waits for none of them and is refused while one runs.
std::atomic<int32_t> g_async_running{0};

// Both areas come from one allocation of 1024 + 1024 = 2048 bytes, the second starting at offset
// 1024, so only the first pointer is ever freed.
constexpr int32_t kAreaSize[2] = {1024, 1024};  // first and second protocol area

// Bit 0 means synchronous. ASF_Call turns flags 0 into 1, so a caller that sets nothing gets the
// synchronous road, while 2 is asynchronous.
bool is_sync(int32_t flags) { return (flags & 1) != 0; }

// The list heads and the counters are ordered differently: a server is heads[2] but counts[1], a
// listener heads[1] but counts[2]. Code that touches a list must use both functions or the
// matching pair of numbers.
int32_t list_index(int32_t kind) { return kind == ASF_CLIENT ? 0 : kind == ASF_LISTENER ? 1 : 2; }
int32_t count_index(int32_t kind) { return kind == ASF_CLIENT ? 0 : kind == ASF_SERVER ? 1 : 2; }

// Removes r from a list; a record without neighbours that is not the head
// is in no list and leaves the list alone.
void list_remove(asf_record_t** head, int32_t* count, asf_record_t* r) {
  // This lets asf_close_unlink run on a connect that failed before it was ever inserted: the list
  // and its count stay as they are.
  if (!r->prev && *head != r) return;
  if (r->prev) r->prev->next = r->next;
  else *head = r->next;
  if (r->next) r->next->prev = r->prev;
  r->prev = r->next = nullptr;
  --*count;
}

// The disconnect worker: closes the driver (abortively for mode 0x8000)
// and frees the protocol area and the association's records.
int32_t disconnect_worker(asfctx_t* ctx, asf_assoc_t* a, asfreq_t* rel) {
  // Without a release request the close is abortive. A zeroed request, as global termination
  // builds it, gives an orderly one.
  int32_t flags = rel ? (rel->u.release.mode & 0x8000) : 0x8000;
  // The driver closes before anything is freed. When this step or the next fails, asf_close_unlink
  // returns early and the record stays in its list with its texts intact.
  if (asf_tp_close(ctx, a, flags) != 0) return -1;
  if (asf_area_free(a) != 0) return -1;
  asf_record_t* r = a->rec;
  // The pointers are cleared because the record outlives this call. It is part of the association
  // block, which asf_destroy_assoc frees later, and service 12 hands out addresses inside it.
  if (r) {
    asf_free_reply_records(r);
    asf_free_entry(r->srventry);
    r->srventry = nullptr;
    cexp_free(r->peer.host);
    r->peer.host = nullptr;
    cexp_free(r->peer.tptext);
    r->peer.tptext = nullptr;
    // A taken-over association's identity carries these too.
    cexp_free(r->peer.computer);
    cexp_free(r->peer.user);
    r->peer.computer = r->peer.user = nullptr;
  }
  return 0;
}

// --- Services that need no driver --------------------------------------

int32_t svc_nop(asfctx_t* ctx, asf_record_t*, asfreq_t*) { return asf_set_status(ctx, 0, 0); }

int32_t svc_wait(asfctx_t* ctx, asf_record_t*, asfreq_t*) {
  ctx->ascid = nullptr;
  return asf_set_status(ctx, 0, 0);
}

// Mode bit 0x10 makes the global block and fills in the layer's identity. Without that bit only
// the drivers' initialisation runs, so the call can be repeated for further drivers.
int32_t svc_globinit(asfctx_t* ctx, asf_record_t*, asfreq_t* req) {
  ctx->ascid = nullptr;
  const asf_globinit_blk& b = req->u.globinit;
  int32_t mode = b.mode;
  if (mode & 0x10) {
    std::lock_guard<std::mutex> lk(g_glob_make);
    if (!g_glob) {
      auto* g = static_cast<asf_global_t*>(cexp_calloc(1, sizeof(asf_global_t)));
      if (!g) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
      if (os_mutex_create(&g->mutex, "asf_global", 0) != 0) {
        cexp_free(g);
        return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
      }
      // The debug settings: a malformed value fails every connect until
      // it is corrected.
      if (asf_read_debug_settings(g) != 0) {
        os_mutex_destroy(g->mutex);
        cexp_free(g);
        return asf_set_status(ctx, -25568, 0), -1;
      }
      g->mode = mode;
      // The third carried value is forced to zero and both words of carried2 repeat the first:
      // values 5, 6, 7 are kept as 5, 6, 0, and option 4 then shows 5, 5.
      std::memcpy(g->carried, b.carried, sizeof g->carried);
      g->carried[2] = 0;
      g->carried2[0] = g->carried2[1] = g->carried[0];
      // Published last, so the failure paths above can free the block without another thread
      // having seen it.
      g_glob = g;
    }
  }
  if (mode & 0x10) {
    // The layer's own identity.
    asf_global_t* g = g_glob;
    if (!g) return asf_set_status(ctx, ASF_E_NOGLOBAL, 0), -1;
    // The numeric ids are refreshed on every call with bit 0x10, while the texts below are copied
    // only when still empty, so a repeated initialisation does not leak them.
    g->self.pid = static_cast<int32_t>(getpid());
    g->self.uid = static_cast<int32_t>(nt_getuid());
    g->self.gid = static_cast<int32_t>(nt_getgid());
    char host[257];
    const char* cn = os_computername();
    const char* user = _sqgetuser();
    if (!user || !*user) return asf_set_status(ctx, -922, 0), -1;
    if (!g->self.host && nt_hostname(host, sizeof host) == 0) g->self.host = asf_copy_text(0, host);
    if (!g->self.computer && cn) g->self.computer = asf_copy_text(0, cn);
    if (!g->self.user) g->self.user = asf_copy_text(0, user);
    // A missing computer name is accepted when the system reported none; it is an error only if
    // there was a name and the copy failed.
    if (!g->self.host || (cn && !g->self.computer) || !g->self.user)
      return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  }
  // The drivers' global initialisation.
  struct Greq { int32_t flags; int32_t count; const asf_tpentry_t* entries; } gr{mode, b.count, b.entries};
  if (b.count > 0 && !b.entries) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
  if (asf_drv_ginit(ctx, &gr) != 0) return -1;
  // A child takes over what its parent handed over.
  if ((mode & 0x10) && (mode & 0x10000) && g_glob &&
      asf_takeover_all(ctx, g_glob, &req->u.globinit) != 0)
    return -1;
  asf_set_status(ctx, 0, 0);
  ctx->ascid = nullptr;
  return 0;
}

int32_t svc_globterm(asfctx_t* ctx, asf_record_t*, asfreq_t* req) {
  asf_global_t* g = g_glob;
  // Terminating without a global block succeeds, so a second termination does no harm.
  if (!g) return asf_set_status(ctx, 0, 0);
  // A running worker still needs the global block to enter its association in a list, so the block
  // must not go away under it.
  if (g_async_running.load() > 0) return asf_set_status(ctx, ASF_E_PENDING, 0), -1;
  // Mode bit 0: the associations go to a child instead of being closed.
  if (req && (req->u.mode & 1) && asf_handover_all(ctx, g) != 0) return -1;
  for (int32_t li : {0, 1, 2}) {
    while (g->heads[li]) {
      asf_assoc_t* a = asf_assoc_of_record(g->heads[li]);
      if (!a) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
      // The zeroed mode lacks bit 0x8000, so these closes are orderly.
      asfreq_t rel{};
      rel.service = ASF_RELEASE;
      if (asf_close_unlink(ctx, a, &rel) != 0) return -1;
      asf_destroy_assoc(a);
    }
  }
  cexp_free(g->self.host);
  cexp_free(g->self.computer);
  cexp_free(g->self.user);
  g->self.host = g->self.computer = g->self.user = nullptr;
  if (asf_drv_gterm(ctx, nullptr) != 0) return -1;
  csm_unload_config(ctx);
  g->termmark = 1;
  {
    // The pointer is withdrawn under the lock that svc_globinit takes, before the block is freed,
    // so an initialisation meanwhile finds either the old pointer or null.
    std::lock_guard<std::mutex> lk(g_glob_make);
    g_glob = nullptr;
  }
  asf_close_debug_settings(g);
  os_mutex_destroy(g->mutex);
  cexp_free(g);
  return asf_set_status(ctx, 0, 0);
}

int32_t svc_options(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_set_status(ctx, 0, 0);
  asf_options_blk& o = req->u.options;
  // Codes 4 and 260 arrive without an association and with a null record, because
  // runs_without_assoc lets them past the slot search. They must be answered before the record is
  // looked at.
  if (o.code == 4) {
    if (!g_glob) return asf_set_status(ctx, ASF_E_NOGLOBAL, 0), -1;
    o.value = g_glob->carried2;
    return 0;
  }
  if (o.code == 260) return 0;
  asf_assoc_t* a = asf_assoc_of_record(rec);
  if (!a) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  switch (o.code) {
    // This and the next few codes return addresses inside the association, not copies. They are
    // valid only until the association is destroyed.
    case 3: o.value = &rec->peer; return 0;
    case 5: o.value = &rec->remote_service; return 0;
    // The caller receives the address of the entry field, so it needs one more step to reach the
    // entry itself.
    case 7: o.value = rec->kind == ASF_SERVER ? nullptr : &rec->srventry; return 0;
    case 8: o.value = &a->flags; return 0;
    case 259: case 261: case 263: case 257: case 258: return 0;
    // The whole flag word is replaced, ASF_SERIAL included. To change one bit, read the word
    // through code 8 first.
    case 264:
      if (!o.value) return asf_set_status(ctx, ASF_E_ARG, 0), -1;
      a->flags = *static_cast<uint32_t*>(o.value);
      return 0;
    case 1: o.value = nullptr; return 0;
    case 2: o.value = a->areastate == ASF_AREA_LIVE ? a->area[0].p : nullptr; return 0;
    default:
      return asf_svc_driver_options(ctx, rec, req);
  }
}

int32_t svc_getsendbuf(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  rscbufctl* b = nullptr;
  // Flags 0x11 are bit 0, which selects buffer 1, plus 0x10, which leaves the buffer in the
  // association. The caller fills it but does not become its owner.
  if (!a || asf_buf_take(a, 0x11, &b) != 0) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  asf_buf_reset(b);
  b->type = -1;
  req->u.xfer.buf = b;
  return asf_set_status(ctx, 0, 0);
}

// Release: when other operations are still pending, the request waits in
// the association and the last delivery closes it.
int32_t svc_release(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  bool serial = a && (a->flags & ASF_SERIAL) != 0;
  if (serial && os_mutex_lock(a->mutex) != 0) return asf_set_status(ctx, ASF_E_MUTEX, 0), -1;
  // Slot C is left out because it belongs to this release. With nothing else pending no copy is
  // made, and the delivery that follows closes the association with the live request.
  if (rec->slot[ASF_SLOT_A].pending || rec->slot[ASF_SLOT_B].pending ||
      rec->slot[ASF_SLOT_D].pending) {
    // Copied by value, since the caller's request and context may be gone by the time the last
    // pending operation is delivered.
    rec->saved_release = *req;
    rec->saved_release_ctx = *ctx;
  }
  if (serial) os_mutex_unlock(a->mutex);
  return asf_set_status(ctx, 0, 0);
}

// --- Completions --------------------------------------------------------

int32_t done_nothing(asfctx_t*, asf_record_t*) { return 0; }

// Here ctx is the operation context of the slot, not the caller's. A refused connect still enters
// the list, but in the failed state; other errors close the association at once.
int32_t done_connect_locked(asfctx_t* ctx, asf_record_t* rec) {
  if (!rec) return -1;
  if (ctx->asfcode != 0 && ctx->asfcode != ASF_REFUSED) {
    asf_assoc_t* self = asf_assoc_of_record(rec);
    if (self) {
      asfreq_t rel{};
      rel.service = ASF_RELEASE;
      rel.u.release.mode = 0x8000;
      // The close works on a copy of the context, so its own status does not replace the error
      // that made the connect fail.
      asfctx_t c = *ctx;
      asf_close_unlink(&c, self, &rel);
    }
    rec->state = ASF_ST_FAILED;
    if (rec->status) rec->status[0] = 1;
    return -1;
  }
  asf_assoc_t* a = asf_assoc_of_record(rec);
  asf_assoc_t* parent = asf_assoc_of(rec->parent);
  int32_t rc;
  // A client carried by another association goes into that parent's list under the parent's mutex,
  // any other into the global client list. asf_close_unlink makes the matching choice when it
  // takes the record out.
  if (rec->parent) {
    if (!parent) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
    rc = asf_list_insert(parent->mutex, &parent->record.subhead, &parent->record.subcount, rec);
  } else if (g_glob) {
    rc = asf_list_insert(g_glob->mutex, &g_glob->heads[0], &g_glob->counts[0], rec);
  } else {
    rc = -1;
  }
  if (rc != 0) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  (void)a;
  // A release that came while an asynchronous connect ran ends the
  // association at the delivery.
  if (rec->state != ASF_ST_RELEASED) rec->state = ctx->asfcode == 0 ? ASF_ST_DATA : ASF_ST_FAILED;
  return 0;
}

// A serialised association (every asynchronous one) changes its state
// under its mutex: a release may come from the caller's thread meanwhile.
int32_t done_connect(asfctx_t* ctx, asf_record_t* rec) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  bool serial = a && (a->flags & ASF_SERIAL) != 0;
  if (serial && os_mutex_lock(a->mutex) != 0) return asf_set_status(ctx, ASF_E_MUTEX, 0), -1;
  int32_t rc = done_connect_locked(ctx, rec);
  if (serial) os_mutex_unlock(a->mutex);
  return rc;
}

// The record is that of the new association, not the listener's; run_service looks it up in the
// request. A null record passes only when the code is 0.
int32_t done_accept(asfctx_t* ctx, asf_record_t* rec) {
  if (!rec) return ctx->asfcode == 0 ? 0 : -1;
  if (ctx->asfcode < 0) return -1;
  if (rec->state != ASF_ST_RELEASED) rec->state = ASF_ST_ESTAB;
  // These are the positions list_index and count_index give for a server, so that asf_close_unlink
  // finds the record again.
  if (!g_glob ||
      asf_list_insert(g_glob->mutex, &g_glob->heads[2], &g_glob->counts[1], rec) != 0)
    return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  return 0;
}

int32_t done_respond(asfctx_t* ctx, asf_record_t* rec) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  if (!a) return -1;
  asfreq_t* req = rec->slot[ASF_SLOT_A].req;
  // A proposed value above the association's leaves it as it was.
  if (ctx->asfcode == ASF_E_RESPVAL) return -1;
  // Mode 7 ends the association even when the respond itself succeeded, so it falls through to the
  // close below, as any other failure does.
  if (ctx->asfcode == 0 && req && req->u.respond.mode != 7) {
    rec->state = ASF_ST_DATA;
    if (rec->status) rec->status[0] = 0;
    return 0;
  }
  asfreq_t rel{};
  rel.service = ASF_RELEASE;
  asfctx_t c = *ctx;
  return asf_close_unlink(&c, a, &rel) == 0 ? 0 : -1;
}

int32_t done_disconnect(asfctx_t* ctx, asf_record_t* rec) {
  asf_assoc_t* a = asf_assoc_of_record(rec);
  if (!a) return -1;
  // A failed disconnect returns 0 but keeps its error code. deliver then leaves the association in
  // place, because it destroys one only after code 0 or a completed release.
  if (ctx->asfcode != 0) {
    rec->state = ASF_ST_FAILED;
    return 0;
  }
  asfreq_t rel{};
  rel.service = ASF_RELEASE;
  asfctx_t c = *ctx;
  if (asf_close_unlink(&c, a, &rel) != 0) return -1;
  // Set after the close, which leaves the record in the closed state and would overwrite it.
  rec->state = ASF_ST_DISCED;
  if (rec->status) rec->status[0] = 1;
  return 0;
}

// One service: fn does the work, and done, if there is one, runs after it in the same slot's
// context. A null fn ends in an error.
struct ServiceRow {
  asf_service_fn fn;
  asf_complete_fn done;
};

// The position in the table is the service number, so rows may not be moved or left out.
// asf_set_service can replace them at run time.
ServiceRow g_svc[ASF_SERVICES] = {
    {svc_globinit, nullptr},       // 0
    {asf_svc_listen, nullptr},         // 1 listen
    {asf_svc_srvlist, nullptr},        // 2 server list
    {asf_svc_connect, done_connect},   // 3 connect
    {asf_svc_accept, done_accept},     // 4 accept
    {asf_svc_respond, done_respond},   // 5 respond
    {asf_svc_send, nullptr},           // 6 send
    {asf_svc_receive, nullptr},        // 7 receive
    {asf_svc_interrupt, done_nothing}, // 8 interrupt
    {asf_svc_disconnect, done_disconnect},  // 9 disconnect
    {svc_release, nullptr},        // 10 release
    {svc_wait, nullptr},           // 11
    {svc_options, nullptr},        // 12
    {svc_globterm, nullptr},       // 13
    {svc_nop, nullptr},            // 14
    {svc_nop, nullptr},            // 15
    {svc_getsendbuf, nullptr},     // 16
    {svc_nop, nullptr},            // 17 release receive buffer
    {nullptr, nullptr},            // 18
    {nullptr, nullptr},            // 19
    {asf_svc_verify, done_nothing},    // 20 verify peer
};

// These services work directly on the caller's context: they take no slot, run no completion and
// pass through no delivery.
bool runs_without_assoc(const asfreq_t* req) {
  switch (req->service) {
    case 0: case 2: case 11: case 13: case 14: case 15: return true;
    case 12: return req->u.options.code == 4 || req->u.options.code == 260;
    default: return false;
  }
}

// Takes the address of the handle so that it can be cleared together with the block. The context's
// handle is cleared too if it names the same association, so the caller keeps no stale pointer.
void destroy_named(asfctx_t* ctx, asf_assoc_t** field) {
  asf_assoc_t* a = asf_assoc_of(*field);
  if (a) {
    if (ctx->ascid == a) ctx->ascid = nullptr;
    asf_destroy_assoc(a);
  }
  *field = nullptr;
}

// Slot search: finds or creates the association, checks the slot and the
// state rule and takes the slot. 0 with the association and slot, or -1.
int32_t slot_search(asfctx_t* ctx, asfreq_t* req, asf_asyncfunc cb, asf_assoc_t** out,
                    int32_t* group) {
  const int32_t s = req->service;
  asf_assoc_t* made = nullptr;
  // Only connect and listen may start without an association. The new one is also written to the
  // request, where the caller picks it up.
  if (!ctx->ascid) {
    if (s == ASF_CONNECT) made = asf_create_assoc(ctx, ASF_CLIENT, req->u.connect.status);
    else if (s == ASF_LISTEN) made = asf_create_assoc(ctx, ASF_LISTENER, nullptr);
    else return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
    if (!made) return -1;
    if (req->u.mode & 0x10) made->flags |= ASF_SERIAL;
    ctx->ascid = made;
    if (s == ASF_LISTEN) req->u.listen.assoc = made;
    else req->u.connect.assoc = made;
  }
  // Undoes only what this call created: a new association is destroyed and both handles are
  // cleared, while one the caller already had stays.
  auto fail = [&](int32_t code) {
    asf_set_status(ctx, code, 0);
    if (made) {
      if (s == ASF_LISTEN) req->u.listen.assoc = nullptr;
      else req->u.connect.assoc = nullptr;
      asf_destroy_assoc(made);
      ctx->ascid = nullptr;
    }
    return -1;
  };
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  if (!a || !a->rec) return fail(ASF_E_NOASSOC);
  asf_record_t* rec = a->rec;
  ctx->asfcode = 0;
  int32_t g = asf_slot_group(s);
  if (g < 0) return fail(ASF_E_NOASSOC);
  bool locked = false;
  // A new association is known to this call alone, so it needs neither the lock nor the check for
  // a busy slot.
  if (!made) {
    if (a->flags & ASF_SERIAL) {
      if (os_mutex_lock(a->mutex) != 0) return fail(ASF_E_MUTEX);
      locked = true;
    }
    // Each slot holds one operation. A send during a connect is refused, as both use slot A, but a
    // receive in slot B may run beside a send.
    if (rec->slot[g].pending) {
      if (locked) os_mutex_unlock(a->mutex);
      return fail(ASF_E_PENDING);
    }
  }
  // The table row for connect and accept admits a single state and moves the record on. Without
  // this reset a listener could accept only once.
  if (s == ASF_LISTEN || s == ASF_CONNECT || s == ASF_ACCEPT) rec->state = ASF_ST_NEW;
  int32_t ns = 0;
  int32_t verdict = asf_state_rule(s, rec->state, &ns);
  // A verdict of -1 means the service has no rule and the state stays. The new state is stored
  // even on a refusal: a disconnect in state 7 is refused and still moves the record to 8.
  if (verdict >= 0) {
    rec->state = ns;
    if (verdict == 0) {
      if (locked) os_mutex_unlock(a->mutex);
      return fail(ASF_E_STATE);
    }
  }
  asf_opslot_t& sl = rec->slot[g];
  sl.pending = 1;
  sl.caller = ctx;
  sl.req = req;
  // The service works on this private context. The caller's own context gets the result only in
  // deliver, so two operations on one association do not mix their codes.
  std::memset(&sl.op, 0, sizeof sl.op);
  sl.op.ascid = ctx->ascid;
  sl.op.flags = ctx->flags;
  sl.op.timeout = ctx->timeout;
  sl.op.asyncfunc = cb;
  sl.op.asyncid = ctx->asyncid;
  if (locked && os_mutex_unlock(a->mutex) != 0) {
    sl.pending = 0;
    return fail(ASF_E_MUTEX);
  }
  *out = a;
  *group = g;
  return 0;
}

// Delivery after a synchronous association service.
void deliver(asfctx_t* ctx, asfreq_t* req, asf_assoc_t* a, int32_t g) {
  if (!asf_assoc_of(a)) return;
  asf_record_t* rec = a->rec;
  asf_opslot_t& sl = rec->slot[g];
  // Non-zero flags mark a result that is still to be delivered, and the delivery sets them to 0.
  // ASF_Call and start_async see to it that they start as non-zero.
  if (sl.op.flags == 0) {
    sl.op.asfcode = ASF_E_MUTEX;
    return;
  }
  const int32_t s = req->service;
  ctx->asfcode = sl.op.asfcode;
  ctx->oserr = sl.op.oserr;
  if (sl.op.errstr[0]) std::memcpy(ctx->errstr, sl.op.errstr, sizeof ctx->errstr);
  ctx->errstr[sizeof ctx->errstr - 1] = 0;
  // Chosen from the caller's flags, not the slot's: a worker's slot is marked synchronous although
  // its caller waits for the callback.
  asf_asyncfunc cb = is_sync(ctx->flags) ? nullptr : ctx->asyncfunc;
  sl.req = nullptr;
  sl.op.flags = 0;
  bool fully = false;
  // A serialised association reads its state and frees the slot under its
  // mutex, so that a release arriving meanwhile is either seen here or
  // sees this slot free.
  bool serial = (a->flags & ASF_SERIAL) != 0;
  if (serial && os_mutex_lock(a->mutex) != 0) {
    ctx->asfcode = ASF_E_MUTEX;
    return;
  }
  bool released = rec->state == ASF_ST_RELEASED;
  bool idle = true;
  if (released) {
    sl.pending = 0;
    // Only the last operation finds all slots free. With a send and a receive pending, the release
    // frees C but sees A and B busy; the send then frees A and sees B busy; the receive frees B,
    // finds everything idle and closes with the saved request.
    for (auto& x : rec->slot) idle = idle && !x.pending;
  } else {
    sl.pending = 0;
  }
  if (serial && os_mutex_unlock(a->mutex) != 0) {
    ctx->asfcode = ASF_E_MUTEX;
    return;
  }
  if (released) {
    if (idle) {
      if (s == ASF_RELEASE) asf_close_unlink(ctx, a, req);
      else asf_close_unlink(&rec->saved_release_ctx, a, &rec->saved_release);
      fully = true;
    }
    // An operation that failed while a release was waiting reports ASF_RELEASED in place of its
    // own error. One that succeeded keeps code 0.
    if (s != ASF_RELEASE && ctx->asfcode != 0) {
      ctx->asfcode = ASF_RELEASED;
      ctx->oserr = 0;
    }
  }
  // A local copy, so destroy_named can clear it; the caller's handle is cleared through
  // ctx->ascid.
  asf_assoc_t* self = a;
  switch (s) {
    case ASF_LISTEN:
      if (ctx->asfcode != 0 || fully) destroy_named(ctx, &req->u.listen.assoc);
      break;
    case ASF_CONNECT:
      // Unlike listen, where any non-zero code destroys the association, a connect loses it only
      // on a negative code or a completed release.
      if (ctx->asfcode < 0 || fully) destroy_named(ctx, &req->u.connect.assoc);
      break;
    case ASF_ACCEPT:
      if (fully) destroy_named(ctx, &self);
      // A failed accept destroys the half-made new association. The listener stays and can accept
      // again.
      if (ctx->asfcode < 0) {
        asf_assoc_t* n = asf_assoc_of(req->u.accept.assoc);
        if (n) asf_destroy_assoc(n);
        req->u.accept.assoc = nullptr;
      }
      break;
    case ASF_RESPOND:
      // ASF_E_RESPVAL is the one negative code that keeps the association, matching done_respond,
      // which does not close it either.
      if (req->u.respond.mode == 7 || (ctx->asfcode < 0 && ctx->asfcode != ASF_E_RESPVAL) || fully)
        destroy_named(ctx, &self);
      break;
    case ASF_DISCONNECT:
      if (ctx->asfcode == 0 || fully) destroy_named(ctx, &self);
      break;
    default:
      if (fully) destroy_named(ctx, &self);
      break;
  }
  // Last, because the callback may reuse the context and the request. By now the association may
  // be gone and its handle cleared.
  if (cb) cb(ctx, req);
}

// Runs one service with its completion in the operation context of slot g
// and delivers the result to the caller's context.
int32_t run_service(asfctx_t* ctx, asfreq_t* req, const ServiceRow& row, asf_assoc_t* a, int32_t g) {
  const int32_t s = req->service;
  errno = 0;
  asfctx_t* op = &a->rec->slot[g].op;
  // The service gets the slot's context, so its status reaches the caller only through deliver.
  int32_t rc = row.fn ? row.fn(op, a->rec, req) : asf_set_status(op, ASF_E_NOASSOC, 0);
  if (rc != 0) rc = -1;
  if (row.done) {
    asf_record_t* crec = a->rec;
    // For an accept the completion belongs to the new association, while the slot and the delivery
    // stay with the listener. If none was made, the completion gets a null record.
    if (s == ASF_ACCEPT) {
      asf_assoc_t* n = asf_assoc_of(req->u.accept.assoc);
      crec = n ? n->rec : nullptr;
    }
    // A completion can turn success into failure, never the other way round.
    if (row.done(op, crec) == -1) rc = -1;
  }
  deliver(ctx, req, a, g);
  return rc;
}

// The asynchronous road of connect and accept. The caller's context and
// request must stay until its callback has run. The operation's slot is
// freed when the result is delivered, before the callback runs, so the
// callback may start the next operation on the association. Until then a
// release of the association waits in it and ends it at the delivery.
int32_t start_async(asfctx_t* ctx, asfreq_t* req, const ServiceRow& row) {
  asf_assoc_t* a = nullptr;
  int32_t g = -1;
  if (slot_search(ctx, req, ctx->asyncfunc, &a, &g) != 0) return -1;
  // The worker and the caller's thread meet on the association: from now
  // on its slots change under its mutex.
  if (os_mutex_lock(a->mutex) != 0) {
    a->rec->slot[g].pending = 0;
    return asf_set_status(ctx, ASF_E_MUTEX, 0), -1;
  }
  // From here on a release from the caller's thread takes the same mutex as the worker's delivery.
  a->flags |= ASF_SERIAL;
  asf_opslot_t& sl = a->rec->slot[g];
  sl.op.flags = 1;  // the worker runs the synchronous road
  os_mutex_unlock(a->mutex);
  g_async_running.fetch_add(1);
  ctx->asfcode = ASF_INPROGRESS;  // before the worker can write its result
  try {
    // The row is captured by value, so replacing the service later does not touch this operation.
    // The context and the request are captured as pointers only.
    std::thread([ctx, req, row, a, g] {
      run_service(ctx, req, row, a, g);
      // Counted down after the callback has returned. A callback that asks for global termination
      // is therefore refused with ASF_E_PENDING, because its own operation still counts.
      g_async_running.fetch_sub(1);
    }).detach();
  } catch (...) {
    g_async_running.fetch_sub(1);
    sl.op.flags = 1;
    // If no thread can be started, the failure takes the normal road through completion and
    // delivery. That frees the slot and, for a connect, destroys the new association.
    asf_set_status(&sl.op, ASF_E_NOMEM, 12);
    ctx->flags = 1;  // delivered here, without the callback
    if (row.done) {
      asf_record_t* crec = a->rec;
      // The accept never ran, so there is no new association to complete.
      if (req->service == ASF_ACCEPT) crec = nullptr;
      row.done(&sl.op, crec);
    }
    deliver(ctx, req, a, g);
    ctx->flags = 2;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

// Returns the code, so a success can be returned directly as 0, while error paths add a comma and
// -1 to return a uniform failure. A null context is skipped.
int32_t asf_set_status(asfctx_t* ctx, int32_t code, int32_t oserr) {
  if (ctx) {
    ctx->asfcode = code;
    ctx->oserr = oserr;
  }
  return code;
}

// The copy belongs to the caller, who frees it with cexp_free. Null is returned both for null text
// and when memory runs out, so callers that must tell these apart check the text first. The first
// argument is unused.
char* asf_copy_text(int32_t, const char* text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(cexp_calloc(1, n));
  if (p) std::memcpy(p, text, n);
  return p;
}

asf_assoc_t* asf_create_assoc(asfctx_t* ctx, int32_t kind, char* status) {
  auto* a = static_cast<asf_assoc_t*>(cexp_calloc(1, sizeof(asf_assoc_t)));
  if (!a) return asf_set_status(ctx, ASF_E_NOMEM, 12), nullptr;
  a->tag = ASF_TAG;
  a->tag2 = ASF_TAG2;
  a->kind = kind;
  a->status = status;
  // The record lies inside the block and is not allocated separately, which is what lets
  // asf_assoc_of_record find its way back. The association is in no list until it is inserted.
  a->rec = &a->record;
  a->recsize = sizeof(asf_record_t);
  a->record.kind = kind;
  a->record.status = status;
  if (os_mutex_create(&a->mutex, "asf_assoc", 0) != 0) {
    cexp_free(a);
    return asf_set_status(ctx, ASF_E_NOMEM, 12), nullptr;
  }
  asf_set_status(ctx, 0, 0);
  return a;
}

// Does not take the record out of any list: a linked association must go through asf_close_unlink
// first, or its neighbours keep pointing at freed memory.
int32_t asf_destroy_assoc(asf_assoc_t* a) {
  if (!asf_assoc_of(a)) return -1;
  asfctx_t c{};
  if (a->modchain) {
    c.ascid = a;
    csm_abort(&c);
    c.ascid = nullptr;
  }
  // An association on a shared connection leaves it (the record is the
  // connection's).
  if (!a->w[0] || mux_shared_of(a)) asf_tp_close(&c, a, 0x8000);
  // The tags are cleared only after these calls, since both check a tag and would refuse the
  // association without it. If a step fails, the block stays allocated.
  if (asf_area_free(a) != 0) return -1;
  if (asf_tprec_free(a) != 0) return -1;
  if (os_mutex_destroy(a->mutex) != 0) return -1;
  a->kind = 0;
  a->tag = a->tag2 = 0;
  cexp_free(a);
  return 0;
}

// Turns a handle into an association, or null. Both null and -1 count as no association; any other
// value is read to compare its tag, so it must point at readable memory.
asf_assoc_t* asf_assoc_of(void* ascid) {
  if (!ascid || ascid == reinterpret_cast<void*>(-1)) return nullptr;
  auto* a = static_cast<asf_assoc_t*>(ascid);
  return a->tag == ASF_TAG ? a : nullptr;
}

asf_assoc_t* asf_assoc_of_record(asf_record_t* r) {
  if (!r) return nullptr;
  // Steps back from the embedded record to the start of its block. This holds only for records
  // that lie inside an association.
  auto* a = reinterpret_cast<asf_assoc_t*>(reinterpret_cast<char*>(r) - offsetof(asf_assoc_t, record));
  return asf_assoc_of(a);
}

int32_t asf_assoc_kind(asf_assoc_t* a, char** status) {
  if (!asf_assoc_of(a)) return -1;
  if (status) *status = a->status;
  return a->kind;
}

asf_global_t* asf_global(void) { return g_glob; }

void asf_buf_reset(rscbufctl* b) {
  // Keeps p_offset bytes free in front of the data: with lbuff 1024 and p_offset 64 the data
  // starts at buff + 64 and size is 960.
  b->p = b->buff + b->p_offset;
  b->size = b->lbuff - b->p_offset;
}

// Bit 0 selects the odd positions, bit 1 the even ones, and bit 2 the upper pair: flags 1, 5, 2
// and 6 give 1, 3, 0 and 2. Bit 0 wins when both are set.
static int32_t buf_index(int32_t flags) {
  if (flags & 1) return (flags & 4) ? 3 : 1;
  if (flags & 2) return (flags & 4) ? 2 : 0;
  return -1;
}

int32_t asf_buf_put(asf_assoc_t* a, int32_t flags, rscbufctl* b) {
  if (!a || a->tag2 != ASF_TAG2 || !b) return -1;
  int32_t i = buf_index(flags);
  // An occupied position is refused, not overwritten, so the buffer already there is not lost.
  if (i < 0 || a->bufs[i]) return -1;
  if (flags & 1) asf_buf_reset(b);
  a->bufs[i] = b;
  return 0;
}

int32_t asf_buf_take(asf_assoc_t* a, int32_t flags, rscbufctl** b) {
  if (!a || a->tag2 != ASF_TAG2 || !b) return -1;
  int32_t i = buf_index(flags);
  if (i < 0 || !a->bufs[i]) return -1;
  *b = a->bufs[i];
  // Without bit 0x10 the buffer leaves the association and the position is free for asf_buf_put
  // again.
  if (!(flags & 0x10)) a->bufs[i] = nullptr;
  return 0;
}

int32_t asf_area_prepare(asfctx_t* ctx, int32_t reuse, const char* l1, const char* l2) {
  if (!ctx) return -1;
  auto* a = static_cast<asf_assoc_t*>(ctx->ascid);
  if (!a || ctx->ascid == reinterpret_cast<void*>(-1) || a->tag2 != ASF_TAG2)
    return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  // Labels are fixed fields of 8 bytes: shorter names are filled with zeros, longer ones cut, and
  // a full one has no terminator. They must therefore be compared with memcmp.
  char n1[8] = {}, n2[8] = {};
  if (l1) std::memcpy(n1, l1, strnlen(l1, 8));
  if (l2) std::memcpy(n2, l2, strnlen(l2, 8));
  // A live area is an error unless reuse is set. With the same two labels it is kept with its
  // contents; with others it is freed and made anew.
  if (a->areastate == ASF_AREA_LIVE) {
    if (!reuse) return asf_set_status(ctx, -1, 0), -1;
    if (std::memcmp(a->plabel[0], n1, 8) == 0 && std::memcmp(a->plabel[1], n2, 8) == 0)
      return asf_set_status(ctx, 0, 0);
    if (asf_area_free(a) != 0) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  }
  auto* blk = static_cast<char*>(cexp_calloc(1, kAreaSize[0] + kAreaSize[1]));
  if (!blk) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  a->area[0] = {blk, kAreaSize[0]};
  a->area[1] = {blk + kAreaSize[0], kAreaSize[1]};
  a->area[2] = {nullptr, 0};
  for (auto& b : a->bufs) b = nullptr;
  std::memcpy(a->plabel[0], n1, 8);
  std::memcpy(a->plabel[1], n2, 8);
  a->hdrlen = ASF_MSGHDR;
  a->areastate = ASF_AREA_LIVE;
  return asf_set_status(ctx, 0, 0);
}

int32_t asf_area_free(asf_assoc_t* a) {
  if (!a || a->tag2 != ASF_TAG2) return -1;
  // The state check makes a second call harmless. The second area lies in the first one's block,
  // so one free covers both.
  if (a->areastate == ASF_AREA_LIVE) {
    cexp_free(a->area[0].p);
    std::memset(a->plabel, 0, sizeof a->plabel);
    a->area[0] = a->area[1] = {nullptr, 0};
  }
  a->areastate = 0;
  return 0;
}

int32_t asf_tprec_alloc(asfctx_t* ctx) {
  if (!ctx) return -1;
  asf_assoc_t* a = asf_assoc_of(ctx->ascid);
  if (!a) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  // A record the association owns is kept. If it only shares one, it gets a new record of its own
  // and the shared one stays with its owner.
  if (a->area[2].p && !a->w[0]) return 0;
  void* p = cexp_calloc(1, ASF_TPREC_SIZE);
  if (!p) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  a->area[2] = {p, ASF_TPREC_SIZE};
  a->w[0] = 0;
  return 0;
}

// The first header word marks a transport record shared from a carrier:
// only the owner frees it.
int32_t asf_tprec_free(asf_assoc_t* a) {
  if (!asf_assoc_of(a)) return -1;
  if (!a->w[0]) cexp_free(a->area[2].p);
  a->area[2] = {nullptr, 0};
  a->w[0] = 0;
  return 0;
}

int32_t asf_tprec_share(asf_assoc_t* src, asf_assoc_t* dst) {
  if (!asf_assoc_of(src) || !asf_assoc_of(dst) || !src->area[2].p) return -1;
  // The target first gives up its own record. It then borrows the source's, so the source has to
  // keep its record for as long as the target uses it.
  if (asf_tprec_free(dst) != 0) return -1;
  dst->area[2] = src->area[2];
  dst->w[0] = 1;
  return 0;
}

void* asf_sigcatch(void*) { return nullptr; }

// Services in one group exclude each other. Release has slot C to itself, so it can be taken while
// a send or a receive is still pending.
int32_t asf_slot_group(int32_t s) {
  switch (s) {
    case 3: case 5: case 6: case 9: case 16: return ASF_SLOT_A;
    case 1: case 4: case 7: case 17: case 20: return ASF_SLOT_B;
    case 10: return ASF_SLOT_C;
    case 8: case 12: return ASF_SLOT_D;
    default: return -1;
  }
}

// Returns 1 for admitted, 0 for refused and -1 for a service without a rule, in which case ns is
// not written.
int32_t asf_state_rule(int32_t s, int32_t state, int32_t* ns) {
  // {new state, admitted} per state 0..8.
  struct Cell { int8_t st, ok; };
  // A connect in state 0 finds {2,1}: it is admitted and the record moves to state 2. In the other
  // states it is refused and the state stays.
  static const Cell conn[9] = {{2,1},{1,0},{2,0},{3,0},{4,0},{5,0},{6,0},{7,0},{8,0}};
  static const Cell resp[9] = {{0,0},{1,0},{1,1},{3,0},{4,0},{5,0},{6,0},{7,0},{8,0}};
  static const Cell xfer[9] = {{0,0},{1,1},{2,0},{3,0},{4,0},{5,0},{6,0},{7,0},{8,0}};
  static const Cell disc[9] = {{0,0},{5,1},{2,0},{3,0},{4,0},{5,0},{6,0},{8,0},{8,0}};
  // Release is admitted from states 1, 2, 3, 5 and 8. A second one finds state 4 and is refused,
  // so a waiting release is not saved twice.
  static const Cell rel[9] = {{0,0},{4,1},{4,1},{4,1},{4,0},{4,1},{6,0},{8,0},{4,1}};
  const Cell* row;
  switch (s) {
    case ASF_CONNECT: case ASF_ACCEPT: row = conn; break;
    case ASF_RESPOND: row = resp; break;
    case ASF_SEND: case ASF_RECEIVE: case ASF_INTERRUPT: row = xfer; break;
    case ASF_DISCONNECT: row = disc; break;
    case ASF_RELEASE: row = rel; break;
    default: return -1;
  }
  if (state < 0 || state > 8) {
    *ns = state;
    return 0;
  }
  *ns = row[state].st;
  return row[state].ok;
}

// Puts the record at the front. A null lock means that the caller already holds the mutex of this
// list.
int32_t asf_list_insert(os_mutex_t lock, asf_record_t** head, int32_t* count, asf_record_t* r) {
  if (!head || !count || !r) return -1;
  if (lock && os_mutex_lock(lock) != 0) return -1;
  r->prev = nullptr;
  r->next = *head;
  if (*head) (*head)->prev = r;
  *head = r;
  ++*count;
  if (lock) os_mutex_unlock(lock);
  return 0;
}

int32_t asf_close_unlink(asfctx_t* ctx, asf_assoc_t* a, asfreq_t* relreq) {
  if (!asf_assoc_of(a)) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  int32_t rc = disconnect_worker(ctx, a, relreq);
  // After a failed close the record stays linked with its state unchanged, so the call can be made
  // again.
  if (rc != 0) return rc;
  asf_record_t* r = a->rec;
  r->state = ASF_ST_RELEASED;
  asf_assoc_t* parent = asf_assoc_of(r->parent);
  // The record must leave the list it was put in, under that list's mutex: the parent's for a
  // carried client, the global one otherwise.
  if (r->kind == ASF_CLIENT && parent && parent->kind == ASF_SERVER) {
    if (os_mutex_lock(parent->mutex) != 0) return asf_set_status(ctx, ASF_E_MUTEX, 0), -1;
    list_remove(&parent->record.subhead, &parent->record.subcount, r);
    os_mutex_unlock(parent->mutex);
  } else if (asf_global_t* g = g_glob) {
    if (os_mutex_lock(g->mutex) != 0) return asf_set_status(ctx, ASF_E_MUTEX, 0), -1;
    list_remove(&g->heads[list_index(r->kind)], &g->counts[count_index(r->kind)], r);
    if (r->kind == ASF_SERVER) {
      // Its multiplexed clients move to the front of the global client list.
      while (asf_record_t* c = r->subhead) {
        list_remove(&r->subhead, &r->subcount, c);
        c->parent = nullptr;
        // The global mutex is already held, hence the null lock. Each client goes to the front, so
        // clients x, y, z end up as z, y, x.
        asf_list_insert(nullptr, &g->heads[0], &g->counts[0], c);
      }
    }
    os_mutex_unlock(g->mutex);
  }
  r->state = ASF_ST_CLOSED;
  return 0;
}

// Hands back the old pair so that a caller can chain to it or restore it. Either output pointer
// may be null.
int32_t asf_set_service(int32_t s, asf_service_fn fn, asf_complete_fn done, asf_service_fn* oldfn,
                        asf_complete_fn* olddone) {
  if (s < 0 || s >= ASF_SERVICES) return -1;
  if (oldfn) *oldfn = g_svc[s].fn;
  if (olddone) *olddone = g_svc[s].done;
  g_svc[s].fn = fn;
  g_svc[s].done = done;
  return 0;
}

// The single entry point. It normalises the context, picks the table row and then takes one of
// three roads: directly, on a thread of its own, or through a slot in the caller's thread. A
// return of 0 from the asynchronous road means only that the operation was started.
int32_t ASF_Call(asfctx_t* ctx, asfreq_t* req) {
  if (!ctx || !req) {
    if (ctx) ctx->asfcode = ASF_E_ARG;
    return -1;
  }
  ctx->asfcode = ASF_INPROGRESS;
  ctx->oserr = 0;
  ctx->errstr[0] = 0;
  if (ctx->flags == 0) ctx->flags = 1;
  const int32_t s = req->service;
  if (s < 0 || s >= ASF_SERVICES) return asf_set_status(ctx, ASF_E_SERVICE, 0), -1;
  // A connect always makes a new association. A listen does so only when no mode bit other than
  // 0x10 is set: modes 0 and 0x10 drop the old handle, mode 1 keeps it.
  if (s == ASF_CONNECT || s == ASF_WAIT || (s == ASF_LISTEN && (req->u.mode & ~0x10) == 0))
    ctx->ascid = nullptr;
  asf_asyncfunc cb = is_sync(ctx->flags) ? nullptr : ctx->asyncfunc;
  // Copied, so the function and its completion stay a matching pair for this call even if the
  // table changes meanwhile.
  const ServiceRow row = g_svc[s];
  if (runs_without_assoc(req)) {
    int32_t rc = row.fn ? row.fn(ctx, nullptr, req) : -1;
    // A service that succeeds without setting a status would otherwise leave the caller with the
    // in-progress code.
    if (rc == 0 && ctx->asfcode == ASF_INPROGRESS) ctx->asfcode = 0;
    return rc == 0 ? 0 : -1;
  }
  // Asynchronous connects and accepts run on a thread of their own (the
  // drivers have no asynchronous road) and end by calling the caller's
  // callback; any other asynchronous service, or one without a callback,
  // is refused before it takes a slot.
  if (!is_sync(ctx->flags)) {
    if ((s != ASF_CONNECT && s != ASF_ACCEPT) || !ctx->asyncfunc)
      return asf_set_status(ctx, ASF_E_ARG, 0), -1;
    return start_async(ctx, req, row);
  }
  asf_assoc_t* a = nullptr;
  int32_t g = -1;
  if (slot_search(ctx, req, cb, &a, &g) != 0) return -1;
  return run_service(ctx, req, row, a, g);
}

}  // extern "C"

SQLRT_ALIAS(int32_t, _asf_call, ASF_Call, (asfctx_t * ctx, asfreq_t* req));
