// Locale and code-set library of the SQL runtime, over glibc locales
// (newlocale and the *_l calls) and iconv. A locale handle is opened once
// per client locale; every call except the wide-string ones passes it first.
#pragma once

#include <cstddef>
#include <cstdint>

#define NC_API __attribute__((visibility("default")))

typedef uint32_t nc_wchar_t;  // wide characters are Unicode code points

// Class masks of the byte class table and of _nc_im_ismctype/_nc_im_iswctype.
#define NC_UPPER 0x0001
#define NC_LOWER 0x0002
#define NC_ALPHA 0x0004
#define NC_DIGIT 0x0008
#define NC_XDIGIT 0x0010
#define NC_CNTRL 0x0020
#define NC_PUNCT 0x0040
#define NC_PRINT 0x0080
#define NC_GRAPH 0x0100
#define NC_SPACE 0x0200
#define NC_BLANK 0x0400

// Error numbers left in *_nc_ext_errno().
#define NC_E_NOCONV 1     // a character the library cannot convert
#define NC_E_FAILED 9     // a conversion failed
#define NC_E_RANGE 14     // value out of range
#define NC_E_BADFMT 22    // a format without exactly one conversion
#define NC_E_NOLOCALE 2   // the locale cannot be loaded
#define NC_E_NOMEM 12
#define NC_E_BADNAME 7     // a category's locale name is empty or too long
#define NC_E_NOCATEGORY 11 // one category's locale cannot be loaded

// nc_nl_langinfo items.
#define NC_D_T_FMT 0
#define NC_D_FMT 61
#define NC_T_FMT 62
#define NC_ERA 66
#define NC_CALENDAR 73

struct locale_handle;
// Categories of a locale, in this order.
#define NC_CAT_CTYPE 0
#define NC_CAT_COLLATE 1
#define NC_CAT_NUMERIC 2
#define NC_CAT_MONETARY 3
#define NC_CAT_TIME 4
#define NC_CAT_MESSAGES 5
#define NC_CATEGORIES 6
typedef int32_t (*nc_mbstowcs_fn)(locale_handle* h, nc_wchar_t* wbuf, const char* text,
                                  int32_t count);

// A collation replacement pair; a list ends with a null text.
struct nc_collpair {
  const char* text;
  const char* repl;
};

// The handle. Fields up to `mbstowcs` are read directly by callers; each
// table may be absent (null), and callers then use the per-character calls.
struct locale_handle {
  int32_t single_byte;            // next character = next byte
  const unsigned char* upper;     // byte upper-case table (256), or null
  const unsigned char* lower;     // byte lower-case table (256), or null
  const uint16_t* ctype;          // byte class table (256 masks), or null
  int32_t codeset_collation;      // collation equals code-set order
  const char* const* coll_null;   // texts that map to nothing, or null
  const nc_collpair* coll_repl;   // replacement pairs, or null
  double coll_expansion;          // largest growth of a text under collation
  nc_mbstowcs_fn mbstowcs;        // count includes the terminator
  int32_t mb_cur_max;             // longest character in bytes
  char name[64];                  // locale name as opened
  char codeset[32];               // iconv name of the code set
  void* impl;                     // private
  int32_t status;                 // 0 loaded; else why the last load failed
  char category[NC_CATEGORIES][64];  // the locale of each category (NC_CAT_*)
};

// Numeric and monetary conventions of a locale (texts owned by the handle).
struct nc_lconv {
  const char* decimal_point;
  const char* thousands_sep;
  const char* grouping;
  const char* int_curr_symbol;
  const char* currency_symbol;
  const char* mon_decimal_point;
  const char* mon_thousands_sep;
  const char* mon_grouping;
  const char* positive_sign;
  const char* negative_sign;
  int8_t int_frac_digits;
  int8_t frac_digits;
  int8_t p_cs_precedes;
  int8_t p_sep_by_space;
  int8_t n_cs_precedes;
  int8_t n_sep_by_space;
  int8_t p_sign_posn;
  int8_t n_sign_posn;
};

// Broken-down time of the time parsers and formatters.
struct loctime_t {
  int32_t lt_usec;   // microseconds
  int32_t lt_sec;
  int32_t lt_min;
  int32_t lt_hour;
  int32_t lt_mday;
  int32_t lt_mon;    // 0-11
  int32_t lt_year;   // year - 1900
  int32_t lt_wday;   // 0-6, 0 Sunday
  int32_t lt_yday;   // 0-365
  int32_t lt_isdst;
};

// Code-set converter status.
#define NC_CV_OK 0
#define NC_CV_FULL 1        // output buffer full; input left
#define NC_CV_INVALID 2     // invalid or unconvertible input at *in
#define NC_CV_INCOMPLETE 3  // input ends inside a character
#define NC_CV_ERROR 4
struct nc_cv;

extern "C" {

// Locales. `name` is a client locale such as "en_us.8859-1", "de_de.1252",
// "ja_jp.sjis", "en_us.utf8", or a glibc name ("C", "C.UTF-8",
// "de_DE.UTF-8"). Null on failure, with the error number set.
NC_API locale_handle* nc_locale_open(const char* name);
NC_API void nc_locale_close(locale_handle* h);
// An empty locale object (status NC_E_NOLOCALE until a load succeeds), or
// null when memory runs out.
NC_API locale_handle* nc_locale_create(void);
// Loads each category from its own locale (names as for nc_locale_open, in
// NC_CAT_* order) into an object not loaded yet; the code set is the CTYPE
// locale's. 0, or -1 with the
// object's status (and the error number) set: NC_E_BADNAME, NC_E_NOLOCALE
// when the CTYPE locale fails, NC_E_NOCATEGORY when another one does. A
// failed load leaves the object as it was, to be closed by the caller.
NC_API int32_t nc_locale_load(locale_handle* h, const char* const names[NC_CATEGORIES]);
// iconv name of a client code-set name ("8859-1" -> "ISO-8859-1"), or null.
NC_API const char* nc_codeset_name(const char* codeset);

// Characters of the locale's code set.
NC_API int32_t nc_full_mblen(locale_handle* h, const char* s, int32_t n);  // 0 NUL; <1 invalid
NC_API const char* nc_full_mbsnext(locale_handle* h, const char* s);      // null at NUL/invalid
NC_API const char* nc_full_mbsprev(locale_handle* h, const char* start, const char* s);
NC_API int32_t nc_full_charoffset(locale_handle* h, const char* start, const char* pos,
                                  int32_t* len);
NC_API int32_t nc_full_mbtowc(locale_handle* h, nc_wchar_t* wc, const char* s, int32_t n);
NC_API char* nc_mbsncpy(locale_handle* h, char* dst, const char* src, int32_t count);
NC_API char* nc_full_mbscat(locale_handle* h, char* dst, const char* src);
NC_API int32_t _nc_im_ismctype(locale_handle* h, const char* s, int32_t mask);
NC_API int32_t _nc_im_iswctype(locale_handle* h, nc_wchar_t wc, int32_t mask);
// One character from `in` to `out`: bytes consumed * 256 + bytes written;
// 0 with error number NC_E_NOCONV when it cannot be converted.
NC_API int32_t _nc_im_tomupper(locale_handle* h, char* out, const char* in);
NC_API int32_t _nc_im_tomlower(locale_handle* h, char* out, const char* in);
// Output size that case conversion of `n` bytes may need (n when lengths keep).
NC_API int32_t nc_case_conv_outbuflen(locale_handle* h, int32_t n);
NC_API int32_t nc_mbwidth(locale_handle* h, const char* s);
NC_API const nc_lconv* nc_localeconv(locale_handle* h);
NC_API const char* nc_nl_langinfo(locale_handle* h, int32_t item);
// Time names: item 1 full and 2 abbreviated weekday names (index 0-6, Sunday
// first), 3 full and 4 abbreviated month names (index 0-11), 5 era names and
// 6 short era names (index from 0); null past the end. Texts belong to the
// handle (weekday and month names to the locale) and stay valid while it is open.
NC_API const char* nc_mbstimeinfo(locale_handle* h, int32_t item, int32_t index);

// Locale numbers under printf-style formats with one conversion. The
// conversion decides the number's type: e f g (double*), d i o u x X (int32_t*).
NC_API int32_t nc_mbspnum(locale_handle* h, const char* text, const char* fmt, void* number);
NC_API int32_t nc_mbsfnum(locale_handle* h, char* buf, int32_t size, const char* fmt, ...);

// Wide strings.
NC_API int32_t nc_full_wcscoll(locale_handle* h, const nc_wchar_t* a, const nc_wchar_t* b);
NC_API int32_t nc_wcscmp(const nc_wchar_t* a, const nc_wchar_t* b);
NC_API int32_t nc_wcsncmp(const nc_wchar_t* a, const nc_wchar_t* b, int32_t n);
NC_API int32_t nc_wcslen(const nc_wchar_t* a);
NC_API nc_wchar_t* nc_wcsncpy(nc_wchar_t* d, const nc_wchar_t* s, int32_t n);

// The calling thread's error number.
NC_API int32_t* _nc_ext_errno(void);

// Code-set conversion between two code sets (client or iconv names).
NC_API nc_cv* nc_cv_open(const char* to_codeset, const char* from_codeset);
// Converts as much as fits; advances *in/*out and lowers the counts.
NC_API int32_t nc_cv_conv(nc_cv* cv, const char** in, size_t* inleft, char** out,
                          size_t* outleft);
NC_API void nc_cv_close(nc_cv* cv);
// Largest output bytes per input byte (1.0 for a null converter).
NC_API double nc_cv_expansion(const nc_cv* cv);
// The 256-byte translation table of a converter between two code sets of
// one byte per character where every byte converts; null otherwise.
NC_API const unsigned char* nc_cv_sb_table(const nc_cv* cv);
// 1 when two code-set names (client or iconv) are one code set, 0 when they
// differ, -1 when either is unknown.
NC_API int32_t nc_cv_same(const char* a, const char* b);

// The host's functions that the library may use in place of its own
// (environment, memory, files, clock), registered by number.
#define NC_EXTFUNCS 18
typedef void (*nc_extfunc_t)(void);
NC_API int32_t nc_setextfunc(int32_t number, nc_extfunc_t fn);  // 0, or -1 for a bad number
NC_API nc_extfunc_t nc_getextfunc(int32_t number);

}  // extern "C"
