// Packed column forms (the wire and row-buffer encoding of each SQL type)
// to and from value records, and the display text of a record.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ntshim/lexicore.h"
#include "ntshim/locale_fmt.h"
#include "sqlrt/bytes.h"
#include "sqlrt/connect.h"
#include "sqlrt/date.h"
#include "sqlrt/fmt.h"
#include "sqlrt/money.h"
#include "sqlrt/coll.h"
#include "valrec_internal.h"

using namespace sqlrt::val;

namespace {

// A bit above the type byte that marks a target which refuses nulls. base() removes it, so
// rvaldata reads it separately and value_to_host carries it over when it replaces the type.
constexpr int kNoNull = 0x100;

// One exponent byte plus one byte for each pair of digits, with pairs aligned on the decimal
// point. Six digits with 2 places take (6+0+3)/2=4 bytes; with 1 place they take 5, because both
// ends then hold half a pair.
int packed_dec_size(int len) {
  const int p = (len >> 8) & 0xff, s = len & 0xff;
  return (p + (s & 1) + 3) / 2;
}

// Bytes of the last whole character of text[0..n) (n cut inside a
// multibyte character leaves a partial tail): the length of that tail.
int32_t partial_tail(const char* text, int32_t total, int32_t n) {
  // Nothing is cut when n reaches the end of the text, and a single-byte locale has no partial
  // characters.
  if (n >= total || !ncx_env || ncx_env->single_byte) return 0;
  int32_t at = 0;
  while (at < n) {
    // Characters are measured from the start, as the cut alone does not show where one begins. A
    // length below 1 counts as one byte so that the walk still advances. A 3-byte character at
    // offset 4 with n=6 gives a tail of 2.
    int32_t l = nc_full_mblen(ncx_env, text + at, total - at < 4 ? total - at : 4);
    if (l < 1) l = 1;
    if (at + l > n) return n - at;
    at += l;
  }
  return 0;
}

void trim_blanks(char* s) {
  size_t n = std::strlen(s);
  while (n > 0 && s[n - 1] == ' ') --n;
  s[n] = 0;
}

// Room for any formatted value: numbers take at most 81 bytes, but a date
// in a locale format may take 1024 and money text carries both currency
// symbols and separators of up to 4 bytes.
constexpr size_t kWork = 1100;

// Formats a non-text record into work (kWork bytes) for a field of F.
int format_other(valrec_t* v, char* work, int F) {
  // rvalstr measures work before it looks at the result code, so it has to be a valid string on
  // every path.
  work[0] = 0;
  const int b = base(v->v_type);
  switch (b) {
    case 1: std::snprintf(work, 81, "%d", v->v.v_int); return 0;
    case 2: case 6: std::snprintf(work, 81, "%ld", static_cast<long>(v->v.v_int)); return 0;
    case 3: case 4: {
      const double d = b == 3 ? v->v.v_double : v->v.v_float;
      const double a = std::fabs(d);
      // Doubles this small or large are printed in exponent form instead of going through a
      // decimal.
      if (b == 3 && a != 0 && (a < 1e-129 || a > 1e125)) {
        int P = *fndbfltprec();
        if (P < 0 || P > 6) P = 6;
        // Too narrow a field costs decimals: for a positive 1e130 and F=12, P becomes 12-7=5 and
        // then 4, which prints 11 characters. A negative value gives up one more for its sign.
        if (F < P + 9) {
          P = d > 0 ? F - 7 : F - 8;
          P = P < 2 ? 0 : P - 1;
        }
        char fmt[16];
        std::snprintf(fmt, sizeof fmt, "%%.%de", P);
        std::snprintf(work, 81, fmt, d);
        // Infinity prints without an exponent and is refused here.
        if (!std::strchr(work, 'e')) return VC_E_FLOAT;
        rdecstr(work, static_cast<int32_t>(std::strlen(work)));
        return 0;
      }
      dec_t x;
      if (b == 3) deccvdbl(d, &x);
      else deccvflt(d, &x);
      if (dbltoasc(&x, work, F, *fndbfltprec()) != 0) return VC_E_WIDTH;
      // The digits fill a field of F characters without a terminator, so it is added here and the
      // padding blanks are trimmed.
      work[F] = 0;
      trim_blanks(work);
      return 0;
    }
    case 5: {
      const int s = v->v_qual & 0xff;
      if (dectoasc(&v->v.v_dec, work, F, s == 255 ? *fndbfltprec() : s) != 0) return VC_E_WIDTH;
      work[F] = 0;
      trim_blanks(work);
      return 0;
    }
    case 7: return rdatestr(v->v.v_int, work);
    case 10: return rdtimestr(&v->v.v_dec, v->v_qual, work);
    case 14: return rinvstr(&v->v.v_dec, v->v_qual, work);
    case 8: {
      // The currency text in front and behind takes its share of the field first. The cap of 80
      // keeps the digits and the terminator within num.
      int w = F - monfrontlen() - monbacklen();
      if (w > 80) w = 80;
      if (w < 1) return VC_E_WIDTH;
      const int s = v->v_qual & 0xff;
      const int places = s == 255 ? monplaces() : s;
      char num[84];
      if (sq_moneyfmt.init_state == 1) {
        if (dectoasc(&v->v.v_dec, num, w, places) != 0) return VC_E_WIDTH;
        num[w] = 0;
        trim_blanks(num);
      } else {
        double d = 0;
        dectodbl(&v->v.v_dec, &d);
        int i = 0;
        // Counts the whole digits, 4 for 1234.5, to see how many places the field still has room
        // for.
        for (double m = std::fabs(d); m >= 1; m /= 10) ++i;
        const int L = w - sq_moneyfmt.mon_decimal_sep.len;
        char fmt[24];
        // In these formats ^ turns off grouping and ! leaves out the currency symbol, which
        // monwrap adds afterwards. With L=5 and i=4 only one of two places fits, so the format
        // becomes %^!.1n.
        if (L == i) std::snprintf(fmt, sizeof fmt, "%%^!.0n");
        else if (L - i < places) std::snprintf(fmt, sizeof fmt, "%%^!.%dn", L - i < 0 ? 0 : L - i);
        else std::snprintf(fmt, sizeof fmt, "%%^!n");
        if (nc_mbsfmon(ncx_env, num, 80, fmt, d) < 0) return VC_E_WIDTH;
      }
      monwrap(num, work);
      return 0;
    }
    case 17: case 18: {
      const int rc = dlx_int8toasc(&v->v.v_int8, work, F + 1);
      // A null INT8 becomes the empty text.
      if (rc == 0 && v->v.v_int8.sign == 0) work[0] = 0;
      return rc == 0 ? 0 : VC_E_WIDTH;
    }
    default: return VC_E_NOCONV;
  }
}

// Writes exactly n bytes and no terminator. Short text is padded with fill.
void copy_text(const valrec_t* v, char* out, int32_t n, char fill) {
  const valrec_text& t = v->v.v_text;
  int32_t len = t.data ? t.len : 0;
  if (len < 0) len = 0;
  const int32_t k = len < n ? len : n;
  if (k > 0) std::memcpy(out, t.data, static_cast<size_t>(k));
  if (n > k) std::memset(out + k, fill, static_cast<size_t>(n - k));
  // If the cut splits a character, its leftover bytes become blanks whatever the fill is, so that
  // no broken character is stored.
  const int32_t tail = partial_tail(t.data, len, k);
  if (tail > 0) std::memset(out + k - tail, ' ', static_cast<size_t>(tail));
}

}  // namespace

extern "C" {

// A positive width yields exactly that many bytes without a terminator; a width of 0 or less
// yields a terminated string of natural length, for which the caller must have room. The left flag
// matters only for formatted values, as text and booleans are always put at the left.
int rvalstr(valrec_t* v, char* text, int width, int left) {
  gen_set_error(0);
  const int w = width;
  if (is_null(v)) {
    if (w < 1) text[0] = 0;
    else std::memset(text, ' ', static_cast<size_t>(w));
    return 0;
  }
  const int b = base(v->v_type);
  if (is_text(b)) {
    const valrec_text& t = v->v.v_text;
    int32_t len = t.data ? t.len : 0;
    if (len < 0) len = 0;
    if (w <= 0) {
      if (len > 0) std::memcpy(text, t.data, static_cast<size_t>(len));
      text[len] = 0;
    } else {
      copy_text(v, text, w, ' ');
    }
    return 0;
  }
  if (b == 45) {
    text[0] = v->v.v_text.data && v->v.v_text.data[0] ? 't' : 'f';
    if (w <= 0) text[1] = 0;
    else if (w > 1) std::memset(text + 1, ' ', static_cast<size_t>(w - 1));
    return 0;
  }
  char work[kWork];
  // Formatting works in a field of at most 80; a wider target is filled with blanks below.
  const int F = w >= 1 && w <= 80 ? w : 80;
  const int rc = format_other(v, work, F);
  // An unsupported type leaves the target untouched, while a value that does not fit fills it with
  // asterisks.
  if (rc == VC_E_NOCONV) return set_error(rc);
  const int n = static_cast<int>(std::strlen(work));
  if (w > 0 && (n > w || rc == VC_E_WIDTH)) {
    std::memset(text, '*', static_cast<size_t>(w));
    return set_error(VC_E_WIDTH);
  }
  if (rc != 0) return set_error(rc);
  if (w <= 0) {
    std::memcpy(text, work, static_cast<size_t>(n) + 1);
  } else if (left) {
    std::memcpy(text, work, static_cast<size_t>(n));
    std::memset(text + n, ' ', static_cast<size_t>(w - n));
  } else {
    std::memset(text, ' ', static_cast<size_t>(w - n));
    std::memcpy(text + (w - n), work, static_cast<size_t>(n));
  }
  return 0;
}

// Unpacks a column into a record. Character and variable-length data are not copied: the record
// points into data, which must stay valid as long as the record is used. Each type has its own
// null pattern, gathered in null and turned into v_ind at the end.
int rdataval(const char* data, int type, int len, valrec_t* v) {
  v->v_type = static_cast<int16_t>(type);
  v->v_ind = 0;
  bool null = false;
  auto* d = const_cast<char*>(data);
  switch (base(type)) {
    case 0: case 15:
      v->v.v_text = {d, len, 0, 0};
      v->v_qual = 0;
      // A leading zero byte marks a null CHAR; a column of length 0 cannot show a null.
      null = len > 0 && data[0] == 0;
      break;
    case 1: {
      const auto hi = static_cast<signed char>(data[0]);
      const auto lo = static_cast<unsigned char>(data[1]);
      // The high byte carries the sign and the low byte is unsigned: FF FE gives -1*256+254=-2.
      v->v.v_int = hi * 256 + lo;
      v->v_qual = VQ_SMALLINT;
      null = v->v.v_int == -32768;
      break;
    }
    case 2: case 6: case 7:
      v->v.v_int = ldlong(data);
      v->v_qual = VQ_INTEGER;
      null = v->v.v_int == INT32_MIN;
      break;
    case 3: {
      int16_t ind = 0;
      v->v.v_double = lddblnull(data, &ind);
      v->v_qual = static_cast<int16_t>(VQ_FLOAT);
      null = ind != 0;
      break;
    }
    case 4: {
      int16_t ind = 0;
      v->v.v_float = ldfltnull(data, &ind);
      v->v_qual = VQ_SMALLFLOAT;
      null = ind != 0;
      break;
    }
    case 5: case 8: case 10: case 14:
      // For these types len is a code, not a byte count: precision and scale, or the qualifier. It
      // is kept in v_qual and also yields the packed size.
      v->v_qual = static_cast<int16_t>(len);
      lddecimal(data, packed_dec_size(len), &v->v.v_dec);
      null = v->v.v_dec.dec_pos == DECPOSNULL;
      break;
    case 11: case 12:
      tblobload(&v->v.v_blob, data);
      null = (v->v.v_blob.tb_flags & TB_NULL) != 0;
      break;
    case 13: case 16: {
      int32_t n = static_cast<unsigned char>(data[0]);
      const int32_t max = len & 0xff;
      // The count byte is limited to the declared maximum, where 0 means that none was given.
      if (max != 0 && max < n) n = max;
      v->v.v_text = {d + 1, n, 0, 0};
      v->v_qual = 0;
      // Null is a count of 1 with a zero byte, which keeps it apart from the empty text with count
      // 0.
      null = data[0] == 1 && data[1] == 0;
      break;
    }
    case 17: case 18:
      ldint8(data, &v->v.v_int8);
      v->v_qual = VQ_INT8;
      null = v->v.v_int8.sign == 0;
      break;
    case 40: case 41: case 43: case 45:
      ldvardata(data, 0, v);
      // ldvardata has already set v_ind from the flag byte, so the common null step is skipped.
      return 0;
    case 19: case 20: case 21: case 22: case 23: {
      // The counted wire form of a collection value into the record's
      // collection variable; `len`, when it names room for the form,
      // bounds what is read.
      auto* c = reinterpret_cast<collvar_t*>(v->v.v_coll);
      std::memset(c, 0, sizeof *c);
      v->v_qual = 0;
      const int32_t declared = ldlong(data);
      // Without a usable len the form's own count is trusted, plus 4 bytes for the count itself.
      // The upper test keeps that addition from overflowing, and a negative count leaves only the
      // 4 bytes.
      const int32_t bound = len >= 4 ? len : declared >= 0 && declared < INT32_MAX - 4 ? declared + 4 : 4;
      const int rc = coll_typeinfo_unpack(data, bound, c, 1);
      if (rc != 0) return rc;
      null = (c->cl_flags & COLL_ISNULL) != 0;
      break;
    }
    default:
      return VC_E_NOPACK;
  }
  if (null) v->v_ind = -1;
  return 0;
}

int rdatastr(const char* data, int type, int len, char* text, int width, int left) {
  valrec_t v;
  // rdataval sets only the fields its type needs; the rest must not be left undefined for rvalstr.
  std::memset(&v, 0, sizeof v);
  const int rc = rdataval(data, type, len, &v);
  if (rc != 0) return rc;
  return rvalstr(&v, text, width, left);
}

// Packs a record as the given type. The conversions report through the error state, which is
// cleared before the switch and read after it; several cases break on an error without writing
// data, so its contents count only when 0 is returned. v may be changed: a null collection is
// rebuilt in place.
int rvaldata(valrec_t* v, char* data, int type, int len) {
  if (!CheckGenInit()) return VC_E_NOMEM;
  const int T = base(type);
  const bool nonull = (type & kNoNull) != 0;
  if (is_null(v) && nonull) return VC_E_NONULL;
  const int vb = base(v->v_type);
  if (!is_null(v) && (vb == 11 || vb == 12) && T != 11 && T != 12) return set_error(VC_E_BLOB);
  gen_set_error(0);
  bool null = is_null(v);
  switch (T) {
    case 0: case 15: {
      const int32_t n = len;
      const char fill = is_text(vb) && (v->v.v_text.flags & VT_NULFILL) ? 0 : ' ';
      // Makes an empty text fail with VC_E_NONULL at the end when the target refuses nulls.
      if (is_text(vb) && !null && v->v.v_text.len <= 0) null = nonull;  // empty text
      if (null) {
        if (n > 0) {
          // The zero first byte is the null mark rdataval looks for; the rest takes the normal
          // fill.
          data[0] = 0;
          std::memset(data + 1, fill, static_cast<size_t>(n - 1));
        }
      } else if (is_text(vb)) {
        copy_text(v, data, n, fill);
      } else if (n > 0) {
        rvalstr(v, data, n, 1);
      }
      break;
    }
    case 1: {
      const int r = toint(v);
      // toint gives the null value for failures too; those are told apart by the error state read
      // after the switch.
      null = r == -32768;
      data[0] = static_cast<char>((r >> 8) & 0xff);
      data[1] = static_cast<char>(r & 0xff);
      if (null) data[0] = static_cast<char>(0x80), data[1] = 0;
      break;
    }
    case 2: case 6: case 7: {
      const int32_t r = T == 7 ? todate(v) : tolong(v);
      null = r == INT32_MIN;
      stlong(r, data);
      break;
    }
    case 3: case 4: {
      int16_t isnull = 0;
      const double d = todblnull(v, &isnull);
      null = isnull != 0;
      if (T == 4 && !null && d != 0) {
        const double a = std::fabs(d);
        // The limits are the largest finite float and the smallest subnormal one; zero was
        // excluded above because it would fall below the lower limit.
        if (a > 3.4028234663852886e38 || a < 1.401298464324817e-45) {
          set_error(VC_E_SMFLOAT);
          break;
        }
      }
      if (T == 3) stdblnull(d, data, isnull);
      else stfltnull(d, data, isnull);
      break;
    }
    case 5: case 8: {
      dec_t d;
      if (T == 5) todecimal(v, &d);
      else tomoney(v, &d);
      null = d.dec_pos == DECPOSNULL;
      if (gen_get_error() != 0) break;
      // chkprec also rounds d to the declared scale, so it has to run before the value is stored.
      if (!null && chkprec(&d, len) != 0) {
        set_error(VC_E_PREC);
        break;
      }
      stdecimal(&d, data, packed_dec_size(len));
      break;
    }
    case 10: case 14: {
      dec_t* d;
      dtime_t x;
      intrvl_t y;
      if (T == 10) {
        // Here len is the target qualifier; if it is 0, the conversion keeps the record's own.
        todatetime(v, &x, len);
        d = &x.dt_dec;
      } else {
        tointerval(v, &y, len);
        d = &y.in_dec;
      }
      null = d->dec_pos == DECPOSNULL;
      if (gen_get_error() != 0) break;
      stdecimal(d, data, packed_dec_size(len));
      break;
    }
    case 11: case 12: {
      valrec_t nb;
      const valrec_t* src = v;
      if (null) {
        // The null descriptor is built in a local record, so v stays unchanged and may be of
        // another type.
        nullblobval(&nb, T);
        src = &nb;
      }
      tblobstore(&src->v.v_blob, data);
      break;
    }
    case 13: case 16: {
      const int32_t m = len & 0xff;
      if (is_text(vb) && v->v.v_text.len == 1 && !v->v.v_text.data) null = true;
      if (null) {
        // Null is written as a count of 1 followed by zeros, the pattern rdataval tests for. All
        // m+1 bytes are written in any case.
        data[0] = 1;
        std::memset(data + 1, 0, static_cast<size_t>(m));
        break;
      }
      int32_t k;
      if (is_text(vb)) {
        const int32_t tl = v->v.v_text.data && v->v.v_text.len > 0 ? v->v.v_text.len : 0;
        // The count is the smaller of text length and column maximum; copy_text fills the
        // remainder with zeros.
        k = tl < m ? tl : m;
        copy_text(v, data + 1, m, 0);
      } else {
        // A maximum of 255 plus the terminator fits in work. rvalstr pads to the width without
        // ending the string, hence the terminator and the trimming that follow.
        char work[260];
        if (rvalstr(v, work, m, 1) != 0) break;
        work[m] = 0;
        trim_blanks(work);
        k = static_cast<int32_t>(std::strlen(work));
        std::memcpy(data + 1, work, static_cast<size_t>(k));
        std::memset(data + 1 + k, 0, static_cast<size_t>(m - k));
      }
      data[0] = static_cast<char>(k);
      break;
    }
    case 17: case 18: {
      dlx_int8_t r;
      toint8(v, &r);
      null = r.sign == 0;
      stint8(&r, data);
      break;
    }
    case 40: case 41:
      if (!null && vb != T) {
        set_error(VC_E_NOCONV);
        break;
      }
      stvardata(data, v->v.v_text.data, v->v.v_text.len, null);
      break;
    case 43: {
      if (null || (is_text(vb) && !v->v.v_text.data)) {
        null = true;
        stvardata(data, nullptr, 0, 1);
        break;
      }
      if (is_text(vb)) {
        int32_t n = v->v.v_text.len;
        // Text of another type is limited to 2048 bytes. The count is then lowered by any
        // character cut in two, since this form has a length and needs no filler.
        if (n > 2048 && vb != 43) n = 2048;
        n -= partial_tail(v->v.v_text.data, v->v.v_text.len, n);
        stvardata(data, v->v.v_text.data, n, 0);
      } else if (vb < 19 || vb == 42 || vb == 45) {
        char work[84];
        if (rvalstr(v, work, 80, 1) != 0) break;
        work[80] = 0;
        trim_blanks(work);
        stvardata(data, work, static_cast<int32_t>(std::strlen(work)), 0);
      } else {
        set_error(VC_E_NOCONV);
      }
      break;
    }
    case 45: {
      // A text record without data is treated as null for a boolean too.
      if (null || (is_text(vb) && !v->v.v_text.data)) {
        null = true;
        stvardata(data, nullptr, 0, 1);
        break;
      }
      unsigned char c;
      if (vb == 45) {
        c = v->v.v_text.data ? static_cast<unsigned char>(v->v.v_text.data[0]) : 0;
      } else if (is_text(vb)) {
        if (toboolean(v, &c) != 0) break;
      } else {
        set_error(VC_E_NOCONV);
        break;
      }
      stvardata(data, &c, 1, 0);
      break;
    }
    case 19: case 20: case 21: case 22: case 23: {
      if (!null && vb == 9) null = true;  // a NULL record
      if (null) {
        // A null collection record may still own its area and descriptors:
        // they go before the record is made the null form.
        if (vb >= 19 && vb <= 23) dlx_coll_free(reinterpret_cast<collvar_t*>(v->v.v_coll));
        nullcollval(v, T);
      } else {
        // Types 19, 20, 21 and 23 may replace one another, and 23 may go into any of the five. So
        // 20 to 19 is accepted and 22 to 20 refused.
        auto kind = [](int b) { return b == 19 || b == 20 || b == 21 || b == 23; };
        if (!((kind(vb) && kind(T)) || vb == 23 || vb == T)) {
          set_error(VC_E_COLL);
          break;
        }
      }
      if (coll_typeinfo_pack(reinterpret_cast<collvar_t*>(v->v.v_coll), data) < 0)
        set_error(VC_E_COLL);
      break;
    }
    default:
      set_error(VC_E_NOPACK);
      break;
  }
  const int err = gen_get_error();
  // Tested again after the conversion, because a value that was not null can become null on the
  // way, such as blank text stored as a number.
  if (err == 0 && null && nonull) return VC_E_NONULL;
  return err;
}

// Returns the byte size of the packed form and puts into *stored the length code that rvaldata
// expects. An unknown type returns 0 and may leave *stored as it was, so callers should preset it.
int sqltype_length(int declflag, int decl_type, int type, int decllen, int len, int qual,
                   int* stored) {
  const int t = base(type);
  // A declared length is used only if the declared type is the same; character, datetime, interval
  // and collection types still go on to the general rules below.
  if (declflag && base(decl_type) == t) {
    switch (t) {
      case 5: case 8: *stored = decllen; return packed_dec_size(decllen);
      case 0: case 15: case 13: case 16: case 10: case 14: case 19: case 20: case 21: case 22:
      case 23:
        break;
      default: *stored = decllen; return decllen;
    }
  }
  switch (t) {
    case 0: case 15: *stored = len; return len;
    case 1: *stored = len; return 2;
    case 2: case 4: case 6: case 7: *stored = len; return 4;
    case 3: *stored = len; return 8;
    // 0x20FF is precision 32 with scale code 255, and packs into (32+1+3)/2=18 bytes.
    case 5: case 8: *stored = 0x20FF; return 18;
    case 10: case 14: *stored = qual; return (TU_LEN(qual) + (qual & 1) + 3) / 2;
    case 11: case 12: *stored = len; return 56;
    case 13: case 16: *stored = len & 0xff; return (len & 0xff) + 1;
    case 17: case 18: *stored = len; return 10;
    // These forms carry their own length, so no fixed size can be given.
    case 19: case 20: case 21: case 22: case 23: case 40: case 41: case 43: case 45:
      *stored = len;
      return 0;
    default: return 0;
  }
}

// Packs for a host variable, and falls back to the value's own type for pairs of types that
// rvaldata is not asked to convert. own marks that case.
int value_to_host(valrec_t* v, char* data, int type, int len, int decl, int decl_type,
                  int decllen) {
  const int T = base(type), vb = base(v->v_type);
  bool own = false;
  if (((T >= 19 && T <= 22) || T == 40 || T == 41 || T == 45) && T != vb) own = true;
  if (T == 43 && vb > 18 && vb != 42) own = true;
  if ((vb == 40 || vb == 41 || vb == 45) && T != vb) own = true;
  int t = type, n = len;
  if (own) {
    t = vb;
    int l = v->v_qual;
    if (vb == 0 || vb == 15 || vb == 13 || vb == 16) {
      l = len;
      // Makes rvaldata pad character data with zero bytes instead of blanks. The flag stays set in
      // the caller's record.
      v->v.v_text.flags |= VT_NULFILL;
    }
    // Only the length code in n is needed; the returned byte size is ignored. n still holds len if
    // the type is unknown.
    sqltype_length(decl, decl_type, vb, decllen, l, v->v_qual, &n);
  }
  const int rc = rvaldata(v, data, t | (type & kNoNull), n);
  // rvaldata returns some codes, such as VC_E_NONULL, without recording them, so the error state
  // is brought in line here.
  if (rc != 0) gen_set_error(rc);
  return rc;
}

}  // extern "C"
