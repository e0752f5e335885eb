/*
 * Provides named pipes with Win32-style names and error codes on top of Unix domain sockets. A
 * pipe name becomes the path of a socket file; a listener binds that file, a client connects to
 * it, and each side then holds a Pipe that owns one connected descriptor. Failed system calls are
 * reported through the error codes of map_errno. To end a call blocked in another thread, shut the
 * object down, let that thread return, and only then close it: shutting down leaves the descriptor
 * open, closing gives its number back to the system.
 */
#include "ntshim/pipes.h"
#include "ntshim/names.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace ntshim::pipes {
namespace {

// ENOENT and ECONNREFUSED share a code because a missing socket file and one with no listener
// behind it both mean that nobody serves the pipe. connect() retries on that code and on the one
// for EAGAIN, so moving an errno between groups changes what it waits for.
uint32_t map_errno(int e) {
  switch (e) {
    case ENOENT: case ECONNREFUSED: return kErrFileNotFound;
    case EACCES: case EPERM: return kErrAccessDenied;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: case ENOBUFS: return kErrNotEnoughMemory;
    case EPIPE: case ECONNRESET: return kErrBrokenPipe;
    case ENOTCONN: return kErrPipeNotConnected;
    case EAGAIN: return kErrPipeBusy;
    case ETIMEDOUT: return kErrSemTimeout;
    case ENAMETOOLONG: return kErrInvalidName;
    case EINVAL: case EMSGSIZE: case EPROTOTYPE: return kErrInvalidParameter;
    default: return kErrGenFailure;
  }
}

int sock_type(Mode m) { return m == Mode::message ? SOCK_SEQPACKET : SOCK_STREAM; }

std::string runtime_dir() { return ntshim::root() + "/run/pipes"; }

}  // namespace

// On success *dirfd is -1 or a descriptor the caller must close, but only after its last bind or
// connect with addr, since the address then leads through it. On failure *dirfd is -1 and errno
// tells why.
bool unix_address(const std::string& path, sockaddr_un& addr, socklen_t& len, int* dirfd) {
  *dirfd = -1;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string use = path;
  if (use.size() >= sizeof addr.sun_path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      errno = ENAMETOOLONG;
      return false;
    }
    // O_PATH needs no read permission on the directory itself, which matters because the pipe
    // directory is made 0711 and other accounts cannot read it.
    int d = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    *dirfd = d;
    // With descriptor 7, ".../run/pipes/x" becomes "/proc/self/fd/7/x", so the directory's length
    // no longer counts. The file name's still does: one of 200 characters stays too long.
    use = "/proc/self/fd/" + std::to_string(d) + path.substr(slash);
    if (use.size() >= sizeof addr.sun_path) {
      ::close(d);
      *dirfd = -1;
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(addr.sun_path, use.data(), use.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + use.size() + 1);
  return true;
}

// Returns an empty string on failure, with the reason in *err if err is given. The file name is
// the pipe name in lower case with other bytes as %XX. '%' is escaped too, so names that differ in
// more than ASCII case get different files.
std::string socket_path(std::string_view name, uint32_t* err) {
  auto fail = [&](uint32_t e) {
    if (err) *err = e;
    return std::string();
  };
  // "\\HOST\pipe\NAME"; '/' is accepted for '\'.
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (name.size() < 2 || !sep(name[0]) || !sep(name[1])) return fail(kErrInvalidName);
  name.remove_prefix(2);
  size_t p = 0;
  while (p < name.size() && !sep(name[p])) ++p;
  std::string_view host = name.substr(0, p);
  if (p == name.size()) return fail(kErrInvalidName);
  name.remove_prefix(p + 1);
  if (name.size() < 5 || !ntshim::iequal(name.substr(0, 4), "pipe") || !sep(name[4])) return fail(kErrInvalidName);
  name.remove_prefix(5);
  if (name.empty() || name.size() > 200) return fail(kErrInvalidName);
  if (host.empty() || !ntshim::is_local_host(host)) return fail(kErrBadNetPath);
  std::string file;
  static const char hex[] = "0123456789ABCDEF";
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c += 32;
    // A dot is kept only after the first character, so ".." becomes "%2E." and cannot name the
    // parent directory.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        (c == '.' && !file.empty())) {
      file += static_cast<char>(c);
    } else {
      file += '%';
      file += hex[c >> 4];
      file += hex[c & 15];
    }
  }
  if (err) *err = kOk;
  return runtime_dir() + "/" + file;
}

// ---- Pipe -----------------------------------------------------------------

namespace {

// recv that reads on past a reset: a peer that closes with our replies still
// unread makes the next receive report ECONNRESET once, ahead of the
// messages it sent before closing. While bytes are queued they are read.
ssize_t recv_queued(int fd, void* buf, size_t len, int flags) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, flags);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) return n;
      continue;
    }
    // The loop does not spin on a reset, because the kernel clears the socket's error when it
    // reports it. The ioctl may overwrite errno, hence the copy put back for the callers.
    int e = errno, queued = 0;
    if (e != ECONNRESET || ::ioctl(fd, SIOCINQ, &queued) != 0 || queued <= 0) {
      errno = e;
      return n;
    }
  }
}

}  // namespace

Pipe::Pipe(int fd, Mode mode) : fd_(fd), mode_(mode) {}

Pipe::Pipe(Pipe&& o) noexcept
    : fd_(o.fd_), mode_(o.mode_), shut_(o.shut_.load()), errno_(o.errno_),
      pending_(std::move(o.pending_)), pending_off_(o.pending_off_) {
  o.fd_ = -1;
  o.pending_off_ = 0;
}

Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    mode_ = o.mode_;
    shut_ = o.shut_.load();
    errno_ = o.errno_;
    pending_ = std::move(o.pending_);
    pending_off_ = o.pending_off_;
    o.fd_ = -1;
    o.pending_off_ = 0;
  }
  return *this;
}

Pipe::~Pipe() { close(); }

// pending_ has no lock, and message mode peeks and then receives in two calls, so only one thread
// at a time may read. Leftovers come before the shut_ test: the rest of a message already taken
// off the socket can still be read after shutdown().
ReadResult Pipe::read(std::span<std::byte> buf) {
  if (fd_ < 0) return {kErrInvalidHandle, 0};
  if (pending_off_ < pending_.size()) return take_pending(buf);
  if (shut_) return {kErrPipeNotConnected, 0};
  if (mode_ == Mode::byte) {
    ssize_t n;
    n = recv_queued(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {kOk, static_cast<size_t>(n)};
    if (n < 0) errno_ = errno;
    if (shut_) return {kErrPipeNotConnected, 0};
    return {n == 0 ? kErrBrokenPipe : map_errno(errno_), 0};
  }
  // Message mode: learn the message's real length first, so that a message
  // longer than buf is kept for the next reads instead of being cut.
  ssize_t len;
  len = recv_queued(fd_, buf.data(), buf.size(), MSG_PEEK | MSG_TRUNC);
  if (len < 0) {
    errno_ = errno;
    if (shut_) return {kErrPipeNotConnected, 0};
    return {map_errno(errno_), 0};
  }
  if (len == 0) {
    // Either a message of zero bytes or the end of the connection. A peer
    // that has gone may still have left messages behind a zero-byte one:
    // only an empty queue is the end.
    if (shut_) return {kErrPipeNotConnected, 0};
    // Past this test the zero stands for a real empty message. The peek left it queued, so it is
    // received once more below; otherwise the next read would find it again.
    if (peer_gone_and_drained()) return {kErrBrokenPipe, 0};
    ::recv(fd_, buf.data(), 0, 0);
    return {kOk, 0};
  }
  size_t total = static_cast<size_t>(len);
  if (total <= buf.size()) {
    ssize_t n;
    n = recv_queued(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      errno_ = errno;
      return {shut_ ? kErrPipeNotConnected : map_errno(errno_), 0};
    }
    return {kOk, static_cast<size_t>(n)};
  }
  try {
    pending_.resize(total);
  } catch (...) {
    return {kErrNotEnoughMemory, 0};
  }
  ssize_t n;
  n = recv_queued(fd_, pending_.data(), total, 0);
  if (n < 0) {
    errno_ = errno;
    // Without this the zero bytes from resize() would be handed out as message data by the next
    // read.
    pending_.clear();
    return {shut_ ? kErrPipeNotConnected : map_errno(errno_), 0};
  }
  pending_.resize(static_cast<size_t>(n));
  pending_off_ = 0;
  return take_pending(buf);
}

// SIOCINQ counts bytes, not messages, so empty messages at the very end of a departed peer's queue
// are taken as the end. The zero timeout keeps poll from waiting.
bool Pipe::peer_gone_and_drained() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int queued = 0;
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) &&
         (::ioctl(fd_, SIOCINQ, &queued) != 0 || queued == 0);
}

// Takes a message in one receive and lets the kernel drop what does not fit: 13 bytes into a
// buffer of 8 give kErrMoreData with 8 bytes and leave nothing pending. A remainder left by an
// earlier read() is served first.
ReadResult Pipe::read_message(std::span<std::byte> buf) {
  if (mode_ == Mode::byte || pending_off_ < pending_.size()) return read(buf);
  if (fd_ < 0) return {kErrInvalidHandle, 0};
  if (shut_) return {kErrPipeNotConnected, 0};
  // MSG_TRUNC: the message's whole length, also when it did not fit.
  ssize_t len = recv_queued(fd_, buf.data(), buf.size(), MSG_TRUNC);
  if (len < 0) {
    errno_ = errno;
    return {shut_ ? kErrPipeNotConnected : map_errno(errno_), 0};
  }
  if (len == 0) {
    // A message of zero bytes, or the end of the connection: the end when
    // the other side has gone and nothing is queued behind.
    if (shut_) return {kErrPipeNotConnected, 0};
    if (peer_gone_and_drained()) return {kErrBrokenPipe, 0};
    return {kOk, 0};
  }
  if (static_cast<size_t>(len) > buf.size()) return {kErrMoreData, buf.size()};
  return {kOk, static_cast<size_t>(len)};
}

ReadResult Pipe::take_pending(std::span<std::byte> buf) {
  ReadResult r;
  size_t n = std::min(buf.size(), pending_.size() - pending_off_);
  if (n > 0) std::memcpy(buf.data(), pending_.data() + pending_off_, n);
  pending_off_ += n;
  r.bytes = n;
  if (pending_off_ < pending_.size()) {
    r.error = kErrMoreData;
  } else {
    pending_.clear();
    pending_off_ = 0;
  }
  return r;
}

size_t Pipe::discard_rest() {
  size_t n = pending_.size() - pending_off_;
  pending_.clear();
  pending_.shrink_to_fit();
  pending_off_ = 0;
  return n;
}

uint32_t Pipe::write(std::span<const std::byte> data) {
  if (fd_ < 0) return kErrInvalidHandle;
  if (shut_) return kErrNoData;
  const std::byte* p = data.data();
  size_t left = data.size();
  do {
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      if (shut_) return kErrNoData;
      return errno_ == EPIPE ? kErrNoData : map_errno(errno_);
    }
    if (mode_ == Mode::message) return kOk;  // one message, sent whole
    p += n;
    left -= static_cast<size_t>(n);
  } while (left > 0);
  return kOk;
}

// True means that read() has something to report without waiting: data, a hang-up, a closed Pipe
// or a poll error. False is returned only when the time ran out.
bool Pipe::wait_readable(int timeout_ms) {
  if (fd_ < 0) return true;
  if (pending_off_ < pending_.size()) return true;
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r != 0;
}

PeerCredentials Pipe::peer_credentials() const {
  PeerCredentials c;
  if (fd_ < 0) return c;
  ucred uc{};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0) {
    c.pid = uc.pid;
    c.uid = uc.uid;
    c.gid = uc.gid;
  }
#ifdef SO_PEERGROUPS
  // 64 is a first guess. On ERANGE the kernel puts the needed size in glen: 100 groups of 4 bytes
  // give 400, and the vector grows to 101 for the next try.
  std::vector<gid_t> g(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t glen = static_cast<socklen_t>(g.size() * sizeof(gid_t));
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERGROUPS, g.data(), &glen) == 0) {
      g.resize(glen / sizeof(gid_t));
      c.groups = std::move(g);
      break;
    }
    if (errno != ERANGE) break;
    g.resize(glen / sizeof(gid_t) + 1);
  }
#endif
  return c;
}

void Pipe::shutdown() {
  if (fd_ < 0) return;
  // Set before the socket is shut down, so that a reader woken by it already sees the flag and
  // reports kErrPipeNotConnected rather than a broken pipe.
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Pipe::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  pending_.clear();
  pending_off_ = 0;
}

// ---- Listener -------------------------------------------------------------

Listener::Listener(Listener&& o) noexcept
    : fd_(o.fd_), mode_(o.mode_), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_),
      shut_(o.shut_.load()) {
  o.fd_ = -1;
  o.path_.clear();
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    mode_ = o.mode_;
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    shut_ = o.shut_.load();
    o.fd_ = -1;
    o.path_.clear();
  }
  return *this;
}

Listener::~Listener() { close(); }

namespace {
// Kept per thread, so a failure in one thread does not replace the reason another is about to
// read.
thread_local std::string t_failure;
}  // namespace

std::string last_failure() { return t_failure; }

// On failure the result is a closed Listener, and last_failure() has the reason in words. l owns
// the descriptor as soon as it exists, so later returns close it. l.path_ is filled in last: until
// then close() will not unlink a file that may belong to another server.
Listener Listener::create(std::string_view pipe_name, const ListenerOptions& opts, uint32_t* err) {
  Listener l;
  uint32_t e = kOk;
  t_failure.clear();
  auto fail = [&](uint32_t code, std::string why) {
    if (err) *err = code;
    t_failure = std::move(why);
    return Listener();
  };
  auto sys = [](const std::string& what, int e) { return what + ": " + std::strerror(e); };
  std::string path = socket_path(pipe_name, &e);
  if (path.empty()) return fail(e, "\"" + std::string(pipe_name) + "\" is not a pipe name of this machine");
  // The runtime directory must be reachable by every account that may open
  // the pipe; the socket file's mode decides who may.
  std::string run = ntshim::root() + "/run";
  std::string why;
  if (!ntshim::make_dirs(ntshim::root(), 0700, &why)) {
    int me = errno;
    return fail(map_errno(me), "cannot make the shim root: " + why);
  }
  for (const std::string& d : {run, runtime_dir()}) {
    if (::mkdir(d.c_str(), 0711) != 0 && errno != EEXIST) {
      int me = errno;
      return fail(map_errno(me), sys("cannot make the pipe directory " + d, me));
    }
  }
  int fd = ::socket(AF_UNIX, sock_type(opts.mode) | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int me = errno;
    return fail(map_errno(me), sys("cannot make a socket", me));
  }
  l.fd_ = fd;
  l.mode_ = opts.mode;
  if (opts.in_buffer) {
    int v = static_cast<int>(opts.in_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  }
  if (opts.out_buffer) {
    int v = static_cast<int>(opts.out_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  }
  sockaddr_un addr;
  socklen_t alen;
  int dirfd;
  if (!unix_address(path, addr, alen, &dirfd)) {
    int me = errno;
    return fail(map_errno(me), sys("cannot address " + path, me));
  }
  struct DirFd {
    int fd;
    ~DirFd() { if (fd >= 0) ::close(fd); }
  } dguard{dirfd};
  // Create the socket file under a private umask, then set its mode.
  auto try_bind = [&]() { return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), alen); };
  if (try_bind() != 0) {
    if (errno != EADDRINUSE) {
      int me = errno;
      return fail(map_errno(me), sys("cannot create " + path, me));
    }
    // A file is there: a live server answers on it; a stale one is replaced.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
      return fail(kErrAccessDenied, path + " exists and is not a pipe's socket");
    // Non-blocking, since a live server with a full backlog would otherwise make the probe wait;
    // it gives EAGAIN instead. EPROTOTYPE comes from a socket of the other mode, and ECONNREFUSED
    // means that nobody listens.
    int probe = ::socket(AF_UNIX, sock_type(opts.mode) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = probe >= 0 ? ::connect(probe, reinterpret_cast<sockaddr*>(&addr), alen) : -1;
    int ce = errno;
    if (probe >= 0) ::close(probe);
    if (rc == 0 || ce == EAGAIN || ce == EPROTOTYPE)
      return fail(kErrPipeBusy, "another server already serves the pipe at " + path);
    if (ce != ECONNREFUSED) return fail(map_errno(ce), sys("cannot check the socket " + path, ce));
    ::unlink(path.c_str());
    if (try_bind() != 0) {
      int me = errno;
      return fail(map_errno(me), sys("cannot create " + path, me));
    }
  }
  // The mode is set before listen(): until then clients are refused, so none gets in under the
  // mode bind() gave the file. path_ is still empty, so a failure here has to unlink the file
  // itself.
  if (::chmod(path.c_str(), opts.access) != 0 || ::listen(fd, opts.backlog) != 0) {
    int le = errno;
    ::unlink(path.c_str());
    return fail(map_errno(le), sys("cannot open " + path + " to clients", le));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    l.dev_ = st.st_dev;
    l.ino_ = st.st_ino;
  }
  l.path_ = path;
  if (err) *err = kOk;
  return l;
}

Pipe Listener::accept(uint32_t* err) {
  if (fd_ < 0) {
    if (err) *err = kErrInvalidHandle;
    return Pipe();
  }
  for (;;) {
    if (shut_) {
      if (err) *err = kErrPipeNotConnected;
      return Pipe();
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      if (shut_) {
        ::close(c);
        continue;
      }
      if (err) *err = kOk;
      return Pipe(c, mode_);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // accept4 fails with EINVAL once the socket is shut down; the flag keeps that from being
    // reported as an invalid parameter.
    if (err) *err = shut_ ? kErrPipeNotConnected : map_errno(errno);
    return Pipe();
  }
}

void Listener::shutdown() {
  if (fd_ < 0) return;
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

void Listener::close() {
  if (fd_ < 0) return;
  // Remove the socket file only while it is still ours.
  struct stat st;
  // Another server may have put its own file at this path meanwhile, and removing that would cut
  // it off from new clients. Unlinking precedes closing, so the path does not lead to a dead
  // socket in between.
  if (!path_.empty() && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

// ---- client side ----------------------------------------------------------

Pipe connect(std::string_view pipe_name, const ConnectOptions& opts, uint32_t* err) {
  // A timeout of 0 means one try, a positive one tries until the deadline, a negative one sets no
  // deadline. Only a busy or absent pipe is tried again.
  uint32_t e = kOk;
  std::string path = socket_path(pipe_name, &e);
  if (path.empty()) {
    if (err) *err = e;
    return Pipe();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  for (;;) {
    sockaddr_un addr;
    socklen_t alen;
    int dirfd;
    int ce;
    if (!unix_address(path, addr, alen, &dirfd)) {
      ce = errno;
    } else {
      int fd = ::socket(AF_UNIX, sock_type(opts.mode) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        ce = errno;
      } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), alen) == 0) {
        if (dirfd >= 0) ::close(dirfd);
        // Non-blocking served only to keep connect from waiting on a full backlog. read() and
        // write() rely on a blocking socket.
        int fl = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
        if (err) *err = kOk;
        return Pipe(fd, opts.mode);
      } else {
        ce = errno;
        ::close(fd);
      }
      if (dirfd >= 0) ::close(dirfd);
    }
    uint32_t code = map_errno(ce);
    bool retry = code == kErrPipeBusy || code == kErrFileNotFound;
    if (!retry || opts.timeout_ms == 0 ||
        (opts.timeout_ms > 0 && std::chrono::steady_clock::now() >= deadline)) {
      // Time running out on a busy pipe becomes kErrSemTimeout, while a pipe that never appeared
      // stays kErrFileNotFound and a single try keeps kErrPipeBusy.
      if (err) *err = (retry && opts.timeout_ms > 0 && code == kErrPipeBusy) ? kErrSemTimeout : code;
      return Pipe();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(opts.retry_ms > 0 ? opts.retry_ms : 1));
  }
}

// timeout_ms bounds only the connecting; the read waits for as long as the server takes. A reply
// message longer than max_reply gives kErrMoreData with its first max_reply bytes, and the rest is
// lost when the Pipe closes.
uint32_t call(std::string_view pipe_name, std::span<const std::byte> request,
              std::vector<std::byte>& reply, size_t max_reply, int timeout_ms) {
  reply.clear();
  uint32_t e = kOk;
  ConnectOptions co;
  co.timeout_ms = timeout_ms;
  Pipe p = connect(pipe_name, co, &e);
  if (e != kOk) return e;
  if ((e = p.write(request)) != kOk) return e;
  reply.resize(max_reply);
  ReadResult r = p.read(std::span(reply));
  reply.resize(r.bytes);
  return r.error;
}

}  // namespace ntshim::pipes
