// Export and linkage macros of libcbx.
#pragma once

#define CBX_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define CBX_BEGIN_DECLS extern "C" {
#define CBX_END_DECLS }
#else
#define CBX_BEGIN_DECLS
#define CBX_END_DECLS
#endif
