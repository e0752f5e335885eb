// Export marker of dlsqlrt. An exported function carries SQLRT_API in its
// declaration and is listed in a *.exports file of its folder.
//
// The public headers are C headers (embedded-SQL programs are C programs):
// each compiles on its own as C11 and as C++, with the declarations in
// extern "C" for C++ callers.
#pragma once

#define SQLRT_API __attribute__((visibility("default")))

// Layout checks and small inline helpers in a form both languages take.
#ifdef __cplusplus
#define SQLRT_STATIC_ASSERT(e) static_assert(e, #e)
#define SQLRT_ALIGNOF(t) alignof(t)
#define SQLRT_INLINE inline
#else
#define SQLRT_STATIC_ASSERT(e) _Static_assert(e, #e)
#define SQLRT_ALIGNOF(t) _Alignof(t)
#define SQLRT_INLINE static inline
#endif

// Defines `name` as a second exported name of the extern "C" function
// `target` (the runtime exports most value functions also with a leading
// underscore). Use at namespace scope in the file that defines `target`
// (C++ only).
#define SQLRT_ALIAS(ret, name, target, params) \
  extern "C" SQLRT_API ret name params __attribute__((alias(#target)))
