// The buffer pool: fixing, the clock with second chance, scratch buffers,
// discards, dropping a volume, hash chains, large pools, a second init.
#include "kesp_testutil.h"

using namespace kesp_test;
using namespace kesp;

namespace {

// Tests normally call start() first and finish() last. In between, v_ and ofn_ name the mounted
// volume and its open file "f", which fix() reads from.
class KespPool : public StoreTest {
 protected:
  // A pool of exactly n buffers and a file of `pages` allocated pages.
  void start(int32_t n, int32_t pages) {
    // kesp_init() leaves a pool that is already up as it is (see SecondInitKeepsThePool), so the
    // old one has to go before n can take effect.
    kesp_final();
    ASSERT_EQ(kesp_init(n), 0);
    ASSERT_EQ(pool_size(), n);
    v_ = mounted();
    ASSERT_GE(kesp_createfile(&ofn_, v_, "f", 1, 0, nullptr), 0);
    // Holds at least one element, so data() is a usable pointer even when pages is 0.
    std::vector<int32_t> p(size_t(pages > 0 ? pages : 1));
    ASSERT_EQ(kesp_page_alloc(ofn_, pages, p.data()), 0);
  }
  void finish(int32_t flush = 1) {
    EXPECT_EQ(kesp_closefile(ofn_), 0);
    EXPECT_EQ(kesp_dismount(v_, flush), 0);
  }
  // A failed fix is reported but does not stop the test. Every successful call adds one fix that
  // needs its own unfix.
  char* fix(int32_t page) {
    char* b = nullptr;
    EXPECT_EQ(kesp_buf_fix(ofn_, page, &b), 0) << page;
    return b;
  }
  int32_t v_ = -1, ofn_ = -1;
};

TEST_F(KespPool, AllFixedGivesNoMoreFreeBuffers) {
  start(64, 70);
  std::vector<char*> held;
  for (int32_t p = 0; p < 64; ++p) held.push_back(fix(p));
  EXPECT_EQ(pool_free_count(), 0);
  char* b;
  EXPECT_EQ(kesp_buf_fix(ofn_, 64, &b), -403);
  EXPECT_EQ(kesp_buf_scratch(&b), -403);
  // Page 10's buffer is now the sole candidate, so page 64 can only land there.
  kesp_buf_unfix(held[10]);
  ASSERT_EQ(kesp_buf_fix(ofn_, 64, &b), 0);
  EXPECT_EQ(b, held[10]);
  kesp_buf_unfix(b);
  // held[10] is left out because its one fix, taken for page 64, was already given back through b.
  for (char* h : held)
    if (h != held[10]) kesp_buf_unfix(h);
  EXPECT_EQ(pool_free_count(), 64);
  kesp_buf_unfix(nullptr);  // outside the pool: ignored
  finish();
}

TEST_F(KespPool, TwoFixesTwoUnfixesFreeOnce) {
  start(64, 2);
  char* a = fix(1);
  char* b = fix(1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(pool_desc(a)->fix, 2);
  // The count is of buffers, not fixes: 64 - 1 = 63, although page 1 is fixed twice.
  EXPECT_EQ(pool_free_count(), 63);
  kesp_buf_unfix(a);
  EXPECT_EQ(pool_free_count(), 63);
  kesp_buf_unfix(a);
  EXPECT_EQ(pool_free_count(), 64);
  kesp_buf_unfix(a);  // no fix left: nothing changes
  EXPECT_EQ(pool_free_count(), 64);
  finish();
}

TEST_F(KespPool, ReferencedPagesGetASecondChance) {
  start(64, 70);
  std::vector<char*> at(70);
  for (int32_t p = 0; p < 64; ++p) {
    at[size_t(p)] = fix(p);
    kesp_buf_unfix(at[size_t(p)]);
  }
  // Every buffer is referenced: the sweep clears them all and takes the first.
  char* b64 = fix(64);
  EXPECT_EQ(b64, at[0]);
  kesp_buf_unfix(b64);
  kesp_buf_unfix(fix(1));  // page 1 used again since the sweep
  // The sweep goes on behind at[0]. at[1] comes first but its renewed reference spares it, while
  // at[2] has had none since the first sweep.
  char* b65 = fix(65);
  EXPECT_EQ(b65, at[2]);  // page 1 survives, page 2 goes
  kesp_buf_unfix(b65);
  EXPECT_EQ(pool_desc(at[1])->page, 1);
  finish();
}

TEST_F(KespPool, ScratchBufferIsNeverHandedOut) {
  start(64, 200);
  char* s;
  ASSERT_EQ(kesp_buf_scratch(&s), 0);
  memset(s, 's', kPage);
  EXPECT_EQ(pool_desc(s)->page, -1);
  // 200 pages through the 63 remaining buffers force each of those to be reused, while the scratch
  // buffer stays fixed throughout.
  for (int32_t p = 0; p < 200; ++p) {
    char* b = fix(p);
    EXPECT_NE(b, s);
    kesp_buf_unfix(b);
  }
  EXPECT_EQ(s[100], 's');
  kesp_buf_unfix(s);
  EXPECT_EQ(pool_free_count(), 64);
  finish();
}

TEST_F(KespPool, DiscardOfAFixedBufferEndsTheProcess) {
  start(64, 2);
  char* a = fix(0);
  fix(0);
  // The death happens in a child process, so here both fixes still stand and need two unfixes.
  EXPECT_DEATH(kesp_buf_discard(a), "Attempt to discard refrenced buffer");
  kesp_buf_unfix(a);
  kesp_buf_unfix(a);
  finish();
}

TEST_F(KespPool, DroppingAVolumeWithoutFlushLosesItsDirtyPages) {
  start(64, 2);
  char* a = fix(0);
  memcpy(a, "kept", 4);
  kesp_buf_dirty(a);
  // Puts "kept" in the file and clears the dirty flag, so the later "lost" exists in the buffer
  // alone.
  ASSERT_EQ(kesp_buf_write(a), 0);
  EXPECT_EQ(pool_desc(a)->flags & BUF_DIRTY, 0);
  memcpy(a, "lost", 4);
  kesp_buf_dirty(a);
  kesp_buf_unfix(a);
  ASSERT_EQ(pool_dropvol(v_, 0), 0);
  EXPECT_EQ(pool_desc(a)->flags & BUF_VALID, 0);
  a = fix(0);
  EXPECT_EQ(0, memcmp(a, "kept", 4));
  kesp_buf_unfix(a);
  finish();
}

TEST_F(KespPool, EqualHashSumsShareAChain) {
  start(64, 3);
  int32_t g, h;
  ASSERT_GE(kesp_createfile(&g, v_, "g", 1, 0, nullptr), 0);
  ASSERT_GE(kesp_createfile(&h, v_, "h", 1, 0, nullptr), 0);
  int32_t p[3];
  ASSERT_EQ(kesp_page_alloc(g, 2, p), 0);
  ASSERT_EQ(kesp_page_alloc(h, 1, p), 0);
  // (entry + page) = 2 for f/2, g/1 and h/0.
  char *a, *b, *c;
  ASSERT_EQ(kesp_buf_fix(ofn_, 2, &a), 0);
  ASSERT_EQ(kesp_buf_fix(g, 1, &b), 0);
  ASSERT_EQ(kesp_buf_fix(h, 0, &c), 0);
  memcpy(b, "in g", 4);
  memcpy(c, "in h", 4);
  for (char* x : {a, b, c}) {
    kesp_buf_dirty(x);
    kesp_buf_unfix(x);
  }
  int32_t two = 2;
  // Takes f/2 out of the shared chain. The other two must stay reachable, as their bytes have not
  // been flushed.
  kesp_buf_droplist(ofn_, 1, &two);
  ASSERT_EQ(kesp_buf_fix(g, 1, &b), 0);
  ASSERT_EQ(kesp_buf_fix(h, 0, &c), 0);
  EXPECT_EQ(0, memcmp(b, "in g", 4));  // found in the pool, not read again
  EXPECT_EQ(0, memcmp(c, "in h", 4));
  kesp_buf_unfix(b);
  kesp_buf_unfix(c);
  EXPECT_EQ(kesp_closefile(g), 0);
  EXPECT_EQ(kesp_closefile(h), 0);
  finish();
}

// More buffers than a 16-bit index can hold stay findable.
TEST_F(KespPool, LargePoolChild) {
  KESP_CHILD_ONLY();
  kesp_final();
  // With 0 the size comes from CBX_MAXBUFS, which LargePool sets to 40000 for this process.
  ASSERT_EQ(kesp_init(0), 0);
  ASSERT_EQ(pool_size(), 40000);
  v_ = mounted();
  ASSERT_GE(kesp_createfile(&ofn_, v_, "f", 1, 0, nullptr), 0);
  // 34000 passes 32767, the largest signed 16-bit value, yet stays below 40000, so no page has to
  // make room for another.
  for (int32_t p = 0; p < 34000; ++p) {
    char* b;
    ASSERT_EQ(kesp_buf_fixnew(ofn_, p, &b), 0);
    memcpy(b, &p, 4);
    kesp_buf_unfix(b);
  }
  for (int32_t p = 0; p < 34000; ++p) {
    char* b;
    ASSERT_EQ(kesp_buf_fix(ofn_, p, &b), 0);  // a read would fail: no such page
    int32_t got;
    memcpy(&got, b, 4);
    ASSERT_EQ(got, p);
    kesp_buf_unfix(b);
  }
  // The pages were never allocated in the file, so they are dropped unwritten.
  ASSERT_EQ(pool_dropvol(v_, 0), 0);
  finish(0);
}

TEST_F(KespPool, LargePool) {
  EXPECT_EQ(exit_code(run_self("KespPool.LargePoolChild", {"CBX_MAXBUFS=40000"})), 0);
}

TEST_F(KespPool, SecondInitKeepsThePool) {
  start(64, 1);
  char* a = fix(0);
  memcpy(a, "dirty", 5);
  kesp_buf_dirty(a);
  kesp_buf_unfix(a);
  ASSERT_EQ(kesp_init(0), 0);
  EXPECT_EQ(pool_size(), 64);
  EXPECT_NE(pool_desc(a)->flags & BUF_DIRTY, 0);
  finish();
  // finish() flushed by default, and page 0 lies at the start of the first segment.
  auto seg = read_file(vol() + "/f.0");
  EXPECT_EQ(0, memcmp(seg.data(), "dirty", 5));
}

}  // namespace
