// The event log: registration of the source, categories of the programs
// and the event writer.
#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "hb_eventlog.h"
#include "hb_internal.h"
#include "hostbase/eventlog.h"
#include "hostbase/osfacts.h"
#include "ntshim/eventlog.h"
#include "ntshim/registry.h"

extern "C" {
// In C++ a const object at namespace scope has internal linkage unless it was first declared
// extern, so this declaration is what lets other modules link to the table.
HB_EXPORT extern const char* const event_category_table[HB_EVENT_CATEGORIES][20];
// Row g names the programs of category g + 1, so the order of the rows fixes the numbers:
// "portmap" in row 5 is category 6. Empty rows hold a number without a program, and removing one
// would shift every later category. Unused places in a row are null, which ends the search in
// event_category.
const char* const event_category_table[HB_EVENT_CATEGORIES][20] = {
    {"server", "cbxd", "acbxd", "cbxlog", "cbxlpr"},
    {"index", "cbxindexd", "cbxmmdbd", "cbxls", "cbxck", "cbxim", "cbxindexasm", "cbxinfo", "cbxls", "cbxmmdbdasm",
     "mediarpt", "poolrpt", "cbxclone", "cbxmm.exe", "setidrpt"},
    {"savegroup", "grouprun", "save", "treescan", "runrep"},
    {"media", "cbxmmd", "cbxmm", "cbxjb", "scanner"},
    {},
    {"portmap", "portmapper"},
    {"cbxexecd", "cbxexec"},
    {},
    {"recover", "idxrescue"},
    {"installation", "install", "setup", "cbuninst"},
    {"tovrik"},
    {"pellimar"},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {"snmp", "cbxtrap"},
    {"mssql", "cbxsqlsv", "cbxsqlrc"},
    {"msexchange", "cbxxchsv", "cbxchrc"},
};
}

namespace {

constexpr const char* kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Corbelin";
constexpr size_t kTextMax = 12288;
// Counted in 16-bit units after the CRs are added, without the closing zero.
constexpr size_t kUnitsMax = 6142;

// Full file name of this library (the program's when it cannot be had).
std::string module_file(bool* own_program) {
  Dl_info info{};
  *own_program = false;
  // The address of a function defined here makes dladdr name the object that contains it. When
  // this code is linked into a program, that is the program, so the path is accepted below only if
  // it contains "libhostbase".
  if (dladdr(reinterpret_cast<void*>(&eventlog_register), &info) && info.dli_fname && *info.dli_fname) {
    if (char* r = realpath(info.dli_fname, nullptr)) {
      std::string s = r;
      std::free(r);
      if (s.find("libhostbase") != std::string::npos) return s.substr(0, 256);
    }
  }
  hb_dprintf(1, "Cannot find libhostbase.dll handle\n");
  *own_program = true;
  char buf[4097] = {};
  // readlink writes no closing zero, so the string is built from the returned length. On failure
  // the result is empty, and eventlog_register then leaves the registry alone.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)).substr(0, 256) : std::string();
}

// UTF-8 -> 16-bit units with every LF as CR LF, at most kUnitsMax units,
// and back to UTF-8 for the store.
std::string with_crlf(const std::string& text) {
  std::basic_string<hb_wchar> w(text.size() + 1, 0);
  size_t n = utf8_mbstowcs(w.data(), text.c_str(), w.size());
  std::basic_string<hb_wchar> out;
  for (size_t i = 0; i < n && out.size() < kUnitsMax; ++i) {
    if (w[i] == '\n') {
      // A CR LF pair is never split at the limit: with 6141 units stored an LF would need two
      // more, so the text ends there.
      if (out.size() + 2 > kUnitsMax) break;
      out.push_back('\r');
    }
    out.push_back(w[i]);
  }
  out.push_back(0);
  // Three bytes per unit is the most UTF-8 needs, since a surrogate pair takes four bytes for its
  // two units.
  std::string r(out.size() * 3 + 1, '\0');
  size_t m = utf8_wcstombs(r.data(), out.data(), r.size());
  r.resize(m);
  return r;
}

}  // namespace

namespace hb {

// Returns 4 under HB_OS_WIN95, 0 when no source handle is had, and otherwise 1 or 0 by the outcome
// of deregister_source.
int32_t eventlog_report(uint32_t id, int32_t type, int32_t category, const std::string& text) {
  namespace ev = ntshim::eventlog;
  if (Win32OSVersion() == HB_OS_WIN95) return 4;
  if (id == 0) id = HB_EVENT_DEFAULT_ID;
  // Category 0 asks for the category of the running program; it stays 0 when the program is in no
  // row.
  if (category == 0) category = event_category(getMyname());
  ev::Handle h = ev::register_source("Corbelin");
  if (!h) return 0;
  std::string_view s[1] = {text};
  ev::report(h, static_cast<ev::Type>(type), static_cast<uint16_t>(category), id, std::nullopt, s);
  return ev::deregister_source(h) == ev::kOk ? 1 : 0;
}

}  // namespace hb

extern "C" {

// Writes the values only when the key is new, lacks a readable CategoryMessageFile, or names
// another library file.
HB_EXPORT void eventlog_register(void) {
  namespace reg = ntshim::reg;
  if (Win32OSVersion() == HB_OS_WIN95) return;
  bool own_program = false;
  std::string file = module_file(&own_program);
  if (file.empty()) return;
  reg::Key root = reg::local_root(reg::Root::LocalMachine);
  reg::Key k;
  bool opened = reg::open_key(root, kSourceKey, reg::kRead | reg::kSetValue | reg::kCreateSubKey, k) == reg::kOk;
  if (!opened) {
    if (reg::create_key(root, kSourceKey, reg::kAllAccess, "", k) != reg::kOk) {
      hb_dprintf(1, "Cannot create EventLog source registry key\n");
      return;
    }
  } else {
    std::string stored;
    // CategoryMessageFile stands for the whole registration. If only the program's own path is
    // known, an existing entry is kept whatever it names, so that a fallback path does not replace
    // the library's.
    if (reg::get_string(k, "CategoryMessageFile", stored) == reg::kOk &&
        (own_program || strcasecmp(stored.c_str(), file.c_str()) == 0))
      return;
  }
  if (reg::set_string(k, "EventMessageFile", file, reg::kExpandSz) != reg::kOk ||
      reg::set_string(k, "CategoryMessageFile", file, reg::kExpandSz) != reg::kOk ||
      reg::set_dword(k, "CategoryCount", HB_EVENT_CATEGORIES) != reg::kOk) {
    hb_dprintf(1, "Cannot set EventLog source registry value\n");
    return;
  }
  // A failure here is only logged, as the message files and the category count are already stored.
  if (reg::set_dword(k, "TypesSupported", 7) != reg::kOk) hb_dprintf(1, "Cannot set EventLog source registry value\n");
}

// An entry matches, ignoring case, when the name ends after it or goes on with a dot. The first
// matching row wins: "cbxmm" gives 4 from the media row, but "cbxmm.exe" gives 2, because the
// index row lists it in full and comes earlier. Null or unknown names give 0.
HB_EXPORT int32_t event_category(const char* name) {
  if (!name) return 0;
  size_t n = std::strlen(name);
  for (int g = 0; g < HB_EVENT_CATEGORIES; ++g) {
    for (const char* t : event_category_table[g]) {
      if (!t) break;
      size_t l = std::strlen(t);
      if (n >= l && strncasecmp(name, t, l) == 0 && (name[l] == '\0' || name[l] == '.')) return g + 1;
    }
  }
  return 0;
}

// A null fmt logs an empty text. Category 0 is passed on, and eventlog_report then picks one from
// the program name.
HB_EXPORT int32_t veventprintf(int32_t type, int32_t category, const char* fmt, va_list ap) {
  if (Win32OSVersion() == HB_OS_WIN95) return 4;
  std::string text = hb::vformat(fmt ? fmt : "", ap, kTextMax);
  return hb::eventlog_report(HB_EVENT_PRINTF_ID, type, category, with_crlf(text));
}

HB_EXPORT int32_t eventprintf(int32_t type, int32_t category, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int32_t r = veventprintf(type, category, fmt, ap);
  va_end(ap);
  return r;
}

}  // extern "C"
