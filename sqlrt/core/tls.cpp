// Library start and end, the per-thread blocks and the once-per-process
// initialisation (thread-local slot and the nine process mutexes).
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "sqlrt/asf.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/locglue.h"
#include "sqlrt/oslayer.h"
#include "sqlrt/stream.h"
#include "sqlrt/strhash.h"
#include "sqlrt/trace.h"
#include "conn_internal.h"
#include "fastpath_internal.h"
#include "tls_internal.h"

namespace sqlrt::tls {
std::atomic<uint32_t> g_epoch{0};
constinit thread_local Cache t_cache{nullptr, 0};
}  // namespace sqlrt::tls

using sqlrt::tls::t_cache;

// The connection layer's thread-end release; absent until it is linked in.
extern "C" void sq_conn_thread_end(sqlthread_t* st) __attribute__((weak));
extern "C" void sq_xfer_thread_end(sqlthread_t* st) __attribute__((weak));

namespace {

std::mutex g_crit;                    // the library's critical section
std::atomic<bool> g_attached{false};
std::atomic<bool> g_proc_done{false}; // initialisation attempted
int32_t g_proc_result = 0;            // its outcome, returned to every later call
pthread_key_t g_slot;
bool g_slot_made = false;
os_mutex_t g_mutex[SQ_MX_COUNT];
std::atomic<int32_t> g_transport_init{0};

void free_general(genthread_t* g) {
  if (!g) return;
  cexp_free(g->gt_cvtbuf);
  cexp_free(g->gt_decwork);
  cexp_free(g->gt_msgfile);
  cexp_free(g);
}

void free_sql(sqlthread_t* s) {
  if (!s) return;
  cexp_free(s->st_cvbuf[0]);
  cexp_free(s->st_cvbuf[1]);
  cexp_free(s->st_scratch);
  cexp_free(s->st_sqlca);
  cexp_free(s->st_sqlcode);
  cexp_free(s->st_sqlstate);
  cexp_free(s->st_inbind.items);
  cexp_free(s->st_outbind.items);
  sq_desc_freeall(s);
  sq_lo_cache_free(s);
  cexp_free(s->st_diag);
  cexp_free(s);
}

int cexp_noop() { return 0; }

// After the host's module that supplied `free` is gone, nothing of the
// host may be called: every slot becomes an operation that does nothing.
void check_host_free() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(cexp_table.slot[CEXP_FREE]), &info) != 0) return;
  for (auto& s : cexp_table.slot) s = reinterpret_cast<cexp_fn>(cexp_noop);
}

tls_blocks_t* slot_record() {
  return g_slot_made ? static_cast<tls_blocks_t*>(pthread_getspecific(g_slot)) : nullptr;
}

// Thread detach, run by the thread-local slot when a thread ends.
void thread_detach(void* p) {
  if (!p) return;
  check_host_free();
  // The destructor runs with the slot already cleared: put the record
  // back while its blocks are freed, so that their code finds them.
  pthread_setspecific(g_slot, p);
  t_cache = {static_cast<tls_blocks_t*>(p), sqlrt::tls::g_epoch.load(std::memory_order_acquire)};
  sq_thread_free(static_cast<tls_blocks_t*>(p));
}

void process_attach() {
  g_attached.store(true);
  // cexp_table is filled statically with the platform's functions and both
  // mode words are 0; the thread functions are the operating-system
  // layer's defaults.
  os_init_thrfuncs();
}

void process_detach() {
  if (!g_attached.exchange(false)) return;
  check_host_free();
  // Every thread's copy of its slot is stale from here on.
  sqlrt::tls::g_epoch.fetch_add(1, std::memory_order_acq_rel);
  if (tls_blocks_t* rec = slot_record()) sq_thread_free(rec);
  {
    std::lock_guard<std::mutex> lock(g_crit);
    if (g_slot_made) {
      pthread_key_delete(g_slot);
      g_slot_made = false;
    }
  }
  if (g_transport_init.exchange(0)) {
    asfctx_t ctx{};
    asfreq_t req{};
    req.service = ASF_GLOBTERM;
    sq_asf_call(&ctx, &req);
  }
  sqlstate_map_free();
  sqtrace_end();
  loc_unload();
  std::lock_guard<std::mutex> lock(g_crit);
  if (g_proc_done.load()) {
    for (auto& m : g_mutex) {
      if (m) os_mutex_destroy(m);
      m = nullptr;
    }
    g_proc_done.store(false);
    g_proc_result = 0;
  }
}

__attribute__((constructor)) void library_start() { sq_dll_main(nullptr, 1, nullptr); }
__attribute__((destructor)) void library_end() { sq_dll_main(nullptr, 0, nullptr); }

}  // namespace

extern "C" {

int32_t sq_dll_main(void*, uint32_t reason, void*) {
  switch (reason) {
    case 1: process_attach(); break;
    case 0: process_detach(); break;
    case 3: {
      check_host_free();
      if (tls_blocks_t* rec = slot_record()) sq_thread_free(rec);
      break;
    }
    default: break;
  }
  return 1;
}

void sq_set_transport_initialised(int32_t on) { g_transport_init.store(on ? 1 : 0); }

int32_t sq_proc_init(void) {
  if (g_proc_done.load(std::memory_order_acquire)) return g_proc_result;
  std::lock_guard<std::mutex> lock(g_crit);
  if (g_proc_done.load(std::memory_order_relaxed)) return g_proc_result;
  // Attempted once per process; a failure is remembered, so that no caller
  // goes on without the slot or the mutexes.
  int32_t rc = 0;
  if (pthread_key_create(&g_slot, thread_detach) != 0) {
    rc = -1;
  } else {
    g_slot_made = true;
    static const char* const names[SQ_MX_COUNT] = {
        "connlist", "tpinit", "path", "sqltrace", "envtable", "sqlstate",
        "olddesc", "sharing", "locale"};
    for (int32_t i = 0; i < SQ_MX_COUNT && rc == 0; ++i)
      if (os_mutex_create(&g_mutex[i], names[i], 0) != 0) rc = -1;
  }
  g_proc_result = rc;
  if (rc == 0) sqlrt::tls::g_epoch.fetch_add(1, std::memory_order_acq_rel);
  g_proc_done.store(true, std::memory_order_release);
  return rc;
}

bool sq_proc_initialised(void) { return g_proc_done.load(std::memory_order_acquire); }

void* sq_process_mutex(int32_t which) {
  if (which < 0 || which >= SQ_MX_COUNT) return nullptr;
  if (sq_proc_init() != 0) return nullptr;
  return g_mutex[which];
}

namespace {

void** block_place(tls_blocks_t* rec, int32_t kind) {
  return kind == 0 ? reinterpret_cast<void**>(&rec->gen)
       : kind == 1 ? &rec->os
                   : reinterpret_cast<void**>(&rec->sql);
}

}  // namespace

int32_t sq_tls_block(int32_t* isnew, int32_t kind, void** block) {
  *isnew = 0;
  if (kind < 0 || kind > 2) return -1;
  tls_blocks_t* rec = sqlrt::tls::cached_record();
  if (rec) {
    if (void* b = *block_place(rec, kind)) {
      *block = b;
      return 0;
    }
  } else {
    if (sq_proc_init() != 0) return -1;
    rec = static_cast<tls_blocks_t*>(pthread_getspecific(g_slot));
    if (!rec) {
      rec = static_cast<tls_blocks_t*>(cexp_calloc(1, sizeof(tls_blocks_t)));
      if (!rec) return -1;
      if (pthread_setspecific(g_slot, rec) != 0) {
        cexp_free(rec);
        return -1;
      }
    }
    t_cache = {rec, sqlrt::tls::g_epoch.load(std::memory_order_acquire)};
  }
  static const size_t sizes[3] = {sizeof(genthread_t), sizeof(OSTCB), sizeof(sqlthread_t)};
  void** where = block_place(rec, kind);
  if (!*where) {
    void* b = cexp_malloc(sizes[kind]);
    if (!b) return -1;
    *where = b;
    *isnew = 1;
  }
  *block = *where;
  return 0;
}

void sq_thread_free(tls_blocks_t* rec) {
  if (!rec) return;
  if (rec->sql && rec->sql->st_curconn && sq_conn_thread_end) sq_conn_thread_end(rec->sql);
  if (rec->sql && sq_xfer_thread_end) sq_xfer_thread_end(rec->sql);
  free_sql(rec->sql);
  rec->sql = nullptr;
  free_general(rec->gen);
  rec->gen = nullptr;
  if (auto* os = static_cast<OSTCB*>(rec->os)) {
    cexp_free(os->os_scratch);
    cexp_free(os);
    rec->os = nullptr;
  }
  cexp_free(rec);
  if (g_slot_made) pthread_setspecific(g_slot, nullptr);
  t_cache = {nullptr, 0};
}

genthread_t* CheckGenInit(void) {
  // A made block: the thread functions and the process start are done.
  if (genthread_t* g = sqlrt::tls::cached_gen()) return g;
  if (!os_thrfuncs_installed() && os_init_thrfuncs() != 0) return nullptr;
  if (sq_proc_init() != 0) return nullptr;
  int32_t isnew = 0;
  void* b = nullptr;
  if (sq_tls_block(&isnew, 0, &b) != 0) return nullptr;
  auto* g = static_cast<genthread_t*>(b);
  if (isnew) {
    cexp_memset(g, 0, sizeof *g);
    g->gt_initstat = 0;
  }
  return g;
}

int32_t gen_get_error(void) {
  genthread_t* g = CheckGenInit();
  return g ? g->gt_error : -406;
}

int32_t gen_set_error(int32_t code) {
  genthread_t* g = CheckGenInit();
  if (!g) return 0;
  g->gt_error = code;
  return code;
}

int32_t gen_get_cverror(void) {
  genthread_t* g = CheckGenInit();
  return g ? g->gt_cverror : -406;
}

int32_t gen_set_cverror(int32_t code) {
  genthread_t* g = CheckGenInit();
  if (!g) return 0;
  g->gt_cverror = code;
  return code;
}

int32_t fntoerrno(void) {
  genthread_t* g = CheckGenInit();
  return g ? g->gt_error : 0;
}

int32_t sq_scratch_grow(int32_t size, sqlthread_t* st) {
  if (!st) return -1;
  if (st->st_scratchsize >= size) return 0;
  int32_t n = st->st_scratchsize;
  while (n < size) n += 512;
  void* p = cexp_realloc(st->st_scratch, static_cast<size_t>(n));
  if (!p) return -1;
  st->st_scratch = static_cast<char*>(p);
  st->st_scratchsize = n;
  return 0;
}

}  // extern "C"
