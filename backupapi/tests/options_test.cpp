// Option rules, vectors and the environment reported back to the caller.
#include <stdlib.h>

#include <map>

#include "fixture.h"

namespace {

using cbbsa_test::XbsaSession;

// Tests how a vector of NAME=value entries becomes the session's options, and how those options
// are reported back and changed later. Most tests pass entries through apply, which runs the
// library's option step on the inherited session and returns its code; environment reads the
// result back as a map. Successive apply calls in one test work on the same options, so earlier
// values carry over unless a test resets or swaps them.
class Options : public XbsaSession {
 protected:
  // Applies a vector as BSAInit does, with the process environment off.
  int32_t apply(std::vector<std::string> entries, bool process_env = false) {
    // The pointers lead into this call's own copy of the strings, so they are valid only until
    // apply returns.
    std::vector<char*> v;
    for (auto& e : entries) v.push_back(e.data());
    v.push_back(nullptr);
    s->options.process_environ = process_env ? 1 : 0;
    return _cbbsa_set_options(h, &s->options, v.data());
  }
  std::map<std::string, std::string> environment() {
    initialised();
    ObjectOwner owner{};
    char** env = nullptr;
    EXPECT_EQ(BSAGetEnvironment(h, &owner, &env), 0);
    std::map<std::string, std::string> out;
    for (char** p = env; p && *p; ++p) {
      std::string e = *p;
      // Splits at the first '=', so a value may itself contain one: "A=b=c" gives A the value
      // "b=c".
      out[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    }
    _cbbsa_delete_char_vector(env);
    return out;
  }
};

TEST_F(Options, DefaultsAsReported) {
  s->options.server = strdup("here");
  ASSERT_EQ(apply({}), 0);
  auto env = environment();
  EXPECT_EQ(s->options.debug_level, 2);
  EXPECT_EQ(env["TYR_GROUP"], "Default");
  EXPECT_EQ(env["TYR_DATA_VOLUME_POOL"], "Default");
  EXPECT_EQ(env["TYR_LOG_VOLUME_POOL"], "Default");
  EXPECT_EQ(env["TYR_SAVESET_NAME"], "Default");
  EXPECT_EQ(env["TYR_COMPRESSION"], "False");
  EXPECT_EQ(env["TYR_NO_BUSY_ERRORS"], "False");
  EXPECT_EQ(env["TYR_PROCESS_ENVIRON"], "False");
  // Counted before the lookup below, because operator[] would insert an empty value for a missing
  // name and hide its absence.
  EXPECT_EQ(env.count("TYR_BACKUP_LEVEL"), 1u);
  EXPECT_EQ(env["TYR_BACKUP_LEVEL"], "");
  EXPECT_EQ(env["TYR_SERVER"], "here");
}

TEST_F(Options, ValuesAndTheirRules) {
  struct Case {
    std::string entry;
    int32_t rc;
  } cases[] = {
      {"TYR_COMPRESSION=TRUE", 0},   {"TYR_COMPRESSION=yes", 12}, {"TYR_CHECKSUM=maybe", 12},
      {"TYR_BACKUP_LEVEL=full", 0},  {"TYR_BACKUP_LEVEL=11", 12}, {"TYR_NO_BUSY_ERRORS=True", 0},
      {"TYR_READ_SIZE=100000", 0},   {"TYR_READ_SIZE=12k", 12},   {"TYR_READ_SIZE=4294967240", 12},
      {"TYR_ENCRYPTION_KEY=x", 3},   {"TYR_DEBUG_LEVEL=12", 0},   {"TYR_DEBUG_LEVEL=x", 0},
  };
  for (auto& c : cases) {
    cbbsa_options_t fresh;
    _cbbsa_init_cbbsa_options_t(h, &fresh);
    // Lends the session a newly initialised option set for one case. The second swap puts the
    // session's own set back, so the close afterwards releases the used one and no case sees
    // another's values.
    std::swap(fresh, s->options);
    EXPECT_EQ(apply({c.entry}), c.rc) << c.entry;
    std::swap(fresh, s->options);
    _cbbsa_close_options_session(h, &fresh);
  }
}

TEST_F(Options, ReadSizeRaisedToTheMinimumWithALine) {
  trace(9);
  ASSERT_EQ(apply({"TYR_READ_SIZE=100"}), 0);
  EXPECT_EQ(s->options.read_size, 8192u);
  // The message is queued on the session's list, so it is flushed before the trace is searched.
  _cbbsa_flush_message_list(h, &s->message_list);
  EXPECT_TRUE(mentions("using min size 8192 instead of TYR_READ_SIZE value of 100"));
  // The largest size accepted; one more is refused with 12.
  ASSERT_EQ(apply({"TYR_READ_SIZE=4294967239"}), 0);
  EXPECT_EQ(s->options.read_size, 4294967239u);
  EXPECT_EQ(apply({"TYR_READ_SIZE=4294967240"}), 12);
}

TEST_F(Options, EarlierOptionsStayAppliedAfterAFailure) {
  EXPECT_EQ(apply({"TYR_CHECKSUM=true", "TYR_COMPRESSION=yes", "TYR_GROUP=g"}), 12);
  // A failure undoes nothing: the caller gets 12 for the compression value while the checksum set
  // before it stays on.
  EXPECT_EQ(s->options.checksum, 1);
  EXPECT_EQ(s->options.group, nullptr);  // after the failing one in the processing order
}

TEST_F(Options, DebugLevelRules) {
  // An unusable level is not an error: 12 and x both return 0 and leave the level at 2.
  EXPECT_EQ(apply({"TYR_DEBUG_LEVEL=12"}), 0);
  EXPECT_EQ(s->options.debug_level, 2);
  EXPECT_EQ(apply({"TYR_DEBUG_LEVEL=x"}), 0);
  EXPECT_EQ(s->options.debug_level, 2);
  EXPECT_EQ(apply({"TYR_DEBUG_LEVEL=5"}), 0);
  EXPECT_EQ(s->options.debug_level, 5);
}

TEST_F(Options, PrefixMatchingAndFirstEntryWins) {
  // TMP matches TMPDIR; the first matching entry of a vector wins.
  EXPECT_EQ(apply({"TMP=/a", "TMPDIR=/b"}), 0);
  EXPECT_STREQ(s->options.tmpdir, "/a");
  char* v = nullptr;
  // This name begins both TYR_DEBUG_FILE and TYR_DEBUG_LEVEL, so the one entry answers both
  // lookups with 13.
  char e1[] = "TYR_DEBUG=7";
  char* vec[] = {e1, nullptr};
  EXPECT_EQ(_cbbsa_get_environ(h, &v, "TYR_DEBUG_FILE", vec), 13);
  v = nullptr;
  EXPECT_EQ(_cbbsa_get_environ(h, &v, "TYR_DEBUG_LEVEL", vec), 13);
  EXPECT_STREQ(v, "7");
  EXPECT_EQ(_cbbsa_get_environ(h, &v, "TYR_DEBUG_LEVEL", vec), CBBSA_RC_BAD_PARAMETER);  // already holds one
  v = nullptr;
  // An empty name is a leading part of every option, yet it must give 17 and not count as a match.
  char e2[] = "=x";
  char* vec2[] = {e2, nullptr};
  EXPECT_EQ(_cbbsa_get_environ(h, &v, "TYR_GROUP", vec2), 17);
}

TEST_F(Options, VectorOverridesProcessEnvironment) {
  setenv("TYR_DEBUG_LEVEL", "3", 1);
  EXPECT_EQ(apply({"TYR_DEBUG_LEVEL=5"}, true), 0);
  EXPECT_EQ(s->options.debug_level, 5);
  // Cleared so that the 5 from the previous call cannot influence the result.
  s->options.debug_level = -1;
  EXPECT_EQ(apply({}, true), 0);
  EXPECT_EQ(s->options.debug_level, 3);
  s->options.debug_level = -1;
  // The vector's false overrides the flag apply has just set, so the 3 in the process environment
  // is ignored and the level becomes 2.
  EXPECT_EQ(apply({"TYR_PROCESS_ENVIRON=false"}, true), 0);
  EXPECT_EQ(s->options.debug_level, 2);
  unsetenv("TYR_DEBUG_LEVEL");
}

TEST_F(Options, SetEnvironmentRefusesFixedOptionsAndResetsOthers) {
  initialised();
  char c[] = "TYR_CLIENT=other";
  char* bad[] = {c, nullptr};
  EXPECT_EQ(BSASetEnvironment(h, bad), 3);
  EXPECT_EQ(s->options.client, nullptr);
  EXPECT_EQ(BSASetEnvironment(h, nullptr), 3);
  char d[] = "TYR_DEBUG_LEVEL=4";
  char* good[] = {d, nullptr};
  EXPECT_EQ(BSASetEnvironment(h, good), 0);
  EXPECT_EQ(s->options.debug_level, 4);
  ObjectOwner owner{};
  char** env = nullptr;
  ASSERT_EQ(BSAGetEnvironment(h, &owner, &env), 0);
  bool seen = false;
  for (char** p = env; *p; ++p) seen |= strcmp(*p, "TYR_PROCESS_ENVIRON=False") == 0;
  EXPECT_TRUE(seen);
  // An output pointer that already holds a vector is refused with 63. Passing a copy keeps env for
  // the release below.
  char** again = env;
  EXPECT_EQ(BSAGetEnvironment(h, &owner, &again), 63);
  _cbbsa_delete_char_vector(env);
}

TEST_F(Options, NewTraceFileGetsTheClosingLineInTheOldOne) {
  trace(3);
  const std::string next = root.dir() + "/next.log";
  initialised();
  std::string e = "TYR_DEBUG_FILE=" + next;
  char* v[] = {e.data(), nullptr};
  EXPECT_EQ(BSASetEnvironment(h, v), 0);
  // The search still reads the old trace here; it moves to the new one only when trace_path
  // changes below.
  EXPECT_TRUE(mentions("closing message file: " + next));
  EXPECT_STREQ(s->options.debug_file, next.c_str());
  _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG, "afterwards");
  _cbbsa_flush_message_list(h, &s->message_list);
  EXPECT_FALSE(mentions("afterwards"));
  trace_path = next;
  EXPECT_TRUE(mentions("afterwards"));
}

TEST_F(Options, SetEnvironReplacesOrAppends) {
  char** v = nullptr;
  EXPECT_EQ(_cbbsa_set_environ(h, &v, "A", "1"), 0);
  EXPECT_EQ(_cbbsa_set_environ(h, &v, "B", nullptr), 0);
  // Replaces the first entry in place, so A keeps index 0 and the vector still ends after two
  // entries.
  EXPECT_EQ(_cbbsa_set_environ(h, &v, "A", "2"), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v[0], "A=2");
  EXPECT_STREQ(v[1], "B=");
  EXPECT_EQ(v[2], nullptr);
  EXPECT_EQ(_cbbsa_set_environ(h, nullptr, "A", "1"), CBBSA_RC_BAD_PARAMETER);
  _cbbsa_delete_char_vector(v);
  EXPECT_EQ(_cbbsa_is_resettable_option("TYR_CLIENT=x"), 0);
  EXPECT_EQ(_cbbsa_is_resettable_option("TYR_PROCESS_ENVIRON=x"), 0);
  EXPECT_EQ(_cbbsa_is_resettable_option("=x"), 0);
  EXPECT_EQ(_cbbsa_is_resettable_option("TYR_GROUP=x"), 1);
}

}  // namespace
