// Socket wrappers: errno translation at this one boundary, guarded long
// calls, descriptors kept out of child processes, the host-name cache and
// the built-in RPC program table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "hb_internal.h"
#include "hb_net.h"
#include "ntshim/registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// Zero means "not set" and selects the default below, so a limit of no time at all cannot be
// expressed. They are atomic because one thread may set them while others start calls.
std::atomic<uint32_t> long_limit_ms{0}, select_limit_ms{0};
constexpr uint32_t kLongDefault = 180000, kSelectDefault = 30000;

uint32_t long_limit() {
  uint32_t v = long_limit_ms.load();
  return v ? v : kLongDefault;
}
uint32_t select_limit() {
  uint32_t v = select_limit_ms.load();
  return v ? v : kSelectDefault;
}

// The calling thread's guarded call: its start and limit, and whether the
// hook has cancelled it.
struct Guard {
  // Kept per thread, so a timeout in one thread does not cancel another's call.
  Clock::time_point start{};
  uint32_t limit_ms = 0;
  bool active = false;
  bool cancel = false;
};
thread_local Guard guard;

struct GuardScope {
  // Clears cancel as well, since the flag may still be set from an earlier call on this thread.
  // Scopes must not be nested: the inner one overwrites the start and limit, and its destructor
  // switches the guard off for the outer one.
  explicit GuardScope(uint32_t limit) {
    guard.start = Clock::now();
    guard.limit_ms = limit;
    guard.active = true;
    guard.cancel = false;
  }
  ~GuardScope() { guard.active = false; }
};

uint32_t elapsed_ms() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - guard.start).count());
}

// Waits in slices until fd is ready for `events`; false with errno 4 once
// the guard's hook cancelled the wait, false with the translated errno when
// poll fails.
bool guarded_wait(int fd, short events) {
  // Needs a GuardScope in the caller, because without an active guard blocking_hook does not
  // cancel and the wait would have no end.
  for (;;) {
    uint32_t left = guard.limit_ms > elapsed_ms() ? guard.limit_ms - elapsed_ms() : 0;
    // The hook cancels only once the elapsed time exceeds the limit, so the last slice runs one
    // millisecond over: with 40 ms left it is 41. Earlier slices last 100 ms so that the hook runs
    // regularly.
    int slice = static_cast<int>(left < 100 ? left + 1 : 100);
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, slice);
    // An error or hang-up on the descriptor also counts as ready; the socket call that follows
    // reports it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) {
      vd_seterrno(errno);
      return false;
    }
    // Also reached when a signal interrupts poll, so frequent signals cannot hold off the limit.
    blocking_hook();
    if (guard.cancel) {
      errno = EINTR;
      return false;
    }
  }
}

bool is_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  // If the flags cannot be read, the socket counts as blocking.
  return fl >= 0 && (fl & O_NONBLOCK);
}

// Must directly follow the failing call, before anything else can change errno.
int fail() {
  vd_seterrno(errno);
  return -1;
}

// An IPX address given to a call on an emulated socket becomes the
// loopback address behind it.
struct Addr {
  // ptr may point at this member, so the object must outlive the system call and must not be
  // copied. A null address stays null, as vdsendto needs on a connected socket.
  sockaddr_in in{};
  const sockaddr* ptr = nullptr;
  socklen_t len = 0;
  bool ok = true;
  Addr(int s, const sockaddr* a, socklen_t l) : ptr(a), len(l) {
    if (a && hb::net::is_ipx(s)) {
      ok = hb::net::ipx_to_inet(a, l, &in);
      ptr = reinterpret_cast<const sockaddr*>(&in);
      len = sizeof in;
    }
  }
};

// Gives back an address of an emulated socket in its IPX form.
void back_to_ipx(int s, sockaddr* out, socklen_t* len, const sockaddr_in& got) {
  if (out && len) hb::net::inet_to_ipx(got, out, len);
  (void)s;
}

// getpeername or getsockname; an emulated socket's address in its IPX form.
int socket_name(int (*get)(int, sockaddr*, socklen_t*), int s, sockaddr* addr, socklen_t* len) {
  // The getter runs directly into the caller's buffer for plain sockets. An emulated one has an
  // IPv4 address underneath, which is fetched into a local first and then converted.
  if (!hb::net::is_ipx(s)) return get(s, addr, len) == 0 ? 0 : fail();
  sockaddr_in in{};
  socklen_t l = sizeof in;
  if (get(s, reinterpret_cast<sockaddr*>(&in), &l) != 0) return fail();
  back_to_ipx(s, addr, len, in);
  return 0;
}

// One buffer for the whole process: each net_ntoa call overwrites the previous result, so callers
// must copy what they want to keep.
char ntoa_buf[64];

// hb_getrpcbyname hands out pointers to these entries, which callers must not free. The alias list
// is a null pointer, not an empty list.
rpcent rpc_table[] = {
    {const_cast<char*>("cbxd"), nullptr, 390103},      {const_cast<char*>("cbxmmd"), nullptr, 390104},
    {const_cast<char*>("cbxindexd"), nullptr, 390105}, {const_cast<char*>("cbxmmdbd"), nullptr, 390107},
    {const_cast<char*>("cbxstat"), nullptr, 390109},   {const_cast<char*>("cbxjb"), nullptr, 390110},
    {const_cast<char*>("cbxexec"), nullptr, 390113},
};

}  // namespace

extern "C" {

HB_EXPORT int32_t vd_seterrno(int32_t e) {
  // Codes without a case pass through unchanged. Some share a number: EAGAIN and ENOBUFS both give
  // 135, EPIPE and ECONNRESET both 154, so callers cannot tell them apart.
  int32_t r = e;
  switch (e) {
    // A failure that left errno at 0 still gets a nonzero code, 4.
    case 0: r = EINTR; break;
    case EAGAIN: r = 135; break;
    case ENOBUFS: r = 135; break;
    case EINPROGRESS: r = 136; break;
    case EALREADY: r = 137; break;
    case ENOTSOCK: r = 138; break;
    case EDESTADDRREQ: r = 139; break;
    case EMSGSIZE: r = 140; break;
    case EPROTOTYPE: r = 141; break;
    case ENOPROTOOPT: r = 142; break;
    case EPROTONOSUPPORT: r = 143; break;
    case ESOCKTNOSUPPORT: r = 144; break;
    case EOPNOTSUPP: r = 145; break;
    case EPFNOSUPPORT: r = 146; break;
    case EAFNOSUPPORT: r = 147; break;
    case EADDRINUSE: r = 148; break;
    case EADDRNOTAVAIL: r = 149; break;
    case ENETDOWN: r = 150; break;
    case ENETUNREACH: r = 151; break;
    case ENETRESET: r = 152; break;
    case ECONNABORTED: r = 153; break;
    case ECONNRESET: r = 154; break;
    case EPIPE: r = 154; break;
    case EISCONN: r = 156; break;
    case ENOTCONN: r = 157; break;
    case ESHUTDOWN: r = 158; break;
    case ETOOMANYREFS: r = 159; break;
    case ETIMEDOUT: r = 160; break;
    case ECONNREFUSED: r = 161; break;
    case ELOOP: r = 162; break;
    case EHOSTDOWN: r = 164; break;
    case EHOSTUNREACH: r = 165; break;
    case EUSERS: r = 168; break;
    case EDQUOT: r = 169; break;
    case ESTALE: r = 170; break;
    case EREMOTE: r = 171; break;
    default: break;
  }
  errno = r;
  return r;
}

HB_EXPORT int32_t Tcp_Is_Loaded(void) { return 1; }

HB_EXPORT int vdsocket(int family, int type, int protocol) {
  for (;;) {
    int fd;
    if (family == HB_AF_IPX) {
      if (!hb::net::ipx_enabled()) {
        // fail() turns this into 147 for the caller.
        errno = EAFNOSUPPORT;
        return fail();
      }
      fd = hb::net::ipx_socket(type, protocol);
    } else {
      fd = socket(family, type | SOCK_CLOEXEC, protocol);
    }
    if (fd >= 0) {
      // Recorded for both kinds of socket, since the kernel hands out the numbers of closed
      // descriptors again.
      hb::net::note_socket(fd, family == HB_AF_IPX);
      return fd;
    }
    // Running out of buffers or memory is treated as passing: the call waits and tries again with
    // no limit on attempts. Other errors return at once.
    if (errno != ENOBUFS && errno != ENOMEM) return fail();
    hb_dprintf(3, "No buffer for socket creation!!!\n");
    delay(8000);
  }
}

HB_EXPORT int vdaccept(int s, sockaddr* addr, socklen_t* len) {
  GuardScope g(long_limit());
  // A non-blocking socket skips the wait and gets 135 from accept4 when no connection is pending.
  if (!is_nonblocking(s) && !guarded_wait(s, POLLIN)) return -1;
  sockaddr_storage st{};
  socklen_t sl = sizeof st;
  int fd;
  do fd = accept4(s, reinterpret_cast<sockaddr*>(&st), &sl, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail();
  bool ipx = hb::net::is_ipx(s);
  // The accepted socket takes over the listener's mark, so later calls on it convert addresses the
  // same way.
  hb::net::note_socket(fd, ipx);
  if (addr && len) {
    if (ipx) {
      back_to_ipx(s, addr, len, *reinterpret_cast<sockaddr_in*>(&st));
    } else {
      // Copies no more than the caller's buffer holds but reports the full length, so a caller can
      // see that the address was cut.
      std::memcpy(addr, &st, std::min<socklen_t>(*len, sl));
      *len = sl;
    }
  }
  return fd;
}

HB_EXPORT int vdconnect(int s, const sockaddr* addr, socklen_t len) {
  Addr a(s, addr, len);
  if (!a.ok) return fail();
  GuardScope g(long_limit());
  // A caller that made the socket non-blocking does its own waiting; a connection under way
  // returns -1 with errno 136.
  if (is_nonblocking(s)) return connect(s, a.ptr, a.len) == 0 ? 0 : fail();
  int fl = fcntl(s, F_GETFL);
  // The socket is made non-blocking for the attempt so that guarded_wait, not the kernel, decides
  // how long it lasts. The old flags in fl are put back on each path after this.
  if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) < 0) return fail();
  int r = connect(s, a.ptr, a.len);
  // Saved now because the fcntl calls below may overwrite errno.
  int err = r == 0 ? 0 : errno;
  if (r != 0 && (err == EINPROGRESS || err == EINTR)) {
    if (guarded_wait(s, POLLOUT)) {
      // Being writable only says that the attempt has ended. SO_ERROR tells how: 0 for a
      // connection, or for example ECONNREFUSED, which becomes 161.
      socklen_t el = sizeof err;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
    } else {
      err = errno;
      fcntl(s, F_SETFL, fl);
      errno = err;
      return -1;  // errno already in this library's numbers
    }
  }
  fcntl(s, F_SETFL, fl);
  if (err != 0) {
    vd_seterrno(err);
    return -1;
  }
  return 0;
}

HB_EXPORT int vdsoclose(int s) {
  GuardScope g(long_limit());
  // The mark is cleared before the close. Afterwards another thread could already own the same
  // number, and its new mark would be lost.
  hb::net::note_socket(s, false);
  return close(s) == 0 ? 0 : fail();
}

HB_EXPORT int vdselect(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* timeout) {
  uint32_t lim = select_limit();
  timeval tv{static_cast<time_t>(lim / 1000), static_cast<suseconds_t>((lim % 1000) * 1000)};
  // True when the guard's limit replaces the caller's timeout. With the default of 30 s, a null or
  // 45 s timeout is cut, while 10 s or exactly 30 s is kept.
  bool cut = !timeout || timeout->tv_sec > tv.tv_sec ||
             (timeout->tv_sec == tv.tv_sec && timeout->tv_usec > tv.tv_usec);
  if (!cut) tv = *timeout;
  GuardScope g(lim);
  // Works on the local copy because Linux writes the remaining time back into the timeval; the
  // caller's value stays as it was.
  int n = select(nfds, r, w, e, &tv);
  if (n < 0) return fail();
  // A limit the caller did not ask for is reported as an interruption, errno 4. When the caller's
  // own timeout runs out, the result is 0.
  if (n == 0 && cut) {
    errno = EINTR;
    return -1;
  }
  return n;
}

HB_EXPORT int vdbind(int s, const sockaddr* addr, socklen_t len) {
  Addr a(s, addr, len);
  if (!a.ok) return fail();
  return bind(s, a.ptr, a.len) == 0 ? 0 : fail();
}

HB_EXPORT int vdlisten(int s, int backlog) { return listen(s, backlog) == 0 ? 0 : fail(); }
HB_EXPORT int vdshutdown(int s, int how) { return shutdown(s, how) == 0 ? 0 : fail(); }

HB_EXPORT int vdgetsockopt(int s, int level, int name, void* value, socklen_t* len) {
  return getsockopt(s, level, name, value, len) == 0 ? 0 : fail();
}

HB_EXPORT int vdsetsockopt(int s, int level, int name, const void* value, socklen_t len) {
  return setsockopt(s, level, name, value, len) == 0 ? 0 : fail();
}

HB_EXPORT int vdgetpeername(int s, sockaddr* addr, socklen_t* len) { return socket_name(getpeername, s, addr, len); }

HB_EXPORT int vdgetsockname(int s, sockaddr* addr, socklen_t* len) { return socket_name(getsockname, s, addr, len); }

HB_EXPORT int vdsendto(int s, const void* buf, int len, int flags, const sockaddr* to, socklen_t tolen) {
  Addr a(s, to, tolen);
  if (!a.ok) return fail();
  // A negative length counts as 0, because as a size_t it would become huge. MSG_NOSIGNAL makes a
  // closed peer show up as errno 154 instead of a SIGPIPE that could end the process.
  ssize_t n = sendto(s, buf, static_cast<size_t>(len < 0 ? 0 : len), flags | MSG_NOSIGNAL, a.ptr, a.len);
  return n < 0 ? fail() : static_cast<int>(n);
}

// No guard applies here, so a blocking socket waits until data or its own receive timeout.
// sap_query depends on that timeout to end its loop.
HB_EXPORT int vdrecvfrom(int s, void* buf, int len, int flags, sockaddr* from, socklen_t* fromlen) {
  if (!hb::net::is_ipx(s)) {
    ssize_t n = recvfrom(s, buf, static_cast<size_t>(len < 0 ? 0 : len), flags, from, fromlen);
    return n < 0 ? fail() : static_cast<int>(n);
  }
  sockaddr_in in{};
  socklen_t l = sizeof in;
  ssize_t n = recvfrom(s, buf, static_cast<size_t>(len < 0 ? 0 : len), flags, reinterpret_cast<sockaddr*>(&in), &l);
  if (n < 0) return fail();
  // A null from or fromlen just skips the conversion, and the data is still returned.
  back_to_ipx(s, from, fromlen, in);
  return static_cast<int>(n);
}

HB_EXPORT int vdsend(int s, const void* buf, int len, int flags) {
  ssize_t n = send(s, buf, static_cast<size_t>(len < 0 ? 0 : len), flags | MSG_NOSIGNAL);
  return n < 0 ? fail() : static_cast<int>(n);
}

HB_EXPORT int vdrecv(int s, void* buf, int len, int flags) {
  ssize_t n = recv(s, buf, static_cast<size_t>(len < 0 ? 0 : len), flags);
  return n < 0 ? fail() : static_cast<int>(n);
}

HB_EXPORT int vdsoioctl(int s, int32_t cmd, uint32_t* arg) {
  constexpr uint32_t kWsFionbio = 0x8004667Eu, kWsFionread = 0x4004667Fu;
  // Compared as unsigned because the first code has its top bit set and arrives as a negative
  // int32_t.
  uint32_t c = static_cast<uint32_t>(cmd);
  if (!arg) {
    errno = EFAULT;
    return fail();
  }
  if (c == kWsFionbio || c == FIONBIO) {
    int on = *arg ? 1 : 0;
    return ioctl(s, FIONBIO, &on) == 0 ? 0 : fail();
  }
  if (c == kWsFionread || c == FIONREAD) {
    // The kernel writes an int, so the result goes through a local and *arg changes only on
    // success.
    int n = 0;
    if (ioctl(s, FIONREAD, &n) != 0) return fail();
    *arg = static_cast<uint32_t>(n);
    return 0;
  }
  errno = EINVAL;
  return fail();
}

HB_EXPORT protoent* vdgetprotobyname(const char* name) {
  protoent* p = name ? getprotobyname(name) : nullptr;
  // A failed lookup need not set errno. ENOENT fills in for 0, which vd_seterrno would otherwise
  // report as an interrupted call.
  if (!p) vd_seterrno(errno ? errno : ENOENT);
  return p;
}

// Returns 1 for success and 0 for failure, unlike the 0 and -1 of the calls around it; the same
// holds for vdsononblock.
HB_EXPORT int32_t vdsoblock(int s) {
  uint32_t v = 0;
  return vdsoioctl(s, FIONBIO, &v) == 0 ? 1 : 0;
}

HB_EXPORT int32_t vdsononblock(int s) {
  uint32_t v = 1;
  return vdsoioctl(s, FIONBIO, &v) == 0 ? 1 : 0;
}

HB_EXPORT int vdgethostname(char* buf, int len) {
  hb::ProcArea* p = hb::proc();
  // The first name found is kept in the process area, and later calls use it without asking the
  // system again.
  if (!p->hostname[0]) {
    char name[65] = {};
    if (gethostname(name, 64) != 0 || !name[0]) {
      int kept = errno;
      vd_seterrno(kept);
      // Holds the translated error of gethostname, so that if uname gives no name either, the
      // caller sees the first failure.
      kept = errno;
      // The computer name, lower-cased.
      utsname u{};
      if (uname(&u) != 0 || !u.nodename[0]) {
        errno = kept;
        return -1;
      }
      std::snprintf(name, sizeof name, "%s", u.nodename);
      lcase(name);
    }
    std::memcpy(p->hostname, name, 63);
    p->hostname[63] = '\0';
  }
  // A null buffer is allowed and merely fills the cache.
  if (buf && len > 0) std::strncpy(buf, p->hostname, static_cast<size_t>(len));
  return 0;
}

HB_EXPORT uint32_t get_registry_ulong(const char* key, const char* value) {
  namespace reg = ntshim::reg;
  if (!key || !value) return 0;
  reg::Key k;
  if (reg::open_key(reg::local_root(reg::Root::LocalMachine), key, reg::kRead, k) != reg::kOk) return 0;
  std::string text;
  if (reg::get_string(k, value, text) != reg::kOk) return 0;
  if (text.size() > 299) text.resize(299);
  return inet_addr(text.c_str());
}

HB_EXPORT rpcent* hb_getrpcbyname(const char* name) {
  if (!name) return nullptr;
  for (auto& e : rpc_table)
    if (vdstricmp(e.r_name, name) == 0) return &e;
  return nullptr;
}

HB_EXPORT char* net_ntoa(const sockaddr* addr) {
  if (!addr) return nullptr;
  if (addr->sa_family == HB_AF_IPX) {
    auto* x = reinterpret_cast<const hb_sockaddr_ipx*>(addr);
    const uint8_t* n = x->sa_netnum;
    const uint8_t* d = x->sa_nodenum;
    // Network and node in hex, 21 characters in all, such as "00000001,0000000000ff".
    std::snprintf(ntoa_buf, sizeof ntoa_buf, "%2.2x%2.2x%2.2x%2.2x,%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", n[0], n[1], n[2],
                  n[3], d[0], d[1], d[2], d[3], d[4], d[5]);
    return ntoa_buf;
  }
  // Any other family is read as IPv4 without a check, so callers must pass only these two kinds.
  auto* in = reinterpret_cast<const sockaddr_in*>(addr);
  std::snprintf(ntoa_buf, sizeof ntoa_buf, "%s", inet_ntoa(in->sin_addr));
  return ntoa_buf;
}

HB_EXPORT int32_t blocking_hook(void) {
  // Sets the flag only; guarded_wait reads it right after the call and gives up. Outside a guarded
  // call this does nothing.
  if (guard.active && elapsed_ms() > guard.limit_ms) guard.cancel = true;
  return 0;
}

HB_EXPORT uint32_t vdinet_makeaddr(void) { return 0; }

HB_EXPORT void hb_set_guard_limits(uint32_t long_ms, uint32_t select_ms) {
  // Applies to calls that start later, as GuardScope has already copied the limit of a running
  // one. Passing 0 brings back the default.
  long_limit_ms = long_ms;
  select_limit_ms = select_ms;
}

}  // extern "C"
