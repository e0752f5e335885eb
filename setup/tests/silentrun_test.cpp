// A silent run from end to end: resource file, script section into typed
// properties, a logged box with its default answer, a recorded key path
// and its removal with nothing left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "fsobjects.h"
#include "installlog.h"
#include "progman.h"
#include "secdesc.h"
#include "services.h"
#include "instapp.h"
#include "regkey.h"
#include "testapp.h"

using namespace dbsetup;
using namespace dbsetup::test;
namespace reg = ntshim::reg;

namespace {

struct SilentRun : ::testing::Test {
  ntshim::TempRoot root;
  ntshim::ui::SilentBackend backend;
  FakeClock clock;
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/dbsetup-run.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("DBSETUP_SERVICES_FILE", (dir + "/services").c_str(), 1);
    ntshim::ui::set_backend(&backend);
    ntshim::ui::set_clock(&clock);
    const std::string msg = dir + "/msg/en_us/04e4";
    ASSERT_EQ(system(("mkdir -p '" + dir + "/bin' '" + msg + "' && cp '" + EnglishResourceFile() +
                      "' '" + msg + "/'").c_str()),
              0);
  }
  void TearDown() override {
    ntshim::ui::set_backend(nullptr);
    ntshim::ui::set_clock(nullptr);
    ntshim::ui::set_template_source(nullptr);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
};

std::string dump_hive(const std::string& root) { return Slurp(root + "/registry/local/HKLM.reg"); }

}  // namespace

TEST_F(SilentRun, ScriptPropertiesBoxAndRecordedKeysRemovedAgain) {
  const std::string script = dir + "/silent.ini";
  WriteFile(script,
            "[server instance]\r\n"
            "ServerName=ol_silent\r\n"
            "ServerNumber=7x\r\n"
            "HostName=\r\n"
            "AutoStart=yes\r\n"
            "InitializeServer=maybe\r\n"
            "ServicePassword=s3cret\r\n"
            "Connection1=vnsoctcp ol_svc 1600\r\n"
            "Favourite=blue\r\n");
  CInstApp app;
  app.m_programDir = dir + "/bin";
  app.m_logPath = dir + "/dbsetup.log";
  app.SetCommandLine({"-c", "-s", script});
  ASSERT_TRUE(app.LoadResourceLibrary());
  EXPECT_EQ(app.ResourceLibraryPath(), dir + "/msg/en_us/04e4/instncrc.dat");
  ASSERT_TRUE(app.InitInstance());
  ASSERT_TRUE(app.IsSilent());
  // The create road reads the script, runs the pages silently, opens the
  // instance's keys, writes its configuration and stops at the bring-up,
  // which is not built yet.
  ASSERT_EQ(app.Run(), 1);
  EXPECT_EQ(app.m_stage, 4);
  EXPECT_EQ(app.m_serverName, "ol_silent");

  // Typed properties with their ranks and the no-empty-override flag.
  EXPECT_EQ(app.GetString(1103), "ol_silent");
  EXPECT_EQ(app.GetProperty(1103)->GetSource(), 2);
  EXPECT_EQ(app.GetInt(1104), 7);
  // Empty with flag 0x100: untouched by the script, so the default applies.
  EXPECT_EQ(app.GetProperty(1106)->GetSource(), 3);
  EXPECT_EQ(app.GetString(1106), "\\\\" + app.m_computerName);
  EXPECT_EQ(app.GetBool(1119), 1);
  EXPECT_EQ(app.GetBool(1118), 1);  // refused word: still unset, so the program's default
  EXPECT_EQ(app.GetProperty(1118)->GetSource(), 3);
  EXPECT_EQ(app.GetString(1180), "daltrix");  // the service account is fixed
  EXPECT_EQ(app.GetProperty(1180)->GetSource(), 0);
  ASSERT_NE(app.Extra()->Lookup("favourite"), nullptr);
  EXPECT_EQ(app.SetStringDefault(1103, "other"), 1);
  EXPECT_EQ(app.GetString(1103), "ol_silent");

  // A box answers itself and is logged with its answer.
  EXPECT_EQ(app.MessageById(26, MB_OKCANCEL | MB_DEFBUTTON2 | MB_ICONSTOP), IDCANCEL);
  EXPECT_TRUE(backend.transcript().empty());

  const std::string text = Slurp(dir + "/dbsetup.log");
  // The bring-up failed (no server program in this folder), then the box.
  EXPECT_NE(text.find("The server could not be initialised.") , std::string::npos) << text;
  EXPECT_NE(text.find("Message: Setup cannot open the registry key of the server instance.\n"
                      "Answer: Cancel\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST_F(SilentRun, RecordedKeysRemovedAgain) {
  // The uninstall log of another instance (the configuration recorded its
  // own keys in this one's), and a four-level key path.
  CsfwRegKey objects, refs;
  ASSERT_EQ(objects.Open("Software^Daltrix^Vantor^ol_second^Setup", 0,
                         HKEY_LOCAL_MACHINE),
            0);
  ASSERT_EQ(refs.Open("Software^DALTRIX^Setup Framework^CurrentVersion^Setups", 0, HKEY_LOCAL_MACHINE), 0);
  CsfwInstallLog log(&objects, &refs);
  const std::string before = dump_hive(root.dir());
  {
    CsfwRegKey key(&log);
    ASSERT_EQ(key.Open("Vantor Test^Environment^Paths^D:\\data", 0, HKEY_LOCAL_MACHINE), 0);
    ASSERT_EQ(key.SetString("DALTRIXDIR", "C:\\vantor"), 0);
  }
  const char* recorded[] = {
      "HKEY_LOCAL_MACHINE\\Vantor Test",
      "HKEY_LOCAL_MACHINE\\Vantor Test\\Environment",
      "HKEY_LOCAL_MACHINE\\Vantor Test\\Environment\\Paths",
      "HKEY_LOCAL_MACHINE\\Vantor Test\\Environment\\Paths\\D:|data",
  };
  std::string n, t;
  for (uint32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(log.EnumEntry(i, n, "Registry Keys"), 1);
    EXPECT_EQ(n, recorded[i]);
    ASSERT_EQ(log.ReadEntry(n, t, "Registry Keys"), 1);
    EXPECT_EQ(t, "New");
    EXPECT_EQ(log.GetRef(n, "Registry Keys"), 1);
  }
  EXPECT_EQ(log.EnumEntry(4, n, "Registry Keys"), 0);
  // The stored form of the records, byte for byte. (Software\DALTRIX is the
  // same key as Software\Daltrix: names ignore case and keep the first spelling.)
  const std::string hive = dump_hive(root.dir());
  EXPECT_NE(hive.find("K \\Software\\Daltrix\\Vantor\\ol_second\\Setup\\Registry%20Keys\n"
                      "V 1 :HKEY_LOCAL_MACHINE%5CVantor%20Test :New%00\n"),
            std::string::npos)
      << hive;
  EXPECT_NE(hive.find("K \\Software\\Daltrix\\Setup%20Framework\\CurrentVersion\\Setups\\Registry%20Keys\n"
                      "V 4 :HKEY_LOCAL_MACHINE%5CVantor%20Test :%01%00%00%00\n"),
            std::string::npos)
      << hive;
  EXPECT_NE(hive.find("K \\Vantor%20Test\\Environment\\Paths\\D:|data\n"
                      "V 1 :DALTRIXDIR :C:%5Cvantor%00\n"),
            std::string::npos)
      << hive;

  // RemoveAll takes it all away again.
  CsfwRegKey remover(&log);
  EXPECT_EQ(remover.RemoveAll(), 1);
  reg::Key k;
  EXPECT_EQ(reg::open_key(reg::local_root(Root::LocalMachine),
                          "Vantor Test", reg::kRead, k),
            reg::kFileNotFound);
  EXPECT_EQ(log.EntryKeyExists("Registry Keys"), 0);
  auto kind = refs.OpenSubKey("Registry Keys", 1);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->GetValueCount(nullptr), 0);
  // Nothing left but the empty kind key of the counts, which every installation shares.
  std::string expected = before;
  const std::string setups = "K \\Software\\Daltrix\\Setup%20Framework\\CurrentVersion\\Setups\n";
  const size_t at = expected.find(setups);
  ASSERT_NE(at, std::string::npos) << before;
  expected.insert(at + setups.size(),
                  "K \\Software\\Daltrix\\Setup%20Framework\\CurrentVersion\\Setups\\Registry%20Keys\n");
  EXPECT_EQ(dump_hive(root.dir()), expected);

}

TEST_F(SilentRun, ProgramRunsFromItsInstallationFolder) {
  ASSERT_EQ(system(("cp '" DBSETUP_PROGRAM "' '" + dir + "/bin/dbsetup'").c_str()), 0);
  WriteFile(dir + "/s.ini", "[server instance]\nServerName=x\nServicePassword=pw\n");
  const std::string env = "TMPDIR='" + dir + "' NTSHIM_ROOT='" + root.dir() + "' ";
  int rc = system((env + "'" + dir + "/bin/dbsetup' -c -s '" + dir + "/s.ini' </dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  // No server program in this folder: the bring-up stops after its message (result 2).
  EXPECT_NE(Slurp(dir + "/dbsetup.log").find("The server could not be initialised."), std::string::npos)
      << Slurp(dir + "/dbsetup.log");
  EXPECT_EQ(Slurp(dir + "/bin/result.-0-"), "[instmgr]\r\nresult=2\r\n");
  // A script that does not exist rejects the command line without a word
  // and without a result file.
  unlink((dir + "/bin/result.-0-").c_str());
  unlink((dir + "/dbsetup.log").c_str());
  rc = system((env + "'" + dir + "/bin/dbsetup' -c -s '" + dir + "/none.ini' </dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  EXPECT_EQ(Slurp(dir + "/dbsetup.log"), "");
  EXPECT_FALSE(access((dir + "/bin/result.-0-").c_str(), F_OK) == 0);
  ASSERT_EQ(system(("rm -rf '" + dir + "/msg'").c_str()), 0);
  rc = system((env + "'" + dir + "/bin/dbsetup' </dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);
}

// A script the reader refuses (over 8 MB, a named pipe, a folder) reads as
// an empty section: the run goes on, and its log names the file and why.
TEST_F(SilentRun, UnreadableScriptReadsAsEmptySectionWithItsMessage) {
  ASSERT_EQ(system(("cp '" DBSETUP_PROGRAM "' '" + dir + "/bin/dbsetup'").c_str()), 0);
  const std::string big = dir + "/big.ini";
  {
    std::string text = "[server instance]\nServerName=x\n";
    text.resize((8u << 20) + 1, ';');
    WriteFile(big, text);
  }
  const std::string fifo = dir + "/pipe.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/folder.ini").c_str(), 0700), 0);
  const struct {
    std::string path, why;
  } cases[] = {
      {big, "larger than 8 MB"},
      {fifo, "not a regular file"},
      {dir + "/folder.ini", "not a regular file"},
  };
  const std::string env = "TMPDIR='" + dir + "' NTSHIM_ROOT='" + root.dir() + "' ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    unlink((dir + "/dbsetup.log").c_str());
    // The deadline only ends a run that blocks on the named pipe.
    const int rc = system((env + "timeout 10 '" + dir + "/bin/dbsetup' -c -s '" + c.path +
                           "' </dev/null 2>/dev/null").c_str());
    // The run goes on along the create road; without a password for the
    // service account the silent wizard stops (result 2: stopped after its message).
    EXPECT_EQ(WEXITSTATUS(rc), 1);
    EXPECT_NE(Slurp(dir + "/dbsetup.log").find("Message: No password for the service account was given."),
              std::string::npos);
    EXPECT_EQ(Slurp(dir + "/bin/result.-0-"), "[instmgr]\r\nresult=2\r\n");
    EXPECT_NE(Slurp(dir + "/dbsetup.log")
                  .find("Message: The script file " + c.path + " cannot be read (" + c.why +
                        "). Setup goes on as if it held no settings.\nAnswer: OK\n"),
              std::string::npos)
        << Slurp(dir + "/dbsetup.log");
  }
}

// One object of every kind created and removed through its class: while it
// exists the operator's tools and the stores show it; after RemoveAll the
// registry and the shim root list as before.
TEST_F(SilentRun, EveryKindOfObjectLeavesNothingBehind) {
  CInstApp app;
  app.m_programDir = dir + "/bin";
  app.m_logPath = dir + "/dbsetup.log";
  ASSERT_TRUE(app.LoadResourceLibrary());
  ntshim::ui::set_clock(nullptr);  // a replaced service is waited for in real time
  CsfwRegKey objects, refs;
  ASSERT_EQ(objects.Open("Software^Daltrix^Vantor^ol_all^Setup", 0, HKEY_LOCAL_MACHINE), 0);
  ASSERT_EQ(refs.Open("Software^DALTRIX^Setup Framework^CurrentVersion^Setups", 0, HKEY_LOCAL_MACHINE), 0);
  CsfwInstallLog log(&objects, &refs);
  auto listing = [&] {
    std::string out;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.dir()))
      names.push_back(e.path().string().substr(root.dir().size()));
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/inst"))
      names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) out += n + "\n";
    return out + "--\n" + Slurp(root.dir() + "/registry/local/HKLM.reg");
  };
  auto make_all = [&](const std::string& tag) {
    CsfwSecurityDescriptor sd;
    sd.Init();
    sd.AddAccount("Administrators", GENERIC_ALL, 0, 3);
    sd.AddAccount("Everyone", GENERIC_READ | GENERIC_EXECUTE, 0, 3);
    CsfwDirectories d(&log);
    ASSERT_EQ(d.Create(dir + "/inst/" + tag + "/data", sd.GetDescriptor()), 0);
    CsfwFiles f(&log);
    ASSERT_EQ(f.Create(dir + "/inst/" + tag + "/data/onconfig", GENERIC_WRITE, CREATE_NEW, sd.GetDescriptor()), 0);
    CsfwServices s(&log);
    ASSERT_EQ(s.CreateNtService("ol_" + tag, SAMPLE_SERVICE, SERVICE_DEMAND_START, ("Vantor " + tag).c_str()), 0);
    CsfwProgramGroups pm(&log);
    ASSERT_EQ(pm.Connect(), 0u);
    ASSERT_EQ(pm.ShowGroup("Vantor " + tag, 1), 0u);
    ASSERT_EQ(pm.AddItem("Prompt " + tag, "/bin/sh", nullptr, 0, nullptr, 0, 1), 0u);
    // The group went back to the count of an object set-up made.
    log.DecrementRef("Vantor " + tag + "(Common)", "Program Manager Groups");
  };
  auto remove_all = [&] {
    CsfwProgramGroups pm(&log);
    ASSERT_EQ(pm.Connect(), 0u);
    EXPECT_EQ(pm.RemoveAll(), 1);
    pm.Disconnect();
    CsfwServices s(&log);
    EXPECT_EQ(s.RemoveAll(), 1);
    CsfwFiles f(&log);
    EXPECT_EQ(f.RemoveAll(), 1);
    CsfwDirectories d(&log);
    EXPECT_EQ(d.RemoveAll(), 1);
  };
  ASSERT_EQ(mkdir((dir + "/inst").c_str(), 0755), 0);
  // Once through, so the shared kind keys and the stores' folders exist.
  make_all("warm");
  remove_all();
  const std::string before = listing();

  make_all("one");
  struct stat st;
  ASSERT_EQ(stat((dir + "/inst/one/data/onconfig").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u);  // owner rwx, Administrators rwx, Everyone r-x
  const std::string qc = "NTSHIM_ROOT='" + root.dir() + "' '" NTSC_PROGRAM "' qc ol_one >/dev/null 2>&1";
  EXPECT_EQ(system(qc.c_str()), 0);
  EXPECT_NE(Slurp(root.dir() + "/progman/common/vantor%20one.grp"), "");
  EXPECT_NE(listing(), before);

  remove_all();
  EXPECT_NE(system(qc.c_str()), 0);
  EXPECT_EQ(listing(), before);
}

// Only what the counts hold as set-up's own is removed: an entry whose
// count is gone (or whose counts cannot be read) leaves the log and its
// object stays.
TEST_F(SilentRun, ObjectsWithoutACountStay) {
  CInstApp app;
  app.m_programDir = dir + "/bin";
  app.m_logPath = dir + "/dbsetup.log";
  ASSERT_TRUE(app.LoadResourceLibrary());
  CsfwRegKey objects, refs;
  ASSERT_EQ(objects.Open("Software^Daltrix^Vantor^ol_nc^Setup", 0, HKEY_LOCAL_MACHINE), 0);
  ASSERT_EQ(refs.Open("Software^DALTRIX^Setup Framework^CurrentVersion^Setups", 0, HKEY_LOCAL_MACHINE), 0);
  CsfwInstallLog log(&objects, &refs);
  ASSERT_EQ(mkdir((dir + "/inst").c_str(), 0755), 0);
  CsfwDirectories d(&log);
  ASSERT_EQ(d.Create(dir + "/inst/data"), 0);
  CsfwFiles f(&log);
  ASSERT_EQ(f.Create(dir + "/inst/data/f", GENERIC_WRITE, CREATE_NEW), 0);
  CsfwServices s(&log);
  ASSERT_EQ(s.CreateNtService("ol_nc", SAMPLE_SERVICE, SERVICE_DEMAND_START), 0);
  {
    CsfwRegKey key(&log);
    ASSERT_EQ(key.Open("Software^NoCount", 0, HKEY_LOCAL_MACHINE), 0);
  }
  // The counts go (another program cleaned the shared key).
  ASSERT_EQ(refs.DeleteSubKey("Directories"), 0);
  ASSERT_EQ(refs.DeleteSubKey("Files"), 0);
  ASSERT_EQ(refs.DeleteSubKey("Services"), 0);
  ASSERT_EQ(refs.DeleteSubKey("Registry Keys"), 0);
  CsfwRegKey keys(&log);
  EXPECT_EQ(keys.RemoveAll(), 1);
  EXPECT_EQ(s.RemoveAll(), 1);
  EXPECT_EQ(f.RemoveAll(), 1);
  EXPECT_EQ(d.RemoveAll(), 1);
  EXPECT_EQ(access((dir + "/inst/data/f").c_str(), F_OK), 0);
  EXPECT_EQ(s.NtServiceExists("ol_nc"), 1);
  CsfwRegKey still;
  EXPECT_EQ(still.Open("Software^NoCount", CsfwRegKey::kOpenRead, HKEY_LOCAL_MACHINE), 0);
  // The entries left the log.
  for (const char* kind : {"Directories", "Files", "Services", "Registry Keys"})
    EXPECT_EQ(log.EntryKeyExists(kind), 0) << kind;
}
