// Hand-over of the transport layer to a child process: at global
// termination with mode bit 0 the global record and one association of each
// kind are flattened into pipes whose read descriptors the variables ASF_G,
// ASF_S, ASF_C and ASF_L name; the child takes them back at global
// initialisation with mode bit 0x10000.
//
// Flattened layouts (32-bit words in the machine's order; a pointer becomes
// the 32-bit offset of what it points to from the start of the block, -1
// for none; every piece starts on a multiple of 4):
//   text            length N (strlen + 1, 0 for none), N bytes, padding
//   service record  88: name[12], version@12, opaque@16, proto@20 (texts),
//                   protonum@24, w1@28, w2@32, login kind@36, user@40,
//                   password@44 (texts), held@48,52, layer name1@56[8],
//                   level1@64, name2@68[8], level2@76, word@80, 0@84
//   environment     12: count, names@4, values@8 (arrays of count text
//                   offsets; -1, -1 for a count of 0)
//   peer identity   44: w0, pid, w1, host@12, computer@16, user@20 (texts),
//                   uid, gid, tp1, tp2, tptext@40 (text)
//   remote records  client 8: service, reply (not carried: -1);
//                   server and listener 12: service, credential (-1),
//                   environment
//   block           header 28: length 28, state, label1[8], label2[8],
//                   status bytes 0 and 1, 2 bytes 0; the remote records;
//                   the peer identity; the transport's part (srv_save).
//                   At most 2056 bytes (-406 beyond).
//   global record   28: length 28, carried2[0..1], termination mark,
//                   carried[0..2]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"
#include "transport_int.h"

namespace {

constexpr int32_t kBlock = 2056;
constexpr int32_t kHeader = 28;
constexpr int32_t kGlobal = 28;
constexpr int32_t kPipeErr = -25597;
constexpr int32_t kTooMany = -25548;

const char* const kVar[3] = {"ASF_C", "ASF_L", "ASF_S"};  // by list: client, listener, server

void put32(char* p, int32_t v) { std::memcpy(p, &v, 4); }
int32_t get32(const char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// --- Writers --------------------------------------------------------------------

int32_t put_text(asf_area_msg_t* m, const char* t) {
  size_t len = t ? std::strlen(t) + 1 : 0;
  if (len > static_cast<size_t>(kBlock)) return -1;
  int32_t n = static_cast<int32_t>(len);
  int32_t off = m->pos;
  char* p = asf_area_take(m, 4 + n);
  if (!p) return -1;
  put32(p, n);
  if (n) std::memcpy(p + 4, t, static_cast<size_t>(n));
  return off;
}

// Each writer answers the record's offset, -1 for none, or -2 when the
// block is full.
int32_t put_service(asf_area_msg_t* m, const srv_service_t* sv) {
  if (!sv) return -1;
  int32_t off = m->pos;
  char* r = asf_area_take(m, 88);
  if (!r) return -2;
  std::memset(r, 0, 88);
  std::memcpy(r, sv->name, 12);
  int32_t t[5];
  if ((t[0] = put_text(m, sv->version)) < 0 || (t[1] = put_text(m, sv->opaque)) < 0 ||
      (t[2] = put_text(m, sv->proto)) < 0 || (t[3] = put_text(m, sv->login.user)) < 0 ||
      (t[4] = put_text(m, sv->login.password)) < 0)
    return -2;
  put32(r + 12, t[0]);
  put32(r + 16, t[1]);
  put32(r + 20, t[2]);
  put32(r + 24, sv->protonum);
  put32(r + 28, sv->w1);
  put32(r + 32, sv->w2);
  put32(r + 36, sv->login.flag);
  put32(r + 40, t[3]);
  put32(r + 44, t[4]);
  put32(r + 48, sv->held[0]);
  put32(r + 52, sv->held[1]);
  std::memcpy(r + 56, sv->layers.name1, 8);
  put32(r + 64, sv->layers.level1);
  std::memcpy(r + 68, sv->layers.name2, 8);
  put32(r + 76, sv->layers.level2);
  put32(r + 80, sv->layers.word);
  return off;
}

int32_t put_env(asf_area_msg_t* m, const srv_envlist_t* e) {
  if (!e) return -1;
  if (e->count < 0 || (e->count > 0 && (!e->names || !e->values))) return -2;
  int32_t off = m->pos;
  char* r = asf_area_take(m, 12);
  if (!r) return -2;
  put32(r, e->count);
  put32(r + 4, -1);
  put32(r + 8, -1);
  if (e->count == 0) return off;
  int32_t no = m->pos;
  char* na = asf_area_take(m, 4 * e->count);
  int32_t vo = m->pos;
  char* va = na ? asf_area_take(m, 4 * e->count) : nullptr;
  if (!na || !va) return -2;
  put32(r + 4, no);
  put32(r + 8, vo);
  for (int32_t i = 0; i < e->count; ++i) {
    int32_t t = put_text(m, e->names[i]);
    if (t < 0) return -2;
    put32(na + 4 * i, t);
  }
  for (int32_t i = 0; i < e->count; ++i) {
    int32_t t = put_text(m, e->values[i]);
    if (t < 0) return -2;
    put32(va + 4 * i, t);
  }
  return off;
}

int32_t put_peer(asf_area_msg_t* m, const asf_peerinfo_t* p) {
  int32_t off = m->pos;
  char* r = asf_area_take(m, 44);
  if (!r) return -2;
  int32_t t[4];
  if ((t[0] = put_text(m, p->host)) < 0 || (t[1] = put_text(m, p->computer)) < 0 ||
      (t[2] = put_text(m, p->user)) < 0 || (t[3] = put_text(m, p->tptext)) < 0)
    return -2;
  put32(r, p->w0);
  put32(r + 4, p->pid);
  put32(r + 8, p->w1);
  put32(r + 12, t[0]);
  put32(r + 16, t[1]);
  put32(r + 20, t[2]);
  put32(r + 24, p->uid);
  put32(r + 28, p->gid);
  put32(r + 32, static_cast<int32_t>(p->tp1));
  put32(r + 36, static_cast<int32_t>(p->tp2));
  put32(r + 40, t[3]);
  return off;
}

// --- Readers: what a field names must lie where the reading stands -------------------

bool get_text(asf_area_msg_t* m, int32_t off, char** out) {
  *out = nullptr;
  if (off != m->pos || m->capacity - m->pos < 4) return false;
  int32_t n = get32(m->base + m->pos);
  if (n < 0 || n > m->capacity - m->pos - 4) return false;
  if (n > 0 && m->base[m->pos + 4 + n - 1] != 0) return false;
  char* p = asf_area_take(m, 4 + n);
  if (!p) return false;
  if (n > 0 && !(*out = asf_copy_text(1, p + 4))) return false;
  return true;
}

srv_service_t* get_service(asf_area_msg_t* m, int32_t off, bool* ok) {
  *ok = true;
  if (off == -1) return nullptr;
  *ok = false;
  if (off != m->pos) return nullptr;
  char* r = asf_area_take(m, 88);
  if (!r) return nullptr;
  auto* sv = static_cast<srv_service_t*>(cexp_calloc(1, sizeof(srv_service_t)));
  if (!sv) return nullptr;
  std::memcpy(sv->name, r, 12);
  sv->name[11] = 0;
  if (!get_text(m, get32(r + 12), &sv->version) || !get_text(m, get32(r + 16), &sv->opaque) ||
      !get_text(m, get32(r + 20), &sv->proto) || !get_text(m, get32(r + 40), &sv->login.user) ||
      !get_text(m, get32(r + 44), &sv->login.password)) {
    asf_free_service(0, sv);
    return nullptr;
  }
  sv->protonum = get32(r + 24);
  sv->w1 = get32(r + 28);
  sv->w2 = get32(r + 32);
  sv->login.flag = static_cast<int16_t>(get32(r + 36));
  sv->held[0] = get32(r + 48);
  sv->held[1] = get32(r + 52);
  std::memcpy(sv->layers.name1, r + 56, 8);
  sv->layers.level1 = get32(r + 64);
  std::memcpy(sv->layers.name2, r + 68, 8);
  sv->layers.level2 = get32(r + 76);
  sv->layers.word = get32(r + 80);
  *ok = true;
  return sv;
}

srv_envlist_t* get_env(asf_area_msg_t* m, int32_t off, bool* ok) {
  *ok = true;
  if (off == -1) return nullptr;
  *ok = false;
  if (off != m->pos) return nullptr;
  char* r = asf_area_take(m, 12);
  if (!r) return nullptr;
  int32_t n = get32(r), no = get32(r + 4), vo = get32(r + 8);
  if (n < 0 || n > kBlock / 8 || (n > 0 && (no < 0 || vo < 0)) || (n == 0 && (no != -1 || vo != -1))) return nullptr;
  auto* e = static_cast<srv_envlist_t*>(cexp_calloc(1, sizeof(srv_envlist_t)));
  if (!e) return nullptr;
  if (n == 0) {
    *ok = true;
    return e;
  }
  e->names = static_cast<char**>(cexp_calloc(static_cast<size_t>(n), sizeof(char*)));
  e->values = static_cast<char**>(cexp_calloc(static_cast<size_t>(n), sizeof(char*)));
  e->count = n;
  char* na = no == m->pos ? asf_area_take(m, 4 * n) : nullptr;
  char* va = na && vo == m->pos ? asf_area_take(m, 4 * n) : nullptr;
  bool good = e->names && e->values && na && va;
  for (int32_t i = 0; good && i < n; ++i) good = get_text(m, get32(na + 4 * i), &e->names[i]);
  for (int32_t i = 0; good && i < n; ++i) good = get_text(m, get32(va + 4 * i), &e->values[i]);
  if (!good) {
    srv_free_envlist(e);
    return nullptr;
  }
  *ok = true;
  return e;
}

bool get_peer(asf_area_msg_t* m, int32_t off, asf_peerinfo_t* p) {
  if (off != m->pos) return false;
  char* r = asf_area_take(m, 44);
  if (!r) return false;
  *p = asf_peerinfo_t{get32(r), get32(r + 4), get32(r + 8), nullptr, nullptr, nullptr,
                      get32(r + 24), get32(r + 28), get32(r + 32), get32(r + 36), nullptr};
  return get_text(m, get32(r + 12), &p->host) && get_text(m, get32(r + 16), &p->computer) &&
         get_text(m, get32(r + 20), &p->user) && get_text(m, get32(r + 40), &p->tptext);
}

// --- The pipe exchange ------------------------------------------------------------

int32_t hand_over(asfctx_t* ctx, const char* var, const char* data, int32_t n) {
  int fds[2];
  if (::pipe(fds) != 0) return asf_set_status(ctx, kPipeErr, errno), -1;
  // Only the read end goes to the child.
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  int32_t done = 0;
  while (done < n) {
    ssize_t k = ::write(fds[1], data + done, static_cast<size_t>(n - done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return asf_set_status(ctx, kPipeErr, e), -1;
    }
    done += static_cast<int32_t>(k);
  }
  if (::close(fds[1]) != 0 && errno != EINTR) {
    ::close(fds[0]);
    return asf_set_status(ctx, kPipeErr, errno), -1;
  }
  char v[24];
  std::snprintf(v, sizeof v, "%d", fds[0]);
  if (::setenv(var, v, 1) != 0) {
    ::close(fds[0]);
    return asf_set_status(ctx, kPipeErr, errno), -1;
  }
  return 0;
}

// Reads what a variable's pipe holds (at most `max` bytes); the descriptor
// must be a pipe. The count, or -1.
int32_t take_over(const char* var, char* buf, int32_t max) {
  const char* v = dlx_getenv(var);
  if (!v || !*v) return -2;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(v, &end, 10);
  if (errno || end == v || *end || fd < 0 || fd > INT_MAX) return -1;
  struct stat st{};
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  int32_t got = 0;
  while (got < max) {
    ssize_t k = ::read(static_cast<int>(fd), buf + got, static_cast<size_t>(max - got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      ::close(static_cast<int>(fd));
      return -1;
    }
    if (k == 0) break;
    got += static_cast<int32_t>(k);
  }
  ::close(static_cast<int>(fd));
  return got;
}

// The association's transport descriptor goes to the child.
void keep_for_child(asf_assoc_t* a) {
  asf_transport_t* t = asf_transport_of(a);
  if (!t || !t->blk.ops.info) return;
  int32_t w[2] = {-1, -1};
  asf_options_blk q{12, w};
  asfctx_t c{};
  if (t->blk.ops.info(&t->blk, &q, &c) == 0 && w[0] >= 0) {
    int fl = ::fcntl(w[0], F_GETFD);
    if (fl >= 0) ::fcntl(w[0], F_SETFD, fl & ~FD_CLOEXEC);
  }
}

}  // namespace

extern "C" {

int32_t asf_flatten_peer(asf_area_msg_t* m, const asf_peerinfo_t* p) { return put_peer(m, p); }
int32_t asf_flatten_env(asf_area_msg_t* m, const srv_envlist_t* e) { return put_env(m, e); }
int32_t asf_flatten_service(asf_area_msg_t* m, const srv_service_t* s) { return put_service(m, s); }

static int32_t asf_handover_block(asfctx_t* ctx, asf_assoc_t* a, std::vector<char>* out) {
  asf_record_t* rec = a ? a->rec : nullptr;
  if (!rec) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
  out->assign(kBlock, 0);
  asf_area_msg_t m{0, out->data(), kBlock, 0};
  char* h = asf_area_take(&m, kHeader);
  put32(h, kHeader);
  put32(h + 4, rec->state);
  std::memcpy(h + 8, a->plabel[0], 8);
  std::memcpy(h + 16, a->plabel[1], 8);
  h[24] = a->status ? a->status[0] : 0;
  h[25] = a->status ? a->status[1] : 0;
  bool client = rec->kind == ASF_CLIENT;
  char* r = asf_area_take(&m, client ? 8 : 12);
  int32_t so = put_service(&m, static_cast<srv_service_t*>(rec->remote_service));
  if (so == -2) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  put32(r, so);
  put32(r + 4, -1);
  if (!client) {
    int32_t eo = put_env(&m, static_cast<srv_envlist_t*>(rec->envlist));
    if (eo == -2) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
    put32(r + 8, eo);
  }
  if (put_peer(&m, &rec->peer) < 0) return asf_set_status(ctx, ASF_E_NOMEM, 12), -1;
  asfctx_t c = *ctx;
  c.ascid = a;
  if (srv_save(&c, &m) != 0) {
    asf_set_status(ctx, c.asfcode == -1 || c.asfcode == ASF_E_NOGLOBAL ? ASF_E_NOMEM : c.asfcode, c.oserr);
    if (c.asfcode == 0) asf_set_status(ctx, ASF_E_UNSUPP, 0);
    return -1;
  }
  out->resize(static_cast<size_t>(m.pos));
  return 0;
}

int32_t asf_handover_all(asfctx_t* ctx, asf_global_t* g) {
  // The global record.
  char gr[kGlobal] = {};
  put32(gr, kGlobal);
  put32(gr + 4, g->carried2[0]);
  put32(gr + 8, g->carried2[1]);
  put32(gr + 12, g->termmark);
  put32(gr + 16, g->carried[0]);
  put32(gr + 20, g->carried[1]);
  put32(gr + 24, g->carried[2]);
  if (hand_over(ctx, "ASF_G", gr, kGlobal) != 0) return -1;
  for (int32_t li : {2, 0, 1}) {  // server, client, listener
    asf_record_t* head = g->heads[li];
    if (!head) continue;
    if (head->next) return asf_set_status(ctx, kTooMany, 0), -1;
    asf_assoc_t* a = asf_assoc_of_record(head);
    if (!a) return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
    std::vector<char> blk;
    if (asf_handover_block(ctx, a, &blk) != 0) return -1;
    keep_for_child(a);
    if (hand_over(ctx, kVar[li], blk.data(), static_cast<int32_t>(blk.size())) != 0) return -1;
    // Saved: the parent's close keeps the connection for the child (it
    // sends and shuts down nothing).
    asfreq_t rel{};
    rel.service = ASF_RELEASE;
    asfctx_t c = *ctx;
    c.ascid = a;
    c.asyncfunc = nullptr;
    asf_close_unlink(&c, a, &rel);
    asf_destroy_assoc(a);
  }
  return asf_set_status(ctx, 0, 0);
}

int32_t asf_handover_read(asf_area_msg_t* m, asf_assoc_t* a) {
  asf_record_t* rec = a->rec;
  char* h = asf_area_take(m, kHeader);
  if (!h || get32(h) != kHeader) return -1;
  rec->state = get32(h + 4);
  if (a->status) {
    a->status[0] = h[24];
    a->status[1] = h[25];
  }
  bool client = a->kind == ASF_CLIENT;
  char* r = asf_area_take(m, client ? 8 : 12);
  bool ok = r != nullptr;
  if (ok) rec->remote_service = get_service(m, get32(r), &ok);
  if (ok && get32(r + 4) != -1) ok = false;  // no reply record or credential is carried
  if (ok && !client) rec->envlist = get_env(m, get32(r + 8), &ok);
  if (ok) ok = get_peer(m, m->pos, &rec->peer);
  return ok ? 0 : -1;
}

int32_t asf_takeover_all(asfctx_t* ctx, asf_global_t* g, asf_globinit_blk* b) {
  char gr[kGlobal];
  int32_t n = take_over("ASF_G", gr, kGlobal);
  if (n == -1 || (n >= 0 && (n != kGlobal || get32(gr) != kGlobal)))
    return asf_set_status(ctx, kPipeErr, 0), -1;
  if (n == kGlobal) {
    g->carried2[0] = get32(gr + 4);
    g->carried2[1] = get32(gr + 8);
    g->termmark = get32(gr + 12);
    g->carried[0] = get32(gr + 16);
    g->carried[1] = get32(gr + 20);
  }
  ::unsetenv("ASF_G");
  // Server, listener, client: pair 1, 0, 2 of the block.
  const struct { int32_t pair, kind, list; } order[] = {{1, ASF_SERVER, 2}, {0, ASF_LISTENER, 1}, {2, ASF_CLIENT, 0}};
  for (const auto& o : order) {
    const char* var = kVar[o.list];
    if (!b->inherit_status[o.pair]) continue;
    std::vector<char> buf(kBlock);
    int32_t got = take_over(var, buf.data(), kBlock);
    ::unsetenv(var);
    if (got == -2) continue;
    if (got < kHeader || get32(buf.data()) != kHeader) return asf_set_status(ctx, kPipeErr, 0), -1;
    asf_assoc_t* a = asf_create_assoc(ctx, o.kind, b->inherit_status[o.pair]);
    if (!a) return asf_set_status(ctx, kPipeErr, 0), -1;
    asf_area_msg_t m{0, buf.data(), got, 0};
    bool ok = asf_handover_read(&m, a) == 0;
    asf_record_t* rec = a->rec;
    asfctx_t c = *ctx;
    c.ascid = a;
    c.asyncfunc = nullptr;
    if (ok && srv_restore(&c, &m) != 0) ok = false;
    if (!ok) {
      asf_free_reply_records(rec);
      asf_destroy_assoc(a);
      return asf_set_status(ctx, kPipeErr, c.oserr), -1;
    }
    if (asf_list_insert(g->mutex, &g->heads[o.list], &g->counts[o.list == 0 ? 0 : o.list == 2 ? 1 : 2], rec) != 0) {
      asf_destroy_assoc(a);
      return asf_set_status(ctx, ASF_E_NOASSOC, 0), -1;
    }
    b->inherit[o.pair] = a;
  }
  g->termmark = 0;
  return asf_set_status(ctx, 0, 0);
}

}  // extern "C"
