// Host variables and values: value records from host variables and back,
// typed indicator variables, and conversions between typed locations.
// Types of 200 and above belong to the fixed-length-text binding, which is
// not on in this library: they are refused.
#include <cstring>

#include "conn_internal.h"
#include "sqlrt/sqlda.h"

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

}  // namespace

extern "C" {

int32_t sq_hostind_get(int32_t type, char* addr, int32_t len, int16_t* out) {
  if (len == 0) return 0;
  valrec_t v;
  if (int32_t rc = rcvarval(addr, type, &v, len, nullptr)) return rc;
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
  if (type >= kBindingTypes) return -1;  // the fixed-length-text binding is off
  return rcvarval(hv->data, type, v, hv->length, &ind);
}

int32_t _sqvalhost(valrec_t* v, sqlda_entry* hv, int16_t* ind) {
  int32_t rc = -486;
  if (v && hv && item_type(hv, hv->type) < kBindingTypes)
    rc = rvalcvar(v, hv->data, item_type(hv, hv->type), hv->length, ind);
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
  if (stype < 0 || stype >= kBindingTypes || dtype < 0 || dtype >= kBindingTypes) rc = -486;
  else if ((rc = rcvarval(src, stype, &v, slen, nullptr)) == 0) {
    int16_t ind = 0;
    rc = rvalcvar(&v, dst, dtype, dlen, &ind);
  }
  if (rc) _iqseterr(rc);
  return rc;
}

}  // extern "C"
