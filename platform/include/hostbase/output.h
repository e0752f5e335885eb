// Program output: program name, printerr/printinfo/diagnostics, UTF-8-aware
// streams, the replaceable output function, console streams.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// Diagnostic level (hb_dprintf prints when Debug >= its level) and the
// callers' verbose switch.
HB_EXPORT extern int32_t Debug;
HB_EXPORT extern int32_t Vflag;

HB_EXPORT void setMyname(const char* name);
HB_EXPORT char* getMyname(void);
HB_EXPORT int32_t print_timestamps(int32_t on);

HB_EXPORT int32_t printerr(const char* fmt, ...) HB_PRINTF(1, 2);
HB_EXPORT int32_t vprinterr(const char* fmt, va_list ap);
// Error messages (printerr) of the calling thread go to `sink` as their
// formatted text, without the program's prefix, until it is set back to
// null: a worker's messages held for the thread that reports them in order.
typedef void (*hb_message_sink)(void* ctx, const char* text);
HB_EXPORT void hb_set_thread_sink(hb_message_sink sink, void* ctx);
HB_EXPORT int32_t printinfo(const char* fmt, ...) HB_PRINTF(1, 2);
HB_EXPORT int32_t vprintinfo(const char* fmt, va_list ap);
// Stands for dprintf (level, format, ...).
HB_EXPORT int32_t hb_dprintf(int32_t level, const char* fmt, ...) HB_PRINTF(2, 3);

HB_EXPORT int32_t user_vfprintf(FILE* fp, const char* fmt, va_list ap, int32_t gather);
// Stands for vdprintf (format, ...) to standard output.
HB_EXPORT int32_t hb_vdprintf(const char* fmt, ...) HB_PRINTF(1, 2);
HB_EXPORT int32_t vdvprintf(const char* fmt, va_list ap);
HB_EXPORT int32_t vdfprintf(FILE* fp, const char* fmt, ...) HB_PRINTF(2, 3);
HB_EXPORT int32_t vdvfprintf(FILE* fp, const char* fmt, va_list ap);

typedef int (*vfprintf_fn)(FILE* fp, const char* fmt, va_list ap);
// Installs the output function (the C library's vfprintf clears it);
// returns the previous one, or vfprintf when none was installed.
HB_EXPORT vfprintf_fn set_vfprintf(vfprintf_fn fn);
HB_EXPORT void unset_vfprintf(void);

HB_EXPORT int32_t user_fd(int fd);
HB_EXPORT int32_t user_fp(FILE* fp);
HB_EXPORT int32_t utf8_fd(int fd);
HB_EXPORT int32_t utf8_fp(FILE* fp);
// 1 when the descriptor carries text to and from the user.
HB_EXPORT int32_t is_user_fd(int fd);

HB_EXPORT char* vdfgets(char* buf, int size, FILE* fp);
HB_EXPORT char* vdgets(char* buf);
HB_EXPORT int vdputs(const char* text);
HB_EXPORT int vdfputs(const char* text, FILE* fp);

// "CON" is the controlling terminal (/dev/tty).
HB_EXPORT int32_t open_console(FILE** in, FILE** out);
HB_EXPORT void close_console(void);
// Standard input, output and error to `file` (appended, created 0600).
HB_EXPORT int32_t setup_stdfds(const char* file);

HB_END_DECLS
