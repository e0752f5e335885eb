// The trust files: the input is read as hosts.equiv (matched for a few
// clients), as .netrc (looked up for a few hosts) and word by word and line
// by line through the buffered reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sqlrt/srvlist.h"
#include "sqlrt/trust.h"

namespace {

const std::string& work_dir() {
  static const std::string dir = [] {
    std::string t = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    "/sqlrt-trust-fuzz.XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    return t;
  }();
  static const bool cleanup = [] {
    // The work directory goes when the run ends.
    std::atexit([] {
      unlink((dir + "/input").c_str());
      unlink((dir + "/.netrc").c_str());
      rmdir(dir.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file = work_dir() + "/input";
  if (!write_file(file, data, size)) return 0;
  for (const char* host : {"hosta", "HOSTA  ", "+", "-hosta"}) {
    bfile_t* b = bfile_open(file.c_str(), "r");
    if (!b) return 0;
    std::string h = host;
    int32_t r = hosts_equiv_match(b, h.data(), "ann");
    if (r != 0 && r != 1) __builtin_trap();
    bfile_close(b);
  }
  if (bfile_t* b = bfile_open(file.c_str(), "r")) {
    char buf[41];
    for (int i = 0; i < 10000 && bfile_read_word(b, buf, 40) >= 0; ++i)
      if (std::strlen(buf) > 40) __builtin_trap();
    bfile_rewind(b);
    char line[129];
    for (int i = 0; i < 10000 && bfile_read_line(b, line, 128) >= 0; ++i)
      if (std::strlen(line) > 128) __builtin_trap();
    bfile_rewind(b);
    sqlhosts_t e{};
    for (int i = 0; i < 1000; ++i) {
      int32_t r = sqlhosts_read_entry(b, &e);
      if (r == -1) break;
      if (r == 0 && (std::strlen(e.server) > 18 || std::strlen(e.options) > 256)) __builtin_trap();
    }
    bfile_close(b);
  }
  if (!write_file(work_dir() + "/.netrc", data, size)) return 0;
  // .netrc is read by its relative name: look it up from the work
  // directory, then come back (libFuzzer's own paths may be relative).
  int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || chdir(work_dir().c_str()) != 0) std::abort();
  for (const char* host : {"hosta", "machine", ""}) {
    char login[NETRC_WORD_MAX + 1], password[NETRC_WORD_MAX + 1];
    if (netrc_lookup(host, "dflt", login, password) == 0) {
      if (std::strlen(login) > NETRC_WORD_MAX || std::strlen(password) > NETRC_WORD_MAX) __builtin_trap();
    }
  }
  if (fchdir(here) != 0) std::abort();
  ::close(here);
  return 0;
}
