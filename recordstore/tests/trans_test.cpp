// Deferred-update transactions: states, add and remove lists applied at
// close, abort, suspend and resume, the table's limits, kesp_final, and
// applies killed at any page write and finished at the next open.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include "btree.h"
#include "kesp_testutil.h"
#include "ntshim/testwait.h"

using namespace kesp;
using namespace kesp_test;

namespace {

struct Rec {
  int32_t k;
  char name[8];
  int32_t serial;
};

// A child's wait status; -1 (and a failure naming it) when it did not end
// within the seconds given, after which it is killed.
int wait_child(pid_t pid, double seconds, const char* what) {
  std::optional<int> st = ntshim::test::wait_child(pid, what, static_cast<int>(seconds * 1000));
  return st ? *st : -1;
}

class TransTest : public StoreTest {
 protected:
  int32_t create() {
    vol_ = mounted();
    kesp_key keys[2] = {{0, 4, 1}, {4, 8, 7}};
    int32_t ofn = -1;
    EXPECT_GE(kesp_createfile(&ofn, vol_, "media", 1, 2, keys), 0);
    return ofn;
  }
  static Rec rec(int32_t k, int32_t serial) {
    Rec r{};
    r.k = k;
    snprintf(r.name, sizeof r.name, "n%05d", serial % 100000);
    r.serial = serial;
    return r;
  }
  // State word of the volume's transaction file (-1: none).
  int32_t state_word() {
    kesp_vol* v = vol_get(vol_);
    for (int32_t i = 0; i <= v->hdr->filehwm; ++i)
      if (v->hdr->entries[i].kind == 3) return v->hdr->entries[i].userword;
    return -1;
  }
  // Records found through the index of slot (equality on each key).
  int32_t count_by_index(int32_t ofn, int32_t slot) {
    int32_t idx;
    EXPECT_EQ(index_open(ofn, slot, &idx), 0);
    Cursor c;
    RID r;
    int32_t n = 0;
    for (int32_t rc = cur_first(idx, {}, &c, &r); rc == 0; rc = cur_next(idx, {}, &c, &r)) ++n;
    kesp_file_close(idx);
    return n;
  }
  int32_t vol_ = -1;
};

TEST_F(TransTest, AddTransactionReachesIndexesAtClose) {
  int32_t ofn = create();
  int32_t tid = kesp_opentrans(ofn, 1);
  ASSERT_GE(tid, 0);
  EXPECT_EQ(state_word(), 17);
  for (int32_t i = 0; i < 1000; ++i) {
    Rec r = rec(i + 1, i);
    ASSERT_EQ(kesp_addtrans(tid, &r, sizeof r), 0);
  }
  // Scans see the records, the indexes do not yet.
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(vol_, "media", &st), 0);
  EXPECT_EQ(st.records, 1000);
  EXPECT_EQ(count_by_index(ofn, 0), 0);
  EXPECT_EQ(kesp_completetrans(tid, nullptr), 0);
  EXPECT_EQ(state_word(), 18);
  EXPECT_EQ(kesp_closetrans(tid), 0);
  EXPECT_EQ(state_word(), -1);  // the transaction file is gone
  EXPECT_EQ(count_by_index(ofn, 0), 1000);
  EXPECT_EQ(count_by_index(ofn, 1), 1000);
  // A closed slot: 0 for close and abort, -527 for add.
  EXPECT_EQ(kesp_closetrans(tid), 0);
  EXPECT_EQ(kesp_aborttrans(tid), 0);
  Rec r = rec(1, 1);
  EXPECT_EQ(kesp_addtrans(tid, &r, sizeof r), -527);
  EXPECT_EQ(kesp_addtrans(1024, &r, sizeof r), -527);
  EXPECT_EQ(kesp_closetrans(-1), -527);
  char* name = reinterpret_cast<char*>(1);
  EXPECT_EQ(kesp_suspendtrans(5000, &name), 0);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean --indexes"), 0);
}

TEST_F(TransTest, RemoveTransactionListsTwiceRemovesOnce) {
  int32_t ofn = create();
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  for (int32_t i = 0; i < 50; ++i) {
    Rec r = rec(i + 1, i);
    ASSERT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
  }
  int32_t tid = kesp_opentrans(ofn, 0);
  EXPECT_EQ(state_word(), 1);
  ASSERT_EQ(kesp_firstrec(s), 0);
  ASSERT_EQ(kesp_nextrec(s), 0);
  ASSERT_EQ(kesp_rmtrans(tid, s), 0);
  ASSERT_EQ(kesp_rmtrans(tid, s), 0);  // the same record twice
  ASSERT_EQ(kesp_nextrec(s), 0);
  ASSERT_EQ(kesp_rmtrans(tid, s), 0);
  EXPECT_EQ(kesp_rmtrans(tid, 77), -505);
  Rec x = rec(1, 1);
  EXPECT_EQ(kesp_addtrans(tid, &x, sizeof x), -527);
  EXPECT_EQ(count_by_index(ofn, 0), 50);
  ASSERT_EQ(kesp_closetrans(tid), 0);
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(vol_, "media", &st), 0);
  EXPECT_EQ(st.records, 48);
  EXPECT_EQ(count_by_index(ofn, 0), 48);
  EXPECT_EQ(count_by_index(ofn, 1), 48);
  EXPECT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean --indexes"), 0);
}

TEST_F(TransTest, AbortSuspendAndResume) {
  int32_t ofn = create();
  int32_t tid = kesp_opentrans(ofn, 1);
  for (int32_t i = 0; i < 20; ++i) {
    Rec r = rec(i + 1, i);
    ASSERT_EQ(kesp_addtrans(tid, &r, sizeof r), 0);
  }
  char* name = nullptr;
  ASSERT_EQ(kesp_suspendtrans(tid, &name), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "media_x0");
  int32_t t2 = kesp_resumetrans(ofn, 1, &name);
  ASSERT_GE(t2, 0);
  EXPECT_EQ(name, nullptr);
  for (int32_t i = 20; i < 30; ++i) {
    Rec r = rec(i + 1, i);
    ASSERT_EQ(kesp_addtrans(t2, &r, sizeof r), 0);
  }
  EXPECT_EQ(state_word(), 17);
  ASSERT_EQ(kesp_aborttrans(t2), 0);
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(vol_, "media", &st), 0);
  EXPECT_EQ(st.records, 0);
  // A resume that fails clears the name too.
  char* bad = strdup("media_x9");
  EXPECT_LT(kesp_resumetrans(ofn, 1, &bad), 0);
  EXPECT_EQ(bad, nullptr);
  // Complete with a name buffer gives up the slot; resumed, it closes.
  tid = kesp_opentrans(ofn, 1);
  Rec r = rec(5, 5);
  ASSERT_EQ(kesp_addtrans(tid, &r, sizeof r), 0);
  char buf[40];
  ASSERT_EQ(kesp_completetrans(tid, buf), 0);
  EXPECT_EQ(state_word(), 18);
  char* n2 = strdup(buf);
  t2 = kesp_resumetrans(ofn, 1, &n2);
  ASSERT_GE(t2, 0);
  ASSERT_EQ(kesp_closetrans(t2), 0);
  EXPECT_EQ(count_by_index(ofn, 0), 1);
  EXPECT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean --indexes"), 0);
}

TEST_F(TransTest, FinalAbortsOpenTransactions) {
  int32_t ofn = create();
  int32_t t[8];
  for (int32_t i = 0; i < 8; ++i) ASSERT_EQ(t[i] = kesp_opentrans(ofn, 1), i);
  for (int32_t i = 0; i < 8; ++i) {
    if (i != 3 && i != 7) {
      ASSERT_EQ(kesp_aborttrans(t[i]), 0);
    }
  }
  Rec r = rec(9, 9);
  ASSERT_EQ(kesp_addtrans(3, &r, sizeof r), 0);
  ASSERT_EQ(kesp_addtrans(7, &r, sizeof r), 0);
  // The freed low slot is taken first again.
  EXPECT_EQ(kesp_opentrans(ofn, 0), 0);
  ASSERT_EQ(kesp_aborttrans(0), 0);
  kesp_final();
  ASSERT_EQ(kesp_init(0), 0);
  // Both were aborted: their records and files are gone.
  vol_ = kesp_mount(vol().c_str(), 1, 0, 0);
  ASSERT_GE(vol_, 0);
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(vol_, "media", &st), 0);
  EXPECT_EQ(st.records, 0);
  EXPECT_EQ(state_word(), -1);
}

// 1024 transactions: 19 volumes of one data file and 55 transaction files,
// with room for 1024 + 19 open files.
TEST_F(TransTest, DISABLED_LimitChild) {
  KESP_CHILD_ONLY();
  std::vector<int32_t> ofns;
  int32_t opened = 0, rc = 0;
  for (int32_t v = 0; v < 19 && rc >= 0; ++v) {
    int32_t vn = mounted("t" + std::to_string(v));
    int32_t ofn;
    ASSERT_GE(kesp_createfile(&ofn, vn, "media", 1, 0, nullptr), 0);
    for (int32_t i = 0; i < 55 && opened < 1024; ++i) {
      rc = kesp_opentrans(ofn, 1);
      ASSERT_GE(rc, 0) << opened;
      ++opened;
    }
    ofns.push_back(ofn);
  }
  ASSERT_EQ(opened, 1024);
  int32_t vn = mounted("t19");
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, vn, "media", 1, 0, nullptr), 0);
  EXPECT_EQ(kesp_opentrans(ofn, 1), -528);
}

TEST_F(TransTest, TheTableHolds1024Transactions) {
  ASSERT_EQ(exit_code(run_self("TransTest.DISABLED_LimitChild", {"CBX_MAXFILES=1200"})), 0);
}

// An apply killed at a page write: after a fresh mount and open, records and
// indexes agree and the committed records are all there.
TEST_F(TransTest, KilledApplyIsFinishedAtOpen) {
  std::mt19937 rng(11);
  for (int32_t round = 0; round < 12; ++round) {
    const bool add = round % 2 == 0;
    const std::string path = vol("k" + std::to_string(round));
    ASSERT_EQ(kesp_format(path.c_str(), "kill"), 0);
    const int32_t kill_at = int32_t(rng() % 400) + 1;
    pid_t pid = fork();
    if (pid == 0) {
      kesp_final();
      kesp_init(0);
      int32_t v = kesp_mount(path.c_str(), 1, 0, 0);
      kesp_key keys[2] = {{0, 4, 1}, {4, 8, 7}};
      int32_t ofn;
      if (kesp_createfile(&ofn, v, "media", 1, 2, keys) < 0) _exit(2);
      int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
      for (int32_t i = 0; i < 3000; ++i) {
        Rec r = rec(i * 7 % 5000 + 1, i);
        if (kesp_addrec(s, 0, &r, sizeof r)) _exit(3);
      }
      // What was there before the transaction is flushed.
      if (kesp_flushvol(v)) _exit(7);
      int32_t tid = kesp_opentrans(ofn, add ? 1 : 0);
      if (add) {
        for (int32_t i = 3000; i < 6000; ++i) {
          Rec r = rec(i * 7 % 5000 + 1, i);
          if (kesp_addtrans(tid, &r, sizeof r)) _exit(4);
        }
      } else {
        int32_t rc = kesp_firstrec(s);
        for (int32_t i = 0; rc == 0; ++i, rc = kesp_nextrec(s)) {
          if (i % 3 == 0 && kesp_rmtrans(tid, s)) _exit(5);
        }
      }
      if (kesp_completetrans(tid, nullptr)) _exit(6);
      // Committed: killed from here on.
      static int32_t writes = 0;
      static int32_t at = 0;
      at = kill_at;
      g_write_hook = [] {
        if (++writes == at) raise(SIGKILL);
      };
      kesp_closetrans(tid);
      kesp_closefile(ofn);
      kesp_dismount(v, 1);
      _exit(0);
    }
    int st = wait_child(pid, 60, "apply");
    ASSERT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << exit_code(st);
    int32_t v = kesp_mount(path.c_str(), 1, 0, 0);
    ASSERT_GE(v, 0);
    int32_t ofn;
    ASSERT_GE(kesp_openfile(&ofn, v, "media", 1), 0);
    vol_ = v;
    SCOPED_TRACE("kill at write " + std::to_string(kill_at) + ", state after " + std::to_string(state_word()));
    // A transaction killed before it was applied is still complete: the
    // caller resumes and closes it.
    if (int32_t w = state_word(); w != -1) {
      ASSERT_EQ(w & 7, 2) << w;
      char* name = strdup("media_x0");
      int32_t tid = kesp_resumetrans(ofn, add ? 1 : 0, &name);
      ASSERT_GE(tid, 0);
      ASSERT_EQ(kesp_closetrans(tid), 0);
    }
    kesp_fstat st2;
    ASSERT_EQ(kesp_stat(v, "media", &st2), 0);
    EXPECT_EQ(st2.records, add ? 6000 : 2000) << "kill at write " << kill_at;
    EXPECT_EQ(count_by_index(ofn, 0), add ? 6000 : 2000);
    ASSERT_EQ(kesp_closefile(ofn), 0);
    ASSERT_EQ(kesp_dismount(v, 1), 0);
    ASSERT_EQ(run_reader(path, "--clean"), 0) << "kill at write " << kill_at;
  }
}

}  // namespace

namespace {

// Records past a page in an add transaction (each goes in small and grows
// once its list entry is written) are whole after the close, found through
// both indexes, and gone after an abort.
TEST_F(TransTest, LongRecordsInAnAddTransaction) {
  int32_t ofn = create();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "closed" : "aborted");
    int32_t tid = kesp_opentrans(ofn, 1);
    ASSERT_GE(tid, 0);
    std::vector<std::vector<char>> recs;
    for (int32_t i = 0; i < 5; ++i) {
      auto v = pattern(9000 + 7000 * i, uint32_t(i) + (commit ? 0 : 100));
      Rec h = rec(100 + i + (commit ? 0 : 10), i);
      memcpy(v.data(), &h, sizeof h);
      ASSERT_EQ(kesp_addtrans(tid, v.data(), int32_t(v.size())), 0);
      recs.push_back(v);
    }
    ASSERT_EQ(commit ? kesp_closetrans(tid) : kesp_aborttrans(tid), 0);
    EXPECT_EQ(count_by_index(ofn, 0), 5);
    EXPECT_EQ(count_by_index(ofn, 1), 5);
    if (!commit) continue;
    size_t found = 0;
    RID r;
    for (int32_t rc = kesp_rec_first(ofn, &r); rc == 0; rc = kesp_rec_next(ofn, &r, &r)) {
      const int32_t len = kesp_rec_length(ofn, &r);
      std::vector<char> got(size_t(len > 0 ? len : 0));
      ASSERT_EQ(kesp_rec_read(ofn, &r, 0, got.data(), len), len);
      for (const auto& v : recs) found += got == v;
    }
    EXPECT_EQ(found, recs.size());
  }
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(kesp_volck(vol().c_str()), 0);
  EXPECT_EQ(run_reader(vol(), "--clean --indexes > /dev/null"), 0);
}

}  // namespace
