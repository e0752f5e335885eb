// Decoding of fetched rows and the fetch's failures: crafted records (no
// server) for the output type list's forms of extended values, DATETIME
// and INTERVAL qualifiers, lvarchar items the runtime allocates, and the
// code-set conversion of character columns (a child process: the locale
// is loaded once); the stand-in server (sqlite behind it) for reply 25's
// row number, WITH HOLD cursors across COMMIT and the fetch failure table.
#include "fetch_fixture.h"

#include <functional>

#include "../cursor_internal.h"
#include "../../values/tests/child_process.h"
#include "hex_of.h"
#include "host_item.h"
#include "thread_fixture.h"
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

class FetchDecode : public ThreadTest {};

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

namespace {

// Table t of the stand-in: 100 rows (i 1..100, c null in row 1, b a BYTE
// null in odd rows).
const char* kTableT =
    "import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); "
    "d.execute('create table t (i integer, c char(10), b byte)')\n"
    "for i in range(1,101):\n"
    "  d.execute('insert into t values (?,?,?)',(i,None if i==1 else 'row %d'%i,None if i%2 else bytes([i])))\n"
    "d.commit()";

class FetchPeer : public FetchFixture {
 public:
  FetchPeer() { script = kTableT; }
};

TEST_F(FetchPeer, FailuresOfTheFetch) {
  ASSERT_NO_FATAL_FAILURE(begin());
  int32_t i = 0;
  int16_t ind = 0;
  char text[11] = {};
  char empty[4] = {};
  struct Case {
    const char* what;
    std::function<int32_t()> run;
    int32_t code;
  } cases[] = {
      {"no more rows",
       [&] {
         sqlcurs_t* c = declare("f1", "select i from t where i <= 1");
         fetch(c, {item(102, 4, &i)});
         return fetch(c, {item(102, 4, &i)});
       },
       100},
      {"a cursor that is not open",
       [&] { return fetch(declare("f2", "select i from t", 0, false), {item(102, 4, &i)}); }, -400},
      {"an output item of type -1", [&] { return fetch(declare("f3", "select i from t"), {item(-1, 4, &i)}); },
       -402},
      {"a host variable without data", [&] { return fetch(declare("f4", "select i from t"), {item(102, 4, nullptr)}); },
       -402},
      {"no record", [&] { return fetch(nullptr, {item(102, 4, &i)}); }, -404},
      {"CURRENT before any row",
       [&] { return fetch(declare("f5", "select i from t", 0x20), {item(102, 4, &i)}, 5); }, -423},
      {"RELATIVE 0 before any row",
       [&] { return fetch(declare("f6", "select i from t", 0x20), {item(102, 4, &i)}, 7, 0); }, -423},
      {"a null without indicator, asked",
       [&] { return fetch(declare("f7", "select c from t order by i"), {item(100, 11, text)}, 1, 0, 1); }, -467},
      {"an unknown descriptor name",
       [&] { return fetch(declare("f8", "select i from t"), {}, 1, 0, 0, "nosuch"); }, -469},
      {"PREVIOUS on a cursor that is not SCROLL",
       [&] { return fetch(declare("f9", "select i from t"), {item(102, 4, &i)}, 2); }, -482},
      {"fewer hosts than columns, ANSI database",
       [&] {
         sqlcurs_t* c = declare("fa", "select i, c from t");
         st->st_curconn->cn_warn[1] = 1;
         int32_t rc = fetch(c, {item(102, 4, &i, &ind)});
         st->st_curconn->cn_warn[1] = 0;
         return rc;
       },
       -485},
      {"an array element of size 0",
       [&] {
         *fnFetArrSize() = 3;
         int32_t rc = fetch(declare("fb", "select c from t order by i"), {item(100, 0, empty, &ind)});
         *fnFetArrSize() = 0;
         return rc;
       },
       -486},
      {"a statement that returns no rows",
       [&] { return fetch(declare("fc", "insert into t (i) values (1)"), {item(102, 4, &i)}); }, -488},
      {"a BYTE column into an integer",
       [&] { return fetch(declare("fd", "select b from t where i = 2"), {item(102, 4, &i, &ind)}); }, -608},
      {"a BYTE column into a file host variable of an array fetch",
       [&] {
         *fnFetArrSize() = 2;
         char name[] = "/dev/null";
         int16_t inds[2];
         int32_t rc = fetch(declare("fe", "select b from t where i <= 4"), {item(116, 0, name, inds)});
         *fnFetArrSize() = 0;
         return rc;
       },
       -999},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.run(), k.code);
    EXPECT_EQ(code(), k.code);
  }
  // The connection still serves after every one of them, and no failure
  // left part of a request behind (the refused array asked for no value).
  sqlcurs_t* c = declare("fz", "select i from t where i = 7");
  EXPECT_EQ(fetch(c, {item(102, 4, &i)}), 0);
  EXPECT_EQ(i, 7);
  for (auto& l : log_lines()) EXPECT_EQ(field(l, "req").find("92"), std::string::npos) << l;
}

TEST_F(FetchPeer, Reply25RowNumberMustLeaveRoomForTheRowsHeld) {
  // 100 rows arrive after FIRST: row numbers up to first + 99. The last
  // first row that fits 32 bits is taken; one more overflows (-408).
  struct Case {
    const char* first;
    int32_t code;
  } cases[] = {{"2147483548", 0}, {"2147483549", -408}, {"-5", -408}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.first);
    ASSERT_NO_FATAL_FAILURE(begin({std::string("hostile25=") + k.first}));
    sqlcurs_t* c = declare("s", "select i from t order by i", 0x20);
    int32_t i = 0;
    EXPECT_EQ(fetch(c, {item(102, 4, &i)}, 3), k.code);
    if (k.code == 0) {
      EXPECT_EQ(i, 1);
      EXPECT_EQ(c->cs_firstrow, 2147483548);
      EXPECT_EQ(c->cs_lastrow, INT32_MAX);
      EXPECT_EQ(fetch(c, {item(102, 4, &i)}, 1), 0);  // NEXT from the buffer
      EXPECT_EQ(i, 2);
    }
    sqlexit();
    peer.reset();
    st = CheckGlobInit();
  }
}

TEST_F(FetchPeer, WithHoldCursorsStayOpenAcrossCommit) {
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(sqli_trans_begin(), 0);
  size_t before = exchanges();
  sqlcurs_t* h = declare("held", "select i from t order by i", 0x1000);
  sqlcurs_t* n = declare("plain", "select i from t order by i");
  bool hold_sent = false;
  auto l = log_lines();
  for (size_t k = before; k < l.size(); ++k) hold_sent |= field(l[k], "req").find("43") != std::string::npos;
  EXPECT_TRUE(hold_sent);
  int32_t i = 0;
  ASSERT_EQ(fetch(h, {item(102, 4, &i)}), 0);
  ASSERT_EQ(fetch(n, {item(102, 4, &i)}), 0);
  ASSERT_EQ(sqli_trans_commit(), 0);
  EXPECT_TRUE(h->cs_flags & SQ_CS_OPEN);
  EXPECT_FALSE(n->cs_flags & SQ_CS_OPEN);
  EXPECT_EQ(fetch(n, {item(102, 4, &i)}), -400);
  // The held cursor goes on where it was, to its end.
  for (int32_t want = 2; want <= 100; ++want) {
    ASSERT_EQ(fetch(h, {item(102, 4, &i)}), 0) << want;
    ASSERT_EQ(i, want);
  }
  EXPECT_EQ(fetch(h, {item(102, 4, &i)}), 100);
  // ROLLBACK closes the cursors without WITH HOLD too, and keeps held ones.
  ASSERT_EQ(sqli_trans_begin(), 0);
  sqlcurs_t* h2 = declare("held2", "select i from t order by i", 0x1000);
  sqlcurs_t* n2 = declare("plain2", "select i from t order by i");
  ASSERT_EQ(sqli_trans_rollback(), 0);
  EXPECT_TRUE(h2->cs_flags & SQ_CS_OPEN);
  EXPECT_EQ(fetch(n2, {item(102, 4, &i)}), -400);
  EXPECT_EQ(fetch(h2, {item(102, 4, &i)}), 0);
  EXPECT_EQ(i, 1);
}

}  // namespace

namespace {

TEST_F(FetchPeer, TypesAreAnnouncedOnceAnOpenBeforeTheFirstFetch) {
  // An lvarchar host: request 100 goes with the first FETCH of each OPEN,
  // byte for byte (mode 1, two entries: INTEGER 4; LVARCHAR with empty
  // owner and name, 20), and the stand-in checks it; the CHAR column then
  // arrives as the text.
  ASSERT_NO_FATAL_FAILURE(begin());
  sqlcurs_t* c = declare("ty", "select i, c from t order by i");
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    if (open) {
      ASSERT_EQ(sqli_curs_close(0, c), 0);
      ASSERT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
    }
    size_t before = exchanges();
    int32_t i = 0;
    char lv[20] = {};
    int16_t ind[2] = {};
    for (int k = 1; k <= 3; ++k) {
      ASSERT_EQ(fetch(c, {item(102, 4, &i, &ind[0]), item(119, sizeof lv, lv, &ind[1])}), 0)
          << k << " " << field(log_lines().back(), "rhex").substr(0, 200);
      EXPECT_EQ(i, k);
      EXPECT_EQ(ind[1], k == 1 ? -1 : 0);
      if (k > 1) {
        EXPECT_EQ(std::string(lv).substr(0, 5), "row " + std::to_string(k));
      }
    }
    auto l = log_lines();
    ASSERT_EQ(l.size(), before + 1);  // one bufferful holds every row
    EXPECT_EQ(field(l.back(), "req"), "[4, 100, 9, 12]");
    EXPECT_NE(field(l.back(), "hex").find("006400010002" "000200000004" "002b0000000000000014"), std::string::npos)
        << field(l.back(), "hex");
    EXPECT_EQ(field(l.back(), "reply").find("13"), std::string::npos);
  }
}

}  // namespace


namespace {

TEST_F(FetchPeer, SystemDescriptorLvarcharItemsReceiveTheirValue) {
  // FETCH USING SQL DESCRIPTOR into an LVARCHAR item with no value of its
  // own: the runtime makes the item's value; GET DESCRIPTOR reads the
  // text; DEALLOCATE frees it (the leak checker sees the rest).
  ASSERT_NO_FATAL_FAILURE(begin());
  ASSERT_EQ(sqli_desc_alloc("lv", 1), 0);
  int32_t one = 1, type = 43, zero = 0;
  desc_field_t f[3] = {desc_req(0, 102, 4, &one), desc_req(0, 0, 0, nullptr)};
  ASSERT_EQ(sqli_desc_set(1, "lv", -1, f, 0), 0);
  f[0] = desc_req(1, 102, 4, &type);
  f[1] = desc_req(2, 102, 4, &zero);
  f[2] = desc_req(0, 0, 0, nullptr);
  ASSERT_EQ(sqli_desc_set(1, "lv", 1, f, 0), 0);
  sqlcurs_t* c = declare("lvc", "select c from t where i >= 2 order by i");
  for (int k = 2; k <= 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(fetch(c, {}, 1, 0, 0, "lv"), 0) << code();
    char text[32] = {};
    f[0] = desc_req(6, 100, sizeof text, text);
    f[1] = desc_req(0, 0, 0, nullptr);
    ASSERT_EQ(sqli_desc_get(1, "lv", 1, f, 0), 0) << code();
    std::string got(text);
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, "row " + std::to_string(k));
  }
  EXPECT_EQ(sqli_curs_close(0, c), 0);
  EXPECT_EQ(sqli_desc_dealloc("lv"), 0);
}

}  // namespace

namespace {

// Table w: 3 rows of 500 bytes (CHAR(496), INTEGER).
const char* kTableW =
    "import sqlite3,sys; d=sqlite3.connect(sys.argv[1]); "
    "d.execute('create table w (c char(496), i integer)')\n"
    "for i in range(1,4):\n"
    "  d.execute('insert into w values (?,?)',('w%d'%i,i))\n"
    "d.commit()";

class FetchSizes : public FetchFixture {
 public:
  FetchSizes() { script = kTableW; }
  // The 16-bit fields after the last request 9 of the log (buffer size,
  // then the array size when the server takes one).
  std::vector<int> request9() {
    for (auto& l : log_lines()) {
      std::string h = field(l, "hex");
      if (field(l, "req").find("9") == std::string::npos) continue;
      for (size_t p = 0; p + 12 <= h.size(); p += 4)
        if (h.substr(p, 4) == "0009" && (p + 12 >= h.size() || true)) {
          last9 = {std::stoi(h.substr(p + 4, 4), nullptr, 16), std::stoi(h.substr(p + 8, 4), nullptr, 16)};
          break;
        }
    }
    return last9;
  }
  std::vector<int> last9;
};

TEST_F(FetchSizes, FetBufSizeAndTheArraySizeBound) {
  // FET_BUF_SIZE below the fetch buffer size, or negative as 16 bits, is
  // ignored; 8192 is taken. An array of 100 rows of 500 bytes wants 50000
  // bytes: cut to 32767, the array size becoming 65.
  struct Case {
    const char* fet;
    int16_t arr;
    int bufsize, arrsize;
  } cases[] = {{"2000", 0, 4096, 0}, {"8192", 0, 8192, 0}, {"40000", 0, 4096, 0}, {nullptr, 100, 32767, 65}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.fet ? k.fet : "array");
    if (k.fet) setenv("FET_BUF_SIZE", k.fet, 1);
    ASSERT_NO_FATAL_FAILURE(begin());
    *fnFetArrSize() = k.arr;
    sqlcurs_t* c = declare("w1", "select c, i from w order by i");
    ASSERT_EQ(c->cs_rowsize, 500);
    std::vector<std::array<char, 497>> cc(100);
    std::vector<int32_t> ii(100);
    std::vector<int16_t> ind(200);
    ASSERT_EQ(fetch(c, {item(100, 497, cc.data(), &ind[0]), item(102, 4, ii.data(), &ind[100])}), 0) << code();
    auto f = request9();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], k.bufsize);
    if (k.arr) {
      EXPECT_EQ(*fnFetArrSize(), k.arrsize);
      EXPECT_EQ(f[1], k.arrsize);
      EXPECT_EQ(st->st_sqlca->sqlerrd[2], 3);
      EXPECT_EQ(ii[2], 3);
    }
    *fnFetArrSize() = 0;
    unsetenv("FET_BUF_SIZE");
    sqlexit();
    peer.reset();
    st = CheckGlobInit();
  }
}

TEST_F(FetchDecode, CharactersIntoSmallHosts) {
  // A CHAR(10) holding abc into a 5-byte host: abc, a blank, the
  // terminator, indicator 0; abcdefghij: abcd, indicator 10 and sqlwarn1;
  // a VARCHAR null (length 1, byte 0): an empty text and indicator -1.
  struct Case {
    int32_t type, len;
    std::string row;
    std::string want;
    int16_t ind;
    char warn1;
  } cases[] = {{0, 10, "abc       ", "abc ", 0, ' '},
               {0, 10, "abcdefghij", "abcd", 10, 'W'},
               {13, 10, std::string("\1\0", 2) + std::string(9, '\0'), "", -1, ' '}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.row);
    _sqclrca(st);
    OneCol r(k.type, k.len, k.row);
    char host[5];
    std::memset(host, 'z', sizeof host);
    int16_t ind = 7;
    sqlda_entry e = item(100, sizeof host, host, &ind);
    ASSERT_EQ(sq_row_decode(&r.c, 1, &e, nullptr, 0, 0, 0, 0, st), 0);
    EXPECT_EQ(std::string(host), k.want);
    EXPECT_EQ(ind, k.ind);
    EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn1, k.warn1);
  }
}

}  // namespace
