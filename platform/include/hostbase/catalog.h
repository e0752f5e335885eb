// Message catalogs, message-identifier suffixes and small text helpers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

// Handle of the open catalog, -1 when none is open.
HB_EXPORT extern int32_t Catd;

// This library's catalog set.
#define HB_CATSET 17

// Installation directory: parent of the program's "bin" directory, else the
// nearest ancestor named `name`, else "C:\<name>". Cached.
HB_EXPORT const char* find_appdir(const char* name);

// Opens the catalog `file` in the language's directory of the installation
// directory; -1 without a language name or when it cannot be loaded.
HB_EXPORT int32_t vdcatopen(const char* file);
HB_EXPORT int32_t vdcatclose(int32_t catd);

// Text (set, number) of the catalog with escapes decoded, or the default;
// in the next of 10 rotating 6144-byte buffers. Before vdinit: `def` itself.
HB_EXPORT char* vdcatgets(int32_t catd, int32_t set, int32_t number, const char* def);

HB_EXPORT uint32_t mc_facility_id(int32_t set);
HB_EXPORT uint32_t mc_message_id(int32_t set, int32_t number);

// Message-identifier suffixes " [<set>0<number>]" in base-32 digits.
HB_EXPORT char* append_msg_suffix(char* buf, int32_t set, int32_t number);
HB_EXPORT char* gather_msg_ids(char* text);
HB_EXPORT char* strip_msg_ids(char* text);
HB_EXPORT char* strmsg(const char* text);

// Comparisons that ignore suffixes.
HB_EXPORT int vdstrcmp(const char* a, const char* b);
HB_EXPORT int vdstricmp(const char* a, const char* b);
HB_EXPORT int vdstrncmp(const char* a, const char* b, size_t n);
HB_EXPORT int vdstrnicmp(const char* a, const char* b, size_t n);
HB_EXPORT int32_t equal_locales(const char* a, const char* b);

HB_EXPORT int32_t is_yes(const char* answer);
HB_EXPORT int32_t is_no(const char* answer);
HB_EXPORT int32_t is_quit(const char* answer);
HB_EXPORT int32_t is_rename(const char* answer);
HB_EXPORT char* i18n_char_yes(void);
HB_EXPORT char* i18n_char_no(void);
HB_EXPORT char* i18n_char_rename(void);
HB_EXPORT char* i18n_3(const char* a, const char* b, const char* c);

HB_EXPORT const char* get_lang_subdir(void);
HB_EXPORT const char* get_qev_locale(void);
HB_EXPORT const char* get_user_locale(void);
HB_EXPORT int32_t get_ansi_codeset(void);
HB_EXPORT int32_t get_utf8_codeset(void);

HB_EXPORT int32_t set_pad_japanese(int32_t on);
// Writes the mock-translation prefix of `def` into the emptied `out`.
HB_EXPORT char* prepend_prefix(char* out, const char* def, int32_t denominator);
// Sets the suffix switch from the marker files; 0 when the marker exists.
HB_EXPORT int32_t print_identifiers(int32_t flag);

HB_EXPORT char* lcase(char* text);
HB_EXPORT char* ucase(char* text);
HB_EXPORT char* quotegets(char* out, const char* in, size_t outsize);
// Splits `text` in place into at most size - 1 words; words[count] = NULL.
// Returns the count.
HB_EXPORT int32_t parse(char** words, int32_t* count, int32_t size, char* text);
HB_EXPORT void* local_bsearch(const void* key, const void* base, size_t n, size_t size,
                              int (*compare)(const void* key, const void* element));

HB_END_DECLS
