// Month, weekday and era names of a locale, read once per locale from
// glibc's time conventions.
#include <langinfo.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "locale_fmt_internal.h"
#include "locale_impl.h"

namespace ntloc {

namespace {

// Held by time_names from lookup to store, so two threads asking for the same locale cannot both
// fill its slot.
std::mutex g_mu;

// Era entries of glibc: "direction:offset:start:end:name:format", one per
// NUL-terminated string.
EraEntry parse_era(const char* s) {
  EraEntry e;
  std::string t(s);
  std::vector<std::string> parts;
  size_t from = 0;
  // Cuts at most five fields at their colons; whatever follows becomes one more part. Four colons
  // are therefore enough to reach the name in parts[4].
  for (int i = 0; i < 5; ++i) {
    const size_t c = t.find(':', from);
    if (c == std::string::npos) break;
    parts.push_back(t.substr(from, c - from));
    from = c + 1;
  }
  const size_t c = t.find(':', from);
  parts.push_back(t.substr(from, c == std::string::npos ? std::string::npos : c - from));
  // Too few fields: the name keeps its default, and time_names drops entries whose name is empty.
  if (parts.size() < 5) return e;
  e.direction = parts[0] == "-" ? -1 : 1;
  e.offset = std::atoi(parts[1].c_str());
  std::sscanf(parts[2].c_str(), "%d/%d/%d", &e.start_year, &e.start_mon, &e.start_day);
  // An open end is a sign followed by '*', hence the test of the second character. An end_year of
  // 0 tells scan_finish that the era has no last year.
  if (parts[3].size() >= 2 && parts[3][1] == '*') {
    e.end_year = 0;
  } else {
    std::sscanf(parts[3].c_str(), "%d/%d/%d", &e.end_year, &e.end_mon, &e.end_day);
  }
  e.name = parts[4];
  return e;
}

}  // namespace

locale_t glibc_locale(const locale_handle* h) {
  if (h && h->impl) {
    if (locale_t l = static_cast<const ntlocale::Impl*>(h->impl)->loc) return l;
  }
  static const locale_t c_loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return c_loc;
}

const TimeNames& time_names(const locale_handle* h) {
  // Keyed by the locale's name: handles of one locale share the names.
  static std::map<std::string, std::unique_ptr<TimeNames>> cache;
  locale_t l = glibc_locale(h);
  // The code set is part of the key because the cached names are bytes in that encoding. A null
  // handle shares one entry, filled from the C locale.
  const std::string key = h ? std::string(h->name) + "|" + h->codeset : std::string();
  std::lock_guard<std::mutex> lock(g_mu);
  auto& slot = cache[key];
  if (slot) return *slot;
  auto n = std::make_unique<TimeNames>();
  for (int i = 0; i < 7; ++i) {
    n->day.emplace_back(nl_langinfo_l(DAY_1 + i, l));
    n->abday.emplace_back(nl_langinfo_l(ABDAY_1 + i, l));
  }
  for (int i = 0; i < 12; ++i) {
    n->mon.emplace_back(nl_langinfo_l(MON_1 + i, l));
    n->abmon.emplace_back(nl_langinfo_l(ABMON_1 + i, l));
  }
  // This item comes back as a number carried in the pointer value itself, so it is cast and not
  // dereferenced.
  const int count = static_cast<int>(reinterpret_cast<intptr_t>(
      nl_langinfo_l(_NL_TIME_ERA_NUM_ENTRIES, l)));
  const char* e = nl_langinfo_l(ERA, l);
  for (int i = 0; e && *e && i < count; ++i) {
    EraEntry ent = parse_era(e);
    if (!ent.name.empty()) {
      // era holds each name once, for measuring widths; eras keeps every span, since scan_finish
      // picks among entries of the same name.
      bool seen = false;
      for (const auto& s : n->era) seen = seen || s == ent.name;
      if (!seen) n->era.push_back(ent.name);
      n->eras.push_back(std::move(ent));
    }
    e += std::strlen(e) + 1;
  }
  // Stored only when complete: if filling throws, the slot stays null and the next call starts
  // again. The map holds pointers, so returned references survive later insertions.
  slot = std::move(n);
  return *slot;
}

}  // namespace ntloc

