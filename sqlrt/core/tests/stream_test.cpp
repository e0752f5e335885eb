// The "sqli" stream codec: every wire type against hand-built bytes, both
// directions; buffer edges, skips, time-outs and transport failures.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "hex_of.h"
#include "sqlrt/core.h"
#include "sqlrt/stream.h"

namespace {

// Takes ints so that bytes above 0x7F need no cast at the call. Appending one by one keeps zero
// bytes, which a C string would end at.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Each test gets a new fixture, so stream, fake transport and status words start fresh. The
// SQLCODE belongs to the thread and outlives the fixture, which is why SetUp clears it before a
// test reads fnsqlcode().
class Stream : public ::testing::Test {
 protected:
  FakeTransport fake;
  sqlstream_t s{};
  // The stream reports through os[0]: the tests find 0 there after good reads and 1 after a broken
  // receive.
  int32_t os[16] = {};
  int16_t inrequest = 0;
  void SetUp() override {
    ASSERT_NE(CheckGlobInit(), nullptr);
    _sqclrca(CheckGlobInit());
    s.ss_os = os;
    s.ss_inrequest = &inrequest;
  }
  // The size must be in the fake before sqs_begin, which asks the transport for its send buffer.
  void begin(int32_t bufsize) {
    fake.bufsize = bufsize;
    ASSERT_EQ(sqs_begin(&s), 0);
  }
};

// Builds a decimal from base-100 digit pairs. dec(1, 1, {12, 50}) is 0.1250 * 100^1 = 12.5; a pos
// of 0 makes it negative and -1 makes it null. The callers here pass at most 16 pairs.
dec_t dec(int16_t exp, int16_t pos, std::vector<int> pairs) {
  dec_t d{};
  d.dec_exp = exp;
  d.dec_pos = pos;
  d.dec_ndgts = static_cast<int16_t>(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) d.dec_dgts[i] = static_cast<char>(pairs[i]);
  return d;
}

// One row serves both directions. put is compared with bytes and check reads the same bytes, never
// put's own output, so a mistake made alike in writer and reader still shows.
struct WireCase {
  const char* name;
  std::function<void(sqlstream_t*)> put;
  std::string bytes;
  std::function<void(sqlstream_t*)> check;  // gets the value back and checks it
};

std::vector<WireCase> wire_cases() {
  // These values are static because the lambdas below use them without capturing and run after
  // this function has returned.
  static const dec_t d125 = dec(1, 1, {12, 50}), d7 = dec(1, 1, {7}), dnull = dec(0, -1, {});
  // A negative value travels complemented: the exponent byte 0xC1 becomes 0x3E, the last pair 100
  // - 50 = 50, and the pair before it 99 - 12 = 87.
  static const dec_t dneg = dec(1, 0, {12, 50});
  static dec_t d16 = [] {
    std::vector<int> p;
    for (int i = 1; i <= 16; ++i) p.push_back(i);
    return dec(-3, 1, p);
  }();
  // The length 17 counts the exponent byte and 16 pairs. The exponent is stored plus 64 with the
  // top bit set for a positive value, so -3 gives 0x80 | 61, just as 1 gives 0xC1 for 12.5.
  std::string d16bytes = B({0, 17, 0x80 | 61});
  for (int i = 1; i <= 16; ++i) d16bytes.push_back(static_cast<char>(i));
  // 17 is odd, so a pad byte follows that the length does not count.
  d16bytes.push_back(0);
  // Every element differs from its neighbours, and the longs differ in their first and last bytes,
  // so swapped fields or a wrong byte order change the result.
  static tblob_t blob = [] {
    tblob_t b{};
    b.tb_fd = 1;
    b.tb_flags = 2;
    for (int i = 0; i < 7; ++i) b.tb_long[i] = 0x01000000 + i;
    for (int i = 0; i < 4; ++i) b.tb_short[i] = static_cast<int16_t>(-1 - i);
    for (int i = 0; i < 4; ++i) b.tb_tail[i] = 0x7F000000 | i;
    return b;
  }();
  // Two shorts, seven longs, four shorts and four longs: 4 + 28 + 8 + 16 = 56 bytes.
  std::string blobbytes = B({0, 1, 0, 2});
  for (int i = 0; i < 7; ++i) blobbytes += B({1, 0, 0, i});
  for (int i = 0; i < 4; ++i) blobbytes += B({0xFF, 0xFF - i});
  for (int i = 0; i < 4; ++i) blobbytes += B({0x7F, 0, 0, i});

  return {
      {"byte", [](sqlstream_t* s) { sqs_put_byte(0x7F, s); }, B({0x7F}),
       [](sqlstream_t* s) { EXPECT_EQ(sqs_get_byte(s), 0x7F); }},
      {"short", [](sqlstream_t* s) { sqs_put_short(-2, s); }, B({0xFF, 0xFE}),
       [](sqlstream_t* s) { EXPECT_EQ(sqs_get_short(s), -2); }},
      {"ushort", [](sqlstream_t* s) { sqs_put_length(0xFFFE, s); }, B({0xFF, 0xFE}),
       [](sqlstream_t* s) { EXPECT_EQ(sqs_get_ushort(s), 0xFFFE); }},
      {"long", [](sqlstream_t* s) { sqs_put_long(0x01020304, s); }, B({1, 2, 3, 4}),
       [](sqlstream_t* s) { EXPECT_EQ(sqs_get_long(s), 0x01020304); }},
      {"long -1", [](sqlstream_t* s) { sqs_put_long(-1, s); }, B({0xFF, 0xFF, 0xFF, 0xFF}),
       [](sqlstream_t* s) { EXPECT_EQ(sqs_get_long(s), -1); }},
      {"int8 5",
       [](sqlstream_t* s) {
         // In memory the order is low, high, sign; on the wire the sign goes first as a short,
         // then low, then high, ten bytes in all.
         dlx_int8_t v{5, 0, 1};
         sqs_put_int8(&v, s);
       },
       B({0, 1, 0, 0, 0, 5, 0, 0, 0, 0}),
       [](sqlstream_t* s) {
         dlx_int8_t v{};
         sqs_get_int8(&v, s);
         EXPECT_EQ(v.sign, 1);
         EXPECT_EQ(v.low, 5u);
         EXPECT_EQ(v.high, 0u);
       }},
      {"int8 extreme",
       [](sqlstream_t* s) {
         dlx_int8_t v{0xFFFFFFFFu, 0x7FFFFFFFu, -1};
         sqs_put_int8(&v, s);
       },
       B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}),
       [](sqlstream_t* s) {
         dlx_int8_t v{};
         sqs_get_int8(&v, s);
         EXPECT_EQ(v.sign, -1);
         EXPECT_EQ(v.low, 0xFFFFFFFFu);
         EXPECT_EQ(v.high, 0x7FFFFFFFu);
       }},
      {"float", [](sqlstream_t* s) { sqs_put_float(1.0f, s); }, B({0, 0, 0x80, 0x3F}),
       [](sqlstream_t* s) { EXPECT_EQ(sqs_get_float(nullptr, s), 1.0f); }},
      {"double", [](sqlstream_t* s) { sqs_put_double(-2.5, s); },
       B({0, 0, 0, 0, 0, 0, 0x04, 0xC0}),
       [](sqlstream_t* s) {
         // Floating values travel low byte first, unlike the integers. -2.5 is 0xC004000000000000,
         // so 0x04 and 0xC0 come last.
         double d = 0;
         sqs_get_double(&d, s);
         EXPECT_EQ(d, -2.5);
       }},
      {"string odd", [](sqlstream_t* s) { sqs_put_string("abc", 3, s); },
       B({0, 3, 'a', 'b', 'c', 0}),
       [](sqlstream_t* s) {
         // The length is read on its own, and sqs_get_padded then takes the text and, as 3 is odd,
         // the pad byte. It adds no terminator, so the text is compared by count.
         int32_t n = sqs_get_short(s);
         ASSERT_EQ(n, 3);
         char b[3];
         sqs_get_padded(b, n, s);
         EXPECT_EQ(std::string(b, 3), "abc");
       }},
      {"string even", [](sqlstream_t* s) { sqs_put_string("ab", 2, s); }, B({0, 2, 'a', 'b'}),
       [](sqlstream_t* s) {
         ASSERT_EQ(sqs_get_short(s), 2);
         char b[2];
         sqs_get_padded(b, 2, s);
         EXPECT_EQ(std::string(b, 2), "ab");
       }},
      {"string empty", [](sqlstream_t* s) { sqs_put_string("", 0, s); }, B({0, 0}),
       [](sqlstream_t* s) { EXPECT_EQ(sqs_get_short(s), 0); }},
      {"padded", [](sqlstream_t* s) { sqs_put_padded("xyz", 3, s); }, B({'x', 'y', 'z', 0}),
       [](sqlstream_t* s) {
         char b[3];
         sqs_get_padded(b, 3, s);
         EXPECT_EQ(std::string(b, 3), "xyz");
       }},
      {"raw", [](sqlstream_t* s) { sqs_put_raw("xyz", 3, s); }, B({'x', 'y', 'z'}),
       [](sqlstream_t* s) {
         // Raw bytes have no pad even at an odd length, so whatever follows starts at an odd
         // offset.
         char b[3];
         sqs_get_bytes(b, 3, s);
         EXPECT_EQ(std::string(b, 3), "xyz");
       }},
      {"pad", [](sqlstream_t* s) { sqs_put_pad(s); }, B({0}),
       [](sqlstream_t* s) { sqs_get_pad(s); }},
      {"decimal 12.5", [](sqlstream_t* s) { sqs_put_decimal(&d125, s); },
       B({0, 3, 0xC1, 12, 50, 0}),
       [](sqlstream_t* s) {
         dec_t d{};
         EXPECT_EQ(sqs_get_decimal(&d, s), 0);
         EXPECT_EQ(deccmp(&d, &d125), 0);
       }},
      {"decimal -12.5", [](sqlstream_t* s) { sqs_put_decimal(&dneg, s); },
       B({0, 3, 0x3E, 87, 50, 0}),
       [](sqlstream_t* s) {
         dec_t d{};
         EXPECT_EQ(sqs_get_decimal(&d, s), 0);
         EXPECT_EQ(deccmp(&d, &dneg), 0);
       }},
      {"decimal 7 (even length)", [](sqlstream_t* s) { sqs_put_decimal(&d7, s); },
       B({0, 2, 0xC1, 7}),
       [](sqlstream_t* s) {
         dec_t d{};
         EXPECT_EQ(sqs_get_decimal(&d, s), 0);
         EXPECT_EQ(deccmp(&d, &d7), 0);
       }},
      {"decimal 16 pairs", [](sqlstream_t* s) { sqs_put_decimal(&d16, s); }, d16bytes,
       [](sqlstream_t* s) {
         dec_t d{};
         EXPECT_EQ(sqs_get_decimal(&d, s), 0);
         EXPECT_EQ(deccmp(&d, &d16), 0);
       }},
      {"decimal null", [](sqlstream_t* s) { sqs_put_decimal(&dnull, s); }, B({0, 1, 0, 0}),
       [](sqlstream_t* s) {
         dec_t d{};
         // A null is a good result: the call returns 0 and only dec_pos tells.
         EXPECT_EQ(sqs_get_decimal(&d, s), 0);
         EXPECT_EQ(d.dec_pos, -1);
       }},
      {"blob", [](sqlstream_t* s) { sqs_put_blob(&blob, s); }, blobbytes,
       [](sqlstream_t* s) {
         tblob_t b{};
         sqs_get_blob(&b, s);
         EXPECT_EQ(std::memcmp(&b, &blob, sizeof b), 0);
       }},
  };
}

TEST_F(Stream, EveryPutGivesTheLayoutsBytes) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    // The fake keeps adding to sent, so the bytes of the case before must go first.
    fake.sent.clear();
    begin(64);
    c.put(&s);
    // Without the flush a short value would stay in the 64-byte buffer and sent would be empty.
    ASSERT_EQ(sqs_flush(&s), 0);
    EXPECT_EQ(fake.sent, c.bytes);
  }
}

TEST_F(Stream, EveryGetReadsTheLayoutsBytesAndStaysAligned) {
  // Each value is followed by the short 0x1234, read straight after it; the
  // value also arrives cut into one-byte buffers.
  for (const auto& c : wire_cases()) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (split ? " split" : ""));
      std::string wire = c.bytes + B({0x12, 0x34});
      // Replies left over from a failed case would otherwise be read as this one's value.
      fake.replies.clear();
      if (split)
        for (char ch : wire) fake.replies.push_back(std::string(1, ch));
      else
        fake.replies.push_back(wire);
      begin(64);
      c.check(&s);
      // Catches a value that takes too few or too many bytes. If the pad of "abc" were left
      // unread, this would give 0x0012 instead of 0x1234.
      EXPECT_EQ(sqs_get_short(&s), 0x1234);
      EXPECT_EQ(os[0], 0);
    }
  }
}

TEST_F(Stream, ExactlyFullBufferFlushesOnlyOnTheNextByte) {
  begin(4);
  sqs_put_long(0x0A0B0C0D, &s);
  EXPECT_TRUE(fake.sends.empty());
  sqs_put_byte(1, &s);
  ASSERT_EQ(fake.sends, std::vector<int32_t>{4});
  sqs_put_string("abcdefg", 7, &s);  // 1 + 2 + 7 + 1 = 11 bytes in buffers of 4
  ASSERT_EQ(sqs_flush(&s), 0);
  // The first 4 is the long. The other 11 bytes go as 4, 4 and 3, the last by sqs_flush.
  EXPECT_EQ(fake.sends, (std::vector<int32_t>{4, 4, 4, 3}));
  EXPECT_EQ(fake.sent, B({10, 11, 12, 13, 1, 0, 7, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}));
}

TEST_F(Stream, GetsWithoutADestinationReadPastTheValue) {
  // The values take 10 + 4 + 8 = 22 bytes before the short 12. The fillers differ from it, so a
  // double read too short would give 0x2222.
  fake.replies = {B({0, 1, 0, 0, 0, 5, 0, 0, 0, 0}) + std::string(4, '\x11') +
                  std::string(8, '\x22') + B({0, 12})};
  begin(64);
  sqs_get_int8(nullptr, &s);
  sqs_get_float(nullptr, &s);
  sqs_get_double(nullptr, &s);
  EXPECT_EQ(sqs_get_short(&s), 12);
}

TEST_F(Stream, SkipsRoundUpAndCrossBuffers) {
  std::string wire(2 + 300 + 4, 'x');
  wire[2 + 300] = 0;
  wire[2 + 301] = 9;
  wire[0] = 0;
  wire[1] = 5;
  // The cut falls inside the long skip: 98 of its 300 bytes come from the first reply and 202 from
  // the second.
  fake.replies = {wire.substr(0, 100), wire.substr(100)};
  begin(64);
  sqs_skip(1, &s);  // two bytes
  sqs_skip(300, &s);
  EXPECT_EQ(sqs_get_short(&s), 9);
  fake.replies = {B({1, 2, 3, 4, 0, 7})};
  begin(64);
  // The count is in shorts, so 2 passes four bytes and leaves 0, 7.
  sqs_skip_shorts(2, &s);
  EXPECT_EQ(sqs_get_short(&s), 7);
}

TEST_F(Stream, SkipChunks) {
  // Each chunk is the short 39, a length and padded data, and a chunk of length 0 ends a value.
  // The count 2 therefore means two values: "abc" with its end, then an empty one.
  fake.replies = {B({0, 39, 0, 3, 'a', 'b', 'c', 0, 0, 39, 0, 0, 0, 39, 0, 0, 0, 12})};
  begin(64);
  EXPECT_EQ(sqs_skip_chunks(2, &s), 0);
  EXPECT_EQ(sqs_get_short(&s), 12);
  fake.replies = {B({0, 40, 0, 0})};
  begin(64);
  // 40 stands where 39 must be, which gives -1.
  EXPECT_EQ(sqs_skip_chunks(1, &s), -1);
}

TEST_F(Stream, OverlongDecimalIsSkippedAsProtocolError) {
  // 18 would mean an exponent byte and 17 pairs, one more than the longest decimal in the table.
  // All 18 bytes are still passed over, so the next short reads correctly.
  std::string wire = B({0, 18});
  wire += std::string(18, '\x01');
  wire += B({0, 12});
  fake.replies = {wire};
  begin(64);
  dec_t d{};
  EXPECT_EQ(sqs_get_decimal(&d, &s), -408);
  EXPECT_EQ(d.dec_pos, -1);
  EXPECT_EQ(*fnsqlcode(), -408);
  EXPECT_EQ(sqs_get_short(&s), 12);

  // The link breaks where the length is read: the transport's error stays.
  _sqclrca(CheckGlobInit());
  fake.replies = {B({0})};
  begin(64);
  // The return value is -408 here too; only the SQLCODE tells a broken link from a bad length.
  EXPECT_EQ(sqs_get_decimal(&d, &s), -408);
  EXPECT_EQ(d.dec_pos, -1);
  EXPECT_EQ(os[0], 1);
  EXPECT_EQ(*fnsqlcode(), -25582);
}

TEST_F(Stream, BrokenReceiveReadsMinusOneAndSetsTheStatus) {
  begin(64);
  // -1 is also what the bytes 0xFF, 0xFF give, so a caller has to look at os[0] to know that the
  // read failed.
  EXPECT_EQ(sqs_get_short(&s), -1);
  EXPECT_EQ(os[0], 1);
  EXPECT_EQ(*fnsqlcode(), -25582);
  EXPECT_EQ(fnsqlca()->sqlerrd[1], 104);
  EXPECT_STREQ(fnsqlca()->sqlerrm, "read");
}

TEST_F(Stream, SendFailureSetsTheStatusAndStopsWriting) {
  begin(4);
  fake.fail_send = true;
  // Fills the buffer of 4 exactly, so no send is tried until the next put.
  sqs_put_long(1, &s);
  sqs_put_long(2, &s);  // the flush fails: nothing more is written
  EXPECT_EQ(*fnsqlcode(), -25582);
  EXPECT_TRUE(fake.sent.empty());
  EXPECT_EQ(s.ss_ctx.timeout, -1);
}

TEST_F(Stream, NoSendBufferFailsBegin) {
  fake.fail_getbuf = true;
  // Called directly, because begin() asserts success.
  EXPECT_EQ(sqs_begin(&s), -1);
  EXPECT_EQ(*fnsqlcode(), -25580);
}

// Global because the callback receives only the state and nothing that leads back to the test.
std::vector<int32_t> g_states;
void record_state(int32_t state) { g_states.push_back(state); }

TEST_F(Stream, TimeOutsNotifyTheInterruptCallback) {
  g_states.clear();
  s.ss_breakcb = record_state;
  s.ss_breaktimeout = 250;
  inrequest = 1;
  fake.recv_timeouts = 2;
  fake.replies = {B({0, 12})};
  begin(64);
  EXPECT_EQ(sqs_get_short(&s), 12);
  // 1 comes first, then a 2 for each of the two time-outs, and 0 when the data has arrived.
  EXPECT_EQ(g_states, (std::vector<int32_t>{1, 2, 2, 0}));
  EXPECT_EQ(s.ss_ctx.timeout, -1);

  g_states.clear();
  s.ss_breakcb = nullptr;  // without a callback nothing is called
  fake.recv_timeouts = 1;
  fake.replies = {B({0, 13})};
  // No new begin: the first reply is used up, so this read has to receive again on the same
  // stream.
  EXPECT_EQ(sqs_get_short(&s), 13);
  EXPECT_TRUE(g_states.empty());

  // Sends time out the same way.
  s.ss_breakcb = record_state;
  fake.send_timeouts = 1;
  sqs_put_short(12, &s);
  // A time-out is no failure: the send is tried again, the flush returns 0 and the bytes arrive
  // once.
  EXPECT_EQ(sqs_flush(&s), 0);
  EXPECT_EQ(g_states, (std::vector<int32_t>{1, 2, 0}));
  EXPECT_EQ(fake.sent, B({0, 12}));
}

}  // namespace

namespace {

// The rows depend on their order, since the area stays with the thread: 100 finds the 1024 bytes
// that 513 left. The first row needs an area of at most 512 bytes at the start.
TEST(Scratch, GrowsInStepsOf512AndNeverShrinks) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  struct Case {
    int32_t want, size;
  } cases[] = {{1, 512}, {512, 512}, {513, 1024}, {100, 1024}, {2000, 2048}};
  for (const auto& c : cases) {
    ASSERT_EQ(sq_scratch_grow(c.want, st), 0);
    EXPECT_EQ(st->st_scratchsize, c.size) << c.want;
    ASSERT_NE(st->st_scratch, nullptr);
    st->st_scratch[c.size - 1] = 'x';  // the whole size is usable
  }
}

}  // namespace

#include "sqlrt/coll.h"

namespace {

// The complex value: long count, the description (long, short, 18-byte
// name, short entry count, 84-byte entries), the value record's three
// longs, the data, a pad after an odd data length.
TEST_F(Stream, ComplexValueHasTheLayoutsBytes) {
  // Room for the header and one entry, zeroed so that the unused ends of the fixed-size names go
  // out as zeros.
  alignas(8) unsigned char tibuf[COLLTI_SIZE(1)] = {};
  auto* ti = reinterpret_cast<colltypeinfo_t*>(tibuf);
  ti->type_id = 0x01020304;
  ti->type_code = 22;
  std::memcpy(ti->type_name, "row", 3);
  ti->nfields = 1;
  colltypeentry_t& e = ti->entries[0];
  e.seqno = 1;
  e.level_no = 2;
  e.parent_no = 3;
  e.fieldnmlen = 1;
  e.fieldname[0] = 'a';
  e.field_no = 4;
  e.type = 2;
  e.length = 4;
  e.xid = 0x0A0B0C0D;
  e.flags = 0x8001;
  e.xtype_nm_len = 2;
  std::memcpy(e.xtype_name, "tn", 2);
  e.xtype_owner_len = 1;
  e.xtype_owner_name[0] = 'o';
  e.align = 5;
  e.srctype = -2;
  char data[3] = {'x', 'y', 'z'};
  collvar_t c{};
  c.cl_magic = COLL_MAGIC;
  c.cl_handle = 7;
  // An odd length, so that the data needs a pad.
  c.cl_len = 3;
  c.cl_flags = 0x10;
  c.cl_data = data;
  c.cl_typed = 1;
  c.cl_typeinfo = ti;

  // The count covers 26 bytes of description header, 12 of value record, the 84-byte entry and 3
  // of data, 125 in all. It leaves out itself and the pad.
  std::string want = B({0, 0, 0, 38 + 84 + 3});
  want += B({1, 2, 3, 4, 0, 22}) + std::string("row", 3) + std::string(15, '\0') + B({0, 1});
  want += B({0, 1, 0, 2, 0, 3, 0, 1}) + "a" + std::string(17, '\0');
  want += B({0, 4, 0, 2, 0, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x80, 0x01, 0, 2}) + "tn" + std::string(16, '\0');
  want += B({0, 1}) + "o" + std::string(17, '\0') + B({0, 5, 0xFF, 0xFF, 0xFF, 0xFE});
  want += B({0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 0x10}) + "xyz" + B({0});
  // Checks the hand-built bytes themselves before they are used as the measure: 130 with count and
  // pad.
  ASSERT_EQ(want.size(), 4u + 38 + 84 + 3 + 1);
  // 130 bytes do not fit in 64, so the value also crosses send buffers.
  begin(64);
  sqs_put_typedesc(&c, &s);
  ASSERT_EQ(sqs_flush(&s), 0);
  EXPECT_EQ(hex_of(fake.sent), hex_of(want));
}

}  // namespace
