// The row decoder: the row at a statement record's buffer position, column
// by column, into host variables (or element i of host arrays, computed
// from each item's base) with their indicators. Built-in column types go
// the general way (a value record from the column form, then stored into
// the host variable); length-prefixed values (40, 41, 43, 45) are checked
// against the bytes left in the row; TEXT and BYTE columns are received
// after the row; collections and rows are refused.
#include <cstring>

#include "cursor_internal.h"
#include "xfer_internal.h"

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

int32_t code_of(sqlthread_t* st) { return *st->st_sqlcode; }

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

int32_t sq_xvalue_decode(sqlda_entry* e, const char* p, int32_t left, int32_t* used, int16_t* ind, sqlthread_t*) {
  *used = 0;
  if (left < 5) return fail(-408);
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const bool null = u[0] & 1;
  const int64_t len = static_cast<int32_t>((uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 8) | u[4]);
  if (len < 0 || len > left - 5) return fail(-408);  // the value's length must fit the row
  *used = static_cast<int32_t>(5 + len);
  const char* bytes = p + 5;
  const int32_t host = e->type & 0x7FFF;
  *ind = null ? -1 : 0;
  switch (host) {
    case 41: case 120:
      if (!null) {
        if (len > e->length) return fail(-1821);
        std::memcpy(e->data, bytes, static_cast<size_t>(len));
      }
      return 0;
    case 45: case 122:
      e->data[0] = null ? static_cast<char>(255) : (len > 0 ? bytes[0] : 0);
      return 0;
    case 43: case 119:
      {
        // A text into the item's own room (its length less the terminator).
        int32_t room = e->length > 0 ? e->length - 1 : 0;
        if (null) {
          if (e->length > 0) e->data[0] = '\0';
          return 0;
        }
        if (room <= 0) {
          *ind = static_cast<int16_t>(len < 32767 ? len : 32767);
          if (e->length > 0) e->data[0] = '\0';
          return 0;
        }
        int32_t n = len < room ? static_cast<int32_t>(len) : room;
        std::memcpy(e->data, bytes, static_cast<size_t>(n));
        e->data[n] = '\0';
        if (len > room) *ind = static_cast<int16_t>(len < 32767 ? len : 32767);
        return 0;
      }
    case 40: case 121: case 124: {
      auto* v = reinterpret_cast<dlx_var_t*>(e->data);
      const bool lv = host == 43 || host == 119 || host == 124;
      if (null) {
        v->dv_flags |= DV_NULL;
        return 0;
      }
      v->dv_flags &= ~DV_NULL;
      const int64_t need = len + (lv ? 1 : 0);
      if (v->dv_size < need) {
        if (!(v->dv_flags & DV_RTALLOC)) return fail(-1821);
        // A runtime record grows to what the row holds, no more.
        auto* d = static_cast<char*>(cexp_realloc(v->dv_data, static_cast<size_t>(need > 0 ? need : 1)));
        if (!d) {
          v->dv_size = 0;
          return fail(-406);
        }
        v->dv_data = d;
        v->dv_size = static_cast<int32_t>(need);
      }
      if (len > 0) std::memcpy(v->dv_data, bytes, static_cast<size_t>(len));
      if (len == 0) v->dv_flags |= DV_NULL;
      v->dv_len = static_cast<int32_t>(len);
      if (lv && v->dv_size > len) v->dv_data[len] = '\0';
      return 0;
    }
    default:
      return fail(-1820);
  }
}

int32_t sq_row_decode(sqlcurs_t* c, int32_t nout, sqlda_entry* outhv, sqlda* desc, int32_t sysdesc,
                      int32_t nullerr, int32_t arrflag, int32_t arrrow, sqlthread_t* st) {
  if (!c || !st) return -1;
  int32_t n = desc ? desc->count : nout;
  sqlda_entry* items = desc ? desc->items : outhv;
  if (arrrow < 0) return fail(-486);
  bool mismatch = false;
  if (n != c->cs_ncols) {
    n = n < c->cs_ncols ? n : c->cs_ncols;
    mismatch = true;
    st->st_sqlca->sqlwarn.sqlwarn0 = 'W';
    st->st_sqlca->sqlwarn.sqlwarn3 = 'W';
    sq_diag_warn(3);
    if (st->st_curconn && st->st_curconn->cn_warn[1]) return fail(-485);
  }
  if (n > 0 && (!items || !c->cs_cols || !c->cs_buf || !c->cs_bufpos)) return fail(-402);
  // The row's bytes: its own length from the row length table, else the
  // described row size; no value may reach past them.
  int64_t rowlen = c->cs_rowsize;
  if (c->cs_varcount > 0 && c->cs_rowlens && c->cs_rowlens->rl_lens && c->cs_rowlens->rl_index >= 0 &&
      c->cs_rowlens->rl_index < c->cs_rowlens->rl_cap)
    rowlen = c->cs_rowlens->rl_lens[c->cs_rowlens->rl_index];
  if (rowlen < 0 || c->cs_bufpos < c->cs_buf || c->cs_bufpos + rowlen > c->cs_buf + c->cs_bufsize)
    return fail(-408);
  const char* row = c->cs_bufpos;
  int64_t place = 0;  // where the next value starts when values carry their own lengths
  const bool varrow = c->cs_varcount > 0;
  for (int32_t i = 0; i < n; ++i) {
    // Element arrrow of the item's arrays, computed from its base.
    sqlda_entry e = items[i];
    const sq_coldesc_t& d = c->cs_cols[i];
    int32_t t = d.cd_type & 0xFF;
    int32_t host = e.type & 0x7FFF;
    if (host == 102) host = 103;
    const bool blobcol = t == 11 || t == 12;
    if (arrflag && arrrow > 0 && !blobcol) {
      int32_t size = sq_hostvar_size(&items[i]);
      if (size < 1) return fail(-486);
      if (e.data) e.data += static_cast<int64_t>(size) * arrrow;
      if (e.ind) e.ind += arrrow;
      else if (e.ind_data && e.ind_type != -1) {
        int32_t isz = e.ind_length > 0 ? e.ind_length : rtypmsize(e.ind_type & 0x7FFF, e.ind_length);
        if (isz < 1) return fail(-486);
        e.ind_data += static_cast<int64_t>(isz) * arrrow;
      }
    }
    if (!e.data) return fail(-402);
    const int64_t off = varrow ? place : d.cd_valoff;
    int64_t size = sq_wire_valsize(t, d.cd_len);
    if ((d.cd_typeword & 0x800) || (t > 18 && t != 40 && t != 41 && t != 43 && t != 45)) size = 0;
    if (off < 0 || off + size > rowlen) return fail(-408);
    int16_t ind = 0;
    if (blobcol) {
      if (host != 11 && host != 12 && host != 113 && host != 116) return fail(-608);
      place = off + size;
      if (arrflag) continue;  // received after the rows (the fetch's blob requests)
      // A single row: the value is asked for now (requests 4 and 38) and
      // received into the locator or the file.
      int32_t got = 0;
      int32_t rc = host == 116 ? sq_blob_get_file(c, row + off, static_cast<int32_t>(size), e.data, e.length, &got, st)
                               : _sqg_blob(c, row + off, static_cast<int32_t>(size), t,
                                           reinterpret_cast<loc_t*>(e.data), &got);
      if (rc != 0) return code_of(st) < 0 ? code_of(st) : fail(-408);
      ind = static_cast<int16_t>(got);
    }
    if (blobcol) {
    } else if (t >= 19 && t <= 23) {
      int64_t used = 0;
      if (sq_row_decode_coll(&e, &d, row + off, rowlen - off, &used, &ind, st) != 0) return code_of(st);
      place = off + used;
    } else if (t == 40 || t == 41 || t == 43 || t == 45) {
      if (!(host == 40 || host == 41 || host == 43 || host == 45 || (host >= 119 && host <= 124))) {
        // A length-prefixed text into a character host: decoded as CHAR.
        if (off + 5 > rowlen) return fail(-408);
        const auto* u = reinterpret_cast<const unsigned char*>(row + off);
        int64_t len = static_cast<int32_t>((uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 8) | u[4]);
        if (len < 0 || off + 5 + len > rowlen) return fail(-408);
        if (u[0] & 1) {
          ind = -1;
          if (e.length > 0) e.data[0] = '\0';
        } else {
          valrec_t v;
          std::memset(&v, 0, sizeof v);
          int32_t rc = rdataval(row + off + 5, 0, static_cast<int32_t>(len), &v);
          if (rc == 0) rc = _sqvalhost(&v, &e, &ind);
          if (rc != 0 && rc != -1207) return fail(rc);
        }
        place = off + 5 + len;
      } else {
        int32_t used = 0;
        if (sq_xvalue_decode(&e, row + off, static_cast<int32_t>(rowlen - off), &used, &ind, st) != 0)
          return code_of(st);
        place = off + used;
      }
    } else {
      const bool host_general = (host < 100 && general_type(host)) ||
                                (host >= 100 && host <= 117 && host != 113 && host != 116);
      if (!general_type(t) || (d.cd_typeword & 0x800) || !host_general) return fail(kNotBuilt);
      // A VARCHAR's length byte must fit the column's maximum (and so the row).
      if ((t == 13 || t == 16) && static_cast<unsigned char>(row[off]) > (d.cd_len & 0xFF)) return fail(-408);
      valrec_t v;
      std::memset(&v, 0, sizeof v);
      int32_t rc = rdataval(row + off, t, d.cd_len, &v);
      if (rc == 0) rc = _sqvalhost(&v, &e, &ind);
      if (rc != 0 && rc != -1207) return fail(mismatch && st->st_curconn && st->st_curconn->cn_warn[1] ? -485 : rc);
      place = off + size;
    }
    if (ind > 0) set_truncation_warning(st);
    if (e.ind) {
      *e.ind = ind;
    } else if (e.ind_data && e.ind_type != -1 && e.ind_length != 0) {
      if (int32_t r = _sqindhost(ind, e.ind_type, e.ind_data, e.ind_length)) return fail(r);
    } else if (nullerr && ind == -1) {
      return fail(-467);
    }
  }
  (void)sysdesc;
  return 0;
}

}  // extern "C"
