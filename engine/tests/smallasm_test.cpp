// The small built-in modules' own routines: "-L" length texts, the test
// module's data check, the mail lock with a replaceable delay.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "hostbase/killevent.h"

namespace {

using xt::EngineTest;

// Only the last character picks the scale: b or B counts 512 bytes, K or k 1024 and M 1024000, so
// 10KB is 10 * 512 = 5120 and the K before the B adds nothing. A zero result and an unknown letter
// are refused like the missing digits.
TEST_F(EngineTest, LengthTextsScaleByTheirLastCharacter) {
  struct Case {
    const char* text;
    int32_t ok;
    uint32_t bytes;
  } cases[] = {
      {"3b", 1, 1536},        {"10K", 1, 10240}, {"2M", 1, 2048000}, {"10KB", 1, 5120},
      {"7", 1, 7},            {"1k", 1, 1024},   {"0", 0, 0},        {"10x", 0, 0},
      {"", 0, 0},             {"K", 0, 0},       // no digits: 0
      {"4294967295", 1, 4294967295u},
      {"4294967296", 0, 0},   // over 32 bits
      {"8388608K", 0, 0},     // 2^33 bytes after scaling
  };
  for (const Case& c : cases) {
    // No accepted row yields 77, so finding it afterwards shows that a refused text leaves the
    // output untouched.
    uint32_t v = 77;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_length(c.text, &v), c.ok) << c.text;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, c.ok ? c.bytes : 77u) << c.text;
    EXPECT_EQ(err.find("bad length `") != std::string::npos, !c.ok) << c.text << ": " << err;
  }
}

TEST_F(EngineTest, LengthArgumentKeepsClearsOrReplacesTheLength) {
  auto run = [](std::vector<const char*> words) {
    std::vector<char*> argv;
    for (const char* w : words) argv.push_back(const_cast<char*>(w));
    argv.push_back(nullptr);
    asm_args ar{};
    // ASSERT_NE returns from the enclosing function, so the lambda must return void; a failure
    // here ends this run but not the test.
    ASSERT_NE(ar_init(&ar, argv.data(), nullptr), nullptr);
    testing::internal::CaptureStderr();
    rawasm_length_arg(&ar, "C:\\dev");
    testing::internal::GetCapturedStderr();
    // The nodes and their names belong to the caller and are freed here; next is read before its
    // node goes.
    for (id* n = ar.args; n;) {
      id* next = n->next;
      std::free(n->name);
      std::free(n);
      n = next;
    }
  };
  run({"rawasm", "-L1000"});
  EXPECT_EQ(rawasm_length(), 1000u);
  // The length outlives a run, so the order of the runs matters: the 2048 set here is what the
  // next two must keep.
  run({"rawasm", "-L", "2K"});
  EXPECT_EQ(rawasm_length(), 2048u);
  run({"rawasm", "-L10x"});  // refused: the length stays
  EXPECT_EQ(rawasm_length(), 2048u);
  run({"rawasm"});  // none given: the length stays
  EXPECT_EQ(rawasm_length(), 2048u);
  run({"rawasm", "-L"});  // no value: cleared
  EXPECT_EQ(rawasm_length(), 0u);
}

// Builds big-endian words that each hold first plus their own byte offset: 1024 and 256 words give
// 1024, 1028 and so on up to 1024 + 4 * 255 = 2044.
std::vector<char> test_words(uint32_t first, uint32_t words) {
  std::vector<char> d(4 * size_t{words});
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t v = first + 4 * i;
    d[4 * i] = static_cast<char>(v >> 24);
    d[4 * i + 1] = static_cast<char>(v >> 16);
    d[4 * i + 2] = static_cast<char>(v >> 8);
    d[4 * i + 3] = static_cast<char>(v);
  }
  return d;
}

TEST_F(EngineTest, TestDataCheckLooksAtEveryWord) {
  std::vector<char> good = test_words(1024, 256);
  std::vector<char> last = good;
  last[1023] ^= 1;  // the last word: beyond the first quarter
  std::vector<char> zero(1024, 0);
  // Byte 2 of a big-endian word counts 256s, so 0x04 makes 4 * 256 = 1024.
  zero[2] = 0x04;  // zero-filled kind: first word 1024, second 0
  struct Case {
    const char* what;
    const std::vector<char>* data;
    uint32_t length, expected;
    int32_t ok;
    const char* message;
  } cases[] = {
      {"whole piece", &good, 1024, 1024, 1, ""},
      {"wrong start", &good, 1024, 0, 0, "expected data value 0, got 1024"},
      {"last word changed", &last, 1024, 1024, 0, "expected data value 2044, got 2045"},
      {"zero-filled kind", &zero, 1024, 1024, 1, ""},
      {"length not whole words", &good, 1022, 1024, 0, "expected data value"},
      {"empty", &good, 0, 1024, 1, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(bigasm_verify(c.data->data(), c.length, c.expected), c.ok) << c.what;
    std::string err = testing::internal::GetCapturedStderr();
    // An empty message is found in any text, so the accepted rows need the stricter check for
    // silence below.
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    if (c.ok) {
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

// The delay hook is a plain function and cannot capture, so its count and release point live at
// file level and are reset for each case.
int g_waits = 0;
std::string g_release;  // lock file removed at this wait (empty: never)
// 0 never matches, because the count is raised to at least 1 before the comparison.
int g_release_at = 0;
// Returns at once, so twelve waits of 5000 ms do not cost the test a minute.
uint32_t counting_delay(uint32_t ms) {
  EXPECT_EQ(ms, 5000u);
  if (++g_waits == g_release_at) unlink(g_release.c_str());
  return 0;
}

TEST_F(EngineTest, MailLockWaitsTwelveTimesThenGivesUp) {
  std::string box = root_.dir() + "/mbox";
  std::string lock = box + ".lock";
  hb_delay_fn old = hb_set_delay_func(counting_delay);
  struct Case {
    bool held;
    int release_at;
    bool taken;
    int waits;
    int waited;
  } cases[] = {{false, 0, true, 0, 0}, {true, 3, true, 3, 1}, {true, 0, false, 12, 1}};
  for (const Case& c : cases) {
    // The file's existence is the lock, so the descriptor can be closed at once.
    if (c.held) close(open(lock.c_str(), O_WRONLY | O_CREAT, 0644));
    g_waits = 0;
    g_release = lock;
    g_release_at = c.release_at;
    // Room for the five characters of ".lock" and the terminator.
    std::vector<char> buf(box.size() + 6);
    // Neither expected value is -1, so mail_lock must set this itself.
    int32_t waited = -1;
    int32_t fd = mail_lock(box.c_str(), buf.data(), &waited);
    EXPECT_EQ(std::string(buf.data()), lock);
    EXPECT_EQ(fd >= 0, c.taken);
    EXPECT_EQ(g_waits, c.waits);
    EXPECT_EQ(waited, c.waited);
    if (fd >= 0) {
      mail_unlock(buf.data(), fd);
      EXPECT_NE(access(lock.c_str(), F_OK), 0) << "the lock file is removed";
    } else {
      EXPECT_EQ(access(lock.c_str(), F_OK), 0) << "another's lock stays";
      unlink(lock.c_str());
    }
  }
  // The hook outlasts the test; the checks above are EXPECTs, so a failed one still reaches this
  // restore.
  hb_set_delay_func(old);
}

}  // namespace
