// merge_ss_chains over fuzzed save-set lists: previous ids, continued flags,
// sizes and clones from the input, cycles and missing parts included.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "toolframe.h"

namespace {

// One fuzzed save set; eight input bytes fill it and its id.
struct Rec {
  ssid_t prev;
  uint32_t time, size, files, flags;
  uint8_t clones;
};
// Global because the three fetch callbacks take no context argument. The entry point clears it for
// each input, so no run sees records of the one before.
std::map<ssid_t, Rec> db;

// Builds a fresh heap copy on every call, so fetching an id twice gives two separate objects, each
// to be freed on its own.
ss_t* make(ssid_t id, const Rec& r) {
  auto* s = static_cast<ss_t*>(calloc(1, sizeof(ss_t)));
  s->ssid = id;
  s->prev_ssid = r.prev;
  s->savetime = r.time;
  s->size = r.size;
  s->nfiles = r.files;
  s->flags = r.flags;
  s->name = strdup("n");
  s->client = strdup("c");
  s->clones.clones_len = r.clones;
  s->clones.clones_val = static_cast<ssclone_t*>(calloc(r.clones + 1u, sizeof(ssclone_t)));
  for (u_int c = 0; c < r.clones; ++c) {
    s->clones.clones_val[c].cloneid = c % 2;
    s->clones.clones_val[c].frags.frags_len = 1;
    s->clones.clones_val[c].frags.frags_val = static_cast<ssfrag_t*>(calloc(1, sizeof(ssfrag_t)));
    s->clones.clones_val[c].frags.frags_val[0].volid = id;
  }
  return s;
}
ss_lst* ids(u_int n, ssid_t* v, int32_t) {
  ss_lst* head = nullptr;
  // Walking backwards and pushing at the head keeps the order of the request. Unknown ids are
  // skipped: 3, 9, 5 without a record 9 gives 3 then 5.
  for (u_int i = n; i-- > 0;) {
    auto it = db.find(v[i]);
    if (it == db.end()) continue;
    auto* node = static_cast<ss_lst*>(calloc(1, sizeof(ss_lst)));
    node->ss = make(v[i], it->second);
    node->next = head;
    head = node;
  }
  return head;
}
ss_t* one(ssid_t id, int32_t) {
  auto it = db.find(id);
  return it == db.end() ? nullptr : make(id, it->second);
}
ss_t* next(ssid_t id) {
  // When several records name the same predecessor, the lowest id wins, as the map is sorted.
  for (auto& [k, r] : db)
    if (r.prev == id) return make(k, r);
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tool_ss_fetch = {ids, one, next};
  db.clear();
  std::vector<ssid_t> list;
  for (size_t i = 0; i + 8 <= size && db.size() < 64; i += 8) {
    const uint8_t* p = data + i;
    const ssid_t id = p[0] % 16 + 1;
    // Ids run from 1 to 16 but previous ids from 0 to 17, so 0 and 17 match no record and leave a
    // chain broken.
    Rec r{static_cast<ssid_t>(p[1] % 18), p[2], static_cast<uint32_t>(p[3]) << (p[4] % 25), p[5],
          (p[6] & 1 ? SSF_CONTINUED : 0u) | (p[6] & 2 ? SSF_KB : 0u) | (p[6] & 4 ? SSF_RECYCLABLE : 0u),
          static_cast<uint8_t>(p[7] % 3)};
    db[id] = r;
    // Records not listed can be reached only through the fetch callbacks. A repeated id overwrites
    // its record but may stand in the list twice.
    if (p[6] & 8) list.push_back(id);
  }
  for (int clones : {0, 1}) {
    ss_lst* l = merge_ss_chains(static_cast<u_int>(list.size()), list.data(), clones);
    tool_free_ss_lst(l);
  }
  return 0;
}
