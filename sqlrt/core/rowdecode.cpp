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
#include "sqlrt/locglue.h"
#include "sqlrt/typeinfo.h"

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

// The display width of a built-in type; DATE without a date format set
// is shown as mm/dd/yyyy.
int32_t display_width(int32_t t, int32_t len) {
  const int32_t w = rtypwidth(t, len);
  return w < 1 && t == 7 ? 10 : w;
}

// Text received from the database is converted to the client code set.
bool converting(const sqlthread_t* st) { return cv_db_to_client && !sq_dbapicode_mode() && !(st && st->st_ecoflag); }

// A value that rdataval read: null by its column form.
bool rnull_of(const valrec_t* v, int32_t) { return v->v_ind < 0; }

// A text of the database's code set (a CHAR, VARCHAR or length-prefixed
// column) stored into a character host: converted to the client code set
// first, then stored as a value of column type t (CHAR for 0, a prefixed
// text) with its indicator. 0 or the error.
int32_t text_into_host(const char* text, int32_t n, int32_t t, int32_t collen, sqlda_entry* e, int16_t* ind,
                       sqlthread_t* st) {
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  char* conv = nullptr;
  if (converting(st) && n > 0) {
    const int32_t room = loc_cv_outlen(cv_db_to_client, n) + 4;
    conv = static_cast<char*>(cexp_malloc(static_cast<size_t>(room > 0 ? room : 4)));
    if (!conv) return -406;
    int32_t cut = 0;
    int32_t m = sq_cv_fromdb(text, n, conv, room - 1, 0, &cut);
    if (m < 0) {
      cexp_free(conv);
      return m;
    }
    text = conv;
    n = m;
  }
  const bool varchar = t == 13 || t == 16;
  v.v_type = static_cast<int16_t>(varchar ? 13 : 0);
  v.v.v_text = {const_cast<char*>(text), n, 0, 0};
  (void)collen;
  int32_t rc = _sqvalhost(&v, e, ind);
  cexp_free(conv);
  return rc;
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

int32_t sq_xvalue_decode(sqlda_entry* e, const char* p, int32_t left, int32_t* used, int16_t* ind, sqlthread_t* st) {
  *used = 0;
  if (left < 5) return fail(-408);
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const bool null = u[0] & 1;
  const int64_t len = static_cast<int32_t>((uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 8) | u[4]);
  if (len < 0 || len > left - 5) return fail(-408);  // the value's length must fit the row
  *used = static_cast<int32_t>(5 + len);
  return sq_xvalue_store(e, null, p + 5, static_cast<int32_t>(len), st && st->st_lvaralloc ? SQ_XV_ALLOC : 0, ind, st);
}

int32_t sq_xvalue_store(sqlda_entry* e, int32_t null, const char* bytes, int32_t len, int32_t mode, int16_t* ind,
                        sqlthread_t* st) {
  int32_t host = e->type & 0x7FFF;
  if ((mode & SQ_XV_VARREC) && (host == 43 || host == 119)) host = 124;  // a var record the runtime made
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
        loc_cv_t* cv = converting(st) ? cv_db_to_client : nullptr;
        // In lvarchar allocation mode the data becomes room + 1 bytes for
        // the value; otherwise a text into the item's own room (its
        // length less the terminator).
        int64_t need = cv && len > 0 ? loc_cv_outlen(cv, len) : len;
        if ((mode & SQ_XV_ALLOC) && !null) {
          if (need + 1 > INT32_MAX) return fail(-406);
          auto* d = static_cast<char*>(cexp_realloc(e->data, static_cast<size_t>(need + 1)));
          if (!d) return fail(-406);
          e->data = d;
          e->length = static_cast<int32_t>(need + 1);
        }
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
        int32_t n;
        if (cv) {
          int32_t cut = 0;
          n = sq_cv_fromdb(bytes, len, e->data, room, 0, &cut);
          if (n < 0) return fail(n);
          if (cut) *ind = static_cast<int16_t>(len < 32767 ? len : 32767);
        } else {
          n = len < room ? len : room;
          std::memcpy(e->data, bytes, static_cast<size_t>(n));
          if (len > room) *ind = static_cast<int16_t>(len < 32767 ? len : 32767);
        }
        e->data[n] = '\0';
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
      const int64_t need = int64_t{len} + (lv ? 1 : 0);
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
      v->dv_len = len;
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
    const sq_coldesc_t& d = c->cs_cols[i];
    int32_t t = d.cd_type & 0xFF;
    int32_t host = items[i].type & 0x7FFF;
    if (host == 102) host = 103;
    const bool blobcol = t == 11 || t == 12;
    const bool lvhost = host == 43 || host == 119 || host == 124;
    // An lvarchar item of a system descriptor without a value of its own:
    // the runtime makes a var record for it (the item owns it).
    bool varrec = false;
    if (lvhost && items[i].length == 0 && !items[i].data && desc && !arrflag) {
      if (!sysdesc) return fail(-402);
      auto* v = static_cast<dlx_var_t*>(cexp_calloc(1, sizeof(dlx_var_t)));
      if (!v) return fail(-406);
      v->dv_flags = DV_RTALLOC;
      items[i].data = reinterpret_cast<char*>(v);
      items[i].owned |= SQ_DO_DATA;
      varrec = true;
    } else if (lvhost && host != 124 && sysdesc && (items[i].owned & SQ_DO_DATA)) {
      varrec = true;  // made by an earlier FETCH
    }
    // Element arrrow of the item's arrays, computed from its base.
    sqlda_entry e = items[i];
    if (arrflag && arrrow > 0 && !blobcol) {
      int32_t esize = sq_hostvar_size(&items[i]);
      if (esize < 1) return fail(-486);
      if (e.data) e.data += static_cast<int64_t>(esize) * arrrow;
      if (e.ind) e.ind += arrrow;
      else if (e.ind_data && e.ind_type != -1) {
        int32_t isz = e.ind_length > 0 ? e.ind_length : rtypmsize(e.ind_type & 0x7FFF, e.ind_length);
        if (isz < 1) return fail(-486);
        e.ind_data += static_cast<int64_t>(isz) * arrrow;
      }
    }
    if (!e.data) return fail(-402);
    const int64_t off = varrow ? place : d.cd_valoff;
    int32_t len = d.cd_len;
    int64_t size = sq_wire_valsize(t, d.cd_len);
    const bool extcol = (d.cd_typeword & 0x800) || (t > 18 && t != 40 && t != 41 && t != 43 && t != 45);
    if (extcol) size = 0;
    // The output type list: an entry marked for an extended type must
    // still describe the item, and the value then comes in the form the
    // list announced.
    const sqlda_entry* kept = c->cs_typelist && i < c->cs_ntypes ? &c->cs_typelist[i] : nullptr;
    const bool marked = kept && (kept->reserved3 & SQ_OUTTYPE_MARKED);
    if (marked) {
      int32_t wire = e.type;
      if (sq_wire_type(e.type, e.data, &wire, 0, e.ext_id, st) < 0) wire = e.type;
      if (!(varrec || (lvhost && st->st_lvaralloc)) && sq_outtype_check(kept, &e, wire) != 0) return fail(-1820);
    }
    const bool xcol = t == 40 || t == 41 || t == 43 || t == 45 || (d.cd_typeword & 0x800);
    if (kept && (host == 40 || host == 41 || host == 45)) {
      if (!marked) return fail(-1820);
      t = host;
      size = 0;
    } else if (kept && xcol && !lvhost && !blobcol && !(host >= 119 && host <= 124) && host != 40 && host != 41 &&
               host != 45 && t != 43) {
      // Any other host of an extended column: the value comes in the
      // host's own wire type (its announced length).
      int32_t wire = e.type;
      if (sq_wire_type(e.type, e.data, &wire, 0, e.ext_id, st) < 0) return fail(-1820);
      t = wire & 0xFF;
      len = marked ? kept->length : e.length;
      if (t == 10 || t == 14) {
        // DATETIME and INTERVAL: the qualifier in the host value and the
        // item length agree, or one of them is 0 and takes the other.
        int16_t* q = (host == 112 || host == 115 || host == 10 || host == 14) ? reinterpret_cast<int16_t*>(e.data)
                                                                                 : nullptr;
        int32_t qv = q ? *q : 0;
        if (e.length == 0) len = qv;
        else if (qv == 0 && q) *q = static_cast<int16_t>(e.length);
        else if (qv != e.length) return fail(-1820);
        if (len == 0) return fail(-1820);
        e.length = len;
      }
      size = sq_wire_valsize(t, len);
    }
    if (lvhost && kept && !extcol && !blobcol && general_type(t) && t != 0 && t != 13 && t != 15 && t != 16) {
      // A built-in column that is not character, fetched into an lvarchar
      // host: after the type announcement the server sends it as CHAR of
      // its display width (the value's text).
      len = display_width(t, d.cd_len);
      if (len < 1) return fail(-408);
      t = 0;
      size = len;
    }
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
    } else if (t >= 19 && t <= 23) {
      int64_t used = 0;
      if (sq_row_decode_coll(&e, &d, row + off, rowlen - off, &used, &ind, st) != 0) return code_of(st);
      place = off + used;
    } else if (t == 40 || t == 41 || t == 43 || t == 45) {
      if (!(host == 40 || host == 41 || host == 45 || lvhost || (host >= 119 && host <= 124))) {
        // A length-prefixed text into a character host: decoded as CHAR.
        if (off + 5 > rowlen) return fail(-408);
        const auto* u = reinterpret_cast<const unsigned char*>(row + off);
        int64_t vlen = static_cast<int32_t>((uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 8) | u[4]);
        if (vlen < 0 || off + 5 + vlen > rowlen) return fail(-408);
        if (u[0] & 1) {
          ind = -1;
          if (e.length > 0) e.data[0] = '\0';
        } else if (int32_t rc = text_into_host(row + off + 5, static_cast<int32_t>(vlen), 0, 0, &e, &ind, st)) {
          return fail(rc);
        }
        place = off + 5 + vlen;
      } else {
        int32_t used = 0;
        if (off + 5 > rowlen) return fail(-408);
        const auto* u = reinterpret_cast<const unsigned char*>(row + off);
        int64_t vlen = static_cast<int32_t>((uint32_t{u[1]} << 24) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 8) | u[4]);
        if (vlen < 0 || vlen > rowlen - off - 5) return fail(-408);  // the value's length must fit the row
        used = static_cast<int32_t>(5 + vlen);
        // lvarchar allocation mode: a single row's text host is made for
        // the value (array elements stay where they are).
        const bool allocating = st->st_lvaralloc && (host == 43 || host == 119) && !varrec && !arrflag;
        const int32_t mode = (varrec ? SQ_XV_VARREC : 0) | (allocating ? SQ_XV_ALLOC : 0);
        if (sq_xvalue_store(&e, u[0] & 1, row + off + 5, static_cast<int32_t>(vlen), mode, &ind, st) != 0)
          return code_of(st);
        if (allocating) {
          items[i].data = e.data;
          items[i].length = e.length;
        }
        place = off + used;
      }
    } else if (lvhost && !extcol && (t == 0 || t == 13 || t == 15 || t == 16)) {
      // A built-in character column into an lvarchar host: its text (a
      // VARCHAR's length byte within its column).
      if ((t == 13 || t == 16) && static_cast<unsigned char>(row[off]) > (len & 0xFF)) return fail(-408);
      valrec_t v;
      std::memset(&v, 0, sizeof v);
      if (int32_t rc = rdataval(row + off, t, len, &v)) return fail(rc);
      const bool null = v.v_ind < 0 || rnull_of(&v, t);
      const bool allocating = st->st_lvaralloc && !varrec && !arrflag && (host == 43 || host == 119);
      const int32_t mode = (varrec ? SQ_XV_VARREC : 0) | (allocating ? SQ_XV_ALLOC : 0);
      if (sq_xvalue_store(&e, null, v.v.v_text.data, null ? 0 : v.v.v_text.len, mode, &ind, st) != 0)
        return code_of(st);
      if (allocating) {
        items[i].data = e.data;
        items[i].length = e.length;
      }
      place = off + size;
    } else {
      // Codes 200 and above are the fixed-length-text binding's fields:
      // stored through the value record while one of its entries runs.
      const bool host_general = (host < 100 && general_type(host)) ||
                                (host >= 100 && host <= 117 && host != 113 && host != 116) ||
                                (host >= 200 && host <= 255);
      if (!general_type(t) || (extcol && !kept) || !host_general) return fail(kNotBuilt);
      // A VARCHAR's length byte must fit the column's maximum (and so the row).
      if ((t == 13 || t == 16) && static_cast<unsigned char>(row[off]) > (len & 0xFF)) return fail(-408);
      valrec_t v;
      std::memset(&v, 0, sizeof v);
      int32_t rc = rdataval(row + off, t, len, &v);
      // A CHAR into a character host: the blanks that pad the column are
      // no data, so cutting them is no truncation; a value cut for want of
      // room reports the column length.
      const bool fixed = (t == 0 || t == 15) && (host == 0 || host == 15 || host == 100 || host == 108 || host == 109);
      if (rc == 0 && fixed && !rnull_of(&v, t))
        while (v.v.v_text.len > 0 && v.v.v_text.data[v.v.v_text.len - 1] == ' ') --v.v.v_text.len;
      if (rc == 0 && (t == 0 || t == 13 || t == 15 || t == 16) && !rnull_of(&v, t) && converting(st))
        rc = text_into_host(v.v.v_text.data, v.v.v_text.len, t, len, &e, &ind, st);
      else if (rc == 0)
        rc = _sqvalhost(&v, &e, &ind);
      if (fixed && ind > 0) ind = static_cast<int16_t>(len < 32767 ? len : 32767);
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
  return 0;
}

}  // extern "C"
