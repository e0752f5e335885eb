// The date parser from two threads at once gives each the same answers as
// alone (run under ThreadSanitizer).
#include <cbx/timeconv.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace {

// Parses each text once on a single thread to get the expected values, then lets two threads
// repeat the calls and count the answers that differ. The texts mix absolute, relative, zoned and
// unusable dates, and the fixed reference time keeps the answers repeatable.
const char* const kTexts[] = {"12/25/1998 10:30", "3 days ago", "next monday", "10:00 gmt+0130", "1 month",
                              "june 5, 1998", "bogus", ""};

int parse_many(const std::vector<int32_t>& want) {
  int bad = 0;
  for (int i = 0; i < 3000; ++i) {
    // want[k] belongs to kTexts[k], so the two must have the same order and length.
    const size_t k = static_cast<size_t>(i) % want.size();
    bad += cbx_getdate_at(kTexts[k], 1772902800, nullptr) != want[k];
  }
  return bad;
}

TEST(GetdateThreads, ConcurrentCallsAgreeWithSingleOnes) {
  std::vector<int32_t> want;
  for (const char* t : kTexts) want.push_back(cbx_getdate_at(t, 1772902800, nullptr));
  auto a = std::async(std::launch::async, parse_many, want);
  auto b = std::async(std::launch::async, parse_many, want);
  ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "parser thread stuck";
  ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "parser thread stuck";
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
}

}  // namespace
