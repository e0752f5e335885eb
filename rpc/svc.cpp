// Service core: the thread's transport slots and programs, the dispatcher,
// replies and error replies, the main loops, and the server side of
// AUTH_NONE, AUTH_UNIX and flavour 30013 with its process-wide credential
// cache.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "callnet/callmsg.h"
#include "callnet/clnt.h"
#include "callnet/pmap.h"
#include "callnet/svc.h"
#include "cn_rpc.h"
#include "cn_svc.h"
#include "hostbase/catalog.h"
#include "hostbase/dataarea.h"
#include "hostbase/errinfo.h"
#include "hostbase/netdir.h"
#include "hostbase/output.h"
#include <hostbase/byteorder.h>

namespace {

// ---------------------------------------------------------------------------
// Clock of the dispatcher: read once per pass.

std::mutex g_time_lock;
// Zero means not yet read in this pass; svc_time fills it on demand.
int32_t g_svc_time = 0;

// The calling thread runs svc_run.
thread_local bool g_in_svc_run = false;

// Called at the start of each pass, so the next svc_time reads the clock again. The value is
// shared, so one thread's pass also refreshes the time for the others.
void clear_time() {
  std::lock_guard<std::mutex> g(g_time_lock);
  g_svc_time = 0;
}

// ---------------------------------------------------------------------------
// Slots.

void fdset_add(cn_fd_set* s, int fd) {
  // A descriptor is held once only, so one fdset_del is enough to remove it.
  for (uint32_t i = 0; i < s->fd_count; ++i)
    if (s->fd_array[i] == fd) return;
  if (s->fd_count < CN_DTABLESIZE) s->fd_array[s->fd_count++] = fd;
}

void fdset_del(cn_fd_set* s, int fd) {
  for (uint32_t i = 0; i < s->fd_count; ++i) {
    if (s->fd_array[i] == fd) {
      // Closes the gap and keeps the order of the rest.
      std::memmove(&s->fd_array[i], &s->fd_array[i + 1], (s->fd_count - i - 1) * sizeof(int32_t));
      --s->fd_count;
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Replies.

bool reply(CN_SVCXPRT* x, struct rpc_msg* m) { return x->xp_ops->xp_reply(x, m); }

// Builds an accepted reply that carries no results. The verifier is the one that authentication
// left in the transport. The version range is written only for PROG_MISMATCH, the one status here
// that sends it.
void accepted(CN_SVCXPRT* x, enum accept_stat st, uint32_t low = 0, uint32_t high = 0) {
  struct rpc_msg m {};
  m.rm_direction = REPLY;
  m.rm_reply.rp_stat = MSG_ACCEPTED;
  m.acpted_rply.ar_verf = x->xp_verf;
  m.acpted_rply.ar_stat = st;
  if (st == PROG_MISMATCH) {
    m.acpted_rply.ar_vers.low = low;
    m.acpted_rply.ar_vers.high = high;
  }
  reply(x, &m);
}

// ---------------------------------------------------------------------------
// Flavour-30013 credential cache.

struct Entry {
  // The list runs from most to least recently used, starting at g_head; cache() relies on that
  // order to find what to reuse.
  Entry* next;
  Entry* prev;
  // In svc_time seconds. It is ignored while the owner keeps its credentials.
  int32_t expiry;
  // Compared by address, so the entries must be purged before the transport's memory can be
  // reused.
  CN_SVCXPRT* owner;
  uint32_t kind;
  uint32_t len;
  // Owned by the entry and released in free_entry.
  char* bytes;
  // What the client sends later in place of the full credential.
  uint32_t handle;
  // Datagram transports serve many callers: the caller's address too.
  int32_t addrlen;
  uint8_t addr[16];
  // The caller's host, for its share of the cache.
  int32_t keylen;
  // Unused bytes are zero, so the whole array can be compared whatever keylen is.
  uint8_t key[10];
};

std::mutex g_cache_lock;
Entry* g_head = nullptr;
constexpr int kMaxLive = 64;
constexpr int32_t kLifetime = 3600;

// Needs g_cache_lock and an entry that is in the list: one with a null prev is taken to be the
// head.
void unlink_entry(Entry* e) {
  if (e->prev != nullptr)
    e->prev->next = e->next;
  else
    g_head = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  e->next = e->prev = nullptr;
}

// Does not touch the list, so the entry must be unlinked first.
void free_entry(Entry* e) {
  std::free(e->bytes);
  std::free(e);
}

// Also sees expired entries that no walk has removed yet. Needs g_cache_lock.
bool handle_in_use(uint32_t h) {
  for (Entry* e = g_head; e != nullptr; e = e->next)
    if (e->handle == h) return true;
  return false;
}

// An unpredictable non-zero handle that no live entry holds.
uint32_t new_handle() {
  for (;;) {
    uint32_t h = 0;
    if (getrandom(&h, sizeof h, 0) != sizeof h) {
      struct timeval tv;
      cn::now(&tv);
      h = static_cast<uint32_t>(tv.tv_usec * 2654435761u) ^ static_cast<uint32_t>(std::rand());
    }
    // The handle stays unique only if the lock is held until it is stored in an entry, as
    // svcauth_vrdn does.
    if (h != 0 && !handle_in_use(h)) return h;
  }
}

// Who a new entry belongs to: the transport and the caller's host (the
// address without the port; empty when the family has none).
struct Peer {
  CN_SVCXPRT* owner = nullptr;
  // True turns off the per-connection share, because many callers arrive over one datagram
  // transport.
  bool dgram = false;
  int32_t keylen = 0;
  uint8_t key[10] = {};
};

// Families other than IPv4 and IPX get an empty key, so all their callers count as one host.
Peer peer_of(CN_SVCXPRT* x, bool dgram) {
  Peer p;
  p.owner = x;
  p.dgram = dgram;
  uint16_t fam;
  std::memcpy(&fam, x->xp_raddr, 2);
  if (fam == AF_INET) {
    p.keylen = 4;
    std::memcpy(p.key, x->xp_raddr + 4, 4);  // sin_addr
  } else if (fam == cn::kAF_IPX) {
    p.keylen = 10;
    std::memcpy(p.key, x->xp_raddr + 2, 10);  // network and node
  }
  return p;
}

// What one caller may hold, so that no peer can push the others' short
// handles out: a connection at most kPerConn entries, one host (over all
// its connections and datagrams) at most kPerHost. A caller past its share
// reuses its own least recently used entry. Transports that keep
// credentials are not bounded.
constexpr int kPerConn = 4;
// Half the cache, 32 entries, so one host cannot fill it alone.
constexpr int kPerHost = kMaxLive / 2;

// Such entries neither expire nor get reused; they go only when their transport is purged.
bool kept(const Entry* e) { return e->owner != nullptr && e->owner->xp_keepcred != 0; }

// Under g_cache_lock. `who` is used when creating.
Entry* cache(uint32_t handle, bool create, int32_t now, const Peer* who = nullptr) {
  Entry* victim = nullptr;
  Entry* own_lru = nullptr;
  Entry* host_lru = nullptr;
  int live = 0, own = 0, host = 0;
  for (Entry* e = g_head; e != nullptr;) {
    // Saved first, because e may be freed below.
    Entry* next = e->next;
    // An entry made at 1000 lasts through 4599 and is dropped at 4600.
    bool alive = kept(e) || now < e->expiry;
    if (!alive) {
      unlink_entry(e);
      free_entry(e);
    } else {
      if (e->handle == handle) {
        // A hit moves to the front but does not renew the lifetime, so regular use protects an
        // entry from reuse, not from expiry. The walk ends here, leaving expired entries further
        // back for a later call.
        unlink_entry(e);
        e->next = g_head;
        if (g_head != nullptr) g_head->prev = e;
        g_head = e;
        if (e->expiry == 0) e->expiry = now + kLifetime;
        return e;
      }
      // Kept entries count towards the limit although they can never be the victim.
      ++live;
      if (!kept(e)) {
        // The walk goes towards the least recently used end, so the last assignment wins. The same
        // holds for own_lru and host_lru.
        victim = e;
        if (who != nullptr) {
          if (!who->dgram && e->owner == who->owner) {
            ++own;
            own_lru = e;
          }
          if (e->keylen == who->keylen && std::memcmp(e->key, who->key, sizeof e->key) == 0) {
            ++host;
            host_lru = e;
          }
        }
      }
    }
    e = next;
  }
  if (!create) return nullptr;
  bool bounded = who != nullptr && who->owner != nullptr && who->owner->xp_keepcred == 0;
  Entry* reuse = nullptr;
  // The narrowest share is checked first: the fifth credential on a connection replaces that
  // connection's oldest, and the 33rd from one host replaces that host's oldest. Only then does
  // the total of 64 apply. If all 64 are kept there is no victim, and the list grows.
  if (bounded && own >= kPerConn)
    reuse = own_lru;
  else if (bounded && host >= kPerHost)
    reuse = host_lru;
  else if (live >= kMaxLive)
    reuse = victim;
  Entry* e;
  if (reuse != nullptr) {
    e = reuse;
    // Must come before the memset, which wipes the links.
    unlink_entry(e);
    std::free(e->bytes);
    std::memset(e, 0, sizeof *e);
  } else {
    e = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
    if (e == nullptr) return nullptr;
  }
  // The new entry is already in the list but has no owner, bytes or handle. The caller must fill
  // these before releasing the lock, or unlink and free it.
  e->next = g_head;
  if (g_head != nullptr) g_head->prev = e;
  g_head = e;
  e->expiry = now + kLifetime;
  if (who != nullptr) {
    e->keylen = who->keylen;
    std::memcpy(e->key, who->key, sizeof e->key);
  }
  return e;
}

}  // namespace

namespace cn {

// The client credential area of the dispatcher.
constexpr size_t kClntCredArea = 400;

bool in_svc_run() { return g_in_svc_run; }

bool xprt_slot_free(const rpc_t* r) {
  for (const CN_SVCXPRT* x : r->xports)
    if (x == nullptr) return true;
  return false;
}

// Takes the lowest free slot of the calling thread and raises max_slot, which bounds the search in
// svc_getreqset_varped. Returns false, with nothing changed, when the table is full.
bool xprt_add(CN_SVCXPRT* x) {
  rpc_t* r = thread_rpc();
  for (int i = 0; i < CN_DTABLESIZE; ++i) {
    if (r->xports[i] == nullptr) {
      r->xports[i] = x;
      fdset_add(&r->svc_fdset, x->xp_sock);
      if (i > r->max_slot) r->max_slot = i;
      return true;
    }
  }
  return false;
}

}  // namespace cn

extern "C" {

// Reads the clock at most once between two clears, so expiry checks within a pass agree. The clock
// hook runs under g_time_lock and therefore must not call svc_time.
CN_EXPORT int32_t svc_time(void) {
  std::lock_guard<std::mutex> g(g_time_lock);
  if (g_svc_time == 0) {
    struct timeval tv;
    cn::now(&tv);
    g_svc_time = static_cast<int32_t>(tv.tv_sec);
  }
  return g_svc_time;
}

// The result of xprt_add is dropped; a caller that must know whether a slot was free uses xprt_add
// or xprt_slot_free.
CN_EXPORT void cn_xprt_register(CN_SVCXPRT* x) { cn::xprt_add(x); }

// Removes the socket and the slot but does not free x. It works on the calling thread's record, so
// it has to run on the thread that registered x.
CN_EXPORT void cn_xprt_unregister(CN_SVCXPRT* x) {
  rpc_t* r = cn::thread_rpc();
  fdset_del(&r->svc_fdset, x->xp_sock);
  for (int i = 0; i < CN_DTABLESIZE; ++i) {
    if (r->xports[i] == x) {
      r->xports[i] = nullptr;
      // max_slot falls to the next occupied slot: with 0, 2 and 5 in use, removing 5 gives 2.
      if (i == r->max_slot) {
        int m = i - 1;
        while (m > 0 && r->xports[m] == nullptr) --m;
        r->max_slot = m < 0 ? 0 : m;
      }
    }
  }
}

// Rotates among the transports that share ops. The search starts after the last choice and reaches
// that one last, so with the cursor at 3, slot 4 is tried first and 3 only if nothing else
// matches.
CN_EXPORT CN_SVCXPRT* choosearbitrary(const struct cn_xp_ops* ops) {
  rpc_t* r = cn::thread_rpc();
  int start = r->arb_cursor;
  for (int n = 0; n < CN_DTABLESIZE; ++n) {
    // Every slot, the last one too.
    int i = (start + 1 + n) % CN_DTABLESIZE;
    CN_SVCXPRT* x = r->xports[i];
    if (x != nullptr && x->xp_ops == ops) {
      r->arb_cursor = i;
      return x;
    }
  }
  return nullptr;
}

// Adding the same program and version again with the same function is allowed, which lets one
// service register over several transports. A different function is refused with 0.
CN_EXPORT int32_t cn_svc_register(CN_SVCXPRT* x, uint32_t prog, uint32_t vers, cn_dispatch_fn dispatch,
                                  int32_t protocol) {
  rpc_t* r = cn::thread_rpc();
  cn_svc_prog* node = nullptr;
  for (cn_svc_prog* p = r->progs; p != nullptr; p = p->next)
    if (p->prog == prog && p->vers == vers) node = p;
  if (node == nullptr) {
    node = static_cast<cn_svc_prog*>(std::calloc(1, sizeof(cn_svc_prog)));
    if (node == nullptr) {
      errno = cn::kENOMEM;
      vdperror(getMyname());
      return 0;
    }
    node->prog = prog;
    node->vers = vers;
    node->dispatch = dispatch;
    node->next = r->progs;
    r->progs = node;
  } else if (node->dispatch != dispatch) {
    return 0;
  }
  // Protocol 0 registers for this thread's dispatcher only, without telling the port mapper.
  if (protocol == 0) return 1;
  if (!pmap_set_local(prog, vers, static_cast<uint32_t>(protocol), static_cast<uint16_t>(x->xp_port))) return 0;
  sockaddr_storage local{};
  socklen_t len = 16;
  if (vdgetsockname(x->xp_sock, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    const char* netid = nullptr;
    // 6 and 17 are the IP protocol numbers of TCP and UDP. Any other unlisted value passes a null
    // netid.
    switch (protocol) {
      case 6: netid = "tcp"; break;
      case 17: netid = "udp"; break;
      case 1000: netid = "ipx"; break;
      case 1256: netid = "spx"; break;
      default: break;
    }
    rpcb_set_local(prog, vers, netid, &local);
  }
  return 1;
}

// Walking the links rather than the nodes lets the first entry be removed like any other. For a
// program this thread does not have, the result is 0 and the port mapper is not asked.
CN_EXPORT int32_t cn_svc_unregister(uint32_t prog, uint32_t vers) {
  rpc_t* r = cn::thread_rpc();
  for (cn_svc_prog** pp = &r->progs; *pp != nullptr; pp = &(*pp)->next) {
    cn_svc_prog* p = *pp;
    if (p->prog == prog && p->vers == vers) {
      *pp = p->next;
      std::free(p);
      return cn_pmap_unset(prog, vers);
    }
  }
  return 0;
}

// results is passed by pointer, not copied, so it must stay valid until the call returns.
CN_EXPORT int32_t cn_svc_sendreply(CN_SVCXPRT* x, xdrproc_t proc, void* results) {
  struct rpc_msg m {};
  m.rm_direction = REPLY;
  m.rm_reply.rp_stat = MSG_ACCEPTED;
  m.acpted_rply.ar_verf = x->xp_verf;
  m.acpted_rply.ar_stat = SUCCESS;
  m.acpted_rply.ar_results.where = static_cast<caddr_t>(results);
  m.acpted_rply.ar_results.proc = proc;
  return reply(x, &m) ? 1 : 0;
}

CN_EXPORT void cn_svcerr_noprog(CN_SVCXPRT* x) { accepted(x, PROG_UNAVAIL); }
CN_EXPORT void cn_svcerr_progvers(CN_SVCXPRT* x, uint32_t low, uint32_t high) { accepted(x, PROG_MISMATCH, low, high); }
CN_EXPORT void cn_svcerr_noproc(CN_SVCXPRT* x) { accepted(x, PROC_UNAVAIL); }
CN_EXPORT void cn_svcerr_decode(CN_SVCXPRT* x) { accepted(x, GARBAGE_ARGS); }
CN_EXPORT void cn_svcerr_systemerr(CN_SVCXPRT* x) { accepted(x, SYSTEM_ERR); }

// A denied reply carries a reason and no verifier, so whatever authentication had put in xp_verf
// is not sent.
CN_EXPORT void cn_svcerr_auth(CN_SVCXPRT* x, enum auth_stat why) {
  struct rpc_msg m {};
  m.rm_direction = REPLY;
  m.rm_reply.rp_stat = MSG_DENIED;
  m.rjcted_rply.rj_stat = AUTH_ERROR;
  m.rjcted_rply.rj_why = why;
  reply(x, &m);
}

CN_EXPORT void cn_svcerr_weakauth(CN_SVCXPRT* x) { cn_svcerr_auth(x, AUTH_TOOWEAK); }

// ---------------------------------------------------------------------------
// Authentication.

CN_EXPORT enum auth_stat svcauth_unix(struct cn_svc_req* rq, struct rpc_msg* msg) {
  // The body holds, in big-endian words, the time, the name length, the name padded to four bytes,
  // uid, gid, the group count and the groups. Each length is checked before the bytes behind it
  // are read.
  const struct opaque_auth& cred = msg->rm_call.cb_cred;
  auto* aup = static_cast<struct authunix_parms*>(rq->rq_clntcred);
  // The dispatcher's area is divided into the parameter struct, 256 bytes of name and 16 group
  // ids. The results point into it, so they last only as long as the request.
  char* name = reinterpret_cast<char*>(aup + 1);
  auto* gids = reinterpret_cast<gid_t*>(name + 256);
  static_assert(sizeof(struct authunix_parms) + 256 + 16 * sizeof(gid_t) <= cn::kClntCredArea);
  const char* p = cred.oa_base;
  uint32_t len = cred.oa_length;
  if (p == nullptr || len < 8) return AUTH_BADCRED;
  aup->aup_time = hb_get_be32(p);
  uint32_t nlen = hb_get_be32(p + 4);
  // At most 255, which leaves room for the terminating zero and keeps the sums below from
  // overflowing.
  if (nlen >= 256) return AUTH_BADCRED;
  // Rounds up to the padded length: 5 becomes 8.
  uint32_t rn = (nlen + 3) & ~3u;
  // The 8 bytes are time and name length, the 12 are uid, gid and group count.
  if (8 + rn + 12 > len) return AUTH_BADCRED;
  std::memcpy(name, p + 8, nlen);
  name[nlen] = 0;
  aup->aup_machname = name;
  const char* q = p + 8 + rn;
  aup->aup_uid = hb_get_be32(q);
  aup->aup_gid = hb_get_be32(q + 4);
  uint32_t ng = hb_get_be32(q + 8);
  // Five fixed words, the groups and the padded name must fit. With 2 groups and a 5 byte name
  // that is 28 + 8 = 36 bytes. The limit of 16 is tested first, so the product stays small.
  if (ng > 16 || (5 + ng) * 4 + rn > len) return AUTH_BADCRED;
  for (uint32_t i = 0; i < ng; ++i) gids[i] = hb_get_be32(q + 12 + 4 * i);
  aup->aup_len = ng;
  aup->aup_gids = gids;
  rq->rq_xprt->xp_verf.oa_flavor = AUTH_NONE;
  rq->rq_xprt->xp_verf.oa_length = 0;
  return AUTH_OK;
}

// Kind 0 brings the full credential, which is cached and answered with a handle. Kind 1 brings
// such a handle and gets the cached bytes back. Kind 2 brings only a number and does not use the
// cache.
CN_EXPORT enum auth_stat svcauth_vrdn(struct cn_svc_req* rq, struct rpc_msg* msg) {
  const struct opaque_auth& cred = msg->rm_call.cb_cred;
  CN_SVCXPRT* x = rq->rq_xprt;
  constexpr size_t kHead = sizeof(svcauth_vrdn_cred);
  const char* p = cred.oa_base;
  uint32_t blen = cred.oa_length;
  if (p == nullptr || blen < 8) return AUTH_BADCRED;
  uint32_t kind = hb_get_be32(p);
  auto* area = static_cast<svcauth_vrdn_cred*>(rq->rq_clntcred);
  // Must run before area is filled, because it may move area to the heap when header and bytes
  // exceed the dispatcher's buffer. dispatch_one frees the block when it finds rq_clntcred
  // changed.
  auto need_area = [&](uint32_t n) -> bool {
    if (kHead + n <= cn::kClntCredArea) return true;
    void* big = std::malloc(kHead + n);
    if (big == nullptr) return false;
    rq->rq_clntcred = big;
    area = static_cast<svcauth_vrdn_cred*>(big);
    return true;
  };
  uint32_t handle = 0, number = 0;
  // Held to the end, so choosing a handle and storing it are one step. svc_time takes g_time_lock
  // inside this lock; code that holds g_time_lock must not take this one.
  std::unique_lock<std::mutex> g(g_cache_lock);
  int32_t now = svc_time();
  if (kind == 0) {
    uint32_t n = hb_get_be32(p + 4);
    // The inner length must lie within the body.
    if (n > blen - 8) return AUTH_BADCRED;
    if (!need_area(n)) return AUTH_BADCRED;
    area->kind = 0;
    area->len = n;
    area->bytes = reinterpret_cast<char*>(area) + kHead;
    std::memcpy(area->bytes, p + 8, n);
    handle = new_handle();
    area->handle = handle;
  } else if (kind == 1) {
    handle = hb_get_be32(p + 4);
  } else if (kind == 2) {
    number = hb_get_be32(p + 4);
    if (number > CN_MAX_CRED_DECODE) return AUTH_BADCRED;
    area->kind = 2;
    area->len = number;
    area->bytes = nullptr;
    area->handle = 0;
  } else {
    return AUTH_BADCRED;
  }
  // Kind 0 tells the client its new handle, kind 1 repeats the handle and kind 2 echoes the
  // number. It is set before a kind 1 handle is looked up, but a refusal sends no verifier.
  uint32_t verf[2] = {htonl(kind == 2 ? 2 : 1), htonl(kind == 2 ? number : handle)};
  std::memcpy(x->xp_verf.oa_base, verf, 8);
  x->xp_verf.oa_flavor = AUTH_VRDN;
  x->xp_verf.oa_length = 8;
  // Cache entries point back at x, so x carries the function that removes them.
  x->xp_auth_cleanup = svcauth_vrdn_purge;
  bool dgram = cn::xprt_is_dgram(x);
  if (kind == 0) {
    Peer who = peer_of(x, dgram);
    Entry* e = cache(handle, true, now, &who);
    if (e == nullptr) return AUTH_BADCRED;
    e->owner = x;
    e->kind = 0;
    // One byte for an empty credential, so a null result can only mean that memory ran out.
    e->bytes = static_cast<char*>(std::malloc(area->len != 0 ? area->len : 1));
    if (e->bytes == nullptr) {
      // cache() has already linked the entry, so it must leave the list before it is freed.
      unlink_entry(e);
      free_entry(e);
      return AUTH_BADCRED;
    }
    std::memcpy(e->bytes, area->bytes, area->len);
    e->len = area->len;
    e->handle = handle;
    e->addrlen = dgram ? x->xp_addrlen : 0;
    if (dgram) std::memcpy(e->addr, x->xp_raddr, sizeof e->addr);
    rq->rq_authenticated = 1;
    return AUTH_OK;
  }
  if (kind == 1) {
    Entry* e = cache(handle, false, now);
    // A handle is good only on the transport where the full credential arrived.
    if (e == nullptr || e->owner != x) return AUTH_BADCRED;
    // All 16 address bytes count, so for IPv4 the same host calling from another port is refused
    // and has to send the full credential.
    if (dgram && (e->addrlen != x->xp_addrlen || std::memcmp(e->addr, x->xp_raddr, sizeof e->addr) != 0))
      return AUTH_BADCRED;
    // The bytes are copied: the entry may go while the request is served.
    if (!need_area(e->len)) return AUTH_BADCRED;
    area->kind = e->kind;
    area->len = e->len;
    area->bytes = reinterpret_cast<char*>(area) + kHead;
    std::memcpy(area->bytes, e->bytes, e->len);
    area->handle = e->handle;
    rq->rq_authenticated = 1;
    return AUTH_OK;
  }
  // Kind 2 ends here with rq_authenticated still 0, as svc_authenticate set it. A service that
  // needs an identity must test that field and not rely on AUTH_OK.
  return AUTH_OK;
}

// Takes g_cache_lock itself, so it must not be called with the lock held.
CN_EXPORT void svcauth_vrdn_purge(CN_SVCXPRT* x) {
  std::lock_guard<std::mutex> g(g_cache_lock);
  for (Entry* e = g_head; e != nullptr;) {
    Entry* next = e->next;
    if (e->owner == x) {
      unlink_entry(e);
      free_entry(e);
    }
    e = next;
  }
}

// Resets the flag and the verifier first, so nothing from the transport's previous call carries
// over into this one.
CN_EXPORT enum auth_stat svc_authenticate(struct cn_svc_req* rq, struct rpc_msg* msg) {
  rq->rq_cred = msg->rm_call.cb_cred;
  rq->rq_authenticated = 0;
  CN_SVCXPRT* x = rq->rq_xprt;
  x->xp_verf.oa_flavor = AUTH_NONE;
  x->xp_verf.oa_length = 0;
  switch (rq->rq_cred.oa_flavor) {
    case AUTH_NONE:
      return AUTH_OK;
    case AUTH_UNIX:
      return svcauth_unix(rq, msg);
    case AUTH_VRDN:
      return svcauth_vrdn(rq, msg);
    default:
      return AUTH_REJECTEDCRED;
  }
}

// ---------------------------------------------------------------------------
// Dispatcher.

static void dispatch_one(CN_SVCXPRT* x, rpc_t* r) {
  // Receives one call, authenticates it, finds its program and cleans up. Every outcome after a
  // successful receive leads to the service function or to an error reply.
  struct rpc_msg msg {};
  // Static because it is large for a stack. The raw credential in rq_cred points here, so it is
  // overwritten by the next call received on this thread.
  static thread_local char credarea[32748];
  char verfarea[400];
  alignas(16) char clntcred[cn::kClntCredArea];
  msg.rm_call.cb_cred.oa_base = credarea;
  msg.rm_call.cb_verf.oa_base = verfarea;
  // Without a received call there is nothing to answer.
  if (!x->xp_ops->xp_recv(x, &msg)) return;
  struct cn_svc_req rq {};
  rq.rq_prog = msg.rm_call.cb_prog;
  rq.rq_vers = msg.rm_call.cb_vers;
  rq.rq_proc = msg.rm_call.cb_proc;
  rq.rq_cred = msg.rm_call.cb_cred;
  rq.rq_clntcred = clntcred;
  rq.rq_xprt = x;
  enum auth_stat why = svc_authenticate(&rq, &msg);
  if (why != AUTH_OK) {
    cn_svcerr_auth(x, why);
  } else {
    bool prog_seen = false;
    // Start values that the first version found replaces. With versions 2 and 4 registered, a call
    // for 3 is answered with the range 2 to 4.
    uint32_t low = UINT32_MAX, high = 0;
    bool served = false;
    for (cn_svc_prog* p = r->progs; p != nullptr; p = p->next) {
      if (p->prog != rq.rq_prog) continue;
      if (p->vers == rq.rq_vers) {
        p->dispatch(&rq, x);
        served = true;
        // Leaves without touching p again, since the service function may have unregistered the
        // program and freed the node.
        break;
      }
      prog_seen = true;
      if (p->vers < low) low = p->vers;
      if (p->vers > high) high = p->vers;
    }
    if (!served) {
      if (prog_seen)
        cn_svcerr_progvers(x, low, high);
      else
        cn_svcerr_noprog(x);
    }
  }
  // Frees the larger area that svcauth_vrdn allocated; the local buffer must not be passed to
  // free.
  if (rq.rq_clntcred != clntcred) std::free(rq.rq_clntcred);
}

// Resolves all sockets to slots first, then gives each transport one turn per round and repeats
// while one reports more requests, so a busy connection cannot hold up the others. r must be the
// calling thread's record.
CN_EXPORT void svc_getreqset_varped(cn_fd_set* set, rpc_t* r) {
  clear_time();
  // Map sockets to slots.
  int32_t slots[CN_DTABLESIZE];
  uint32_t n = set->fd_count > CN_DTABLESIZE ? CN_DTABLESIZE : set->fd_count;
  for (uint32_t i = 0; i < n; ++i) {
    slots[i] = -1;
    for (int s = 0; s <= r->max_slot; ++s) {
      if (r->xports[s] != nullptr && r->xports[s]->xp_sock == set->fd_array[i]) {
        slots[i] = s;
        break;
      }
    }
    if (slots[i] < 0)
      hb_dprintf(1, "no transport found for fd %u, element %d\n", static_cast<unsigned>(set->fd_array[i]),
                 static_cast<int>(i));
  }
  bool again = true;
  while (again) {
    again = false;
    for (uint32_t i = 0; i < n; ++i) {
      int s = slots[i];
      if (s < 0) continue;
      // Cleared before serving; only XPRT_MOREREQS puts it back for another round.
      slots[i] = -1;
      CN_SVCXPRT* x = r->xports[s];
      // A request served earlier in this pass may have destroyed this transport.
      if (x == nullptr) continue;
      if (x->xp_handler != nullptr)
        x->xp_handler(x);
      else
        dispatch_one(x, r);
      // The request may have destroyed x, so only the pointer is compared and x is not read. The
      // break ends this round; the remaining sockets get another only if some transport already
      // asked for more.
      if (r->xports[s] != x) break;
      switch (x->xp_ops->xp_stat(x)) {
        case XPRT_MOREREQS:
          slots[i] = s;
          again = true;
          break;
        case XPRT_DIED:
          // The callback runs first, while x still exists.
          if (x->xp_destroy_cb != nullptr) x->xp_destroy_cb(x);
          x->xp_ops->xp_destroy(x);
          break;
        default:
          break;
      }
    }
  }
}

CN_EXPORT void cn_svc_getreqset(cn_fd_set* set) { svc_getreqset_varped(set, cn::thread_rpc()); }

CN_EXPORT void cn_svc_getreq(int sock) {
  cn_fd_set s{};
  s.fd_count = 1;
  s.fd_array[0] = sock;
  cn_svc_getreqset(&s);
}

// Serves the calling thread's transports until poll fails with something other than EINTR. Errno
// then goes to vd_seterrno and in_svc_run turns false.
CN_EXPORT void cn_svc_run(void) {
  rpc_t* r = cn::thread_rpc();
  g_in_svc_run = true;
  for (;;) {
    // Taken anew on each turn, because requests and sweeps can add or remove transports.
    cn_fd_set copy = r->svc_fdset;
    // Connections whose peer has not taken a reply: waited for as writable.
    int writers[CN_DTABLESIZE];
    int nw = 0;
    for (CN_SVCXPRT* x : r->xports)
      if (x != nullptr && cn::conn_output_pending(x)) writers[nw++] = x->xp_sock;
    struct pollfd pf[CN_DTABLESIZE];
    nfds_t n = 0;
    for (uint32_t i = 0; i < copy.fd_count && i < CN_DTABLESIZE; ++i) {
      if (copy.fd_array[i] < 0) continue;
      short ev = POLLIN;
      // Waits for POLLOUT instead of POLLIN, so no further request is read from a connection until
      // its pending reply has moved on.
      for (int k = 0; k < nw; ++k)
        if (writers[k] == copy.fd_array[i]) ev = POLLOUT;
      pf[n++] = {copy.fd_array[i], ev, 0};
    }
    // Woken for the next idle, unfinished-record or send limit as well.
    int got = ::poll(pf, n, cn::svc_next_sweep_ms(r));
    if (got < 0) {
      if (errno == EINTR) {
        // Interruptions still run the sweep, so frequent signals cannot put off the time limits.
        cn::svc_sweep_idle(r);
        continue;
      }
      g_in_svc_run = false;
      vd_seterrno(errno);
      return;
    }
    cn_fd_set ready{};
    // Errors and hang-ups count as ready too, so the transport gets its turn and can report that
    // it died.
    for (nfds_t i = 0; i < n; ++i)
      if (pf[i].revents != 0) ready.fd_array[ready.fd_count++] = pf[i].fd;
    if (ready.fd_count > 0) svc_getreqset_varped(&ready, r);
    cn::svc_sweep_idle(r);
  }
}

// Serves one socket until its transport is gone and then ends the thread. A socket with no slot
// ends the thread at once.
CN_EXPORT void svc_thread(int sock) {
  rpc_t* r = cn::thread_rpc();
  int slot = -1;
  for (int s = 0; s < CN_DTABLESIZE; ++s)
    if (r->xports[s] != nullptr && r->xports[s]->xp_sock == sock) slot = s;
  if (slot >= 0) {
    CN_SVCXPRT* x = r->xports[slot];
    // The one transport of this thread: its read waits for the request.
    cn::conn_set_blocking(x);
    // The slot is compared first, because x may already be destroyed and must not be read then.
    // There is no poll here; the blocking read does the waiting.
    while (r->xports[slot] == x && x->xp_sock == sock) {
      cn_fd_set one{};
      one.fd_count = 1;
      one.fd_array[0] = sock;
      svc_getreqset_varped(&one, r);
    }
  }
  T_threadexit();
}

CN_EXPORT void svc_invalidate(CN_SVCXPRT* x) {
  if (x != nullptr) x->xp_ops->xp_destroy(x);
}

// Goes by slot number and reads each slot afresh, so transports that leave the table meanwhile do
// no harm.
CN_EXPORT void svc_invalidate_others(CN_SVCXPRT* keep) {
  rpc_t* r = cn::thread_rpc();
  for (int s = 0; s < CN_DTABLESIZE; ++s)
    if (r->xports[s] != nullptr && r->xports[s] != keep) svc_invalidate(r->xports[s]);
}

CN_EXPORT void svc_set_destroy_callback(CN_SVCXPRT* x, cn_xprt_fn fn) { x->xp_destroy_cb = fn; }

// Returns 1 with the caller's lower-case host name in buf, or 0 with a message for the user. buf
// must hold 256 bytes.
CN_EXPORT int32_t svc_req_client(struct cn_svc_req* rq, char* buf) {
  auto done = [&](const char* name) {
    std::snprintf(buf, 256, "%s", name);
    lcase(buf);
    return 1;
  };
  // No request means a local call, so the answer is this host.
  if (rq == nullptr) return done(cn::local_host_name());
  CN_SVCXPRT* x = rq->rq_xprt;
  uint16_t fam;
  std::memcpy(&fam, x->xp_raddr, 2);
  if (fam == AF_UNIX) return done(cn::local_host_name());
  if (fam == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, x->xp_raddr, sizeof in);
    if (is_myaddr(AF_INET, &in.sin_addr, 4)) return done(cn::local_host_name());
    char dotted[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &in.sin_addr, dotted, sizeof dotted);
    // The name is copied because the second lookup may reuse the memory of the first result.
    std::string name;
    if (struct hostent* h = vdgethostbyaddr(reinterpret_cast<const char*>(&in.sin_addr), 4, AF_INET);
        h != nullptr && h->h_name != nullptr)
      name = h->h_name;
    // The name counts only when it leads back to the caller's address.
    bool confirmed = false;
    if (!name.empty()) {
      if (struct hostent* f = vdgethostbyname(name.c_str()); f != nullptr && f->h_addrtype == AF_INET)
        for (char** a = f->h_addr_list; a != nullptr && *a != nullptr; ++a)
          if (std::memcmp(*a, &in.sin_addr, 4) == 0) confirmed = true;
    }
    // Covers both an address without a name and a name whose own addresses do not include the
    // caller's. The message shows the numeric address, not the unconfirmed name.
    if (!confirmed) {
      std::snprintf(buf, 256, vdcatgets(Catd, 21, 90, "Access violation - unknown host: %s"), dotted);
      return 0;
    }
    return done(name.c_str());
  }
  if (fam == cn::kAF_IPX) {
    hb_sockaddr_ipx ipx;
    std::memcpy(&ipx, x->xp_raddr, sizeof ipx);
    if (is_myaddr(cn::kAF_IPX, ipx.sa_netnum, 10)) return done(cn::local_host_name());
    if (struct hostent* h = vrdn_gethostbyaddr(reinterpret_cast<const char*>(ipx.sa_netnum), 10, cn::kAF_IPX);
        h != nullptr && h->h_name != nullptr)
      return done(h->h_name);
    // An IPX caller without a host entry is named by its printed address, and the result is still
    // 1.
    return done(net_ntoa(reinterpret_cast<const sockaddr*>(&ipx)));
  }
  std::snprintf(buf, 256, vdcatgets(Catd, 21, 88, "Access violation - unknown transport %d"), fam);
  return 0;
}

// The first request on a transport stores the area there and later ones reuse it without looking
// at ctor. All users of one transport must therefore ask with the same constructor, and from the
// thread that owns the area.
CN_EXPORT void* rqstp_to_varp(struct cn_svc_req* rq, cn_ctor ctor) {
  auto c = reinterpret_cast<dataarea_ctor>(ctor);
  if (rq == nullptr) return T_GetDataAreaPtr(c);
  CN_SVCXPRT* x = rq->rq_xprt;
  if (x->xp_varp == nullptr) x->xp_varp = T_GetDataAreaPtr(c);
  return x->xp_varp;
}

CN_EXPORT int32_t notsupported_control(CN_SVCXPRT*, uint32_t, void*) { return 0; }

CN_EXPORT bool_t xdr_fd(XDR* xdrs, int32_t* fd) {
  // Descriptors are the operating system's handles here: flag 0, value.
  int32_t flag = 0;
  // One routine serves both directions. When decoding, the flag is read to keep the position in
  // the stream but its value is ignored.
  if (!xdr_int32_t(xdrs, &flag) || !xdr_int32_t(xdrs, fd)) return FALSE;
  return TRUE;
}

// The first 8 bytes travel as they lie in memory, without byte-order conversion. Each descriptor
// then takes two words, followed by the spare words, and this order is the wire format.
CN_EXPORT bool_t xdr_svcinfo(XDR* xdrs, svcinfo* si) {
  if (!xdr_opaque(xdrs, reinterpret_cast<char*>(si), 8)) return FALSE;
  if (!xdr_fd(xdrs, &si->fd) || !xdr_fd(xdrs, &si->fd2)) return FALSE;
  for (int32_t& v : si->spare)
    if (!xdr_int32_t(xdrs, &v)) return FALSE;
  return TRUE;
}

}  // extern "C"
