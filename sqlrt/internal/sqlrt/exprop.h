// Inner operations of dlsqlrt beside the installed sqlrt/exprop.h, for the
// library's own sources and its tests: not exported, not installed.
#pragma once

#include_next "sqlrt/exprop.h"

#ifdef __cplusplus
extern "C" {
#endif

// The number of ? markers outside quoted sections and comments.
SQLRT_API int stmt_param_count(const char* stmt);

#ifdef __cplusplus
}  // extern "C"
#endif
