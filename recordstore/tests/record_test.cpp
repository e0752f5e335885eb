// Records on slotted pages: the page layout byte for byte, the plain/long
// boundary, long records with their slices, stubs of moved records, page
// release and relinking, walking.
#include <map>

#include "kesp_testutil.h"

using namespace kesp_test;
using kesp::RecHdr;

namespace {

class KespRecord : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    v_ = mounted();
    ASSERT_GE(kesp_createfile(&ofn_, v_, "data", 1, 0, nullptr), 0);
  }
  void TearDown() override {
    if (ofn_ >= 0) {
      EXPECT_EQ(kesp_closefile(ofn_), 0);
    }
    EXPECT_EQ(kesp_dismount(v_, 1), 0);
    StoreTest::TearDown();
  }
  RID insert(const std::vector<char>& d, int32_t mode = 0, const RID* near = nullptr) {
    RID r = {-1, -1};
    EXPECT_EQ(kesp::kesp_rec_insert(ofn_, mode, d.data(), int32_t(d.size()), near, &r), 0);
    return r;
  }
  std::vector<char> content(const RID& r) {
    int32_t len = kesp::kesp_rec_length(ofn_, &r);
    EXPECT_GE(len, 0);
    std::vector<char> out(size_t(len > 0 ? len : 0));
    EXPECT_EQ(kesp::kesp_rec_read(ofn_, &r, 0, out.data(), len), len);
    return out;
  }
  // The page as stored, after writing the buffers out.
  std::vector<unsigned char> disk_page(int32_t page) {
    EXPECT_EQ(kesp::kesp_buf_flushfile(ofn_), 0);
    auto seg = read_file(vol() + "/data.0");
    return std::vector<unsigned char>(seg.begin() + page * 8192, seg.begin() + (page + 1) * 8192);
  }
  kesp::kesp_file_entry* entry() { return kesp::ofile_get(ofn_)->entry; }
  int python_check(const std::string& extra = "") {
    EXPECT_EQ(kesp_flushvol(v_), 0);
    EXPECT_EQ(kesp::kesp_file_flush(ofn_), 0);
    // The page bitmap file is written at close: close and reopen.
    EXPECT_EQ(kesp_closefile(ofn_), 0);
    int rc = run_reader(vol(), extra);
    EXPECT_GE(kesp_openfile(&ofn_, v_, "data", 1), 0);
    return rc;
  }
  int32_t v_ = -1, ofn_ = -1;
};

TEST_F(KespRecord, PageLayoutByteForByte) {
  RID a = insert({'a', 'b', 'c'});
  RID b = insert(std::vector<char>(8, 'x'));
  EXPECT_EQ(a.page, 0);
  EXPECT_EQ(a.slot, 0);
  EXPECT_EQ(b.slot, 1);
  std::vector<unsigned char> want(8192, 0);
  // Record 0: {placement 1, kind 0, length 3} "abc" + 1 pad; record 1 at 8.
  unsigned char r0[] = {1, 0, 3, 0, 'a', 'b', 'c', 0};
  memcpy(&want[0], r0, 8);
  unsigned char r1[] = {1, 0, 8, 0};
  memcpy(&want[8], r1, 4);
  memset(&want[12], 'x', 8);
  want[8174] = 0;  // slot 0 at offset 0
  want[8172] = 8;  // slot 1 at offset 8
  want[8176] = 20;  // free offset
  want[8178] = 2;   // slot count
  le32(want, 8180, 0);
  le32(want, 8184, -1);
  le32(want, 8188, -1);
  EXPECT_EQ(disk_page(0), want);
  // Deleting the first record packs the second down to offset 0.
  ASSERT_EQ(kesp::kesp_rec_delete(ofn_, &a, nullptr, 0), 0);
  auto p = disk_page(0);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[2], 8);
  EXPECT_EQ(int16_t(p[8174] | p[8175] << 8), -1);
  EXPECT_EQ(p[8172], 0);
  EXPECT_EQ(p[8176], 12);
  EXPECT_EQ(p[8178], 2);
  EXPECT_EQ(content(b), std::vector<char>(8, 'x'));
}

// The largest plain record fills an empty page alone; one byte more makes
// a long record whose single full-page slice holds it.
TEST_F(KespRecord, PlainLimitAndLongBoundaries) {
  struct Case {
    int32_t len;
    int32_t kind;     // of the record in the home slot
    int32_t slices;   // of a long record
  } cases[] = {{8168, 0, 0}, {8169, 3, 1}, {8170, 3, 1}, {8171, 3, 2}, {16340, 3, 2}, {16341, 3, 3}};
  for (const Case& c : cases) {
    auto d = pattern(c.len, uint32_t(c.len));
    RID r = insert(d);
    char hdr[64];
    ASSERT_GE(kesp::kesp_rec_get(ofn_, &r, hdr, sizeof hdr), 8) << c.len;
    EXPECT_EQ(kesp::kesp_rec_length(ofn_, &r), c.len);
    EXPECT_EQ(content(r), d) << c.len;
    if (c.kind == 3) {
      EXPECT_EQ(kesp::pg_i32(hdr, 0), c.len);
      EXPECT_EQ(kesp::pg_i32(hdr, 4), c.slices) << c.len;
    }
  }
  // 8168: one record at offset 0 of a page of its own, free offset 8172.
  auto p = disk_page(0);
  EXPECT_EQ(p[8176] | p[8177] << 8, 8172);
  EXPECT_EQ(p[8178], 1);
  EXPECT_EQ(python_check(), 0);
}

TEST_F(KespRecord, SmallTailSharesItsPage) {
  // 8171 bytes: a full slice of 8170 and a small slice of 1 byte on a page
  // that then takes other records.
  RID r = insert(pattern(8171, 1));
  char dir[32];
  ASSERT_EQ(kesp::kesp_rec_get(ofn_, &r, dir, sizeof dir), 32);
  RID small = {kesp::pg_i32(dir, 20), kesp::pg_i32(dir, 24)};
  EXPECT_EQ(kesp::pg_i32(dir, 16), 8170);
  EXPECT_EQ(kesp::pg_i32(dir, 28), 1);
  EXPECT_EQ(small.page, r.page);  // next to the directory
  // The full slice's page (free offset 8174) and the shared page pass the
  // page check.
  for (int32_t page : {kesp::pg_i32(dir, 8), r.page}) {
    auto img = disk_page(page);
    EXPECT_EQ(kesp::pg_check(reinterpret_cast<const char*>(img.data()), page), 0) << page;
  }
  RID other = insert(pattern(100, 2), 1, &r);
  EXPECT_EQ(other.page, r.page);
  EXPECT_EQ(content(r), pattern(8171, 1));
  EXPECT_EQ(python_check(), 0);
}

TEST_F(KespRecord, LongRecordLimit) {
  std::vector<char> big(5555601, 'x');
  RID r;
  EXPECT_EQ(kesp::kesp_rec_insert(ofn_, 0, big.data(), int32_t(big.size()), nullptr, &r), -501);
  big.resize(5555600);
  r = insert(big);
  EXPECT_EQ(kesp::kesp_rec_length(ofn_, &r), 5555600);
  char one = 'y';
  EXPECT_EQ(kesp::kesp_rec_write(ofn_, &r, 5555600, &one, 1), -501);
  EXPECT_EQ(content(r), big);
  EXPECT_EQ(entry()->pages, 680 + 1);
}

TEST_F(KespRecord, ReplaceKeepsTheRid) {
  std::vector<RID> rids;
  for (int i = 0; i < 70; ++i) rids.push_back(insert(pattern(100, uint32_t(i))));
  ASSERT_EQ(rids[0].page, rids[69].page);
  // Growing past the page's room: the record becomes long, same RID.
  auto big = pattern(6000, 77);
  std::vector<char> old(100);
  ASSERT_EQ(kesp::kesp_rec_replace(ofn_, &rids[5], big.data(), int32_t(big.size()), old.data(), 100), 0);
  EXPECT_EQ(old, pattern(100, 5));
  EXPECT_EQ(content(rids[5]), big);
  char dir[20];
  ASSERT_EQ(kesp::kesp_rec_get(ofn_, &rids[5], dir, 20), 20);  // the home slot holds the directory
  EXPECT_EQ(kesp::pg_i32(dir, 0), 6000);
  // A record that grows a little on a full page takes the long form too.
  std::vector<char> fill(100, 'f');
  int32_t fills = 0;
  for (RID r = rids[0]; r.page == rids[0].page; ++fills) r = insert(fill, 1, &rids[0]);
  auto grown = pattern(300, 12);
  ASSERT_EQ(kesp::kesp_rec_replace(ofn_, &rids[8], grown.data(), 300, nullptr, 0), 0);
  EXPECT_EQ(content(rids[8]), grown);
  ASSERT_EQ(kesp::kesp_rec_get(ofn_, &rids[8], dir, 20), 20);
  EXPECT_EQ(kesp::pg_i32(dir, 0), 300);
  EXPECT_EQ(kesp::pg_i32(dir, 4), 1);
  // Shrinking a long record keeps it long; a plain one shrinks in place.
  auto small = pattern(10, 9);
  ASSERT_EQ(kesp::kesp_rec_replace(ofn_, &rids[5], small.data(), 10, nullptr, 0), 0);
  EXPECT_EQ(content(rids[5]), small);
  ASSERT_EQ(kesp::kesp_rec_replace(ofn_, &rids[6], small.data(), 10, nullptr, 0), 0);
  EXPECT_EQ(content(rids[6]), small);
  // Growing a plain record that still fits its page.
  auto mid = pattern(200, 4);
  ASSERT_EQ(kesp::kesp_rec_replace(ofn_, &rids[7], mid.data(), 200, nullptr, 0), 0);
  EXPECT_EQ(content(rids[7]), mid);
  EXPECT_EQ(kesp::kesp_rec_replace(ofn_, &rids[7], mid.data(), 0, nullptr, 0), -506);
  EXPECT_EQ(kesp::kesp_rec_replace(ofn_, &rids[7], nullptr, 5, nullptr, 0), -315);
  for (int i = 0; i < 70; ++i)
    if (i < 5 || i > 8) {
      EXPECT_EQ(content(rids[size_t(i)]), pattern(100, uint32_t(i))) << i;
    }
  EXPECT_EQ(entry()->records, 70 + fills);
  EXPECT_EQ(python_check(), 0);
}

TEST_F(KespRecord, GrowingDirectoryMovesBehindAStub) {
  // Fill a page with a long record's directory among plain records, then
  // grow the long record until its directory no longer fits.
  RID longr = insert(pattern(9000, 1));
  std::vector<RID> rids;
  while (true) {
    RID r = insert(pattern(300, uint32_t(rids.size())), 1, &longr);
    if (r.page != longr.page) break;
    rids.push_back(r);
  }
  auto big = pattern(8170 * 40, 3);
  ASSERT_EQ(kesp::kesp_rec_replace(ofn_, &longr, big.data(), int32_t(big.size()), nullptr, 0), 0);
  EXPECT_EQ(content(longr), big);
  // The home slot now holds a stub; walking visits the record once.
  char stub[8];
  ASSERT_EQ(kesp::kesp_rec_get(ofn_, &longr, stub, 8), 8);
  int visits = 0;
  RID at;
  for (int32_t rc = kesp::kesp_rec_first(ofn_, &at); rc == 0; rc = kesp::kesp_rec_next(ofn_, &at, &at))
    visits += at.page == longr.page && at.slot == longr.slot;
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(python_check(), 0);
}

TEST_F(KespRecord, DeletingEveryRecordEmptiesTheChain) {
  std::vector<RID> rids;
  for (int i = 0; i < 300; ++i) rids.push_back(insert(pattern(500 + i, uint32_t(i))));
  rids.push_back(insert(pattern(30000, 1)));
  EXPECT_GT(entry()->pages, 20);
  // Delete a middle page's records first: its neighbours are relinked.
  for (const RID& r : rids)
    if (r.page == 5) {
      ASSERT_EQ(kesp::kesp_rec_delete(ofn_, &r, nullptr, 0), 0);
    }
  EXPECT_EQ(python_check(), 0);
  std::vector<char> copy(40);
  ASSERT_EQ(kesp::kesp_rec_delete(ofn_, &rids.back(), copy.data(), 40), 0);
  auto whole = pattern(30000, 1);
  EXPECT_EQ(copy, std::vector<char>(whole.begin(), whole.begin() + 40));
  for (const RID& r : rids)
    if (r.page != 5 && &r != &rids.back()) {
      ASSERT_EQ(kesp::kesp_rec_delete(ofn_, &r, nullptr, 0), 0);
    }
  EXPECT_EQ(entry()->first, -1);
  EXPECT_EQ(entry()->last, -1);
  EXPECT_EQ(entry()->pages, 0);
  EXPECT_EQ(entry()->records, 0);
  RID at;
  EXPECT_EQ(kesp::kesp_rec_first(ofn_, &at), -509);
  EXPECT_EQ(kesp::kesp_rec_last(ofn_, &at), -509);
  EXPECT_EQ(python_check(), 0);
}

TEST_F(KespRecord, WalkForwardAndBackward) {
  std::vector<RID> rids;
  for (int i = 0; i < 200; ++i) rids.push_back(insert(pattern(i % 3 ? 60 : 9000, uint32_t(i))));
  std::vector<RID> fwd, bwd;
  RID at;
  for (int32_t rc = kesp::kesp_rec_first(ofn_, &at); rc == 0; rc = kesp::kesp_rec_next(ofn_, &at, &at))
    fwd.push_back(at);
  for (int32_t rc = kesp::kesp_rec_last(ofn_, &at); rc == 0; rc = kesp::kesp_rec_prev(ofn_, &at, &at))
    bwd.push_back(at);
  ASSERT_EQ(fwd.size(), 200u);
  ASSERT_EQ(bwd.size(), 200u);
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_EQ(fwd[i].page, bwd[199 - i].page);
    EXPECT_EQ(fwd[i].slot, bwd[199 - i].slot);
  }
}

TEST_F(KespRecord, NearInsertionReusesSlotsAndFollowsTheLastInsertPage) {
  std::vector<RID> rids;
  for (int i = 0; i < 100; ++i) rids.push_back(insert(pattern(100, uint32_t(i))));
  ASSERT_EQ(kesp::kesp_rec_delete(ofn_, &rids[3], nullptr, 0), 0);
  RID r = insert(pattern(50, 1), 1, &rids[0]);
  EXPECT_EQ(r.page, rids[3].page);
  EXPECT_EQ(r.slot, rids[3].slot);  // the empty slot is reused
  RID r2 = insert(pattern(50, 2), 2);
  EXPECT_EQ(r2.page, r.page);
  EXPECT_EQ(python_check(), 0);
}

TEST_F(KespRecord, ArgumentErrors) {
  RID r = insert(pattern(10, 1));
  char buf[4];
  EXPECT_EQ(kesp::kesp_rec_read(ofn_, &r, 0, nullptr, 4), -315);
  EXPECT_EQ(kesp::kesp_rec_read(ofn_, nullptr, 0, buf, 4), -314);
  EXPECT_EQ(kesp::kesp_rec_read(ofn_, &r, -1, buf, 4), -507);
  EXPECT_EQ(kesp::kesp_rec_read(ofn_, &r, 11, buf, 4), -507);
  EXPECT_EQ(kesp::kesp_rec_read(ofn_, &r, 10, buf, 4), 0);
  EXPECT_EQ(kesp::kesp_rec_read(ofn_ + 65536, &r, 0, buf, 4), -513);
  EXPECT_EQ(kesp::kesp_rec_read(ofn_, &r, 0, buf, 0), 0);
  RID bad = {r.page, 7};
  EXPECT_EQ(kesp::kesp_rec_read(ofn_, &bad, 0, buf, 4), -603);
  EXPECT_EQ(kesp::kesp_rec_insert(ofn_, 0, buf, 0, nullptr, &r), 0);
  EXPECT_EQ(kesp::kesp_rec_insert(ofn_, 0, nullptr, 4, nullptr, &r), -315);
  int32_t ro;
  ASSERT_EQ(kesp_closefile(ofn_), 0);
  ASSERT_GE(kesp_openfile(&ro, v_, "data", 0), 0);
  EXPECT_EQ(kesp::kesp_rec_insert(ro, 1, buf, 4, nullptr, &r), -512);
  EXPECT_EQ(kesp::kesp_rec_write(ro, &r, 0, buf, 4), -512);
  EXPECT_EQ(kesp::kesp_rec_delete(ro, &r, nullptr, 0), -512);
  ofn_ = ro;
  ASSERT_EQ(kesp_closefile(ofn_), 0);
  ASSERT_GE(kesp_openfile(&ofn_, v_, "data", 1), 0);
}

// A record of 4 bytes or fewer takes less room than a forwarding stub. On
// a page with no room left for a stub, where no other record takes more
// room than a stub (here 4-byte records and one of 8 bytes), no record can
// leave to make room and such a record cannot leave its page: growing it
// fails with -604 and leaves the file as it was, with no copy left behind
// at the end of the file.
TEST_F(KespRecord, TinyRecordOnAFullPageCannotLeaveIt) {
  std::vector<RID> rids;
  for (int i = 0; i < 816; ++i) rids.push_back(insert({char(i), 'b', 'c', 'd'}));
  RID last = insert(std::vector<char>(8, 'e'));
  ASSERT_EQ(last.page, 0);
  char pg[8192];
  {
    char* p;
    ASSERT_EQ(kesp::kesp_buf_fix(ofn_, 0, &p), 0);
    memcpy(pg, p, sizeof pg);
    kesp::kesp_buf_unfix(p);
  }
  ASSERT_EQ(kesp::pg_space(pg), 2);
  const char more[12] = "0123456789";
  EXPECT_EQ(kesp::kesp_rec_write(ofn_, &rids[5], 4, more, 12), -604);
  EXPECT_EQ(content(rids[5]), (std::vector<char>{5, 'b', 'c', 'd'}));
  EXPECT_EQ(entry()->pages, 1);
  EXPECT_EQ(entry()->last, 0);
  EXPECT_EQ(entry()->records, 817);
  EXPECT_EQ(kesp::kesp_rec_replace(ofn_, &rids[6], more, 12, nullptr, 0), -604);
  EXPECT_EQ(content(rids[6]), (std::vector<char>{6, 'b', 'c', 'd'}));
  EXPECT_EQ(entry()->pages, 1);
  EXPECT_EQ(python_check(), 0);
}

// Records that must grow on a page with no room left, each case on a
// volume of its own: every record of the file is kept as a model and read
// back byte for byte, after the change, through the independent reader and
// after a clean remount.
class KespGrow : public StoreTest {
 protected:
  using Model = std::map<std::pair<int32_t, int32_t>, std::vector<char>>;
  struct Vol {
    int32_t v, f;
    Model m;
  };
  void TearDown() override {
    for (auto& [name, x] : vols_)
      if (x.v >= 0) kesp_dismount(x.v, 0);
    StoreTest::TearDown();
  }
  // A formatted volume with an empty data file.
  Vol& open(const std::string& name) {
    Vol& x = vols_[name];
    x.v = mounted(name);
    x.f = -1;
    EXPECT_GE(kesp_createfile(&x.f, x.v, "data", 1, 0, nullptr), 0);
    return x;
  }
  RID put(Vol& x, int32_t len, uint32_t seed) {
    auto d = pattern(len, seed);
    RID r = {-1, -1};
    EXPECT_EQ(kesp::kesp_rec_insert(x.f, 0, d.data(), len, nullptr, &r), 0);
    x.m[{r.page, r.slot}] = d;
    return r;
  }
  // Replaces a record with `len` bytes of pattern `seed`, in place when the
  // page has room.
  void set(Vol& x, RID r, int32_t len, uint32_t seed) {
    auto d = pattern(len, seed);
    ASSERT_EQ(kesp::kesp_rec_replace(x.f, &r, d.data(), len, nullptr, 0), 0);
    x.m[{r.page, r.slot}] = d;
  }
  static int32_t space(int32_t f, int32_t page) {
    char* p;
    EXPECT_EQ(kesp::kesp_buf_fix(f, page, &p), 0);
    int32_t s = kesp::pg_space(p);
    kesp::kesp_buf_unfix(p);
    return s;
  }
  // The record header in a slot of a page (placement 0xff: empty slot).
  static RecHdr header(int32_t f, RID r) {
    char* p;
    RecHdr h = {0xff, 0xff, -1};
    EXPECT_EQ(kesp::kesp_buf_fix(f, r.page, &p), 0);
    if (int32_t off = kesp::pg_slot(p, r.slot); off >= 0) memcpy(&h, p + off, 4);
    kesp::kesp_buf_unfix(p);
    return h;
  }
  static void check(int32_t f, const Model& m) {
    for (const auto& [k, d] : m) {
      RID r = {k.first, k.second};
      int32_t len = kesp::kesp_rec_length(f, &r);
      std::vector<char> got(size_t(len > 0 ? len : 0));
      EXPECT_EQ(kesp::kesp_rec_read(f, &r, 0, got.data(), len), len);
      EXPECT_EQ(got, d) << k.first << "," << k.second;
    }
    size_t walked = 0;
    RID at = {-1, -1};
    while (kesp::kesp_rec_next(f, &at, &at) == 0) {
      EXPECT_EQ(m.count({at.page, at.slot}), 1u) << at.page << "," << at.slot;
      ++walked;
    }
    EXPECT_EQ(walked, m.size());
    EXPECT_EQ(kesp::ofile_get(f)->entry->records, int32_t(m.size()));
  }
  // Dismounts every volume, has the reader check it (clean, and each
  // record's length and FNV-1a hash as kept), remounts it and checks it.
  void finish() {
    for (auto& [name, x] : vols_) {
      SCOPED_TRACE(name);
      check(x.f, x.m);
      EXPECT_EQ(kesp_closefile(x.f), 0);
      EXPECT_EQ(kesp_dismount(x.v, 1), 0);
      x.v = -1;
      const std::string out = dir_ + "/dump.txt";
      EXPECT_EQ(run_reader(vol(name), "--clean --dump data > " + out), 0);
      std::ifstream in(out);
      size_t lines = 0;
      for (std::string line; std::getline(in, line); ++lines) {
        int32_t page, slot, len;
        unsigned long long h;
        ASSERT_EQ(sscanf(line.c_str(), "%d %d %d %llx", &page, &slot, &len, &h), 4) << line;
        auto it = x.m.find({page, slot});
        ASSERT_NE(it, x.m.end()) << line;
        uint64_t fnv = 0xcbf29ce484222325ull;
        for (char ch : it->second) fnv = (fnv ^ uint8_t(ch)) * 0x100000001b3ull;
        EXPECT_EQ(len, int32_t(it->second.size())) << line;
        EXPECT_EQ(h, fnv) << line;
      }
      EXPECT_EQ(lines, x.m.size());
      x.v = kesp_mount(vol(name).c_str(), 1, 0, 0);
      ASSERT_GE(x.v, 0);
      EXPECT_EQ(kesp_isdirty(x.v), 0);
      ASSERT_GE(kesp_openfile(&x.f, x.v, "data", 1), 0);
      check(x.f, x.m);
      EXPECT_EQ(kesp_closefile(x.f), 0);
      EXPECT_EQ(kesp_dismount(x.v, 1), 0);
      x.v = -1;
    }
  }
  std::map<std::string, Vol> vols_;
};

// A short record on a full page that is replaced by a much longer one (or
// written past its end) becomes a long record under the same record id,
// whether the new content would fit a page (3000 bytes) or not (9000). A
// record of 4 bytes or fewer is smaller than the stub that would stay in
// its slot: another record of the page leaves behind a stub of its own to
// make the room. Each case fills page 0: a 12-byte record in slot 0, then
// records of the case's length until no more fit, then slot 0 grows in
// place to take what room is left.
TEST_F(KespGrow, ShortRecordOnAFullPage) {
  struct Case {
    int32_t old_len, new_len;
    bool write;  // kesp_rec_write behind the old end instead of a replace
  };
  std::vector<Case> cases;
  for (int32_t o : {1, 2, 3, 4, 5, 8, 12, 16, 17, 20})
    for (int32_t n : {3000, 9000}) cases.push_back({o, n, false});
  for (int32_t o : {1, 4, 17})
    for (int32_t n : {3000, 9000}) cases.push_back({o, n, true});
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.write ? "w" : "g") + std::to_string(c.old_len) + "_" + std::to_string(c.new_len);
    SCOPED_TRACE(name);
    Vol& x = open(name);
    put(x, 12, 0);
    for (uint32_t seed = 1; space(x.f, 0) >= kesp::footprint(c.old_len) + 2; ++seed)
      ASSERT_EQ(put(x, c.old_len, seed).page, 0);
    if (int32_t s = space(x.f, 0); s >= 4) set(x, {0, 0}, 12 + s / 4 * 4, 1000);
    ASSERT_LT(space(x.f, 0), 4);
    ASSERT_EQ(kesp::ofile_get(x.f)->entry->pages, 1);
    const RID target = {0, 5};
    const std::vector<char> before = x.m[{0, 5}];
    ASSERT_EQ(int32_t(before.size()), c.old_len);
    auto grown = pattern(c.new_len, 2000);
    if (c.write) {
      const int32_t more = c.new_len - c.old_len;
      ASSERT_EQ(kesp::kesp_rec_write(x.f, &target, c.old_len, grown.data() + c.old_len, more), more);
      std::copy(before.begin(), before.end(), grown.begin());
    } else {
      std::vector<char> old(size_t(c.old_len) + 10, 'q');
      ASSERT_EQ(kesp::kesp_rec_replace(x.f, &target, grown.data(), c.new_len, old.data(), int32_t(old.size())), 0);
      EXPECT_EQ(std::vector<char>(old.begin(), old.begin() + c.old_len), before);
    }
    x.m[{0, 5}] = grown;
    EXPECT_EQ(kesp::kesp_rec_length(x.f, &target), c.new_len);
    check(x.f, x.m);
  }
  finish();
}

// A full page that holds, besides 4- and 8-byte records, only a moved copy
// (the directory of a record of another page) and a small slice: the moved
// copy goes to the end of the file, its stub names the new copy, and the
// 4-byte record becomes a long record in the room it leaves; the slice,
// which its directory names by its slot, stays.
TEST_F(KespGrow, TinyRecordBesideAMovedCopy) {
  for (int32_t n : {3000, 9000}) {
    const std::string name = "m" + std::to_string(n);
    SCOPED_TRACE(name);
    Vol& x = open(name);
    // Page 0 full, its slot 0 an 8-byte record that then grows: its
    // directory moves to a new page 1 behind a stub, its slice beside it.
    const RID t = put(x, 8, 0);
    uint32_t seed = 1;
    while (space(x.f, 0) >= 102) put(x, 100, seed++);
    while (space(x.f, 0) >= 10) put(x, 4, seed++);
    ASSERT_EQ(kesp::ofile_get(x.f)->entry->pages, 1);
    set(x, t, 300, 999);
    ASSERT_EQ(kesp::ofile_get(x.f)->entry->pages, 2);
    const RID copy = {1, 0}, slice = {1, 1};
    ASSERT_EQ(header(x.f, t).placement, 0);
    ASSERT_EQ(header(x.f, copy).placement, 2);
    ASSERT_EQ(header(x.f, copy).kind, 3);
    ASSERT_EQ(header(x.f, slice).kind, 2);
    // Page 1 filled with 4-byte records, some grown to 8 bytes in place
    // until less room is left than a stub takes more.
    std::vector<RID> tiny;
    while (space(x.f, 1) >= 10) tiny.push_back(put(x, 4, seed++));
    ASSERT_EQ(tiny.back().page, 1);
    for (size_t i = 0; space(x.f, 1) >= 4; ++i) set(x, tiny[i], 8, seed++);
    ASSERT_EQ(kesp::ofile_get(x.f)->entry->pages, 2);
    const RID target = tiny.back();
    ASSERT_EQ((x.m[{target.page, target.slot}].size()), 4u);
    set(x, target, n, 2000);
    EXPECT_EQ(header(x.f, copy).placement, 0xff);  // the moved copy left
    EXPECT_EQ(header(x.f, slice).kind, 2);          // the slice stayed
    EXPECT_EQ(header(x.f, t).placement, 0);
    check(x.f, x.m);
  }
  finish();
}

// A record id whose page lies in no segment of the file is refused with
// -316; no segment file comes into being for it.
TEST_F(KespRecord, RidOutsideTheFileIsRefused) {
  insert({'a'});
  const size_t before = size_t(std::distance(fs::directory_iterator(vol()), fs::directory_iterator()));
  char b[4];
  for (RID r : {RID{40000000, 0}, RID{-5, 0}, RID{262143, 0}}) {
    EXPECT_EQ(kesp::kesp_rec_read(ofn_, &r, 0, b, 1), -316) << r.page;
    EXPECT_EQ(kesp::kesp_rec_length(ofn_, &r), -316) << r.page;
  }
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(vol()), fs::directory_iterator())), before);
}

TEST_F(KespRecord, WriteExtendsPlainAndLongRecords) {
  RID r = insert(pattern(100, 1));
  auto more = pattern(9000, 2);
  ASSERT_EQ(kesp::kesp_rec_write(ofn_, &r, 50, more.data(), int32_t(more.size())), 9000);
  auto want = pattern(100, 1);
  want.resize(50);
  want.insert(want.end(), more.begin(), more.end());
  EXPECT_EQ(content(r), want);
  ASSERT_EQ(kesp::kesp_rec_write(ofn_, &r, 9050, more.data(), 100), 100);
  want.insert(want.end(), more.begin(), more.begin() + 100);
  EXPECT_EQ(content(r), want);
  char part[10];
  ASSERT_EQ(kesp::kesp_rec_read(ofn_, &r, 8165, part, 10), 10);
  EXPECT_EQ(0, memcmp(part, want.data() + 8165, 10));
  // Overwriting inside a long record, across a slice boundary.
  auto patch = pattern(20, 9);
  ASSERT_EQ(kesp::kesp_rec_write(ofn_, &r, 8160, patch.data(), 20), 20);
  memcpy(want.data() + 8160, patch.data(), 20);
  EXPECT_EQ(content(r), want);
  EXPECT_EQ(kesp::kesp_rec_write(ofn_, &r, int32_t(want.size()) + 1, patch.data(), 1), -507);
  EXPECT_EQ(python_check(), 0);
}


// A deterministic mix of inserts, replaces, writes and deletes of plain and
// long records, checked after every step against the content kept aside.
TEST_F(KespRecord, MixedOperationsKeepEveryRecordsContent) {
  std::vector<std::pair<RID, std::vector<char>>> model;
  uint32_t x = 12345;
  auto rnd = [&](uint32_t n) { x = x * 1103515245u + 12345u; return (x >> 8) % n; };
  auto len_of = [&]() -> int32_t {
    switch (rnd(6)) {
      case 0: return int32_t(1 + rnd(8));
      case 1: return int32_t(1 + rnd(200));
      case 2: return int32_t(4000 + rnd(200));
      case 3: return int32_t(8160 + rnd(20));
      case 4: return int32_t(8170 * (1 + rnd(3)) + rnd(5000));
      default: return int32_t(1 + rnd(3000));
    }
  };
  for (int step = 0; step < 600; ++step) {
    uint32_t op = model.empty() ? 0 : rnd(5);
    if (op == 0) {
      auto d = pattern(len_of(), uint32_t(step));
      RID r = insert(d, int32_t(rnd(3)));
      model.push_back({r, d});
    } else if (op == 1) {
      size_t i = rnd(uint32_t(model.size()));
      auto d = pattern(len_of(), uint32_t(step) + 7);
      ASSERT_EQ(kesp::kesp_rec_replace(ofn_, &model[i].first, d.data(), int32_t(d.size()), nullptr, 0), 0) << step;
      model[i].second = d;
    } else if (op == 2) {
      size_t i = rnd(uint32_t(model.size()));
      auto& m = model[i].second;
      int32_t off = int32_t(rnd(uint32_t(m.size()) + 1));
      auto d = pattern(int32_t(1 + rnd(9000)), uint32_t(step) + 11);
      int32_t rc = kesp::kesp_rec_write(ofn_, &model[i].first, off, d.data(), int32_t(d.size()));
      if (rc == -604) continue;
      ASSERT_EQ(rc, int32_t(d.size())) << step;
      if (m.size() < size_t(off) + d.size()) m.resize(size_t(off) + d.size());
      memcpy(m.data() + off, d.data(), d.size());
    } else if (op == 3) {
      size_t i = rnd(uint32_t(model.size()));
      ASSERT_EQ(kesp::kesp_rec_delete(ofn_, &model[i].first, nullptr, 0), 0) << step;
      model.erase(model.begin() + long(i));
    } else {
      for (auto& [r, d] : model) ASSERT_EQ(content(r), d) << step;
    }
  }
  for (auto& [r, d] : model) ASSERT_EQ(content(r), d);
  EXPECT_EQ(entry()->records, int32_t(model.size()));
  int n = 0;
  RID r = {-1, -1};
  while (kesp::kesp_rec_next(ofn_, &r, &r) == 0) ++n;
  EXPECT_EQ(n, int32_t(model.size()));
  EXPECT_EQ(python_check(), 0);
}



// Damaged pages read from disk give error numbers, never a crash or a
// record put where it cannot be read back: a free offset that cuts into a
// record's padding or is no multiple of 4, a stub of the wrong length, and
// chain links naming pages far outside the file. Each case patches page 0 of a file holding one
// 5-byte record, remounts and runs the operations.
TEST_F(KespRecord, DamagedPagesGiveErrors) {
  RID r = insert({'a', 'b', 'c', 'd', 'e'});
  ASSERT_EQ(kesp_closefile(ofn_), 0);
  ASSERT_EQ(kesp_dismount(v_, 1), 0);
  const std::vector<std::string> files = {"VolHdr", "data", "data.0"};
  std::vector<std::vector<unsigned char>> good;
  for (const auto& f : files) good.push_back(read_file(vol() + "/" + f));
  auto put = [&](const std::string& f, const std::vector<unsigned char>& b) {
    std::ofstream(vol() + "/" + f, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  struct Case {
    const char* what;
    int32_t off, size, value;
    int32_t read, first, next, ins, del;  // results of the operations
  } cases[] = {
      // Free offset 9: the record's bytes end there, its padding does not.
      {"odd free offset", 8176, 2, 9, -610, -610, 0, -610, -610},
      {"free offset 10", 8176, 2, 10, -610, -610, 0, -610, -610},
      {"stub of length 4", 0, 4, 0x00040000, -610, -610, 0, 0, -610},
      {"next link INT32_MAX", 8188, 4, INT32_MAX, 5, 0, -316, 0, 0},
      // A page is checked for its own number and its links when it is read.
      {"next link INT32_MIN", 8188, 4, INT32_MIN, -610, -610, 0, -610, -610},
      // The first page of the chain must have no previous page.
      {"previous link INT32_MAX", 8184, 4, INT32_MAX, 5, -610, 0, 0, 0},
      {"own page 7", 8180, 4, 7, -610, -610, 0, -610, -610},
      {"next link to itself", 8188, 4, 0, -610, -610, 0, -610, -610},
      {"previous link to itself", 8184, 4, 0, -610, -610, 0, -610, -610},
      {"zero trailer (a page never laid out)", 8176, 16, 0, -610, -610, 0, -610, -610},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t i = 0; i < files.size(); ++i) put(files[i], good[i]);
    auto img = good[2];
    for (int32_t i = 0; i < c.size; ++i) img[size_t(c.off + i)] = i < 4 ? uint8_t(uint32_t(c.value) >> (8 * i)) : 0;
    put("data.0", img);
    v_ = kesp_mount(vol().c_str(), 1, 0, 0);
    ASSERT_GE(v_, 0);
    ASSERT_GE(kesp_openfile(&ofn_, v_, "data", 1), 0);
    char buf[8];
    RID at = {-1, -1};
    EXPECT_EQ(kesp::kesp_rec_read(ofn_, &r, 0, buf, 8), c.read);
    int32_t first = kesp::kesp_rec_first(ofn_, &at);
    EXPECT_EQ(first, c.first);
    if (first == 0) {
      EXPECT_EQ(kesp::kesp_rec_next(ofn_, &at, &at), c.next);
    }
    // A record placed on the page reads back.
    RID nr;
    EXPECT_EQ(kesp::kesp_rec_insert(ofn_, 1, "12345", 5, &r, &nr), c.ins);
    if (c.ins == 0) {
      EXPECT_EQ(kesp::kesp_rec_read(ofn_, &nr, 0, buf, 8), 5);
    }
    EXPECT_EQ(kesp::kesp_rec_delete(ofn_, &r, nullptr, 0), c.del);
    ASSERT_EQ(kesp_closefile(ofn_), 0);
    ASSERT_EQ(kesp_dismount(v_, 0), 0);
  }
  for (size_t i = 0; i < files.size(); ++i) put(files[i], good[i]);
  v_ = kesp_mount(vol().c_str(), 1, 0, 0);
  ASSERT_GE(kesp_openfile(&ofn_, v_, "data", 1), 0);
}

// A walk may start from any record id a caller holds: slots below 0 or at
// the ends of the 32-bit range start at the page's first slot going
// forward and at the previous page going backward.
TEST_F(KespRecord, WalkFromAnySlotNumber) {
  RID a = insert(pattern(100, 1));
  RID b = insert(pattern(100, 2));
  struct Case {
    int32_t slot;
    bool forward;
    int32_t rc, to;  // result and slot reached
  } cases[] = {
      {-100000, true, 0, a.slot}, {-2, true, 0, a.slot},   {INT32_MIN, true, 0, a.slot},
      {INT32_MAX, true, -509, 0}, {INT32_MAX, false, 0, b.slot}, {INT32_MIN, false, -509, 0},
      {0, false, -509, 0},        {-100000, false, -509, 0},
  };
  for (const Case& c : cases) {
    RID from = {a.page, c.slot}, at = {-1, -1};
    int32_t rc = c.forward ? kesp::kesp_rec_next(ofn_, &from, &at) : kesp::kesp_rec_prev(ofn_, &from, &at);
    EXPECT_EQ(rc, c.rc) << c.slot << (c.forward ? " forward" : " backward");
    if (rc == 0) {
      EXPECT_EQ(at.slot, c.to) << c.slot;
    }
  }
}

// A record id whose page was released when its last record went is stale:
// reading or deleting it again is refused (-316) and leaves the counts of
// the file alone, and as the place of a near insertion it counts as none,
// so the new record still joins the chain.
TEST_F(KespRecord, RecordIdsOnReleasedPages) {
  RID a = insert(pattern(5000, 1));
  RID b = insert(pattern(5000, 2));
  ASSERT_NE(a.page, b.page);
  ASSERT_EQ(kesp_flushvol(v_), 0);  // page b is on disk as it was
  ASSERT_EQ(kesp::kesp_rec_delete(ofn_, &b, nullptr, 0), 0);
  ASSERT_EQ(entry()->pages, 1);
  ASSERT_EQ(entry()->records, 1);
  char buf[8];
  EXPECT_EQ(kesp::kesp_rec_read(ofn_, &b, 0, buf, 8), -316);
  EXPECT_EQ(kesp::kesp_rec_length(ofn_, &b), -316);
  EXPECT_EQ(kesp::kesp_rec_delete(ofn_, &b, nullptr, 0), -316);
  EXPECT_EQ(entry()->pages, 1);
  EXPECT_EQ(entry()->records, 1);
  RID c = insert(pattern(50, 3), 1, &b);
  EXPECT_EQ(c.page, a.page);
  std::vector<RID> seen;
  RID at;
  for (int32_t rc = kesp::kesp_rec_first(ofn_, &at); rc == 0; rc = kesp::kesp_rec_next(ofn_, &at, &at))
    seen.push_back(at);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].page, c.page);
  EXPECT_EQ(seen[1].slot, c.slot);
  // The released page is taken again by the next page the file needs; the
  // near record keeps its content.
  insert(pattern(5000, 4));
  EXPECT_EQ(content(c), pattern(50, 3));
  EXPECT_EQ(python_check(), 0);
}

}  // namespace
