// Chunk streams from a hostile server into each kind of locator: the
// input's first byte chooses the locator kind, the value type and the
// receive buffer size, the next two the size the descriptor announces,
// the rest is the server's reply to request 38. The value must land
// inside the target or be refused; nothing may crash or overrun.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../sqlrt/core/xfer_internal.h"
#include "scripted_transport.h"

namespace {

using namespace fuzzio;

std::string g_named;

size_t g_fnbytes;
int32_t fn_open(loc_t*, int32_t, int32_t) { return 0; }
int32_t fn_close(loc_t*) { return 0; }
int32_t fn_write(loc_t*, char* b, int32_t n) {
  volatile char sink = 0;
  for (int32_t i = 0; i < n; ++i) sink = static_cast<char>(sink ^ b[i]);
  g_fnbytes += static_cast<size_t>(n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  if (temp_dir("fzblob")) g_named = g_dir + "/value";
  const int kind = data[0] % 5;
  const int32_t type = (data[0] & 0x80) ? 12 : 11;
  const int32_t announced = data[1] << 8 | data[2];
  feed(data + 3, size - 3, 1 + (data[0] >> 3) % 16 * 8);
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  _sqclrca(st);
  int32_t os[16] = {};
  sqlconn_t* c = connection(st, 0xBD, os);
  if (!c) return 0;
  std::vector<char> mem(1000);
  int fd = -1;
  loc_t l{};
  l.loc_type = type;
  switch (kind) {
    case 0:
      l.loc_loctype = LOCMEMORY;
      l.loc_buffer = mem.data();
      l.loc_u.lc_bufsize = static_cast<int32_t>(mem.size());
      break;
    case 1:
      l.loc_loctype = LOCMEMORY;
      l.loc_u.lc_bufsize = -1;
      break;
    case 2:
      l.loc_loctype = LOCFNAME;
      l.loc_u.lc_fname = g_named.data();
      break;
    case 3:
      fd = open((g_dir + "/open").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      l.loc_loctype = LOCFILE;
      l.loc_position = fd;
      break;
    default:
      l.loc_loctype = LOCUSER;
      l.loc_open = reinterpret_cast<void*>(&fn_open);
      l.loc_close = reinterpret_cast<void*>(&fn_close);
      l.loc_write = reinterpret_cast<void*>(&fn_write);
      break;
  }
  tblob_t d{};
  d.tb_long[5] = announced;
  char area[56];
  tblobstore(&d, area);
  sqlcurs_t cur{};
  int32_t ind = 0;
  int32_t rc = _sqg_blob(&cur, area, 56, type, &l, &ind);
  // What a memory target received stays inside its buffer.
  if (rc == 0 && ind == 0 && l.loc_loctype == LOCMEMORY && l.loc_size > l.loc_u.lc_bufsize) std::abort();
  if (kind == 1) std::free(l.loc_buffer);
  if (fd >= 0) close(fd);
  drop(c, st);
  return 0;
}
