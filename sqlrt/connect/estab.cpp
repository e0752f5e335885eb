// Connection establishment and its framing: the client's connect (request
// in text or binary form behind the 6-byte connection header, reply of
// type 2 accepted or 3 refused, continuation 110, old-form replies), the
// server's listen, accept and replies, and the data road afterwards (send,
// receive, interrupt, release, information, save and restore), and the
// asynchronous connect finished later, with the module chain of an entry
// that names communication support modules. An entry with the multiplex
// option offers to share its transport connection; later associations to
// the same address join it (mux.cpp holds the shared connections).
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "csm_int.h"
#include "mux_int.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"

namespace {

static_assert(sizeof(srv_state_t) <= 1024);

constexpr int32_t kAcceptWait = 180000;
constexpr int32_t kRejectDrain = 1000;

int32_t st(asfctx_t* ctx, int32_t code, int32_t err = 0) {
  asf_set_status(ctx, code, err);
  return -1;
}

asf_assoc_t* cur_assoc(asfctx_t* ctx) { return asf_assoc_of(ctx->ascid); }

mux_assoc_t* mux_of(asf_assoc_t* a) {
  if (!a || a->areastate != ASF_AREA_LIVE || !a->area[1].p) return nullptr;
  return static_cast<mux_assoc_t*>(a->area[1].p);
}

uint16_t be16(const char* p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}
void put16(std::vector<char>& v, int32_t w) {
  v.push_back(static_cast<char>((w >> 8) & 0xFF));
  v.push_back(static_cast<char>(w & 0xFF));
}

// No establishment exchange: "raw", "dr", and an entry without an engine
// prefix (a bare transport address).
bool is_raw(const char* name) {
  return !name[0] || std::strncmp(name, "raw", 8) == 0 || std::strncmp(name, "dr", 8) == 0;
}

// Gives the current receive buffer back to the association.
// Gives the receive buffer its own pointer and size back after a piece of
// it was handed to the caller.
void unlend(mux_assoc_t* m) {
  if (m->cur && m->lent_p) {
    m->cur->p = m->lent_p;
    m->cur->size = m->lent_size;
  }
  m->lent_p = nullptr;
  m->lent_size = 0;
}

void drop_cur(asf_assoc_t* a, mux_assoc_t* m) {
  unlend(m);
  if (m->cur) {
    asf_buf_put(a, 2, m->cur);
    m->cur = nullptr;
  }
  m->off = 0;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Starts the time limit of an establishment exchange: the context's
// time-out (none when negative) covers every wait of the exchange.
void start_deadline(mux_assoc_t* m, int32_t timeout) {
  m->deadline = timeout > 0 ? now_ms() + timeout : 0;
}

// While an exchange has a limit, each transport wait is what is left of it:
// the context's time-out is that for the call. Expired: nothing is left.
struct LimitedWait {
  asfctx_t* ctx;
  int32_t saved;
  bool expired = false;
  LimitedWait(asfctx_t* c, const mux_assoc_t* m) : ctx(c), saved(c->timeout) {
    if (!m || m->deadline == 0) return;
    int64_t left = m->deadline - now_ms();
    if (left <= 0) expired = true;
    else c->timeout = static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
  }
  ~LimitedWait() { ctx->timeout = saved; }
};

// Makes sure unread bytes are in the current buffer; a transport time-out
// while a request or reply is read becomes -27001. Under an exchange's
// limit a wait that ends early (the drivers' waits are coarse) is waited
// again with what is left.
int32_t more(asfctx_t* ctx, asf_assoc_t* a, mux_assoc_t* m, bool timeout_is_error) {
  if (m->cur && m->off < m->cur->size) return 0;
  drop_cur(a, m);
  asf_transport_t* t = asf_transport_of(a);
  for (;;) {
    LimitedWait w(ctx, m);
    if (w.expired) return st(ctx, timeout_is_error ? -27001 : ASF_WAITED, 0);
    // The pipe driver reads without a time limit: the wait of a request or
    // reply is bounded here, by the context's time-out.
    if (ctx->timeout > 0 && t && t->blk.netnum == ASF_NET_NMP) {
      int32_t fd = nmp_fd(&t->blk);
      if (fd >= 0 && asf_sock_wait(fd, 0, ctx->timeout, 4) != 0) {
        if (m->deadline) continue;
        return st(ctx, timeout_is_error ? -27001 : ASF_WAITED, 0);
      }
    }
    rscbufctl* b = nullptr;
    if (asf_drv_recv(ctx, &b) != 0) {
      if (ctx->asfcode == ASF_WAITED && m->deadline) continue;
      if (ctx->asfcode == ASF_WAITED && timeout_is_error) asf_set_status(ctx, -27001, ctx->oserr);
      return -1;
    }
    m->cur = b;
    m->off = 0;
    return 0;
  }
}

// Reads exactly n bytes.
int32_t read_exact(asfctx_t* ctx, asf_assoc_t* a, mux_assoc_t* m, char* out, int32_t n) {
  while (n > 0) {
    if (more(ctx, a, m, true) != 0) return -1;
    int32_t k = std::min(n, m->cur->size - m->off);
    std::memcpy(out, m->cur->p + m->off, static_cast<size_t>(k));
    m->off += k;
    out += k;
    n -= k;
  }
  return 0;
}

int32_t left_in_cur(const mux_assoc_t* m) { return m->cur ? m->cur->size - m->off : 0; }

// Sends bytes through the association's send buffer, one buffer at a time.
int32_t send_bytes(asfctx_t* ctx, asf_assoc_t* a, const char* data, int32_t n) {
  if (mux_assoc_t* m = mux_of(a); m && m->conn) return mux_packet_send(ctx, a, data, n);
  while (n > 0) {
    rscbufctl* b = nullptr;
    if (asf_buf_take(a, 1, &b) != 0) return st(ctx, -25567);
    asf_buf_reset(b);
    int32_t room = b->lbuff - b->p_offset;
    int32_t k = std::min(n, room);
    std::memcpy(b->p, data, static_cast<size_t>(k));
    b->size = k;
    int32_t rc;
    {
      LimitedWait w(ctx, mux_of(a));
      rc = w.expired ? asf_set_status(ctx, ASF_WAITED, 0), -1 : asf_drv_send(ctx, b);
    }
    if (rc != 0) {
      rscbufctl* tmp = nullptr;
      if (asf_buf_take(a, 0x11, &tmp) != 0) asf_buf_put(a, 1, b);
      if (ctx->asfcode == ASF_WAITED) asf_set_status(ctx, -27001, ctx->oserr);
      return -1;
    }
    rscbufctl* tmp = nullptr;
    if (asf_buf_take(a, 0x11, &tmp) != 0) asf_buf_put(a, 1, b);
    data += k;
    n -= k;
  }
  return 0;
}

void hdr_bytes(int32_t len, int32_t type, int32_t id, int32_t word, unsigned char out[6]) {
  mux_wire_t h{static_cast<int16_t>(len), static_cast<uint8_t>(type), static_cast<uint8_t>(id),
               static_cast<uint16_t>(word)};
  mux_hdr_pack(&h, out);
}

// Releases the transport after giving the receive buffer back.
void drop_transport(asfctx_t* ctx, asf_assoc_t* a, mux_assoc_t* m, int32_t flags) {
  if (m && m->conn) {
    // A shared connection: only this association leaves it.
    asfctx_t c = *ctx;
    c.ascid = a;
    mux_release(&c, flags & 0x8000 ? 10 : 0, nullptr);
    return;
  }
  if (m) drop_cur(a, m);
  if (!asf_transport_of(a)) return;
  asfctx_t c = *ctx;
  c.ascid = a;
  asf_drv_release(&c, flags);
}

// Reads the reply of a connect: a header of six bytes and the packet, or
// the old form of a peer below level 60.
int32_t read_reply(asfctx_t* ctx, asf_assoc_t* a, mux_assoc_t* m, std::vector<char>* reply, int32_t* rtype) {
  if (more(ctx, a, m, true) != 0) {
    m->state = 100;
    return -1;
  }
  char hb[6];
  int32_t got = 0;
  while (got < 6) {
    int32_t k = std::min(6 - got, left_in_cur(m));
    std::memcpy(hb + got, m->cur->p + m->off, static_cast<size_t>(k));
    got += k;
    m->off += k;
    if (got >= 2 && be16(hb) == 0x000F && left_in_cur(m) == 0) break;  // a short old reply
    if (got < 6 && more(ctx, a, m, true) != 0) {
      m->state = 100;
      return -1;
    }
  }
  int32_t hlen = got >= 2 ? static_cast<int16_t>(be16(hb)) : 0;
  if (got < 6 || (hlen >= 0 && hlen <= 15)) {
    // Old form: the leading words 15 are dropped, the rest is the reply.
    std::vector<char> all(hb, hb + got);
    if (m->cur) all.insert(all.end(), m->cur->p + m->off, m->cur->p + m->cur->size);
    m->off = m->cur ? m->cur->size : 0;
    int32_t body = 0;
    if (mux_oldreply_detect(m->oldshape, all.data(), static_cast<int32_t>(all.size()), &body) == 8) {
      *rtype = 8;
      reply->assign(all.begin() + body, all.end());
      m->peer_level = 0;
      m->level = 0;
      m->flags &= ~0x3;
      m->state = 20;
      return 0;
    }
    *rtype = 9;
    reply->assign(all.begin() + body, all.end());
    m->state = 13;
    drop_transport(ctx, a, m, 0x8000);
    return st(ctx, ASF_REFUSED, ctx->oserr);
  }
  mux_wire_t h;
  mux_hdr_unpack(reinterpret_cast<unsigned char*>(hb), &h);
  if (h.len <= 6 || h.len > CONPKT_BUFSIZE ||
      !(h.type == 2 || h.type == 3 || h.type == 11 || h.type == 12)) {
    m->state = 100;
    return st(ctx, -25595);
  }
  if (!(h.id & 0x80)) m->flags &= ~0x3;
  if (h.type != 11 && h.type != 12) {
    m->peer_level = h.id & 0x7F;
    m->level = std::min(m->level, m->peer_level);
  }
  reply->assign(static_cast<size_t>(h.len - 6), 0);
  if (read_exact(ctx, a, m, reply->data(), h.len - 6) != 0) {
    m->state = 100;
    return -1;
  }
  // More than announced is an error, but for a continuation reply: its
  // second reply may have come in the same transport buffer.
  bool cont = reply->size() >= 2 && be16(reply->data()) == CONPKT_CONTINUE;
  if (left_in_cur(m) > 0 && !cont) {
    m->state = 100;
    return st(ctx, -25595);
  }
  *rtype = h.type;
  if (left_in_cur(m) == 0) drop_cur(a, m);
  if (h.type == 2 || h.type == 11) {
    m->state = 20;
    return 0;
  }
  m->state = 13;
  if (h.type == 3) {
    drop_transport(ctx, a, m, 0x8000);
    return st(ctx, ASF_REFUSED, ctx->oserr);
  }
  return st(ctx, 10);
}

// The client's connect over the multiplexer: transport, request, reply.
// Asynchronously it returns once the request is out, in state 12; the
// reply is read by srv_connect_finish.
int32_t mux_connect(asfctx_t* ctx, int32_t mode, asf_drvreq_t* dr, int32_t level, const char* req,
                    int32_t reqlen, std::vector<char>* reply, int32_t* rtype, bool async, bool offer) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  *m = mux_assoc_t{10, 0x4, level < 60 ? 0 : level, 0, mode & 0x300, mode & 0xFF, nullptr, 0, 1, 0, 0, {}, 0, 0, nullptr, 0, nullptr, 0, nullptr};
  // Sharing is offered on a framed connection only.
  if (offer && m->level >= 60) m->flags |= 0x3;
  start_deadline(m, ctx->timeout);
  int32_t crc;
  {
    LimitedWait w(ctx, m);
    crc = asf_drv_connect(ctx, dr);
  }
  if (crc != 0) {
    m->state = 100;
    return -1;
  }
  std::vector<char> out;
  if (m->level >= 60) {
    unsigned char h[6];
    hdr_bytes(reqlen + 6, 1, m->level | ((m->flags & 0x2) ? 0x80 : 0), 0, h);
    if (m->textflag == 256) {
      char t[8];
      sixbit_encode(h, t, 6);
      out.push_back('s');
      out.push_back('q');
      out.insert(out.end(), t, t + 8);
    } else {
      out.insert(out.end(), h, h + 6);
    }
  }
  out.insert(out.end(), req, req + reqlen);
  m->state = 11;
  if (send_bytes(ctx, a, out.data(), static_cast<int32_t>(out.size())) != 0) {
    m->state = 100;
    return -1;
  }
  m->state = 12;
  if (async) return 0;
  int32_t rc = read_reply(ctx, a, m, reply, rtype);
  // The server agreed to share: later associations to this address join.
  if (rc == 0 && *rtype == 2 && (m->flags & 0x2) &&
      mux_share(ctx, a, m, dr->addr ? dr->addr->text : nullptr, true, nullptr, 0) != 0) {
    m->state = 100;
    return -1;
  }
  return rc;
}

// The process identity, filled once.
asf_procid_t g_self{};
std::once_flag g_self_once;
void fill_self() {
  g_self.pid = static_cast<int32_t>(getpid());
  char host[260] = {};
  if (nt_hostname(host, sizeof host) == 0) g_self.host = asf_copy_text(1, host);
  const char* cn = os_computername();
  g_self.computer = asf_copy_text(1, cn ? cn : "");
  char cwd[4096];
  g_self.cwd = asf_copy_text(1, getcwd(cwd, sizeof cwd) ? cwd : "");
  g_self.uid = 1234;
  g_self.gid = 0;
}

void default_layers(srv_layers_t* l, const srv_entry_t* e) {
  if (!l->name1[0]) std::memcpy(l->name1, e->prefix, 8);
  if (l->level1 == -1) l->level1 = CONPKT_LEVEL;
  if (!l->name2[0]) std::memcpy(l->name2, e->netproto, 8);
  if (l->level2 == -1) l->level2 = 1;
}

// Replaces the part after the second "|" of an address by the transport
// name, cut to the length of that part.
void set_transport_part(char* addr, const char* name2) {
  if (!addr) return;
  char* b1 = std::strchr(addr, '|');
  char* b2 = b1 ? std::strchr(b1 + 1, '|') : nullptr;
  if (!b2) return;
  size_t room = std::strlen(b2 + 1);
  char n[9] = {};
  std::memcpy(n, name2, 8);
  if (!n[0]) return;
  size_t k = std::min(room, std::strlen(n));
  std::memcpy(b2 + 1, n, k);
  b2[1 + k] = 0;
}

int32_t prepare_blocks(asfctx_t* ctx, int32_t reuse, const srv_layers_t& l) {
  char n1[9] = {}, n2[9] = {};
  std::memcpy(n1, l.name1, 8);
  std::memcpy(n2, l.name2, 8);
  return asf_area_prepare(ctx, reuse, n1, n2);
}

int32_t send_packet_reply(asfctx_t* ctx, int32_t word, int32_t flag, const srv_service_t* svc,
                          const srv_answer_t* ans, const asf_procid_t* self, int32_t level,
                          std::vector<char>& out) {
  out.assign(CONPKT_BUFSIZE, 0);
  char* p = out.data();
  p[0] = static_cast<char>(word >> 8);
  p[1] = static_cast<char>(word & 0xFF);
  int32_t at = 2;
  if (word == CONPKT_SECOND) {
    p[2] = 0;
    p[3] = static_cast<char>(flag);
    at = 4;
  }
  conbuf_t b{p + at, CONPKT_BUFSIZE - at - 2};
  srv_service_t* s = const_cast<srv_service_t*>(svc);
  int32_t lv = level;
  srv_answer_t a = ans ? *ans : srv_answer_t{0, nullptr};
  if (conpkt_request_xlate(ctx, 1, &b, &lv, &s, ans ? &a : nullptr, nullptr,
                           const_cast<asf_procid_t*>(self), nullptr) != 0)
    return -1;
  at += b.n;
  p[at++] = 0;
  p[at++] = CONPKT_END;
  out.resize(static_cast<size_t>(at));
  return 0;
}

// The server's reply over the multiplexer.
int32_t mux_send_reply(asfctx_t* ctx, int32_t prefix, int32_t reject, const std::vector<char>& body) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  if (m->state != 17) return st(ctx, ASF_E_STATE);
  std::vector<char> out;
  if (m->level >= 60) {
    asf_transport_t* t = asf_transport_of(a);
    unsigned char h[6];
    // A sub-connection is answered with 11 or 12 and its slot.
    bool sub = m->conn && m->slot > 0;
    int32_t id = (sub ? m->slot : m->level) | ((m->flags & 0x1) ? 0x80 : 0);
    int32_t type = sub ? (reject ? 12 : 11) : (reject ? 3 : 2);
    hdr_bytes(static_cast<int32_t>(body.size()) + 6, type, id, t ? t->blk.bufsize : 0, h);
    out.insert(out.end(), h, h + 6);
  } else if (!reject) {
    // Prefix shape 1: two words 15; shape 2: one.
    for (int32_t i = 0; i < (prefix == 1 ? 2 : 1); ++i) put16(out, 0x000F);
  }
  out.insert(out.end(), body.begin(), body.end());
  m->state = 18;
  if (send_bytes(ctx, a, out.data(), static_cast<int32_t>(out.size())) != 0) {
    m->state = 100;
    return -1;
  }
  if (!reject) {
    m->state = 20;
    return 0;
  }
  m->state = 13;
  if (m->conn) {
    m->state = 100;
    return 0;
  }
  // After a refusal the client's last buffer is read and dropped.
  asfctx_t c = *ctx;
  if (c.timeout < 0) c.timeout = kRejectDrain;
  if (more(&c, a, m, false) == 0) drop_cur(a, m);
  m->state = 100;
  return 0;
}

// Reads the first request of an accepted association: the header (or its
// text form, or a bare "sqlexec" line) and the request, NUL-terminated.
int32_t read_request(asfctx_t* nc, asf_assoc_t* na, mux_assoc_t* m, int32_t listen_level,
                     std::vector<char>* rq) {
  // The first bytes: a header, its text form, or a bare "sqlexec" line.
  char first[10];
  int32_t got = 0;
  while (got < 10) {
    if (more(nc, na, m, true) != 0) {
      if (got >= 6) break;
      return -1;
    }
    int32_t k = std::min(10 - got, left_in_cur(m));
    std::memcpy(first + got, m->cur->p + m->off, static_cast<size_t>(k));
    got += k;
    m->off += k;
    if (got >= 6 && be16(first) <= CONPKT_BUFSIZE) break;
  }
  mux_wire_t h{};
  int32_t off = 0;
  int32_t hc = mux_request_header(first, got, &h, &off);
  if (hc != 0) return st(nc, hc, nc->oserr);
  if (h.len == 0) {
    // A bare line: everything up to its NUL, at most one buffer's worth.
    rq->assign(first, first + got);
    while (std::find(rq->begin(), rq->end(), '\0') == rq->end()) {
      if (rq->size() > CONPKT_BUFSIZE) return st(nc, -408, nc->oserr);
      if (more(nc, na, m, true) != 0) return -1;
      rq->insert(rq->end(), m->cur->p + m->off, m->cur->p + m->cur->size);
      m->off = m->cur->size;
    }
    rq->resize(static_cast<size_t>(std::find(rq->begin(), rq->end(), '\0') - rq->begin()) + 1);
  } else {
    int32_t want = h.len - 6;
    rq->assign(first + off, first + got);
    if (static_cast<int32_t>(rq->size()) > want) return st(nc, -25595, nc->oserr);
    size_t have = rq->size();
    rq->resize(static_cast<size_t>(want) + 1);
    if (read_exact(nc, na, m, rq->data() + have, want - static_cast<int32_t>(have)) != 0) return -1;
    (*rq)[static_cast<size_t>(want)] = 0;
  }
  int32_t clevel = h.id & 0x7F;
  m->peer_level = clevel;
  m->level = std::min(clevel, listen_level);
  // Shared only when the client offered and this process has a
  // multiplexed listener to hand its sub-connections to.
  m->flags = (h.id & 0x80) && m->level >= 60 && mux_have_listener() ? 0x3 : 0;
  m->state = 17;
  if (m->flags & 0x2) {
    int32_t k = left_in_cur(m);
    int32_t rc = mux_share(nc, na, m, nullptr, false, k > 0 ? m->cur->p + m->off : nullptr, k);
    drop_cur(na, m);
    return rc;
  }
  if (left_in_cur(m) == 0) drop_cur(na, m);
  return 0;
}

// A message through the association's module chain.
int32_t send_chain(asfctx_t* ctx, asf_assoc_t*, const std::vector<char>& msg) {
  return csm_send_bytes(ctx, msg.data(), static_cast<int32_t>(msg.size()));
}

srv_state_t* state_of(asf_assoc_t* a) {
  if (!a || a->areastate != ASF_AREA_LIVE || !a->area[0].p) return nullptr;
  return static_cast<srv_state_t*>(a->area[0].p);
}

// Decodes a connect's reply (rc: the multiplexer's result, 0 or -1 with
// asfcode 7) into the request's reply targets and sets the state.
int32_t connect_reply(asfctx_t* ctx, asf_assoc_t* a, srv_state_t* s, srv_connreq_t* req, asf_procid_t* peer,
                      int32_t rc, std::vector<char>& reply) {
  int32_t refused = rc != 0;
  asf_procid_t pid{};
  int32_t plevel = 0;
  int32_t first = reply.size() >= 2 ? be16(reply.data()) : -1;
  int32_t drc;
  int32_t code = ctx->asfcode, err = ctx->oserr;
  if (first == CONPKT_REQUEST || first == CONPKT_CONTINUE) {
    conbuf_t b{reply.data() + 2, static_cast<int32_t>(reply.size()) - 2};
    drc = conpkt_request_xlate(ctx, 0, &b, &plevel, &req->rsvc, &req->rans, &req->renv, &pid, &s->dfmt);
  } else {
    conbuf_t b{reply.data(), static_cast<int32_t>(reply.size())};
    drc = conpkt_oldreply_xlate(ctx, s->answer_kind, 0, &b, &plevel, &req->rsvc, &req->rans,
                                &req->renv, &pid, &s->dfmt);
    if (drc != 0 && ctx->asfcode == ASF_REFUSED) {
      drc = 0;
      refused = 1;
    }
    if (drc == 0 && !refused && req->rans.p && *static_cast<int32_t*>(req->rans.p) == SRV_INNER_STATUS &&
        static_cast<srv_status_t*>(req->rans.p)->err != 0)
      refused = 1;  // an old-form error reply
  }
  if (peer) *peer = pid;
  else srv_free_procid(&pid);
  if (drc != 0) {
    s->state = 100;
    if (!refused) drop_transport(ctx, a, mux_of(a), 0x8000);
    return -1;
  }
  asf_set_status(ctx, code, err);
  s->peer_level = plevel;
  if (refused) {
    s->state = 100;
    int32_t oe = ctx->oserr;
    if (req->rans.kind == SRV_ANS_REPLY && req->rans.p &&
        *static_cast<int32_t*>(req->rans.p) == SRV_INNER_STATUS)
      oe = static_cast<srv_status_t*>(req->rans.p)->err;
    if (asf_transport_of(a)) drop_transport(ctx, a, mux_of(a), 0x8000);
    return st(ctx, ASF_REFUSED, oe);
  }
  s->state = first == CONPKT_CONTINUE ? 11 : 20;
  return asf_set_status(ctx, 0, 0);
}


}  // namespace

extern "C" {

void mux_hdr_pack(const mux_wire_t* h, unsigned char out[6]) {
  auto len = static_cast<uint16_t>(h->len);
  out[0] = static_cast<unsigned char>(len >> 8);
  out[1] = static_cast<unsigned char>(len & 0xFF);
  out[2] = h->type;
  out[3] = h->id;
  out[4] = static_cast<unsigned char>(h->word >> 8);
  out[5] = static_cast<unsigned char>(h->word & 0xFF);
}

void mux_hdr_unpack(const unsigned char in[6], mux_wire_t* h) {
  h->len = static_cast<int16_t>((in[0] << 8) | in[1]);
  h->type = in[2];
  h->id = in[3];
  h->word = static_cast<uint16_t>((in[4] << 8) | in[5]);
}

int32_t mux_request_header(const char* data, int32_t n, mux_wire_t* h, int32_t* offset) {
  if (n < 6) return -27001;
  *offset = 0;
  auto len = static_cast<uint16_t>(be16(data));
  if (len > CONPKT_BUFSIZE) {
    // Text form: "sqlexec" without a header, or "sq" and the header in
    // eight six-bit characters.
    if (data[0] == 's' && data[1] == 'q' && data[2] == 'l' && data[3] == 'e') {
      *h = mux_wire_t{0, 1, 0, 0};
      return 0;
    }
    if (data[0] != 's' || data[1] != 'q') return -408;
    if (n < 10) return -27001;  // the six-bit header is not all here yet
    unsigned char hb[6];
    sixbit_decode(data + 2, hb, 8);
    mux_hdr_unpack(hb, h);
    *offset = 10;
  } else {
    mux_hdr_unpack(reinterpret_cast<const unsigned char*>(data), h);
    *offset = 6;
  }
  if (h->type != 1 || h->len < 7 || h->len > CONPKT_BUFSIZE) return -408;
  return 0;
}

int32_t mux_read_reply(asfctx_t* ctx, int32_t shape, int32_t level, char** out, int32_t* len, int32_t* type) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_of(a);
  *out = nullptr;
  *len = 0;
  if (!m) return st(ctx, ASF_E_NOASSOC);
  *m = mux_assoc_t{12, 0x4, level < 60 ? 0 : level, 0, 512, shape, nullptr, 0, 1, 0, 0, {}, 0, 0, nullptr, 0, nullptr, 0, nullptr};
  std::vector<char> r;
  int32_t rc = read_reply(ctx, a, m, &r, type);
  drop_cur(a, m);
  if (rc != 0 && ctx->asfcode != ASF_REFUSED) return -1;
  *out = static_cast<char*>(cexp_calloc(1, r.size() + 1));
  if (!*out) return st(ctx, ASF_E_NOMEM);
  if (!r.empty()) std::memcpy(*out, r.data(), r.size());
  *len = static_cast<int32_t>(r.size());
  return rc;
}

int32_t mux_read_request(asfctx_t* ctx, int32_t listen_level, char** out, int32_t* len) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_of(a);
  *out = nullptr;
  *len = 0;
  if (!m) return st(ctx, ASF_E_NOASSOC);
  *m = mux_assoc_t{16, 0, listen_level, 0, 0, 0, nullptr, 0, 1, 0, 0, {}, 0, 0, nullptr, 0, nullptr, 0, nullptr};
  std::vector<char> r;
  int32_t rc = read_request(ctx, a, m, listen_level, &r);
  drop_cur(a, m);
  if (rc != 0) return -1;
  *out = static_cast<char*>(cexp_calloc(1, r.size() + 1));
  if (!*out) return st(ctx, ASF_E_NOMEM);
  if (!r.empty()) std::memcpy(*out, r.data(), r.size());
  *len = static_cast<int32_t>(r.size());
  return 0;
}

int32_t mux_set_framed(asfctx_t* ctx, int32_t level) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_of(a);
  srv_state_t* s = state_of(a);
  if (!m || !s || s->state != 20) return st(ctx, ASF_E_NOASSOC);
  s->raw = 0;
  drop_cur(a, m);
  *m = mux_assoc_t{20, 0x1, level, level, 0, 0, nullptr, 0, 1, 0, 0, {}, 0, 0, nullptr, 0, nullptr, 0, nullptr};
  return asf_set_status(ctx, 0, 0);
}

void mux_drop_buffers(asf_assoc_t* a) {
  if (mux_assoc_t* m = mux_of(a)) drop_cur(a, m);
}

int32_t mux_state_of(asf_assoc_t* a, int32_t* level, int32_t* flags) {
  mux_assoc_t* m = mux_of(a);
  if (!m) return -1;
  if (level) *level = m->level;
  if (flags) *flags = m->flags;
  return m->state;
}

srv_state_t* srv_state_of(asf_assoc_t* a) { return state_of(a); }

const asf_procid_t* srv_self_identity(void) {
  std::call_once(g_self_once, fill_self);
  return &g_self;
}

int32_t srv_listen(asfctx_t* ctx, srv_entry_t* e, int32_t mode, const srv_layers_t* given) {
  if (!e || !e->addr) return st(ctx, ASF_E_ARG);
  if (e->csm && *e->csm && csm_config_once(ctx) != 0) return -1;
  srv_layers_t l = given ? *given : srv_layers_t{{}, -1, {}, -1, 0};
  default_layers(&l, e);
  if (mode != 0 && mode != 0x10 && mode != 3) return st(ctx, ASF_E_NOGLOBAL);
  if (prepare_blocks(ctx, 0, l) != 0) return -1;
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  *s = srv_state_t{};
  s->state = 1;
  s->layers = l;
  set_transport_part(e->addr, l.name2);
  asf_addrval_t av{1, e->addr};
  sqlhosts_opts_t opts{};
  opts.k = e->keepalive;
  opts.bufsize = e->bufsize;
  asf_drvreq_t dr{nullptr, os_computername(), &av, e->server, e, &opts};
  if (is_raw(l.name1) || mode == 3) {
    s->peer_level = -1;
    s->raw = 1;
  } else {
    char last[9] = {};
    std::memcpy(last, l.name2, 8);
    if (std::strcmp(last, "sqlmux") == 0) {
      // A multiplexed listener: no transport listens; sub-connections come
      // over the shared connections that other listeners accepted.
      if (mode != 0 && mode != 0x10) {
        s->state = 100;
        return st(ctx, ASF_E_NOGLOBAL);
      }
      if (mux_listen(ctx, l.level1) != 0) {
        s->state = 100;
        return -1;
      }
      return asf_set_status(ctx, 0, 0);
    }
    mux_assoc_t* m = mux_of(a);
    *m = mux_assoc_t{1, 0x1, l.level1, 0, 0, 0, nullptr, 0, 1, 0, 0, {}, 0, 0, nullptr, 0, nullptr, 0, nullptr};
  }
  if (asf_drv_listen(ctx, &dr, 0) != 0) {
    s->state = 100;
    return -1;
  }
  return asf_set_status(ctx, 0, 0);
}

int32_t srv_connect(asfctx_t* ctx, srv_entry_t* e, srv_connreq_t* req, const asf_procid_t* self,
                    asf_procid_t* peer) {
  asf_set_status(ctx, 0, 0);
  if (!req || !req->svc || !e || !e->addr) return st(ctx, ASF_E_ARG);
  const bool with_csm = e->csm && *e->csm;
  if (with_csm && csm_config_once(ctx) != 0) return -1;
  srv_service_t* svc = req->svc;
  // What this call changes in the caller's records is put back at the end.
  srv_layers_t keep_layers = svc->layers;
  srv_login_t keep_login = svc->login;
  srv_opts_t* o = req->ans.kind == SRV_ANS_OPTS ? static_cast<srv_opts_t*>(req->ans.p) : nullptr;
  char* keep_server = o ? o->server : nullptr;
  char* keep_value = o ? o->value : nullptr;
  struct Restore {
    srv_service_t* s;
    srv_layers_t l;
    srv_login_t g;
    srv_opts_t* o;
    char* sv;
    char* vl;
    ~Restore() {
      s->layers = l;
      s->login = g;
      if (o) {
        o->server = sv;
        o->value = vl;
      }
    }
  } restore{svc, keep_layers, keep_login, o, keep_server, keep_value};

  default_layers(&svc->layers, e);
  int32_t own = svc->layers.level1;
  if (svc->login.flag == 0 || !svc->login.password) {
    svc->login.flag = static_cast<int16_t>(e->userkind);
    svc->login.user = e->user;
    svc->login.password = e->password;
  }
  if (o) {
    o->server = e->server;
    o->value = e->dbname;
  }
  if (prepare_blocks(ctx, 1, svc->layers) != 0) return -1;
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  *s = srv_state_t{};
  s->state = 10;
  s->layers = svc->layers;
  set_transport_part(e->addr, svc->layers.name2);
  asf_addrval_t av{1, e->addr};
  sqlhosts_opts_t opts{};
  opts.k = e->keepalive;
  opts.bufsize = e->bufsize;
  asf_drvreq_t dr{e->user, os_computername(), &av, e->server, e, &opts};
  if (is_raw(svc->layers.name1)) {
    s->raw = 1;
    if (asf_drv_connect(ctx, &dr) != 0) {
      s->state = 100;
      return -1;
    }
    s->state = 20;
    s->peer_level = s->reply_level = -1;
    req->rsvc = nullptr;
    req->renv = nullptr;
    req->rans = srv_answer_t{0, nullptr};
    if (peer) *peer = asf_procid_t{};
    return asf_set_status(ctx, 0, 0);
  }
  if (req->ans.kind != SRV_ANS_OPTS && req->ans.kind != SRV_ANS_OPAQUE) return st(ctx, ASF_E_ARG);
  std::vector<char> rq(CONPKT_BUFSIZE, 0);
  int32_t textflag;
  char sname[13] = {};
  std::memcpy(sname, svc->name, 12);
  const bool async = (ctx->flags & 2) != 0;
  // The entry's multiplex option: a shared connection to the same address
  // is joined (the request then goes in binary form), else the new
  // connection offers to share. Not for an asynchronous connect.
  const bool offer = e->mux && !async && !with_csm && std::strcmp(sname, "sqlexec") == 0 &&
                     std::strncmp(e->netproto, "ipcshm", 6) != 0;
  muxcon_t* join = offer ? mux_find_join(e->addr) : nullptr;
  bool text = !join && o && (std::strcmp(sname, "sqlexec") == 0 || std::strcmp(sname, "srvdltx") == 0) &&
              srvargs_need_binary(svc, req->env) == 0;
  int32_t lv = own;
  int32_t rqlen;
  if (text) {
    conbuf_t b{rq.data(), CONPKT_BUFSIZE};
    if (srvargs_xlate(ctx, 1, &b, &lv, &svc, &req->ans, &req->env, const_cast<asf_procid_t*>(self),
                      &s->dfmt) != 0)
      return -1;
    rqlen = b.n;
    textflag = 256;
  } else {
    rq[0] = 0;
    rq[1] = CONPKT_REQUEST;
    conbuf_t b{rq.data() + 2, CONPKT_BUFSIZE - 4};
    if (conpkt_request_xlate(ctx, 1, &b, &lv, &svc, &req->ans, &req->env,
                             const_cast<asf_procid_t*>(self), &s->dfmt) != 0)
      return -1;
    rqlen = 2 + b.n;
    rq[static_cast<size_t>(rqlen)] = 0;
    rq[static_cast<size_t>(rqlen) + 1] = CONPKT_END;
    rqlen += 2;
    textflag = 512;
  }
  s->answer_kind = o ? o->kind : -1;
  int32_t shape = 1;
  if (o && o->kind == 6) shape = 4;
  else if (o && o->kind == 7) shape = 2;
  else if (o && o->kind == 11 && (!o->value || !*o->value)) shape = 4;
  std::vector<char> reply;
  int32_t rtype = 0;
  if (join) {
    mux_of(a)->oldshape = shape;
    int32_t jrc = mux_connect_step(ctx, join, rq.data(), rqlen, &reply, &rtype);
    if (jrc == 0) return connect_reply(ctx, a, s, req, peer, 0, reply);
    if (ctx->asfcode != 10) {
      s->state = 100;
      return -1;
    }
    // Refused by the shared connection: a connection of its own.
    reply.clear();
    asf_set_status(ctx, 0, 0);
  }
  int32_t rc = mux_connect(ctx, shape | textflag, &dr, own, rq.data(), rqlen, &reply, &rtype, async, offer);
  if (rc != 0)
    if (mux_assoc_t* mm = mux_of(a)) drop_cur(a, mm);
  if (rc != 0 && ctx->asfcode != ASF_REFUSED) {
    if (ctx->asfcode == ASF_E_CONNECT && o && e->server)
      std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.263s", e->server);
    s->state = 100;
    return -1;
  }
  if (async) {
    // The request is out; the reply is read by srv_connect_finish.
    if (with_csm) {
      std::snprintf(ctx->errstr, sizeof ctx->errstr, "a module chain is not run asynchronously");
      drop_transport(ctx, a, mux_of(a), 0x8000);
      s->state = 100;
      return st(ctx, ASF_E_UNSUPP);
    }
    asf_set_status(ctx, ASF_INPROGRESS, 0);
    return 0;
  }
  rc = connect_reply(ctx, a, s, req, peer, rc, reply);
  if (rc == 0 && with_csm) {
    // The module chain's handshake, within the connect's limit, before the
    // second reply is read.
    const srv_login_t* peer_login = req->rsvc ? &req->rsvc->login : nullptr;
    srv_login_t self_login{static_cast<int16_t>(e->userkind), e->user, e->password};
    if (csm_connect(ctx, &self_login, self, svc, peer_login, peer, req->rsvc, e->server, e->addr, e, e->csm,
                    0) != 0) {
      drop_transport(ctx, a, mux_of(a), 0x8000);
      s->state = 100;
      rc = -1;
    }
  }
  // A continuation's second reply is read within the same limit.
  if (mux_assoc_t* mm = mux_of(a); mm && s->state != 11) mm->deadline = 0;
  return rc;
}

int32_t srv_connect_finish(asfctx_t* ctx, srv_connreq_t* req, asf_procid_t* peer) {
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  if (!s || !req) return st(ctx, ASF_E_NOASSOC);
  if (s->state == 10 && !s->raw) {
    // A connect started asynchronously: read and decode its reply, then
    // tell the caller's completion callback.
    mux_assoc_t* m = mux_of(a);
    if (!m || m->state != 12) return st(ctx, ASF_E_NOASSOC);
    std::vector<char> reply;
    int32_t rtype = 0;
    start_deadline(m, ctx->timeout);
    int32_t rc = read_reply(ctx, a, m, &reply, &rtype);
    if (s->state != 11) m->deadline = 0;
    if (rc != 0) drop_cur(a, m);
    if (rc != 0 && ctx->asfcode != ASF_REFUSED) {
      s->state = 100;
    } else {
      rc = connect_reply(ctx, a, s, req, peer, rc, reply);
    }
    if (ctx->asyncfunc) ctx->asyncfunc(ctx, nullptr);
    return rc;
  }
  if (s->state != 11) return st(ctx, ASF_E_NOASSOC);
  if (s->raw) {
    s->state = 20;
    return asf_set_status(ctx, 0, 0);
  }
  mux_assoc_t* m = mux_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  if (!m->deadline) start_deadline(m, ctx->timeout);
  // The second reply, gathered until its end word: a stream may bring it
  // in pieces (through the module chain too).
  std::vector<char> all;
  int32_t mrc = 0;
  const bool viacsm = csm_active(ctx) != 0;
  for (;;) {
    if (viacsm) {
      rscbufctl* piece = nullptr;
      mrc = csm_receive(ctx, &piece);
      if (mrc == 0) all.insert(all.end(), piece->p, piece->p + piece->size);
    } else {
      mrc = more(ctx, a, m, true);
      if (mrc == 0) {
        all.insert(all.end(), m->cur->p + m->off, m->cur->p + m->cur->size);
        m->off = m->cur->size;
      }
    }
    if (mrc != 0) break;
    size_t k = all.size();
    if (k >= 6 && all[k - 2] == 0 && all[k - 1] == CONPKT_END) break;
    if (k > CONPKT_BUFSIZE) break;
  }
  m->deadline = 0;
  if (mrc != 0) {
    if (ctx->asfcode == ASF_WAITED) asf_set_status(ctx, -27001, ctx->oserr);
    s->state = 100;
    return -1;
  }
  int32_t n = static_cast<int32_t>(all.size());
  const char* p = all.data();
  if (n < 4 || be16(p) != CONPKT_SECOND) {
    s->state = 100;
    return st(ctx, -408);
  }
  int32_t reject = be16(p + 2);
  std::vector<char> body(p + 4, p + n);
  asf_free_service(0, req->rsvc);
  req->rsvc = nullptr;
  srv_free_answer(&req->rans);
  srv_free_envlist(req->renv);
  req->renv = nullptr;
  asf_procid_t pid{};
  int32_t plevel = 0;
  conbuf_t b{body.data(), static_cast<int32_t>(body.size())};
  if (conpkt_request_xlate(ctx, 0, &b, &plevel, &req->rsvc, &req->rans, &req->renv, &pid, &s->dfmt) != 0) {
    srv_free_procid(&pid);
    s->state = 100;
    return -1;
  }
  // The second reply's identity replaces the first one's.
  if (peer) {
    srv_free_procid(peer);
    *peer = pid;
  } else {
    srv_free_procid(&pid);
  }
  s->peer_level = plevel;
  if (reject) {
    s->state = 100;
    int32_t oe = 0;
    if (req->rans.kind == SRV_ANS_REPLY && req->rans.p &&
        *static_cast<int32_t*>(req->rans.p) == SRV_INNER_STATUS)
      oe = static_cast<srv_status_t*>(req->rans.p)->err;
    return st(ctx, ASF_REFUSED, oe);
  }
  s->state = 20;
  return asf_set_status(ctx, 0, 0);
}

int32_t srv_accept(asfctx_t* ctx, asf_assoc_t* na, srv_acceptreq_t* req, asf_procid_t* peer) {
  asf_assoc_t* l = cur_assoc(ctx);
  srv_state_t* ls = state_of(l);
  if (!ls || !req) return st(ctx, ASF_E_NOASSOC);
  asfctx_t nc = *ctx;
  nc.ascid = na;
  if (prepare_blocks(&nc, 1, ls->layers) != 0) return st(ctx, nc.asfcode, nc.oserr);
  srv_state_t* s = state_of(na);
  *s = *ls;
  s->state = 12;
  req->svc = nullptr;
  req->env = nullptr;
  req->ans = srv_answer_t{0, nullptr};
  asf_addrrec_t* ar = nullptr;
  if (s->raw) {
    if (asf_drv_accept(ctx, na, &ar) != 0) {
      s->state = 100;
      return -1;
    }
    asf_free_addrrec(ar);
    s->state = 17;
    s->peer_level = s->reply_level = -1;
    if (peer) *peer = asf_procid_t{};
    req->layers = s->layers;
    return asf_set_status(ctx, 0, 0);
  }
  mux_assoc_t* lm = mux_of(l);
  mux_assoc_t* m = mux_of(na);
  *m = *lm;
  m->state = 15;
  m->flags = 0;
  m->cur = nullptr;
  m->off = 0;
  m->users = 1;
  m->conn = nullptr;
  m->lst = nullptr;
  std::vector<char> rq;
  auto failed = [&](int32_t code) {
    m->deadline = 0;
    if (code) asf_set_status(&nc, code, nc.oserr);
    asf_set_status(ctx, nc.asfcode, nc.oserr);
    std::memcpy(ctx->errstr, nc.errstr, sizeof ctx->errstr);
    s->state = m->state = 100;
    asf_free_addrrec(ar);
    return -1;
  };
  if (lm->lst) {
    // A multiplexed listener: the next sub-connection request of a shared
    // connection.
    std::string subhost;
    asfctx_t lc = *ctx;
    if (mux_accept(&lc, na, &rq, &subhost) != 0) {
      asf_set_status(&nc, lc.asfcode, lc.oserr);
      return failed(0);
    }
    std::snprintf(s->tphost, sizeof s->tphost, "%s", subhost.c_str());
  } else {
    if (asf_drv_accept(ctx, na, &ar) != 0) {
      s->state = m->state = 100;
      return -1;
    }
    m->state = 16;
    // The request is read within one limit, from the transport's accept on.
    if (nc.timeout < 0) nc.timeout = kAcceptWait;
    start_deadline(m, nc.timeout);
    if (read_request(&nc, na, m, lm->level, &rq) != 0) return failed(0);
    m->deadline = 0;
  }
  // The request.
  int32_t plevel = 0;
  asf_procid_t pid{};
  int32_t rc;
  int32_t w = rq.size() >= 2 ? be16(rq.data()) : 0;
  if (w == CONPKT_REQUEST) {
    if (rq.size() < 4 || be16(rq.data() + 2) != 0x0065) return failed(-408);
    conbuf_t b{rq.data() + 2, static_cast<int32_t>(rq.size()) - 2};
    rc = conpkt_request_xlate(&nc, 0, &b, &plevel, &req->svc, &req->ans, &req->env, &pid, &s->dfmt);
  } else if (w == 0x7371) {
    conbuf_t b{rq.data(), static_cast<int32_t>(rq.size())};
    rc = srvargs_xlate(&nc, 0, &b, &plevel, &req->svc, &req->ans, &req->env, &pid, &s->dfmt);
  } else {
    return failed(-408);
  }
  if (rc != 0) {
    srv_free_procid(&pid);
    return failed(0);
  }
  s->peer_level = s->reply_level = plevel;
  // The peer's host: what the transport saw first, then what it sent.
  const char* tp = ar && ar->val ? ar->val->text : nullptr;
  std::string host;
  if (tp && ar->val->kind == 8) {
    const char* bar = std::strchr(tp, '|');
    host.assign(tp, bar ? static_cast<size_t>(bar - tp) : std::strlen(tp));
    if (host.empty() && !pid.host) {
      const char* b2 = bar ? std::strchr(bar + 1, '|') : nullptr;
      if (bar) host.assign(bar + 1, b2 ? static_cast<size_t>(b2 - bar - 1) : std::strlen(bar + 1));
    }
  } else if (tp && ar->val->kind == 2 && !pid.host) {
    const char* bar = std::strchr(tp, '|');
    host.assign(tp, bar ? static_cast<size_t>(bar - tp) : std::strlen(tp));
  }
  if (!host.empty()) {
    std::snprintf(s->tphost, sizeof s->tphost, "%s", host.c_str());
    cexp_free(pid.host);
    pid.host = asf_copy_text(1, host.c_str());
  } else if (!pid.host) {
    pid.host = asf_copy_text(1, "<UNKNOWN-HOST>");
  }
  asf_free_addrrec(ar);
  if (peer) *peer = pid;
  else srv_free_procid(&pid);
  req->layers = s->layers;
  s->answer_kind = req->ans.kind == SRV_ANS_OPTS && req->ans.p ? static_cast<srv_opts_t*>(req->ans.p)->kind : -1;
  int32_t caller = req->level == -1 ? CONPKT_LEVEL : req->level;
  s->state = caller <= 60 ? 17 : 13;
  return asf_set_status(ctx, 0, 0);
}

int32_t srv_accept_verified(asfctx_t* ctx, asf_assoc_t* na, srv_acceptreq_t* req, asf_procid_t* peer,
                            uint32_t optword) {
  if (srv_accept(ctx, na, req, peer) != 0) return -1;
  const char* user = req->svc && req->svc->login.flag ? req->svc->login.user : nullptr;
  const char* pw = req->svc && req->svc->login.flag ? req->svc->login.password : nullptr;
  int32_t t = srv_trust_check(na, user, pw, optword);
  if (t == 0) return 0;
  // The client learns why: a refusal whose status carries the error.
  srv_status_t rs{};
  rs.kind = SRV_INNER_STATUS;
  rs.err = t;
  srv_replyreq_t rr{7, -1, -1, {SRV_ANS_REPLY, &rs}};
  asfctx_t c = *ctx;
  c.ascid = na;
  srv_reply(&c, &rr, srv_self_identity());
  return st(ctx, ASF_TRUSTFAIL, t);
}

int32_t srv_reply_continue(asfctx_t* ctx, const srv_replyreq_t* req, const asf_procid_t* self) {
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  if (!s) return st(ctx, ASF_E_NOASSOC);
  if (s->state == 17) return st(ctx, ASF_E_LISTENMODE);
  if (s->state != 13) return st(ctx, ASF_E_NOASSOC);
  if (s->raw) {
    s->state = 20;
    return asf_set_status(ctx, 0, 0);
  }
  if (req->level != -1) s->reply_level = req->level;
  if (req->word != -1) s->reply_word = req->word;
  srv_service_t svc{};
  std::strcpy(svc.name, "sqlexec");
  svc.layers = s->layers;
  std::vector<char> out;
  if (send_packet_reply(ctx, CONPKT_CONTINUE, 0, &svc, nullptr, self, s->reply_level, out) != 0) return -1;
  s->state = 14;
  if (mux_send_reply(ctx, 1, 0, out) != 0) {
    s->state = 100;
    return -1;
  }
  mux_of(a)->state = 17;  // the second reply travels as data
  s->state = 15;
  return asf_set_status(ctx, 0, 0);
}

int32_t srv_reply(asfctx_t* ctx, const srv_replyreq_t* req, const asf_procid_t* self) {
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  if (!s || !req) return st(ctx, ASF_E_NOASSOC);
  if (s->state != 13 && s->state != 15 && s->state != 17) return st(ctx, ASF_E_NOASSOC);
  if (s->raw) {
    s->state = 20;
    return asf_set_status(ctx, 0, 0);
  }
  if (req->level != -1) s->reply_level = req->level;
  if (req->word != -1) s->reply_word = req->word;
  std::vector<char> out;
  int32_t prefix = 1;
  int32_t reject = req->code == 7 ? 1 : 0;
  if (s->peer_level < 60) {
    if (req->ans.kind != SRV_ANS_REPLY || !req->ans.p) return st(ctx, -25569);
    bool status = *static_cast<int32_t*>(req->ans.p) == SRV_INNER_STATUS;
    if (!status || s->answer_kind == 6 || s->answer_kind == 7) prefix = 2;
    if (s->answer_kind == 7 && reject) reject = 0;
    out.assign(CONPKT_BUFSIZE, 0);
    conbuf_t b{out.data(), CONPKT_BUFSIZE};
    srv_answer_t an = req->ans;
    if (conpkt_oldreply_xlate(ctx, s->answer_kind, 1, &b, nullptr, nullptr, &an, nullptr, nullptr,
                              nullptr) != 0)
      return -1;
    out.resize(static_cast<size_t>(b.n));
  } else {
    srv_service_t svc{};
    std::strcpy(svc.name, "sqlexec");
    svc.layers = s->layers;
    int32_t word = s->state == 15 ? CONPKT_SECOND : CONPKT_REQUEST;
    if (send_packet_reply(ctx, word, reject, &svc, &req->ans, self, s->reply_level, out) != 0) return -1;
  }
  int32_t rc;
  if (s->state == 15) {
    s->state = 16;
    rc = csm_active(ctx) ? send_chain(ctx, a, out) : send_bytes(ctx, a, out.data(), static_cast<int32_t>(out.size()));
    if (rc == 0) mux_of(a)->state = reject ? 100 : 20;
  } else {
    s->state = 18;
    rc = mux_send_reply(ctx, prefix, reject, out);
  }
  s->state = (rc != 0 || req->code != 0) ? 100 : 20;
  return rc == 0 ? asf_set_status(ctx, 0, 0) : -1;
}

// Framed data: a type 6 header (id the slot, 0 on a connection that is not
// shared; word 0) in the buffer's head room in front of the data.
int32_t estab_framed_send(asfctx_t* ctx, mux_assoc_t* m, rscbufctl* b, int32_t id) {
  if (m->state != 20) return st(ctx, -25598);
  if (b->size < 0 || b->size > INT16_MAX - 6) return st(ctx, -25595);
  if (b->p - b->buff < 6) {
    // No head room: the data moves up when the buffer has room behind it.
    if (b->p + b->size + 6 > b->buff + b->lbuff) return st(ctx, -25595);
    std::memmove(b->p + 6, b->p, static_cast<size_t>(b->size));
    b->p += 6;
  }
  b->p -= 6;
  b->size += 6;
  hdr_bytes(b->size, 6, id, 0, reinterpret_cast<unsigned char*>(b->p));
  if (m->conn) return mux_shared_send(ctx, m, b);
  if (csm_active(ctx)) return csm_send(ctx, b);
  return asf_drv_send(ctx, b);
}

// A side without a multiplexed listener answers a sub-connection request
// with a 22-byte refusal (type 12, id 0x80); the client then connects on a
// new transport connection. The refusal is sent within the receiver's
// time-out: a peer that floods requests without reading cannot hold the
// receiver for ever.
static int32_t send_refusal(asfctx_t* ctx, asf_assoc_t* a) {
  unsigned char r[22] = {};
  hdr_bytes(22, 12, 0x80, 0, r);
  return send_bytes(ctx, a, reinterpret_cast<char*>(r), 22);
}

// Framed data received on a connection that is not shared. A data packet
// is handed out as views into the receive buffer, as many pieces as the
// transport buffers it came in; the header may be split across buffers.
int32_t estab_framed_receive(asfctx_t* ctx, asf_assoc_t* a, mux_assoc_t* m, rscbufctl** out) {
  if (m->state != 20) return st(ctx, m->state == 100 ? -25595 : -25598);
  unlend(m);
  for (;;) {
    if (more(ctx, a, m, false) != 0) return -1;
    rscbufctl* b = m->cur;
    int32_t left = b->size - m->off;
    if (m->skip_left > 0) {
      int32_t k = std::min(m->skip_left, left);
      m->off += k;
      m->skip_left -= k;
      continue;
    }
    if (m->pkt_left > 0) {
      int32_t k = std::min(m->pkt_left, left);
      m->lent_p = b->p;
      m->lent_size = b->size;
      b->p += m->off;
      b->size = k;
      m->off += k;
      m->pkt_left -= k;
      *out = b;
      return 0;
    }
    while (m->hgot < 6 && m->off < b->size) m->hb[m->hgot++] = static_cast<unsigned char>(b->p[m->off++]);
    if (m->hgot < 6) continue;
    m->hgot = 0;
    mux_wire_t h;
    mux_hdr_unpack(m->hb, &h);
    int32_t code = 0;
    if (h.len <= 6) code = -25595;
    else if (h.type == 6 && h.id != 0) code = -25595;  // a slot on a connection that is not shared
    else if (h.type == 6) m->pkt_left = h.len - 6;
    else if (h.type == 10) {
      if (send_refusal(ctx, a) != 0) {
        m->state = 100;
        return -1;
      }
      m->skip_left = h.len - 6;
    } else code = h.type == 11 ? -25595 : -408;
    if (code != 0) {
      m->state = 100;
      return st(ctx, code);
    }
  }
}

int32_t srv_send(asfctx_t* ctx, int32_t flagword, void* vb) {
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  auto* b = static_cast<rscbufctl*>(vb);
  if (!s || s->state != 20) return st(ctx, ASF_E_NOASSOC);
  if (flagword != -1 || !b) return st(ctx, ASF_E_ARG);
  if (b->size == 0) {
    rscbufctl* tmp = nullptr;
    if (asf_buf_take(a, 0x11, &tmp) != 0) asf_buf_put(a, 1, b);
    return asf_set_status(ctx, 0, 0);
  }
  mux_assoc_t* m = mux_of(a);
  if (!s->raw && m && (m->flags & 0x1)) return mux_send(ctx, b) == 0 ? asf_set_status(ctx, 0, 0) : -1;
  if (csm_active(ctx)) return csm_send(ctx, b) == 0 ? asf_set_status(ctx, 0, 0) : -1;
  if (asf_drv_send(ctx, b) != 0) return -1;
  return asf_set_status(ctx, 0, 0);
}

int32_t srv_receive(asfctx_t* ctx, int32_t* flagword, void** out) {
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  *flagword = 0;
  *out = nullptr;
  if (!s || s->state != 20) return st(ctx, ASF_E_NOASSOC);
  if (csm_active(ctx)) {
    // The chain's message: it stays the chain's until the next receive.
    rscbufctl* b = nullptr;
    if (csm_receive(ctx, &b) != 0) return -1;
    *flagword = -1;
    *out = b;
    return asf_set_status(ctx, 0, 0);
  }
  mux_assoc_t* m = mux_of(a);
  if (!s->raw && m && (m->flags & 0x1)) {
    rscbufctl* b = nullptr;
    if (mux_receive(ctx, &b) != 0) return -1;
    *flagword = -1;
    *out = b;
    return asf_set_status(ctx, 0, 0);
  }
  if (!s->raw && m && m->cur && m->off < m->cur->size) {
    // Data that followed the reply in the same transport buffer.
    rscbufctl* b = m->cur;
    b->p += m->off;
    b->size -= m->off;
    m->cur = nullptr;
    m->off = 0;
    asf_buf_put(a, 2, b);
    *flagword = -1;
    *out = b;
    return asf_set_status(ctx, 0, 0);
  }
  if (m) drop_cur(a, m);
  rscbufctl* b = nullptr;
  if (asf_drv_recv(ctx, &b) != 0) return -1;
  asf_buf_put(a, 2, b);
  *flagword = -1;
  *out = b;
  return asf_set_status(ctx, 0, 0);
}

int32_t srv_interrupt(asfctx_t* ctx) {
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  if (!s || s->state != 20) return st(ctx, ASF_E_NOASSOC);
  mux_assoc_t* m = mux_of(a);
  // Only the opening side's primary interrupts.
  if (!s->raw && m && mux_interrupt(ctx) != 0) return asf_set_status(ctx, 0, 0);
  rscbufctl* b = nullptr;
  if (asf_buf_take(a, 5, &b) != 0) return st(ctx, ASF_E_NOINTBUF);
  b->buff[0] = 'B';
  b->p = b->buff;
  b->size = 1;
  int32_t rc = asf_drv_interrupt(ctx, b);
  rscbufctl* tmp = nullptr;
  if (asf_buf_take(a, 0x15, &tmp) != 0) asf_buf_put(a, 5, b);
  return rc == 0 ? asf_set_status(ctx, 0, 0) : -1;
}

int32_t srv_release(asfctx_t* ctx, int32_t kind, void* last) {
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  bool abort = kind == 10 || kind == 0x800A;
  if (!s) return abort ? asf_set_status(ctx, 0, 0) : st(ctx, ASF_E_MUTEX);
  mux_assoc_t* m = s->raw ? nullptr : mux_of(a);
  if (!abort) {
    if (s->state == 100) return st(ctx, ASF_RELEASED);
    if (s->state != 20) return st(ctx, ASF_E_ARG);
    if (last) {
      auto* b = static_cast<rscbufctl*>(last);
      int32_t rc = 0;
      if (b->size > 0)
        rc = m && (m->flags & 0x1) ? estab_framed_send(ctx, m, b, m->conn ? m->slot : 0) : asf_drv_send(ctx, b);
      if (rc != 0) {
        drop_transport(ctx, a, m, 0x8000);
        s->state = 50;
        return -1;
      }
    }
  }
  if (s->state == 50) return asf_set_status(ctx, 0, 0);
  // The module chain ends first: in order when the association does.
  if (csm_active(ctx)) {
    asfctx_t c = *ctx;
    if (abort || csm_close(&c) != 0) csm_abort(&c);
  }
  s->state = 50;
  if (m) m->state = 50;
  if (mux_assoc_t* mm = mux_of(a); mm && (mm->conn || mm->lst)) {
    // A shared connection is left (its last user releases the
    // transport); a multiplexed listener refuses what it had queued.
    mux_release(ctx, abort ? 10 : 9, nullptr);
    return asf_set_status(ctx, 0, 0);
  }
  drop_transport(ctx, a, m, abort ? 0x8000 : 0);
  return asf_set_status(ctx, 0, 0);
}

int32_t mux_save(asfctx_t* ctx, asf_area_msg_t* msg) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  if (!msg) return st(ctx, ASF_E_ARG);
  // Bytes already read from the transport but not yet handed out would
  // not survive the hand-over, nor would a connection other associations
  // share.
  if (left_in_cur(m) > 0 || m->conn) return st(ctx, ASF_E_STATE);
  char* p = asf_area_take(msg, 12);
  if (!p) return st(ctx, ASF_E_NOGLOBAL, errno);
  int32_t w[3] = {m->state, m->level, m->peer_level};
  std::memcpy(p, w, sizeof w);
  drop_cur(a, m);
  if (asf_transport_of(a) && asf_drv_save(ctx, msg) != 0) return -1;
  m->state = 60;
  return 0;
}

int32_t mux_restore(asfctx_t* ctx, asf_area_msg_t* msg) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  if (!msg) return st(ctx, ASF_E_ARG);
  char* p = asf_area_take(msg, 12);
  if (!p) return st(ctx, ASF_E_NOGLOBAL, errno);
  int32_t w[3];
  std::memcpy(w, p, sizeof w);
  *m = mux_assoc_t{61, 0, w[1], w[2], 0, 0, nullptr, 0, 1, 0, 0, {}, 0, 0, nullptr, 0, nullptr, 0, nullptr};
  if (asf_drv_restore(ctx, msg) != 0) {
    m->state = 100;
    return -1;
  }
  // The opening side is the one whose transport was a client.
  if (asf_transport_t* t = asf_transport_of(a); t && (t->flags & 0x2)) m->flags |= 0x4;
  m->state = w[0];
  return 0;
}

int32_t mux_info(asfctx_t* ctx, asf_options_blk* q) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  if (!q) return st(ctx, ASF_E_ARG);
  if (q->code == 2 || q->code == 258) return 0;
  if (q->code == 9) {
    auto* u = static_cast<mux_usage_t*>(q->value);
    if (!u) return st(ctx, ASF_E_ARG);
    u->users = m->conn ? &m->conn->users : &m->users;
    u->flags = &m->flags;
    return 0;
  }
  return asf_drv_info(ctx, q);
}

int32_t srv_save(asfctx_t* ctx, asf_area_msg_t* msg) {
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  if (!s) return st(ctx, ASF_E_NOASSOC);
  if (!msg) return st(ctx, ASF_E_ARG);
  if (mux_assoc_t* m = mux_of(a); m && left_in_cur(m) > 0) return st(ctx, ASF_E_STATE);
  char* p = asf_area_take(msg, 64);
  if (!p) return st(ctx, ASF_E_NOGLOBAL, errno);
  int32_t w[3] = {s->state, s->peer_level, s->answer_kind};
  std::memcpy(p, w, sizeof w);
  std::memcpy(p + 12, &s->layers, sizeof s->layers);
  std::memcpy(p + 12 + sizeof s->layers, &s->dfmt, sizeof s->dfmt);
  if (mux_save(ctx, msg) != 0) return -1;
  s->state = 60;
  return asf_set_status(ctx, 0, 0);
}

int32_t srv_restore(asfctx_t* ctx, asf_area_msg_t* msg) {
  asf_assoc_t* a = cur_assoc(ctx);
  if (!a) return st(ctx, ASF_E_NOASSOC);
  if (!msg) return st(ctx, ASF_E_ARG);
  // The association receives a transport of its own: one it already has
  // would be lost.
  if (asf_transport_of(a)) return st(ctx, ASF_E_NOGLOBAL);
  char* p = asf_area_take(msg, 64);
  if (!p) return st(ctx, ASF_E_NOGLOBAL, errno);
  int32_t w[3];
  srv_layers_t l;
  srv_dfmt_t df;
  std::memcpy(w, p, sizeof w);
  std::memcpy(&l, p + 12, sizeof l);
  std::memcpy(&df, p + 12 + sizeof l, sizeof df);
  if (prepare_blocks(ctx, 1, l) != 0) return -1;
  srv_state_t* s = state_of(a);
  *s = srv_state_t{};
  s->layers = l;
  s->dfmt = df;
  s->peer_level = w[1];
  s->reply_level = w[1];
  s->answer_kind = w[2];
  s->reply_word = -1;
  s->raw = is_raw(l.name1) || w[1] == -1;
  if (mux_restore(ctx, msg) != 0) {
    s->state = 100;
    return -1;
  }
  s->state = w[0];
  return asf_set_status(ctx, 0, 0);
}

int32_t srv_info(asfctx_t* ctx, asf_options_blk* q) {
  asf_assoc_t* a = cur_assoc(ctx);
  srv_state_t* s = state_of(a);
  if (!s) return st(ctx, ASF_E_NOASSOC);
  if (!q) return st(ctx, ASF_E_ARG);
  if (q->code == 2) {
    q->value = &s->layers;
    return asf_set_status(ctx, 0, 0);
  }
  if (q->code == 258) return asf_set_status(ctx, 0, 0);
  return mux_info(ctx, q);
}

}  // extern "C"

int32_t estab_io_send(asfctx_t* ctx, asf_assoc_t* a, const char* p, int32_t n) {
  return send_bytes(ctx, a, p, n);
}

int32_t estab_io_recv(asfctx_t* ctx, asf_assoc_t* a, std::vector<char>* out) {
  mux_assoc_t* m = mux_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  // Bytes that came behind the last reply are the first ones.
  if (more(ctx, a, m, true) != 0) return -1;
  out->assign(m->cur->p + m->off, m->cur->p + m->cur->size);
  m->off = m->cur->size;  // the buffer goes back through csm_io_release
  return 0;
}
