// An option's full name is not also a leading part of a longer option's:
// turning scrambling on must not read as the unimplemented key option.
#include "fixture.h"

namespace {

using cbbsa_test::XbsaSession;

int32_t apply(BSA_Handle h, cbbsa_session_t* s, std::vector<std::string> entries) {
  std::vector<char*> v;
  for (auto& e : entries) v.push_back(e.data());
  v.push_back(nullptr);
  s->options.process_environ = 0;
  return _cbbsa_set_options(h, &s->options, v.data());
}

TEST_F(XbsaSession, ScramblingOnIsNotTheKeyOption) {
  EXPECT_EQ(apply(h, s, {"TYR_ENCRYPTION=true"}), 0);
  ASSERT_NE(s->options.encryption, nullptr);
  EXPECT_STREQ(s->options.encryption, "true");
  // The key option itself, and a leading part of it that names no option,
  // still reach the key rule.
  EXPECT_EQ(apply(h, s, {"TYR_ENCRYPTION_KEY=abc"}), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(apply(h, s, {"TYR_ENCRYPTION_K=abc"}), BSA_RC_ABORT_SYSTEM_ERROR);
  // A leading part that names no option matches every option it begins.
  EXPECT_EQ(apply(h, s, {"TYR_DEBUG_L=4"}), 0);
  EXPECT_EQ(s->options.debug_level, 4);
}

}  // namespace
