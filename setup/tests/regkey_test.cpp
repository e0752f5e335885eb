/*
 * Checks registry keys, the install log that records what set-up creates or finds, and removal
 * driven by that log. Opening a key through a log writes an entry under the instance's objects key
 * and a reference count under a key shared by all instances. RemoveAll walks the entries, lowers
 * the counts and deletes what nobody else counts. Created objects start at 1 and found ones at 2,
 * so a found object outlives the removal. Because the counts are shared, the last tests run
 * several set-ups at once, as processes and as threads.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "installlog.h"
#include "regkey.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;
namespace reg = ntshim::reg;

namespace {

// The objects key and the reference key of an instance, and the log over them.
struct LogFixture : AppFixture {
  // The log is given the addresses of both keys, so it is declared after them and destroyed before
  // them.
  CsfwRegKey objects, refs;
  std::unique_ptr<CsfwInstallLog> log;
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_EQ(objects.Open("Software^Daltrix^Vantor^ol_test^Setup", 0, HKEY_LOCAL_MACHINE), 0);
    ASSERT_EQ(refs.Open("Software^DALTRIX^Setup Framework^CurrentVersion^Setups", 0, HKEY_LOCAL_MACHINE), 0);
    log = std::make_unique<CsfwInstallLog>(&objects, &refs);
  }
  bool KeyExists(std::string_view path) {
    reg::Key k;
    // Asks the store directly instead of through CsfwRegKey, so the check records nothing in the
    // log. Paths here use '\' between levels and must spell a stored bar as '|'.
    return reg::open_key(reg::local_root(Root::LocalMachine), path, reg::kRead, k) == 0;
  }
  // The marker keeps a missing entry apart from one whose text is empty.
  std::string Entry(std::string_view kind, std::string_view name) {
    std::string t;
    return log->ReadEntry(name, t, kind) ? t : "<none>";
  }
};

}  // namespace

TEST_F(LogFixture, CreatingAFourLevelPathRecordsEachMissingKeyTopDown) {
  // Only the first level, Software, exists (the log's own keys live below it).
  CsfwRegKey key(log.get());
  SecurityBlob sd = "SD";
  // '^' separates levels, which leaves '\' free inside a name: "C:\Data" is one key, not two. Of
  // the four levels three are missing, so three entries follow.
  ASSERT_EQ(key.Open("Software^Acme^Tools^C:\\Data", 0, HKEY_LOCAL_MACHINE, &sd), 0);
  EXPECT_EQ(key.GetPath(), "Software^Acme^Tools^C:\\Data");
  std::vector<std::string> names;
  std::string n;
  for (uint32_t i = 0; log->EnumEntry(i, n, "Registry Keys"); ++i) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"HKEY_LOCAL_MACHINE\\Software\\Acme",
                                             "HKEY_LOCAL_MACHINE\\Software\\Acme\\Tools",
                                             "HKEY_LOCAL_MACHINE\\Software\\Acme\\Tools\\C:|Data"}));
  for (const auto& name : names) {
    EXPECT_EQ(Entry("Registry Keys", name), "New") << name;
    EXPECT_EQ(log->GetRef(name, "Registry Keys"), 1) << name;
  }
  // The name with a backslash is stored with '|' and read back with '\'.
  CsfwRegKey tools;
  ASSERT_EQ(tools.Open("Software^Acme^Tools", 2, HKEY_LOCAL_MACHINE), 0);
  ASSERT_EQ(tools.EnumSubKey(0, n), 0);
  EXPECT_EQ(n, "C:\\Data");
  int32_t longest = 0;
  EXPECT_EQ(tools.GetSubKeyCount(&longest), 1);
  // The length includes the closing NUL: "C:\Data" has 7 characters, giving 8.
  EXPECT_EQ(longest, 8);
  std::string stored;
  ASSERT_EQ(reg::get_security(key.Handle(), stored), 0);
  EXPECT_EQ(stored, "SD");
  EXPECT_EQ(key.Open("Other", 0, HKEY_LOCAL_MACHINE), 0);  // open already: nothing happens
  EXPECT_EQ(key.GetPath(), "Software^Acme^Tools^C:\\Data");
}

TEST_F(LogFixture, ValuesAndTheirTypes) {
  CsfwRegKey k;
  ASSERT_EQ(k.Open("Software^V", 0, HKEY_LOCAL_MACHINE), 0);
  ASSERT_EQ(k.SetString("Text", "abc"), 0);
  ASSERT_EQ(k.SetDword("Num", 7), 0);
  uint32_t d = 0;
  std::string s;
  // A value read as the wrong type returns 13 instead of being converted.
  EXPECT_EQ(k.GetDword("Text", d), 13);
  EXPECT_EQ(k.GetString("Num", s), 13);
  EXPECT_EQ(k.GetDword("num", d), 0);
  EXPECT_EQ(d, 7u);
  int32_t longest = 0;
  EXPECT_EQ(k.GetValueCount(&longest), 2);
  EXPECT_EQ(longest, 5);
  // Deleting a missing sub-key counts as success, whereas a missing value returns 2.
  EXPECT_EQ(k.DeleteSubKey("Missing"), 0);
  EXPECT_EQ(k.DeleteValue("Text"), 0);
  EXPECT_EQ(k.DeleteValue("Text"), 2);
  EXPECT_EQ(k.GetString(std::string(260, 'n'), s), reg::kInvalidParameter);
  CsfwRegKey closed;
  // A closed key answers -1, which keeps it apart from an open key with no sub-keys.
  EXPECT_EQ(closed.GetSubKeyCount(nullptr), -1);
  auto sub = k.OpenSubKey("Child", 0);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->GetPath(), "Software^V^Child");
  // Mode 0 creates a missing key, as for Child above; mode 1 requires it to exist.
  EXPECT_EQ(k.OpenSubKey("Nope", 1), nullptr);
}

TEST_F(LogFixture, RemoveObjectRules) {
  CsfwRegKey k;
  ASSERT_EQ(k.Open("Software^R^Leaf^Deeper", 0, HKEY_LOCAL_MACHINE), 0);
  ASSERT_EQ(k.SetString("Val", "x"), 0);
  k.Close();
  CsfwRegKey r;
  // The result is 0 even when the key is left in place, so the outcome has to be checked in the
  // store.
  EXPECT_EQ(r.RemoveAt("Software\\R\\Leaf", HKEY_LOCAL_MACHINE), 0);  // has a sub-key: stays
  EXPECT_TRUE(KeyExists("Software\\R\\Leaf"));
  // Deeper has no sub-key Val, so the last part of the path is taken as a value of Deeper. If it
  // is neither, as with Gone below, the call still returns 0.
  EXPECT_EQ(r.RemoveAt("Software\\R\\Leaf\\Deeper\\Val", HKEY_LOCAL_MACHINE), 0);  // a value
  ASSERT_EQ(k.Open("Software^R^Leaf^Deeper", 1, HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(k.GetValueCount(nullptr), 0);
  k.Close();
  EXPECT_EQ(r.RemoveAt("Software\\R\\Leaf\\Deeper\\Gone", HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(r.RemoveAt("Software\\R\\Leaf\\Deeper", HKEY_LOCAL_MACHINE), 0);
  EXPECT_FALSE(KeyExists("Software\\R\\Leaf\\Deeper"));
  EXPECT_FALSE(r.IsOpen());
}

TEST_F(LogFixture, DeleteSubKeysStopsAtAKeyWithoutAccess) {
  CsfwRegKey k;
  for (const char* p : {"Software^T^A^A1", "Software^T^B^B1", "Software^T^C"})
    ASSERT_EQ(CsfwRegKey().Open(p, 0, HKEY_LOCAL_MACHINE), 0);
  reg::Key b;
  ASSERT_EQ(reg::open_key(reg::local_root(Root::LocalMachine), "Software\\T\\B", reg::kAllAccess, b), 0);
  // The walk goes A, B, C. B refuses access, so A and its sub-key are already gone while C is
  // never reached. The handle b was opened before the denial and is used later to lift it.
  ASSERT_EQ(reg::set_denied_access(b, reg::kAllAccess), 0);
  ASSERT_EQ(k.Open("Software^T", 1, HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(k.DeleteSubKeys(), reg::kAccessDenied);
  EXPECT_FALSE(KeyExists("Software\\T\\A"));  // deleted before the refusal
  EXPECT_TRUE(KeyExists("Software\\T\\C"));
  ASSERT_EQ(reg::set_denied_access(b, 0), 0);
  // A second call picks up what the first one left, so an interrupted deletion can simply be
  // repeated.
  EXPECT_EQ(k.DeleteSubKeys(), 0);
  EXPECT_EQ(k.GetSubKeyCount(nullptr), 0);
  // A key that cannot be walked is a failure, not an empty tree.
  ASSERT_EQ(reg::delete_key(reg::local_root(Root::LocalMachine), "Software\\T"), 0);
  EXPECT_EQ(k.DeleteSubKeys(), reg::kKeyDeleted);
  k.Close();
  EXPECT_EQ(k.DeleteSubKeys(), reg::kInvalidHandle);
}

TEST_F(LogFixture, SecurityTreeSetsDaclBelowAndTheInfoOnTop) {
  for (const char* p : {"Software^S^A^A1", "Software^S^B"}) ASSERT_EQ(CsfwRegKey().Open(p, 0, HKEY_LOCAL_MACHINE), 0);
  CsfwRegKey k;
  ASSERT_EQ(k.Open("Software^S", 1, HKEY_LOCAL_MACHINE), 0);
  // Keys below the top receive the access list alone, although the owner is requested too; the top
  // key receives both parts.
  EXPECT_EQ(k.SetSecurityTree(nullptr, "D", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION), 0);
  std::string sd;
  uint32_t info = 0;
  reg::Key a1;
  ASSERT_EQ(reg::open_key(k.Handle(), "A\\A1", reg::kRead, a1), 0);
  ASSERT_EQ(reg::get_security(a1, sd, &info), 0);
  EXPECT_EQ(sd, "D");
  EXPECT_EQ(info, DACL_SECURITY_INFORMATION);
  ASSERT_EQ(reg::get_security(k.Handle(), sd, &info), 0);
  // 5 is the owner bit 1 plus the access list bit 4.
  EXPECT_EQ(info, 5u);
  auto child = k.OpenSubKey("New", 0);  // created with the tree's descriptor
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(reg::get_security(child->Handle(), sd), 0);
  EXPECT_EQ(sd, "D");
}

TEST_F(LogFixture, RemoteMachines) {
  CsfwRegKey k(log.get());
  k.SetMachine("\\\\FARAWAY");
  EXPECT_EQ(k.GetMachine(), "\\\\FARAWAY");
  // An unknown machine and a known but unreachable one give different errors. Neither leaves the
  // key open, so the same object can try again.
  EXPECT_EQ(k.Open("Software^X", 0, HKEY_LOCAL_MACHINE), reg::kBadNetPath);
  ASSERT_EQ(reg::add_machine("faraway"), 0);
  ASSERT_EQ(reg::set_machine_state("faraway", reg::MachineState::Unreachable), 0);
  EXPECT_EQ(k.Open("Software^X", 0, HKEY_LOCAL_MACHINE), reg::kServerUnavailable);
  EXPECT_FALSE(k.IsOpen());
  ASSERT_EQ(reg::set_machine_state("faraway", reg::MachineState::Reachable), 0);
  ASSERT_EQ(k.Open("Software^X", 0, HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(k.Handle().machine(), "FARAWAY");
  EXPECT_FALSE(KeyExists("Software\\X"));
  // The entry starts with the machine name. The remover below never calls SetMachine, so this name
  // is what leads it to the right registry.
  EXPECT_EQ(Entry("Registry Keys", "\\\\FARAWAY\\HKEY_LOCAL_MACHINE\\Software\\X"), "New");
  k.Close();
  CsfwRegKey remover(log.get());
  EXPECT_EQ(remover.RemoveAll(), 1);
  reg::Key root, x;
  ASSERT_EQ(reg::connect("faraway", Root::LocalMachine, root), 0);
  EXPECT_EQ(reg::open_key(root, "Software\\X", reg::kRead, x), reg::kFileNotFound);
}

TEST_F(LogFixture, CountsOfOldAndNewObjects) {
  CsfwOSObject dirs(log.get());
  // A found object is counted twice at its first recording.
  EXPECT_EQ(dirs.LogCreate("C:\\Existing", false), 1);
  EXPECT_EQ(log->GetRef("C:\\Existing", "OS Object"), 2);
  EXPECT_EQ(Entry("OS Object", "C:\\Existing"), "Old");
  // The count falls from 2 to 1, and a result above 0 means the object must not be deleted. The
  // extra count belongs to no installation, so it is never taken back.
  EXPECT_EQ(dirs.LogRemove("C:\\Existing"), 1);  // stays
  // A created one once; recording it again in the same installation adds nothing.
  dirs.LogCreate("C:\\Made", true);
  dirs.LogCreate("C:\\Made", true);
  EXPECT_EQ(log->GetRef("C:\\Made", "OS Object"), 1);
  EXPECT_EQ(dirs.LogRemove("C:\\Made"), 0);
  EXPECT_EQ(log->GetRef("C:\\Made", "OS Object"), 0);
  EXPECT_EQ(dirs.LogRemove("C:\\Made"), -1);  // no entry any more
  // Old stays Old; New written again stays New.
  dirs.LogCreate("C:\\Both", false);
  dirs.LogCreate("C:\\Both", true);
  EXPECT_EQ(Entry("OS Object", "C:\\Both"), "Old");
  dirs.LogCreate("C:\\N", true);
  dirs.LogCreate("C:\\N", false);
  EXPECT_EQ(Entry("OS Object", "C:\\N"), "New");
}

TEST_F(LogFixture, ReferenceCountRules) {
  // The result 0 covers both a missing count and one that has just run out.
  EXPECT_EQ(log->DecrementRef("X", "Files"), 0);  // missing: nothing changes
  EXPECT_EQ(log->IncrementRef("X", "Files"), 1);
  EXPECT_EQ(log->IncrementRef("X", "Files"), 2);
  EXPECT_EQ(log->DecrementRef("X", "Files"), 1);
  EXPECT_EQ(log->DecrementRef("X", "Files"), 0);
  auto files = refs.OpenSubKey("Files", 1);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->GetValueCount(nullptr), 0);  // a count of 1 removes the value
  ASSERT_EQ(files->SetString("Y", "junk"), 0);
  // Text in place of a number is overwritten by the new count instead of blocking it.
  EXPECT_EQ(log->IncrementRef("Y", "Files"), 1);  // not a count: read as 0
  ASSERT_EQ(files->SetDword("Big", 70000), 0);
  // Counts are capped, not cut to 16 bits: 70000 would otherwise come back as 4464.
  EXPECT_EQ(log->GetRef("Big", "Files"), 65535);
  CsfwRegKey closed;
  // A log over closed keys does nothing and answers 0, so callers needn't test for it first.
  CsfwInstallLog none(&closed, &closed);
  EXPECT_EQ(none.IncrementRef("X", "Files"), 0);
  EXPECT_EQ(none.WriteEntry("v", "t", 2), 0);
  EXPECT_EQ(none.CountEntries(nullptr), 0);
}

TEST_F(LogFixture, EntriesAndEntryKeys) {
  // The third argument chooses what happens to an existing entry: 0 keeps it and returns 0, 2
  // overwrites it. A null text is stored as empty.
  EXPECT_EQ(log->WriteEntry("v", "one", 0, "Kind^Sub"), 1);
  EXPECT_EQ(log->WriteEntry("v", "two", 0, "Kind^Sub"), 0);  // kept
  EXPECT_EQ(log->WriteEntry("v", nullptr, 2, "Kind^Sub"), 1);
  std::string t;
  EXPECT_EQ(log->ReadEntry("v", t, "Kind^Sub"), 1);
  EXPECT_EQ(t, "");
  EXPECT_EQ(log->EntryKeyExists("Kind^Sub"), 1);
  EXPECT_EQ(log->EntryKeyExists("Kind^None"), 0);
  int32_t longest = 0;
  EXPECT_EQ(log->CountEntries(&longest, "Kind^Sub"), 1);
  EXPECT_EQ(longest, 2);
  EXPECT_EQ(log->CountEntries(&longest, "Kind^None"), 0);
  EXPECT_EQ(log->DeleteEntryKey("Kind^None", 1), 0);  // must exist with sub-keys
  EXPECT_EQ(log->DeleteEntryKey("Kind^None", 0), 1);  // counts as deleted
  // Kind still holds the key Sub, hence the form that takes sub-keys along.
  EXPECT_EQ(log->DeleteEntryKey("Kind", 1), 1);
  EXPECT_EQ(log->EntryKeyExists("Kind"), 0);
}

namespace {
// A key-entry kind, as program groups are recorded.
struct Groups : CsfwOSObject {
  // With key_entry_ set, each object gets a key of its own, holding its Object value and sub-keys
  // such as Icons, instead of a single value. kind_ names the key that holds them and the one for
  // their counts.
  explicit Groups(CsfwInstallLog* l) : CsfwOSObject(l) {
    kind_ = "Program Manager Groups";
    key_entry_ = 1;
  }
};
}  // namespace

TEST_F(LogFixture, KeyEntryKindsStoreBackslashesAsBars) {
  Groups g(log.get());
  EXPECT_EQ(g.LogCreate("Vantor\\Tools(Common)", false), 1);
  EXPECT_EQ(g.LogSubEntry("Vantor\\Tools(Common)", "Icons", "Setup", ""), 1);
  std::string n, t;
  ASSERT_EQ(log->EnumSubEntry(0, n, "Program Manager Groups"), 1);
  EXPECT_EQ(n, "Vantor\\Tools(Common)");
  ASSERT_EQ(log->ReadEntry("Object", t, "Program Manager Groups^Vantor\\Tools(Common)"), 1);
  EXPECT_EQ(t, "Old");
  // In the store the backslash is a bar; otherwise the group would split into two levels. Reading
  // through the log, as above, turns it back.
  EXPECT_TRUE(KeyExists("Software\\Daltrix\\Vantor\\ol_test\\Setup\\Program Manager Groups\\Vantor|Tools(Common)\\Icons"));
  EXPECT_EQ(log->GetRef("Vantor\\Tools(Common)", "Program Manager Groups"), 2);
  // The count left is 1, so the group itself stays, but this installation's entry goes all the
  // same.
  EXPECT_EQ(g.LogRemove("Vantor\\Tools(Common)"), 1);
  EXPECT_EQ(log->EnumSubEntry(0, n, "Program Manager Groups"), 0);
  CsfwOSObject values(log.get());
  // An object recorded as a value has no key to put a sub-entry in.
  EXPECT_EQ(values.LogSubEntry("x", nullptr, "v", "t"), 0);  // value-entry kind
}

TEST_F(LogFixture, RemoveAllKeepsWhatShouldRemoveRefusesAndReportsFailures) {
  struct Picky : CsfwRegKey {
    using CsfwRegKey::CsfwRegKey;
    // Refuses names containing "Keep", which lets one walk meet both a kept key and one that can't
    // be deleted.
    int ShouldRemove(std::string_view n) override { return n.find("Keep") == std::string_view::npos; }
  };
  Picky k(log.get());
  ASSERT_EQ(k.Open("Software^P^Keep", 0, HKEY_LOCAL_MACHINE), 0);
  // Open does nothing on a key that is already open, so without this the next path would be
  // neither created nor recorded.
  k.Close();
  ASSERT_EQ(k.Open("Software^P^Locked", 0, HKEY_LOCAL_MACHINE), 0);
  // Denies deletion alone, so the key can still be opened and found during the walk.
  ASSERT_EQ(reg::set_denied_access(k.Handle(), reg::kDelete), 0);
  k.Close();
  EXPECT_EQ(k.RemoveAll(), 0);  // Locked could not be deleted
  EXPECT_TRUE(KeyExists("Software\\P\\Keep"));
  EXPECT_TRUE(KeyExists("Software\\P\\Locked"));
  EXPECT_EQ(Entry("Registry Keys", "HKEY_LOCAL_MACHINE\\Software\\P\\Keep"), "New");
  // A failed deletion drops the entry while the key remains, so the log line is the remaining
  // trace of it. A refused key keeps its entry and can be removed by a later run.
  EXPECT_EQ(Entry("Registry Keys", "HKEY_LOCAL_MACHINE\\Software\\P\\Locked"), "<none>");
  EXPECT_NE(Log().find("The registry key HKEY_LOCAL_MACHINE\\Software\\P\\Locked could not be removed.\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(log->EntryKeyExists("Registry Keys"), 1);  // something was kept
}

TEST_F(LogFixture, CountsOfConcurrentSetupProgramsAddUp) {
  // 4 processes with 25 rounds each must give 100. If two of them read the same count before
  // either wrote, the total would fall short.
  constexpr int kProcs = 4, kRounds = 25;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens keys and a log of its own, as a separate set-up program would, instead of
      // using the inherited ones.
      CsfwRegKey o, r;
      if (o.Open("Software^Daltrix^Vantor^ol_test^Setup", 1, HKEY_LOCAL_MACHINE) ||
          r.Open("Software^DALTRIX^Setup Framework^CurrentVersion^Setups", 1, HKEY_LOCAL_MACHINE))
        _exit(2);
      CsfwInstallLog l(&o, &r);
      for (int i = 0; i < kRounds; ++i)
        if (l.IncrementRef("C:\\shared", "Directories") == 0) _exit(1);
      // _exit skips the test framework and the fixture's teardown, which belong to the parent.
      // Status 2 means the keys didn't open, 1 that a count failed.
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(log->GetRef("C:\\shared", "Directories"), kProcs * kRounds);
}

TEST_F(LogFixture, KeyRecordedByAnotherSetupWhileItIsRemovedStays) {
  // The other set-up program (another instance's log over the same counts)
  // opens the key for its own installation just when this one, having
  // taken the key's count to 0, is about to delete it.
  CsfwRegKey other_objects;
  ASSERT_EQ(other_objects.Open("Software^Daltrix^Vantor^ol_other^Setup", 0, HKEY_LOCAL_MACHINE), 0);
  CsfwInstallLog other(&other_objects, &refs);
  {
    // The inner block closes the key again, leaving its entry and a count of 1 for the remover to
    // find.
    CsfwRegKey k(log.get());
    ASSERT_EQ(k.Open("Shared Key", 0, HKEY_LOCAL_MACHINE), 0);
  }
  struct Racing : CsfwRegKey {
    using CsfwRegKey::CsfwRegKey;
    std::function<void()> before_delete;
    int32_t RemoveObject(std::string_view path) override {
      // The hook is emptied before it runs, so it fires at the first deletion and not at later
      // ones.
      if (auto f = std::exchange(before_delete, nullptr)) f();
      return CsfwRegKey::RemoveObject(path);
    }
  };
  std::promise<int32_t> opened;
  auto result = opened.get_future();
  std::thread other_setup;
  Racing remover(log.get());
  remover.before_delete = [&] {
    other_setup = std::thread([&] {
      CsfwRegKey k(&other);
      opened.set_value(k.Open("Shared Key", 0, HKEY_LOCAL_MACHINE));
    });
    // Gives the other program the chance to run into the removal; it must
    // wait for the removal to finish (then this wait just runs out).
    result.wait_for(std::chrono::milliseconds(300));
  };
  EXPECT_EQ(remover.RemoveAll(), 1);
  // The thread uses this test's locals by reference and must end before they do; a thread object
  // destroyed unjoined would also end the program.
  other_setup.join();
  EXPECT_EQ(result.get(), 0);
  const std::string name = "HKEY_LOCAL_MACHINE\\Shared Key";
  EXPECT_TRUE(KeyExists("Shared Key"));  // the other installation's key is there
  std::string t;
  ASSERT_EQ(other.ReadEntry(name, t, "Registry Keys"), 1);
  // "New" with a count of 1 shows that the other set-up came after the deletion and made the key
  // afresh. Had it found the old key, the entry would be "Old" and the count higher.
  EXPECT_EQ(t, "New");
  EXPECT_EQ(other.GetRef(name, "Registry Keys"), 1);
  EXPECT_EQ(Entry("Registry Keys", name), "<none>");
}
