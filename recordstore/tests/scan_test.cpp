// Scans: physical and index order, predicates and bounds, positions, the
// snapshot of update scans over an index, record changes with index
// maintenance (also when an index step fails), and a model of the file.
#include <map>
#include <random>
#include <set>

#include "btree.h"
#include "kesp_testutil.h"

using namespace kesp;
using namespace kesp_test;

namespace {

struct Rec {
  int32_t k;     // index 0: int32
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
kesp_pred ipred(int32_t op, int32_t v) { return pred(op, 0, 4, 1, &v); }

class ScanTest : public StoreTest {
 protected:
  int32_t create(bool indexed) {
    vol_ = mounted();
    kesp_key keys[2] = {{0, 4, 1}, {4, 8, 7}};
    int32_t ofn = -1;
    EXPECT_GE(kesp_createfile(&ofn, vol_, "media", 1, indexed ? 2 : 0, keys), 0);
    return ofn;
  }
  // Adds n records with keys 1 to n (serials 0 to n - 1) through an update
  // scan, which is returned.
  static int32_t fill(int32_t ofn, int32_t n) {
    int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
    for (int32_t i = 0; i < n; ++i) {
      Rec r = rec(i + 1, i);
      EXPECT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
    }
    return s;
  }
  static Rec rec(int32_t k, int32_t serial, const char* name = "name") {
    Rec r{};
    r.k = k;
    strncpy(r.name, name, 8);
    r.serial = serial;
    return r;
  }
  // Serials of a scan's records from first (last) to the end.
  static std::vector<int32_t> serials(int32_t s, bool forward = true, int32_t* end = nullptr) {
    std::vector<int32_t> out;
    int32_t rc = forward ? kesp_firstrec(s) : kesp_lastrec(s);
    while (rc == 0) {
      Rec r;
      EXPECT_EQ(kesp_readrec(s, 0, &r, sizeof r), int32_t(sizeof r));
      out.push_back(r.serial);
      rc = forward ? kesp_nextrec(s) : kesp_prevrec(s);
    }
    if (end) *end = rc;
    return out;
  }
  void finish(int32_t ofn) {
    EXPECT_EQ(kesp_closefile(ofn), 0);
    EXPECT_EQ(kesp_dismount(vol_, 1), 0);
    // Mounted again, the volume is clean.
    vol_ = kesp_mount(vol().c_str(), 0, 0, 0);
    EXPECT_EQ(kesp_isdirty(vol_), 0);
    EXPECT_EQ(kesp_dismount(vol_, 0), 0);
    EXPECT_EQ(run_reader(vol(), "--clean"), 0);
  }
  // A second file of four times as many pages as the pool has buffers (two
  // records a page), so that reading it gives every buffer to its pages.
  int32_t pool_filler() {
    int32_t other = -1;
    EXPECT_GE(kesp_createfile(&other, vol_, "other", 1, 0, nullptr), 0);
    int32_t u = kesp_openscan(other, 0, nullptr, 2);
    std::vector<char> big(4000, 'o');
    for (int32_t i = 0; i < 8 * pool_size(); ++i) EXPECT_EQ(kesp_addrec(u, 0, big.data(), 4000), 0);
    EXPECT_EQ(kesp_closescan(u), 0);
    return other;
  }
  static void read_filler(int32_t other) {
    int32_t q = kesp_openscan(other, 0, nullptr, 3);
    char buf[4000];
    int32_t n = 0;
    for (int32_t rc = kesp_firstrec(q); rc == 0; rc = kesp_nextrec(q)) n += kesp_readrec(q, 0, buf, 4000) == 4000;
    EXPECT_EQ(n, 8 * pool_size());
    EXPECT_EQ(kesp_closescan(q), 0);
  }
  void TearDown() override {
    g_alloc_fault = nullptr;
    StoreTest::TearDown();
  }
  int32_t vol_ = -1;
};

TEST_F(ScanTest, ReadScanWalksPhysicalOrderAndEnds) {
  int32_t ofn = create(false);
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  ASSERT_GE(s, 0);
  for (int32_t i = 0; i < 5; ++i) {
    Rec r = rec(10 - i, i);
    ASSERT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
  }
  int32_t rd = kesp_openscan(ofn, 0, nullptr, 3);
  int32_t end;
  EXPECT_EQ(serials(rd, true, &end), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(end, -509);
  EXPECT_EQ(kesp_nextrec(rd), -509);
  RID r;
  EXPECT_EQ(kesp_getpos(rd, &r), -509);
  EXPECT_EQ(serials(rd, false), (std::vector<int32_t>{4, 3, 2, 1, 0}));
  // A read scan changes nothing.
  Rec x = rec(1, 1);
  EXPECT_EQ(kesp_addrec(rd, 0, &x, sizeof x), -503);
  finish(ofn);
}

TEST_F(ScanTest, PredicateOrdersByIndexOrFiltersPhysically) {
  for (bool indexed : {true, false}) {
    SCOPED_TRACE(indexed);
    int32_t ofn = create(indexed);
    int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
    const int32_t keys[] = {15, 3, 40, 10, -7, 22, 10};
    for (int32_t i = 0; i < 7; ++i) {
      Rec r = rec(keys[i], i);
      ASSERT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
    }
    kesp_pred p = ipred(5, 10);
    int32_t q = kesp_openscan(ofn, 1, &p, 3);
    ASSERT_GE(q, 0);
    std::vector<int32_t> got = serials(q);
    if (indexed) {
      ASSERT_EQ(got.size(), 5u);
      EXPECT_TRUE((got == std::vector<int32_t>{3, 6, 0, 5, 2}) || (got == std::vector<int32_t>{6, 3, 0, 5, 2}));
      // Backward from the top down to the bound.
      std::vector<int32_t> back = serials(q, false);
      EXPECT_EQ(back.size(), 5u);
      EXPECT_EQ(back.front(), 2);
      // The scan is ordered by that key: a predicate on it is refused.
      kesp_pred p2 = ipred(2, 30);
      EXPECT_EQ(kesp_adjpred(q, &p2), -518);
    } else {
      EXPECT_EQ(got, (std::vector<int32_t>{0, 2, 3, 5, 6}));
    }
    // Another predicate on a field that is not the ordering key.
    int32_t serial = 5;
    kesp_pred p3 = pred(1, 12, 4, 1, &serial);
    EXPECT_EQ(kesp_adjpred(q, &p3), 0);
    EXPECT_EQ(serials(q).size(), 4u);
    EXPECT_EQ(kesp_closescan(q), 0);
    // A closed scan id is refused by every call.
    RID r;
    EXPECT_EQ(kesp_firstrec(q), -505);
    EXPECT_EQ(kesp_nextrec(q), -505);
    EXPECT_EQ(kesp_getpos(q, &r), -505);
    EXPECT_EQ(kesp_readrec(q, 0, &r, 4), -505);
    EXPECT_EQ(kesp_closescan(q), -505);
    finish(ofn);
    kesp_final();
    ASSERT_EQ(kesp_init(0), 0);
    fs::remove_all(vol());
  }
}

TEST_F(ScanTest, EqualKeysSetposAndNext) {
  int32_t ofn = create(true);
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  std::vector<RID> rids;
  for (int32_t i = 0; i < 4; ++i) {
    Rec r = rec(i == 1 || i == 2 ? 7 : 3 * i + 20, i);
    ASSERT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
    RID x;
    ASSERT_EQ(kesp_getpos(s, &x), 0);
    rids.push_back(x);
  }
  kesp_pred p = ipred(5, 0);
  int32_t q = kesp_openscan(ofn, 1, &p, 3);
  EXPECT_EQ(serials(q), (std::vector<int32_t>{1, 2, 0, 3}));
  ASSERT_EQ(kesp_setpos(q, &rids[2]), 0);
  ASSERT_EQ(kesp_nextrec(q), 0);
  Rec r;
  ASSERT_EQ(kesp_readrec(q, 0, &r, sizeof r), int32_t(sizeof r));
  EXPECT_EQ(r.serial, 0);
  RID none = {-1, -1};
  EXPECT_EQ(kesp_setpos(q, &none), -529);
  // Equality: only the equal keys.
  kesp_pred e = ipred(0, 7);
  int32_t eq = kesp_openscan(ofn, 1, &e, 3);
  EXPECT_EQ(serials(eq).size(), 2u);
  kesp_pred e2 = ipred(0, 8);
  int32_t eq2 = kesp_openscan(ofn, 1, &e2, 3);
  EXPECT_EQ(kesp_firstrec(eq2), -519);
  // Writing into an indexed field is refused; behind the keys it is not.
  ASSERT_EQ(kesp_firstrec(s), 0);
  EXPECT_EQ(kesp_writerec(s, 2, "ab", 2), -507);
  EXPECT_EQ(kesp_writerec(s, 12, "abcd", 4), 4);
  // Closing the file closes its scans.
  EXPECT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_firstrec(s), -505);
  EXPECT_EQ(kesp_firstrec(q), -505);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
}

TEST_F(ScanTest, UpdateScanOverIndexSeesEachRecordOnce) {
  int32_t ofn = create(true);
  fill(ofn, 300);
  kesp_pred p = ipred(5, 1);
  int32_t u = kesp_openscan(ofn, 1, &p, 2);
  ASSERT_GE(u, 0);
  std::set<int32_t> seen;
  int32_t rc = kesp_firstrec(u);
  while (rc == 0) {
    Rec r;
    ASSERT_EQ(kesp_readrec(u, 0, &r, sizeof r), int32_t(sizeof r));
    EXPECT_TRUE(seen.insert(r.serial).second) << r.serial;
    r.k += 1000;
    rc = kesp_replacerec(u, 1, &r, sizeof r);
  }
  EXPECT_EQ(rc, -509);
  EXPECT_EQ(seen.size(), 300u);
  kesp_pred p2 = ipred(5, 1001);
  int32_t q = kesp_openscan(ofn, 1, &p2, 3);
  EXPECT_EQ(serials(q).size(), 300u);
  finish(ofn);
}

TEST_F(ScanTest, RunningMaximumAndMinimum) {
  int32_t ofn = create(false);
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  const int32_t keys[] = {5, 3, 8, 8, 2, 9, 1};
  for (int32_t i = 0; i < 7; ++i) {
    Rec r = rec(keys[i], i);
    ASSERT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
  }
  kesp_pred mx = ipred(6, INT32_MIN);
  int32_t q = kesp_openscan(ofn, 1, &mx, 3);
  EXPECT_EQ(serials(q), (std::vector<int32_t>{0, 2, 3, 5}));
  kesp_pred mn = ipred(7, INT32_MAX);
  int32_t q2 = kesp_openscan(ofn, 1, &mn, 3);
  EXPECT_EQ(serials(q2), (std::vector<int32_t>{0, 1, 4, 6}));
  kesp_pred bad = ipred(9, 0);
  int32_t q3 = kesp_openscan(ofn, 1, &bad, 3);
  EXPECT_EQ(kesp_firstrec(q3), -508);
  kesp_pred badt = pred(0, 0, 4, 12, "abcd");
  int32_t q4 = kesp_openscan(ofn, 1, &badt, 3);
  EXPECT_EQ(kesp_firstrec(q4), -317);
  finish(ofn);
}

// Read scans keep their index open while the data file is open: removing
// and adding the index between scans, and removing the closed file with its
// indexes, still work, and each scan sees the index as it is.
TEST_F(ScanTest, IndexesChangeBetweenReadScans) {
  int32_t ofn = create(true);
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  for (int32_t i = 0; i < 500; ++i) {
    Rec r = rec(i % 50 + 1, i);
    ASSERT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
  }
  ASSERT_EQ(kesp_closescan(s), 0);
  kesp_pred p = ipred(0, 7);
  auto count = [&] {
    int32_t q = kesp_openscan(ofn, 1, &p, 3);
    EXPECT_GE(q, 0);
    size_t n = serials(q).size();
    EXPECT_EQ(kesp_closescan(q), 0);
    return n;
  };
  EXPECT_EQ(count(), 10u);
  kesp_key k0 = {0, 4, 1};
  ASSERT_EQ(kesp_rmindex(ofn, 1, &k0), 0);
  EXPECT_EQ(count(), 10u);  // filtered in physical order
  ASSERT_EQ(kesp_addindex(ofn, 1, &k0), 0);
  EXPECT_EQ(count(), 10u);
  s = kesp_openscan(ofn, 0, nullptr, 2);
  Rec r = rec(7, 1000);
  ASSERT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
  ASSERT_EQ(kesp_closescan(s), 0);
  EXPECT_EQ(count(), 11u);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_rmfile(vol_, "media", 1), 0);
  kesp_fstat st;
  EXPECT_NE(kesp_stat(vol_, "media_i0", &st), 0);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
}

TEST_F(ScanTest, TooManyScansAndReadOnlyHandles) {
  int32_t ofn = create(false);
  std::vector<int32_t> ids;
  int32_t id;
  while ((id = kesp_openscan(ofn, 0, nullptr, 3)) >= 0) ids.push_back(id);
  EXPECT_EQ(id, -502);
  EXPECT_EQ(ids.size(), size_t(limits().maxscans));
  EXPECT_EQ(kesp_openscan(-5, 0, nullptr, 3), -504);
  EXPECT_EQ(kesp_closefile(ofn), 0);
  int32_t ro;
  ASSERT_GE(kesp_openfile(&ro, vol_, "media", 0), 0);
  EXPECT_EQ(kesp_openscan(ro, 0, nullptr, 2), -503);
  EXPECT_EQ(kesp_closefile(ro), 0);
}

// A failed index step leaves record and indexes as they were.
TEST_F(ScanTest, FailedIndexStepUndoesTheChange) {
  int32_t ofn = create(true);
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  for (int32_t i = 0; i < 2000; ++i) {
    Rec r = rec(i + 1, i);
    ASSERT_EQ(kesp_addrec(s, 0, &r, sizeof r), 0);
  }
  g_alloc_fault = [](int32_t f) -> int32_t {
    return ofile_get(f)->entry->kind == 1 ? -28 : 0;  // the volume is full for the indexes
  };
  int32_t failed = 0;
  std::mt19937 rng(3);
  for (int32_t round = 0; round < 400; ++round) {
    ASSERT_EQ(kesp_firstrec(s), 0);
    int32_t n = int32_t(rng() % 2000);
    for (int32_t j = 0; j < n; ++j)
      if (kesp_nextrec(s) != 0) {
        ASSERT_EQ(kesp_lastrec(s), 0);
        break;
      }
    Rec old;
    ASSERT_EQ(kesp_readrec(s, 0, &old, sizeof old), int32_t(sizeof old));
    Rec r = old;
    r.k = int32_t(rng() % 3000) + 5000;  // new keys go to the right-hand leaves: splits
    int32_t rc = kesp_replacerec(s, 2, &r, sizeof r);
    Rec now;
    ASSERT_EQ(kesp_readrec(s, 0, &now, sizeof now), int32_t(sizeof now));
    if (rc == -28) {
      ++failed;
      EXPECT_EQ(memcmp(&now, &old, sizeof now), 0);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(now.k, r.k);
    }
    Rec add = rec(int32_t(rng() % 3000) + 9000, 100000 + round);
    rc = kesp_addrec(s, 0, &add, sizeof add);
    if (rc == -28) ++failed;
    else ASSERT_EQ(rc, 0);
    if (rng() % 3 == 0) {
      rc = kesp_removerec(s, 1);
      ASSERT_TRUE(rc == 0 || rc == -509) << rc;
    }
  }
  g_alloc_fault = nullptr;
  EXPECT_GT(failed, 0);
  finish(ofn);  // the reader compares every index with the records
}

// The file with two indexes against a model, through the scan calls.
TEST_F(ScanTest, AgreesWithModelThroughScans) {
  int32_t ofn = create(true);
  std::mt19937 rng(99);
  std::map<int32_t, Rec> model;  // serial -> record
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  int32_t serial = 0;
  auto rand_rec = [&](int32_t ser) {
    Rec r = rec(int32_t(rng() % 2000) - 1000, ser);
    for (char& c : r.name) c = char('a' + rng() % 4);
    return r;
  };
  // 100 000 records; fewer under the sanitizers, which run it ten times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int32_t n = 20000;
#else
  const int32_t n = 100000;
#endif
  for (int32_t i = 0; i < n; ++i) {
    Rec r = rand_rec(++serial);
    ASSERT_EQ(kesp_addrec(s, 2, &r, sizeof r), 0);
    model[r.serial] = r;
  }
  auto check = [&](int32_t which) {
    int32_t a = int32_t(rng() % 2400) - 1200, z = a + int32_t(rng() % 600);
    std::vector<kesp_pred> ps;
    if (which == 0) {
      ps.push_back(ipred(5, a));
      if (rng() % 2) ps.push_back(ipred(3, z));
    } else {
      char lo[8] = {'b', 0, 0, 0, 0, 0, 0, 0};
      ps.push_back(pred(5, 4, 8, 7, lo));
      char hi[8] = {'c', 'c', 0, 0, 0, 0, 0, 0};
      ps.push_back(pred(3, 4, 8, 7, hi));
    }
    int32_t q = kesp_openscan(ofn, int32_t(ps.size()), ps.data(), 3);
    ASSERT_GE(q, 0);
    bool fwd = rng() % 2;
    std::vector<int32_t> got = serials(q, fwd);
    if (!fwd) std::reverse(got.begin(), got.end());
    std::multiset<int32_t> want, have(got.begin(), got.end());
    for (auto& [ser, r] : model) {
      // A scan in the order of an index meets only records in that index:
      // all-zero keys are never indexed.
      bool pass = !(which == 0 && r.k == 0);
      for (const kesp_pred& p : ps) {
        int c = key_compare(p.type, reinterpret_cast<const char*>(&r) + p.offset, p.length, p.value, p.length);
        pass = pass && (p.op == 5 ? c >= 0 : c <= 0);
      }
      if (pass) want.insert(ser);
    }
    if (have != want) {
      std::vector<int32_t> extra, missing;
      std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
      std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
      ADD_FAILURE() << "which " << which << " fwd " << fwd << " lo " << a << " hi " << z << " preds " << ps.size()
                    << ": " << extra.size() << " extra (first " << (extra.empty() ? 0 : extra[0]) << "), "
                    << missing.size() << " missing (first " << (missing.empty() ? 0 : missing[0]) << ")";
      if (!missing.empty()) {
        const Rec& m = model[missing[0]];
        ADD_FAILURE() << "missing k " << m.k << " name " << std::string(m.name, 8);
      }
      return;
    }
    for (size_t i = 1; i < got.size(); ++i) {
      const Rec &x = model[got[i - 1]], &y = model[got[i]];
      if (which == 0) ASSERT_LE(x.k, y.k);
      else ASSERT_LE(memcmp(x.name, y.name, 8), 0);
    }
    kesp_closescan(q);
  };
  check(0);
  check(1);
  // Changes through an update scan in physical order.
  for (int32_t round = 0; round < 3; ++round) {
    int32_t rc = kesp_firstrec(s);
    while (rc == 0) {
      Rec r;
      ASSERT_EQ(kesp_readrec(s, 0, &r, sizeof r), int32_t(sizeof r));
      uint32_t op = rng() % 10;
      if (op < 2) {
        model.erase(r.serial);
        rc = kesp_removerec(s, 1);
      } else if (op < 4) {
        Rec n = rand_rec(r.serial);
        model[r.serial] = n;
        rc = kesp_replacerec(s, 1, &n, sizeof n);
      } else {
        rc = kesp_nextrec(s);
      }
      ASSERT_TRUE(rc == 0 || rc == -509) << rc;
    }
    check(0);
    check(1);
    if (round == 1) {
      ASSERT_EQ(kesp_closefile(ofn), 0);
      ASSERT_EQ(kesp_dismount(vol_, 1), 0);
      kesp_final();
      ASSERT_EQ(kesp_init(0), 0);
      vol_ = kesp_mount(vol().c_str(), 1, 0, 0);
      ASSERT_GE(kesp_openfile(&ofn, vol_, "media", 1), 0);
      s = kesp_openscan(ofn, 0, nullptr, 2);
      check(0);
      check(1);
    }
  }
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(vol_, "media", &st), 0);
  EXPECT_EQ(st.records, int32_t(model.size()));
  finish(ofn);
  EXPECT_EQ(run_reader(vol(), "--clean --indexes"), 0);
}

}  // namespace

namespace {

// Records of any length behind the fixed fields: a short pad, or one that
// grows past a page into a long record.
std::vector<char> var_rec(const Rec& head, int32_t len, uint32_t seed) {
  std::vector<char> v = pattern(std::max<int32_t>(len, int32_t(sizeof head)), seed);
  memcpy(v.data(), &head, sizeof head);
  return v;
}

int32_t len_of(std::mt19937& rng) {
  const uint32_t pick = rng() % 10;
  if (pick < 4) return int32_t(sizeof(Rec)) + int32_t(rng() % 200);
  if (pick < 7) return 4000 + int32_t(rng() % 4000);
  return 8200 + int32_t(rng() % 20000);  // a long record
}

}  // namespace

// Records that grow past a page and shrink again, changed and removed
// through update scans (in physical order and from a position set by
// record id): the indexes must name every record once, under its present
// key, also for long records, whose content is not where their slot is.
TEST_F(ScanTest, LongRecordsThroughScansKeepTheIndexes) {
  int32_t ofn = create(true);
  std::mt19937 rng(4040);
  std::map<int32_t, std::vector<char>> model;  // serial -> content
  std::map<int32_t, RID> where;
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  ASSERT_GE(s, 0);
  auto head = [&](int32_t ser) {
    Rec r = rec(int32_t(rng() % 200) - 100, ser);
    for (char& c : r.name) c = char('a' + rng() % 4);
    return r;
  };
  for (int32_t ser = 1; ser <= 300; ++ser) {
    auto v = var_rec(head(ser), len_of(rng), uint32_t(ser));
    ASSERT_EQ(kesp_addrec(s, 0, v.data(), int32_t(v.size())), 0);
    RID r;
    ASSERT_EQ(kesp_getpos(s, &r), 0);
    model[ser] = v;
    where[ser] = r;
  }
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int32_t which : {0, 1}) {
      kesp_pred p = which == 0 ? ipred(5, INT32_MIN) : pred(5, 4, 8, 7, "\x01\x01\x01\x01\x01\x01\x01\x01");
      int32_t q = kesp_openscan(ofn, 1, &p, 3);
      ASSERT_GE(q, 0);
      std::vector<int32_t> got = serials(q);
      kesp_closescan(q);
      std::multiset<int32_t> have(got.begin(), got.end()), want;
      for (const auto& [ser, v] : model) {
        Rec h;
        memcpy(&h, v.data(), sizeof h);
        if (which == 1 || h.k != 0) want.insert(ser);
      }
      EXPECT_EQ(have, want) << "index " << which;
    }
    // Each record reads back whole through a scan positioned on it.
    for (const auto& [ser, v] : model) {
      ASSERT_EQ(kesp_setpos(s, &where[ser]), 0) << ser;
      ASSERT_EQ(kesp_reclen(s), int32_t(v.size())) << ser;
      std::vector<char> got(v.size());
      ASSERT_EQ(kesp_readrec(s, 0, got.data(), int32_t(got.size())), int32_t(v.size()));
      ASSERT_TRUE(got == v) << ser;
    }
  };
  check("added");
  // Physical order: replaced with other keys and lengths, or removed.
  int32_t rc = kesp_firstrec(s);
  while (rc == 0) {
    Rec r;
    ASSERT_EQ(kesp_readrec(s, 0, &r, sizeof r), int32_t(sizeof r));
    const uint32_t op = rng() % 4;
    if (op == 0) {
      model.erase(r.serial);
      where.erase(r.serial);
      rc = kesp_removerec(s, 1);
    } else if (op == 1) {
      auto v = var_rec(head(r.serial), len_of(rng), rng());
      model[r.serial] = v;
      rc = kesp_replacerec(s, 1, v.data(), int32_t(v.size()));
    } else {
      rc = kesp_nextrec(s);
    }
    ASSERT_TRUE(rc == 0 || rc == -509) << rc;
  }
  check("changed in physical order");
  // From positions set by record id.
  std::vector<int32_t> sers;
  for (const auto& kv : model) sers.push_back(kv.first);
  std::shuffle(sers.begin(), sers.end(), rng);
  for (size_t i = 0; i < sers.size() / 2; ++i) {
    const int32_t ser = sers[i];
    ASSERT_EQ(kesp_setpos(s, &where[ser]), 0);
    if (i % 3 == 0) {
      rc = kesp_removerec(s, 2);
      model.erase(ser);
      where.erase(ser);
    } else {
      auto v = var_rec(head(ser), len_of(rng), rng());
      model[ser] = v;
      rc = kesp_replacerec(s, 2, v.data(), int32_t(v.size()));
    }
    ASSERT_TRUE(rc == 0 || rc == -509) << rc;
  }
  check("changed from set positions");
  kesp_closescan(s);
  EXPECT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(kesp_volck(vol().c_str()), 0);
  EXPECT_EQ(run_reader(vol(), "--clean --indexes > /dev/null"), 0);
}

namespace {
int64_t read_calls() {
  std::ifstream f("/proc/self/io");
  std::string k;
  int64_t v;
  while (f >> k >> v)
    if (k == "syscr:") return v;
  return -1;
}
}  // namespace

// Keyed look-ups on a file whose pages the pool holds read nothing from
// the disk: the index directory comes through the pool as the index and
// data pages do, and the index handle kept for read scans is reused.
TEST_F(ScanTest, LookupsInThePoolReadNoPages) {
  int32_t ofn = create(true);
  kesp_closescan(fill(ofn, 2000));
  auto lookups = [&](int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      kesp_pred p = ipred(0, i * 7 % 2000 + 1);
      int32_t q = kesp_openscan(ofn, 1, &p, 3);
      ASSERT_GE(q, 0);
      ASSERT_EQ(kesp_firstrec(q), 0);
      Rec r;
      ASSERT_EQ(kesp_readrec(q, 0, &r, sizeof r), int32_t(sizeof r));
      ASSERT_EQ(r.k, i * 7 % 2000 + 1);
      kesp_closescan(q);
    }
  };
  lookups(10);
  const int64_t before = read_calls();
  ASSERT_GE(before, 0);
  lookups(1000);
  // Reading /proc/self/io takes a few calls itself.
  EXPECT_LT(read_calls() - before, 50);
  finish(ofn);
}

// A read scan in index order keeps the buffers of its leaf and of the next
// records' pages between steps. Whatever happens between two steps (the
// pool gives those buffers to other pages, the index or the records change
// after the position), the walk goes on from where it was over the file as
// it is now, and each record read is the one its key names.
TEST_F(ScanTest, IndexWalkSeesWhatChangedBetweenSteps) {
  struct Case {
    const char* what;
    int32_t lo;  // the walk starts at this key
    std::function<void(int32_t ofn, int32_t other, int32_t at, std::set<int32_t>* keys)> change;
  };
  auto add = [](int32_t ofn, int32_t k) {
    int32_t u = kesp_openscan(ofn, 0, nullptr, 2);
    Rec r = rec(k, k);
    EXPECT_EQ(kesp_addrec(u, 0, &r, sizeof r), 0);
    EXPECT_EQ(kesp_closescan(u), 0);
  };
  auto at_key = [](int32_t ofn, int32_t k, const std::function<void(int32_t scan)>& fn) {
    kesp_pred p = ipred(0, k);
    int32_t u = kesp_openscan(ofn, 1, &p, 2);
    ASSERT_GE(u, 0);
    ASSERT_EQ(kesp_firstrec(u), 0);
    fn(u);
    EXPECT_EQ(kesp_closescan(u), 0);
  };
  const Case cases[] = {
      {"the pool gives its buffers to other pages", 800,
       [](int32_t, int32_t other, int32_t, std::set<int32_t>*) { read_filler(other); }},
      {"a key added after the position", 800,
       [&](int32_t ofn, int32_t, int32_t at, std::set<int32_t>* keys) {
         add(ofn, at + 1);
         keys->insert(at + 1);
       }},
      {"the next key removed", 800,
       [&](int32_t ofn, int32_t, int32_t at, std::set<int32_t>* keys) {
         at_key(ofn, at + 2, [](int32_t u) { EXPECT_EQ(kesp_removerec(u, 1), KESP_E_EOF); });
         keys->erase(at + 2);
       }},
      {"the leaf splits after the position", 2,
       [&](int32_t ofn, int32_t, int32_t at, std::set<int32_t>* keys) {
         for (int32_t k = at + 1; k < at + 1200; k += 2) {
           add(ofn, k);
           keys->insert(k);
         }
       }},
      {"the next record grows off its page", 800,
       [&](int32_t ofn, int32_t, int32_t at, std::set<int32_t>*) {
         at_key(ofn, at + 2, [&](int32_t u) {
           std::vector<char> big(6000, 'g');
           Rec r = rec(at + 2, at + 2);
           memcpy(big.data(), &r, sizeof r);
           EXPECT_EQ(kesp_replacerec(u, 2, big.data(), int32_t(big.size())), 0);
         });
       }},
  };
  const int32_t ofn = create(true), other = pool_filler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Keys 2, 4, .. 2000 added in a scattered order, so that the records
    // of neighbouring keys lie on different pages; each record's serial is
    // its key.
    std::set<int32_t> keys;
    int32_t u = kesp_openscan(ofn, 0, nullptr, 2);
    for (int32_t i = 0; i < 1000; ++i) {
      const int32_t k = 2 * (i * 379 % 1000 + 1);
      Rec r = rec(k, k);
      ASSERT_EQ(kesp_addrec(u, 0, &r, sizeof r), 0);
      keys.insert(k);
    }
    ASSERT_EQ(kesp_closescan(u), 0);
    kesp_pred p = ipred(5, c.lo);
    int32_t s = kesp_openscan(ofn, 1, &p, 3);
    ASSERT_GE(s, 0);
    std::vector<int32_t> got, want;
    auto read = [&] {
      Rec r;
      ASSERT_EQ(kesp_readrec(s, 0, &r, sizeof r), int32_t(sizeof r));
      EXPECT_EQ(r.serial, r.k);
      got.push_back(r.k);
    };
    ASSERT_EQ(kesp_firstrec(s), 0);
    read();
    for (int32_t i = 0; i < 4; ++i) {
      ASSERT_EQ(kesp_nextrec(s), 0);
      read();
    }
    const int32_t at = got.back();
    c.change(ofn, other, at, &keys);
    for (int32_t i = 0; i < 40; ++i) {
      ASSERT_EQ(kesp_nextrec(s), 0);
      read();
    }
    for (auto it = keys.lower_bound(c.lo); want.size() < got.size(); ++it) want.push_back(*it);
    EXPECT_EQ(got, want);
    ASSERT_EQ(kesp_closescan(s), 0);
    // The next case starts from an empty file.
    u = kesp_openscan(ofn, 0, nullptr, 2);
    for (int32_t rc = kesp_firstrec(u); rc == 0;) rc = kesp_removerec(u, 1);
    ASSERT_EQ(kesp_closescan(u), 0);
  }
  EXPECT_EQ(kesp_closefile(other), 0);
  finish(ofn);
}

// Keyed look-ups take the index directory and the root from the buffers
// that held them the last time while those still do: a change between two
// look-ups (the buffers given to other pages, the index built again, the
// tree grown by a level, the handles given to other files) is seen.
TEST_F(ScanTest, LookupsSeeTheIndexAsItIsNow) {
  int32_t ofn = create(true), other = pool_filler();
  std::set<int32_t> keys;
  auto add = [&](int32_t from, int32_t to) {
    int32_t a = kesp_openscan(ofn, 0, nullptr, 2);
    for (int32_t k = from; k <= to; ++k) {
      Rec r = rec(k, k);
      ASSERT_EQ(kesp_addrec(a, 0, &r, sizeof r), 0);
      keys.insert(k);
    }
    ASSERT_EQ(kesp_closescan(a), 0);
  };
  // Each present key is found with its record, and a missing one is not.
  auto look = [&] {
    for (int32_t k : {1, 2, 500, 1000, 1001, 5000, 20000}) {
      SCOPED_TRACE(k);
      kesp_pred p = ipred(0, k);
      int32_t q = kesp_openscan(ofn, 1, &p, 3);
      ASSERT_GE(q, 0);
      if (keys.count(k)) {
        ASSERT_EQ(kesp_firstrec(q), 0);
        Rec r;
        ASSERT_EQ(kesp_readrec(q, 0, &r, sizeof r), int32_t(sizeof r));
        EXPECT_EQ(r.k, k);
        EXPECT_EQ(r.serial, k);
      } else {
        EXPECT_NE(kesp_firstrec(q), 0);
      }
      EXPECT_EQ(kesp_closescan(q), 0);
    }
  };
  add(1, 1000);
  look();
  const kesp_key k0 = {0, 4, 1};
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"the pool gives its buffers to other pages", [&] { read_filler(other); }},
      {"the index built again",
       [&] {
         ASSERT_EQ(kesp_rmindex(ofn, 1, &k0), 0);
         add(1001, 1001);
         ASSERT_EQ(kesp_addindex(ofn, 1, &k0), 0);
       }},
      {"the tree grown by a level", [&] { add(1002, 20000); }},
      {"both files closed and opened again in the other order",
       [&] {
         ASSERT_EQ(kesp_closefile(ofn), 0);
         ASSERT_EQ(kesp_closefile(other), 0);
         ASSERT_GE(kesp_openfile(&other, vol_, "other", 1), 0);
         ASSERT_GE(kesp_openfile(&ofn, vol_, "media", 1), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    look();
  }
  EXPECT_EQ(kesp_closefile(other), 0);
  finish(ofn);
}
