// DALTRIXASFDBG, read at global initialisation: the categories, options
// and dump file of each case, the header in the file, the messages on
// standard error, and the refusal of a malformed value (-25568); the dump
// file is made owner-only and never through a symbolic link.
#include <gtest/gtest.h>
#include <ntest/sqlrt_asf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ntshim/testroot.h"
#include "sqlrt/asf.h"
#include "sqlrt/envtab.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Standard error into a file while it lives.
struct CaptureStderr {
  std::string path;
  int saved = -1;
  explicit CaptureStderr(const std::string& p) : path(p) {
    std::fflush(stderr);
    saved = dup(2);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  std::string done() {
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    saved = -1;
    return read_file(path);
  }
  ~CaptureStderr() {
    if (saved >= 0) done();
  }
};

TEST(AsfDebug, SettingsOfTheVariable) {
  ntshim::TempRoot root;
  std::string dir = root.dir();
  fs::create_symlink(dir + "/elsewhere", dir + "/link.out");
  struct Case {
    const char* value;  // null: unset
    int32_t rc;         // of the global initialisation
    int32_t cat, opt;
    const char* file;   // a dump file with the header, under the root
    const char* err;    // on standard error
  } cases[] = {
      {nullptr, 0, 0, 0, nullptr, ""},
      {"AElt:trace.out", 0, 0x17, 0x06, "trace.out", ""},
      {"CS", 0, 0x12, 0, nullptr, ""},
      {"C:", 0, 0x02, 0, nullptr, ""},
      {"X", -25568, 0, 0, nullptr, "Error: invalid option or category - X \n"},
      {"Ct!", -25568, 0, 0, nullptr, "Error: invalid option or category - ! \n"},
      {":/nonexistent/dir/f", -25568, 0, 0, nullptr, "Error: can't open file - /nonexistent/dir/f\n"},
      {"E:link.out", -25568, 0, 0, nullptr, "Error: can't open file - link.out\n"},  // a symbolic link
  };
  std::string cwd = fs::current_path();
  fs::current_path(dir);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value ? k.value : "(unset)");
    if (k.value) setenv("DALTRIXASFDBG", k.value, 1);
    else unsetenv("DALTRIXASFDBG");
    env_table_reset();
    CaptureStderr cap(dir + "/stderr.txt");
    int32_t code = 0;
    int32_t rc = ntest::asf_open_every_driver(&code);
    std::string err = cap.done();
    EXPECT_EQ(rc == 0 ? 0 : code, k.rc);
    EXPECT_EQ(err, k.err);
    if (rc == 0) {
      asf_global_t* g = asf_global();
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->dbgcat, k.cat);
      EXPECT_EQ(g->dbgopt, k.opt);
      EXPECT_EQ(g->dbgout == stderr, k.file == nullptr);
      EXPECT_EQ(ntest::asf_close(&code), 0) << code;
    }
    if (k.file) {
      std::string text = read_file(dir + "/" + k.file);
      EXPECT_EQ(text.rfind("ASF Debug Dump  version 6.0\nDump created on: ", 0), 0u) << text;
      EXPECT_NE(text.find("\nDALTRIXASFDBG = " + std::string(k.value) + "\n\n"), std::string::npos) << text;
      struct stat st{};
      ASSERT_EQ(stat((dir + "/" + k.file).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
  fs::current_path(cwd);
  unsetenv("DALTRIXASFDBG");
  env_table_reset();
}

}  // namespace
