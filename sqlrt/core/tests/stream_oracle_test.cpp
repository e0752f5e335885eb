// The stream codec against Python's struct encodings of the wire layouts:
// every put equals the oracle's bytes, and the oracle's bytes get back,
// value by value and as one stream across buffer edges.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "sqlrt/coll.h"
#include "sqlrt/stream.h"

namespace {

// Encodes values with the stream codec into a fake transport, compares the bytes with those
// printed by two Python scripts, then feeds the Python bytes back through the gets. The first test
// looks values up by name and checks the gets by putting their results again. The other two parse
// typed records, which put and get_and_check handle as a mirrored pair, first one value to a
// stream and then all in one. A stream is begun before the puts, flushed, and begun again before
// the gets.
std::map<std::string, std::string> oracle() {
  // The value tests' tool folder is compiled in; ours sits beside it.
  std::string dir = std::string(SQLRT_TEST_TOOLS) + "/../../../core/tests";
  std::string cmd = "python3 " + dir + "/tools/wire_oracle.py";
  std::map<std::string, std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty map is the sign of failure; the test asserts on it before comparing anything.
  if (!p) return out;
  char name[64], hex[256];
  // The field widths leave room for the terminators in both arrays, so a value can have at most
  // 127 whole bytes here. Reading stops at the first pair of words that cannot be completed.
  while (std::fscanf(p, "%63s %255s", name, hex) == 2) {
    std::string bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    out[name] = bytes;
  }
  pclose(p);
  return out;
}

// Builds a positive decimal whose digit pairs count up from 1, so a lost or swapped pair shows: n
// = 3 gives the pairs 1, 2, 3. The callers keep n between 1 and 16.
dec_t dec_run(int n) {
  dec_t d{};
  d.dec_exp = 0;
  d.dec_pos = 1;
  d.dec_ndgts = static_cast<int16_t>(n);
  for (int i = 0; i < n; ++i) d.dec_dgts[i] = static_cast<char>(i + 1);
  return d;
}

TEST(StreamOracle, PutsAndGetsMatchPythonStruct) {
  auto want = oracle();
  ASSERT_FALSE(want.empty()) << "the oracle script did not run";
  std::map<std::string, std::function<void(sqlstream_t*)>> puts = {
      {"short_min", [](sqlstream_t* s) { sqs_put_short(-32768, s); }},
      {"short_max", [](sqlstream_t* s) { sqs_put_short(32767, s); }},
      {"long_min", [](sqlstream_t* s) { sqs_put_long(INT32_MIN, s); }},
      {"long_max", [](sqlstream_t* s) { sqs_put_long(INT32_MAX, s); }},
      {"float_pi", [](sqlstream_t* s) { sqs_put_float(3.14159f, s); }},
      {"double_tenth", [](sqlstream_t* s) { sqs_put_double(0.1, s); }},
      {"int8_null", [](sqlstream_t* s) { dlx_int8_t v{0, 0, 0}; sqs_put_int8(&v, s); }},
      {"int8_max", [](sqlstream_t* s) { dlx_int8_t v{0xFFFFFFFFu, 0x7FFFFFFFu, 1}; sqs_put_int8(&v, s); }},
      {"int8_min", [](sqlstream_t* s) { dlx_int8_t v{0xFFFFFFFFu, 0x7FFFFFFFu, -1}; sqs_put_int8(&v, s); }},
      {"str_empty", [](sqlstream_t* s) { sqs_put_string("", 0, s); }},
      {"str_1", [](sqlstream_t* s) { sqs_put_string("q", 1, s); }},
      {"str_5", [](sqlstream_t* s) { sqs_put_string("hello", 5, s); }},
      {"str_6", [](sqlstream_t* s) { sqs_put_string("hello!", 6, s); }},
      {"dec_1pair", [](sqlstream_t* s) { dec_t d{1, 1, 1, {42}}; sqs_put_decimal(&d, s); }},
  };
  for (int n = 1; n <= 16; ++n)
    puts["dec_" + std::to_string(n)] = [n](sqlstream_t* s) {
      // n is captured by value because the function runs after the loop has ended.
      dec_t d = dec_run(n);
      sqs_put_decimal(&d, s);
    };
  // Equal sizes here and the lookup of each name below together prove that both sides have the
  // same names: 14 listed plus 16 decimals make 30. A value added to one side alone fails the
  // test.
  ASSERT_EQ(want.size(), puts.size());
  for (const auto& [name, put] : puts) {
    SCOPED_TRACE(name);
    ASSERT_EQ(want.count(name), 1u);
    FakeTransport fake;
    sqlstream_t s{};
    ASSERT_EQ(sqs_begin(&s), 0);
    put(&s);
    ASSERT_EQ(sqs_flush(&s), 0);
    EXPECT_EQ(fake.sent, want[name]);
    // The oracle's bytes, read back, are put again to the same bytes.
    fake.replies = {want[name]};
    // The fake collects whatever is sent, so the bytes of the first put must go before the second
    // comparison.
    fake.sent.clear();
    ASSERT_EQ(sqs_begin(&s), 0);
    if (name.rfind("short", 0) == 0) {
      sqs_put_short(sqs_get_short(&s), &s);
    } else if (name.rfind("long", 0) == 0) {
      sqs_put_long(sqs_get_long(&s), &s);
    } else if (name == "float_pi") {
      sqs_put_float(sqs_get_float(nullptr, &s), &s);
    } else if (name == "double_tenth") {
      sqs_put_double(sqs_get_double(nullptr, &s), &s);
    } else if (name.rfind("int8", 0) == 0) {
      dlx_int8_t v{};
      sqs_get_int8(&v, &s);
      sqs_put_int8(&v, &s);
    } else if (name.rfind("str", 0) == 0) {
      // A string is a two-byte length, the text, and a pad byte when the length is odd. For str_5
      // the padded get reads five characters and must also consume the pad.
      int32_t n = sqs_get_ushort(&s);
      char b[16];
      sqs_get_padded(b, n, &s);
      sqs_put_string(b, n, &s);
    } else {
      dec_t d{};
      ASSERT_EQ(sqs_get_decimal(&d, &s), 0);
      sqs_put_decimal(&d, &s);
    }
    ASSERT_EQ(sqs_flush(&s), 0);
    EXPECT_EQ(fake.sent, want[name]);
  }
}

}  // namespace

namespace {

// One value of the second oracle (tools/wire_values.py): its kind, its
// wire bytes, and the fields of the value.
struct Value {
  std::string kind, bytes;
  // The meaning of the words depends on the kind. Byte strings among them are hex text, with a
  // dash for an empty one.
  std::vector<std::string> f;
};

std::string unhex(const std::string& h) {
  std::string b;
  // An empty word would vanish when the line is split at blanks and shift the fields after it, so
  // the script prints a dash instead.
  if (h == "-") return b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::vector<Value> values() {
  std::string cmd = "python3 " + std::string(SQLRT_TEST_TOOLS) + "/../../../core/tests/tools/wire_values.py";
  std::vector<Value> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  // A record has to fit in one read of 1023 characters, newline included; the rest of a longer
  // line would be taken as a new record.
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    Value v;
    std::string hex, w;
    in >> v.kind >> hex;
    v.bytes = unhex(hex);
    while (in >> w) v.f.push_back(w);
    out.push_back(v);
  }
  // A script that fails halfway has already printed some values. Dropping them makes the size
  // check in the tests fail, so a partial list does not pass as a full one.
  if (pclose(p) != 0) out.clear();
  return out;
}

// Goes through 64 bits so that unsigned 32-bit input is accepted too: 4294967295 becomes -1, where
// a direct conversion to int would throw.
int32_t num(const std::string& s) { return static_cast<int32_t>(std::stoll(s)); }

// Fields are sign, exponent and a comma list of digit pairs. The pair count starts at zero and
// grows with the list, so 1,2,3 gives dec_ndgts 3 and a dash leaves it at 0.
dec_t dec_of(const Value& v) {
  dec_t d{};
  d.dec_pos = static_cast<int16_t>(num(v.f[0]));
  d.dec_exp = static_cast<int16_t>(num(v.f[1]));
  if (v.f[2] != "-") {
    std::istringstream in(v.f[2]);
    std::string pair;
    while (std::getline(in, pair, ',')) d.dec_dgts[d.dec_ndgts++] = static_cast<char>(num(pair));
  }
  return d;
}

// Puts the value through the codec's own put of its kind.
void put(const Value& v, sqlstream_t* s) {
  const std::string& k = v.kind;
  if (k == "byte") {
    sqs_put_byte(num(v.f[0]), s);
  } else if (k == "short") {
    sqs_put_short(num(v.f[0]), s);
  } else if (k == "long") {
    sqs_put_long(num(v.f[0]), s);
  } else if (k == "float") {
    sqs_put_float(std::strtof(v.f[0].c_str(), nullptr), s);
  } else if (k == "double") {
    sqs_put_double(std::strtod(v.f[0].c_str(), nullptr), s);
  } else if (k == "int8") {
    // The record has the sign first, then the low and high words, while the struct takes the sign
    // last.
    dlx_int8_t i{static_cast<uint32_t>(std::stoul(v.f[1])), static_cast<uint32_t>(std::stoul(v.f[2])),
                 static_cast<int16_t>(num(v.f[0]))};
    sqs_put_int8(&i, s);
  } else if (k == "string" || k == "padded" || k == "raw") {
    std::string b = unhex(v.f[0]);
    int32_t n = static_cast<int32_t>(b.size());
    if (k == "string") sqs_put_string(b.data(), n, s);
    else if (k == "padded") sqs_put_padded(b.data(), n, s);
    else sqs_put_raw(b.data(), n, s);
  } else if (k == "decimal") {
    dec_t d = dec_of(v);
    sqs_put_decimal(&d, s);
  } else if (k == "blob") {
    tblob_t b{};
    b.tb_fd = static_cast<int16_t>(num(v.f[0]));
    b.tb_flags = static_cast<int16_t>(num(v.f[1]));
    // The seventeen fields are used in order: 0 and 1 above, 2 to 8 here, then 9 to 12 and 13 to
    // 16. The check in get_and_check flattens the struct in the same order.
    for (int i = 0; i < 7; ++i) b.tb_long[i] = num(v.f[2 + i]);
    for (int i = 0; i < 4; ++i) b.tb_short[i] = static_cast<int16_t>(num(v.f[9 + i]));
    for (int i = 0; i < 4; ++i) b.tb_tail[i] = num(v.f[13 + i]);
    sqs_put_blob(&b, s);
  } else if (k == "typedesc") {
    size_t at = 0;
    auto next = [&] { return v.f.at(at++); };
    auto text = [](char* dst, const std::string& b) { std::memcpy(dst, b.data(), b.size()); };
    // From here the words are taken strictly in the order of the script's line, so moving one of
    // these reads shifts all later fields. A line with too few words throws in at().
    int32_t id = num(next()), code = num(next());
    std::string name = unhex(next());
    int32_t n = num(next());
    // Storage in 64-bit units keeps the struct aligned, and the extra unit covers the remainder of
    // the division. There is room for at least one entry even when n is 0, and the zero fill ends
    // the names, which are copied without a terminator.
    std::vector<uint64_t> tib(COLLTI_SIZE(n > 0 ? n : 1) / 8 + 1, 0);
    auto* ti = reinterpret_cast<colltypeinfo_t*>(tib.data());
    ti->type_id = id;
    ti->type_code = static_cast<int16_t>(code);
    text(ti->type_name, name);
    ti->nfields = static_cast<int16_t>(n);
    for (int32_t i = 0; i < n; ++i) {
      colltypeentry_t& e = ti->entries[i];
      e.seqno = static_cast<int16_t>(num(next()));
      e.level_no = static_cast<int16_t>(num(next()));
      e.parent_no = static_cast<int16_t>(num(next()));
      std::string fname = unhex(next());
      e.fieldnmlen = static_cast<int16_t>(fname.size());
      text(e.fieldname, fname);
      e.field_no = static_cast<int16_t>(num(next()));
      e.type = static_cast<int16_t>(num(next()));
      e.length = static_cast<int16_t>(num(next()));
      e.xid = num(next());
      e.flags = static_cast<uint16_t>(num(next()));
      std::string xt = unhex(next()), owner = unhex(next());
      e.xtype_nm_len = static_cast<int16_t>(xt.size());
      text(e.xtype_name, xt);
      e.xtype_owner_len = static_cast<int16_t>(owner.size());
      text(e.xtype_owner_name, owner);
      e.align = static_cast<int16_t>(num(next()));
      e.srctype = num(next());
    }
    collvar_t c{};
    c.cl_magic = COLL_MAGIC;
    c.cl_handle = num(next());
    c.cl_flags = num(next());
    std::string data = unhex(next());
    c.cl_len = static_cast<int32_t>(data.size());
    // The collection points into the local string, which therefore has to outlive the put below.
    c.cl_data = data.data();
    c.cl_typed = 1;
    c.cl_typeinfo = ti;
    sqs_put_typedesc(&c, s);
  } else {
    ADD_FAILURE() << "unknown kind " << k;
  }
}

template <typename T>
bool same_bits(T a, T b) {
  // Compares bytes because == would take -0.0 for 0.0 and would call a NaN different from itself.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Gets a value of the kind and compares it with the oracle's fields.
void get_and_check(const Value& v, sqlstream_t* s) {
  const std::string& k = v.kind;
  SCOPED_TRACE(k + " " + (v.f.empty() ? "" : v.f[0]));
  if (k == "byte") {
    EXPECT_EQ(sqs_get_byte(s), num(v.f[0]));
  } else if (k == "short") {
    EXPECT_EQ(sqs_get_short(s), num(v.f[0]));
  } else if (k == "long") {
    EXPECT_EQ(sqs_get_long(s), num(v.f[0]));
  } else if (k == "float") {
    float out = 0;
    float r = sqs_get_float(&out, s);
    EXPECT_TRUE(same_bits(out, std::strtof(v.f[0].c_str(), nullptr)) && same_bits(r, out)) << out;
  } else if (k == "double") {
    double out = 0;
    double r = sqs_get_double(&out, s);
    EXPECT_TRUE(same_bits(out, std::strtod(v.f[0].c_str(), nullptr)) && same_bits(r, out)) << out;
  } else if (k == "int8") {
    // Starts from ones so that a field the get leaves unwritten shows up, above all for values
    // whose fields are zero.
    dlx_int8_t i{1, 1, 1};
    sqs_get_int8(&i, s);
    EXPECT_EQ(i.sign, num(v.f[0]));
    EXPECT_EQ(i.low, std::stoul(v.f[1]));
    EXPECT_EQ(i.high, std::stoul(v.f[2]));
  } else if (k == "string" || k == "padded" || k == "raw") {
    std::string want = unhex(v.f[0]);
    int32_t n = static_cast<int32_t>(want.size());
    if (k == "string") {
      // Of these three kinds the string alone carries its length on the wire; for the other two
      // the reader has to know it.
      EXPECT_EQ(sqs_get_ushort(s), n);
    }
    std::string got(static_cast<size_t>(n), '?');
    if (k == "raw") sqs_get_bytes(got.data(), n, s);
    else sqs_get_padded(got.data(), n, s);
    EXPECT_EQ(got, want);
  } else if (k == "decimal") {
    dec_t got{};
    // An impossible count, so that a get that does not set it is noticed.
    got.dec_ndgts = 99;
    EXPECT_EQ(sqs_get_decimal(&got, s), 0);
    dec_t want = dec_of(v);
    EXPECT_EQ(got.dec_pos, want.dec_pos);
    // A null decimal is marked by dec_pos -1 alone, so its exponent and digits are not compared.
    if (want.dec_pos != -1) {
      EXPECT_EQ(got.dec_exp, want.dec_exp);
      ASSERT_EQ(got.dec_ndgts, want.dec_ndgts);
      EXPECT_EQ(std::string(got.dec_dgts, static_cast<size_t>(got.dec_ndgts)),
                std::string(want.dec_dgts, static_cast<size_t>(want.dec_ndgts)));
    }
  } else if (k == "typedesc") {
    // The core only writes complex values (the value types read them):
    // the count covers the value up to its data, a pad follows.
    int32_t count = static_cast<int32_t>(v.bytes.size()) - 4;
    // The four bytes of the leading count are even, so an odd remainder means an odd total.
    if (count & 1) ADD_FAILURE() << "odd wire length";
    EXPECT_EQ(sqs_get_long(s), ldlong(v.bytes.data()));
    std::string body(static_cast<size_t>(count), '?');
    sqs_get_bytes(body.data(), count, s);
    EXPECT_EQ(body, v.bytes.substr(4));
  } else if (k == "blob") {
    tblob_t b{};
    sqs_get_blob(&b, s);
    std::vector<int32_t> got = {b.tb_fd, b.tb_flags};
    for (int32_t x : b.tb_long) got.push_back(x);
    for (int16_t x : b.tb_short) got.push_back(x);
    for (int32_t x : b.tb_tail) got.push_back(x);
    std::vector<int32_t> want;
    for (const auto& x : v.f) want.push_back(num(x));
    EXPECT_EQ(got, want);
  }
}

TEST(StreamOracle, EveryTypeEncodesAsPythonAndPythonsBytesDecodeToTheValues) {
  auto all = values();
  // A script that did not run gives an empty list, and the loop below would then pass without
  // testing anything.
  ASSERT_GT(all.size(), 90u) << "the oracle script did not run";
  for (const auto& v : all) {
    SCOPED_TRACE(v.kind + " " + (v.f.empty() ? "" : v.f[0]));
    FakeTransport fake;
    sqlstream_t s{};
    ASSERT_EQ(sqs_begin(&s), 0);
    put(v, &s);
    ASSERT_EQ(sqs_flush(&s), 0);
    EXPECT_EQ(fake.sent, v.bytes);
    fake.replies = {v.bytes};
    ASSERT_EQ(sqs_begin(&s), 0);
    get_and_check(v, &s);
    // A get that skips the pad byte would still return the right value; the leftover byte gives it
    // away here.
    EXPECT_EQ(s.ss_rcvleft, 0) << "the value left bytes unread";
    EXPECT_EQ(*fnsqlcode(), 0);
  }
}

// All values as one stream: written through send buffers of several sizes
// it is Python's concatenation; Python's concatenation cut into receive
// buffers of several sizes reads back value by value.
TEST(StreamOracle, OneStreamOfEveryValueAcrossBufferEdges) {
  auto all = values();
  ASSERT_GT(all.size(), 90u) << "the oracle script did not run";
  std::string stream;
  for (const auto& v : all) stream += v.bytes;
  // With size 1 each byte is a buffer of its own, so a long crosses three edges. The odd sizes
  // move the edges through the values, and 4096 leaves many values whole.
  for (int32_t size : {1, 3, 7, 16, 61, 4096}) {
    SCOPED_TRACE(size);
    FakeTransport fake;
    fake.bufsize = size;
    sqlstream_t s{};
    ASSERT_EQ(sqs_begin(&s), 0);
    // There is no flush between the values, so the puts themselves have to send a buffer when it
    // fills.
    for (const auto& v : all) put(v, &s);
    ASSERT_EQ(sqs_flush(&s), 0);
    EXPECT_EQ(fake.sent, stream);
    for (int32_t len : fake.sends) EXPECT_LE(len, size);

    fake.replies.clear();
    // The last piece may be shorter: ten bytes at size 3 would give pieces of 3, 3, 3 and 1.
    for (size_t at = 0; at < stream.size(); at += static_cast<size_t>(size))
      fake.replies.push_back(stream.substr(at, static_cast<size_t>(size)));
    ASSERT_EQ(sqs_begin(&s), 0);
    for (const auto& v : all) get_and_check(v, &s);
    // The gets have to fetch the last piece, and the next check shows that they also used it up.
    EXPECT_TRUE(fake.replies.empty());
    EXPECT_EQ(s.ss_rcvleft, 0);
    EXPECT_EQ(*fnsqlcode(), 0);
  }
}

}  // namespace
