// Date format state, calendar flag and month/era name lists, rebuilt at
// every locale set-up.
#include <cstdlib>
#include <strings.h>
#include <cstring>
#include <string>

#include "ntshim/lexicore.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"

extern "C" {
// Works out how dates are written and which month and era names are known, from the environment
// and the loaded locale. getncxfmt drives it: it clears the old state, rebuilds the name lists,
// then takes the format from the first source that has one, DBDATE before NC_DATE before the
// locale. The results live in globals with no lock here, and a rebuild frees what they pointed to,
// so no other thread may be reading them meanwhile.
datefmt_state_t datefmt_state = {0, nullptr, {0, 0, 0}, 0, 0};
int32_t loc_gregorian = 1;
// Element 0 holds full names and element 1 abbreviations. Each is a chain with the locale's block
// first and the English block after it.
loc_namelist* loc_month_names[2] = {nullptr, nullptr};
loc_namelist* loc_era_names[2] = {nullptr, nullptr};
}

namespace {

const char* const kFullMonths[12] = {"january", "february", "march",     "april",
                                     "may",     "june",     "july",      "august",
                                     "september", "october", "november", "december"};
const char* const kAbbrMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

// Takes the head by reference and leaves it null, so the global never points at freed blocks while
// its list is rebuilt.
void free_list(loc_namelist*& l) {
  while (l) {
    loc_namelist* n = l->next;
    for (int32_t i = 0; i < l->count; ++i) cexp_free(l->names[i]);
    cexp_free(l->names);
    cexp_free(l);
    l = n;
  }
}

char* lower_dup(const char* s) {
  size_t n = std::strlen(s);
  // Leaves room for each input byte to become four, plus the terminator.
  auto* out = static_cast<char*>(cexp_malloc(n * 4 + 1));
  if (!out) return nullptr;
  size_t o = 0;
  const char* p = s;
  while (*p) {
    char buf[8];
    // The result packs two counts: 0x0203 means 2 bytes read and 3 written. Without a locale it is
    // 0, so each byte is copied unchanged, and p always moves on.
    int32_t r = ncx_env ? _nc_im_tomlower(ncx_env, buf, p) : 0;
    int32_t used = r >> 8, wrote = r & 0xff;
    if (used <= 0) {  // not a character of the code set: copy the byte
      out[o++] = *p++;
      continue;
    }
    std::memcpy(out + o, buf, static_cast<size_t>(wrote));
    o += static_cast<size_t>(wrote);
    p += used;
  }
  out[o] = '\0';
  return out;
}

loc_namelist* make_block(const char* const* names, int32_t count) {
  auto* b = static_cast<loc_namelist*>(cexp_calloc(1, sizeof(loc_namelist)));
  if (!b) return nullptr;
  b->names = static_cast<char**>(cexp_calloc(static_cast<size_t>(count), sizeof(char*)));
  if (!b->names) {
    cexp_free(b);
    return nullptr;
  }
  for (int32_t i = 0; i < count; ++i) {
    // A missing name is stored as an empty string, which keeps the index equal to the name's
    // position.
    b->names[i] = lower_dup(names[i] ? names[i] : "");
    b->count = i + 1;
  }
  return b;
}

void build_era_lists() {
  for (int k = 0; k < 2; ++k) {
    free_list(loc_era_names[k]);
    // Holds borrowed pointers only, since make_block copies the texts. The loop ends at the first
    // missing name or at 64, the size of this array.
    const char* names[64];
    int32_t count = 0;
    while (ncx_env && count < 64 && (names[count] = nc_mbstimeinfo(ncx_env, 5 + k, count))) ++count;
    loc_era_names[k] = count > 0 ? make_block(names, count) : nullptr;
  }
}

void build_month_lists() {
  for (int k = 0; k < 2; ++k) {
    free_list(loc_month_names[k]);
    const char* loc[12];
    for (int i = 0; i < 12; ++i) {
      const char* n = ncx_env ? nc_mbstimeinfo(ncx_env, 3 + k, i) : nullptr;
      // Filled month by month: if the locale lacks one name, the English one takes its place, so
      // the block has 12 entries.
      loc[i] = n ? n : (k == 0 ? kFullMonths[i] : kAbbrMonths[i]);
    }
    loc_namelist* first = make_block(loc, 12);
    loc_namelist* eng = make_block(k == 0 ? kFullMonths : kAbbrMonths, 12);
    // Chained behind the locale's names so that English months are known under any locale. If the
    // first block could not be made, the English one becomes the head.
    if (first) first->next = eng;
    loc_month_names[k] = first ? first : eng;
  }
}

// DBDATE of the form [DMY][DMY][DMY] with Y followed by 2 or 4 and an
// optional separator: its field order and locale format.
int32_t from_dbdate(const char* v) {
  // Gives the field at each position, 1 for day, 2 for month and 3 for year: "Y4MD" yields 3, 2,
  // 1.
  int32_t order[3] = {0, 0, 0};
  int n = 0;
  int ydigits = 0;
  const char* p = v;
  sqlrt::rt_string fmt;
  char sep = '/';
  // One bit for each letter already met. A second D, M or Y fails its test and falls through to
  // the error, so "DDM" is refused.
  int seen = 0;
  sqlrt::rt_string fields[3];
  while (*p && n < 3) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (c == 'D' && !(seen & 1)) {
      order[n] = 1;
      fields[n++] = "%d";
      seen |= 1;
    } else if (c == 'M' && !(seen & 2)) {
      order[n] = 2;
      fields[n++] = "%m";
      seen |= 2;
    } else if (c == 'Y' && !(seen & 4)) {
      // The digit is required. For "DMY" p[1] is the terminator, so the value is refused with
      // -1212.
      if (p[1] != '2' && p[1] != '4') return -1212;
      ydigits = p[1] - '0';
      ++p;
      order[n] = 3;
      fields[n++] = ydigits == 4 ? "%iY" : "%iy";
      seen |= 4;
    } else {
      return -1212;
    }
    ++p;
  }
  if (n != 3 || seen != 7) return -1212;
  // A '0' asks for no separator, while nothing or any other character keeps the '/' set above.
  if (*p == ' ' || *p == '-' || *p == '.' || *p == '/') sep = *p;
  else if (*p == '0') sep = 0;
  sqlrt::rt_string s = sep ? sqlrt::rt_string(1, sep) : sqlrt::rt_string();
  // "MDY4-" becomes "%m-%d-%iY" and "Y2MD0" becomes "%iy%m%d".
  fmt = fields[0] + s + fields[1] + s + fields[2];
  auto* text = static_cast<char*>(cexp_malloc(fmt.size() + 1));
  if (!text) return -1211;
  std::memcpy(text, fmt.c_str(), fmt.size() + 1);
  datefmt_state.format = text;
  std::memcpy(datefmt_state.order, order, sizeof order);
  datefmt_state.era = 0;
  datefmt_state.order_known = 1;
  datefmt_state.set = 1;
  return 0;
}

// Copies the format but does not parse it: the order month, day, year is set only when the caller
// vouches for it. The old format must already be freed, because its pointer is simply overwritten.
int32_t set_format(const char* f, bool mdy_known) {
  size_t n = std::strlen(f);
  auto* text = static_cast<char*>(cexp_malloc(n + 1));
  if (!text) return -1211;
  std::memcpy(text, f, n + 1);
  datefmt_state.format = text;
  datefmt_state.era = 0;
  if (mdy_known) {
    datefmt_state.order[0] = 2;
    datefmt_state.order[1] = 1;
    datefmt_state.order[2] = 3;
  }
  datefmt_state.order_known = mdy_known;
  datefmt_state.set = 1;
  return 0;
}

}  // namespace

extern "C" {

int32_t getncxfmt(void) {
  return sqlrt::no_throw(-1211, [&]() -> int32_t {
    // Must come before the reset below, which drops the only pointer to the old format.
    cexp_free(datefmt_state.format);
    datefmt_state = datefmt_state_t{0, nullptr, {0, 0, 0}, 0, 0};
    const char* cal = ncx_env ? nc_nl_langinfo(ncx_env, NC_CALENDAR) : nullptr;
    // With no locale or no calendar name the flag is 1. Only the first 9 characters are compared,
    // so a longer name with that beginning counts too.
    loc_gregorian = !cal || std::strncmp(cal, "gregorian", 9) == 0;
    build_month_lists();
    build_era_lists();
    const char* v = dlx_getenv("DBDATE");
    // A malformed DBDATE ends the call with its error instead of trying the next source. An empty
    // one counts as not set.
    if (v && *v) return from_dbdate(v);
    v = dlx_getenv("NC_DATE");
    if (v && *v) return set_format(v, false);
    if (ncx_env && (ncx_env == loc_en_us_standin || strncasecmp(ncx_env->name, "en_us", 5) == 0))
      return set_format("%m/%d/%iY", true);
    const char* lf = ncx_env ? nc_nl_langinfo(ncx_env, NC_D_FMT) : nullptr;
    if (lf && *lf) return set_format(lf, false);
    return set_format("%m/%d/%iY", true);
  });
}

}  // extern "C"
