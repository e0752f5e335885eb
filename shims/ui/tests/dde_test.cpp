/*
 * These tests drive the Program Manager DDE emulation through its client calls: bracketed command
 * strings go in through execute, and the results are checked in the group files under a temporary
 * root and in the text request returns. The fixture opens one instance and one conversation for
 * each test and closes them in the opposite order. Commands in one conversation build on each
 * other, so the order of the table rows matters.
 */
#include "ntshim/ui/dde.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ntshim/testroot.h"

namespace dde = ntshim::ui::dde;

namespace {

struct Progman : ::testing::Test {
  ntshim::TempRoot root;
  dde::Instance inst = 0;
  dde::Conversation conv = 0;
  void SetUp() override {
    ASSERT_EQ(dde::initialize(inst), 0u);
    ASSERT_EQ(dde::connect(inst, "progman", "PROGMAN", conv), 0u);
  }
  void TearDown() override {
    dde::disconnect(conv);
    dde::uninitialize(inst);
  }
  std::string Group(const std::string& rel) {
    std::ifstream f(root.dir() + "/progman/" + rel);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST_F(Progman, CommandGrammar) {
  const struct {
    const char* commands;
    uint32_t result;
  } cases[] = {
      {"[CreateGroup(Tools)]", 0},
      {"  [ShowGroup(Tools, 1)] [AddItem(/bin/a, A)]\r\n[AddItem(/bin/b,B,,,,,/tmp,,1)]", 0},
      {"[AddItem(\"/bin/x, (y)\", \"Quoted, Name\")]", 0},
      {"[Reload][ExitProgman]", 0},
      {"[AddItem(/bin/c, C)", dde::kErrNotProcessed},    // no closing bracket
      {"AddItem(/bin/c, C)", dde::kErrNotProcessed},     // no opening bracket
      {"[AddItem(/bin/c, C]", dde::kErrNotProcessed},    // no closing parenthesis
      {"[Unknown(x)]", dde::kErrNotProcessed},
      {"[DeleteItem(nothing)]", dde::kErrNotProcessed},
      {"[ShowGroup(bad\tname, 1)]", dde::kErrNotProcessed},
      {"", dde::kErrNotProcessed},
  };
  // The third row names no group, so its item lands in Tools, the group shown by the second row.
  for (const auto& c : cases) EXPECT_EQ(dde::execute(conv, c.commands, 10000), c.result) << c.commands;
  // Every item line has six tab-separated fields, empty ones included. For B the seventh AddItem
  // argument, /tmp, becomes the fifth field and the ninth, 1, the sixth. None of the refused
  // /bin/c rows may leave a line here.
  EXPECT_EQ(Group("personal/tools.grp"),
            "Tools\nA\t/bin/a\t\t\t\t\nB\t/bin/b\t\t\t/tmp\t1\nQuoted, Name\t/bin/x, (y)\t\t\t\t\n");
  std::string reply;
  ASSERT_EQ(dde::request(conv, "TOOLS", reply, 10000), 0u);
  // The header ends with the item count, 3, and TOOLS finds Tools whatever the case.
  EXPECT_EQ(reply, "\"Tools\"," + root.dir() + "/progman/personal/tools.grp,3\r\n"
                   "\"A\",\"/bin/a\",,,0,0,0,0,0\r\n"
                   "\"B\",\"/bin/b\",/tmp,,0,0,0,0,1\r\n"
                   "\"Quoted, Name\",\"/bin/x, (y)\",,,0,0,0,0,0\r\n");
  ASSERT_EQ(dde::request(conv, "Groups", reply, 10000), 0u);
  EXPECT_EQ(reply, "Tools\r\n");
  // Other services and topics do not answer; closed conversations take nothing.
  dde::Conversation other = 0;
  EXPECT_EQ(dde::connect(inst, "PROGMAN", "Other", other), dde::kErrNoConvEstablished);
  EXPECT_EQ(dde::connect(0, "PROGMAN", "PROGMAN", other), dde::kErrDllNotInitialized);
  EXPECT_EQ(dde::execute(12345, "[Reload]", 10000), dde::kErrInvalidParameter);
}

TEST_F(Progman, DamagedGroupFilesAreRefused) {
  ASSERT_EQ(dde::execute(conv, "[ShowGroup(G, 1, 1)]", 10000), 0u);
  // The item line has two fields where a written one has six, so both reading the group and adding
  // to it must fail.
  std::ofstream(root.dir() + "/progman/common/g.grp") << "G\nonly\ttwo\n";
  std::string reply;
  EXPECT_EQ(dde::request(conv, "G", reply, 10000), dde::kErrNotProcessed);
  EXPECT_EQ(dde::execute(conv, "[AddItem(/bin/a, A)]", 10000), dde::kErrNotProcessed);
}
