// Statement names, var-record call sequences and the input-value encoders
// over arbitrary bytes. The first byte chooses the target:
//   0  the name rules, the reserved-word check and name comparison
//   1  dlx_var calls, two bytes each (entry, argument)
//   2  value records written as input values
//   3  host variables written as input values
//   4  host variables packed into the column forms of a row
// Nothing may crash, leak or read past what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../sqlrt/core/stmt_internal.h"
#include "sqlrt/blob.h"
#include "sqlrt/dlxvar.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "scripted_transport.h"

namespace {

using namespace fuzzio;

void names(const uint8_t* d, size_t n) {
  std::string s(reinterpret_cast<const char*>(d), n);
  s = s.c_str();  // up to the first NUL
  char out[64];
  sq_ident_check(s.c_str(), 0, out);
  sq_ident_check(s.c_str(), 1, out);
  a_kwcheck(s.c_str());
  sq_has_8bit(s.c_str());
  std::string a = s.substr(0, s.size() / 2), b = s.substr(s.size() / 2);
  sq_name_cmp(a.c_str(), b.c_str(), static_cast<int32_t>(s.size()));
}

void vars(const uint8_t* d, size_t n) {
  dlx_var_t* v = nullptr;
  char caller[32] = {};
  dlx_var_t own{};
  for (size_t i = 0; i + 1 < n; i += 2) {
    int32_t arg = static_cast<int8_t>(d[i + 1]);
    switch (d[i] % 12) {
      case 0: dlx_var_init(&v); break;
      case 1: dlx_var_flag(&v, arg & 3); break;
      case 2: dlx_var_alloc(&v, arg); break;
      case 3: dlx_var_dealloc(&v); break;
      case 4: dlx_var_setdata(&v, caller, arg < 32 ? arg : 32); break;
      case 5: dlx_var_setlen(&v, arg); break;
      case 6: dlx_var_setnull(&v, arg & 3); break;
      case 7: dlx_var_isnull(&v); break;
      case 8: if (char* p = dlx_var_getdata(&v)) (void)*static_cast<volatile char*>(p); break;
      case 9: dlx_var_getlen(&v); break;
      case 10:  // a caller's buffer replaces a record of our own
        if (v == &own || !v) {
          if (v == &own) dlx_var_freedata(&v);
          own = {};
          own.dv_data = caller;
          own.dv_size = sizeof caller;
          if (!v) v = &own;
        }
        break;
      case 11: dlx_var_freedata(&v); break;
    }
  }
  if (v && v != &own) {
    dlx_var_freedata(&v);
    cexp_free(v);
  } else if (v == &own) {
    dlx_var_freedata(&v);
  }
}

void values(bool host, bool pack, const uint8_t* d, size_t n, sqlthread_t* st) {
  int32_t os[16] = {};
  sqlconn_t* c = connection(st, (n && (d[0] & 1)) ? 0xBD : 0x03, os);
  if (!c) return;
  c->cn_warn[3] = n && (d[0] & 2);
  alignas(16) char area[256];
  for (size_t i = 1; i + 8 <= n; i += 8) {
    std::memset(area, 0, sizeof area);
    size_t take = n - i - 8 < sizeof area ? n - i - 8 : sizeof area;
    std::memcpy(area, d + i + 8, take);
    area[sizeof area - 1] = '\0';  // a text without a declared length is terminated
    int16_t ind = static_cast<int16_t>(d[i + 3] << 8 | d[i + 4]);
    if (host) {
      // Host types whose variable is a pointer are left out: their
      // contract is a valid address. Var-record hosts get a record over
      // the area.
      static const int16_t kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 13, 14, 15, 16, 17, 45,
                                       100, 101, 102, 103, 104, 105, 107, 108, 109, 110, 111,
                                       112, 114, 115, 117, 119, 120, 121, 122, 124, 200};
      sqlda_entry e{};
      e.type = kTypes[d[i] % (sizeof kTypes / sizeof kTypes[0])];
      e.length = static_cast<int8_t>(d[i + 1]) % static_cast<int32_t>(sizeof area);
      dlx_var_t var{static_cast<int16_t>(d[i + 6] & DV_NULL), d[i + 7] % 200, 200, area + 32};
      e.data = area;
      if (e.type == 121 || e.type == 124 || (e.type == 119 && e.length <= 0)) e.data = reinterpret_cast<char*>(&var);
      if (e.length < 0 && (d[i + 5] & 4)) e.length = 0;
      char own[] = "owner", nm[] = "name";
      if (d[i + 5] & 8) e.ext_owner = own, e.ext_owner_len = 5, e.ext_name = nm, e.ext_name_len = 4;
      e.ind_type = -1;
      e.ext_id = d[i + 2] % 6;
      if (pack) {
        // Into a column of a type and length the bytes choose, within a
        // row of the column's size.
        static const int16_t kCols[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 15, 16, 17, 18};
        int32_t col = kCols[d[i + 6] % (sizeof kCols / sizeof kCols[0])];
        int32_t clen = col == 5 || col == 8 ? (d[i + 7] % 33) << 8 | d[i + 2] % 33 : 1 + d[i + 7] % 100;
        int32_t size = sq_wire_valsize(col, clen);
        std::vector<char> row(static_cast<size_t>(size > 0 ? size : 1));
        sq_hostvar_to_row(nullptr, &e, row.data(), col, clen, st, 0, 0, 0);
      } else {
        sq_send_hostvalue(st, &e, e.type | ((d[i + 5] & 1) << 15), (d[i + 5] & 2) ? &ind : nullptr);
      }
    } else {
      valrec_t v;
      std::memset(&v, 0, sizeof v);
      v.v_type = static_cast<int16_t>(d[i] % 50 | ((d[i + 5] & 1) << 15));
      v.v_ind = ind;
      v.v_qual = static_cast<int16_t>(d[i + 1] << 8 | d[i + 2]);
      v.v_xid = d[i + 6] % 6;
      std::memcpy(&v.v, area, sizeof v.v < sizeof area ? sizeof v.v : sizeof area);
      int low = v.v_type & 0xFF;
      if (low == 0 || low == 13 || low == 15 || low == 16 || low == 40 || low == 41 || low == 43 ||
          low == 44 || low == 45 || low == 46 || low == 47)
        v.v.v_text = {area, static_cast<int32_t>(d[i + 7] % sizeof area), 0, 0};
      // TEXT and BYTE records hold a locator's address: one of our own.
      loc_t loc{};
      loc.loc_oflags = (d[i + 7] & 1) ? LOC_DESCFLAG : 0;
      if (low == 11 || low == 12) v.v.v_loc = &loc;
      sq_send_valrec(st, &v, d[i + 6] & 1);
    }
    _sqclrca(st);
  }
  drop(c, st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  feed(nullptr, 0, 1, 256);  // the server says nothing
  sqlthread_t* st = CheckGlobInit();
  if (!st) return 0;
  _sqclrca(st);
  switch (data[0] % 5) {
    case 0: names(data + 1, size - 1); break;
    case 1: vars(data + 1, size - 1); break;
    case 2: values(false, false, data + 1, size - 1, st); break;
    case 3: values(true, false, data + 1, size - 1, st); break;
    case 4: values(true, true, data + 1, size - 1, st); break;
  }
  return 0;
}
