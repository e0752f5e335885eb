// The date parser against glibc's strptime (with mktime, so both give
// seconds) on fixed forms both read; media-database save-set queries over
// loopback against a null call of the same stand-in.
#include <benchmark/benchmark.h>
#include <callnet/clnt.h>
#include <callnet/rpcstate.h>
#include <callnet/xdrfr.h>
#include <cbx/mmdbproto.h>
#include <cbx/timeconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Form {
  const char* ours;
  const char* theirs;
  const char* format;
};
// The benchmarks pick an entry by st.range(0), and DenseRange(0, 2) below covers exactly these
// three, so a new form also needs a wider range there.
const Form kForms[] = {
    {"12/25/1998 10:30:15", "12/25/1998 10:30:15", "%m/%d/%Y %H:%M:%S"},
    {"june 5, 1998 10:30", "june 5, 1998 10:30", "%B %d, %Y %H:%M"},
    {"10:30:15 12/25/1998", "10:30:15 12/25/1998", "%H:%M:%S %m/%d/%Y"},
};

void BM_GetDate(benchmark::State& st) {
  const Form& f = kForms[st.range(0)];
  for (auto _ : st) benchmark::DoNotOptimize(cbx_getdate_at(f.ours, 1772902800, nullptr));
  st.SetItemsProcessed(st.iterations());
}

void BM_Strptime(benchmark::State& st) {
  const Form& f = kForms[st.range(0)];
  for (auto _ : st) {
    // Zeroed anew in each round because strptime sets only what its format names: the second form
    // has no %S, so tm_sec stays 0.
    struct tm tm {};
    strptime(f.theirs, f.format, &tm);
    // With -1 mktime works out itself whether daylight saving applies. The 0 from the initializer
    // would declare standard time and could shift the June date by an hour.
    tm.tm_isdst = -1;
    benchmark::DoNotOptimize(mktime(&tm));
  }
  st.SetItemsProcessed(st.iterations());
}

// strptime alone: the broken-down time without its seconds.
void BM_StrptimeOnly(benchmark::State& st) {
  const Form& f = kForms[st.range(0)];
  for (auto _ : st) {
    struct tm tm {};
    benchmark::DoNotOptimize(strptime(f.theirs, f.format, &tm));
    benchmark::DoNotOptimize(tm);
  }
  st.SetItemsProcessed(st.iterations());
}

// The stand-in on a port of its own (no port mapper needed).
struct Standin {
  Standin() {
    char tmpl[] = "/tmp/mmdb_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(CBX_MMDBD, CBX_MMDBD, "--dir", dir.c_str(), nullptr);
      // _exit skips the exit handlers and stdio buffers copied from the parent. The parent then
      // sees the pipe close without a port line.
      _exit(127);
    }
    // The parent's copy of the write end must go, or a child that dies early would give no end of
    // file and poll would wait its full time.
    close(out[1]);
    std::string s;
    char c;
    while (s.empty() || s.back() != '\n') {
      pollfd p{out[0], POLLIN, 0};
      // The 10000 ms limit applies to each byte, not to the whole line. A time-out, an error or
      // end of file leaves the loop with what has arrived.
      if (poll(&p, 1, 10000) <= 0 || read(out[0], &c, 1) != 1) break;
      s += c;
    }
    close(out[0]);
    // For "port=40123\n" the text from position 5 is "40123\n", and stoi stops at the newline.
    // Without the prefix port stays 0.
    if (s.rfind("port=", 0) == 0) port = static_cast<uint16_t>(std::stoi(s.substr(5)));
  }
  ~Standin() {
    // pid is -1 when fork failed or was not reached, and kill with -1 would signal every process
    // it may. Reaping comes before the directory is removed, so the daemon no longer writes there.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (!dir.empty()) {
      unlink((dir + "/events.log").c_str());
      rmdir(dir.c_str());
    }
  }
  // The caller owns the returned client and must destroy it; null means that no connection was
  // made.
  CLIENT* client() const {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    int sock = RPC_ANYSOCK;
    return cn_clnttcp_create(&sin, MMDBPROG, MMDBVERS, &sock, 0, 0);
  }
  std::string dir;
  pid_t pid = -1;
  uint16_t port = 0;
};

Standin& peer() {
  static Standin s;
  return s;
}

void BM_FetchSaveSet(benchmark::State& st) {
  CLIENT* c = peer().client();
  if (!c) {
    st.SkipWithError("no stand-in");
    return;
  }
  ssid_t id = 1001;
  for (auto _ : st) {
    ss_rslt r;
    if (!clntmmdb_fetchss_id_5(1, &id, 1, c, &r)) {
      st.SkipWithError("call failed");
      break;
    }
    // This runs inside the timed loop, so its cost counts for the query but has no counterpart in
    // the null call.
    xdr_ss_rslt(&__xdr, &r);
  }
  st.SetItemsProcessed(st.iterations());
  clnt_destroy(c);
}

void BM_NullCall(benchmark::State& st) {
  CLIENT* c = peer().client();
  if (!c) {
    st.SkipWithError("no stand-in");
    return;
  }
  for (auto _ : st)
    if (!clntmmdb_null_5(c)) {
      st.SkipWithError("call failed");
      break;
    }
  st.SetItemsProcessed(st.iterations());
  clnt_destroy(c);
}

}  // namespace

// Interleaved repetitions: the ratio is the median of the pairs.
BENCHMARK(BM_GetDate)->DenseRange(0, 2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Strptime)->DenseRange(0, 2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StrptimeOnly)->DenseRange(0, 2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FetchSaveSet)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_NullCall)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

// Repetitions of the measured code and its anchor run interleaved.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string inter = "--benchmark_enable_random_interleaving=true";
  // Placed after the program name and before the user's flags, which are parsed later and can
  // still override it. inter must outlive args, which holds only a pointer to its text.
  args.insert(args.begin() + 1, inter.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
