// The reply handlers over arbitrary server bytes: the input's first byte
// chooses the handler (or the whole reply loop) and the capability bits,
// the second the receive buffer size, the rest is what the server sent
// (12: a describe reply made into an sqlda and its rows decoded).
// Every handler must either read what it describes or end in a protocol
// error (which drops the connection); nothing may crash or overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../sqlrt/core/stmt_internal.h"
#include "scripted_transport.h"

namespace {

using namespace fuzzio;

// A describe reply made into an sqlda, its rows decoded into host
// variables of types the next bytes choose, and values packed back into
// the described columns' forms.
void describe_into_sqlda(sqlcurs_t* cur, sqlthread_t* st) {
  if (sq_rd_describe(cur, st) != 0 || !cur->cs_buf) return;
  sqlda* da = nullptr;
  if (sq_describe_sqlda(cur, &da, st) == 0 && da) {
    size_t total = 0;
    for (int i = 0; i < da->count; ++i) {
      const sqlda_entry& e = da->items[i];
      if (e.name) total += std::strlen(e.name);
      if (e.ext_name) total += std::strlen(e.ext_name);
    }
    (void)total;
    cexp_free(da);
  }
  static const int16_t kHosts[] = {100, 101, 102, 103, 104, 105, 107, 108, 109, 110, 111, 114, 117, 0, 1, 2, 5, 13};
  struct Host {
    alignas(16) char data[300];
    int16_t ind;
  };
  std::vector<Host> hosts(static_cast<size_t>(cur->cs_ncols > 0 ? cur->cs_ncols : 0));
  std::vector<sqlda_entry> items(hosts.size());
  for (size_t i = 0; i < items.size(); ++i) {
    uint8_t pick = g_left > i ? g_data[i] : 0;
    items[i] = sqlda_entry{};
    items[i].type = kHosts[pick % (sizeof kHosts / sizeof kHosts[0])];
    items[i].length = (pick & 0x80) ? 8 : static_cast<int32_t>(sizeof hosts[i].data);
    if (items[i].type == 107 || items[i].type == 111) items[i].length = sizeof(dec_t);
    items[i].data = hosts[i].data;
    items[i].ind = &hosts[i].ind;
    items[i].ind_type = -1;
  }
  for (int rows = 0; rows < 4 && sq_rd_row(cur, st) == 0 && cur->cs_nrows > 0; ++rows) {
    cur->cs_bufpos = cur->cs_buf;
    sq_row_decode(cur, static_cast<int32_t>(items.size()), items.data(), nullptr, 0, 1, 0, 0, st);
    _sqclrca(st);
    for (int32_t i = 0; i < cur->cs_ncols && cur->cs_cols; ++i) {
      const sq_coldesc_t& d = cur->cs_cols[i];
      int32_t size = sq_wire_valsize(d.cd_type, d.cd_len);
      if (size <= 0 || size > 4096) continue;
      std::vector<char> col(static_cast<size_t>(size) + 8);
      sq_hostvar_to_row(nullptr, &items[static_cast<size_t>(i)], col.data(), d.cd_type, d.cd_len, st, 0, 0, 0);
      _sqclrca(st);
    }
    cur->cs_nrows = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  installation("fzrep");
  setenv("DBAPICODE", "fuzz.map", 1);
  feed(data + 2, size - 2, 1 + data[1] % 64, 256);
  const int which = data[0] % 13;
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
    case 12: describe_into_sqlda(&cur, st); break;
  }
  sq_curs_clear(&cur);
  drop(c, st);
  return 0;
}
