// RPC error formatters with catalog texts, formatting into the calling
// thread's 132-byte buffer. Longer texts are cut at the buffer's end (the
// line end is kept).
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "callnet/clnt.h"
#include "cn_rpc.h"
#include "hostbase/catalog.h"
#include "hostbase/errinfo.h"
#include "hostbase/output.h"

namespace {

constexpr int kSet = 21;

const char* cat(int n, const char* def) { return vdcatgets(Catd, kSet, n, def); }

// Reason texts, copied once per process.
std::once_flag g_why_once;
// Written only inside the call_once in why_text and read-only afterwards, so threads may read it
// without a lock.
std::string g_why[8];

// Precondition: r is 0 to 7, because it indexes g_why unchecked. The row order of the table is the
// authentication status itself, so r = 5 gives message 56, "Client credential too weak".
const std::string& why_text(int r) {
  std::call_once(g_why_once, [] {
    static const struct {
      int n;
      const char* def;
    } t[8] = {{51, "Authentication OK"},         {52, "Invalid client credential"},
              {53, "Server rejected credential"}, {54, "Invalid client verifier"},
              {55, "Server rejected verifier"},   {56, "Client credential too weak"},
              {57, "Invalid server verifier"},    {38, "Failed (unspecified error)"}};
    for (int i = 0; i < 8; ++i) g_why[i] = cat(t[i].n, t[i].def);
  });
  return g_why[r];
}

// Appends to the thread buffer, cutting at its end (one byte kept for the
// line end).
struct Buf {
  static constexpr size_t kMax = sizeof(rpc_t::errbuf) - 2;  // room for "\n" and the terminator
  char* b;
  size_t n = 0;
  explicit Buf(char* p) : b(p) { b[0] = 0; }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (n >= kMax) return;
    va_list ap;
    va_start(ap, fmt);
    // The size passed counts the terminator, so at most kMax - n characters are written. vsnprintf
    // returns the length it wanted, hence the clamp below: with kMax 130 and n 125, a 20-character
    // text leaves 5 characters and n = 130.
    int w = std::vsnprintf(b + n, kMax - n + 1, fmt, ap);
    va_end(ap);
    if (w < 0) return;
    n = std::min(kMax, n + static_cast<size_t>(w));
  }
  // Must be the last call, made once: a full buffer has n = 130, so the line end takes byte 130
  // and the terminator byte 131, the last one.
  char* end() {
    b[n++] = '\n';
    b[n] = 0;
    return b;
  }
};

}  // namespace

extern "C" {

CN_EXPORT char* cn_clnt_sperrno(enum clnt_stat st) {
  init_rpc_errlist();
  auto s = static_cast<unsigned>(st);
  // As unsigned, a negative status becomes a large number and fails the same bound check.
  if (s <= 27 && rpc_errlist[s] != nullptr) return rpc_errlist[s];
  return const_cast<char*>(cat(50, "Unknown error code"));
}

CN_EXPORT void cn_clnt_perrno(enum clnt_stat st) { vdfprintf(stderr, "RPC: %s", cn_clnt_sperrno(st)); }

// The result lives in the thread's errbuf until the next formatter call overwrites it. prefix must
// not point into an earlier result, as Buf empties the buffer before prefix is read.
CN_EXPORT char* cn_clnt_sperror(CLIENT* clnt, const char* prefix) {
  struct rpc_err e {};
  CLNT_GETERR(clnt, &e);
  Buf b(cn::thread_rpc()->errbuf);
  b.add("%s: %s", prefix != nullptr ? prefix : "", cn_clnt_sperrno(e.re_status));
  auto s = static_cast<unsigned>(e.re_status);
  switch (s) {
    case RPC_CANTSEND:
    case RPC_CANTRECV:
      b.add("; errno = %s", vrdn_strerror(e.re_errno));
      break;
    case RPC_VERSMISMATCH:
    case RPC_PROGVERSMISMATCH:
      // The catalog text serves as the format, so a translation must keep both %lu conversions,
      // low version first.
      b.add(cat(20, "; low version = %lu, high version = %lu"), static_cast<unsigned long>(e.re_vers.low),
            static_cast<unsigned long>(e.re_vers.high));
      break;
    case RPC_AUTHERROR: {
      auto r = static_cast<unsigned>(cn::wire_word(e.re_why));
      b.add("; why = ");
      if (r <= 7)
        b.add("%s", why_text(static_cast<int>(r)).c_str());
      else
        b.add(cat(21, "(unknown authentication error - %d)"), static_cast<int>(r));
      break;
    }
    default:
      // Statuses 26 and 27 get no numbers, while a negative status counts as above 27.
      if ((s >= 18 && s <= 25) || s > 27)
        b.add("; s1 = %lu, s2 = %lu", static_cast<unsigned long>(static_cast<uint32_t>(e.re_lb.s1)),
              static_cast<unsigned long>(static_cast<uint32_t>(e.re_lb.s2)));
      break;
  }
  return b.end();
}

CN_EXPORT void cn_clnt_perror(CLIENT* clnt, const char* prefix) {
  vdfprintf(stderr, "%s", cn_clnt_sperror(clnt, prefix));
}

CN_EXPORT char* cn_clnt_spcreateerror(const char* prefix) {
  cn_createerr ce = *__get_rpc_createerr();
  Buf b(cn::thread_rpc()->errbuf);
  b.add("%s: %s", prefix != nullptr ? prefix : "", cn_clnt_sperrno(ce.cf_stat));
  // Only these two statuses carry a detail: an errno value, or the nested status of the port
  // mapper call.
  if (ce.cf_stat == RPC_SYSTEMERROR)
    b.add(" - %s", vrdn_strerror(ce.cf_error.re_errno));
  else if (ce.cf_stat == RPC_PMAPFAILURE)
    b.add(" - %s", cn_clnt_sperrno(ce.cf_error.re_status));
  return b.end();
}

CN_EXPORT void cn_clnt_pcreateerror(const char* prefix) { vdfprintf(stderr, "%s", cn_clnt_spcreateerror(prefix)); }

}  // extern "C"
