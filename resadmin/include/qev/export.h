// Export and linkage macros of libqev.
#pragma once

#define QEV_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define QEV_BEGIN_DECLS extern "C" {
#define QEV_END_DECLS }
#else
#define QEV_BEGIN_DECLS
#define QEV_END_DECLS
#endif
