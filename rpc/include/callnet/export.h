// Export and linkage macros of libcallnet.
#pragma once

#define CN_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define CN_BEGIN_DECLS extern "C" {
#define CN_END_DECLS }
#else
#define CN_BEGIN_DECLS
#define CN_END_DECLS
#endif
