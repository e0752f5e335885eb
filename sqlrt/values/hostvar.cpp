// Host variables to value records (rcvarval) and back (rvalcvar).
#include <cmath>
#include <cstring>

#include "sqlrt/bytes.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/coll.h"
#include "sqlrt/varrec.h"
#include "valrec_internal.h"

using namespace sqlrt::val;

namespace {

// Checked before a program's decimal is copied, since a digit count beyond DECSIZE cannot belong
// to a valid dec_t.
bool dec_digits_ok(const dec_t* d) { return d->dec_ndgts >= 0 && d->dec_ndgts <= DECSIZE; }

// A length of zero or less means that the text is bounded by its terminator alone. Otherwise the
// shorter wins: "abc" with n = 2 gives 2, with n = 10 it gives 3.
int32_t bounded_len(const char* s, int n) {
  if (n <= 0) return static_cast<int32_t>(std::strlen(s));
  return static_cast<int32_t>(strnlen(s, static_cast<size_t>(n)));
}

// The character hosts (100, 108, 109, 114, 119).
int to_char_host(valrec_t* v, char* var, int c, int n, int16_t* ind) {
  const bool term = c != host_fixchar;
  if (term) {
    // One byte is set aside for the terminator, so a 10-byte variable takes 9 characters. A single
    // byte holds only the terminator, and n = -1 then leads to VC_E_HOSTSHORT. host_fixchar has no
    // terminator and uses its full length.
    if (n >= 2) {
      n -= 1;
      var[n] = 0;
    } else if (n == 1) {
      var[0] = 0;
      n = -1;
    }
  }
  int rc = 0;
  if (n >= 0) rc = rvalstr(v, var, n, 1);
  else rc = VC_E_HOSTSHORT;
  if (rc != 0) gen_set_error(rc);
  const bool text = is_text(v->v_type);
  const int32_t tlen = text && v->v.v_text.data ? v->v.v_text.len : 0;
  if (ind) {
    // A truncated text reports its full length: 40 characters into an 11-byte string leave 10 and
    // set the indicator to 40. Lengths above 32767 are capped to fit the 16-bit indicator.
    if (text && n > 0 && tlen > n) *ind = static_cast<int16_t>(tlen > 32767 ? 32767 : tlen);
    else *ind = gen_get_error() != 0 ? 1 : 0;
  }
  // After an error the text is not trimmed, and the terminator set at the start stays in place.
  if (gen_get_error() != 0) return gen_get_error();
  if (!term) return 0;
  int32_t keep = n > 0 ? n : static_cast<int32_t>(std::strlen(var));
  // The character hosts differ in where the text ends. With the value "ab" and one blank,
  // host_string drops the blank, and the varchar hosts cut at the value's own length and so keep
  // it. host_char keeps the whole width.
  if (c == host_string) {
    while (keep > 0 && var[keep - 1] == ' ') --keep;
  } else if ((c == host_varchar || c == host_lvarchar) && text && tlen < keep) {
    keep = tlen < 0 ? 0 : tlen;
  }
  var[keep] = 0;
  return 0;
}

}  // namespace

extern "C" {

// Checks a descriptor before its bytes are used: the length must lie within 0 and dv_size, or the
// result is -1822. A missing descriptor or missing data counts as zero bytes.
int32_t sq_var_bytes(const dlx_var_t* v, int32_t* n) {
  *n = 0;
  if (!v) return 0;
  if (v->dv_len < 0 || v->dv_len > v->dv_size) return -1822;
  if (v->dv_data) *n = v->dv_len;
  return 0;
}

// Numbers, decimals and dates are copied into v, but text, binary data and locators are only
// pointed to, so the program's variable must stay in place and unchanged while v is in use.
// Returns 0, -1 for an unusable code, pointer or decimal, or the code of sq_var_bytes.
int rcvarval(void* var, int code, valrec_t* v, int len, int16_t* ind) {
  if (code == host_int) code = host_long;
  std::memset(v, 0, sizeof *v);
  // Codes from 100 to 124 are host types and are translated; codes from 0 to 48 are already SQL
  // types and are stored as they are.
  if (code >= 100 && code <= 124) v->v_type = static_cast<int16_t>(rtosqltype(code));
  else if (code >= 0 && code <= 48) v->v_type = static_cast<int16_t>(code);
  else return -1;
  // A long varchar of length 0 is passed as a dlx_var_t descriptor, not as characters, so it takes
  // the descriptor branch below. The type in v is already set and does not change.
  if ((code == 43 || code == host_lvarchar || code == host_lvarcharptr) && len == 0)
    code = host_lvarcharptr;
  auto* p = static_cast<char*>(var);
  // A value is null by its indicator or by the null form of its own type. With a negative
  // indicator the pointer itself may be null; without one, a null pointer fails below.
  if ((ind && *ind < 0) || (p && risnull(code, p))) {
    v->v_ind = -1;
    const int b = base(v->v_type);
    if (is_text(b)) v->v.v_text = {p, len, 0, 0};
    if (b == 11 || b == 12) v->v.v_blob.tb_flags |= TB_NULL;
    return 0;
  }
  if (!p) return -1;
  // The switch works on host codes, so an SQL type code is mapped to its usual host type first.
  const int hc = code >= 100 ? code : rtoctype(code);
  switch (hc) {
    case host_char: case host_varchar: case host_lvarchar:
      v->v.v_text = {p, bounded_len(p, len), 0, 0};
      break;
    case host_short: {
      int16_t s;
      // Copied bytewise, as the program's variable need not be aligned for its type.
      std::memcpy(&s, p, 2);
      v->v.v_int = s;
      v->v_qual = VQ_SMALLINT;
      break;
    }
    case host_long: case host_date:
      std::memcpy(&v->v.v_int, p, 4);
      v->v_qual = VQ_INTEGER;
      break;
    case host_float: std::memcpy(&v->v.v_float, p, 4); break;
    case host_double: std::memcpy(&v->v.v_double, p, 8); break;
    case host_decimal: case host_money: {
      const auto* d = reinterpret_cast<const dec_t*>(p);
      if (!dec_digits_ok(d)) return -1;
      deccopy(d, &v->v.v_dec);
      v->v_qual = static_cast<int16_t>(len);
      break;
    }
    case host_fixchar: case host_fixbinary: case host_boolean:
      // These hosts have no terminator, so the length given is taken as it is.
      v->v.v_text = {p, len, 0, 0};
      break;
    case host_string: v->v.v_text = {p, static_cast<int32_t>(std::strlen(p)), 0, 0}; break;
    case host_datetime: case host_interval: {
      const auto* d = reinterpret_cast<const dtime_t*>(p);
      if (!dec_digits_ok(&d->dt_dec)) return -1;
      deccopy(&d->dt_dec, &v->v.v_dec);
      v->v_qual = d->dt_qual;
      break;
    }
    case host_locator: v->v.v_loc = reinterpret_cast<loc_t*>(p); break;
    case host_file:
      v->v.v_text = {p, len, 0, 0};
      v->v_type = host_file;
      break;
    case host_int8:
      dlx_int8copy(reinterpret_cast<const dlx_int8_t*>(p), &v->v.v_int8);
      v->v_qual = VQ_INT8;
      break;
    case host_varbinary: case host_lvarcharptr: {
      const auto* dv = reinterpret_cast<const dlx_var_t*>(p);
      int32_t n = 0;
      if (const int32_t rc = sq_var_bytes(dv, &n)) return rc;
      v->v.v_text = {dv->dv_data, n, 0, 0};
      break;
    }
    case host_collection: case host_row:
      // The program's collection variable, copied into the record.
      std::memcpy(v->v.v_coll, p, sizeof(collvar_t));
      break;
    default: break;  // 106: nothing
  }
  return 0;
}

// Errors are collected in the thread: the code is cleared at the start, the conversions set it,
// and it is read once at the end. For the character hosts to_char_host sets the indicator and the
// result itself.
int rvalcvar(valrec_t* v, void* var, int code, int len, int16_t* ind) {
  gen_set_error(0);
  int c = code == host_int ? host_long : code;
  if (c < 100) c = rtoctype(c);
  auto* p = static_cast<char*>(var);
  // A null is not an error, even without an indicator: the variable gets the null form of its type
  // and the call returns 0.
  if (is_null(v)) {
    rsetnull(c, p);
    if (ind) *ind = -1;
    return 0;
  }
  const int vb = base(v->v_type);
  switch (c) {
    case host_char: case host_string: case host_varchar: case host_lvarchar: case host_fixchar:
      return to_char_host(v, p, c, len, ind);
    case host_short: {
      // The number is stored even if the conversion failed, so the variable is meaningful only
      // when the call returns 0.
      const auto s = static_cast<int16_t>(toint(v));
      std::memcpy(p, &s, 2);
      break;
    }
    case host_long: {
      const int32_t l = tolong(v);
      std::memcpy(p, &l, 4);
      break;
    }
    case host_date: {
      const int32_t d = todate(v);
      std::memcpy(p, &d, 4);
      break;
    }
    case host_double: {
      const double d = todbl(v);
      std::memcpy(p, &d, 8);
      break;
    }
    case host_float: {
      const double d = todbl(v);
      const double a = std::fabs(d);
      // The limits are the largest float and the smallest denormal one. 1e39 gives VC_E_SMFLOAT
      // and leaves the variable unchanged; zero has to pass the lower limit separately.
      if (d != 0 && (a > 3.4028234663852886e38 || a < 1.401298464324817e-45)) {
        set_error(VC_E_SMFLOAT);
        break;
      }
      const auto f = static_cast<float>(d);
      std::memcpy(p, &f, 4);
      break;
    }
    case host_decimal: case host_money: {
      auto* d = reinterpret_cast<dec_t*>(p);
      // Between equal types the precision in len matters: if it is the record's own, the value is
      // copied, otherwise it must pass chkprec and is rebuilt from its text. Other types go
      // through the general conversions below.
      if ((vb == 5 && c == host_decimal) || (vb == 8 && c == host_money)) {
        if (len == v->v_qual || len == 22) {
          deccopy(&v->v.v_dec, d);
        } else if (chkprec(&v->v.v_dec, len) != 0) {
          set_error(VC_E_PREC);
        } else {
          char text[84];
          const int rc = rvalstr(v, text, 80, 0);
          if (rc == 0 && deccvasc(text, 80, d) != 0) set_error(VC_E_NOTNUM);
        }
      } else if (c == host_decimal) {
        todecimal(v, d);
      } else {
        tomoney(v, d);
      }
      break;
    }
    // For datetime and interval hosts len carries the qualifier wanted, not a byte count.
    case host_datetime: todatetime(v, reinterpret_cast<dtime_t*>(p), len); break;
    case host_interval: tointerval(v, reinterpret_cast<intrvl_t*>(p), len); break;
    case host_locator: {
      const int s = base(rtosqltype(v->v_type));
      if ((s == 11 || s == 12) && v->v.v_loc) std::memcpy(p, v->v.v_loc, sizeof(loc_t));
      else set_error(VC_E_NOTBLOB);
      break;
    }
    case host_file: {
      if (v->v_type != host_file && vb != 0) {
        set_error(VC_E_NOTBLOB);
        break;
      }
      const int32_t n = v->v.v_text.data ? v->v.v_text.len : 0;
      // The data must fit completely, as nothing is truncated here; the remaining bytes are filled
      // with blanks.
      if (len < n) {
        set_error(VC_E_HOSTSHORT);
        break;
      }
      if (n > 0) std::memcpy(p, v->v.v_text.data, static_cast<size_t>(n));
      std::memset(p + n, ' ', static_cast<size_t>(len - n));
      break;
    }
    case host_int8: toint8(v, reinterpret_cast<dlx_int8_t*>(p)); break;
    case host_collection: case host_row: {
      if (!is_coll(rtosqltype(v->v_type))) {
        set_error(VC_E_COLL);
        break;
      }
      // The copy does not own what the record's variable owns.
      collvar_t c;
      std::memcpy(&c, v->v.v_coll, sizeof c);
      // With the ownership flags left on, both the record and the program's variable would claim
      // the same types and data.
      c.cl_flags &= ~(COLL_OWNTYPES | COLL_OWNDATA);
      std::memcpy(p, &c, sizeof c);
      break;
    }
    case host_fixbinary: {
      if (vb != 41) {
        set_error(VC_E_NOCONV);
        break;
      }
      const int32_t n = v->v.v_text.len;
      if (len < n) set_error(VC_E_OPAQUESMALL);
      else if (n > 0) std::memcpy(p, v->v.v_text.data, static_cast<size_t>(n));
      break;
    }
    case host_varbinary: case host_lvarcharptr: {
      // A varbinary host takes types 40 and 41, a long varchar descriptor only type 43.
      const bool from_ok = c == host_varbinary ? (vb == 40 || vb == 41) : vb == 43;
      if (!from_ok) {
        set_error(VC_E_NOCONV);
        break;
      }
      auto* dv = reinterpret_cast<dlx_var_t*>(p);
      const int32_t n = v->v.v_text.data ? v->v.v_text.len : 0;
      // The descriptor already points to the record's bytes, so there is nothing to copy.
      if (dv->dv_data == v->v.v_text.data) break;
      if (dv->dv_size < n) {
        // Only a buffer marked DV_RTALLOC may be reallocated; any other belongs to the program and
        // has to be large enough already.
        if (!(dv->dv_flags & DV_RTALLOC)) {
          set_error(VC_E_OPAQUESMALL);
          break;
        }
        auto* grown = static_cast<char*>(cexp_realloc(dv->dv_data, static_cast<size_t>(n)));
        if (!grown && n > 0) {
          dv->dv_size = dv->dv_len = 0;
          set_error(VC_E_VARMEM);
          break;
        }
        dv->dv_data = grown;
        dv->dv_size = n;
      }
      if (n > 0) std::memcpy(dv->dv_data, v->v.v_text.data, static_cast<size_t>(n));
      dv->dv_len = n;
      // A variable that held a null before is marked as having a value again.
      dv->dv_flags = static_cast<int16_t>(dv->dv_flags & ~DV_NULL);
      break;
    }
    case host_boolean: {
      unsigned char b = 0;
      if (toboolean(v, &b) == 0) *p = static_cast<char>(b);
      break;
    }
    default: break;  // 106: nothing
  }
  // For the other hosts the indicator only tells success (0) from failure (1); the error code
  // itself is the return value.
  const int err = gen_get_error();
  if (ind) *ind = err != 0 ? 1 : 0;
  return err;
}

}  // extern "C"
