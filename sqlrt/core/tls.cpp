// Per-thread blocks and the once-per-process initialisation.
#include <atomic>
#include <mutex>

#include "sqlrt/connect.h"
#include "sqlrt/core.h"

namespace {

std::mutex g_proc_lock;
std::atomic<bool> g_proc_done{false};
int32_t g_proc_result = 0;

void free_general(genthread_t* g) {
  if (!g) return;
  cexp_free(g->gt_cvtbuf);
  cexp_free(g->gt_decwork);
  cexp_free(g->gt_msgfile);
  cexp_free(g);
}

void free_sql(sqlthread_t* s) {
  if (!s) return;
  cexp_free(s->st_sqlca);
  cexp_free(s->st_sqlcode);
  cexp_free(s->st_sqlstate);
  cexp_free(s->st_scratch);
  cexp_free(s);
}

// Frees the thread's record when the thread ends.
struct ThreadSlot {
  tls_blocks_t* rec = nullptr;
  ~ThreadSlot() {
    if (!rec) return;
    free_sql(rec->sql);
    free_general(rec->gen);
    cexp_free(rec->os);
    cexp_free(rec);
    rec = nullptr;
  }
};
thread_local ThreadSlot t_slot;

}  // namespace

extern "C" {

int32_t sq_proc_init(void) {
  if (g_proc_done.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_proc_lock);
  if (g_proc_done.load(std::memory_order_relaxed)) return 0;
  // Attempted once per process: the flag is set whatever the outcome.
  g_proc_result = 0;
  g_proc_done.store(true, std::memory_order_release);
  return g_proc_result;
}

bool sq_proc_initialised(void) { return g_proc_done.load(std::memory_order_acquire); }

int32_t sq_tls_block(int32_t* isnew, int32_t kind, void** block) {
  *isnew = 0;
  if (kind < 0 || kind > 2) return -1;
  if (!t_slot.rec) {
    auto* rec = static_cast<tls_blocks_t*>(cexp_calloc(1, sizeof(tls_blocks_t)));
    if (!rec) return -1;
    t_slot.rec = rec;
  }
  static const size_t sizes[3] = {sizeof(genthread_t), 64, sizeof(sqlthread_t)};
  void** where = kind == 0 ? reinterpret_cast<void**>(&t_slot.rec->gen)
               : kind == 1 ? &t_slot.rec->os
                           : reinterpret_cast<void**>(&t_slot.rec->sql);
  if (!*where) {
    void* b = cexp_malloc(sizes[kind]);
    if (!b) return -1;
    *where = b;
    *isnew = 1;
  }
  *block = *where;
  return 0;
}

genthread_t* CheckGenInit(void) {
  if (!sq_proc_initialised() && sq_proc_init() != 0) return nullptr;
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

}  // extern "C"

extern "C" int32_t sq_scratch_grow(int32_t size, sqlthread_t* st) {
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
