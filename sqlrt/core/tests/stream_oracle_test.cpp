// The stream codec against Python's struct encodings of the wire layouts:
// every put equals the oracle's bytes, and the oracle's bytes get back.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "fake_transport.h"
#include "sqlrt/stream.h"

namespace {

std::map<std::string, std::string> oracle() {
  // The value tests' tool folder is compiled in; ours sits beside it.
  std::string dir = std::string(SQLRT_TEST_TOOLS) + "/../../../core/tests";
  std::string cmd = "python3 " + dir + "/tools/wire_oracle.py";
  std::map<std::string, std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char name[64], hex[256];
  while (std::fscanf(p, "%63s %255s", name, hex) == 2) {
    std::string bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    out[name] = bytes;
  }
  pclose(p);
  return out;
}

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
      dec_t d = dec_run(n);
      sqs_put_decimal(&d, s);
    };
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
