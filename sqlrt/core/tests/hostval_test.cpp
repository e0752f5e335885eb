// Host variables and values: value records from host variables with their
// indicators (direct or typed), values stored back, typed indicator
// variables, and conversions between typed locations.
#include <gtest/gtest.h>

#include <cstring>

#include "../conn_internal.h"
#include "sqlrt/core.h"
#include "sqlrt/sqlda.h"

namespace {

// The item points at the caller's variable, so that variable must outlive it. An ind_type of -1
// means no typed indicator; the zero initialisation leaves the plain indicator null too.
sqlda_entry item(int16_t type, int32_t len, void* data) {
  sqlda_entry e{};
  e.type = type;
  e.length = len;
  e.data = static_cast<char*>(data);
  e.ind_type = -1;
  return e;
}

TEST(HostVal, RecordsFromHostVariablesAndIndicators) {
  ASSERT_NE(CheckGlobInit(), nullptr);
  int32_t n = 42;
  int16_t minus1 = -1, zero = 0;
  int32_t typed_null = -1;
  int16_t typed_short_null = -1;
  char text[] = "abc";
  // vtype is the expected low byte of v_type and vind only the sign of the indicator. The row with
  // a typed indicator of length 0 expects a non-null value although typed_null holds -1: the
  // length decides whether the indicator is read.
  struct {
    const char* what;
    sqlda_entry e;
    int16_t* ind;
    int16_t ind_type, ind_len;
    void* ind_data;
    int32_t rc, vtype, vind;
  } cases[] = {
      {"C int as 32-bit", item(102, 4, &n), nullptr, -1, 0, nullptr, 0, 2, 0},
      {"C long", item(103, 4, &n), &zero, -1, 0, nullptr, 0, 2, 0},
      {"null by indicator", item(103, 4, &n), &minus1, -1, 0, nullptr, 0, 2, -1},
      {"typed 32-bit indicator", item(103, 4, &n), nullptr, 103, 4, &typed_null, 0, 2, -1},
      {"typed 16-bit indicator", item(100, 4, text), nullptr, 101, 2, &typed_short_null, 0, 0, -1},
      {"typed indicator of length 0", item(103, 4, &n), nullptr, 103, 0, &typed_null, 0, 2, 0},
      {"C char", item(100, 4, text), nullptr, -1, 0, nullptr, 0, 0, 0},
      {"SQL integer", item(2, 4, &n), nullptr, -1, 0, nullptr, 0, 2, 0},
      {"binding type", item(200, 4, text), nullptr, -1, 0, nullptr, -1, -2, 0},
  };
  for (auto& c : cases) {
    c.e.ind = c.ind;
    c.e.ind_type = c.ind_type;
    c.e.ind_length = c.ind_len;
    c.e.ind_data = static_cast<char*>(c.ind_data);
    valrec_t v{};
    EXPECT_EQ(_sqhostval(&c.e, &v), c.rc) << c.what;
    // A refused conversion promises nothing about the record, so the -2 in the row for type 200 is
    // never compared.
    if (c.rc != 0) continue;
    EXPECT_EQ(v.v_type & 0xFF, c.vtype) << c.what;
    EXPECT_EQ(v.v_ind < 0 ? -1 : 0, c.vind) << c.what;
    // Only non-null integer rows carry the 42 of n; the text rows have vtype 0 and null rows have
    // no value to compare.
    if (c.vtype == 2 && c.vind == 0) {
      EXPECT_EQ(v.v.v_int, 42) << c.what;
    }
  }
}

TEST(HostVal, StoreBackAndTypedIndicators) {
  ASSERT_NE(CheckGlobInit(), nullptr);
  int32_t n = 1234;
  sqlda_entry in = item(103, 4, &n);
  valrec_t v{};
  ASSERT_EQ(_sqhostval(&in, &v), 0);
  char out[16] = {};
  sqlda_entry o = item(100, sizeof out, out);
  int16_t ind = 7;
  EXPECT_EQ(_sqvalhost(&v, &o, &ind), 0);
  EXPECT_STREQ(out, "1234           ");  // blank-filled, terminated
  EXPECT_EQ(gen_get_error(), 0);
  // The record v is still good here, so the refusal comes from target type 210, one of the
  // binding's codes, with the thread's binding flag not set.
  sqlda_entry bad = item(210, 4, out);
  EXPECT_NE(_sqvalhost(&v, &bad, &ind), 0);
  EXPECT_EQ(gen_get_error(), -486);  // the result is the general block's error

  // Indicators into typed variables: -1 fills all 32 bits.
  int32_t i32 = 0x5555;
  // Starting from 0x5555 shows a store that is too narrow: writing just the low 16 bits would
  // leave 65535, not -1.
  EXPECT_EQ(_sqindhost(-1, 103, reinterpret_cast<char*>(&i32), 4), 0);
  EXPECT_EQ(i32, -1);
  int16_t i16 = 0;
  EXPECT_EQ(_sqindhost(-1, 101, reinterpret_cast<char*>(&i16), 2), 0);
  EXPECT_EQ(i16, -1);
  char t[8] = "xxxxxxx";
  EXPECT_EQ(_sqindhost(12, 100, t, sizeof t), 0);
  EXPECT_STREQ(t, "12     ");
  char tiny[2] = "x";
  // "-123" needs four characters and a terminator, but tiny has two bytes.
  EXPECT_EQ(_sqindhost(-123, 100, tiny, sizeof tiny), -456);
  int32_t untouched = 99;
  EXPECT_EQ(_sqindhost(-1, 103, reinterpret_cast<char*>(&untouched), 0), 0);
  EXPECT_EQ(untouched, 99);
  int16_t got = 5;
  EXPECT_EQ(sq_hostind_get(103, reinterpret_cast<char*>(&i32), 0, &got), 0);
  EXPECT_EQ(got, 5);  // a length of 0 leaves it
  // i32 still holds the -1 stored by the first _sqindhost call above.
  EXPECT_EQ(sq_hostind_get(103, reinterpret_cast<char*>(&i32), 4, &got), 0);
  EXPECT_EQ(got, -1);
}

TEST(HostVal, ConversionsBetweenTypedLocations) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  int32_t n = 77;
  char text[8] = {};
  _sqclrca(st);
  EXPECT_EQ(sq_value_copy(&n, 103, 4, text, 100, sizeof text), 0);
  EXPECT_STREQ(text, "77     ");
  // Each pair has one unsupported side, source 200, target 230 or source -1, while the other side
  // is a type that converts above.
  for (auto [s, d] : {std::pair{200, 100}, {103, 230}, {-1, 100}}) {
    _sqclrca(st);
    EXPECT_EQ(sq_value_copy(&n, s, 4, text, d, sizeof text), -486) << s << " " << d;
    EXPECT_EQ(*st->st_sqlcode, -486);
  }
  // A host value into a packed column: INTEGER big-endian.
  unsigned char col[4];
  _sqclrca(st);
  EXPECT_EQ(sq_hostvar_convert(&n, 103, 4, reinterpret_cast<char*>(col), 2, 4), 0);
  // 77 is 0x4d. The expected bytes begin with zeros, so the comparison needs an explicit length; a
  // string compare would stop at the first byte.
  EXPECT_EQ(std::memcmp(col, "\x00\x00\x00\x4d", 4), 0);
}

}  // namespace
