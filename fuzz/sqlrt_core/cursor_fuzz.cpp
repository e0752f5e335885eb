// Fuzz target of the cursor code on crafted records: the first byte picks
// row decoding (any column descriptions and row bytes into host items of
// their own size), scroll positioning (row length tables, held row
// numbers, directions and positions) or insert-row packing (column
// descriptions and host values). No read or write may leave the record's
// buffer or the host areas.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../../sqlrt/core/cursor_internal.h"
#include "../../sqlrt/core/xfer_internal.h"
#include "sqlrt/core.h"

namespace {

struct In {
  const uint8_t* p;
  size_t n;
  uint32_t u(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = (v << 8) | (n ? *p : 0);
      if (n) ++p, --n;
    }
    return v;
  }
};

// Host types with areas the fuzzer can size: texts, integers, floats, a
// decimal, an int8 record, var records, a boolean, a datetime, lvarchar
// texts and locators.
const int16_t kHosts[] = {100, 102, 101, 105, 104, 107, 117, 43, 41, 45, 40, 13, 0, 112, 115, 119, 124, 113};
// Those of insert-row packing (the var-record hosts 40, 121 and 124 with
// lengths of their own, also beyond what the record holds).
const int16_t kPackHosts[] = {100, 102, 101, 105, 104, 107, 117, 43, 41, 45, 40, 121, 124, 13, 0};

bool var_host(int32_t t) { return t == 40 || t == 121 || t == 124; }

struct Host {
  std::vector<char> area;
  dlx_var_t var{};
  std::vector<char> vardata;
  int16_t ind[4] = {};
  sqlda_entry e{};
};

void make_host(Host& h, In& in, int rows, bool packing = false) {
  int16_t t = packing ? kPackHosts[in.u(1) % (sizeof kPackHosts / sizeof kPackHosts[0])]
                      : kHosts[in.u(1) % (sizeof kHosts / sizeof kHosts[0])];
  int32_t len = static_cast<int32_t>(in.u(1) % 64);
  h.e.type = t;
  h.e.ind_type = -1;
  if (t == 113) {
    h.area.assign(sizeof(loc_t) * static_cast<size_t>(rows), '\0');
    h.e.length = static_cast<int32_t>(sizeof(loc_t));
  } else if (var_host(t)) {
    h.vardata.resize(static_cast<size_t>(in.u(1) % 64));
    h.var.dv_data = h.vardata.data();
    h.var.dv_size = static_cast<int32_t>(h.vardata.size());
    h.area.resize(sizeof(dlx_var_t) * static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) std::memcpy(h.area.data() + r * sizeof(dlx_var_t), &h.var, sizeof h.var);
    h.e.length = static_cast<int32_t>(sizeof(dlx_var_t));
  } else {
    const bool text = t == 100 || t == 43 || t == 119 || t == 41 || t == 13 || t == 0;
    int32_t msize = text ? len : 32;
    if (msize < 1) msize = 1;
    h.e.length = text ? msize : (t == 107 ? 0x1002 : (t == 112 || t == 115) ? len * 37 : len);
    if (t == 102 || t == 101 || t == 105 || t == 104 || t == 117 || t == 45 || t == 107) h.e.length = 0;
    h.area.resize(static_cast<size_t>(msize > 32 ? msize : 32) * static_cast<size_t>(rows) + 64);
  }
  h.e.data = h.area.data();
  h.e.ind = h.ind;
}

void fuzz_decode(In& in, sqlthread_t* st) {
  int ncols = static_cast<int>(in.u(1) % 5) + 1;
  std::vector<sq_coldesc_t> cols(static_cast<size_t>(ncols));
  std::vector<Host> hosts(static_cast<size_t>(ncols));
  for (int i = 0; i < ncols; ++i) {
    cols[static_cast<size_t>(i)].cd_type = static_cast<int16_t>(in.u(1) % 46);
    cols[static_cast<size_t>(i)].cd_len = static_cast<int32_t>(in.u(2));
    cols[static_cast<size_t>(i)].cd_valoff = static_cast<int32_t>(in.u(1));
    cols[static_cast<size_t>(i)].cd_typeword = static_cast<int16_t>(in.u(2) & 0x800);
    make_host(hosts[static_cast<size_t>(i)], in, 4);
  }
  // Options: an output type list kept from the items (some of them then
  // changed), a system descriptor (its lvarchar items without data get a
  // record made), rows of varying length from a row length table.
  const uint32_t opt = in.u(1);
  std::vector<sqlda_entry> items;
  for (auto& h : hosts) items.push_back(h.e);
  if (opt & 0x4)
    for (auto& e : items)
      if ((e.type == 43 || e.type == 119) && (opt & 0x8)) {
        e.data = nullptr;
        e.length = 0;
      }
  std::vector<char> buf(in.n + 1);
  std::memcpy(buf.data(), in.p, in.n);
  sqlcurs_t c{};
  c.cs_cols = cols.data();
  c.cs_ncols = static_cast<int16_t>(ncols);
  c.cs_buf = c.cs_bufpos = buf.data();
  c.cs_bufsize = static_cast<int32_t>(buf.size());
  c.cs_rowsize = static_cast<int16_t>(buf.size() > 32767 ? 32767 : buf.size());
  c.cs_varcount = static_cast<int16_t>(buf.size() & 1);
  int32_t lens[4];
  sq_rowlens_t rl{};
  if (opt & 0x10) {
    for (auto& l : lens) l = static_cast<int32_t>(in.u(2)) - 8;
    rl.rl_lens = lens;
    rl.rl_cap = 4;
    rl.rl_index = 0;
    c.cs_rowlens = &rl;
    c.cs_varcount = 1;
  }
  if (opt & 0x1) {
    sq_outtypes_build(&c, st, ncols, items.data(), 0x8);
    // A host that differs from the one announced (never beyond its area).
    const int16_t t0 = items[0].type;
    if ((opt & 0x2) && (t0 == 100 || t0 == 43 || t0 == 119 || t0 == 41 || t0 == 13 || t0 == 0))
      items[0].length = std::min(items[0].length, static_cast<int32_t>(in.u(1)));
  }
  sqlda desc{};
  desc.count = static_cast<int16_t>(ncols);
  desc.items = items.data();
  _sqclrca(st);
  sq_row_decode(&c, ncols, items.data(), (opt & 0x4) ? &desc : nullptr, (opt & 0x4) ? 1 : 0, 0, 0, 0, st);
  for (auto& e : items)
    if (e.owned & SQ_DO_DATA) {  // a var record made for the item
      auto* v = reinterpret_cast<dlx_var_t*>(e.data);
      cexp_free(v->dv_data);
      cexp_free(v);
      e.data = nullptr;
      e.owned = 0;
    }
  if (!(opt & 0x4)) {
    _sqclrca(st);
    sq_row_decode(&c, ncols, items.data(), nullptr, 0, 0, 1, 3, st);
    // The TEXT and BYTE columns of the rows held (null flags only: no
    // server here).
    sq_blob_rows_nullmap_at(&c, static_cast<int32_t>(opt >> 6), 4 - static_cast<int32_t>(opt >> 6), ncols,
                            items.data(), st);
  }
  sq_outtypes_build(&c, st, 0, nullptr, 0);
  for (auto& h : hosts)
    if (var_host(h.e.type & 0x7FFF))
      for (size_t r = 0; r < 4; ++r) {
        dlx_var_t v;
        std::memcpy(&v, h.area.data() + r * sizeof v, sizeof v);
        if (v.dv_data != h.vardata.data()) cexp_free(v.dv_data);
      }
}

void fuzz_scroll(In& in, sqlthread_t* st) {
  int n = static_cast<int>(in.u(1) % 20);
  std::vector<int32_t> lens(static_cast<size_t>(n));
  for (auto& l : lens) l = static_cast<int32_t>(in.u(2)) - 100;
  sq_rowlens_t rl{};
  rl.rl_lens = n ? lens.data() : nullptr;
  rl.rl_cap = n;
  rl.rl_index = static_cast<int32_t>(in.u(1)) - 1;
  std::vector<char> buf(in.u(2) % 4096 + 1);
  sqlcurs_t c{};
  c.cs_buf = c.cs_bufpos = buf.data();
  c.cs_bufsize = static_cast<int32_t>(buf.size());
  c.cs_rowsize = static_cast<int16_t>(in.u(2));
  c.cs_varcount = static_cast<int16_t>(in.u(1) & 1);
  c.cs_rowlens = (in.u(1) & 1) ? &rl : nullptr;
  c.cs_firstrow = static_cast<int32_t>(in.u(4));
  c.cs_lastrow = static_cast<int32_t>(in.u(4));
  c.cs_nrows = static_cast<int16_t>(in.u(2));
  for (int k = 0; k < 8 && in.n; ++k) {
    int32_t dir = static_cast<int32_t>(in.u(1) % 9);
    int32_t pos = static_cast<int32_t>(in.u(4));
    _sqclrca(st);
    if (sq_scroll_position(&c, &dir, &pos) == 0 &&
        (c.cs_bufpos < c.cs_buf || c.cs_bufpos > c.cs_buf + c.cs_bufsize))
      __builtin_trap();
  }
}

void fuzz_pack(In& in, sqlthread_t* st) {
  int ncols = static_cast<int>(in.u(1) % 4) + 1;
  std::vector<sq_coldesc_t> cols(static_cast<size_t>(ncols));
  std::vector<Host> hosts(static_cast<size_t>(ncols));
  static const int16_t kCols[] = {0, 1, 2, 3, 4, 5, 7, 13, 17, 43, 19, 45};
  for (int i = 0; i < ncols; ++i) {
    cols[static_cast<size_t>(i)].cd_type = kCols[in.u(1) % (sizeof kCols / sizeof kCols[0])];
    cols[static_cast<size_t>(i)].cd_len = static_cast<int32_t>(in.u(2) % 300);
    cols[static_cast<size_t>(i)].cd_valoff = static_cast<int32_t>(in.u(1));
    Host& h = hosts[static_cast<size_t>(i)];
    make_host(h, in, 1, true);
    size_t k = in.n < h.area.size() - 1 ? in.n : h.area.size() - 1;
    std::memcpy(h.area.data(), in.p, k);
    h.area[h.area.size() - 1] = '\0';
    if (var_host(h.e.type & 0x7FFF)) {
      // Its own buffer and size; the length and null flag from the input
      // (negative, within or beyond the size).
      h.var.dv_flags = static_cast<int16_t>(in.u(1) & DV_NULL);
      h.var.dv_len = static_cast<int32_t>(in.u(1) % 80) - 8;
      std::memcpy(h.area.data(), &h.var, sizeof h.var);
    }
  }
  std::vector<sqlda_entry> items;
  for (auto& h : hosts) items.push_back(h.e);
  sqlcurs_t c{};
  c.cs_type = 6;
  c.cs_cols = cols.data();
  c.cs_ncols = static_cast<int16_t>(ncols);
  c.cs_rowsize = static_cast<int16_t>(in.u(1) + 1);
  c.cs_varcount = static_cast<int16_t>(in.u(1) & 1);
  int32_t bufsize = 512;
  c.cs_buf = static_cast<char*>(cexp_malloc(static_cast<size_t>(bufsize)));
  c.cs_bufpos = c.cs_buf;
  c.cs_bufsize = bufsize;
  c.cs_nrows = static_cast<int16_t>(bufsize / c.cs_rowsize);
  // Checking mode: the types kept from this row's values, the later rows
  // checked against them (lengths and types as the first PUT's).
  const int32_t checking = in.u(1) & 1;
  if (checking) sq_outtypes_build(&c, st, ncols, items.data(), 26);
  _sqclrca(st);
  for (int r = 0; r < 3; ++r) sq_put_pack(&c, ncols, items.data(), checking, st);
  sq_outtypes_build(&c, st, 0, nullptr, 26);
  cexp_free(c.cs_buf);
  if (c.cs_rowlens) cexp_free(c.cs_rowlens->rl_lens);
  cexp_free(c.cs_rowlens);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sqlthread_t* st = CheckGlobInit();
  if (!st || size < 1) return 0;
  In in{data + 1, size - 1};
  switch (data[0] % 3) {
    case 0: fuzz_decode(in, st); break;
    case 1: fuzz_scroll(in, st); break;
    default: fuzz_pack(in, st); break;
  }
  return 0;
}
