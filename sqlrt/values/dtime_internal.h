// The working form of datetime and interval values: their fields as
// integers, read from and written to the dec_t of a qualifier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlrt/datetime.h"
#include "sqlrt/export.h"

namespace sqlrt::dt {

using i128 = __int128;

// Field slots: 0 year, 1 month, 2 day, 3 hour, 4 minute, 5 second, 6 the
// five fraction digits as one number 0..99999.
constexpr int kFrac = 6;

struct Fields {
  int sign = 1;  // 1 positive, 0 negative, -1 null
  i128 f[7] = {0, 0, 0, 0, 0, 0, 0};
};

struct Qual {
  int len, start, end;
  // Digits of the first field (the whole fraction for a FRACTION start).
  int first_width() const;
  bool has(int slot) const;   // the qualifier covers the field slot
  int first_slot() const { return start == TU_FRAC ? kFrac : start / 2; }
  int last_slot() const { return end > TU_SECOND ? kFrac : end / 2; }
  int frac_digits() const { return end > TU_SECOND ? end - TU_SECOND : 0; }
};
inline Qual qual_of(int q) { return Qual{TU_LEN(q), TU_START(q), TU_END(q)}; }

// The fields of a value under a qualifier (a null value gives sign -1).
void unpack(const dec_t* v, int q, Fields& out);
// unpack for a non-null value whose first field fits 64 bits (its sign is
// not read): the fields
// the qualifier covers are stored into f (the others are left), without
// 128-bit arithmetic. False (f untouched or partly written) otherwise.
bool unpack_small(const dec_t* v, int q, int64_t f[7]);
// The value of fields under a qualifier (fraction digits beyond the
// qualifier's are dropped). 0, or -1200 when the value does not fit a dec_t.
int pack(const Fields& f, int q, dec_t* out);
// pack for a positive value whose fields fit 64 bits (slots as in Fields):
// the same value, without 128-bit arithmetic.
int pack_small(const int64_t f[7], int q, dec_t* out);

// Ranges of datetime fields (true: within).
bool datetime_ok(const Fields& f, const Qual& q);
bool interval_ok(const Fields& f, const Qual& q);
int month_len(int month, int year);  // 0 year: 29 for February

// The datetime qualifier a format names (0 for none), or -1275 / -1276.
SQLRT_API int fmtqual(const char* fmt);
// DBTIME translated for reading (0) or writing into out; 0 or an error.
SQLRT_API int translate_dbtime(const char* text, int writing, char* out, size_t size);

// The internal operations for the tests.
SQLRT_API int result_len(int left, int right, int op, int ltype, int rtype);
SQLRT_API int date_to_datetime(int32_t date, dec_t* value, int qual);
SQLRT_API int current(dec_t* value);

// 10^n for n in 0..38.
i128 pow10(int n);

}  // namespace sqlrt::dt
