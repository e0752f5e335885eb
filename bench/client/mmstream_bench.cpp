// A 256 MB save set streamed to the stand-in media daemon over loopback TCP
// (save-file headers and sections of files under /usr/bin, sent as batched
// chunks of 16384 bytes, ended with procedure 4), against a plain TCP
// socket that writes the same bytes in 64 KB writes to a reader thread
// (the anchor), in the same iteration. Counters: MB/s of each, the sending
// thread's CPU seconds per GB, its read and write system calls per MB, and
// the ratio of the two bandwidths. System calls are counted in a second
// benchmark by strace attached to the sending thread (all calls, not only
// reads and writes), over 32 MB.
#include <benchmark/benchmark.h>
#include <callnet/clnt.h>
#include <cbx/asdf.h>
#include <cbx/mmclnt.h>
#include <cbx/savefile.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mmd_standin.h"

namespace {

constexpr size_t kSetSize = 256u << 20;
constexpr size_t kChunk = 16384;

// Save files built from the programs under /usr/bin until 256 MB.
const std::vector<char>& save_set() {
  static std::vector<char> set = ntbench::mmd_save_set(kSetSize);
  return set;
}

struct ThreadUsage {
  double cpu = 0;
  uint64_t syscalls = 0;
  static ThreadUsage now() {
    ThreadUsage u;
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    u.cpu = r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
    std::ifstream io("/proc/thread-self/io");
    for (std::string k; io >> k;) {
      uint64_t v;
      io >> v;
      if (k == "syscr:" || k == "syscw:") u.syscalls += v;
    }
    return u;
  }
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The anchor: 64 KB writes on a plain TCP socket to a reading thread.
double plain_socket(const std::vector<char>& set, ThreadUsage* used) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(ls, 1);
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  std::thread reader([ls] {
    int s = accept(ls, nullptr, nullptr);
    std::vector<char> buf(65536);
    while (read(s, buf.data(), buf.size()) > 0) {
    }
    close(s);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ThreadUsage before = ThreadUsage::now();
  auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; off < set.size();) {
    ssize_t n = write(s, set.data() + off, std::min<size_t>(65536, set.size() - off));
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(s, SHUT_WR);
  reader.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ThreadUsage after = ThreadUsage::now();
  used->cpu = after.cpu - before.cpu;
  used->syscalls = after.syscalls - before.syscalls;
  close(s);
  close(ls);
  return secs;
}

// The save set through mm_chunk to the stand-in daemon, ended by mm_send.
double media_daemon(const std::vector<char>& set, int port, ThreadUsage* used, bool* ok) {
  sockaddr_in a = loopback(port);
  int sock = -1;
  CLIENT* c = cn_clnttcp_create(&a, MMPROG, MMVERS, &sock, 18432, 10240);
  *ok = c != nullptr;
  if (!c) return 0;
  // As the client connects its handles: no overall time-out, drain on.
  clnt_control(c, CLSET_TIMEOUT, nullptr);
  clnt_control(c, CLSET_DRAIN, reinterpret_cast<char*>(1));
  auto* h = static_cast<mm_handle*>(calloc(1, sizeof(mm_handle)));
  h->clnt = c;
  h->version = MMVERS;
  ss_t ss{};
  ssid_t ssid = static_cast<ssid_t>(-1);
  errinfo* e = mm_sstart(h, &ss, 1700000000, &ssid);
  *ok = e == nullptr;
  if (e) fprintf(stderr, "mm_sstart: %s\n", e->text ? e->text : "");
  ThreadUsage before = ThreadUsage::now();
  auto t0 = std::chrono::steady_clock::now();
  for (size_t off = 0; *ok && off < set.size(); off += kChunk) {
    chunk_t ch{static_cast<u_int>(std::min(kChunk, set.size() - off)), const_cast<char*>(set.data() + off)};
    e = mm_chunk(h, ssid, &ch);
    *ok = e == nullptr;
  }
  if (*ok) *ok = (e = mm_send(h, ssid, 0, 0)) == nullptr;
  if (e) fprintf(stderr, "streaming: %s\n", e->text ? e->text : "");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ThreadUsage after = ThreadUsage::now();
  used->cpu = after.cpu - before.cpu;
  used->syscalls = after.syscalls - before.syscalls;
  mm_exit(&h);
  return secs;
}

void BM_SaveSetToMediaDaemon(benchmark::State& state) {
  const auto& set = save_set();
  ntbench::MediaDaemon d;
  if (d.port == 0) {
    state.SkipWithError("stand-in cbxmmd did not start");
    return;
  }
  const double mb = static_cast<double>(set.size()) / (1 << 20);
  const double gb = mb / 1024;
  for (auto _ : state) {
    ThreadUsage pu, mu;
    double ps = plain_socket(set, &pu);
    bool ok = false;
    double ms = media_daemon(set, d.port, &mu, &ok);
    if (!ok) {
      state.SkipWithError("streaming to the stand-in failed");
      return;
    }
    state.counters["plain_MBps"] = mb / ps;
    state.counters["mmd_MBps"] = mb / ms;
    state.counters["ratio"] = ps / ms;
    state.counters["set_MB"] = mb;
    state.counters["plain_cpu_s_per_GB"] = pu.cpu / gb;
    state.counters["mmd_cpu_s_per_GB"] = mu.cpu / gb;
  }
}
// strace attached to the calling thread while `fn` runs; the calls counted.
template <typename F>
long traced_calls(F&& fn) {
  char out[] = "/tmp/cbxbench.XXXXXX";
  int fd = mkstemp(out);
  if (fd < 0) return -1;
  close(fd);
  int err[2];
  if (pipe(err) != 0) return -1;
  std::string tid = std::to_string(gettid());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    execlp("strace", "strace", "-c", "-o", out, "-p", tid.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(err[1]);
  // Wait (10 s) for "attached" on strace's standard error.
  std::string text;
  char c;
  pollfd p{err[0], POLLIN, 0};
  while (text.find("attached") == std::string::npos && poll(&p, 1, 10000) > 0 && read(err[0], &c, 1) == 1) text += c;
  if (text.find("attached") == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(err[0]);
    unlink(out);
    return -1;
  }
  fn();
  kill(pid, SIGINT);
  waitpid(pid, nullptr, 0);
  close(err[0]);
  long calls = -1;
  std::ifstream f(out);
  for (std::string line; std::getline(f, line);) {
    if (line.find("total") == std::string::npos) continue;
    // "100.00 seconds usecs/call calls [errors] total"
    std::vector<std::string> w;
    std::istringstream is(line);
    for (std::string t; is >> t;) w.push_back(t);
    if (w.size() >= 4) calls = std::stol(w[3]);
  }
  unlink(out);
  return calls;
}

void BM_SyscallsPerMB(benchmark::State& state) {
  std::vector<char> set(save_set().begin(), save_set().begin() + (32 << 20));
  ntbench::MediaDaemon d;
  if (d.port == 0 || system("command -v strace >/dev/null 2>&1") != 0) {
    state.SkipWithError("needs the stand-in cbxmmd and strace");
    return;
  }
  const double mb = static_cast<double>(set.size()) / (1 << 20);
  for (auto _ : state) {
    ThreadUsage u;
    long plain = traced_calls([&] { plain_socket(set, &u); });
    bool ok = false;
    long mmd = traced_calls([&] { media_daemon(set, d.port, &u, &ok); });
    if (plain < 0 || mmd < 0 || !ok) {
      state.SkipWithError("strace could not count");
      return;
    }
    state.counters["plain_syscalls_per_MB"] = static_cast<double>(plain) / mb;
    state.counters["mmd_syscalls_per_MB"] = static_cast<double>(mmd) / mb;
  }
}
BENCHMARK(BM_SyscallsPerMB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_SaveSetToMediaDaemon)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
