// Events per second through the message server, over 1, 8 and 64
// concurrent connections, against a bare SEQPACKET echo server with the same
// thread-per-connection shape (the anchor: socket round trips alone): with
// the system-log mirror off, and with the default mirror (on a machine
// without a log socket, the mirror's checks are what that measures).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ntshim/eventlog.h"
#include "ratio_report.h"
#include "ntshim/pipes.h"
#include "server.h"

namespace {

const char kRecord[] = "S|I|checkpoint completed in 12 ms";

std::string bench_root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/postora-bench.XXXXXX";
    std::string r = mkdtemp(tmpl);
    setenv("NTSHIM_ROOT", r.c_str(), 1);
    setenv("NTSHIM_SYSLOG", "0", 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::getenv("NTSHIM_ROOT"), ec);
    });
    return r;
  }();
  return root;
}

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// One message and its reply, which must be "SUC": a failure reply would
// measure something else than written events.
bool round_trip(int fd, const char* msg, size_t len) {
  char buf[64];
  return send(fd, msg, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len) && recv(fd, buf, sizeof buf, 0) == 3 &&
         std::memcmp(buf, "SUC", 3) == 0;
}

// The anchor: accepts connections, one thread each, answers every message "SUC".
class EchoServer {
 public:
  EchoServer() {
    path_ = bench_root() + "/echo.sock";
    lfd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    unlink(path_.c_str());
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 128) != 0) std::abort();
    std::thread([this] {
      for (;;) {
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          char buf[4096];
          while (recv(c, buf, sizeof buf, 0) > 0) send(c, "SUC", 3, MSG_NOSIGNAL);
          close(c);
        }).detach();
      }
    }).detach();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lfd_ = -1;
};

class PostoraUnderTest {
 public:
  // With `mirror` the event source is registered with the default mirror
  // setting, and the server serves a pipe of its own.
  explicit PostoraUnderTest(bool mirror = false) {
    bench_root();
    if (mirror) unsetenv("NTSHIM_SYSLOG");
    source_ = ntshim::eventlog::register_source(postora::kEventSource);
    setenv("NTSHIM_SYSLOG", "0", 1);
    postora::Config c = postora::default_config();
    if (mirror) c.pipe_name += "Mirror";
    server_ = std::make_unique<postora::Server>(c, source_);
    if (server_->start() != 0) std::abort();
    path_ = ntshim::pipes::socket_path(c.pipe_name);
  }
  const std::string& path() const { return path_; }

 private:
  ntshim::eventlog::Handle source_;
  std::unique_ptr<postora::Server> server_;
  std::string path_;
};

EchoServer& echo() {
  static EchoServer e;
  return e;
}
PostoraUnderTest& postora_server() {
  static PostoraUnderTest p;
  return p;
}
PostoraUnderTest& postora_mirrored() {
  static PostoraUnderTest p(true);
  return p;
}

void run(benchmark::State& state, const std::string& path, bool register_first) {
  int fd = connect_to(path);
  if (register_first && !round_trip(fd, "bench", 5)) state.SkipWithError("registration failed");
  for (auto _ : state) {
    if (!round_trip(fd, kRecord, sizeof kRecord - 1)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}

void BM_AnchorSeqpacketEcho(benchmark::State& state) { run(state, echo().path(), false); }
void BM_PostoraLogRecords(benchmark::State& state) { run(state, postora_server().path(), true); }
void BM_PostoraDefaultMirror(benchmark::State& state) { run(state, postora_mirrored().path(), true); }

}  // namespace

BENCHMARK(BM_AnchorSeqpacketEcho)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_PostoraLogRecords)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_PostoraDefaultMirror)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* b : {"BM_PostoraLogRecords", "BM_PostoraDefaultMirror"})
    for (const char* t : {"1", "8", "64"})
      pairs.emplace_back(std::string(b) + "/real_time/threads:" + t,
                         std::string("BM_AnchorSeqpacketEcho/real_time/threads:") + t);
  // Wall-clock medians: the servers' threads do the work.
  return ntbench::run_with_ratios(argc, argv, pairs, "postora vs a bare SEQPACKET echo (connections, real time)", true);
}
