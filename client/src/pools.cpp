// Pool selection: the enabled backup pool whose selection attributes
// ("groups", "clients", "save sets", "levels") admit a save, preferring
// group pools, then client, save-set and level pools, the more specific
// first; "Default" when none does.
#include "cbx/pools.h"

#include <hostbase/errinfo.h>
#include <hostbase/sysdesc.h>

#include "cbx/svcdb.h"
#include "cbx_internal.h"

namespace {

constexpr const char* kSel[4] = {"groups", "clients", "save sets", "levels"};
constexpr int kOrder[] = {15, 7, 11, 3, 13, 5, 9, 1, 14, 6, 10, 2, 12, 4, 8, 0};

const val* values_of(const attr* list, const char* name) {
  const attr* a = attrlist_find(list, name);
  return a ? a->values : nullptr;
}

int mask_of(const reslist* r) {
  int m = 0;
  for (int i = 0; i < 4; ++i)
    if (values_of(r->attrs, kSel[i])) m |= 1 << i;
  return m;
}

// Moves the pools for which take() holds from *from to a new list, in order.
template <typename F>
reslist* split(reslist** from, F&& take) {
  reslist* out = nullptr;
  reslist** tail = &out;
  reslist** link = from;
  while (*link) {
    reslist* r = *link;
    if (take(r)) {
      *link = r->next;
      r->next = nullptr;
      *tail = r;
      tail = &r->next;
    } else {
      link = &r->next;
    }
  }
  return out;
}

// Drops the pools that do not admit the wishes on the attributes named
// (only those the wishes give values for).
void filter(reslist** pools, const attr* wishes, int first_attr) {
  for (int i = first_attr; i < 4; ++i) {
    const val* want = values_of(wishes, kSel[i]);
    if (!want) continue;
    reslist** link = pools;
    while (*link) {
      reslist* r = *link;
      const val* have = values_of(r->attrs, kSel[i]);
      bool ok = !have || (i == 2 && vallist_find(have, "All")) || vallist_patmatch(have, want);
      if (ok) {
        link = &r->next;
      } else {
        *link = r->next;
        r->next = nullptr;
        reslist_free(r);
      }
    }
  }
}

void name_into(const reslist* r, char* out) {
  const val* n = r ? values_of(r->attrs, "name") : nullptr;
  const char* text = n ? n->text : "Default";
  size_t len = strnlen(text, 63);
  memcpy(out, text, len);
  out[len] = 0;
}

}  // namespace

extern "C" {

CBX_EXPORT void remove_pool(reslist** pools, const char* name) {
  if (!pools || !name) return;
  for (reslist** link = pools; *link; link = &(*link)->next) {
    const val* n = values_of((*link)->attrs, "name");
    if (!n) return;
    if (strcmp(n->text, name) == 0) {
      reslist* r = *link;
      *link = r->next;
      r->next = nullptr;
      reslist_free(r);
      return;
    }
  }
}

CBX_EXPORT void find_matching_pools(reslist* pools, attrlist wishes, char* out) {
  // Specificity order, stable within each mask.
  reslist* ordered = nullptr;
  reslist** tail = &ordered;
  for (int m : kOrder) {
    reslist* part = split(&pools, [&](const reslist* r) { return mask_of(r) == m; });
    *tail = part;
    while (*tail) tail = &(*tail)->next;
  }
  reslist_free(pools);
  reslist* rest = ordered;
  const reslist* winner = nullptr;
  reslist* stages[4] = {};
  for (int i = 0; i < 4 && !winner; ++i) {
    stages[i] = split(&rest, [&](const reslist* r) { return values_of(r->attrs, kSel[i]) != nullptr; });
    if (i == 0 && !values_of(wishes, kSel[0])) continue;  // no group: group pools are out
    filter(&stages[i], wishes, i);
    if (stages[i]) winner = stages[i];
  }
  if (!winner) {
    for (const reslist* r = rest; r && !winner; r = r->next)
      if (mask_of(r) == 0) winner = r;
  }
  name_into(winner, out);
  for (reslist* s : stages) reslist_free(s);
  reslist_free(rest);
}

CBX_EXPORT int32_t whichpool(const char* group, const char* client, const char* ssname, const char* level,
                             char* out) {
  attrlist wishes = nullptr;
  if (group) attrlist_set(&wishes, "groups", group);
  attrlist_set(&wishes, "clients", client);
  if (ssname) attrlist_set(&wishes, "save sets", ssname);
  attrlist_set(&wishes, "levels", level ? level : "manual");
  attrlist q =
      attrlist_build("type", "CBX pool", nullptr, "enabled", "Yes", nullptr, "pool type", "Backup", nullptr, nullptr);
  reslist* pools = nullptr;
  const char* me = getlocalhost();
  errinfo* e = cbx_resdb_query(me ? me : "localhost", q, nullptr, &pools);
  attrlist_free(q);
  if (e) {
    err_print(e);
    reslist_free(pools);
    attrlist_free(wishes);
    return 1;
  }
  find_matching_pools(pools, wishes, out);
  attrlist_free(wishes);
  return 0;
}

}  // extern "C"
