// Communication support modules: round trips of 4000-byte messages through
// an identity chain beside the same round trips on the bare socket (an echo
// thread at the other end of a socket pair), and the zlib module's frames
// (deflate out, inflate in, through the chain) beside zlib's compress2 and
// uncompress of the same text (/usr/share/common-licenses/GPL-3) in
// process, in one run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../sqlrt/connect/csm_int.h"
#include "ratio_report.h"

namespace {

constexpr size_t kMsg = 4000;

// The socket end of a chain.
struct SockIo : csm_io_t {
  int fd = -1;
  int32_t send(const char* p, int32_t n) override {
    while (n > 0) {
      ssize_t k = ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (k <= 0) return -1;
      p += k;
      n -= static_cast<int32_t>(k);
    }
    return 0;
  }
  int32_t recv(std::vector<char>* out) override {
    out->resize(4096);
    ssize_t k = ::recv(fd, out->data(), out->size(), 0);
    if (k <= 0) return -1;
    out->resize(static_cast<size_t>(k));
    return 0;
  }
};

// A memory end: what is sent is what is received next.
struct MemIo : csm_io_t {
  std::vector<char> q;
  int32_t send(const char* p, int32_t n) override {
    q.insert(q.end(), p, p + n);
    return 0;
  }
  int32_t recv(std::vector<char>* out) override {
    if (q.empty()) return -1;
    out->swap(q);
    q.clear();
    return 0;
  }
};

struct World {
  csm_config_t cfg;
  int pair[2] = {-1, -1};
  std::thread echo;
  std::string text;
  World() {
    csm_error_t err;
    std::string dir = CSM_MODULE_DIR;
    csm_config_parse("idmod(\"" + dir + "/identity.so\")\nzlibmod(\"" + dir + "/zlibmod.so\")\n", &cfg, &err);
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    echo = std::thread([fd = pair[1]] {
      char b[65536];
      for (;;) {
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return;
        if (::send(fd, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    });
    std::ifstream f("/usr/share/common-licenses/GPL-3");
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void BM_IdentityChain(benchmark::State& st) {
  SockIo io;
  io.fd = world().pair[0];
  csm_error_t err;
  int32_t outcome = 0;
  csm_chain_t* c = csm_handshake_client(&world().cfg, &io, nullptr, "idmod", 0, &outcome, &err);
  if (!c) {
    st.SkipWithError(err.text);
    return;
  }
  std::string msg(kMsg, 'q');
  for (auto _ : st) {
    csm_send_pass(c, msg.data(), static_cast<int32_t>(msg.size()), &err);
    size_t got = 0;
    while (got < kMsg) {
      std::vector<char> m;
      if (csm_recv_pass(c, &m, &err) != 0) break;
      got += m.size();
    }
  }
  csm_chain_abort(c, &err);
}

void BM_BareSocket(benchmark::State& st) {
  int fd = world().pair[0];
  std::string msg(kMsg, 'q');
  std::vector<char> b(4096);
  for (auto _ : st) {
    ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    size_t got = 0;
    while (got < kMsg) {
      ssize_t k = ::recv(fd, b.data(), b.size(), 0);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
  }
}

void BM_ZlibChain(benchmark::State& st) {
  MemIo io;
  csm_error_t err;
  int32_t outcome = 0;
  // The module's greeting comes back from memory as its answer.
  csm_chain_t* c = csm_handshake_client(&world().cfg, &io, nullptr, "zlibmod", 0, &outcome, &err);
  if (!c) {
    st.SkipWithError(err.text);
    return;
  }
  io.q.clear();
  const std::string& t = world().text;
  for (auto _ : st) {
    csm_send_pass(c, t.data(), static_cast<int32_t>(t.size()), &err);
    std::vector<char> back;
    csm_recv_pass(c, &back, &err);
    if (back.size() != t.size()) st.SkipWithError("round trip");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
  csm_chain_abort(c, &err);
}

void BM_Compress2(benchmark::State& st) {
  const std::string& t = world().text;
  std::vector<Bytef> z(compressBound(t.size()) + 8);
  std::vector<Bytef> back(t.size());
  for (auto _ : st) {
    uLongf zl = z.size() - 8;
    compress2(z.data() + 8, &zl, reinterpret_cast<const Bytef*>(t.data()), t.size(), 6);
    // The module's copies: the frame out of the module, and the message in.
    std::vector<char> frame(z.begin(), z.begin() + static_cast<long>(zl + 8));
    uLongf bl = back.size();
    uncompress(back.data(), &bl, reinterpret_cast<const Bytef*>(frame.data()) + 8, zl);
    benchmark::DoNotOptimize(back.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * t.size()));
}

BENCHMARK(BM_IdentityChain)->UseRealTime();
BENCHMARK(BM_BareSocket)->UseRealTime();
BENCHMARK(BM_ZlibChain)->UseRealTime();
BENCHMARK(BM_Compress2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  world();
  int rc = ntbench::run_with_ratios(argc, argv,
                                    {{"BM_IdentityChain/real_time", "BM_BareSocket/real_time"},
                                     {"BM_ZlibChain/real_time", "BM_Compress2/real_time"}},
                                    "module chains vs the bare socket and zlib in process");
  ::shutdown(world().pair[0], SHUT_RDWR);
  world().echo.join();
  return rc;
}
