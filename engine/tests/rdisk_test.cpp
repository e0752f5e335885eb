// The repair-disk module: the repair programs (stand-in scripts recording
// their argument vectors and directories; missing, hanging and failing),
// the order of the saved records (read back by read_savestream.py), the
// recover to drive A: with and without a diskette, and the compare against
// the repair directory.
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

#include "hostbase/killevent.h"
#include "hostbase/osfacts.h"
#include "hostbase/output.h"
#include "internal.h"
#include "ntshim/accounts.h"
#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "savewalk_fixture.h"
#include "xfer/xfer.h"

namespace {

using savewalk::put;
using savewalk::slurp;

// Running total of the requested waits. fast_delay adds its argument and returns the new sum at
// once, so a wait made through the delay hook takes no real time. The total is not reset between
// tests.
uint32_t g_ticks = 0;
uint32_t fast_delay(uint32_t ms) { return g_ticks += ms; }

class RepairDisk : public ::testing::Test {
 protected:
  // root_ is a member and so exists before this runs; the paths used here can therefore be built
  // from it. Environment variables and module state are process-wide, so every test starts by
  // setting them afresh.
  void SetUp() override {
    hb_set_delay_func(fast_delay);
    std::string win = ntshim::files::windows_dir();
    repair_ = win + "/Repair";
    // subdir is there to be left out: the save test expects records for the plain files of the
    // directory and none for a directory inside it.
    ASSERT_EQ(std::system(("mkdir -p " + repair_ + "/subdir").c_str()), 0);
    put(repair_ + "/setup.log", "setup log\n");
    put(repair_ + "/autoexec.nt", "autoexec\n");
    bin_ = root_.dir() + "/bin";
    mkdir(bin_.c_str(), 0755);
    log_ = root_.dir() + "/programs.log";
    // Stand-ins: each records its name, arguments and directory; MODE
    // switches one of them to hang or fail.
    auto script = [&](const std::string& name, const std::string& body) {
      std::string p = bin_ + "/" + name;
      put(p, "#!/bin/sh\necho \"" + name + " $* in $(pwd)\" >> " + log_ + "\n" +
                 "[ \"$REPAIR_HANG\" = " + name + " ] && exec sleep 30\n" +
                 "[ \"$REPAIR_FAIL\" = " + name + " ] && exit 3\n" + body);
      chmod(p.c_str(), 0755);
      return p;
    };
    // The bodies use relative file names, so their output lands in whatever directory the module
    // starts them in. This one overwrites setup.log, which shows later whether the refresh came
    // before the files were read.
    setenv("CBX_RDISK_PROGRAM", script("rdisk", "echo refreshed > setup.log\n").c_str(), 1);
    setenv("CBX_WINMSD_PROGRAM", script("winmsd", "echo report > " + host() + ".TXT\n").c_str(), 1);
    setenv("CBX_IPCONFIG_PROGRAM", script("ipconfig", "echo ip line 1; echo ip line 2\n").c_str(), 1);
    setenv("CBX_IPXROUTE_PROGRAM", script("ipxroute", "echo ipx line\n").c_str(), 1);
    setenv("CBX_REPAIR_WAIT_MS", "5000", 1);
    unsetenv("REPAIR_HANG");
    unsetenv("REPAIR_FAIL");
    xfer::set_os_version(HB_OS_NT_WORKSTATION);
    xfer::forget_drives();
    Vflag = 0;
    asm_state()->iflg = 'n';
    stream_ = root_.dir() + "/stream";
    a_ = root_.dir() + "/floppy";
  }
  void TearDown() override {
    hb_set_delay_func(nullptr);
    xfer::set_os_version(0);
    for (const char* v : {"CBX_RDISK_PROGRAM", "CBX_WINMSD_PROGRAM", "CBX_IPCONFIG_PROGRAM", "CBX_IPXROUTE_PROGRAM",
                          "CBX_REPAIR_WAIT_MS"})
      unsetenv(v);
    asm_state()->mode = 0;
  }
  static std::string host() {
    std::string h = ntshim::security::network().computer;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }
  // Saves the whole pseudo-volume into stream_ and returns the module's status. The name goes into
  // the state's own buffer because sc.name points there, and the stream is finished before
  // returning so that a reader or a recover can open it.
  int32_t save(std::string* err = nullptr) {
    savewalk::RowSave rs(stream_, "rdiskasm");
    save_context& sc = rs.sc;
    std::strcpy(asm_state()->name, "REPAIRDISK:\\");
    sc.name = asm_state()->name;
    testing::internal::CaptureStderr();
    int32_t r = rdiskasm_save(&sc, nullptr);
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    rs.file.finish();
    return r;
  }
  int32_t run(char mode, std::string* err = nullptr) { return savewalk::recover_stream_file(stream_, mode, err); }
  ntshim::TempRoot root_;
  std::string repair_, bin_, log_, stream_, a_;
};

TEST_F(RepairDisk, NamesOfThePseudoVolume) {
  EXPECT_TRUE(is_repairdisk_path("REPAIRDISK:"));
  EXPECT_TRUE(is_repairdisk_path("repairdisk:\\x"));
  // The name must match up to the colon, so one extra letter before it is enough to refuse; letter
  // case does not count.
  EXPECT_FALSE(is_repairdisk_path("REPAIRDISKS:"));
  EXPECT_FALSE(is_repairdisk_path("REGISTRY:"));
  asm_stat st{};
  ASSERT_EQ(repairdisk_getstats("REPAIRDISK:\\", &st), 0);
  EXPECT_EQ(st.attributes, ASM_ATTR_VOLROOT);
  EXPECT_NE(st.write_hi, 0u) << "the current time";
  // Any path below the root is accepted, but without the volume-root attribute.
  ASSERT_EQ(repairdisk_getstats("REPAIRDISK:\\any\\thing", &st), 0);
  EXPECT_EQ(st.attributes, 0u);
  EXPECT_EQ(repairdisk_findfirst("REPAIRDISK:\\*.*", &st), 0);
  EXPECT_STREQ(st.name, ".");
  EXPECT_EQ(repairdisk_findfirst("REPAIRDISK:\\sub", &st), -1);
  char b[1100];
  ASSERT_EQ(repair_dir(b, sizeof b), 1);
  EXPECT_EQ(std::string(b), repair_) << "the entry's own letter case";
  // Eight bytes cannot hold the path and its terminator, and the call reports 0 rather than
  // success with a cut name.
  EXPECT_EQ(repair_dir(b, 8), 0);
  // The disk label is only a level of the pseudo-volume: it is dropped, and the rest of the name
  // is looked up in the repair directory.
  ASSERT_EQ(repairdisk_filepath("REPAIRDISK:\\Windows NT Emergency Repair Disk\\setup.log", b), 1);
  EXPECT_EQ(std::string(b), repair_ + "/setup.log");
}

TEST_F(RepairDisk, SaveRunsTheProgramsThenFilesDirectoryRoot) {
  std::string err;
  EXPECT_EQ(save(&err), ASM_DONE) << err;
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_NE(std::string(cwd), repair_) << "this process stays where it was";
  std::string expect_log = "rdisk /S- in " + repair_ + "\nwinmsd /s /f in " + repair_ + "\nipconfig /all in " +
                           repair_ + "\nipxroute config in " + repair_ + "\n";
  EXPECT_EQ(slurp(log_), expect_log) << err;
  EXPECT_EQ(slurp(repair_ + "/" + host() + ".TXT"), "report\nip line 1\nip line 2\nipx line\n");
  EXPECT_EQ(slurp(repair_ + "/setup.log"), "refreshed\n");
  std::vector<std::string> recs = savewalk::run_reader(stream_);
  ASSERT_GE(recs.size(), 6u);
  const std::string dir = "REPAIRDISK:\\Windows NT Emergency Repair Disk";
  std::vector<std::string> names;
  std::vector<std::string> lines;
  for (const std::string& r : recs)
    if (r.rfind("REC ", 0) == 0) {
      // The name lies between "REC " and " catype", hence the start at 4 and the length reduced by
      // 4. For "REC X catype" the find gives 5 and the name is one character, "X".
      names.push_back(r.substr(4, r.find(" catype") - 4));
      lines.push_back(r);
    }
  // Five records are setup.log, autoexec.nt and the report, then the directory, then the root. A
  // record for subdir would make six.
  ASSERT_EQ(lines.size(), 5u);
  recs = lines;
  ASSERT_EQ(names.size(), 5u);
  // The order of the three files among themselves is left open; what counts is that they precede
  // the directory record, which precedes the root.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(names[i].rfind(dir + "\\", 0), 0u) << names[i];
  EXPECT_EQ(names[3], dir + "\\");
  EXPECT_EQ(names[4], "REPAIRDISK:\\");
  EXPECT_NE(recs[3].find("entries="), std::string::npos);
  EXPECT_NE(recs[3].find("setup.log"), std::string::npos) << recs[3];
  EXPECT_NE(recs[3].find(host() + ".TXT"), std::string::npos) << recs[3];
  EXPECT_NE(recs[4].find("entries=Windows NT Emergency Repair Disk"), std::string::npos) << recs[4];
  EXPECT_EQ(recs[0].find("subdir"), std::string::npos);
}

TEST_F(RepairDisk, MissingHangingAndFailingProgramsLetTheSaveGoOn) {
  struct Case {
    const char* what;
    const char* unset;
    const char* hang;
    const char* fail;
    const char* message;
  } cases[] = {
      {"rdisk not configured", "CBX_RDISK_PROGRAM", nullptr, nullptr, "Cannot start RDISK.EXE"},
      {"winmsd hangs", nullptr, "winmsd", nullptr, nullptr},
      {"ipconfig fails", nullptr, nullptr, "ipconfig", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copied into a string because the pointer from getenv may become invalid once the environment
    // is changed.
    std::string keep = std::getenv("CBX_RDISK_PROGRAM");
    if (c.unset) unsetenv(c.unset);
    if (c.hang) {
      setenv("REPAIR_HANG", c.hang, 1);
      setenv("CBX_REPAIR_WAIT_MS", "300", 1);
    }
    if (c.fail) setenv("REPAIR_FAIL", c.fail, 1);
    std::string err;
    EXPECT_EQ(save(&err), ASM_DONE) << err;
    if (c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    std::vector<std::string> recs = savewalk::run_reader(stream_);
    EXPECT_GE(recs.size(), 5u);
    unsetenv("REPAIR_HANG");
    unsetenv("REPAIR_FAIL");
    setenv("CBX_REPAIR_WAIT_MS", "5000", 1);
    setenv("CBX_RDISK_PROGRAM", keep.c_str(), 1);
  }
  // A relative program name is never looked up on a search path.
  setenv("CBX_RDISK_PROGRAM", "rdisk", 1);
  setenv("PATH", (bin_ + ":" + std::getenv("PATH")).c_str(), 1);
  unlink(log_.c_str());
  std::string err;
  save(&err);
  EXPECT_EQ(slurp(log_).find("rdisk"), std::string::npos);
  EXPECT_NE(err.find("Cannot start RDISK.EXE"), std::string::npos) << err;
}

TEST_F(RepairDisk, RecoverWritesTheFilesToTheDiskette) {
  ASSERT_EQ(save(), ASM_DONE);
  // The drive is mapped to a directory that does not exist yet, which plays the part of a drive
  // without a diskette. Creating the directory later inserts one.
  ASSERT_TRUE(ntshim::files::set_drive('A', a_));
  xfer::forget_drives();
  // No diskette: one notice, nothing written, the files failed.
  std::string err;
  EXPECT_EQ(run('r', &err), ASM_WARN) << err;
  size_t first = err.find("Cannot access A:");
  EXPECT_NE(first, std::string::npos) << err;
  // Three files are bound for the drive, yet a second search starting just past the first notice
  // must find nothing.
  EXPECT_EQ(err.find("Cannot access A:", first + 1), std::string::npos) << "asked once: " << err;
  // With a diskette: the files at its root.
  mkdir(a_.c_str(), 0755);
  asm_state()->iflg = 'n';
  EXPECT_EQ(run('r', &err), ASM_DONE) << err;
  EXPECT_EQ(slurp(a_ + "/setup.log"), "refreshed\n");
  EXPECT_EQ(slurp(a_ + "/autoexec.nt"), "autoexec\n");
  EXPECT_EQ(slurp(a_ + "/" + host() + ".TXT"), slurp(repair_ + "/" + host() + ".TXT"));
  // The files go to the root of the diskette, so the label must not turn up there as a directory.
  EXPECT_NE(access((a_ + "/Windows NT Emergency Repair Disk").c_str(), F_OK), 0);
}

TEST_F(RepairDisk, CompareAgainstTheRepairDirectory) {
  ASSERT_EQ(save(), ASM_DONE);
  std::string err;
  EXPECT_EQ(run('v', &err), ASM_DONE) << err;
  // The new text is ten bytes long, just like "refreshed\n", so the size alone cannot give the
  // change away.
  put(repair_ + "/setup.log", "changed!!\n");
  EXPECT_GE(run('v', &err), ASM_WARN) << err;
}

}  // namespace
