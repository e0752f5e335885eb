// Program groups and items through the Program Manager's DDE commands,
// recorded per group, and removed again.
#include <gtest/gtest.h>

#include <filesystem>

#include "installlog.h"
#include "ntshim/ui/dde.h"
#include "progman.h"
#include "regkey.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;
namespace dde = ntshim::ui::dde;

namespace {

struct GroupFixture : AppFixture {
  CsfwRegKey objects, refs;
  std::unique_ptr<CsfwInstallLog> log;
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_EQ(objects.Open("Software^Daltrix^Vantor^ol_pm^Setup", 0, HKEY_LOCAL_MACHINE), 0);
    ASSERT_EQ(refs.Open("Software^DALTRIX^Setup Framework^CurrentVersion^Setups", 0, HKEY_LOCAL_MACHINE), 0);
    log = std::make_unique<CsfwInstallLog>(&objects, &refs);
  }
  void TearDown() override {
    dde::fail_transactions(0, 0);
    AppFixture::TearDown();
  }
  std::string Store(const std::string& rel) { return Slurp(root.dir() + "/progman/" + rel); }
  bool InStore(const std::string& rel) { return std::filesystem::exists(root.dir() + "/progman/" + rel); }
};

}  // namespace

TEST_F(GroupFixture, GroupsAndItemsInTheStoreAndTheLog) {
  CsfwProgramGroups pm(log.get());
  EXPECT_EQ(pm.GetKind(), "Program Manager Groups");
  EXPECT_EQ(pm.IsKeyEntry(), 1);
  EXPECT_EQ(pm.ShowGroup("Vantor", 1), dde::kErrNoConvEstablished);  // not connected
  ASSERT_EQ(pm.Connect(), 0u);
  ASSERT_EQ(pm.ShowGroup("Vantor ol_pm", 1), 0u);
  EXPECT_EQ(pm.CurrentGroup(), "Vantor ol_pm(Common)");
  ASSERT_EQ(pm.AddItem("Command Prompt ol_pm", "/bin/sh -c 'x, y'", "/opt/vantor/icon.ico", 2,
                       "/opt/vantor", 1, 0),
            0u);
  ASSERT_EQ(pm.AddItem("Release Notes", "/usr/bin/less notes", nullptr, 0, nullptr, 0, 1), 0u);
  // Store: the group file with its items, fields separated by tabs.
  EXPECT_EQ(Store("common/vantor%20ol_pm.grp"),
            "Vantor ol_pm\n"
            "Command Prompt ol_pm\t/bin/sh -c 'x, y'\t/opt/vantor/icon.ico\t2\t/opt/vantor\t1\n"
            "Release Notes\t/usr/bin/less notes\t\t0\t\t0\n");
  // The group's description ends in its number of items.
  auto reply = pm.Request("Vantor ol_pm");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->substr(0, reply->find('\r')),
            "\"Vantor ol_pm\"," + root.dir() + "/progman/common/vantor%20ol_pm.grp,2");
  EXPECT_EQ(pm.IsGroupEmpty("Vantor ol_pm"), 0);
  EXPECT_FALSE(pm.Request("No such group"));
  EXPECT_EQ(pm.IsGroupEmpty("No such group"), 0);

  // A personal group of the same name is another entry.
  ASSERT_EQ(pm.ShowGroup("Vantor ol_pm", 0), 0u);
  EXPECT_EQ(pm.CurrentGroup(), "Vantor ol_pm(Personal)");
  EXPECT_TRUE(InStore("personal/vantor%20ol_pm.grp"));
  EXPECT_EQ(pm.IsGroupEmpty("Vantor ol_pm"), 1);  // the one shown last answers
  ASSERT_EQ(pm.ShowGroup("Vantor ol_pm", 1), 0u);
  EXPECT_EQ(pm.IsGroupEmpty("Vantor ol_pm"), 0);
  ASSERT_EQ(pm.ShowGroup("Vantor ol_pm", 0), 0u);

  // Recorded form: a sub-key per group with Object=Old and counted twice,
  // the items as values of its Icons key.
  std::vector<std::string> groups;
  std::string n;
  for (uint32_t i = 0; log->EnumSubEntry(i, n, "Program Manager Groups"); ++i) groups.push_back(n);
  EXPECT_EQ(groups, (std::vector<std::string>{"Vantor ol_pm(Common)", "Vantor ol_pm(Personal)"}));
  std::string t;
  ASSERT_EQ(log->ReadEntry("Object", t, "Program Manager Groups^Vantor ol_pm(Common)"), 1);
  EXPECT_EQ(t, "Old");
  EXPECT_EQ(log->GetRef("Vantor ol_pm(Common)", "Program Manager Groups"), 2);
  std::vector<std::string> items;
  for (uint32_t i = 0; log->EnumEntry(i, n, "Program Manager Groups^Vantor ol_pm(Common)^Icons"); ++i)
    items.push_back(n);
  EXPECT_EQ(items, (std::vector<std::string>{"Command Prompt ol_pm", "Release Notes"}));

  // Deleting: items and the group itself.
  ASSERT_EQ(pm.ShowGroup("Vantor ol_pm", 1), 0u);
  EXPECT_EQ(pm.DeleteItem("Release Notes"), 0u);
  EXPECT_EQ(pm.DeleteItem("Release Notes"), dde::kErrNotProcessed);
  EXPECT_EQ(pm.DeleteGroup("Vantor ol_pm", 0), 0u);
  EXPECT_FALSE(InStore("personal/vantor%20ol_pm.grp"));
  EXPECT_EQ(pm.DeleteGroup("Vantor ol_pm", 0), dde::kErrNotProcessed);
  // Names the commands cannot carry are refused before anything is sent.
  EXPECT_EQ(pm.AddItem("say \"hi\"", "/bin/true", nullptr, 0, nullptr, 0, 0), dde::kErrInvalidParameter);
}

TEST_F(GroupFixture, ReplaceSendsTheDeleteFirstEvenForANewItem) {
  CsfwProgramGroups pm(log.get());
  ASSERT_EQ(pm.Connect(), 0u);
  ASSERT_EQ(pm.ShowGroup("G", 0), 0u);
  // The delete of an item that does not exist fails and is ignored.
  EXPECT_EQ(pm.AddItem("Item", "/bin/true", nullptr, 0, nullptr, 0, 1), 0u);
  EXPECT_EQ(pm.AddItem("Item", "/bin/false", nullptr, 0, nullptr, 0, 1), 0u);
  EXPECT_EQ(Store("personal/g.grp"), "G\nItem\t/bin/false\t\t0\t\t0\n");
  // Without replace an item of the same name is added beside it.
  EXPECT_EQ(pm.AddItem("Item", "/bin/echo", nullptr, 0, nullptr, 0, 0), 0u);
  EXPECT_EQ(Store("personal/g.grp"), "G\nItem\t/bin/false\t\t0\t\t0\nItem\t/bin/echo\t\t0\t\t0\n");
  // A failing transaction returns its error and records nothing.
  dde::fail_transactions(dde::kErrExecAckTimeout, 1);
  EXPECT_EQ(pm.AddItem("Other", "/bin/true", nullptr, 0, nullptr, 0, 0), dde::kErrExecAckTimeout);
  std::string t;
  EXPECT_EQ(log->ReadEntry("Other", t, "Program Manager Groups^G(Personal)^Icons"), 0);
}

TEST_F(GroupFixture, RemoveAllDeletesItemsAndOnlyGroupsNobodyElseCounts) {
  // Before: another installation's group with one item of its own.
  {
    CsfwRegKey other_objects;
    ASSERT_EQ(other_objects.Open("Software^Daltrix^Vantor^ol_other^Setup", 0, HKEY_LOCAL_MACHINE), 0);
    CsfwInstallLog other(&other_objects, &refs);
    CsfwProgramGroups pm(&other);
    ASSERT_EQ(pm.Connect(), 0u);
    ASSERT_EQ(pm.ShowGroup("Shared", 1), 0u);
    ASSERT_EQ(pm.AddItem("Other tool", "/bin/true", nullptr, 0, nullptr, 0, 0), 0u);
  }
  CsfwProgramGroups pm(log.get());
  ASSERT_EQ(pm.Connect(), 0u);
  ASSERT_EQ(pm.ShowGroup("Shared", 1), 0u);
  ASSERT_EQ(pm.AddItem("Mine", "/bin/true", nullptr, 0, nullptr, 0, 0), 0u);
  ASSERT_EQ(pm.ShowGroup("Own", 0), 0u);
  ASSERT_EQ(pm.AddItem("Tool", "/bin/true", nullptr, 0, nullptr, 0, 0), 0u);
  // A group only this installation recorded still counts 2 (shown = found):
  // its items go, the group stays. With its count taken to 1 it goes when empty.
  log->DecrementRef("Own(Personal)", "Program Manager Groups");
  EXPECT_EQ(pm.RemoveAll(), 1);
  EXPECT_FALSE(InStore("personal/own.grp"));
  EXPECT_EQ(Store("common/shared.grp"), "Shared\nOther tool\t/bin/true\t\t0\t\t0\n");
  EXPECT_EQ(log->EntryKeyExists("Program Manager Groups"), 0);
  // A recorded group name of 50 characters or more ends the walk there; it
  // stays recorded, with the kind key.
  const std::string long_name(45, 'L');
  ASSERT_EQ(pm.ShowGroup(long_name, 0), 0u);
  ASSERT_EQ(pm.ShowGroup("Zed", 0), 0u);  // walked after the long one (names in order)
  EXPECT_EQ(pm.RemoveAll(), 1);
  EXPECT_EQ(log->EntryKeyExists("Program Manager Groups^" + long_name + "(Personal)"), 1);
  EXPECT_EQ(log->EntryKeyExists("Program Manager Groups^Zed(Personal)"), 1);
  // Without a log: 0.
  CsfwProgramGroups none;
  EXPECT_EQ(none.RemoveAll(), 0);
}

TEST_F(GroupFixture, KeptItemKeepsItsGroupAndFailuresAreLogged) {
  struct Keeping : CsfwProgramGroups {
    using CsfwProgramGroups::CsfwProgramGroups;
    int ShouldRemove(std::string_view n) override { return n != "Keep"; }
  } pm(log.get());
  ASSERT_EQ(pm.Connect(), 0u);
  ASSERT_EQ(pm.ShowGroup("K", 0), 0u);
  ASSERT_EQ(pm.AddItem("Keep", "/bin/true", nullptr, 0, nullptr, 0, 0), 0u);
  ASSERT_EQ(pm.AddItem("Gone", "/bin/true", nullptr, 0, nullptr, 0, 0), 0u);
  ASSERT_EQ(pm.ShowGroup("L", 0), 0u);
  ASSERT_EQ(pm.AddItem("Vanished", "/bin/true", nullptr, 0, nullptr, 0, 0), 0u);
  // The item is deleted behind set-up's back: its deletion fails and is logged.
  ASSERT_EQ(pm.DeleteItem("Vanished"), 0u);
  EXPECT_EQ(pm.RemoveAll(), 1);
  EXPECT_EQ(Store("personal/k.grp"), "K\nKeep\t/bin/true\t\t0\t\t0\n");
  EXPECT_EQ(log->EntryKeyExists("Program Manager Groups^K(Personal)"), 1);
  EXPECT_EQ(log->EntryKeyExists("Program Manager Groups^L(Personal)"), 0);
  EXPECT_NE(Log().find("The program item Vanished could not be removed.\n"), std::string::npos) << Log();
}

TEST_F(GroupFixture, MinimisedProgramManagerIsRestoredForTheWork) {
  CWnd progman, other;
  progman.CreateWindow("Program Manager - Main", nullptr, {});
  other.CreateWindow("Editor", nullptr, {});
  progman.ModifyStyle(0, WS_MINIMIZE);
  CWnd::SetActiveWindow(&other);
  {
    CsfwProgramGroups pm(log.get());
    ASSERT_EQ(pm.Connect(), 0u);
    EXPECT_EQ(progman.GetStyle() & WS_MINIMIZE, 0u);
    CWnd::SetActiveWindow(&progman);
    const int before = other.UpdateCount();
    pm.Disconnect();
    EXPECT_NE(progman.GetStyle() & WS_MINIMIZE, 0u);
    EXPECT_EQ(CWnd::GetActiveWindow(), &other);
    EXPECT_GT(other.UpdateCount(), before);
  }
  // A window that was not minimised stays as it was.
  progman.ModifyStyle(WS_MINIMIZE, 0);
  CsfwProgramGroups pm(log.get());
  ASSERT_EQ(pm.Connect(), 0u);
  pm.Disconnect();
  EXPECT_EQ(progman.GetStyle() & WS_MINIMIZE, 0u);
  // Connecting fails when the service does not answer.
  dde::fail_transactions(dde::kErrNoConvEstablished, 1);
  CsfwProgramGroups failing(log.get());
  EXPECT_EQ(failing.Connect(), dde::kErrNoConvEstablished);
}
