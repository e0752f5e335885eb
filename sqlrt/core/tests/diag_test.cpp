// The diagnostics area and the status setters: items recorded through a
// statement, warnings, server states, the saved first error, GET
// DIAGNOSTICS; a thread's first call and the once-per-process start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "../../values/tests/child_process.h"
#include "sqlrt/core.h"
#include "sqlrt/oslayer.h"

namespace {

class Diag : public ::testing::Test {
 protected:
  sqlthread_t* st = nullptr;
  void SetUp() override {
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    _sqclrca(st);
  }
  diag_area_t* d() { return st->st_diag; }
  const diag_item_t& item(int i) { return d()->da_items[i]; }
  int32_t count() { return d()->da_count; }
};

TEST(FirstCall, AThreadsFirstCallSetsUpItsBlocks) {
  std::thread([] {
    sqlthread_t* st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(CheckGlobInit(), st);
    EXPECT_EQ(st->st_ansiwarn_first, 1);
    EXPECT_EQ(st->st_xferfd, -1);
    EXPECT_EQ(st->st_curconn, nullptr);
    ASSERT_NE(st->st_sqlca, nullptr);
    EXPECT_EQ(*st->st_sqlcode, 0);
    EXPECT_STREQ(st->st_sqlstate, "00000");
    EXPECT_EQ(st->st_sqlca->sqlwarn.sqlwarn0, ' ');
    ASSERT_NE(st->st_diag, nullptr);  // made by the first clear
    EXPECT_EQ(st->st_diagcap, 8);
    EXPECT_EQ(st->st_diag->da_count, 0);
    EXPECT_EQ(fnsqlca(), st->st_sqlca);
    EXPECT_NE(CheckGenInit(), nullptr);
    EXPECT_NE(CheckOsInit(), nullptr);
    for (int32_t m = 0; m < SQ_MX_COUNT; ++m) EXPECT_NE(sq_process_mutex(m), nullptr) << m;
    EXPECT_EQ(sq_process_mutex(SQ_MX_COUNT), nullptr);
  }).join();
}

TEST(FirstCall, AFailedProcessStartKeepsFailingAndLeavesTheFallbackStatus) {
  childtest::run({}, [](childtest::Checker& c) {
    // Nothing can be allocated: the process mutexes cannot be made.
    _dltxcexp(CEXP_MALLOC, reinterpret_cast<cexp_fn>(+[](size_t) -> void* { return nullptr; }), 0);
    c.eq(sq_proc_init(), -1, "first attempt");
    c.eq(sq_proc_init(), -1, "later attempts");
    c.expect(CheckGlobInit() == nullptr, "no SQL block");
    c.expect(CheckGenInit() == nullptr, "no general block");
    c.eq(*fnsqlcode(), -406, "fallback code");
    c.eq(fnsqlca()->sqlcode, -406, "fallback sqlca");
    c.eq(std::string(fnsqlstate()), std::string("S1001"), "fallback state");
    c.eq(gen_get_error(), -406, "general error without a block");
    c.eq(fntoerrno(), 0, "fntoerrno without a block");
  });
}

TEST(FirstCall, ThreadEndAfterTheHostsFreeIsGoneCallsNothingOfTheHost) {
  childtest::run({}, [](childtest::Checker& c) {
    c.expect(CheckGlobInit() != nullptr, "block");
    // The free slot points into memory that no loaded module holds.
    char* not_code = static_cast<char*>(std::malloc(16));
    cexp_table.slot[CEXP_FREE] = reinterpret_cast<cexp_fn>(not_code);
    c.eq(sq_dll_main(nullptr, 3, nullptr), 1, "thread detach");
    c.expect(cexp_table.slot[CEXP_FREE] != reinterpret_cast<cexp_fn>(not_code), "slot replaced");
    c.eq(sq_dll_main(nullptr, 2, nullptr), 1, "thread attach does nothing");
  });
}

TEST(FirstCall, ThreadsStartTogetherEachWithItsOwnStatus) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &bad] {
      for (int k = 0; k < 50; ++k) {
        sqlthread_t* st = CheckGlobInit();
        if (!st) {
          ++bad;
          return;
        }
        _sqclrca(st);
        _iqseterr(-1000 - i);
        sq_diag_warn(1);
        if (*fnsqlcode() != -1000 - i || st->st_diag->da_count != 2) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Diag, CleanStatementEndsWithOneItemOfCodeZero) {
  sq_set_names("srv1", "conn1", st);
  EXPECT_EQ(sq_diag_record(st), 0);
  EXPECT_STREQ(fnsqlstate(), "00000");
  ASSERT_EQ(count(), 1);
  EXPECT_EQ(item(0).di_sqlcode, 0);
  EXPECT_STREQ(item(0).di_state, "");
  EXPECT_STREQ(item(0).di_server, "srv1");
  EXPECT_STREQ(item(0).di_conn, "conn1");
  sq_set_names(nullptr, nullptr, st);
}

TEST_F(Diag, WarningsOnceEachThenAnErrorReplacesThem) {
  EXPECT_EQ(sq_diag_warn(1), 0);
  EXPECT_EQ(sq_diag_warn(1), 0);  // the same state adds nothing
  EXPECT_STREQ(fnsqlstate(), "01004");
  EXPECT_EQ(sq_diag_warn(3), 0);
  EXPECT_EQ(count(), 2);
  EXPECT_STREQ(item(0).di_state, "01004");
  EXPECT_STREQ(item(1).di_state, "01I09");
  EXPECT_EQ(sq_diag_warn(2), 0);  // a kind without a state
  EXPECT_EQ(count(), 2);
  // An error through the text setter (no saved status) replaces both.
  sq_seterr_text(-1213, 0, "abc");
  ASSERT_EQ(count(), 1);
  EXPECT_EQ(item(0).di_sqlcode, -1213);
  EXPECT_STREQ(item(0).di_state, "00000");
  EXPECT_STREQ(item(0).di_errm, "abc");
  EXPECT_STREQ(fnsqlca()->sqlerrm, "abc");
}

TEST_F(Diag, FirstWarningOfACleanStatementIsCountedAtItsEnd) {
  EXPECT_EQ(sq_diag_warn_state("01I07", st), 0);
  EXPECT_EQ(count(), 0);
  EXPECT_STREQ(item(0).di_state, "01I07");
  EXPECT_EQ(sq_diag_record(st), 0);
  EXPECT_EQ(count(), 1);
  EXPECT_STREQ(fnsqlstate(), "01I07");
}

TEST_F(Diag, WarningFlagWordByStatementMark) {
  EXPECT_EQ(sq_diag_warnflags(0x01 | 0x04 | 0x40, st), 0);
  EXPECT_STREQ(item(0).di_state, "01006");
  EXPECT_STREQ(item(1).di_state, "01007");
  EXPECT_EQ(count(), 2);
  _sqclrca(st);
  sq_mark_dbstmt(st);
  EXPECT_EQ(sq_diag_warnflags(0x01 | 0x20, st), 0);
  EXPECT_STREQ(item(0).di_state, "01I01");
  EXPECT_STREQ(item(1).di_state, "01I10");
  _sqclrca(st);  // clears the marks
  EXPECT_EQ(st->st_stmtflags & ST_DBSTMT, 0);
  sq_mark_connstmt(st);
  EXPECT_EQ(sq_diag_warnflags(0x02, st), 0);
  EXPECT_STREQ(item(0).di_state, "01I03");
  _sqclrca(st);
  EXPECT_EQ(st->st_connstmt, 0);
}

TEST_F(Diag, TwoErrorsKeepTheFirstInTheSavedStatus) {
  _iqseterr(-201);
  EXPECT_EQ(st->st_errsaved, 1);
  EXPECT_EQ(st->st_savedca.sqlcode, -201);
  _iqseterr(-206);
  EXPECT_EQ(*fnsqlcode(), -206);
  EXPECT_EQ(st->st_savedca.sqlcode, -201);
  EXPECT_EQ(count(), 2);
  _sqclrca(st);
  EXPECT_EQ(st->st_errsaved, 0);
  _sqseterr(-1);  // number - 400
  EXPECT_EQ(*fnsqlcode(), -401);
}

TEST_F(Diag, StorageLevelCodeIsAnExceptionOfItsOwn) {
  sq_seterr_text(-25582, 104, nullptr);
  ASSERT_EQ(count(), 2);
  EXPECT_EQ(item(0).di_sqlcode, -25582);
  EXPECT_EQ(item(1).di_sqlcode, 104);
  EXPECT_EQ(*fnsqlcode(), -25582);
  // 16-bit, sign-extended.
  _sqclrca(st);
  sq_seterr_text(-100, 0x1FFFF, nullptr);
  EXPECT_EQ(fnsqlca()->sqlerrd[1], -1);
}

TEST_F(Diag, UserExceptionTakesTheServersStateAndMessage) {
  sq_seterr_text(-937, 0, nullptr);
  std::memcpy(st->st_sqlstate, "*****", 6);  // as a map without -937 derives
  const char msg[] = "raised by the procedure";
  EXPECT_EQ(sq_diag_server_state("U0123", sizeof msg - 1, msg), 0);
  ASSERT_EQ(count(), 1);
  EXPECT_STREQ(item(0).di_state, "U0123");
  EXPECT_EQ(item(0).di_msglen, static_cast<int32_t>(sizeof msg - 1));
  EXPECT_STREQ(item(0).di_msg, msg);
  EXPECT_STREQ(fnsqlstate(), "U0123");
  // Another state adds an item of code 0.
  EXPECT_EQ(sq_diag_server_state("U0456", 0, nullptr), 0);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(item(1).di_sqlcode, 0);
}

TEST_F(Diag, AreaGrowsBeyondEightItems) {
  for (int i = 0; i < 20; ++i) {
    _iqseterr(-1000 - i);
    ASSERT_EQ(item(count() - 1).di_sqlcode, -1000 - i);
  }
  EXPECT_EQ(count(), 20);
  EXPECT_EQ(st->st_diagcap, 24);
  EXPECT_EQ(item(0).di_sqlcode, -1000);
}

TEST_F(Diag, GetDiagnosticsStatementItemsAndRanges) {
  _iqseterr(-206);
  st->st_sqlca->sqlerrd[2] = 7;
  int32_t n = 0, rows = 0;
  char more[2] = {};
  diag_request_t req[4] = {};
  req[0] = {&n, 1, 102, 4, {}};
  req[1] = {more, 2, 109, 2, {}};
  req[2] = {&rows, 8, 102, 4, {}};
  EXPECT_EQ(sqli_diag_get(nullptr, req, -1), -206);
  EXPECT_EQ(n, 1);
  EXPECT_STREQ(more, "N");
  EXPECT_EQ(rows, 7);
  diag_request_t bad[2] = {};
  bad[0] = {&n, 5, 102, 4, {}};
  EXPECT_EQ(sqli_diag_get(nullptr, bad, -1), -1);
  EXPECT_EQ(*fnsqlcode(), -489);
  EXPECT_STREQ(fnsqlstate(), "QX000");
  int32_t code = 0;
  diag_request_t one[2] = {};
  one[0] = {&code, 11, 102, 4, {}};
  EXPECT_EQ(sqli_diag_get(nullptr, one, 0), -1);
}

TEST_F(Diag, ClearWithARequestInProgressSetsMinus439) {
  st->st_inrequest = 1;
  EXPECT_EQ(_sqclrca(st), -439);
  st->st_inrequest = 0;
  EXPECT_EQ(st->st_errsaved, 0);
  EXPECT_EQ(_sqclrca(st), 0);
}

}  // namespace
