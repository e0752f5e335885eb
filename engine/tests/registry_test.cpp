// The registry and user-profile modules over the registry shim: the
// listing of REGISTRY:, the name mapping, a live hive saved through a
// temporary hive and recovered into the live key or scheduled for the
// restart, an unloaded hive written beside itself, the answer 'R', and a
// loaded profile hive recovered under its file path. The saved data is
// read back with a Python reader of the store's text form.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cbx/paths.h"
#include "hostbase/output.h"
#include "internal.h"
#include "ntshim/files.h"
#include "ntshim/registry.h"
#include "ntshim/win32files.h"
#include "ntshim/testroot.h"
#include "savewalk_fixture.h"
#include "xfer/xfer.h"

namespace {

namespace reg = ntshim::reg;
using savewalk::put;
using savewalk::slurp;

// The command is wrapped in single quotes for the inner shell, so it must not contain one itself.
// Standard error is merged into the result, which makes a failing command show up as text; its
// exit status is dropped, and a pipe that cannot be opened gives an empty string.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(("timeout 60 sh -c '" + cmd + "' 2>&1").c_str(), "r");
  char b[4096];
  size_t n;
  while (p && (n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  if (p) pclose(p);
  return out;
}

const char kAlice[] = "S-1-5-21-100-1001";
const char kBob[] = "S-1-5-21-100-1002";

// A clock that moves only when a delay is asked for: fast_delay adds the milliseconds and returns
// at once. A test can therefore read the total waiting time as a difference of g_ticks without
// really waiting.
uint32_t g_ticks = 0;
uint32_t fast_delay(uint32_t ms) { return g_ticks += ms; }

// Builds a small Windows directory under the temporary root for each test: SOFTWARE is loaded as a
// live hive, while SAM and alice's ntuser.dat exist only as files. The tests go through save(),
// which writes stream_ with the registry module, and run(), which recovers from that same file.
// The answer iflg, the mode and the delay function are process-wide, so SetUp and TearDown put
// them back around each test.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp at once, yet TearDown still runs, so TearDown may only undo things
    // that can also be undone when nothing was set up.
    if (geteuid() != 0) GTEST_SKIP() << "the backup and restore privileges are needed (uid 0, or unshare -r)";
    hb_set_delay_func(fast_delay);
    win_ = ntshim::files::windows_dir();
    config_ = win_ + "/system32/config";
    profiles_ = win_ + "/Profiles";
    ASSERT_EQ(std::system(("mkdir -p " + config_ + " \"" + profiles_ + "/alice\" \"" + profiles_ +
                           "/All Users\" \"" + profiles_ + "/Default User\"")
                              .c_str()),
              0);
    tmp_ = root_.dir() + "/tmp";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0755), 0);
    xfer::set_registry_tmpdir(tmp_.c_str());
    reg::Key hklm = reg::local_root(reg::Root::LocalMachine), k;
    // The SOFTWARE hive with the profile list, built under a scratch key.
    ASSERT_EQ(reg::create_key(hklm, "scratch\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
                                        std::string(kAlice), reg::kAllAccess, "", k), reg::kOk);
    // The path is stored with the variable unexpanded, so the profile code has to resolve
    // %SystemRoot% to the Windows directory before alice's folder can be found.
    ASSERT_EQ(reg::set_string(k, "ProfileImagePath", "%SystemRoot%\\Profiles\\alice", reg::kExpandSz), reg::kOk);
    ASSERT_EQ(reg::create_key(hklm, "scratch\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
                                        std::string(kBob), reg::kAllAccess, "", k), reg::kOk);  // unreadable entry
    ASSERT_EQ(reg::create_key(hklm, "scratch\\Vendor", reg::kAllAccess, "", k), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "Colour", "blue"), reg::kOk);
    // The scratch key itself is opened, not one of its children, so its subkeys Microsoft and
    // Vendor become the top level of the saved hive. Loading that file as SOFTWARE then gives
    // SOFTWARE\Vendor, without scratch in the path.
    ASSERT_EQ(reg::open_key(hklm, "scratch", reg::kAllAccess, k), reg::kOk);
    ASSERT_EQ(reg::save_key(k, config_ + "/SOFTWARE"), reg::kOk);
    ASSERT_EQ(reg::load_key(reg::Root::LocalMachine, "SOFTWARE", config_ + "/SOFTWARE"), reg::kOk);
    // SAM: a hive file that is not loaded.
    ASSERT_EQ(reg::create_key(hklm, "scratch2\\Domains", reg::kAllAccess, "", k), reg::kOk);
    // The value 7 goes into both SAM and alice's ntuser.dat. Tests put another number in the live
    // key and tell by it which of the two contents was saved or restored.
    ASSERT_EQ(reg::set_dword(k, "Count", 7), reg::kOk);
    ASSERT_EQ(reg::open_key(hklm, "scratch2", reg::kAllAccess, k), reg::kOk);
    ASSERT_EQ(reg::save_key(k, config_ + "/SAM"), reg::kOk);
    ASSERT_EQ(reg::save_key(k, profiles_ + "/alice/ntuser.dat"), reg::kOk);
    // The log lies beside the hive so that the listing test can show it is left out, while
    // notes.txt shows that ordinary files are kept.
    put(profiles_ + "/alice/ntuser.dat.log", "log");
    put(profiles_ + "/alice/notes.txt", "notes");
    // Each value of hivelist is named by the registry path of a hive and holds the device path of
    // its file. The entries cover a loaded hive, an unloaded one, one with no file, and two below
    // USER.
    ASSERT_EQ(reg::create_key(hklm, "SYSTEM\\CurrentControlSet\\Control\\hivelist", reg::kAllAccess, "", k), reg::kOk);
    const std::string dev = "\\Device\\Harddisk0\\Partition1\\windows\\";
    ASSERT_EQ(reg::set_string(k, "\\REGISTRY\\MACHINE\\SOFTWARE", dev + "system32\\config\\SOFTWARE"), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "\\REGISTRY\\MACHINE\\SAM", dev + "system32\\config\\SAM"), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "\\REGISTRY\\MACHINE\\HARDWARE", ""), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "\\REGISTRY\\USER\\" + std::string(kAlice), dev + "Profiles\\alice\\ntuser.dat"),
              reg::kOk);
    ASSERT_EQ(reg::set_string(k, "\\REGISTRY\\USER\\.DEFAULT", dev + "system32\\config\\DEFAULT"), reg::kOk);
    Vflag = 0;
    asm_state()->iflg = 'n';
    stream_ = root_.dir() + "/stream";
  }
  void TearDown() override {
    hb_set_delay_func(nullptr);
    xfer::set_registry_tmpdir(nullptr);
    // The results are ignored on purpose: alice's hive is loaded in only some tests, and after a
    // skipped SetUp neither hive is there.
    reg::unload_key(reg::Root::LocalMachine, "SOFTWARE");
    reg::unload_key(reg::Root::Users, kAlice);
    asm_state()->mode = 0;
    asm_state()->iflg = 'n';
  }
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    asm_stat st{};
    // Reading the listing also has a lasting effect, since it fills the profile cache that name
    // mapping and SID lookup use. Tests that need the cache call this function and drop the
    // result.
    intptr_t h = reg_findfirstfile("REGISTRY:\\*", &st);
    if (h == -1) return names;
    do {
      EXPECT_TRUE(st.attributes & ASM_ATTR_REGISTRY);
      names.push_back(st.name);
    } while (reg_findnextfile(h, &st) == 1 && names.size() < 20);
    return names;
  }
  // Saves REGISTRY: names with the registry module.
  int32_t save(const std::vector<std::string>& names, std::string* err = nullptr) {
    // Creating the row save opens stream_ for writing from the start, so a second save in the same
    // test replaces the first stream.
    savewalk::RowSave rs(stream_, "registryasm");
    save_context& sc = rs.sc;
    int32_t r = ASM_DONE;
    testing::internal::CaptureStderr();
    for (const std::string& n : names) {
      std::snprintf(asm_state()->name, sizeof asm_state()->name, "%s", n.c_str());
      sc.name = asm_state()->name;
      // The file name is a pointer into the shared name buffer, just after the last backslash: for
      // REGISTRY:\SAM it points at SAM. Every name passed in must therefore contain a backslash.
      sc.fname = std::strrchr(asm_state()->name, '\\') + 1;
      asm_stat st{};
      EXPECT_EQ(getstats(n.c_str(), &st), 0) << n;
      asm_dosattr da{};
      build_dosattr(&sc, &st, &da);
      // The attributes live only for this pass of the loop, so the context's pointer to them is
      // cleared again before they go out of scope.
      sc.cur_attr = &da;
      // The numerically largest result of all names is returned, so a later ASM_DONE cannot hide a
      // higher result from an earlier name.
      r = std::max(r, registryasm_save(&sc, &st));
      sc.cur_attr = nullptr;
    }
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    // The stream must be ended and closed before the caller reads it back; the destructor then
    // finds the file already closed and does nothing.
    rs.file.finish();
    return r;
  }
  int32_t run(char mode, std::string* err = nullptr) { return savewalk::recover_stream_file(stream_, mode, err); }
  // The live key in the store's text form (save_key through a file).
  std::string key_text(reg::Root r, const std::string& path) {
    reg::Key k;
    EXPECT_EQ(reg::open_key(reg::local_root(r), path, reg::kRead, k), reg::kOk);
    std::string f = root_.dir() + "/keytext";
    // The same file name serves every call, so the copy left by an earlier call is removed before
    // the key is saved again.
    unlink(f.c_str());
    EXPECT_EQ(reg::save_key(k, f), reg::kOk);
    return slurp(f);
  }
  // Names starting with a dot are passed over, which drops the two directory links. A directory
  // that cannot be opened also gives an empty list.
  std::vector<std::string> tmp_entries() {
    std::vector<std::string> out;
    if (DIR* d = opendir(tmp_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
  ntshim::TempRoot root_;
  std::string win_, config_, profiles_, tmp_, stream_;
};

TEST_F(Registry, ListingShowsProfilesHivesAndTheTwoProfileFolders) {
  testing::internal::CaptureStderr();
  std::vector<std::string> names = listing();
  std::string err = testing::internal::GetCapturedStderr();
  // Bob's entry cannot be read: a warning, and the listing goes on.
  EXPECT_NE(err.find(kBob), std::string::npos) << err;
  // The comparison fixes the order too: users, then hives, then the two shared folders. HARDWARE,
  // DEFAULT and the hive list's entry for alice add no names of their own.
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "SOFTWARE", "SAM", "All Users", "Default User"}));
  // Inside a profile directory: its files, without the hive's log.
  asm_stat st{};
  intptr_t h = reg_findfirstfile("REGISTRY:\\alice\\*", &st);
  ASSERT_GT(h, 0);
  std::vector<std::string> inside;
  do inside.push_back(st.name);
  while (reg_findnextfile(h, &st) == 1);
  xfer::find_close(h);
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (std::vector<std::string>{".", "..", "notes.txt", "ntuser.dat"}));
  ASSERT_EQ(reg_getstats("REGISTRY:", &st), 0);
  EXPECT_EQ(st.attributes, 0x90000010u);
}

TEST_F(Registry, NamesMapToFiles) {
  // Must come first: alice's name and SID are resolved through the profile cache, which the
  // listing fills.
  listing();
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"REGISTRY:", "REGISTRY:"},
      {"REGISTRY:\\", "REGISTRY:\\"},
      {"REGISTRY:\\software", config_ + "/SOFTWARE"},
      {"REGISTRY:\\alice", profiles_ + "/alice"},
      {"REGISTRY:\\alice\\ntuser.dat", profiles_ + "/alice/ntuser.dat"},
      {"REGISTRY:\\alice-S-1-5-21\\notes.txt", profiles_ + "/alice/notes.txt"},
      {"REGISTRY:\\All Users", profiles_ + "/All Users"},
      {"REGISTRY:\\SYSTEM", config_ + "/SYSTEM"},
  };
  // The table covers the root with and without its backslash, a hive name in lower case that maps
  // to the upper-case file, and a user name with a SID part, which is cut off before the folder is
  // looked up.
  for (const Case& c : cases) {
    char out[1100] = "";
    EXPECT_EQ(expand_registry_path(c.name, out), 1) << c.name;
    EXPECT_EQ(std::string(out), c.file) << c.name;
  }
  for (const char* bad : {"C:\\x", "REGISTRY", "REGISTRY:x", "REGISTRY:\\..\\x", "REGISTRY:\\alice\\..\\..\\etc",
                          "REGISTRY:\\/../x", "REGISTRY:\\alice\\a/../../b",
                          // A user's SID part goes from the first component:
                          // what is left must not become "..".
                          "REGISTRY:\\..-S-1-5-21", "REGISTRY:\\..-S-1-5-21\\etc", "REGISTRY:\\.-S-1"}) {
    char out[1100];
    EXPECT_EQ(expand_registry_path(bad, out), 0) << bad;
  }
  // The lookup ignores case, as the upper-case path still finds alice. A folder with no cached
  // profile gives a null pointer, hence the check before the string comparison.
  const char* sid = profile_cache_sid((profiles_ + "/ALICE/NTUSER.DAT").c_str());
  ASSERT_NE(sid, nullptr);
  EXPECT_STREQ(sid, kAlice);
  EXPECT_EQ(profile_cache_sid((profiles_ + "/carol/ntuser.dat").c_str()), nullptr);
}

TEST_F(Registry, LiveHiveSavedThroughATemporaryHiveAndUnloadedOneDirectly) {
  std::string err;
  ASSERT_EQ(save({"REGISTRY:\\SOFTWARE", "REGISTRY:\\SAM"}, &err), ASM_DONE) << err;
  EXPECT_TRUE(tmp_entries().empty()) << "the temporary hive is gone: " << sh("ls -laR " + tmp_);
  // The data of each record, read with Python, is the store's text of the
  // live key and of the hive file.
  std::string py = "import struct,sys\nb=open(sys.argv[1],\"rb\").read()\nfor m in (b\"ntshim-registry 1\",):\n"
                   " i=0\n while True:\n  i=b.find(m,i)\n  if i<0: break\n  n=struct.unpack(\">I\",b[i-8:i-4])[0]-4\n"
                   "  sys.stdout.write(b[i:i+n].decode()+\"=====\\n\")\n  i+=n\n";
  // The script finds each hive by its leading marker and takes the big-endian length that starts 8
  // bytes before it. That length also counts the 4 bytes between itself and the text, so a length
  // of 104 means 100 bytes of text. Keeping the script in a file avoids quoting it for the shell.
  put(root_.dir() + "/hives.py", py);
  std::string out = sh("python3 " + root_.dir() + "/hives.py " + stream_);
  std::string software = key_text(reg::Root::LocalMachine, "SOFTWARE");
  // The hives must appear in the order they were saved. Because sh() merges standard error, a
  // Python error would also break this comparison.
  EXPECT_EQ(out, software + "=====\n" + slurp(config_ + "/SAM") + "=====\n");
  EXPECT_NE(software.find("Colour"), std::string::npos);
}

TEST_F(Registry, LiveHiveRecoveredIntoTheKeyOrAtTheRestart) {
  ASSERT_EQ(save({"REGISTRY:\\SOFTWARE"}), ASM_DONE);
  std::string saved = key_text(reg::Root::LocalMachine, "SOFTWARE");
  reg::Key k;
  ASSERT_EQ(reg::open_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE\\Vendor", reg::kAllAccess, k), reg::kOk);
  // The live value now differs from the stream, so equality with the earlier text can only come
  // from the recovery.
  ASSERT_EQ(reg::set_string(k, "Colour", "red"), reg::kOk);
  asm_state()->iflg = 'Y';
  std::string err;
  EXPECT_EQ(run('r', &err), ASM_DONE) << err;
  // The restart message is expected even though the live key was restored; the empty list of
  // pending replacements is what tells this case from the next one.
  EXPECT_NE(err.find("You must shutdown and restart to restore REGISTRY:\\SOFTWARE"), std::string::npos) << err;
  EXPECT_EQ(key_text(reg::Root::LocalMachine, "SOFTWARE"), saved) << "restored live";
  EXPECT_TRUE(reg::pending_replacements().empty());
  // The live key refuses the restore: the hive is replaced at the restart.
  ASSERT_EQ(reg::set_string(k, "Colour", "green"), reg::kOk);
  reg::Key sw;
  ASSERT_EQ(reg::open_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE", reg::kAllAccess, sw), reg::kOk);
  // Denying the right to set values makes the live restore fail while the key can still be read,
  // which forces the second way: a replacement held back until the restart.
  ASSERT_EQ(reg::set_denied_access(sw, reg::kSetValue), reg::kOk);
  std::string before = slurp(config_ + "/SOFTWARE");
  EXPECT_EQ(run('r', &err), ASM_DONE) << err;
  EXPECT_NE(err.find("You must shutdown and restart"), std::string::npos) << err;
  ASSERT_EQ(reg::pending_replacements().size(), 1u);
  EXPECT_NE(key_text(reg::Root::LocalMachine, "SOFTWARE").find("green"), std::string::npos) << "unchanged until then";
  // The denial is lifted before the replacements are applied, which stands for the restart.
  ASSERT_EQ(reg::set_denied_access(sw, 0), reg::kOk);
  ASSERT_EQ(reg::apply_pending_replacements(), reg::kOk);
  // The replaced hive file ends up in the temporary directory under its own name, with the bytes
  // it had before the recovery.
  EXPECT_EQ(slurp(tmp_ + "/SOFTWARE"), before) << "the old hive kept under its name";
  EXPECT_EQ(slurp(config_ + "/SOFTWARE").find("green"), std::string::npos);
  EXPECT_EQ(key_text(reg::Root::LocalMachine, "SOFTWARE").find("green"), std::string::npos);
  EXPECT_NE(key_text(reg::Root::LocalMachine, "SOFTWARE").find("blue"), std::string::npos);
}

TEST_F(Registry, UnloadedHiveIsReplacedOnlyByWholeData) {
  ASSERT_EQ(save({"REGISTRY:\\SAM"}), ASM_DONE);
  std::string sam = slurp(config_ + "/SAM");
  put(config_ + "/SAM", "changed");
  asm_state()->iflg = 'Y';
  std::string err;
  EXPECT_EQ(run('r', &err), ASM_DONE) << err;
  EXPECT_EQ(slurp(config_ + "/SAM"), sam);
  // A stream cut inside the data leaves the hive as it was.
  std::string s = slurp(stream_);
  // The last 40 bytes are far more than the 4-byte end mark of the stream, so the cut reaches into
  // the hive's data.
  put(stream_, s.substr(0, s.size() - 40));
  put(config_ + "/SAM", "changed");
  run('r', &err);
  EXPECT_EQ(slurp(config_ + "/SAM"), "changed");
  struct stat st {};
  // The new hive is written beside the old one under this name first; after a failed recovery it
  // must not be left behind.
  EXPECT_NE(stat((config_ + "/SAM.CBXnew").c_str(), &st), 0);
  // With the answer 'R' a renamed plain file, and no key is touched.
  put(stream_, s);
  asm_state()->iflg = 'R';
  EXPECT_EQ(run('r', &err), ASM_DONE) << err;
  EXPECT_EQ(slurp(config_ + "/SAM"), "changed");
  // With this answer the saved data goes to a file with a tilde before its name, and the existing
  // SAM keeps its content.
  EXPECT_EQ(slurp(config_ + "/~SAM"), sam) << sh("ls -la " + config_);
}

TEST_F(Registry, LoggedOnUsersHiveIsSavedThroughTheLiveKeyAfterTheRetries) {
  listing();  // fills the profile cache
  std::string file = profiles_ + "/alice/ntuser.dat";
  // From here on the registry holds the file, so a plain open is refused and the save has to fall
  // back to the live key.
  ASSERT_EQ(reg::load_key(reg::Root::Users, kAlice, file), reg::kOk);
  reg::Key k;
  ASSERT_EQ(reg::open_key(reg::local_root(reg::Root::Users), std::string(kAlice) + "\\Domains", reg::kAllAccess, k),
            reg::kOk);
  ASSERT_EQ(reg::set_dword(k, "Count", 11), reg::kOk);  // only in the live key
  uint32_t before = g_ticks;
  std::string err;
  ASSERT_EQ(save({"REGISTRY:\\alice\\ntuser.dat"}, &err), ASM_DONE) << err;
  // The delays go to fast_delay, so five waits of 1000 ms add up to 5000 on the counter without
  // any real time passing.
  EXPECT_EQ(g_ticks - before, 5000u) << "five one-second retries";
  std::string data = slurp(stream_);
  EXPECT_NE(data.find(key_text(reg::Root::Users, kAlice)), std::string::npos) << "the live key's content";
  EXPECT_TRUE(tmp_entries().empty()) << sh("ls -laR " + tmp_);
  // Nobody logged on: the file itself, at once.
  ASSERT_EQ(reg::unload_key(reg::Root::Users, kAlice), reg::kOk);
  // The counter is read again because the first save moved it; with the hive unloaded the file
  // opens at the first try, so no delay may be added.
  before = g_ticks;
  ASSERT_EQ(save({"REGISTRY:\\alice\\ntuser.dat"}, &err), ASM_DONE) << err;
  EXPECT_EQ(g_ticks, before);
  EXPECT_NE(slurp(stream_).find(slurp(file)), std::string::npos);
}

TEST_F(Registry, LoadedProfileHiveRecoveredUnderItsFilePath) {
  std::string file = profiles_ + "/alice/ntuser.dat";
  // Saved under its file path while nobody uses it.
  ASSERT_TRUE(ntshim::files::set_drive('C', win_));
  xfer::forget_drives();
  {
    // The inner block ends the stream: leaving it runs the destructor of the stream file, which
    // writes the end mark and closes it before run() reads it.
    asm_state()->mode = 's';
    savewalk::StreamFile out(stream_);
    id mod{const_cast<char*>("ntuserdatasm"), nullptr};
    out.ar.args = &mod;
    save_options opts{};
    save_context sc{};
    sc.io = &out.io;
    sc.opts = &opts;
    char p[] = "C:\\Profiles\\alice\\ntuser.dat";
    char* paths[] = {p, nullptr};
    ASSERT_EQ(asm_save(&sc, paths), ASM_DONE);
  }
  std::string saved = slurp(file);
  // Alice logs on: her hive is loaded and refuses other opens.
  ASSERT_EQ(reg::load_key(reg::Root::Users, kAlice, file), reg::kOk);
  // Shows that the loaded hive really blocks an ordinary open, even one for reading that shares
  // reading; otherwise the recovery below would not exercise the loaded case.
  intptr_t h = CreateFileW(reinterpret_cast<const uint16_t*>(ntshim::files::to_wide(file).c_str()), NT_GENERIC_READ,
                           NT_FILE_SHARE_READ, nullptr, NT_OPEN_EXISTING, 0, 0);
  EXPECT_EQ(h, NT_INVALID_HANDLE);
  EXPECT_EQ(GetLastError(), NT_ERROR_SHARING_VIOLATION);
  reg::Key k;
  ASSERT_EQ(reg::open_key(reg::local_root(reg::Root::Users), std::string(kAlice) + "\\Domains", reg::kAllAccess, k),
            reg::kOk);
  ASSERT_EQ(reg::set_dword(k, "Count", 9), reg::kOk);
  asm_state()->iflg = 'Y';
  std::string err;
  EXPECT_EQ(run('r', &err), ASM_DONE) << err;
  // The message names the hive by its key under HKEY_USERS, not by the file path in the stream, so
  // the path was matched to alice's SID.
  EXPECT_NE(err.find("restart to restore the registry file HKEY_USERS\\" + std::string(kAlice)), std::string::npos)
      << err;
  uint32_t v = 0;
  ASSERT_EQ(reg::get_dword(k, "Count", v), reg::kOk);
  // The stream holds 7 and the live key was set to 9, so reading 7 through the same open key shows
  // that the restore replaced the live content.
  EXPECT_EQ(v, 7u) << "the live key holds the saved hive";
  EXPECT_EQ(slurp(file), saved);
  EXPECT_TRUE(tmp_entries().empty()) << sh("ls -laR " + tmp_);
}

}  // namespace
