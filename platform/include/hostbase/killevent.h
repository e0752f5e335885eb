// The process's kill event, handlers, the debugger wait hook and delay.
#pragma once

#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// Set to 1 when the process's work must stop.
HB_EXPORT extern int32_t Quit;

// Handler called with 9 on the kill event (and with the console event code
// for console events). The default ends the process with status 9.
typedef void (*kill_handler_fn)(int32_t code);

// Kind 13 is ignored. *(intptr_t*)record is 0 (restore the default), 1
// (leave it) or a kill_handler_fn. Returns 0.
HB_EXPORT int32_t regevent(int32_t kind, void* record);

// Waits for a debugger when the debug switches say so.
HB_EXPORT void debug_check(const char* name);

// Sleeps ms milliseconds in steps; returns the last tick count read, or 1
// when the peek function asked to stop.
HB_EXPORT uint32_t delay(uint32_t ms);
HB_EXPORT void Set_Delay_PeekFunc(int (*peek)(void));
HB_EXPORT void Set_Delay_Type(int32_t type);

// Replaceable delay: when set, delay(ms) returns fn(ms) and does nothing
// else. Returns the previous function (NULL: the built-in delay).
typedef uint32_t (*hb_delay_fn)(uint32_t ms);
HB_EXPORT hb_delay_fn hb_set_delay_func(hb_delay_fn fn);

// The clock of the built-in delay: a sleep of ms milliseconds and a tick
// count in milliseconds. NULL restores the system's.
typedef void (*hb_sleep_fn)(uint32_t ms);
typedef uint32_t (*hb_ticks_fn)(void);
HB_EXPORT void hb_set_delay_clock(hb_sleep_fn sleep_fn, hb_ticks_fn ticks_fn);

HB_END_DECLS
