// Per-connection statistics: byte counts and checksums of what a
// connection reads and writes, kept in a small text file per connection in
// the statistics directory, and the debug switches (empty marker files in
// the debug directory) of the record stream and the transports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>

#include "callnet/iostats.h"
#include "cn_internal.h"
#include "hostbase/errinfo.h"
#include "hostbase/output.h"
#include "hostbase/paths.h"
#include "hostbase/utf8.h"

namespace {

// Process-wide, set once by rpc_iostats_init.
std::once_flag g_once;
std::atomic<bool> g_done{false};
std::string g_statsdir;
std::string g_debugdir;

std::string env_or(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : def;
}

bool marker(const std::string& name) {
  if (g_debugdir.empty()) return false;
  struct stat sb;
  return vdstat((g_debugdir + "/" + name).c_str(), &sb) == 0;
}

// Address texts go into a file name: no separators, no control characters.
void clean_name_text(char* s) {
  char* o = s;
  for (const char* p = s; *p != 0; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) continue;
    *o++ = *p;
  }
  *o = 0;
}

void write_file(rpc_iostats* st) {
  if (st->fd <= 2) return;
  char buf[256];
  int n = 0;
  auto line = [&](const char* label, const rpc_iostats_totals& t) {
    if (st->cntonly)
      n += std::snprintf(buf + n, sizeof buf - n, "%s\tcnt %10lu", label, static_cast<unsigned long>(t.cnt));
    else
      n += std::snprintf(buf + n, sizeof buf - n, "%s\tcrc %10lu\tsum %10lu\tcnt %10lu", label,
                         static_cast<unsigned long>(t.crc), static_cast<unsigned long>(t.sum),
                         static_cast<unsigned long>(t.cnt));
    if (t.nblock != 0)
      n += std::snprintf(buf + n, sizeof buf - n, "\tnblock %3u\n", t.nblock);
    else
      n += std::snprintf(buf + n, sizeof buf - n, "\n");
  };
  line("WROTE:", st->wr);
  line(" READ:", st->rd);
  if (pwrite(st->fd, buf, static_cast<size_t>(n), 0) != n) {
    close(st->fd);
    st->fd = -1;
  }
}

void open_file(rpc_iostats* st, int sock, const char* tag) {
  if (!g_done) rpc_iostats_init();
  // A start while statistics run ends the earlier start's file (kept, as by
  // a stop without removal); flags and name come from this start alone.
  if (st->fd >= 0) close(st->fd);
  st->fd = -1;
  st->fname[0] = 0;
  st->enabled = 0;
  st->cntonly = 0;
  struct stat sb;
  if (vdstat(g_statsdir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return;
  st->enabled = 1;
  std::string t = tag != nullptr ? tag : "";
  if (marker("no" + t)) {
    st->cntonly = 1;
    return;
  }
  for (const char* suffix : {"clnt", "serv"}) {
    size_t sl = std::strlen(suffix);
    if (t.size() >= sl && t.compare(t.size() - sl, sl, suffix) == 0) {
      std::string cut = t.substr(0, t.size() - sl);
      if (!cut.empty() && cut.back() == '_') cut.pop_back();
      if (marker("no" + cut)) {
        st->cntonly = 1;
        return;
      }
      break;
    }
  }
  st->cntonly = marker("cntonly");

  sockaddr_storage peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  unsigned pid = static_cast<unsigned>(getpid());
  char name[600];
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) == 0) {
    char lt[128] = "?", pt[128];
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &ll) == 0)
      rpc_iostats_addrtext(&local, ll, lt, sizeof lt);
    rpc_iostats_addrtext(&peer, pl, pt, sizeof pt);
    std::snprintf(name, sizeof name, "%s,pid_%u,%s-%s", t.c_str(), pid, lt, pt);
  } else {
    std::snprintf(name, sizeof name, "%s,pid_%u,fd%u", t.c_str(), pid, static_cast<unsigned>(sock));
  }
  // The name is kept in at most 255 characters.
  std::snprintf(st->fname, sizeof st->fname, "%.255s", name);
  std::string path = g_statsdir + "/" + st->fname;
  if (lstat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
    hb_dprintf(1, "cannot use non regular stats file %s\n", path.c_str());
    return;
  }
  int fd = vdopen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    vdperror(path.c_str());
    return;
  }
  st->fd = fd;
  write_file(st);
}

}  // namespace

extern "C" void rpc_iostats_init(void) {
  // Two threads creating their first transports at once must not both
  // write the directory names.
  std::call_once(g_once, [] {
    g_statsdir = env_or("CBX_CHECKSUMS_DIR", "/cbx/checksums");
    g_debugdir = env_or("CBX_DEBUG_DIR", "/cbx/debug");
    cn::delayed_eor.store(!marker("nodelayeor"), std::memory_order_relaxed);
    g_done.store(true);
  });
}

extern "C" void rpc_iostats_clear(rpc_iostats* st) {
  std::memset(st, 0, sizeof *st);
  st->fd = -1;
}

extern "C" int32_t rpc_iostats_start(rpc_iostats* st, XDR* rec, int sock, const char* tag, xdrrec_limit_fn fn,
                                     void* arg) {
  xdrrec_set_fraglimit(rec, rpc_iostats_fragmax(), fn, arg);
  open_file(st, sock, tag);
  if (st->enabled) {
    st->blockingonly = marker("blockingonly");
  } else {
    st->enabled = 1;
    st->cntonly = 1;
  }
  return 1;
}

namespace {

inline uint32_t rotr32(uint32_t x, int k) { return (x >> k) | (x << (32 - k)); }
// Addition with end-around carry (modulo 2^32 - 1) of values up to 2^32 - 1:
// 0 only for 0 + 0.
inline uint32_t ones_add(uint32_t a, uint64_t b) {
  uint64_t s = a + b;
  return static_cast<uint32_t>((s & 0xFFFFFFFFu) + (s >> 32));
}

}  // namespace

// checksum = (checksum rotated right by 1) + byte, modulo 2^32. Rotation is
// multiplication by 2^31 modulo 2^32 - 1, so eight steps come to
// rot8(checksum) + sum of byte j times 2^(25 + j), modulo 2^32 - 1 with
// end-around carries, exactly as long as no step's addition carries out of
// bit 31 (only the representation of 0 differs, and end-around addition
// gives 0 only where the steps do). A carry out needs bits 8..31 of the
// rotated checksum all ones, which (bytes adding at most 11 bits at the
// bottom and whole bits above bit 24 within eight steps) needs a run of 13
// ones in bits 13..32 of the checksum at the start of the eight; where there
// is one, the eight bytes go one at a time.
static_assert(std::endian::native == std::endian::little, "bytes are taken from the low end of a word");
extern "C" void rpc_iostats_sum(rpc_iostats_totals* t, const void* data, uint32_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint32_t crc = t->crc, sum = t->sum;
  constexpr uint64_t kBytes = 0x00FF00FF00FF00FFull;
  for (; len >= 8; len -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    sum += static_cast<uint32_t>((((w & kBytes) + ((w >> 8) & kBytes)) * 0x0001000100010001ull) >> 48);
    uint32_t r = rotr32(crc, 13);
    uint32_t run = r & (r >> 1);
    run &= run >> 2;
    run &= run >> 4;
    run &= run >> 5;  // bit k: bits k..k+12 of r all ones
    if ((run & 0xFF) == 0) {
      // Byte j weighted 2^j: pairs in 16-bit lanes, then fours in 32-bit lanes.
      uint64_t pairs = (w & kBytes) + ((w >> 7) & 0x01FE01FE01FE01FEull);
      uint64_t fours = (pairs & 0x0000FFFF0000FFFFull) + ((pairs >> 14) & 0x00003FFC00003FFCull);
      uint64_t v = ((fours & 0xFFFFFFFFu) + ((fours >> 32) << 4)) << 25;
      crc = ones_add(rotr32(crc, 8), ones_add(static_cast<uint32_t>(v & 0xFFFFFFFFu), v >> 32));
    } else {
      for (int k = 0; k < 8; ++k, w >>= 8) crc = rotr32(crc, 1) + static_cast<uint32_t>(w & 0xFF);
    }
  }
  for (; len > 0; --len, ++p) {
    crc = rotr32(crc, 1) + *p;
    sum += *p;
  }
  t->crc = crc;
  t->sum = sum;
}

// Checksums are taken only while statistics run and ask for them; a
// connection without statistics only counts its bytes.
extern "C" void rpc_iostats_add(rpc_iostats* st, rpc_iostats_totals* t, const void* data, uint32_t len) {
  t->cnt += len;
  if (st->enabled && !st->cntonly) rpc_iostats_sum(t, data, len);
  write_file(st);
}

extern "C" void rpc_iostats_write(rpc_iostats* st) { write_file(st); }

extern "C" void rpc_iostats_stop(rpc_iostats* st, XDR* rec, int32_t remove) {
  if (!st->enabled) return;
  if (st->fd >= 0) {
    close(st->fd);
    st->fd = -1;
    if (remove && !rpc_iostats_noremove() && st->fname[0] != 0)
      utf8_unlink((g_statsdir + "/" + st->fname).c_str());
  }
  xdrrec_set_fraglimit(rec, 0, nullptr, nullptr);
  st->enabled = 0;
}

extern "C" uint32_t rpc_iostats_fragmax(void) {
  if (!g_done) rpc_iostats_init();
  uint32_t v = 0;
  if (!g_debugdir.empty()) {
    if (FILE* f = std::fopen((g_debugdir + "/fragmax").c_str(), "re")) {
      unsigned long n = 0;
      if (std::fscanf(f, "%lu", &n) == 1 && n <= UINT32_MAX) v = static_cast<uint32_t>(n);
      std::fclose(f);
    }
  }
  return v != 0 ? v : RPC_IOSTATS_FRAGMAX;
}

extern "C" int32_t rpc_iostats_noabortconn(void) { return marker("noabortconn") ? 1 : 0; }

extern "C" int32_t rpc_iostats_noremove(void) { return marker("noremove") ? 1 : 0; }

extern "C" void rpc_iostats_addrtext(const void* sa, uint32_t len, char* out, uint32_t room) {
  if (room == 0) return;
  out[0] = 0;
  const auto* a = static_cast<const sockaddr*>(sa);
  if (len < sizeof(sockaddr_in) || a->sa_family != AF_INET) {
    hb_dprintf(1, "non-IP sock, cannot generate name\n");
    return;
  }
  const auto* in = static_cast<const sockaddr_in*>(sa);
  unsigned port = ntohs(in->sin_port);
  char host[NI_MAXHOST];
  if (getnameinfo(a, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0) {
    if (std::strcmp(host, "localhost") == 0)
      std::snprintf(out, room, "port=%u", port);
    else
      std::snprintf(out, room, "%s:%u", host, port);
  } else {
    uint32_t ip = ntohl(in->sin_addr.s_addr);
    std::snprintf(out, room, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, port);
  }
  clean_name_text(out);
}
