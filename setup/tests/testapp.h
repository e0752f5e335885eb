// Shared fixture pieces: an application over the shipped English resource
// file, a private shim root and temporary folder, and a clock that only
// moves when asked.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ntshim/testroot.h"
#include "ntshim/ui/backend.h"
#include "sfwapp.h"

namespace dbsetup::test {

// No test writes the machine's services file: a test that does not name
// its own scratch copy writes nowhere.
inline const bool kScratchServices = [] {
  setenv("DBSETUP_SERVICES_FILE", "/nonexistent/dbsetup-test/services", 0);
  return true;
}();

inline std::string MsgDir() { return DBSETUP_MSG_DIR; }
inline std::string EnglishResourceFile() { return MsgDir() + "/en_us/04e4/instncrc.dat"; }

inline std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

class FakeClock : public ntshim::ui::Clock {
 public:
  uint32_t now = 1000;
  std::vector<uint32_t> sleeps;
  uint32_t tick_ms() override { return now; }
  void sleep_ms(uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
};

class TestApp : public CsfwApp {
 public:
  TestApp() : CsfwApp("Test Setup", "1.0", "Daltrix", "Vantor", 0) {}
  bool GetPages(std::vector<std::unique_ptr<CWizardPage>>& pages) override {
    for (int i = 0; i < pages_to_add; ++i) pages.push_back(std::make_unique<CWizardPage>(8));
    return pages_ok;
  }
  void SetSilent(bool s) { silent_ = s; }
  size_t PageCount() const { return pages_.size(); }
  int pages_to_add = 0;
  bool pages_ok = true;
};

// A temporary folder, a private shim root, the silent backend and the fake
// clock installed, and an application that logs into the folder.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dbsetup-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ntshim::ui::set_backend(&backend);
    ntshim::ui::set_clock(&clock);
    app = std::make_unique<TestApp>();
    auto lib = std::make_unique<ResourceFile>();
    ASSERT_TRUE(lib->Load(EnglishResourceFile()));
    app->SetResourceLibrary(std::move(lib));
    app->m_wording = 1;
    app->m_logging = 1;
    app->m_logPath = dir + "/setup.log";
  }
  void TearDown() override {
    app.reset();
    ntshim::ui::set_backend(nullptr);
    ntshim::ui::set_clock(nullptr);
    ntshim::ui::set_template_source(nullptr);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string Log() const { return Slurp(dir + "/setup.log"); }

  ntshim::TempRoot root;
  std::string dir;
  ntshim::ui::SilentBackend backend;
  FakeClock clock;
  std::unique_ptr<TestApp> app;
};

}  // namespace dbsetup::test
