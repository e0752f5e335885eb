// Reply-98 sequences from a hostile server, in a directory the transfers
// are confined to: the input's first byte sets the receive buffer size,
// the rest is what the server sent during one request. Every step must be
// answered or end in a protocol error; no file may appear outside the
// directory; nothing may crash or overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../../sqlrt/core/xfer_internal.h"
#include "scripted_transport.h"

namespace {

using namespace fuzzio;

std::string g_dir;
int g_runs;

void once() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/fzxferXXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  g_dir = tmpl;
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  mkdir((g_dir + "/box").c_str(), 0700);
  mkdir((g_dir + "/box/sub").c_str(), 0700);
  setenv("SQLI_XFERDIR", (g_dir + "/box").c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  once();
  if (++g_runs % 512 == 0) {  // keep the directory small
    std::filesystem::remove_all(g_dir + "/box");
    mkdir((g_dir + "/box").c_str(), 0700);
    mkdir((g_dir + "/box/sub").c_str(), 0700);
  }
  sq_set_asf_call(transport);
  g_piece = 1 + data[0] % 64;
  g_data = data + 1;
  g_left = size - 1;
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  _sqclrca(st);
  int32_t os[16] = {};
  sqlconn_t* c = fuzz_conn(st, 0xBD, &g_dir, os);
  if (!c) return 0;
  if (sqs_begin(c->cn_stream) == 0) {
    sqlcurs_t cur{};
    // One request's replies: reply 98 steps among the others.
    sq_getreplies(&cur, 0, st);
    sq_curs_clear(&cur);
  }
  fuzz_conn_end(c, st);
  // Nothing outside the box.
  for (auto& e : std::filesystem::directory_iterator(g_dir))
    if (e.path().filename() != "box") std::abort();
  return 0;
}
