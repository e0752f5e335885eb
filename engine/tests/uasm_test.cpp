// The module program uasm end to end: a tree saved on one drive and
// recovered on another through a pipe, plain and as NT backup streams,
// checked with diff, Python's os.stat, getfattr and getfacl; compare mode
// and its reports; the existing-file answer; usage errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ntshim/accounts.h"
#include "ntshim/descriptors.h"
#include "ntshim/files.h"
#include "ntshim/registry.h"
#include "ntshim/win32files.h"
#include "cbx/util.h"
#include "ntshim/testroot.h"
#include "xfer/xfer.h"

namespace {

struct Result {
  int code = -1;
  std::string out;
};

// Runs a shell command line (bounded by timeout); its exit code and its
// standard output and error.
Result sh(const std::string& cmd) {
  Result r;
  FILE* p = popen(("timeout 60 sh -c '" + cmd + "' 2>&1").c_str(), "r");
  if (!p) return r;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) r.out.append(b, n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void put(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

bool have(const char* prog) { return sh(std::string("command -v ") + prog + " >/dev/null").code == 0; }

class Uasm : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = root_.dir() + "/src";
    dst_ = root_.dir() + "/dst";
    bin_ = root_.dir() + "/bin";
    for (const auto& d : {src_, dst_, bin_, src_ + "/sub"}) mkdir(d.c_str(), 0755);
    ASSERT_TRUE(ntshim::files::set_drive('C', src_));
    ASSERT_TRUE(ntshim::files::set_drive('D', dst_));
    for (const char* n : {"uasm", "asm", "testasm"})
      ASSERT_EQ(sh(std::string("cp ") + UASM_PATH + " " + bin_ + "/" + n).code, 0);
    ASSERT_EQ(sh(std::string("cp ") + EXTASM_PATH + " " + bin_ + "/extasm").code, 0);
    setenv("EXTASM_UASM", (bin_ + "/uasm").c_str(), 1);
    setenv("EXTASM_LOG", (root_.dir() + "/extasm.log").c_str(), 1);
    unsetenv("EXTASM_MODE");
    put(src_ + "/a.txt", "hello\n");
    put(src_ + "/sub/b.bin", std::string(200000, 'q') + "tail");
    put(src_ + "/sub/empty", "");
    ASSERT_EQ(sh("touch -d \"2001-02-03 04:05:06.5\" " + src_ + "/sub/b.bin").code, 0);
  }
  std::string u(const std::string& prog = "uasm") const { return bin_ + "/" + prog; }
  void nt() {
    namespace reg = ntshim::reg;
    reg::Key k;
    ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::LocalMachine),
                              "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", reg::kAllAccess, "", k),
              reg::kOk);
    ASSERT_EQ(reg::set_string(k, "ProductType", "WINNT"), reg::kOk);
  }
  std::string times(const std::string& tree) const {
    return sh("python3 -c \"import os,sys\nfor r,ds,fs in sorted(os.walk(sys.argv[1])):\n for f in sorted(fs):\n  "
              "s=os.stat(os.path.join(r,f)); print(os.path.relpath(os.path.join(r,f),sys.argv[1]), s.st_mtime_ns//100, "
              "s.st_size)\" " + tree)
        .out;
  }
  ntshim::TempRoot root_;
  std::string src_, dst_, bin_;
};

TEST_F(Uasm, PlainTreeRoundTrip) {
  Result r = sh(u() + " -s C:\\\\ > " + root_.dir() + "/stream && " + u() + " -r -m C:\\\\=D:\\\\out < " +
                root_.dir() + "/stream");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(sh("diff -r " + src_ + " " + dst_ + "/out").code, 0);
  EXPECT_EQ(times(src_), times(dst_ + "/out"));
  EXPECT_NE(times(src_).find("9811731065000000"), std::string::npos) << times(src_);
}

TEST_F(Uasm, NtBackupStreamsBringBackAttributesStreamsAndDescriptors) {
  if (!have("getfattr") || !have("getfacl")) GTEST_SKIP() << "attr and acl are needed (scripts/install-deps.sh)";
  nt();
  ASSERT_EQ(setxattr((src_ + "/a.txt").c_str(), "user.color", "blue", 4, 0), 0);
  ASSERT_EQ(setxattr((src_ + "/a.txt").c_str(), "user.ads.notes", "side data", 9, 0), 0);
  namespace sec = ntshim::security;
  sec::Descriptor d;
  d.control = sec::kSeSelfRelative | sec::kSeDaclPresent;
  d.owner = sec::user_sid(0);
  d.group = sec::group_sid(0);
  // Owner read and write, group and others read, one more account read:
  // modes 0644 and a POSIX access list entry.
  d.dacl = sec::Acl{2, {sec::Ace{0, 0, 0x0003u, sec::user_sid(0)}, sec::Ace{0, 0, 0x0001u, sec::group_sid(0)},
                        sec::Ace{0, 0, 0x0001u, sec::everyone_sid()}, sec::Ace{0, 0, 0x0001u, sec::user_sid(1)}}};
  ASSERT_TRUE(sec::set_file_descriptor(src_ + "/sub/b.bin", d));
  Result r = sh(u() + " -s C:\\\\ > " + root_.dir() + "/stream && " + u() + " -r -m C:\\\\=D:\\\\ < " +
                root_.dir() + "/stream");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(sh("diff -r " + src_ + " " + dst_).code, 0);
  EXPECT_EQ(times(src_), times(dst_));
  // Extended attributes less the creation time and the attribute word (the
  // archive bit is set on recover); files without any are left out.
  auto attrs = [&](const std::string& t) {
    return sh("cd " + t + " && getfattr -R -d -m - . 2>/dev/null | grep -v -e user.dos.ctime -e user.dos.attrib | "
              "awk \"/^# file/{f=\\$0; next} /=/{print f; print} \"").out;
  };
  EXPECT_EQ(attrs(src_), attrs(dst_));
  EXPECT_NE(attrs(dst_).find("user.color=\"blue\""), std::string::npos) << attrs(dst_);
  sec::Descriptor back;
  ASSERT_TRUE(sec::get_file_descriptor(dst_ + "/sub/b.bin", &back));
  EXPECT_EQ(back, d);
  auto acls = [&](const std::string& t) { return sh("cd " + t + " && getfacl -R -p . 2>/dev/null").out; };
  EXPECT_EQ(acls(src_), acls(dst_));
  EXPECT_NE(acls(dst_).find("# file: ./sub/b.bin\n# owner: root\n# group: root\nuser::rw-\nuser:"), std::string::npos)
      << acls(dst_);
}

TEST_F(Uasm, CompareIsSilentThenReportsChanges) {
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(u() + " -s C:\\\\ > " + stream).code, 0);
  Result r = sh(u() + " -c < " + stream);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  struct Case {
    const char* change;
    const char* text;
  } cases[] = {
      {"touch -d \"2011-01-01\" a.txt", "C:\\a.txt has been changed since save."},
      {"printf hellx\\\\n > a.txt && touch -r sub/empty a.txt", "DATA MISMATCH FOR C:\\a.txt."},
      {"printf hellx\\\\n > a.txt && touch -d 2011-01-01 a.txt", "C:\\a.txt has been modified since save."},
  };
  std::string keep_time = root_.dir() + "/keep";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    put(src_ + "/a.txt", "hello\n");
    ASSERT_EQ(sh(u() + " -s C:\\\\ > " + stream).code, 0);
    ASSERT_EQ(sh("touch -r " + src_ + "/a.txt " + src_ + "/sub/empty").code, 0);
    ASSERT_EQ(sh("cd " + src_ + " && " + c.change).code, 0);
    r = sh(u() + " -c < " + stream);
    EXPECT_EQ(r.code, 228) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
}

TEST_F(Uasm, ExistingFilesAreSkippedWithAnswerN) {
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(u() + " -s C:\\\\a.txt > " + stream).code, 0);
  put(dst_ + "/a.txt", "mine");
  Result r = sh(u() + " -r -iN -m C:\\\\=D:\\\\ < " + stream);
  EXPECT_EQ(r.code, 0) << r.out;
  std::ifstream f(dst_ + "/a.txt");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(s, "mine");
}

TEST_F(Uasm, TreeThroughTheOtherNames) {
  for (const char* prog : {"asm", "testasm"}) {
    SCOPED_TRACE(prog);
    std::string out = std::string("D:\\\\") + prog;
    Result r = sh(u(prog) + " -s C:\\\\ | " + u(prog) + " -r -m C:\\\\=" + out);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(sh("diff -r " + src_ + " " + dst_ + "/" + prog).code, 0);
  }
}

TEST_F(Uasm, UsageErrors) {
  struct Case {
    const char* args;
    const char* text;
  } cases[] = {
      {"", "usage: uasm -s[benov]"},
      {"-s -r C:\\\\", "usage: uasm -r[nv]"},
      {"-r -c", "usage: uasm -c[nv]"},
      {"-r -i yes", "usage:"},
      {"-r -p 4", "argument to -p is not within allowed range of 0 to 3"},
      {"-r -z 12345678901", "suffix string `12345678901' exceeds maximum of 10 characters"},
      {"-s -e C:\\\\", "can only use -e flag when being invoked by another ASM"},
      {"-r -t 0", "bad -t fd number 0"},
      {"-r -m nodelimiter", "usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = sh(u() + " " + c.args + " < /dev/null");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
}

TEST_F(Uasm, CountModePrintsTheCounters) {
  Result r = sh(u() + " -sb C:\\\\");
  EXPECT_EQ(r.code, 0) << r.out;
  unsigned long recs = 0, hdr = 0, data = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%lu records %lu header bytes %lu data bytes", &recs, &hdr, &data), 3)
      << r.out;
  EXPECT_EQ(recs, 5u);
  EXPECT_GT(hdr, 0u);
}

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Records that name a module which is a program of its own go to one
// long-lived child running it.
TEST_F(Uasm, ExternalModuleRecoversThroughAChild) {
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(u("extasm") + " -s C:\\\\ > " + stream).code, 0);
  Result r = sh(u() + " -r -iY -m C:\\\\=D:\\\\ext < " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(sh("diff -r " + src_ + " " + dst_ + "/ext").code, 0);
  // One child for the whole stream, started in recover mode with the answer.
  std::string log = slurp(root_.dir() + "/extasm.log");
  EXPECT_EQ(log, "-s C:\\|\n-r -iY|\n") << log;
}

TEST_F(Uasm, DeadChildSkipsTheRestAndTheRunEnds) {
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(u("extasm") + " -s C:\\\\ > " + stream).code, 0);
  Result r = sh("EXTASM_MODE=die " + u() + " -r -m C:\\\\=D:\\\\ext < " + stream);
  EXPECT_EQ(r.code, 228) << r.out;
  EXPECT_NE(r.out.find("error running extasm, skipping recover of"), std::string::npos) << r.out;
}

TEST_F(Uasm, LingeringChildIsEndedAfterTheWait) {
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(u("extasm") + " -s C:\\\\a.txt > " + stream).code, 0);
  Result r = sh("EXTASM_MODE=linger XFER_CHILD_WAIT=1 " + u() + " -r -m C:\\\\=D:\\\\ext < " + stream);
  EXPECT_EQ(r.code, 228) << r.out;
}

TEST_F(Uasm, OnlyBareModuleNamesBesideTheProgramRun) {
  char buf[1024];
  for (const char* bad : {"/x/evilasm", "..\\evilasm", "evil", "x/asm", "nosuchasm"}) {
    SCOPED_TRACE(bad);
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_asm_program(bad, buf, nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not found or not executable"), std::string::npos) << err;
  }
}

// A directive hands names to an external module: its save stream is copied
// into the parent's, and the recover sends those files to it again.
TEST_F(Uasm, ExternalModuleSavesTheNamesItIsGiven) {
  put(src_ + "/cbx.dir", "extasm : *.sh\n");
  put(src_ + "/run.sh", "#!/bin/sh\necho hi\n");
  put(src_ + "/-x.sh", "dash\n");
  std::string stream = root_.dir() + "/stream";
  Result r = sh(u() + " -s C:\\\\ > " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  std::string log = slurp(root_.dir() + "/extasm.log");
  // Full names of the directory, and the inherited directives.
  EXPECT_NE(log.find("-s C:\\-x.sh C:\\run.sh|\n"), std::string::npos) << log;
  EXPECT_NE(log.find("extasm : *.sh"), std::string::npos) << log;
  r = sh(u() + " -r -m C:\\\\=D:\\\\ < " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(slurp(dst_ + "/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(slurp(dst_ + "/-x.sh"), "dash\n");
  EXPECT_EQ(slurp(dst_ + "/a.txt"), "hello\n");
}

// A password of the inherited directives reaches the child on a descriptor;
// its environment names only the place.
TEST_F(Uasm, ExternalModuleGetsPasswordsOnADescriptor) {
  put(src_ + "/cbx.dir", "extasm : *.sh\n");
  put(src_ + "/run.sh", "#!/bin/sh\necho hi\n");
  put(root_.dir() + "/protos", "<<'C:\\'>>\npassword -hunter2\n");
  std::string stream = root_.dir() + "/stream";
  Result r = sh(u() + " -s -f " + root_.dir() + "/protos C:\\\\ > " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  std::string log = slurp(root_.dir() + "/extasm.log");
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find("password -@inherited:0"), std::string::npos) << log;
  EXPECT_NE(log.find("|keyfd=3"), std::string::npos) << log;
}

// The registry's pseudo volume through the module program: the listing
// (profiles, the hivelist's hives, the profile folders), the hive files
// saved by registryasm and a hive recovered in place or, with 'R', beside.
TEST_F(Uasm, RegistryPseudoVolumeSavedAndRecovered) {
  const std::string win = root_.dir() + "/files/windows";
  ASSERT_EQ(sh("mkdir -p " + win + "/system32/config " + win + "/Profiles/alice \"" + win + "/Profiles/All Users\" " +
               root_.dir() + "/registry/local").code, 0);
  const std::string hive = "ntshim-registry 1\nK \\\nK \\Domains\nV 4 :Count :%07%00%00%00\n";
  put(win + "/system32/config/SAM", hive);
  put(win + "/Profiles/alice/ntuser.dat", hive);
  put(win + "/Profiles/alice/ntuser.dat.log", "log");
  put(root_.dir() + "/registry/local/HKLM.reg",
      "ntshim-registry 1\nK \\\nK \\SOFTWARE\nK \\SOFTWARE\\Microsoft\nK \\SOFTWARE\\Microsoft\\Windows%20NT\n"
      "K \\SOFTWARE\\Microsoft\\Windows%20NT\\CurrentVersion\n"
      "K \\SOFTWARE\\Microsoft\\Windows%20NT\\CurrentVersion\\ProfileList\n"
      "K \\SOFTWARE\\Microsoft\\Windows%20NT\\CurrentVersion\\ProfileList\\S-1-5-21-1\n"
      "V 2 :ProfileImagePath :%25SystemRoot%25%5CProfiles%5Calice%00\n"
      "K \\SYSTEM\nK \\SYSTEM\\CurrentControlSet\nK \\SYSTEM\\CurrentControlSet\\Control\n"
      "K \\SYSTEM\\CurrentControlSet\\Control\\hivelist\n"
      "V 1 :%5CREGISTRY%5CMACHINE%5CSAM :%5CDevice%5CHarddisk0%5CPartition1%5Cwindows%5Csystem32%5Cconfig%5CSAM%00\n");
  chmod((root_.dir() + "/registry/local/HKLM.reg").c_str(), 0600);
  put(root_.dir() + "/protos", "<<'REGISTRY:\\'>>\n+ registryasm : *\n");
  std::string stream = root_.dir() + "/stream";
  Result r = sh(u() + " -s -f " + root_.dir() + "/protos REGISTRY: > " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  std::string list = sh("python3 " XFER_TOOLS "/read_savestream.py " + stream + " | cut -d\" \" -f2").out;
  EXPECT_EQ(list, "REGISTRY:\\alice\\ntuser.dat\nREGISTRY:\\alice\\\nREGISTRY:\\SAM\nREGISTRY:\\All\nREGISTRY:\\\nEND\n")
      << list;
  put(win + "/system32/config/SAM", "changed");
  r = sh(u() + " -r -iY < " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(slurp(win + "/system32/config/SAM"), hive);
  EXPECT_NE(access((win + "/system32/config/SAM.CBXnew").c_str(), F_OK), 0);
  put(win + "/system32/config/SAM", "changed");
  r = sh(u() + " -r -iR < " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(slurp(win + "/system32/config/SAM"), "changed");
  EXPECT_EQ(slurp(win + "/system32/config/~SAM"), hive);
}

// The repair-disk module program: REPAIRDISK: saved (a repair program that
// is not configured is reported, the save goes on), recovered to drive A:
// (without a diskette the files fail), and compared with the repair
// directory.
TEST_F(Uasm, RepairDiskSavedRecoveredToTheDisketteAndCompared) {
  const std::string repair = root_.dir() + "/files/windows/Repair", floppy = root_.dir() + "/floppy";
  ASSERT_EQ(sh("mkdir -p " + repair).code, 0);
  put(repair + "/setup.log", "setup\n");
  ASSERT_EQ(sh("cp " + u() + " " + bin_ + "/rdiskasm").code, 0);
  ASSERT_TRUE(ntshim::files::set_drive('A', floppy));
  unsetenv("CBX_RDISK_PROGRAM");
  std::string stream = root_.dir() + "/stream";
  Result r = sh(u("rdiskasm") + " -s REPAIRDISK: > " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Cannot start RDISK.EXE"), std::string::npos) << r.out;
  std::string list = sh("python3 " XFER_TOOLS "/read_savestream.py " + stream + " | sed \"s/^REC //; s/ catype.*//\"").out;
  EXPECT_EQ(list, "REPAIRDISK:\\Windows NT Emergency Repair Disk\\setup.log\n"
                  "REPAIRDISK:\\Windows NT Emergency Repair Disk\\\nREPAIRDISK:\\\nEND\n") << list;
  r = sh(u("rdiskasm") + " -r -iY < " + stream);
  EXPECT_EQ(r.code, 228) << r.out;
  EXPECT_NE(r.out.find("Cannot access A:"), std::string::npos) << r.out;
  mkdir(floppy.c_str(), 0755);
  r = sh(u("rdiskasm") + " -r -iY < " + stream);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(slurp(floppy + "/setup.log"), "setup\n");
  r = sh(u("rdiskasm") + " -c < " + stream);
  EXPECT_EQ(r.code, 0) << r.out;
  put(repair + "/setup.log", "SETUP\n");
  r = sh(u("rdiskasm") + " -c < " + stream);
  EXPECT_EQ(r.code, 228) << r.out;
  EXPECT_NE(r.out.find(repair + "/setup.log"), std::string::npos) << r.out;
}

TEST_F(Uasm, SaveChildExitCodes) {
  put(src_ + "/cbx.dir", "extasm : *.sh\n");
  put(src_ + "/run.sh", "x\n");
  struct Case {
    const char* mode;
    int code;
    const char* text;    // expected, or null
    const char* absent;  // must not appear, or null
  } cases[] = {
      {"exit228", 228, "run.sh was not successfully saved", "exited with code"},
      {"exit5", 1, "external ASM `extasm' exited with code 5", nullptr},
      {"exit76", 1, "cannot invoke external ASM `extasm'", nullptr},
      {"signal", 1, "extasm died with signal 9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Result r = sh(std::string("EXTASM_MODE=") + c.mode + " " + u() + " -s C:\\\\ > /dev/null");
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
    if (c.absent) {
      EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
    }
  }
}

// Answers over -t fd from a script reading the conflict lines: rename,
// skip, overwrite, then R (rename every later file without asking).
TEST_F(Uasm, AnswersOverTheAnswerDescriptor) {
  for (const char* n : {"f1", "f2", "f3", "f4", "f5"}) put(src_ + "/" + n, std::string("new ") + n);
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(u() + " -s C:\\\\f1 C:\\\\f2 C:\\\\f3 C:\\\\f4 C:\\\\f5 > " + stream).code, 0);
  for (const char* n : {"f1", "f2", "f3", "f4", "f5"}) put(dst_ + "/" + n, std::string("old ") + n);
  Result r = sh(std::string("python3 ") + XFER_TOOLS "/answer_conflicts.py \"" + Conflict_prefix + "\" " + stream +
                " rnyR " + u() + " -r -m C:\\\\=D:\\\\");
  EXPECT_EQ(r.out, "D:\\f1\nD:\\f2\nD:\\f3\nD:\\f4\nexit 0\n") << r.out;
  EXPECT_EQ(slurp(dst_ + "/f1"), "old f1");
  EXPECT_EQ(slurp(dst_ + "/~f1"), "new f1");
  EXPECT_EQ(slurp(dst_ + "/f2"), "old f2");
  EXPECT_EQ(slurp(dst_ + "/f3"), "new f3");
  EXPECT_EQ(slurp(dst_ + "/~f4"), "new f4");
  EXPECT_EQ(slurp(dst_ + "/~f5"), "new f5");  // R: no question for f5
  EXPECT_EQ(slurp(dst_ + "/f5"), "old f5");
}

}  // namespace

namespace {

// Swap, mail and log files named by a directive file: the swap files come
// back as sparse files of their size holding zeros, an empty one empty.
TEST_F(Uasm, SwapMailAndLogModules) {
  put(src_ + "/cbx.dir", "swapasm : swap.sys zero.sys\nmailasm : mbox\nlogasm : app.log\n");
  put(src_ + "/swap.sys", "not saved");
  ASSERT_EQ(truncate((src_ + "/swap.sys").c_str(), 100 * 1024 * 1024), 0);
  put(src_ + "/zero.sys", "");
  put(src_ + "/mbox", "From a\n");
  put(src_ + "/app.log", "line\n");
  std::string stream = root_.dir() + "/stream";
  Result r = sh(u() + " -s C:\\\\ > " + stream + " && " + u() + " -r -m C:\\\\=D:\\\\out < " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(stat((dst_ + "/out/swap.sys").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 100 * 1024 * 1024);
  EXPECT_LT(st.st_blocks * 512, 1024 * 1024) << "sparse";
  EXPECT_EQ(sh("cmp -n 104857600 " + dst_ + "/out/swap.sys /dev/zero").code, 0);
  ASSERT_EQ(stat((dst_ + "/out/zero.sys").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(slurp(dst_ + "/out/mbox"), "From a\n");
  EXPECT_EQ(slurp(dst_ + "/out/app.log"), "line\n");
  EXPECT_NE(access((dst_ + "/out/mbox.lock").c_str(), F_OK), 0);
  // The stream holds no data of the swap file.
  EXPECT_EQ(slurp(stream).find("not saved"), std::string::npos);
}

// A swap file over 2 GiB comes back with its size, sparse.
TEST_F(Uasm, SwapFileOverTwoGigabytes) {
  put(src_ + "/cbx.dir", "swapasm : big.sys\n");
  put(src_ + "/big.sys", "");
  ASSERT_EQ(truncate((src_ + "/big.sys").c_str(), 3221225472LL), 0);
  std::string stream = root_.dir() + "/stream";
  Result r = sh(u() + " -s C:\\\\ > " + stream + " && " + u() + " -r -m C:\\\\=D:\\\\out < " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  struct stat st {};
  ASSERT_EQ(stat((dst_ + "/out/big.sys").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3221225472LL);
  EXPECT_LT(st.st_blocks * 512, 1024 * 1024) << "sparse";
}

// A mailbox whose lock another program (dotlockfile) holds through every
// wait is left as it is and fails the file.
TEST_F(Uasm, LockedMailboxIsNotOverwritten) {
  if (!have("dotlockfile")) GTEST_SKIP() << "dotlockfile is needed (scripts/install-deps.sh)";
  put(src_ + "/cbx.dir", "mailasm : mbox\n");
  put(src_ + "/mbox", "saved\n");
  std::string stream = root_.dir() + "/stream";
  // The save waits for the lock 12 times, then saves the file anyway.
  ASSERT_EQ(sh("dotlockfile -l " + src_ + "/mbox.lock").code, 0);
  setenv("UASM_NO_WAIT", "1", 1);
  Result s = sh(u() + " -s -v C:\\\\ > " + stream);
  unsetenv("UASM_NO_WAIT");
  ASSERT_EQ(s.code, 0) << s.out;
  EXPECT_EQ(access((src_ + "/mbox.lock").c_str(), F_OK), 0) << "another's lock stays";
  EXPECT_NE(slurp(stream).find("saved\n"), std::string::npos);
  sh("dotlockfile -u " + src_ + "/mbox.lock");
  mkdir((dst_ + "/out").c_str(), 0755);
  put(dst_ + "/out/mbox", "new mail\n");
  ASSERT_EQ(sh("dotlockfile -l " + dst_ + "/out/mbox.lock").code, 0);
  setenv("UASM_NO_WAIT", "1", 1);
  Result r = sh(u() + " -r -iY -m C:\\\\=D:\\\\out < " + stream);
  unsetenv("UASM_NO_WAIT");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_EQ(slurp(dst_ + "/out/mbox"), "new mail\n");
  sh("dotlockfile -u " + dst_ + "/out/mbox.lock");
}

}  // namespace

namespace {

// A raw save writes over an existing target without truncating it; a
// missing target is not created and fails the file.
TEST_F(Uasm, RawModuleWritesOverExistingTargetsOnly) {
  put(src_ + "/cbx.dir", "rawasm : dev.img\n");
  std::string data;
  for (int i = 0; i < 1500; ++i) data += static_cast<char>('a' + i % 26);
  put(src_ + "/dev.img", data);
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(u() + " -s C:\\\\ > " + stream).code, 0);
  mkdir((dst_ + "/out").c_str(), 0755);
  put(dst_ + "/out/dev.img", std::string(3000, 'z'));
  Result r = sh(u() + " -r -iY -m C:\\\\=D:\\\\out < " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(slurp(dst_ + "/out/dev.img"), data + std::string(1500, 'z'));
  r = sh(u() + " -r -iY -m C:\\\\=D:\\\\none < " + stream);
  EXPECT_EQ(r.code, 228) << r.out;
  EXPECT_NE(r.out.find("t already exist, skipping recover"), std::string::npos) << r.out;
  EXPECT_NE(access((dst_ + "/none/dev.img").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// The length of a record's "-L" argument limits what a chunk-form raw
// recover writes: 1000 of 1500 bytes are written and the excess is
// reported (43); a shorter stream is reported as ended early (42); no
// length writes everything. Streams from the Python encoder.
TEST_F(Uasm, RawRecoverLengthLimitsTheWrite) {
  struct Case {
    const char* len;
    size_t saved, written;
    int code;
    const char* message;
  } cases[] = {
      {"1000", 1500, 1000, 228, "dev.img bigger than expected size of 1000 bytes"},
      {"1000", 800, 800, 228, "unexpected save stream EOF for D:\\out\\dev.img"},
      {"3b", 20000, 1536, 228, "bigger than expected size of 1536 bytes"},
      {"", 20000, 20000, 0, ""},
  };
  for (const Case& c : cases) {
    std::string stream = root_.dir() + "/stream";
    Result r = sh(std::string("python3 ") + XFER_TOOLS "/small_streams.py " + ORACLE_DIR + " raw " + stream + " \"" +
                  c.len + "\" " + std::to_string(c.saved));
    ASSERT_EQ(r.code, 0) << r.out;
    sh("rm -rf " + dst_ + "/out");
    mkdir((dst_ + "/out").c_str(), 0755);
    put(dst_ + "/out/dev.img", "");
    r = sh(u() + " -r -iY < " + stream);
    EXPECT_EQ(r.code, c.code) << c.len << " " << c.saved << ": " << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    std::string want;
    for (size_t i = 0; i < c.written; ++i) want += static_cast<char>((i * 7 + 3) & 0xFF);
    EXPECT_EQ(slurp(dst_ + "/out/dev.img"), want) << c.len << " " << c.saved;
  }
}

}  // namespace

namespace {

// Raw saves in section form with a length bound ("-L" of the directive):
// the save reads no further than the length; the recover writes what the
// sections bring and compares it with the record's length: fewer bytes
// report 42, more (a stream from the Python encoder) 43, each failing the
// file.
TEST_F(Uasm, RawSectionFormWithALength) {
  auto pattern = [](size_t n) {
    std::string d;
    for (size_t i = 0; i < n; ++i) d += static_cast<char>((i * 7 + 3) & 0xFF);
    return d;
  };
  struct Case {
    const char* what;
    size_t device;   // bytes of the device stand-in (0: a Python stream instead)
    size_t python;   // data bytes of the Python stream
    size_t written;  // bytes over the target
    int save_code, code;
    const char* save_message;
    const char* message;
  } cases[] = {
      {"device longer than the length", 1500, 0, 1000, 0, 0, "", ""},
      {"device as long as the length", 1000, 0, 1000, 0, 0, "", ""},
      {"device shorter than the length", 800, 0, 800, 228, 228, "rawasm expected EOF at offset 800 before 1000 bytes read",
       "unexpected save stream EOF for D:\\out\\dev.img"},
      {"stream longer than the length", 0, 1500, 1500, 0, 228, "",
       "D:\\out\\dev.img bigger than expected size of 1000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stream = root_.dir() + "/stream";
    std::string data;
    Result r;
    if (c.device) {
      sh("rm -rf " + src_ + " && mkdir -p " + src_);
      put(src_ + "/cbx.dir", "rawasm -L1000 : dev.img\nskip : cbx.dir\n");
      data = pattern(c.device);
      put(src_ + "/dev.img", data);
      r = sh(u() + " -s C:\\\\ > " + stream);
      EXPECT_EQ(r.code, c.save_code) << r.out;
      EXPECT_NE(r.out.find(c.save_message), std::string::npos) << r.out;
    } else {
      r = sh(std::string("python3 ") + XFER_TOOLS "/small_streams.py " + ORACLE_DIR + " rawsec " + stream + " 1000 " +
             std::to_string(c.python));
      ASSERT_EQ(r.code, 0) << r.out;
      data = pattern(c.python);
    }
    sh("rm -rf " + dst_ + "/out");
    mkdir((dst_ + "/out").c_str(), 0755);
    put(dst_ + "/out/dev.img", std::string(3000, 'z'));
    r = sh(u() + " -r -iY -m C:\\\\=D:\\\\out < " + stream);
    EXPECT_EQ(r.code, c.code) << r.out;
    if (*c.message) EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    else EXPECT_EQ(r.out.find("expected"), std::string::npos) << r.out;
    EXPECT_EQ(slurp(dst_ + "/out/dev.img"), data.substr(0, c.written) + std::string(3000 - c.written, 'z'));
  }
}

}  // namespace

namespace {

// Old sparse chunk streams from the Python encoder: the recovered file
// equals one Python writes piece by piece, with the same data runs
// (SEEK_DATA / SEEK_HOLE); a chunk too short for its offset ends the run.
TEST_F(Uasm, HoleyFilesMatchPythonBuiltOnes) {
  struct Case {
    const char* what;
    const char* size;
    const char* pieces;
    int code;
  } cases[] = {
      {"last piece ends below the size", "8192", "0:4096", 0},
      {"holes between pieces", "4194304", "0:100 1048576:5000 3145728:10", 0},
      {"pieces out of order", "65536", "32768:10 0:10", 0},
      {"ends at the size", "8192", "0:8192", 0},
      {"pieces beyond 2 GiB", "3221225472", "0:10 2147483648:100 3221225000:400", 0},
  };
  for (const Case& c : cases) {
    std::string stream = root_.dir() + "/stream", want = root_.dir() + "/want.bin";
    Result r = sh(std::string("python3 ") + XFER_TOOLS "/small_streams.py " + ORACLE_DIR + " holey " + stream + " " +
                  c.size + " " + want + " " + c.pieces);
    ASSERT_EQ(r.code, 0) << r.out;
    sh("rm -rf " + dst_ + "/out");
    mkdir((dst_ + "/out").c_str(), 0755);
    r = sh(u() + " -r -iY < " + stream);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.out;
    EXPECT_EQ(r.out, "") << c.what;
    std::string got = dst_ + "/out/sparse.bin";
    struct stat sw {}, sg {};
    ASSERT_EQ(stat(want.c_str(), &sw), 0);
    ASSERT_EQ(stat(got.c_str(), &sg), 0) << c.what;
    EXPECT_EQ(sg.st_size, sw.st_size) << c.what;
    // Big sparse files: their data runs (below) and the bytes of the last piece.
    if (sw.st_size < (1 << 30)) EXPECT_EQ(sh("cmp " + want + " " + got).code, 0) << c.what;
    else EXPECT_EQ(sh("cmp -i 3221225000 -n 400 " + want + " " + got).code, 0) << c.what;
    auto runs = [&](const std::string& f) {
      return sh(std::string("python3 ") + XFER_TOOLS "/small_streams.py " + ORACLE_DIR + " runs " + f).out;
    };
    EXPECT_EQ(runs(got), runs(want)) << c.what;
  }
  // A chunk of 2 bytes cannot hold its offset: a bad stream.
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(std::string("python3 ") + XFER_TOOLS "/small_streams.py " + ORACLE_DIR + " holey " + stream +
               " 8192 " + root_.dir() + "/w 0:100 0:-1")
                .code,
            0);
  Result r = sh(u() + " -r -iY < " + stream);
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("xdr bytes failed - bad save stream"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The test module: "-S1M" saves 1000 KB of words holding their offsets
// (checked against Python's words) and the header's size is 1,024,000; the
// recover checks them and writes nothing; one changed word fails the file
// with message 86.
TEST_F(Uasm, TestModuleWritesAndChecksOffsetWords) {
  put(src_ + "/cbx.dir", "bigasm -S1M : big.dat\nbigasm : one.dat\n");
  put(src_ + "/big.dat", "x");
  put(src_ + "/one.dat", "y");
  std::string stream = root_.dir() + "/stream";
  Result r = sh(u() + " -s C:\\\\ > " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  std::string bytes = slurp(stream);
  // Python's words: the big-endian offsets of 1,024,000 bytes, in test-data
  // sections one after the other.
  r = sh(std::string("python3 ") + XFER_TOOLS "/small_streams.py " + ORACLE_DIR + " words " + stream + " 1024000");
  EXPECT_EQ(r.out, "ok\n");
  r = sh(u() + " -r -iY -m C:\\\\=D:\\\\out < " + stream);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(access((dst_ + "/out/big.dat").c_str(), F_OK), 0) << "nothing is written";
  // One word changed (the word holding offset 512000).
  std::string words("\x00\x07\xCF\xFC\x00\x07\xD0\x00", 8);
  size_t at = bytes.find(words);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 7] = 1;
  put(stream, bytes);
  r = sh(u() + " -r -iY -m C:\\\\=D:\\\\out < " + stream);
  EXPECT_EQ(r.code, 228) << r.out;
  EXPECT_NE(r.out.find("expected data value 512000, got 512001"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// A filtering module (compressasm) hands names to an external module whose
// stream comes in chunk form (written by the Python encoder): each record
// gets compressasm's module record in front of the child's and its chunks
// go through compressasm's filter; the recover undoes the filter and hands
// the records, as the child wrote them, to the external module again.
TEST_F(Uasm, FilteringParentRewrapsAnExternalModulesStream) {
  ASSERT_EQ(sh("cp " + u() + " " + u("compressasm")).code, 0);
  put(src_ + "/cbx.dir", "extasm : *.sh\n");
  put(src_ + "/ext1.sh", "x");
  put(src_ + "/ext2.sh", "y");
  const std::string canned = root_.dir() + "/ext.bin", stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(std::string("python3 ") + ORACLE_DIR + "/savestream.py external_chunks | python3 -c \"import sys; "
                                                      "sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read()))\" > " +
               canned)
                .code,
            0);
  Result r = sh("EXTASM_MODE=stream EXTASM_STREAM=" + canned + " " + u("compressasm") + " -s -v -v C:\\\\ > " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("compressasm: got C:\\ext1.sh, adding ASM for extasm\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[extasm: -s C:\\ext2.sh]\n"), std::string::npos) << r.out;
  const std::string list = sh("python3 " XFER_TOOLS "/read_savestream.py " + stream).out;
  // Compressed chunks carry the tag 0x7e; five bytes do not shrink (tag 0).
  EXPECT_NE(list.find("REC C:\\ext1.sh catype=0x11168805 flags=0x20 size=20000 mods=compressasm,extasm entries= "
                      "sections=chunk:"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("REC C:\\ext2.sh catype=0x11168805 flags=0x20 size=5 mods=compressasm,extasm entries= "
                      "sections=chunk:6:00 streams="),
            std::string::npos)
      << list;
  size_t at = list.find("REC C:\\ext1.sh");
  ASSERT_NE(at, std::string::npos);
  std::string line = list.substr(at, list.find('\n', at) - at);
  EXPECT_NE(line.find(":7e"), std::string::npos) << line;
  EXPECT_EQ(line.find("chunk:9000:"), std::string::npos) << "chunks were copied uncompressed: " << line;

  r = sh(u() + " -r -m C:\\\\=D:\\\\ < " + stream);
  ASSERT_EQ(r.code, 0) << r.out;
  std::string want(20000, '\0');
  for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  EXPECT_EQ(slurp(dst_ + "/ext1.sh"), want);
  EXPECT_EQ(slurp(dst_ + "/ext2.sh"), "short");
  // The child got the records without compressasm's module record.
  std::string log = slurp(root_.dir() + "/extasm.log");
  EXPECT_NE(log.find("-r|\n"), std::string::npos) << log;
}

// Count mode through a child: the child's count line joins the totals (its
// end word less), each of its records grows by the running module's record
// (message 122), and a filtering module scales the child's data bytes by
// its estimate.
TEST_F(Uasm, CountModeThroughAChild) {
  put(src_ + "/cbx.dir", "extasm : *.sh\n");
  put(src_ + "/run.sh", std::string(10000, 'r'));
  put(src_ + "/two.sh", std::string(30000, 't'));
  auto counts = [&](const std::string& cmd, unsigned long* v) {
    Result r = sh(cmd);
    EXPECT_EQ(r.code, 0) << r.out;
    size_t at = r.out.rfind("records");
    size_t line = at == std::string::npos ? 0 : r.out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    EXPECT_EQ(std::sscanf(r.out.c_str() + line, "%lu records %lu header bytes %lu data bytes", &v[0], &v[1], &v[2]), 3)
        << r.out;
    return r.out;
  };
  unsigned long all[3] = {}, child[3] = {}, own[3] = {};
  std::string out = counts(u() + " -sb -v -v C:\\\\", all);
  // What the child counts (as extasm it saves the names itself).
  counts(u("extasm") + " -sb C:\\\\run.sh C:\\\\two.sh", child);
  // The same tree without the directive's names (a directive file of the
  // same length).
  put(src_ + "/cbx.dir", "skip   : *.sh\n");
  counts(u() + " -sb C:\\\\", own);
  EXPECT_EQ(child[0], 2u);
  EXPECT_EQ(all[0], own[0] + child[0]);
  EXPECT_EQ(all[2], own[2] + child[2]);
  // {"uasm"}: names present, the string, no next name, no argument, the
  // list link.
  const unsigned long cost = 4 + 8 + 4 + 4 + 4;
  EXPECT_NE(out.find("uasm: adding " + std::to_string(child[0] * cost) + " to header count for `extasm' ASM info"),
            std::string::npos)
      << out;
  EXPECT_EQ(all[1], own[1] + child[1] - 4 + child[0] * cost);

  // Run as compressasm: the child's data bytes count at 55 percent.
  ASSERT_EQ(sh("cp " + u() + " " + u("compressasm")).code, 0);
  put(src_ + "/cbx.dir", "extasm : *.sh\n");
  unsigned long comp[3] = {}, comp_own[3] = {};
  counts(u("compressasm") + " -sb C:\\\\", comp);
  put(src_ + "/cbx.dir", "skip   : *.sh\n");
  counts(u("compressasm") + " -sb C:\\\\", comp_own);
  EXPECT_EQ(comp[0], comp_own[0] + child[0]);
  EXPECT_EQ(comp[2], comp_own[2] + child[2] * 55 / 100);
}

}  // namespace

namespace {

// Existing files without an answer flag or an answer stream: the question
// goes to the terminal (here a pty that a Python script answers).
TEST_F(Uasm, ConsoleAsksAboutExistingFiles) {
  for (const char* n : {"f1", "f2", "f3"}) put(src_ + "/" + n, std::string("new ") + n);
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(u() + " -s C:\\\\f1 C:\\\\f2 C:\\\\f3 > " + stream).code, 0);
  for (const char* n : {"f1", "f2", "f3"}) put(dst_ + "/" + n, std::string("old ") + n);
  // "x" is no answer: asked again; then overwrite, skip, rename.
  Result r = sh(std::string("python3 ") + XFER_TOOLS "/console_answers.py " + stream + " xynr " + u() +
                " -r -m C:\\\\=D:\\\\");
  // The default shown is the last answer.
  const std::string q = " file exists, overwrite (n, y, N, Y) or rename (r, R) [";
  EXPECT_EQ(r.out, "D:\\f1" + q + "n]?\nD:\\f1" + q + "n]?\nD:\\f2" + q + "y]?\nD:\\f3" + q + "n]?\nexit 0\n")
      << r.out;
  EXPECT_EQ(slurp(dst_ + "/f1"), "new f1");
  EXPECT_EQ(slurp(dst_ + "/f2"), "old f2");
  EXPECT_EQ(slurp(dst_ + "/f3"), "old f3");
  EXPECT_EQ(slurp(dst_ + "/~f3"), "new f3");
}

// A target another process holds without sharing: the data goes to a
// temporary file that replaces the target at the next start (the files
// shim's pending moves, carried out by ntmoves -a).
TEST_F(Uasm, LockedTargetTakesTheDelayedMove) {
  put(src_ + "/busy.txt", "new data");
  std::string stream = root_.dir() + "/stream";
  ASSERT_EQ(sh(u() + " -s C:\\\\busy.txt > " + stream).code, 0);
  put(dst_ + "/busy.txt", "old");
  // The installation's temporary folder, where the replacement waits.
  mkdir((root_.dir() + "/tmp").c_str(), 0700);
  int ready[2], hold[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Opened without any sharing; held until the test lets go.
    close(ready[0]);
    close(hold[1]);
    std::u16string w;
    for (char c : std::string("D:\\busy.txt")) w += static_cast<char16_t>(c);
    intptr_t h = CreateFileW(reinterpret_cast<const uint16_t*>(w.c_str()), NT_GENERIC_READ, 0, nullptr,
                             NT_OPEN_EXISTING, 0, 0);
    char c = h == NT_INVALID_HANDLE ? 'e' : 'k';
    if (write(ready[1], &c, 1) != 1) std::_Exit(2);
    if (read(hold[0], &c, 1) < 0) std::_Exit(3);
    std::_Exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'k');
  Result r = sh(u() + " -r -iY -m C:\\\\=D:\\\\ < " + stream);
  close(hold[1]);
  close(ready[0]);
  int st = 0;
  EXPECT_EQ(waitpid(holder, &st, 0), holder);
  EXPECT_NE(r.out.find("D:\\busy.txt: you must reboot to restore this file!"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(dst_ + "/busy.txt"), "old");
  Result moves = sh(std::string(NTMOVES_TOOL) + " -l");
  EXPECT_NE(moves.out.find(" -> " + dst_ + "/busy.txt"), std::string::npos) << moves.out;
  moves = sh(std::string(NTMOVES_TOOL) + " -a");
  EXPECT_EQ(moves.out, "1 of 1 pending moves done\n");
  EXPECT_EQ(slurp(dst_ + "/busy.txt"), "new data");
}

}  // namespace
