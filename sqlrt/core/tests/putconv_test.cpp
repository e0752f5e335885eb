// Character values of insert-cursor rows in another code set than the
// database's: a Shift_JIS client PUTs into a UTF-8 database through the
// stand-in server. What sqlite holds equals iconv of the text put; a text
// that is not Shift_JIS is -23103 and the rows put before it are sent
// (a child process: the locale is loaded once per process).
#include "sql_fixture.h"

#include "../cursor_internal.h"
#include "../../values/tests/child_process.h"
#include "host_item.h"
#include "sqlrt/cursor.h"
#include "sqlrt/locglue.h"
#include "sqlrt/stmt.h"

namespace {

class PutConv : public Sql {
 public:
  PutConv() { init_in_parent = false; }
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start({}));
  }
  std::string held(const std::string& sql) {
    return run("python3 -c \"import sqlite3\nfor r in sqlite3.connect('" + dir + "/stores.db').execute('" + sql +
               "'): print(r[0], r[1].encode('latin-1').hex() if r[1] is not None else None)\" 2>&1");
  }
};

TEST_F(PutConv, CharValuesGoInTheDatabaseCodeSet) {
  const std::string nihon = "\x93\xfa\x96\x7b";  // two kanji
  std::string in = dir + "/sjis.in";
  std::ofstream(in, std::ios::binary) << nihon;
  const std::string utf8 = run("iconv -f SHIFT_JIS -t UTF-8 < " + in + " | xxd -p | tr -d '\\n'");
  ASSERT_EQ(utf8, "e697a5e69cac");
  childtest::run({{"CLIENT_LOCALE", "ja_jp.sjis"}, {"DB_LOCALE", "en_US.UTF-8"}}, [&](childtest::Checker& k) {
    child_connect(k);
    k.eq(sqli_db_open("stores", 0), 0, "database");
    k.expect(cv_client_to_db != nullptr, "converter");
    k.eq(sqli_exec_immed("create table pc (k integer, s char(20), v varchar(12))"), 0, "create");
    int32_t n = 0;
    char s[21] = {}, v[13] = {};
    sqlda_entry hv[3] = {item(102, 4, &n), item(100, sizeof s, s), item(100, sizeof v, v)};
    sqlda d{};
    d.count = 3;
    d.items = hv;
    sqlcurs_t* c = sqli_curs_locate(0, "pcins", 0);
    char text[] = "insert into pc values (?, ?, ?)";
    char* pieces[] = {text, nullptr};
    k.eq(sqli_curs_decl_stat(0, c, "pcins", pieces, &d, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0, "declare");
    k.eq(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0, "open");
    struct Row {
      const char* s;
      const char* v;
      int32_t code;
    } rows[] = {
        {"\x93\xfa\x96\x7b", "\x93\xfa", 0},  // converted: six and three bytes
        {"abc", "de", 0},
        // Four kanji (eight bytes) fit VARCHAR(12) on the client; converted
        // they take twelve bytes: the column's length holds them whole.
        {"x", "\x93\xfa\x96\x7b\x93\xfa\x96\x7b", 0},
        {"\x81\x20", "ok", -23103},  // 0x81 leads a character 0x20 cannot end
    };
    for (auto& r : rows) {
      ++n;
      std::snprintf(s, sizeof s, "%s", r.s);
      std::snprintf(v, sizeof v, "%s", r.v);
      int32_t rc = sqli_curs_put(0, c, nullptr, nullptr);
      k.eq(rc, r.code, "put " + std::to_string(n) + ": " + std::to_string(rc));
    }
    // The rows put before the failing one went to the server.
    k.eq(fnsqlca()->sqlerrd[2], 3, "rows sent before the failure: " + std::to_string(fnsqlca()->sqlerrd[2]));
    k.eq(sqli_curs_close(0, c), 0, "close");
    // An lvarchar place is sized for the converted text: four kanji, eight
    // bytes here, twelve in UTF-8 (and its terminator, 5 bytes of head).
    sq_coldesc_t lv{};
    lv.cd_type = 43;
    sqlcurs_t vc{};
    vc.cs_type = 6;
    vc.cs_cols = &lv;
    vc.cs_ncols = 1;
    vc.cs_rowsize = 10;
    vc.cs_varcount = 1;
    char kanji[] = "\x93\xfa\x96\x7b\x93\xfa\x96\x7b";
    sqlda_entry lvin = item(100, sizeof kanji, kanji);
    int32_t size = 0;
    k.eq(sq_put_varsize(&vc, 1, &lvin, st, &size), 0, "lvarchar row size");
    k.expect(size >= 10 + 5 + 12 + 1, "the row's size holds the converted text: " + std::to_string(size));
    cexp_free(vc.cs_buf);
    k.eq(held("select k, s from pc order by k"), "1 " + utf8 + "\n2 616263\n3 78", "CHAR as iconv makes it");
    k.eq(held("select k, v from pc order by k"), "1 e697a5\n2 6465\n3 " + utf8 + utf8, "VARCHAR as iconv makes it");
    sqlexit();
  });
}

}  // namespace
