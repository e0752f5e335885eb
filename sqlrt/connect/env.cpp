// Environment table of the runtime: explicit values set by the program, the
// process environment and the user's registry environment.
#include "sqlrt/envtab.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <array>
#include <cstring>
#include <mutex>

#include "ntshim/hivecfg.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/oslayer.h"

static_assert(ENV_TABLE_ROWS == HIVECFG_ENV_ROWS);

namespace {

env_values_t g_explicit{};
env_values_t* g_registry = nullptr;
bool g_initialised = false;
std::atomic<int32_t> g_registry_only{0};

// Counts the changes of the settings that a kept look-up (env_watch_t)
// cannot see in the bytes themselves: values put by the program, the
// registry block read, dropped or read again, the registry-only switch.
// Starts at 1: a watch holding 0 is never current.
std::atomic<uint64_t> g_generation{1};
void settings_changed() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// The environment mutex: the start-up looks variables up itself.
std::recursive_mutex& env_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Texts built by env_set_pair: the pointer kind or the C run-time
// environment may point into them, so they live until env_table_free.
struct Pair {
  Pair* next;
  char text[1];
};
Pair* g_pairs = nullptr;
std::mutex g_pairs_mutex;

env_entry_t make_row(const hivecfg_env_row& r) {
  void* v;
  if (r.kind == 2)
    v = &g_explicit.ptr[r.offset == 612 ? 0 : 1];
  else
    v = g_explicit.bytes + r.offset;
  return {r.name, v, r.kind, r.maximum};
}

// The rows' name lengths, measured once: a lookup compares text only
// with names of its own length.
const std::array<size_t, ENV_TABLE_ROWS>& row_lengths() {
  static const std::array<size_t, ENV_TABLE_ROWS> lens = [] {
    std::array<size_t, ENV_TABLE_ROWS> l{};
    for (int32_t i = 0; i < ENV_TABLE_ROWS; ++i) l[static_cast<size_t>(i)] = std::strlen(hivecfg_env_layout[i].name);
    return l;
  }();
  return lens;
}

int32_t row_of(const char* name, size_t len) {
  const auto& lens = row_lengths();
  for (int32_t i = 0; i < ENV_TABLE_ROWS; ++i)
    if (lens[static_cast<size_t>(i)] == len && strncasecmp(hivecfg_env_layout[i].name, name, len) == 0) return i;
  return -1;
}

bool is_yes(char c) { return c == 'Y' || c == 'y'; }
bool is_no(char c) { return c == 'N' || c == 'n'; }

char* w32options_buffer(env_values_t* b) {
  return reinterpret_cast<char*>(b->bytes + ENV_W32OPTIONS_OFFSET);
}

// The text of a byte buffer, or null when empty.
char* text_of(env_values_t* b, const hivecfg_env_row& r) {
  if (!b) return nullptr;
  char* p = reinterpret_cast<char*>(b->bytes + r.offset);
  return *p ? p : nullptr;
}
const char* pointer_of(const env_values_t* b, const hivecfg_env_row& r) {
  return b ? b->ptr[r.offset == 612 ? 0 : 1] : nullptr;
}

char kYes[] = "y";

// The value of a row in one block; *hide is set when an explicit N hides
// what follows.
char* value_in(env_values_t* b, const hivecfg_env_row& r, bool* hide) {
  if (!b) return nullptr;
  switch (r.kind) {
    case 1:
    case 4: {
      char c = static_cast<char>(b->bytes[r.offset]);
      if (is_yes(c)) return kYes;
      if (is_no(c) && hide) *hide = true;
      return nullptr;
    }
    case 2:
      return const_cast<char*>(pointer_of(b, r));
    default:
      return text_of(b, r);
  }
}

// A process-environment value for a table row: Y/N kinds read as "y" or
// hide; other texts as they are (the process environment is the C
// run-time's, not bounded by the row).
char* process_value(const hivecfg_env_row& r, bool* hide, char** found = nullptr) {
  char* v = cexp_getenv(r.name);
  if (found) *found = v;
  if (!v || !*v) return nullptr;
  if (r.kind == 1 || r.kind == 4) {
    if (is_yes(v[0])) return kYes;
    if (is_no(v[0])) *hide = true;
    return nullptr;
  }
  return v;
}

// DALTRIXDIR from the program's own path: its directory less a last "/bin/"
// or "/lib/".
void daltrixdir_from_program() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = 0;
  char* slash = std::strrchr(path, '/');
  if (!slash) return;
  slash[1] = 0;  // the directory, ending with '/'
  size_t len = static_cast<size_t>(slash + 1 - path);
  if (len <= 5) return;
  char* tail = path + len - 5;
  if (strcasecmp(tail, "/bin/") != 0 && strcasecmp(tail, "/lib/") != 0) return;
  *tail = 0;
  env_set_pair("DALTRIXDIR", path);
}

void start_up() {
  // The thread's blocks must be had; the OS block itself is not made here,
  // because making it loads the client locale, which reads CLIENT_LOCALE
  // through this lookup.
  if (!CheckGenInit()) return;
  g_initialised = true;
  void* block = cexp_calloc(1, sizeof(env_values_t));
  if (!block) return;
  DltxRegEnv(0x80000001u, 1, &block, cexp_realloc);
  g_registry = static_cast<env_values_t*>(block);
  settings_changed();
  // Only when no source names it: an explicit value set by the program
  // made here would hide the process environment's.
  const char* env = g_registry_only.load() ? nullptr : cexp_getenv("DALTRIXDIR");
  if (!g_registry->bytes[355] && !g_explicit.bytes[355] && !(env && *env))
    daltrixdir_from_program();
}

// NAME=value into the program's values (a name outside the table goes to
// the process environment).
int32_t put_value(char* text) {
  if (!text || !*text) return -1;
  const char* eq = std::strchr(text, '=');
  size_t nlen = eq ? static_cast<size_t>(eq - text) : std::strlen(text);
  const char* value = eq ? eq + 1 : text + nlen;
  size_t vlen = std::strlen(value);
  int32_t i = row_of(text, nlen);
  if (i < 0) return putenv(text);
  const hivecfg_env_row& r = hivecfg_env_layout[i];
  unsigned char* buf = g_explicit.bytes + r.offset;
  if (r.offset == 1221) {  // WIN32OPTIONS
    if (vlen >= 20) return -1;
    buf[0] = 0;
    std::memcpy(w32options_buffer(&g_explicit), value, vlen + 1);
    return 0;
  }
  switch (r.kind) {
    case 0:
    case 3:
      if (vlen >= static_cast<size_t>(r.maximum)) return -1;
      std::memcpy(buf, value, vlen + 1);
      return 0;
    case 1:
    case 4: {
      char c = vlen ? value[0] : 'n';
      if (!is_yes(c) && !is_no(c)) return -1;
      buf[0] = static_cast<unsigned char>(c);
      if (r.kind == 1) buf[1] = 0;
      return 0;
    }
    default:  // 2: a pointer into the caller's own text
      g_explicit.ptr[r.offset == 612 ? 0 : 1] = vlen ? value : nullptr;
      return 0;
  }
}

// Where a table variable's value was found.
struct Seen {
  int32_t source = ENV_FROM_NONE;
  bool process_read = false;  // the process environment was asked
  char* found = nullptr;      // what its getenv gave
};

// A table variable: explicit value, process environment, registry.
char* table_value(const hivecfg_env_row& r, Seen* seen) {
  bool hide = false;
  char* v = value_in(&g_explicit, r, &hide);
  if (v || hide || r.kind == 3) {
    if (seen && v) seen->source = ENV_FROM_PROGRAM;
    return v;
  }
  if (!g_registry_only.load()) {
    v = process_value(r, &hide, seen ? &seen->found : nullptr);
    if (seen) seen->process_read = true;
    if (v || hide) {
      if (seen && v) seen->source = ENV_FROM_PROCESS;
      return v;
    }
  }
  v = value_in(g_registry, r, nullptr);
  if (seen && v) seen->source = ENV_FROM_REGISTRY;
  return v;
}

// The process set-up and the registry block, once: false when the process
// cannot be set up; *ready tells whether the start-up is done.
bool started(bool* ready = nullptr) {
  if (!sq_proc_initialised() && sq_proc_init() != 0) return false;
  std::lock_guard<std::recursive_mutex> l(env_mutex());
  if (!g_initialised) start_up();
  if (ready) *ready = g_initialised;
  return true;
}

cexp_fn libc_getenv() { return reinterpret_cast<cexp_fn>(&getenv); }

}  // namespace

extern "C" {

env_entry_t env_table[ENV_TABLE_ROWS] = {
#define R(i) make_row(hivecfg_env_layout[i])
    R(0),  R(1),  R(2),  R(3),  R(4),  R(5),  R(6),  R(7),  R(8),  R(9),  R(10),
    R(11), R(12), R(13), R(14), R(15), R(16), R(17), R(18), R(19), R(20), R(21),
    R(22), R(23), R(24), R(25), R(26), R(27), R(28), R(29), R(30), R(31), R(32),
    R(33), R(34), R(35), R(36), R(37), R(38), R(39), R(40), R(41), R(42), R(43),
    R(44), R(45), R(46), R(47), R(48), R(49), R(50), R(51), R(52),
#undef R
};

env_values_t* env_explicit_block(void) { return &g_explicit; }

char* env_table_lookup(const char* name, int32_t* known) {
  if (known) *known = 0;
  if (!name || !*name) return nullptr;
  int32_t i = row_of(name, std::strlen(name));
  if (i < 0) return nullptr;
  const hivecfg_env_row& r = hivecfg_env_layout[i];
  if (r.offset == 1221) {  // WIN32OPTIONS: the row's buffer, then the process-wide one
    if (char* v = text_of(&g_explicit, r)) return v;
    char* w = w32options_buffer(&g_explicit);
    return *w ? w : nullptr;
  }
  if (known) *known = 1;
  bool hide = false;
  char* v = value_in(&g_explicit, r, &hide);
  if (v || hide || r.kind == 3) return v;
  return value_in(g_registry, r, nullptr);
}

char* dlx_getenv(const char* name) {
  if (!name || !*name) return nullptr;
  if (!started()) return nullptr;
  int32_t i = row_of(name, std::strlen(name));
  if (i < 0 || hivecfg_env_layout[i].offset == 1221) {
    int32_t known = 0;
    if (char* v = env_table_lookup(name, &known)) return v;
    return cexp_getenv(name);
  }
  return table_value(hivecfg_env_layout[i], nullptr);
}

char* env_watch_lookup(const char* name, env_watch_t* w) {
  w->generation = 0;
  if (!name || !*name) return nullptr;
  const uint64_t gen = g_generation.load(std::memory_order_acquire);
  bool ready = false;
  if (!started(&ready)) return nullptr;
  const int32_t i = row_of(name, std::strlen(name));
  if (i < 0) return dlx_getenv(name);
  const hivecfg_env_row& r = hivecfg_env_layout[i];
  if ((r.kind != 0 && r.kind != 3) || r.offset == 1221) return dlx_getenv(name);
  Seen seen;
  char* v = table_value(r, &seen);
  const size_t nlen = row_lengths()[static_cast<size_t>(i)];
  w->row = i;
  w->source = seen.source;
  w->process_read = seen.process_read;
  w->present = 0;
  w->name_len = static_cast<int32_t>(nlen);
  w->envp = environ;
  w->entry = nullptr;
  w->index = 0;
  if (seen.process_read) {
    // Watched only when the process environment was read by the C
    // library's own getenv, from an entry of the array.
    if (cexp_table.slot[CEXP_GETENV] != libc_getenv()) return v;
    size_t n = 0;
    for (char** e = w->envp; e && e[n]; ++n)
      if (!w->present && seen.found && e[n] + nlen + 1 == seen.found) w->present = 1, w->index = n;
    if (seen.found && !w->present) return v;
    if (!w->present) w->index = n;
    w->entry = w->present ? w->envp[w->index] : n ? w->envp[n - 1] : nullptr;
  }
  w->generation = ready ? gen : 0;
  return v;
}

int32_t env_watch_current(const env_watch_t* w, const char* kept) {
  if (w->generation == 0 || w->generation != g_generation.load(std::memory_order_acquire) ||
      !sq_proc_initialised())
    return 0;
  const hivecfg_env_row& r = hivecfg_env_layout[w->row];
  // The program's value, also when written straight into the login record.
  const char* own = reinterpret_cast<const char*>(g_explicit.bytes + r.offset);
  if (w->source == ENV_FROM_PROGRAM) return kept && std::strcmp(own, kept) == 0;
  if (*own) return 0;
  if (w->process_read) {
    // The process environment: the same array, and the variable's entry
    // still at its place with the same bytes (a putenv text can change in
    // place); without the variable, nothing added or removed at the end.
    if (cexp_table.slot[CEXP_GETENV] != libc_getenv()) return 0;
    char** envp = environ;
    if (envp != w->envp) return 0;
    if (w->present) {
      const char* e = envp[w->index];
      const size_t nlen = static_cast<size_t>(w->name_len);
      if (e != w->entry || std::memcmp(e, r.name, nlen) != 0 || e[nlen] != '=') return 0;
      if (w->source == ENV_FROM_PROCESS) return kept && std::strcmp(e + nlen + 1, kept) == 0;
      if (e[nlen + 1]) return 0;
    } else if (envp && (envp[w->index] || (w->index && envp[w->index - 1] != w->entry))) {
      return 0;
    }
  }
  // The registry block changes only with the generation.
  const char* reg = w->source == ENV_FROM_REGISTRY ? value_in(g_registry, r, nullptr) : nullptr;
  if (!reg || !kept) return !reg && !kept;
  return std::strcmp(reg, kept) == 0;
}

char* _dlx_getenv(const char* name) { return dlx_getenv(name); }
char* ggetenv(const char* name) { return dlx_getenv(name); }
char* _ggetenv(const char* name) { return dlx_getenv(name); }

int32_t dlx_putenv(char* text) {
  const int32_t rc = put_value(text);
  settings_changed();
  return rc;
}

int32_t _dlx_putenv(char* text) { return dlx_putenv(text); }

int32_t env_set_pair(const char* name, const char* value) {
  if (!name || !value) return -2;
  size_t ln = std::strlen(name), lv = std::strlen(value);
  auto* p = static_cast<Pair*>(cexp_malloc(sizeof(Pair) + ln + 1 + lv));
  if (!p) return -2;
  std::memcpy(p->text, name, ln);
  p->text[ln] = '=';
  std::memcpy(p->text + ln + 1, value, lv + 1);
  if (dlx_putenv(p->text) != 0) {
    cexp_free(p);
    return -2;
  }
  std::lock_guard<std::mutex> l(g_pairs_mutex);
  p->next = g_pairs;
  g_pairs = p;
  return 0;
}

void env_table_free(void) {
  {
    std::lock_guard<std::mutex> l(g_pairs_mutex);
    while (g_pairs) {
      Pair* n = g_pairs->next;
      cexp_free(g_pairs);
      g_pairs = n;
    }
  }
  std::lock_guard<std::recursive_mutex> l(env_mutex());
  cexp_free(g_registry);
  g_registry = nullptr;
  g_initialised = false;
  settings_changed();
}

int32_t env_set_registry_only(int32_t on) {
  const int32_t was = g_registry_only.exchange(on ? 1 : 0);
  settings_changed();
  return was;
}

void env_table_reset(void) {
  std::lock_guard<std::recursive_mutex> l(env_mutex());
  cexp_free(g_registry);
  g_registry = nullptr;
  g_initialised = false;
  settings_changed();
}

}  // extern "C"
