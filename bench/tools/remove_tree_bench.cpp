// idxrescue's removal of a 100 000-file tree (fd-relative, links never
// followed) against nftw(FTW_DEPTH | FTW_PHYS) with unlink/rmdir in the
// same process, on the same freshly made tree each time (made untimed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../common/ratio_report.h"
#include "rescue.h"

namespace {

// Each timed pass builds the tree with the clock paused and then deletes it with the clock
// running, so a pass relies on the previous one having emptied the same path. Both benchmarks
// share the scratch directory from base(), and main removes it once the runs are over.
const int kDirs = 100;
const int kFiles = 1000;  // per directory: 100 000 files

// The static is filled on the first call and reused, so make_tree and main see one directory.
// mkdtemp rewrites the X characters in place, which is why the template is a local array and not a
// literal.
std::string base() {
  static std::string b = [] {
    char t[] = "/tmp/remove_tree_bench.XXXXXX";
    return std::string(mkdtemp(t) ? t : "/tmp");
  }();
  return b;
}

std::string make_tree() {
  const std::string top = base() + "/tree";
  mkdir(top.c_str(), 0700);
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = top + "/d" + std::to_string(d);
    mkdir(dir.c_str(), 0700);
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int f = 0; f < kFiles; ++f) {
      const int fd = openat(dfd, ("f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd >= 0) close(fd);
    }
    close(dfd);
  }
  return top;
}

// FTW_DEPTH reports a directory as FTW_DP after its contents, so it is already empty when rmdir
// runs. A nonzero return ends the walk, so the first failed removal stops nftw.
int rm_one(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

void BM_RemoveTree(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    const std::string top = make_tree();
    st.ResumeTiming();
    remove_tree(top);
  }
  // One iteration counts 1 * 100 * 1000 = 100 000 items; the directories are left out.
  st.SetItemsProcessed(st.iterations() * kDirs * kFiles);
}

void BM_Nftw(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    const std::string top = make_tree();
    st.ResumeTiming();
    nftw(top.c_str(), rm_one, 64, FTW_DEPTH | FTW_PHYS);
  }
  st.SetItemsProcessed(st.iterations() * kDirs * kFiles);
}

}  // namespace

// The iteration count and real-time setting become part of the reported name, which main spells
// out in its pair, so change both together.
BENCHMARK(BM_RemoveTree)->Repetitions(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nftw)->Repetitions(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  const int rc = ntbench::run_with_ratios(argc, argv, {{"BM_RemoveTree/iterations:1/real_time",
                                                        "BM_Nftw/iterations:1/real_time"}},
                                          "Ratios (anchor time / ours: above 1 is faster than the anchor)", true);
  rmdir(base().c_str());
  return rc;
}
