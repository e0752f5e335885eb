// The fast path to server routines against the stand-in server: messages
// 101, 102, 5 and 104 and replies 101, 103 and 104 byte for byte against
// the peer module's own encoder of the message tables, the readers' output
// in the caller's records, and hostile replies (scripted by the peer)
// giving -254 or -408, never a crash.
#include "sql_fixture.h"

#include "../fastpath_internal.h"
#include "sqlrt/fastpath.h"
#include "sqlrt/int8.h"
#include "sqlrt/typeinfo.h"

namespace {

const char kOpen[] = "function daltrix.dlx_lo_open(blob,integer)";
const char kClose[] = "function daltrix.dlx_lo_close(integer)";

std::string enc(const std::string& json, int caps = 0xBD) {
  return run(std::string("python3 ") + PEER_LOB + " enc '" + json + "' " + std::to_string(caps));
}

class FastPath : public Sql {
 protected:
  void up(std::vector<std::string> knobs = {}) {
    ASSERT_NO_FATAL_FAILURE(start_connected(std::move(knobs), "fp"));
    ASSERT_NE(st->st_curconn, nullptr);
  }
  std::string last(const std::string& key) {
    auto l = log_lines();
    return l.empty() ? "" : field(l.back(), key);
  }
  // An integer item (SQL type 2) over v.
  static sqlda_entry int_item(int32_t* v) {
    sqlda_entry e{};
    e.type = 2;
    e.length = 4;
    e.data = reinterpret_cast<char*>(v);
    return e;
  }
};

TEST_F(FastPath, LookupWritesMessage101AndReadsTheHandle) {
  ASSERT_NO_FATAL_FAILURE(up());
  int32_t h = -1;
  ASSERT_EQ(_sqgetroutine(kOpen, nullptr, &h, nullptr), 0);
  EXPECT_EQ(h, 7003);
  std::string want = enc(std::string("[[\"101\", \"") + kOpen + "\", 0]]") + "000c";
  EXPECT_EQ(last("hex"), want);
  EXPECT_EQ(last("rhex"), "0065" "00001b5b" "000c");
  // The odd-length text is padded; the want-information flag 1 with a record.
  routine_info_t info{};
  ASSERT_EQ(_sqgetroutine(kClose, &info, &h, st), 0);
  EXPECT_EQ(h, 7004);
  EXPECT_EQ(last("hex"), enc(std::string("[[\"101\", \"") + kClose + "\", 1]]") + "000c");
  std::string reply = enc("[[\"hex\", \"00650000" "1b5c\"], [\"104\", 504, 77, 3, 1, 8, 9, 10, "
                          "[[1, 40, 72, 11, 0, 0], [1, 2, 4, 0, 0, 0]], [[2, 2, 4, 0, 0, 0]]]]") +
                      "000c";
  EXPECT_EQ(last("rhex"), reply);
  EXPECT_EQ(info.ri_tag, ROUTINE_INFO_TAG);
  EXPECT_EQ(info.ri_id, 504);
  EXPECT_EQ(info.ri_worda, 77);
  EXPECT_EQ(info.ri_flag, 3);
  EXPECT_EQ(info.ri_wordb, 8);
  EXPECT_EQ(info.ri_wordc, 9);
  EXPECT_EQ(info.ri_wordd, 10);
  ASSERT_EQ(info.ri_count1, 2);
  ASSERT_EQ(info.ri_count2, 1);
  EXPECT_EQ(info.ri_modes1[0], 1);
  EXPECT_EQ(info.ri_list1[0].rp_type, 40);
  EXPECT_EQ(info.ri_list1[0].rp_length, 72);
  EXPECT_EQ(info.ri_list1[0].rp_xid, 11);  // capability bit 8: 15-byte entries
  EXPECT_EQ(info.ri_list1[1].rp_type, 2);
  EXPECT_EQ(info.ri_modes2[0], 2);
  EXPECT_EQ(info.ri_list2[0].rp_length, 4);
  sq_routine_info_clear(&info);
}

TEST_F(FastPath, WithoutCapability8TheEntriesAre7Bytes) {
  ASSERT_NO_FATAL_FAILURE(up({"proto=1"}));
  ASSERT_EQ(st->st_curconn->cn_caps & SQ_CAP_08, 0);
  ASSERT_NE(st->st_curconn->cn_caps & SQ_CAP_OBJREL, 0);
  routine_info_t info{};
  int32_t h = 0;
  ASSERT_EQ(_sqgetroutine(kOpen, &info, &h, st), 0);
  EXPECT_EQ(last("rhex"), enc("[[\"hex\", \"006500001b5b\"], [\"104\", 503, 77, 3, 1, 8, 9, 10, "
                              "[[1, 40, 72, 11, 0, 0], [1, 2, 4, 0, 0, 0]], [[2, 2, 4, 0, 0, 0]]]]",
                              0x05) +
                              "000c");
  ASSERT_EQ(info.ri_count1, 2);
  EXPECT_EQ(info.ri_list1[0].rp_type, 40);
  EXPECT_EQ(info.ri_list1[0].rp_length, 72);
  EXPECT_EQ(info.ri_list1[0].rp_xid, 0);
  EXPECT_EQ(info.ri_list2[0].rp_type, 2);
  sq_routine_info_clear(&info);
}

TEST_F(FastPath, ASecondReply104ReplacesTheFirstInALookup) {
  std::string twice = enc("[[\"hex\", \"00650000" "1b5b\"], [\"104\", 1, 2, 3, 1, 4, 5, 6, [[1, 2, 4, 0, 0, 0]], []], "
                          "[\"104\", 7, 8, 9, 1, 10, 11, 12, [[1, 2, 4, 0, 0, 0], [2, 17, 10, 0, 0, 0]], []]]");
  ASSERT_NO_FATAL_FAILURE(up({"replyat=1:" + twice}));
  routine_info_t info{};
  int32_t h = 0;
  ASSERT_EQ(_sqgetroutine(kOpen, &info, &h, st), 0);
  EXPECT_EQ(info.ri_id, 7);
  ASSERT_EQ(info.ri_count1, 2);
  EXPECT_EQ(info.ri_list1[1].rp_type, 17);
  EXPECT_EQ(info.ri_count2, 0);
  sq_routine_info_clear(&info);
}

TEST_F(FastPath, UnknownTextIsTheServersError) {
  ASSERT_NO_FATAL_FAILURE(up());
  int32_t h = 99;
  EXPECT_EQ(_sqgetroutine("function daltrix.nothing(int)", nullptr, &h, st), -674);
  EXPECT_EQ(h, 99);
}

TEST_F(FastPath, NoConnectionIsMinus1803AndNothingIsWritten) {
  int32_t h = 0;
  EXPECT_EQ(_sqgetroutine(kOpen, nullptr, &h, st), -1803);
  EXPECT_EQ(_sqfastpath(7004, nullptr, nullptr, nullptr, st), -1803);
}

TEST_F(FastPath, CallWritesMessages102And5And104AndReads103And104) {
  // Request 4 (the call with routine information) is answered by the
  // peer's encoding of 103 (one integer) and of 104's identifying part.
  std::string scripted = enc("[[\"103\", [[2, 0, 2560, \"int\", 0]]], [\"104\", 504, -2, 129, 0, 0, 0, 0, [], []]]");
  ASSERT_NO_FATAL_FAILURE(up({"replyat=4:" + scripted}));
  int32_t h = 0;
  ASSERT_EQ(_sqgetroutine(kClose, nullptr, &h, st), 0);
  // Close of descriptor 41 (the peer has none: its error comes back).
  int32_t fd = 41, res = 5;
  sqlda_entry in1 = int_item(&fd), out1 = int_item(&res);
  sqlda in{1, &in1, {}, 1, {}}, out{1, &out1, {}, 1, {}};
  EXPECT_EQ(_sqfastpath(h, &in, &out, nullptr, st), -9810);
  EXPECT_EQ(last("hex"), enc("[[\"102\", 7004, 1, 0], [\"hex\", \"00050001000200000a0000000029\"]]") + "000c");
  // With routine information: message 104 follows (the id as an int8, the
  // word and one unpadded byte); the reply's 104 keeps the identifying part.
  ASSERT_EQ(_sqgetroutine(kOpen, nullptr, &h, st), 0);
  routine_info_t info{};
  info.ri_id = 504;
  info.ri_worda = -2;
  info.ri_flag = 0x81;
  info.ri_wordb = 3;  // not kept: the record comes back with its identifying part only
  EXPECT_EQ(_sqfastpath(7004, &in, &out, &info, st), 0);
  EXPECT_EQ(last("hex"), enc("[[\"102\", 7004, 1, 1], [\"hex\", \"00050001000200000a0000000029\"], "
                             "[\"104m\", 504, -2, 129]]") +
                             "000c");
  EXPECT_EQ(last("rhex"), scripted + "000c");
  EXPECT_EQ(res, 0);
  EXPECT_EQ(info.ri_tag, ROUTINE_INFO_TAG);
  EXPECT_EQ(info.ri_id, 504);
  EXPECT_EQ(info.ri_worda, -2);
  EXPECT_EQ(info.ri_flag, 0x81);
  EXPECT_EQ(info.ri_wordb, 0);
  EXPECT_EQ(info.ri_count1, 0);
}

TEST_F(FastPath, NoInputValuesSendNoMessage5) {
  ASSERT_NO_FATAL_FAILURE(up());
  int32_t res = 0;
  sqlda_entry out1 = int_item(&res);
  sqlda out{1, &out1, {}, 1, {}};
  EXPECT_NE(_sqfastpath(7004, nullptr, &out, nullptr, st), 0);  // close without its argument
  EXPECT_EQ(last("hex"), enc("[[\"102\", 7004, 0, 0]]") + "000c");
}

// Scripted replies 103 and 104 to a call (request 1 of the connection).
struct Reply103Case {
  const char* name;
  const char* reply;      // hex after the code 103
  int32_t sqlcode;
  bool dropped;           // the connection is gone
};

class FastPathReplies : public FastPath, public ::testing::WithParamInterface<Reply103Case> {};

TEST_P(FastPathReplies, HostileRepliesAreMinus254OrMinus408) {
  const Reply103Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(up({std::string("replyat=1:0067") + c.reply}));
  int32_t a = 0, b = 0;
  sqlda_entry o[2] = {int_item(&a), int_item(&b)};
  sqlda out{2, o, {}, 2, {}};
  EXPECT_EQ(_sqfastpath(7004, nullptr, &out, nullptr, st), c.sqlcode);
  EXPECT_EQ(st->st_curconn == nullptr, c.dropped);
  if (!c.dropped) {
    // The stream is still in step: the next lookup works.
    int32_t h = 0;
    EXPECT_EQ(_sqgetroutine(kOpen, nullptr, &h, st), 0);
    EXPECT_EQ(h, 7003);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FastPathReplies,
    ::testing::Values(
        // Two integers: the values land.
        Reply103Case{"Two", "0002" "000200000a0000000007" "000200000a00fffffffe", 0, false},
        // One value for two results: read and dropped, then -254.
        Reply103Case{"One", "0001" "000200000a0000000007", -254, false},
        // Three values for two: all read, -254, the stream still in step.
        Reply103Case{"Three", "0003" "000200000a0000000001" "000200000a0000000002" "000200000a0000000003", -254,
                     false},
        // A row value (22) has no size the client knows.
        Reply103Case{"Row", "0002" "0016000000000000" "0000", -408, true},
        // A BYTE (11) likewise.
        Reply103Case{"Byte", "0002" "000b00000000", -408, true},
        // An opaque value whose 32-bit length is beyond the bound.
        Reply103Case{"HugeOpaque", "0002" "0028" "00000000" "00000000" "7fffffff", -408, true},
        Reply103Case{"NegativeOpaque", "0002" "0028" "00000000" "00000000" "ffffffff", -408, true},
        // A text into an integer that does not convert: the error, and the
        // second value still read.
        Reply103Case{"BadText", "0002" "0000000000000003616263" "00" "000200000a0000000007", -1213, false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(FastPath, ResultsIntoItemsByTheirTypes) {
  // Null integer into an item with a data area; null text into a character
  // item without area or length (a 1-byte area); a text into an lvarchar
  // item without area (n + 1 bytes); an int8; an opaque into a var record.
  std::string r = "0005"
                  "0002ffff0000"                       // null integer
                  "0000ffff0000"                       // null char
                  "002b" "00000000" "0000" "0000" "0005" "68656c6c6f00"  // lvarchar "hello"
                  "0011" "0000" "1300" "0001" "00000005" "00000001"      // int8 2^32 + 5
                  "0028" "00000000" "0000" "0000" "00000003" "41424300";  // opaque "ABC"
  ASSERT_NO_FATAL_FAILURE(up({"replyat=1:0067" + r}));
  int32_t a = 7;
  int16_t ia = 0, ib = 0;
  sqlda_entry o[5] = {};
  o[0] = int_item(&a);
  o[0].ind = &ia;
  o[1].type = 0;
  o[1].ind = &ib;
  o[2].type = 43;
  dlx_int8_t i8{};
  o[3].type = 17;
  o[3].length = 12;
  o[3].data = reinterpret_cast<char*>(&i8);
  char bytes[8] = {};
  dlx_var_t var{0, 0, 8, bytes};
  o[4].type = 121;
  o[4].length = 8;
  o[4].data = reinterpret_cast<char*>(&var);
  sqlda out{5, o, {}, 5, {}};
  ASSERT_EQ(_sqfastpath(7004, nullptr, &out, nullptr, st), 0);
  EXPECT_EQ(ia, -1);
  EXPECT_TRUE(risnull(2, reinterpret_cast<char*>(&a)));
  EXPECT_EQ(ib, -1);
  ASSERT_NE(o[1].data, nullptr);
  EXPECT_EQ(o[1].data[0], '\0');
  ASSERT_NE(o[2].data, nullptr);
  EXPECT_STREQ(o[2].data, "hello");
  EXPECT_EQ(o[2].length, 6);
  EXPECT_EQ(i8.low, 5u);
  EXPECT_EQ(i8.high, 1u);
  EXPECT_EQ(i8.sign, 1);
  EXPECT_EQ(var.dv_len, 3);
  EXPECT_EQ(std::string(bytes, 3), "ABC");
  free(o[1].data);
  free(o[2].data);
}

TEST_F(FastPath, AnIntegerIntoAnItemOfLength4WithoutAreaIsMinus402) {
  ASSERT_NO_FATAL_FAILURE(up({"replyat=1:0067" "0001" "000200000a0000000007"}));
  sqlda_entry o{};
  o.type = 2;
  o.length = 4;
  sqlda out{1, &o, {}, 1, {}};
  EXPECT_EQ(_sqfastpath(7004, nullptr, &out, nullptr, st), -402);
  EXPECT_NE(st->st_curconn, nullptr);
}

TEST_F(FastPath, AnAreaTheDecoderMakesHasTheItemsOwnType) {
  // A text for a variable-udt item without an area: no conversion, and no
  // text area under a type that says var record (the fuzz target found
  // the caller reading one as a var record); an opaque value gets a var
  // record.
  ASSERT_NO_FATAL_FAILURE(up({"replyat=1:0067" "0002" "0028" "00000000" "0000" "0000" "00000002" "5859"
                              "0000" "0000" "0000" "0003" "61626300"}));
  sqlda_entry o[2] = {};
  o[0].type = 40;
  o[1].type = 40;
  sqlda out{2, o, {}, 2, {}};
  EXPECT_EQ(_sqfastpath(7004, nullptr, &out, nullptr, st), -1260);
  EXPECT_EQ(o[1].data, nullptr);
  ASSERT_NE(o[0].data, nullptr);
  auto* dv = reinterpret_cast<dlx_var_t*>(o[0].data);
  ASSERT_EQ(dv->dv_len, 2);
  EXPECT_EQ(std::string(dv->dv_data, 2), "XY");
  free(dv->dv_data);
  free(dv);
}

TEST_F(FastPath, Reply104ToALookupWithoutARecordIsReadAndDropped) {
  ASSERT_NO_FATAL_FAILURE(up({"lob_info104"}));
  int32_t h = 0;
  ASSERT_EQ(_sqgetroutine(kOpen, nullptr, &h, st), 0);
  EXPECT_EQ(h, 7003);
  ASSERT_EQ(_sqgetroutine(kClose, nullptr, &h, st), 0);
  EXPECT_EQ(h, 7004);
}

}  // namespace

#include "../../values/tests/child_process.h"

namespace {

// A client in UTF-8 and a database in latin-1 (a child process: the
// locale is loaded once per process): the routine text goes out converted
// with its converted length; a text that does not convert is a conversion
// error and nothing is written.
using FastPathChild = InChild<FastPath>;

TEST_F(FastPathChild, RoutineTextsInTheDatabaseCodeSet) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  childtest::run({{"CLIENT_LOCALE", "en_US.UTF-8"}, {"DB_LOCALE", "en_US.8859-1"}}, [this](childtest::Checker& k) {
    child_connect(k);
    sqlthread_t* t = st;
    k.expect(cv_client_to_db != nullptr, "converter");
    int32_t h = 0;
    k.eq(_sqgetroutine("function daltrix.caf\xc3\xa9(int)", nullptr, &h, t), -674, "lookup");
    size_t n = exchanges();
    k.eq(_sqgetroutine("function daltrix.\xe2\x82\xac(int)", nullptr, &h, t) < 0, true, "unconvertible text");
    k.eq(t->st_curconn->cn_stream->ss_wr == t->st_curconn->cn_stream->ss_reqstart, true, "nothing written");
    k.eq(exchanges(), n, "nothing sent");
    sqlexit();
    // Message 101 by hand over the latin-1 text (26 bytes, no pad).
    std::string latin = "function daltrix.caf\xe9(int)";
    std::string hexed;
    for (unsigned char ch : latin) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", ch);
      hexed += two;
    }
    std::string want = enc("[[\"hex\", \"0065001a" + hexed + "0000000c\"]]");
    k.eq(log_lines().empty() ? std::string() : field(log_lines()[0], "hex"), want, "converted text and length");
  });
}

}  // namespace
