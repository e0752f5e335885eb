// Folders and files as install objects: created with their protection,
// recorded, and removed again through their classes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <filesystem>

#include "fsobjects.h"
#include "installlog.h"
#include "regkey.h"
#include "secdesc.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;

namespace {

struct FsFixture : AppFixture {
  CsfwRegKey objects, refs;
  std::unique_ptr<CsfwInstallLog> log;
  std::string base;
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_EQ(objects.Open("Software^Daltrix^Vantor^ol_fs^Setup", 0, HKEY_LOCAL_MACHINE), 0);
    ASSERT_EQ(refs.Open("Software^DALTRIX^Setup Framework^CurrentVersion^Setups", 0, HKEY_LOCAL_MACHINE), 0);
    log = std::make_unique<CsfwInstallLog>(&objects, &refs);
    base = dir + "/A";
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    SetProgramFileForRemoval(dir + "/elsewhere/bin/dbsetup");
  }
  void TearDown() override {
    SetProgramFileForRemoval("");
    AppFixture::TearDown();
  }
  std::vector<std::string> Entries(const char* kind) {
    std::vector<std::string> out;
    std::string n;
    for (uint32_t i = 0; log->EnumEntry(i, n, kind); ++i) {
      std::string t;
      log->ReadEntry(n, t, kind);
      out.push_back(n + "=" + t + "/" + std::to_string(log->GetRef(n, kind)));
    }
    return out;
  }
  static bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
};

// Removal that fails with chosen errors first, and retry answers from a list.
template <class Base>
struct Scripted : Base {
  using Base::Base;
  std::map<std::string, std::deque<int32_t>> failures;  // by name, in call order
  std::deque<int> answers;
  std::vector<std::string> asked;
  int32_t RemoveObject(std::string_view name) override {
    auto& f = failures[std::string(name)];
    if (!f.empty()) {
      int32_t e = f.front();
      f.pop_front();
      return e;
    }
    return Base::RemoveObject(name);
  }
  int AskRetry(std::string_view path) override {
    asked.emplace_back(path);
    int a = answers.empty() ? 3 : answers.front();
    if (!answers.empty()) answers.pop_front();
    return a;
  }
};

}  // namespace

TEST_F(FsFixture, FoldersAreCreatedWithTheirParentsAndRemovedDeepestFirst) {
  CsfwDirectories dirs(log.get());
  EXPECT_EQ(dirs.GetKind(), "Directories");
  EXPECT_EQ(dirs.policy, 2);
  ASSERT_EQ(dirs.Create(base + "/B/C"), 0);
  EXPECT_TRUE(Exists(base + "/B/C"));
  // A existed and is not recorded; B and C are new.
  EXPECT_EQ(Entries("Directories"),
            (std::vector<std::string>{base + "/B=New/1", base + "/B/C=New/1"}));
  // An existing folder with policy 2 is recorded as found, counted twice.
  ASSERT_EQ(dirs.Create(base), 0);
  EXPECT_EQ(Entries("Directories")[2], base + "=Old/2");
  EXPECT_EQ(dirs.RemoveAll(), 1);
  EXPECT_FALSE(Exists(base + "/B"));
  EXPECT_TRUE(Exists(base));  // still counted by the installation that found it
  EXPECT_EQ(log->GetRef(base, "Directories"), 1);
  EXPECT_EQ(log->EntryKeyExists("Directories"), 0);
}

TEST_F(FsFixture, OwnFolderStaysAndFailuresAreLogged) {
  SetProgramFileForRemoval(base + "/bin/dbsetup");
  CsfwDirectories dirs(log.get());
  ASSERT_EQ(dirs.Create(base + "/bin"), 0);
  ASSERT_EQ(dirs.Create(base + "/binaries"), 0);  // shares a prefix, is not an ancestor
  ASSERT_EQ(dirs.Create(base + "/full"), 0);
  WriteFile(base + "/full/data", "x");
  EXPECT_EQ(dirs.RemoveAll(), 0);
  EXPECT_TRUE(Exists(base + "/bin"));
  EXPECT_FALSE(Exists(base + "/binaries"));
  EXPECT_TRUE(Exists(base + "/full"));
  EXPECT_NE(Log().find("The directory " + base + "/full could not be removed.\n"), std::string::npos) << Log();
  EXPECT_EQ(log->EntryKeyExists("Directories"), 0);  // the entries left the log
}

TEST_F(FsFixture, FolderInUseAsksForRetry) {
  Scripted<CsfwDirectories> dirs(log.get());
  ASSERT_EQ(dirs.Create(base + "/x"), 0);
  ASSERT_EQ(dirs.Create(base + "/y"), 0);
  ASSERT_EQ(dirs.Create(base + "/z"), 0);
  // Names of one length go in their recorded order. x: busy, retried
  // twice, then skipped for good (3); y is busy too and is not asked about;
  // z goes.
  dirs.failures[base + "/x"] = {32, 32, 32};
  dirs.failures[base + "/y"] = {32};
  dirs.answers = {2, 2, 3};
  EXPECT_EQ(dirs.RemoveAll(), 0);
  EXPECT_EQ(dirs.asked, (std::vector<std::string>{base + "/x", base + "/x", base + "/x"}));
  EXPECT_FALSE(Exists(base + "/z"));
  EXPECT_TRUE(Exists(base + "/y"));
  EXPECT_TRUE(Exists(base + "/x"));
  EXPECT_NE(Log().find("The directory " + base + "/x could not be removed.\n"), std::string::npos);
  EXPECT_NE(Log().find("The directory " + base + "/y could not be removed.\n"), std::string::npos);
}

TEST_F(FsFixture, FilesWithDescriptorsParentsAndRetries) {
  CsfwSecurityDescriptor sd;
  sd.Init();
  sd.AddAccount("Administrators", GENERIC_ALL, 0, 3);
  const SecurityBlob blob = *sd.GetDescriptor();
  Scripted<CsfwFiles> files(log.get());
  EXPECT_EQ(files.GetKind(), "Files");
  ASSERT_EQ(files.Create(base + "/etc/onconfig", GENERIC_READ | GENERIC_WRITE, CREATE_NEW, &blob), 0);
  struct stat st;
  ASSERT_EQ(stat((base + "/etc/onconfig").c_str(), &st), 0);
  // Administrators (the group of gid 0 here) rwx, nobody else; the owner
  // keeps rw, and x since an entry grants it.
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  ASSERT_EQ(stat((base + "/etc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  // The parent is recorded under Directories.
  EXPECT_EQ(Entries("Directories"), (std::vector<std::string>{base + "/etc=New/1"}));
  EXPECT_EQ(Entries("Files"), (std::vector<std::string>{base + "/etc/onconfig=New/1"}));
  // Policy 0 replaces an existing file (so it must be creatable again);
  // policy 2 finds it and records it as old.
  files.policy = 0;
  EXPECT_EQ(files.Create(base + "/etc/onconfig", GENERIC_WRITE, OPEN_EXISTING), 2);
  EXPECT_FALSE(Exists(base + "/etc/onconfig"));
  ASSERT_EQ(files.Create(base + "/etc/onconfig", GENERIC_WRITE, CREATE_NEW, &blob), 0);
  EXPECT_EQ(files.Create(base + "/etc/missing", GENERIC_READ, OPEN_EXISTING), 2);
  EXPECT_EQ(files.Create(base + "/etc/bad", GENERIC_READ, 9), 87);
  files.policy = 2;
  ASSERT_EQ(files.Create(base + "/etc/a", GENERIC_WRITE, CREATE_ALWAYS), 0);
  ASSERT_EQ(files.Create(base + "/etc/b", GENERIC_WRITE, CREATE_ALWAYS), 0);
  ASSERT_EQ(files.SetSecurity(base + "/etc/a", DACL_SECURITY_INFORMATION, blob), 0);

  // onconfig: access denied, retried, removed. a: busy, skipped (1) and
  // logged. b: busy, skip all (3). Nothing asked after that.
  files.failures[base + "/etc/onconfig"] = {5};
  files.failures[base + "/etc/a"] = {32};
  files.failures[base + "/etc/b"] = {32, 32};
  files.answers = {2, 1, 3};
  EXPECT_EQ(files.RemoveAll(), 0);
  EXPECT_EQ(files.asked.size(), 3u);
  EXPECT_FALSE(Exists(base + "/etc/onconfig"));
  EXPECT_NE(Log().find("The file " + base + "/etc/a could not be removed.\n"), std::string::npos);
  EXPECT_EQ(log->EntryKeyExists("Files"), 0);
}

TEST_F(FsFixture, KeptObjectsKeepTheirEntriesAndTheKindKey) {
  struct Keeping : CsfwFiles {
    using CsfwFiles::CsfwFiles;
    int ShouldRemove(std::string_view n) override { return n.find("keep") == std::string_view::npos; }
  } files(log.get());
  ASSERT_EQ(files.Create(base + "/keep.dat", GENERIC_WRITE, CREATE_NEW), 0);
  ASSERT_EQ(files.Create(base + "/drop.dat", GENERIC_WRITE, CREATE_NEW), 0);
  EXPECT_EQ(files.RemoveAll(), 1);
  EXPECT_TRUE(Exists(base + "/keep.dat"));
  EXPECT_FALSE(Exists(base + "/drop.dat"));
  EXPECT_EQ(Entries("Files"), (std::vector<std::string>{base + "/keep.dat=New/1"}));
  // Without a log nothing is recorded or removed.
  CsfwFiles none;
  EXPECT_EQ(none.RemoveAll(), 0);
}

TEST_F(FsFixture, SilentRetryDialogSkipsTheObject) {
  app->SetSilent(true);
  CsfwFiles files(log.get());
  EXPECT_EQ(files.AskRetry(base + "/x"), 1);
  CsfwDirectories dirs(log.get());
  EXPECT_EQ(dirs.AskRetry(base), 1);
  EXPECT_TRUE(backend.transcript().empty());
}

TEST_F(FsFixture, RemoveAllLeavesTheRegistryAndTheTreeAsBefore) {
  auto listing = [&] {
    std::string out = Slurp(root.dir() + "/registry/local/HKLM.reg") + "\n--\n";
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (e.path().filename() != "setup.log") out += e.path().string() + "\n";
    return out;
  };
  {
    // The kind keys exist once something was recorded: made here first, as
    // every installation shares the counts' kind keys.
    CsfwDirectories d(log.get());
    CsfwFiles f(log.get());
    ASSERT_EQ(f.Create(base + "/tmp.dat", GENERIC_WRITE, CREATE_NEW), 0);
    ASSERT_EQ(f.RemoveAll(), 1);
    ASSERT_EQ(d.Create(base + "/tmpdir"), 0);
    ASSERT_EQ(d.RemoveAll(), 1);
  }
  const std::string before = listing();
  CsfwDirectories d(log.get());
  CsfwFiles f(log.get());
  ASSERT_EQ(d.Create(base + "/db/chunks"), 0);
  ASSERT_EQ(f.Create(base + "/db/chunks/root.000", GENERIC_WRITE, CREATE_NEW), 0);
  ASSERT_EQ(f.Create(base + "/logs/online.log", GENERIC_WRITE, CREATE_NEW), 0);
  EXPECT_NE(listing(), before);
  EXPECT_EQ(f.RemoveAll(), 1);
  EXPECT_EQ(d.RemoveAll(), 1);
  EXPECT_EQ(listing(), before);
}
