// Runtime core: the C run-time table, per-thread blocks, the status area
// and byte order.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/timeb.h>
#include <unistd.h>
#include <vector>

#include "../../values/tests/child_process.h"
#include "sqlrt/core.h"
#include "sqlrt/decimal.h"

namespace {

// Shared by the four wrappers below and the fixture. They are atomic because the runtime can
// allocate on a thread other than the one running the test.
std::atomic<int> g_mallocs{0}, g_frees{0};
void* counting_malloc(size_t n) {
  ++g_mallocs;
  return std::malloc(n);
}
// Only a call with a null pointer makes a new block, so only that one counts. A block that is
// made, grown and freed gives realloc(null, 100), realloc(p, 200), free(p): one allocation and one
// free, so the two totals can be compared.
void* counting_realloc(void* p, size_t n) {
  if (!p) ++g_mallocs;
  return std::realloc(p, n);
}
void* counting_calloc(size_t n, size_t s) {
  ++g_mallocs;
  return std::calloc(n, s);
}
// Freeing null releases nothing. Counting it would push the frees above the allocations.
void counting_free(void* p) {
  if (p) ++g_frees;
  std::free(p);
}

// Puts the allocation slots back when the test ends.
class SqlrtAllocSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the slots are replaced and the counters zeroed, so what process start allocates
    // stays out of the counts.
    ASSERT_TRUE(sq_proc_init() == 0);  // the process mutexes are the process's, made once
    for (int s : {CEXP_MALLOC, CEXP_REALLOC, CEXP_CALLOC, CEXP_FREE}) saved_[s] = cexp_table.slot[s];
    _dltxcexp(CEXP_MALLOC, reinterpret_cast<cexp_fn>(counting_malloc), 0);
    _dltxcexp(CEXP_REALLOC, reinterpret_cast<cexp_fn>(counting_realloc), 0);
    _dltxcexp(CEXP_CALLOC, reinterpret_cast<cexp_fn>(counting_calloc), 0);
    _dltxcexp(CEXP_FREE, reinterpret_cast<cexp_fn>(counting_free), 0);
    g_mallocs = 0;
    g_frees = 0;
  }
  void TearDown() override {
    for (int s : {CEXP_MALLOC, CEXP_REALLOC, CEXP_CALLOC, CEXP_FREE}) cexp_table.slot[s] = saved_[s];
  }
  // Indexed by slot number. Only the four allocation entries are filled and written back.
  cexp_fn saved_[CEXP_SLOTS] = {};
};

TEST_F(SqlrtAllocSlots, BlocksAndBuffersUseTheReplaceableAllocatorAndAreFreedAtThreadEnd) {
  genthread_t* a = nullptr;
  genthread_t* b = nullptr;
  // The work is done on a thread of its own because the end of that thread is what releases the
  // blocks. After the join, a and b are only compared: the memory they point to is gone.
  std::thread t([&] {
    a = CheckGenInit();
    b = CheckGenInit();
    dec_t d = {1, 1, 1, {5}};
    int32_t dp, sg;
    EXPECT_NE(dececvt(&d, 100, &dp, &sg), nullptr);  // per-thread conversion buffer
    // The request for 100 digits must have grown the buffer that the general block keeps, and its
    // capacity is recorded there.
    EXPECT_GE(a->gt_cvtcap, 100);
  });
  // Thread-exit cleanup has finished once join returns, so the totals read below are final.
  t.join();
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_GE(g_mallocs.load(), 3);  // record, block, buffer
  EXPECT_EQ(g_frees.load(), g_mallocs.load());  // all of it freed when the thread ended
}

TEST(SqlrtBlocks, EachThreadHasItsOwnGeneralBlock) {
  genthread_t* mine = CheckGenInit();
  ASSERT_NE(mine, nullptr);
  genthread_t* other = nullptr;
  std::thread([&] { other = CheckGenInit(); }).join();
  // The other block's thread has ended, but this one is still held, so the two addresses cannot
  // coincide.
  EXPECT_NE(other, mine);
  EXPECT_EQ(gen_set_error(-1213), -1213);
  EXPECT_EQ(gen_get_error(), -1213);
  EXPECT_EQ(fntoerrno(), -1213);
  std::thread([&] { EXPECT_EQ(gen_get_error(), 0); }).join();  // a new block starts clear
  // Clears the code this thread still holds, as its block outlives the test.
  EXPECT_EQ(gen_set_error(0), 0);
  EXPECT_EQ(gen_set_cverror(-202), -202);
  EXPECT_EQ(gen_get_cverror(), -202);
  EXPECT_EQ(mine->gt_flags, 0u);
  EXPECT_EQ(mine->gt_today, 0);
}

TEST(SqlrtCexp, SlotBoundsModesAndDetachHook) {
  cexp_fn before = cexp_table.slot[0];
  // A slot number outside the table is refused with -1 and nothing is stored, which the unchanged
  // slot 0 confirms.
  EXPECT_EQ(_dltxcexp(68, nullptr, 0), -1);
  EXPECT_EQ(_dltxcexp(-1, nullptr, 0), -1);
  EXPECT_EQ(cexp_table.slot[0], before);
  EXPECT_EQ(cexp_errno(), &errno);
  int my_errno = 0;
  cexp_fn saved = cexp_table.slot[CEXP_ERRNO];
  // In mode 1 the slot holds the address of the variable itself, so cexp_errno() returns it as it
  // is. The saved pointer must go back together with mode 0 before my_errno goes out of scope.
  ASSERT_EQ(_dltxcexp(CEXP_ERRNO, reinterpret_cast<cexp_fn>(&my_errno), 1), 0);
  EXPECT_EQ(cexp_errno(), &my_errno);
  ASSERT_EQ(_dltxcexp(CEXP_ERRNO, saved, 0), 0);
  EXPECT_EQ(cexp_errno(), &errno);
  // Static because the hook must convert to a plain function pointer and so cannot capture locals.
  static int calls = 0;
  static void (*got)() = nullptr;
  auto hook = +[](void (*detach)()) {
    ++calls;
    got = detach;
  };
  ASSERT_EQ(_dltxcexp(CEXP_DETACH, reinterpret_cast<cexp_fn>(hook), 0), 0);
  // Installing the hook calls it at once and hands it a function; it does not wait for a detach.
  EXPECT_EQ(calls, 1);
  EXPECT_NE(got, nullptr);
  char buf[32];
  EXPECT_EQ(cexp_sprintf(buf, "%d-%s", 42, "x"), 4);
  EXPECT_STREQ(buf, "42-x");
  EXPECT_EQ(*fndbfltprec(), 16);
}

TEST(SqlrtByteOrder, BigEndianAtAnyAlignment) {
  unsigned char buf[9] = {};
  stlong(0x01020304, buf + 1);
  EXPECT_EQ(buf[1], 1);
  EXPECT_EQ(buf[4], 4);
  EXPECT_EQ(ldlong(buf + 1), 0x01020304);
  // Overwrites bytes 3 to 6 with FF FF FF FE, so the high byte comes first. Loading them again
  // must bring back the sign.
  stlong(-2, buf + 3);
  EXPECT_EQ(buf[3], 0xFF);
  EXPECT_EQ(buf[6], 0xFE);
  EXPECT_EQ(ldlong(buf + 3), -2);
}

TEST(SqlrtStatus, ClearSetAndAccessors) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  _iqseterr(-1213);
  EXPECT_EQ(*fnsqlcode(), -1213);
  EXPECT_EQ(fnsqlca()->sqlcode, -1213);
  EXPECT_STREQ(fnsqlstate(), "QX000");
  EXPECT_EQ(_sqclrca(st), 0);
  EXPECT_EQ(*fnsqlcode(), 0);
  EXPECT_STREQ(fnsqlstate(), "00000");
  // Cleared warning flags are blanks, not zero bytes.
  EXPECT_EQ(fnsqlca()->sqlwarn.sqlwarn0, ' ');
  EXPECT_EQ(fnsqlca()->sqlwarn.sqlwarn7, ' ');
  _iqseterr(100);
  EXPECT_STREQ(fnsqlstate(), "02000");
}

TEST(SqlrtStatus, WarningStatesOfACleanStatement) {
  sqlthread_t* st = CheckGlobInit();
  ASSERT_NE(st, nullptr);
  _sqclrca(st);
  // The state is still 00000 after this, so the next warning can set it.
  EXPECT_EQ(sq_diag_warn(2), 0);  // no state of its own
  EXPECT_STREQ(fnsqlstate(), "00000");
  EXPECT_EQ(sq_diag_warn(1), 0);
  EXPECT_STREQ(fnsqlstate(), "01004");
  EXPECT_EQ(sq_diag_warn(3), 0);  // the first warning stays
  EXPECT_STREQ(fnsqlstate(), "01004");
  _iqseterr(-1213);
  // A recorded error replaces the warning state 01004. The steps after this take the reverse
  // order, where a warning leaves the error's state alone.
  EXPECT_EQ(sq_diag_record(st), 0);
  EXPECT_STREQ(fnsqlstate(), "QX000");
  _sqclrca(st);
  _iqseterr(-1213);
  EXPECT_EQ(sq_diag_warn(1), 0);  // an error's state is kept
  EXPECT_STREQ(fnsqlstate(), "QX000");
}

// The members lie without gaps: 4 + 72 + 8 + 24 + 8 = 116 bytes. Resizing or moving one shifts
// those after it.
TEST(SqlrtStatus, SqlcaLayout) {
  EXPECT_EQ(offsetof(sqlca_t, sqlcode), 0u);
  EXPECT_EQ(offsetof(sqlca_t, sqlerrm), 4u);
  EXPECT_EQ(offsetof(sqlca_t, sqlerrp), 76u);
  EXPECT_EQ(offsetof(sqlca_t, sqlerrd), 84u);
  EXPECT_EQ(offsetof(sqlca_t, sqlwarn), 108u);
  EXPECT_EQ(sizeof(sqlca_t), 116u);
}

TEST(SqlrtStatus, StatementFlagsFromTheEnvironmentPerThread) {
  // The whole value has to match, not just its first character: "1" sets 0x2, but "10" sets
  // nothing.
  struct Case {
    const char *autofree, *deferred;
    unsigned flags;
  } cases[] = {
      {"1", nullptr, 0x2}, {"0", nullptr, 0x4}, {"10", nullptr, 0}, {"yes", nullptr, 0},
      {"", nullptr, 0},    {nullptr, "1", 0x8}, {nullptr, "11", 0},
  };
  for (const auto& c : cases) {
    // Each case runs in a child, as this thread may already have a block set up under other
    // settings.
    childtest::run({{"DLX_AUTOFREE", c.autofree}, {"DLX_DEFERRED_PREPARE", c.deferred}},
                   [&](childtest::Checker& k) {
                     sqlthread_t* st = CheckGlobInit();
                     k.expect(st != nullptr, "SQL block");
                     // The mask 0xE keeps the three bits tested here (0x2, 0x4 and 0x8) and
                     // ignores other flags.
                     if (st) k.eq(static_cast<unsigned>(st->st_stmtflags & 0xE), c.flags, "statement flags");
                   });
  }
}

}  // namespace

#include "fake_transport.h"
#include "sqlrt/trace.h"

namespace {

TEST(SqlrtCexp, StandardStreamsByMode) {
  cexp_fn saved = cexp_table.slot[CEXP_IOB];
  // The mode decides how the slot is read, so it is saved and restored with the pointer.
  int32_t mode = cexp_table.iob_mode;
  EXPECT_EQ(cexp_iob(0), stdin);
  EXPECT_EQ(cexp_iob(1), stdout);
  EXPECT_EQ(cexp_iob(2), stderr);
  EXPECT_EQ(cexp_iob(3), nullptr);
  // Mode 2: a function of the stream number; the library's messages go to
  // stream 2.
  static FILE* err = nullptr;
  err = tmpfile();
  ASSERT_NE(err, nullptr);
  static int asked[3];
  auto by_number = +[](int n) -> FILE* {
    // Only streams 0 to 2 fit this array.
    ++asked[n];
    return n == 2 ? err : n == 1 ? stdout : stdin;
  };
  ASSERT_EQ(_dltxcexp(CEXP_IOB, reinterpret_cast<cexp_fn>(by_number), 2), 0);
  // A value the trace setup rejects, used to make the library write a message through stream 2.
  setenv("SQLIDEBUG", "2", 1);
  sqtrace_init();
  unsetenv("SQLIDEBUG");
  EXPECT_GE(asked[2], 1);
  char line[80] = {};
  // The message left the file position at its end. Going from writing to reading on one stream
  // also needs a repositioning call.
  rewind(err);
  ASSERT_NE(fgets(line, sizeof line, err), nullptr);
  EXPECT_STREQ(line, "Invalid syntax for SQLIDEBUG environment variable.\n");
  fclose(err);
  // Mode 3: records of 24 bytes, the error stream 48 bytes in.
  alignas(8) static char records[72];
  ASSERT_EQ(_dltxcexp(CEXP_IOB, reinterpret_cast<cexp_fn>(records), 3), 0);
  EXPECT_EQ(reinterpret_cast<char*>(cexp_iob(2)), records + 48);
  // Any other mode: the slot is the address of the three streams.
  static FILE* three[3] = {stdin, stdout, stderr};
  ASSERT_EQ(_dltxcexp(CEXP_IOB, reinterpret_cast<cexp_fn>(three), 1), 0);
  EXPECT_EQ(cexp_iob(1), stdout);
  ASSERT_EQ(_dltxcexp(CEXP_IOB, saved, mode), 0);
}

TEST(SqlrtCexp, PlatformFunctionsBehindTheSlots) {
  // _setmode does nothing; _stricmp ignores case; _pipe makes a pipe;
  // _ftime gives the time of day.
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(cexp_table.slot[CEXP_SETMODE])(0, 0x8000), 0);
  EXPECT_EQ(reinterpret_cast<int (*)(const char*, const char*)>(cexp_table.slot[CEXP_STRICMP])("AbC", "aBc"), 0);
  int fds[2];
  ASSERT_EQ(reinterpret_cast<int (*)(int*, unsigned, int)>(cexp_table.slot[CEXP_PIPE])(fds, 512, 0), 0);
  EXPECT_EQ(write(fds[1], "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(fds[0]);
  close(fds[1]);
  // The binary and text modes are plain opens.
  EXPECT_EQ(O_BINARY, 0);
  EXPECT_EQ(O_TEXT, 0);
  int fd = cexp_open("/dev/null", O_RDONLY | O_BINARY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(reinterpret_cast<int (*)(int, int)>(cexp_table.slot[CEXP_SETMODE])(fd, O_TEXT), 0);
  close(fd);
  struct timeb tb{};
  reinterpret_cast<int (*)(struct timeb*)>(cexp_table.slot[CEXP_FTIME])(&tb);
  // The clock may tick between the two readings, hence the tolerance of two seconds.
  EXPECT_LE(std::abs(static_cast<long>(tb.time - time(nullptr))), 2L);
  EXPECT_LT(tb.millitm, 1000);
}

TEST(SqlrtDetach, ProcessDetachEndsTheTransportAndStartsAgainOnTheNextCall) {
  // Detach takes down state of the whole process, so it is done in a child, away from the other
  // tests.
  childtest::run({}, [](childtest::Checker& c) {
    FakeTransport fake;
    c.expect(CheckGlobInit() != nullptr, "block");
    // Leaves an error behind, so that the zero status at the end shows a fresh block.
    _iqseterr(-201);
    // Marks the transport as started, so that detach has something to end.
    sq_set_transport_initialised(1);
    // The second argument is the reason, as in a Windows DllMain: 0 for process detach, 1 for
    // process attach.
    c.eq(sq_dll_main(nullptr, 0, nullptr), 1, "detach");
    c.expect(fake.calls == std::vector<int32_t>{ASF_GLOBTERM}, "global termination sent");
    c.expect(!sq_proc_initialised(), "process start to be made again");
    c.eq(sq_dll_main(nullptr, 0, nullptr), 1, "a second detach");
    c.eq(fake.calls.size(), size_t{1}, "does nothing");
    sq_dll_main(nullptr, 1, nullptr);
    sqlthread_t* st = CheckGlobInit();
    c.expect(st != nullptr, "a new block");
    if (st) c.eq(*st->st_sqlcode, 0, "with a clear status");
  });
}

}  // namespace
