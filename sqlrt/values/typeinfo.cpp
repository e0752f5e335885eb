// Table-driven type information: code maps, names, sizes, alignment,
// keywords, null forms and base-type properties.
#include "sqlrt/typeinfo.h"

#include <cstring>
#include <string_view>

namespace {

// What a host code maps to. An sqltype of -1 means there is no SQL counterpart, and an align of 0
// means there is no fixed alignment, for which rtypalign returns 0.
struct HostInfo {
  int16_t sqltype;  // rtosqltype
  int16_t align;    // rtypalign
};

// Indexed by host code - 100.
constexpr HostInfo kHost[25] = {
    {0, 1},  {1, 2},  {2, 4},  {2, 4},   {4, 4},  {3, 8},  {-1, 1}, {5, 2},  {0, 1},
    {0, 1},  {7, 4},  {8, 2},  {10, 2},  {11, 4}, {13, 1}, {14, 2}, {11, 4}, {17, 4},
    {23, 1}, {43, 1}, {41, 0}, {40, 0},  {45, 1}, {22, 1}, {43, 1}};

// rtoctype of SQL codes 0..48.
constexpr int16_t kToC[49] = {
    100, 101, 103, 105, 104, 107, 103, 110, 111, -1,  112, 113, 113, 114, 115, 100, 114,
    117, 117, 118, 118, 118, 123, 118, -1,  -1,  -1,  -1,  -1,  -1,  -1,  -1,  -1,  -1,
    -1,  -1,  -1,  -1,  -1,  -1,  121, 120, 117, 119, 121, 122, -1,  -1,  -1};

// Codes without a name hold an empty string. The table ends at 47, one short of the range kToC
// covers, so rtypname keeps its own bound.
constexpr const char* kNames[48] = {
    "char", "smallint", "integer", "float", "smallfloat", "decimal", "serial", "date",
    "money", "", "datetime", "byte", "text", "varchar", "interval", "nchar", "nvarchar",
    "int8", "serial8", "set", "multiset", "list", "row", "collection", "", "", "", "", "",
    "", "", "", "", "", "", "", "", "", "", "", "variable udt", "fixed udt", "",
    "lvarchar", "send/receive", "boolean", "import/export", "import/export binary"};

struct Keyword {
  std::string_view word;
  int code;
};

// Words are stored in upper case only, so rtypcode has to fold its argument before it searches.
// Several words may share a code, as CHAR and CHARACTER do.
constexpr Keyword kKeywords[] = {
    {"CHAR", 0},       {"CHARACTER", 0}, {"SMALLINT", 1},  {"INT", 2},       {"INTEGER", 2},
    {"FLOAT", 3},      {"SMALLFLOAT", 4}, {"DECIMAL", 5},  {"SERIAL", 6},    {"DATE", 7},
    {"MONEY", 8},      {"NULL", 9},      {"DATETIME", 10}, {"BYTE", 11},     {"TEXT", 12},
    {"VARCHAR", 13},   {"INTERVAL", 14}, {"NCHAR", 15},    {"NVARCHAR", 16}, {"INT8", 17},
    {"SERIAL8", 18},   {"SET", 19},      {"MULTISET", 20}, {"LIST", 21},     {"ROW", 22},
    {"COLLECTION", 23}, {"LVARCHAR", 43}, {"BOOLEAN", 45}};

// Only the entries for codes 0 to 18 are written out; the rest are zero and mean no property.
// Types may share a bit: SERIAL (6) has the same 0x4 as INTEGER (2), and SMALLFLOAT's 0x208
// includes FLOAT's 0x8.
constexpr uint32_t kProps[50] = {
    0x1, 0x2, 0x4, 0x8, 0x208, 0x40, 0x4, 0x20, 0x10, 0, 0x80, 0, 0, 0x1, 0x100, 0x400,
    0x400, 0x800, 0x800};

// Host code (100..124) of a code, mapping SQL codes first; 0 when none.
int host_code(int code) {
  // Plain int is treated as the 32-bit long, so the switches in rsetnull and risnull need no case
  // for it.
  if (code == host_int) return host_long;
  // SQL codes end at 48 and host codes start at 100, so the ranges cannot be confused. DECIMAL (5)
  // becomes 107; a code such as 9 maps to -1, which the range test below turns into 0.
  if (code >= 0 && code <= 48) code = rtoctype(code);
  if (code == host_int) code = host_long;
  return code >= 100 && code <= 124 ? code : 0;
}

// Layout of the records whose null marks live inside them. The decimal of a
// datetime or interval follows its 16-bit qualifier.
constexpr size_t kDtimeDecOffset = 2;
// Collection variable: the 32-bit flag word follows magic, handle, the
// position pointer, length, cardinality, the fixed flag and element size.
constexpr size_t kCollFlagsOffset = 4 + 4 + sizeof(void*) + 4 + 4 + 4 + 4;
// One bit in a word shared with other flags, so it has to be set and tested by mask.
constexpr uint32_t kCollIsNull = 0x4;
// Locator: the 32-bit indicator follows the kind, the size-or-name word, the
// buffer, the position and the memory flags.
constexpr size_t kLocIndicatorOffset = 2 * sizeof(void*) + sizeof(void*) + 4 + 4;
// Variable-length host value: 16-bit flags first, 0x2 null.
constexpr uint16_t kVarIsNull = 0x2;

// Copies bytes instead of casting the pointer, because fields are read at offsets that need not be
// aligned for T.
template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Callers name T explicitly, since it fixes how many bytes are written: a plain -1 would be
// deduced as int and overwrite the next field.
template <typename T>
void store(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The sign of -1 is the mark that risnull looks for. The digits behind the header are left as they
// were.
void set_dec_null(char* p) {
  store<int16_t>(p, 0);       // exponent
  store<int16_t>(p + 2, -1);  // sign
  store<int16_t>(p + 4, 0);   // digit count
}

// Tests the bytes because this pattern is a NaN, which a floating-point comparison would not find
// equal even to itself.
bool all_ff(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) != 0xFF) return false;
  return true;
}

}  // namespace

namespace sqlrt::typeinfo {

uint32_t props(int type) {
  // The base type is in the low byte; masking drops flag bits a caller may have left above it.
  const int b = type & 0xff;
  return b < 50 ? kProps[b] : 0;
}

}  // namespace sqlrt::typeinfo

extern "C" {

// Not a strict inverse of rtoctype: SERIAL (6) maps to host code 103, which comes back as INTEGER
// (2). SQL codes pass through unchanged.
SQLRT_API int rtosqltype(int code) {
  if (code == host_int) code = host_long;
  if (code >= 100 && code <= 124) return kHost[code - 100].sqltype;
  if (code >= 0 && code <= 48) return code;
  return -1;
}

// A code outside 0..48 is returned as it is, so host codes may be passed too. The result is -1
// only for an SQL code with no host type, or when -1 was passed in.
SQLRT_API int rtoctype(int code) {
  if (code == host_int) return host_long;
  if (code >= 0 && code <= 48) return kToC[code];
  return code;
}

// Returns an empty string, not a null pointer, for a code without a name.
SQLRT_API const char* rtypname(int type) {
  const int b = type & 0xff;
  return b < 48 ? kNames[b] : "";
}

SQLRT_API const char* rtypname_xid(int16_t type, int /*xid*/) { return rtypname(type); }

// The type is used without masking, so a code that still carries flag bits falls to the default
// and gives 0.
SQLRT_API int rtypmsize(int type, int length) {
  switch (type) {
    // One byte more for the terminator: CHAR(10) takes 11.
    case 0: case 15: case host_char: case host_string: case host_file: return length + 1;
    case 1: case host_short: return 2;
    case 2: case 4: case 6: case 7: case host_int: case host_long: case host_float:
    case host_date: return 4;
    case 3: case host_double: return 8;
    case 5: case 8: case host_decimal: case host_money: return 22;
    case 10: case 14: case host_datetime: case host_interval: return 24;
    case 11: case 12: case host_locator: return 64;
    // Only the low byte of the length is the maximum size; higher bits must not add to the
    // storage.
    case 13: case 16: case host_varchar: return (length & 0xff) + 1;
    case 17: case 18: case host_int8: return 12;
    case 19: case 20: case 21: case 22: case 23: return 68;
    // These types have no size of their own, so the caller's length is taken as it is.
    case 40: case 41: case 43: case host_fixchar: case host_lvarchar: case host_fixbinary:
    case host_varbinary: case host_lvarcharptr: return length;
    case 45: case host_boolean: return 1;
    default: return 0;
  }
}

SQLRT_API int rtypalign(int offset, int type) {
  int a;
  if (type >= 100 && type <= 124) {
    a = kHost[type - 100].align;
  } else {
    switch (type) {
      case 1: case 5: case 8: case 10: case 14: a = 2; break;
      case 2: case 4: case 6: case 7: case 11: case 12: case 17: case 18:
      case 19: case 20: case 21: case 22: case 23: a = 4; break;
      case 3: a = 8; break;
      case 40: case 41: a = 0; break;
      default: a = 1; break;
    }
  }
  // Returns 0 whatever the offset, so callers cannot take the result as a position for these
  // types.
  if (a == 0) return 0;
  // Rounds up to the next multiple of a, which must be a power of two for the mask to work. Offset
  // 5 with alignment 4 gives (5 + 3) & ~3 = 8, and an offset of 8 stays 8.
  return (offset + a - 1) & ~(a - 1);
}

// Folds the caller's buffer to upper case in place, so it must be writable; a string literal would
// not do. The change stays even when no keyword matches. The whole word has to match, without
// surrounding blanks.
SQLRT_API int rtypcode(char* keyword) {
  if (!keyword) return -1;
  for (char* p = keyword; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  const std::string_view w(keyword);
  for (const auto& k : kKeywords)
    if (k.word == w) return k.code;
  return -1;
}

// Writes only the null mark, so v must point to storage with the layout of that type. The result
// is 0 even for codes that have no null form and are left unchanged.
SQLRT_API int rsetnull(int code, char* v) {
  switch (host_code(code)) {
    case host_char: case host_fixchar: case host_string: case host_varchar: case host_file:
    case host_lvarchar: *v = 0; break;
    case host_short: store<int16_t>(v, INT16_MIN); break;
    case host_long: case host_date: store<int32_t>(v, INT32_MIN); break;
    case host_float: std::memset(v, 0xFF, 4); break;
    case host_double: std::memset(v, 0xFF, 8); break;
    case host_decimal: case host_money: set_dec_null(v); break;
    // The mark goes into the decimal behind the qualifier, and the qualifier itself is kept.
    case host_datetime: case host_interval: set_dec_null(v + kDtimeDecOffset); break;
    case host_locator: store<int32_t>(v + kLocIndicatorOffset, -1); break;
    case host_int8: store<uint32_t>(v, 0); store<uint32_t>(v + 4, 0); store<int16_t>(v + 8, 0);
      break;
    case host_collection:
      // Reads the flag word and sets one bit, which preserves the other flags. The word has to be
      // initialised before the call.
      store<uint32_t>(v + kCollFlagsOffset, load<uint32_t>(v + kCollFlagsOffset) | kCollIsNull);
      break;
    case host_varbinary: case host_lvarcharptr:
      store<uint16_t>(v, load<uint16_t>(v) | kVarIsNull);
      break;
    case host_boolean: *v = static_cast<char>(0xFF); break;
    default: break;  // 106, host_fixbinary (never null), host_row, other codes
  }
  return 0;
}

// Looks for the marks that rsetnull writes, so the two switches have to change together. For
// character types a null and an empty string are the same thing. Codes without a null form are
// reported as not null.
SQLRT_API int risnull(int code, const char* v) {
  switch (host_code(code)) {
    case host_char: case host_fixchar: case host_string: case host_varchar: case host_file:
    case host_lvarchar: return *v == 0;
    case host_short: return load<int16_t>(v) == INT16_MIN;
    case host_long: case host_date: return load<int32_t>(v) == INT32_MIN;
    case host_float: return all_ff(v, 4);
    case host_double: return all_ff(v, 8);
    case host_decimal: case host_money: return load<int16_t>(v + 2) == -1;
    // The sign follows the 16-bit exponent inside the decimal, so it is at byte 2 + 2 = 4 of the
    // record.
    case host_datetime: case host_interval: return load<int16_t>(v + kDtimeDecOffset + 2) == -1;
    case host_locator: return load<int32_t>(v + kLocIndicatorOffset) == -1;
    case host_int8: return load<int16_t>(v + 8) == 0;
    // A row variable is read with the collection layout here, although rsetnull does not mark one.
    case host_collection: case host_row:
      return (load<uint32_t>(v + kCollFlagsOffset) & kCollIsNull) != 0;
    case host_varbinary: case host_lvarcharptr: return (load<uint16_t>(v) & kVarIsNull) != 0;
    case host_boolean: return static_cast<unsigned char>(*v) == 0xFF;
    default: return 0;
  }
}

}  // extern "C"

// The same entry points with a leading underscore.
SQLRT_ALIAS(int, _rtypmsize, rtypmsize, (int, int));
SQLRT_ALIAS(int, _rtypalign, rtypalign, (int, int));
SQLRT_ALIAS(const char*, _rtypname, rtypname, (int));
SQLRT_ALIAS(int, _rsetnull, rsetnull, (int, char*));
SQLRT_ALIAS(int, _risnull, risnull, (int, const char*));
