// Shared pieces of the value-record conversions.
#pragma once

#include <cstdint>
#include <cstring>

#include "sqlrt/core.h"
#include "sqlrt/export.h"
#include "sqlrt/valrec.h"

namespace sqlrt::val {

inline int base(int type) { return type & 0xff; }
inline bool is_text(int type) {
  const int b = base(type);
  return b == 0 || b == 13 || b == 15 || b == 16 || b == 43;
}
inline bool is_null(const valrec_t* v) { return v->v_ind < 0; }
inline bool is_opaque(int type) {
  const int b = base(type);
  return b == 40 || b == 41 || b == 45;
}
inline bool is_coll(int type) {
  const int b = base(type);
  return b >= 19 && b <= 23;
}

// A record's text null-terminated: texts of at most 39 bytes in a local
// buffer, longer ones in memory of the run-time table's allocator.
class TextCopy {
 public:
  TextCopy(const char* data, int32_t len) {
    if (len < 0) len = 0;
    if (!data) len = 0;
    if (len < static_cast<int32_t>(sizeof local_)) {
      p_ = local_;
    } else {
      p_ = static_cast<char*>(cexp_malloc(static_cast<size_t>(len) + 1));
      heap_ = p_ != nullptr;
      if (!p_) return;
    }
    if (len > 0) std::memcpy(p_, data, static_cast<size_t>(len));
    p_[len] = 0;
  }
  ~TextCopy() {
    if (heap_) cexp_free(p_);
  }
  TextCopy(const TextCopy&) = delete;
  TextCopy& operator=(const TextCopy&) = delete;
  const char* get() const { return p_; }  // null when memory ran out
 private:
  char local_[40];
  char* p_ = nullptr;
  bool heap_ = false;
};

// The internal operations for the tests.
SQLRT_API void load_vardata(const char* in, valrec_t* v);
SQLRT_API void store_aligned(const valrec_t* v, char* area);
SQLRT_API int padding(const valrec_t* v, const char* area);
SQLRT_API int int8_mod(valrec_t* a, valrec_t* b, valrec_t* out);
SQLRT_API int type_length(int declflag, int decl_type, int type, int decllen, int len, int qual,
                          int* stored);
SQLRT_API int to_host(valrec_t* v, char* data, int type, int len, int decl, int decl_type,
                      int decllen);

inline int set_error(int code) {
  gen_set_error(code);
  return code;
}

}  // namespace sqlrt::val
