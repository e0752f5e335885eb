// The fixture of the fetch tests against the stand-in server: a table made
// by a Python script over the database file, the peer started with its
// knobs and connected in database stores, cursors declared (and opened)
// on statement texts and fetched into a descriptor of host items.
#pragma once

#include <vector>

#include "host_item.h"
#include "sql_fixture.h"
#include "sqlrt/cursor.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/stmt.h"

namespace {

class FetchFixture : public Sql {
 public:
  // The Python script that makes the tables (argument: the database file).
  const char* script = "";
  void begin(std::vector<std::string> k = {}) {
    std::ofstream(dir + "/make.py") << script;
    std::remove((dir + "/stores.db").c_str());
    ASSERT_EQ(std::system(("python3 " + dir + "/make.py " + dir + "/stores.db").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(start(k));
    connect("stores@ol_peer", "t");
    ASSERT_EQ(code(), 0);
    ASSERT_EQ(sqli_db_open("stores", 0), 0);
  }
  sqlcurs_t* declare(const char* name, const char* text, int32_t flags = 0, bool open = true) {
    sqlcurs_t* c = sqli_curs_locate(0, name, 0);
    EXPECT_NE(c, nullptr);
    char* pieces[] = {const_cast<char*>(text), nullptr};
    EXPECT_EQ(sqli_curs_decl_stat(0, c, name, pieces, nullptr, nullptr, flags, nullptr, nullptr, 0, 0, 0), 0);
    if (open) {
      EXPECT_EQ(sqli_curs_open(0, c, nullptr, nullptr, nullptr, 0, 0), 0);
    }
    return c;
  }
  int32_t fetch(sqlcurs_t* c, std::vector<sqlda_entry> items, int16_t dir = 1, int32_t pos = 0, int16_t nullerr = 0,
                const char* descname = nullptr) {
    sqlda d{};
    d.count = static_cast<int16_t>(items.size());
    d.items = items.data();
    sq_fetchspec_t spec{pos, dir, nullerr};
    return sqli_curs_fetch(0, c, nullptr, descname ? nullptr : &d, descname, &spec);
  }
};

}  // namespace
