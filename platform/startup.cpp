// libhostbase's own process and thread areas, vdinit, getenv_ulong and the
// allocation wrappers.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hb_internal.h"
#include "hostbase/eventlog.h"
#include "hostbase/osfacts.h"
#include "hostbase/sysdesc.h"

extern "C" {
HB_EXPORT int32_t Mast_flag = 0;
}

namespace {

// Last process area made, and the process it belongs to.
std::atomic<hb::ProcArea*> cached_proc{nullptr};
// proc() uses cached_proc only while this equals the current process id. A forked child has
// another id, so it looks its area up again.
std::atomic<int32_t> cached_pid{0};
std::atomic<bool> init_done{false};

int32_t saved_uid = 1, saved_euid = 1;
bool uids_cached = false;
bool print_uids = false;

// Never returns null: a failed allocation is waited out and tried again. No constructor runs, so T
// must be usable as plain zeroed memory.
template <class T>
T* alloc_zeroed() {
  for (;;) {
    if (void* p = std::calloc(1, sizeof(T))) return static_cast<T*>(p);
    delay(2000);
  }
}

void proc_dtor(void* p) {
  auto* a = static_cast<hb::ProcArea*>(p);
  // Clears the cache only if it still names this area, so that releasing an older area does not
  // drop a newer one.
  hb::ProcArea* expect = a;
  cached_proc.compare_exchange_strong(expect, nullptr);
  pthread_mutex_destroy(&a->lock);
  std::free(a->myname);
  std::free(a);
}

void* proc_ctor(dataarea_dtor* slot) {
  auto* a = alloc_zeroed<hb::ProcArea>();
  a->myname = static_cast<char*>(std::calloc(1, 31));
  while (!a->myname) {
    delay(2000);
    a->myname = static_cast<char*>(std::calloc(1, 31));
  }
  std::strcpy(a->myname, "Corbelin");
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  // Recursive, so that a function holding a ProcLock can call another that takes one without
  // blocking on itself.
  pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&a->lock, &ma);
  pthread_mutexattr_destroy(&ma);
  *slot = proc_dtor;
  cached_proc = a;
  cached_pid = hb::pid();
  return a;
}

// The calling thread's area, cached; cleared when the area is released.
thread_local hb::ThreadArea* cached_thread = nullptr;
thread_local int32_t cached_thread_pid = 0;
thread_local uint32_t cached_thread_epoch = 0;

void thread_dtor(void* p) {
  auto* a = static_cast<hb::ThreadArea*>(p);
  // A thread can reach only its own cached_thread. If another thread runs this, the owner's
  // pointer stays set, and the epoch check in thread() is what can reject it.
  if (cached_thread == a) cached_thread = nullptr;
  std::free(a->fmtbuf);
  std::free(a->saved.text);
  hb::opt_release(&a->opt);
  std::free(a);
}

void* thread_ctor(dataarea_dtor* slot) {
  auto* a = alloc_zeroed<hb::ThreadArea>();
  // Scanning starts after the program name in argv[0]; the zeroed memory would start it at the
  // name itself.
  a->opt.optind = 1;
  a->opt.pos = "";
  a->opt.rpos = "";
  *slot = thread_dtor;
  return a;
}

[[noreturn]] void bad_spec(const char* spec) {
  printerr("getenv_ulong: improperly formated string '%s'\n", spec);
  std::abort();
}

// Returning from a handler means "try again", so with this default xmalloc and xcalloc keep
// waiting while the allocator reports ENOMEM.
void default_xmalloc_failed(size_t) {
  std::fputs(hb::cat(179, "Malloc failed, retrying...\n"), stderr);
  delay(5000);
}

std::atomic<xmalloc_failed_fn> oom_handler{default_xmalloc_failed};

}  // namespace

namespace hb {

ProcArea* proc() {
  ProcArea* a = cached_proc.load();
  if (a && cached_pid.load() == hb::pid()) return a;
  return static_cast<ProcArea*>(P_GetDataAreaPtr(proc_ctor));
}

ThreadArea* thread() {
  int32_t pid = hb::pid();
  // Read before the area is fetched: if a teardown changes the epoch in between, the older value
  // is cached and the next call looks the area up again.
  uint32_t epoch = teardown_epoch.load();
  if (cached_thread && cached_thread_pid == pid && cached_thread_epoch == epoch) return cached_thread;
  auto* a = static_cast<ThreadArea*>(T_GetDataAreaPtr(thread_ctor));
  cached_thread = a;
  cached_thread_pid = pid;
  cached_thread_epoch = epoch;
  return a;
}

// Both ends find the mutex through proc(), so the process area must not be replaced while a lock
// is held.
ProcLock::ProcLock() { pthread_mutex_lock(&proc()->lock); }
ProcLock::~ProcLock() { pthread_mutex_unlock(&proc()->lock); }

// The acquire here pairs with the release below: a thread that sees true also sees what vdinit
// wrote before setting it.
bool initialised() { return init_done.load(std::memory_order_acquire); }
void set_initialised() { init_done.store(true, std::memory_order_release); }

// Cuts the text to limit - 1 characters; limit must be at least 1. With limit 8, a 12-character
// result makes n 12 and is cut to 7, while a 5-character one is kept whole. A formatting error
// gives an empty string.
std::string vformat(const char* fmt, va_list ap, size_t limit) {
  std::string s(limit, '\0');
  va_list cp;
  // The copy is consumed instead of ap, which stays usable for the caller.
  va_copy(cp, ap);
  int n = std::vsnprintf(s.data(), limit, fmt, cp);
  va_end(cp);
  if (n < 0) n = 0;
  s.resize(static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit - 1);
  return s;
}

}  // namespace hb

// Set-up of the catalog (catalog.cpp) and of the option parser's error
// printing (getopt.cpp).
namespace hb {
void catalog_setup();
}

extern "C" {

HB_EXPORT dataarea_ctor get_libhostbase_p_init(void) { return proc_ctor; }
HB_EXPORT dataarea_ctor get_libhostbase_t_init(void) { return thread_ctor; }

// Takes the setting from the environment or else the default in spec, relates it to ref, then
// clamps it. For "N=%50,10:200" and ref 300, an unset N gives 150; N set to ">500" gives 500,
// clamped to 200; "D" gives 300, also clamped to 200.
HB_EXPORT uint32_t getenv_ulong(const char* spec, uint32_t ref) {
  if (!spec) bad_spec("(null)");
  // Split "NAME=default,min:max".
  auto field = [](const char*& p, const char* stops) {
    std::string f;
    while (*p && !std::strchr(stops, *p)) {
      // Characters past 128 are dropped but still skipped, so the next field starts in the right
      // place.
      if (f.size() < 128) f += *p;
      ++p;
    }
    if (*p) ++p;
    return f;
  };
  const char* p = spec;
  std::string name = field(p, "=");
  std::string def = field(p, ",");
  std::string lo = field(p, ":");
  std::string hi = field(p, "");
  if (name.empty() || def.empty()) bad_spec(spec);
  const char* env = std::getenv(name.c_str());
  std::string value = env ? env : def;
  // Read as atol reads; a number beyond the 32-bit range is the largest
  // setting, not what is left of it after wrapping.
  auto num = [](const char* s) {
    // Text without digits reads as 0, and a negative number wraps: -1 becomes 4294967295.
    long long n = std::strtoll(s, nullptr, 10);
    return n > 4294967295ll ? 4294967295u : static_cast<uint32_t>(n);
  };
  uint32_t v;
  // A variable that is set but empty does not fall back to the default: it reaches the last case,
  // reads as 0 and is then raised to min.
  const char* rest = value.c_str() + (value.empty() ? 0 : 1);
  switch (value.empty() ? '\0' : value[0]) {
    case '%': {
      uint64_t share = static_cast<uint64_t>(ref) * num(rest) / 100;  // no overflow: both below 2^32
      v = share > 4294967295ull ? 4294967295u : static_cast<uint32_t>(share);
      break;
    }
    // "<8" is a ceiling on ref and ">8" a floor: with ref 16 they give 8 and 16.
    case '<': v = num(rest) < ref ? num(rest) : ref; break;
    case '>': v = num(rest) > ref ? num(rest) : ref; break;
    case '=': v = num(rest); break;
    case 'D': v = ref; break;
    default: v = num(value.c_str()); break;
  }
  // A missing bound or one starting with '*' sets no limit on that side.
  uint32_t min = (lo.empty() || lo[0] == '*') ? 0 : num(lo.c_str());
  uint32_t max = (hi.empty() || hi[0] == '*') ? 4294967295u : num(hi.c_str());
  if (v < min) v = min;
  else if (v > max) v = max;
  hb_dprintf(1, "getenv_ulong(%s, %lu) returning %lu\n", spec, static_cast<unsigned long>(ref),
             static_cast<unsigned long>(v));
  return v;
}

// Gives 1 for both ids until vdinit has run. Either pointer may be null.
HB_EXPORT void get_saved_uids(int32_t* uid, int32_t* euid) {
  if (uid) *uid = saved_uid;
  if (euid) *euid = saved_euid;
}

// A repeated call runs the set-up steps again and, under CBX_MAST, raises Mast_flag once more;
// only the ids and print_uids are kept from the first call. The initialised flag is set last,
// after the work it announces.
HB_EXPORT void vdinit(void) {
  if (std::getenv("CBX_MAST")) ++Mast_flag;
  hb::catalog_setup();
  hb::kill_thread_start();
  hb::proc();
  eventlog_register();
  SetPrivileges();
  if (!uids_cached) {
    uids_cached = true;
    saved_uid = hb_getuid();
    saved_euid = hb_geteuid();
    print_uids = std::getenv("CBX_PRINT_UIDS") != nullptr;
  }
  *_opterr() = 0;
  hb::set_initialised();
}

HB_EXPORT void* xmalloc(size_t size) {
  // Preset so that a failure which leaves errno alone ends the loop; only ENOMEM is retried.
  errno = EINVAL;
  for (;;) {
    // A request for 0 bytes asks for 1, because malloc(0) may return null on success.
    if (void* p = std::malloc(size ? size : 1)) return p;
    if (errno != ENOMEM) break;
    oom_handler.load()(size);
  }
  vdperror("malloc");
  std::exit(255);
}

HB_EXPORT void* xcalloc(size_t count, size_t size) {
  errno = EINVAL;
  // An overflowing request can never be met: fail at once.
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    vdperror("malloc");
    std::exit(255);
  }
  for (;;) {
    if (void* p = std::calloc(count ? count : 1, size ? size : 1)) return p;
    if (errno != ENOMEM) break;
    oom_handler.load()(count * size);
  }
  vdperror("malloc");
  std::exit(255);
}

// Copies null as an empty string. The caller owns the result and releases it with free.
HB_EXPORT char* xstrdup(const char* s) {
  if (!s) s = "";
  size_t n = std::strlen(s) + 1;
  char* d = static_cast<char*>(xmalloc(n));
  std::memcpy(d, s, n);
  return d;
}

// Returns the handler now in force, not the one it replaces. Null restores the default.
HB_EXPORT xmalloc_failed_fn set_xmalloc_failed(xmalloc_failed_fn fn) {
  if (!fn) fn = default_xmalloc_failed;
  oom_handler.store(fn);
  return fn;
}

}  // extern "C"
