// The restore road with the filters of the next sections undone ahead on
// worker threads: the bytes of one section in flight, and a damaged section
// reported as that section with nothing of it or after it handed out.
#include <string>

#include "restore_fixture.h"

namespace cbbsa_test {
namespace {

// The restore with its filters undone ahead on workers, at several
// settings of the sections in flight.
class RestoreAhead : public Restore {
 protected:
  void TearDown() override {
    unsetenv("XBSA_FILTER_SECTIONS");
    Restore::TearDown();
  }
  static void in_flight(int n) { setenv("XBSA_FILTER_SECTIONS", std::to_string(n).c_str(), 1); }
  // The bytes and result of a whole restore of `stream` at `n` in flight.
  int32_t restore(const Bytes& stream, int n, Bytes* got, uint16_t block = 8192) {
    in_flight(n);
    EXPECT_EQ(start(stream), 0);
    const int32_t rc = drain(got, block);
    restart();
    return rc;
  }
};

TEST_F(RestoreAhead, EveryFilterCombinationAndSectionSizeGivesTheBytesOfOneInFlight) {
  const Bytes data = pattern(400000, 3);
  for (int mask = 0; mask < 8; ++mask) {
    Filters f(mask & 1, mask & 2, mask & 4);
    for (uint32_t piece : {100u, 4095u, 5000u, 65522u}) {
      const Bytes stream = save_stream(StoredObject{}, data, f.head, piece);
      Bytes one;
      ASSERT_EQ(restore(stream, 1, &one), BSA_RC_NO_MORE_DATA);
      ASSERT_TRUE(one == data);
      for (int n : {2, 3, 8}) {
        SCOPED_TRACE(testing::Message() << "filters " << mask << ", sections of " << piece << ", " << n << " in flight");
        for (uint16_t block : {uint16_t{8192}, uint16_t{777}}) {
          Bytes got;
          EXPECT_EQ(restore(stream, n, &got, block), BSA_RC_NO_MORE_DATA);
          EXPECT_TRUE(got == one) << got.size();
        }
      }
    }
  }
}

// A section whose CRC does not match is reported as that section: every
// byte before it goes out, none of it or after it, and its message comes
// once, when the restore reaches it (not while sections are read ahead).
TEST_F(RestoreAhead, DamagedSectionIsReportedAsThatSectionAndNothingAfterIt) {
  constexpr size_t kSections = 10;
  const Bytes data = pattern(kSections * 65522, 5);
  Filters crc(true, false, false);
  const Bytes good = save_stream(StoredObject{}, data, crc.head);
  const size_t section = 8 + 4 + 8 + 65524;
  const size_t first = good.size() - 12 - kSections * section;
  for (size_t k : {size_t{0}, size_t{1}, size_t{4}, kSections - 1}) {
    Bytes bad = good;
    bad[first + k * section + 20 + 100] ^= 0x5A;
    for (int n : {1, 2, 4, 8}) {
      SCOPED_TRACE(testing::Message() << "section " << k << " damaged, " << n << " in flight");
      testing::internal::CaptureStderr();
      // Blocks of one section: the call that meets the damage hands out
      // nothing, every one before it a whole section.
      Bytes got;
      EXPECT_EQ(restore(bad, n, &got, 65522), BSA_RC_ABORT_SYSTEM_ERROR);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(got.size(), k * 65522);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
      const size_t at = err.find("CRC match failure");
      EXPECT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find("CRC match failure", at + 1), std::string::npos) << err;
      if (k < 2) continue;
      // Ended in the first section: the damage ahead was never reached.
      in_flight(n);
      testing::internal::CaptureStderr();
      ASSERT_EQ(start(bad), 0);
      Bytes buf(8192);
      DataBlock b{8192, 0, buf.data()};
      EXPECT_EQ(BSAGetData(h, &b), BSA_RC_MORE_DATA);
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
      restart();
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
  }
}

}  // namespace
}  // namespace cbbsa_test
