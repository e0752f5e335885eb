// Expression operators on value records: the promotion rule, comparisons,
// three-valued logic, negation, arithmetic and the date functions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "../match_internal.h"
#include "sqlrt/date.h"
#include "sqlrt/datetime.h"
#include "sqlrt/decimal.h"
#include "sqlrt/exprop.h"
#include "sqlrt/int8.h"
#include "sqlrt/typeinfo.h"

namespace {

valrec_t rec(int type) {
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  v.v_type = static_cast<int16_t>(type);
  return v;
}
valrec_t text(const char* s, int type = SQLT_CHAR) {
  valrec_t v = rec(type);
  v.v.v_text = {const_cast<char*>(s), static_cast<int32_t>(std::strlen(s)), 0, 0};
  return v;
}
valrec_t integer(int type, int32_t i, int qual = 0) {
  valrec_t v = rec(type);
  v.v.v_int = i;
  v.v_qual = static_cast<int16_t>(qual);
  return v;
}
valrec_t dbl(double d) {
  valrec_t v = rec(SQLT_FLOAT);
  v.v.v_double = d;
  return v;
}
valrec_t dec(const char* s, int type = SQLT_DECIMAL, int qual = 0x10FF) {
  valrec_t v = rec(type);
  deccvasc(s, static_cast<int32_t>(std::strlen(s)), &v.v.v_dec);
  v.v_qual = static_cast<int16_t>(qual);
  return v;
}
valrec_t dtv(const char* s, int q, int type = SQLT_DATETIME) {
  valrec_t v = rec(type);
  v.v_qual = static_cast<int16_t>(q);
  if (type == SQLT_DATETIME) EXPECT_EQ(rstrdtime(s, &v.v.v_dec, q), 0) << s;
  else EXPECT_EQ(rstrinv(s, &v.v.v_dec, q), 0) << s;
  return v;
}
valrec_t null(int type) {
  valrec_t v = rec(type);
  v.v_ind = -1;
  return v;
}
valrec_t date(int m, int d, int y) {
  int16_t mdy[3] = {static_cast<int16_t>(m), static_cast<int16_t>(d), static_cast<int16_t>(y)};
  int32_t j = 0;
  EXPECT_EQ(rmdyjul(mdy, &j), 0);
  return integer(SQLT_DATE, j);
}
std::string show(valrec_t v) {
  char buf[128] = {};
  if (v.v_ind < 0) return "null";
  rvalstr(&v, buf, 0, 0);
  std::string s(buf);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

TEST(Operators, CommonTypeTable) {
  const struct {
    int op, a, b, want;
  } cases[] = {
      {44, SQLT_CHAR, SQLT_VARCHAR, SQLT_CHAR},
      {44, SQLT_NCHAR, SQLT_NVARCHAR, SQLT_NCHAR},
      {44, SQLT_NCHAR, SQLT_CHAR, SQLT_NCHAR},
      {44, SQLT_SMALLINT, SQLT_FLOAT, SQLT_FLOAT},
      {44, SQLT_SMALLFLOAT, SQLT_INTEGER, SQLT_SMALLFLOAT},
      {44, SQLT_SMALLINT, SQLT_SMALLINT, SQLT_SMALLINT},
      {44, SQLT_SMALLINT, SQLT_INTEGER, SQLT_INTEGER},
      {44, SQLT_INT8, SQLT_INTEGER, SQLT_INT8},
      {44, SQLT_INT8, SQLT_DECIMAL, SQLT_DECIMAL},
      {44, SQLT_CHAR, SQLT_INTEGER, SQLT_DECIMAL},
      {44, SQLT_DATE, SQLT_CHAR, SQLT_DATE},
      {56, SQLT_INTEGER, SQLT_FLOAT, SQLT_DECIMAL},
      {56, SQLT_SMALLINT, SQLT_SMALLINT, SQLT_DECIMAL},
      {59, SQLT_MONEY, SQLT_MONEY, SQLT_DECIMAL},
      {58, SQLT_MONEY, SQLT_INTEGER, SQLT_MONEY},
      {57, SQLT_DATETIME, SQLT_DATE, SQLT_INTERVAL},
      {56, SQLT_DATETIME, SQLT_INTERVAL, SQLT_DATETIME},
      {56, SQLT_DATE, SQLT_INTERVAL, SQLT_DATETIME},
      {56, SQLT_INTERVAL, SQLT_INTERVAL, SQLT_INTERVAL},
      {57, SQLT_DATE, SQLT_DATE, SQLT_DATE},
      {56, SQLT_DATE, SQLT_INTEGER, SQLT_DATE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sqltype_common(c.op, c.a, c.b), c.want) << c.op << " " << c.a << " " << c.b;
}

int cmp(int op, valrec_t a, valrec_t b, int* ind = nullptr) {
  valrec_t r = rec(SQLT_INTEGER);
  EXPECT_EQ(excmp(op, &a, &b, &r), 0);
  EXPECT_EQ(r.v_type, SQLT_SMALLINT);
  if (ind) *ind = r.v_ind;
  return r.v.v_int;
}

TEST(Operators, Comparisons) {
  EXPECT_EQ(cmp(44, text("ab"), text("ab ", SQLT_VARCHAR)), 1);
  EXPECT_EQ(cmp(44, integer(SQLT_SMALLINT, 5), dbl(5.0)), 1);
  EXPECT_EQ(cmp(47, integer(SQLT_INTEGER, -3), integer(SQLT_SMALLINT, 2)), 1);
  EXPECT_EQ(cmp(49, dec("1.25"), dec("1.3")), 0);
  EXPECT_EQ(cmp(46, text("10"), integer(SQLT_INTEGER, 9)), 0);  // CHAR vs INTEGER in DECIMAL
  EXPECT_EQ(cmp(48, date(1, 2, 2000), date(1, 1, 2000)), 1);
  EXPECT_EQ(cmp(45, dtv("2000-01-01 10:00", 0x0c08 + 0x0000), dtv("2000-01-01 10:00", 0x0c08)), 0);
  int ind = 0;
  cmp(49, null(SQLT_INTEGER), integer(SQLT_INTEGER, 1), &ind);
  EXPECT_EQ(ind, -1);  // null, not false
  // Intervals whose common qualifier mixes YEAR TO MONTH with days.
  valrec_t ym = dtv("1-02", TU_IENCODE(4, TU_YEAR, TU_MONTH), SQLT_INTERVAL);
  valrec_t dd = dtv("3", TU_IENCODE(2, TU_DAY, TU_DAY), SQLT_INTERVAL);
  valrec_t r = rec(0);
  EXPECT_EQ(excmp(44, &ym, &dd, &r), -1266);
  // The result record may be an operand.
  valrec_t a = integer(SQLT_INTEGER, 4), b = integer(SQLT_INTEGER, 4);
  EXPECT_EQ(excmpeq(&a, &b, &a), 0);
  EXPECT_EQ(a.v_type, SQLT_SMALLINT);
  EXPECT_EQ(a.v.v_int, 1);
}

TEST(Operators, LogicAndTruth) {
  auto t = [](int v) { return integer(SQLT_SMALLINT, v); };
  valrec_t r;
  valrec_t n = null(SQLT_SMALLINT), f = t(0), tr = t(1);
  exand(&n, &f, &r);
  EXPECT_EQ(r.v_ind, 0);
  EXPECT_EQ(r.v.v_int, 0);
  n = null(SQLT_SMALLINT);
  tr = t(1);
  exor(&n, &tr, &r);
  EXPECT_EQ(r.v_ind, 0);
  EXPECT_EQ(r.v.v_int, 1);
  n = null(SQLT_SMALLINT);
  exnot(&n, &r);
  EXPECT_EQ(r.v_ind, -1);
  n = null(SQLT_SMALLINT);
  tr = t(1);
  exand(&n, &tr, &r);
  EXPECT_EQ(r.v_ind, -1);
  valrec_t i = integer(SQLT_INTEGER, 7), d = integer(SQLT_DATE, 0);
  exand(&i, &d, &r);
  EXPECT_EQ(r.v.v_int, 0);
  valrec_t z = text("0"), x = text("x"), e = text("");
  EXPECT_EQ(cvtosmint(&z)->v.v_int, 0);
  EXPECT_EQ(cvtosmint(&x)->v.v_int, 1);
  EXPECT_EQ(cvtosmint(&e)->v.v_int, 1);
  valrec_t dz = dec("0.00"), dn = dec("-2");
  EXPECT_EQ(cvtosmint(&dz)->v.v_int, 0);
  EXPECT_EQ(cvtosmint(&dn)->v.v_int, 1);
  valrec_t nn = null(SQLT_INTEGER);
  EXPECT_EQ(exisnull(&nn, &r), 0);
  EXPECT_EQ(r.v.v_int, 1);
  EXPECT_EQ(exnotnull(&nn, &r), 0);
  EXPECT_EQ(r.v.v_int, 0);
  EXPECT_EQ(exnull(&nn, &r, 99), 0);
  EXPECT_EQ(r.v.v_int, 0);
}

struct Arith {
  int op;
  valrec_t a, b;
  int rc;
  int type;
  const char* value;
};

TEST(Operators, ArithmeticTable) {
  const int dd = TU_IENCODE(2, TU_DAY, TU_DAY);
  const int ymd = TU_DTENCODE(TU_YEAR, TU_DAY);
  const Arith cases[] = {
      {56, integer(SQLT_INTEGER, 1), dbl(2.5), 0, SQLT_DECIMAL, "3.5"},
      {57, integer(SQLT_SMALLINT, 1), integer(SQLT_SMALLINT, 3), 0, SQLT_DECIMAL, "-2.0"},
      {58, dec("1.5", SQLT_DECIMAL, 0x0401), dec("2.25", SQLT_DECIMAL, 0x0402), 0, SQLT_DECIMAL,
       "3.375"},
      {59, dec("10", SQLT_MONEY, 0x0802), dec("4", SQLT_MONEY, 0x0802), 0, SQLT_DECIMAL, "2.5"},
      {59, dec("1"), dec("0"), -1202, SQLT_DECIMAL, nullptr},
      {57, date(3, 1, 2000), date(2, 1, 2000), 0, SQLT_INTEGER, "29"},
      {56, date(2, 28, 2000), integer(SQLT_INTEGER, 2), 0, SQLT_DATE, nullptr},
      {59, date(1, 1, 2000), integer(SQLT_INTEGER, 0), -1202, SQLT_INTEGER, nullptr},
      {58, date(1, 1, 2000), integer(SQLT_INTEGER, 1000000), -1210, SQLT_DATE, nullptr},
      {56, date(1, 30, 2000), dtv("3", dd, SQLT_INTERVAL), 0, SQLT_DATETIME, "2000-02-02"},
      {58, dtv("2000-01-01", ymd), integer(SQLT_INTEGER, 2), -1260, SQLT_DATETIME, nullptr},
      {57, dtv("2000-03-01", ymd), dtv("2000-02-01", ymd), 0, SQLT_INTERVAL, "29"},
      {56, dtv("1 10", TU_IENCODE(2, TU_DAY, TU_HOUR), SQLT_INTERVAL),
       dtv("0 20", TU_IENCODE(2, TU_DAY, TU_HOUR), SQLT_INTERVAL), 0, SQLT_INTERVAL, "2 06"},
      {58, dtv("1 12", TU_IENCODE(2, TU_DAY, TU_HOUR), SQLT_INTERVAL), integer(SQLT_INTEGER, 3), 0,
       SQLT_INTERVAL, "4 12"},
  };
  for (const auto& c : cases) {
    valrec_t a = c.a, b = c.b, r = rec(0);
    int rc = c.op == 56 ? exadd(&a, &b, &r) : c.op == 57 ? exsub(&a, &b, &r)
           : c.op == 58 ? exmul(&a, &b, &r) : exdiv(&a, &b, &r);
    EXPECT_EQ(rc, c.rc) << c.op << " " << c.value;
    if (rc != 0) continue;
    EXPECT_EQ(r.v_type, c.type) << c.op << " " << c.value;
    if (!c.value) continue;
    if (c.type == SQLT_DECIMAL || c.type == SQLT_MONEY) {
      dec_t want;
      deccvasc(c.value, static_cast<int32_t>(std::strlen(c.value)), &want);
      EXPECT_EQ(deccmp(&r.v.v_dec, &want), 0) << c.op << " " << show(r) << " " << c.value;
    } else {
      EXPECT_EQ(show(r), c.value) << c.op;
    }
  }
  // DATE + INTEGER keeps DATE: two days after Feb 28 of a leap year.
  valrec_t d = date(2, 28, 2000), n = integer(SQLT_INTEGER, 2), r;
  ASSERT_EQ(exadd(&d, &n, &r), 0);
  EXPECT_EQ(r.v.v_int, date(3, 1, 2000).v.v_int);
  // Null operands give a null result of the common type.
  valrec_t nl = null(SQLT_INTEGER), one = integer(SQLT_INTEGER, 1);
  ASSERT_EQ(exadd(&nl, &one, &r), 0);
  EXPECT_EQ(r.v_ind, -1);
  EXPECT_EQ(r.v_type, SQLT_DECIMAL);
}

TEST(Operators, NegationAndDateFunctions) {
  valrec_t r;
  valrec_t d = date(1, 5, 1900);
  ASSERT_EQ(exneg(&d, &r), 0);
  EXPECT_EQ(r.v_type, SQLT_INTEGER);
  EXPECT_EQ(r.v.v_int, -d.v.v_int);
  valrec_t x = dec("2.5");
  ASSERT_EQ(exneg(&x, &r), 0);
  valrec_t want = dec("-2.5");
  EXPECT_EQ(deccmp(&r.v.v_dec, &want.v.v_dec), 0);
  valrec_t i8 = rec(SQLT_INT8);
  dlx_int8cvint(7, &i8.v.v_int8);
  ASSERT_EQ(exneg(&i8, &r), 0);
  EXPECT_EQ(r.v.v_int8.sign, -1);
  valrec_t s = integer(SQLT_SMALLINT, 4);
  ASSERT_EQ(exneg(&s, &r), 0);
  EXPECT_EQ(r.v.v_int, -4);
  valrec_t day = date(7, 14, 2026);
  EXPECT_EQ(exxmdy_d(&day, &r), 0);
  EXPECT_EQ(r.v.v_int, 14);
  EXPECT_EQ(r.v_qual, 0x0200);
  EXPECT_EQ(exxmdy_m(&day, &r), 0);
  EXPECT_EQ(r.v.v_int, 7);
  EXPECT_EQ(exxmdy_y(&day, &r), 0);
  EXPECT_EQ(r.v.v_int, 2026);
  EXPECT_EQ(r.v_qual, 0x0400);
  valrec_t nd = null(SQLT_DATE);
  EXPECT_EQ(exxmdy_y(&nd, &r), 0);
  EXPECT_EQ(r.v_ind, -1);
  EXPECT_EQ(r.v_type, SQLT_SMALLINT);
  EXPECT_EQ(exwkday(&day, &r), 0);
  EXPECT_EQ(r.v.v_int, 2);  // a Tuesday
  valrec_t m = integer(SQLT_SMALLINT, 2), dd = integer(SQLT_SMALLINT, 29),
           y = integer(SQLT_SMALLINT, 2024);
  EXPECT_EQ(exmdy(&m, &dd, &y, &r), 0);
  EXPECT_EQ(r.v.v_int, date(2, 29, 2024).v.v_int);
  y.v.v_int = 2023;
  EXPECT_NE(exmdy(&m, &dd, &y, &r), 0);
  valrec_t q = integer(SQLT_INTEGER, TU_DTENCODE(TU_YEAR, TU_MONTH));
  ASSERT_EQ(exextend(&day, &q, &r), 0);
  EXPECT_EQ(r.v_type, SQLT_DATETIME);
  EXPECT_EQ(show(r), "2026-07");
  valrec_t num = integer(SQLT_INTEGER, 5), uq = integer(SQLT_INTEGER, TU_IENCODE(4, TU_DAY, TU_DAY));
  ASSERT_EQ(exunits(&num, &uq, &r), 0);
  EXPECT_EQ(r.v_type, SQLT_INTERVAL);
  EXPECT_EQ(show(r), "5");
  ASSERT_EQ(excurrent(nullptr, &r), 0);
  EXPECT_EQ(r.v_qual, TU_DTENCODE(TU_YEAR, TU_F3));
  char dtext[32] = {};
  ASSERT_EQ(rdatestr(date(1, 2, 2003).v.v_int, dtext), 0);
  valrec_t cd = text(dtext);
  ASSERT_EQ(extodate(&cd, &r), 0);
  EXPECT_EQ(r.v.v_int, date(1, 2, 2003).v.v_int);
}

}  // namespace

namespace {

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

valrec_t operand(const std::string& kind, const std::string& v, std::string* keep) {
  *keep = v;
  switch (kind[0]) {
    // Numbers carry the precision codes that records built from host or
    // packed data have.
    case 's': return integer(SQLT_SMALLINT, std::stoi(v), VQ_SMALLINT);
    case 'i': return integer(SQLT_INTEGER, std::stoi(v), VQ_INTEGER);
    case 'd': return dec(v.c_str());
    case 'f': {
      valrec_t x = dbl(std::stod(v));
      x.v_qual = VQ_FLOAT;
      return x;
    }
    case 'D': return date(std::stoi(v.substr(5, 2)), std::stoi(v.substr(8, 2)), std::stoi(v.substr(0, 4)));
    case 'T': {
      std::string t = v;
      t[10] = ' ';
      return dtv(t.c_str(), TU_DTENCODE(TU_YEAR, TU_SECOND));
    }
    default: {
      const size_t c = v.find(':');
      const long secs = std::stol(v.substr(c + 1));
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s %02ld:%02ld:%02ld", v.substr(0, c).c_str(), secs / 3600,
                    secs / 60 % 60, secs % 60);
      return dtv(buf, TU_IENCODE(5, TU_DAY, TU_SECOND), SQLT_INTERVAL);
    }
  }
}

TEST(Operators, ArithmeticAgainstPythonDecimalAndDatetime) {
  std::string cmd = "python3 " SQLRT_TEST_TOOLS "/exops_oracle.py 20261226 3000";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512];
  int checked = 0;
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    const auto f = split(l);
    ASSERT_EQ(f.size(), 6u) << l;
    std::string ka, kb;
    valrec_t a = operand(f[1], f[2], &ka), b = operand(f[3], f[4], &kb), r = rec(0);
    const char op = f[0][0];
    const int rc = op == '+' ? exadd(&a, &b, &r) : op == '-' ? exsub(&a, &b, &r)
                 : op == '*' ? exmul(&a, &b, &r) : exdiv(&a, &b, &r);
    ASSERT_EQ(rc, 0) << l;
    ++checked;
    if (f[1] == "D" && f[3] == "i") {
      EXPECT_EQ(r.v_type, SQLT_DATE) << l;
      EXPECT_EQ(r.v.v_int, operand("D", f[5], &ka).v.v_int) << l;
    } else if (f[1] == "D") {
      EXPECT_EQ(r.v_type, SQLT_INTEGER) << l;
      EXPECT_EQ(r.v.v_int, std::stoi(f[5])) << l;
    } else if (f[1] == "T") {
      EXPECT_EQ(r.v_type, SQLT_DATETIME) << l;
      char text[64] = {};
      ASSERT_EQ(rdtimestr(&r.v.v_dec, r.v_qual, text), 0) << l;
      std::string want = f[5];
      want[10] = ' ';
      EXPECT_EQ(text, want) << l;
    } else {
      EXPECT_EQ(r.v_type, SQLT_DECIMAL) << l;
      dec_t want, diff;
      deccvasc(f[5].c_str(), static_cast<int32_t>(f[5].size()), &want);
      decsub(&r.v.v_dec, &want, &diff);
      double d = 0, w = 0;
      dectodbl(&diff, &d);
      dectodbl(&want, &w);
      // Products and quotients are fitted to the result qualifier: p
      // significant digits (floating scale) or s decimal places.
      const int qp = (r.v_qual >> 8) & 0xff, qs = r.v_qual & 0xff;
      const double tol = qs == 0xff ? std::pow(10.0, 1 - (qp ? qp : 32)) * std::fabs(w)
                                    : (op == '*' || op == '/' ? std::pow(10.0, -qs) : 0);
      // FLOAT operands enter as decimals of 16 or 17 digits.
      EXPECT_LE(std::fabs(d), tol + 1e-14 * std::fabs(w))
          << l << " got " << show(r) << " q " << std::hex << r.v_qual;
    }
  }
  pclose(p);
  EXPECT_GT(checked, 2500);
}

}  // namespace
