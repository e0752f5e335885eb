// Extended-type input values (var records of SQL type 40, bytes of 41,
// LVARCHAR texts, opaque host var records) written by the one value writer
// that statements and the fast path share: request 5 of each caller byte
// for byte against the Python encoder of the message table; a negative
// type-name length refused by both.
#include "sql_fixture.h"
#include "value_bytes.h"

#include "../fastpath_internal.h"
#include "../stmt_internal.h"
#include "host_item.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/valrec.h"

namespace {

std::string oracle(const std::string& json) { return values_oracle(json); }

std::string hex(const char* p, size_t n) { return hex_of(std::string(p, n)); }

class ExtValue : public SqlConnected {
 public:
  void SetUp() override {
    conn_name = "x";
    SqlConnected::SetUp();
    if (HasFatalFailure()) return;
  }
  void TearDown() override {
    sqlexit();
    Sql::TearDown();
  }
  template <class F>
  std::string written(F write) {
    return written_hex(st, write);
  }
};

TEST_F(ExtValue, BothCallersWriteTheSameBytes) {
  char blob[] = {1, 2, 3, 0, 4};
  dlx_var_t var{0, 5, 5, blob};
  dlx_var_t nullvar{DV_NULL, 0, 0, nullptr};
  char raw[] = {'\x7f', 0, '\x10'};
  char text[] = "a long text";
  char spec[] = "dlx_lo_spec", udt[] = "udt";
  struct Case {
    sqlda_entry e;
    std::string json;
  };
  std::vector<Case> cases;
  auto add = [&](int16_t type, int32_t len, void* data, char* name, const std::string& json) {
    sqlda_entry e = item(type, len, data);
    e.ext_name = name;
    e.ext_name_len = static_cast<int16_t>(name ? std::strlen(name) : 0);
    cases.push_back({e, json});
  };
  add(40, 5, &var, udt, R"([44,"opaque","0102030004","","udt"])");
  add(40, 0, &nullvar, udt, R"([44,"xnull","-","","udt"])");
  add(41, 3, raw, udt, R"([44,"opaque","7f0010","","udt"])");
  add(43, sizeof text, text, nullptr, R"([43,"opaque",")" + hex(text, sizeof text - 1) + R"(","",""])");
  add(121, 5, &var, spec, R"([44,"opaque","0102030004","","dlx_lo_spec"])");
  std::vector<sqlda_entry> all;
  std::string json;
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string one = written([&] {
      sqlstream_t* s = st->st_curconn->cn_stream;
      sqs_put_short(5, s);
      sqs_put_short(1, s);
      EXPECT_EQ(sq_send_hostvalue(st, &c.e, c.e.type, c.e.ind), 0);
    });
    EXPECT_EQ(one, oracle("[" + c.json + "]"));
    std::string fp = written([&] { EXPECT_EQ(sq_send_fastpath_values(st, 1, &c.e), 0); });
    EXPECT_EQ(fp, one);
    all.push_back(c.e);
    json += (json.empty() ? "" : ",") + c.json;
  }
  std::string fp = written([&] {
    EXPECT_EQ(sq_send_fastpath_values(st, static_cast<int32_t>(all.size()), all.data()), 0);
  });
  EXPECT_EQ(fp, oracle("[" + json + "]"));
  // A negative type-name length: -1822 from both.
  sqlda_entry bad = cases[0].e;
  bad.ext_name_len = -1;
  written([&] { EXPECT_EQ(sq_send_hostvalue(st, &bad, bad.type, nullptr), -1822); });
  _sqclrca(st);
  written([&] { EXPECT_EQ(sq_send_fastpath_values(st, 1, &bad), -1822); });
  EXPECT_EQ(code(), -1822);
}

}  // namespace
