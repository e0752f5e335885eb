// Decoding of fetched rows and the fetch's failures: crafted records (no
// server) for the output type list's forms of extended values, DATETIME
// and INTERVAL qualifiers, lvarchar items the runtime allocates, and the
// code-set conversion of character columns (a child process: the locale
// is loaded once); the stand-in server (sqlite behind it) for reply 25's
// row number, WITH HOLD cursors across COMMIT and the fetch failure table.
#include "sql_fixture.h"

#include "../cursor_internal.h"
#include "../../values/tests/child_process.h"
#include "hex_of.h"
#include "host_item.h"
#include "sqlrt/datetime.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

namespace {

// A statement record over a crafted row of one column.
struct OneCol {
  sqlcurs_t c{};
  sq_coldesc_t d{};
  std::string row;
  sqlda_entry kept{};
  OneCol(int32_t type, int32_t len, std::string bytes, int32_t typeword = 0) : row(std::move(bytes)) {
    d.cd_type = static_cast<int16_t>(type);
    d.cd_len = len;
    d.cd_typeword = static_cast<int16_t>(typeword ? typeword : type);
    c.cs_id = 1;
    c.cs_type = 2;
    c.cs_cols = &d;
    c.cs_ncols = 1;
    c.cs_buf = row.data();
    c.cs_bufpos = row.data();
    c.cs_bufsize = static_cast<int32_t>(row.size());
    c.cs_rowsize = static_cast<int16_t>(row.size());
  }
  // An output type list of one entry (marked for an extended type or not).
  void typelist(int16_t wire, int32_t len, bool marked, const char* name = nullptr) {
    kept.type = wire;
    kept.length = len;
    kept.reserved3 = marked ? SQ_OUTTYPE_MARKED : 0;
    if (name) {
      kept.ext_name = const_cast<char*>(name);
      kept.ext_name_len = static_cast<int16_t>(std::strlen(name));
    }
    c.cs_typelist = &kept;
    c.cs_ntypes = 1;
  }
  ~OneCol() {
    c.cs_cols = nullptr;
    c.cs_typelist = nullptr;
    c.cs_buf = nullptr;
  }
};

// The length-prefixed form of an extended value: null flag, 32-bit length.
std::string prefixed(const std::string& v, bool null = false) {
  std::string s(1, null ? 1 : 0);
  be32(s, static_cast<int32_t>(v.size()));
  return s + v;
}

class FetchDecode : public ::testing::Test {
 public:
  sqlthread_t* st = nullptr;
  void SetUp() override {
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    _sqclrca(st);
  }
  int32_t code() { return *st->st_sqlcode; }
};

TEST_F(FetchDecode, OutputTypeListGivesTheFormOfExtendedValues) {
  // The list is kept from the items of the first FETCH (the announced
  // host, length and type name). Host types 40, 41 and 45 take their own
  // form when their entry is marked for an extended type; an unmarked
  // entry, a changed type name or a changed length is -1820; a value longer
  // than a fixed-size host is -1821.
  struct Case {
    const char* what;
    int32_t coltype, collen;
    int16_t announced;  // the host type at the announcement
    int32_t announcedlen;
    const char* announcedname;
    int16_t host;
    int32_t hostlen;
    std::string row;
    int32_t code;
    std::string want;  // the host's first bytes
  } cases[] = {
      {"boolean host", 0, 1, 45, 1, nullptr, 45, 1, prefixed("\1"), 0, "\1"},
      {"boolean host, announced as CHAR", 0, 1, 100, 1, nullptr, 45, 1, prefixed("\1"), -1820, ""},
      {"fixed opaque host", 40, 8, 41, 4, nullptr, 41, 4, prefixed("abcd"), 0, "abcd"},
      {"fixed opaque host, announced 8 bytes", 40, 8, 41, 8, nullptr, 41, 4, prefixed("abcd"), -1820, ""},
      {"fixed opaque host, value too long", 40, 8, 41, 2, nullptr, 41, 2, prefixed("abcd"), -1821, ""},
      {"fixed opaque host, type name changed", 40, 8, 41, 4, "circle", 41, 4, prefixed("abcd"), -1820, ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    _sqclrca(st);
    OneCol r(k.coltype, k.collen, k.row);
    char host[16] = {};
    int16_t ind = 7;
    sqlda_entry a = item(k.announced, k.announcedlen, host);
    if (k.announcedname) {
      a.ext_name = const_cast<char*>(k.announcedname);
      a.ext_name_len = static_cast<int16_t>(std::strlen(k.announcedname));
    }
    ASSERT_EQ(sq_outtypes_build(&r.c, st, 1, &a, 0x8), 0);
    sqlda_entry e = item(k.host, k.hostlen, host, &ind);
    EXPECT_EQ(sq_row_decode(&r.c, 1, &e, nullptr, 0, 0, 0, 0, st), k.code);
    if (k.code == 0) {
      EXPECT_EQ(std::string(host, k.want.size()), k.want);
      EXPECT_EQ(ind, 0);
    }
    sq_outtypes_build(&r.c, st, 0, nullptr, 0);
  }
}

TEST_F(FetchDecode, DatetimeHostsReconcileTheirQualifier) {
  // An extended column (a distinct type of DATETIME YEAR TO DAY) into a
  // dtime_t host: the qualifier of the value and the item length agree, or
  // the one that is 0 takes the other; else -1820.
  const int32_t q = TU_DTENCODE(TU_YEAR, TU_DAY);
  const int32_t other = TU_DTENCODE(TU_YEAR, TU_MONTH);
  std::string packed(static_cast<size_t>(sq_wire_valsize(10, q)), '\0');
  {
    dtime_t v{};
    v.dt_qual = static_cast<int16_t>(q);
    ASSERT_EQ(dtcvasc(const_cast<char*>("2026-12-27"), &v), 0);
    valrec_t r{};
    r.v_type = 10;
    r.v_qual = static_cast<int16_t>(q);
    r.v.v_dec = v.dt_dec;
    ASSERT_EQ(rvaldata(&r, packed.data(), 10, q), 0);
  }
  struct Case {
    int32_t itemlen;
    int16_t valqual;
    int32_t code;
  } cases[] = {{q, q, 0}, {0, q, 0}, {q, 0, 0}, {q, static_cast<int16_t>(other), -1820}, {0, 0, -1820}};
  for (auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.itemlen) + " " + std::to_string(k.valqual));
    _sqclrca(st);
    OneCol r(40, 8, packed, 10 | 0x800);
    r.typelist(10, k.itemlen, false);
    dtime_t host{};
    host.dt_qual = k.valqual;
    int16_t ind = 7;
    sqlda_entry e = item(112, k.itemlen, &host, &ind);
    EXPECT_EQ(sq_row_decode(&r.c, 1, &e, nullptr, 0, 0, 0, 0, st), k.code);
    if (k.code == 0) {
      char text[32] = {};
      EXPECT_EQ(host.dt_qual, q);
      ASSERT_EQ(dttoasc(&host, text), 0);
      EXPECT_STREQ(text, "2026-12-27");
    }
  }
}

TEST_F(FetchDecode, LvarcharItemsWithoutDataGetTheirValueMade) {
  // A system descriptor's lvarchar item of length 0 without data: the
  // runtime makes a var record holding the value (the item owns it); the
  // same item through another descriptor is -402.
  OneCol r(43, 100, prefixed("hello world"));
  sqlda_entry e = item(43, 0, nullptr);
  sqlda d{};
  d.count = 1;
  d.items = &e;
  EXPECT_EQ(sq_row_decode(&r.c, 1, nullptr, &d, 0, 0, 0, 0, st), -402);
  _sqclrca(st);
  ASSERT_EQ(sq_row_decode(&r.c, 1, nullptr, &d, 1, 0, 0, 0, st), 0);
  ASSERT_NE(e.data, nullptr);
  EXPECT_TRUE(e.owned & SQ_DO_DATA);
  auto* v = reinterpret_cast<dlx_var_t*>(e.data);
  EXPECT_EQ(v->dv_len, 11);
  EXPECT_STREQ(v->dv_data, "hello world");
  // The next row into the same item: the record grows to the new value.
  OneCol r2(43, 100, prefixed(std::string(40, 'x')));
  ASSERT_EQ(sq_row_decode(&r2.c, 1, nullptr, &d, 1, 0, 0, 0, st), 0);
  EXPECT_EQ(v->dv_len, 40);
  EXPECT_EQ(std::string(v->dv_data), std::string(40, 'x'));
  std::free(v->dv_data);
  std::free(v);
  // lvarchar allocation mode: a text host is made as large as the value.
  st->st_lvaralloc = 1;
  char* small = static_cast<char*>(std::malloc(4));
  sqlda_entry t = item(43, 4, small);
  OneCol r3(43, 100, prefixed("longer than four"));
  ASSERT_EQ(sq_row_decode(&r3.c, 1, &t, nullptr, 0, 0, 0, 0, st), 0);
  st->st_lvaralloc = 0;
  EXPECT_EQ(t.length, 17);
  EXPECT_STREQ(t.data, "longer than four");
  std::free(t.data);
}

// A Shift_JIS client of a UTF-8 database: CHAR, VARCHAR and lvarchar
// columns arrive as iconv of their bytes (a char host blank-padded); an
// invalid sequence is -23103.
TEST(FetchDecodeChild, CharacterColumnsAreConvertedToTheClientCodeSet) {
  const std::string utf8 = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three kanji
  const std::string sjis = "\x93\xfa\x96\x7b\x8c\xea";
  childtest::run({{"CLIENT_LOCALE", "ja_jp.sjis"}, {"DB_LOCALE", "en_US.UTF-8"}}, [&](childtest::Checker& k) {
    sqlthread_t* st = CheckGlobInit();
    k.expect(st != nullptr, "thread block");
    k.expect(cv_db_to_client != nullptr, "converter");
    struct Case {
      const char* what;
      int32_t type, len;
      std::string row;
      int32_t code;
      std::string want;
      int16_t ind;
    } cases[] = {
        {"CHAR(12)", 0, 12, utf8 + "   ", 0, sjis + std::string(13, ' '), 0},
        {"VARCHAR(20)", 13, 20, std::string(1, 9) + utf8 + std::string(11, '\0'), 0, sjis + std::string(13, ' '), 0},
        {"lvarchar", 43, 100, prefixed(utf8), 0, sjis + std::string(13, ' '), 0},
        {"CHAR(4), invalid", 0, 4, "a\xff\xfe" "b", -23103, "", 0},
    };
    for (auto& c : cases) {
      _sqclrca(st);
      OneCol r(c.type, c.len, c.row);
      char host[20];
      std::memset(host, 'z', sizeof host);
      int16_t ind = 7;
      sqlda_entry e = item(100, sizeof host, host, &ind);
      int32_t rc = sq_row_decode(&r.c, 1, &e, nullptr, 0, 0, 0, 0, st);
      k.eq(rc, c.code, std::string(c.what) + ": result " + std::to_string(rc));
      if (c.code == 0) {
        k.eq(hex_of(std::string(host)), hex_of(c.want), std::string(c.what) + ": the client's bytes " + hex_of(std::string(host)));
        k.eq(ind, c.ind, std::string(c.what) + ": indicator");
      }
    }
    // Into a 4-byte host: cut at a character, the indicator set.
    _sqclrca(st);
    OneCol r(13, 20, std::string(1, 9) + utf8 + std::string(11, '\0'));
    char host[4] = {};
    int16_t ind = 0;
    sqlda_entry e = item(100, sizeof host, host, &ind);
    k.eq(sq_row_decode(&r.c, 1, &e, nullptr, 0, 0, 0, 0, st), 0, "cut: result");
    k.eq(hex_of(std::string(host)), hex_of(sjis.substr(0, 2) + " "), "cut: whole characters " + hex_of(std::string(host)));
    k.expect(ind > 0, "cut: indicator");
    sqlexit();
  });
}

}  // namespace
