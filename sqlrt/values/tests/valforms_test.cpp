// The aligned and indicator-length forms, the BYTE/TEXT descriptor's wire
// form, number pictures on a value record, the INT8 remainder, the storage
// lengths of packed types, and the allocations of the per-row conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../valrec_internal.h"
#include "child_process.h"
#include "sqlrt/core.h"
#include "sqlrt/typeinfo.h"
#include "sqlrt/valrec.h"

namespace {

// Pins down the bytes and lengths that value records take when they are stored, sent or handed to
// host variables. Records are built over borrowed memory, converted by the library, and the result
// is compared as a hex string or field by field. Tests that depend on DBMONEY or DBDATE run in
// child processes. The last one also replaces the allocation hook for a while, so its order of
// warming up, hooking, counting and restoring matters.
std::string hex(const char* p, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    // Without the cast a negative char would be sign-extended: 0xff would print as ffffffff and be
    // cut to "fff" by the buffer.
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(p[i]));
    s += b;
  }
  return s;
}

// The record only points at data, which must outlive it. Zeroing first leaves the indicator at 0,
// so the record is not null until a test sets v_ind.
valrec_t textrec(int type, const char* data, int32_t len, int16_t align = 1) {
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  v.v_type = static_cast<int16_t>(type);
  v.v.v_text = {const_cast<char*>(data), len, 0, align};
  return v;
}

TEST(ValueForms, AlignedForm) {
  // The strong alignment makes rounding an address and rounding an offset agree for the alignments
  // used here, up to 8.
  alignas(16) char area[64];
  // Inline: size (bytes after the size), flag 0, padding to the alignment.
  valrec_t v = textrec(SQLT_LVARCHAR, "abc", 3, 4);
  std::memset(area, 0x77, sizeof area);
  sqlrt::val::store_aligned(&v, area);
  EXPECT_EQ(hex(area, 7), "00050000616263") << "size 5, flag 0, 1 pad byte, abc";
  // padding gives the distance from the start of the area to the data, not the number of pad
  // bytes: 2 for the size, 1 for the flag and 1 pad byte make 4. With alignment 1 it is 3.
  EXPECT_EQ(sqlrt::val::padding(&v, area), 4);
  valrec_t a1 = textrec(SQLT_LVARCHAR, "xy", 2, 1);
  sqlrt::val::store_aligned(&a1, area);
  EXPECT_EQ(hex(area, 5), "0003007879");
  EXPECT_EQ(sqlrt::val::padding(&a1, area), 3);
  valrec_t n = textrec(SQLT_LVARCHAR, nullptr, 0, 4);
  n.v_ind = -1;
  std::memset(area, 0x77, sizeof area);
  sqlrt::val::store_aligned(&n, area);
  EXPECT_EQ(hex(area, 4), "00010177") << "the null is 00 01 01";
  // Fixed layout (type 41): the not-null marker, padding, the data.
  valrec_t f = textrec(SQLT_UDTFIXED, "\x01\x02", 2, 8);
  std::memset(area, 0x77, sizeof area);
  sqlrt::val::store_aligned(&f, area);
  // There is no size field here: one marker byte and seven zero pad bytes bring the data to offset
  // 8.
  EXPECT_EQ(hex(area, 10), "00000000000000000102");
  EXPECT_EQ(sqlrt::val::padding(&f, area), 8);
  f.v_ind = -1;
  std::memset(area, 0x77, sizeof area);
  sqlrt::val::store_aligned(&f, area);
  // A null writes the marker alone; the second byte still has the fill, although the record has
  // data.
  EXPECT_EQ(hex(area, 2), "0177");
  // By address past 32766 bytes: the length and the data's address.
  static char big[40000];
  valrec_t b = textrec(SQLT_LVARCHAR, big, sizeof big, 1);
  sqlrt::val::store_aligned(&b, area);
  EXPECT_EQ(static_cast<unsigned char>(area[2]), 8);
  EXPECT_EQ(ldlong(area + 3), 40000);
  const char* addr = nullptr;
  // Copied bytewise because offset 7 is not aligned for a pointer. The size 0x0d checked below is
  // 1 + 4 + 8, with 8-byte addresses.
  std::memcpy(&addr, area + 7, sizeof addr);
  EXPECT_EQ(addr, big);
  EXPECT_EQ(hex(area, 2), "000d") << "flag, length and address follow the size";
}

TEST(ValueForms, IndicatorLengthForm) {
  // One indicator byte, a four-byte length with the high byte first, then the data.
  const char in[] = {0, 0, 0, 0, 3, 'a', 'b', 'c'};
  valrec_t v = textrec(SQLT_LVARCHAR, "zz", 2);
  sqlrt::val::load_vardata(in, &v);
  EXPECT_EQ(v.v_ind, 0);
  EXPECT_EQ(v.v.v_text.len, 3);
  // The record points into the input buffer and nothing is copied, so the buffer must live as long
  // as the record.
  EXPECT_EQ(v.v.v_text.data, in + 5);
  const char nul[] = {1, 0, 0, 0, 0};
  valrec_t b = textrec(SQLT_BOOLEAN, nullptr, 0);
  sqlrt::val::load_vardata(nul, &b);
  EXPECT_EQ(b.v_ind, -1);
  // The length 1 comes from the type, since the input says 0.
  EXPECT_EQ(b.v.v_text.len, 1);
  valrec_t other = textrec(SQLT_INTEGER, nullptr, 7);
  sqlrt::val::load_vardata(in, &other);
  EXPECT_EQ(other.v.v_text.len, 7) << "other types: only the indicator";
}

TEST(ValueForms, BlobDescriptorWireForm) {
  tblob_t t{};
  t.tb_fd = 0x0102;
  t.tb_flags = TB_NULL;
  t.tb_long[0] = 0x03040506;
  t.tb_long[6] = -1;
  t.tb_short[3] = 0x0708;
  t.tb_tail[3] = 0x090a0b0c;
  char area[56];
  tblobstore(&t, area);
  // Fields are stored high byte first and without gaps: tb_long starts at offset 4, tb_short at 32
  // and tb_tail at 40. So tb_long[6] is at 4 + 6 * 4 = 28 and tb_short[3] at 32 + 3 * 2 = 38.
  EXPECT_EQ(hex(area, 8), "0102000103040506");
  EXPECT_EQ(hex(area + 28, 4), "ffffffff");
  EXPECT_EQ(hex(area + 38, 2), "0708");
  EXPECT_EQ(hex(area + 52, 4), "090a0b0c");
  tblob_t back;
  tblobload(&back, area);
  // back was not initialized, so the compare holds only if tblobload sets all of it.
  EXPECT_EQ(std::memcmp(&back, &t, sizeof t), 0);
  valrec_t nb;
  nullblobval(&nb, SQLT_TEXT | 0x100);
  EXPECT_EQ(nb.v_type, SQLT_TEXT);
  EXPECT_EQ(nb.v_ind, -1);
  EXPECT_EQ(nb.v.v_blob.tb_flags & TB_NULL, TB_NULL);
}

TEST(ValueForms, PicturesOnRecordsAndTheInt8Remainder) {
  childtest::run({{"DBMONEY", "$."}}, [](childtest::Checker& k) {
    valrec_t v = textrec(SQLT_CHAR, "1234.567", 8);
    char out[128];
    k.eq(rfmtnum(&v, "###,###.##", out), 0, "text record");
    // The value is rounded to two decimals, and the two unused leading positions become blanks,
    // which keeps the width of the picture.
    k.eq(std::string(out), std::string("  1,234.57"), "formatted");
    valrec_t m;
    std::memset(&m, 0, sizeof m);
    m.v_type = SQLT_INTEGER;
    m.v.v_int = -12;
    k.eq(rfmtnum(&m, "(###)", out), 0, "integer record");
    k.eq(std::string(out), std::string("( 12)"), "formatted");
    valrec_t bad = textrec(SQLT_CHAR, "x", 1);
    k.eq(rfmtnum(&bad, "###", out), -1213, "not a number");
    valrec_t a, b, r;
    std::memset(&a, 0, sizeof a);
    std::memset(&b, 0, sizeof b);
    a.v_type = SQLT_INTEGER;
    a.v.v_int = -17;
    b = textrec(SQLT_CHAR, "5", 1);
    k.eq(sqlrt::val::int8_mod(&a, &b, &r), 0, "remainder");
    char t[32];
    dlx_int8toasc(&r.v.v_int8, t, sizeof t);
    k.eq(std::string(t), std::string("-2"), "C truncation: the dividend's sign");
    k.eq(static_cast<int>(r.v_type), SQLT_INT8, "an INT8 record");
    b.v.v_text.data = const_cast<char*>("0");
    k.eq(sqlrt::val::int8_mod(&a, &b, &r), -647, "zero divisor");
    // The divisor is still "0", so this shows that a null operand is noticed before the zero
    // divisor is reported.
    b.v_ind = -1;
    k.eq(sqlrt::val::int8_mod(&a, &b, &r), 0, "null operand");
    k.expect(r.v_ind < 0, "gives null");
  });
}

TEST(ValueForms, StorageLengths) {
  struct Case {
    // bytes is the returned storage size and stored the length written through the pointer. They
    // can differ: VARCHAR 0x1234 stores 0x34 and takes one byte more, 0x35, while LVARCHAR returns
    // 0 and stores 9.
    int declflag, decl, type, decllen, len, qual, bytes, stored;
  } cases[] = {
      {0, 0, SQLT_CHAR, 0, 20, 0, 20, 20},
      {0, 0, SQLT_SMALLINT, 0, 2, 0, 2, 2},
      {0, 0, SQLT_DECIMAL, 0, 0, 0, 18, 0x20FF},
      {1, SQLT_DECIMAL, SQLT_DECIMAL, 0x0502, 0, 0, 4, 0x0502},
      {0, 0, SQLT_DATETIME, 0, 0, TU_DTENCODE(TU_YEAR, TU_SECOND), 8,
       TU_DTENCODE(TU_YEAR, TU_SECOND)},
      {0, 0, SQLT_VARCHAR, 0, 0x1234, 0, 0x35, 0x34},
      {0, 0, SQLT_INT8, 0, 0, 0, 10, 0},
      {0, 0, SQLT_BYTE, 0, 0, 0, 56, 0},
      {0, 0, SQLT_LVARCHAR, 0, 9, 0, 0, 9},
      {1, SQLT_INTEGER, SQLT_INTEGER, 4, 0, 0, 4, 4},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that rows expecting 0 fail if nothing is written.
    int stored = -1;
    EXPECT_EQ(sqlrt::val::type_length(c.declflag, c.decl, c.type, c.decllen, c.len, c.qual, &stored),
              c.bytes)
        << c.type;
    EXPECT_EQ(stored, c.stored) << c.type;
  }
  // A fetched BOOLEAN for an LVARCHAR host column is packed as its own type.
  char one = 1;
  valrec_t b = textrec(SQLT_BOOLEAN, &one, 1);
  char out[16];
  EXPECT_EQ(sqlrt::val::to_host(&b, out, SQLT_LVARCHAR, 0, 0, 0, 0), 0);
  // Indicator 0, length 1 in four bytes, then the value: the layout load_vardata reads.
  EXPECT_EQ(hex(out, 6), "000000000101");
}

std::atomic<long> g_mallocs{0};
// Stands in for the allocation hook; the memory still comes from malloc, so only the count is
// added.
void* counting_malloc(size_t n) {
  g_mallocs.fetch_add(1);
  return std::malloc(n);
}

// Rows convert without allocating; only texts over 39 bytes are copied into
// allocated memory.
TEST(ValueForms, PerRowConversionAllocatesOnlyForLongTexts) {
  childtest::run({{"DBDATE", "MDY4/"}}, [](childtest::Checker& k) {
    char packed[64], host[64];
    int16_t ind;
    valrec_t warm = textrec(SQLT_CHAR, "12/25/1998", 10);
    // Must run before the hook is installed, or the one-time loading would be counted as a row's
    // allocations.
    todate(&warm);  // loads the locale and the settings
    const cexp_fn saved = cexp_table.slot[CEXP_MALLOC];
    _dltxcexp(CEXP_MALLOC, reinterpret_cast<cexp_fn>(counting_malloc), 0);
    const struct {
      int type, len, host, hlen;
      const char* text;
    } cols[] = {{SQLT_INTEGER, 4, host_long, 4, "123"},
                {SQLT_DECIMAL, 0x0A02, host_decimal, 22, "12.5"},
                {SQLT_DATE, 4, host_date, 4, "12/25/1998"},
                {SQLT_DATETIME, TU_DTENCODE(TU_YEAR, TU_SECOND), host_char, 40, "1998-12-25 13:45:07"},
                {SQLT_VARCHAR, 30, host_string, 31, "text"},
                {SQLT_FLOAT, 8, host_double, 8, "2.5"},
                {SQLT_INT8, 10, host_int8, 10, "77"}};
    for (const auto& c : cols) {
      valrec_t t = textrec(SQLT_CHAR, c.text, static_cast<int32_t>(std::strlen(c.text)));
      // Each value takes the full path: text to packed column, packed column to record, record to
      // host variable.
      rvaldata(&t, packed, c.type, c.len);
      valrec_t v;
      rdataval(packed, c.type, c.len, &v);
      rvalcvar(&v, host, c.host, c.hlen, &ind);
    }
    // The counter is never reset, so this reading is subtracted below to isolate the long text.
    const long row = g_mallocs.load();
    // Ten characters and 40 blanks make 50 bytes, past the limit of 39.
    std::string longdate = "12/25/1998" + std::string(40, ' ');
    valrec_t l = textrec(SQLT_CHAR, longdate.c_str(), static_cast<int32_t>(longdate.size()));
    todate(&l);
    const long longtext = g_mallocs.load() - row;
    _dltxcexp(CEXP_MALLOC, saved, 0);
    k.eq(row, 0L, "allocations of a row");
    k.eq(longtext, 1L, "one copy for a text of 50 bytes");
  });
}

}  // namespace
