// The diagnostics area and the status setters: items recorded through a
// statement, warnings, server states, the saved first error, GET
// DIAGNOSTICS; a thread's first call and the once-per-process start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "../../values/tests/child_process.h"
#include "sqlrt/core.h"
#include "sqlrt/oslayer.h"

namespace {

// Fixture over the calling thread's own status block. That block outlives a test, so SetUp clears
// it each time, and a test that sets something a clear may not undo resets it itself.
class Diag : public ::testing::Test {
 protected:
  sqlthread_t* st = nullptr;
  void SetUp() override {
    st = CheckGlobInit();
    ASSERT_NE(st, nullptr);
    _sqclrca(st);
  }
  // Fetched from the block at each call, so no test keeps an area pointer across a call that makes
  // the area grow.
  diag_area_t* d() { return st->st_diag; }
  // The index is not held against da_count: some tests read item 0 while the count is still 0.
  const diag_item_t& item(int i) { return d()->da_items[i]; }
  int32_t count() { return d()->da_count; }
};

// A new thread is used because the main thread may already have its block. The ASSERT lines leave
// only the lambda, not the test.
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
    // Valid mutex numbers run from 0 to SQ_MX_COUNT - 1; the count itself must give null.
    for (int32_t m = 0; m < SQ_MX_COUNT; ++m) EXPECT_NE(sq_process_mutex(m), nullptr) << m;
    EXPECT_EQ(sq_process_mutex(SQ_MX_COUNT), nullptr);
  }).join();
}

TEST(FirstCall, AFailedProcessStartKeepsFailingAndLeavesTheFallbackStatus) {
  // The replaced allocator and the failed start concern the whole process, so this runs in a child
  // and leaves the other tests alone.
  childtest::run({}, [](childtest::Checker& c) {
    // Nothing can be allocated: the process mutexes cannot be made.
    _dltxcexp(CEXP_MALLOC, reinterpret_cast<cexp_fn>(+[](size_t) -> void* { return nullptr; }), 0);
    c.eq(sq_proc_init(), -1, "first attempt");
    c.eq(sq_proc_init(), -1, "later attempts");
    c.expect(CheckGlobInit() == nullptr, "no SQL block");
    c.expect(CheckGenInit() == nullptr, "no general block");
    // Without a block the status functions still return pointers that can be read, here to a
    // fallback status holding -406.
    c.eq(*fnsqlcode(), -406, "fallback code");
    c.eq(fnsqlca()->sqlcode, -406, "fallback sqlca");
    c.eq(std::string(fnsqlstate()), std::string("S1001"), "fallback state");
    c.eq(gen_get_error(), -406, "general error without a block");
    c.eq(fntoerrno(), 0, "fntoerrno without a block");
  });
}

TEST(FirstCall, ThreadEndAfterTheHostsFreeIsGoneCallsNothingOfTheHost) {
  childtest::run({}, [](childtest::Checker& c) {
    // The block has to exist before the detach below, so that the thread has something to give
    // back.
    c.expect(CheckGlobInit() != nullptr, "block");
    // The free slot points into memory that no loaded module holds.
    char* not_code = static_cast<char*>(std::malloc(16));
    cexp_table.slot[CEXP_FREE] = reinterpret_cast<cexp_fn>(not_code);
    c.eq(sq_dll_main(nullptr, 3, nullptr), 1, "thread detach");
    // Only the change of the slot is checked, not what it now holds. A call through the old value
    // would have jumped into heap data.
    c.expect(cexp_table.slot[CEXP_FREE] != reinterpret_cast<cexp_fn>(not_code), "slot replaced");
    c.eq(sq_dll_main(nullptr, 2, nullptr), 1, "thread attach does nothing");
  });
}

// Each thread sets a code of its own, thread 3 for instance -1003, so a status shared between
// threads would show up as a foreign code or a wrong item count. Failures are added up in an
// atomic and checked once, after the joins.
TEST(FirstCall, ThreadsStartTogetherEachWithItsOwnStatus) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it; the counter can be a
    // reference because all threads are joined before it goes away.
    threads.emplace_back([i, &bad] {
      for (int k = 0; k < 50; ++k) {
        sqlthread_t* st = CheckGlobInit();
        if (!st) {
          ++bad;
          return;
        }
        _sqclrca(st);
        // The error comes first and the warning is added behind it, so the code stays the error's
        // and the area holds two items.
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
  // The closing call is what makes the item. Its state stays empty although the statement's own
  // SQLSTATE reads 00000.
  EXPECT_EQ(sq_diag_record(st), 0);
  EXPECT_STREQ(fnsqlstate(), "00000");
  ASSERT_EQ(count(), 1);
  EXPECT_EQ(item(0).di_sqlcode, 0);
  EXPECT_STREQ(item(0).di_state, "");
  EXPECT_STREQ(item(0).di_server, "srv1");
  EXPECT_STREQ(item(0).di_conn, "conn1");
  // The names are taken back because the thread's block is used again by later tests.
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

// The first warning is written into slot 0 without raising the count; sq_diag_record then counts
// it and keeps its state instead of making a clean item.
TEST_F(Diag, FirstWarningOfACleanStatementIsCountedAtItsEnd) {
  EXPECT_EQ(sq_diag_warn_state("01I07", st), 0);
  EXPECT_EQ(count(), 0);
  EXPECT_STREQ(item(0).di_state, "01I07");
  EXPECT_EQ(sq_diag_record(st), 0);
  EXPECT_EQ(count(), 1);
  EXPECT_STREQ(fnsqlstate(), "01I07");
}

// The statement's mark decides which states the flag bits turn into. Bits and items need not match
// one to one: three bits give two items here.
TEST_F(Diag, WarningFlagWordByStatementMark) {
  EXPECT_EQ(sq_diag_warnflags(0x01 | 0x04 | 0x40, st), 0);
  EXPECT_STREQ(item(0).di_state, "01006");
  EXPECT_STREQ(item(1).di_state, "01007");
  EXPECT_EQ(count(), 2);
  _sqclrca(st);
  // The mark must follow the clear, which would wipe it, and precede sq_diag_warnflags, which
  // depends on it.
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
  // The second error becomes the current code and adds an item, but the saved status keeps -201
  // until the next clear drops the saved mark.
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
  // The second argument is the storage-level code; being nonzero, it gets an item behind the main
  // one while SQLCODE stays -25582.
  sq_seterr_text(-25582, 104, nullptr);
  ASSERT_EQ(count(), 2);
  EXPECT_EQ(item(0).di_sqlcode, -25582);
  EXPECT_EQ(item(1).di_sqlcode, 104);
  EXPECT_EQ(*fnsqlcode(), -25582);
  // 16-bit, sign-extended.
  _sqclrca(st);
  // The low 16 bits of 0x1FFFF are 0xFFFF, which read as a signed value is -1.
  sq_seterr_text(-100, 0x1FFFF, nullptr);
  EXPECT_EQ(fnsqlca()->sqlerrd[1], -1);
}

TEST_F(Diag, UserExceptionTakesTheServersStateAndMessage) {
  sq_seterr_text(-937, 0, nullptr);
  // Six bytes take the terminator along with the five stars.
  std::memcpy(st->st_sqlstate, "*****", 6);  // as a map without -937 derives
  const char msg[] = "raised by the procedure";
  // The length leaves out the terminator. The state and message go into the item that -937 already
  // made, so the count stays 1.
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
  // Twenty items need a third step of eight: 8, 16, 24. Doubling would have ended at 32.
  EXPECT_EQ(st->st_diagcap, 24);
  EXPECT_EQ(item(0).di_sqlcode, -1000);
}

// A request names the target, the item number, the type code and the length, and a zeroed element
// ends the array. The last argument is -1 for statement items, otherwise the exception's number
// counted from 1. On success the call returns the current SQLCODE, hence -206 and not 0.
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
  // Item 5 belongs to an exception, so asking for it with -1 is refused and the refusal becomes
  // the current status.
  bad[0] = {&n, 5, 102, 4, {}};
  EXPECT_EQ(sqli_diag_get(nullptr, bad, -1), -1);
  EXPECT_EQ(*fnsqlcode(), -489);
  EXPECT_STREQ(fnsqlstate(), "QX000");
  int32_t code = 0;
  diag_request_t one[2] = {};
  // Item 11 is a proper exception item, but exception 0 does not exist.
  one[0] = {&code, 11, 102, 4, {}};
  EXPECT_EQ(sqli_diag_get(nullptr, one, 0), -1);
}

TEST_F(Diag, ClearWithARequestInProgressSetsMinus439) {
  st->st_inrequest = 1;
  EXPECT_EQ(_sqclrca(st), -439);
  // Reset by hand, since the refused clear leaves the flag set and the next clear would fail too.
  st->st_inrequest = 0;
  EXPECT_EQ(st->st_errsaved, 0);
  EXPECT_EQ(_sqclrca(st), 0);
}

}  // namespace

#include <fstream>

namespace {

// Appends the value most significant byte first, whatever the host's byte order: -206 becomes FF
// FF FF 32.
void be32(std::string& s, int32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>(v >> sh));
}

// Test message source by number. It copies at most size bytes without a terminator and reports the
// length through len; for an unknown number it returns -1 and leaves both untouched. The texts end
// in a newline so that its removal can be seen.
int32_t lookup_text(int32_t number, char* buf, int32_t size, int32_t* len) {
  std::string t = number == 36201 ? "Syntax error or access rule violation.\n"
                : number == 36004 ? "String data, right truncation.\n"
                : number == -999 ? "An unknown failure.\n"
                                 : "";
  if (t.empty()) return -1;
  int32_t n = static_cast<int32_t>(t.size()) < size ? static_cast<int32_t>(t.size()) : size;
  std::memcpy(buf, t.data(), static_cast<size_t>(n));
  *len = n;
  return 0;
}

// Returns a copy from cexp_malloc that the caller then owns, or null for an unknown number. The
// bare placeholder of -100 makes the result the inserted text alone.
char* copy_text(int32_t number) {
  const char* t = number == -206 ? "The specified table (%s) is not in the database.\n"
                : number == -100 ? "%s"
                                 : nullptr;
  if (!t) return nullptr;
  char* p = static_cast<char*>(cexp_malloc(std::strlen(t) + 1));
  std::strcpy(p, t);
  return p;
}

class DiagText : public Diag {
 protected:
  std::string dir;
  // The map file and DALTRIXDIR must be in place before the cached map is dropped, so that the
  // next lookup reads this file.
  void SetUp() override {
    char tmpl[] = "/tmp/sqdiagXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    std::string map = "dtox00";
    struct {
      int32_t code, msgno;
      const char* state;
    } recs[] = {{0, 0, "00000"}, {-100, 0, "IX000"}, {-201, 36201, "42000"}, {-206, 0, "42S02"}};
    // The record count must agree with recs. Each record takes 13 bytes: two 4-byte numbers and
    // five state characters without a terminator.
    be32(map, 4);
    for (const auto& r : recs) {
      be32(map, r.code);
      be32(map, r.msgno);
      map.append(r.state, 5);
    }
    ASSERT_EQ(std::system(("mkdir -p " + dir + "/msg").c_str()), 0);
    std::ofstream(dir + "/msg/cdtoxmsg.pam", std::ios::binary) << map;
    setenv("DALTRIXDIR", dir.c_str(), 1);
    sqlstate_map_free();
    sq_set_msg_hooks(lookup_text, copy_text);
    Diag::SetUp();
  }
  // Hooks, environment and cached map are shared by the whole process, so each is put back before
  // the directory goes.
  void TearDown() override {
    sq_set_msg_hooks(nullptr, nullptr);
    unsetenv("DALTRIXDIR");
    sqlstate_map_free();
    ASSERT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
  }
  struct Got {
    char state[6], cls[21], sub[21], text[400];
    int32_t len, code;
  };
  // Asks for six items of one exception; the seventh, zeroed request ends the list. The text sizes
  // match the arrays of Got, terminator included.
  Got get(int32_t number) {
    Got g{};
    diag_request_t r[7] = {};
    r[0] = {g.state, 3, 109, 6, {}};
    r[1] = {g.cls, 4, 109, 21, {}};
    r[2] = {g.sub, 5, 109, 21, {}};
    r[3] = {g.text, 6, 109, 400, {}};
    r[4] = {&g.len, 7, 102, 4, {}};
    r[5] = {&g.code, 11, 102, 4, {}};
    EXPECT_EQ(sqli_diag_get(nullptr, r, number), *fnsqlcode());
    return g;
  }
};

TEST_F(DiagText, MessageTextsByCase) {
  // A standard state: its message number's text, without the newline.
  _iqseterr(-201);
  // The map leads from -201 to message 36201, whose text has 39 bytes with its newline and 38
  // without.
  Got g = get(1);
  EXPECT_STREQ(g.state, "42000");
  EXPECT_STREQ(g.cls, "ISO 9075");
  EXPECT_STREQ(g.sub, "ISO 9075");
  EXPECT_STREQ(g.text, "Syntax error or access rule violation.");
  EXPECT_EQ(g.len, 38);
  EXPECT_EQ(g.code, -201);
  // The database's own state with a status message: the code's text with
  // its placeholder filled.
  _sqclrca(st);
  sq_seterr_text(-206, 0, "tabx");
  g = get(1);
  EXPECT_STREQ(g.state, "42S02");
  EXPECT_STREQ(g.cls, "QX");
  EXPECT_STREQ(g.sub, "QX000");
  EXPECT_STREQ(g.text, "The specified table (tabx) is not in the database.");
  // Without a status message: the code's own text; unknown code QX000.
  _sqclrca(st);
  _iqseterr(-999);
  g = get(1);
  EXPECT_STREQ(g.state, "QX000");
  EXPECT_STREQ(g.text, "An unknown failure.");
  // A warning item: the warning's message number.
  _sqclrca(st);
  sq_diag_warn(1);
  // Counts the warning, so that exception 1 exists for the request below.
  sq_diag_record(st);
  g = get(1);
  EXPECT_STREQ(g.state, "01004");
  EXPECT_STREQ(g.cls, "ISO 9075");
  EXPECT_STREQ(g.text, "String data, right truncation.");
  EXPECT_EQ(g.code, 0);
  // A user exception: the server's state and message.
  _sqclrca(st);
  _iqseterr(-937);
  EXPECT_STREQ(fnsqlstate(), "*****");  // -937 is not in the map
  EXPECT_EQ(sq_diag_server_state("U0001", 5, "boom!"), 0);
  EXPECT_STREQ(fnsqlstate(), "U0001");
  g = get(1);
  EXPECT_STREQ(g.state, "U0001");
  EXPECT_STREQ(g.cls, "U0001");
  EXPECT_STREQ(g.text, "boom!");
  EXPECT_EQ(g.len, 5);
}

TEST_F(DiagText, PlaceholderTextIsBoundedTo360Bytes) {
  std::string longmsg(300, 'm');
  char out[400];
  // Here the text still fits: 21 characters, the 300 inserted ones and 25 more make 346.
  sq_diag_msgtext(-206, out, longmsg.c_str());
  EXPECT_LT(std::strlen(out), 360u);
  EXPECT_EQ(std::string(out).rfind("The specified table (", 0), 0u);
  // With 500 characters the limit bites: 360 bytes including the terminator leave 359.
  sq_diag_msgtext(-100, out, std::string(500, 'x').c_str());
  EXPECT_EQ(std::strlen(out), 359u);
  // The buffer still holds the previous text, so an empty result shows that it is cleared even
  // when no text is found.
  sq_diag_msgtext(-555, out, "x");  // no text at all
  EXPECT_STREQ(out, "");
}

}  // namespace
