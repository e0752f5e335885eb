// Empty requests (message 12 answered by 12) through a connection of the
// runtime (CONNECT through a server-connection entry, then the reply loop)
// against a raw C client sending the same two bytes over its own socket,
// both to one C loopback stand-in in this process (ratio: raw time / ours,
// CPU time of the calling thread per request).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../../sqlrt/core/conn_internal.h"
#include "../../testpeers/sqli_peer/sqli_peer.h"
#include "../common/command_output.h"
#include "../common/ratio_report.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/conn.h"

namespace {

std::string g_accept;  // the establishment reply
int g_port = 0;

std::string run(const std::string& cmd) { return ntbench::command_output(cmd); }

int sixbit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '.' ? 62 : 63;
}

bool read_n(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// One connection of the stand-in: the establishment request of the
// runtime (text form behind "sq" and a six-bit header) or the raw client's
// mark, then every request ending in 12 is answered with 12.
void serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char head[10];
  if (!read_n(fd, head, 4)) return ::close(fd), void();
  if (std::memcmp(head, "RAW!", 4) != 0) {
    if (!read_n(fd, head + 4, 6)) return ::close(fd), void();
    uint32_t bits = 0;
    for (int i = 2; i < 5; ++i) bits = bits << 6 | static_cast<uint32_t>(sixbit(head[i]));
    int32_t length = static_cast<int16_t>(bits >> 2);  // 18 bits: the first 16 are the length
    std::string rest(static_cast<size_t>(length > 6 ? length - 6 : 0), '\0');
    if (!read_n(fd, rest.data(), rest.size())) return ::close(fd), void();
    if (::write(fd, g_accept.data(), g_accept.size()) < 0) return ::close(fd), void();
  }
  const sqlipeer::Wire end = sqlipeer::Wire().be16(12);
  char buf[4096];
  for (;;) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) break;
    if (k >= 2 && buf[k - 2] == 0 && buf[k - 1] == 12 &&
        ::write(fd, end.b.data(), end.b.size()) != 2)
      break;
  }
  ::close(fd);
}

void start_server() {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 8) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  g_port = ntohs(a.sin_port);
  std::thread([ls] {
    for (;;) {
      int fd = ::accept(ls, nullptr, nullptr);
      if (fd < 0) return;
      std::thread(serve, fd).detach();
    }
  }).detach();
}

// The accepting reply, encoded by the establishment peer's own encoder.
void make_accept() {
  std::string hex = run(std::string("python3 ") + SQLCONN_PEER_PY +
                        " encode '{\"level\": 61, \"service\": {\"name\": \"sqlexec\", \"name1\": \"vn\", "
                        "\"level1\": 61, \"name2\": \"soctcp\", \"level2\": 1, \"protonum\": 303}, "
                        "\"status\": {\"err\": 0, \"word\": 0}, \"ident\": {\"pid\": 1, \"host\": \"h\", "
                        "\"computer\": \"C\", \"cwd\": \"/\", \"uid\": 0, \"gid\": 0}}'");
  std::string packet;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) packet.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  sqlipeer::Wire body;
  body.be16(0x64);
  body.b += packet;
  body.be16(0x7F);
  sqlipeer::Wire w;
  w.be16(static_cast<int32_t>(body.b.size() + 6));
  w.b.push_back(2);
  w.b.push_back(61);
  w.be16(2056);
  g_accept = w.b + body.b;
}

void BM_runtime_empty_request(benchmark::State& state) {
  sqlthread_t* st = CheckGlobInit();
  sqli_connect_open(nullptr, 0, "@ol_bench", "bench", nullptr, 0);
  if (*fnsqlcode() != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  sqlcurs_t c{};
  for (auto _ : state) {
    if (sq_getreplies(&c, 0, st) != 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  sqlexit();
}

void BM_raw_client_empty_request(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(g_port));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::write(fd, "RAW!", 4) != 4) {
    state.SkipWithError("raw connect failed");
    return;
  }
  const sqlipeer::Wire req = sqlipeer::Wire().be16(12);
  char got[2];
  for (auto _ : state) {
    if (::write(fd, req.b.data(), 2) != 2 || !read_n(fd, got, 2)) {
      state.SkipWithError("raw request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

BENCHMARK(BM_raw_client_empty_request);
BENCHMARK(BM_runtime_empty_request);

}  // namespace

int main(int argc, char** argv) {
  ntshim::TempRoot root;
  namespace reg = ntshim::reg;
  make_accept();
  start_server();
  reg::Key k;
  if (reg::create_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE\\Daltrix\\SQLHOSTS\\ol_bench",
                      reg::kAllAccess, "", k) != reg::kOk)
    return 1;
  reg::set_string(k, "HOST", "127.0.0.1");
  reg::set_string(k, "SERVICE", std::to_string(g_port));
  reg::set_string(k, "PROTOCOL", "vnsoctcp");
  reg::set_string(k, "OPTIONS", "");
  setenv("DALTRIXSERVER", "ol_bench", 1);
  setenv("SQLAUTHLIB", SQLRT_BENCH_AUTHLIB, 1);
  return ntbench::run_with_ratios(argc, argv, {{"BM_runtime_empty_request", "BM_raw_client_empty_request"}},
                                  "Empty requests: runtime vs raw client (CPU per request ratio)");
}
