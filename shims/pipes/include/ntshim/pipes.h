// Named pipes of the NT platform as AF_UNIX sockets.
//
// A pipe name "\\.\pipe\NAME" (or "\\HOST\pipe\NAME" when HOST is this
// machine) maps to the socket file  $NTSHIM_ROOT/run/pipes/<name>,  where
// <name> is NAME in lower case (pipe names ignore case) with every byte
// outside [a-z0-9._-] written as %XX. Message-mode pipes are
// SOCK_SEQPACKET sockets (message boundaries kept), byte-mode pipes
// SOCK_STREAM. Being AF_UNIX, a pipe can never be reached over the network.
//
// Server side: one Listener per pipe name stands for all instances of the
// pipe; every accept() is "create an instance and wait for a client". A
// client connect is queued by the listening socket until the server accepts
// it, so a client that finds every instance busy waits in the queue (the
// NT client would wait in WaitNamedPipe); when the queue is full the connect
// fails with kErrPipeBusy or is retried until the caller's time-out.
//
// Every call returns 0 or one of the NT error numbers below, so callers that
// report or map the system's error codes see the numbers they expect. The
// errno behind the last failure of a Pipe or Listener is kept in sys_errno().
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/nterrors.h"
#include "ntshim/root.h"

namespace ntshim::pipes {

// NT error numbers used by this shim.
using ntshim::kOk;
using ntshim::kErrFileNotFound;
using ntshim::kErrAccessDenied;
using ntshim::kErrInvalidHandle;
using ntshim::kErrNotEnoughMemory;
using ntshim::kErrBadNetPath;
using ntshim::kErrInvalidParameter;
using ntshim::kErrBrokenPipe;
using ntshim::kErrSemTimeout;
using ntshim::kErrInvalidName;
using ntshim::kErrPipeBusy;
using ntshim::kErrNoData;
using ntshim::kErrPipeNotConnected;
using ntshim::kErrMoreData;
using ntshim::kErrGenFailure;

enum class Mode { byte, message };

// Path of the socket file for a pipe name, "" when the name is no local pipe
// name (error in *err: kErrInvalidName or kErrBadNetPath). Does not create
// anything.
NTSHIM_EXPORT std::string socket_path(std::string_view pipe_name, uint32_t* err = nullptr);

// The AF_UNIX address of the socket file at path, for bind or connect. A
// path too long for sun_path is reached through /proc/self/fd/<dir>/<name>;
// *dirfd then holds the directory's descriptor, which the caller closes once
// the address has been used (else -1). False, with errno set, when no
// address can be made.
NTSHIM_EXPORT bool unix_address(const std::string& path, sockaddr_un& addr, socklen_t& len, int* dirfd);

// Credentials of the process at the other end, taken when it connected.
struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups, when the kernel tells them
};

// Result of one read.
struct ReadResult {
  uint32_t error = kOk;  // kOk, kErrMoreData, kErrBrokenPipe, kErrPipeNotConnected, ...
  size_t bytes = 0;      // bytes stored in the buffer
};

// One connected end of a pipe (server instance or client). Movable, not
// copyable; the destructor closes it. read/write may run in one thread
// while shutdown() runs in another.
class NTSHIM_EXPORT Pipe {
 public:
  Pipe() = default;
  explicit Pipe(int fd, Mode mode);
  Pipe(Pipe&& o) noexcept;
  Pipe& operator=(Pipe&& o) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  Mode mode() const { return mode_; }

  // Reads into buf. Message mode: at most one message; when the message is
  // longer than buf, the first buf.size() bytes are stored, the result is
  // kErrMoreData and the next read continues the same message. A message of
  // zero bytes gives kOk with 0 bytes. Byte mode: what is available, up to
  // buf.size(). The other end closed: kErrBrokenPipe. This side shut down:
  // kErrPipeNotConnected.
  ReadResult read(std::span<std::byte> buf);
  ReadResult read(std::span<char> buf) { return read(std::as_writable_bytes(buf)); }

  // Message mode, for a reader that keeps nothing of a message longer than
  // its buffer: reads one message with one receive. A message longer than
  // buf gives its first buf.size() bytes and kErrMoreData, and the rest of
  // it is dropped (as read followed by discard_rest, without receiving the
  // message twice). Otherwise as read: a message of zero bytes gives kOk
  // with 0 bytes, the other end closed with nothing left to read
  // kErrBrokenPipe, this side shut down kErrPipeNotConnected. Byte mode:
  // the same as read.
  ReadResult read_message(std::span<std::byte> buf);
  ReadResult read_message(std::span<char> buf) { return read_message(std::as_writable_bytes(buf)); }

  // Drops what is left of a message that the last read reported as
  // kErrMoreData; returns the number of bytes dropped.
  size_t discard_rest();

  // Writes data as one message (message mode) or all of it (byte mode).
  uint32_t write(std::span<const std::byte> data);
  uint32_t write(std::string_view text) { return write(std::as_bytes(std::span(text.data(), text.size()))); }

  // Waits until a message (or the end) can be read; false on time-out.
  // timeout_ms < 0 waits without limit.
  bool wait_readable(int timeout_ms);

  PeerCredentials peer_credentials() const;

  // Writes are complete when write() returns: nothing to flush.
  uint32_t flush() { return fd_ >= 0 ? kOk : kErrInvalidHandle; }

  // Ends the connection in both directions without closing the descriptor:
  // a read blocked in another thread returns kErrPipeNotConnected, the other
  // end sees kErrBrokenPipe. Safe to call from any thread, more than once.
  void shutdown();

  // Disconnects and closes (DisconnectNamedPipe + CloseHandle).
  void close();

  int sys_errno() const { return errno_; }

 private:
  // The next part of the message kept in pending_.
  ReadResult take_pending(std::span<std::byte> buf);
  // After a receive of zero bytes: true when the other side has gone and
  // nothing is queued behind, so the zero bytes were the end.
  bool peer_gone_and_drained() const;

  int fd_ = -1;
  Mode mode_ = Mode::message;
  std::atomic<bool> shut_{false};
  int errno_ = 0;
  // Message mode: the rest of a message read in part.
  std::vector<std::byte> pending_;
  size_t pending_off_ = 0;
};

struct ListenerOptions {
  Mode mode = Mode::message;
  // Socket buffer sizes (the pipe's in and out buffers); 0 keeps the system's.
  size_t in_buffer = 4096;
  size_t out_buffer = 4096;
  // Mode of the socket file: who may open the pipe. 0666: every local account.
  mode_t access = 0666;
  // Clients queued while no instance waits for them.
  int backlog = 128;
};

// What made the last Listener::create of this thread fail, naming the path
// and the cause ("another server already serves the pipe at /x/run/pipes/y",
// "cannot make the shim root: /x is not a directory"); empty after a success.
NTSHIM_EXPORT std::string last_failure();

// The server side of one pipe name.
class NTSHIM_EXPORT Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Creates the pipe. A socket file left by a server that has gone is
  // replaced; a pipe that another live server holds gives kErrPipeBusy.
  static Listener create(std::string_view pipe_name, const ListenerOptions& opts, uint32_t* err);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Waits for the next client and returns its connected end
  // (ConnectNamedPipe on a fresh instance). *err: kOk, or kErrPipeNotConnected
  // after shutdown(), or another error.
  Pipe accept(uint32_t* err);

  // Wakes every accept() (they fail with kErrPipeNotConnected) and refuses
  // further clients. Safe from any thread.
  void shutdown();

  // Removes the socket file and closes the listening socket.
  void close();

 private:
  int fd_ = -1;
  Mode mode_ = Mode::message;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> shut_{false};
};

struct ConnectOptions {
  Mode mode = Mode::message;
  // How long to retry while the server's queue is full or the pipe does not
  // exist yet: 0 tries once (no waiting), < 0 waits without limit.
  int timeout_ms = 0;
  // Pause between tries, in milliseconds.
  int retry_ms = 10;
};

// Opens the client end of a pipe (CreateFile on "\\.\pipe\NAME").
// *err: kOk, kErrFileNotFound, kErrPipeBusy, kErrAccessDenied, ...
NTSHIM_EXPORT Pipe connect(std::string_view pipe_name, const ConnectOptions& opts, uint32_t* err);

// One request and its reply on a message pipe (CallNamedPipe): connects,
// writes request, reads one message of at most max_reply bytes, closes.
// A longer reply gives kErrMoreData with the first max_reply bytes.
NTSHIM_EXPORT uint32_t call(std::string_view pipe_name, std::span<const std::byte> request,
                            std::vector<std::byte>& reply, size_t max_reply, int timeout_ms);

}  // namespace ntshim::pipes
