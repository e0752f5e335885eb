// Message files of any content: the header, the index searched through the
// window and the texts, with numbers taken from the input itself.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sqlrt/msgfile.h"

namespace {

char g_dir[64];

void remove_dir() {
  std::string cmd = std::string("rm -rf '") + g_dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

std::string dir() {
  if (!g_dir[0]) {
    std::snprintf(g_dir, sizeof g_dir, "/tmp/sqlrt_msgfuzz.XXXXXX");
    if (!mkdtemp(g_dir)) std::abort();
    std::atexit(remove_dir);
  }
  return g_dir;
}

int32_t be(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return n == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file = dir() + "/m.dxm";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  _setmsgfile(file.c_str());
  std::vector<int32_t> numbers = {0, 1, -1, 32765, 32766, 70000};
  // Numbers named by the index itself, as both entry forms would read them.
  for (size_t off = 4; off + 10 <= size && numbers.size() < 40; off += 8) {
    numbers.push_back(be(data + off, 2));
    numbers.push_back(be(data + off, 4));
  }
  char buf[200];
  for (int32_t n : numbers) {
    int32_t len = 0;
    rgetlmsg(n, buf, static_cast<int32_t>(sizeof buf), &len);
    rgetlmsg(n, buf, 3, &len);
  }
  FILE* s = nullptr;
  rseekmsg(numbers.back(), &s);
  // Another file closes the stream: the next input is read afresh.
  std::string other = dir() + "/none.dxm";
  _setmsgfile(other.c_str());
  int32_t len = 0;
  rgetlmsg(1, buf, static_cast<int32_t>(sizeof buf), &len);
  return 0;
}
