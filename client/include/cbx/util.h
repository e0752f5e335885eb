// Client utilities: amounts, canonical paths, the companion program's
// path, a tokenizer, yes/no prompt, the message log, long event-log texts,
// log rotation, time texts and sleeping.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <hostbase/errinfo.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

// Prefix written in front of file-conflict lines on standard error.
CBX_EXPORT extern const char Conflict_prefix[];

// buf holds at least 32 bytes.
CBX_EXPORT char* cbx_amount(uint32_t kb, char* buf);
CBX_EXPORT char* cbx_amount_bytes(int64_t bytes, char* buf);
// 1 parsed (*kb written), 0 not an amount (*kb untouched). A number needs
// its unit (K, M, G or T, with an optional B).
CBX_EXPORT int32_t cbx_parse_amount(const char* text, uint32_t* kb);
CBX_EXPORT char* canon(const char* src, char* dst);
CBX_EXPORT char* br_canon(const char* src, char* dst);
CBX_EXPORT char* convertDriveToUpper(char* text);
CBX_EXPORT char* execpath(const char* name, char* buf, uint32_t size);
CBX_EXPORT errinfo* tokenize(char* line, int32_t* count, char*** argv, const char* seps);
CBX_EXPORT int32_t confirm(void);
CBX_EXPORT void openstdfiles(void);
CBX_EXPORT void closenstdfiles(int fd);
CBX_EXPORT void close_most(const int* keep);
CBX_EXPORT int32_t cbxlog(int32_t argc, char** argv, void* unused1, void* unused2, const char* message);
CBX_EXPORT int32_t eventlog(void* unused1, void* unused2, const char* program, int32_t level, const char* text);
CBX_EXPORT int32_t rollout(const char* file, uint32_t limit, int32_t n);
CBX_EXPORT char* ascii_timestr(const char* format, time_t t);
CBX_EXPORT char* i18n_timestr(const char* format, time_t t);
CBX_EXPORT void snooze(uint32_t seconds);

CBX_END_DECLS
