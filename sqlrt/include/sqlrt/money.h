// Process-wide money settings: currency symbols and the decimal and
// thousands separators of numeric and of money text, from the client locale
// and DBMONEY. Every numeric text conversion reads them.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"

#define MON_SYMBOL_MAX 28

// One separator: a character of the client code set (up to 4 bytes) kept as
// a terminated text, with its byte length and display width. The text comes
// first, so the address of the record is the address of the text.
typedef struct monsep_t monsep_t;
struct monsep_t {
  char text[8];
  int32_t len;    // byte length; 0 for an empty separator
  int32_t width;  // display width (decimal separators)
};

typedef struct moneyfmt_t moneyfmt_t;
struct moneyfmt_t {
  int32_t init_state;                        // 0 not loaded, 1 with DBMONEY, 2 locale alone
  char front_symbol[MON_SYMBOL_MAX + 1];     // written before a number
  char back_symbol[MON_SYMBOL_MAX + 1];      // written after a number
  monsep_t decimal_sep;                      // numeric text
  monsep_t thousands_sep;
  monsep_t mon_decimal_sep;                  // money text
  monsep_t mon_thousands_sep;
  uint8_t mon_places;                        // locale's monetary fraction digits
};

#ifdef __cplusplus
extern "C" {
#endif

// Loads the money settings once (again after a locale switch). 0, or the
// process initialisation error. Safe to call from several threads at once.
SQLRT_API int32_t rmoninit(void);

// Exported accessors (addresses of the symbol and separator texts).
SQLRT_API char* fnmonback(void);
SQLRT_API char* fnmonfront(void);
SQLRT_API char* Mondecm(void);
SQLRT_API char* Monsep(void);

#ifdef __cplusplus
}  // extern "C"
#endif
