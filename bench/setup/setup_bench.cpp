// The removal of an instance's recorded files (the "Files" object of the
// uninstall log, as DeleteInstance takes them) against `xargs rm -f` of the
// same list (only the removal is timed); and the time from the server's event being set to
// WaitForServerStart's return against a bare wait on the same event.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fsobjects.h"
#include "installlog.h"
#include "ntshim/registry.h"
#include "ntshim/sync.h"
#include "ratio_report.h"
#include "regkey.h"
#include "winhelpers.h"

namespace {

std::string bench_root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/dbsetup-bench.XXXXXX";
    std::string r = mkdtemp(tmpl);
    setenv("NTSHIM_ROOT", r.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::getenv("NTSHIM_ROOT"), ec);
    });
    return r;
  }();
  return root;
}

std::string make_files(int n, const char* tag) {
  const std::string dir = bench_root() + "/" + tag;
  std::filesystem::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    int fd = ::open((dir + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  return dir;
}

void BM_DeleteRecordedFiles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = make_files(n, "ours");
    dbsetup::CsfwRegKey objects, refs;
    objects.Open("Software^Bench^Setup", dbsetup::CsfwRegKey::kCreate, dbsetup::HKEY_LOCAL_MACHINE);
    refs.Open("Software^Bench^Refs", dbsetup::CsfwRegKey::kCreate, dbsetup::HKEY_LOCAL_MACHINE);
    dbsetup::CsfwInstallLog log(&objects, &refs);
    {
      // Recorded as one batch (not timed).
      ntshim::reg::ChangeLock batch(objects.Handle());
      dbsetup::CsfwFiles files(&log);
      for (int i = 0; i < n; ++i) files.LogCreate(dir + "/f" + std::to_string(i), true);
    }
    state.ResumeTiming();
    dbsetup::CsfwFiles files(&log);
    if (!files.RemoveAll()) state.SkipWithError("not all removed");
  }
}

void BM_AnchorXargsRm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = make_files(n, "anchor");
    const std::string list = bench_root() + "/list";
    if (FILE* f = std::fopen(list.c_str(), "w")) {
      for (int i = 0; i < n; ++i) std::fprintf(f, "%s/f%d\n", dir.c_str(), i);
      std::fclose(f);
    }
    state.ResumeTiming();
    if (std::system(("xargs rm -f < '" + list + "'").c_str()) != 0) state.SkipWithError("xargs failed");
  }
}

// From set to return, measured by hand: the setter notes when it set.
template <bool kOurs>
void EventLatency(benchmark::State& state) {
  bench_root();
  const std::string name = dbsetup::ServerStartEventName("bench");
  for (auto _ : state) {
    ntshim::sync::Event::remove(name);
    ntshim::sync::Event ev = ntshim::sync::Event::create(name, true, false);
    std::chrono::steady_clock::time_point set_at;
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      set_at = std::chrono::steady_clock::now();
      ev.set();
    });
    if constexpr (kOurs) {
      if (dbsetup::WaitForServerStart("bench", 12600) != 0) state.SkipWithError("wait failed");
    } else {
      ntshim::sync::Event w = ntshim::sync::Event::open(name);
      if (w.wait(60000) != ntshim::sync::Wait::signaled) state.SkipWithError("wait failed");
    }
    const auto back = std::chrono::steady_clock::now();
    setter.join();
    state.SetIterationTime(std::chrono::duration<double>(back - set_at).count());
  }
}
void BM_WaitForServerStart(benchmark::State& s) { EventLatency<true>(s); }
void BM_AnchorBareWait(benchmark::State& s) { EventLatency<false>(s); }

}  // namespace

// The removal writes the registry store once per run of entries, so 10 000
// records cost about what their files' removal does.
BENCHMARK(BM_DeleteRecordedFiles)->Arg(250)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorXargsRm)->Arg(250)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaitForServerStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnchorBareWait)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"BM_DeleteRecordedFiles/250/iterations:1/real_time", "BM_AnchorXargsRm/250/iterations:1/real_time"},
      {"BM_DeleteRecordedFiles/10000/iterations:1/real_time", "BM_AnchorXargsRm/10000/iterations:1/real_time"},
      {"BM_WaitForServerStart/iterations:20/manual_time", "BM_AnchorBareWait/iterations:20/manual_time"}};
  return ntbench::run_with_ratios(argc, argv, pairs, "dbsetup vs its anchors (real time)", true);
}
