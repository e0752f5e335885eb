// Database specifications (name, name@server, //server/name, a path) and
// the client environment lists sent with a connect.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"

// An environment list: on entry to a builder `count` is the capacity, on
// success the number of entries. Names are the library's constant texts;
// each value is an allocation of its own (freed by _osfreevlist).
typedef struct dlx_envlist_t dlx_envlist_t;
struct dlx_envlist_t {
  int32_t count;
  const char** names;
  char** values;
};
#define DLX_CONNECT_LIST_CAP 27
#define DLX_SESSION_LIST_CAP 41

#ifdef __cplusplus
extern "C" {
#endif

// Splits a specification: 0, or -1 for an empty one or a part that does not
// fit (sizes count the terminator). Outputs are cleared first.
SQLRT_API int32_t _gpdbenv(const char* spec, char* server, int32_t server_size, char* database,
                           int32_t database_size, int32_t* is_path, int32_t* server_form);
// The connect list (DBPATH first, then the connect and locale variables).
SQLRT_API int32_t _oscpevlist(dlx_envlist_t* list, const char* dbpath);
// The session list.
SQLRT_API int32_t _oscsevlist(dlx_envlist_t* list);
SQLRT_API dlx_envlist_t* _osfreevlist(dlx_envlist_t* list);

#ifdef __cplusplus
}  // extern "C"
#endif
