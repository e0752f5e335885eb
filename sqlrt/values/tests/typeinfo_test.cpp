// Type codes: names, sizes, alignments and code maps in one table; null
// forms; display widths; keywords.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fmt_testenv.h"
#include "sqlrt/core.h"
#include "sqlrt/decimal.h"
#include "sqlrt/int8.h"
#include "sqlrt/typeinfo.h"

namespace {

// Compares the type-code functions with tables of literal expectations. Each test walks its rows,
// and the traced or streamed code names the row that failed. Codes below 100 are SQL types and
// those from 100 on are host types, and the functions are asked about both. The null tests share
// one buffer that is refilled before each use, so earlier marks cannot leak into a later check.
// Widths that depend on the environment are asked for in child processes, because a process
// computes them only once.
struct TypeRow {
  int code;
  // A null pointer means the name is not compared for this row; an empty string is compared like
  // other names.
  const char* name;  // rtypname (SQL codes only)
  int msize;         // rtypmsize with length 10
  // Zero marks the codes for which rtypalign returns 0 instead of a rounded offset: 40, 41, 120
  // and 121.
  int align;         // alignment (rtypalign of offset 1 is roundup(1, align))
  // SQL codes come back unchanged; -1 means there is no SQL type, as for 106 and 125.
  int tosql;         // rtosqltype
  // Several SQL codes share one host code, so the two maps are not inverses: 6 gives 103, and 103
  // gives 2.
  int toc;           // rtoctype
};

// Sizes and alignments are those of the records themselves (checked below).
const TypeRow kRows[] = {
    {0, "char", 11, 1, 0, 100},          {1, "smallint", 2, 2, 1, 101},
    {2, "integer", 4, 4, 2, 103},        {3, "float", 8, 8, 3, 105},
    {4, "smallfloat", 4, 4, 4, 104},     {5, "decimal", 22, 2, 5, 107},
    {6, "serial", 4, 4, 6, 103},         {7, "date", 4, 4, 7, 110},
    {8, "money", 22, 2, 8, 111},         {9, "", 0, 1, 9, -1},
    {10, "datetime", 24, 2, 10, 112},    {11, "byte", 64, 4, 11, 113},
    {12, "text", 64, 4, 12, 113},        {13, "varchar", 11, 1, 13, 114},
    {14, "interval", 24, 2, 14, 115},    {15, "nchar", 11, 1, 15, 100},
    {16, "nvarchar", 11, 1, 16, 114},    {17, "int8", 12, 4, 17, 117},
    {18, "serial8", 12, 4, 18, 117},     {19, "set", 68, 4, 19, 118},
    {20, "multiset", 68, 4, 20, 118},    {21, "list", 68, 4, 21, 118},
    {22, "row", 68, 4, 22, 123},         {23, "collection", 68, 4, 23, 118},
    {24, "", 0, 1, 24, -1},              {39, "", 0, 1, 39, -1},
    {40, "variable udt", 10, 0, 40, 121}, {41, "fixed udt", 10, 0, 41, 120},
    {42, "", 0, 1, 42, 117},             {43, "lvarchar", 10, 1, 43, 119},
    {44, "send/receive", 0, 1, 44, 121}, {45, "boolean", 1, 1, 45, 122},
    {46, "import/export", 0, 1, 46, -1}, {47, "import/export binary", 0, 1, 47, -1},
    {48, "", 0, 1, 48, -1},
    {100, nullptr, 11, 1, 0, 100},       {101, nullptr, 2, 2, 1, 101},
    {102, nullptr, 4, 4, 2, 103},        {103, nullptr, 4, 4, 2, 103},
    {104, nullptr, 4, 4, 4, 104},        {105, nullptr, 8, 8, 3, 105},
    {106, nullptr, 0, 1, -1, 106},       {107, nullptr, 22, 2, 5, 107},
    {108, nullptr, 10, 1, 0, 108},       {109, nullptr, 11, 1, 0, 109},
    {110, nullptr, 4, 4, 7, 110},        {111, nullptr, 22, 2, 8, 111},
    {112, nullptr, 24, 2, 10, 112},      {113, nullptr, 64, 4, 11, 113},
    {114, nullptr, 11, 1, 13, 114},      {115, nullptr, 24, 2, 14, 115},
    {116, nullptr, 11, 4, 11, 116},      {117, nullptr, 12, 4, 17, 117},
    {118, nullptr, 0, 1, 23, 118},       {119, nullptr, 10, 1, 43, 119},
    {120, nullptr, 10, 0, 41, 120},      {121, nullptr, 10, 0, 40, 121},
    {122, nullptr, 1, 1, 45, 122},       {123, nullptr, 0, 1, 22, 123},
    {124, nullptr, 10, 1, 43, 124},      {125, nullptr, 0, 1, -1, 125},
    {-1, nullptr, 0, 1, -1, -1},
};

TEST(TypeInfo, OneTable) {
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.code);
    if (r.name) {
      EXPECT_STREQ(rtypname(r.code), r.name);
    }
    EXPECT_EQ(rtypmsize(r.code, 10), r.msize);
    EXPECT_EQ(rtosqltype(r.code), r.tosql);
    EXPECT_EQ(rtoctype(r.code), r.toc);
    // This branch also keeps the rounding formula below from dividing by zero.
    if (r.align == 0) {
      EXPECT_EQ(rtypalign(5, r.code), 0);
    } else {
      for (int off : {0, 1, 5, 7, 8, 13}) {
        // Rounds up to the next multiple: offset 5 with alignment 4 gives 8 / 4 * 4 = 8, and
        // offset 8 stays 8.
        const int want = (off + r.align - 1) / r.align * r.align;
        EXPECT_EQ(rtypalign(off, r.code), want) << "offset " << off;
      }
    }
  }
  // The records the sizes stand for.
  EXPECT_EQ(sizeof(dec_t), 22u);
  EXPECT_EQ(sizeof(dtime_t), 24u);
  EXPECT_EQ(sizeof(dlx_int8_t), 12u);
  EXPECT_EQ(alignof(dec_t), 2u);
  EXPECT_EQ(alignof(dlx_int8_t), 4u);
  // Length rules of the text types.
  EXPECT_EQ(rtypmsize(13, 0x1234), 0x34 + 1);
  // Only the low byte of the length counts: 0x1ff gives 0xff, and one more byte makes 256.
  EXPECT_EQ(rtypmsize(host_varchar, 0x1ff), 0xff + 1);
  EXPECT_EQ(rtypmsize(host_fixchar, 7), 7);
  // Flags make a code fall to the rule for other codes, except for names.
  EXPECT_EQ(rtypmsize(0x100 | 2, 0), 0);
  EXPECT_EQ(rtosqltype(0x100 | 2), -1);
  EXPECT_STREQ(rtypname(0x100 | 2), "integer");
  EXPECT_STREQ(rtypname_xid(17, 0), "int8");
  // The loop stops before 256 because bit 0x100 is a flag that rtypname ignores: 0x102 is still
  // "integer".
  for (int c = 48; c < 256; ++c) {
    ASSERT_NE(rtypname(c), nullptr);
    EXPECT_STREQ(rtypname(c), "") << c;
  }
}

TEST(TypeInfo, Properties) {
  struct Case {
    int type;
    // The whole word is compared, so an extra bit fails too. Type 4 has two bits, 0x200 and the
    // 0x8 it shares with type 3; 0x105 gives the word of type 5, so the flag above the low byte is
    // dropped.
    uint32_t flags;
  } cases[] = {{0, 0x1},   {13, 0x1},   {1, 0x2},    {2, 0x4},    {6, 0x4},   {3, 0x8},
               {4, 0x208}, {8, 0x10},   {7, 0x20},   {5, 0x40},   {10, 0x80}, {14, 0x100},
               {15, 0x400}, {16, 0x400}, {17, 0x800}, {18, 0x800}, {9, 0},     {11, 0},
               {12, 0},    {19, 0},     {40, 0},     {43, 0},     {45, 0},    {0x105, 0x40},
               {49, 0},    {50, 0}};
  for (const auto& c : cases) EXPECT_EQ(sqlrt::typeinfo::props(c.type), c.flags) << c.type;
}

TEST(TypeInfo, NullForms) {
  // Must hold the largest record in kRows, 68 bytes, and suit the strictest alignment there, 8.
  alignas(8) char v[80];
  // The fill is not a null mark for the forms in the table, so risnull must first say 0, and bytes
  // that were not written stay recognizable.
  auto fresh = [&] { std::memset(v, 0x5A, sizeof v); };
  struct Case {
    int code;
    size_t off;     // where the null mark lives
    const char* bytes;  // expected bytes there
    // The length has to be given because the expected bytes contain zeros, where strlen would
    // stop.
    size_t n;
  } cases[] = {
      {host_char, 0, "\0", 1},
      {host_short, 0, "\x00\x80", 2},
      {host_long, 0, "\x00\x00\x00\x80", 4},
      {2, 0, "\x00\x00\x00\x80", 4},
      {host_date, 0, "\x00\x00\x00\x80", 4},
      {host_float, 0, "\xff\xff\xff\xff", 4},
      {host_double, 0, "\xff\xff\xff\xff\xff\xff\xff\xff", 8},
      {5, 0, "\x00\x00\xff\xff\x00\x00", 6},
      {host_money, 0, "\x00\x00\xff\xff\x00\x00", 6},
      {host_datetime, 2, "\x00\x00\xff\xff\x00\x00", 6},
      {host_interval, 2, "\x00\x00\xff\xff\x00\x00", 6},
      {host_int8, 0, "\0\0\0\0\0\0\0\0\0\0", 10},
      {host_boolean, 0, "\xff", 1},
      {host_locator, 32, "\xff\xff\xff\xff", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fresh();
    EXPECT_EQ(risnull(c.code, v), 0);
    EXPECT_EQ(rsetnull(c.code, v), 0);
    // Bytes are compared in memory order, which is little-endian here: 00 80 is the short -32768.
    EXPECT_EQ(std::memcmp(v + c.off, c.bytes, c.n), 0);
    EXPECT_EQ(risnull(c.code, v), 1);
  }
  // The datetime qualifier is left alone.
  fresh();
  rsetnull(host_datetime, v);
  EXPECT_EQ(std::memcmp(v, "\x5a\x5a", 2), 0);
  // Flag bits: the collection flag word and the dlx_var_t flags.
  fresh();
  rsetnull(host_collection, v);
  // The fill 0x5A with bit 0x4 added gives 0x5E; the other bits of the flag word survive.
  EXPECT_EQ(static_cast<unsigned char>(v[32]), 0x5Eu);
  EXPECT_EQ(risnull(host_collection, v), 1);
  // A row is tested through the same flag word, so the mark just set for the collection counts
  // here, although rsetnull itself does not set it for a row.
  EXPECT_EQ(risnull(host_row, v), 1);
  fresh();
  rsetnull(host_row, v);  // left unchanged
  EXPECT_EQ(static_cast<unsigned char>(v[32]), 0x5Au);
  fresh();
  rsetnull(host_varbinary, v);
  EXPECT_EQ(static_cast<unsigned char>(v[0]), 0x5Au | 0x2u);
  EXPECT_EQ(risnull(host_lvarcharptr, v), 1);
  // Never null, no host type, unknown codes: untouched and not null.
  for (int code : {static_cast<int>(host_fixbinary), 106, 125, 300, -5}) {
    fresh();
    rsetnull(code, v);
    char ref[80];
    std::memset(ref, 0x5A, sizeof ref);
    // The whole buffer is compared, so a stray write at any offset fails.
    EXPECT_EQ(std::memcmp(v, ref, sizeof v), 0) << code;
    EXPECT_EQ(risnull(code, v), 0) << code;
  }
  // A decimal made null by the arithmetic is null to risnull.
  dec_t d{};
  d.dec_pos = DECPOSNULL;
  EXPECT_EQ(risnull(host_decimal, reinterpret_cast<char*>(&d)), 1);
}

// rtypcode turns its argument to upper case in place, even when the word is unknown: "blob"
// becomes "BLOB" and gives -1. Callers therefore need writable memory. The whole text must match,
// so "CHAR(10)" is not taken as CHAR.
TEST(TypeInfo, Keywords) {
  struct Case {
    const char* text;
    int code;
    const char* after;
  } cases[] = {{"integer", 2, "INTEGER"}, {"Char", 0, "CHAR"},     {"character", 0, "CHARACTER"},
               {"int", 2, "INT"},         {"null", 9, "NULL"},     {"serial8", 18, "SERIAL8"},
               {"lvarchar", 43, "LVARCHAR"}, {"boolean", 45, "BOOLEAN"}, {"CHAR(10)", -1, "CHAR(10)"},
               {"", -1, ""},              {"blob", -1, "BLOB"},    {"collection", 23, "COLLECTION"}};
  for (const auto& c : cases) {
    char buf[32];
    std::strcpy(buf, c.text);
    EXPECT_EQ(rtypcode(buf), c.code) << c.text;
    EXPECT_STREQ(buf, c.after);
  }
  EXPECT_EQ(rtypcode(nullptr), -1);
}

TEST(TypeInfo, DisplayWidths) {
  struct Case {
    // The meaning of length depends on the type. Decimals hold precision and scale: 0x0a02 is 10
    // digits, a sign and a point, 12. With scale equal to precision a leading zero is added:
    // 0x0202 gives 5, as in "-0.12". Datetimes hold the digit count in the high byte: YEAR TO
    // SECOND has 14 digits and 5 separators, 19, and the interval adds one for a sign.
    int type, length, width;
  } cases[] = {
      {0, 30, 30},        {1, 0, 6},          {2, 0, 11},          {6, 0, 11},
      {3, 0, 14},         {4, 0, 14},         {5, 0x0a02, 12},     {5, 0x05ff, 10},
      {5, 0x0202, 5},     {13, 0x1020, 0x20}, {16, 0x0110, 0x10},  {17, 0, 20},
      {18, 0, 20},        {45, 0, 1},         {9, 5, 0},           {30, 5, 0},
      {42, 5, 0},         {43, 100, 100},     {11, 56, 56},
      {10, (14 << 8) | (0 << 4) | 10, 19},      // YEAR TO SECOND
      {10, (17 << 8) | (0 << 4) | 13, 23},      // YEAR TO FRACTION(3)
      {14, (14 << 8) | (0 << 4) | 10, 20},
      {10, (5 << 8) | (12 << 4) | 15, 5 + 0 + 1},  // FRACTION TO FRACTION(5)
      {0x100 | 2, 0, 11},
  };
  for (const auto& c : cases) EXPECT_EQ(rtypwidth(c.type, c.length), c.width) << c.type;
}

// Widths that depend on the date format and the money settings, computed
// once per process, also when many threads ask first.
TEST(TypeInfo, DateAndMoneyWidths) {
  struct Case {
    const char* dbdate;
    const char* nc_date;
    const char* locale;
    // Worked from the longest output: DMY20 has no separator and a two-digit year, 2 + 2 + 2 = 6.
    // "%d %B %Y" in German needs 9 letters for "September", so 2 + 1 + 9 + 1 + 4 = 17.
    int date_width;
  } cases[] = {{"MDY4/", nullptr, nullptr, 10},
               {"DMY20", nullptr, nullptr, 6},
               {nullptr, nullptr, "de_DE.UTF-8", 10},
               {nullptr, "%d %B %Y", "de_DE.UTF-8", 17},
               {nullptr, "%a %d %b", "C", 10}};
  for (const auto& c : cases) {
    // Each row needs a fresh process, or the widths computed for the first row would answer for
    // the others.
    sqlrt_test::in_child({{"DBDATE", c.dbdate}, {"NC_DATE", c.nc_date}, {"CLIENT_LOCALE", c.locale},
                          {"DBMONEY", "US$."}},
                         [&] {
                           std::vector<std::thread> ts;
                           // Each thread writes only its own element, so no lock is needed; -1
                           // would show a slot that was never filled.
                           std::vector<int> got(8, -1);
                           for (int i = 0; i < 8; ++i)
                             ts.emplace_back([&, i] { got[i] = rtypwidth(SQLT_DATE, 0); });
                           // All threads must be joined before the results are read.
                           for (auto& t : ts) t.join();
                           for (int w : got) EXPECT_EQ(w, c.date_width) << (c.dbdate ? c.dbdate : c.nc_date);
                           // MONEY(10,2): digits, separator, sign, front symbol "US$".
                           EXPECT_EQ(rtypwidth(SQLT_MONEY, 0x0a02), 10 + 1 + 1 + 3);
                           // Scale equals precision here, so the last 1 is the zero before the
                           // separator: "-US$0.12" has 8 characters.
                           EXPECT_EQ(rtypwidth(SQLT_MONEY, 0x0202), 2 + 1 + 1 + 3 + 1);
                         });
  }
}

}  // namespace
