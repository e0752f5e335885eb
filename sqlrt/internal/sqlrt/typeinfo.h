// Inner operations of dlsqlrt beside the installed sqlrt/typeinfo.h, for the
// library's own sources and its tests: not exported, not installed.
#pragma once

#include_next "sqlrt/typeinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

SQLRT_API const char* rtypname_xid(int16_t type, int xid);
SQLRT_API int rtypcode(char* keyword);

#ifdef __cplusplus
}  // extern "C"
#endif
