// Datetime and interval arithmetic: datetime plus interval, differences,
// interval conversion between qualifiers, counts, products and quotients,
// and the result qualifier of a binary operator.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dtime_internal.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"

using namespace sqlrt::dt;

namespace {

constexpr int kOpPlus = 56, kOpMinus = 57, kOpTimes = 58, kOpDiv = 59;

// Stores the code for gen_get_error and hands it back, so a caller can report and return in one
// step.
int record(int code) {
  gen_set_error(code);
  return code;
}

// Splits intervals into two classes, those counted in months and those counted in 10^-5 seconds. A
// month has no fixed number of days, so values do not convert between them.
bool year_month(const Qual& q) { return q.start <= TU_MONTH; }

// Size of a field slot in units of 10^-5 seconds.
i128 usize(int slot) {
  switch (slot) {
    case 2: return i128{8640000000};
    case 3: return i128{360000000};
    case 4: return i128{6000000};
    case 5: return i128{100000};
    default: return 1;
  }
}

// A day-time value as a count of 10^-5 seconds (its magnitude).
i128 micro_of(const Fields& f, const Qual& q) {
  // For DAY TO MINUTE, 1 day 2:03 gives 8640000000 + 2 * 360000000 + 3 * 6000000 = 9378000000. The
  // fraction field is already in 10^-5 seconds and is added as it stands.
  i128 m = 0;
  for (int s = q.first_slot(); s <= q.last_slot() && s <= 5; ++s) m += f.f[s] * usize(s);
  if (q.frac_digits() > 0) m += f.f[kFrac];
  return m;
}

// A year-month value as a count of months.
i128 months_of(const Fields& f, const Qual& q) {
  return (q.has(0) ? f.f[0] * 12 : 0) + (q.has(1) ? f.f[1] : 0);
}

// Splits a magnitude (months for year-month qualifiers, else 10^-5
// seconds; finer parts than the qualifier's last unit are dropped) into the
// fields of q. -1265 when the first field does not fit its width.
int split(i128 mag, int sign, int q, dec_t* out) {
  const Qual u = qual_of(q);
  Fields f;
  f.sign = sign;
  if (year_month(u)) {
    if (u.end == TU_YEAR) {
      f.f[0] = mag / 12;
    } else if (u.start == TU_YEAR) {
      f.f[0] = mag / 12;
      f.f[1] = mag % 12;
    } else {
      f.f[1] = mag;
    }
  } else {
    i128 r = mag;
    // The first field takes the whole quotient without being reduced by a larger unit: 30 hours
    // under HOUR TO MINUTE stays 30. Each later field works on the remainder, so 540000000 splits
    // into 1 hour and 30 minutes.
    for (int s = u.first_slot(); s <= u.last_slot() && s <= 5; ++s) {
      if (r <= static_cast<i128>(INT64_MAX)) {  // 64-bit division when it fits
        const auto r64 = static_cast<int64_t>(r), z = static_cast<int64_t>(usize(s));
        f.f[s] = r64 / z;
        r = r64 % z;
      } else {
        f.f[s] = r / usize(s);
        r %= usize(s);
      }
    }
    if (u.frac_digits() > 0) f.f[kFrac] = u.start == TU_FRAC ? r % 100000 : r;
    // A qualifier that starts at FRACTION has no field for whole seconds, so a magnitude of one
    // second (100000) or more overflows.
    if (u.start == TU_FRAC && mag >= 100000) {
      decsetnull(out);
      return record(DT_E_OVERFLOW);
    }
  }
  // With a first width of 2 the limit is 100: 99 hours fit and 100 do not.
  if (u.first_slot() <= 5 && f.f[u.first_slot()] >= pow10(u.first_width())) {
    decsetnull(out);
    return record(DT_E_OVERFLOW);
  }
  if (pack(f, q, out) != 0) {
    decsetnull(out);
    return record(DT_E_OVERFLOW);
  }
  return 0;
}

// A decimal's magnitude times 10^5, truncated; false when it is too large.
bool scaled_of(const dec_t* v, i128& out) {
  // Each pair is weighted by its power of 100, k, plus three more pairs: 1.5 is the pairs 1 and 50
  // with exponent 1, giving 1000000 + 500000, and the final division by 10 leaves 150000. Pairs
  // below k = -3 cannot affect the result. The limit on k keeps the sum within 128 bits. The sign
  // is ignored; callers read it from the decimal.
  i128 acc = 0;  // times 10^6: three pairs after the point
  for (int i = 0; i < v->dec_ndgts; ++i) {
    const int k = v->dec_exp - 1 - i;
    if (k < -3) break;
    if (k > 14) return false;
    acc += static_cast<i128>(static_cast<unsigned char>(v->dec_dgts[i])) * pow10(2 * (k + 3));
  }
  out = acc / 10;
  return true;
}

// A magnitude with 5 decimals (scaled) as a dec_t.
void dec_of_scaled(i128 scaled, int neg, dec_t* out) {
  // The text is built backwards from the end of the buffer, and the second loop runs at least once
  // so that a digit stands before the point: 150 becomes 0.00150. A 128-bit value has at most 39
  // digits, so 64 bytes are enough.
  char text[64];
  char* o = text + sizeof text;
  *--o = 0;
  i128 v = scaled;
  for (int i = 0; i < 5; ++i) {
    *--o = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  *--o = '.';
  do {
    *--o = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v > 0);
  if (neg) *--o = '-';
  deccvasc(o, static_cast<int32_t>(std::strlen(o)), out);
}

// The common qualifier of two intervals (comparisons, quotients).
int common_qual(int a, int b) {
  // Spans from the earlier start to the later end, so DAY TO HOUR with HOUR TO MINUTE gives DAY TO
  // MINUTE. The leading width comes from the operand that starts earlier, or is the larger of the
  // two when both start alike. The result is not checked here; invdivinv passes it to chkqual
  // before use.
  const Qual x = qual_of(a), y = qual_of(b);
  const int s = x.start < y.start ? x.start : y.start;
  const int e = x.end > y.end ? x.end : y.end;
  int w;
  if (x.start != y.start) w = x.start < y.start ? x.first_width() : y.first_width();
  else w = x.first_width() > y.first_width() ? x.first_width() : y.first_width();
  if (s == TU_FRAC) return TU_ENCODE(e - TU_SECOND, s, e);
  return TU_IENCODE(w, s, e);
}

}  // namespace

extern "C" {

int rinvcopy(const dec_t* in, int qual, dec_t* out, int outqual) {
  gen_set_error(0);
  if (chkqual(1, qual) != 0 || chkqual(1, outqual) != 0) {
    decsetnull(out);
    return DT_E_BADQUAL;
  }
  if (qual == outqual) {
    deccopy(in, out);
    return 0;
  }
  const Qual s = qual_of(qual), t = qual_of(outqual);
  // Besides the class, the target must reach at least the source's first unit: hours cannot go to
  // a qualifier that ends at DAY, while days can go to HOUR.
  if (year_month(s) != year_month(t) || t.end < s.start) {
    decsetnull(out);
    return record(DT_E_INCOMPAT);
  }
  if (!in || in->dec_pos == DECPOSNULL) {
    decsetnull(out);
    return 0;
  }
  Fields f;
  unpack(in, qual, f);
  // Going through one total lets units regroup: 1 day 2 hours becomes 26 under HOUR TO HOUR if the
  // width allows it.
  i128 mag = year_month(s) ? months_of(f, s) : micro_of(f, s);
  // The cut is made on the magnitude, so it goes toward zero for either sign: minus 90 seconds
  // taken to MINUTE loses 3000000 of its 9000000 and becomes minus 1 minute.
  if (!year_month(t) && t.frac_digits() == 0) mag -= mag % usize(t.last_slot());
  if (year_month(t) && t.end == TU_YEAR) mag -= mag % 12;
  return split(mag, f.sign, outqual, out);
}

// The caller must set the target qualifier in out before the call; it is read, not written.
int invextend(intrvl_t* in, intrvl_t* out) {
  rinvcopy(&in->in_dec, in->in_qual, &out->in_dec, out->in_qual);
  return gen_get_error();
}

// Counts in the qualifier's last unit, except that a qualifier with a fraction counts in seconds:
// 1:30 in HOUR TO MINUTE gives 90, and 2.5 seconds with a fraction gives 2.5. A YEAR-only value
// counts years. invfromcount uses the same units, so the two must change together.
int invtocount(const dec_t* value, int qual, dec_t* count) {
  if (chkqual(1, qual) != 0) return DT_E_BADQUAL;
  if (!value || value->dec_pos == DECPOSNULL) {
    decsetnull(count);
    return 0;
  }
  const Qual u = qual_of(qual);
  Fields f;
  unpack(value, qual, f);
  i128 scaled;
  if (year_month(u)) {
    const i128 m = months_of(f, u);
    scaled = (u.end == TU_YEAR ? m / 12 : m) * 100000;
  } else {
    const i128 m = micro_of(f, u);
    scaled = u.frac_digits() > 0 ? m : m / usize(u.last_slot()) * 100000;
  }
  dec_of_scaled(scaled, f.sign == 0, count);
  return 0;
}

int invfromcount(const dec_t* count, dec_t* value, int qual) {
  if (chkqual(1, qual) != 0) return DT_E_BADQUAL;
  if (!count || count->dec_pos == DECPOSNULL) {
    decsetnull(value);
    return 0;
  }
  i128 scaled;
  if (!scaled_of(count, scaled)) {
    decsetnull(value);
    return record(DT_E_OVERFLOW);
  }
  const Qual u = qual_of(qual);
  const int sign = count->dec_pos == 0 ? 0 : 1;
  i128 mag;
  // Without a fraction in the qualifier the count loses its own fraction: 1.9 minutes becomes 1.
  // Years are turned into months because split expects months for this class.
  if (year_month(u)) mag = scaled / 100000 * (u.end == TU_YEAR ? 12 : 1);
  else if (u.frac_digits() > 0) mag = scaled;
  else mag = scaled / 100000 * usize(u.last_slot());
  return split(mag, sign, qual, value);
}

// Adds the interval field by field from the finest unit up, carrying into the next field. Errors
// are returned but not recorded by this function itself, and each failure leaves out null.
int rdtaddinv(const dec_t* d, int dq, const dec_t* i, int iq, int negate, dec_t* out) {
  if (chkqual(0, dq) != 0 || chkqual(1, iq) != 0) {
    decsetnull(out);
    return DT_E_BADQUAL;
  }
  if (!d || !i || d->dec_pos == DECPOSNULL || i->dec_pos == DECPOSNULL) {
    decsetnull(out);
    return 0;
  }
  const Qual D = qual_of(dq), I = qual_of(iq);
  if (I.end > D.end || (I.start < D.start && I.start != TU_SECOND)) {
    decsetnull(out);
    return DT_E_INCOMPAT;
  }
  Fields df, inf;
  unpack(d, dq, df);
  unpack(i, iq, inf);
  // Two reversals cancel: subtracting a negative interval adds it.
  const bool neg = (inf.sign == 0) != (negate != 0);
  auto ival = [&](int s) -> i128 {
    if (!I.has(s)) return 0;
    return neg ? -inf.f[s] : inf.f[s];
  };
  auto fail = [&](int code) {
    decsetnull(out);
    return code;
  };
  i128 carry = 0;
  bool done = false;
  // Starts at the interval's last unit, so finer datetime fields stay as they are, and goes on
  // past the interval's first unit so that carries can reach the datetime's first field.
  for (int s = I.last_slot(); s >= D.first_slot() && !done; --s) {
    if (s > D.last_slot()) continue;
    // Once a month or year is present, a change of days goes through the day number, which handles
    // month lengths and leap years. 2024-02-28 23:00 plus 2 hours leaves hour 1 and carry 1, and
    // the day number turns that into February 29. Year, month and day are set together here, so
    // the loop ends.
    if (s == 2 && D.first_slot() < 2) {
      int32_t day;
      int rc;
      if (D.has(0)) {  // the date of the datetime's own fields
        // The bounds are tested before the fields are narrowed to 16 bits. The array order is
        // month, day, year.
        if (df.f[0] > 9999 || df.f[1] > 12 || df.f[2] > 31) return fail(DT_E_RANGE);
        int16_t ymd[3] = {static_cast<int16_t>(df.f[1]), static_cast<int16_t>(df.f[2]),
                          static_cast<int16_t>(df.f[0])};
        rc = rmdyjul(ymd, &day);
      } else {
        rc = rdttodate(d, dq, &day);
      }
      if (rc != 0) return fail(rc);
      const i128 nd = day + ival(2) + carry;
      int16_t mdy[3];
      if (nd < DATE_MIN || nd > DATE_MAX || rjulmdy(static_cast<int32_t>(nd), mdy) != 0)
        return fail(-1204);
      // A datetime that starts at MONTH has no field to hold a new year, so crossing into another
      // year is an error.
      if (D.first_slot() == 1) {
        int16_t old[3];
        rjulmdy(day, old);
        if (old[2] != mdy[2]) return fail(DT_E_ARITH);
      }
      df.f[0] = mdy[2];
      df.f[1] = mdy[0];
      df.f[2] = mdy[1];
      carry = 0;
      done = true;
      break;
    }
    i128 v = ival(s) + df.f[s] + carry;
    carry = 0;
    switch (s) {
      case 0:
        break;  // the whole year; checked below
      case 1: {
        // Months are counted from zero for a floor division: January minus 2 months gives v = -1,
        // z = -2, carry -1 and month 11 of the year before.
        const i128 z = v - 1;
        if (z >= INT64_MIN / 2 && z <= INT64_MAX / 2) {
          const auto z64 = static_cast<int64_t>(z);
          const int64_t c = z64 >= 0 ? z64 / 12 : -((-z64 + 11) / 12);
          carry = c;
          v = z64 - c * 12 + 1;
        } else {
          carry = z >= 0 ? z / 12 : -((-z + 11) / 12);
          v -= carry * 12;
        }
        break;
      }
      // Reached only when the datetime starts at DAY; with no month known, 1 to 31 is the widest
      // valid range.
      case 2:
        if (v < 1 || v > 31) return fail(DT_E_ARITH);
        break;
      default: {
        const int64_t base = s == kFrac ? 100000 : s == 3 ? 24 : 60;
        // Floor division keeps the field within 0 to base - 1: minute 10 minus 25 is -15, which
        // gives carry -1 and minute 45. Halving the 64-bit limits leaves room for the negation and
        // the added base - 1; larger values take the 128-bit branch.
        if (v >= INT64_MIN / 2 && v <= INT64_MAX / 2) {
          const auto v64 = static_cast<int64_t>(v);
          const int64_t c = v64 >= 0 ? v64 / base : -((-v64 + base - 1) / base);
          carry = c;
          v = v64 - c * base;
        } else {
          carry = v >= 0 ? v / base : -((-v + base - 1) / base);
          v -= carry * base;
        }
        break;
      }
    }
    df.f[s] = v;
  }
  // A carry out of the first field has nowhere to go: 23:30 plus 45 minutes in HOUR TO MINUTE
  // fails instead of wrapping to 0:15.
  if (carry != 0) return fail(DT_E_ARITH);
  if (D.has(0) && (df.f[0] < 1 || df.f[0] > 9999)) return fail(DT_E_ARITH);
  // A year-month interval leaves the day alone, so the day is checked against the new month:
  // January 31 plus 1 month is an error and is not moved to the end of February.
  if (year_month(I) && D.has(2)) {
    const int m = D.has(1) ? static_cast<int>(df.f[1]) : 0;
    const int y = D.has(0) ? static_cast<int>(df.f[0]) : 0;
    if (df.f[2] > (m ? month_len(m, y) : 31)) return fail(DT_E_ARITH);
  }
  df.sign = 1;
  if (pack(df, dq, out) != 0) return fail(DT_E_ARITH);
  return 0;
}

int dtaddinv(dtime_t* d, intrvl_t* i, dtime_t* out) {
  out->dt_qual = d->dt_qual;
  return rdtaddinv(&d->dt_dec, d->dt_qual, &i->in_dec, i->in_qual, 0, &out->dt_dec);
}

int dtsubinv(dtime_t* d, intrvl_t* i, dtime_t* out) {
  out->dt_qual = d->dt_qual;
  return rdtaddinv(&d->dt_dec, d->dt_qual, &i->in_dec, i->in_qual, 1, &out->dt_dec);
}

// Brings b to a's qualifier, reduces both to one count, and builds the difference first under the
// qualifier exresultlen gives for a minus b. Only then is it converted to the qualifier the caller
// has set in out.
int dtsub(dtime_t* a, dtime_t* b, intrvl_t* out) {
  gen_set_error(0);
  const int aq = a->dt_qual;
  if (chkqual(0, aq) != 0 || chkqual(0, b->dt_qual) != 0) {
    decsetnull(&out->in_dec);
    return gen_get_error();
  }
  if (a->dt_dec.dec_pos == DECPOSNULL || b->dt_dec.dec_pos == DECPOSNULL) {
    decsetnull(&out->in_dec);
    return 0;
  }
  const int rq = exresultlen(aq, b->dt_qual, kOpMinus, 10, 10);
  dec_t bx;
  int rc = rdtextend(&b->dt_dec, b->dt_qual, &bx, aq);
  if (rc != 0) {
    decsetnull(&out->in_dec);
    return record(rc);
  }
  const Qual A = qual_of(aq);
  Fields fa, fb;
  unpack(&a->dt_dec, aq, fa);
  unpack(&bx, aq, fb);
  i128 va, vb;
  if (A.last_slot() < 2) {  // ends before DAY: months
    va = months_of(fa, A);
    vb = months_of(fb, A);
  } else if (A.first_slot() < 2) {  // days from the calendar, then the time
    int32_t da, db;
    if ((rc = rdttodate(&a->dt_dec, aq, &da)) != 0 || (rc = rdttodate(&bx, aq, &db)) != 0) {
      decsetnull(&out->in_dec);
      return record(rc);
    }
    Fields ta = fa, tb = fb;
    // The day number already covers these three fields. Left in place, the day would count twice,
    // and micro_of would add year and month as units of 10^-5 seconds, since usize gives 1 for
    // their slots.
    ta.f[0] = ta.f[1] = ta.f[2] = tb.f[0] = tb.f[1] = tb.f[2] = 0;
    va = i128{da} * usize(2) + micro_of(ta, A);
    vb = i128{db} * usize(2) + micro_of(tb, A);
  } else {
    va = micro_of(fa, A);
    vb = micro_of(fb, A);
  }
  // split takes a magnitude, so the order of the operands decides the sign; equal values give a
  // positive zero.
  const int sign = va >= vb ? 1 : 0;
  dec_t diff;
  if ((rc = split(sign ? va - vb : vb - va, sign, rq, &diff)) != 0) {
    decsetnull(&out->in_dec);
    return rc;
  }
  rinvcopy(&diff, rq, &out->in_dec, out->in_qual);
  return gen_get_error();
}

int invmuldec(intrvl_t* i, const dec_t* x, intrvl_t* out) {
  gen_set_error(0);
  if (chkqual(1, i->in_qual) != 0 || chkqual(1, out->in_qual) != 0) return gen_get_error();
  dec_t v, count, r;
  // The interval is cut to the result's qualifier before the product, so units finer than that
  // take no part in it.
  if (rinvcopy(&i->in_dec, i->in_qual, &v, out->in_qual) != 0) return gen_get_error();
  invtocount(&v, out->in_qual, &count);
  // The product is taken on the count: 1:30 times 1.5 in HOUR TO MINUTE is 90 * 1.5 = 135, which
  // becomes 2:15. A null factor makes the product null, and invfromcount passes that on.
  int rc = decmul(&count, x, &r);
  if (rc != 0) {
    decsetnull(&out->in_dec);
    return record(rc);
  }
  // The product is first laid out with a leading width of 9, and the last rinvcopy then applies
  // the width of the result's own qualifier.
  const int wq = exresultlen(out->in_qual, 0, kOpTimes, 14, 3);
  dec_t wide;
  if (invfromcount(&r, &wide, wq) != 0) {
    decsetnull(&out->in_dec);
    return gen_get_error();
  }
  rinvcopy(&wide, wq, &out->in_dec, out->in_qual);
  return gen_get_error();
}

int invdivdec(intrvl_t* i, const dec_t* x, intrvl_t* out) {
  gen_set_error(0);
  if (chkqual(1, i->in_qual) != 0 || chkqual(1, out->in_qual) != 0) return gen_get_error();
  dec_t v, count, r;
  if (rinvcopy(&i->in_dec, i->in_qual, &v, out->in_qual) != 0) return gen_get_error();
  invtocount(&v, out->in_qual, &count);
  // A zero divisor is reported by decdiv, and its code is recorded here with a null result.
  int rc = decdiv(&count, x, &r);
  if (rc != 0) {
    decsetnull(&out->in_dec);
    return record(rc);
  }
  invfromcount(&r, &out->in_dec, out->in_qual);
  return gen_get_error();
}

int invmuldbl(intrvl_t* i, double x, intrvl_t* out) {
  dec_t d;
  const int rc = deccvdbl(x, &d);
  if (rc != 0) return record(rc);
  return invmuldec(i, &d, out);
}

int invdivdbl(intrvl_t* i, double x, intrvl_t* out) {
  dec_t d;
  const int rc = deccvdbl(x, &d);
  if (rc != 0) return record(rc);
  return invdivdec(i, &d, out);
}

// Divides two counts, which must be in the same unit. Unequal qualifiers are therefore converted
// to a common one first: 1 day by 6 hours becomes 24 by 6 under DAY TO HOUR, giving 4.
int invdivinv(intrvl_t* a, intrvl_t* b, double* out) {
  const int lrc = loc_ensure_init();
  if (lrc < 0) return lrc;
  gen_set_error(0);
  if (chkqual(1, a->in_qual) != 0 || chkqual(1, b->in_qual) != 0) return gen_get_error();
  dec_t ca, cb;
  if (a->in_qual == b->in_qual) {
    invtocount(&a->in_dec, a->in_qual, &ca);
    invtocount(&b->in_dec, b->in_qual, &cb);
  } else {
    const int q = common_qual(a->in_qual, b->in_qual);
    if (chkqual(1, q) != 0) return gen_get_error();
    dec_t xa, xb;
    int rc = rinvcopy(&a->in_dec, a->in_qual, &xa, q);
    if (rc != 0) return rc;
    rc = rinvcopy(&b->in_dec, b->in_qual, &xb, q);
    if (rc != 0) return rc;
    invtocount(&xa, q, &ca);
    invtocount(&xb, q, &cb);
  }
  dec_t r;
  const int rc = decdiv(&ca, &cb, &r);
  if (rc != 0) return rc;
  dectodbl(&r, out);
  return gen_get_error();
}

int exresultlen(int left, int right, int op, int ltype, int rtype) {
  // Only the low byte of a type code counts here; higher bits are dropped.
  ltype &= 0xff;
  rtype &= 0xff;
  const bool cmp = op >= 44 && op <= 49;
  const int ymd = TU_DTENCODE(TU_YEAR, TU_DAY);
  // Type 7 carries no qualifier of its own, so next to a type 10 or 14 operand it is treated as
  // type 10 with YEAR TO DAY.
  if (ltype == 7 && (rtype == 10 || rtype == 14)) ltype = 10, left = ymd;
  if (rtype == 7 && (ltype == 10 || ltype == 14)) rtype = 10, right = ymd;
  if (ltype == 10) {
    if (rtype == 10) {
      if (cmp) {
        const int s = TU_START(left) < TU_START(right) ? TU_START(left) : TU_START(right);
        const int e = TU_END(left) > TU_END(right) ? TU_END(left) : TU_END(right);
        return TU_DTENCODE(s, e);
      }
      // The difference of two datetimes that reach DAY is an interval starting at DAY, since a
      // span of days has no fixed number of months. dtsub relies on this for its working
      // qualifier.
      if (op == kOpMinus && TU_START(left) < TU_DAY && TU_END(left) >= TU_DAY)
        return TU_ENCODE(TU_LEN(left), TU_DAY, TU_END(left));
    }
    return left;
  }
  if (rtype == 10) return right;
  if (ltype == 14) {
    if (rtype == 14 && cmp) return common_qual(left, right);
    // Multiplying can enlarge the first field, so it gets width 9; a start finer than SECOND is
    // moved up to SECOND to have a field for whole seconds.
    if (op == kOpTimes) {
      const int s = TU_START(left) > TU_SECOND ? TU_SECOND : TU_START(left);
      return TU_IENCODE(9, s, TU_END(left));
    }
    return left;
  }
  if (rtype == 14) return right;
  // Numbers: precision * 256 + scale, scale 255 floating.
  auto prec = [](int type, int len, int& p, int& s) {
    if (type == 0 || type == 15 || type == 3) p = 16, s = 255;
    else if (type == 4) p = 8, s = 255;
    else p = (len >> 8) & 0xff, s = len & 0xff;
  };
  int lp, ls, rp, rs;
  prec(ltype, left, lp, ls);
  prec(rtype, right, rp, rs);
  const bool floating = ls == 255 || rs == 255;
  // A quotient is floating with the summed precisions, at most 32: 10 and 5 digits give 15 * 256 +
  // 255 = 4095.
  if (op == kOpDiv) return (lp + rp < 32 ? lp + rp : 32) * 256 + 255;
  const int li = ls == 255 ? lp : lp - ls, ri = rs == 255 ? rp : rp - rs;
  const int lsc = ls == 255 ? 0 : ls, rsc = rs == 255 ? 0 : rs;
  int idig, scale;
  if (op == kOpPlus || op == kOpMinus) {
    // One more integer digit leaves room for the carry: (8,2) plus (6,4) has 6 and 2 integer
    // digits, so the result has 7 with scale 4, precision 11.
    idig = (li > ri ? li : ri) + 1;
    scale = lsc > rsc ? lsc : rsc;
  } else if (op == kOpTimes) {
    idig = li + ri;
    scale = lsc + rsc;
  } else {
    idig = li;
    scale = lsc;
  }
  if (idig > 32) idig = 32;
  bool flt = floating;
  // When the digits reach 32, integer digits are kept and the scale gives way: (20,10) times
  // (20,10) wants 20 + 20, the scale drops to 12, and the result is marked floating.
  if (scale != 0 && idig + scale >= 32) {
    if (idig + scale > 32) scale = 32 - idig;
    flt = true;
  }
  int p = idig + scale;
  if (flt) return (p > 32 ? 32 : p) * 256 + 255;
  // A fixed product with decimals gets at least 16 digits: (5,2) times (4,1) needs 9 and is
  // returned as (16,3).
  if (op == kOpTimes && scale != 0 && p < 16) p = 16;
  return p * 256 + scale;
}

}  // extern "C"

namespace sqlrt::dt {
int result_len(int left, int right, int op, int ltype, int rtype) {
  return exresultlen(left, right, op, ltype, rtype);
}
int date_to_datetime(int32_t date, dec_t* value, int qual) { return rdatetodt(date, value, qual); }
int current(dec_t* value) { return dtgetcurrent(value); }
}  // namespace sqlrt::dt
