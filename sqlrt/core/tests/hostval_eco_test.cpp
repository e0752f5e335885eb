// Host types of the fixed-length-text binding (codes 200 and above) on the
// statement road: while one of the binding's entries runs on the thread
// (its flag set) they are converted by the binding, into request 5 byte
// for byte against the Python encoder of the message table, into a row's
// column form, and between host variables; without the flag they are
// refused as before.
#include "sql_fixture.h"
#include "value_bytes.h"

#include "../ecotypes_internal.h"
#include "../stmt_internal.h"
#include "host_item.h"
#include "sqlrt/decimal.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/valrec.h"

namespace {

std::string oracle(const std::string& json) { return values_oracle(json); }

std::string hex(const char* p, size_t n) { return hex_of(std::string(p, n)); }

class HostEco : public SqlConnected {
 public:
  void SetUp() override {
    conn_name = "v";
    SqlConnected::SetUp();
    if (HasFatalFailure()) return;
  }
  void TearDown() override {
    st->st_ecoflag = 0;
    sqlexit();
    Sql::TearDown();
  }
  // What `write` put into the write buffer, which is then taken back.
  template <class F>
  std::string written(F write) {
    return written_hex(st, write);
  }
};

// Packed decimals (207, S9(5)V99 COMP-3, 4 bytes) as the inputs of request 5: the
// bytes of decimal values; refused (-415) without the binding's flag.
TEST_F(HostEco, PackedValuesInRequest5) {
  unsigned char pos[] = {0x00, 0x12, 0x34, 0x5C}, neg[] = {0x00, 0x12, 0x34, 0x5D};
  sqlda_entry hv[2] = {item(207, ECO_LEN(4, 2), pos), item(207, ECO_LEN(4, 2), neg)};
  st->st_ecoflag = 1;
  std::string got = written([&] { EXPECT_EQ(sq_send_invalues(st, 2, hv, nullptr), 0); });
  // The precision word is the field's declared one (7 digits, 2 places).
  EXPECT_EQ(got, oracle(R"([[5,"decimal","123.45",1794],[5,"decimal","-123.45",1794]])"));
  // A null indicator: a null decimal.
  int16_t minus = -1;
  sqlda_entry nul = item(207, ECO_LEN(4, 2), pos, &minus);
  got = written([&] { EXPECT_EQ(sq_send_invalues(st, 1, &nul, nullptr), 0); });
  EXPECT_EQ(got, oracle(R"([[5,"null",0]])"));
  st->st_ecoflag = 0;
  _sqclrca(st);
  written([&] { EXPECT_EQ(sq_send_invalues(st, 2, hv, nullptr), -415); });
  EXPECT_EQ(code(), -415);
  _sqclrca(st);
  int32_t wire = 0;
  EXPECT_EQ(sq_wire_type(207, pos, &wire, 0, 0, st), -1);  // no SQL type of its own
}

// The conversions between host variables and value records, and into a
// row's column form, with and without the flag.
TEST_F(HostEco, ConversionsOnlyWhileTheBindingRuns) {
  unsigned char packed[] = {0x00, 0x12, 0x34, 0x5C};
  sqlda_entry hv = item(207, ECO_LEN(4, 2), packed);
  valrec_t v{};
  EXPECT_EQ(_sqhostval(&hv, &v), -1);
  int32_t n = 0;
  EXPECT_EQ(sq_value_copy(packed, 207, ECO_LEN(4, 2), &n, 102, 4), -486);
  char row[16] = {};
  EXPECT_EQ(sq_hostvar_to_row(nullptr, &hv, row, 5, 0x0802, st, 0, 0, 0), -1);
  _sqclrca(st);

  st->st_ecoflag = 1;
  ASSERT_EQ(_sqhostval(&hv, &v), 0);
  char text[32] = {};
  ASSERT_EQ(rvalcvar(&v, text, 109, sizeof text, nullptr), 0);
  EXPECT_STREQ(text, "123.45");
  // A host value of 207 to an integer host and back.
  ASSERT_EQ(sq_value_copy(packed, 207, ECO_LEN(4, 2), &n, 102, 4), 0);
  EXPECT_EQ(n, 123);
  unsigned char back[4] = {};
  int32_t k = -4711;
  ASSERT_EQ(sq_value_copy(&k, 102, 4, back, 207, ECO_LEN(4, 2)), 0);
  EXPECT_EQ(hex(reinterpret_cast<char*>(back), 4), "0471100d");
  // A value record into a 207 host variable.
  sqlda_entry out = item(207, ECO_LEN(4, 2), back);
  int16_t ind = 7;
  ASSERT_EQ(_sqvalhost(&v, &out, &ind), 0);
  EXPECT_EQ(hex(reinterpret_cast<char*>(back), 4), "0012345c");
  // Into a DECIMAL(8,2) column: the bytes a decimal host value gives.
  ASSERT_EQ(sq_hostvar_to_row(nullptr, &hv, row, 5, 0x0802, st, 0, 0, 0), 0);
  dec_t d;
  ASSERT_EQ(deccvasc("123.45", 6, &d), 0);
  sqlda_entry dh = item(107, sizeof d, &d);
  char want[16] = {};
  ASSERT_EQ(sq_hostvar_to_row(nullptr, &dh, want, 5, 0x0802, st, 0, 0, 0), 0);
  EXPECT_EQ(hex(row, 6), hex(want, 6));
}

}  // namespace
