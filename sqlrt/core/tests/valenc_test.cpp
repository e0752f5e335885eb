// Input values (request 5) byte for byte against the Python encoder of the
// message table (tools/values_oracle.py, struct and decimal alone), from
// host variables and from value records, on a connection to the stand-in
// server; the bytes are taken from the connection's write buffer.
#include "sql_fixture.h"
#include "value_bytes.h"

#include "sqlrt/decimal.h"
#include "host_item.h"
#include "sqlrt/sqlda.h"
#include "sqlrt/valrec.h"

namespace {

std::string oracle(const std::string& json) { return values_oracle(json); }

class ValEnc : public Sql {
 public:
  void SetUp() override {
    Sql::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_connected({}, "v"));
  }
  // Runs `write` and returns what it put into the write buffer, which is
  // then taken back.
  template <class F>
  std::string written(F write) {
    return written_hex(st, write);
  }
};

TEST_F(ValEnc, HostValuesByteForByte) {
  int32_t i42 = 42, imin = INT32_MIN, date = 45000;
  int16_t sm = -7, neg = -1, zero = 0;
  double d15 = 1.5, dneg = -2.25e10;
  float f = 0.75f;
  char abc[10] = "abc";
  char unterminated[4] = {'w', 'x', 'y', 'z'};
  char fixed[4] = {'a', 'b', ' ', ' '};
  char cut[] = "abcdefgh";
  std::vector<dec_t> decs;
  std::vector<std::string> decspecs = {"123.45", "-0.05", "0", "1200", "-99999.999"};
  for (int k = 1; k <= 16; ++k) {  // every packed length
    std::string v;
    for (int i = 0; i < k; ++i) v += std::to_string((i * 37 + 11) % 89 + 10);
    decspecs.push_back(v);
  }
  for (auto& spec : decspecs) {
    dec_t d;
    ASSERT_EQ(deccvasc(spec.c_str(), static_cast<int32_t>(spec.size()), &d), 0) << spec;
    decs.push_back(d);
  }
  struct Case {
    sqlda_entry e;
    int32_t host;
    const int16_t* ind;
    std::string json;
  };
  std::vector<Case> cases = {
      {item(103, 4, &i42), 103, nullptr, R"([2,"long",42])"},
      {item(102, 4, &i42), 102, nullptr, R"([2,"long",42])"},          // int taken as 32-bit
      {item(101, 2, &sm), 101, nullptr, R"([1,"short",-7])"},
      {item(103, 4, &i42), 103, &neg, R"([2,"null",0])"},              // null by indicator
      {item(103, 4, &i42), 103, &zero, R"([2,"long",42])"},
      {item(103, 4, &imin), 103, nullptr, R"([2,"null",0])"},          // null by its C type
      {item(7, 4, &date), 7, nullptr, R"([7,"long",45000])"},          // SQL type DATE
      {item(105, 8, &d15), 105, nullptr, R"([3,"double",1.5])"},
      {item(105, 8, &dneg), 105, nullptr, R"([3,"double",-2.25e10])"},
      {item(104, 4, &f), 104, nullptr, R"([4,"float",0.75])"},
      {item(100, 10, abc), 100, nullptr, R"([0,"text","616263"])"},
      {item(100, 4, unterminated), 100, nullptr, R"([0,"text","7778797a"])"},  // ends at its length
      {item(108, 4, fixed), 108, nullptr, R"([0,"text","61622020"])"},
      {item(100, 3, cut), 100, nullptr, R"([0,"text","616263"])"},
      {item(109, 0, cut), 109, nullptr, R"([0,"text","6162636465666768"])"},
      {item(114, 5, cut), 114, nullptr, R"([13,"text","6162636465"])"},
  };
  for (size_t i = 0; i < decs.size(); ++i)
    cases.push_back({item(107, sizeof(dec_t), &decs[i]), 107, nullptr,
                     "[5,\"decimal\",\"" + decspecs[i] + "\"]"});
  for (auto& c : cases) {
    std::string got = written([&] {
      sqlstream_t* s = st->st_curconn->cn_stream;
      sqs_put_short(5, s);
      sqs_put_short(1, s);
      EXPECT_EQ(sq_send_hostvalue(st, &c.e, c.host, c.ind), 0) << c.json;
    });
    EXPECT_EQ(got, oracle("[" + c.json + "]")) << c.json;
  }
  // FLOAT to a database that stores floats as decimals: wire type 5.
  st->st_curconn->cn_warn[3] = 1;
  for (auto [v, spec] : {std::pair{1.5, "1.5"}, {-0.125, "-0.125"}}) {
    sqlda_entry e = item(105, 8, &v);
    std::string got = written([&] {
      sqlstream_t* s = st->st_curconn->cn_stream;
      sqs_put_short(5, s);
      sqs_put_short(1, s);
      EXPECT_EQ(sq_send_hostvalue(st, &e, 105, nullptr), 0);
    });
    EXPECT_EQ(got, oracle(std::string("[[5,\"decimal\",\"") + spec + "\"]]")) << spec;
  }
  st->st_curconn->cn_warn[3] = 0;
}

TEST_F(ValEnc, RefusedValuesStopTheList) {
  dec_t bad{};
  bad.dec_pos = 1;
  bad.dec_ndgts = 17;  // more pairs than a decimal holds
  sqlda_entry e = item(107, sizeof bad, &bad);
  written([&] { EXPECT_EQ(sq_send_hostvalue(st, &e, 107, nullptr), -415); });
  EXPECT_EQ(code(), -415);
  _sqclrca(st);
  int32_t x = 1;
  sqlda_entry unknown = item(106, 4, &x);
  written([&] { EXPECT_EQ(sq_send_hostvalue(st, &unknown, 106, nullptr), -415); });
  _sqclrca(st);
  sqlda_entry neglen = item(100, -5, &x);
  written([&] { EXPECT_EQ(sq_send_hostvalue(st, &neglen, 100, nullptr), -1822); });
  _sqclrca(st);
  // A text of more than 65535 bytes is refused, not sent with a wrapped length.
  std::string big(70000, 'a');
  sqlda_entry longtext = item(109, 0, big.data());
  written([&] { EXPECT_NE(sq_send_hostvalue(st, &longtext, 109, nullptr), 0); });
  EXPECT_NE(code(), 0);
  _sqclrca(st);
}

TEST_F(ValEnc, StringsAndVarBytes) {
  struct {
    const char* text;
    int32_t prefix, islong;
    std::string hex;
  } cases[] = {{"abc", 0, 0, "000361626300"}, {"ab", 0, 0, "00026162"}, {"abc", 1, 0, "0003616263"},
               {"abc", 1, 1, "00000003616263"}, {"", 0, 0, "0000"}};
  for (const auto& c : cases) {
    std::string got = written([&] {
      EXPECT_EQ(sq_send_string(c.text, static_cast<int32_t>(std::strlen(c.text)), c.prefix, c.islong, st), 0);
    });
    EXPECT_EQ(got, c.hex) << c.text << " " << c.prefix << c.islong;
  }
  std::string big(70000, 'x');
  written([&] { EXPECT_EQ(sq_send_string(big.data(), 70000, 1, 0, st), -460); });
  written([&] { EXPECT_EQ(sq_send_string(big.data(), 70000, 1, 1, st), 0); });
  _sqclrca(st);
  char data[] = "\x01\x02\x03";
  dlx_var_t v{0, 3, 3, data};
  EXPECT_EQ(written([&] { sq_send_varbytes(&v, st); }), "00000003010203");
  EXPECT_EQ(written([&] { sq_send_varbytes(nullptr, st); }), "00000000");
}

TEST_F(ValEnc, ValueRecordsByteForByte) {
  valrec_t recs[4];
  std::memset(recs, 0, sizeof recs);
  recs[0].v_type = 2;
  recs[0].v_qual = VQ_INTEGER;
  recs[0].v.v_int = -5;
  recs[1].v_type = 1;
  recs[1].v_qual = VQ_SMALLINT;
  recs[1].v.v_int = 300;
  recs[2].v_type = 0;
  char t[] = "hello";
  recs[2].v.v_text = {t, 5, 0, 0};
  recs[3].v_type = 2;
  recs[3].v_ind = -1;
  std::string got = written([&] { EXPECT_EQ(sq_send_values(st, 1, recs, 4), 0); });
  EXPECT_EQ(got, oracle(R"([[2,"long",-5],[1,"short",300],[0,"text","68656c6c6f"],[2,"null",0]])"));
}

}  // namespace

namespace {

// Extended types from host variables: the type's owner and name (the
// server has capability 0x4), then the 32-bit length and the bytes; the
// wire type of an opaque value follows its extended type id.
TEST_F(ValEnc, ExtendedTypeHostValuesByteForByte) {
  ASSERT_TRUE(st->st_curconn->cn_caps & SQ_CAP_OBJREL);
  char abc[] = "abc";
  char hello[] = "hello";
  unsigned char raw[3] = {1, 2, 0xFF};
  dlx_var_t text{0, 5, 6, hello};
  dlx_var_t bytes{0, 3, 3, reinterpret_cast<char*>(raw)};
  dlx_var_t nulled{DV_NULL, 0, 0, nullptr};
  char fixed[4] = {'p', 'q', 'r', 's'};
  char yes = 1;
  char own[] = "own", point[] = "point";
  struct Case {
    sqlda_entry e;
    int32_t xid;
    bool named;
    std::string json;
  } cases[] = {
      {item(119, 4, abc), 0, false, R"([43,"opaque","616263","",""])"},
      {item(119, 0, &text), 0, false, R"([43,"opaque","68656c6c6f","",""])"},  // length 0: a var record
      {item(119, 2, abc), 0, false, R"([43,"opaque","6162","",""])"},  // cut to its declared length
      {item(124, 0, &text), 0, false, R"([43,"opaque","68656c6c6f","",""])"},
      {item(121, 0, &bytes), 0, true, R"([44,"opaque","0102ff","own","point"])"},
      {item(121, 0, &bytes), 1, false, R"([43,"opaque","0102ff","",""])"},
      {item(121, 0, &bytes), 3, false, R"([46,"opaque","0102ff","",""])"},
      {item(121, 0, &bytes), 4, false, R"([47,"opaque","0102ff","",""])"},
      {item(121, 0, &nulled), 0, false, R"([44,"xnull","-","",""])"},
      {item(124, 0, &nulled), 0, false, R"([43,"xnull","-","",""])"},
      {item(120, 4, fixed), 0, false, R"([44,"opaque","70717273","",""])"},
      {item(122, 1, &yes), 0, false, R"([45,"bool",1,"",""])"},
  };
  for (auto& c : cases) {
    c.e.ext_id = c.xid;
    if (c.named) {
      c.e.ext_owner = own, c.e.ext_owner_len = 3;
      c.e.ext_name = point, c.e.ext_name_len = 5;
    }
    std::string got = written([&] {
      sqlstream_t* s = st->st_curconn->cn_stream;
      sqs_put_short(5, s);
      sqs_put_short(1, s);
      EXPECT_EQ(sq_send_hostvalue(st, &c.e, c.e.type, nullptr), 0) << c.json;
    });
    EXPECT_EQ(got, oracle("[" + c.json + "]")) << c.json;
  }
  // A var record null by its flag is null even with an indicator of 0 (the
  // record's text was read from the record itself before).
  {
    int16_t zero = 0;
    sqlda_entry e = item(124, 48, &nulled);
    std::string got = written([&] {
      sqlstream_t* s = st->st_curconn->cn_stream;
      sqs_put_short(5, s);
      sqs_put_short(1, s);
      EXPECT_EQ(sq_send_hostvalue(st, &e, 124, &zero), 0);
    });
    EXPECT_EQ(got, oracle(R"([[43,"xnull","-","",""]])"));
  }
  // A collection record without descriptor: refused before a byte is written.
  unsigned char coll[96] = {};
  sqlda_entry e = item(118, 0, coll);
  std::string got = written([&] { EXPECT_EQ(sq_send_hostvalue(st, &e, 118, nullptr), -1815); });
  EXPECT_EQ(got, "");
}

}  // namespace
