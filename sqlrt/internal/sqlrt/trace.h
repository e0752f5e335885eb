// Protocol trace (SQLIDEBUG): every buffer sent to and received from a
// database server, as a text dump (mode 4) or binary records (mode 8),
// with marks for connection events, thread changes and process changes.
#pragma once

#include <stdint.h>

typedef struct sqlstream_t sqlstream_t;

#define SQTRACE_OFF 0
#define SQTRACE_TEXT 4
#define SQTRACE_BINARY 8
// Longest composed trace-file name ("%s_%d"); longer names are refused.
#define SQTRACE_NAME_MAX 51

#ifdef __cplusplus
extern "C" {
#endif

int32_t sqtrace_mode(void);
// Reads SQLIDEBUG and opens the first file; once per process.
void sqtrace_init(void);
// Opens the file of process `pid` and enters it at `index` of the table.
void sqtrace_open(const char* name, int32_t index, int32_t pid);
void sqtrace_send(const char* data, int32_t n, void* ostcb, sqlstream_t* s);
void sqtrace_recv(int32_t n, const char* data, void* ostcb, sqlstream_t* s);
// Event 0 connect, 1 set connection, 2 disconnect; nothing when off.
void sqtrace_conn(int32_t event, const char* dbspec, const char* connname, int32_t kind);
void sqtrace_switch(int32_t pid, void* ostcb);
// The protocol version that starts the files of further processes.
void sqtrace_set_version(int32_t version);
// Closes every trace file and turns the trace off (library end, tests).
void sqtrace_end(void);

#ifdef __cplusplus
}  // extern "C"
#endif
