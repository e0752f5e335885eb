// The reply handlers over arbitrary server bytes: the input's first byte
// chooses the handler (or the whole reply loop) and the capability bits,
// the second the receive buffer size, the rest is what the server sent.
// Every handler must either read what it describes or end in a protocol
// error (which drops the connection); nothing may crash or overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "reply_feed.h"

using namespace replyfeed;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  once();
  setenv("DBAPICODE", "fuzz.map", 1);
  feed(data, size);
  const int which = data[0] % 12;
  const int32_t caps = (data[0] & 0x80) ? 0xBD : 0x03;
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  _sqclrca(st);
  if (which == 11) {
    // The DBAPICODE map file.
    std::ofstream(g_dir + "/msg/fuzz.map", std::ios::binary)
        .write(reinterpret_cast<const char*>(g_data), static_cast<std::streamsize>(g_left));
    sq_dbapicode_reset();
    char out[8];
    dbapicode_in("abc", out, 3);
    return 0;
  }
  // A registered connection of its own, current in this thread.
  int32_t os[16] = {};
  sqlconn_t* c = connection(st, caps, os);
  if (!c) return 0;
  sqlcurs_t cur{};
  cur.cs_type = 2;
  char names[64];
  char* ptrs[8];
  char* cursor = names;
  int32_t left = sizeof names, count = 0;
  sq_srvinfo_t info;
  int32_t bits = 0;
  char owner[19];
  switch (which) {
    case 0: sq_getreplies(&cur, 0, st); break;
    case 1: if (sq_rd_describe(&cur, st) == 0 && cur.cs_buf) sq_rd_row(&cur, st); break;
    case 2: sq_rd_error(st); break;
    case 3: sq_rd_done(&cur, st); break;
    case 4: sq_rd_names(&count, ptrs, 8, &cursor, &left, "_x", st); break;
    case 5: sq_redirect_read(st); break;
    case 6: _iqsrvinfo(&info); break;
    case 7: sq_srv_caps(st, &bits, 0); break;
    case 8: sq_conn_dormant_check(c, -1801); break;
    case 9: sq_rd_doneseq(st); break;
    case 10: dlx_getserowner(owner); break;
  }
  sq_curs_clear(&cur);
  drop(c, st);
  return 0;
}
