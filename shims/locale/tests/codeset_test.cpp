// Code-set conversion against Python's codecs and glibc's iconv, with the
// output-full, invalid-input and incomplete-input statuses.
#include <gtest/gtest.h>

#include <iconv.h>

#include <sstream>
#include <string>

#include "locale_test_env.h"
#include "ntshim/lexicore.h"

namespace {

using loctest::hex;
using loctest::unhex;

// Converts all of `in`; the status of the last call and the output.
int32_t convert(const char* to, const char* from, const std::string& in, std::string* out,
                size_t chunk = 4096) {
  nc_cv* cv = nc_cv_open(to, from);
  if (!cv) return -1;
  const char* ip = in.data();
  size_t left = in.size();
  out->clear();
  int32_t st;
  for (;;) {
    // Each round gets an empty buffer, while ip and left carry the input position from call to
    // call. chunk must hold the longest output character, or the converter could report a full
    // buffer without moving on.
    std::string buf(chunk, '\0');
    char* op = buf.data();
    size_t room = chunk;
    st = nc_cv_conv(cv, &ip, &left, &op, &room);
    // room is what the call left unused, so chunk - room bytes are output, also when the status is
    // an error.
    out->append(buf.data(), chunk - room);
    if (st != NC_CV_FULL) break;
  }
  nc_cv_close(cv);
  return st;
}

// The same conversion straight through glibc's iconv.
std::string glibc(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  // Sized at four output bytes per input byte, so that one iconv call is made and no loop for a
  // full buffer is needed.
  std::string out(in.size() * 4 + 16, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size(), ol = out.size();
  char* op = out.data();
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // "-" is also the oracle's mark for text that cannot be converted, so the two compare directly.
  if (r == static_cast<size_t>(-1)) return "-";
  out.resize(out.size() - ol);
  return out;
}

TEST(LexicoreCodeSets, AgreeWithPythonCodecsAndGlibcIconv) {
  auto lines = loctest::run_python("codec_oracle.py", "7");
  ASSERT_GT(lines.size(), 600u) << "the oracle script did not run";
  // Client code-set names reach the same converters.
  const std::pair<const char*, const char*> client[] = {
      {"CP1252", "1252"}, {"ISO-8859-1", "8859-1"}, {"SHIFT_JIS", "sjis"}, {"EUC-JP", "ujis"}};
  int checked = 0;
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string a, b, c, d;
    in >> a >> b >> c >> d;
    // A DEC line holds a code set, bytes in hex and their UTF-8 form, or "-" when the bytes are
    // invalid. Other lines start with the code set, then UTF-8 text and its encoded form or "-".
    if (a == "DEC") {
      std::string out;
      int32_t st = convert("UTF-8", b.c_str(), unhex(c), &out);
      if (d == "-") {
        EXPECT_EQ(st, NC_CV_INVALID) << line;
      } else {
        EXPECT_EQ(st, NC_CV_OK) << line;
        EXPECT_EQ(hex(out), d) << line;
      }
      ++checked;
      continue;
    }
    const char* cname = a.c_str();
    // The shim gets the client's name where there is one, while glibc below is asked by the
    // oracle's name.
    for (const auto& [ic, cl] : client)
      if (a == ic) cname = cl;
    std::string text = unhex(b), out;
    int32_t st = convert(cname, "utf8", text, &out);
    if (c == "-") {
      EXPECT_EQ(st, NC_CV_INVALID) << line;
      EXPECT_EQ(glibc(a.c_str(), "UTF-8", text), "-") << line;
    } else {
      EXPECT_EQ(st, NC_CV_OK) << line;
      EXPECT_EQ(hex(out), c) << line;
      EXPECT_EQ(hex(glibc(a.c_str(), "UTF-8", text)), c) << line;
      std::string back;
      // Converting back must give the original text, which also runs the decoder on the encoder's
      // own output.
      EXPECT_EQ(convert("UTF-8", cname, out, &back), NC_CV_OK) << line;
      EXPECT_EQ(hex(back), b) << line;
    }
    ++checked;
  }
  EXPECT_GT(checked, 600);
}

TEST(LexicoreCodeSets, OutputFullResumesWhereItStopped) {
  std::string text = "日本語のテキストです。カタカナとひらがな";
  std::string whole, chunked;
  ASSERT_EQ(convert("sjis", "utf8", text, &whole), NC_CV_OK);
  // The characters take two bytes each in Shift-JIS, so a buffer of 3 holds one and leaves a byte
  // over; the equal results show that none is split or lost between calls.
  ASSERT_EQ(convert("sjis", "utf8", text, &chunked, 3), NC_CV_OK);
  EXPECT_EQ(whole, chunked);
  nc_cv* cv = nc_cv_open("sjis", "utf8");
  ASSERT_NE(cv, nullptr);
  const char* ip = text.data();
  size_t left = text.size();
  char out[5];
  char* op = out;
  size_t room = sizeof out;
  EXPECT_EQ(nc_cv_conv(cv, &ip, &left, &op, &room), NC_CV_FULL);
  EXPECT_EQ(room, 1u);                        // two 2-byte characters fit, not a third
  EXPECT_EQ(ip, text.data() + 6);             // two 3-byte UTF-8 characters consumed
  EXPECT_EQ(hex(std::string(out, 4)), hex(whole.substr(0, 4)));
  nc_cv_close(cv);
}

TEST(LexicoreCodeSets, InvalidAndIncompleteInput) {
  nc_cv* cv = nc_cv_open("8859-1", "utf8");
  ASSERT_NE(cv, nullptr);
  // The literal is split because a hex escape would go on through 'c' and 'd', which are hex
  // digits too.
  std::string bad = "ab\xff" "cd";
  const char* ip = bad.data();
  size_t left = bad.size();
  char out[16];
  char* op = out;
  size_t room = sizeof out;
  EXPECT_EQ(nc_cv_conv(cv, &ip, &left, &op, &room), NC_CV_INVALID);
  EXPECT_EQ(ip, bad.data() + 2);  // stops at the bad byte
  EXPECT_EQ(std::string(out, sizeof out - room), "ab");
  // 0xc3 starts a two-byte UTF-8 character whose second byte is absent, so it is incomplete, not
  // invalid, and stays unread as the one byte left. The same converter is used again after its
  // invalid-input status.
  std::string cut = "a\xc3";
  ip = cut.data();
  left = cut.size();
  op = out;
  room = sizeof out;
  EXPECT_EQ(nc_cv_conv(cv, &ip, &left, &op, &room), NC_CV_INCOMPLETE);
  EXPECT_EQ(left, 1u);
  nc_cv_close(cv);
  EXPECT_EQ(nc_cv_open("no-such-codeset", "utf8"), nullptr);
  EXPECT_EQ(*_nc_ext_errno(), NC_E_FAILED);
  EXPECT_EQ(nc_cv_conv(nullptr, &ip, &left, &op, &room), NC_CV_ERROR);
}

}  // namespace
