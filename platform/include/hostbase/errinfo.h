// Error records: a typed error number and a text, one current and one saved
// record per thread, a registry of error types with texts and severities.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// number = type * 10000 + severity * 1000 + code; 0 is not an error.
typedef struct errinfo {
  int32_t number;
  char* text;
} errinfo;

// Decomposition of a number (truncating signed division).
#define ERR_TYPE(n) ((n) / 10000)
#define ERR_SEVERITY(n) (((n) / 1000) % 10)
#define ERR_CODE(n) ((n) % 1000)

// Built-in error types.
enum {
  ERRT_SYSTEM = 1,
  ERRT_RPC = 2,
  ERRT_QEV = 3,
  ERRT_KESP = 4,
  ERRT_CORBELIN = 5,
  ERRT_JUKEBOX = 6,
  ERRT_FILEINDEX = 7,
  ERRT_MAX = 10
};

// Registers or replaces an error type (0..10; others are ignored). The name
// is copied (up to 127 characters); the two tables, indexed by code 1..count,
// are kept by pointer and must outlive their use.
HB_EXPORT void err_settype(int32_t type, int32_t count, const char* name,
                           const char* const* texts, const int32_t* severities);

// Fills the calling thread's current record. A null text takes the type's
// table text; severity 0 takes the table severity. Returns the record.
HB_EXPORT errinfo* err_setall(int32_t type, int32_t severity, int32_t code, const char* text);

// err_setall(type, (v / 1000) % 10, v % 1000, NULL).
HB_EXPORT errinfo* err_set(int32_t type, int32_t v);

// Formats into the thread's 1024-byte buffer (cut when longer) and records
// it; returns NULL and changes nothing when fmt is NULL.
HB_EXPORT errinfo* err_setstr(int32_t type, int32_t v, const char* fmt, ...) HB_PRINTF(3, 4);
// The same with an argument list.
HB_EXPORT errinfo* err_vsetstr(int32_t type, int32_t v, const char* fmt, va_list ap);

// Makes a copy of rec current (text taken literally). NULL gives NULL.
HB_EXPORT errinfo* err_dup(const errinfo* rec);

// dst gets src's number and a private (malloc'ed) copy of its text; a NULL
// src gives number 0 and text NULL; a NULL dst does nothing. dst's previous
// text is not freed.
HB_EXPORT void err_dup2(const errinfo* src, errinfo* dst);

// Replaces the thread's saved record by a private copy of rec; returns the
// saved record.
HB_EXPORT errinfo* err_save(const errinfo* rec);

// Makes a saved record current and releases its text; NULL record or text
// gives NULL.
HB_EXPORT errinfo* err_restore(errinfo* saved);

// Writes "<prog>: <TYPE> error, <text>\n" (with a detail suffix when Debug
// is not 0) on standard error; NULL does nothing.
HB_EXPORT void err_print(const errinfo* rec);

// Texts of the RPC call statuses 0..27, filled once per process.
HB_EXPORT extern char* rpc_errlist[28];
HB_EXPORT void init_rpc_errlist(void);

// Text of an errno value (135..171 are the socket errors).
HB_EXPORT char* vrdn_strerror(int32_t e);

// "<text>: <vrdn_strerror(errno)>\n" on standard error.
HB_EXPORT void vdperror(const char* text);

HB_END_DECLS
