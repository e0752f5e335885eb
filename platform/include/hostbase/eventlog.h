// The event log: the source "Corbelin" in the Application log, program
// categories and a printf-style event writer.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// Event types.
#define HB_EVENTLOG_SUCCESS 0
#define HB_EVENTLOG_ERROR_TYPE 1
#define HB_EVENTLOG_WARNING_TYPE 2
#define HB_EVENTLOG_INFORMATION_TYPE 4
#define HB_EVENTLOG_AUDIT_SUCCESS 8
#define HB_EVENTLOG_AUDIT_FAILURE 16

// Event ids of this library's message table.
#define HB_EVENT_PRINTF_ID 0x40000001u
#define HB_EVENT_DEFAULT_ID 0x40000002u

#define HB_EVENT_CATEGORIES 34
// Names of the programs of each category 1..34 (row 0 is category 1), each
// row ended by a null.
HB_EXPORT extern const char* const event_category_table[HB_EVENT_CATEGORIES][20];

// Records the source under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\EventLog\Application\Corbelin" with
// this library as its message file (nothing when already so recorded).
HB_EXPORT void eventlog_register(void);
// Category 1..34 of a program name, 0 when none matches (or for null).
HB_EXPORT int32_t event_category(const char* name);
// Writes one event; category 0 takes the program's. Non-zero when written
// and the source closed, 0 when the source could not be opened.
HB_EXPORT int32_t eventprintf(int32_t type, int32_t category, const char* fmt, ...) HB_PRINTF(3, 4);
HB_EXPORT int32_t veventprintf(int32_t type, int32_t category, const char* fmt, va_list ap);

HB_END_DECLS
