// One file with two indexes through everything the store offers: records
// added through an update scan, scans in both index orders with bounds and
// in both directions, key changes and deletes, a sort, transactions that
// commit and abort, applies killed at a page write and finished at the next
// open, and remounts; a model of the file agrees at every step, the volume
// ends clean and the independent reader finds every index in order.
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <set>

#include "btree.h"
#include "kesp_testutil.h"
#include "ntshim/testwait.h"
#include "sort.h"

using namespace kesp;
using namespace kesp_test;

namespace {

struct Rec {
  int32_t k;     // index 0: 32-bit integer
  char name[8];  // index 1: bytes
  int32_t serial;
  char pad[16];
};
static_assert(sizeof(Rec) == 32);

kesp_pred pred(int32_t op, int16_t off, int16_t len, int32_t type, const void* v) {
  kesp_pred p{};
  p.op = op;
  p.offset = off;
  p.length = len;
  p.type = type;
  memcpy(p.value, v, size_t(len));
  return p;
}

class EndToEnd : public StoreTest {
 protected:
  void open_all() {
    vol_ = kesp_mount(vol().c_str(), 1, 0, 0);
    ASSERT_GE(vol_, 0);
    ASSERT_GE(kesp_openfile(&ofn_, vol_, "media", 1), 0);
  }
  void close_all() {
    ASSERT_EQ(kesp_closefile(ofn_), 0);
    ASSERT_EQ(kesp_dismount(vol_, 1), 0);
    ofn_ = vol_ = -1;
  }
  Rec rand_rec(int32_t serial) {
    Rec r{};
    r.k = int32_t(rng_() % 4000) - 2000;
    for (char& c : r.name) c = char('a' + rng_() % 4);
    if (rng_() % 50 == 0) r.k = 0;                      // not in index 0
    if (rng_() % 50 == 0) memset(r.name, 0, 8);         // not in index 1
    if (rng_() % 100 == 0) r.k = INT32_MIN + int32_t(rng_() % 3);  // ordering at the ends
    r.serial = serial;
    return r;
  }
  // Serials met by a scan from first (last) to the end, in scan order.
  static std::vector<int32_t> serials(int32_t s, bool forward) {
    std::vector<int32_t> out;
    int32_t rc = forward ? kesp_firstrec(s) : kesp_lastrec(s);
    while (rc == 0) {
      Rec r;
      EXPECT_EQ(kesp_readrec(s, 0, &r, sizeof r), int32_t(sizeof r));
      out.push_back(r.serial);
      rc = forward ? kesp_nextrec(s) : kesp_prevrec(s);
    }
    EXPECT_EQ(rc, KESP_E_EOF);
    return out;
  }
  // One scan in the order of index `which` with random bounds, in a random
  // direction, against the model; then a scan in physical order.
  void check(int32_t which, const char* where) {
    SCOPED_TRACE(where);
    std::vector<kesp_pred> ps;
    if (which == 0) {
      int32_t a = int32_t(rng_() % 5000) - 2500, z = a + int32_t(rng_() % 1500);
      if (rng_() % 4) ps.push_back(pred(5, 0, 4, 1, &a));
      if (rng_() % 4) ps.push_back(pred(3, 0, 4, 1, &z));
      if (ps.empty()) ps.push_back(pred(5, 0, 4, 1, &a));
    } else {
      char lo[8] = {}, hi[8] = {};
      for (int i = 0; i < 3; ++i) lo[i] = char('a' + rng_() % 4);
      memcpy(hi, lo, 8);
      hi[0] = char(std::min<int>(hi[0] + 1 + int(rng_() % 2), 'd'));
      ps.push_back(pred(5, 4, 8, 7, lo));
      ps.push_back(pred(3, 4, 8, 7, hi));
    }
    int32_t q = kesp_openscan(ofn_, int32_t(ps.size()), ps.data(), 3);
    ASSERT_GE(q, 0);
    const bool fwd = rng_() % 2;
    std::vector<int32_t> got = serials(q, fwd);
    ASSERT_EQ(kesp_closescan(q), 0);
    if (!fwd) std::reverse(got.begin(), got.end());
    std::multiset<int32_t> want, have(got.begin(), got.end());
    for (const auto& [ser, r] : model_) {
      // Records with an all-zero key are not in that index.
      bool pass = which == 0 ? r.k != 0 : !key_zero(r.name, 8);
      for (const kesp_pred& p : ps) {
        int c = key_compare(p.type, reinterpret_cast<const char*>(&r) + p.offset, p.length, p.value, p.length);
        pass = pass && (p.op == 5 ? c >= 0 : c <= 0);
      }
      if (pass) want.insert(ser);
    }
    ASSERT_EQ(have.size(), want.size()) << "index " << which << (fwd ? " forward" : " backward");
    ASSERT_TRUE(have == want) << "index " << which << (fwd ? " forward" : " backward");
    for (size_t i = 1; i < got.size(); ++i) {
      const Rec &x = model_.at(got[i - 1]), &y = model_.at(got[i]);
      if (which == 0) ASSERT_LE(x.k, y.k) << i;
      else ASSERT_LE(memcmp(x.name, y.name, 8), 0) << i;
    }
    // Physical order meets every record once.
    q = kesp_openscan(ofn_, 0, nullptr, 3);
    ASSERT_GE(q, 0);
    std::vector<int32_t> all = serials(q, true);
    ASSERT_EQ(kesp_closescan(q), 0);
    std::set<int32_t> seen(all.begin(), all.end());
    ASSERT_EQ(all.size(), model_.size());
    ASSERT_EQ(seen.size(), model_.size());
    for (const auto& kv : model_) ASSERT_TRUE(seen.count(kv.first)) << kv.first;
  }
  void check_both(const char* where) {
    for (int i = 0; i < 2; ++i) {
      check(0, where);
      check(1, where);
    }
  }

  // A transaction of the kind given, committed and applied in a child that
  // is killed at page write kill_at (0: not killed).  Add transactions add
  // `count` new records; remove transactions remove every third record.
  // Returns the serials the transaction adds (and fills removed).
  void killed_apply(bool add, int32_t kill_at, int32_t count, std::vector<Rec>* added,
                    std::vector<int32_t>* removed) {
    for (int32_t i = 0; add && i < count; ++i) added->push_back(rand_rec(++serial_));
    if (!add) {
      int32_t i = 0;
      for (const auto& kv : model_)
        if (i++ % 3 == 0) removed->push_back(kv.first);
    }
    close_all();
    pid_t pid = fork();
    if (pid == 0) {
      kesp_final();
      kesp_init(0);
      int32_t v = kesp_mount(vol().c_str(), 1, 0, 0);
      int32_t ofn;
      if (v < 0 || kesp_openfile(&ofn, v, "media", 1) < 0) _exit(2);
      int32_t tid = kesp_opentrans(ofn, add ? 1 : 0);
      if (tid < 0) _exit(3);
      if (add) {
        for (const Rec& r : *added)
          if (kesp_addtrans(tid, &r, sizeof r)) _exit(4);
      } else {
        std::set<int32_t> rm(removed->begin(), removed->end());
        int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
        for (int32_t rc = kesp_firstrec(s); rc == 0; rc = kesp_nextrec(s)) {
          Rec r;
          if (kesp_readrec(s, 0, &r, sizeof r) != int32_t(sizeof r)) _exit(5);
          if (rm.count(r.serial) && kesp_rmtrans(tid, s)) _exit(5);
        }
        kesp_closescan(s);
      }
      if (kesp_completetrans(tid, nullptr)) _exit(6);
      // Committed: killed from here on.
      static int32_t writes = 0, at = 0;
      at = kill_at;
      g_write_hook = [] {
        if (++writes == at) raise(SIGKILL);
      };
      if (kesp_closetrans(tid)) _exit(7);
      if (kesp_closefile(ofn) || kesp_dismount(v, 1)) _exit(8);
      _exit(0);
    }
    std::optional<int> st = ntshim::test::wait_child(pid, "transaction apply", 120000);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(WIFSIGNALED(*st) || (WIFEXITED(*st) && WEXITSTATUS(*st) == 0)) << exit_code(*st);
    open_all();
    // An apply killed before it began leaves the transaction complete: the
    // caller resumes and closes it.
    kesp_vol* v = vol_get(vol_);
    for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
      if (v->hdr->entries[i].kind != 3) continue;
      ASSERT_EQ(v->hdr->entries[i].userword & 7, 2);
      char* name = strdup(v->hdr->entries[i].name);
      int32_t tid = kesp_resumetrans(ofn_, add ? 1 : 0, &name);
      ASSERT_GE(tid, 0);
      ASSERT_EQ(kesp_closetrans(tid), 0);
      break;
    }
    for (const Rec& r : *added) model_[r.serial] = r;
    for (int32_t ser : *removed) model_.erase(ser);
  }

  std::mt19937 rng_{2023};
  std::map<int32_t, Rec> model_;  // serial -> record
  int32_t serial_ = 0;
  int32_t vol_ = -1, ofn_ = -1;
};

TEST_F(EndToEnd, TwoIndexesThroughEverything) {
  // 100 000 records; fewer under the sanitizers, which run ten times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int32_t n = 20000;
#else
  const int32_t n = 100000;
#endif
  vol_ = mounted();
  kesp_key keys[2] = {{0, 4, 1}, {4, 8, 7}};
  ASSERT_GE(kesp_createfile(&ofn_, vol_, "media", 1, 2, keys), 0);
  int32_t s = kesp_openscan(ofn_, 0, nullptr, 2);
  ASSERT_GE(s, 0);
  for (int32_t i = 0; i < n; ++i) {
    Rec r = rand_rec(++serial_);
    ASSERT_EQ(kesp_addrec(s, 2, &r, sizeof r), 0) << i;
    model_[r.serial] = r;
  }
  check_both("after the inserts");

  // Key changes and deletes through the update scan in physical order.
  for (int32_t round = 0; round < 2; ++round) {
    for (int32_t rc = kesp_firstrec(s); rc == 0;) {
      Rec r;
      ASSERT_EQ(kesp_readrec(s, 0, &r, sizeof r), int32_t(sizeof r));
      uint32_t op = rng_() % 10;
      if (op < 2) {
        model_.erase(r.serial);
        rc = kesp_removerec(s, 1);
      } else if (op < 4) {
        Rec m = rand_rec(r.serial);
        if (op == 3) m.k = r.k;  // one key changes, the other stays
        model_[r.serial] = m;
        rc = kesp_replacerec(s, 1, &m, sizeof m);
      } else {
        rc = kesp_nextrec(s);
      }
      ASSERT_TRUE(rc == 0 || rc == KESP_E_EOF) << rc;
    }
    check_both("after updates and deletes");
  }
  ASSERT_EQ(kesp_closescan(s), 0);

  // Remounted in a fresh library, the file and its indexes are the same.
  close_all();
  kesp_final();
  ASSERT_EQ(kesp_init(0), 0);
  open_all();
  check_both("after a remount");

  // A sorted copy by each key holds every record in key order.
  ASSERT_EQ(kesp_file_flush(ofn_), 0);
  for (const kesp_key& k : keys) {
    int32_t dst;
    ASSERT_EQ(kesp_tmpfile_create(&dst, ofn_), 0);
    ASSERT_EQ(kesp_sort(ofn_, &dst, k), 0);
    std::vector<int32_t> order;
    RID at;
    for (int32_t rc = kesp_rec_first(dst, &at); rc == 0; rc = kesp_rec_next(dst, &at, &at)) {
      Rec r;
      ASSERT_EQ(kesp_rec_read(dst, &at, 0, &r, sizeof r), int32_t(sizeof r));
      ASSERT_EQ(memcmp(&r, &model_.at(r.serial), sizeof r), 0) << r.serial;
      if (!order.empty()) {
        const Rec& p = model_.at(order.back());
        if (k.type == 1) ASSERT_LE(p.k, r.k);
        else ASSERT_LE(memcmp(p.name, r.name, 8), 0);
      }
      order.push_back(r.serial);
    }
    ASSERT_EQ(order.size(), model_.size());
    ASSERT_EQ(std::set<int32_t>(order.begin(), order.end()).size(), model_.size());
    ASSERT_EQ(kesp_tmpfile_remove(dst), 0);
  }
  check_both("after the sorts");

  // Transactions: an add and a remove aborted change nothing.
  {
    int32_t tid = kesp_opentrans(ofn_, 1);
    ASSERT_GE(tid, 0);
    for (int32_t i = 0; i < 500; ++i) {
      Rec r = rand_rec(-1 - i);
      ASSERT_EQ(kesp_addtrans(tid, &r, sizeof r), 0);
    }
    ASSERT_EQ(kesp_aborttrans(tid), 0);
    tid = kesp_opentrans(ofn_, 0);
    ASSERT_GE(tid, 0);
    int32_t q = kesp_openscan(ofn_, 0, nullptr, 2);
    int32_t i = 0;
    for (int32_t rc = kesp_firstrec(q); rc == 0 && i < 2000; rc = kesp_nextrec(q), ++i)
      ASSERT_EQ(kesp_rmtrans(tid, q), 0);
    ASSERT_EQ(kesp_closescan(q), 0);
    ASSERT_EQ(kesp_aborttrans(tid), 0);
  }
  check_both("after aborted transactions");
  // An add and a remove committed reach the file and both indexes.
  {
    std::vector<Rec> added;
    std::vector<int32_t> removed;
    int32_t tid = kesp_opentrans(ofn_, 1);
    ASSERT_GE(tid, 0);
    for (int32_t i = 0; i < 3000; ++i) {
      added.push_back(rand_rec(++serial_));
      ASSERT_EQ(kesp_addtrans(tid, &added.back(), sizeof(Rec)), 0);
    }
    ASSERT_EQ(kesp_closetrans(tid), 0);
    for (const Rec& r : added) model_[r.serial] = r;
    check_both("after a committed add transaction");
    tid = kesp_opentrans(ofn_, 0);
    ASSERT_GE(tid, 0);
    int32_t q = kesp_openscan(ofn_, 0, nullptr, 2);
    for (int32_t rc = kesp_firstrec(q); rc == 0; rc = kesp_nextrec(q)) {
      Rec r;
      ASSERT_EQ(kesp_readrec(q, 0, &r, sizeof r), int32_t(sizeof r));
      if (r.serial % 7 == 0) {
        ASSERT_EQ(kesp_rmtrans(tid, q), 0);
        removed.push_back(r.serial);
      }
    }
    ASSERT_EQ(kesp_closescan(q), 0);
    ASSERT_EQ(kesp_closetrans(tid), 0);
    for (int32_t ser : removed) model_.erase(ser);
  }
  check_both("after a committed remove transaction");

  // Applies killed at a page write (and one not killed) in a child process:
  // after the next open, nothing committed is lost and the indexes agree.
  const int32_t kills[] = {1, 0, 0, 0};
  for (int32_t round = 0; round < 4; ++round) {
    const bool add = round % 2 == 0;
    const int32_t kill_at = round == 3 ? 0 : kills[round] + int32_t(rng_() % 300);
    SCOPED_TRACE(std::string(add ? "add" : "remove") + " killed at write " + std::to_string(kill_at));
    std::vector<Rec> added;
    std::vector<int32_t> removed;
    killed_apply(add, kill_at, 2000, &added, &removed);
    check_both("after a killed apply");
    kesp_fstat st;
    ASSERT_EQ(kesp_stat(vol_, "media", &st), 0);
    ASSERT_EQ(st.records, int32_t(model_.size()));
  }

  // Ends clean, and the independent reader finds every record in each index.
  close_all();
  vol_ = kesp_mount(vol().c_str(), 0, 0, 0);
  ASSERT_GE(vol_, 0);
  EXPECT_EQ(kesp_isdirty(vol_), 0);
  ASSERT_EQ(kesp_dismount(vol_, 0), 0);
  std::string out = dir_ + "/reader.txt";
  ASSERT_EQ(run_reader(vol(), "--clean --indexes > " + out), 0);
  auto text = read_file(out);
  EXPECT_EQ(std::string(text.begin(), text.end()), "indexes 2\n");
}

}  // namespace
