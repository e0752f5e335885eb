// Inner operations of dlsqlrt beside the installed sqlrt/msgfile.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/msgfile.h"

#ifdef __cplusplus
extern "C" {
#endif

// The file of a number by the number-to-file table ("os.dxm" outside it).
const char* msg_file_of(int32_t number);
// Computes the process-wide language word again on the next search (tests).
void msg_reset_language(void);

#ifdef __cplusplus
}  // extern "C"
#endif
