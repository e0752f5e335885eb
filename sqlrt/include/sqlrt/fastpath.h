// The fast path to server routines: a routine is looked up by its
// signature text (a 32-bit handle comes back) and then called by handle
// with input values, its results going straight into descriptor items.
// C and C++.
#pragma once

#include <stdint.h>

#include "sqlrt/core.h"
#include "sqlrt/export.h"
#include "sqlrt/sqlda.h"

// One parameter of a routine as the server describes it: the type code,
// the length and, from servers with capability bit 8, the extended type
// id and two words (0 otherwise).
typedef struct routine_param_t routine_param_t;
struct routine_param_t {
  int16_t rp_type;
  int32_t rp_length;
  int32_t rp_xid;
  int16_t rp_w1;
  int16_t rp_w2;
};
SQLRT_STATIC_ASSERT(sizeof(routine_param_t) == 16);

#define ROUTINE_INFO_TAG 0x57FB

// The routine information a lookup can return and a call can send back
// (callers keep it between the two). The lists and mode arrays are
// allocated by the runtime and become the caller's.
typedef struct routine_info_t routine_info_t;
struct routine_info_t {
  int32_t ri_tag;              // ROUTINE_INFO_TAG once filled
  int32_t ri_id;               // the routine id (an int8 on the wire)
  int32_t ri_worda;
  int16_t ri_count2;           // second parameter list
  routine_param_t* ri_list2;
  unsigned char* ri_modes2;    // one mode byte an entry
  int16_t ri_count1;           // first parameter list
  routine_param_t* ri_list1;
  unsigned char* ri_modes1;
  unsigned char ri_flag;
  int32_t ri_wordb;
  int32_t ri_wordc;            // an int8 on the wire
  int32_t ri_wordd;
};

#ifdef __cplusplus
extern "C" {
#endif

// Looks `text` up on the current connection: the handle into *handle and,
// when `info` is given, the routine information into it. SQLCODE, or -1
// when the thread's SQL state cannot be had (st may be null: the calling
// thread's).
SQLRT_API int32_t _sqgetroutine(const char* text, routine_info_t* info, int32_t* handle, sqlthread_t* st);
// Calls the routine `handle` with the items of `in`; the results go into
// the items of `out`. `info` (may be null) is sent back and comes back
// with its identifying fields only. sqlca.sqlcode, or -1.
SQLRT_API int32_t _sqfastpath(int32_t handle, sqlda* in, sqlda* out, routine_info_t* info, sqlthread_t* st);

#ifdef __cplusplus
}  // extern "C"
#endif
