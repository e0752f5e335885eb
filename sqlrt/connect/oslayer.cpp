// Operating-system layer: per-thread OS block, thread functions, mutexes,
// conditions, memory, Win32 error numbers, host name.
#include "sqlrt/oslayer.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "sqlrt/connect.h"
#include "sqlrt/core.h"

namespace {

// The OS block lives in this layer's own thread-local slot (the core's
// block record reserves too little for it), freed when the thread ends.
struct OsSlot {
  OSTCB* blk = nullptr;
  ~OsSlot() {
    if (!blk) return;
    // The scratch pointer is stored in the block, so it has to be freed first.
    cexp_free(blk->os_scratch);
    cexp_free(blk);
    blk = nullptr;
  }
};
thread_local OsSlot t_os;

int32_t def_1(void*) { return 0; }
int32_t def_2(void*, void*) { return 0; }
int32_t def_3(void*, void*, void*) { return 0; }
// Slot 15's default reads the key's value as absent.
int32_t def_getkey(void*, void** value) {
  if (value) *value = nullptr;
  return 0;
}

// The number of arguments each slot's function takes. It selects a default of matching form,
// because calling through a pointer of the wrong function type is undefined; the entry must change
// along with a slot's signature.
const int8_t kArity[OS_THRFUNC_SLOTS] = {3, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1, 2, 1, 3, 2, 2, 2};

os_thrfunc_t default_for(int32_t slot) {
  if (slot == 15) return reinterpret_cast<os_thrfunc_t>(&def_getkey);
  switch (kArity[slot]) {
    case 1: return reinterpret_cast<os_thrfunc_t>(&def_1);
    case 2: return reinterpret_cast<os_thrfunc_t>(&def_2);
    default: return reinterpret_cast<os_thrfunc_t>(&def_3);
  }
}

std::atomic<os_thrfunc_t> g_thr[OS_THRFUNC_SLOTS];
// Stored with release after the table is filled and read with acquire, so a thread that sees 1
// also sees the defaults.
std::atomic<int16_t> g_thr_installed{0};

std::atomic<os_pause_fn> g_pause{nullptr};

struct CondBox {
  pthread_cond_t cv;
};

}  // namespace

extern "C" {

// Calling this again puts every slot back to its default and drops functions set in between.
int32_t os_init_thrfuncs(void) {
  for (int32_t i = 0; i < OS_THRFUNC_SLOTS; ++i) g_thr[i].store(default_for(i));
  g_thr_installed.store(1, std::memory_order_release);
  return 0;
}

bool os_thrfuncs_installed(void) { return g_thr_installed.load(std::memory_order_acquire) != 0; }

int32_t dlxOS_set_thrfunc(int32_t slot, os_thrfunc_t fn) {
  if (slot < 0 || slot >= OS_THRFUNC_SLOTS) return -1;
  // The defaults go in first; otherwise the first later use would install them over fn. A null fn
  // restores the slot's default.
  if (!os_thrfuncs_installed()) os_init_thrfuncs();
  g_thr[slot].store(fn ? fn : default_for(slot));
  return 0;
}

os_thrfunc_t os_thrfunc(int32_t slot) {
  if (slot < 0 || slot >= OS_THRFUNC_SLOTS) return nullptr;
  if (!os_thrfuncs_installed()) os_init_thrfuncs();
  return g_thr[slot].load();
}

// Returns the calling thread's block, making it on first use after the thread functions and the
// process are set up. Null means that one of these steps failed, and a later call tries again. The
// block belongs to the thread's slot, so callers must not free it.
OSTCB* CheckOsInit(void) {
  if (!os_thrfuncs_installed()) os_init_thrfuncs();
  if (!sq_proc_initialised() && sq_proc_init() != 0) return nullptr;
  if (t_os.blk) return t_os.blk;
  auto* b = static_cast<OSTCB*>(cexp_calloc(1, sizeof(OSTCB)));
  if (!b) return nullptr;
  b->os_res1 = b->os_res2 = b->os_res4 = b->os_res6 = -1;
  // The tables are copied into the block, so this thread keeps them as they are now.
  std::memcpy(b->os_ctype, sq_ctype, sizeof sq_ctype);
  std::memcpy(b->os_lower, sq_lowertab, sizeof b->os_lower);
  std::memcpy(b->os_upper, sq_uppertab, sizeof b->os_upper);
  b->os_initstat = 0;
  // The block is stored before loc_ensure_init, so a nested call of this function would find it
  // instead of making a second one. On failure it is taken out again before it is freed.
  t_os.blk = b;
  if (loc_ensure_init() != 0) {
    t_os.blk = nullptr;
    cexp_free(b);
    return nullptr;
  }
  return b;
}

// Only looks: a thread without a block gets 0 and no block is made, unlike os_get_forkflag.
int32_t os_init_status(void) { return t_os.blk ? t_os.blk->os_initstat : 0; }

int32_t os_get_forkflag(void) {
  OSTCB* b = CheckOsInit();
  return b ? b->os_forkflag : 0;
}

int32_t os_set_forkflag(int32_t value) {
  OSTCB* b = CheckOsInit();
  if (!b) return -1;
  b->os_forkflag = value;
  return 0;
}

int32_t fnforkflag(void) { return os_get_forkflag(); }

int32_t os_mutex_create(os_mutex_t* slot, const char*, int32_t) {
  if (!slot) return -1;
  auto* m = static_cast<pthread_mutex_t*>(cexp_malloc(sizeof(pthread_mutex_t)));
  if (!m) return -1;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  // Recursive, so a thread may lock again what it already holds, but it must unlock as many times.
  // The name and number arguments are not used.
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  if (rc != 0) {
    cexp_free(m);
    return -1;
  }
  *slot = m;
  return 0;
}

int32_t os_mutex_destroy(os_mutex_t h) {
  if (!h) return -1;
  auto* m = static_cast<pthread_mutex_t*>(h);
  // If the destroy is refused, the memory is kept and the handle stays as it was.
  if (pthread_mutex_destroy(m) != 0) return -1;
  cexp_free(m);
  return 0;
}

int32_t os_mutex_lock(os_mutex_t h) {
  if (!h) return -1;
  return pthread_mutex_lock(static_cast<pthread_mutex_t*>(h)) == 0 ? 0 : -1;
}

int32_t os_mutex_unlock(os_mutex_t h) {
  if (!h) return -1;
  return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(h)) == 0 ? 0 : -1;
}

int32_t service16(os_mutex_t h) { return os_mutex_lock(h); }
int32_t service15(os_mutex_t h) { return os_mutex_unlock(h); }

int32_t os_cond_create(os_cond_t* cond, const char*) {
  if (!cond) return -1;
  auto* c = static_cast<CondBox*>(cexp_malloc(sizeof(CondBox)));
  if (!c) return -1;
  if (pthread_cond_init(&c->cv, nullptr) != 0) {
    cexp_free(c);
    return -1;
  }
  *cond = c;
  return 0;
}

// The caller must hold the mutex, and only once, since waiting does not undo nested locks.
// Wake-ups can come without a signal, so the awaited condition has to be tested in a loop.
int32_t os_cond_wait(os_cond_t* cond, os_mutex_t mutex) {
  if (!cond || !*cond || !mutex) return -1;
  auto* c = static_cast<CondBox*>(*cond);
  return pthread_cond_wait(&c->cv, static_cast<pthread_mutex_t*>(mutex)) == 0 ? 0 : -1;
}

int32_t os_cond_signal(os_cond_t* cond) {
  if (!cond || !*cond) return -1;
  // Wakes every waiter, not just one, so each must test its condition again.
  return pthread_cond_broadcast(&static_cast<CondBox*>(*cond)->cv) == 0 ? 0 : -1;
}

int32_t os_cond_destroy(os_cond_t* cond) {
  if (!cond || !*cond) return -1;
  auto* c = static_cast<CondBox*>(*cond);
  if (pthread_cond_destroy(&c->cv) != 0) return -1;
  cexp_free(c);
  *cond = nullptr;
  return 0;
}

// The memory is zero-filled, and the first argument is not used.
void* os_mem_alloc(void*, size_t size) { return cexp_calloc(1, size); }

int32_t os_mem_free(void*, void* p) {
  if (!p) return -1;
  cexp_free(p);
  return 0;
}

// Without an installed function this returns at once and does not sleep.
void os_pause(int32_t seconds) {
  os_pause_fn f = g_pause.load();
  if (f) f(seconds);
}

// Returns the previous function, so a caller can put it back later.
os_pause_fn os_set_pause(os_pause_fn fn) { return g_pause.exchange(fn); }

const char* path_basename(const char* path) {
  if (!path) return nullptr;
  // Skips a drive prefix, so "C:a.trc" gives "a.trc". The result points into path, is not to be
  // freed, and is empty if path ends in a separator.
  const char* p = (path[0] && path[1] == ':') ? path + 2 : path;
  for (const char* s = p; *s; ++s)
    if (*s == '/' || *s == '\\') p = s + 1;
  return p;
}

// Several codes share one error number, such as 5 and 32, which both give 13. An unknown code
// gives 0, so 0 is no proof of success.
int32_t nt_w32_errno(uint32_t code) {
  switch (code) {
    case 2: case 3: case 20: case 55: case 161: case 267: return 2;
    case 5: case 32: case 33: case 65: return 13;
    case 6: return 9;
    case 8: case 14: case 1453: case 1454: return 12;
    case 38: return 6;
    case 54: case 148: return 16;
    case 110: case 995: case 996: case 1117: return 5;
    case 111: return 38;
    case 183: return 17;
    case 997: return 36;
    case 1455: return 7;
    case 1784: return 14;
    default: return 0;
  }
}

int32_t nt_hostname(char* buf, size_t size) {
  // A name that does not fit the buffer is an error, never a cut name.
  if (!buf || size == 0 || gethostname(buf, size) != 0 || !std::memchr(buf, 0, size)) {
    errno = 14;
    return -1;
  }
  return 0;
}

}  // extern "C"
