// Trees the engine's benchmarks work on: a directory of dirs x per_dir
// small files of 100 bytes, and one file of real data (/usr/bin programs
// repeated) of a given size. Header-only, for the bench programs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ntbench {

// A new directory for a benchmark's trees under XFER_BENCH_DIR (default:
// $TMPDIR or /tmp), with NTSHIM_ROOT set to its "root".
inline std::string bench_base(const char* prefix) {
  const char* d = std::getenv("XFER_BENCH_DIR");
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(d && *d ? d : (t && *t ? t : "/tmp")) + "/" + prefix + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  setenv("NTSHIM_ROOT", (tmpl + "/root").c_str(), 1);
  mkdir((tmpl + "/root").c_str(), 0700);
  return tmpl;
}

inline void small_files(const std::string& root, int dirs, int per_dir) {
  std::string text(100, 'a');
  for (int i = 0; i < dirs; ++i) {
    std::string dir = root + "/d" + std::to_string(i);
    mkdir(dir.c_str(), 0755);
    for (int j = 0; j < per_dir; ++j) {
      int fd = open((dir + "/f" + std::to_string(j)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, text.data(), text.size()) < 0) std::abort();
      close(fd);
    }
  }
}

inline void real_data_file(const std::string& path, uint64_t size) {
  std::string chunk;
  for (const auto& e : std::filesystem::directory_iterator("/usr/bin")) {
    if (!e.is_regular_file() || chunk.size() > (8u << 20)) continue;
    FILE* f = std::fopen(e.path().c_str(), "rb");
    if (!f) continue;
    char b[65536];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0 && chunk.size() < (8u << 20)) chunk.append(b, n);
    std::fclose(f);
  }
  if (chunk.empty()) chunk.assign(1 << 20, 'z');
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (uint64_t w = 0; w < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - w));
    if (write(out, chunk.data(), n) != static_cast<ssize_t>(n)) std::abort();
    w += n;
  }
  close(out);
}

}  // namespace ntbench
