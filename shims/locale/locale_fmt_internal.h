// Shared pieces of the locale library's date, time and money text.
#pragma once

#include <locale.h>

#include <string>
#include <vector>

#include "ntshim/locale_fmt.h"

namespace ntloc {

// The glibc locale behind a handle (C without one).
locale_t glibc_locale(const locale_handle* h);

struct EraEntry {
  int direction = 1;      // +1 or -1
  int offset = 1;         // era year of the start date
  int start_year = 0, start_mon = 1, start_day = 1;
  int end_year = 0, end_mon = 12, end_day = 31;  // end_year 0: open
  std::string name;
};

// Names and eras of a handle's locale.
struct TimeNames {
  std::vector<std::string> day, abday, mon, abmon, era;
  std::vector<EraEntry> eras;
};
const TimeNames& time_names(const locale_handle* h);

inline void set_error(int e) { *_nc_ext_errno() = e; }

// Runs fn(); a failed allocation (or any other exception) inside becomes
// the error number NC_E_TNOMEM and the given failure result, so nothing is
// thrown across the library's C entry points.
template <typename R, typename F>
R guarded(R fail, F&& fn) noexcept {
  try {
    return fn();
  } catch (...) {
    set_error(NC_E_TNOMEM);
    return fail;
  }
}

}  // namespace ntloc
