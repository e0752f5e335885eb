// The data-area table: per-process and per-thread areas made on first use
// by a library's constructor and released newest first.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hb_internal.h"

extern "C" {
HB_EXPORT dataarea_node* thandset[THANDSET_BUCKETS];
}

namespace hb {
extern std::atomic<int32_t> process_id;
}

namespace {

pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t table_cond = PTHREAD_COND_INITIALIZER;  // a constructor finished
int use_atexit = 0;
bool atexit_registered = false;

// A node whose constructor still runs: other threads asking for the same
// process area wait for it.
void* const kConstructing = reinterpret_cast<void*>(&table_cond);

struct TableLock {
  TableLock() { pthread_mutex_lock(&table_lock); }
  ~TableLock() { pthread_mutex_unlock(&table_lock); }
};

unsigned bucket(dataarea_ctor ctor, int32_t pid, uint32_t key) {
  auto a = reinterpret_cast<uintptr_t>(ctor);
  return static_cast<unsigned>((a / 16 + static_cast<uint32_t>(pid) + key) % THANDSET_BUCKETS);
}

void release(dataarea_node* n) {
  if (n->area && n->area != kConstructing) {
    if (n->dtor) n->dtor(n->area);
    else std::free(n->area);
  }
  std::free(n);
}

// Unlinks and returns a node of this process with the sequence, thread
// areas of `tid` only when thread_only; null when none.
dataarea_node* take(int32_t pid, int32_t seq, bool thread_only, uint32_t tid) {
  for (auto& head : thandset) {
    for (dataarea_node** link = &head; *link; link = &(*link)->next) {
      dataarea_node* n = *link;
      if (n->pid != pid || n->sequence != seq || n->area == kConstructing) continue;
      if (thread_only && (n->process || n->key != tid)) continue;
      *link = n->next;
      return n;
    }
  }
  return nullptr;
}

// Releases every node of the process (thread_only: the thread's areas),
// from the highest sequence down, destructors outside the lock.
void release_all(bool thread_only) {
  int32_t pid = hb::pid();
  uint32_t tid = hb::thread_id();
  int32_t seq = 0;
  {
    TableLock l;
    for (auto* head : thandset)
      for (auto* n = head; n; n = n->next)
        if (n->pid == pid && (!thread_only || (!n->process && n->key == tid)) && n->sequence > seq)
          seq = n->sequence;
  }
  while (seq > 0) {
    dataarea_node* n;
    {
      TableLock l;
      n = take(pid, seq, thread_only, tid);
    }
    if (!n) {
      --seq;
      continue;
    }
    release(n);
  }
}

void process_teardown() {
  hb::teardown_epoch.fetch_add(1);
  release_all(false);
}

// A thread that ends without T_threadexit has its areas released here, so
// that a later thread given the same id does not inherit them.
struct ThreadGuard {
  bool armed = false;
  ~ThreadGuard() {
    if (armed) T_threadexit();
  }
};
thread_local ThreadGuard thread_guard;

void* node_alloc() {
  for (;;) {
    if (void* p = std::calloc(1, sizeof(dataarea_node))) return p;
    delay(2000);
  }
}

void* get_area(dataarea_ctor ctor, bool process) {
  if (!ctor) return nullptr;
  hb::kill_thread_start();
  int32_t pid = hb::pid();
  uint32_t tid = hb::thread_id();
  uint32_t key = process ? 0 : tid;
  unsigned b = bucket(ctor, pid, key);
  dataarea_node* n = nullptr;
  {
    TableLock l;
    for (;;) {
      bool waiting = false;
      for (auto* m = thandset[b]; m; m = m->next) {
        if (m->pid == pid && m->ctor == ctor && m->process == (process ? 1 : 0) &&
            (process || m->key == key)) {
          if (m->area != kConstructing) {
            std::free(n);
            return m->area;
          }
          waiting = true;
          break;
        }
      }
      if (waiting) {
        pthread_cond_wait(&table_cond, &table_lock);
        continue;
      }
      if (n) break;
      // Not there: make a node without the lock, then search again.
      pthread_mutex_unlock(&table_lock);
      n = static_cast<dataarea_node*>(node_alloc());
      pthread_mutex_lock(&table_lock);
    }
    int32_t seq = 0;
    bool owns_any = false;
    for (auto* head : thandset) {
      for (auto* m = head; m; m = m->next) {
        if (m->pid != pid) continue;
        owns_any = true;
        if (process || (!m->process && m->key == tid))
          if (m->sequence > seq) seq = m->sequence;
      }
    }
    if (!owns_any && use_atexit && !atexit_registered) {
      atexit_registered = true;
      std::atexit(process_teardown);
    }
    n->pid = pid;
    n->key = key;
    n->area = kConstructing;
    n->sequence = seq + 1;
    n->process = process ? 1 : 0;
    n->ctor = ctor;
    // Placed at once (as being constructed) so that a second thread asking
    // for the same process area waits for this one.
    n->next = thandset[b];
    thandset[b] = n;
  }
  dataarea_dtor dtor = nullptr;
  void* area = ctor(&dtor);
  {
    TableLock l;
    n->area = area;
    n->dtor = dtor;
    pthread_cond_broadcast(&table_cond);
  }
  if (!process) thread_guard.armed = true;
  return area;
}

void atfork_prepare() { pthread_mutex_lock(&table_lock); }
void atfork_parent() { pthread_mutex_unlock(&table_lock); }
void atfork_child() {
  hb::process_id.store(static_cast<int32_t>(getpid()));
  pthread_mutex_init(&table_lock, nullptr);
  pthread_cond_init(&table_cond, nullptr);
}

__attribute__((constructor)) void on_load() {
  pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
  hb::kill_thread_start();
}

__attribute__((destructor)) void on_unload() { process_teardown(); }

}  // namespace

namespace hb {
std::atomic<uint32_t> teardown_epoch{0};
std::atomic<int32_t> process_id{0};

int32_t pid() {
  int32_t p = process_id.load(std::memory_order_relaxed);
  if (p == 0) {
    p = static_cast<int32_t>(getpid());
    process_id.store(p, std::memory_order_relaxed);
  }
  return p;
}

uint32_t thread_id() {
  static thread_local uint32_t tid = 0;
  static thread_local int32_t tid_pid = 0;
  int32_t pid = hb::pid();
  if (tid == 0 || tid_pid != pid) {
    tid = static_cast<uint32_t>(syscall(SYS_gettid));
    tid_pid = pid;
  }
  return tid;
}
}  // namespace hb

extern "C" {

HB_EXPORT void* P_GetDataAreaPtr(dataarea_ctor ctor) { return get_area(ctor, true); }
HB_EXPORT void* T_GetDataAreaPtr(dataarea_ctor ctor) { return get_area(ctor, false); }
HB_EXPORT void T_threadexit(void) { release_all(true); }

HB_EXPORT int32_t set_use_atexit(int32_t v) {
  TableLock l;
  use_atexit = v ? 1 : 0;
  return v;
}

}  // extern "C"
