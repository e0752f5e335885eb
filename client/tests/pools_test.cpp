// Pool selection against a Python model (re) on random pools, pools with
// duplicate names and nameless pools, and the edge cases by hand.
#include <cbx/pools.h>
#include <qev/resource.h>

#include <random>
#include <sstream>
#include <string>

#include <unistd.h>
#include <vector>

#include "cbx_test_util.h"

namespace {

// Checks pool selection with hand-made cases and with 600 random ones compared to a Python model.
// A case holds the pools and the wishes of one save, both as four value lists in the order of
// kSel. choose turns a case into the library's lists and returns the selected name, while json
// writes the same cases for the model, whose output lines must come in the order of the cases. A
// pool's name is a borrowed pointer, so its storage has to outlive the case.
struct Pool {
  const char* name;  // nullptr: no name value
  std::vector<std::string> sel[4];
};
// wish[i] and sel[i] of a pool stand for the same attribute, kSel[i].
struct Case {
  std::vector<Pool> pools;
  std::vector<std::string> wish[4];
};
// These strings serve both as attribute names for the library and as JSON keys for the model. The
// order is fixed, since the tests index by number and the random test treats index 2 as the save
// sets.
const char* kSel[4] = {"groups", "clients", "save sets", "levels"};

std::vector<std::string> keep_names;  // storage for generated names

// Keeps the given order by writing through a pointer to the last next field, so the first entry
// needs no special case and no pools give a null list. An empty selector adds no attribute, and a
// null name leaves the attribute out rather than setting it empty.
reslist* build(const std::vector<Pool>& pools) {
  reslist* head = nullptr;
  reslist** tail = &head;
  for (const auto& p : pools) {
    attrlist a = nullptr;
    attrlist_set(&a, "type", "CBX pool");
    if (p.name) attrlist_set(&a, "name", p.name);
    for (int i = 0; i < 4; ++i)
      for (const auto& v : p.sel[i]) attrlist_add(&a, kSel[i], v.c_str());
    resid rid{};
    *tail = reslist_new(&rid, a);
    tail = &(*tail)->next;
  }
  return head;
}

std::string choose(const Case& c) {
  attrlist w = nullptr;
  for (int i = 0; i < 4; ++i)
    for (const auto& v : c.wish[i]) attrlist_add(&w, kSel[i], v.c_str());
  char out[64];
  // Leaves no zero byte in the buffer by chance, so the terminator has to come from the call.
  memset(out, 'X', sizeof out);
  find_matching_pools(build(c.pools), w, out);
  attrlist_free(w);
  return out;
}

// Two values a and b give ["a", "b"]. Nothing is escaped, so values must not contain quotes or
// backslashes.
std::string json_list(const std::vector<std::string>& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) s += (i ? ", \"" : "\"") + l[i] + "\"";
  return s + "]";
}

std::string json(const std::vector<Case>& cases) {
  std::ostringstream o;
  o << "[";
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    o << (k ? "," : "") << "{\"pools\": [";
    for (size_t j = 0; j < c.pools.size(); ++j) {
      const Pool& p = c.pools[j];
      o << (j ? "," : "") << "{\"name\": " << (p.name ? "\"" + std::string(p.name) + "\"" : "null");
      for (int i = 0; i < 4; ++i) o << ", \"" << kSel[i] << "\": " << json_list(p.sel[i]);
      o << "}";
    }
    o << "], \"wishes\": {";
    for (int i = 0; i < 4; ++i) o << (i ? ", " : "") << "\"" << kSel[i] << "\": " << json_list(c.wish[i]);
    o << "}}";
  }
  o << "]";
  return o.str();
}

// Passes all cases to one run of the interpreter through a file named after the process. If popen
// fails the result is empty, which the caller notices by comparing sizes.
std::vector<std::string> model(const std::vector<Case>& cases) {
  std::string file = ::testing::TempDir() + "/pools_cases." + std::to_string(::getpid()) + ".json";
  FILE* f = fopen(file.c_str(), "w");
  std::string text = json(cases);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  std::string cmd = std::string(CBX_PYTHON3) + " " + CBX_POOLMODEL + " < " + file;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  // A line longer than this buffer would come back as several answers and shift all that follow;
  // the names in the random cases are far shorter.
  char line[256];
  while (p && fgets(line, sizeof line, p)) {
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  if (p) pclose(p);
  return out;
}

TEST(Pools, EdgeCases) {
  // A group-and-client pool beats a group-only pool; a client pool waits
  // until no group pool survives.
  Case a{{{"clientonly", {{}, {"c1"}, {}, {}}}, {"grp", {{"g1"}, {}, {}, {}}}, {"grpcli", {{"g1"}, {"c1"}, {}, {}}}},
         {{"g1"}, {"c1"}, {}, {"full"}}};
  // The winner stands last in the list, so the position does not decide.
  EXPECT_EQ(choose(a), "grpcli");
  Case a2 = a;
  // With g2 wished both g1 pools drop out, and the client-only pool gets its turn.
  a2.wish[0] = {"g2"};
  EXPECT_EQ(choose(a2), "clientonly");
  // No group wished: every group pool is out, even one whose clients match.
  Case b{{{"grpcli", {{"g1"}, {"c1"}, {}, {}}}}, {{}, {"c1"}, {}, {"full"}}};
  EXPECT_EQ(choose(b), "Default");
  // "All" in capitals admits every save set.
  Case c{{{"ss", {{}, {}, {"ALL"}, {}}}}, {{}, {"c1"}, {"/home"}, {"full"}}};
  EXPECT_EQ(choose(c), "ss");
  // No save-set wish: the save-set filter is skipped.
  Case d{{{"ss", {{}, {}, {"/var"}, {}}}}, {{}, {"c1"}, {}, {"full"}}};
  EXPECT_EQ(choose(d), "ss");
  EXPECT_EQ(choose(Case{{}, {{}, {"c1"}, {}, {}}}), "Default");
  // A plain pool wins when nothing selective admits the save.
  Case e{{{"lv", {{}, {}, {}, {"incr"}}}, {"plain", {}}}, {{}, {"c1"}, {}, {"full"}}};
  EXPECT_EQ(choose(e), "plain");
  // A failing pool is dropped itself, not an earlier namesake; a nameless
  // pool neither stops the filter nor wins with a name.
  Case f{{{"dup", {{}, {"zz"}, {}, {}}}, {nullptr, {{}, {"qq"}, {}, {}}}, {"dup", {{}, {"c1"}, {}, {}}}},
         {{}, {"c1"}, {}, {}}};
  EXPECT_EQ(choose(f), "dup");
  Case g{{{nullptr, {{}, {"c1"}, {}, {}}}}, {{}, {"c1"}, {}, {}}};
  EXPECT_EQ(choose(g), "Default");
  std::string longname(80, 'n');
  Case h{{{longname.c_str(), {}}}, {{}, {"c1"}, {}, {}}};
  // The 64-byte buffer holds 63 characters and the terminator, so the name of 80 is cut.
  EXPECT_EQ(choose(h), std::string(63, 'n'));
}

TEST(Pools, RemovePoolByName) {
  std::vector<Pool> ps = {{"a", {}}, {"b", {}}, {nullptr, {}}, {"c", {}}};
  reslist* l = build(ps);
  // The search by name ends at the nameless entry: b before it goes, c behind it stays, and three
  // entries remain.
  remove_pool(&l, "b");
  remove_pool(&l, "c");  // past the nameless pool: stays
  remove_pool(&l, "none");
  int n = 0;
  for (reslist* r = l; r; r = r->next) ++n;
  EXPECT_EQ(n, 3);
  // Removing the first entry changes the head, which is why the function takes the address of l.
  remove_pool(&l, "a");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(attrlist_find(l->attrs, "name"), nullptr);
  reslist_free(l);
}

TEST(Pools, RandomPoolsAgreeWithTheModel) {
  // A fixed seed and a plain modulo give the same cases on each run, so a reported case number can
  // be reproduced.
  std::mt19937 rng(4711);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* atoms[] = {"a", "b", "ab", "ba", "a.", ".b", "^a", "b$", "a*b", "^ab$", "x"};
  const char* words[] = {"a", "b", "ab", "ba", "aab", "bba", "All"};
  // p1 appears twice to make namesakes more likely, and the null entry makes nameless pools.
  const char* names[] = {"p1", "p2", "p3", "p1", "Default", nullptr};
  std::vector<Case> cases;
  for (int k = 0; k < 600; ++k) {
    Case c;
    int np = pick(6);
    for (int j = 0; j < np; ++j) {
      Pool p{names[pick(6)], {}};
      for (int i = 0; i < 4; ++i) {
        // About three selectors in four stay empty; the others get one to three values.
        int nv = pick(4) == 0 ? pick(3) + 1 : 0;
        for (int v = 0; v < nv; ++v) {
          if (v == 0 && pick(8) == 0)
            p.sel[i].push_back("*");
          else if (i == 2 && pick(6) == 0)
            p.sel[i].push_back(pick(2) ? "all" : "ALL");
          else
            p.sel[i].push_back(atoms[pick(11)]);
        }
      }
      c.pools.push_back(p);
    }
    for (int i = 0; i < 4; ++i) {
      // Two times in three there is one wish, otherwise zero to two, so about one list in nine is
      // empty.
      int nv = pick(3) ? 1 : pick(3);
      for (int v = 0; v < nv; ++v) c.wish[i].push_back(words[pick(7)]);
    }
    cases.push_back(c);
  }
  std::vector<std::string> want = model(cases);
  // Must hold before want is indexed by case number below.
  ASSERT_EQ(want.size(), cases.size()) << "the model did not answer";
  int differ = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    std::string got = choose(cases[k]);
    // Counts each difference but prints only the first five, to keep the output short.
    if (got != want[k] && ++differ <= 5) ADD_FAILURE() << "case " << k << ": " << got << " vs " << want[k];
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
