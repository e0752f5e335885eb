// The indicator-length and aligned forms of a record's data, the wire form
// of the BYTE/TEXT descriptor, number pictures on a value record and the
// INT8 remainder of two values.
#include <cstdint>
#include <cstring>

#include "int8_internal.h"
#include "sqlrt/bytes.h"
#include "sqlrt/connect.h"
#include "sqlrt/fmt.h"
#include "valrec_internal.h"
#include <hostbase/byteorder.h>

using namespace sqlrt::val;

namespace {

// Longest data stored inline by stalignedval, whose header has a 16-bit count that also includes
// padding. Longer data is represented by its address.
constexpr int32_t kByAddress = 32766;

// These types have a one-byte header with just the null flag; the others have a two-byte count
// followed by a flag byte.
bool fixed_layout(const valrec_t* v) {
  const int b = base(v->v_type);
  return b == 41 || (b >= 19 && b <= 23 && (v->v.v_text.flags & 0x4));
}

size_t align_of(const valrec_t* v) {
  const int a = v->v.v_text.align;
  return a > 1 ? static_cast<size_t>(a) : 1;
}

// Offset of the data from area when the header takes `header` bytes.
size_t data_offset(const char* area, size_t header, size_t align) {
  // The padding depends on the real address of area, not only on the header: at an address
  // divisible by 4, a 3-byte header with align 4 gives offset 4. The outer remainder turns a full
  // step of padding into 0. An area moved to a differently aligned address no longer matches its
  // offset.
  const auto at = reinterpret_cast<uintptr_t>(area) + header;
  return header + (align - at % align) % align;
}

void put16(char* p, int32_t v) { hb_put_be16(p, static_cast<uint16_t>(v)); }

}  // namespace

extern "C" {

// Reads a flag byte whose low bit means null, a 4-byte length and the data from byte 5. Nothing is
// copied: the record points into `in`, which must outlive it.
void ldvardata(const char* in, int /*ignored*/, valrec_t* v) {
  v->v_ind = (in[0] & 1) ? -1 : 0;
  switch (base(v->v_type)) {
    case 40: case 41: case 43:
      v->v.v_text = {const_cast<char*>(in) + 5, ldlong(in + 1), 0, 0};
      break;
    case 45:
      // A boolean is one byte, so the stored length is not consulted.
      v->v.v_text = {const_cast<char*>(in) + 5, 1, 0, 0};
      break;
    default: break;
  }
}

// Returns the whole distance from area to the data, header included, and not just the padding. It
// must agree with the offsets stalignedval uses.
int valpadding(const valrec_t* v, const char* area) {
  return static_cast<int>(data_offset(area, fixed_layout(v) ? 1 : 3, align_of(v)));
}

void stalignedval(const valrec_t* v, char* area) {
  const bool null = is_null(v);
  const int32_t len = v->v.v_text.data ? v->v.v_text.len : 0;
  if (fixed_layout(v)) {
    if (null) {
      area[0] = 1;
      return;
    }
    const size_t off = data_offset(area, 1, align_of(v));
    std::memset(area, 0, off);
    if (len > 0) std::memcpy(area + off, v->v.v_text.data, static_cast<size_t>(len));
    return;
  }
  // Null is written as a count of 1 and a flag of 1, with no alignment, since there is no data to
  // align.
  if (null) {
    area[0] = 0;
    area[1] = 1;
    area[2] = 1;
    return;
  }
  const size_t off = data_offset(area, 3, align_of(v));
  std::memset(area, 0, off);
  if (len > kByAddress) {
    // By address (within the process): the length, then the data's address.
    area[2] = 8;
    stlong(len, area + off);
    const char* addr = v->v.v_text.data;
    std::memcpy(area + off + 4, &addr, sizeof addr);
    // The count leaves out its own two bytes: with off=4 and 8-byte pointers it is 4-2+4+8=14.
    // Only the pointer is stored, so the data must stay in place until the area is read.
    put16(area, static_cast<int32_t>(off - 2 + 4 + sizeof addr));
    return;
  }
  area[2] = 0;
  if (len > 0) std::memcpy(area + off, v->v.v_text.data, static_cast<size_t>(len));
  // With off=4 and 10 bytes of data the count is 12: the flag, one padding byte and the data.
  put16(area, static_cast<int32_t>(off - 2) + len);
}

// Writes the fields one after another, so the packed form does not depend on the struct's layout.
// The order has to match tblobload exactly; a field added to one must be added to the other.
void tblobstore(const tblob_t* b, char* area) {
  std::memset(area, 0, sizeof(tblob_t));
  char* o = area;
  auto s16 = [&o](int16_t v) {
    put16(o, v);
    o += 2;
  };
  auto s32 = [&o](int32_t v) {
    stlong(v, o);
    o += 4;
  };
  s16(b->tb_fd);
  s16(b->tb_flags);
  for (int32_t v : b->tb_long) s32(v);
  for (int16_t v : b->tb_short) s16(v);
  for (int32_t v : b->tb_tail) s32(v);
}

void tblobload(tblob_t* b, const char* area) {
  const char* p = area;
  auto l16 = [&p]() {
    // The bytes are widened as unsigned; a signed low byte of 0x80 or more would otherwise
    // overwrite the high byte with ones.
    const auto v = static_cast<int16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                        static_cast<unsigned char>(p[1]));
    p += 2;
    return v;
  };
  auto l32 = [&p]() {
    const int32_t v = ldlong(p);
    p += 4;
    return v;
  };
  b->tb_fd = l16();
  b->tb_flags = l16();
  for (int32_t& v : b->tb_long) v = l32();
  for (int16_t& v : b->tb_short) v = l16();
  for (int32_t& v : b->tb_tail) v = l32();
}

int rfmtnum(valrec_t* v, const char* picture, char* out) {
  if (std::strlen(picture) > FMT_PICTURE_MAX) return -1217;
  dec_t d;
  // A currency sign in the picture selects the money conversion even for other types, so that text
  // with currency symbols is unwrapped before parsing. The flag given to fmt_number depends on the
  // record type alone.
  const bool money = base(v->v_type) == 8 || std::strpbrk(picture, "$@") != nullptr;
  const int rc = money ? tomoney(v, &d) : todecimal(v, &d);
  if (rc != 0) return rc;
  return fmt_number(&d, base(v->v_type) == 8, picture, out);
}

// A null operand gives a null result and code 0, and this is decided before the zero test, so null
// modulo 0 is null without an error.
int int8modval(valrec_t* a, valrec_t* b, valrec_t* out) {
  std::memset(out, 0, sizeof *out);
  out->v_type = 17;
  out->v_qual = VQ_INT8;
  dlx_int8_t x, y;
  int rc = toint8(a, &x);
  if (rc == 0) rc = toint8(b, &y);
  if (rc != 0) {
    out->v_ind = -1;
    return rc;
  }
  if (x.sign == 0 || y.sign == 0) {
    out->v_ind = -1;
    return 0;
  }
  if (sqlrt::int8::iszero(&y)) {
    out->v_ind = -1;
    return set_error(-647);
  }
  dlx_int8_t q;
  // The remainder is written straight into the result record, whose v_ind is still 0 from the
  // clearing; the quotient is dropped.
  return sqlrt::int8::divrem(&x, &y, &q, &out->v.v_int8);
}

}  // extern "C"

namespace sqlrt::val {
// These C++ names only forward to the extern "C" functions, so behaviour is changed there and not
// here.
void load_vardata(const char* in, valrec_t* v) { ldvardata(in, 0, v); }
void store_aligned(const valrec_t* v, char* area) { stalignedval(v, area); }
int padding(const valrec_t* v, const char* area) { return valpadding(v, area); }
int int8_mod(valrec_t* a, valrec_t* b, valrec_t* out) { return int8modval(a, b, out); }
int type_length(int declflag, int decl_type, int type, int decllen, int len, int qual,
                int* stored) {
  return sqltype_length(declflag, decl_type, type, decllen, len, qual, stored);
}
int to_host(valrec_t* v, char* data, int type, int len, int decl, int decl_type, int decllen) {
  return value_to_host(v, data, type, len, decl, decl_type, decllen);
}
}  // namespace sqlrt::val
