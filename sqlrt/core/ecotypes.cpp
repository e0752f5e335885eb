// Conversions between value records and the host fields of the
// fixed-length-text binding (host type codes 201 to 242).
#include "ecotypes_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "hostbase/byteorder.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/decimal.h"
#include "sqlrt/typeinfo.h"

namespace {

constexpr int32_t kBadTypeWrite = -22245;
constexpr int32_t kFieldTooLong = -22246;
constexpr int32_t kBadTypeRead = -22247;
constexpr int32_t kDateFormat = -22248;
constexpr int32_t kBinLenWrite = -22249;
constexpr int32_t kPackedTooLong = -22250;
constexpr int32_t kZonedNumber = -22251;
constexpr int32_t kPackedNumber = -22252;
constexpr int32_t kDecimalBuild = -22253;
constexpr int32_t kDateTooLong = -22254;
constexpr int32_t kDateText = -22255;
constexpr int32_t kDateBuild = -22256;
constexpr int32_t kBin2Build = -22257;
constexpr int32_t kBin4IntBuild = -22258;
constexpr int32_t kBin4LongBuild = -22259;
constexpr int32_t kBinLenRead = -22260;
constexpr int32_t kDecimalText = -22262;
constexpr int32_t kSqlTypeHigh = -22263;
constexpr int32_t kDigits = -22282;
constexpr int32_t kNoFit = -22283;
constexpr int32_t kVarTextLong = -1279;

const char kDatePicture[] = "mm/dd/yyyy";
// The empty text of length 1 that a field starting with NUL reads as.
char kEmptyText[2] = "";

bool zoned(int32_t t) { return (t >= 201 && t <= 205) || (t >= 210 && t <= 215) || (t >= 221 && t <= 225); }
bool packed(int32_t t) { return t >= 206 && t <= 208; }
bool scaled(int32_t t) { return (t >= 217 && t <= 220) || (t >= 235 && t <= 238); }
bool separate_sign(int32_t t) { return t == 204 || t == 205 || t == 211 || t == 224 || t == 225; }
// The byte that carries the sign is the first one (else the last).
bool sign_first(int32_t t) { return t == 202 || t == 204 || t == 212 || t == 214 || t == 222 || t == 224; }
bool host_order(int32_t t) { return t == 219 || t == 220 || t == 237 || t == 238; }
bool signed_scaled(int32_t t) { return t == 218 || t == 220 || t == 236 || t == 238; }

bool little_endian() {
  const uint16_t one = 1;
  unsigned char b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

bool value_is_null(const valrec_t* v) {
  if (v->v_ind < 0) return true;
  const int32_t b = v->v_type & 0xFF;
  return (b == 5 || b == 8) && v->v.v_dec.dec_pos == DECPOSNULL;
}

int32_t fail_write(int32_t rc) {
  if (rc) _iqseterr(rc);
  return rc;
}

// Digits of a value written with exactly `scale` places, its sign, and
// whether it is a decimal or money value below one in magnitude.
struct Digits {
  std::string d;
  bool neg = false;
  bool null = false;
  bool below_one = false;
};

// 255 blanks, the width of the text a value is written as.
struct Blanks {
  char b[255];
  constexpr Blanks() : b() {
    for (char& c : b) c = ' ';
  }
};
constexpr Blanks kBlanks;

int32_t digit_string(const valrec_t* v, int32_t scale, Digits* out) {
  const int32_t b = v->v_type & 0xFF;
  if (b > 8) return kSqlTypeHigh;
  dec_t d;
  int32_t rc = 0;
  switch (b) {
    case 0:
      if (!v->v.v_text.data || v->v.v_text.len < 0) return kDecimalText;
      rc = deccvasc(v->v.v_text.data, v->v.v_text.len, &d);
      break;
    case 1: rc = deccvint(v->v.v_int, &d); break;
    case 3: rc = deccvdbl(v->v.v_double, &d); break;
    case 4: rc = deccvflt(v->v.v_float, &d); break;
    case 2: case 6: case 7: rc = deccvlong(v->v.v_int, &d); break;
    default:  // 5, 8
      d = v->v.v_dec;
      if (d.dec_pos == DECPOSNULL) {
        out->null = true;
        return 0;
      }
      out->below_one = d.dec_ndgts == 0 || d.dec_exp <= 0;
      break;
  }
  if (rc) return rc;
  // The text fills the 255 bytes (blanks after the number) when it is
  // written at all.
  char field[256];
  field[255] = '\0';
  if (dectoasc(&d, field, 255, scale) != 0) return kDecimalText;
  const char* p = field;
  const char* const end = field + 255;
  while (*p == ' ') ++p;
  out->neg = *p == '-';
  for (; *p; ++p) {
    if (*p >= '0' && *p <= '9') out->d.push_back(*p);
    // Blanks to the end of the field hold no more digits.
    else if (*p == ' ' && std::memcmp(p, kBlanks.b, static_cast<size_t>(end - p)) == 0) break;
  }
  if (out->d.empty()) return kDecimalText;
  return 0;
}

// The digit string of a zoned or packed write: 1 with the indicator 0
// when there is one to write; 0 after a null value (indicator -1); or the
// conversion's error, reported.
int32_t start_digits(valrec_t* v, int32_t scale, int16_t* ind, Digits* ds) {
  const bool null = value_is_null(v);
  if (int32_t rc = null ? 0 : digit_string(v, scale, ds)) return fail_write(rc);
  if (null || ds->null) {
    if (ind) *ind = -1;
    return 0;
  }
  if (ind) *ind = 0;
  return 1;
}

// Zoned forms: 201-205, 210-215, 221-225.
int32_t write_zoned(valrec_t* v, unsigned char* f, int32_t type, int32_t n, int32_t scale, int16_t* ind) {
  Digits ds;
  if (int32_t rc = start_digits(v, scale, ind, &ds); rc != 1) return rc;
  const int32_t sep = separate_sign(type) ? 1 : 0;
  const int32_t len = static_cast<int32_t>(ds.d.size());
  const int32_t need = len + sep;
  std::memset(f, 0, static_cast<size_t>(n));
  int32_t status = 0;
  if (n < need) {
    if (ind && *ind == 0) *ind = static_cast<int16_t>(need);
    status = kNoFit;
  }
  // The digit area leaves out a separate sign byte.
  const int32_t area = n - sep > 0 ? n - sep : 0;
  unsigned char* digits = f + ((type == 204 || type == 224) ? sep : 0);
  const int32_t take = len < area ? len : area;
  for (int32_t i = 0; i < take; ++i)
    digits[area - take + i] = static_cast<unsigned char>(ds.d[static_cast<size_t>(len - take + i)] - '0');
  if (type == 210 && ds.neg) status = kNoFit;
  const bool neg = ds.neg;
  if (n > 0) {
    unsigned char& first = f[0];
    unsigned char& last = f[n - 1];
    unsigned char& sb = sign_first(type) ? first : last;
    switch (type) {
      case 201:
        for (int32_t i = 0; i < n; ++i) f[i] = static_cast<unsigned char>(f[i] + 0xF0);
        break;
      case 202:
      case 203:
        for (int32_t i = 0; i < n; ++i) f[i] = static_cast<unsigned char>(f[i] + (&f[i] == &sb ? (neg ? 0xD0 : 0xC0) : 0xF0));
        break;
      case 204:
      case 205:
        for (int32_t i = 0; i < area; ++i) digits[i] = static_cast<unsigned char>(digits[i] + 0xF0);
        sb = neg ? 0x60 : 0x4E;
        break;
      case 210: break;
      case 211: last = neg ? 0x0D : 0x0C; break;
      case 212:
      case 213:
        for (int32_t i = 0; i < n; ++i) f[i] = static_cast<unsigned char>(f[i] + 0x30);
        if (sb == '0') sb = neg ? '}' : '{';
        else sb = static_cast<unsigned char>(sb + (neg ? 0x19 : 0x10));
        break;
      case 214:
      case 215:
        for (int32_t i = 0; i < n; ++i) f[i] = static_cast<unsigned char>(f[i] + 0x30);
        if (neg) sb = static_cast<unsigned char>(sb + 0x40);
        break;
      case 221:
        for (int32_t i = 0; i < n; ++i) f[i] = static_cast<unsigned char>(f[i] + 0x30);
        break;
      case 222:
      case 223:
        for (int32_t i = 0; i < n; ++i) f[i] = static_cast<unsigned char>(f[i] + 0x30);
        if (neg) sb = static_cast<unsigned char>(sb - 0x10);
        break;
      default:  // 224, 225
        for (int32_t i = 0; i < area; ++i) digits[i] = static_cast<unsigned char>(digits[i] + 0x30);
        sb = neg ? '-' : '+';
        break;
    }
  }
  return fail_write(status);
}

// Packed forms: 206 (sign nibble F), 207 (C or D), 208 (no sign nibble).
int32_t write_packed(valrec_t* v, unsigned char* f, int32_t type, int32_t n, int32_t scale, int16_t* ind) {
  Digits ds;
  if (int32_t rc = start_digits(v, scale, ind, &ds); rc != 1) return rc;
  if (type == 208 && ds.neg) return fail_write(kNoFit);
  std::string d = ds.d;
  if (d.size() > 1 && d[0] == '0' && ds.below_one) d.erase(0, 1);
  const int32_t signs = type == 208 ? 0 : 1;
  int32_t nibbles = static_cast<int32_t>(d.size()) + signs;
  int32_t bytes = (nibbles + 1) / 2;
  std::memset(f, 0, static_cast<size_t>(n));
  int32_t status = 0;
  unsigned char* at = f;
  if (n < bytes) {
    status = kNoFit;
    d.erase(0, static_cast<size_t>(2 * (bytes - n)));
    nibbles -= 2 * (bytes - n);
    bytes = n;
  } else {
    at = f + (n - bytes);
  }
  // The nibble sequence: a zero pad when odd, the digits, the sign.
  std::string nib;
  if (nibbles % 2) nib.push_back(0);
  for (char c : d) nib.push_back(static_cast<char>(c - '0'));
  if (type == 206) nib.push_back(0xF);
  else if (type == 207) nib.push_back(ds.neg ? 0xD : 0xC);
  for (int32_t i = 0; i < bytes; ++i) {
    const auto hi = static_cast<unsigned char>(nib[static_cast<size_t>(2 * i)]);
    const auto lo = static_cast<unsigned char>(nib[static_cast<size_t>(2 * i + 1)]);
    at[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return fail_write(status);
}

// Stores a 16- or 32-bit value, most significant byte first or in the
// host's order.
void put_int(unsigned char* f, int32_t bytes, int64_t value, bool big) {
  if (bytes == 2) {
    const auto u = static_cast<uint16_t>(value);
    if (big) hb_put_be16(f, u);
    else std::memcpy(f, &u, 2);
  } else {
    const auto u = static_cast<uint32_t>(value);
    if (big) hb_put_be32(f, u);
    else std::memcpy(f, &u, 4);
  }
}

// The integer of a value for the 2- and 4-byte binary forms: its 32-bit
// integer, which must fit the field (also as a magnitude).
int32_t binary_value(valrec_t* v, int32_t type, int32_t bytes, int64_t* out) {
  int64_t x = tolong(v);
  if (const int32_t e = gen_get_error()) return e;
  const bool magnitude = type == 227 || type == 228 || type == 231 || type == 232;
  if (magnitude && x < 0) x = -x;
  const int64_t lo = bytes == 2 ? INT16_MIN : INT32_MIN;
  const int64_t hi = bytes == 2 ? INT16_MAX : INT32_MAX;
  if (x < lo || x > hi) return kNoFit;
  *out = x;
  return 0;
}

// Decimal digits of the integer held by `d` (after rounding), into a
// 128-bit magnitude; false when it has more than 38 digits.
bool dec_integer(const dec_t& d, bool* neg, unsigned __int128* mag) {
  char field[256];
  std::memset(field, 0, sizeof field);
  if (dectoasc(&d, field, 255, 0) != 0) return false;
  const char* p = field;
  while (*p == ' ') ++p;
  *neg = *p == '-';
  unsigned __int128 m = 0;
  int32_t count = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') continue;
    if (count == 0 && *p == '0') continue;
    if (++count > 38) return false;
    m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  *mag = m;
  if (m == 0) *neg = false;
  return true;
}

int32_t write_scaled(valrec_t* v, unsigned char* f, int32_t type, int32_t digits, int32_t scale) {
  dec_t d;
  if (int32_t rc = todecimal(v, &d); rc < 0 || gen_get_error()) return fail_write(rc < 0 ? rc : gen_get_error());
  if (digits > 18 || digits < scale) return fail_write(kDigits);
  dec_t ten;
  char one[20] = "1";
  for (int32_t i = 0; i < scale; ++i) one[i + 1] = '0';
  deccvasc(one, scale + 1, &ten);
  if (decmul(&d, &ten, &d) != 0) return fail_write(kNoFit);
  const int32_t n = eco_scaled_size(type, digits);
  decround(&d, 0);
  bool neg = false;
  unsigned __int128 mag = 0;
  if (!dec_integer(d, &neg, &mag)) return fail_write(kNoFit);
  const bool sgn = signed_scaled(type);
  if (!sgn && neg) return fail_write(kNoFit);
  const unsigned __int128 limit = sgn ? (static_cast<unsigned __int128>(1) << (8 * n - 1))
                                      : (static_cast<unsigned __int128>(1) << (8 * n));
  if (neg ? mag > limit : mag >= limit) return fail_write(kNoFit);
  const unsigned __int128 bits = neg ? (~mag + 1) : mag;
  for (int32_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(bits >> (8 * i));
    if (host_order(type) && little_endian()) f[i] = byte;
    else f[n - 1 - i] = byte;
  }
  return 0;
}

int32_t write_date(valrec_t* v, unsigned char* f, int32_t n, int16_t* ind) {
  const int32_t days = tolong(v);
  if (const int32_t e = gen_get_error()) return fail_write(e);
  char text[1025];
  if (rfmtdate(days, kDatePicture, text) != 0 || std::strlen(text) != 10) return fail_write(kDateFormat);
  if (n >= 10) {
    std::memcpy(f, text, 10);
  } else {
    std::memcpy(f, text, static_cast<size_t>(n));
    if (ind && *ind == 0) *ind = 10;
  }
  return 0;
}

// The text of a value for the right-justified form: a character value's
// own bytes; another value's display text.
int32_t value_text(valrec_t* v, std::string* out) {
  const int32_t b = v->v_type & 0xFF;
  if (b == 0 || b == 13 || b == 15 || b == 16 || b == 43) {
    if (v->v.v_text.data && v->v.v_text.len > 0) out->assign(v->v.v_text.data, static_cast<size_t>(v->v.v_text.len));
    return 0;
  }
  char buf[257];
  std::memset(buf, ' ', sizeof buf);
  if (int32_t rc = rvalcvar(v, buf, host_fixchar, 256, nullptr)) return rc;
  size_t i = 0;
  while (i < 256 && buf[i] == ' ') ++i;
  out->assign(buf + i, 256 - i);
  return 0;
}

int32_t write_text(valrec_t* v, unsigned char* f, int32_t type, int32_t n, int16_t* ind) {
  if (value_is_null(v)) {
    std::memset(f, ' ', static_cast<size_t>(n));
    if (ind) *ind = -1;
    return 0;
  }
  if (type != 234) return fail_write(rvalcvar(v, f, host_fixchar, n, ind));
  std::string t;
  if (int32_t rc = value_text(v, &t)) return fail_write(rc);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  const auto len = static_cast<int32_t>(t.size());
  if (len > n) {
    std::memcpy(f, t.data() + (len - n), static_cast<size_t>(n));
    if (ind) *ind = static_cast<int16_t>(len > INT16_MAX ? INT16_MAX : len);
  } else {
    std::memset(f, ' ', static_cast<size_t>(n - len));
    std::memcpy(f + (n - len), t.data(), static_cast<size_t>(len));
  }
  return 0;
}

// --- reading --------------------------------------------------------------

int32_t read_fail(int32_t rc) {
  gen_set_error(rc);
  if (rc) _iqseterr(rc);
  return rc;
}

// The C type a null read of `type` takes.
int32_t null_ctype(int32_t type, int32_t len) {
  if (zoned(type) || packed(type) || scaled(type)) return host_decimal;
  switch (type) {
    case 216: return host_int;
    case 227: case 228: case 242: return (len & 0xFFFF) == 2 ? host_short : host_int;
    case 229: case 230: case 231: case 232: return (len & 0xFFFF) == 2 ? host_short : host_long;
    case 241: return host_double;
    case 226: return host_long;
    case 240: return host_varchar;
    default: return host_fixchar;
  }
}

// The digits of a zoned or packed field (values, most significant first;
// a value above 9 makes the field no number) and its sign. A field holds
// at most 255 bytes of zoned digits or 127 bytes of packed ones.
struct FieldDigits {
  unsigned char d[256];
  int32_t n = 0;
  bool neg = false;
};

// The decimal value of `fd` with `scale` places straight into the value
// record, pairs built from the digits; false (nothing written) when it
// needs more than the 16 pairs a decimal holds or an exponent outside its
// range.
bool digits_to_value(const FieldDigits& fd, int32_t scale, int32_t prec, valrec_t* v) {
  const int32_t len = fd.n;
  const int32_t whole = len - scale;  // may be negative: leading fraction zeros
  // Pairs start at an even distance from the decimal point: `lead` zero
  // digits in front (0 or 1), a zero behind an odd scale.
  const int32_t lead = whole & 1;
  const int32_t total = lead + len + (scale & 1);  // always even
  if (total > 128) return false;
  // Leading and trailing zero digits make no pairs: only the digits from
  // the first non-zero one to the last non-zero one are paired.
  int32_t lo = 0, hi = len;
  while (lo < hi && fd.d[lo] == 0) ++lo;
  while (hi > lo && fd.d[hi - 1] == 0) --hi;
  // Pair k covers the positions 2k and 2k + 1 counted with the lead digit.
  const int32_t first = (lo + lead) >> 1;
  const int32_t last = (hi - 1 + lead) >> 1;
  const int32_t exp = ((whole + lead) >> 1) - first;
  if (lo < hi && (last - first + 1 > DECSIZE || exp > 63 || exp < -64)) return false;
  // The record as the decimal conversion makes it: zeroed, then its type
  // and precision (copied from a zero record: a string store of the
  // record's size costs more than the conversion).
  static const valrec_t kZero{};
  static const int16_t kDecimalType = static_cast<int16_t>(rtosqltype(host_decimal));
  std::memcpy(static_cast<void*>(v), &kZero, sizeof *v);
  v->v_type = kDecimalType;
  v->v_qual = static_cast<int16_t>(prec << 8 | scale);
  dec_t* d = &v->v.v_dec;
  if (lo == hi) {
    decsetzero(d);
    return true;
  }
  d->dec_pos = fd.neg ? 0 : 1;
  d->dec_exp = static_cast<int16_t>(exp);
  d->dec_ndgts = static_cast<int16_t>(last - first + 1);
  for (int32_t k = first; k <= last; ++k) {
    const int32_t i = 2 * k - lead;  // the pair's first digit
    const int32_t a = i >= 0 ? fd.d[i] : 0;
    const int32_t b = i + 1 < len ? fd.d[i + 1] : 0;
    d->dec_dgts[k - first] = static_cast<char>(a * 10 + b);
  }
  return true;
}

// A decimal value of the field's digits with `scale` places; `bad_number`
// when a digit is none.
int32_t decimal_value(FieldDigits& fd, int32_t scale, valrec_t* v, int32_t bad_number) {
  if (fd.n == 0) fd.d[fd.n++] = 0;
  const int32_t len = fd.n;
  unsigned char any = 0;
  for (int32_t i = 0; i < len; ++i) any |= static_cast<unsigned char>(fd.d[i] > 9);
  if (any) return bad_number;
  int32_t prec = len > scale ? len : scale;
  if (prec > 32) prec = 32;
  if (prec < 1) prec = 1;
  if (digits_to_value(fd, scale, prec, v)) return 0;
  // Longer than a decimal holds: the parser rounds it (or refuses it).
  std::string t;
  if (fd.neg) t.push_back('-');
  auto put = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) t.push_back(static_cast<char>('0' + fd.d[i]));
  };
  if (len <= scale) {
    t += "0.";
    t.append(static_cast<size_t>(scale - len), '0');
    put(0, len);
  } else {
    put(0, len - scale);
    if (scale > 0) {
      t.push_back('.');
      put(len - scale, len);
    }
  }
  dec_t d;
  if (deccvasc(t.data(), static_cast<int32_t>(t.size()), &d) != 0) return bad_number;
  if (rcvarval(&d, host_decimal, v, prec << 8 | scale, nullptr) != 0) return kDecimalBuild;
  return 0;
}

int32_t read_zoned(const unsigned char* f, int32_t type, int32_t n, int32_t scale, valrec_t* v) {
  FieldDigits fd;
  const bool sep = separate_sign(type);
  const int32_t si = sign_first(type) ? 0 : n - 1;  // the byte with the sign
  // Every byte but a separate sign byte is a digit in its low four bits.
  for (int32_t i = 0; i < n; ++i) fd.d[fd.n++] = f[i] & 0x0F;
  if (n > 0) {
    const unsigned char b = f[si];
    if (sep) {
      fd.neg = (type == 204 || type == 205) ? b == 0x60 : type == 211 ? b == 0x0D : b == '-';
      std::memmove(fd.d + si, fd.d + si + 1, static_cast<size_t>(n - 1 - si));
      --fd.n;
    } else {
      unsigned char& digit = fd.d[si];
      switch (type) {
        case 202: case 203: fd.neg = (b & 0xF0) == 0xD0; break;
        case 212: case 213:
          if (b == '}') digit = 0, fd.neg = true;
          else if (b == '{') digit = 0;
          else if (b >= 'J' && b <= 'R') digit = static_cast<unsigned char>(b - 0x19 - '0'), fd.neg = true;
          else if (b >= 'A' && b <= 'I') digit = static_cast<unsigned char>(b - 0x10 - '0');
          break;
        case 214: case 215:
          if (b >= 'p' && b <= 'y') digit = static_cast<unsigned char>(b - 0x40 - '0'), fd.neg = true;
          break;
        case 222: case 223:
          if (b >= 0x20 && b <= 0x29) digit = static_cast<unsigned char>(b + 0x10 - '0'), fd.neg = true;
          break;
        default: break;
      }
    }
  }
  return decimal_value(fd, scale, v, kZonedNumber);
}

int32_t read_packed(const unsigned char* f, int32_t type, int32_t n, int32_t scale, valrec_t* v) {
  if (n >= 128) return kPackedTooLong;
  FieldDigits fd;
  for (int32_t i = 0; i < n; ++i) {
    fd.d[fd.n++] = f[i] >> 4;
    fd.d[fd.n++] = f[i] & 0xF;
  }
  // The last nibble of 206 and 207 is the sign.
  if (type != 208 && n > 0) {
    const unsigned char sign = fd.d[--fd.n];
    fd.neg = type == 207 && sign == 0xD;
  }
  return decimal_value(fd, scale, v, kPackedNumber);
}

int32_t read_binary(const unsigned char* f, int32_t type, int32_t bytes, valrec_t* v) {
  if (bytes != 2 && bytes != 4) return kBinLenRead;
  const bool big = type >= 229 && type <= 232;
  int64_t x;
  if (bytes == 2) {
    uint16_t u;
    if (big) u = hb_get_be16(f);
    else std::memcpy(&u, f, 2);
    x = static_cast<int16_t>(u);
  } else {
    uint32_t u;
    if (big) u = hb_get_be32(f);
    else std::memcpy(&u, f, 4);
    x = static_cast<int32_t>(u);
  }
  const bool magnitude = type == 227 || type == 228 || type == 231 || type == 232;
  if (magnitude && x < 0) x = -x;
  if (bytes == 2) {
    if (x > INT16_MAX) return kBin2Build;  // the magnitude of -32768
    int16_t s = static_cast<int16_t>(x);
    return rcvarval(&s, host_short, v, 2, nullptr) ? kBin2Build : 0;
  }
  const int32_t fail = big ? kBin4LongBuild : kBin4IntBuild;
  if (x > INT32_MAX) return fail;
  int32_t l = static_cast<int32_t>(x);
  return rcvarval(&l, big ? host_long : host_int, v, 4, nullptr) ? fail : 0;
}

int32_t read_scaled(const unsigned char* f, int32_t type, int32_t digits, int32_t scale, valrec_t* v) {
  if (digits > 18 || digits < scale) return kDigits;
  const int32_t n = eco_scaled_size(type, digits);
  uint64_t u = 0;
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char b = (host_order(type) && little_endian()) ? f[n - 1 - i] : f[i];
    u = u << 8 | b;
  }
  bool neg = false;
  uint64_t mag = u;
  if (signed_scaled(type) && n < 8 && (u >> (8 * n - 1)) & 1) {
    mag = (uint64_t{1} << (8 * n)) - u;
    neg = true;
  } else if (signed_scaled(type) && n == 8 && (u >> 63)) {
    mag = ~u + 1;
    neg = true;
  }
  if (scale == 0 && mag < (uint64_t{1} << 31)) {
    int32_t l = neg ? -static_cast<int32_t>(mag) : static_cast<int32_t>(mag);
    return rcvarval(&l, host_int, v, 4, nullptr) ? kDecimalBuild : 0;
  }
  FieldDigits fd;
  fd.neg = neg;
  for (char c : std::to_string(mag)) fd.d[fd.n++] = static_cast<unsigned char>(c - '0');
  return decimal_value(fd, scale, v, kDecimalBuild);
}

int32_t read_date(const unsigned char* f, int32_t n, valrec_t* v) {
  if (n > 10) return kDateTooLong;
  char text[11];
  std::memcpy(text, f, static_cast<size_t>(n));
  text[n] = 0;
  int32_t days = 0;
  if (rdefmtdate(&days, kDatePicture, text) != 0) return kDateText;
  return rcvarval(&days, host_long, v, 4, nullptr) ? kDateBuild : 0;
}

int32_t read_text(unsigned char* f, int32_t type, int32_t n, valrec_t* v) {
  char* p = reinterpret_cast<char*>(f);
  if (type == 234) {
    int32_t a = 0, e = n;
    while (a < e && p[a] == ' ') ++a;
    while (e > a && p[e - 1] == ' ') --e;
    rcvarval(p + a, host_fixchar, v, e - a, nullptr);
    return 0;
  }
  if (n == 0 || p[0] == 0) {  // the empty text, of length 1
    std::memset(v, 0, sizeof *v);
    v->v_type = 0;
    v->v.v_text = {kEmptyText, n == 0 ? 0 : 1, 0, 0};
    return 0;
  }
  if (type == 233 || p[n - 1] != ' ') {
    rcvarval(p, host_fixchar, v, n, nullptr);
    return 0;
  }
  int32_t e = n;
  while (e > 1 && p[e - 1] == ' ') --e;
  if (e > 256) return kVarTextLong;
  rcvarval(p, host_varchar, v, e, nullptr);
  return 0;
}

}  // namespace

extern "C" {

int32_t eco_scaled_size(int32_t type, int32_t digits) {
  static const int32_t rows[][4] = {{2, 1, 1, 2},  {4, 2, 2, 2},  {6, 3, 3, 4},  {7, 3, 4, 4},   {9, 4, 4, 4},
                                    {11, 5, 5, 8}, {12, 5, 6, 8}, {14, 6, 6, 8}, {16, 7, 7, 8}, {18, 8, 8, 8}};
  const int32_t col = (type == 217 || type == 219) ? 1 : (type == 218 || type == 220) ? 2 : (type >= 235 && type <= 238) ? 3 : 0;
  if (!col || digits > 18) return 0;
  for (const auto& r : rows)
    if (r[0] >= digits) return r[col];
  return 0;
}

int32_t eco_valtohost(valrec_t* v, void* host, int32_t type, int32_t len, int16_t* ind) {
  if (type < 201 || type > 242 || type == 209 || type == 239) return fail_write(kBadTypeWrite);
  if (!v || !host) return fail_write(kBadTypeWrite);
  auto* f = static_cast<unsigned char*>(host);
  const int32_t word = len & 0xFFFF;
  const int32_t scale = word & 0xFF;
  const int32_t bytes = (word >> 8) & 0xFF;
  if (zoned(type)) return write_zoned(v, f, type, bytes, scale, ind);
  if (packed(type)) return write_packed(v, f, type, bytes, scale, ind);
  // A null value writes nothing into the other forms but the texts
  // (blanks); the indicator says null.
  if (value_is_null(v) && type != 233 && type != 234 && type != 240) {
    if (ind) *ind = -1;
    return 0;
  }
  if (scaled(type)) return write_scaled(v, f, type, bytes, scale);
  switch (type) {
    case 216: {
      int32_t i = 0;
      int32_t rc = rvalcvar(v, &i, host_int, 4, nullptr);
      if (!rc) rc = gen_get_error();
      if (rc) return fail_write(rc);
      hb_put_be32(f, static_cast<uint32_t>(i));
      return 0;
    }
    case 226: return write_date(v, f, word, ind);
    case 233: case 234: case 240: return write_text(v, f, type, word, ind);
    case 241: {
      double d = 0;
      int32_t rc = rvalcvar(v, &d, host_double, 8, nullptr);
      if (!rc) rc = gen_get_error();
      if (rc) return fail_write(rc);
      std::memcpy(f, &d, 8);
      return 0;
    }
    default: {  // 227-232, 242
      if (word != 2 && word != 4) return fail_write(kBinLenWrite);
      int64_t x = 0;
      if (int32_t rc = binary_value(v, type, word, &x)) return fail_write(rc);
      put_int(f, word, x, type >= 229 && type <= 232);
      return 0;
    }
  }
}

int32_t eco_hosttoval(void* host, int32_t type, int32_t len, valrec_t* v, int16_t* ind) {
  if (!v) return read_fail(kBadTypeRead);
  if (type < 201 || type > 242 || type == 209 || type == 239) return read_fail(kBadTypeRead);
  const int32_t word = len & 0xFFFF;
  const int32_t scale = word & 0xFF;
  const int32_t bytes = (word >> 8) & 0xFF;
  if (ind && *ind < 0) {
    int16_t minus = -1;
    const int32_t ctype = null_ctype(type, len);
    rcvarval(host, ctype, v, ctype == host_decimal ? word : 0, &minus);
    return read_fail(0);
  }
  if (!host) return read_fail(kBadTypeRead);
  auto* f = static_cast<unsigned char*>(host);
  int32_t rc = 0;
  if (zoned(type) || packed(type)) {
    if (bytes > 255) return read_fail(kFieldTooLong);
    // The field's digits are taken out whole before the value is written.
    rc = zoned(type) ? read_zoned(f, type, bytes, scale, v) : read_packed(f, type, bytes, scale, v);
  } else if (scaled(type)) {
    rc = read_scaled(f, type, bytes, scale, v);
  } else {
    switch (type) {
      case 216: {
        int32_t i = static_cast<int32_t>(hb_get_be32(f));
        rc = rcvarval(&i, host_int, v, 4, nullptr) ? kBin4IntBuild : 0;
        break;
      }
      case 226: rc = read_date(f, word, v); break;
      case 233: case 234: case 240: rc = read_text(f, type, word, v); break;
      case 241: {
        double d;
        std::memcpy(&d, f, 8);
        rc = rcvarval(&d, host_double, v, 8, nullptr) ? kDecimalBuild : 0;
        break;
      }
      default: rc = read_binary(f, type, word, v); break;
    }
  }
  return read_fail(rc);
}

}  // extern "C"
