// The connection multiplexer's shared connections: up to 64 associations of
// this process over one transport connection (slot 0 opened or accepted
// it, slots 1 to 63 joined with a sub-connection request), the client's
// join (type 10, answered by 11 or 12), the multiplexed listener "sqlmux"
// with its bounded queue, and the data road on a shared connection.
//
// Reading: one association at a time holds the reading turn, and only
// within a receive. Data the reader meets for another slot is kept for
// that slot (woken if it waits), up to 64 KB a slot, and the reader reads
// on; past that the turn goes to the slot and the reader waits until the
// turn is free again or handed back (the addressee gives it back with the
// piece it takes). So one thread may drive several associations in turn,
// and a slot that does not read holds back the others only once its share
// is full. Every wait is bounded by the caller's time-out (-27001). Pieces
// are copied into the slot's own view buffer, so the connection's receive
// buffer is free for the next reader at once.
#include "mux_int.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sqlrt/core.h"

namespace {

using Clock = std::chrono::steady_clock;

// The multiplexer's share of the layer's global lock: the client
// connections open for joining and the multiplexed listeners.
std::mutex g_lock;
std::vector<muxcon_t*> g_conns;
mux_listener_t* g_listeners = nullptr;

int32_t st(asfctx_t* ctx, int32_t code, int32_t err = 0) {
  asf_set_status(ctx, code, err);
  return -1;
}

asf_assoc_t* cur_assoc(asfctx_t* ctx) { return asf_assoc_of(ctx->ascid); }

Clock::time_point until_of(int32_t timeout) {
  // No time-out: a day stands for "no limit" without overflowing the clock.
  return Clock::now() + std::chrono::milliseconds(timeout > 0 ? timeout : 86400000);
}

void hdr6(int32_t len, int32_t type, int32_t id, int32_t word, unsigned char out[6]) {
  mux_wire_t h{static_cast<int16_t>(len), static_cast<uint8_t>(type), static_cast<uint8_t>(id),
               static_cast<uint16_t>(word)};
  mux_hdr_pack(&h, out);
}

int32_t bufsize_of(const muxcon_t* c) {
  return c->tp && c->tp->blk.bufsize > 0 ? c->tp->blk.bufsize : 4096;
}

// Wakes every slot that waits for the reading turn (receive lock held).
void wake_waiters(muxcon_t* c) {
  std::lock_guard<std::mutex> g(c->ctl);
  for (int32_t i = 0; i < MUX_SLOTS; ++i)
    if (c->wait[i] != 0) c->cond[i].notify_all();
}

void give_turn_back(muxcon_t* c) {
  c->rh.owner = -1;
  wake_waiters(c);
}

// The connection failed: every waiter is marked broken and woken.
void break_conn(muxcon_t* c, int32_t code) {
  if (!c->broken) c->broken = code;
  c->rh.owner = -1;
  std::lock_guard<std::mutex> g(c->ctl);
  for (int32_t i = 0; i < MUX_SLOTS; ++i) {
    if (c->wait[i] == 1) c->wait[i] = 2;
    c->cond[i].notify_all();
  }
}

// Drops a reference; the last one frees the connection.
void unref(muxcon_t* c) {
  bool last;
  {
    std::lock_guard<std::mutex> g(c->ctl);
    last = --c->refs == 0;
  }
  if (last) delete c;
}

// Sends bytes as one packet under the send lock: no other packet can come
// between its pieces. The send buffer stays the association's (type -2:
// the driver gives it back to nobody).
int32_t send_packet(asfctx_t* ctx, asf_assoc_t* a, muxcon_t* c, const char* data, int32_t n) {
  std::lock_guard<std::mutex> g(c->send);
  rscbufctl* b = nullptr;
  if (asf_buf_take(a, 1, &b) != 0) return st(ctx, -25567);
  int32_t rc = 0;
  c->sh.owner = 0;
  while (n > 0 && rc == 0) {
    asf_buf_reset(b);
    int32_t k = std::min(n, b->lbuff - b->p_offset);
    std::memcpy(b->p, data, static_cast<size_t>(k));
    b->size = k;
    int32_t saved = b->type;
    b->type = -2;
    rc = asf_drv_send(ctx, b);
    b->type = saved;
    data += k;
    n -= k;
  }
  c->sh.owner = -1;
  asf_buf_put(a, 1, b);
  if (rc != 0 && ctx->asfcode == ASF_WAITED) asf_set_status(ctx, -27001, ctx->oserr);
  return rc;
}

// A refusal of a sub-connection request: 22 bytes, type 12.
int32_t send_refusal(asfctx_t* ctx, asf_assoc_t* a, muxcon_t* c, int32_t id) {
  unsigned char r[22] = {};
  hdr6(22, 12, id, 0, r);
  return send_packet(ctx, a, c, reinterpret_cast<char*>(r), 22);
}

// Makes unread bytes present in the connection's receive buffer: the owner
// of the turn reads the next transport buffer, without the receive lock.
int32_t fill(asfctx_t* ctx, muxcon_t* c, std::unique_lock<std::mutex>& lk) {
  if (c->have && c->off < c->rbuf.size) return 0;
  c->have = false;
  rscbufctl* b = &c->rbuf;
  b->buff = c->rdata.data();
  b->lbuff = static_cast<int32_t>(c->rdata.size());
  b->p_offset = 0;
  asf_buf_reset(b);
  b->type = -2;
  lk.unlock();
  int32_t rc = asf_drv_recv(ctx, &b);
  lk.lock();
  if (rc != 0 || b != &c->rbuf || c->rbuf.size <= 0) {
    if (rc == 0) asf_set_status(ctx, ASF_E_IO, 0);
    if (ctx->asfcode == ASF_WAITED) give_turn_back(c);
    else break_conn(c, -25595);
    return -1;
  }
  c->off = 0;
  c->have = true;
  return 0;
}

int32_t avail(const muxcon_t* c) { return c->have ? c->rbuf.size - c->off : 0; }

// Queues a sub-connection request on the first multiplexed listener, or
// refuses it: no listener (the 22-byte refusal with id 0x80), a slot in use
// or the queue full (type 12 with the slot).
int32_t queue_request(asfctx_t* ctx, asf_assoc_t* reader, muxcon_t* c, mux_pending_t* p) {
  int32_t slot = p->hdr.id & 0x7F;
  bool taken;
  {
    std::lock_guard<std::mutex> g(c->ctl);
    taken = slot == 0 || c->slots[slot] || c->reserved[slot];
    if (!taken) {
      c->reserved[slot] = true;
      ++c->refs;
    }
  }
  int32_t refuse_id = -1;
  if (taken) {
    refuse_id = 0x80 | slot;
  } else {
    std::lock_guard<std::mutex> g(g_lock);
    mux_listener_t* l = g_listeners;
    while (l && !l->listener) l = l->next;
    if (!l) {
      refuse_id = 0x80;
    } else {
      std::lock_guard<std::mutex> lg(l->lock);
      if (l->count >= MUX_QUEUE_MAX) {
        refuse_id = 0x80 | slot;
      } else {
        p->next = nullptr;
        if (l->tail) l->tail->next = p;
        else l->head = p;
        l->tail = p;
        ++l->count;
        l->available.notify_one();
        return 0;
      }
    }
  }
  if (!taken) {
    std::lock_guard<std::mutex> g(c->ctl);
    c->reserved[slot] = false;
    --c->refs;
  }
  delete p;
  return send_refusal(ctx, reader, c, refuse_id);
}

// A header was read: what follows is a packet for a slot, one to skip, a
// sub-connection request (read whole and queued here), or an error.
int32_t dispatch(asfctx_t* ctx, asf_assoc_t* reader, muxcon_t* c, std::unique_lock<std::mutex>& lk) {
  mux_hdr_t& h = c->rh;
  mux_wire_t w;
  mux_hdr_unpack(h.raw, &w);
  h.len = w.len;
  h.type = w.type;
  h.id = w.id;
  h.word = w.word;
  if (h.len <= 6) return -25595;
  int32_t body = h.len - 6;
  int32_t slot = h.id & 0x7F;
  if (h.type != 6 && h.len > CONPKT_BUFSIZE) return -25595;
  if (slot >= MUX_SLOTS) return -25595;
  switch (h.type) {
    case 6: {
      std::lock_guard<std::mutex> g(c->ctl);
      if (c->slots[slot]) {
        h.pslot = slot;
        h.left = body;
      } else {
        h.skip = body;  // data of a slot that left
      }
      return 0;
    }
    case 11:
    case 12: {
      if (!c->client) return h.type == 11 ? -25595 : -408;
      std::lock_guard<std::mutex> g(c->ctl);
      // The refusal of a side without listener names no slot: it answers
      // the oldest join, as the peer answers them in order.
      if (h.type == 12 && slot == 0 && !c->joining.empty()) slot = c->joining.front();
      auto it = std::find(c->joining.begin(), c->joining.end(), slot);
      if (it == c->joining.end() || !c->slots[slot]) {
        h.skip = body;
        return 0;
      }
      if (h.type == 12 && (h.id & 0x7F) == 0) c->no_listener = true;
      c->joining.erase(it);
      h.pslot = slot;
      h.left = body;
      return 0;
    }
    case 10: {
      auto* p = new mux_pending_t{h, std::vector<char>(static_cast<size_t>(body) + 1, 0), c, reader, nullptr, {}};
      int32_t got = 0;
      while (got < body) {
        if (fill(ctx, c, lk) != 0) {
          delete p;
          return ctx->asfcode == ASF_WAITED ? -27001 : -25595;
        }
        int32_t k = std::min(body - got, avail(c));
        std::memcpy(p->req.data() + got, c->rbuf.p + c->off, static_cast<size_t>(k));
        c->off += k;
        got += k;
      }
      if (srv_state_t* s = srv_state_of(reader)) p->host = s->tphost;
      lk.unlock();
      int32_t rc = queue_request(ctx, reader, c, p);
      lk.lock();
      return rc == 0 ? 0 : (ctx->asfcode ? ctx->asfcode : -25595);
    }
    default:
      return -408;
  }
}

// Reads on for `slot` until a piece of a packet addressed to it is in
// hand (copied into dst, at most room bytes); called and returning with
// the receive lock held.
int32_t take_piece(asfctx_t* ctx, asf_assoc_t* a, muxcon_t* c, std::unique_lock<std::mutex>& lk,
                   int32_t slot, Clock::time_point until, char* dst, int32_t room, int32_t* n,
                   int32_t* type, bool* last) {
  mux_hdr_t& h = c->rh;
  for (;;) {
    // Data kept for this slot comes before anything still unread.
    if (c->parked_off[slot] < c->parked[slot].size()) {
      std::string& pk = c->parked[slot];
      int32_t k = static_cast<int32_t>(std::min<size_t>(pk.size() - c->parked_off[slot], static_cast<size_t>(room)));
      std::memcpy(dst, pk.data() + c->parked_off[slot], static_cast<size_t>(k));
      c->parked_off[slot] += static_cast<size_t>(k);
      if (c->parked_off[slot] == pk.size()) {
        pk.clear();
        c->parked_off[slot] = 0;
      }
      *n = k;
      *type = 6;
      *last = false;
      if (h.owner == slot) give_turn_back(c);
      return 0;
    }
    if (c->broken) return st(ctx, -25595);
    if (h.owner != -1 && h.owner != slot) {
      {
        std::lock_guard<std::mutex> g(c->ctl);
        c->wait[slot] = 1;
      }
      bool out = c->cond[slot].wait_until(lk, until) == std::cv_status::timeout;
      {
        std::lock_guard<std::mutex> g(c->ctl);
        if (c->wait[slot] == 1) c->wait[slot] = 0;
      }
      if (out && !c->broken && h.owner != -1 && h.owner != slot) return st(ctx, -27001);
      continue;
    }
    if (h.owner != slot) {
      h.next = h.owner;
      h.owner = slot;
    }
    if (h.left > 0) {
      if (h.pslot != slot) {
        std::string& pk = c->parked[h.pslot];
        if (h.type == 6 && pk.size() - c->parked_off[h.pslot] < MUX_PARK_MAX) {
          // Kept for the slot (woken when it waits), and the reader reads on.
          if (fill(ctx, c, lk) != 0) return -1;
          int32_t k = std::min(h.left, avail(c));
          pk.append(c->rbuf.p + c->off, static_cast<size_t>(k));
          c->off += k;
          h.left -= k;
          int32_t to = h.pslot;
          if (h.left == 0) h.pslot = -1;
          std::lock_guard<std::mutex> g(c->ctl);
          if (c->wait[to] == 1) c->cond[to].notify_all();
          continue;
        }
        // Another slot's packet: the turn goes to it.
        h.next = slot;
        h.owner = h.pslot;
        std::lock_guard<std::mutex> g(c->ctl);
        c->cond[h.pslot].notify_all();
        continue;
      }
      if (fill(ctx, c, lk) != 0) return -1;
      int32_t k = std::min({h.left, avail(c), room});
      std::memcpy(dst, c->rbuf.p + c->off, static_cast<size_t>(k));
      c->off += k;
      h.left -= k;
      *n = k;
      *type = h.type;
      *last = h.left == 0;
      if (*last) h.pslot = -1;
      // The turn is held only within a receive: the rest of a long packet
      // is kept or handed on by whoever reads next.
      give_turn_back(c);
      return 0;
    }
    if (fill(ctx, c, lk) != 0) return -1;
    if (h.skip > 0) {
      int32_t k = std::min(h.skip, avail(c));
      c->off += k;
      h.skip -= k;
      continue;
    }
    while (h.got < 6 && avail(c) > 0) h.raw[h.got++] = static_cast<unsigned char>(c->rbuf.p[c->off++]);
    if (h.got < 6) continue;
    h.got = 0;
    int32_t code = dispatch(ctx, a, c, lk);
    if (code != 0) {
      break_conn(c, code);
      return st(ctx, code);
    }
  }
}

// Gives an association of a shared connection the connection's transport
// record and buffers of its own (a send buffer of the connection's size,
// one-byte interrupt buffers) and its view buffer.
int32_t attach(asfctx_t* ctx, muxcon_t* c, asf_assoc_t* a, int32_t slot) {
  a->area[2] = {c->tp, ASF_TPREC_SIZE};
  a->w[0] = 1;  // the record is the connection's
  a->drvstate = &c->tp->blk;
  a->drvops = &c->tp->blk.ops;
  for (auto& b : a->bufs) b = nullptr;
  if (asf_drv_bufalloc_size(bufsize_of(c), a, ctx) != 0) return -1;
  c->viewdata[slot].assign(static_cast<size_t>(bufsize_of(c)), 0);
  return 0;
}

// Takes an association off its shared connection without releasing the
// transport: slot emptied, turn and packet handed on, buffers dropped.
// Returns true when it was the last user.
bool leave(muxcon_t* c, asf_assoc_t* a, int32_t slot) {
  bool last;
  {
    std::unique_lock<std::mutex> lk(c->recv);
    {
      std::lock_guard<std::mutex> g(c->ctl);
      if (c->slots[slot] == a) {
        c->slots[slot] = nullptr;
        --c->users;
      }
      c->wait[slot] = 0;
      c->parked[slot].clear();
      c->parked_off[slot] = 0;
      c->joining.erase(std::remove(c->joining.begin(), c->joining.end(), slot), c->joining.end());
      last = c->users == 0;
      if (last) c->closed = true;
      // The transport block names a user that stays.
      if (!last && c->tp->blk.assoc == a)
        for (asf_assoc_t* o : c->slots)
          if (o) {
            c->tp->blk.assoc = o;
            break;
          }
    }
    if (c->rh.pslot == slot && c->rh.left > 0) {
      c->rh.skip = c->rh.left;
      c->rh.left = 0;
      c->rh.pslot = -1;
    }
    if (c->rh.owner == slot) give_turn_back(c);
  }
  if (last && c->client) {
    std::lock_guard<std::mutex> g(g_lock);
    g_conns.erase(std::remove(g_conns.begin(), g_conns.end(), c), g_conns.end());
  }
  return last;
}

void detach(asf_assoc_t* a) {
  asf_drv_freebufs(a);
  a->area[2] = {nullptr, 0};
  a->w[0] = 0;
  a->drvstate = a->drvops = nullptr;
}

}  // namespace

extern "C" {

int32_t mux_global_init(void) { return 0; }
int32_t mux_global_term(void) { return 0; }
int32_t asf_leave_hook(asf_assoc_t*) { return -1; }

int32_t mux_oldreply_detect(int32_t shape, const char* d, int32_t n, int32_t* body) {
  auto be16 = [](const char* p) { return (static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]); };
  int32_t want = shape == 1 ? 2 : 1;
  int32_t lead = 0;
  while (lead < want && 2 * lead + 2 <= n && be16(d + 2 * lead) == 0x000F) ++lead;
  if (lead == want) {
    *body = 2 * lead;
    return 8;
  }
  *body = n >= 2 && be16(d) == 0x000F ? 2 : 0;
  return 9;
}

int32_t mux_shared_of(asf_assoc_t* a) {
  mux_assoc_t* m = mux_block_of(a);
  return m && m->conn ? 1 : 0;
}

}  // extern "C"

mux_assoc_t* mux_block_of(asf_assoc_t* a) {
  if (!a || a->tag2 != ASF_TAG2 || a->areastate != ASF_AREA_LIVE || !a->area[1].p) return nullptr;
  return static_cast<mux_assoc_t*>(a->area[1].p);
}

bool mux_have_listener() {
  std::lock_guard<std::mutex> g(g_lock);
  for (mux_listener_t* l = g_listeners; l; l = l->next)
    if (l->listener) return true;
  return false;
}

int32_t mux_listen(asfctx_t* ctx, int32_t level) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_block_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  auto* l = new mux_listener_t;
  l->listener = a;
  *m = mux_assoc_t{};
  m->state = 1;
  m->flags = 0x1;
  m->level = level;
  m->users = 1;
  m->lst = l;
  std::lock_guard<std::mutex> g(g_lock);
  mux_listener_t** p = &g_listeners;
  while (*p) p = &(*p)->next;
  *p = l;
  return asf_set_status(ctx, 0, 0);
}

void mux_listener_close(asf_assoc_t* a) {
  mux_assoc_t* m = mux_block_of(a);
  if (!m || !m->lst) return;
  mux_listener_t* l = m->lst;
  m->lst = nullptr;
  mux_pending_t* q;
  {
    // The node stays in the list (an accept may still wait on it).
    std::lock_guard<std::mutex> g(g_lock);
    std::lock_guard<std::mutex> lg(l->lock);
    l->listener = nullptr;
    q = l->head;
    l->head = l->tail = nullptr;
    l->count = 0;
    l->available.notify_all();
  }
  while (q) {
    mux_pending_t* n = q->next;
    {
      std::lock_guard<std::mutex> g(q->conn->ctl);
      q->conn->reserved[q->hdr.id & 0x7F] = false;
    }
    unref(q->conn);
    delete q;
    q = n;
  }
}

int32_t mux_accept(asfctx_t* ctx, asf_assoc_t* na, std::vector<char>* rq, std::string* host) {
  asf_assoc_t* l = cur_assoc(ctx);
  mux_assoc_t* lm = mux_block_of(l);
  mux_assoc_t* m = mux_block_of(na);
  if (!lm || !lm->lst || !m) return st(ctx, ASF_E_NOASSOC);
  mux_listener_t* lst = lm->lst;
  mux_pending_t* p;
  {
    std::unique_lock<std::mutex> lk(lst->lock);
    Clock::time_point until = until_of(ctx->timeout);
    while (!lst->head && lst->listener)
      if (lst->available.wait_until(lk, until) == std::cv_status::timeout && !lst->head)
        return st(ctx, -27001);
    if (!lst->listener) return st(ctx, ASF_E_MUTEX);
    p = lst->head;
    lst->head = p->next;
    if (!lst->head) lst->tail = nullptr;
    --lst->count;
  }
  muxcon_t* c = p->conn;
  int32_t slot = p->hdr.id & 0x7F;
  bool ok;
  {
    std::lock_guard<std::mutex> g(c->ctl);
    c->reserved[slot] = false;
    ok = !c->closed && !c->broken && !c->slots[slot];
    if (ok) {
      c->slots[slot] = na;
      ++c->users;  // the request's reference becomes the user's
    }
  }
  if (!ok) {
    unref(c);
    delete p;
    return st(ctx, -25595);
  }
  *m = mux_assoc_t{};
  m->state = 16;
  m->flags = 0x3;
  m->level = c->level;
  m->peer_level = c->peer_level;
  m->users = 1;
  m->conn = c;
  m->slot = slot;
  if (attach(ctx, c, na, slot) != 0) {
    leave(c, na, slot);
    m->conn = nullptr;
    unref(c);
    delete p;
    m->state = 100;
    return -1;
  }
  rq->swap(p->req);
  *host = p->host;
  delete p;
  m->state = 17;
  return asf_set_status(ctx, 0, 0);
}

int32_t mux_share(asfctx_t* ctx, asf_assoc_t* a, mux_assoc_t* m, const char* addr, bool client,
                  const char* left, int32_t nleft) {
  asf_transport_t* t = asf_transport_of(a);
  if (!t) return st(ctx, ASF_E_NOASSOC);
  auto* c = new muxcon_t;
  c->level = m->level;
  c->peer_level = m->peer_level;
  c->users = 1;
  c->refs = 1;
  c->client = client;
  c->addr = addr ? addr : "";
  c->tp = t;
  c->slots[0] = a;
  c->rh.owner = c->sh.owner = -1;
  c->rh.next = c->sh.next = -1;
  c->rh.pslot = -1;
  c->rdata.assign(static_cast<size_t>(std::max(bufsize_of(c), 64)), 0);
  c->rbuf.buff = c->rdata.data();
  c->rbuf.lbuff = static_cast<int32_t>(c->rdata.size());
  if (nleft > 0) {
    int32_t k = std::min(nleft, c->rbuf.lbuff);
    std::memcpy(c->rdata.data(), left, static_cast<size_t>(k));
    c->rbuf.p = c->rbuf.buff;
    c->rbuf.size = k;
    c->off = 0;
    c->have = true;
  }
  c->viewdata[0].assign(static_cast<size_t>(bufsize_of(c)), 0);
  a->w[0] = 1;  // the transport record is the connection's from now on
  m->conn = c;
  m->slot = 0;
  m->flags |= 0x3;
  if (client) {
    std::lock_guard<std::mutex> g(g_lock);
    g_conns.push_back(c);
  }
  return 0;
}

muxcon_t* mux_find_join(const char* addr) {
  if (!addr) return nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  for (muxcon_t* c : g_conns) {
    std::lock_guard<std::mutex> cg(c->ctl);
    if (c->closed || c->broken || c->no_listener || c->users >= MUX_SLOTS || c->addr != addr) continue;
    ++c->refs;  // kept for the join
    return c;
  }
  return nullptr;
}

int32_t mux_connect_step(asfctx_t* ctx, muxcon_t* c, const char* req, int32_t reqlen,
                         std::vector<char>* reply, int32_t* rtype) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_block_of(a);
  if (!m) {
    unref(c);
    return st(ctx, ASF_E_NOASSOC);
  }
  int32_t slot = -1;
  {
    std::lock_guard<std::mutex> g(c->ctl);
    if (!c->closed && !c->broken && !c->no_listener)
      for (int32_t i = 1; i < MUX_SLOTS; ++i)
        if (!c->slots[i]) {
          slot = i;
          break;
        }
    if (slot > 0) {
      c->slots[slot] = a;
      ++c->users;
      c->joining.push_back(slot);
    }
  }
  if (slot < 0) {
    // No free slot: the caller opens a new connection.
    unref(c);
    return st(ctx, 10);
  }
  *m = mux_assoc_t{};
  m->state = 10;
  m->flags = 0x7;
  m->level = c->level;
  m->peer_level = c->peer_level;
  m->textflag = 512;
  m->users = 1;
  m->conn = c;
  m->slot = slot;
  auto fail = [&](bool refused) {
    leave(c, a, slot);
    detach(a);
    m->conn = nullptr;
    m->slot = 0;
    m->flags = 0x4;
    m->state = refused ? 13 : 100;
    unref(c);
    return -1;
  };
  if (attach(ctx, c, a, slot) != 0) return fail(false);
  std::vector<char> out(6);
  hdr6(reqlen + 6, 10, slot, 0, reinterpret_cast<unsigned char*>(out.data()));
  out.insert(out.end(), req, req + reqlen);
  m->state = 11;
  if (send_packet(ctx, a, c, out.data(), static_cast<int32_t>(out.size())) != 0) return fail(false);
  m->state = 12;
  reply->clear();
  int32_t type = 0;
  {
    std::unique_lock<std::mutex> lk(c->recv);
    Clock::time_point until = until_of(ctx->timeout);
    std::vector<char> piece(static_cast<size_t>(CONPKT_BUFSIZE));
    for (;;) {
      int32_t n = 0;
      bool last = false;
      if (take_piece(ctx, a, c, lk, slot, until, piece.data(), CONPKT_BUFSIZE, &n, &type, &last) != 0) {
        if (ctx->asfcode == ASF_WAITED) asf_set_status(ctx, -27001, ctx->oserr);
        int32_t code = ctx->asfcode, err = ctx->oserr;
        lk.unlock();
        fail(false);
        return st(ctx, code, err);
      }
      if (type != 11 && type != 12) {
        // Data before the join was answered.
        lk.unlock();
        fail(false);
        return st(ctx, -25595);
      }
      reply->insert(reply->end(), piece.begin(), piece.begin() + n);
      if (last) break;
    }
  }
  *rtype = type;
  if (type == 12) {
    fail(true);
    return st(ctx, 10);
  }
  if (type != 11) {
    fail(false);
    return st(ctx, -25595);
  }
  m->state = 20;
  return asf_set_status(ctx, 0, 0);
}

int32_t mux_shared_send(asfctx_t* ctx, mux_assoc_t* m, rscbufctl* b) {
  muxcon_t* c = m->conn;
  std::lock_guard<std::mutex> g(c->send);
  if (c->sh.owner != -1) return st(ctx, -25595);
  c->sh.owner = m->slot;
  int32_t saved = b->type;
  b->type = -2;  // the buffer goes back to its own association below
  int32_t rc = asf_drv_send(ctx, b);
  b->type = saved;
  c->sh.owner = -1;
  return rc;
}

int32_t mux_packet_send(asfctx_t* ctx, asf_assoc_t* a, const char* data, int32_t n) {
  mux_assoc_t* m = mux_block_of(a);
  if (!m || !m->conn) return st(ctx, ASF_E_NOASSOC);
  return send_packet(ctx, a, m->conn, data, n);
}

int32_t mux_send(asfctx_t* ctx, rscbufctl* b) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_block_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  int32_t rc = estab_framed_send(ctx, m, b, m->conn ? m->slot : 0);
  if (m->conn) {
    // The caller's buffer comes back to the association's send slot.
    rscbufctl* tmp = nullptr;
    if (b->type != -2 && asf_buf_take(a, 0x11, &tmp) != 0) asf_buf_put(a, 1, b);
  }
  return rc;
}

int32_t mux_receive(asfctx_t* ctx, rscbufctl** out) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_block_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  if (!m->conn) return estab_framed_receive(ctx, a, m, out);
  if (m->state != 20) return st(ctx, m->state == 100 ? -25595 : -25598);
  muxcon_t* c = m->conn;
  int32_t slot = m->slot;
  std::unique_lock<std::mutex> lk(c->recv);
  std::vector<char>& vd = c->viewdata[slot];
  int32_t n = 0, type = 0;
  bool last = false;
  // A piece is never larger than a transport buffer's data (what a caller
  // can send back in one buffer).
  int32_t room = static_cast<int32_t>(vd.size()) - ASF_MSGHDR;
  if (take_piece(ctx, a, c, lk, slot, until_of(ctx->timeout), vd.data(), room, &n, &type, &last) != 0) {
    if (ctx->asfcode != ASF_WAITED && ctx->asfcode != -27001) m->state = 100;
    return -1;
  }
  if (type != 6) {
    m->state = 100;
    return st(ctx, -25595);
  }
  rscbufctl& v = c->view[slot];
  v.buff = vd.data();
  v.lbuff = static_cast<int32_t>(vd.size());
  v.p_offset = 0;
  v.p = vd.data();
  v.size = n;
  v.type = -1;
  *out = &v;
  return asf_set_status(ctx, 0, 0);
}

int32_t mux_interrupt(asfctx_t* ctx) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_block_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  // A sub-connection and an accepted association do not interrupt.
  if (!(m->flags & 0x4) || (m->conn && m->slot != 0)) return 1;
  return 0;
}

int32_t mux_release(asfctx_t* ctx, int32_t reason, rscbufctl* last) {
  asf_assoc_t* a = cur_assoc(ctx);
  mux_assoc_t* m = mux_block_of(a);
  if (!m) return st(ctx, ASF_E_NOASSOC);
  bool abort = reason == 10 || reason == 0x800A;
  if (m->lst) mux_listener_close(a);
  muxcon_t* c = m->conn;
  if (!c) return asf_set_status(ctx, 0, 0);
  int32_t rc = 0;
  if (!abort && last && last->size > 0 && m->state == 20) {
    m->state = 40;
    rc = estab_framed_send(ctx, m, last, m->slot);
  }
  m->state = 50;
  int32_t slot = m->slot;
  bool lastuser = leave(c, a, slot);
  m->conn = nullptr;
  m->slot = 0;
  m->flags &= ~0x2;
  if (!lastuser) {
    if (!(m->flags & 0x4)) asf_leave_hook(a);
    detach(a);
  } else {
    // The last user releases the transport through its own association.
    asf_transport_t* t = c->tp;
    a->area[2] = {t, ASF_TPREC_SIZE};
    a->w[0] = 0;
    t->blk.assoc = a;
    asfctx_t rc2 = *ctx;
    rc2.ascid = a;
    asf_drv_release(&rc2, abort ? 0x8000 : 0);
  }
  unref(c);
  return rc == 0 ? asf_set_status(ctx, 0, 0) : -1;
}
