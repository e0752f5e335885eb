// What the date conversions take from the client locale: the locale check,
// lower-casing, month and era names, the calendar, the date format state,
// DBCENTURY and parsing with a locale format.
#include <atomic>
#include <cstring>

#include "date_internal.h"
#include "ntshim/lexicore.h"
#include "ntshim/locale_fmt.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"

namespace sqlrt::date {

namespace {

// Zero means no letter has been settled yet, which is why century_letter() never stores 0.
std::atomic<char> g_century{0};
// -1 marks a width not yet worked out; 0 is a valid stored width.
std::atomic<int> g_width{-1};

// The names of a chain of blocks, refreshed when the locale set-up rebuilt it.
struct NameCache {
  // Identifies the chain the names were copied from; a different head triggers a fresh copy.
  const loc_namelist* head = nullptr;
  sqlrt::rt_vector<sqlrt::rt_string> names;
};

// Flattens the chain into one list. A null name becomes an empty string rather than being dropped,
// because callers turn positions into months and a gap would shift every later name. The reference
// points into the caller's cache and its contents change at the next rebuild.
const sqlrt::rt_vector<sqlrt::rt_string>& names_of(loc_namelist* head, NameCache& c) {
  if (c.head != head || head == nullptr) {
    c.head = head;
    c.names.clear();
    for (const loc_namelist* b = head; b; b = b->next)
      for (int32_t i = 0; i < b->count; ++i) c.names.emplace_back(b->names[i] ? b->names[i] : "");
  }
  return c.names;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

int locale_check() {
  // A failed set-up without a recorded conversion error still has to return non-zero, hence the
  // fixed code.
  if (loc_ensure_init() == 0) return 0;
  const int cv = gen_get_cverror();
  return cv != 0 ? cv : -23108;
}

sqlrt::rt_string lower(std::string_view text) {
  sqlrt::rt_string out;
  out.reserve(text.size());
  // The view need not end in a null byte, but the loop below relies on one.
  const sqlrt::rt_string src(text);
  for (const char* p = src.c_str(); *p;) {
    char buf[16];
    const int32_t r = ncx_env ? _nc_im_tomlower(ncx_env, buf, p) : 0;
    // The result packs two counts: bytes read above the low eight bits, bytes written within them.
    // So 0x0201 means two read and one written, and the output can be shorter or longer than the
    // input.
    const int32_t used = r >> 8, wrote = r & 0xff;
    // Without a usable conversion, one byte is taken and only A to Z are folded, so the loop still
    // advances.
    if (used <= 0) {
      const char c = *p++;
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    out.append(buf, static_cast<size_t>(wrote));
    p += used;
  }
  return out;
}

const sqlrt::rt_vector<sqlrt::rt_string>& month_names(bool full) {
  // One cache per thread and per name form, so rebuilding needs no lock.
  thread_local NameCache cache[2];
  static const sqlrt::rt_vector<sqlrt::rt_string> kFull = {
      "january", "february", "march", "april", "may", "june", "july",
      "august", "september", "october", "november", "december"};
  static const sqlrt::rt_vector<sqlrt::rt_string> kAbbr = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  loc_namelist* head = loc_month_names[full ? 0 : 1];
  if (!head) return full ? kFull : kAbbr;
  return names_of(head, cache[full ? 0 : 1]);
}

const sqlrt::rt_vector<sqlrt::rt_string>& era_names(int which) {
  thread_local NameCache cache[2];
  static const sqlrt::rt_vector<sqlrt::rt_string> kNone;
  loc_namelist* head = loc_era_names[which ? 1 : 0];
  if (!head) return kNone;
  return names_of(head, cache[which ? 1 : 0]);
}

bool has_eras() {
  const char* e = ncx_env ? nc_nl_langinfo(ncx_env, NC_ERA) : nullptr;
  return e && *e;
}

bool gregorian() { return loc_gregorian != 0; }

// An unset variable gives 'R', which is cached like a valid letter. An invalid value gives 0. The
// length test also keeps an empty value out, since strchr would match its terminator.
char century_letter() {
  char c = g_century.load(std::memory_order_acquire);
  if (c) return c;
  const char* v = dlx_getenv("DBCENTURY");
  if (!v) c = 'R';
  else if (std::strlen(v) == 1 && std::strchr("PFCR", v[0])) c = v[0];
  else return 0;  // read again at the next use
  g_century.store(c, std::memory_order_release);
  return c;
}

int parse_with_format(const char* text, const char* format, int16_t mdy[3]) {
  loctime_t t{};
  t.lt_mday = 1;
  const char* end = nc_mbsptime(ncx_env, text, format, &t, century_letter());
  if (!end) return map_locale_error(*_nc_ext_errno());
  while (is_space(*end)) ++end;
  if (*end) {  // text left over after the date
    *_nc_ext_errno() = NC_E_FAILED;
    return -1218;
  }
  // lt_year counts from 1900, so 124 gives 2024; the 64-bit sum cannot overflow.
  const int64_t year = int64_t{t.lt_year} + 1900;
  if (year < 1 || year > 9999) {  // also keeps the year within 16 bits
    *_nc_ext_errno() = NC_E_TBADYEAR;
    return -1204;
  }
  if (t.lt_mon < 0 || t.lt_mon > 11) {
    *_nc_ext_errno() = NC_E_TBADMON;
    return -1205;
  }
  mdy[0] = static_cast<int16_t>(t.lt_mon + 1);
  // The day is not range-checked here; field_scan passes the result to rmdyjul, which checks it
  // against the month.
  mdy[1] = static_cast<int16_t>(t.lt_mday);
  mdy[2] = static_cast<int16_t>(year);
  return 0;
}

// Returns this thread's own copy, overwritten by its next call. When set is false the other
// members may be left from an earlier format.
const FormatState* current_format() {
  thread_local FormatState st;
  st.set = datefmt_state.set != 0 && datefmt_state.format != nullptr;
  if (!st.set) return &st;
  if (st.format != datefmt_state.format) st.format = datefmt_state.format;
  st.order_known = datefmt_state.order_known != 0;
  for (int i = 0; i < 3; ++i) {
    const int f = datefmt_state.order[i];
    st.order.f[i] = f == 1 ? kDay : f == 2 ? kMonth : kYear;
  }
  st.era_kind = datefmt_state.era;
  return &st;
}

int display_width() {
  const int cached = g_width.load(std::memory_order_acquire);
  if (cached >= 0) return cached;
  // The fallback 10 and the 0 below are not cached, so a later call tries again.
  if (loc_ensure_init() != 0) return 10;
  const FormatState* st = current_format();
  if (!st->set || st->format.empty()) return 0;
  int w = nc_mbsfmtexpand(ncx_env, 1, st->format.c_str());
  if (w < 0) w = 0;
  g_width.store(w, std::memory_order_release);
  return w;
}

}  // namespace sqlrt::date

// Returns the century itself, which full_year multiplies by 100: 19 with year 85 makes 1985.
// Negative values are error codes.
extern "C" int rgetcentury(int month, int day, int year) {
  const int c = nc_getcentury(ncx_env, month, day, year, sqlrt::date::century_letter());
  if (c >= 0) return c;
  switch (*_nc_ext_errno()) {
    case NC_E_CBADDAY: return -1206;
    case NC_E_CBADMON: return -1205;
    case NC_E_CBADYEAR: return -1204;
    default: return -1218;
  }
}
