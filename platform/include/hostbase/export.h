// Export and linkage macros of libhostbase.
#pragma once

#define HB_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define HB_BEGIN_DECLS extern "C" {
#define HB_END_DECLS }
#else
#define HB_BEGIN_DECLS
#define HB_END_DECLS
#endif

#define HB_PRINTF(f, a) __attribute__((format(printf, f, a)))
