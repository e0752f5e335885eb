// spawn + waitchild of /bin/true against posix_spawn + waitpid in the same
// process; a cached resource-database query of the stand-in resource
// manager against a null call of the same stand-in.
#include <benchmark/benchmark.h>
#include <callnet/clnt.h>
#include <callnet/rpcstate.h>
#include <cbx/children.h>
#include <cbx/rmproto.h>
#include <cbx/svcdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <ntest/peer.h>

#include "../common/ratio_report.h"

extern char** environ;

namespace {

void BM_Spawn(benchmark::State& st) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : st) {
    int32_t pid = spawn(0, argv, nullptr, nullptr, nullptr);
    int32_t status = 0;
    // The pid test comes first, so waitchild is not called for a spawn that failed. Waiting inside
    // the loop reaps each child before the next starts, so exited children do not pile up.
    if (pid <= 0 || waitchild(pid, &status, 0) != pid) {
      st.SkipWithError("spawn failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

void BM_PosixSpawn(benchmark::State& st) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : st) {
    pid_t pid;
    int status;
    // pid is read only after posix_spawn has returned 0, since it holds no value before that.
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid) {
      st.SkipWithError("posix_spawn failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}

// The stand-in resource manager on a port of its own, registered with the
// port mapper when one runs (the cached query needs it), over a resource
// file of a few resources.
struct Standin {
  // An early return leaves port at 0, which both benchmarks that use peer() test before they go
  // on.
  Standin() {
    char tmpl[] = "/tmp/rm_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    std::string res = dir + "/server.res";
    FILE* f = fopen(res.c_str(), "w");
    if (!f) return;
    fputs("type: CBX client;\nname: alpha;\naliases: al;\n\ntype: CBX pool;\nname: Default;\nenabled: Yes;\n", f);
    // Closing flushes the buffered text, so the child started next finds the whole file.
    fclose(f);
    child = std::make_unique<ntest::Child>(CBX_RMD,
                                           std::vector<std::string>{"--dir", dir, "--register", "--resources", res});
    port = static_cast<uint16_t>(child->port());
  }
  ~Standin() {
    Svcdb_cleanup();
    child.reset();
    // dir stays empty when mkdtemp failed, and then nothing is removed. rmdir takes only an empty
    // directory, so the files go first.
    if (!dir.empty()) {
      unlink((dir + "/events.log").c_str());
      unlink((dir + "/server.res").c_str());
      rmdir(dir.c_str());
    }
  }
  std::string dir;
  std::unique_ptr<ntest::Child> child;
  uint16_t port = 0;
};

Standin& peer() {
  // Built on the first call and destroyed at exit. That call comes before a timing loop, so
  // starting the child is not measured.
  static Standin s;
  return s;
}

void BM_CachedQuery(benchmark::State& st) {
  if (!peer().port) {
    st.SkipWithError("no stand-in");
    return;
  }
  attrlist q = attrlist_build("type", "CBX client", nullptr, "name", "alpha", nullptr, nullptr);
  for (auto _ : st) {
    reslist* out = nullptr;
    // A returned error and a missing result both count as failure, so a quick miss cannot pass for
    // a fast query.
    if (cbx_resdb_query("localhost", q, nullptr, &out) != nullptr || !out) {
      st.SkipWithError("query failed (no port mapper?)");
      break;
    }
    reslist_free(out);
  }
  attrlist_free(q);
  st.SetItemsProcessed(st.iterations());
}

void BM_NullCall(benchmark::State& st) {
  if (!peer().port) {
    st.SkipWithError("no stand-in");
    return;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(peer().port);
  int sock = RPC_ANYSOCK;
  // One connection serves the whole loop, so connecting is not in the figure.
  CLIENT* c = cn_clnttcp_create(&sin, RMPROG, RMVERS, &sock, 0, 0);
  if (!c) {
    st.SkipWithError("no client");
    return;
  }
  for (auto _ : st)
    if (!clntrm_null_2(c)) {
      st.SkipWithError("call failed");
      break;
    }
  st.SetItemsProcessed(st.iterations());
  clnt_destroy(c);
}

}  // namespace

// Wall time counts here because much of the work runs in another process, whose CPU time is not
// charged to this thread. UseRealTime also adds the /real_time suffix that the names in main must
// match.
BENCHMARK(BM_Spawn)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_PosixSpawn)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_CachedQuery)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_NullCall)->Repetitions(7)->UseRealTime();

int main(int argc, char** argv) {
  // Each pair gives our benchmark, then its anchor: 300 us against an anchor of 600 us makes 600 /
  // 300 = 2.
  return ntbench::run_with_ratios(argc, argv,
                                  {{"BM_Spawn/real_time", "BM_PosixSpawn/real_time"},
                                   {"BM_CachedQuery/real_time", "BM_NullCall/real_time"}},
                                  "Ratios (anchor time / ours: above 1 is faster than the anchor)", true);
}
