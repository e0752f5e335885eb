// Event log: categories of program names, the source's registry values and
// the events written, read back from the event store.
#include <gtest/gtest.h>

#include <string>

#include "hostbase/eventlog.h"
#include "hostbase/hostbase.h"
#include "ntshim/eventlog.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"

namespace reg = ntshim::reg;
namespace ev = ntshim::eventlog;

namespace {

constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Corbelin";

// The name is compared whole up to the first dot, so cbxd.x.y counts as cbxd while cbxdx and
// savefile match nothing. Capitals are accepted. The extension still matters for cbxmm, which is 2
// with .exe and 4 without.
TEST(HbEventCategory, ProgramNames) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {
      {"save.exe", 3}, {"savefile", 0}, {"SERVER", 1},   {"cbxmm.exe", 2}, {"cbxmm", 4},   {"cbxd", 1},
      {"cbxd.x.y", 1}, {"cbxdx", 0},    {"portmap", 6},  {"idxrescue", 9}, {"cbxtrap", 32}, {"cbxchrc.exe", 34},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(event_category(c.name), c.want) << c.name;
  EXPECT_EQ(event_category(nullptr), 0);
}

// The framework builds a new fixture for each test and root_ with it. The exact event counts below
// rely on no events being left from the test before.
class HbEventLog : public ::testing::Test {
 protected:
  void SetUp() override { setenv("NTSHIM_SYSLOG", "0", 1); }
  ntshim::TempRoot root_;
};

TEST_F(HbEventLog, RegistersTheSourceOnce) {
  eventlog_register();
  reg::Key k;
  ASSERT_EQ(reg::open_key(reg::local_root(reg::Root::LocalMachine), kKey, reg::kAllAccess, k), reg::kOk);
  uint32_t type = 0;
  std::string file;
  // Read through query_value because the stored type is checked too, not just the string.
  ASSERT_EQ(reg::query_value(k, "EventMessageFile", &type, &file), reg::kOk);
  EXPECT_EQ(type, reg::kExpandSz);
  std::string cat;
  ASSERT_EQ(reg::get_string(k, "CategoryMessageFile", cat), reg::kOk);
  EXPECT_NE(cat.find("libhostbase"), std::string::npos);
  uint32_t v = 0;
  ASSERT_EQ(reg::get_dword(k, "CategoryCount", v), reg::kOk);
  EXPECT_EQ(v, 34u);
  ASSERT_EQ(reg::get_dword(k, "TypesSupported", v), reg::kOk);
  EXPECT_EQ(v, 7u);

  // Registered to the same file: nothing is written again.
  ASSERT_EQ(reg::set_dword(k, "CategoryCount", 99), reg::kOk);
  eventlog_register();
  ASSERT_EQ(reg::get_dword(k, "CategoryCount", v), reg::kOk);
  // The 99 is a marker: had the second call written the values again, it would be 34.
  EXPECT_EQ(v, 99u);
  // Registered to another file: rewritten.
  ASSERT_EQ(reg::set_string(k, "CategoryMessageFile", "/elsewhere/libold.so", reg::kExpandSz), reg::kOk);
  eventlog_register();
  ASSERT_EQ(reg::get_dword(k, "CategoryCount", v), reg::kOk);
  EXPECT_EQ(v, 34u);
  ASSERT_EQ(reg::get_string(k, "CategoryMessageFile", cat), reg::kOk);
  EXPECT_NE(cat.find("libhostbase"), std::string::npos);
}

TEST_F(HbEventLog, EventsCarryTypeCategoryIdAndCrLfText) {
  // Kept as a string of its own, since setMyname may change what getMyname returned.
  std::string saved = getMyname();
  setMyname("save");
  // Category 0 asks for the one that belongs to the program name, here 3 for save. The 12 in the
  // next call is taken as given, and an unknown name leaves 0.
  EXPECT_NE(eventprintf(HB_EVENTLOG_WARNING_TYPE, 0, "a\nb %d", 7), 0);
  EXPECT_NE(eventprintf(HB_EVENTLOG_ERROR_TYPE, 12, "%s", "x"), 0);
  setMyname("nothing-known");
  EXPECT_NE(eventprintf(HB_EVENTLOG_INFORMATION_TYPE, 0, "plain"), 0);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would run under the wrong name.
  setMyname(saved.c_str());
  auto events = ev::read_events(ev::kApplicationLog, 0, "Corbelin");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, ev::Type::warning);
  EXPECT_EQ(events[0].category, 3);
  EXPECT_EQ(events[0].event_id, 0x40000001u);
  ASSERT_EQ(events[0].strings.size(), 1u);
  EXPECT_EQ(events[0].strings[0], "a\r\nb 7");
  EXPECT_FALSE(events[0].uid.has_value());
  EXPECT_TRUE(events[0].data.empty());
  EXPECT_EQ(events[1].type, ev::Type::error);
  EXPECT_EQ(events[1].category, 12);
  EXPECT_EQ(events[2].category, 0);
  EXPECT_EQ(events[2].strings[0], "plain");
}

TEST_F(HbEventLog, LongTextsAreCut) {
  std::string big(20000, 'x');
  EXPECT_NE(eventprintf(HB_EVENTLOG_INFORMATION_TYPE, 1, "%s", big.c_str()), 0);
  // Each LF grows to CR LF, so 5000 characters would need 10000 units, and the limit has to be
  // applied to the expanded text.
  std::string lines(5000, '\n');
  EXPECT_NE(eventprintf(HB_EVENTLOG_INFORMATION_TYPE, 1, "%s", lines.c_str()), 0);
  auto events = ev::read_events(ev::kApplicationLog, 0, "Corbelin");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].strings[0].size(), 6142u);
  // Every LF keeps its CR: 3071 pairs fit in 6142 units.
  EXPECT_EQ(events[1].strings[0].size(), 6142u);
  EXPECT_EQ(events[1].strings[0].substr(0, 4), "\r\n\r\n");
}

TEST_F(HbEventLog, AnUnopenableSourceWritesNothing) {
  setenv("NTSHIM_EVENTLOG_FAIL_REGISTER", "1", 1);
  EXPECT_EQ(eventprintf(HB_EVENTLOG_INFORMATION_TYPE, 1, "lost"), 0);
  // Removed before the store is read, and so that later tests can open the source again.
  unsetenv("NTSHIM_EVENTLOG_FAIL_REGISTER");
  EXPECT_TRUE(ev::read_events(ev::kApplicationLog, 0, "Corbelin").empty());
}

}  // namespace
