// A whole run: format a volume, create a stored file, insert 2000 records
// of mixed lengths (the largest plain record and 200 KB long records among
// them), replace and delete some, dismount with flush; then a fresh process
// remounts and walks identical content, the volume is clean, and a locked
// mount keeps a second process out.
#include <map>
#include <sstream>

#include "kesp_testutil.h"

using namespace kesp_test;
using namespace kesp;

namespace {

int32_t length_of(uint32_t i) {
  switch (i % 10) {
    case 0: return 8168;              // the largest plain record
    case 1: return 1 + int32_t(i % 97);
    case 2: return 4085;
    case 3: return 8169 + int32_t(i % 5);
    default: break;
  }
  if (i % 250 == 7) return 200 * 1024;  // long records of 200 KB
  return 20 + int32_t((i * 37) % 3000);
}

// FNV-1a, 64 bits, as the Python reader computes it.
std::string digest(const std::vector<char>& d) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : d) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
  char out[17];
  snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// Walks the file in chain order: "<page> <slot> <length> <fnv1a-64>" lines.
std::string walk(int32_t ofn) {
  std::ostringstream out;
  RID at;
  for (int32_t rc = kesp_rec_first(ofn, &at); rc == 0; rc = kesp_rec_next(ofn, &at, &at)) {
    int32_t len = kesp_rec_length(ofn, &at);
    std::vector<char> d(static_cast<size_t>(len));
    if (kesp_rec_read(ofn, &at, 0, d.data(), len) != len) return "read failed";
    out << at.page << " " << at.slot << " " << len << " " << digest(d) << "\n";
  }
  return out.str();
}

class KespScenario : public StoreTest {};

TEST_F(KespScenario, WalkChild) {
  KESP_CHILD_ONLY();
  std::string path = getenv("KESP_VOL");
  int32_t v = kesp_mount(path.c_str(), 0, 1, 1);
  ASSERT_GE(v, 0);
  int32_t ofn;
  ASSERT_GE(kesp_openfile(&ofn, v, "mediadb", 0), 0);
  std::ofstream(getenv("KESP_OUT")) << walk(ofn);
  EXPECT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_dismount(v, 0), 0);
}

TEST_F(KespScenario, LockedChild) {
  KESP_CHILD_ONLY();
  EXPECT_EQ(kesp_mount(getenv("KESP_VOL"), 1, 1, 1), -530);
}

TEST_F(KespScenario, MixedRecordsSurviveARemount) {
  int32_t v = mounted("media");
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "mediadb", 1, 0, nullptr), 0);
  std::map<std::pair<int32_t, int32_t>, std::vector<char>> want;
  std::vector<RID> rids;
  for (uint32_t i = 0; i < 2000; ++i) {
    auto d = pattern(length_of(i), i);
    RID r;
    ASSERT_EQ(kesp_rec_insert(ofn, i % 3 == 0 ? 1 : 0, d.data(), int32_t(d.size()), nullptr, &r), 0) << i;
    ASSERT_TRUE(want.emplace(std::make_pair(r.page, r.slot), d).second) << i;
    rids.push_back(r);
  }
  for (uint32_t i = 0; i < 2000; i += 7) {  // replace some, longer and shorter
    auto d = pattern(i % 2 ? length_of(i + 3) * 2 + 1 : 33, i + 5000);
    ASSERT_EQ(kesp_rec_replace(ofn, &rids[i], d.data(), int32_t(d.size()), nullptr, 0), 0) << i;
    want[{rids[i].page, rids[i].slot}] = d;
  }
  for (uint32_t i = 3; i < 2000; i += 11) {  // delete some
    if (i % 7 == 0) continue;
    ASSERT_EQ(kesp_rec_delete(ofn, &rids[i], nullptr, 0), 0) << i;
    want.erase({rids[i].page, rids[i].slot});
  }
  EXPECT_EQ(ofile_get(ofn)->entry->records, int32_t(want.size()));
  std::string before = walk(ofn);
  // The walk is in chain order; every record is there with its content.
  size_t lines = 0;
  std::istringstream in(before);
  for (std::string line; std::getline(in, line); ++lines) {
    int32_t page, slot, len;
    char sha[80];
    ASSERT_EQ(sscanf(line.c_str(), "%d %d %d %79s", &page, &slot, &len, sha), 4);
    auto it = want.find({page, slot});
    ASSERT_NE(it, want.end()) << line;
    EXPECT_EQ(digest(it->second), sha) << line;
  }
  EXPECT_EQ(lines, want.size());
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);

  // A fresh process remounts and walks the same content.
  std::string out = dir_ + "/walk.txt";
  ASSERT_EQ(exit_code(run_self("KespScenario.WalkChild", {"KESP_VOL=" + vol("media"), "KESP_OUT=" + out})), 0);
  auto got = read_file(out);
  EXPECT_EQ(std::string(got.begin(), got.end()), before);
  // The independent reader agrees, and the volume was dismounted cleanly.
  std::string pyout = dir_ + "/py.txt";
  ASSERT_EQ(run_reader(vol("media"), "--clean --dump mediadb > " + pyout), 0);
  auto py = read_file(pyout);
  EXPECT_EQ(std::string(py.begin(), py.end()), before);

  // While this process holds the lock, another one is refused at once.
  v = kesp_mount(vol("media").c_str(), 1, 1, 1);
  ASSERT_GE(v, 0);
  EXPECT_EQ(kesp_isdirty(v), 0);
  EXPECT_EQ(exit_code(run_self("KespScenario.LockedChild", {"KESP_VOL=" + vol("media")})), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

}  // namespace
