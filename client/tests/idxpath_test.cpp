// Index directories over a hand-written resource file (names, aliases, a
// case-blind cache, the path map with a colon path, the changed-path
// warning), client names, the server directives and critical errors.
#include <cbx/fxclnt.h>
#include <cbx/idxpath.h>
#include <cbx/paths.h>
#include <cbx/rmclnt.h>
#include <hostbase/killevent.h>
#include <qev/resdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cbx_test_util.h"

namespace {

// Each test gets its own resource file and database, installed as the one that the path functions
// search. That setting is global to the process, so TearDown must take it back.
class IndexPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("idxpath." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // find_cbxdir can return null, and building a std::string from null is undefined.
    std::string inst = find_cbxdir() ? find_cbxdir() : "/nowhere";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is opened below. The second alpha and the missing path of beta are there on
    // purpose.
    std::ofstream(dir + "/server.res")
        << "type: CBX client;\nname: alpha;\naliases: al;\nindex path: /idx/alpha;\n\n"
           "type: CBX client;\nname: beta;\n\n"
           "type: CBX client;\nname: alpha;\nindex path: /idx/second;\n\n"
           "type: CBX client;\nname: inside;\nindex path: "
        << inst
        << "/index/inside;\n\n"
           "type: CBX client;\nname: quoted;\nindex path: \"/idx/say \\\"hi\\\"\";\n\n"
           "type: CBX client;\nname: both;\nindex path: \"/idx/it's \\\"x\\\"\";\n";
    auto* fd = static_cast<resdb_filedesc*>(calloc(1, sizeof(resdb_filedesc)));
    snprintf(fd->name, sizeof fd->name, "%s/server.res", dir.c_str());
    // If this fails, the test body is skipped but TearDown still runs, which is why it checks db
    // for null.
    ASSERT_EQ(resdb_file(fd, RESDB_RDONLY, 0600, &db), nullptr);
    vallist_free(fd->types);
    free(fd);
    set_indexpath_db(db);
  }
  void TearDown() override {
    // Unhooked before closing, so that the path functions don't keep a pointer to a closed
    // database.
    set_indexpath_db(nullptr);
    if (db) RESDB_CLOSE(db);
    unsetenv("CBX_INDEX_PATH_MAP");
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  resdb* db = nullptr;
};

TEST_F(IndexPaths, NamesAliasesDefaultsAndTheCache) {
  char buf[CBX_INDEX_PATH_MAX];
  // Two records are named alpha, and the first one in the file wins over /idx/second.
  EXPECT_STREQ(get_index_path("alpha", buf), "/idx/alpha");
  EXPECT_STREQ(get_index_path("al", buf), "/idx/alpha");
  char dflt[CBX_INDEX_PATH_MAX];
  char beta[] = "beta";
  EXPECT_STREQ(get_index_path("beta", buf), get_dflt_index_path(beta, dflt));
  EXPECT_EQ(get_index_path("nobody", buf), nullptr);
  // The cache answers another case of the same name without the database.
  EXPECT_STREQ(get_index_path("alpha", buf), "/idx/alpha");
  resdb* keep = db;
  // This test closes the database itself further down. With the member null, TearDown doesn't
  // close it a second time.
  db = nullptr;
  set_indexpath_db(keep);  // clears the cache
  EXPECT_STREQ(get_index_path("ALPHA", buf), "/idx/alpha");
  RESDB_CLOSE(keep);
  // The database is closed by now, so only the entry cached by the ALPHA lookup can answer.
  EXPECT_STREQ(get_index_path("Alpha", buf), "/idx/alpha");
  set_indexpath_db(nullptr);
}

TEST_F(IndexPaths, DirectoryToClient) {
  char buf[CBX_INDEX_PATH_MAX];
  // Only the first colon parts the name from the path, so the path /idx/a:b keeps its own.
  setenv("CBX_INDEX_PATH_MAP", "mapped:/idx/a:b", 1);
  EXPECT_STREQ(index_path_to_host("/idx/a:b", buf), "mapped");
  // getenv returns the live environment string, so a parser that cut it in place would spoil later
  // lookups.
  EXPECT_STREQ(getenv("CBX_INDEX_PATH_MAP"), "mapped:/idx/a:b");
  unsetenv("CBX_INDEX_PATH_MAP");
  testing::internal::CaptureStderr();
  // No record has this directory, so the last path component, alpha, is taken as the client name.
  EXPECT_STREQ(index_path_to_host("/old/alpha", buf), "alpha");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: index path for client alpha has changed from /old/alpha to /idx/alpha"),
            std::string::npos)
      << err;
  testing::internal::CaptureStderr();
  EXPECT_STREQ(index_path_to_host("/idx/alpha", buf), "alpha");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(index_path_to_host("noslash", buf), nullptr);
  EXPECT_EQ(index_path_to_host("/idx/nobody", buf), nullptr);
}

TEST_F(IndexPaths, DistinctClientNames) {
  char** names = nullptr;
  // The file has six records, but alpha occurs twice, which leaves five names. The array ends with
  // a null entry, and the caller frees the names and the array.
  ASSERT_EQ(enum_hosts(&names), 5);
  EXPECT_STREQ(names[0], "alpha");
  EXPECT_STREQ(names[1], "beta");
  EXPECT_STREQ(names[2], "inside");
  EXPECT_EQ(names[5], nullptr);
  for (int i = 0; names[i]; ++i) free(names[i]);
  free(names);
}

// Print callback in the style of fprintf that appends to the std::string behind arg. The text of
// one call has to fit in 4095 characters.
int collect(void* arg, const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  *static_cast<std::string*>(arg) += buf;
  return n;
}

TEST_F(IndexPaths, ServerDirectivesQuoteOrSkip) {
  std::string out;
  testing::internal::CaptureStderr();
  gen_server_directives(collect, &out);
  std::string err = testing::internal::GetCapturedStderr();
  std::string inst = find_cbxdir() ? find_cbxdir() : "/nowhere";
  // The installation directory comes first and covers /index/inside below it, so that path gets no
  // entry of its own. The second path of alpha is not listed either.
  std::string want = "<< \"" + inst + "\" >>\n\tallow\n<< \"/idx/alpha\" >>\n\tallow\n";
  char dflt[CBX_INDEX_PATH_MAX];
  char beta[] = "beta";
  std::string bp = get_dflt_index_path(beta, dflt);
  // rfind from position 0 is a prefix test. The added slash keeps a sibling such as /cbx2 from
  // counting as part of /cbx.
  if (bp.rfind(inst + "/", 0) != 0) want += "<< \"" + bp + "\" >>\n\tallow\n";
  // A path with double quotes is put in single quotes. One with both kinds can't be quoted either
  // way, so it is left out and reported on stderr.
  want += "<< '/idx/say \"hi\"' >>\n\tallow\n";
  EXPECT_EQ(out, want);
  EXPECT_NE(err.find("/idx/it's \"x\""), std::string::npos) << err;
}

TEST(CriticalWriteError, PassesHarmlessStatusesAndAbortsOnOthers) {
  EXPECT_EQ(critical_write_error("x", 0), 0);
  EXPECT_EQ(critical_write_error("x", 4), 4);
  // The expected abort ends the whole process, so it has to happen in a child.
  pid_t pid = fork();
  if (pid == 0) {
    hb_set_delay_func([](uint32_t) -> uint32_t { return 0; });
    cbxrm_control(0);
    critical_write_error("disk broke", 2);
    // Reached only if the call returns. The child then exits normally and the signal check in the
    // parent fails.
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st;
}

}  // namespace
