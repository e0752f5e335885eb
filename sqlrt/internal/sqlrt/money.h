// Inner operations of dlsqlrt beside the installed sqlrt/money.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/money.h"

#ifdef __cplusplus
extern "C" {
#endif

// The settings; read them only after rmoninit() returned 0.
extern moneyfmt_t sq_moneyfmt;

// rmoninit (the installed header) loads them.
// Marks the settings unloaded (the locale glue calls it at a locale switch).
void sq_money_reset(void);
// Copies the locale's numeric and monetary conventions into the settings.
void monlocaleconv(moneyfmt_t* m);
// Settings readers; each loads the settings first.
int32_t monplaces(void);   // mon_places, at most 32
int32_t monfrontlen(void); // byte length of front_symbol
int32_t monbacklen(void);  // byte length of back_symbol

#ifdef __cplusplus
}  // extern "C"
#endif
