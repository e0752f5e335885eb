// Value records converted to scalar targets, and the text-to-number
// functions rstoi, rstol and rstod.
#include <climits>
#include <cmath>
#include <cstring>

#include "sqlrt/connect.h"
#include "sqlrt/date.h"
#include "sqlrt/fmt.h"
#include "sqlrt/money.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/coll.h"
#include "valrec_internal.h"

using namespace sqlrt::val;

namespace {

// Null and failure share this value in tolong: it returns kLongNull for a null record and also
// after an error, so a caller can tell them apart only by the error state. A non-null record that
// holds this very number is therefore reported as an error.
constexpr int32_t kLongNull = INT32_MIN;

// What follows the first blank or newline is not looked at, so "12 abc" reads as 12 while "12abc"
// is refused.
bool is_blank_end(char c) { return c == 0 || c == ' ' || c == '\n'; }

// 10^n by repeated squaring of 10.0 over the bits of n.
double pow10_sq(int n) {
  // For n=5 (binary 101) the loop takes b=10, skips b=100 and takes b=10^4, which makes 10^5. A
  // count of 0 gives 1.
  double r = 1.0, b = 10.0;
  for (unsigned k = static_cast<unsigned>(n); k; k >>= 1) {
    if (k & 1) r *= b;
    b *= b;
  }
  return r;
}

// Common body of todecimal and tomoney. The result code is both returned and left in the error
// state, because rvaldata ignores the return value and reads the state. A null record yields a
// null decimal and no error.
int decimal_of(valrec_t* v, dec_t* out, bool money) {
  gen_set_error(0);
  if (is_null(v)) {
    decsetnull(out);
    return 0;
  }
  const int b = base(v->v_type);
  int rc = 0;
  if (is_text(b)) {
    // A text without data (a var record holding nothing) is the empty
    // text: the decimal is always written (it was left as it was).
    const char* text = v->v.v_text.data ? v->v.v_text.data : "";
    const int32_t len = v->v.v_text.data ? v->v.v_text.len : 0;
    if (money) {
      // Money text is cut to 80 bytes so that work, sized at four output bytes for each input byte
      // plus the terminator, can hold the unwrapped text. The second test turns a negative length
      // into 0.
      int32_t n = len < 80 ? len : 80;
      if (n < 0) n = 0;
      char work[4 * 80 + 1];
      monunwrap(text, n, work);
      rc = deccvasc(work, static_cast<int32_t>(std::strlen(work)), out);
    } else {
      rc = deccvasc(text, len, out);
    }
    // Whatever the parser's reason, a text that fails is reported as not a number.
    if (rc != 0) rc = VC_E_NOTNUM;
  } else {
    switch (b) {
      case 1: rc = deccvint(v->v.v_int, out); break;
      case 2: case 6: case 7: rc = deccvlong(v->v.v_int, out); break;
      case 3: rc = deccvdbl(v->v.v_double, out); break;
      case 4: rc = deccvflt(v->v.v_float, out); break;
      case 5: case 8: deccopy(&v->v.v_dec, out); break;
      case 17: case 18: rc = dlx_int8todec(&v->v.v_int8, out); break;
      case 11: case 12: decsetnull(out); rc = VC_E_BLOB; break;
      default: decsetnull(out); rc = VC_E_NOCONV; break;
    }
  }
  if (rc != 0) gen_set_error(rc);
  return rc;
}

}  // namespace

extern "C" {

// Returns -32768 for null and for most failures. An out-of-range value is returned as it is with
// the error set, so 40000 comes back as 40000 plus VC_E_SMALLINT and the caller must look at the
// error state before narrowing it.
int toint(valrec_t* v) {
  gen_set_error(0);
  if (is_null(v)) return -32768;
  switch (base(v->v_type)) {
    case 1:
      // The record is not flagged null here, so a stored -32768 would be mistaken for null; hence
      // the error.
      if (v->v.v_int == -32768) set_error(VC_E_SMALLINT);
      return v->v.v_int;
    case 11: case 12: set_error(VC_E_BLOB); return -32768;
    case 40: case 41: case 45: set_error(VC_E_NOCONV); return -32768;
    default: break;
  }
  const int32_t r = tolong(v);
  // This covers a null as well as a failure in tolong, whose error is left standing.
  if (r == kLongNull) return -32768;
  if (r < -32767 || r > 32767) set_error(VC_E_SMALLINT);
  return r;
}

// Integer types are read directly and INT8 has its own conversion; text, floating and decimal
// values go through todecimal first.
int32_t tolong(valrec_t* v) {
  gen_set_error(0);
  if (is_null(v)) return kLongNull;
  switch (base(v->v_type)) {
    case 1: return v->v.v_int;
    case 2: case 6: case 7:
      if (v->v.v_int == kLongNull) set_error(VC_E_INTEGER);
      return v->v.v_int;
    case 11: case 12: set_error(VC_E_BLOB); return kLongNull;
    case 17: case 18: {
      int32_t r;
      if (dlx_int8tolong(&v->v.v_int8, &r) != 0) {
        set_error(VC_E_INTEGER);
        return kLongNull;
      }
      return r;
    }
    case 40: case 41: case 45: set_error(VC_E_NOCONV); return kLongNull;
    default: break;
  }
  dec_t d;
  if (todecimal(v, &d) != 0) return kLongNull;
  int32_t r;
  // A null decimal from a record that was not null itself is passed on as null, without an error.
  // The test must come before dectolong.
  if (d.dec_pos == DECPOSNULL) return kLongNull;
  if (dectolong(&d, &r) != 0) {
    set_error(VC_E_INTEGER);
    return kLongNull;
  }
  return r;
}

// Converts to a day number. Text is parsed, a datetime is reduced under its own qualifier, and the
// remaining types are taken as a day number through tolong.
int32_t todate(valrec_t* v) {
  gen_set_error(0);
  if (is_null(v)) return DATE_NULL;
  const int b = base(v->v_type);
  int32_t r = DATE_NULL;
  if (b == 11 || b == 12) {
    set_error(VC_E_BLOB);
    return DATE_NULL;
  }
  if (b == 40 || b == 41 || b == 45) {
    set_error(VC_E_NOCONV);
    return DATE_NULL;
  }
  if (is_text(b)) {
    const valrec_text& t = v->v.v_text;
    // Only these five lowercase bytes, without blanks around them, name the current day; other
    // text goes to the date parser.
    if (t.len == 5 && t.data && std::memcmp(t.data, "today", 5) == 0) {
      rtoday(&r);
    } else {
      TextCopy c(t.data, t.len);
      if (!c.get()) return set_error(VC_E_NOMEM), DATE_NULL;
      const int rc = rstrdate(c.get(), &r);
      if (rc != 0) set_error(rc);
    }
  } else if (b == 10) {
    const int rc = rdttodate(&v->v.v_dec, v->v_qual, &r);
    if (rc != 0) set_error(rc);
  } else {
    r = tolong(v);
  }
  // The range is checked only when no error is set, so that an earlier cause is not replaced by a
  // range error. DATE_NULL is exempt because it lies outside the range by design of the test.
  if (gen_get_error() == 0 && r != DATE_NULL && (r < DATE_MIN || r > DATE_MAX))
    set_error(VC_E_DATERANGE);
  return r;
}

// Neither tests for null nor clears the error state: todblnull does both before it calls this, and
// a direct caller has to do the same.
double todbl(valrec_t* v) {
  const int b = base(v->v_type);
  if (is_text(b)) {
    TextCopy c(v->v.v_text.data, v->v.v_text.len);
    if (!c.get()) return set_error(VC_E_NOMEM), 0.0;
    double d = 0;
    const int rc = rstod(c.get(), &d);
    if (rc != 0) set_error(rc);
    return d;
  }
  switch (b) {
    case 1: case 2: case 6: case 7: return v->v.v_int;
    case 3: return v->v.v_double;
    case 4: return v->v.v_float;
    case 5: case 8: {
      double d = 0;
      if (dectodbl(&v->v.v_dec, &d) != 0) set_error(VC_E_FLOAT);
      return d;
    }
    case 11: case 12: set_error(VC_E_BLOB); return 0;
    case 17: case 18: {
      double d = 0;
      const int rc = dlx_int8todbl(&v->v.v_int8, &d);
      if (rc != 0) set_error(rc);
      return d;
    }
    default: set_error(VC_E_NOCONV); return 0;
  }
}

// Null is reported through isnull, which may be a null pointer, and the value is then 0.0. Text
// that is empty or all blanks counts as null too.
double todblnull(valrec_t* v, int16_t* isnull) {
  gen_set_error(0);
  bool null = is_null(v);
  if (!null && is_text(v->v_type)) {
    const valrec_text& t = v->v.v_text;
    null = true;
    // Stops at the first non-blank: "  " stays null, " 5" ends at the second byte and goes on to
    // todbl.
    for (int32_t i = 0; t.data && i < t.len && null; ++i) null = t.data[i] == ' ';
  }
  if (null) {
    if (isnull) *isnull = 1;
    return 0.0;
  }
  if (isnull) *isnull = 0;
  return todbl(v);
}

int todecimal(valrec_t* v, dec_t* out) { return decimal_of(v, out, false); }
int tomoney(valrec_t* v, dec_t* out) { return decimal_of(v, out, true); }

// Fits a decimal to a declared precision and scale, rounding it in place, and returns -1 when the
// whole digits do not fit. Callers that store the value afterwards, as rvaldata does, thus store
// the rounded one.
int chkprec(dec_t* v, int len) {
  const int p = (len >> 8) & 0xff, s = len & 0xff;
  int vp = decvalprec(v);
  int d = (vp >> 8) & 0xff, e = vp & 0xff;
  if (s == 255) {
    // With no fixed scale only the digit count is limited: 123.4567 has d=7 and e=4, so p=5 rounds
    // to 5+4-7=2 places, 123.46.
    if (p < d) decround(v, p + e - d);
    return 0;
  }
  // Rounding comes before the fit test and the digits are counted again, because a carry can add a
  // whole digit: 9.996 rounded to 2 places becomes 10.00, which no longer fits p=3, s=2.
  if (s < e) {
    decround(v, s);
    vp = decvalprec(v);
    d = (vp >> 8) & 0xff;
    e = vp & 0xff;
  }
  // For a value below 1 the places can outnumber the digits; raising d makes the count of whole
  // digits 0 instead of negative.
  if (d < e) d = e;
  // With p=5, s=2 there is room for 3 whole digits, so 1234.5 (d=5, e=1) needs 4 and is refused.
  return p - s < d - e ? -1 : 0;
}

namespace {

// What a conversion to a datetime and to an interval differ in: the text
// parser, the copy into the target qualifier, the kind that the qualifier
// and value checks take, the type converted by qualifier, and the one other
// type each takes (a DATE, a DECIMAL).
struct TimeKind {
  int (*parse)(const char*, dec_t*, int);
  int (*extend)(const dec_t*, int, dec_t*, int);
  // Selects the flags for chkqual and dtvalidate in to_time_value.
  bool interval;
  int same;
  int other;
  int (*from_other)(valrec_t*, dec_t*, int);
};

int date_to_datetime(valrec_t* v, dec_t* out, int q) { return rdatetodt(v->v.v_int, out, q); }
// The qualifier is not used: the decimal is copied digit for digit and is not checked against it.
int decimal_to_interval(valrec_t* v, dec_t* out, int) {
  deccopy(&v->v.v_dec, out);
  return 0;
}

constexpr TimeKind kDatetime{rstrdtime, rdtextend, false, 10, 7, date_to_datetime};
constexpr TimeKind kInterval{rstrinv, rinvcopy, true, 14, 5, decimal_to_interval};

// Converts v into out under qualifier q; a failure leaves out null with the
// error set.
void to_time_value(valrec_t* v, dec_t* out, int q, const TimeKind& k) {
  if (is_null(v)) {
    decsetnull(out);
    return;
  }
  const int b = base(v->v_type);
  // The two checks number the kinds the other way round: chkqual gets 1 for an interval,
  // dtvalidate gets 1 for a datetime.
  const int check = k.interval ? 1 : 0, valid = k.interval ? 0 : 1;
  int rc = 0;
  if (is_text(b)) {
    TextCopy c(v->v.v_text.data, v->v.v_text.len);
    if (!c.get()) {
      decsetnull(out);
      set_error(VC_E_NOMEM);
      return;
    }
    // A literal carries its own qualifier, so it is parsed and validated under v_qual and only
    // then brought to q. Other text is parsed directly under the target qualifier.
    if (v->v.v_text.flags & VT_LITERAL) {
      dec_t lit;
      rc = k.parse(c.get(), &lit, v->v_qual);
      if (rc == 0) rc = dtvalidate(&lit, v->v_qual, valid);
      if (rc == 0) rc = k.extend(&lit, v->v_qual, out, q);
    } else {
      rc = k.parse(c.get(), out, q);
    }
  } else if (b == k.other) {
    rc = k.from_other(v, out, q);
  } else if (b == k.same) {
    // Both qualifiers and the value are checked before the copy, and each step runs only if the
    // one before succeeded, so rc holds the first failure.
    rc = chkqual(check, v->v_qual);
    if (rc == 0) rc = chkqual(check, q);
    if (rc == 0) rc = dtvalidate(&v->v.v_dec, v->v_qual, valid);
    if (rc == 0) rc = k.extend(&v->v.v_dec, v->v_qual, out, q);
  } else {
    rc = b == 11 || b == 12 ? VC_E_BLOB : VC_E_NOCONV;
  }
  // Nulling the output also discards whatever a parser or copy may have left there half done.
  if (rc != 0) {
    decsetnull(out);
    set_error(rc);
  }
}

}  // namespace

// The return value is the qualifier used, not a status: a failure shows in the error state and as
// a null decimal. A qual of 0 means the record's own qualifier. tointerval follows the same
// contract.
int todatetime(valrec_t* v, dtime_t* out, int qual) {
  gen_set_error(0);
  const int q = qual ? qual : v->v_qual;
  out->dt_qual = static_cast<int16_t>(q);
  to_time_value(v, &out->dt_dec, q, kDatetime);
  return q;
}

int tointerval(valrec_t* v, intrvl_t* out, int qual) {
  gen_set_error(0);
  const int q = qual ? qual : v->v_qual;
  out->in_qual = static_cast<int16_t>(q);
  to_time_value(v, &out->in_dec, q, kInterval);
  return q;
}

int toint8(valrec_t* v, dlx_int8_t* out) {
  gen_set_error(0);
  // An all-zero INT8 has sign 0, which the code here treats as null, so a null record needs no
  // further work.
  std::memset(out, 0, sizeof *out);
  if (is_null(v)) return 0;
  const int b = base(v->v_type);
  int rc = 0;
  if (is_text(b)) {
    TextCopy c(v->v.v_text.data, v->v.v_text.len);
    if (!c.get()) return set_error(VC_E_NOMEM);
    rc = dlx_int8cvasc(c.get(), static_cast<int>(std::strlen(c.get())), out);
  } else {
    switch (b) {
      case 1: rc = dlx_int8cvint(v->v.v_int, out); break;
      case 2: case 6: case 7: rc = dlx_int8cvlong(v->v.v_int, out); break;
      case 3: rc = dlx_int8cvdbl(v->v.v_double, out); break;
      case 4: rc = dlx_int8cvflt(v->v.v_float, out); break;
      case 5: case 8: rc = dlx_int8cvdec(&v->v.v_dec, out); break;
      case 17: case 18: dlx_int8copy(&v->v.v_int8, out); break;
      case 11: case 12: rc = VC_E_BLOB; break;
      default: rc = VC_E_NOCONV; break;
    }
  }
  if (rc != 0) {
    if (b == 11 || b == 12 || rc == VC_E_NOCONV) std::memset(out, 0, sizeof *out);
    set_error(rc);
  }
  return rc;
}

// Accepts one letter, t or f in either case, or a boolean record holding 0 or 1. Null is stored as
// 0xFF with return code 0, so callers must test the value too. On failure *out is not written.
int toboolean(valrec_t* v, unsigned char* out) {
  gen_set_error(0);
  if (is_null(v)) {
    *out = 0xFF;
    return 0;
  }
  const int b = base(v->v_type);
  const valrec_text& t = v->v.v_text;
  if (is_text(b) && t.data && t.len == 1) {
    const char c = t.data[0];
    if (c == 'f' || c == 'F') return *out = 0, 0;
    if (c == 't' || c == 'T') return *out = 1, 0;
  } else if (b == 45 && t.data) {
    const auto c = static_cast<unsigned char>(t.data[0]);
    if (c <= 1) return *out = c, 0;
  }
  return set_error(VC_E_NOCONV);
}

int nullblobval(valrec_t* v, int type) {
  std::memset(v, 0, sizeof *v);
  v->v_type = static_cast<int16_t>(type & 0xff);
  v->v_ind = -1;
  // The null mark goes into the descriptor as well as v_ind, because tblobstore writes only the
  // descriptor and rdataval finds the null again by this flag.
  v->v.v_blob.tb_flags |= TB_NULL;
  return 0;
}

// Overwrites the record without releasing anything it owns, so a collection held in v must be
// freed first, as rvaldata does. The flag inside the collection variable is what carries the null
// through packing.
int nullcollval(valrec_t* v, int type) {
  std::memset(v, 0, sizeof *v);
  v->v_type = static_cast<int16_t>(type & 0xff);
  v->v_ind = -1;
  auto* c = reinterpret_cast<collvar_t*>(v->v.v_coll);
  c->cl_magic = COLL_MAGIC;
  c->cl_flags = COLL_ISNULL;
  return 0;
}

// Empty or blank text is the null value -32768 with return code 0. A sign must be followed at once
// by a digit. On an error *out is not written.
int rstoi(const char* text, int* out) {
  const char* p = text;
  while (*p == ' ') ++p;
  if (!*p) {
    *out = -32768;
    return 0;
  }
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  if (!(*p >= '0' && *p <= '9')) return VC_E_NOTNUM;
  int v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int d = *p - '0';
    // Tested before the multiplication so v cannot pass 32767: after 3276 a 7 is accepted and an 8
    // refused. The same limit applies to negative numbers, since -32768 stands for null.
    if (!(v <= 3275 || (v == 3276 && d <= 7))) return VC_E_SMALLINT;
    v = v * 10 + d;
  }
  if (!is_blank_end(*p)) return VC_E_NOTNUM;
  *out = neg ? -v : v;
  return 0;
}

int rstol(const char* text, int32_t* out) {
  const char* p = text;
  while (*p == ' ') ++p;
  if (!*p) {
    *out = kLongNull;
    return 0;
  }
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  if (!(*p >= '0' && *p <= '9')) return VC_E_NOTNUM;
  int32_t v = 0;
  for (int n = 0; *p >= '0' && *p <= '9'; ++p, ++n) {
    const int d = *p - '0';
    // The first seven digits cannot overflow, so the test starts with the eighth. It stops at
    // 2147483647 for both signs, because INT32_MIN is the null value.
    if (n >= 7 && !(v <= 214748363 || (v == 214748364 && d <= 7))) return VC_E_INTEGER;
    v = v * 10 + d;
  }
  if (!is_blank_end(*p)) return VC_E_NOTNUM;
  *out = neg ? -v : v;
  return 0;
}

// Collects the significant digits in m as a whole number and scales once at the end. The locale
// and money setup must succeed first, since the decimal separator comes from there.
int rstod(const char* text, double* out) {
  int rc = loc_ensure_init();
  if (rc != 0) return rc;
  if ((rc = rmoninit()) != 0) return rc;
  const monsep_t& ds = sq_moneyfmt.decimal_sep;
  auto at_sep = [&](const char* p) {
    // The separator may be several bytes long; an empty one would match everywhere, hence the
    // length test.
    return ds.len > 0 && std::strncmp(p, ds.text, static_cast<size_t>(ds.len)) == 0;
  };
  const char* p = text;
  while (*p == ' ') ++p;
  if (!*p) {
    rsetnull(host_double, reinterpret_cast<char*>(out));
    return 0;
  }
  bool neg = false;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  if (!(*p >= '0' && *p <= '9') && !at_sep(p)) return VC_E_NOTNUM;
  // Hexadecimal text is handed to the decimal parser, and the sign, already consumed here, is
  // applied to the result.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    dec_t d;
    if (deccvasc(p, static_cast<int32_t>(std::strlen(p)), &d) != 0) return VC_E_NOTNUM;
    double r;
    if (dectodbl(&d, &r) != 0) return VC_E_FLOAT;
    *out = neg ? -r : r;
    return 0;
  }
  while (*p == '0') ++p;
  double m = 0;
  // magnitude is the number of whole digits plus the exponent and serves the range test; exp is
  // the power of ten still owed to m. For 12.5e3, m=125, exp=-1+3=2 and magnitude=5, which gives
  // 12500.
  int magnitude = 0, exp = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    m = m * 10 + (*p - '0');
    ++magnitude;
  }
  if (at_sep(p)) {
    p += ds.len;
    int pending = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      // Zeros are only counted until a non-zero digit follows, so trailing ones cost no precision:
      // 12.0500 goes from m=12 to 12*100+5=1205 with exp=-2, and the last two zeros are dropped.
      ++pending;
      if (*p == '0') continue;
      m = m * pow10_sq(pending) + (*p - '0');
      exp -= pending;
      pending = 0;
    }
  }
  if (*p == 'e' || *p == 'E') {
    int e = 0;
    // rstoi would take an empty exponent as null and skip leading blanks, so both are refused
    // here. It also checks how the text ends, which is why p may then jump to the end.
    if (rstoi(p + 1, &e) != 0 || p[1] == 0 || p[1] == ' ') return VC_E_EXPONENT;
    exp += e;
    magnitude += e;
    p += std::strlen(p);
  }
  if (!is_blank_end(*p)) return VC_E_NOTNUM;
  if (magnitude > 308 || magnitude < -308) return VC_E_FLOAT;
  double r = m;
  // Negative powers divide instead of multiplying by a fraction: 10^n is exact in a double up to
  // 10^22, whereas 0.01 is already rounded.
  if (exp > 0) r *= pow10_sq(exp);
  else if (exp < 0) r /= pow10_sq(-exp);
  *out = neg ? -r : r;
  return 0;
}

}  // extern "C"
