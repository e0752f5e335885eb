// The calling thread's record of blocks without the thread-local slot's
// look-up: every entry point reaches its blocks through it, so the common
// case (the process started, the thread's record made) costs a load.
#pragma once

#include <atomic>
#include <cstdint>

#include "sqlrt/core.h"

namespace sqlrt::tls {

// A copy of the thread's slot. It holds only while `epoch` is the
// process's current one: a process detach ends every thread's record (the
// slot itself is deleted), and a later start makes new ones.
struct Cache {
  tls_blocks_t* rec;
  uint32_t epoch;
};

// Bumped by each successful process start and by process detach.
extern std::atomic<uint32_t> g_epoch;
// The general-dynamic model (TLS descriptors in this library's build), so
// that the library can still be loaded with dlopen.
extern constinit thread_local Cache t_cache;

// The thread's record while the process is started and the thread has
// one; null otherwise (the caller then takes the full road).
inline tls_blocks_t* cached_record() {
  return t_cache.epoch == g_epoch.load(std::memory_order_acquire) ? t_cache.rec : nullptr;
}

// The thread's SQL block when it is made and has its status areas.
inline sqlthread_t* cached_sql() {
  tls_blocks_t* rec = cached_record();
  sqlthread_t* st = rec ? rec->sql : nullptr;
  return st && st->st_sqlca && st->st_sqlcode && st->st_sqlstate ? st : nullptr;
}

// The thread's general block when it is made.
inline genthread_t* cached_gen() {
  tls_blocks_t* rec = cached_record();
  return rec ? rec->gen : nullptr;
}

}  // namespace sqlrt::tls
