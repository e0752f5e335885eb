// The row decoder: the row at a statement record's buffer position, column
// by column, into host variables with their indicators. Every built-in
// column type goes the general way (a value record from the column form,
// then stored into the host variable); TEXT and BYTE, collections, rows
// and the extended types have transfers of their own, not built here, and
// are refused.
#include <cstring>

#include "stmt_internal.h"

namespace {

constexpr int32_t kNotBuilt = -1812;

bool general_type(int32_t t) {
  return (t >= 0 && t <= 8) || t == 10 || (t >= 13 && t <= 18);
}

void set_truncation_warning(sqlthread_t* st) {
  st->st_sqlca->sqlwarn.sqlwarn0 = 'W';
  st->st_sqlca->sqlwarn.sqlwarn1 = 'W';
  sq_diag_warn(1);
}

int32_t fail(int32_t code) {
  _iqseterr(code);
  return code;
}

}  // namespace

extern "C" {

int32_t sq_wire_valsize(int32_t type, int32_t len) {
  switch (type & 0xFF) {
    case 5: case 8: case 10: case 14: return ((len >> 8) + (len & 1) + 3) / 2;
    case 13: case 16: return (len & 0xFF) + 1;
    case 40: case 41: case 43: case 45: return 0;
    case 1: return 2;
    case 2: case 4: case 6: case 7: return 4;
    case 3: return 8;
    case 17: case 18: return 10;
    default: return len;
  }
}

int32_t sq_row_decode(sqlcurs_t* c, int32_t nout, sqlda_entry* outhv, sqlda* desc, int32_t sysdesc,
                      int32_t nullerr, int32_t arrflag, int32_t arrrow, sqlthread_t* st) {
  (void)sysdesc;
  if (!c || !st) return -1;
  int32_t n = desc ? desc->count : nout;
  sqlda_entry* items = desc ? desc->items : outhv;
  if (arrflag && arrrow > 0) return fail(kNotBuilt);  // array fetch comes with cursors
  if (n != c->cs_ncols) {
    n = n < c->cs_ncols ? n : c->cs_ncols;
    st->st_sqlca->sqlwarn.sqlwarn0 = 'W';
    st->st_sqlca->sqlwarn.sqlwarn3 = 'W';
    sq_diag_warn(3);
  }
  if (n > 0 && (!items || !c->cs_cols || !c->cs_buf || !c->cs_bufpos)) return fail(-402);
  // The row's bytes: its own length from the row length table, else the
  // described row size; no value may reach past them.
  int32_t rowlen = c->cs_rowsize;
  if (c->cs_rowlens && c->cs_rowlens->rl_index >= 0 && c->cs_rowlens->rl_index < c->cs_rowlens->rl_cap)
    rowlen = c->cs_rowlens->rl_lens[c->cs_rowlens->rl_index];
  if (c->cs_bufpos + rowlen > c->cs_buf + c->cs_bufsize) return fail(-408);
  for (int32_t i = 0; i < n; ++i) {
    sqlda_entry& e = items[i];
    const sq_coldesc_t& d = c->cs_cols[i];
    int32_t t = d.cd_type;
    int32_t host = e.type & 0x7FFF;
    if (host == 102) host = 103;
    const bool host_general = (host < 100 && general_type(host)) || (host >= 100 && host <= 117 && host != 113 &&
                                                                     host != 116);
    if (!general_type(t) || (d.cd_typeword & 0x800) || !host_general)
      return fail(kNotBuilt);
    if (!e.data) return fail(-402);
    int32_t size = sq_wire_valsize(t, d.cd_len);
    if (d.cd_valoff < 0 || size < 0 || static_cast<int64_t>(d.cd_valoff) + size > rowlen) return fail(-408);
    valrec_t v;
    std::memset(&v, 0, sizeof v);
    int32_t rc = rdataval(c->cs_bufpos + d.cd_valoff, t, d.cd_len, &v);
    int16_t ind = 0;
    if (rc == 0) rc = _sqvalhost(&v, &e, &ind);
    if (rc != 0 && rc != -1207) return fail(rc);
    if (ind > 0) set_truncation_warning(st);
    if (e.ind) {
      *e.ind = ind;
    } else if (e.ind_data && e.ind_type != -1 && e.ind_length != 0) {
      if (int32_t r = _sqindhost(ind, e.ind_type, e.ind_data, e.ind_length)) return fail(r);
    } else if (nullerr && ind == -1) {
      return fail(-467);
    }
  }
  return 0;
}

}  // extern "C"
