// Ids and thread records made by several threads at once (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qev/qev.h"

namespace {

TEST(QevThreads, IdsFromThreadsNeverRepeat) {
  std::vector<std::vector<resid>> got(4);
  std::vector<std::thread> ts;
  // Each thread fills only its own vector, and got is not resized while they run.
  for (auto& g : got)
    ts.emplace_back([&g] {
      for (int i = 0; i < 2000; ++i) {
        resid r{};
        resid_set(&r);
        g.push_back(r);
      }
    });
  for (auto& t : ts) t.join();
  residlist* all = nullptr;
  size_t n = 0;
  for (auto& g : got)
    for (auto& r : g) {
      // Merging happens after the joins, on one thread. The test counts on residlist_add not
      // listing an id twice: a repeat among the 8000 would leave listed below n.
      residlist_add(&all, r.id, r.seq);
      ++n;
    }
  size_t listed = 0;
  for (residlist* p = all; p != nullptr; p = p->next) ++listed;
  EXPECT_EQ(listed, n);
  residlist_free(all);
}

TEST(QevThreads, EachThreadHasItsRecordAndTextBuffer) {
  std::vector<std::thread> ts;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([i, &ok] {
      resid r{};
      r.id[0] = static_cast<unsigned char>(i + 1);
      r.seq = static_cast<uint32_t>(i);
      for (int k = 0; k < 200; ++k) {
        // Thread 2, for example, expects "3(2)"; text from another thread's buffer would differ.
        // An early return leaves its ok entry 0.
        std::string want = std::to_string(i + 1) + "(" + std::to_string(i) + ")";
        if (want != resid_string(&r)) return;
        if (std::string(val_str("a,b", 0)) != "\"a,b\"") return;
      }
      ok[static_cast<size_t>(i)] = 1;
    });
  for (auto& t : ts) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
