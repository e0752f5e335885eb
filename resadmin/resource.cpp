// Resources, identifiers and their lists.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "callnet/rpcstate.h"
#include "hostbase/dataarea.h"
#include "qev_internal.h"

namespace {

// Creates, copies, frees, prints, sorts and searches resources, identifiers and lists of both.
// Nodes are plain zeroed allocations, and the generic list routines receive the small callbacks
// here to copy or compare them. Identity is the 32-byte id; the sequence number beside it tells
// versions of one resource apart. Sorting and identifier printing keep their working state in the
// thread's qev_t, while resid_set shares its counters across the process under a lock.
void* dup_resnode(const void* p) {
  auto* s = static_cast<const reslist*>(p);
  auto* n = static_cast<reslist*>(xcalloc(1, sizeof(reslist)));
  n->attrs = attrlist_dup(s->attrs);
  n->rid = s->rid;
  return n;
}

void* dup_idnode(const void* p) { return resid_dup(static_cast<const residlist*>(p)); }

int cmp_idnode(const void* a, const void* b) {
  return resid_cmpnum(static_cast<const residlist*>(a), static_cast<const residlist*>(b));
}

// Compare of two array entries (reslist**) by the thread's sort state.
int cmp_sorted(const void* a, const void* b) {
  qev_t* t = get_qev_t();
  const reslist* x = *static_cast<reslist* const*>(a);
  const reslist* y = *static_cast<reslist* const*>(b);
  const attr* ax = attrlist_find(x->attrs, t->sort_name);
  const attr* ay = attrlist_find(y->attrs, t->sort_name);
  // A resource without the attribute ranks below one that has it: first in ascending order, last
  // in descending, since the direction sign flips the result.
  if (ax == nullptr || ax->values == nullptr) return -t->sort_dir;
  if (ay == nullptr || ay->values == nullptr) return t->sort_dir;
  return t->sort_cmp(ax, ay) * t->sort_dir;
}

// Process-wide state of resid_set.
std::mutex g_id_lock;
// The values below are read and changed only with g_id_lock held. Process id, time and address are
// collected on the first call of resid_set.
bool g_id_init = false;
uint16_t g_counter = 0;
uint16_t g_pid = 0;
uint32_t g_time = 0;
uint32_t g_addr = 0;

}  // namespace

extern "C" {

// Takes over attrs without copying, and res_free will free them. A null rid leaves the identifier
// all zero.
QEV_EXPORT resource* res_new(const resid* rid, attrlist attrs) {
  auto* r = static_cast<resource*>(xcalloc(1, sizeof(resource)));
  r->attrs = attrs;
  if (rid != nullptr) r->rid = *rid;
  return r;
}

QEV_EXPORT resource* res_dup(const resource* r) {
  auto* c = static_cast<resource*>(xcalloc(1, sizeof(resource)));
  c->attrs = attrlist_dup(r->attrs);
  c->rid = r->rid;
  return c;
}

// Overwrites dst without freeing a list it already holds. The returned list is the one now owned
// by dst.
QEV_EXPORT attrlist res_dup2(const resource* src, resource* dst) {
  dst->rid = src->rid;
  dst->attrs = attrlist_dup(src->attrs);
  return dst->attrs;
}

QEV_EXPORT void res_free(resource* r) {
  if (r == nullptr) return;
  attrlist_free(r->attrs);
  std::free(r);
}

QEV_EXPORT void res_print(FILE* fp, const resource* r) {
  attrlist_print(fp, r->attrs);
  std::fprintf(fp, "%28s: %s;\n", "resource identifier", resid_string(&r->rid));
}

QEV_EXPORT reslist* reslist_new(const resid* rid, attrlist attrs) {
  auto* n = static_cast<reslist*>(xcalloc(1, sizeof(reslist)));
  n->attrs = attrs;
  if (rid != nullptr) n->rid = *rid;
  return n;
}

QEV_EXPORT reslist* reslist_dup(const reslist* list) { return static_cast<reslist*>(list_dup(list, dup_resnode)); }

QEV_EXPORT void reslist_free(reslist* list) {
  while (list != nullptr) {
    reslist* n = list->next;
    attrlist_free(list->attrs);
    std::free(list);
    list = n;
  }
}

QEV_EXPORT void reslist_print(FILE* fp, const reslist* list) {
  // Relies on attrs and rid lying in a list node just as they do in a resource.
  for (; list != nullptr; list = list->next) res_print(fp, reinterpret_cast<const resource*>(&list->attrs));
}

// Matches on the id alone, so a node with another sequence number is still found.
QEV_EXPORT reslist* reslist_find(const reslist* list, const resid* rid) {
  for (; list != nullptr; list = list->next)
    if (resnum_cmp(list->rid.id, rid->id) == 0) return const_cast<reslist*>(list);
  return nullptr;
}

// The comparison callback takes no context, so direction, name and compare function are passed
// through the thread's state. The name must stay valid during the sort, and cmp must not start
// another sort on the same thread.
QEV_EXPORT reslist* reslist_qsort(reslist* list, qev_attrcmp_fn cmp, const char* name, int32_t ascending) {
  int32_t count = 0;
  for (reslist* n = list; n != nullptr; n = n->next) ++count;
  qev_t* t = get_qev_t();
  t->sort_dir = ascending != 0 ? 1 : -1;
  t->sort_name = name;
  t->sort_cmp = cmp;
  return static_cast<reslist*>(list_sort(list, count, cmp_sorted));
}

QEV_EXPORT residlist* resid_new(const resid* rid) {
  auto* n = static_cast<residlist*>(xcalloc(1, sizeof(residlist)));
  if (rid != nullptr) n->rid = *rid;
  return n;
}

QEV_EXPORT residlist* resid_dup(const residlist* node) {
  auto* n = static_cast<residlist*>(xcalloc(1, sizeof(residlist)));
  n->rid = node->rid;
  return n;
}

QEV_EXPORT void resid_free(residlist* node) { std::free(node); }

QEV_EXPORT int resnum_cmp(const unsigned char* a, const unsigned char* b) {
  for (int i = 0; i < 32; ++i)
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  return 0;
}

// Ignores the sequence number, so the list functions treat two versions of a resource as one
// entry.
QEV_EXPORT int resid_cmpnum(const residlist* a, const residlist* b) { return resnum_cmp(a->rid.id, b->rid.id); }

QEV_EXPORT int resid_cmp(const resid* a, const resid* b) {
  int c = resnum_cmp(a->id, b->id);
  if (c != 0) return c;
  return static_cast<int>(static_cast<int64_t>(a->seq) - static_cast<int64_t>(b->seq));
}

// Writes the id bytes up to the last non-zero one, then the sequence number: bytes 10, 0, 5 and
// zeros with sequence 3 give "10.0.5(3)". An all-zero id still shows one 0. The text lives in the
// thread's buffer, and the next call on that thread overwrites it.
QEV_EXPORT char* resid_string(const resid* rid) {
  qev_t* t = get_qev_t();
  if (t->textbuf_size < 2048) {
    std::free(t->textbuf);
    t->textbuf = static_cast<char*>(xmalloc(2048));
    t->textbuf_size = 2048;
  }
  int last = 0;
  for (int i = 0; i < 32; ++i)
    if (rid->id[i] != 0) last = i;
  char* o = t->textbuf;
  for (int i = 0; i <= last; ++i) o += std::sprintf(o, i == 0 ? "%u" : ".%u", rid->id[i]);
  std::sprintf(o, "(%u)", rid->seq);
  return t->textbuf;
}

// The reverse of resid_string: "10.0.5(3)" sets the first three bytes and sequence 3, and the
// remaining bytes stay zero. Reading stops at the first piece that is not a number, so null or
// unreadable text gives an all-zero identifier.
QEV_EXPORT void string_resid(const char* text, resid* rid) {
  std::memset(rid, 0, sizeof *rid);
  if (text == nullptr) return;
  const char* p = text;
  for (int i = 0; i < 32; ++i) {
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    if (end == p) break;
    // Keeps the low eight bits only: 300 is stored as 44.
    rid->id[i] = static_cast<unsigned char>(n & 0xFF);
    p = end;
    if (*p != '.') break;
    ++p;
  }
  if (*p == '(') rid->seq = static_cast<uint32_t>(std::strtol(p + 1, nullptr, 10));
}

// Gives rid a new id and leaves a non-zero sequence number as it is, so the caller must have
// initialised seq.
QEV_EXPORT void resid_set(resid* rid) {
  uint16_t counter;
  uint16_t pid;
  uint32_t when;
  uint32_t addr;
  {
    std::lock_guard<std::mutex> g(g_id_lock);
    if (!g_id_init) {
      g_pid = static_cast<uint16_t>(getpid() & 0xFFFF);
      g_time = static_cast<uint32_t>(std::time(nullptr));
      sockaddr_in a{};
      cn_get_myaddress(&a);
      g_addr = a.sin_addr.s_addr;
      g_id_init = true;
    }
    if (++g_counter == 0) {
      // The counter wrapped: a new base, later than every one before, so
      // that no id of this process repeats.
      uint32_t now = static_cast<uint32_t>(std::time(nullptr));
      // One base serves counters 1 to 65535. If the base is 1000 and the clock still reads 1000 at
      // the wrap, the new base is 1001.
      g_time = now > g_time ? now : g_time + 1;
      g_counter = 1;
    }
    counter = g_counter;
    pid = g_pid;
    when = g_time;
    addr = g_addr;
  }
  std::memset(rid->id, 0, sizeof rid->id);
  // Bytes 0-1 hold the counter, 2-3 the process id, 4-7 the time and 8-11 the address, each in the
  // byte order it has in memory. The other 20 bytes stay zero.
  std::memcpy(rid->id, &counter, 2);
  std::memcpy(rid->id + 2, &pid, 2);
  std::memcpy(rid->id + 4, &when, 4);
  std::memcpy(rid->id + 8, &addr, 4);
  if (rid->seq == 0) rid->seq = 1;
}

QEV_EXPORT void residlist_add(residlist** link, const unsigned char* id, uint32_t seq) {
  auto* n = static_cast<residlist*>(xcalloc(1, sizeof(residlist)));
  std::memcpy(n->rid.id, id, 32);
  n->rid.seq = seq;
  void* found = nullptr;
  list_addelem(n, link, &found, cmp_idnode);
  if (found != nullptr) {
    // The id was already listed: that entry takes the new sequence number and the spare node is
    // freed, so an id is not added twice.
    static_cast<residlist*>(found)->rid.seq = seq;
    std::free(n);
  }
}

QEV_EXPORT residlist* residlist_dup(const residlist* list) {
  return static_cast<residlist*>(list_dup(list, dup_idnode));
}

QEV_EXPORT void residlist_free(residlist* list) {
  while (list != nullptr) {
    residlist* n = list->next;
    std::free(list);
    list = n;
  }
}

// Works on a copy, so the caller's from list stays intact and still has to be freed. Entries that
// come back as replaced are freed here.
QEV_EXPORT void residlist_merge(residlist** from, residlist** into) {
  residlist* copy = residlist_dup(*from);
  void* replaced = nullptr;
  list_addlist(&copy, into, &replaced, cmp_idnode);
  residlist_free(static_cast<residlist*>(replaced));
}

// Entries dropped from the list are collected in removed and freed here, so pointers to them must
// not be kept.
QEV_EXPORT void residlist_intersect(residlist** keys, residlist** link) {
  void* removed = nullptr;
  list_intersect(keys, link, &removed, cmp_idnode);
  residlist_free(static_cast<residlist*>(removed));
}

}  // extern "C"
