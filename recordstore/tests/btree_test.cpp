// B-tree indexes: key order, the index directory, insert and delete with
// splits, long record-id lists, merges, cursor walks with bounds, and a
// std::multimap model over random operation streams.
#include <map>
#include <random>
#include <set>

#include "btree.h"
#include "kesp_testutil.h"

using namespace kesp;
using namespace kesp_test;

namespace {

class BtreeTest : public StoreTest {
 protected:
  // A data file "media" with the given keys, open for writing.
  int32_t create(const std::vector<kesp_key>& keys) {
    vol_ = mounted();
    int32_t ofn = -1;
    EXPECT_GE(kesp_createfile(&ofn, vol_, "media", 1, int32_t(keys.size()), keys.data()), 0);
    return ofn;
  }
  int32_t open_index(int32_t ofn, int32_t slot) {
    int32_t idx = -1;
    EXPECT_EQ(index_open(ofn, slot, &idx), 0);
    return idx;
  }
  // (key, rid) pairs of a cursor walk, forward or backward.
  std::vector<std::pair<std::string, RID>> walk(int32_t idx, const Bounds& b, bool forward, int32_t* end = nullptr) {
    std::vector<std::pair<std::string, RID>> out;
    Cursor c;
    RID r;
    int32_t rc = forward ? cur_first(idx, b, &c, &r) : cur_last(idx, b, &c, &r);
    while (rc == 0) {
      out.push_back({std::string(), r});
      rc = forward ? cur_next(idx, b, &c, &r) : cur_prev(idx, b, &c, &r);
    }
    if (end) *end = rc;
    return out;
  }
  int32_t vol_ = -1;
};

std::string bytes_of(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(KeyCompare, TypesOrderAsTheirValues) {
  struct Case {
    int32_t type;
    std::string a, b;
    int want;
  };
  auto f32 = [](float f) { return std::string(reinterpret_cast<const char*>(&f), 4); };
  auto f64 = [](double f) { return std::string(reinterpret_cast<const char*>(&f), 8); };
  auto u16 = [](uint16_t f) { return std::string(reinterpret_cast<const char*>(&f), 2); };
  const Case cases[] = {
      // Signed order, also where the difference overflows 32 bits.
      {1, bytes_of(INT32_MIN), bytes_of(INT32_MAX), -1},
      {1, bytes_of(INT32_MAX), bytes_of(-1), 1},
      {1, bytes_of(-5), bytes_of(3), -1},
      {2, bytes_of(-1), bytes_of(1), 1},  // 0xffffffff unsigned
      {3, u16(65535), u16(1), 1},
      {4, f32(-1.5f), f32(2.0f), -1},
      {4, f32(NAN), f32(1.0f), 0},
      {5, f64(1e300), f64(-1e300), 1},
      // Strings and bytes as stored: distinct keys never compare equal.
      {6, std::string("ab\0\0", 4), std::string("ab\0x", 4), -1},
      {6, "abc ", "abc", 1},
      {7, "\x80", "\x7f", 1},
      {7, "b", "apricot", 1},
      {9, "a", "b", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_compare(c.type, c.a.data(), int32_t(c.a.size()), c.b.data(), int32_t(c.b.size())), c.want)
        << "type " << c.type;
    EXPECT_EQ(key_compare(c.type, c.b.data(), int32_t(c.b.size()), c.a.data(), int32_t(c.a.size())), -c.want);
  }
}

TEST_F(BtreeTest, CreateWithKeysBuildsDirectoryAndIndexFiles) {
  kesp_key keys[2] = {{0, 4, 1}, {4, 8, 7}};
  int32_t ofn = create({keys[0], keys[1]});
  kesp_key got[4];
  ASSERT_EQ(kesp_indexkeys(ofn, 4, got), 2);
  EXPECT_EQ(got[1].offset, 4);
  EXPECT_EQ(got[1].length, 8);
  EXPECT_EQ(got[1].type, 7);
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(vol_, "media_i0", &st), 0);
  EXPECT_EQ(st.kind, 1);
  EXPECT_EQ(st.pages, 2);
  ASSERT_EQ(kesp_stat(vol_, "media_i1", &st), 0);
  // The first descriptor has an index already: nothing is done.
  EXPECT_EQ(kesp_addindex(ofn, 1, keys), 0);
  EXPECT_EQ(kesp_indexkeys(ofn, 4, got), 2);
  // Removing slot 0 and adding again reuses slot 0 and its file name.
  EXPECT_EQ(kesp_rmindex(ofn, 1, keys), 0);
  EXPECT_NE(kesp_stat(vol_, "media_i0", &st), 0);
  EXPECT_EQ(kesp_indexkeys(ofn, 4, got), 1);
  kesp_key k3 = {8, 2, 3};
  EXPECT_EQ(kesp_addindex(ofn, 1, &k3), 0);
  ASSERT_EQ(kesp_indexkeys(ofn, 4, got), 2);
  EXPECT_EQ(got[0].offset, 8);
  EXPECT_EQ(kesp_stat(vol_, "media_i0", &st), 0);
  // Bad descriptors.
  kesp_key bad = {0, 16, 7};
  EXPECT_EQ(kesp_addindex(ofn, 1, &bad), -517);
  EXPECT_EQ(kesp_addindex(-77, 1, keys), -513);
  EXPECT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_rmfile(vol_, "media", 1), 0);
  EXPECT_NE(kesp_stat(vol_, "media_i0", &st), 0);
  EXPECT_NE(kesp_stat(vol_, "media_i1", &st), 0);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
}

TEST_F(BtreeTest, AddIndexOverExistingRecordsSkipsZeroKeysAndShortRecords) {
  int32_t ofn = create({});
  for (int32_t i = 0; i < 500; ++i) {
    int32_t rec[3] = {i % 7 == 0 ? 0 : 1000 - i, i, 0};
    RID r;
    ASSERT_EQ(kesp_rec_insert(ofn, 0, rec, sizeof rec, nullptr, &r), 0);
  }
  kesp_key k = {0, 4, 1};
  ASSERT_EQ(kesp_addindex(ofn, 1, &k), 0);
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(vol_, "media_i0", &st), 0);
  EXPECT_EQ(st.records, 500 - 72);  // the all-zero keys are left out
  int32_t idx = open_index(ofn, 0);
  auto got = walk(idx, {}, true);
  ASSERT_EQ(got.size(), 428u);
  int32_t prev = INT32_MIN;
  for (auto& [key, r] : got) {
    int32_t v;
    ASSERT_EQ(kesp_rec_read(ofn, &r, 0, &v, 4), 4);
    EXPECT_GE(v, prev);
    prev = v;
  }
  // Deleting an all-zero key from the index is a no-op.
  EXPECT_EQ(kesp_idx_delete(idx, bytes_of(0).data(), RID{1, 1}), 0);
  EXPECT_EQ(kesp_idx_delete(idx, bytes_of(5).data(), RID{1, 1}), -519);
  EXPECT_EQ(kesp_idx_delete(idx, bytes_of(999).data(), RID{99, 99}), -605);
  kesp_file_close(idx);
  // A record shorter than a key's offset fails the build.
  kesp_key far = {100, 4, 2};
  EXPECT_EQ(kesp_addindex(ofn, 1, &far), -507);
  // The failed descriptor does not stay in the directory.
  kesp_key dk[4];
  EXPECT_EQ(kesp_indexkeys(ofn, 4, dk), 1);
  EXPECT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
}

TEST_F(BtreeTest, StringSeparatorIsTheShortestDistinguishingPrefix) {
  kesp_key k = {0, 10, 6};
  int32_t ofn = create({k});
  int32_t idx = open_index(ofn, 0);
  // Keys that fill a leaf so that its last key is apricot and the next
  // leaf starts with banana.
  std::vector<std::string> keys;
  for (int32_t i = 0; i < 600; ++i) {
    char b[11] = {};
    snprintf(b, sizeof b, "a%03d", i);
    keys.push_back(std::string(b, 10));
  }
  std::string apricot("apricot\0\0\0", 10), banana("banana\0\0\0\0", 10);
  keys.push_back(apricot);
  keys.push_back(banana);
  for (int32_t i = 0; i < 400; ++i) {
    std::string b = "b" + std::to_string(1000 + i);
    b.resize(10);
    keys.push_back(b);
  }
  for (const std::string& s : keys) {
    RID r;
    ASSERT_EQ(kesp_rec_insert(ofn, 0, s.data(), 10, nullptr, &r), 0);
    ASSERT_EQ(kesp_idx_insert(idx, s.data(), r), 0);
  }
  // Find the root's separators: one of them is the single byte "b" or a
  // prefix no longer than needed.
  char root[kPage];
  kesp_ofile* f = ofile_get(idx);
  ASSERT_EQ(kesp_file_flush(idx), 0);
  ASSERT_EQ(IO_ReadPage(idx, f->entry->index, root), 0);
  int16_t n = pg_i16(root, 8168);
  for (int16_t i = 0; i < n; ++i) {
    int16_t off = pg_i16(root, 8162 - 2 * i);
    int16_t kl = pg_i16(root, off + 4);
    EXPECT_LE(kl, 6);
  }
  EXPECT_EQ(root[8173], 'r');
  // Every key is found through an equality walk.
  for (auto& s : {apricot, banana, keys[0], keys[599]}) {
    Bounds b;
    b.eq = true;
    b.eqk = s;
    EXPECT_EQ(walk(idx, b, true).size(), 1u);
  }
  kesp_file_close(idx);
  kesp_closefile(ofn);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
}

TEST_F(BtreeTest, LongRecordIdListAndBack) {
  kesp_key k = {0, 4, 2};
  int32_t ofn = create({k});
  int32_t idx = open_index(ofn, 0);
  std::vector<RID> rids;
  for (int32_t i = 0; i < 341; ++i) {
    rids.push_back(RID{i / 50 + 10, i % 50});
    ASSERT_EQ(kesp_idx_insert(idx, bytes_of(77).data(), rids.back()), 0);
  }
  kesp_ofile* f = ofile_get(idx);
  EXPECT_EQ(f->entry->keys, 1);
  EXPECT_EQ(f->entry->records, 341);
  char leaf[kPage];
  ASSERT_EQ(kesp_file_flush(idx), 0);
  char root[kPage];
  ASSERT_EQ(IO_ReadPage(idx, f->entry->index, root), 0);
  ASSERT_EQ(IO_ReadPage(idx, pg_i32(root, 8188), leaf), 0);
  EXPECT_EQ(pg_i32(leaf, pg_i16(leaf, 8162)), -341);
  Bounds b;
  b.eq = true;
  b.eqk = bytes_of(77);
  auto got = walk(idx, b, true);
  ASSERT_EQ(got.size(), 341u);
  auto back = walk(idx, b, false);
  ASSERT_EQ(back.size(), 341u);
  EXPECT_EQ(back.front().second.slot, got.back().second.slot);
  std::mt19937 rng(5);
  std::shuffle(rids.begin(), rids.end(), rng);
  for (const RID& r : rids) ASSERT_EQ(kesp_idx_delete(idx, bytes_of(77).data(), r), 0);
  EXPECT_EQ(f->entry->keys, 0);
  EXPECT_EQ(f->entry->records, 0);
  EXPECT_EQ(walk(idx, {}, true).size(), 0u);
  kesp_file_close(idx);
  kesp_closefile(ofn);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
}

TEST_F(BtreeTest, AscendingInsertsKeepRootAndDeletesMerge) {
  kesp_key k = {0, 4, 1};
  int32_t ofn = create({k});
  int32_t idx = open_index(ofn, 0);
  kesp_ofile* f = ofile_get(idx);
  const int32_t root = f->entry->index;
  const int32_t n = 100000;  // leaves under inner pages under the root
  for (int32_t i = 1; i <= n; ++i) ASSERT_EQ(kesp_idx_insert(idx, bytes_of(i).data(), RID{i, 0}), 0);
  EXPECT_EQ(f->entry->index, root);
  const int32_t full_pages = f->entry->pages;
  EXPECT_GT(full_pages, 200);
  for (int32_t i = 1; i <= n; i += 2) ASSERT_EQ(kesp_idx_delete(idx, bytes_of(i).data(), RID{i, 0}), 0);
  EXPECT_EQ(f->entry->records, n / 2);
  // Merges gave pages back.
  EXPECT_LT(f->entry->pages, full_pages * 3 / 4);
  for (int32_t i = 2; i <= n; i += 2) {
    Bounds b;
    b.eq = true;
    b.eqk = bytes_of(i);
    ASSERT_EQ(walk(idx, b, true).size(), 1u) << i;
  }
  // Deleting everything leaves the root over one empty leaf.
  for (int32_t i = 2; i <= n; i += 2) ASSERT_EQ(kesp_idx_delete(idx, bytes_of(i).data(), RID{i, 0}), 0);
  EXPECT_EQ(f->entry->records, 0);
  EXPECT_LE(f->entry->pages, 4);
  kesp_file_close(idx);
  kesp_closefile(ofn);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
}

TEST_F(BtreeTest, CursorBoundsAndEnds) {
  kesp_key k = {0, 4, 1};
  int32_t ofn = create({k});
  int32_t idx = open_index(ofn, 0);
  for (int32_t v = -50; v <= 50; v += 10)
    for (int32_t j = 0; j < 2; ++j) ASSERT_EQ(kesp_idx_insert(idx, bytes_of(v).data(), RID{v + 100, j}), 0);
  Bounds b;
  b.lo = true;
  b.lok = bytes_of(-15);
  b.hi = true;
  b.hik = bytes_of(20);
  int32_t end;
  // -10, 10, 20 twice each; the all-zero key 0 is not in the index.
  EXPECT_EQ(walk(idx, b, true, &end).size(), 6u);
  EXPECT_EQ(end, -509);
  EXPECT_EQ(walk(idx, b, false, &end).size(), 6u);
  Bounds eq;
  eq.eq = true;
  eq.eqk = bytes_of(5);
  Cursor c;
  RID r;
  EXPECT_EQ(cur_first(idx, eq, &c, &r), -519);
  // After the end, a step is a bad cursor.
  Cursor c2;
  Bounds top;
  top.lo = true;
  top.lok = bytes_of(50);
  ASSERT_EQ(cur_first(idx, top, &c2, &r), 0);
  ASSERT_EQ(cur_next(idx, top, &c2, &r), 0);
  EXPECT_EQ(cur_next(idx, top, &c2, &r), -509);
  EXPECT_EQ(cur_next(idx, top, &c2, &r), -606);
  kesp_file_close(idx);
  kesp_closefile(ofn);
}

// Records {int32 key, 8-byte name, int32 serial}; two indexes; the model
// keeps the records by rid.
TEST_F(BtreeTest, AgreesWithMultimapModel) {
  kesp_key keys[2] = {{0, 4, 1}, {4, 8, 7}};
  int32_t ofn = create({keys[0], keys[1]});
  std::mt19937 rng(1234);
  struct Rec {
    int32_t k;
    char name[8];
    int32_t serial;
  };
  static_assert(sizeof(Rec) == 16);
  std::map<std::pair<int32_t, int32_t>, Rec> model;  // rid -> record
  int32_t idx[2] = {open_index(ofn, 0), open_index(ofn, 1)};
  auto key_bytes = [](const Rec& r, int32_t which) {
    return which == 0 ? std::string(reinterpret_cast<const char*>(&r.k), 4) : std::string(r.name, 8);
  };
  auto rand_rec = [&](int32_t serial) {
    Rec r{};
    std::uniform_int_distribution<int32_t> kd(-300, 300);
    r.k = kd(rng);
    if (rng() % 5 == 0) r.k = rng() % 2 ? INT32_MIN + int32_t(rng() % 3) : INT32_MAX - int32_t(rng() % 3);
    for (char& c : r.name) c = char('a' + rng() % 3);
    if (rng() % 50 == 0) memset(r.name, 0, 8);  // absent from the name index
    r.serial = serial;
    return r;
  };
  auto check_walk = [&](int32_t which) {
    int32_t t = keys[which].type;
    auto kb = [&](int32_t v) { return which == 0 ? bytes_of(v) : std::string(); };
    Bounds b;
    std::string lo, hi;
    if (which == 0) {
      int32_t a = int32_t(rng() % 700) - 350, z = a + int32_t(rng() % 300);
      if (rng() % 3) {
        b.lo = true;
        b.lok = lo = kb(a);
      }
      if (rng() % 3) {
        b.hi = true;
        b.hik = hi = kb(z);
      }
      if (rng() % 6 == 0) {
        b = Bounds();
        b.eq = true;
        b.eqk = lo = hi = kb(a / 10 * 10);
      }
    } else if (rng() % 2) {
      b.lo = true;
      b.lok = lo = std::string("b\0\0\0\0\0\0\0", 8);
    }
    std::vector<std::pair<std::string, std::pair<int32_t, int32_t>>> want;
    for (auto& [rid, r] : model) {
      std::string k = key_bytes(r, which);
      if (key_zero(k.data(), 8 > int32_t(k.size()) ? int32_t(k.size()) : 8)) continue;
      const std::string* l = b.eq ? &b.eqk : b.lo ? &b.lok : nullptr;
      const std::string* h = b.eq ? &b.eqk : b.hi ? &b.hik : nullptr;
      if (l && key_compare(t, k.data(), int32_t(k.size()), l->data(), int32_t(l->size())) < 0) continue;
      if (h && key_compare(t, k.data(), int32_t(k.size()), h->data(), int32_t(h->size())) > 0) continue;
      want.push_back({k, rid});
    }
    bool forward = rng() % 2;
    int32_t end;
    auto got = walk(idx[which], b, forward, &end);
    ASSERT_TRUE(end == -509 || (end == -519 && b.eq && want.empty())) << end;
    std::vector<std::pair<std::string, std::pair<int32_t, int32_t>>> g;
    for (auto& [unused, r] : got) {
      auto it = model.find({r.page, r.slot});
      ASSERT_NE(it, model.end()) << "index names a record that is gone";
      g.push_back({key_bytes(it->second, which), {r.page, r.slot}});
    }
    if (!forward) std::reverse(g.begin(), g.end());
    for (size_t i = 1; i < g.size(); ++i)
      ASSERT_LE(key_compare(t, g[i - 1].first.data(), int32_t(g[i - 1].first.size()), g[i].first.data(),
                            int32_t(g[i].first.size())),
                0);
    // Equal keys compare as multisets.
    std::sort(g.begin(), g.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(g, want);
  };
  int32_t serial = 0;
  for (int32_t step = 0; step < 6000; ++step) {
    int32_t op = int32_t(rng() % 10);
    if (op < 5 || model.empty()) {
      Rec r = rand_rec(++serial);
      RID rid;
      ASSERT_EQ(kesp_rec_insert(ofn, 2, &r, sizeof r, nullptr, &rid), 0);
      for (int32_t w = 0; w < 2; ++w) ASSERT_EQ(kesp_idx_insert(idx[w], key_bytes(r, w).data(), rid), 0);
      model[{rid.page, rid.slot}] = r;
    } else {
      auto it = model.begin();
      std::advance(it, long(rng() % model.size()));
      RID rid = {it->first.first, it->first.second};
      if (op < 8) {
        for (int32_t w = 0; w < 2; ++w) ASSERT_EQ(kesp_idx_delete(idx[w], key_bytes(it->second, w).data(), rid), 0);
        ASSERT_EQ(kesp_rec_delete(ofn, &rid, nullptr, 0), 0);
        model.erase(it);
      } else {
        Rec r = rand_rec(it->second.serial);
        for (int32_t w = 0; w < 2; ++w) {
          ASSERT_EQ(kesp_idx_delete(idx[w], key_bytes(it->second, w).data(), rid), 0);
          ASSERT_EQ(kesp_idx_insert(idx[w], key_bytes(r, w).data(), rid), 0);
        }
        ASSERT_EQ(kesp_rec_replace(ofn, &rid, &r, sizeof r, nullptr, 0), 0);
        it->second = r;
      }
    }
    if (step % 97 == 0) check_walk(int32_t(rng() % 2));
    if (step == 3000) {
      // Remount: the tree comes back from the disk.
      kesp_file_close(idx[0]);
      kesp_file_close(idx[1]);
      ASSERT_EQ(kesp_closefile(ofn), 0);
      ASSERT_EQ(kesp_dismount(vol_, 1), 0);
      ASSERT_EQ(run_reader(vol(), "--clean"), 0);
      kesp_final();
      ASSERT_EQ(kesp_init(0), 0);
      vol_ = kesp_mount(vol().c_str(), 1, 0, 0);
      ASSERT_GE(vol_, 0);
      ASSERT_GE(kesp_openfile(&ofn, vol_, "media", 1), 0);
      idx[0] = open_index(ofn, 0);
      idx[1] = open_index(ofn, 1);
      check_walk(0);
      check_walk(1);
    }
  }
  check_walk(0);
  check_walk(1);
  kesp_file_close(idx[0]);
  kesp_file_close(idx[1]);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_isdirty(vol_), 0);
  ASSERT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean --indexes"), 0);
}

}  // namespace

namespace {
// Deleting a third of the string keys from the top down: merges and
// redistributions with string separators keep every key in its range.
TEST_F(BtreeTest, StringKeysDeletedFromTheTop) {
  kesp_key k = {0, 8, 7};
  int32_t ofn = create({k});
  int32_t idx = open_index(ofn, 0);
  std::vector<std::pair<std::string, RID>> all;
  for (int32_t i = 0; i < 3000; ++i) {
    char b[9] = {};
    snprintf(b, sizeof b, "n%05d", i);
    RID r;
    ASSERT_EQ(kesp_rec_insert(ofn, 0, b, 8, nullptr, &r), 0);
    ASSERT_EQ(kesp_idx_insert(idx, b, r), 0);
    all.push_back({std::string(b, 8), r});
  }
  for (int32_t i = 2999; i >= 0; --i)
    if (i % 3 == 0) {
      ASSERT_EQ(kesp_idx_delete(idx, all[size_t(i)].first.data(), all[size_t(i)].second), 0);
      ASSERT_EQ(kesp_rec_delete(ofn, &all[size_t(i)].second, nullptr, 0), 0);
    }
  kesp_file_close(idx);
  kesp_closefile(ofn);
  EXPECT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
}
}  // namespace

namespace {

// A data file "media" of 20-byte records: a 15-byte key at offset 0 (11
// bytes of a common prefix and a 4-byte big-endian number, so that
// separators stay long and the tree gets three levels soon), then i.
struct BulkCase {
  const char* what;
  int32_t records;
  uint32_t (*key)(int32_t i);  // the number in the key of record i
};

uint32_t key_distinct(int32_t i) { return (uint32_t(i) * 2654435761u) % 1000003u + 1; }
uint32_t key_threes(int32_t i) { return uint32_t(i / 3 + 1); }
uint32_t key_groups(int32_t i) { return i < 1500 ? 7u : uint32_t(i + 100); }  // one long list, then singles

std::string key15(uint32_t n) {
  std::string k = "common-pre-";
  for (int b = 3; b >= 0; --b) k += char(n >> (8 * b));
  return k;
}

}  // namespace

// Leaves built from sorted keys are filled until the next entry would not
// fit, inner pages (three levels for 100 000 keys) are split in halves, and
// every key is found; the Python reader checks the packing page by page.
TEST_F(BtreeTest, BulkBuildPacksLeavesAndFindsEveryKey) {
  const BulkCase cases[] = {
      {"distinct keys, three levels", 100000, key_distinct},
      {"each key three times", 9000, key_threes},
      {"a long list among singles", 4000, key_groups},
  };
  for (const BulkCase& c : cases) {
    SCOPED_TRACE(c.what);
    vol_ = mounted();
    int32_t ofn = -1;
    ASSERT_GE(kesp_createfile(&ofn, vol_, "media", 1, 0, nullptr), 0);
    std::map<std::string, size_t> keys;
    for (int32_t i = 0; i < c.records; ++i) {
      char rec[20];
      std::string k = key15(c.key(i));
      memcpy(rec, k.data(), 15);
      memset(rec + 15, 0, 5);
      memcpy(rec + 16, &i, 4);
      RID r;
      ASSERT_EQ(kesp_rec_insert(ofn, 0, rec, 20, nullptr, &r), 0);
      ++keys[k];
    }
    kesp_key kd = {0, 15, 7};
    ASSERT_EQ(kesp_addindex(ofn, 1, &kd), 0);
    int32_t idx = open_index(ofn, 0);
    kesp_ofile* f = ofile_get(idx);
    EXPECT_EQ(f->entry->keys, int32_t(keys.size()));
    EXPECT_EQ(f->entry->records, c.records);
    // Probes: a spread of keys, the first and the last, give their counts.
    size_t j = 0;
    for (const auto& [k, n] : keys) {
      if (j++ % 97 != 0 && j != keys.size()) continue;
      Bounds b;
      b.eq = true;
      b.eqk = k;
      ASSERT_EQ(walk(idx, b, true).size(), n);
    }
    EXPECT_EQ(walk(idx, {}, false).size(), size_t(c.records));
    kesp_file_close(idx);
    ASSERT_EQ(kesp_closefile(ofn), 0);
    ASSERT_EQ(kesp_dismount(vol_, 1), 0);
    EXPECT_EQ(run_reader(vol(), "--clean --fill"), 0);
    ASSERT_EQ(kesp_destroyvol(vol().c_str()), 0);
  }
}

// Keys inserted one by one in ascending order split their leaves near the
// middle: such a tree is not packed, and the reader's packing check says
// so (it is a check of something).
TEST_F(BtreeTest, AscendingInsertsLeaveLeavesHalfFull) {
  kesp_key k = {0, 4, 2};
  int32_t ofn = create({k});
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  ASSERT_GE(s, 0);
  for (uint32_t i = 1; i <= 2000; ++i) {
    uint32_t rec[4] = {i, i, i, i};
    ASSERT_EQ(kesp_addrec(s, 0, rec, 16), 0);
  }
  ASSERT_EQ(kesp_closescan(s), 0);
  // 371 entries of 20 bytes (and their slots) fill a leaf; the 372nd
  // splits it after 186 entries, where half of the bytes in use and the
  // new entry's growth are reached.
  int32_t idx = open_index(ofn, 0);
  ASSERT_EQ(kesp_file_flush(idx), 0);
  kesp_ofile* f = ofile_get(idx);
  char root[kPage], leaf[kPage];
  ASSERT_EQ(IO_ReadPage(idx, f->entry->index, root), 0);
  ASSERT_EQ(IO_ReadPage(idx, pg_i32(root, 8188), leaf), 0);
  EXPECT_EQ(pg_i16(leaf, 8168), 186);
  kesp_file_close(idx);
  kesp_closefile(ofn);
  ASSERT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
  EXPECT_NE(run_reader(vol(), "--clean --fill 2>/dev/null"), 0);
}

// A unique tree (the store builds none itself, so the test makes one):
// a bulk build that meets equal keys fails with -520, an insert of a key
// that exists with -518.
TEST_F(BtreeTest, UniqueTreeRefusesEqualKeys) {
  vol_ = mounted();
  ASSERT_GE(kesp_file_create(vol_, "uniq", 1), 0);
  int32_t idx;
  ASSERT_GE(ofile_open(&idx, vol_, "uniq", 1), 0);
  kesp_key k = {0, 4, 2};
  ASSERT_EQ(btree_init(idx, k, true), 0);
  const int32_t feed[] = {1, 2, 3, 3, 4};
  size_t at = 0;
  auto next = [&](char* key, RID* rid) -> int32_t {
    if (at == sizeof feed / sizeof feed[0]) return KESP_E_EOF;
    memcpy(key, &feed[at], 4);
    *rid = RID{int32_t(at), 0};
    ++at;
    return 0;
  };
  EXPECT_EQ(bulk_build(idx, next), KESP_E_PRIMDUP);
  EXPECT_EQ(KESP_E_PRIMDUP, -520);
  EXPECT_STREQ(kesp_errormsg(-520), "duplicate key found during construction of a primary index");
  ASSERT_EQ(kesp_file_close(idx), 0);
  // A fresh unique tree takes distinct keys and refuses one that exists.
  ASSERT_EQ(kesp_file_remove(vol_, "uniq"), 0);
  ASSERT_GE(kesp_file_create(vol_, "uniq", 1), 0);
  ASSERT_GE(ofile_open(&idx, vol_, "uniq", 1), 0);
  ASSERT_EQ(btree_init(idx, k, true), 0);
  at = 0;
  const int32_t distinct[] = {1, 2, 3};
  auto next2 = [&](char* key, RID* rid) -> int32_t {
    if (at == 3) return KESP_E_EOF;
    memcpy(key, &distinct[at], 4);
    *rid = RID{int32_t(at++), 0};
    return 0;
  };
  EXPECT_EQ(bulk_build(idx, next2), 0);
  EXPECT_EQ(kesp_idx_insert(idx, bytes_of(2).data(), RID{9, 9}), KESP_E_KEYEXISTS);
  EXPECT_EQ(kesp_idx_insert(idx, bytes_of(5).data(), RID{9, 9}), 0);
  EXPECT_EQ(ofile_get(idx)->entry->records, 4);
  ASSERT_EQ(kesp_file_close(idx), 0);
  ASSERT_EQ(kesp_dismount(vol_, 1), 0);
}

// A long record-id list is a long record of the index file: a directory
// whose slices are full pages of 8170 bytes with a last slice that is small
// (a record on a shared page) while it holds 4085 bytes or fewer. The
// reader prints the slices of each list.
TEST_F(BtreeTest, LongListsAreLongRecordsOfSlices) {
  struct Case {
    int32_t ids;
    const char* slices;
  } cases[] = {
      {341, "2:2728"},            // 2728 bytes: one small slice
      {511, "1:4088"},            // above 4085: a full-page slice
      {1500, "1:8170 2:3830"},    // 12000 bytes
      {2100, "1:8170 1:8170 2:460"},
  };
  vol_ = mounted();
  int32_t ofn = -1;
  ASSERT_GE(kesp_createfile(&ofn, vol_, "media", 1, 0, nullptr), 0);
  std::string want;
  for (const Case& c : cases) {
    for (int32_t i = 0; i < c.ids; ++i) {
      uint32_t rec[4] = {uint32_t(c.ids), uint32_t(i), 0, 0};
      RID r;
      ASSERT_EQ(kesp_rec_insert(ofn, 0, rec, 16, nullptr, &r), 0);
    }
    want += "media_i0 " + std::to_string(c.ids) + " " + c.slices + "\n";
  }
  kesp_key k = {0, 4, 2};
  ASSERT_EQ(kesp_addindex(ofn, 1, &k), 0);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(vol_, 1), 0);
  std::string out = dir_ + "/lists.txt";
  ASSERT_EQ(run_reader(vol(), "--clean --longlists > " + out), 0);
  auto text = read_file(out);
  EXPECT_EQ(std::string(text.begin(), text.end()), want);
  // One by one: the 341st id of a key turns its list into a long record
  // of one small slice as well.
  vol_ = kesp_mount(vol().c_str(), 1, 0, 0);
  ASSERT_GE(vol_, 0);
  ASSERT_GE(kesp_openfile(&ofn, vol_, "media", 1), 0);
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  ASSERT_GE(s, 0);
  for (int32_t i = 0; i < 341; ++i) {
    uint32_t rec[4] = {9, uint32_t(i), 0, 0};
    ASSERT_EQ(kesp_addrec(s, 0, rec, 16), 0);
  }
  ASSERT_EQ(kesp_closescan(s), 0);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(vol_, 1), 0);
  ASSERT_EQ(run_reader(vol(), "--clean --longlists > " + out), 0);
  text = read_file(out);
  EXPECT_NE(std::string(text.begin(), text.end()).find("media_i0 341 2:2728\n"), std::string::npos);
}
