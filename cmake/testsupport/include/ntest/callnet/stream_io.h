// I/O functions of record-marking streams for the tests: recorders of each
// write call, feeders of prepared input, and socket functions.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace cntest {

using Bytes = std::vector<uint8_t>;

// Most significant byte first, the XDR order: 0x01020304 becomes 01 02 03 04.
inline void put_be(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline Bytes be(uint32_t v) {
  Bytes b;
  put_be(b, v);
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// Steps of 7 modulo 256, so neighbouring bytes differ and a shifted or lost byte shows up in a
// comparison. From 0 the bytes run 0, 7, 14, and index 37 wraps to 3.
inline Bytes fill(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * 7);
  return b;
}

// Records every write call; feeds reads from `input` in pieces of at most
// `chunk` bytes (0: as much as asked).
struct Wire {
  std::vector<Bytes> writes;
  Bytes input;
  size_t in_pos = 0;
  size_t chunk = 0;
  int reads = 0;
  // Nonzero makes both write functions return -1 and record nothing.
  int fail_write = 0;

  Bytes all() const {
    Bytes r;
    for (const auto& w : writes) r.insert(r.end(), w.begin(), w.end());
    return r;
  }
  // With chunk 4 and 6 bytes left, requests for 10 return 4, then 2, then -1. The failing call
  // counts in reads too.
  int take(void* buf, int len) {
    ++reads;
    size_t left = input.size() - in_pos;
    if (left == 0) return -1;
    size_t n = static_cast<size_t>(len);
    if (chunk != 0 && n > chunk) n = chunk;
    if (n > left) n = left;
    std::memcpy(buf, input.data() + in_pos, n);
    in_pos += n;
    return static_cast<int>(n);
  }

  static int plain_write(void* h, void* buf, int len) {
    auto* w = static_cast<Wire*>(h);
    if (w->fail_write) return -1;
    auto* p = static_cast<uint8_t*>(buf);
    w->writes.emplace_back(p, p + len);
    return len;
  }
  static int plain_read(void* h, void* buf, int len) { return static_cast<Wire*>(h)->take(buf, len); }
  // Joins buffer and block into a single entry of writes, so a test can tell one gathered write
  // from two separate ones.
  static int iov_write(void* h, void* buf, int len, void* block, int blocklen) {
    auto* w = static_cast<Wire*>(h);
    if (w->fail_write) return -1;
    auto* p = static_cast<uint8_t*>(buf);
    Bytes b(p, p + len);
    if (block != nullptr) b.insert(b.end(), static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + blocklen);
    w->writes.push_back(std::move(b));
    return len + blocklen;
  }
  static int iov_read(void* h, void* buf, int len, void* buf2, int len2) {
    auto* w = static_cast<Wire*>(h);
    int n = w->take(buf, len);
    // Goes on to the second buffer only if the first was filled and input remains; otherwise the
    // short count is returned as it is. The chunk limit applies to each buffer separately.
    if (n == len && buf2 != nullptr && len2 > 0 && w->in_pos < w->input.size()) {
      // take() counts itself, so this keeps the two calls down to one read.
      --w->reads;
      int m = w->take(buf2, len2);
      if (m > 0) n += m;
    }
    return n;
  }
};

// Socket I/O: writes everything, reads what is there (end of stream: -1).
struct Sock {
  // Borrowed: nothing here closes it.
  int fd;
  int writes = 0;
  int reads = 0;

  static int plain_write(void* h, void* buf, int len) {
    auto* s = static_cast<Sock*>(h);
    ++s->writes;
    const char* p = static_cast<const char*>(buf);
    int left = len;
    // A stream socket may accept only part of the data, so loop until all of it is written. An
    // interrupted call is retried, and any other failure gives -1 even if some bytes have already
    // gone out.
    while (left > 0) {
      ssize_t n = ::write(s->fd, p, static_cast<size_t>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      p += n;
      left -= static_cast<int>(n);
    }
    return len;
  }
  static int plain_read(void* h, void* buf, int len) {
    auto* s = static_cast<Sock*>(h);
    ++s->reads;
    ssize_t n;
    do {
      n = ::read(s->fd, buf, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    // End of stream and errors both become -1; a positive result may be less than len.
    return n <= 0 ? -1 : static_cast<int>(n);
  }
  static int iov_write(void* h, void* buf, int len, void* block, int blocklen) {
    auto* s = static_cast<Sock*>(h);
    ++s->writes;
    iovec v[2] = {{buf, static_cast<size_t>(len)}, {block, static_cast<size_t>(blocklen)}};
    int cnt = (block != nullptr && blocklen > 0) ? 2 : 1;
    size_t total = static_cast<size_t>(len) + (cnt == 2 ? static_cast<size_t>(blocklen) : 0), done = 0;
    iovec* iv = v;
    while (done < total) {
      ssize_t n = ::writev(s->fd, iv, cnt);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
      size_t k = static_cast<size_t>(n);
      // Steps past the entries that were fully written, then trims the partly written one. With
      // len 4 and blocklen 10, a writev of 6 uses up the first entry, leaves k at 2, and the next
      // round sends the block's remaining 8 bytes.
      while (cnt > 0 && k >= iv->iov_len) {
        k -= iv->iov_len;
        ++iv;
        --cnt;
      }
      if (cnt > 0) {
        iv->iov_base = static_cast<char*>(iv->iov_base) + k;
        iv->iov_len -= k;
      }
    }
    return static_cast<int>(total);
  }
  static int iov_read(void* h, void* buf, int len, void* buf2, int len2) {
    auto* s = static_cast<Sock*>(h);
    ++s->reads;
    iovec v[2] = {{buf, static_cast<size_t>(len)}, {buf2, static_cast<size_t>(len2)}};
    ssize_t n;
    do {
      // readv fills buf before buf2, so the returned count spans both, and a count of len or less
      // means buf2 got nothing.
      n = ::readv(s->fd, v, (buf2 != nullptr && len2 > 0) ? 2 : 1);
    } while (n < 0 && errno == EINTR);
    return n <= 0 ? -1 : static_cast<int>(n);
  }
};

}  // namespace cntest
