// Library start and end, limits read from the environment, error texts.
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "kesp_testutil.h"

using namespace kesp_test;
using namespace kesp;

namespace {

class KespLibrary : public StoreTest {};

TEST_F(KespLibrary, ErrorTexts) {
  struct Case {
    int32_t number;
    const char* text;
  } cases[] = {
      {0, "No Errors"},
      {5, "No Errors"},
      {-509, "end of file in st_nextrec/st_prevrec"},
      {-530, "database busy"},
      {-531, "file name too long"},
      {-610, "corrupted data page"},
      {-401, "insufficient space on disk"},
      {-504, "invalid file number"},
      {-611, "unknown error code"},
      {-300, "unknown error code"},
      {-1000, "unknown error code"},
  };
  for (const Case& c : cases) EXPECT_STREQ(kesp_errormsg(c.number), c.text) << c.number;
  EXPECT_STREQ(kesp_errormsg(-28), vrdn_strerror(28));
}

// The public list gives each number one name and the library's text for it.
TEST_F(KespLibrary, PublicErrorListMatchesTexts) {
  struct Entry {
    const char* name;
    int32_t number;
    const char* text;
  };
  const Entry list[] = {
#define ENTRY(name, number, catno, text) {#name, number, text},
      KESP_ERROR_LIST(ENTRY)
#undef ENTRY
  };
  EXPECT_EQ(std::size(list), 71u);
  std::set<int32_t> numbers;
  std::set<std::string> names;
  for (const Entry& e : list) {
    EXPECT_TRUE(numbers.insert(e.number).second) << e.number;
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_STREQ(kesp_errormsg(e.number), e.text) << e.name;
  }
  const std::pair<int32_t, int32_t> fixed[] = {
      {KESP_E_CORRUPT, -610}, {KESP_E_EOF, -509},     {KESP_E_NOMEM, -402},
      {KESP_E_BADHDR, -525},  {KESP_E_PRIMDUP, -520}, {KESP_E_FOREIGN, -611},
  };
  for (auto [name, number] : fixed) EXPECT_EQ(name, number);
}

TEST_F(KespLibrary, ErrorRecordsBecomeNumbers) {
  EXPECT_EQ(kesp_errcode(nullptr), 0);
  EXPECT_EQ(kesp_errcode(err_set(ERRT_SYSTEM, 28)), -28);
  testing::internal::CaptureStderr();
  EXPECT_EQ(kesp_errcode(err_set(ERRT_CORBELIN, 1001)), -611);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Incompatible error type"), std::string::npos) << err;
}

TEST_F(KespLibrary, LimitsChild) {
  KESP_CHILD_ONLY();
  const char* want = getenv("KESP_WANT");
  ASSERT_NE(want, nullptr);
  char got[128];
  snprintf(got, sizeof got, "%u %u %u %d %u", limits().maxvols, limits().maxfiles, limits().maxscans,
           pool_size(), vfdmaxfiles());
  EXPECT_STREQ(got, want);
}

TEST_F(KespLibrary, Limits) {
  struct Case {
    std::vector<std::string> env;
  } cases[] = {
      {{"KESP_WANT=64 192 128 128 35"}},
      {{"CBX_MAXVOLS=8", "KESP_WANT=16 48 32 128 35"}},
      {{"CBX_VFDMAXFILES=500", "KESP_WANT=64 192 128 128 100"}},
      {{"CBX_VFDMAXFILES=1", "KESP_WANT=64 192 128 128 20"}},
      {{"CBX_MAXSESSIONS=100", "KESP_WANT=64 192 128 200 35"}},
      {{"CBX_MAXBUFS=10", "KESP_WANT=64 192 128 64 35"}},
      {{"CBX_MAXBUFS=300", "KESP_WANT=64 192 128 300 35"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exit_code(run_self("KespLibrary.LimitsChild", c.env)), 0) << c.env.back();
}

TEST_F(KespLibrary, InitArgumentIsTheBufferBase) {
  kesp_final();
  ASSERT_EQ(kesp_init(200), 0);
  EXPECT_EQ(pool_size(), 200);
  kesp_final();
  ASSERT_EQ(kesp_init(10), 0);
  EXPECT_EQ(pool_size(), 64);
  // A pool that cannot exist is refused for want of memory, at once.
  kesp_final();
  EXPECT_EQ(kesp_init(INT32_MAX), -402);
  EXPECT_EQ(kesp_init((1 << 30) + 1), -402);
  EXPECT_FALSE(pool_exists());
  // Calls before init or after final fail cleanly.
  kesp_final();
  EXPECT_EQ(kesp_mount(vol().c_str(), 1, 0, 0), -521);
  EXPECT_EQ(kesp_dismount(0, 1), -521);
  ASSERT_EQ(kesp_init(0), 0);
}

// kesp_final with a volume still mounted and a file still open lets go of
// both: a new start mounts the volume again, its lock included.
TEST_F(KespLibrary, FinalReleasesWhatIsLeftOpen) {
  ASSERT_EQ(kesp_format(vol().c_str(), "t"), 0);
  int32_t v = kesp_mount(vol().c_str(), 1, 1, 1);
  ASSERT_GE(v, 0);
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "f", 1, 0, nullptr), 0);
  kesp_final();
  ASSERT_EQ(kesp_init(0), 0);
  EXPECT_EQ(kesp_closefile(ofn), -504);
  v = kesp_mount(vol().c_str(), 1, 1, 1);
  ASSERT_GE(v, 0);
  EXPECT_EQ(kesp_dismount(v, 1), 0);
}

// The dirty pages of a file left open are written by kesp_final: the
// records it held are there after a new start.
TEST_F(KespLibrary, FinalWritesTheDirtyPagesOfOpenFiles) {
  ASSERT_EQ(kesp_format(vol().c_str(), "t"), 0);
  int32_t v = kesp_mount(vol().c_str(), 1, 0, 0);
  ASSERT_GE(v, 0);
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "f", 1, 0, nullptr), 0);
  const char rec[] = "kept across kesp_final";
  RID rid;
  ASSERT_EQ(kesp_rec_insert(ofn, 0, rec, int32_t(sizeof rec), nullptr, &rid), 0);
  kesp_final();
  ASSERT_EQ(kesp_init(0), 0);
  v = kesp_mount(vol().c_str(), 1, 0, 0);
  ASSERT_GE(v, 0);
  ASSERT_GE(kesp_openfile(&ofn, v, "f", 0), 0);
  char back[sizeof rec] = {};
  EXPECT_EQ(kesp_rec_read(ofn, &rid, 0, back, int32_t(sizeof back)), int32_t(sizeof rec));
  EXPECT_STREQ(back, rec);
  EXPECT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(kesp_dismount(v, 1), 0);
}

}  // namespace
