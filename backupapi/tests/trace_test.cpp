// Trace lines: prefix, level filter, queue, names, masking, length bound.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


#include "fixture.h"

namespace cbbsa_test {
namespace {

// One small session run: Init, BeginTxn, EndTxn(COMMIT), ChangeToken with
// a too long token, Terminate of the frame (without freeing the record).
void run_session(XbsaSession* t, BSA_Handle h) {
  char env0[] = "TYR_DEBUG_LEVEL=5";
  char* env[] = {env0, nullptr};
  ObjectOwner owner{};
  strcpy(owner.bsaObjectOwner, "DALTRIX");
  strcpy(owner.appObjectOwner, "app");
  // BSAInit itself is not called: this enter/return pair writes its lines and leaves the session
  // ready for BSABeginTxn. The number in brackets in the expected lines is the depth of the stack:
  // 0 for BSAInit, 1 for BSABeginTxn, 2 for BSAEndTxn, and 1 again after the commit.
  ASSERT_EQ(_cbbsa_enter(h, ID_BSAInit, static_cast<char*>(nullptr), &owner, env), 0);
  ASSERT_EQ(_cbbsa_return(h, 0, static_cast<char*>(nullptr), &owner, env), 0);
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  // 64 characters are already too many, as the expected text (64 >= 64) shows. The length is
  // checked before the call reports that it is not implemented, so the result is 72 here but 5 for
  // the short tokens in a later test.
  std::string longtoken(64, 't');
  char good[] = "ok";
  ASSERT_EQ(BSAChangeToken(h, longtoken.data(), good), BSA_RC_SECURITYTOKEN_TOO_LONG);
  // A bad parameter inside the call: the extension code becomes 3.
  ObjectName name{};
  // The null copy id makes _cbbsa_check_copyid return 1074, which the API call does not pass on.
  // Code 72 above is passed on as it is.
  ASSERT_EQ(BSADeleteObject(h, BSACopyType_BACKUP, &name, nullptr), BSA_RC_ABORT_SYSTEM_ERROR);
  (void)t;
}

// Expectations for one run at one level. A line that is absent at one level and present at a
// higher one has its threshold pinned from both sides.
struct LevelCase {
  int32_t level;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Read from case to case, the table gives the thresholds: the token error shows at 2, enter and
// leave lines of API calls at 4, parameters and the vote at 5, internal routines at 6. The CopyId
// text is still absent at 6, since bad-parameter messages have level 7.
const LevelCase level_cases[] = {
    {2,
     {"BSA_RC_SECURITYTOKEN_TOO_LONG The securityToken field contained too many characters (64 >= 64)"},
     {"(0) entering routine BSAInit", "vote: BSAVote_COMMIT (1)",
      "changed result code from CBBSA_RC_BAD_PARAMETER (1074) to BSA_RC_ABORT_SYSTEM_ERROR (3)"}},
    {4,
     {"(0) entering routine BSAInit", "(0) leaving routine BSAInit with result BSA_RC_SUCCESS (0)",
      "(1) entering routine BSABeginTxn", "(1) leaving routine BSABeginTxn with result BSA_RC_SUCCESS (0)",
      "(2) entering routine BSAEndTxn", "(2) leaving routine BSAEndTxn with result BSA_RC_SUCCESS (0)",
      "(1) leaving routine BSAChangeToken with result BSA_RC_SECURITYTOKEN_TOO_LONG (72)",
      "changed result code from CBBSA_RC_BAD_PARAMETER (1074) to BSA_RC_ABORT_SYSTEM_ERROR (3)",
      "(1) leaving routine BSADeleteObject with result BSA_RC_ABORT_SYSTEM_ERROR (3)"},
     {"vote: BSAVote_COMMIT (1)", "(2) entering routine _cbbsa_check_securitytoken",
      "changed result code from BSA_RC_SECURITYTOKEN_TOO_LONG (72) to BSA_RC_ABORT_SYSTEM_ERROR (3)"}},
    {5,
     {"vote: BSAVote_COMMIT (1)", "Parameter: ObjectOwnerPtr",
      "objectOwner.appObjectOwner: app, objectOwner.bsaObjectOwner: DALTRIX", "Parameter: environmentPtr",
      "environmentPtr: TYR_DEBUG_LEVEL=5"},
     {"(2) entering routine _cbbsa_check_securitytoken"}},
    {6,
     {"(2) entering routine _cbbsa_check_securitytoken",
      "(2) leaving routine _cbbsa_check_securitytoken with result BSA_RC_SECURITYTOKEN_TOO_LONG (72)",
      "(2) leaving routine _cbbsa_check_copyid with result CBBSA_RC_BAD_PARAMETER (1074)",
      "changed result code from CBBSA_RC_BAD_PARAMETER (1074) to BSA_RC_ABORT_SYSTEM_ERROR (3)"},
     {"CBBSA_RC_BAD_PARAMETER received parameter CopyId with value NULL, which is invalid"}},
};

TEST_F(XbsaSession, LinesByLevel) {
  for (const LevelCase& c : level_cases) {
    SCOPED_TRACE(c.level);
    BSA_Handle fresh = 0;
    // Each level needs a new session, because run_session starts from BSAInit and leaves its
    // session past that point.
    ASSERT_EQ(_cbbsa_create_cbbsa_session_t(&fresh), 0);
    cbbsa::destroy_session(s);
    h = fresh;
    s = cbbsa::sess(h);
    // The path is the same for each level, so a line left over from the level before could satisfy
    // or spoil a check.
    unlink(trace_path.c_str());
    trace(c.level);
    run_session(this, h);
    for (const auto& p : c.present) EXPECT_TRUE(has_line(p)) << p;
    for (const auto& a : c.absent) EXPECT_FALSE(has_line(a)) << a;
  }
}

// Inside an internal routine, result changes count as level 6 and parameter
// lines as level 8.
TEST_F(XbsaSession, LinesInsideInternalRoutines) {
  // 5 is below both thresholds, 7 lies between them and 8 reaches both.
  for (int32_t level : {5, 7, 8}) {
    SCOPED_TRACE(level);
    // From the second pass on, the file of the pass before is still open, and
    // _cbbsa_open_message_file refuses to open twice.
    if (s->options.debug_fp) {
      ASSERT_EQ(_cbbsa_close_file(h, &s->options), 0);
    }
    unlink(trace_path.c_str());
    s->options.debug_level = level;
    free(s->options.debug_file);
    s->options.debug_file = strdup(trace_path.c_str());
    ASSERT_EQ(_cbbsa_open_message_file(h, &s->options), 0);
    // Resets the call stack of the pass before, so that initialised() can enter BSAInit again and
    // the depth (1) expected below holds.
    ASSERT_EQ(_cbbsa_init_cbbsa_sequence_t(h, &s->sequence), 0);
    initialised();
    ASSERT_EQ(_cbbsa_enter(h, ID__cbbsa_copy_lgname), 0);
    _cbbsa_message(h, CBBSA_STRING_PARAM, CBBSA_LONG, "inner", "value");
    int32_t rc = CBBSA_RC_OUT_OF_RANGE;
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    ASSERT_EQ(_cbbsa_return(h, rc), BSA_RC_ABORT_SYSTEM_ERROR);
    // With the internal routine off the stack, the same kind of message counts as level 5 again
    // and appears in all three passes.
    _cbbsa_message(h, CBBSA_STRING_PARAM, CBBSA_LONG, "outer", "value");
    EXPECT_EQ(has_line("inner: value"), level >= 8);
    EXPECT_EQ(has_line("changed result code from CBBSA_RC_OUT_OF_RANGE (1079) to BSA_RC_ABORT_SYSTEM_ERROR (3)"),
              level >= 6);
    EXPECT_EQ(has_line("(1) leaving routine _cbbsa_copy_lgname with result BSA_RC_ABORT_SYSTEM_ERROR (3)"),
              level >= 6);
    EXPECT_TRUE(has_line("outer: value"));
  }
}

TEST_F(XbsaSession, LevelZeroWritesAndKeepsNothing) {
  trace(0);
  initialised();
  // An error shows even at low levels, so its absence means that 0 turns tracing off. Level -1
  // differs: there lines are queued.
  _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, "x");
  EXPECT_EQ(s->message_list, nullptr);
  EXPECT_TRUE(raw_lines().empty());
}

TEST_F(XbsaSession, LevelTwoRunWithoutErrorsWritesNothing) {
  trace(2);
  initialised();
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  EXPECT_EQ(BSASendData(h, nullptr), 5);
  EXPECT_TRUE(raw_lines().empty());
}

TEST_F(XbsaSession, PrefixFormat) {
  trace(4);
  initialised();
  auto raw = raw_lines();
  ASSERT_EQ(raw.size(), 2u);
  const std::string pid = std::to_string(getpid());
  // "XBSA-%d.%d.%d %s %ld %s %35s: " then the text.
  auto check = [&](const std::string& l, const std::string& column, const std::string& text) {
    // 1.00.TB1.122 is the release shown until the test sets product_release; the last check
    // expects 7.2.1 in the same place.
    const std::string head = "XBSA-1.0.1 1.00.TB1.122 " + pid + " ";
    ASSERT_EQ(l.rfind(head, 0), 0u) << l;
    // 24 characters of time, a space, 35 of function name and 2 for the colon and space. This
    // check comes first because substr throws when its start lies past the end.
    ASSERT_GE(l.size(), head.size() + 24 + 1 + 35 + 2) << l;
    const std::string when = l.substr(head.size(), 24);  // ctime text without its newline
    // The fixed positions of ctime's form, as in "Thu Jan  1 00:00:00 1970": spaces at 3, 7, 10
    // and 19, colons at 13 and 16, the last digit of the year at 23.
    EXPECT_TRUE(when[3] == ' ' && when[7] == ' ' && when[10] == ' ' && when[13] == ':' && when[16] == ':' &&
                when[19] == ' ' && isdigit(static_cast<unsigned char>(when[23])))
        << when;
    const size_t col = head.size() + 25;
    EXPECT_EQ(l.substr(head.size() + 24, 1), " ");
    // The name is right-aligned: BSAInit has 7 characters and gets 28 spaces, "unknown function"
    // has 16 and gets 19.
    EXPECT_EQ(l.substr(col, 35), std::string(35 - column.size(), ' ') + column);
    EXPECT_EQ(l.substr(col + 35), ": " + text);
  };
  // The enter line of BSAInit is written while the stack is still empty.
  check(raw[0], "unknown function", "(0) entering routine BSAInit");
  check(raw[1], "BSAInit", "(0) leaving routine BSAInit with result BSA_RC_SUCCESS (0)");
  s->options.product_release = strdup("7.2.1");
  _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG, "x");
  EXPECT_EQ(raw_lines().back().rfind("XBSA-1.0.1 7.2.1 " + pid + " ", 0), 0u);
}

TEST_F(XbsaSession, ExtensionNamesShownAboveLevelFive) {
  trace(5);
  initialised();
  char tok[] = "t";
  EXPECT_EQ(BSAChangeToken(h, tok, tok), 5);
  EXPECT_TRUE(has_line("BSAChangeToken is not implemented"));
  // The file is closed and its pointer cleared so that trace(6) can open a new one; removing the
  // old file leaves only lines of the second run to be checked.
  fclose(s->options.debug_fp);
  s->options.debug_fp = nullptr;
  unlink(trace_path.c_str());
  free(s->options.debug_file);
  s->options.debug_file = nullptr;
  trace(6);
  EXPECT_EQ(BSAChangeToken(h, tok, tok), 5);
  EXPECT_TRUE(has_line("CBBSA_RC_NOT_IMPLEMENTED BSAChangeToken is not implemented"));
}

TEST_F(XbsaSession, FilteredLinesAreNotFormatted) {
  trace(2);
  initialised();
  // A string argument in memory that cannot be read: formatting it would fault.
  long page = sysconf(_SC_PAGESIZE);
  void* p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // The unreadable pointer is passed once as the second argument and once as the first, so both
  // positions are covered.
  _cbbsa_message(h, CBBSA_STRING_PARAM, CBBSA_LONG, "label", static_cast<const char*>(p));  // level 5
  _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, static_cast<const char*>(p), "x");  // level 7
  munmap(p, page);
  EXPECT_TRUE(raw_lines().empty());
}

TEST_F(XbsaSession, LinesWaitForTheFileAndTheFinalLevel) {
  ASSERT_EQ(s->options.debug_level, -1);
  initialised();  // level -1: kept, not written
  _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG, "informational");
  ASSERT_NE(s->message_list, nullptr);
  // By now three lines are queued: enter, leave and the informational one. The filter is applied
  // when queued lines are written, so level 3 drops the first two.
  s->options.debug_level = 3;
  free(s->options.debug_file);
  s->options.debug_file = strdup(trace_path.c_str());
  ASSERT_EQ(_cbbsa_open_message_file(h, &s->options), 0);
  // The queued lines must go out before this one, which keeps the order of events and leaves the
  // list empty.
  _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG, "next");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);  // enter/leave (level 4) filtered by the final level
  EXPECT_EQ(l[0], "informational");
  EXPECT_EQ(l[1], "next");
  EXPECT_EQ(s->message_list, nullptr);
}

TEST_F(XbsaSession, LongLinesAreDropped) {
  trace(5);
  initialised();
  ObjectName n{};
  // n is zeroed, so the 600 characters end in a null byte. The line would pass the 512-byte bound
  // and is left out whole, not cut, so not even five p in a row may appear.
  memset(n.pathName, 'p', 600);
  _cbbsa_message(h, CBBSA_OBJECTNAME_PARAM, CBBSA_LONG, n.objectSpaceName, n.pathName);
  _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG, "after");
  auto l = lines();
  EXPECT_FALSE(mentions("ppppp"));
  EXPECT_EQ(l.back(), "after");
  for (const auto& r : raw_lines()) EXPECT_LT(r.size(), 512u);
  // An empty text is no line.
  const size_t before = raw_lines().size();
  _cbbsa_message(h, CBBSA_STRING_PARAM, CBBSA_SHORT);
  EXPECT_EQ(raw_lines().size(), before);
}

TEST_F(XbsaSession, SecretValuesAreMasked) {
  trace(5);
  // A full key name, a name containing PASSWORD and a key name cut short must not give their
  // values away; TYR_CLIENT shows that ordinary values stay readable.
  char e0[] = "TYR_ENCRYPTION_KEY=topsecret1";
  char e1[] = "MY_PASSWORD=topsecret2";
  char e2[] = "TYR_ENCRYPTION_K=topsecret3";
  char e3[] = "TYR_CLIENT=visible";
  char* env[] = {e0, e1, e2, e3, nullptr};
  ObjectOwner o{};
  ASSERT_EQ(_cbbsa_enter(h, ID_BSAInit, static_cast<char*>(nullptr), &o, env), 0);
  // Here keyword and value are separate arguments instead of one NAME=value string, so masking has
  // to work on this path too.
  _cbbsa_message(h, BSA_RC_INVALID_KEYWORD, CBBSA_LONG, "TYR_ENCRYPTION_KEY", "topsecret4");
  EXPECT_FALSE(mentions("topsecret"));
  EXPECT_TRUE(has_line("environmentPtr: TYR_ENCRYPTION_KEY=*****"));
  EXPECT_TRUE(has_line("environmentPtr: MY_PASSWORD=*****"));
  EXPECT_TRUE(has_line("environmentPtr: TYR_CLIENT=visible"));
  EXPECT_TRUE(has_line("BSA_RC_INVALID_KEYWORD an entry in the environment structure is invalid (TYR_ENCRYPTION_KEY=*****"));
  EXPECT_STREQ(cbbsa::shown_value("TYR_ENCRYPTION_KEY", "x"), "*****");
  EXPECT_STREQ(cbbsa::shown_value("TYR_GROUP", "x"), "x");
}

TEST_F(XbsaSession, NamesOfCodesFunctionsAndEnumerations) {
  trace(7);
  const char* n = nullptr;
  EXPECT_STREQ(_cbbsa_find_result_string(h, &n, 10), "BSA_RC_INVALID_TOKEN");
  EXPECT_STREQ(_cbbsa_find_result_string(h, &n, 1), "unknown");
  EXPECT_STREQ(_cbbsa_find_result_string(h, &n, 0x439), "CBBSA_RC_SEQUENCE_STACK_UNDERFLOW");
  // 0x5C0 is 1472, one past the last valid id 1471. The call fails but still sets n to a printable
  // name. The message gives low bound, value and high bound, and needs level 7 to show.
  EXPECT_EQ(_cbbsa_get_function_name(h, &n, 0x5C0), CBBSA_RC_OUT_OF_RANGE);
  EXPECT_STREQ(n, "unknown function");
  EXPECT_TRUE(has_line("CBBSA_RC_OUT_OF_RANGE parameter function is out of range. Valid range 1280 < 1472 < 1471"));
  EXPECT_EQ(_cbbsa_get_function_name(h, &n, 0x501), 0);
  EXPECT_STREQ(n, "BSABeginTxn");
  EXPECT_EQ(_cbbsa_get_function_name(h, &n, 0x5BE), 0);
  EXPECT_STREQ(n, "_cbbsa_write_datablock");
  EXPECT_EQ(_cbbsa_get_function_name(h, &n, 0x585), 0);
  EXPECT_STREQ(n, "_cbbsa_identify_session");
  const message_row* row = nullptr;
  EXPECT_EQ(_cbbsa_find_message(h, &row, 19), CBBSA_RC_OUT_OF_RANGE);
  EXPECT_EQ(_cbbsa_find_message(h, &row, 0x437), 0);
  EXPECT_EQ(row->level, 7);
  CopyType ct = static_cast<CopyType>(3);
  EXPECT_EQ(_cbbsa_get_copytype_str(h, &n, &ct), 0);
  EXPECT_STREQ(n, "BSACopyType_BACKUP");
  // Unlike a bad function id, an enumeration value without a name is no error: the result is 0 and
  // the name is "unknown".
  ObjectType ot = static_cast<ObjectType>(5);
  EXPECT_EQ(_cbbsa_get_objecttype_str(h, &n, &ot), 0);
  EXPECT_STREQ(n, "unknown");
  ObjectStatus os = BSAObjectStatus_INACTIVE;
  EXPECT_EQ(_cbbsa_get_objectstatus_str(h, &n, &os), 0);
  EXPECT_STREQ(n, "BSAObjectStatus_INACTIVE");
  EXPECT_STREQ(cbbsa_vote_str(2), "BSAVote_ABORT");
  EXPECT_STREQ(cbbsa_vote_str(7), "unknown");
}

TEST_F(XbsaSession, ObjectDescriptorLines) {
  trace(5);
  initialised();
  ASSERT_EQ(BSABeginTxn(h), 0);
  ObjectDescriptor d;
  // Sets the defaults that the test leaves alone but expects in the trace, such as version 1 and
  // BSAObjectType_ANY.
  _cbbsa_init_objectdescriptor(&d);
  strcpy(d.objectName.objectSpaceName, "/space");
  strcpy(d.objectName.pathName, "/path");
  d.copyId = {1, 2};
  d.objectSize = {0, 4096};
  strcpy(d.lGName, "lg");
  d.copyType = BSACopyType_BACKUP;
  DataBlock b{10, 4, nullptr};
  // The parameters of a call that fails must be traced as well.
  EXPECT_EQ(BSACreateObject(h, &d, &b), BSA_RC_ABORT_SYSTEM_ERROR);
  for (const char* l : {"Parameter: ObjectDescriptorPtr", "version: 1",
                        "objectName.objectSpaceName: /space, objectName.pathName: /path", "createTime:  (0)",
                        "copyType: BSACopyType_BACKUP (3)", "copyId: 1 2", "restoreOrder: 0 0", "lifeCycleGroupName: lg",
                        "objectSize: 0 4096", "objectType: BSAObjectType_ANY (1)", "Parameter: DataBlockPtr",
                        "bufferLen: 10", "numBytes: 4", "bufferPtr: (nil)"})
    EXPECT_TRUE(has_line(l)) << l;
}

TEST_F(XbsaSession, TraceFileIsOwnerOnlyAndNotFollowedThroughLinks) {
  trace(1);
  struct stat st {};
  ASSERT_EQ(stat(trace_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A configured path that is a symbolic link is refused; the default in
  // the installation's applogs directory (made as needed) is used instead.
  ASSERT_EQ(_cbbsa_close_file(h, &s->options), 0);
  const std::string target = root.dir() + "/target";
  const std::string link = root.dir() + "/link";
  // The target does not exist, so an open that followed the link would create it and the access
  // check below would find it.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  free(s->options.debug_file);
  s->options.debug_file = strdup(link.c_str());
  ASSERT_EQ(_cbbsa_open_message_file(h, &s->options), 0);
  EXPECT_STREQ(s->options.debug_file, (applogs() + "/xbsa.messages").c_str());
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  // Opening twice is refused.
  EXPECT_EQ(_cbbsa_open_message_file(h, &s->options), CBBSA_RC_BAD_PARAMETER);
}

TEST_F(XbsaSession, TracePathsTriedInOrder) {
  // Nothing configured: the default path, its directories made 0755.
  ASSERT_STREQ(s->options.debug_file, (applogs() + "/xbsa.messages").c_str());
  s->options.debug_level = 9;
  ASSERT_EQ(_cbbsa_open_message_file(h, &s->options), 0);
  struct stat st {};
  ASSERT_EQ(stat(applogs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(_cbbsa_close_file(h, &s->options), 0);
  // A configured path under a directory that cannot be made, and no applogs
  // directory either: the fallback in tmpdir, after a line for each.
  const std::string blocker = root.dir() + "/blocker";
  // A regular file: no directory can be made below it, whatever the rights of the user. The
  // temporary stream closes the file at the end of the statement.
  std::ofstream(blocker) << "x";
  // With applogs moved aside and a link to a regular file in its place, the second choice fails
  // too: the name exists but is no directory.
  ASSERT_EQ(rename(applogs().c_str(), (root.dir() + "/old").c_str()), 0);
  ASSERT_EQ(symlink(blocker.c_str(), applogs().c_str()), 0);
  free(s->options.debug_file);
  s->options.debug_file = strdup((blocker + "/sub/trace.log").c_str());
  ASSERT_EQ(_cbbsa_open_message_file(h, &s->options), 0);
  EXPECT_STREQ(s->options.debug_file, (root.dir() + "/xbsa.messages").c_str());
  trace_path = s->options.debug_file;
  // No file was open while the paths were tried, so the lines about the failures were queued; this
  // writes them to the fallback file.
  _cbbsa_flush_message_list(h, &s->message_list);
  EXPECT_TRUE(mentions("could not create directory path (" + blocker + "/sub)"));
  EXPECT_TRUE(mentions("could not create directory path (" + applogs() + ")"));
  // None of the three: 3.
  ASSERT_EQ(_cbbsa_close_file(h, &s->options), 0);
  // tmpdir now names a regular file as well and the applogs link is still in place, so all three
  // choices fail.
  free(s->options.tmpdir);
  s->options.tmpdir = strdup(blocker.c_str());
  free(s->options.debug_file);
  s->options.debug_file = strdup((blocker + "/sub/trace.log").c_str());
  EXPECT_EQ(_cbbsa_open_message_file(h, &s->options), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(s->options.debug_fp, nullptr);
}

TEST_F(XbsaSession, ClosingLineNamesTheFile) {
  trace(3);
  _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG, "first");
  // The closing line goes into the file before it is closed. Afterwards debug_fp is null, the
  // state in which a new open is accepted.
  ASSERT_EQ(_cbbsa_close_file(h, &s->options), 0);
  EXPECT_EQ(s->options.debug_fp, nullptr);
  EXPECT_TRUE(has_line("closing message file: " + trace_path));
}

}  // namespace
}  // namespace cbbsa_test
