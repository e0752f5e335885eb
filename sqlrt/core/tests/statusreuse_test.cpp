// A thread's status and blocks used again: a clear after any kind of
// statement leaves every item of the diagnostics area empty, whatever the
// statement wrote, and the blocks a thread reaches after a thread or
// process detach are the ones the detach left it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "../../values/tests/child_process.h"
#include "sqlrt/core.h"

namespace {

struct FirstStatement {
  const char* name;
  std::function<void()> run;
  int32_t count;  // items it leaves
  int32_t cap;    // capacity it leaves
};

void errors_with_text(int n) {
  for (int i = 0; i < n; ++i) sq_seterr_text(-201 - i, 0, "stale text");
}

TEST(StatusReuse, AClearAfterAnyStatementLeavesNoItemWithAStateOrText) {
  const FirstStatement cases[] = {
      {"errors with texts", [] { errors_with_text(3); }, 3, 8},
      {"errors up to the last item", [] { errors_with_text(7); }, 7, 8},
      {"errors past one growth", [] { errors_with_text(12); }, 12, 16},
      {"errors past two growths", [] { errors_with_text(20); }, 20, 24},
      {"warnings", [] { for (int k : {1, 3, 4, 5}) sq_diag_warn(k); }, 4, 8},
      // The first warning of a clean statement sits uncounted in item 0.
      {"one uncounted warning", [] { sq_diag_warn(1); }, 0, 8},
      {"server states",
       [] { for (const char* s : {"U0001", "U0002", "U0003"}) sq_diag_server_state(s, 5, "hello"); },
       3, 8},
      {"an error replacing warnings, then errors",
       [] {
         sq_diag_warn(1);
         sq_diag_warn(3);
         _iqseterr(-201);
         errors_with_text(2);
       },
       3, 8},
      // The saved status writes SQLSTATE into the items of the errors.
      {"saved errors", [] { for (int c : {-201, -202, -203}) _iqseterr(c); }, 3, 8},
      {"a storage-level code", [] { sq_seterr_text(-201, -111, "with isam"); }, 2, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A thread of its own: each case starts with a new area.
    std::thread([&] {
      sqlthread_t* st = CheckGlobInit();
      ASSERT_NE(st, nullptr);
      _sqclrca(st);
      c.run();
      ASSERT_EQ(st->st_diag->da_count, c.count);
      ASSERT_EQ(st->st_diagcap, c.cap);
      _sqclrca(st);
      const diag_area_t* d = st->st_diag;
      ASSERT_EQ(d->da_count, 0);
      for (int32_t i = 0; i < st->st_diagcap; ++i) {
        EXPECT_STREQ(d->da_items[i].di_state, "") << "item " << i;
        EXPECT_STREQ(d->da_items[i].di_errm, "") << "item " << i;
      }
      // A clean statement ends with one item of code 0 and no state.
      EXPECT_EQ(sq_diag_record(st), 0);
      ASSERT_EQ(st->st_diag->da_count, 1);
      EXPECT_STREQ(st->st_diag->da_items[0].di_state, "");
      EXPECT_STREQ(st->st_diag->da_items[0].di_errm, "");
      // Errors without texts on every position, past the capacity: no
      // item shows what the first statement left.
      _sqclrca(st);
      for (int i = 0; i < 30; ++i) sq_seterr_text(-300 - i, 0, nullptr);
      ASSERT_EQ(st->st_diag->da_count, 30);
      for (int32_t i = 0; i < 30; ++i) {
        const diag_item_t& it = st->st_diag->da_items[i];
        EXPECT_EQ(it.di_sqlcode, -300 - i);
        EXPECT_STREQ(it.di_state, "") << "item " << i;
        EXPECT_STREQ(it.di_errm, "") << "item " << i;
      }
    }).join();
  }
}

// What a thread finds after a detach: its own blocks are made anew after
// its thread detach; every thread's are made anew after a process detach
// (the thread-local slot itself was deleted), while a thread detach leaves
// the other threads' blocks as they were.
struct Detach {
  const char* name;
  std::function<void()> run;
  bool others_fresh;
};

TEST(StatusReuse, BlocksReachedAfterADetach) {
  const Detach cases[] = {
      {"thread detach", [] { sq_dll_main(nullptr, 3, nullptr); }, false},
      {"process detach and attach",
       [] {
         sq_dll_main(nullptr, 0, nullptr);
         sq_dll_main(nullptr, 1, nullptr);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    childtest::run({}, [&](childtest::Checker& k) {
      using namespace std::chrono_literals;
      std::promise<void> ready, detached;
      std::future<void> detached_f = detached.get_future();
      std::thread other([&] {
        CheckGlobInit();
        _iqseterr(-202);
        gen_set_error(-8);
        ready.set_value();
        if (detached_f.wait_for(10s) != std::future_status::ready) {
          k.expect(false, "the detach did not come within 10 s");
          return;
        }
        int32_t code = c.others_fresh ? 0 : -202;
        k.eq(*fnsqlcode(), code, std::string(c.name) + ": other thread's SQLCODE");
        k.eq(fnsqlca()->sqlcode, code, std::string(c.name) + ": other thread's sqlca");
        k.eq(gen_get_error(), c.others_fresh ? 0 : -8,
             std::string(c.name) + ": other thread's general block");
      });
      k.expect(ready.get_future().wait_for(10s) == std::future_status::ready,
               "the other thread did not start within 10 s");
      k.expect(CheckGlobInit() != nullptr, "block");
      _iqseterr(-201);
      gen_set_error(-7);
      c.run();
      k.eq(*fnsqlcode(), 0, std::string(c.name) + ": SQLCODE");
      k.eq(fnsqlca()->sqlcode, 0, std::string(c.name) + ": sqlca");
      k.eq(std::string(fnsqlstate()), std::string("00000"), std::string(c.name) + ": SQLSTATE");
      k.eq(gen_get_error(), 0, std::string(c.name) + ": general block");
      sqlthread_t* st = CheckGlobInit();
      k.expect(st != nullptr && st->st_sqlca == fnsqlca(), "the accessors show the new block");
      detached.set_value();
      other.join();
    });
  }
}

}  // namespace
