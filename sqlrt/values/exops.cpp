// Expression operators on value records: comparisons, IS NULL, three-valued
// logic, negation, arithmetic with type promotion, and the date functions.
#include <cstring>

#include "match_internal.h"
#include "sqlrt/exprop.h"
#include "sqlrt/bytes.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/datetime.h"
#include "sqlrt/typeinfo.h"
#include "valrec_internal.h"

bool deciszero(const dec_t* v);

namespace {

using sqlrt::typeinfo::props;

// Only the type, indicator, qualifier and integer are written; the rest of the value union keeps
// its old bytes. The arguments are evaluated before the first store, so r may be the record they
// were read from.
void set_small(valrec_t* r, int value, int ind = 0, int qual = 0) {
  r->v_type = SQLT_SMALLINT;
  r->v_ind = static_cast<int16_t>(ind);
  r->v_qual = static_cast<int16_t>(qual);
  r->v.v_int = value;
}

// Any negative indicator means null; zero and positive ones mean a value is present.
bool isnull(const valrec_t* v) { return v->v_ind < 0; }

// Sets the value as well as the indicator to a null form, so that code which looks only at the
// value sees a null too. The type is stored with its high flag bits, while the case is chosen by
// the low byte alone.
void set_null(valrec_t* r, int type, int qual) {
  r->v_type = static_cast<int16_t>(type);
  r->v_ind = -1;
  r->v_qual = static_cast<int16_t>(qual);
  std::memset(&r->v, 0, sizeof r->v);
  // The union has just been cleared, so types not named here are left as zero bytes under the
  // negative indicator. The integer null is the bit pattern 0x80000000, the same one extodate and
  // exmdy read as a null date.
  switch (type & 0xff) {
    case 5: case 8: case 10: case 14: decsetnull(&r->v.v_dec); break;
    case 17: case 18: r->v.v_int8.sign = 0; break;
    case 7: case 2: case 6: r->v.v_int = static_cast<int32_t>(0x80000000u); break;
    default: break;
  }
}

// Runs a conversion; its code from the per-thread block.
inline int conv_error() {
  // The code lives in the thread, not in the converted value, so it has to be read right after
  // each conversion, before the next one can set its own. The code -406 is treated as success and
  // the converted value is used.
  const int e = gen_get_error();
  return e == -406 ? 0 : e;
}

// True when each operand is text, a date or a datetime. arith uses it to tell a difference of two
// dates, which is a plain number of days, from a date less a number of days, which is again a
// date.
bool both_text_or_date(int a, int b) {
  auto ok = [](int t) {
    const uint32_t p = props(t);
    return (p & (SQLT_P_CHAR | SQLT_P_NCHAR | SQLT_P_DATE | SQLT_P_DATETIME)) != 0;
  };
  return ok(a) && ok(b);
}

// Brings both operands to the common type ct and stores their order in c as a sign: negative, zero
// or positive. Returns 0 when c is valid, 1 when the comparison is to count as false without an
// error, and an error code otherwise. The conversions of a and b are checked one by one, so b is
// not converted once a has failed.
int compare(int ct, valrec_t* a, valrec_t* b, int q, int* c) {
  auto sgn = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  int e;
  switch (ct) {
    // No conversion is needed: sqltype_common gives SQLT_CHAR only when both operands are
    // character values, so both texts can be read in place.
    case SQLT_CHAR:
      *c = charcmp(a->v.v_text.data, a->v.v_text.len, b->v.v_text.data, b->v.v_text.len);
      *c = *c < 0 ? -1 : *c > 0 ? 1 : 0;
      return 0;
    case SQLT_SMALLINT: {
      const int x = toint(a);
      if ((e = conv_error())) return e;
      const int y = toint(b);
      if ((e = conv_error())) return e;
      *c = sgn(x, y);
      return 0;
    }
    case SQLT_INTEGER: case SQLT_SERIAL: {
      const int32_t x = tolong(a);
      if ((e = conv_error())) return e;
      const int32_t y = tolong(b);
      if ((e = conv_error())) return e;
      *c = sgn(x, y);
      return 0;
    }
    case SQLT_DATE: {
      const int32_t x = todate(a);
      if ((e = conv_error())) return e;
      const int32_t y = todate(b);
      if ((e = conv_error())) return e;
      *c = sgn(x, y);
      return 0;
    }
    case SQLT_FLOAT: case SQLT_SMALLFLOAT: {
      const double x = todbl(a);
      if ((e = conv_error())) return e;
      const double y = todbl(b);
      if ((e = conv_error())) return e;
      // When one side is a small float, both are narrowed to float first. A stored float 0.1
      // widens to about 0.100000001490 and would differ from the double 0.1, but after narrowing
      // both are the same float and compare as equal.
      if (ct == SQLT_SMALLFLOAT) {
        *c = sgn(static_cast<float>(x), static_cast<float>(y));
      } else {
        *c = sgn(x, y);
      }
      return 0;
    }
    case SQLT_DECIMAL: case SQLT_MONEY: {
      dec_t x, y;
      // These conversions return their code directly, so the code in the thread is not consulted
      // here.
      e = ct == SQLT_MONEY ? tomoney(a, &x) : todecimal(a, &x);
      if (e) return e;
      e = ct == SQLT_MONEY ? tomoney(b, &y) : todecimal(b, &y);
      if (e) return e;
      *c = deccmp(&x, &y);
      return 0;
    }
    case SQLT_DATETIME: {
      dtime_t x, y;
      // Both values are brought to the one qualifier q, so that their decimals cover the same
      // fields and deccmp compares like with like.
      todatetime(a, &x, q);
      if ((e = conv_error())) return e;
      todatetime(b, &y, q);
      if ((e = conv_error())) return e;
      *c = deccmp(&x.dt_dec, &y.dt_dec);
      return 0;
    }
    case SQLT_INTERVAL: {
      // Months have no fixed number of days, so a qualifier that starts at year or month and ends
      // below month has no order and is refused before anything is converted.
      if (TU_START(q) <= TU_MONTH && TU_END(q) > TU_MONTH) return EX_E_INVQUAL;
      intrvl_t x, y;
      tointerval(a, &x, q);
      if ((e = conv_error())) return e;
      tointerval(b, &y, q);
      if ((e = conv_error())) return e;
      *c = deccmp(&x.in_dec, &y.in_dec);
      return 0;
    }
    case SQLT_NCHAR: {
      int32_t err = 0;
      *c = loc_collate_cmp(ncx_env, a->v.v_text.data, a->v.v_text.len, b->v.v_text.data,
                           b->v.v_text.len, &err);
      // Text that cannot be converted for collation makes the whole comparison false. excmp then
      // stores 0 for every operator, OP_NE included, and the result is not null.
      if (err == LOC_E_NOCONV) return 1;  // false, no error
      if (err) return gen_set_error(err);
      *c = *c < 0 ? -1 : *c > 0 ? 1 : 0;
      return 0;
    }
    case SQLT_INT8: case SQLT_SERIAL8: {
      dlx_int8_t x, y;
      // As with the decimals, toint8 returns its own code.
      if ((e = toint8(a, &x))) return e;
      if ((e = toint8(b, &y))) return e;
      *c = dlx_int8cmp(&x, &y);
      return 0;
    }
    default:
      return VC_E_NOCONV;
  }
}

// Applies the operator to the sign from compare. With c = -1, OP_LT, OP_LE and OP_NE are true and
// the other three are false; an operator outside the six is false.
bool truth_of(int op, int c) {
  switch (op) {
    case OP_EQ: return c == 0;
    case OP_NE: return c != 0;
    case OP_LE: return c <= 0;
    case OP_LT: return c < 0;
    case OP_GE: return c >= 0;
    case OP_GT: return c > 0;
    default: return false;
  }
}

// Truth conversion in place for exand, exor, exnot.
void to_truth(valrec_t* v) {
  // Only the type and value change for a null. The negative indicator stays, and exand, exor and
  // exnot still need it to tell unknown from false.
  if (isnull(v)) {
    v->v_type = SQLT_SMALLINT;
    v->v.v_int = 0;
    return;
  }
  switch (v->v_type & 0xff) {
    // A smallint stays as it is and may hold a number other than 0 or 1, so the callers test it
    // for non-zero and do not compare it with 1.
    case SQLT_SMALLINT: return;
    case SQLT_INTEGER: case SQLT_SERIAL: case SQLT_DATE:
      set_small(v, v->v.v_int != 0 ? 1 : 0, v->v_ind, v->v_qual);
      return;
    default: cvtosmint(v); return;
  }
}

}  // namespace

extern "C" {

// Finds the type in which two operands are combined, from the property bits of each (A, B) and
// their union F. The first matching test wins, so the order of the lines is the promotion order.
// OP_EQ stands for all comparisons, as excmp passes it whatever its operator. Two integers thus
// compare as integers but add as decimals.
int sqltype_common(int op, int a, int b) {
  const uint32_t A = props(a & 0xff), B = props(b & 0xff), F = A | B;
  // Text compares as text only with other text. Character against an integer falls through this
  // block and is compared as a decimal. A float on either side decides the type before decimal is
  // tried, and a small float on either side makes it the narrower one.
  if (op == OP_EQ) {
    if (A & B & SQLT_P_CHAR) return SQLT_CHAR;
    if ((A & B & SQLT_P_NCHAR) || F == (SQLT_P_NCHAR | SQLT_P_CHAR)) return SQLT_NCHAR;
    if (F & SQLT_P_FLOAT) return F & SQLT_P_SMFLOAT ? SQLT_SMALLFLOAT : SQLT_FLOAT;
  }
  // Money divided by money is a plain ratio, hence decimal; every other mix with money stays
  // money.
  if (F & SQLT_P_MONEY) return op == OP_DIV && (A & B & SQLT_P_MONEY) ? SQLT_DECIMAL : SQLT_MONEY;
  // At least one side is a datetime here. Subtracting a date or datetime from another gives an
  // interval. Two plain dates do not reach this block: they come out as SQLT_DATE below, and arith
  // makes their difference an integer.
  if (F & SQLT_P_DATETIME) {
    auto dd = [](uint32_t p) { return (p & (SQLT_P_DATE | SQLT_P_DATETIME)) != 0; };
    return op == OP_SUB && dd(A) && dd(B) ? SQLT_INTERVAL : SQLT_DATETIME;
  }
  // An interval combined with a date needs the finer fields of a datetime, while an interval with
  // a number or another interval stays an interval.
  if (F & SQLT_P_INTERVAL) return F & SQLT_P_DATE ? SQLT_DATETIME : SQLT_INTERVAL;
  if (F & SQLT_P_DATE) return SQLT_DATE;
  // Arithmetic on the remaining types is done in decimal, whatever the width of the operands, so
  // two smallints whose sum exceeds 32767 do not overflow. The tests below serve comparison and
  // negation, widest type first.
  if (op >= OP_ADD && op <= OP_DIV) return SQLT_DECIMAL;
  if (F & (SQLT_P_CHAR | SQLT_P_NCHAR | SQLT_P_DECIMAL)) return SQLT_DECIMAL;
  if (F & SQLT_P_FLOAT) return SQLT_FLOAT;
  if (F & SQLT_P_INT8) return SQLT_INT8;
  if (F & SQLT_P_INT) return SQLT_INTEGER;
  return SQLT_SMALLINT;
}

// Replaces v by a smallint 0 or 1 in place and returns v. A null keeps its indicator and qualifier
// and gets the value 0.
SQLRT_API valrec_t* cvtosmint(valrec_t* v) {
  int t = 0;
  const int b = v->v_type & 0xff;
  if (isnull(v)) {
    set_small(v, 0, v->v_ind, v->v_qual);
    return v;
  }
  switch (b) {
    case SQLT_CHAR: case SQLT_NCHAR: case SQLT_VARCHAR: case SQLT_NVARCHAR: {
      const char* d = v->v.v_text.data;
      // Text is parsed only when it begins with a digit: "0" gives 0 and "12" gives 1. Other text,
      // empty text and text that fails to convert count as 1.
      if (d && v->v.v_text.len > 0 && SQ_ISDIGIT(d[0])) {
        int32_t n = 0;
        int16_t ind = 0;
        valrec_t copy = *v;
        // rvalcvar treats host_int as host_long and stores four bytes, which is why n is an
        // int32_t.
        if (rvalcvar(&copy, &n, host_int, sizeof n, &ind) == 0) t = n != 0;
        else t = 1;
      } else {
        t = 1;
      }
      break;
    }
    case SQLT_FLOAT: t = v->v.v_double != 0; break;
    case SQLT_SMALLFLOAT: t = v->v.v_float != 0; break;
    case SQLT_DECIMAL: case SQLT_MONEY: case SQLT_DATETIME: {
      dec_t z;
      // These three types share the dec_t form, so one comparison with a decimal zero serves them
      // all.
      deccvint(0, &z);
      t = deccmp(&v->v.v_dec, &z) != 0;
      break;
    }
    case SQLT_INT8: case SQLT_SERIAL8: {
      dlx_int8_t z;
      dlx_int8cvint(0, &z);
      t = dlx_int8cmp(&v->v.v_int8, &z) != 0;
      break;
    }
    case SQLT_UDTVAR: case SQLT_UDTFIXED:
      if (v->v_xid == 5 || (v->v_type & SQLT_F_BOOLLIKE)) {
        int32_t w = 0;
        if (v->v.v_text.data) std::memcpy(&w, v->v.v_text.data, sizeof w);
        t = w != 0;
      }
      break;
    default: t = 0; break;
  }
  set_small(v, t, v->v_ind, v->v_qual);
  return v;
}

// Compares a with b and stores smallint 1, 0 or null in r. The return value is 0 or an error code;
// an unknown result is not an error. r may be one of the operands, and is then not cleared
// beforehand, as that would destroy the operand before it is read.
SQLRT_API int excmp(int op, valrec_t* a, valrec_t* b, valrec_t* r) {
  if (r != a && r != b) set_small(r, 0);
  // Pattern operators leave before the null test, so exescmatch receives null operands itself. The
  // escape warning is cleared first, so that a mark from an earlier match does not remain. The
  // escape character is the backslash.
  if (op == OP_MATCHES || op == OP_NMATCHES || op == OP_LIKE || op == OP_NLIKE) {
    genthread_t* g = CheckGenInit();
    if (!g) return -406;
    g->gt_escwarn = 0;
    return exescmatch(op, a, b, r, '\\');
  }
  // A comparison with a null is unknown: the value is 0 and the indicator negative, and the
  // operands are not converted at all.
  if (isnull(a) || isnull(b)) {
    set_small(r, 0, -1);
    return 0;
  }
  // OP_EQ is passed and not op, because sqltype_common applies its comparison rules only under
  // that code. With OP_LT two character values would be taken for decimals. The qualifier is still
  // computed from the real operator.
  const int ct = sqltype_common(OP_EQ, a->v_type, b->v_type);
  const int q = exresultlen(a->v_qual, b->v_qual, op, a->v_type, b->v_type);
  int c = 0;
  const int rc = compare(ct, a, b, q, &c);
  // The answer 1 from compare is no error code: the result is a plain false, not null.
  if (rc == 1) {
    set_small(r, 0);
    return 0;
  }
  if (rc != 0) return rc;
  set_small(r, truth_of(op, c) ? 1 : 0);
  return 0;
}

// Entry points with the operator fixed; the result and the rule for r are those of excmp.
SQLRT_API int excmpeq(valrec_t* a, valrec_t* b, valrec_t* r) { return excmp(OP_EQ, a, b, r); }
SQLRT_API int excmpne(valrec_t* a, valrec_t* b, valrec_t* r) { return excmp(OP_NE, a, b, r); }
SQLRT_API int excmple(valrec_t* a, valrec_t* b, valrec_t* r) { return excmp(OP_LE, a, b, r); }
SQLRT_API int excmplt(valrec_t* a, valrec_t* b, valrec_t* r) { return excmp(OP_LT, a, b, r); }
SQLRT_API int excmpge(valrec_t* a, valrec_t* b, valrec_t* r) { return excmp(OP_GE, a, b, r); }
SQLRT_API int excmpgt(valrec_t* a, valrec_t* b, valrec_t* r) { return excmp(OP_GT, a, b, r); }

// The result is 0 or 1 and never null, even for a null operand. It is worked out before r is
// written, so r may be v. An operator other than the two gives 0.
SQLRT_API int exnull(valrec_t* v, valrec_t* r, int op) {
  int t = 0;
  if (op == OP_ISNULL) t = isnull(v);
  else if (op == OP_NOTNULL) t = !isnull(v);
  set_small(r, t);
  return 0;
}
SQLRT_API int exisnull(valrec_t* v, valrec_t* r) { return exnull(v, r, OP_ISNULL); }
SQLRT_API int exnotnull(valrec_t* v, valrec_t* r) { return exnull(v, r, OP_NOTNULL); }

// Three-valued AND. Both operands are converted in place, so the caller's records a and b are
// changed. One false operand decides the result even if the other is null; a null with a true one
// or with another null stays unknown.
SQLRT_API void exand(valrec_t* a, valrec_t* b, valrec_t* r) {
  to_truth(a);
  to_truth(b);
  // The truth of both operands is taken into locals before r is written, so r may be a or b.
  const bool an = isnull(a), bn = isnull(b);
  const bool at = !an && a->v.v_int, bt = !bn && b->v.v_int;
  if (at && bt) set_small(r, 1);
  else if ((an && (bn || bt)) || (bn && at)) set_small(r, 0, -1);
  else set_small(r, 0);
}

// Three-valued OR, which also converts a and b in place. One true operand decides: 1 OR null is 1,
// while 0 OR null is null.
SQLRT_API void exor(valrec_t* a, valrec_t* b, valrec_t* r) {
  to_truth(a);
  to_truth(b);
  const bool an = isnull(a), bn = isnull(b);
  const bool at = !an && a->v.v_int, bt = !bn && b->v.v_int;
  if (at || bt) set_small(r, 1);
  else if (an || bn) set_small(r, 0, -1);
  else set_small(r, 0);
}

SQLRT_API void exnot(valrec_t* a, valrec_t* r) {
  to_truth(a);
  // The indicator is read before set_small overwrites r, which may be a. A null stays null and
  // carries the value 0.
  const int16_t ind = a->v_ind;
  set_small(r, ind < 0 ? 0 : !a->v.v_int, ind);
}

// Negates a into r. Null operands get the type t chosen here, while for other values each case
// below sets the type of its result.
SQLRT_API int exneg(valrec_t* a, valrec_t* r) {
  int t = sqltype_common(OP_NEG, a->v_type, a->v_type);
  const int q = a->v_qual;
  const int b = a->v_type & 0xff;
  if (b == SQLT_INTERVAL) t = SQLT_INTERVAL;
  // A negated day count is no date, so the result is an integer.
  if (b == SQLT_DATE) t = SQLT_INTEGER;
  if (isnull(a)) {
    set_null(r, t, q);
    return 0;
  }
  // The result is built apart from r, so a can still be read if both are the same record.
  valrec_t out{};
  out.v_qual = static_cast<int16_t>(q);
  out.v_type = static_cast<int16_t>(t);
  int e = 0;
  switch (b) {
    case SQLT_SMALLINT: out.v.v_int = -toint(a); out.v_type = SQLT_SMALLINT; break;
    case SQLT_INTEGER: case SQLT_SERIAL: out.v.v_int = -tolong(a); out.v_type = SQLT_INTEGER; break;
    case SQLT_FLOAT: case SQLT_SMALLFLOAT: out.v.v_double = -todbl(a); out.v_type = SQLT_FLOAT; break;
    case SQLT_DECIMAL: case SQLT_MONEY:
      e = b == SQLT_MONEY ? tomoney(a, &out.v.v_dec) : todecimal(a, &out.v.v_dec);
      out.v_type = static_cast<int16_t>(b);
      // The sign of a decimal is dec_pos, 1 for positive and 0 for negative, and is flipped alone.
      // Zero is left as it is, so that no negative zero arises.
      if (!e && !deciszero(&out.v.v_dec)) out.v.v_dec.dec_pos = out.v.v_dec.dec_pos ? 0 : 1;
      break;
    case SQLT_DATE: {
      const int32_t d = todate(a);
      e = conv_error();
      out.v.v_int = -d;
      out.v_type = SQLT_INTEGER;
      break;
    }
    case SQLT_INTERVAL:
      // The interval keeps its qualifier, already stored in out, so only the sign of the decimal
      // has to change.
      out.v.v_dec = a->v.v_dec;
      if (!deciszero(&out.v.v_dec)) out.v.v_dec.dec_pos = out.v.v_dec.dec_pos ? 0 : 1;
      break;
    case SQLT_INT8: case SQLT_SERIAL8:
      e = toint8(a, &out.v.v_int8);
      out.v_type = static_cast<int16_t>(b);
      // The 8-byte integer keeps its magnitude in low and high and its sign apart; a zero
      // magnitude keeps its sign.
      if (!e && (out.v.v_int8.low || out.v.v_int8.high)) out.v.v_int8.sign = -out.v.v_int8.sign;
      break;
    default:
      out = *a;
      break;
  }
  out.v_ind = 0;
  *r = out;
  return e;
}

namespace {

// The common body of exadd, exsub, exmul and exdiv. The operators and operand types first give a
// result type t and qualifier q, and the operands are then converted and combined in the branch of
// t. The result goes through out, so r may be a or b.
int arith(int op, valrec_t* a, valrec_t* b, valrec_t* r) {
  const int t = sqltype_common(op, a->v_type, b->v_type);
  const int q = exresultlen(a->v_qual, b->v_qual, op, a->v_type, b->v_type);
  const int ab = a->v_type & 0xff, bb = b->v_type & 0xff;
  if (isnull(a) || isnull(b)) {
    // A null result gets the type that the same operation gives for values: a date difference and
    // a date quotient are integers, and other date results stay dates.
    int rt = t;
    if (t == SQLT_DATE && ((op == OP_SUB && both_text_or_date(ab, bb)) || op == OP_DIV))
      rt = SQLT_INTEGER;
    set_null(r, rt, q);
    return 0;
  }
  valrec_t out{};
  int rtype = t;
  int rc = 0;
  switch (t) {
    case SQLT_DECIMAL: case SQLT_MONEY: {
      dec_t x, y;
      // Decimal and money share one form and are copied as they are; other operands are converted,
      // to money if the result is money.
      auto get = [&](valrec_t* v, dec_t* d) {
        const int vb = v->v_type & 0xff;
        if (vb == SQLT_DECIMAL || vb == SQLT_MONEY) {
          *d = v->v.v_dec;
          return 0;
        }
        return t == SQLT_MONEY ? tomoney(v, d) : todecimal(v, d);
      };
      rc = get(a, &x);
      if (!rc) rc = get(b, &y);
      if (!rc) {
        switch (op) {
          case OP_ADD: rc = decadd(&x, &y, &out.v.v_dec); break;
          case OP_SUB: rc = decsub(&x, &y, &out.v.v_dec); break;
          case OP_MUL: rc = decmul(&x, &y, &out.v.v_dec); break;
          default: rc = decdiv(&x, &y, &out.v.v_dec); break;
        }
        if (!rc && (op == OP_MUL || op == OP_DIV)) chkprec(&out.v.v_dec, q);
      }
      break;
    }
    case SQLT_DATE: {
      const int32_t x = todate(a);
      rc = conv_error();
      // If a has failed, b is not converted, which keeps the first error.
      const int32_t y = rc ? 0 : todate(b);
      if (!rc) rc = conv_error();
      if (rc) break;
      // Computed in 64 bits, where even the product of two 32-bit numbers fits, so the range test
      // below sees the true result.
      int64_t v = 0;
      switch (op) {
        case OP_ADD: v = static_cast<int64_t>(x) + y; break;
        case OP_SUB:
          v = static_cast<int64_t>(x) - y;
          // Day 45000 less day 44990 is the integer 10, while day 45000 less the number 10 is the
          // date with day count 44990.
          if (both_text_or_date(ab, bb)) rtype = SQLT_INTEGER;
          break;
        case OP_MUL: v = static_cast<int64_t>(x) * y; break;
        default:
          if (y == 0) {
            rc = EX_E_DIVZERO;
            break;
          }
          v = static_cast<int64_t>(x) / y;
          rtype = SQLT_INTEGER;
          break;
      }
      // The breaks above leave only the operator switch; a zero divisor leaves the type switch
      // here.
      if (rc) break;
      // A day count outside 32 bits (or on the null date) overflows.
      if (v <= INT32_MIN || v > INT32_MAX) {
        rc = EX_E_DATEOVF;
        break;
      }
      out.v.v_int = static_cast<int32_t>(v);
      break;
    }
    case SQLT_DATETIME: {
      if (op == OP_MUL || op == OP_DIV) {
        rc = EX_E_DTMUL;
        break;
      }
      auto is_dt = [](int x) { return x == SQLT_DATE || x == SQLT_DATETIME; };
      valrec_t* dv = a;
      valrec_t* iv = b;
      // Addition may name the datetime second, so the operands are swapped if the left one is
      // neither a date nor a datetime. Subtraction keeps its order.
      if (op == OP_ADD && !is_dt(ab)) {
        dv = b;
        iv = a;
      }
      dtime_t d;
      intrvl_t i;
      todatetime(dv, &d, q);
      rc = conv_error();
      if (rc) break;
      // The interval is read under its own qualifier, and only the datetime is brought to q.
      tointerval(iv, &i, iv->v_qual);
      rc = conv_error();
      if (rc) break;
      rc = rdtaddinv(&d.dt_dec, q, &i.in_dec, i.in_qual, op == OP_SUB, &out.v.v_dec);
      break;
    }
    case SQLT_INTERVAL: {
      auto is_dt = [](int x) { return x == SQLT_DATE || x == SQLT_DATETIME; };
      if (op == OP_SUB && is_dt(ab) && is_dt(bb)) {
        dtime_t x, y;
        // Each operand keeps its own fields, and a plain date is read as year to day.
        todatetime(a, &x, ab == SQLT_DATE ? TU_DTENCODE(TU_YEAR, TU_DAY) : a->v_qual);
        rc = conv_error();
        if (!rc) {
          todatetime(b, &y, bb == SQLT_DATE ? TU_DTENCODE(TU_YEAR, TU_DAY) : b->v_qual);
          rc = conv_error();
        }
        if (rc) break;
        intrvl_t d;
        d.in_qual = static_cast<int16_t>(q);
        rc = dtsub(&x, &y, &d);
        // dtsub may leave its result under another qualifier than the one asked for, and rinvcopy
        // then brings it to q.
        if (!rc && d.in_qual != q) rc = rinvcopy(&d.in_dec, d.in_qual, &out.v.v_dec, q);
        else out.v.v_dec = d.in_dec;
        break;
      }
      if (op == OP_ADD || op == OP_SUB) {
        intrvl_t x, y;
        tointerval(a, &x, q);
        rc = conv_error();
        if (!rc) {
          tointerval(b, &y, q);
          rc = conv_error();
        }
        if (rc) break;
        // Intervals are added as counts of one unit, so carries between fields take care of
        // themselves. With q as hour to minute, 1:30 plus 0:45 is 90 + 45 = 135 minutes, which
        // becomes 2:15. Both operands are under q, so the counts have the same unit.
        dec_t cx, cy, cr;
        rc = invtocount(&x.in_dec, q, &cx);
        if (!rc) rc = invtocount(&y.in_dec, q, &cy);
        if (!rc) rc = op == OP_ADD ? decadd(&cx, &cy, &cr) : decsub(&cx, &cy, &cr);
        if (!rc) rc = invfromcount(&cr, &out.v.v_dec, q);
        break;
      }
      // * and /: interval by number.
      intrvl_t x;
      // The left operand is taken as the interval and the right one as the number. 1:30 times 3 is
      // 90 * 3 = 270 minutes, or 4:30.
      tointerval(a, &x, a->v_qual);
      rc = conv_error();
      if (rc) break;
      dec_t cx, n, cr;
      rc = invtocount(&x.in_dec, a->v_qual, &cx);
      if (!rc) rc = todecimal(b, &n);
      if (!rc) rc = op == OP_MUL ? decmul(&cx, &n, &cr) : decdiv(&cx, &n, &cr);
      if (!rc) {
        // The count is of the left operand's last unit; q ends on the same unit.
        rc = invfromcount(&cr, &out.v.v_dec, q);
      }
      break;
    }
    default:
      rc = VC_E_NOCONV;
      break;
  }
  // The decimal routines' code -1202 is replaced by the one the date branch uses, so a zero
  // divisor is reported alike in both.
  if (rc == -1202 || (t == SQLT_DECIMAL && rc == -1202)) rc = EX_E_DIVZERO;
  // r is written on failure too, with a non-negative indicator, so a caller must test the return
  // code before using it.
  out.v_ind = 0;
  out.v_qual = static_cast<int16_t>(q);
  out.v_type = static_cast<int16_t>(rtype);
  *r = out;
  return rc;
}

}  // namespace

SQLRT_API int exadd(valrec_t* a, valrec_t* b, valrec_t* r) { return arith(OP_ADD, a, b, r); }
SQLRT_API int exsub(valrec_t* a, valrec_t* b, valrec_t* r) { return arith(OP_SUB, a, b, r); }
SQLRT_API int exmul(valrec_t* a, valrec_t* b, valrec_t* r) { return arith(OP_MUL, a, b, r); }
SQLRT_API int exdiv(valrec_t* a, valrec_t* b, valrec_t* r) { return arith(OP_DIV, a, b, r); }

// Takes one part of a date. rjulmdy fills month, day and year in that order. If v does not convert
// to a date, the array is still zero, and r gets 0 along with the error code.
SQLRT_API int exxmdy(int op, valrec_t* v, valrec_t* r) {
  const int q = op == OP_YEAR ? 0x0400 : 0x0200;
  if (isnull(v)) {
    set_small(r, 0, -1, q);
    return 0;
  }
  const int32_t d = todate(v);
  int rc = conv_error();
  int16_t mdy[3] = {0, 0, 0};
  if (!rc) rc = rjulmdy(d, mdy);
  int value = 0;
  if (op == OP_DAY) value = mdy[1];
  else if (op == OP_MONTH) value = mdy[0];
  else if (op == OP_YEAR) value = mdy[2];
  set_small(r, value, 0, q);
  return rc;
}
SQLRT_API int exxmdy_d(valrec_t* v, valrec_t* r) { return exxmdy(OP_DAY, v, r); }
SQLRT_API int exxmdy_m(valrec_t* v, valrec_t* r) { return exxmdy(OP_MONTH, v, r); }
SQLRT_API int exxmdy_y(valrec_t* v, valrec_t* r) { return exxmdy(OP_YEAR, v, r); }

// The weekday is computed only for a date that converted; otherwise r holds 0 and the code is
// returned.
SQLRT_API int exwkday(valrec_t* v, valrec_t* r) {
  if (isnull(v)) {
    set_small(r, 0, -1, 0x0100);
    return 0;
  }
  const int32_t d = todate(v);
  const int rc = conv_error();
  set_small(r, rc ? 0 : rdayofweek(d), 0, 0x0100);
  return rc;
}

// Whether the result is null is judged by the converted day count, not by the indicator of v. r is
// written after the conversion, so it may be v.
SQLRT_API int extodate(valrec_t* v, valrec_t* r) {
  const int32_t d = todate(v);
  const int rc = conv_error();
  r->v_type = SQLT_DATE;
  r->v_qual = 0x0A00;
  r->v.v_int = d;
  r->v_ind = d == static_cast<int32_t>(0x80000000u) ? -1 : 0;
  return rc;
}

// r starts as a null date, so a null part or an error leaves it null. Because it is written before
// the parts are read, r must not be m, d or y.
SQLRT_API int exmdy(valrec_t* m, valrec_t* d, valrec_t* y, valrec_t* r) {
  r->v_type = SQLT_DATE;
  r->v_qual = 0x0A00;
  r->v.v_int = static_cast<int32_t>(0x80000000u);
  r->v_ind = -1;
  if (isnull(m) || isnull(d) || isnull(y)) return 0;
  int16_t mdy[3];
  // The parts go in the order rmdyjul expects, month, day, year, and the first one that fails to
  // convert ends the work.
  mdy[0] = static_cast<int16_t>(toint(m));
  int rc = conv_error();
  if (!rc) {
    mdy[1] = static_cast<int16_t>(toint(d));
    rc = conv_error();
  }
  if (!rc) {
    mdy[2] = static_cast<int16_t>(toint(y));
    rc = conv_error();
  }
  if (rc) return rc;
  int32_t j;
  rc = rmdyjul(mdy, &j);
  if (rc) return rc;
  r->v.v_int = j;
  r->v_ind = j == static_cast<int32_t>(0x80000000u) ? -1 : 0;
  return 0;
}

// The wanted qualifier comes as the integer value of the record qv. If the conversion fails, r is
// left untouched.
SQLRT_API int exextend(valrec_t* v, valrec_t* qv, valrec_t* r) {
  const int q = qv->v.v_int;
  if (isnull(v)) {
    set_null(r, SQLT_DATETIME, q);
    return 0;
  }
  dtime_t d;
  todatetime(v, &d, q);
  int rc = conv_error();
  if (rc) return rc;
  valrec_t out{};
  out.v_type = SQLT_DATETIME;
  out.v_qual = static_cast<int16_t>(q);
  rc = rdtextend(&d.dt_dec, q, &out.v.v_dec, q);
  *r = out;
  return rc;
}

// Makes an interval from a number of units, the qualifier again being the integer value of qv.
SQLRT_API int exunits(valrec_t* n, valrec_t* qv, valrec_t* r) {
  dec_t c;
  int rc = todecimal(n, &c);
  if (rc) return rc;
  int q = qv->v.v_int;
  // A qualifier that starts in the fraction is made to start at the second, so that a count of one
  // second or more has a field to go into.
  if (TU_START(q) > TU_SECOND) q = TU_ENCODE(TU_LEN(q), TU_SECOND, TU_END(q));
  valrec_t out{};
  out.v_type = SQLT_INTERVAL;
  out.v_qual = static_cast<int16_t>(q);
  invfromcount(&c, &out.v.v_dec, q);
  *r = out;
  return 0;
}

// The clock is read as year to fraction(5) and cut to fraction(3). Without qv that is the result;
// with qv it is extended further to the qualifier asked for. r is written only after the clock has
// been read successfully.
SQLRT_API int excurrent(valrec_t* qv, valrec_t* r) {
  valrec_t now{};
  now.v_type = SQLT_DATETIME;
  now.v_qual = static_cast<int16_t>(TU_DTENCODE(TU_YEAR, TU_F3));
  dec_t full;
  int rc = dtgetcurrent(&full);
  if (rc) return rc;
  rc = rdtextend(&full, TU_DTENCODE(TU_YEAR, TU_F5), &now.v.v_dec, now.v_qual);
  if (rc) return rc;
  if (qv) return exextend(&now, qv, r);
  *r = now;
  return 0;
}

}  // extern "C"
