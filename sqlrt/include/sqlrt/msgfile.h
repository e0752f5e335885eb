// Message files: the texts of error and warning numbers, found by number in
// compiled files (".dxm") under DALTRIXDIR/msg/<language>/.
//
// File layout (big-endian): magic 0xFE68 (8-byte entries: number 16, length
// 16, offset 32) or 0xFE69 (10-byte entries: number 32, length 16, offset
// 32), the entry count (16 bits), the entries sorted by number, the texts.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "sqlrt/export.h"

#define MSG_E_NOBLOCK (-406)
#define MSG_E_OPEN (-1227)
#define MSG_E_NOTFOUND (-1228)
#define MSG_E_MAGIC (-1229)
#define MSG_E_PATH (-1230)
#define MSG_E_INDEX (-1231)
#define MSG_E_CUT (-1232)

#ifdef __cplusplus
extern "C" {
#endif

// The text of `number` into buf (at most size - 1 bytes and a NUL; sizes
// above 65535 count as 65535), its full length in *len. 0, -1232 when cut,
// or an error (with a fallback text in buf where one applies).
SQLRT_API int32_t rgetlmsg(int32_t number, char* buf, int32_t size, int32_t* len);
SQLRT_API int32_t rget_lmsg(int32_t number, char* buf, int32_t size, int32_t* len);
SQLRT_API int32_t rgetmsg(int32_t number, char* buf, int32_t size);
// Positions the thread's message file at the text of `number`; the stream
// stays the thread's. 0 or an error.
SQLRT_API int32_t rseekmsg(int32_t number, FILE** stream);
// The path of a message file in the language directory (per-thread
// buffer): null when no path fits, "" when no candidate exists.
SQLRT_API char* rmsgfname(const char* name);
// The text of `number` in a new allocation that the caller frees through
// the run-time table's free (cexp_free); null when memory runs out.
SQLRT_API char* mmsgtext(int32_t number);
// The thread's explicit message file (names of 128 bytes or more are
// refused, keeping the previous one); null or "" goes back to the table.
SQLRT_API int32_t _setmsgfile(const char* path);

#ifdef __cplusplus
}  // extern "C"
#endif
