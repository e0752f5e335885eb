// The protocol trace over hostile settings and data: the SQLIDEBUG value
// (outside input: its file name is bounded or refused), connection events
// with long names, and buffers sent and received. A binary trace file is
// then read back by a reader of the file layout here, which must find the
// header and exactly the records written. Files are made in a private
// working directory; names with '/' are not tried.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sqlrt/core.h"
#include "sqlrt/oslayer.h"
#include "sqlrt/trace.h"

namespace {

// The private directory; each input runs in it and goes back to the
// fuzzer's own working directory after (its corpus paths may be relative).
std::string g_dir = [] {
  char tmpl[] = "/tmp/sqtracefuzzXXXXXX";
  if (!mkdtemp(tmpl)) return std::string();
  // Each input removes its files; the directory goes when the run ends
  // (its name kept in plain data, which outlives the strings).
  static char made[sizeof tmpl];
  std::memcpy(made, tmpl, sizeof tmpl);
  std::atexit([] { rmdir(made); });
  return std::string(tmpl);
}();

struct InDir {
  int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = home >= 0 && !g_dir.empty() && chdir(g_dir.c_str()) == 0;
  ~InDir() {
    if (home >= 0) {
      if (fchdir(home) != 0) __builtin_trap();
      close(home);
    }
  }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

uint32_t be32(const std::string& f, size_t at) {
  auto* u = reinterpret_cast<const unsigned char*>(f.data() + at);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | u[3];
}

// Reads a binary trace file: the header "SQLI" and the long 1, then data
// records ("CS"/"SC", long count, 8-byte time, bytes) and thread marks
// ("MT", 8 bytes); returns the data records as tag + bytes.
std::vector<std::string> read_binary(const std::string& f) {
  check(f.size() >= 8 && f.compare(0, 4, "SQLI") == 0 && be32(f, 4) == 1);
  std::vector<std::string> out;
  size_t at = 8;
  while (at < f.size()) {
    check(at + 2 <= f.size());
    std::string tag = f.substr(at, 2);
    at += 2;
    if (tag == "MT") {
      check(at + 8 <= f.size());
      at += 8;
      continue;
    }
    check(tag == "CS" || tag == "SC");
    check(at + 12 <= f.size());
    uint32_t n = be32(f, at);
    at += 12;
    check(n <= f.size() - at);
    out.push_back(tag + f.substr(at, n));
    at += n;
  }
  return out;
}

// The connection-event record for the texts as the trace cuts them.
std::string conn_record(int32_t event, const char* db, const char* name, int32_t kind) {
  std::string r = {'\0', static_cast<char>(0x70 + event), static_cast<char>(kind >> 8),
                   static_cast<char>(kind)};
  for (const char* t : {db, name}) {
    size_t n = std::strlen(t);
    if (n > 80) n = 80;
    r += static_cast<char>(n >> 8);
    r += static_cast<char>(n);
    r.append(t, n);
    if (n & 1) r += '\0';
  }
  return r;
}

std::string slurp(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    std::fclose(f);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  InDir in_dir;
  if (!in_dir.ok) return 0;
  size_t vlen = data[0] % 64;
  if (size < 1 + vlen) return 0;
  std::string value(reinterpret_cast<const char*>(data + 1), vlen);
  if (value.find('/') != std::string::npos || value.find('\0') != std::string::npos) return 0;
  const char* rest = reinterpret_cast<const char*>(data + 1 + vlen);
  size_t left = size - 1 - vlen;
  setenv("SQLIDEBUG", value.c_str(), 1);
  sqtrace_init();
  std::string a(rest, left / 2), b(rest + left / 2, left - left / 2);
  int32_t event = static_cast<int32_t>(left % 3), kind = static_cast<int32_t>(left);
  sqtrace_conn(event, a.c_str(), b.c_str(), kind);
  sqtrace_send(rest, static_cast<int32_t>(left), CheckOsInit(), nullptr);
  sqtrace_recv(static_cast<int32_t>(left), rest, CheckOsInit(), nullptr);
  bool binary = sqtrace_mode() == SQTRACE_BINARY;
  sqtrace_end();
  if (value.empty()) return 0;
  // The composed name ends in the process id.
  std::string file = std::string(value.c_str() + (value.size() > 1 && value[1] == ':' ? 2 : 1)) +
                     "_" + std::to_string(getpid());
  if (binary) {
    std::vector<std::string> want = {"CS" + conn_record(event, a.c_str(), b.c_str(), kind)};
    if (left > 0) want.push_back("CS" + std::string(rest, left));
    want.push_back("SC" + std::string(rest, left));
    check(read_binary(slurp(file)) == want);
  }
  unlink(file.c_str());
  return 0;
}
