// Inner operations of dlsqlrt beside the installed sqlrt/connect.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/connect.h"

#ifdef __cplusplus
extern "C" {
#endif

// When CLIENT_LOCALE was unset and no en_US locale could be opened: the C
// locale handle that stands in for en_US (it gets the en_US date format).
extern locale_handle* loc_en_us_standin;

extern unsigned char sq_ctype[257];
extern unsigned char sq_lowertab[256];
extern unsigned char sq_uppertab[256];

// Makes sure the client locale is loaded: 0, or a negative error.
int32_t loc_ensure_init(void);
// Makes `h` the current client locale, remembering the previous one;
// loc_restore puts that back. Both reset the money settings. 0 or an error.
int32_t loc_switch(locale_handle* h);
int32_t loc_restore(void);

// -1, 0, 1 by the locale's collation; *err 0, -202, -23102 or -1211.
int32_t loc_collate_cmp(locale_handle* h, const char* a, int32_t la, const char* b,
                        int32_t lb, int32_t* err);
int32_t loc_wc_in_range(nc_wchar_t wc, nc_wchar_t lo, nc_wchar_t hi);

// Date format state, calendar flag and name lists of the locale set-up.
extern datefmt_state_t datefmt_state;
extern int32_t loc_gregorian;
extern loc_namelist* loc_month_names[2];  // [0] full, [1] abbreviated
extern loc_namelist* loc_era_names[2];

#ifdef __cplusplus
}  // extern "C"
#endif
