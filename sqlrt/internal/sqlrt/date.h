// Inner operations of dlsqlrt beside the installed sqlrt/date.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/date.h"

#ifdef __cplusplus
extern "C" {
#endif

// Internal: the century (0..99) for a two-digit year under DBCENTURY, or a
// negative error (-1204, -1205, -1206, -1218).
int rgetcentury(int month, int day, int year);

#ifdef __cplusplus
}  // extern "C"
#endif
