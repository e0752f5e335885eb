// Reply-98 sequences from a hostile server, in a directory the transfers
// are confined to: the input's first byte sets the receive buffer size,
// the rest is what the server sent during one request. Every step must be
// answered or end in a protocol error; no file may appear outside the
// directory; nothing may crash or overrun.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sys/stat.h>

#include "../../sqlrt/core/xfer_internal.h"
#include "scripted_transport.h"

namespace {

using namespace fuzzio;

int g_runs;

void make_box() {
  mkdir((g_dir + "/box").c_str(), 0700);
  mkdir((g_dir + "/box/sub").c_str(), 0700);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (temp_dir("fzxfer")) {
    make_box();
    setenv("SQLI_XFERDIR", (g_dir + "/box").c_str(), 1);
  }
  if (++g_runs % 512 == 0) {  // keep the directory small
    std::filesystem::remove_all(g_dir + "/box");
    make_box();
  }
  feed(data + 1, size - 1, 1 + data[0] % 64);
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  _sqclrca(st);
  int32_t os[16] = {};
  sqlconn_t* c = connection(st, 0xBD, os);
  if (!c) return 0;
  sqlcurs_t cur{};
  // One request's replies: reply 98 steps among the others.
  sq_getreplies(&cur, 0, st);
  sq_curs_clear(&cur);
  drop(c, st);
  // Nothing outside the box.
  for (auto& e : std::filesystem::directory_iterator(g_dir))
    if (e.path().filename() != "box") std::abort();
  return 0;
}
