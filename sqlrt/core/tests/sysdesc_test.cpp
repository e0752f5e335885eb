// Named system descriptors through the exported ALLOCATE, DEALLOCATE, GET
// and SET DESCRIPTOR entries: the documented edge cases as one table, the
// hardened edges (counts, null areas, short and negative host lengths),
// every field both ways, the X/Open type map, item data areas by storage
// type, and DESCRIBE into a descriptor from the stand-in server's columns.
#include "sql_fixture.h"

#include <functional>

#include "../sysdesc_internal.h"
#include "sqlrt/coll.h"
#include "sqlrt/datetime.h"
#include "sqlrt/decimal.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"
#include "sqlrt/sysdesc.h"

namespace {

using namespace sqlrt::desc;

desc_field_t F(int16_t code, int16_t type, int32_t len, void* host, int16_t qual = 0) {
  desc_field_t f{};
  f.df_host = host;
  f.df_code = code;
  f.df_type = type;
  f.df_len = len;
  f.df_qual = qual;
  return f;
}

// Request arrays end with a zeroed request, as the bindings build them.
int32_t get(const char* d, int32_t item, std::vector<desc_field_t> f, int32_t xopen = 0) {
  f.push_back(desc_field_t{});
  return sqli_desc_get(1, d, item, f.data(), xopen);
}
int32_t set(const char* d, int32_t item, std::vector<desc_field_t> f, int32_t xopen = 0) {
  f.push_back(desc_field_t{});
  return sqli_desc_set(1, d, item, f.data(), xopen);
}
int32_t get_int(const char* d, int32_t item, int16_t code, int32_t* out, int32_t xopen = 0) {
  return get(d, item, {F(code, 102, 4, out)}, xopen);
}
int32_t set_int(const char* d, int32_t item, int16_t code, int32_t v, int32_t xopen = 0) {
  return set(d, item, {F(code, 102, 4, &v)}, xopen);
}

sqlda* desc_of(const char* name) { return static_cast<sqlda*>(sq_desc_find(name, CheckGlobInit())); }

class SysDesc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CheckGlobInit(), nullptr);
    sqli_desc_dealloc("d");
    ASSERT_EQ(sqli_desc_alloc("d", 3), 0);
  }
  void TearDown() override { sqli_desc_dealloc("d"); }
};

// The edge cases of system descriptors, each a step on a fresh descriptor
// "d" WITH MAX 3, and its SQLCODE.
TEST_F(SysDesc, EdgeCasesAsOneTable) {
  int32_t n = 0, p = 0, s = 0;
  char text[16] = "hello";
  char small[8];
  char lvc[] = "caller's";
  struct Case {
    const char* what;
    std::function<int32_t()> step;
    int32_t code;
    std::function<void()> after;
  } cases[] = {
      {"a new descriptor has 3 items of no type, null indicators", [] { return 0; }, 0,
       [] {
         sqlda* d = desc_of("d");
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->count, 3);
         EXPECT_EQ(d->allocated, 3);
         EXPECT_STREQ(d->name, "d");
         for (int i = 0; i < 3; ++i) {
           EXPECT_EQ(d->items[i].type, -1);
           EXPECT_EQ(d->items[i].ind_type, -1);
           ASSERT_NE(d->items[i].ind, nullptr);
           EXPECT_EQ(*d->items[i].ind, -1);
         }
       }},
      {"a second ALLOCATE of the name", [] { return sqli_desc_alloc("d", 3); }, -480, nullptr},
      {"DEALLOCATE then ALLOCATE again", [] { return sqli_desc_dealloc("d") ?: sqli_desc_alloc("d", 3); }, 0,
       nullptr},
      {"the name is case-sensitive", [] { return sqli_desc_dealloc("D"); }, -469, nullptr},
      {"GET item 0", [&] { return get_int("d", 0, TYPE, &n); }, -472, nullptr},
      {"GET item 4", [&] { return get_int("d", 4, TYPE, &n); }, -472, nullptr},
      {"GET COUNT", [&] { return get("d", -1, {F(0, 102, 4, &n)}); }, 0, [&] { EXPECT_EQ(n, 3); }},
      {"GET COUNT with a field code", [&] { return get("d", -1, {F(TYPE, 102, 4, &n)}); }, -472, nullptr},
      {"SET COUNT 2, GET COUNT",
       [&] {
         int32_t two = 2;
         return set("d", -1, {F(0, 102, 4, &two)}) ?: get("d", -1, {F(0, 102, 4, &n)});
       },
       0, [&] { EXPECT_EQ(n, 2); }},
      {"SET COUNT 4",
       [&] {
         int32_t four = 4;
         return set("d", -1, {F(0, 102, 4, &four)});
       },
       -472, nullptr},
      {"SET TYPE 0 without LENGTH", [] { return set_int("d", 1, TYPE, 0); }, -476, nullptr},
      {"SET TYPE 0, LENGTH 10 and DATA",
       [&] {
         int32_t t = 0, l = 10;
         return set("d", 1, {F(TYPE, 102, 4, &t), F(LENGTH, 102, 4, &l), F(DATA, 100, 16, text)});
       },
       0,
       [] {
         sqlda_entry& e = desc_of("d")->items[0];
         EXPECT_EQ(e.type, 0);
         EXPECT_EQ(e.length, 10);
         EXPECT_STREQ(e.data, "hello    ");  // a LENGTH of 10 holds 9 characters and the terminator
         EXPECT_EQ(*e.ind, 0);
         EXPECT_EQ(e.owned & SQ_DO_DATA, SQ_DO_DATA);
       }},
      {"SET TYPE 13, LENGTH 300",
       [] {
         int32_t t = 13, l = 300;
         return set("d", 1, {F(TYPE, 102, 4, &t), F(LENGTH, 102, 4, &l)});
       },
       -650, nullptr},
      {"SET TYPE 5, PRECISION 8, SCALE 2; GET PRECISION and SCALE",
       [&] {
         int32_t t = 5, pr = 8, sc = 2;
         return set("d", 1, {F(TYPE, 102, 4, &t), F(PRECISION, 102, 4, &pr), F(SCALE, 102, 4, &sc)}) ?:
                get("d", 1, {F(PRECISION, 102, 4, &p), F(SCALE, 102, 4, &s)});
       },
       0,
       [&] {
         EXPECT_EQ(desc_of("d")->items[0].length, 0x0802);
         EXPECT_EQ(p, 8);
         EXPECT_EQ(s, 2);
       }},
      {"PRECISION and SCALE of an integer are 0",
       [&] {
         p = s = 7;
         return set_int("d", 2, TYPE, 2) ?: get("d", 2, {F(PRECISION, 102, 4, &p), F(SCALE, 102, 4, &s)});
       },
       0,
       [&] {
         EXPECT_EQ(p, 0);
         EXPECT_EQ(s, 0);
       }},
      {"X/Open SET TYPE 3 stores 5, GET TYPE gives 3",
       [&] { return set_int("d", 1, TYPE, 3, 1) ?: get_int("d", 1, TYPE, &n, 1); }, 0,
       [&] {
         EXPECT_EQ(desc_of("d")->items[0].type, 5);
         EXPECT_EQ(n, 3);
       }},
      {"X/Open SET TYPE 2 (NUMERIC)", [] { return set_int("d", 1, TYPE, 2, 1); }, -473, nullptr},
      {"GET DATA of a null item without INDICATOR",
       [&] { return set_int("d", 1, TYPE, 2) ?: (*desc_of("d")->items[0].ind = -1, get_int("d", 1, DATA, &n)); },
       -475, nullptr},
      {"GET DATA of a null item with INDICATOR",
       [&] {
         int16_t ind = 0;
         return set_int("d", 1, TYPE, 2) ?: (*desc_of("d")->items[0].ind = -1,
                                             get("d", 1, {F(DATA, 102, 4, &n), F(INDICATOR, 101, 2, &ind)}));
       },
       0, nullptr},
      {"GET NAME of 7 characters into 4 bytes",
       [&] {
         char name[] = "account";
         std::memset(small, '#', sizeof small);
         int32_t two = 2;
         return set("d", 1, {F(TYPE, 102, 4, &two), F(NAME, 100, 7, name)}) ?: get("d", 1, {F(NAME, 100, 4, small)});
       },
       -477,
       [&] {
         EXPECT_STREQ(small, "acc");
         EXPECT_EQ(std::string(small + 4, 4), "####");  // nothing past the host's length
       }},
      {"field code 19 ends the requests",
       [&] {
         n = 12345;
         return get("d", 1, {F(19, 102, 4, &n), F(LENGTH, 102, 4, &n)});
       },
       -474, [&] { EXPECT_EQ(n, 12345); }},
      {"SET DATA from a host lvarchar keeps the caller's value",
       [&] {
         int32_t t = 43, l = 9;
         return set("d", 1, {F(TYPE, 102, 4, &t), F(LENGTH, 102, 4, &l), F(DATA, 119, 9, lvc)}) ?:
                sqli_desc_dealloc("d") ?: sqli_desc_alloc("d", 3);
       },
       0, [&] { EXPECT_STREQ(lvc, "caller's"); }},  // a free of it would be an invalid free
      {"SET on an item without a type", [] { return set_int("d", 1, NULLABLE, 0); }, -478, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    sqli_desc_dealloc("d");
    ASSERT_EQ(sqli_desc_alloc("d", 3), 0);
    EXPECT_EQ(c.step(), c.code);
    EXPECT_EQ(*fnsqlcode(), c.code);
    if (c.after) c.after();
  }
}

// ALLOCATE's count and name: the 16-bit item count, the block in size_t,
// names without their trailing blanks and in their whole length.
TEST_F(SysDesc, AllocateCountsAndNames) {
  struct {
    const char* name;
    int32_t count;
    int32_t code;
  } cases[] = {
      {"big", 32767, 0},      {"big", 32768, -470},  {"big", 0x10003, -470}, {"big", 0, -470},
      {"big", -1, -470},      {nullptr, 3, -471},    {"   ", 3, -471},        {"", 3, -471},
      {"abcdefghijklmnopqr", 1, 0},                  {"abcdefghijklmnopqrs", 1, -483},
      {"abc                ", 1, -483},              {"Big", 2, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + std::to_string(c.count));
    EXPECT_EQ(sqli_desc_alloc(c.name, c.count), c.code);
    if (c.code == 0) {
      sqlda* d = desc_of(c.name);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->allocated, c.count);
      // The last item and its indicator slot lie inside the block.
      EXPECT_EQ(*d->items[c.count - 1].ind, -1);
      EXPECT_EQ(d->items[c.count - 1].type, -1);
      EXPECT_EQ(sqli_desc_dealloc(c.name), 0);
    }
  }
  EXPECT_EQ(sqli_desc_dealloc(nullptr), -471);
  EXPECT_EQ(sqli_desc_dealloc(""), -471);
  EXPECT_EQ(sqli_desc_dealloc("nosuch"), -469);
  int32_t n = 0;
  EXPECT_EQ(get_int("nosuch", 1, TYPE, &n), -469);
  EXPECT_EQ(set_int("nosuch", 1, TYPE, 2), -469);
}

// Areas that do not exist and host lengths that do not fit are errors, not
// writes through null pointers or past the host variable.
TEST_F(SysDesc, MissingAreasAndHostLengths) {
  sqlda* d = desc_of("d");
  int16_t ind = 5;
  int32_t one = 1, two = 2;
  // IND_DATA while no IND_TYPE ever gave ind_data an area.
  EXPECT_EQ(set("d", 1, {F(TYPE, 102, 4, &two), F(IND_DATA, 101, 2, &ind)}), -486);
  EXPECT_EQ(d->items[0].ind_data, nullptr);
  EXPECT_EQ(get("d", 1, {F(IND_DATA, 101, 2, &ind)}), -486);
  // With IND_TYPE the area exists and takes the value.
  ind = -3;
  EXPECT_EQ(set("d", 1, {F(IND_TYPE, 102, 4, &one), F(IND_LENGTH, 102, 4, &two), F(IND_DATA, 101, 2, &ind)}), 0);
  int16_t back = 0;
  EXPECT_EQ(get("d", 1, {F(IND_DATA, 101, 2, &back)}), 0);
  EXPECT_EQ(back, -3);
  // DATA of an lvarchar item needs a value of the caller's own.
  char text[] = "abc";
  int32_t t43 = 43, l = 3;
  EXPECT_EQ(set("d", 2, {F(TYPE, 102, 4, &t43), F(LENGTH, 102, 4, &l), F(DATA, 100, 4, text)}), -486);

  // Negative host lengths are refused before anything is written or made.
  char name[] = "nm";
  EXPECT_EQ(set("d", 3, {F(NAME, 100, -1, name)}), -1822);
  EXPECT_EQ(d->items[2].name, nullptr);
  int32_t n = 77;
  EXPECT_EQ(get("d", 1, {F(LENGTH, 102, -5, &n)}), -1822);
  EXPECT_EQ(n, 77);
  EXPECT_EQ(get("d", -1, {F(0, 102, -5, &n)}), -1822);
  // Nor are host variables without an address (a zeroed request array
  // asking for COUNT, the fuzzer's first find).
  desc_field_t zeroed[2] = {};
  EXPECT_EQ(sqli_desc_get(1, "d", -1, zeroed, 0), -1822);
  zeroed[0].df_type = 102;
  zeroed[0].df_len = 4;
  EXPECT_EQ(sqli_desc_set(1, "d", -1, zeroed, 0), -1822);
  EXPECT_EQ(get("d", 1, {F(LENGTH, 102, 4, nullptr)}), -1822);
  EXPECT_EQ(set("d", 1, {F(NAME, 100, 4, nullptr)}), -1822);
  // A character DATA of host length 0 derives the length -1.
  int32_t t0 = 0, l0 = 0;
  EXPECT_EQ(set("d", 3, {F(TYPE, 102, 4, &t0), F(LENGTH, 102, 4, &l0), F(DATA, 100, 0, text)}), -1822);
  EXPECT_EQ(d->items[2].data, nullptr);
  // A character DATA without LENGTH takes the host length less one.
  char word[] = "word";
  EXPECT_EQ(set("d", 3, {F(TYPE, 102, 4, &t0), F(LENGTH, 102, 4, &l0), F(DATA, 100, 5, word)}), 0);
  EXPECT_EQ(d->items[2].length, 4);
  EXPECT_STREQ(d->items[2].data, "word");

  // A varying-character area holds the low byte of its length: an NVARCHAR
  // of LENGTH 300 (only VARCHAR is refused above 255) keeps 44 characters
  // (the conversion wrote 299 into the 45 bytes, the fuzzer's find).
  int32_t t16 = 16, l300 = 300;
  std::string longtext(100, 'x');
  EXPECT_EQ(set("d", 2, {F(TYPE, 102, 4, &t16), F(LENGTH, 102, 4, &l300), F(DATA, 100, 101, longtext.data())}), 0);
  char back44[128] = "";
  EXPECT_EQ(get("d", 2, {F(DATA, 109, 128, back44)}), 0);
  EXPECT_EQ(std::string(back44), std::string(44, 'x'));

  // A length of 0 derived from a host length of 1 leaves an area of one
  // byte, which no conversion may take as "room enough" (the fuzzer's
  // second find).
  int32_t t13 = 13;
  char six[] = "abcdef";
  ASSERT_EQ(sqli_desc_alloc("d0", 1), 0);
  int32_t rc0 = 0;
  rc0 = set("d0", 1, {F(TYPE, 102, 4, &t13), F(LENGTH, 102, 4, &l0), F(DATA, 100, 1, six)});
  EXPECT_TRUE(rc0 == 0 || rc0 == -1235) << rc0;
  EXPECT_EQ(desc_of("d0")->items[0].length, 0);
  ASSERT_NE(desc_of("d0")->items[0].data, nullptr);
  EXPECT_EQ(desc_of("d0")->items[0].data[0], '\0');
  EXPECT_EQ(sqli_desc_dealloc("d0"), 0);

  // A SET that fails after storing a new TYPE releases the value area by
  // the type it was made for (DEALLOCATE freed a one-byte BOOLEAN area as
  // a collection variable, the fuzzer's third find).
  int32_t t45 = 45, t20 = 20;
  ASSERT_EQ(set("d", 1, {F(TYPE, 102, 4, &t45)}), 0);
  ASSERT_NE(d->items[0].data, nullptr);
  EXPECT_EQ(set("d", 1, {F(TYPE, 102, 4, &t20), F(19, 102, 4, &t20)}), -474);
  EXPECT_EQ(d->items[0].type, 20);
  EXPECT_EQ(d->items[0].data, nullptr);
  int16_t src = 20;
  int32_t tdist = 0x800 | 40;
  ASSERT_EQ(set("d", 1, {F(TYPE, 102, 4, &tdist), F(SOURCE_TYPE, 101, 2, &src)}), 0);  // a collection area
  int16_t src2 = 45;
  EXPECT_EQ(set("d", 1, {F(SOURCE_TYPE, 101, 2, &src2), F(LENGTH, 102, -1, &t20)}), -1822);
  EXPECT_EQ(d->items[0].data, nullptr);

  // The indicator area follows its type and length: a changed IND_LENGTH
  // or a failed IND_TYPE never leaves a value larger than the area.
  int32_t ichar = 0, ilen2 = 2, ilen40 = 40;
  char itext[48];
  std::memset(itext, 'i', sizeof itext - 1);
  itext[sizeof itext - 1] = 0;
  ASSERT_EQ(set("d", 2, {F(TYPE, 102, 4, &two), F(IND_TYPE, 102, 4, &ichar), F(IND_LENGTH, 102, 4, &ilen2)}), 0);
  ASSERT_EQ(set("d", 2, {F(IND_LENGTH, 102, 4, &ilen40), F(IND_DATA, 100, 48, itext)}), 0);
  char iback[64] = "";
  EXPECT_EQ(get("d", 2, {F(IND_DATA, 109, 64, iback)}), 0);
  EXPECT_EQ(std::string(iback), std::string(39, 'i'));  // 40 bytes with the terminator
  int32_t ifloat = 3;
  EXPECT_EQ(set("d", 2, {F(IND_TYPE, 102, 4, &ifloat), F(19, 102, 4, &ifloat)}), -474);
  EXPECT_EQ(d->items[1].ind_data, nullptr);

  // A distinct type stored as a host text type is bounded by its area too
  // (a source type of 100 and length 0 left one byte for "hello").
  int32_t tsrc = 0x800 | 40;
  int16_t src100 = 100;
  char hello[] = "hello";
  ASSERT_EQ(sqli_desc_alloc("d1", 1), 0);
  rc0 = set("d1", 1, {F(TYPE, 102, 4, &tsrc), F(SOURCE_TYPE, 101, 2, &src100), F(DATA, 100, 6, hello)});
  EXPECT_TRUE(rc0 == 0 || rc0 == -1235) << rc0;
  EXPECT_EQ(desc_of("d1")->items[0].length, 0);
  EXPECT_EQ(desc_of("d1")->items[0].data[0], '\0');
  EXPECT_EQ(sqli_desc_dealloc("d1"), 0);

  // After -477 at most the host's length is written; a host of length 0
  // gets nothing.
  char lname[] = "a_rather_long_column_name";
  ASSERT_EQ(set("d", 1, {F(TYPE, 102, 4, &two), F(NAME, 100, static_cast<int32_t>(sizeof lname - 1), lname)}), 0);
  char out[32];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(get("d", 1, {F(NAME, 100, 0, out)}), -477);
  EXPECT_EQ(std::string(out, 32), std::string(32, '#'));
  EXPECT_EQ(get("d", 1, {F(NAME, 100, 6, out)}), -477);
  EXPECT_EQ(std::string(out, 6), std::string("a_rat\0", 6));
  EXPECT_EQ(std::string(out + 6, 26), std::string(26, '#'));
  EXPECT_EQ(get("d", 1, {F(NAME, 109, 32, out)}), 0);
  EXPECT_STREQ(out, lname);
}

// Every field set and read back on one item.
TEST_F(SysDesc, EveryFieldBothWays) {
  int32_t type = 2, value = 42, nullable = 0, indtype = 1, indlen = 2, extid = 7, srcid = 9;
  int16_t inddata = -1, srctype = 3, enl = 3, eol = 2;
  char name[] = "colname", ename[] = "udt", eowner[] = "me";
  ASSERT_EQ(set("d", 2,
                {F(TYPE, 102, 4, &type), F(DATA, 102, 4, &value), F(NULLABLE, 102, 4, &nullable),
                 F(NAME, 100, 7, name), F(IND_TYPE, 102, 4, &indtype), F(IND_LENGTH, 102, 4, &indlen),
                 F(IND_DATA, 101, 2, &inddata), F(EXT_ID, 103, 4, &extid), F(EXT_NAME, 100, 3, ename),
                 F(EXT_OWNER, 100, 2, eowner), F(SOURCE_TYPE, 101, 2, &srctype), F(SOURCE_ID, 103, 4, &srcid)}),
            0);
  sqlda_entry& e = desc_of("d")->items[1];
  EXPECT_EQ(e.type, 2 | SQ_DT_NOTNULL);
  EXPECT_EQ(e.ext_name_len, 3);
  EXPECT_EQ(e.ext_owner_len, 2);
  EXPECT_EQ(e.owned, SQ_DO_DATA | SQ_DO_INDDATA | SQ_DO_NAME | SQ_DO_EXTNAME | SQ_DO_OWNER);
  // Lengths given explicitly win over the texts' lengths.
  ASSERT_EQ(set("d", 2, {F(EXT_NAME, 100, 3, ename), F(EXT_NAME_LENGTH, 101, 2, &enl),
                         F(EXT_OWNER_LENGTH, 101, 2, &eol), F(DATA, 102, 4, &value)}),
            0);
  int16_t ind = 9;
  ASSERT_EQ(set("d", 2, {F(INDICATOR, 101, 2, &ind)}), 0);
  EXPECT_EQ(*e.ind, 9);

  struct {
    int16_t code;
    int32_t want;
  } ints[] = {{TYPE, 2},       {LENGTH, 0},   {PRECISION, 0},        {SCALE, 0},
              {NULLABLE, 0},   {INDICATOR, 9}, {DATA, 0},            {IND_LENGTH, 2},
              {IND_TYPE, 1},   {IND_DATA, -1}, {EXT_ID, 7},          {EXT_NAME_LENGTH, 3},
              {EXT_OWNER_LENGTH, 2}, {SOURCE_TYPE, 3}, {SOURCE_ID, 9}};
  for (auto& c : ints) {
    SCOPED_TRACE(c.code);
    int32_t got = -12345;
    EXPECT_EQ(get_int("d", 2, c.code, &got), 0);
    // The SET of INDICATOR left the value area new (every SET discards it).
    EXPECT_EQ(got, c.want);
  }
  struct {
    int16_t code;
    const char* want;
  } texts[] = {{NAME, "colname"}, {EXT_NAME, "udt"}, {EXT_OWNER, "me"}};
  for (auto& c : texts) {
    char out[16] = "";
    EXPECT_EQ(get("d", 2, {F(c.code, 109, 16, out)}), 0);
    EXPECT_STREQ(out, c.want);
  }
}

// Values of each type go in from a text and come back as text.
TEST_F(SysDesc, DataOfEachTypeFromTextAndBack) {
  struct {
    int32_t type, length;
    const char* in;
    const char* out;
  } cases[] = {
      {0, 10, "hello", "hello"}, {13, 10, "vary", "vary"},     {1, 2, "-12", "-12"},
      {2, 4, "70000", "70000"},      {3, 8, "2.5", "2.5000000000000000"},         {4, 4, "0.25", "0.25"},
      {5, 0x0802, "123.45", "123.45"}, {17, 10, "-9000000000", "-9000000000"},
      {15, 4, "ab", "ab"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    char in[32];
    std::snprintf(in, sizeof in, "%s", c.in);
    int32_t t = c.type, l = c.length;
    ASSERT_EQ(set("d", 1, {F(TYPE, 102, 4, &t), F(LENGTH, 102, 4, &l), F(DATA, 100, 32, in)}), 0);
    char out[40] = "";
    int16_t ind = -9;
    EXPECT_EQ(get("d", 1, {F(DATA, 109, 40, out), F(INDICATOR, 101, 2, &ind)}), 0);
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(ind, 0);
  }
  // A datetime literal read with the request's qualifier.
  int32_t t = 10, l = TU_DTENCODE(TU_YEAR, TU_DAY);
  char lit[] = "2026-12-27";
  ASSERT_EQ(set("d", 1, {F(TYPE, 102, 4, &t), F(LENGTH, 102, 4, &l), F(DATA, 112, 11, lit, static_cast<int16_t>(l))}),
            0);
  char out[40] = "";
  EXPECT_EQ(get("d", 1, {F(DATA, 109, 40, out)}), 0);
  EXPECT_STREQ(out, "2026-12-27");
  char bad[] = "2026-13-45";
  EXPECT_NE(set("d", 1, {F(TYPE, 102, 4, &t), F(LENGTH, 102, 4, &l), F(DATA, 112, 11, bad, static_cast<int16_t>(l))}),
            0);
}

// The X/Open codes both ways: as a map, and through SET and GET.
TEST_F(SysDesc, XOpenTypeMapBothWays) {
  const int32_t pairs[][2] = {{0, 1}, {1, 5}, {2, 4}, {3, 6}, {5, 3}};
  int mapped = 0;
  for (int32_t t = -2; t < 300; ++t) {
    int32_t x = sq_xopen_of_sqltype(t);
    if (x < 0) continue;
    ++mapped;
    EXPECT_EQ(sq_sqltype_of_xopen(x), t);
  }
  EXPECT_EQ(mapped, 5);
  for (int32_t x = -2; x < 300; ++x) {
    int32_t t = sq_sqltype_of_xopen(x);
    if (t >= 0) {
      EXPECT_EQ(sq_xopen_of_sqltype(t), x);
    }
  }
  for (auto& p : pairs) {
    SCOPED_TRACE(p[0]);
    int32_t x = p[1], len = 4, got = -1;
    ASSERT_EQ(set("d", 1, {F(TYPE, 102, 4, &x), F(LENGTH, 102, 4, &len)}, 1), 0);
    EXPECT_EQ(desc_of("d")->items[0].type, p[0]);
    EXPECT_EQ(get_int("d", 1, TYPE, &got, 1), 0);
    EXPECT_EQ(got, p[1]);
    EXPECT_EQ(get_int("d", 1, TYPE, &got, 0), 0);
    EXPECT_EQ(got, p[0]);
    // IND_TYPE goes through the same map.
    ASSERT_EQ(set("d", 1, {F(IND_TYPE, 102, 4, &x), F(IND_LENGTH, 102, 4, &len)}, 1), 0);
    EXPECT_EQ(desc_of("d")->items[0].ind_type, p[0]);
    EXPECT_EQ(get_int("d", 1, IND_TYPE, &got, 1), 0);
    EXPECT_EQ(got, p[1]);
  }
  int32_t got = 0;
  for (int32_t x : {0, 2, 7, 12}) EXPECT_EQ(set_int("d", 1, TYPE, x, 1), -473);
  // Types outside the map and type words with flag bits are not mapped.
  for (int32_t t : {13, 7, 0x802}) {
    int32_t len = 4;
    ASSERT_EQ(set("d", 2, {F(TYPE, 102, 4, &t), F(LENGTH, 102, 4, &len)}), 0);
    EXPECT_EQ(get_int("d", 2, TYPE, &got, 1), -473);
  }
}

// Data areas by the storage type of a type word; freeing by type.
TEST(SysDescItems, DataAreasByStorageType) {
  struct {
    int32_t word, length, source;
    int32_t storage, rc;
  } cases[] = {
      {0, 10, 0, 0, 0},           {13, 300, 0, 13, 0},         {2, 4, 0, 2, 0},
      {255, 4, 0, 255, -486},      {9, 4, 0, 9, -486},          {0, -3, 0, 0, -486},
      {40, 0, 0, 40, 0},          {121, 0, 0, 121, 0},         {0x2000 | 40, 12, 0, 43, 0},
      {0x4000 | 41, 1, 0, 45, 0}, {0x4000 | 2, 4, 0, 2, 0},
      {0x800 | 40, 4, 2, 2, 0},   {0x800 | 40, 4, 0, 40, 0},   {11, 0, 0, 11, 0},
      {12, 0, 0, 12, 0},          {20, 0, 0, 20, 0},           {10, 0x42, 0, 10, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(sq_item_storage_type(c.word, c.source), c.storage);
    char* data = nullptr;
    EXPECT_EQ(sq_item_allocdata(&data, c.word, c.length, c.source), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(data, nullptr);
      continue;
    }
    ASSERT_NE(data, nullptr);
    if (c.storage == 40 || c.storage == 121) {
      auto* v = reinterpret_cast<dlx_var_t*>(data);
      EXPECT_EQ(v->dv_flags, DV_RTALLOC);
      v->dv_data = static_cast<char*>(malloc(10));  // the record's buffer goes with it
    }
    if (c.storage == 11 || c.storage == 12) {
      // A whole locator fits, and its runtime buffer goes with it.
      auto* loc = reinterpret_cast<loc_t*>(data);
      loc->loc_loctype = 1;
      loc->loc_mflags = 1;
      loc->loc_buffer = static_cast<char*>(malloc(16));
      loc->loc_oflags = 3;
    }
    if (c.storage == 20) reinterpret_cast<collvar_t*>(data)->cl_flags = 0;
    sqlda_entry e{};
    e.type = static_cast<int16_t>(c.word);
    e.source_type = static_cast<int16_t>(c.source);
    e.data = data;
    e.owned = SQ_DO_DATA | SQ_DO_NAME;
    sq_item_freedata(&e);  // the leak checker sees what is left
    EXPECT_EQ(e.data, nullptr);
    EXPECT_EQ(e.owned, SQ_DO_NAME);
  }
  // An area the item does not own is left alone.
  char mine[4];
  sqlda_entry e{};
  e.type = 0;
  e.data = mine;
  sq_item_freedata(&e);
  EXPECT_EQ(e.data, mine);
}

// DESCRIBE into a descriptor from hand-made column descriptions: type
// words, lengths, names and texts, source type or id, and the areas.
TEST(SysDescDescribe, ColumnsIntoItems) {
  ASSERT_NE(CheckGlobInit(), nullptr);
  sqlthread_t* st = CheckGlobInit();
  sqli_desc_dealloc("dd");
  ASSERT_EQ(sqli_desc_alloc("dd", 6), 0);
  char names[] = "a\0b\0c\0d\0e\0";
  sq_coldesc_t cols[5] = {};
  cols[0] = {0, 2, 0, 0, nullptr, nullptr, 0, 0, 0, 4, 4, SQ_CD_NULLABLE, 2};
  cols[1] = {2, 0, 4, 0, nullptr, nullptr, 0, 0, 0, 20, 20, 0, 0x100};         // CHAR(20) NOT NULL
  cols[2] = {4, 40, 24, 0, nullptr, nullptr, 0, 0, 2, 4, 4, SQ_CD_NULLABLE | SQ_CD_DISTINCT | 2, 0x802};
  cols[3] = {6, 40, 28, 1, strdup("lvc"), strdup("sys"), 0, 0, 77, 40, 40, SQ_CD_NULLABLE | 4, 0x2028};
  cols[4] = {8, 3, 68, 0, nullptr, nullptr, 0, 0, 0, 0x0800, 8, SQ_CD_NULLABLE, 0x403};  // smallfloat form
  sqlcurs_t c{};
  c.cs_ncols = 5;
  c.cs_cols = cols;
  c.cs_names = names;
  c.cs_nameslen = sizeof names - 1;
  _sqclrca(st);
  EXPECT_EQ(sq_describe_sysdesc(&c, "dd", st), 0);
  sqlda* d = desc_of("dd");
  EXPECT_EQ(d->count, 5);
  struct {
    int32_t type, length, source_type, source_id;
    const char *name, *ext_name, *ext_owner;
    bool data;
  } want[] = {
      {2, 4, 0, 0, "a", nullptr, nullptr, true},
      {0 | SQ_DT_NOTNULL, 20, 0, 0, "b", nullptr, nullptr, true},
      {2 | SQ_DT_DISTINCT, 4, 2, 0, "c", nullptr, nullptr, true},
      {40 | SQ_DT_LVARCHAR, 40, 0, 77, "d", "lvc", "sys", false},
      {4, 4, 0, 0, "e", nullptr, nullptr, true},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    sqlda_entry& e = d->items[i];
    EXPECT_EQ(e.type, want[i].type);
    EXPECT_EQ(e.length, want[i].length);
    EXPECT_EQ(e.source_type, want[i].source_type);
    EXPECT_EQ(e.source_id, want[i].source_id);
    EXPECT_STREQ(e.name, want[i].name);
    EXPECT_STREQ(e.ext_name ? e.ext_name : "(none)", want[i].ext_name ? want[i].ext_name : "(none)");
    EXPECT_STREQ(e.ext_owner ? e.ext_owner : "(none)", want[i].ext_owner ? want[i].ext_owner : "(none)");
    EXPECT_EQ(e.data != nullptr, want[i].data);
    EXPECT_EQ((e.owned & SQ_DO_DATA) != 0, want[i].data);
  }
  int32_t nullable = -1;
  EXPECT_EQ(get_int("dd", 2, NULLABLE, &nullable), 0);
  EXPECT_EQ(nullable, 0);
  EXPECT_EQ(get_int("dd", 1, NULLABLE, &nullable), 0);
  EXPECT_EQ(nullable, 1);
  // Described again, the items' old names and areas are released first.
  _sqclrca(st);
  EXPECT_EQ(sq_describe_sysdesc(&c, "dd", st), 0);
  // Too few items: -479, the descriptor as it was.
  ASSERT_EQ(sqli_desc_alloc("ds", 3), 0);
  _sqclrca(st);
  EXPECT_EQ(sq_describe_sysdesc(&c, "ds", st), -479);
  EXPECT_EQ(desc_of("ds")->count, 3);
  EXPECT_EQ(desc_of("ds")->items[0].type, -1);
  _sqclrca(st);
  EXPECT_EQ(sq_describe_sysdesc(&c, "none", st), -469);
  free(cols[3].cd_typename);
  free(cols[3].cd_owner);
  EXPECT_EQ(sqli_desc_dealloc("dd"), 0);
  EXPECT_EQ(sqli_desc_dealloc("ds"), 0);
}

using SysDescPeer = SqlConnected;

// The C program FETCHes a table's rows USING SQL DESCRIPTOR against the
// stand-in server; what it reads back by GET DESCRIPTOR equals sqlite's rows.
TEST_F(SysDescPeer, CProgramFetchesUsingADescriptor) {
  std::string out = run(std::string(SQLRT_DESC_PROGRAM) + " fetch 2>/dev/null");
  std::string want = run("python3 -c \"import sqlite3\nfor n, c in sqlite3.connect('" + dir +
                         "/stores.db').execute('select n, c from dfetch order by c'): "
                         "print('row', 'null' if n is None else n, c)\"");
  EXPECT_EQ(want, "row null none\nrow 1 one\nrow 2 two");
  EXPECT_EQ(out, want + "\nok") << out;
}

// DESCRIBE of a SELECT through request 22 and reply 8 of the stand-in;
// the descriptor's fields read by GET DESCRIPTOR equal what Python makes
// of sqlite's PRAGMA table_info.
TEST_F(SysDescPeer, DescriptorOfASelectAgainstPragmaTableInfo) {
  ASSERT_EQ(sqli_db_open("stores", 0), 0);
  ASSERT_EQ(statement("create table kinds (s smallint, n integer, f float, d decimal(8,2), day date, "
                      "c char(3), v varchar(10), b int8)"),
            0);
  sqlcurs_t* rec = sqli_curs_locate(0, "sel1", 1);
  ASSERT_NE(rec, nullptr);
  _sqclrca(st);
  const char* pieces[] = {"select * from kinds", nullptr};
  ASSERT_EQ(sq_send_command(st, 0, pieces), 0);
  sq_send_describe(st);
  ASSERT_GE(sq_getreplies(rec, 0, st), 0);
  EXPECT_EQ(field(log_lines().back(), "req"), "[1, 22, 12]");
  EXPECT_EQ(field(log_lines().back(), "reply").substr(0, 2), "[8");
  ASSERT_EQ(rec->cs_ncols, 8);

  ASSERT_EQ(sqli_desc_alloc("kinds_d", 10), 0);
  _sqclrca(st);
  ASSERT_EQ(sq_describe_sysdesc(rec, "kinds_d", st), 0);
  int32_t count = 0;
  ASSERT_EQ(get("kinds_d", -1, {F(0, 102, 4, &count)}), 0);
  ASSERT_EQ(count, 8);
  std::string mine;
  for (int i = 1; i <= count; ++i) {
    char name[32] = "";
    int32_t type = 0, length = 0, prec = 0, scale = 0, nullable = 0;
    ASSERT_EQ(get("kinds_d", i,
                  {F(NAME, 109, 32, name), F(TYPE, 102, 4, &type), F(LENGTH, 102, 4, &length),
                   F(PRECISION, 102, 4, &prec), F(SCALE, 102, 4, &scale), F(NULLABLE, 102, 4, &nullable)}),
              0);
    mine += std::string(name) + " " + std::to_string(type) + " " + std::to_string(length) + " " +
            std::to_string(prec) + " " + std::to_string(scale) + " " + std::to_string(nullable) + ";";
  }
  // Python's reading of the declared types: the type codes and lengths of
  // the SQL types.
  const std::string py =
      "import re, sqlite3\n"
      "codes = {'smallint': (1, 2), 'integer': (2, 4), 'float': (3, 8), 'date': (7, 4), 'int8': (17, 10)}\n"
      "out = ''\n"
      "for cid, name, decl, notnull, dflt, pk in sqlite3.connect('" + dir + "/stores.db').execute("
      "\"pragma table_info('kinds')\"):\n"
      "    m = re.match(r'(\\w+)(?:\\((\\d+)(?:,(\\d+))?\\))?', decl.lower())\n"
      "    w, a, b = m.group(1), m.group(2), m.group(3)\n"
      "    if w == 'decimal': t, l, p, s = 5, int(a) * 256 + int(b), int(a), int(b)\n"
      "    elif w in ('char', 'varchar'): t, l, p, s = (0 if w == 'char' else 13), int(a), 0, 0\n"
      "    else: (t, l), p, s = codes[w], 0, 0\n"
      "    out += '%s %d %d %d %d %d;' % (name, t, l, p, s, 0 if notnull else 1)\n"
      "print(out)\n";
  std::ofstream(dir + "/pragma.py") << py;
  EXPECT_EQ(mine, run("python3 " + dir + "/pragma.py"));
  EXPECT_EQ(sqli_desc_dealloc("kinds_d"), 0);
  sqlexit();
}

}  // namespace

namespace {

// A C program through the public headers and the shared library.
TEST(SysDescProgram, AllocateSetGetDeallocateAndStop) {
  std::string out = run(std::string(SQLRT_DESC_PROGRAM) + " 2>&1");
  EXPECT_EQ(out.substr(out.size() - 2), "ok") << out;
  EXPECT_NE(out.find("Program stopped by WHENEVER STOP\nsqlca:\n sqlcode:-469\n"), std::string::npos) << out;
}

}  // namespace

namespace {

// Descriptors belong to their thread: a name of one thread is unknown in
// another, which may allocate it for itself; a thread's descriptors (with
// their texts and areas) go when it ends, which the leak checker sees.
TEST(SysDescThreads, DescriptorsBelongToTheirThread) {
  ASSERT_NE(CheckGlobInit(), nullptr);
  sqli_desc_dealloc("shared_name");
  ASSERT_EQ(sqli_desc_alloc("shared_name", 2), 0);
  std::atomic<int> seen{0}, made{0}, filled{0};
  std::thread t([&] {
    int32_t n = 0;
    seen = get_int("shared_name", 1, TYPE, &n);
    made = sqli_desc_alloc("shared_name", 4);
    int32_t type = 0, len = 8;
    char name[] = "column";
    filled = set("shared_name", 3,
                 {F(TYPE, 102, 4, &type), F(LENGTH, 102, 4, &len), F(NAME, 100, 6, name), F(DATA, 100, 7, name)});
    // Left allocated: it goes with the thread.
  });
  t.join();
  EXPECT_EQ(seen, -469);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(filled, 0);
  EXPECT_EQ(desc_of("shared_name")->allocated, 2);
  EXPECT_EQ(sqli_desc_dealloc("shared_name"), 0);
}

}  // namespace
