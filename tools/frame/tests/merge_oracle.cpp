// Runs merge_ss_chains over the save sets read from standard input, one a
// line "ssid prev savetime size nfiles flags name [volid...]" (one clone,
// its fragments on the volumes given), then a line "ids clones id...";
// prints each merged record as "ssid size nfiles flags name volid...".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "toolframe.h"

namespace {

// Feeds merge_ss_chains from made-up records instead of a media database. Each save set line is
// stored in db, and an "ids" line runs one merge over what has been stored so far. During the
// merge the hooks ids, one and next, installed in tool_ss_fetch at the start of main, answer from
// db with records built by make. The result is printed, closed with "end" and freed, and db is
// emptied, so one process can work through many independent cases. The save sets of a case must
// therefore come before its "ids" line.
struct Rec {
  ssid_t prev;
  uint32_t time, size, files, flags;
  std::string name;
  std::vector<volid_t> vols;
};
std::map<ssid_t, Rec> db;

// The id must be in db, since at() throws otherwise; the callers test for it or take the key from
// db itself. calloc leaves every field not set here at zero.
ss_t* make(ssid_t id) {
  const Rec& r = db.at(id);
  auto* s = static_cast<ss_t*>(calloc(1, sizeof(ss_t)));
  s->ssid = id;
  s->prev_ssid = r.prev;
  s->savetime = r.time;
  s->size = r.size;
  s->nfiles = r.files;
  s->flags = r.flags;
  s->name = strdup(r.name.c_str());
  s->client = strdup("c");
  s->clones.clones_len = 1;
  s->clones.clones_val = static_cast<ssclone_t*>(calloc(1, sizeof(ssclone_t)));
  s->clones.clones_val[0].cloneid = 7;
  s->clones.clones_val[0].frags.frags_len = static_cast<u_int>(r.vols.size());
  // The extra element keeps the allocation non-empty for a save set without volumes; frags_len
  // still holds the real count.
  s->clones.clones_val[0].frags.frags_val = static_cast<ssfrag_t*>(calloc(r.vols.size() + 1, sizeof(ssfrag_t)));
  for (size_t i = 0; i < r.vols.size(); ++i) s->clones.clones_val[0].frags.frags_val[i].volid = r.vols[i];
  return s;
}
ss_lst* ids(u_int n, ssid_t* v, int32_t) {
  ss_lst* head = nullptr;
  // Points at the link to fill next, so the list keeps the order of the ids asked for, with
  // unknown ones left out.
  ss_lst** tail = &head;
  for (u_int i = 0; i < n; ++i) {
    if (!db.count(v[i])) continue;
    auto* node = static_cast<ss_lst*>(calloc(1, sizeof(ss_lst)));
    node->ss = make(v[i]);
    *tail = node;
    tail = &node->next;
  }
  return head;
}
ss_t* one(ssid_t id, int32_t) { return db.count(id) ? make(id) : nullptr; }
// If several records name id as their predecessor, the one with the lowest ssid wins, because the
// map is walked in key order.
ss_t* next(ssid_t id) {
  for (auto& [k, r] : db)
    if (r.prev == id) return make(k);
  return nullptr;
}

}  // namespace

int main() {
  tool_ss_fetch = {ids, one, next};
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (first == "ids") {
      int clones = 0;
      in >> clones;
      std::vector<ssid_t> v;
      for (ssid_t id; in >> id;) v.push_back(id);
      ss_lst* l = merge_ss_chains(static_cast<u_int>(v.size()), v.data(), clones);
      for (ss_lst* n = l; n; n = n->next) {
        const ss_t* s = n->ss;
        printf("%u %u %u %u %s", s->ssid, s->size, s->nfiles, s->flags, s->name);
        for (u_int c = 0; c < s->clones.clones_len; ++c)
          for (u_int f = 0; f < s->clones.clones_val[c].frags.frags_len; ++f)
            printf(" %u", s->clones.clones_val[c].frags.frags_val[f].volid);
        printf("\n");
      }
      printf("end\n");
      // Output to a pipe is buffered in blocks, so a caller waiting for "end" would otherwise not
      // see it yet.
      fflush(stdout);
      tool_free_ss_lst(l);
      db.clear();
      continue;
    }
    Rec r;
    const ssid_t id = static_cast<ssid_t>(strtoul(first.c_str(), nullptr, 10));
    in >> r.prev >> r.time >> r.size >> r.files >> r.flags >> r.name;
    for (volid_t v; in >> v;) r.vols.push_back(v);
    // A repeated ssid replaces the earlier record.
    db[id] = r;
  }
  return 0;
}
