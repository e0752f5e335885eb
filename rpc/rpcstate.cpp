// Per-thread RPC record, the clock and wait seams, client creation by
// transport name, reserved ports and the local addresses.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <strings.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "callnet/clnt.h"
#include "callnet/iostats.h"
#include "callnet/rpcstate.h"
#include "callnet/svc.h"
#include "cn_rpc.h"
#include "hostbase/dataarea.h"
#include "hostbase/netdir.h"
#include "hostbase/sockets.h"
#include "hostbase/sysdesc.h"

namespace {

// Null selects the system clock. The pointer is atomic because cn_set_clock may store it while
// other threads are inside now().
std::atomic<cn_clock_fn> g_clock{nullptr};
std::atomic<cn_wait_fn> g_wait{nullptr};

}  // namespace

namespace cn {

// The hook is loaded once into f, so a concurrent cn_set_clock(nullptr) cannot come between the
// test and the call.
void now(struct timeval* tv) {
  if (cn_clock_fn f = g_clock.load()) {
    f(tv);
    return;
  }
  gettimeofday(tv, nullptr);
}

// An installed hook replaces the select call entirely and its result goes back unchanged, so it
// must follow select's conventions for the sets and the return value.
int wait(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* limit) {
  if (cn_wait_fn f = g_wait.load()) return f(nfds, r, w, e, limit);
  return vdselect(nfds, r, w, e, limit);
}

// Gathers both buffers into one sendmsg, so on a datagram socket they leave as a single packet.
// The result is the total over both parts and may be short on a stream. A negative length counts
// as empty.
int send_pair(int s, const char* a, int alen, const char* b, int blen, int flags) {
  struct iovec v[2] = {{const_cast<char*>(a), static_cast<size_t>(alen < 0 ? 0 : alen)},
                       {const_cast<char*>(b), static_cast<size_t>(blen < 0 ? 0 : blen)}};
  struct msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  // MSG_NOSIGNAL turns a write to a closed stream into an EPIPE error instead of a SIGPIPE that
  // could end the process.
  ssize_t n = sendmsg(s, &m, flags | MSG_NOSIGNAL);
  if (n < 0) {
    vd_seterrno(errno);
    return -1;
  }
  return static_cast<int>(n);
}

// Fills a completely before b gets anything: with alen 4 and 10 bytes received, 4 land in a and 6
// in b. The caller splits the returned total itself.
int recv_pair(int s, char* a, int alen, char* b, int blen, int flags) {
  struct iovec v[2] = {{a, static_cast<size_t>(alen < 0 ? 0 : alen)}, {b, static_cast<size_t>(blen < 0 ? 0 : blen)}};
  struct msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  ssize_t n = recvmsg(s, &m, flags);
  if (n < 0) {
    vd_seterrno(errno);
    return -1;
  }
  return static_cast<int>(n);
}

// Mixes the process id with both halves of the time, so processes that start together still
// differ. It reads the time through now(), so an installed clock hook also shapes the ids.
uint32_t new_xid() {
  struct timeval tv;
  now(&tv);
  return static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(tv.tv_sec) ^ static_cast<uint32_t>(tv.tv_usec);
}

// The record being torn down: transports destroyed by rpc_t_cleanup
// unregister from it instead of asking for a new area.
thread_local rpc_t* t_cleaning = nullptr;

// The record belongs to the calling thread and is freed by rpc_t_cleanup, so the pointer must not
// be handed to a thread that may outlive this one.
rpc_t* thread_rpc() {
  if (t_cleaning != nullptr) return t_cleaning;
  return static_cast<rpc_t*>(T_GetDataAreaPtr(reinterpret_cast<dataarea_ctor>(rpc_t_init)));
}

// The status is stored twice because cn_createerr carries it both at the top and inside its nested
// error. The record is the calling thread's own.
void set_createerr(enum clnt_stat st, int32_t err) {
  cn_createerr* ce = __get_rpc_createerr();
  ce->cf_stat = st;
  ce->cf_error.re_status = st;
  ce->cf_error.re_errno = err;
}

// Takes the port in host order and converts it here; callers must not apply htons first.
sockaddr_in loopback_addr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

const char* local_host_name() {
  const char* n = getlocalhost();
  return n != nullptr ? n : "localhost";
}

// Clears *out first, so the port stays zero, and sets *out_family only on success. A family other
// than IPv4 or IPX still returns true with *out left zeroed, which is why create_one checks the
// family before using the address.
bool lookup_host(const char* name, int family, sockaddr_storage* out, int* out_family) {
  std::memset(out, 0, sizeof *out);
  struct hostent* h = vrdn_gethostbyname(name, family);
  if (h == nullptr && family == kAF_IPX && is_myname(name, nullptr) != 0) {
    // The local host's IPX address when no IPX hosts entry names it.
    hb_sockaddr_ipx ipx{};
    get_myipxaddress(&ipx);
    // get_myipxaddress returns nothing; a family other than kAF_IPX is its only sign of failure.
    if (ipx.sa_family != kAF_IPX) return false;
    std::memcpy(out, &ipx, sizeof ipx);
    *out_family = kAF_IPX;
    return true;
  }
  if (h == nullptr || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) return false;
  *out_family = h->h_addrtype;
  if (h->h_addrtype == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, h->h_addr_list[0], 4);
  } else if (h->h_addrtype == kAF_IPX && h->h_length >= 10) {
    auto* ipx = reinterpret_cast<hb_sockaddr_ipx*>(out);
    ipx->sa_family = kAF_IPX;
    // Ten bytes cover the network number and the node that follows it, leaving the socket number
    // zero.
    std::memcpy(ipx->sa_netnum, h->h_addr_list[0], 10);
  }
  return true;
}

void advertise(const char* name, const hb_sockaddr_ipx* addr) {
  advertiseaddr(name, reinterpret_cast<const sockaddr*>(addr));
}

}  // namespace cn

// ---------------------------------------------------------------------------
// The thread record.

extern "C" {

// Storing null brings back gettimeofday; cn_set_wait does the same for vdselect.
CN_EXPORT void cn_set_clock(cn_clock_fn fn) { g_clock.store(fn); }
CN_EXPORT void cn_set_wait(cn_wait_fn fn) { g_wait.store(fn); }

// Destroys the thread's transports first, then its program list, then the record. The transports
// need the record while they go, because cn_xprt_unregister reaches it through thread_rpc.
CN_EXPORT void rpc_t_cleanup(void* record) {
  auto* r = static_cast<rpc_t*>(record);
  if (r == nullptr) return;
  cn::t_cleaning = r;
  for (int i = 0; i < CN_DTABLESIZE; ++i) {
    CN_SVCXPRT* x = r->xports[i];
    if (x == nullptr) continue;
    // The handler is cleared together with its context, so nothing reached from xp_destroy can
    // call it with freed memory. The context must come from malloc, since it is released with
    // free.
    if (x->xp_handler_ctx != nullptr) {
      std::free(x->xp_handler_ctx);
      x->xp_handler_ctx = nullptr;
      x->xp_handler = nullptr;
    }
    // Emptied before xp_destroy, because x may no longer exist afterwards.
    r->xports[i] = nullptr;
    x->xp_ops->xp_destroy(x);
  }
  for (cn_svc_prog* p = r->progs; p != nullptr;) {
    cn_svc_prog* n = p->next;
    std::free(p);
    p = n;
  }
  // Reset before the free, so that thread_rpc cannot return the released record.
  cn::t_cleaning = nullptr;
  std::free(r);
}

// The zeroed record is already a valid start state: no transports, no programs, an empty
// descriptor set and max_slot 0. The destructor goes out through slot.
CN_EXPORT void* rpc_t_init(cn_dtor* slot) {
  rpc_iostats_init();
  auto* r = static_cast<rpc_t*>(xcalloc(1, sizeof(rpc_t)));
  *slot = rpc_t_cleanup;
  return r;
}

CN_EXPORT cn_ctor get_rpc_t_init(void) { return rpc_t_init; }
CN_EXPORT rpc_t* get_rpc_svc_t_varp(void) { return cn::thread_rpc(); }
CN_EXPORT cn_fd_set* __get_svc_fdset(void) { return &cn::thread_rpc()->svc_fdset; }
// Points into the thread's record, so the next failure on this thread overwrites it. A caller that
// needs the value longer must copy it, as clnt_buf_create does.
CN_EXPORT cn_createerr* __get_rpc_createerr(void) { return &cn::thread_rpc()->createerr; }
CN_EXPORT int32_t cn_rpc_dtablesize(void) { return CN_DTABLESIZE; }

}  // extern "C"

// ---------------------------------------------------------------------------
// Client creation.

namespace {

// These names go to clnt_stream_create, in any letter case. "circuit_v" is absent because
// clnt_buf_create expands it before create_one is reached.
bool is_conn_name(const char* p) {
  for (const char* n : {"tcp", "spx", "pipe", "shm", "spp"})
    if (strcasecmp(p, n) == 0) return true;
  return false;
}

// Turns host and transport name into one address, then picks the stream or datagram creator. Host
// and transport failures found here are left in the thread's createerr; an empty proto returns
// null without touching it.
CLIENT* create_one(const char* host, uint32_t prog, uint32_t vers, const char* proto, u_int sendsz,
                   u_int recvsz) {
  if (proto == nullptr || *proto == 0) return nullptr;
  bool ipx_name = strcasecmp(proto, "spx") == 0 || strcasecmp(proto, "ipx") == 0;
  // IPX has no loopback address in this code, so a missing host or "localhost" becomes the
  // machine's own name, which lookup_host can resolve to the local IPX address.
  if (ipx_name && (host == nullptr || strcasecmp(host, "localhost") == 0)) host = cn::local_host_name();
  sockaddr_storage addr{};
  int family = ipx_name ? cn::kAF_IPX : AF_INET;
  if (host != nullptr) {
    int got = 0;
    if (!cn::lookup_host(host, family, &addr, &got)) {
      cn::set_createerr(RPC_UNKNOWNHOST, 0);
      return nullptr;
    }
    if (got != AF_INET && got != cn::kAF_IPX) {
      cn::set_createerr(RPC_SYSTEMERROR, cn::kEAFNOSUPPORT);
      return nullptr;
    }
    family = got;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_port = 0;
      // A name that resolves to one of this machine's own interface addresses is called over
      // loopback instead.
      if (is_myaddr(AF_INET, &in->sin_addr, 4)) in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      reinterpret_cast<hb_sockaddr_ipx*>(&addr)->sa_socket = 0;
    }
  } else if (!ipx_name) {
    auto in = cn::loopback_addr(0);
    std::memcpy(&addr, &in, sizeof in);
  } else {
    hb_sockaddr_ipx ipx{};
    get_myipxaddress(&ipx);
    if (ipx.sa_family != cn::kAF_IPX) {
      cn::set_createerr(RPC_UNKNOWNHOST, 0);
      return nullptr;
    }
    std::memcpy(&addr, &ipx, sizeof ipx);
  }
  int sock = -1;
  CLIENT* c = nullptr;
  if (is_conn_name(proto)) {
    c = cn::clnt_stream_create(reinterpret_cast<sockaddr*>(&addr), prog, vers, &sock, sendsz, recvsz);
    if (c != nullptr) {
      // Connections get a 30 second call timeout, datagram clients 25 seconds. Callers can replace
      // either later, for example with cn_clnt_timeout_setting.
      struct timeval tv = {30, 0};
      CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
    }
  } else if (strcasecmp(proto, "udp") == 0 || strcasecmp(proto, "ipx") == 0) {
    c = cn::clnt_dgram_create(reinterpret_cast<sockaddr*>(&addr), prog, vers, {5, 0}, &sock, sendsz, recvsz);
    if (c != nullptr) {
      struct timeval tv = {25, 0};
      CLNT_CONTROL(c, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
    }
  } else {
    cn::set_createerr(RPC_SYSTEMERROR, cn::kEPFNOSUPPORT);
  }
  return c;
}

}  // namespace

// The transport comes from the argument, then from CBX_TRANSPORT, then defaults to "circuit_v",
// which means trying tcp and then spx. Any other name gets a single attempt.
extern "C" CN_EXPORT CLIENT* clnt_buf_create(const char* host, uint32_t prog, uint32_t vers, const char* proto,
                                             uint32_t sendsz, uint32_t recvsz) {
  if (proto == nullptr || *proto == 0) {
    proto = std::getenv("CBX_TRANSPORT");
    if (proto == nullptr) proto = "circuit_v";
  }
  if (strcasecmp(proto, "circuit_v") != 0) return create_one(host, prog, vers, proto, sendsz, recvsz);
  cn_createerr kept{};
  bool have = false;
  for (const char* p : {"tcp", "spx"}) {
    if (CLIENT* c = create_one(host, prog, vers, p, sendsz, recvsz)) return c;
    cn_createerr now = *__get_rpc_createerr();
    // An unknown host on the second try must not hide a more telling first error. If tcp fails
    // with RPC_SYSTEMERROR and spx with RPC_UNKNOWNHOST, the tcp error is reported; in the
    // opposite case the spx error replaces it.
    if (!have || now.cf_stat != RPC_UNKNOWNHOST) kept = now;
    have = true;
  }
  *__get_rpc_createerr() = kept;
  return nullptr;
}

extern "C" CN_EXPORT CLIENT* cn_clnt_create(const char* host, uint32_t prog, uint32_t vers, const char* proto) {
  return clnt_buf_create(host, prog, vers, proto, 0, 0);
}

// Reads a timeout in milliseconds from the named environment variable and applies it if a client
// is given. The value is returned either way, so a null clnt just queries the setting.
extern "C" CN_EXPORT uint32_t cn_clnt_timeout_setting(CLIENT* clnt, const char* name, uint32_t default_ms) {
  uint32_t ms = default_ms;
  if (const char* v = name != nullptr ? std::getenv(name) : nullptr; v != nullptr && *v != 0) {
    char* end = nullptr;
    // strtoul sets errno only on failure, so an old value would be mistaken for an overflow.
    errno = 0;
    const unsigned long n = std::strtoul(v, &end, 10);
    // The whole string must be a number from 1 to 86400000, which is one day. "1500" is taken,
    // while "1500ms", "0" and "-1" (which wraps to a huge value) keep the default.
    if (errno == 0 && end != v && *end == 0 && n > 0 && n <= 86400000ul) ms = static_cast<uint32_t>(n);
  }
  if (clnt != nullptr) {
    // 2500 ms becomes 2 seconds and 500000 microseconds.
    struct timeval tv = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    CLNT_CONTROL(clnt, CLSET_TIMEOUT, reinterpret_cast<char*>(&tv));
  }
  return ms;
}

// ---------------------------------------------------------------------------
// Reserved ports.

namespace {

// Next port to try, shared by all threads of the process; zero means that no search has started.
std::atomic<uint32_t> g_resv_port{0};
std::atomic<uint32_t> g_ipx_port{0};

template <typename Put>
int bind_loop(int sock, std::atomic<uint32_t>& cursor, uint32_t first, uint32_t lo, uint32_t hi, Put put,
              const sockaddr* a, socklen_t len) {
  // first counts only for the first search; later ones go on where the last one stopped.
  if (cursor.load() == 0) cursor.store(first);
  int r = -1;
  // Preset so that the loop condition holds before the first bind.
  errno = cn::kEADDRINUSE;
  // 424 tries cover 600 to 1023 exactly once, but only part of the larger IPX range. Any error
  // other than an address in use ends the search at once.
  for (int tries = 0; tries < 424 && r != 0 && errno == cn::kEADDRINUSE; ++tries) {
    uint32_t p = cursor.load();
    // put must write into the same object that a points to, or each bind would repeat the old
    // port.
    put(static_cast<uint16_t>(p));
    // Advanced before the bind, so a port just obtained is not the first candidate of the next
    // search. After hi it returns to lo.
    cursor.store(p + 1 > hi ? lo : p + 1);
    r = vdbind(sock, a, len);
  }
  return r;
}

}  // namespace

// Binds to a port from 600 to 1023 and leaves it in the caller's addr, overwriting any port there.
// A null addr binds on all interfaces.
extern "C" CN_EXPORT int32_t cn_bindresvport(int sock, struct sockaddr_in* addr) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (addr == nullptr) addr = &any;
  if (addr->sin_family != AF_INET) {
    errno = cn::kEPFNOSUPPORT;
    return -1;
  }
  // Spreads processes over the range: process id 1000 gives 152 + 600 = 752.
  uint32_t first = static_cast<uint32_t>(getpid()) % 424 + 600;
  return bind_loop(
      sock, g_resv_port, first, 600, 1023, [&](uint16_t p) { addr->sin_port = htons(p); },
      reinterpret_cast<sockaddr*>(addr), 16);
}

extern "C" CN_EXPORT int32_t bindipxport(int sock, void* ipxaddr) {
  hb_sockaddr_ipx any{};
  any.sa_family = cn::kAF_IPX;
  auto* a = ipxaddr != nullptr ? static_cast<hb_sockaddr_ipx*>(ipxaddr) : &any;
  if (a->sa_family != cn::kAF_IPX) {
    errno = cn::kEPFNOSUPPORT;
    return -1;
  }
  // 63536 is the number of ports from 2000 to 65535; process id 1000 starts at 3000.
  uint32_t first = static_cast<uint32_t>(getpid()) % 63536 + 2000;
  return bind_loop(
      sock, g_ipx_port, first, 2000, 65535, [&](uint16_t p) { a->sa_socket = htons(p); },
      reinterpret_cast<sockaddr*>(a), 14);
}

// ---------------------------------------------------------------------------
// Local addresses.

namespace {

std::mutex g_addr_lock;
// Set only once an address was found, so an empty result is looked up again on the next call.
// After that the table stays as it is for the life of the process.
bool g_addr_filled = false;
cn_addrent g_addrs[8];
int32_t g_naddrs = 0;

// The caller holds g_addr_lock. Nothing called from here may take it again; get_myipxaddress does
// not.
void fill_addrs_locked() {
  if (g_addr_filled) return;
  struct ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return;
  int n = 0;
  for (struct ifaddrs* i = ifs; i != nullptr && n < 8; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (in->sin_addr.s_addr == 0) continue;
    cn_addrent& e = g_addrs[n++];
    std::memset(&e, 0, sizeof e);
    e.family = AF_INET;
    // data follows the family as in a sockaddr, so offset 2 skips the port. is_myaddr compares at
    // the same offset.
    std::memcpy(e.data + 2, &in->sin_addr, 4);
  }
  freeifaddrs(ifs);
  if (n < 8) {
    hb_sockaddr_ipx ipx{};
    get_myipxaddress(&ipx);
    if (ipx.sa_family == cn::kAF_IPX) {
      std::memset(&g_addrs[n], 0, sizeof g_addrs[n]);
      std::memcpy(&g_addrs[n], &ipx, sizeof ipx);
      ++n;
    }
  }
  g_naddrs = n;
  g_addr_filled = n > 0;
}

}  // namespace

// Hands out the shared table itself, not a copy, so callers must neither change nor free it. A
// null cursor only asks for the count.
extern "C" CN_EXPORT int32_t get_myaddrs(cn_myaddrs* cursor) {
  std::lock_guard<std::mutex> g(g_addr_lock);
  fill_addrs_locked();
  if (cursor != nullptr) cursor->first = g_addrs;
  return g_addr_filled ? g_naddrs : 0;
}

// Learns the address by binding an SPX socket to a blank one and reading back what was assigned.
// On any failure *out stays zeroed.
extern "C" CN_EXPORT void get_myipxaddress(void* out) {
  auto* a = static_cast<hb_sockaddr_ipx*>(out);
  std::memset(a, 0, sizeof *a);
  int s = vdsocket(cn::kAF_IPX, SOCK_STREAM, cn::kProtoSPX);
  if (s < 0) return;
  hb_sockaddr_ipx any{};
  any.sa_family = cn::kAF_IPX;
  hb_sockaddr_ipx got{};
  socklen_t len = sizeof got;
  if (vdbind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      vdgetsockname(s, reinterpret_cast<sockaddr*>(&got), &len) == 0 && got.sa_family == cn::kAF_IPX)
    *a = got;
  vdsoclose(s);
}

// Leaves *addr untouched when the host name or its address cannot be found. The port is 111, the
// well-known port mapper port.
extern "C" CN_EXPORT void cn_get_myaddress(struct sockaddr_in* addr) {
  char name[64] = {};
  if (vdgethostname(name, sizeof name - 1) != 0) return;
  struct hostent* h = vdgethostbyname(name);
  if (h == nullptr || h->h_addr_list == nullptr || h->h_addr_list[0] == nullptr) return;
  if (h->h_addrtype == cn::kAF_IPX) {
    auto* ipx = reinterpret_cast<hb_sockaddr_ipx*>(addr);
    ipx->sa_family = cn::kAF_IPX;
    std::memcpy(ipx->sa_netnum, h->h_addr_list[0], 10);
    ipx->sa_socket = htons(111);
    return;
  }
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(111);
  std::memcpy(&addr->sin_addr, h->h_addr_list[0], 4);
}

// Asks for the IPX address afresh, then falls back on the cached table. For IPv4 exactly 4 bytes
// are compared whatever positive len says, so bytes must hold that many.
extern "C" CN_EXPORT int32_t is_myaddr(int32_t family, const void* bytes, int32_t len) {
  if (len <= 0) return 0;
  if (family == cn::kAF_IPX) {
    hb_sockaddr_ipx ipx{};
    get_myipxaddress(&ipx);
    if (ipx.sa_family == cn::kAF_IPX && len <= 10 && std::memcmp(ipx.sa_netnum, bytes, len) == 0) return 1;
  }
  cn_myaddrs cur{};
  int32_t n = get_myaddrs(&cur);
  for (int32_t i = 0; i < n; ++i) {
    const cn_addrent& e = cur.first[i];
    if (e.family != family) continue;
    if (family == AF_INET) {
      if (std::memcmp(e.data + 2, bytes, 4) == 0) return 1;
    } else if (len <= 14 && std::memcmp(e.data, bytes, len) == 0) {
      return 1;
    }
  }
  return 0;
}

// Returns 1 for a null name, the local name, or a name with at least one local address. *hp
// receives the lookup result only when the name resolves elsewhere, so a null *hp with result 0
// means an unknown name.
extern "C" CN_EXPORT int32_t is_myname(const char* name, struct hostent** hp) {
  if (hp != nullptr) *hp = nullptr;
  if (name == nullptr || strcasecmp(name, cn::local_host_name()) == 0 || strcasecmp(name, "localhost") == 0)
    return 1;
  struct hostent* h = vdgethostbyname(name);
  if (h == nullptr) return 0;
  for (char** a = h->h_addr_list; a != nullptr && *a != nullptr; ++a)
    if (is_myaddr(h->h_addrtype, *a, h->h_length)) return 1;
  if (hp != nullptr) *hp = h;
  return 0;
}
