// The cksum CRC over a file in the page cache (512 MB, CRC_BENCH_MB sets
// it): posix_crc over the mapped file, by the way chosen at start-up and by
// the table way, against GNU cksum reading the same file. Wall time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include "internal.h"
#include "ratio_report.h"

// Times three checksums over one temporary file of program data: two run in this process over a
// mapping of the file, and the third is a cksum process given the file's path. The file is built
// once, on first use, and stays until the process exits, when it is unmapped and unlinked. The
// results go through run_with_ratios, which divides the cksum median by each in-process median.
extern char** environ;

namespace {

struct Corpus {
  std::string path;
  const unsigned char* data = nullptr;
  size_t size = 0;

  Corpus() {
    const char* mb = std::getenv("CRC_BENCH_MB");
    // The shift turns megabytes into bytes: 512 gives 536870912. The benchmarks pass the size on
    // as uint32_t, so the setting has to stay below 4096. Text that is no number gives 0, and
    // mapping zero bytes fails, which ends in the abort below.
    size = (mb ? std::strtoul(mb, nullptr, 10) : 512) << 20;
    const char* tmp = std::getenv("TMPDIR");
    path = std::string(tmp ? tmp : "/tmp") + "/crc_bench.XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    // The programs under /usr/bin, one after another until the size is reached.
    std::vector<char> buf(1 << 20);
    size_t have = 0;
    while (have < size) {
      DIR* d = opendir("/usr/bin");
      if (!d) std::abort();
      for (dirent* e; have < size && (e = readdir(d));) {
        int in = open(("/usr/bin/" + std::string(e->d_name)).c_str(), O_RDONLY);
        if (in < 0) continue;
        struct stat st;
        if (fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
          for (ssize_t r; have < size && (r = read(in, buf.data(), buf.size())) > 0;) {
            // Cuts the last piece to fit: with 912 bytes still wanted, a full 1 MB read writes
            // only 912.
            size_t n = std::min(static_cast<size_t>(r), size - have);
            if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
            have += n;
          }
        }
        close(in);
      }
      closedir(d);
    }
    // MAP_POPULATE brings the pages in now, so the first timed iteration does not pay for the page
    // faults. The mapping outlives the descriptor closed next.
    void* m = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    close(fd);
    if (m == MAP_FAILED) std::abort();
    data = static_cast<const unsigned char*>(m);
  }
  ~Corpus() {
    munmap(const_cast<unsigned char*>(data), size);
    unlink(path.c_str());
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_posix_crc(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(posix_crc(c.data, static_cast<uint32_t>(c.size)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size));
}

void BM_table_way(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state)
    benchmark::DoNotOptimize(xfer::crc_by(xfer::CrcPath::table, c.data, static_cast<uint32_t>(c.size)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size));
}

void BM_cksum(benchmark::State& state) {
  auto& c = corpus();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("cksum"), c.path.data(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "cksum", &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("cksum did not start");
      break;
    }
    int st = 0;
    // Waiting inside the loop makes an iteration cover the child's whole run, start and exit
    // included.
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("cksum failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.size));
}

// UseRealTime adds "/real_time" to the run's name. The pairs in main must spell it that way, or
// the recorder finds no median and the row is left out.
BENCHMARK(BM_posix_crc)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_table_way)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cksum)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return ntbench::run_with_ratios(argc, argv, {{"BM_posix_crc/real_time", "BM_cksum/real_time"}, {"BM_table_way/real_time", "BM_cksum/real_time"}},
                                  "Ratios (anchor wall time / ours: above 1 is faster than the anchor)", true);
}
