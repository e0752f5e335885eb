// External sort: runs and merge passes, stubs, equal keys, output pages
// that hold exactly as many records as the input's, the pivot generator
// against glibc's random_r, and byte keys against LC_ALL=C sort.
#include <stdlib.h>

#include <map>
#include <random>

#include "btree.h"
#include "kesp_testutil.h"
#include "sort.h"

using namespace kesp;
using namespace kesp_test;

namespace {

// Fixture that mounts a volume with one empty open file per test. Tests insert through src_, then
// sorted() runs the sort into a scratch file and hands back the records in walk order, so they can
// be compared with a model kept in memory.
class SortTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    vol_ = mounted();
    ASSERT_GE(kesp_createfile(&src_, vol_, "work", 1, 0, nullptr), 0);
  }
  // Sorts the source into a scratch file; the sorted records.
  std::vector<std::string> sorted(const kesp_key& k, int32_t* pages = nullptr) {
    EXPECT_EQ(kesp_file_flush(src_), 0);
    int32_t dst;
    EXPECT_EQ(kesp_tmpfile_create(&dst, src_), 0);
    EXPECT_EQ(kesp_sort(src_, &dst, k), 0);
    std::vector<std::string> out;
    RID r;
    for (int32_t rc = kesp_rec_first(dst, &r); rc == 0; rc = kesp_rec_next(dst, &r, &r)) {
      int32_t len = kesp_rec_length(dst, &r);
      std::string s(size_t(len), '\0');
      EXPECT_EQ(kesp_rec_get(dst, &r, s.data(), len), len);
      out.push_back(s);
    }
    // The entry is read before the scratch file is removed; its record count must match what the
    // walk found.
    kesp_ofile* f = ofile_get(dst);
    EXPECT_EQ(f->entry->records, int32_t(out.size()));
    if (pages) *pages = f->entry->pages;
    EXPECT_EQ(kesp_tmpfile_remove(dst), 0);
    return out;
  }
  int32_t vol_ = -1, src_ = -1;
};

TEST(SortRandom, IsGlibcRandomRTypeZero) {
  // initstate_r requires a zeroed random_data, whose state pointer must be null on first use.
  struct random_data rd = {};
  char state[8] = {};
  ASSERT_EQ(initstate_r(1, state, sizeof state, &rd), 0);  // 8 bytes: TYPE_0
  ASSERT_EQ(srandom_r(1, &rd), 0);
  // sort_seed and sort_random pass no state between them, so the seed must come right before the
  // sequence being compared.
  sort_seed(1);
  for (int i = 0; i < 1000; ++i) {
    int32_t want;
    random_r(&rd, &want);
    ASSERT_EQ(int32_t(sort_random()), want) << i;
  }
}

// Record sizes and counts: 8-byte records (584 per page), records whose
// pages are filled exactly (137-140, 1013-1016 bytes), and page counts of
// one run (25), one merge pass (26) and two passes (626).
TEST_F(SortTest, RunsAndMergePassesKeepEveryRecordInOrder) {
  struct Case {
    int32_t len, pages;
  };
  const Case cases[] = {{8, 25}, {8, 26}, {140, 30}, {137, 27}, {1013, 26}, {1016, 52}, {8, 626}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.len) + ", pages " + std::to_string(c.pages));
    // Each record costs its footprint plus 2 bytes, so per * pages records fill every page. With
    // 584 records of 8 bytes, 626 pages take 365584 inserts.
    int32_t per = kOffFree / (footprint(c.len) + 2);
    std::multiset<std::string> want;
    for (int32_t i = 0; i < per * c.pages; ++i) {
      std::string s(size_t(c.len), '\0');
      // Seven byte values make duplicates likely among the short records, hence the multiset.
      for (char& ch : s) ch = char(rng() % 7);
      RID r;
      ASSERT_EQ(kesp_rec_insert(src_, 0, s.data(), c.len, nullptr, &r), 0);
      want.insert(s);
    }
    ASSERT_EQ(ofile_get(src_)->entry->pages, c.pages);
    // The key covers at most the first 8 bytes, so the order check compares only that prefix while
    // the multiset compares whole records.
    kesp_key k = {0, int16_t(std::min(c.len, 8)), 7};
    int32_t pages;
    auto got = sorted(k, &pages);
    EXPECT_EQ(pages, c.pages);  // also where every output page is filled
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].substr(0, 8), got[i].substr(0, 8)) << i;
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), want);
    // Each case needs an empty file, or its page count would include the previous case's records.
    ASSERT_EQ(kesp_closefile(src_), 0);
    ASSERT_EQ(kesp_rmfile(vol_, "work", 0), 0);
    ASSERT_GE(kesp_createfile(&src_, vol_, "work", 1, 0, nullptr), 0);
  }
}

TEST_F(SortTest, EqualKeysKeepEveryRecord) {
  std::vector<RID> rids;
  for (int32_t i = 0; i < 3000; ++i) {
    // 37 and 100 share no factor, so each key from 0 to 99 occurs 30 times (i = 3 gives 11). The
    // second field is a unique serial that exposes lost or doubled records; order among equal keys
    // is not checked.
    int32_t rec[4] = {(i * 37) % 100, i, 0, 0};
    RID r;
    ASSERT_EQ(kesp_rec_insert(src_, 0, rec, sizeof rec, nullptr, &r), 0);
    rids.push_back(r);
  }
  kesp_key k = {0, 4, 1};
  auto got = sorted(k);
  ASSERT_EQ(got.size(), 3000u);
  std::set<int32_t> serials;
  int32_t prev = -1;
  for (const std::string& s : got) {
    int32_t v[2];
    memcpy(v, s.data(), 8);
    EXPECT_GE(v[0], prev);
    prev = v[0];
    serials.insert(v[1]);
  }
  EXPECT_EQ(serials.size(), 3000u);
}

TEST_F(SortTest, ByteKeysSortAsLcAllCSort) {
  std::mt19937 rng(3);
  std::string in = dir_ + "/keys.txt";
  {
    std::ofstream f(in, std::ios::binary);
    for (int32_t i = 0; i < 5000; ++i) {
      std::string s(12, ' ');
      for (char& c : s) c = char(0x21 + rng() % 0x5e);  // printable, no newline
      // 0xc3 is negative as a signed char, so a signed comparison would put these keys first
      // instead of last.
      if (i % 7 == 0) s[0] = char(0xc3);                // bytes above 0x7f
      RID r;
      ASSERT_EQ(kesp_rec_insert(src_, 0, s.data(), 12, nullptr, &r), 0);
      f << s << '\n';
    }
  }
  std::string out = dir_ + "/sorted.txt";
  ASSERT_EQ(system(("LC_ALL=C sort " + in + " > " + out).c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  std::vector<std::string> want;
  for (std::string line; std::getline(f, line);) want.push_back(line);
  // The key spans the whole record, so ties are identical and the two outputs can be compared
  // directly.
  kesp_key k = {0, 12, 7};
  EXPECT_EQ(sorted(k), want);
}

TEST_F(SortTest, InPlaceKeepsNameAndMode) {
  for (int32_t i = 0; i < 2000; ++i) {
    // Values go in descending, 2000 down to 1, the reverse of the expected order.
    int32_t v = 2000 - i;
    RID r;
    ASSERT_EQ(kesp_rec_insert(src_, 0, &v, 4, nullptr, &r), 0);
  }
  kesp_key k = {0, 4, 2};
  ASSERT_EQ(kesp_sort_inplace(&src_, k), 0);
  // The handle is passed by address, so the file is looked up again through src_ after the sort.
  kesp_ofile* f = ofile_get(src_);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->entry->name, "work");
  EXPECT_EQ(f->mode, 1);
  RID r;
  int32_t prev = 0, n = 0;
  for (int32_t rc = kesp_rec_first(src_, &r); rc == 0; rc = kesp_rec_next(src_, &r, &r), ++n) {
    int32_t v;
    ASSERT_EQ(kesp_rec_read(src_, &r, 0, &v, 4), 4);
    // Strictly rising values also rule out duplicates.
    EXPECT_GT(v, prev);
    prev = v;
  }
  EXPECT_EQ(n, 2000);
  ASSERT_EQ(kesp_closefile(src_), 0);
  ASSERT_EQ(kesp_dismount(vol_, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean"), 0);
}

}  // namespace
