// Host variables and values: value records from host variables and back,
// typed indicator variables, and conversions between typed locations.
// Types of 200 and above belong to the fixed-length-text binding: they are
// converted by it while one of its entries runs on the thread, and refused
// otherwise.
#include <cstring>

#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/typeinfo.h"
#include "ecotypes_internal.h"
#include "stmt_internal.h"
#include "sysdesc_internal.h"

namespace {

constexpr int32_t kBindingTypes = 200;

// The code an item's type word stands for: flag bits above the low byte
// give its storage type; codes without flags stay as they are.
int32_t item_type(int32_t word) {
  if (word < 0x100) return word;
  int32_t low = word & 0xFF;
  if ((word & SQ_DT_BOOLEAN) && (low == 40 || low == 41)) return 45;
  if (word & SQ_DT_LVARCHAR) return 43;
  return low;
}

int32_t item_type(const sqlda_entry* hv, int32_t word) {
  if ((word & SQ_DT_DISTINCT) && !(word & (SQ_DT_BOOLEAN | SQ_DT_LVARCHAR)) && hv->source_type != 0)
    return hv->source_type & 0xFF;
  return item_type(word);
}

// The longest run of whole characters of `s` within `room` bytes.
int32_t whole_chars(const char* s, int32_t len, int32_t room) {
  locale_handle* h = ncx_env;
  if (!h || h->single_byte) return room < len ? room : len;
  int32_t pos = 0;
  while (pos < len) {
    int32_t left = len - pos;
    int32_t l = nc_full_mblen(h, s + pos, left < 4 ? left : 4);
    if (l < 1) l = 1;
    if (pos + l > room) break;
    pos += l;
  }
  return pos;
}

// The text of a character host value and its length: the declared length
// for fixed-char hosts, else the text within a positive declared length.
int32_t host_text_len(const sqlda_entry* hv, int32_t ctype) {
  if (!hv->data) return 0;
  if (ctype == 108) return hv->length > 0 ? hv->length : 0;
  if (hv->length > 0) return static_cast<int32_t>(strnlen(hv->data, static_cast<size_t>(hv->length)));
  return static_cast<int32_t>(std::strlen(hv->data));
}

bool warn2_copy(sqlthread_t* st) { return st && st->st_curconn && st->st_curconn->cn_warn[1]; }

// While an entry of the fixed-length-text binding runs on the thread.
bool binding_on() {
  sqlthread_t* st = CheckGlobInit();
  return st && st->st_ecoflag;
}

}  // namespace

extern "C" {

int32_t sq_hostvar_to_row(sqlcurs_t* c, sqlda_entry* hv, char* pos, int32_t type, int32_t len, sqlthread_t* st,
                          int32_t, int32_t, int32_t) {
  int32_t rc = 0;
  const int32_t col = type & 0xFF;
  do {
    if (!hv || !pos) {
      rc = -415;
      break;
    }
    int16_t ind = 0;
    if ((rc = sq_hostind_of(hv, &ind)) != 0) break;
    int32_t code = item_type(hv, hv->type & 0x7FFF);
    if (code == 102) code = 103;
    int32_t sql, ctype;
    if (code >= kBindingTypes) {
      // The binding's host types have no SQL type of their own: through a
      // value record into the column's form.
      if (!binding_on() || sq_ecotype_sqltype(code) >= 0) {
        rc = -415;
        break;
      }
      valrec_t v;
      std::memset(&v, 0, sizeof v);
      if ((rc = _sqhostval(hv, &v)) == 0) rc = rvaldata(&v, pos, type, len);
      break;
    }
    if (code < 100) {
      sql = code;
      ctype = rtoctype(code);
    } else if (code <= 124) {
      sql = rtosqltype(code);
      ctype = code;
    } else {
      rc = -415;
      break;
    }
    if (sql < 0) {
      rc = -415;
      break;
    }
    // An lvarchar host of declared length 0 holds a var record, never a text.
    if (ctype == host_lvarchar && hv->length == 0) ctype = host_lvarcharptr;
    const bool null = ind < 0 || !hv->data || risnull(ctype, hv->data);
    if ((sql & 0xFF) == col && (col == 0 || col == 15)) {
      if (len <= 0) break;
      if (null) {
        pos[0] = '\0';
        std::memset(pos + 1, ' ', static_cast<size_t>(len - 1));
        break;
      }
      int32_t n = host_text_len(hv, ctype);
      if (n > len) {
        if (warn2_copy(st)) {
          rc = -1279;
          break;
        }
        n = whole_chars(hv->data, n, len);
      }
      std::memcpy(pos, hv->data, static_cast<size_t>(n));
      std::memset(pos + n, ' ', static_cast<size_t>(len - n));
      break;
    }
    if ((sql & 0xFF) == col && (col == 13 || col == 16)) {
      int32_t max = len & 0xFF;
      if (null) {
        pos[0] = 1;
        std::memset(pos + 1, 0, static_cast<size_t>(max));
        break;
      }
      int32_t n = host_text_len(hv, ctype);
      if (n > max) {
        if (warn2_copy(st)) {
          rc = -1279;
          break;
        }
        n = whole_chars(hv->data, n, max);
      }
      pos[0] = static_cast<char>(n);
      std::memcpy(pos + 1, hv->data, static_cast<size_t>(n));
      std::memset(pos + 1 + n, 0, static_cast<size_t>(max - n));
      break;
    }
    if ((sql & 0xFF) == col && (col == 5 || col == 8) && !null && (ctype == 107 || ctype == 111)) {
      const dec_t* d = reinterpret_cast<const dec_t*>(hv->data);
      if (d->dec_pos != -1 && (d->dec_ndgts < 0 || d->dec_ndgts > DECSIZE)) {
        rc = -415;
        break;
      }
    }
    // Every other case: through a value record into the column's form.
    valrec_t v;
    std::memset(&v, 0, sizeof v);
    if (null) {
      v.v_type = static_cast<int16_t>(sql & 0xFF);
      v.v_ind = -1;
    } else if ((rc = rcvarval(hv->data, ctype, &v, hv->length, &ind)) != 0) {
      break;
    }
    rc = rvaldata(&v, pos, type, len);
  } while (false);
  if (rc == 0) return 0;
  if (rc == -1) rc = -415;
  if (c) sq_put_abort(c, rc, st);
  else _iqseterr(rc);
  return -1;
}

int32_t sq_hostind_get(int32_t type, char* addr, int32_t len, int16_t* out) {
  if (len == 0) return 0;
  valrec_t v;
  // An indicator field of the fixed-length-text binding's types is read
  // as its host variables are: only while an entry of the binding runs.
  if (type >= kBindingTypes) {
    if (!binding_on()) return -1;
    if (int32_t rc = eco_hosttoval(addr, type, len, &v, nullptr)) return rc;
  } else if (int32_t rc = rcvarval(addr, type, &v, len, nullptr)) {
    return rc;
  }
  char packed[2];
  if (int32_t rc = rvaldata(&v, packed, 1, 2)) return rc;
  *out = static_cast<int16_t>((static_cast<unsigned char>(packed[0]) << 8) | static_cast<unsigned char>(packed[1]));
  return 0;
}

int32_t sq_hostind_of(const sqlda_entry* hv, int16_t* ind) {
  *ind = 0;
  if (hv->ind) {
    *ind = *hv->ind;
    return 0;
  }
  if (hv->ind_data && hv->ind_type != -1) return sq_hostind_get(hv->ind_type, hv->ind_data, hv->ind_length, ind);
  return 0;
}

int32_t _sqhostval(sqlda_entry* hv, valrec_t* v) {
  if (!hv || !v) return -1;
  int16_t ind = 0;
  if (int32_t rc = sq_hostind_of(hv, &ind)) return rc;
  int32_t type = item_type(hv, hv->type);
  if (type >= kBindingTypes) {
    if (!binding_on()) return -1;
    return eco_hosttoval(hv->data, type, hv->length, v, &ind);
  }
  return rcvarval(hv->data, type, v, hv->length, &ind);
}

int32_t _sqvalhost(valrec_t* v, sqlda_entry* hv, int16_t* ind) {
  int32_t rc = -486;
  const int32_t type = v && hv ? item_type(hv, hv->type) : -1;
  if (type >= kBindingTypes) {
    if (binding_on()) rc = eco_valtohost(v, hv->data, type, hv->length, ind);
  } else if (type >= 0) {
    rc = rvalcvar(v, hv->data, type, hv->length, ind);
  }
  gen_set_error(rc);
  return rc;
}

int32_t _sqindhost(int16_t ind, int32_t type, char* addr, int32_t len) {
  if (len == 0 || !addr) return 0;
  if (type == 1 || type == 101) {
    std::memcpy(addr, &ind, sizeof ind);
    return 0;
  }
  if (type == 2 || type == 103) {
    int32_t w = ind;
    std::memcpy(addr, &w, sizeof w);
    return 0;
  }
  valrec_t v{};
  v.v_type = 1;
  v.v_qual = VQ_SMALLINT;
  v.v.v_int = ind;
  if (ind == -32768) v.v_ind = -1;
  sqlda_entry e{};
  e.type = static_cast<int16_t>(type);
  e.length = len;
  e.data = addr;
  e.ind_type = -1;
  int16_t out = 0;
  return _sqvalhost(&v, &e, &out) != 0 || out > 0 ? -456 : 0;
}

int32_t sq_hostvar_convert(void* src, int32_t ctype, int32_t len, char* dst, int32_t type, int32_t dlen) {
  valrec_t v;
  int32_t rc = rcvarval(src, ctype, &v, len, nullptr);
  if (rc == 0) rc = rvaldata(&v, dst, type, dlen);
  if (rc) _iqseterr(rc);
  return rc;
}

int32_t sq_value_copy(void* src, int32_t stype, int32_t slen, void* dst, int32_t dtype, int32_t dlen) {
  int32_t rc = 0;
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  const bool on = (stype >= kBindingTypes || dtype >= kBindingTypes) && binding_on();
  if (stype < 0 || dtype < 0 || ((stype >= kBindingTypes || dtype >= kBindingTypes) && !on)) {
    rc = -486;
  } else if ((rc = stype >= kBindingTypes ? eco_hosttoval(src, stype, slen, &v, nullptr)
                                          : rcvarval(src, stype, &v, slen, nullptr)) == 0) {
    int16_t ind = 0;
    rc = dtype >= kBindingTypes ? eco_valtohost(&v, dst, dtype, dlen, &ind) : rvalcvar(&v, dst, dtype, dlen, &ind);
  }
  if (rc) _iqseterr(rc);
  return rc;
}

}  // extern "C"
