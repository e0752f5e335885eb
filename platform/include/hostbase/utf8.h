// UTF-8 text, 16-bit wide text and the utf8_* file calls.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// One unit of wide text (no surrogate pairs).
typedef uint16_t hb_wchar;

// Wide name buffers hold at most HB_WNAME_MAX units and a terminator; a
// converted wide result takes at most HB_UTF8_NAME_MAX bytes.
#define HB_WNAME_MAX 1561
#define HB_UTF8_NAME_MAX 1023

// Decodes one sequence (1..6 bytes); 0 for a NULL text; -1 for n == 0 or an
// invalid sequence. Values above 0xFFFF keep their low 16 bits.
HB_EXPORT int utf8_mbtowc(hb_wchar* out, const char* s, size_t n);
// Encodes one unit (1..3 bytes); 0 for a NULL buffer.
HB_EXPORT int utf8_wctomb(char* out, hb_wchar unit);
// Invalid bytes become '|'. Stores at most limit - 1 units and a terminator.
HB_EXPORT size_t utf8_mbstowcs(hb_wchar* out, const char* s, size_t limit);
// With out NULL only counts. Stops before a character that does not fit
// with the terminator.
HB_EXPORT size_t utf8_wcstombs(char* out, const hb_wchar* w, size_t limit);

// out holds HB_WNAME_MAX + 1 units. 1, or 0 at the first invalid sequence.
HB_EXPORT int32_t utf8towide(const char* s, hb_wchar* out);
// The same with the long-path prefix "\\?\" first.
HB_EXPORT int32_t utf8towidepath(const char* s, hb_wchar* out);
// 1, or 0 when a unit cannot be encoded or the result does not fit.
HB_EXPORT int32_t widetoutf8(const hb_wchar* w, char* out, size_t limit);
// Each byte is taken as the character of that value.
HB_EXPORT int32_t asciitoutf8(const char* in, char* out);
// Between UTF-8 and the system's 8-bit code set (the locale's character set).
HB_EXPORT int32_t utf8_mbs(char* out, const char* ansi, size_t limit);
HB_EXPORT int32_t ansi_mbs(char* out, const char* utf8, size_t limit);
HB_EXPORT size_t vdstrftime(char* out, size_t limit, const char* fmt, const struct tm* tm);

// The find-data record, name in UTF-8. Times are 100 ns units since 1601.
typedef struct hb_finddata {
  uint32_t attributes;
  uint32_t creation_lo, creation_hi;
  uint32_t access_lo, access_hi;
  uint32_t write_lo, write_hi;
  uint32_t size_high, size_low;
  uint32_t reserved0, reserved1;
  char name[260];
} hb_finddata;

// File attributes of the find-data record.
#define HB_FILE_ATTRIBUTE_READONLY 0x01u
#define HB_FILE_ATTRIBUTE_HIDDEN 0x02u
#define HB_FILE_ATTRIBUTE_DIRECTORY 0x10u
#define HB_FILE_ATTRIBUTE_ARCHIVE 0x20u
#define HB_FILE_ATTRIBUTE_NORMAL 0x80u

// Names match without regard to case; '*' and '?' in the last component.
HB_EXPORT intptr_t utf8_findfirst(const char* pattern, hb_finddata* out);
HB_EXPORT int32_t utf8_findnext(intptr_t handle, hb_finddata* out);
HB_EXPORT int32_t utf8_findclose(intptr_t handle);

HB_EXPORT uint32_t utf8_getwindowsdirectory(char* out, uint32_t size);
HB_EXPORT uint32_t utf8_getsystemdirectory(char* out, uint32_t size);
HB_EXPORT uint32_t utf8_gettemppath(uint32_t size, char* out);
HB_EXPORT uint32_t utf8_gettempfilename(const char* dir, const char* prefix, uint32_t unique, char* out);
HB_EXPORT int32_t utf8_setcurrentdirectory(const char* path);
HB_EXPORT int utf8_chdir(const char* path);
HB_EXPORT uint32_t utf8_getcurrentdirectory(uint32_t size, char* out);
HB_EXPORT char* utf8_getcwd(char* out, size_t size);

HB_EXPORT int32_t utf8_setfileattributes(const char* name, uint32_t attributes);
HB_EXPORT int32_t utf8_setfilesecurity(const char* name, uint32_t what, const void* descriptor);

// Move flags.
#define HB_MOVEFILE_REPLACE_EXISTING 0x1u
#define HB_MOVEFILE_COPY_ALLOWED 0x2u
#define HB_MOVEFILE_DELAY_UNTIL_REBOOT 0x4u
#define HB_MOVEFILE_WRITE_THROUGH 0x8u
HB_EXPORT int32_t utf8_movefileex(const char* from, const char* to, uint32_t flags);

// Access and disposition values of utf8_createfile.
#define HB_GENERIC_READ 0x80000000u
#define HB_GENERIC_WRITE 0x40000000u
#define HB_CREATE_NEW 1u
#define HB_CREATE_ALWAYS 2u
#define HB_OPEN_EXISTING 3u
#define HB_OPEN_ALWAYS 4u
#define HB_TRUNCATE_EXISTING 5u
// A descriptor, or -1.
HB_EXPORT int utf8_createfile(const char* name, uint32_t access, uint32_t share, void* security,
                              uint32_t disposition, uint32_t flags, void* tmpl);
HB_EXPORT int32_t utf8_createdirectory(const char* name, void* security);
HB_EXPORT int utf8_unlink(const char* name);
HB_EXPORT int utf8_mkdir(const char* name);
HB_EXPORT int utf8_access(const char* path, int mode);

HB_END_DECLS
