// Host fields of the fixed-length-text binding: values written into each
// form byte for byte, fields read back into values, the error codes, and
// the forms against what GnuCOBOL itself stores for the same pictures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../ecotypes_internal.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/decimal.h"
#include "sqlrt/typeinfo.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes two capital digits for each byte with one blank between bytes, the same form the tables
// below use, so a failed comparison can be read against its row.
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Accepts digit pairs with or without blanks between them, so it reads the tables as well as the
// unbroken lower-case output of Python. A single character left at the end, such as a newline, is
// ignored because the loop needs two.
Bytes unhex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

// A value record: "d:123.45" decimal, "i:5" integer, "s:-7" smallint,
// "f:1.5" double, "c:text" char, "null".
struct Value {
  valrec_t v;
  // The decimal and the text that v is made from are members, so they live as long as the value
  // record does.
  dec_t d;
  std::string text;
  explicit Value(const std::string& spec) {
    std::memset(&v, 0, sizeof v);
    // Drops the type letter and the colon; what follows is taken as it stands, so "c: " is a text
    // of one blank.
    const std::string body = spec.size() > 2 ? spec.substr(2) : "";
    // Has to be tested before the letters, because a spec that matches none of them is taken as
    // text.
    if (spec == "null") {
      // An indicator of -1 makes rcvarval build a null, whatever the integer beside it holds.
      int16_t ind = -1;
      int32_t i = 0;
      rcvarval(&i, host_long, &v, 4, &ind);
    } else if (spec[0] == 'd') {
      deccvasc(body.c_str(), static_cast<int32_t>(body.size()), &d);
      // For a decimal the length argument is its precision, worked out from the digits given, and
      // not a size in bytes.
      rcvarval(&d, host_decimal, &v, decprec(&d), nullptr);
    } else if (spec[0] == 'i') {
      int32_t i = std::stoi(body);
      rcvarval(&i, host_long, &v, 4, nullptr);
    } else if (spec[0] == 's') {
      int16_t s = static_cast<int16_t>(std::stoi(body));
      rcvarval(&s, host_short, &v, 2, nullptr);
    } else if (spec[0] == 'f') {
      double f = std::stod(body);
      rcvarval(&f, host_double, &v, 8, nullptr);
    } else {
      text = body;
      // The length is passed because a host_fixchar value is not ended by a NUL.
      rcvarval(text.data(), host_fixchar, &v, static_cast<int>(text.size()), nullptr);
    }
  }
};

// The display text of a value record (decimals with their digits).
std::string shown(valrec_t* v) {
  // Comes first, since a null has no contents worth formatting.
  if (v->v_ind < 0) return "null";
  // Keeps the base type only; the higher bits of v_type are flags. 0 and 13 are the character
  // types and 3 is the double.
  const int32_t b = v->v_type & 0xFF;
  if (b == 0 || b == 13)
    return "'" + std::string(v->v.v_text.data, strnlen(v->v.v_text.data, static_cast<size_t>(v->v.v_text.len))) + "'";
  if (b == 3) {
    std::ostringstream o;
    o << v->v.v_double;
    return o.str();
  }
  char buf[300] = {};
  rvalstr(v, buf, 0, 1);
  std::string s = buf;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  // Trailing blanks are gone by now, so finding no other character means the string is already
  // empty.
  size_t a = s.find_first_not_of(' ');
  return a == std::string::npos ? s : s.substr(a);
}

struct WriteCase {
  const char* value;
  int32_t type;
  // Its meaning depends on the type. For packed and zoned fields the high byte is the size and the
  // low byte the scale: 0x0402 is 4 bytes with 2 decimals. For the scaled binary types the high
  // byte counts digits, so 0x0700 may be a field of 3 bytes. For texts and plain binary it is the
  // size itself.
  int32_t len;
  int32_t bytes;        // field size
  const char* before;   // field contents before ("" zeros)
  const char* after;    // expected field
  int32_t status;
  // A text cut short reports the full length it needed. 12345 in a three-byte field of type 221
  // gives 5, and type 224 gives 6 because the sign takes a place of its own.
  int32_t ind;          // expected indicator (starting at 0); 99: untouched
};

class EcoWrite : public ::testing::TestWithParam<WriteCase> {};

// Writes one value into a field of exactly the given size and checks three results. An error does
// not mean that the field is unchanged: 12345 into a two-byte packed field returns -22283 and
// still stores the last three digits, 34 5C, whereas -5 into type 208 leaves the old bytes alone.
TEST_P(EcoWrite, FieldBytesStatusAndIndicator) {
  const WriteCase& c = GetParam();
  SCOPED_TRACE(std::string(c.value) + " into " + std::to_string(c.type));
  Value v(c.value);
  Bytes f(static_cast<size_t>(c.bytes), 0);
  // Rows with old contents show whether a field was left untouched; a field of zeros could not
  // tell that from zeros being written.
  if (*c.before) f = unhex(c.before);
  // Starts at 99 for rows whose indicator must not be written, so that even a stored 0 would be
  // noticed. The other rows start at 0.
  int16_t ind = c.ind == 99 ? 99 : 0;
  EXPECT_EQ(eco_valtohost(&v.v, f.data(), c.type, c.len, &ind), c.status);
  // Compared even when an error is expected. Passing the expected text through unhex and hex first
  // evens out its spacing.
  EXPECT_EQ(hex(f), hex(unhex(c.after)));
  EXPECT_EQ(ind, c.ind);
}

// The binding's own edge cases, then the bounds this library adds.
const WriteCase kWrites[] = {
    // Packed.
    {"d:123.45", 207, 0x0402, 4, "", "00 12 34 5C", 0, 0},
    {"d:-123.45", 207, 0x0402, 4, "", "00 12 34 5D", 0, 0},
    {"i:123", 206, 0x0200, 2, "", "12 3F", 0, 0},
    {"i:123", 208, 0x0200, 2, "", "01 23", 0, 0},
    {"i:-5", 208, 0x0200, 2, "AA BB", "AA BB", -22283, 0},
    {"d:0.05", 207, 0x0202, 2, "", "00 5C", 0, 0},      // leading zero of a value below one dropped
    {"i:12345", 207, 0x0200, 2, "", "34 5C", -22283, 0},  // leading digits dropped
    // Zoned, ASCII.
    {"i:-120", 213, 0x0300, 3, "", "31 32 7D", 0, 0},
    {"i:45", 213, 0x0300, 3, "", "30 34 45", 0, 0},
    {"i:-120", 212, 0x0300, 3, "", "4A 32 30", 0, 0},
    {"i:120", 212, 0x0300, 3, "", "41 32 30", 0, 0},
    {"i:-7", 215, 0x0200, 2, "", "30 77", 0, 0},
    {"i:-120", 214, 0x0300, 3, "", "71 32 30", 0, 0},
    {"i:-7", 223, 0x0200, 2, "", "30 27", 0, 0},
    {"i:-7", 222, 0x0200, 2, "", "20 37", 0, 0},
    {"i:-7", 225, 0x0300, 3, "", "30 37 2D", 0, 0},
    {"i:-7", 224, 0x0300, 3, "", "2D 30 37", 0, 0},
    {"i:12345", 221, 0x0300, 3, "", "33 34 35", -22283, 5},
    {"i:12345", 224, 0x0300, 3, "", "2B 34 35", -22283, 6},
    {"i:-3", 221, 0x0200, 2, "", "30 33", 0, 0},  // magnitude only
    {"d:-3", 221, 0x0301, 3, "", "30 33 30", 0, 0},
    // Zoned, EBCDIC and unpacked digits.
    {"i:5", 204, 0x0300, 3, "", "4E F0 F5", 0, 0},
    {"i:-5", 204, 0x0300, 3, "", "60 F0 F5", 0, 0},
    {"i:-5", 205, 0x0300, 3, "", "F0 F5 60", 0, 0},
    {"i:123", 201, 0x0300, 3, "", "F1 F2 F3", 0, 0},
    {"i:-123", 202, 0x0300, 3, "", "D1 F2 F3", 0, 0},
    {"i:123", 203, 0x0300, 3, "", "F1 F2 C3", 0, 0},
    {"i:-12", 211, 0x0300, 3, "", "01 02 0D", 0, 0},
    {"i:12", 210, 0x0300, 3, "", "00 01 02", 0, 0},
    {"i:-12", 210, 0x0300, 3, "", "00 01 02", -22283, 0},
    // Binary.
    {"i:-2", 216, 0, 4, "", "FF FF FF FE", 0, 99},
    {"i:-300", 227, 2, 2, "", "2C 01", 0, 99},
    {"i:-300", 229, 2, 2, "", "FE D4", 0, 99},
    {"i:-300", 231, 4, 4, "", "00 00 01 2C", 0, 99},
    {"i:-300", 242, 4, 4, "", "D4 FE FF FF", 0, 99},
    {"i:300", 242, 3, 4, "", "00 00 00 00", -22249, 99},
    {"f:2.5", 241, 8, 8, "", "00 00 00 00 00 00 04 40", 0, 99},
    // Scaled binary.
    {"i:70000", 218, 0x0400, 2, "", "00 00", -22283, 99},
    {"i:32767", 218, 0x0400, 2, "", "7F FF", 0, 99},
    {"i:-32768", 218, 0x0400, 2, "", "80 00", 0, 99},
    {"i:32768", 218, 0x0400, 2, "", "00 00", -22283, 99},
    {"d:1.5", 220, 0x0501, 3, "", "0F 00 00", 0, 99},
    {"d:-1.5", 219, 0x0501, 3, "", "00 00 00", -22283, 99},
    {"d:12.345", 235, 0x0402, 2, "", "04 D3", 0, 99},  // rounded to 1235
    {"i:1", 217, 0x1300, 8, "", "00 00 00 00 00 00 00 00", -22282, 99},
    {"i:1", 217, 0x0203, 1, "", "00", -22282, 99},
    {"d:-123456789012", 236, 0x0C00, 8, "", "FF FF FF E3 41 66 E5 EC", 0, 99},
    // Texts.
    {"null", 233, 5, 5, "", "20 20 20 20 20", 0, -1},
    {"c:ab", 234, 5, 5, "", "20 20 20 61 62", 0, 99},
    {"c:abcdefg", 234, 5, 5, "", "63 64 65 66 67", 0, 7},
    {"c: ", 234, 3, 3, "", "20 20 20", 0, 99},
    // Nulls leave the field.
    {"null", 207, 0x0200, 2, "AA BB", "AA BB", 0, -1},
    {"null", 213, 0x0200, 2, "AA BB", "AA BB", 0, -1},
    {"null", 242, 2, 2, "AA BB", "AA BB", 0, -1},
    // Codes without a form.
    {"i:1", 209, 0x0200, 2, "", "00 00", -22245, 99},
    {"i:1", 239, 0x0200, 2, "", "00 00", -22245, 99},
    {"i:1", 243, 0x0200, 2, "", "00 00", -22245, 99},
    {"c:x", 207, 0x0200, 2, "", "00 00", -1213, 99},
    // Two-byte binary fields refuse what they cannot hold (the low 16 bits
    // were stored), also the magnitude of the most negative value; a
    // 4-byte field holds 32 bits.
    {"i:70000", 229, 2, 2, "AA BB", "AA BB", -22283, 99},
    {"i:-70000", 242, 2, 2, "AA BB", "AA BB", -22283, 99},
    {"i:-32768", 227, 2, 2, "AA BB", "AA BB", -22283, 99},
    {"i:-32768", 229, 2, 2, "", "80 00", 0, 99},
    {"d:-2147483648", 231, 4, 4, "AA BB CC DD", "AA BB CC DD", -1215, 99},
    {"i:40000", 242, 4, 4, "", "40 9C 00 00", 0, 99},
    {"i:40000", 228, 4, 4, "", "40 9C 00 00", 0, 99},
};

// Makes each row a test of its own, so one failing row does not hide those after it.
INSTANTIATE_TEST_SUITE_P(Table, EcoWrite, ::testing::ValuesIn(kWrites));

struct ReadCase {
  const char* field;
  int32_t type;
  // Has the same form as the length in WriteCase. For type 203 with 0x0301 the three digits 1, 2
  // and 3 and the minus in D3 become -12.3.
  int32_t len;
  const char* shows;  // value shown, or "" for an error
  int32_t status;
};

class EcoRead : public ::testing::TestWithParam<ReadCase> {};

// Reads a field back into a value record. Signedness belongs to the type and not to the bytes: FF
// FF is -1 as type 218 and 65535 as type 217. Type 227 yields the magnitude, so D4 FE, which is
// -300, reads as 300, and 00 80 is refused because 32768 does not fit a smallint.
TEST_P(EcoRead, ValueOrError) {
  const ReadCase& c = GetParam();
  SCOPED_TRACE(std::string(c.field) + " as " + std::to_string(c.type));
  Bytes f = unhex(c.field);
  f.push_back(0);  // room for a reader that must not look past the field
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  EXPECT_EQ(eco_hosttoval(f.data(), c.type, c.len, &v, nullptr), c.status);
  // The value is looked at only after success, as an error leaves nothing defined to compare.
  if (c.status == 0) {
    EXPECT_EQ(shown(&v), c.shows);
  }
}

const ReadCase kReads[] = {
    {"00 12 34 5D", 207, 0x0402, "-123.45", 0},
    {"12 3F", 206, 0x0200, "123", 0},
    {"01 23", 208, 0x0200, "123", 0},
    {"31 32 7D", 213, 0x0300, "-120", 0},
    {"30 34 45", 213, 0x0300, "45", 0},
    {"4A 32 30", 212, 0x0300, "-120", 0},
    {"60 F0 F5", 204, 0x0300, "-5", 0},
    {"F0 F5 4E", 205, 0x0300, "5", 0},
    {"D1 F2 F3", 202, 0x0300, "-123", 0},
    {"F1 F2 D3", 203, 0x0301, "-12.3", 0},
    {"30 77", 215, 0x0200, "-7", 0},
    {"71 32 30", 214, 0x0300, "-120", 0},
    {"30 27", 223, 0x0200, "-7", 0},
    {"2D 30 37", 224, 0x0300, "-7", 0},
    {"30 37 2D", 225, 0x0300, "-7", 0},
    {"01 02 0D", 211, 0x0300, "-12", 0},
    {"33 34 35", 221, 0x0302, "3.45", 0},
    {"FF FF FF FE", 216, 0, "-2", 0},
    {"D4 FE", 227, 2, "300", 0},
    {"00 80", 227, 2, "", -22257},  // the magnitude of -32768 is no smallint
    {"FE D4", 230, 2, "-300", 0},
    {"FF FF FE D4", 232, 4, "300", 0},
    {"D4 FE FF FF", 242, 4, "-300", 0},
    {"D4 FE FF", 242, 3, "", -22260},
    {"00 00 00 00 00 00 04 40", 241, 8, "2.5", 0},
    {"0F 00 00", 220, 0x0501, "1.5", 0},
    {"FF FF", 218, 0x0400, "-1", 0},
    {"FF FF", 217, 0x0400, "65535", 0},
    {"FF FF FF E3 41 66 E5 EC", 236, 0x0C00, "-123456789012", 0},
    {"FF FF FF FF FF FF FF FF", 235, 0x1200, "18446744073709551615", 0},
    {"00 00", 217, 0x1300, "", -22282},
    // Texts.
    {"61 62 20 20 20", 240, 5, "'ab'", 0},
    {"61 62 63 64 65", 240, 5, "'abcde'", 0},
    {"20 20 20 20 20", 240, 5, "' '", 0},
    {"00 62 63", 233, 3, "''", 0},
    {"00 62 63", 240, 3, "''", 0},
    {"20 20 61 62 20", 234, 5, "'ab'", 0},
    {"61 20 62", 233, 3, "'a b'", 0},
    // Errors.
    {"1A 3F", 206, 0x0200, "", -22252},
    {"3A 31", 221, 0x0200, "", -22251},
    {"12", 209, 0x0100, "", -22247},
    {"12", 239, 0x0100, "", -22247},
    {"12", 200, 0x0100, "", -22247},
    {"30 31 2F 32 31 2F 31 39 39 38 30", 226, 11, "", -22254},
    {"31 33 2F 34 30 2F 31 39 39 38", 226, 10, "", -22255},
};

// The read table is run in the same way, one test for each row.
INSTANTIATE_TEST_SUITE_P(Table, EcoRead, ::testing::ValuesIn(kReads));

TEST(EcoTypes, PackedFieldOf128BytesOrMoreIsRefused) {
  // The buffer is longer than the 128 bytes claimed, so the refusal comes from the length alone
  // and the read would have stayed inside the memory.
  Bytes f(200, 0x11);
  valrec_t v;
  EXPECT_EQ(eco_hosttoval(f.data(), 207, ECO_LEN(128, 0), &v, nullptr), -22250);
}

TEST(EcoTypes, VariableTextOver256CharactersIsRefused) {
  // 257 characters and three blanks make a field of 260. The blanks are trimmed first, leaving
  // 257, which is one over the limit.
  std::string s(257, 'x');
  s += "   ";
  valrec_t v;
  EXPECT_EQ(eco_hosttoval(s.data(), 240, static_cast<int32_t>(s.size()), &v, nullptr), -1279);
  // Now 256 characters remain in a field of 259. It is accepted, which shows that the limit
  // applies to the trimmed text and not to the width of the field.
  s.erase(0, 1);
  EXPECT_EQ(eco_hosttoval(s.data(), 240, static_cast<int32_t>(s.size()), &v, nullptr), 0);
  EXPECT_EQ(v.v.v_text.len, 256);
}

TEST(EcoTypes, NegativeIndicatorReadsANullWithoutTouchingTheField) {
  valrec_t v;
  int16_t ind = -1;
  for (int32_t type : {207, 213, 216, 218, 226, 233, 240, 241, 242}) {
    std::memset(&v, 0, sizeof v);
    // The field pointer is null, so any access to the field would crash the test. Type 242 gets a
    // plain size of 2 where the others get 0x0200, so the lengths are valid ones in either form.
    EXPECT_EQ(eco_hosttoval(nullptr, type, type == 242 ? 2 : 0x0200, &v, &ind), 0) << type;
    // v was cleared before the call, so a negative indicator in it must come from the reader.
    EXPECT_LT(v.v_ind, 0) << type;
  }
}

TEST(EcoTypes, DateTextAsTheBindingWritesAndReadsIt) {
  int32_t days = 0;
  // Makes the expected day number with the library's own date parser, so the test does not depend
  // on where the day count begins.
  ASSERT_EQ(rdefmtdate(&days, "mm/dd/yyyy", "01/21/1998"), 0);
  valrec_t v;
  std::memset(&v, 0, sizeof v);
  rcvarval(&days, host_date, &v, 4, nullptr);
  char f[12];
  std::memset(f, '#', sizeof f);
  int16_t ind = 0;
  // The date takes ten characters and the field has twelve. The two marks behind it stay, so this
  // form does not pad with blanks as the text forms do.
  EXPECT_EQ(eco_valtohost(&v, f, 226, 12, &ind), 0);
  EXPECT_EQ(std::string(f, 12), "01/21/1998##");
  EXPECT_EQ(ind, 0);
  std::memset(f, '#', sizeof f);
  // A field of 8 gets the first eight characters and the call still returns 0. Only the indicator
  // tells of the cut, by giving the full length of 10. The ninth mark checks that nothing was
  // written past the field.
  EXPECT_EQ(eco_valtohost(&v, f, 226, 8, &ind), 0);
  EXPECT_EQ(std::string(f, 9), "01/21/19#");
  EXPECT_EQ(ind, 10);
  valrec_t r;
  std::memcpy(f, "01/21/1998", 10);
  ASSERT_EQ(eco_hosttoval(f, 226, 10, &r, nullptr), 0);
  EXPECT_EQ(r.v.v_int, days);
}

TEST(EcoTypes, ErrorsAreTheGeneralErrorAndTheStatementsCode) {
  valrec_t v;
  // The nibble A in the first byte is not a digit, which is the error -22252. The second field
  // differs only in having 2 there and is read without error.
  unsigned char f[2] = {0x1A, 0x3F};
  EXPECT_EQ(eco_hosttoval(f, 206, 0x0200, &v, nullptr), -22252);
  // The code is not only returned but also set as the thread's SQLCODE, where a program would look
  // for it.
  EXPECT_EQ(*fnsqlcode(), -22252);
  unsigned char g[2] = {0x12, 0x3F};
  EXPECT_EQ(eco_hosttoval(g, 206, 0x0200, &v, nullptr), 0);
}

// --- Against GnuCOBOL --------------------------------------------------------
// A COBOL program MOVEs each case's literal into a field of the case's
// picture and usage and WRITEs all fields as one record; the test compares
// the record's bytes with what eco_valtohost writes for the same value and
// reads each field back with eco_hosttoval.

struct CobolCase {
  // Options apply to a whole compilation, so cases are grouped by this text and each distinct text
  // makes one program.
  const char* flags;    // cobc options of the program the case is in
  const char* picture;  // PIC ... USAGE ... SIGN ...
  const char* literal;  // COBOL literal moved into it
  int32_t type;
  int32_t len;
  // Storage size of the field. It is also used to cut COBOL's record apart, so a wrong number here
  // would shift all later fields of the same group.
  int32_t bytes;
  const char* value;    // value record given to eco_valtohost
  const char* expect;   // the field's bytes (also checked against COBOL's)
  bool ebcdic = false;  // COBOL's ASCII output taken through Python's cp037
};

const CobolCase kCobol[] = {
    {"", "S9(5)V99 COMP-3", "123.45", 207, 0x0402, 4, "d:123.45", "00 12 34 5C"},
    {"", "S9(5)V99 COMP-3", "-123.45", 207, 0x0402, 4, "d:-123.45", "00 12 34 5D"},
    {"", "9(3) COMP-3", "123", 206, 0x0200, 2, "i:123", "12 3F"},
    {"", "9(4) COMP-6", "123", 208, 0x0200, 2, "i:123", "01 23"},
    {"", "S9(3)", "-120", 215, 0x0300, 3, "i:-120", "31 32 70"},
    {"", "S9(3) SIGN LEADING", "-120", 214, 0x0300, 3, "i:-120", "71 32 30"},
    {"", "S9(3)V9", "45.6", 215, 0x0401, 4, "d:45.6", "30 34 35 36"},
    {"", "S9(2) SIGN LEADING SEPARATE", "-7", 224, 0x0300, 3, "i:-7", "2D 30 37"},
    {"", "S9(2) SIGN TRAILING SEPARATE", "-7", 225, 0x0300, 3, "i:-7", "30 37 2D"},
    {"", "9(3)", "123", 221, 0x0300, 3, "i:123", "31 32 33"},
    {"", "9(3)V99", "7.25", 221, 0x0502, 5, "d:7.25", "30 30 37 32 35"},
    {"-fsign=EBCDIC", "S9(3)", "-120", 213, 0x0300, 3, "i:-120", "31 32 7D"},
    {"-fsign=EBCDIC", "S9(3)", "45", 213, 0x0300, 3, "i:45", "30 34 45"},
    {"-fsign=EBCDIC", "S9(3) SIGN LEADING", "-120", 212, 0x0300, 3, "i:-120", "4A 32 30"},
    {"-fsign=EBCDIC", "S9(3) SIGN LEADING", "120", 212, 0x0300, 3, "i:120", "41 32 30"},
    {"-fsign=EBCDIC", "S9(3)", "-120", 203, 0x0300, 3, "i:-120", "F1 F2 D0", true},
    {"-fsign=EBCDIC", "S9(3)", "45", 203, 0x0300, 3, "i:45", "F0 F4 C5", true},
    {"-fsign=EBCDIC", "S9(3) SIGN LEADING", "-120", 202, 0x0300, 3, "i:-120", "D1 F2 F0", true},
    {"-fsign=EBCDIC", "S9(2) SIGN LEADING SEPARATE", "7", 204, 0x0300, 3, "i:7", "4E F0 F7", true},
    {"-fsign=EBCDIC", "S9(2) SIGN TRAILING SEPARATE", "-7", 205, 0x0300, 3, "i:-7", "F0 F7 60", true},
    {"-fsign=EBCDIC", "9(3)", "123", 201, 0x0300, 3, "i:123", "F1 F2 F3", true},
    {"-fbinary-size=1--8", "9(7) BINARY", "1234567", 217, 0x0700, 3, "i:1234567", "12 D6 87"},
    {"-fbinary-size=1--8", "S9(7) BINARY", "-1234567", 218, 0x0700, 4, "i:-1234567", "FF ED 29 79"},
    {"-fbinary-size=1--8", "9(12) BINARY", "123456789012", 217, 0x0C00, 5, "d:123456789012", "1C BE 99 1A 14"},
    {"-fbinary-size=1--8", "S9(12) BINARY", "-123456789012", 218, 0x0C00, 6, "d:-123456789012",
     "FF E3 41 66 E5 EC"},
    {"-fbinary-size=1--8", "9(7) COMP-5", "1234567", 219, 0x0700, 3, "i:1234567", "87 D6 12"},
    {"-fbinary-size=1--8", "S9(4)V9 COMP-5", "1.5", 220, 0x0501, 3, "d:1.5", "0F 00 00"},
    {"-fbinary-size=1--8", "S9(12) COMP-5", "-123456789012", 220, 0x0C00, 6, "d:-123456789012",
     "EC E5 66 41 E3 FF"},
    {"-fbinary-size=1--8", "S9(2) BINARY", "-5", 218, 0x0200, 1, "i:-5", "FB"},
    {"-fbinary-size=2-4-8", "9(3) BINARY", "123", 235, 0x0300, 2, "i:123", "00 7B"},
    {"-fbinary-size=2-4-8", "S9(7) BINARY", "-1234567", 236, 0x0700, 4, "i:-1234567", "FF ED 29 79"},
    {"-fbinary-size=2-4-8", "9(12) COMP-5", "123456789012", 237, 0x0C00, 8, "d:123456789012",
     "14 1A 99 BE 1C 00 00 00"},
    {"-fbinary-size=2-4-8", "S9(3)V99 COMP-5", "-1.25", 238, 0x0502, 4, "d:-1.25", "83 FF FF FF"},
};

// Returns what the command printed. A nonzero exit puts "FAILED:" in front, so a broken command
// cannot pass for a result.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return "FAILED:" + out;
  }
  return out;
}

// The bytes COBOL stores for each case of one flag group, in case order.
std::vector<Bytes> cobol_fields(const std::string& dir, const std::string& flags,
                                const std::vector<const CobolCase*>& cases) {
  std::ostringstream src;
  src << "       IDENTIFICATION DIVISION.\n       PROGRAM-ID. ECOT.\n"
         "       ENVIRONMENT DIVISION.\n       INPUT-OUTPUT SECTION.\n       FILE-CONTROL.\n"
         "           SELECT OUT-FILE ASSIGN TO \"fields.bin\"\n"
         "               ORGANIZATION IS RECORD SEQUENTIAL.\n"
         "       DATA DIVISION.\n       FILE SECTION.\n       FD OUT-FILE.\n       01 OUT-REC.\n";
  // The fields follow one another in one record without gaps, in the order of the cases. Their
  // names carry the case number, which the MOVE statements use again.
  for (size_t i = 0; i < cases.size(); ++i)
    src << "           05 F" << i << " PIC " << cases[i]->picture << ".\n";
  src << "       PROCEDURE DIVISION.\n           OPEN OUTPUT OUT-FILE.\n";
  for (size_t i = 0; i < cases.size(); ++i) src << "           MOVE " << cases[i]->literal << " TO F" << i << ".\n";
  src << "           WRITE OUT-REC.\n           CLOSE OUT-FILE.\n           STOP RUN.\n";
  const std::string name = dir + "/ecot.cob";
  // The temporary stream is closed at the end of this statement, so the source is complete on disk
  // before the compiler opens it.
  std::ofstream(name) << src.str();
  // Changes into the directory first, because the program creates fields.bin under a relative
  // name. The "ok" is printed only if both the compilation and the run succeeded.
  const std::string built = run("cd " + dir + " && cobc -x " + flags + " -o ecot ecot.cob 2>&1 && ./ecot 2>&1 && echo ok");
  EXPECT_NE(built.find("ok"), std::string::npos) << built << src.str();
  std::ifstream in(dir + "/fields.bin", std::ios::binary);
  Bytes rec((std::istreambuf_iterator<char>(in)), {});
  std::vector<Bytes> out;
  size_t at = 0;
  for (const CobolCase* c : cases) {
    const auto n = static_cast<size_t>(c->bytes);
    // If the record is shorter than expected the case gets an empty field instead of reading past
    // the end. The list keeps one element for each case, and the comparison of bytes then fails
    // for the ones that are missing.
    out.emplace_back(at + n <= rec.size() ? rec.begin() + static_cast<long>(at) : rec.end(),
                     at + n <= rec.size() ? rec.begin() + static_cast<long>(at + n) : rec.end());
    at += n;
  }
  return out;
}

TEST(EcoCobol, FieldsAsGnuCobolStoresThem) {
  if (system("command -v cobc >/dev/null 2>&1") != 0) GTEST_SKIP() << "cobc (gnucobol3) is not installed";
  // mkdtemp replaces the X's in this array, so it has to be writable, and the name is taken from
  // it afterwards.
  char tmpl[] = "/tmp/ecocob.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Collects the distinct option texts in the order they first appear. Each of them costs one
  // compilation, however many cases share it.
  std::vector<std::string> groups;
  for (const CobolCase& c : kCobol)
    if (std::find(groups.begin(), groups.end(), c.flags) == groups.end()) groups.push_back(c.flags);
  for (const std::string& g : groups) {
    std::vector<const CobolCase*> cases;
    for (const CobolCase& c : kCobol)
      if (g == c.flags) cases.push_back(&c);
    const std::vector<Bytes> fields = cobol_fields(dir, g, cases);
    ASSERT_EQ(fields.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      const CobolCase& c = *cases[i];
      // A copy, since the EBCDIC cases replace it by the translated bytes.
      Bytes cob = fields[i];
      // The ASCII field is translated character by character: -120 is stored as 31 32 7D, the text
      // "12}", and becomes F1 F2 D0. This works only for fields made up of printable characters,
      // so binary and packed cases must not set the flag.
      if (c.ebcdic) {  // the same digits and signs in EBCDIC, by Python's codec
        const std::string h = run("python3 -c \"import sys; print(bytes.fromhex(sys.argv[1]).decode('ascii')"
                                  ".encode('cp037').hex())\" " + [&] {
                                    std::string s;
                                    for (unsigned char b : cob) {
                                      char x[3];
                                      // Two digits and the terminator just fill the three
                                      // characters.
                                      std::snprintf(x, sizeof x, "%02x", b);
                                      s += x;
                                    }
                                    return s;
                                  }());
        cob = unhex(h);
      }
      SCOPED_TRACE(std::string(c.picture) + " " + c.flags + " <- " + c.literal);
      // Checks the table against the compiler before the library is checked, so a failure shows
      // which of the two disagrees with the expected bytes.
      EXPECT_EQ(hex(cob), hex(unhex(c.expect)));
      Value v(c.value);
      Bytes ours(static_cast<size_t>(c.bytes), 0);
      int16_t ind = 0;
      EXPECT_EQ(eco_valtohost(&v.v, ours.data(), c.type, c.len, &ind), 0);
      // The library has to produce the same bytes as COBOL, starting from a field of zeros.
      EXPECT_EQ(hex(ours), hex(cob));
      valrec_t back;
      // Reads COBOL's own bytes and not the ones written above, so an error made alike in writing
      // and reading would not cancel out.
      ASSERT_EQ(eco_hosttoval(cob.data(), c.type, c.len, &back, nullptr), 0);
      // The value read is compared as text, so a literal in the table must be spelled the way
      // shown prints it: "45", not "045".
      std::string lit = c.literal;
      EXPECT_EQ(shown(&back), lit);
    }
  }
  run("rm -rf " + dir);
}

}  // namespace

namespace {

// Zoned digits of every length and scale read into the same decimal that
// the decimal parser makes of the same number as text.
TEST(EcoTypes, ZonedDigitsGiveTheParsersDecimal) {
  // A fixed seed makes every run go through the same numbers, so a failure can be repeated.
  unsigned seed = 12345;
  // Steps the seed and returns 15 bits from its upper half, 0 to 32767. The arithmetic is
  // unsigned, so the overflow wraps and is well defined.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 3000; ++round) {
    const int len = 1 + static_cast<int>(next() % 40);
    // Goes from 0 to two more than the number of digits, so numbers with zeros between the point
    // and the first digit occur too.
    const int scale = static_cast<int>(next() % static_cast<unsigned>(len + 3));
    std::string digits;
    // About a third of the digits are zeros, which makes leading and trailing zeros frequent;
    // these are what the two conversions must drop in the same way.
    for (int i = 0; i < len; ++i) digits.push_back(static_cast<char>('0' + (next() % 4 == 0 ? 0 : next() % 10)));
    const bool neg = next() % 2;
    std::string field = digits;
    if (neg) field.back() = static_cast<char>(field.back() + 0x40);  // 215: trailing sign by 0x40
    std::string text = neg ? "-" : "";
    // With as many decimals as digits, or more, zeros fill the gap: the digits 45 with scale 3
    // become 0.045. Otherwise the point goes inside the digits or is left out, so 12345 with scale
    // 2 becomes 123.45.
    if (len <= scale) text += "0." + std::string(static_cast<size_t>(scale - len), '0') + digits;
    else text += digits.substr(0, static_cast<size_t>(len - scale)) + (scale ? "." + digits.substr(static_cast<size_t>(len - scale)) : "");
    dec_t want;
    ASSERT_EQ(deccvasc(text.c_str(), static_cast<int32_t>(text.size()), &want), 0) << text;
    valrec_t v;
    // ECO_LEN puts the number of digits in the high byte and the scale in the low byte, the same
    // form as the lengths in the tables above.
    ASSERT_EQ(eco_hosttoval(field.data(), 215, ECO_LEN(len, scale), &v, nullptr), 0) << text;
    EXPECT_EQ(deccmp(&v.v.v_dec, &want), 0) << text;
    // Equal values are not enough here: the stored sign is part of the comparison through
    // dec_pos's neighbours, and the position itself must match what the parser would have set.
    EXPECT_EQ(v.v.v_dec.dec_pos, want.dec_pos) << text;
  }
}

}  // namespace
