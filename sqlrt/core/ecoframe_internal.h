// The frame and argument conventions shared by the entries of the
// fixed-length-text binding (ECO_*): every argument is an address, counts
// and lengths are 32-bit integers at any alignment, texts are blank-padded
// fields without terminators.
#pragma once

#include <stdint.h>

#include <cstring>

#include "sqlrt/core.h"

namespace eco {

inline int32_t get32(const void* p) {
  int32_t v = 0;
  if (p) std::memcpy(&v, p, 4);
  return v;
}
inline void put32(void* p, int32_t v) {
  if (p) std::memcpy(p, &v, 4);
}

// Runs an entry's operation with the thread's fixed-text binding flag set;
// the thread block's address, or fnsqlcode()'s when the block cannot be
// made (the operation is then not run).
template <class Op>
void* frame(Op&& op) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return fnsqlcode();
  st->st_ecoflag = 1;
  op(st);
  st->st_ecoflag = 0;
  return st;
}

}  // namespace eco

extern "C" {
// Length of a name field less trailing blanks; 0 when its first byte is
// NUL or the length is not positive.
int32_t eco_trimlen(const char* field, int32_t len);
// Copies `text` into a field of `len` bytes, blank-padded; a last copied
// newline becomes a blank. 0, or -22234 when the text is longer than the
// field (which gets its first characters). A negative length copies
// nothing and gives -22275.
int32_t eco_strtofix(const char* text, char* field, int32_t len);
// The qualifier code of a qualifier text ("year to second", "day(3) to
// second") for kind 10 (datetime) or 14 (interval), or an error (-1261,
// -1262, -1263, -1264, -1268).
int32_t eco_qualparse(int32_t kind, const char* text);

// The value entries (exported). Each returns the thread block's address.
SQLRT_API void* ECO_DAT(void* date, char* text, int32_t* len);
SQLRT_API void* dummy1(void* date, char* text, int32_t* len);
SQLRT_API void* dummy2(void* date, char* text, int32_t* len);
SQLRT_API void* dummy3(void* date, char* text, int32_t* len);
SQLRT_API void* ECO_DAY(void* date, int32_t* weekday);
SQLRT_API void* ECO_DEF(void* date, const char* pic, int32_t* plen, const char* text, int32_t* tlen, int32_t* status);
SQLRT_API void* ECO_FMT(void* date, const char* pic, int32_t* plen, char* text, int32_t* tlen, int32_t* status);
SQLRT_API void* ECO_JUL(void* date, void* mdy, int32_t* status);
SQLRT_API void* ECO_MDY(void* mdy, void* date, int32_t* status);
SQLRT_API void* ECO_STR(const char* text, int32_t* tlen, void* date, int32_t* status);
SQLRT_API void* ECO_TDY(void* date);
SQLRT_API void* ECO_LYR(int32_t* year, int32_t* result);
SQLRT_API void* ECO_DSH(char* text, int32_t* len);
SQLRT_API void* ECO_USH(char* text, int32_t* len);
SQLRT_API void* ECO_MSG(const void* record, char* text, int32_t* len, int32_t* status);
SQLRT_API void* ECO_FIN(void* value, const char* pic, int32_t* plen, char* text, int32_t* tlen, int32_t* status);
SQLRT_API void* ECO_FFL(void* value, const char* pic, int32_t* plen, char* text, int32_t* tlen, int32_t* status);
SQLRT_API void* ECO_DTS(const char* d1, int32_t* l1, int32_t* q1, const char* d2, int32_t* l2, int32_t* q2, char* out,
              int32_t* olen, int32_t* iq, int32_t* status);
SQLRT_API void* ECO_DAI(const char* dt, int32_t* dl, int32_t* dq, const char* inv, int32_t* il, int32_t* iq, char* out,
              int32_t* olen, int32_t* status);
SQLRT_API void* ECO_DSI(const char* dt, int32_t* dl, int32_t* dq, const char* inv, int32_t* il, int32_t* iq, char* out,
              int32_t* olen, int32_t* status);
SQLRT_API void* ECO_DTC(char* out, int32_t* olen, int32_t* status);
SQLRT_API void* ECO_DTX(const char* dt, int32_t* dl, int32_t* dq, char* out, int32_t* olen, int32_t* tq, int32_t* status);
SQLRT_API void* ECO_INX(const char* inv, int32_t* il, int32_t* iq, char* out, int32_t* olen, int32_t* tq, int32_t* status);
SQLRT_API void* ECO_IMN(const char* inv, int32_t* il, int32_t* iq, const void* number, char* out, int32_t* olen, int32_t* rq,
              int32_t* status);
SQLRT_API void* ECO_IDN(const char* inv, int32_t* il, int32_t* iq, const void* number, char* out, int32_t* olen, int32_t* rq,
              int32_t* status);
SQLRT_API void* ECO_IDI(const char* i1, int32_t* l1, int32_t* q1, const char* i2, int32_t* l2, int32_t* q2, void* quotient,
              int32_t* status);
SQLRT_API void* ECO_DTCVASC(const char* text, int32_t* tlen, const char* pic, int32_t* plen, char* out, int32_t* olen,
                  int32_t* q, int32_t* status);
SQLRT_API void* ECO_INCVASC(const char* text, int32_t* tlen, const char* pic, int32_t* plen, char* out, int32_t* olen,
                  int32_t* q, int32_t* status);
SQLRT_API void* ECO_DTTOASC(const char* dt, int32_t* dl, int32_t* q, const char* pic, int32_t* plen, char* out, int32_t* olen,
                  int32_t* status);
SQLRT_API void* ECO_INTOASC(const char* inv, int32_t* il, int32_t* q, const char* pic, int32_t* plen, char* out, int32_t* olen,
                  int32_t* status);
SQLRT_API void* ECO_SQU(int32_t* flag, int32_t* q, char* out, int32_t* olen, int32_t* status);
SQLRT_API void* ECO_IQU(int32_t* flag, const char* text, int32_t* tlen, int32_t* q, int32_t* status);
}
