// Merge of continued save-set chains: each chain stands as one record whose
// size (in KB) and file count cover the whole chain.
#include <callnet/xdrfr.h>
#include <hostbase/errinfo.h>
#include <hostbase/output.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <new>
#include <set>
#include <vector>

#include "toolframe.h"

namespace {

// The test comes before the addition, so the sum cannot wrap: a total that does not fit is held at
// UINT32_MAX.
uint32_t sat_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// Bytes round up to whole KB: 1000 gives 1, 2048 gives 2 and 10 gives 1. The sum is widened to 64
// bits because adding 1023 to a size near UINT32_MAX would wrap.
uint32_t size_kb(const ss_t* s) {
  if (s->flags & SSF_KB) return s->size;
  return static_cast<uint32_t>((static_cast<uint64_t>(s->size) + 1023) / 1024);
}

// Adds a continuation's size and its file count less the header file the
// chain's first save set already counts.
void add_part(ss_t* head, const ss_t* part, bool first_of_chain) {
  // The head's size must already be in KB; merge_ss_chains converts it before the first call.
  head->size = sat_add(head->size, size_kb(part));
  if (first_of_chain)
    head->nfiles = sat_add(head->nfiles, part->nfiles);
  else
    head->nfiles = sat_add(head->nfiles, part->nfiles ? part->nfiles - 1 : 0);
}

// Of a chain's listed records, merge_ss_chains thus meets the one with the lowest save time first.
// Names only break ties, and a null name compares as an empty one.
bool earlier(const ss_t* a, const ss_t* b) {
  if (a->savetime != b->savetime) return a->savetime < b->savetime;
  return strcoll(a->name ? a->name : "", b->name ? b->name : "") < 0;
}

// The clones of a chain, fragment lists joined in collection order.
void rebuild_clones(ss_t* head, const std::deque<ss_t*>& collected) {
  // The first record collected decides which clones the result has; a clone id found only in other
  // parts is not taken over. The collection must not be empty.
  const ss_t* first = collected.front();
  const u_int n = first->clones.clones_len;
  auto* clones = static_cast<ssclone_t*>(calloc(n ? n : 1, sizeof(ssclone_t)));
  if (!clones) throw std::bad_alloc();
  for (u_int c = 0; c < n; ++c) {
    const ssclone_t& proto = first->clones.clones_val[c];
    std::vector<ssfrag_t> frags;
    for (const ss_t* r : collected)
      for (u_int k = 0; k < r->clones.clones_len; ++k)
        if (r->clones.clones_val[k].cloneid == proto.cloneid) {
          const ssclone_t& rc = r->clones.clones_val[k];
          frags.insert(frags.end(), rc.frags.frags_val, rc.frags.frags_val + rc.frags.frags_len);
        }
    clones[c].cloneid = proto.cloneid;
    clones[c].flags = proto.flags;
    clones[c].frags.frags_len = static_cast<u_int>(frags.size());
    clones[c].frags.frags_val = static_cast<ssfrag_t*>(malloc((frags.size() ? frags.size() : 1) * sizeof(ssfrag_t)));
    if (!clones[c].frags.frags_val) {
      // Only the c clones before this one are complete, so the head gets that length and its
      // clean-up meets no unfinished entry.
      head->clones.clones_len = c;
      head->clones.clones_val = clones;
      throw std::bad_alloc();
    }
    std::copy(frags.begin(), frags.end(), clones[c].frags.frags_val);
  }
  head->clones.clones_len = n;
  head->clones.clones_val = clones;
}

}  // namespace

extern "C" ss_lst* merge_ss_chains(u_int count, ssid_t* ids, int32_t clones) {
  ss_lst* fetched = tool_ss_fetch.ids(count, ids, clones);
  if (!fetched) return nullptr;
  std::vector<ss_t*> v;        // the fetched records, in order
  std::vector<ss_t*> extra;    // records fetched beyond the list
  std::deque<ss_t*> collected;
  ss_lst* result = nullptr;
  try {
    for (ss_lst* n = fetched; n; n = n->next)
      if (n->ss) {
        // The record is pushed before the node lets go of it, so if the push throws, the node
        // still holds it for the clean-up.
        v.push_back(n->ss);
        n->ss = nullptr;
      }
    tool_free_ss_lst(fetched);
    fetched = nullptr;
    std::stable_sort(v.begin(), v.end(), earlier);
    std::vector<bool> taken(v.size(), false);
    for (size_t i = 0; i < v.size(); ++i) {
      ss_t* head = v[i];
      if (taken[i] || !(head->prev_ssid || (head->flags & SSF_CONTINUED))) continue;
      // The ids met for this head in both directions; a failed insert means the chain runs back
      // into itself.
      std::set<ssid_t> seen{head->ssid};
      collected.clear();
      if (clones) {
        // A small record takes over the head's own clones, so that they keep their place in the
        // collection order and are not lost when rebuild_clones overwrites the head's clone
        // fields.
        auto* copy = static_cast<ss_t*>(calloc(1, sizeof(ss_t)));
        if (!copy) throw std::bad_alloc();
        copy->ssid = head->ssid;
        copy->clones = head->clones;
        head->clones.clones_len = 0;
        head->clones.clones_val = nullptr;
        collected.push_back(copy);
      }
      if (!(head->flags & SSF_KB)) {
        head->size = size_kb(head);
        head->flags |= SSF_KB;
      }
      // A head that is itself a continuation gives up its header file here, as add_part does for
      // other parts. With counts 5, 3 and 2 and the middle one as head: 3 - 1, plus 5, plus 2 - 1
      // makes 8.
      if (head->prev_ssid && head->nfiles) --head->nfiles;
      // Backwards to the first save set of the chain.
      for (ssid_t prev = head->prev_ssid; prev;) {
        if (!seen.insert(prev).second) {
          head->flags |= SSF_INCOMPLETE;
          break;
        }
        ss_t* p = tool_ss_fetch.id(prev, clones);
        if (!p) {
          head->flags |= SSF_INCOMPLETE;
          break;
        }
        const bool first = p->prev_ssid == 0;
        add_part(head, p, first);
        // Swapping leaves each text with one owner: the head keeps the chain's name and its old
        // one goes away with p.
        if (first) std::swap(head->name, p->name);
        // Read now, because p may be freed just below.
        prev = p->prev_ssid;
        if (clones)
          collected.push_front(p);
        else
          tool_free_ss(p);
      }
      // Forwards in the list.
      const ss_t* last = head;
      while (last->flags & SSF_CONTINUED) {
        size_t j = 0;
        for (; j < v.size(); ++j)
          if (j != i && !taken[j] && v[j]->prev_ssid == last->ssid) break;
        if (j == v.size()) break;
        // Marked before the cycle test, so that a listed copy of a record the walk back already
        // added is dropped from the result too.
        taken[j] = true;
        if (!seen.insert(v[j]->ssid).second) {
          // Already merged by the walk back: a cycle.
          head->flags |= SSF_INCOMPLETE;
          last = nullptr;
          break;
        }
        add_part(head, v[j], false);
        if (clones) collected.push_back(v[j]);
        last = v[j];
      }
      // Forwards beyond the list.
      while (last && (last->flags & SSF_CONTINUED)) {
        ss_t* n = tool_ss_fetch.prev(last->ssid);
        if (!n) {
          head->flags |= SSF_INCOMPLETE;
          break;
        }
        // The vector owns the record even when it is rejected below, and keeps it alive while last
        // points to it.
        extra.push_back(n);
        // Only a record that names the last one as its previous continues
        // the chain (the media database's answer may be the previous one).
        if (n->prev_ssid != last->ssid || !seen.insert(n->ssid).second) {
          head->flags |= SSF_INCOMPLETE;
          break;
        }
        add_part(head, n, false);
        if (clones) collected.push_back(n);
        last = n;
      }
      // This must come before the freeing below, since the fragments are read from the collected
      // records.
      if (clones && !collected.empty()) rebuild_clones(head, collected);
      // Free what was collected (the list's own records go below).
      for (ss_t* r : collected) {
        auto it = std::find(v.begin(), v.end(), r);
        auto ex = std::find(extra.begin(), extra.end(), r);
        if (it == v.end() && ex == extra.end()) tool_free_ss(r);
      }
      collected.clear();
    }
    // The merged list, in sorted order; merged-away records are freed.
    ss_lst** tail = &result;
    for (size_t i = 0; i < v.size(); ++i) {
      if (taken[i]) {
        tool_free_ss(v[i]);
        // Each record leaves v once it is freed or handed to a node, so a later allocation failure
        // does not free it twice.
        v[i] = nullptr;
        continue;
      }
      auto* node = static_cast<ss_lst*>(calloc(1, sizeof(ss_lst)));
      if (!node) throw std::bad_alloc();
      node->ss = v[i];
      v[i] = nullptr;
      *tail = node;
      tail = &node->next;
    }
    for (ss_t* r : extra) tool_free_ss(r);
    return result;
  } catch (const std::bad_alloc&) {
    vdperror(getMyname());
    for (ss_t* r : collected) {
      if (std::find(v.begin(), v.end(), r) == v.end() && std::find(extra.begin(), extra.end(), r) == extra.end())
        tool_free_ss(r);
    }
    for (ss_t* r : v) tool_free_ss(r);
    for (ss_t* r : extra) tool_free_ss(r);
    tool_free_ss_lst(fetched);
    tool_free_ss_lst(result);
    return nullptr;
  }
}

bool tool_volume_safe(const vol_t* vol) {
  if (!vol || (vol->flags & VOLF_MANUAL)) return false;
  if (vol->ssids.ssids_t_len == 0) return true;
  ss_lst* merged = merge_ss_chains(vol->ssids.ssids_t_len, vol->ssids.ssids_t_val, 1);
  // Ids are listed but no record could be fetched, so nothing shows that the save sets are
  // recyclable.
  if (!merged) return false;
  bool safe = true;
  int n = 0;
  for (ss_lst* l = merged; l; l = l->next)
    if (l->ss) {
      ++n;
      if (!(l->ss->flags & SSF_RECYCLABLE)) safe = false;
    }
  tool_free_ss_lst(merged);
  return safe && n > 0;
}
