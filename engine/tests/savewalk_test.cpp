// The save walk over a scratch tree with directive files, checked by an
// independent reader of the save stream; the entry list and its split.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hostbase/output.h"
#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>

#include "ntest/child.h"
#include "ntshim/win32files.h"
#include "internal.h"
#include "savewalk_fixture.h"
#include "xfer/xfer.h"
#include "cbx/cbxstate.h"

namespace {

using savewalk::put;
using savewalk::run_reader;

// Gives each test an empty scratch tree as drive D and turns one save of it into lines of text.
// save() writes a stream file, keeps the status and counters in the members, and returns what the
// Python reader printed; tests then look for REC lines by name. Settings such as Vflag, Quit and
// the indirect flag are process-wide, so a test that changes one has to put it back for the next.
class SaveWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = root_.dir() + "/tree";
    mkdir(tree_.c_str(), 0755);
    ASSERT_TRUE(ntshim::files::set_drive('D', tree_));
    Vflag = 0;
    Quit = 0;
    // The streams of these cases are those of the indirect road.
    cbx_get_t()->indirect = 1;
  }
  void TearDown() override {
    cbx_get_t()->indirect = 0;
    protoreset();
  }
  std::vector<std::string> save(std::vector<std::string> paths) {
    std::string out = root_.dir() + "/stream";
    savewalk::SaveResult r = savewalk::save_to_stream(out, std::move(paths), chain_);
    status_ = r.status;
    records_ = r.records;
    hdrbytes_ = r.hdrbytes;
    databytes_ = r.databytes;
    // A debugging aid: with XFER_KEEP set, the latest stream is copied out of the scratch root,
    // which does not outlive the test.
    if (std::getenv("XFER_KEEP")) std::system(("cp " + out + " /tmp/xfer_last_stream").c_str());
    return run_reader(out);
  }
  ntshim::TempRoot root_;
  std::string tree_;
  int32_t status_ = 0;
  int64_t records_ = 0, hdrbytes_ = 0, databytes_ = 0;
  asdf_chain* chain_ = nullptr;
};

TEST_F(SaveWalk, TreeWithDirectivesAndContinuations) {
  mkdir((tree_ + "/sub").c_str(), 0755);
  mkdir((tree_ + "/many").c_str(), 0755);
  put(tree_ + "/a.txt", "hello");
  put(tree_ + "/b.tmp", "scratch");
  // The first rule holds for this directory only, while the plus sign makes the second apply below
  // it as well: sub\c.tmp is saved and sub\d.bak is not. The third names a module by path, which
  // is refused with a message, so run.sh is saved as if the rule were absent.
  put(tree_ + "/cbx.dir", "skip : *.tmp\n+skip : *.bak\n/tmp/x/evilasm : *.sh\n");
  put(tree_ + "/sub/c.tmp", "kept: own rules do not reach below");
  put(tree_ + "/sub/d.bak", "skipped: inherited");
  put(tree_ + "/run.sh", "#!/bin/sh\n");
  // Each name has 22 letters and underscores plus its number, 14890 characters for all 600. That
  // is enough to split the directory's list over several records.
  for (int i = 0; i < 600; ++i) put(tree_ + "/many/file_with_a_long_name_" + std::to_string(i), "x");
  testing::internal::CaptureStderr();
  std::vector<std::string> recs = save({"D:\\"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ignoring illegal external ASM name `/tmp/x/evilasm'"), std::string::npos) << err;
  EXPECT_EQ(status_, ASM_DONE);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), "END");
  std::map<std::string, std::string> by_name;
  std::vector<std::string> order;
  for (const auto& r : recs) {
    if (r.rfind("REC ", 0) != 0) continue;
    // A line starts with REC, a space, the name and another space, so the name runs from position
    // 4 to the next space. The names used here must not contain spaces.
    std::string name = r.substr(4, r.find(' ', 4) - 4);
    by_name[name] = r;
    order.push_back(name);
  }
  auto has = [&](const std::string& n) { return by_name.count(n) != 0; };
  EXPECT_TRUE(has("D:\\a.txt"));
  EXPECT_TRUE(has("D:\\run.sh"));  // the refused external module chose nothing
  EXPECT_FALSE(has("D:\\b.tmp"));
  EXPECT_TRUE(has("D:\\sub\\c.tmp"));
  EXPECT_FALSE(has("D:\\sub\\d.bak"));
  ASSERT_TRUE(has("D:\\sub\\"));
  // Piece form without a direct save: type 0x11168805, section-form flags.
  const std::string& a = by_name["D:\\a.txt"];
  EXPECT_NE(a.find("catype=0x11168805"), std::string::npos) << a;
  EXPECT_NE(a.find("size=5 "), std::string::npos) << a;
  EXPECT_NE(a.find("mods= "), std::string::npos) << a;  // the default module names none
  EXPECT_NE(a.find("sections=0x1b00:24 0x0100:"), std::string::npos) << a;
  // The conversion stops at the first character that is not a hex digit, so the rest of the line
  // after the flags does no harm.
  unsigned flags = std::stoul(a.substr(a.find("flags=") + 6), nullptr, 16);
  EXPECT_EQ(flags & 0x20400000u, 0x20400000u);
  // The directory lists what was saved in it, not the skipped names.
  const std::string& sub = by_name["D:\\sub\\"];
  // The space after the name matters: it ends the list, so c.tmp must be its only entry and d.bak
  // cannot follow it.
  EXPECT_NE(sub.find("entries=c.tmp "), std::string::npos) << sub;
  const std::string& top = by_name["D:\\"];
  EXPECT_EQ(top.find("b.tmp"), std::string::npos) << top;
  // The big directory: continuation records first, each ending in the next
  // continuation name, then the directory's own record ending in <1>.
  ASSERT_TRUE(has("D:\\many\\\\<1>\\"));
  ASSERT_TRUE(has("D:\\many\\\\<2>\\"));
  ASSERT_TRUE(has("D:\\many\\"));
  // The position in the order of saving. The names must be known to exist, as a missing one would
  // give the end position; the assertions above see to that.
  auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(pos("D:\\many\\\\<1>\\"), pos("D:\\many\\"));
  EXPECT_LT(pos("D:\\many\\\\<2>\\"), pos("D:\\many\\"));
  const std::string& c1 = by_name["D:\\many\\\\<1>\\"];
  // Entries are separated by a bar and the list ends with a space, so this finds the continuation
  // name only as the last entry. The chain runs from the directory's own record to <1> and from
  // there to <2>.
  EXPECT_NE(c1.find("|\\<2>\\ "), std::string::npos) << c1.substr(0, 200);
  unsigned cf = std::stoul(c1.substr(c1.find("flags=") + 6), nullptr, 16);
  EXPECT_TRUE(cf & 0x08000000u);
  EXPECT_NE(by_name["D:\\many\\"].find("|\\<1>\\ "), std::string::npos);
  size_t total = 0;
  for (const auto& [n, r] : by_name)
    if (n.rfind("D:\\many\\", 0) == 0) {
      // Only the part after the entries label up to the next space is searched, so the name at the
      // start of the line is not counted. A total of 600 means no name was lost or listed twice
      // where the list was split.
      std::string e = r.substr(r.find("entries=") + 8);
      e = e.substr(0, e.find(' '));
      for (size_t p = 0; (p = e.find("file_with", p)) != std::string::npos; ++p) ++total;
    }
  EXPECT_EQ(total, 600u);
}

TEST_F(SaveWalk, IgnoreStopsLowerDirectiveFilesUntilTheDirectoryEnds) {
  for (const char* d : {"/a", "/a/x", "/b"}) mkdir((tree_ + d).c_str(), 0755);
  put(tree_ + "/a/cbx.dir", "ignore\n");
  put(tree_ + "/a/x/cbx.dir", "skip : *.q\n");
  put(tree_ + "/a/x/f.q", "saved: its directive file is ignored");
  put(tree_ + "/b/cbx.dir", "skip : *.q\n");
  put(tree_ + "/b/f.q", "skipped: allowed again after a\\");
  put(tree_ + "/sub.q", "saved");
  testing::internal::CaptureStderr();
  std::vector<std::string> recs = save({"D:\\"});
  testing::internal::GetCapturedStderr();
  std::string all;
  // Keeps only the label and the name of each line. The line END is shorter than four characters,
  // so the search finds nothing and the whole line is kept.
  for (const auto& r : recs) all += r.substr(0, r.find(' ', 4)) + "\n";
  EXPECT_NE(all.find("REC D:\\a\\x\\f.q\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("REC D:\\b\\f.q\n"), std::string::npos) << all;
  EXPECT_NE(all.find("REC D:\\sub.q\n"), std::string::npos) << all;
  // The ignore state is shared by the whole walk and must be back at zero, or the next directory
  // or save would lose its directive files too.
  EXPECT_EQ(*getIgnor(), 0);
}

TEST_F(SaveWalk, RelativeParentIsRefused) {
  // The home path is what relative names are resolved against. With home at the root of D, the
  // name .. would leave it, so nothing is saved. The buffer is shared and is emptied again at the
  // end.
  std::snprintf(getHome(), 1025, "%s", "D:\\");
  testing::internal::CaptureStderr();
  save({".."});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is not contained below"), std::string::npos) << err;
  EXPECT_EQ(status_, ASM_NOTHING);
  getHome()[0] = '\0';
}

TEST_F(SaveWalk, VanishingEntriesAreRemovedInConstantTime) {
  // 100 000 entries created and removed again as the walk does when they
  // vanish: each removal finds the last entry through its link.
  save_context sc{};
  for (int i = 0; i < 100000; ++i) {
    std::string n = "e" + std::to_string(i);
    ASSERT_EQ(createdirentry(&sc, n.c_str()), 1);
    // Odd entries are removed right after they were added, so each removal takes the last entry of
    // a list that keeps growing. A search from the head each time would make the loop quadratic.
    if (i % 2) remove_direntry(&sc, n.c_str());
  }
  size_t count = 0;
  for (asm_dirent* e = sc.entries; e; e = e->next) ++count;
  // Half of the 100000 entries stay, those with even numbers.
  EXPECT_EQ(count, 50000u);
  remove_direntry(&sc, "e0");  // a search from the head still works
  // With e0 gone and e1 removed long before, e2 has to be the new head of the list.
  EXPECT_STREQ(sc.entries->name, "e2");
  freedirlist(sc.entries);
}

TEST_F(SaveWalk, RelativePathsAndThePrependPath) {
  mkdir((tree_ + "/sub").c_str(), 0755);
  put(tree_ + "/sub/f", "data");
  std::snprintf(getHome(), 1025, "%s", "D:\\sub\\");
  char pre[] = "sub\\";
  // The state keeps a pointer to this local array, so it is set back to null before the test
  // returns.
  asm_state()->prepend = pre;
  testing::internal::CaptureStderr();
  // Three cases: a plain relative name, one that climbs a level above the home directory after x
  // is cancelled out, and a full path. Only the first gets the prepend path; the second is
  // refused, and the third is saved under its own name with a warning.
  std::vector<std::string> recs = save({"f", "x\\..\\..\\f", "D:\\sub\\f"});
  std::string err = testing::internal::GetCapturedStderr();
  asm_state()->prepend = nullptr;
  getHome()[0] = '\0';
  EXPECT_NE(err.find("pathname x\\..\\..\\f not contained below D:\\sub\\"), std::string::npos) << err;
  EXPECT_NE(err.find("prepend path sub\\ ignored for D:\\sub\\f"), std::string::npos) << err;
  std::string all;
  for (const auto& r : recs) all += r.substr(0, r.find(' ', 4)) + "\n";
  EXPECT_NE(all.find("REC sub\\f\n"), std::string::npos) << all;  // saved names begin with the prepend path
  EXPECT_NE(all.find("REC D:\\sub\\f\n"), std::string::npos) << all;
}

TEST_F(SaveWalk, CountPassWritesNothing) {
  // The count pass must report at least these 20000 bytes although it writes no record for them.
  put(tree_ + "/a", std::string(20000, 'a'));
  mkdir((tree_ + "/d").c_str(), 0755);
  *getBflg() = 1;
  std::vector<std::string> recs = save({"D:\\"});
  *getBflg() = 0;
  EXPECT_EQ(status_, ASM_DONE);
  EXPECT_EQ(records_, 3);                // D:\, D:\a and D:\d\ counted
  // Three records at 8 bytes each, so 24.
  EXPECT_EQ(hdrbytes_, 3 * 8);            // piece form: 8 header bytes each
  EXPECT_GE(databytes_, 20000);
  // The stream still gets its end mark from the helper, but no line of the reader may be a record.
  for (const auto& r : recs) EXPECT_NE(r.rfind("REC ", 0), 0u) << r;
}

TEST_F(SaveWalk, FilterRowsAreNamedOnTheTrace) {
  put(tree_ + "/a", "text");
  // A chain of a single filter. The fixture keeps only its address, so the node has to stay alive
  // until the save is done.
  asdf_chain node{&Compress_wrapper, nullptr};
  chain_ = &node;
  // At this level the walk prints the module chosen for each name and, in brackets, each filter it
  // passes through.
  Vflag = 2;
  testing::internal::CaptureStderr();
  std::vector<std::string> recs = save({"D:\\a"});
  std::string err = testing::internal::GetCapturedStderr();
  Vflag = 0;
  EXPECT_NE(err.find("asm -s D:\\a\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[compressasm -s D:\\a]\n"), std::string::npos) << err;
  bool found = false;
  for (const auto& r : recs)
    if (r.rfind("REC D:\\a ", 0) == 0) {
      found = true;
      unsigned flags = std::stoul(r.substr(r.find("flags=") + 6), nullptr, 16);
      EXPECT_TRUE(flags & 0x01000000u) << r;  // compressed
    }
  // Without this check the test would pass even if the loop above never met the record.
  EXPECT_TRUE(found);
}

TEST_F(SaveWalk, PseudoRootWalksEveryVolume) {
  std::string other = root_.dir() + "/other";
  mkdir(other.c_str(), 0755);
  // A second volume, so that the walk has to go on after the first. Each volume's files carry
  // their own drive letter in the stream.
  ASSERT_TRUE(ntshim::files::set_drive('F', other));
  put(tree_ + "/a", "on D");
  put(other + "/b", "on F");
  std::vector<std::string> recs = save({"/"});
  EXPECT_EQ(status_, ASM_DONE);
  std::string all;
  for (const auto& r : recs) all += r.substr(0, r.find(' ', 4)) + "\n";
  EXPECT_NE(all.find("REC D:\\a\n"), std::string::npos) << all;
  EXPECT_NE(all.find("REC D:\\\n"), std::string::npos) << all;
  EXPECT_NE(all.find("REC F:\\b\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("REC /"), std::string::npos) << all;  // the pseudo root itself is not saved
}

TEST_F(SaveWalk, ArchiveAttributeClearedWhenAsked) {
  put(tree_ + "/a", "x");
  put(tree_ + "/b", "y");
  // Probes the scratch file system by setting an attribute and taking it away again, so file a is
  // unchanged when the test proper begins.
  if (setxattr((tree_ + "/a").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the scratch file system takes no user xattrs";
  removexattr((tree_ + "/a").c_str(), "user.probe");
  auto attrs = [&](const char* n) {
    std::u16string w = ntshim::files::to_wide(tree_ + "/" + n);
    return GetFileAttributesW(reinterpret_cast<const uint16_t*>(w.c_str()));
  };
  // 0x20 is the Win32 archive attribute. A new file must carry it at the start, or its absence
  // later would prove nothing.
  ASSERT_TRUE(attrs("a") & 0x20u);
  save({"D:\\a"});
  EXPECT_TRUE(attrs("a") & 0x20u);  // not asked: kept
  *getResetArchiveBit() = 1;
  save({"D:\\a"});
  *getResetArchiveBit() = 0;
  EXPECT_FALSE(attrs("a") & 0x20u);
  // File b was never saved, so clearing must be limited to files that went into the stream.
  EXPECT_TRUE(attrs("b") & 0x20u);
}

TEST_F(SaveWalk, MissingExternalModuleProgramIsReported) {
  // No fooasm beside the running program: the names are reported not saved
  // and the run's result is fatal.
  put(tree_ + "/cbx.dir", "fooasm : *.sh\n");
  put(tree_ + "/run.sh", "#!/bin/sh\n");
  put(tree_ + "/a", "x");
  testing::internal::CaptureStderr();
  std::vector<std::string> recs = save({"D:\\"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status_, ASM_FATAL);
  EXPECT_NE(err.find("external ASM `fooasm' not found or not executable"), std::string::npos) << err;
  EXPECT_NE(err.find("run.sh was not successfully saved"), std::string::npos) << err;
  std::string all;
  for (const auto& r : recs) all += r.substr(0, r.find(' ', 4)) + "\n";
  EXPECT_EQ(all.find("REC D:\\run.sh\n"), std::string::npos) << all;
}

TEST_F(SaveWalk, LargeFilesGoToTheHoleyModule) {
  // One byte on each side of the limit: 16385 goes to the holey module, while exactly 16384 stays
  // with the default one. The trace shows the choice.
  put(tree_ + "/big", std::string(16385, 'b'));
  put(tree_ + "/edge", std::string(16384, 'e'));
  Vflag = 2;
  testing::internal::CaptureStderr();
  save({"D:\\"});
  std::string err = testing::internal::GetCapturedStderr();
  Vflag = 0;
  EXPECT_NE(err.find("holey -s D:\\big\n"), std::string::npos) << err;
  EXPECT_NE(err.find("asm -s D:\\edge\n"), std::string::npos) << err;
}

TEST_F(SaveWalk, ChangeTimeThresholdSelects) {
  if (setxattr(tree_.c_str(), "user.probe", "1", 1, 0) != 0) GTEST_SKIP() << "the scratch file system takes no user xattrs";
  removexattr(tree_.c_str(), "user.probe");
  // The threshold set below is 60 seconds before this moment, which lies between the 2001 times
  // given to the old files and the times of files just created.
  const int32_t now = static_cast<int32_t>(time(nullptr));
  // Win32 file times count 100 ns steps from 1601. The 1000000000 Unix seconds plus the
  // 11644473600 between 1601 and 1970 make 12644473600 seconds, or 126444736000000000 steps.
  const uint64_t old_ft = (uint64_t{1000000000} + 11644473600ull) * 10000000ull;  // 2001
  for (const char* d : {"/olddir", "/newdir"}) mkdir((tree_ + d).c_str(), 0755);
  put(tree_ + "/olddir/old", "o");
  put(tree_ + "/newdir/new", "n");
  put(tree_ + "/copied", "c");  // copied in: new creation time, old write time
  // Makes an entry look old: access and write time always, creation time only if asked. The
  // archive attribute is cleared as well, so that the times alone decide whether it is selected.
  auto age = [&](const std::string& rel, bool creation) {
    std::string p = tree_ + rel;
    timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
    if (creation) ntshim::files::set_creation_time(p, old_ft);
    std::string w = "D:" + rel;
    // The attribute call takes a DOS path, so /olddir/old becomes D:\olddir\old.
    for (char& c : w)
      if (c == '/') c = '\\';
    ASSERT_EQ(dos_setfileattr(w.c_str(), 0), 0);  // no archive attribute
  };
  // Ageing comes after all files are written, because adding a file to a directory would give it a
  // new write time again.
  age("/olddir/old", true);
  age("/olddir", true);
  age("/newdir", true);
  age("/copied", false);
  std::u16string nw = ntshim::files::to_wide(tree_ + "/newdir/new");
  // 0x80 is the Win32 normal attribute, which takes the archive attribute off the new file; it
  // must then be selected by its times.
  SetFileAttributesW(reinterpret_cast<const uint16_t*>(nw.c_str()), 0x80u);
  *getWhen() = now - 60;
  Vflag = 2;
  testing::internal::CaptureStderr();
  // The expected results differ by reason: olddir has nothing new in it and is left out with its
  // file, newdir is old but needed for the new file in it, and copied is chosen by its creation
  // time although its write time is old.
  std::vector<std::string> recs = save({"D:\\olddir", "D:\\newdir", "D:\\copied"});
  std::string err = testing::internal::GetCapturedStderr();
  Vflag = 0;
  *getWhen() = 0;
  std::string all;
  for (const auto& r : recs) all += r.substr(0, r.find(' ', 4)) + "\n";
  EXPECT_EQ(all.find("REC D:\\olddir\\old\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("REC D:\\olddir\\\n"), std::string::npos) << all;  // nothing saved below it
  EXPECT_NE(all.find("REC D:\\newdir\\new\n"), std::string::npos) << all;
  EXPECT_NE(all.find("REC D:\\newdir\\\n"), std::string::npos) << all;  // old, but holds a saved file
  EXPECT_NE(all.find("REC D:\\copied\n"), std::string::npos) << all;
  EXPECT_NE(err.find(": saving files modified since "), std::string::npos) << err;
  EXPECT_NE(err.find(": old change time not new enough: "), std::string::npos) << err;
}

// Work-list nodes without a module name are walked as entries of the
// directory ("." the directory itself).
TEST_F(SaveWalk, NamesQueuedWithoutAModuleAreWalked) {
  mkdir((tree_ + "/later").c_str(), 0755);
  put(tree_ + "/later/f", "x");
  std::string out = root_.dir() + "/stream";
  savewalk::StreamFile file(out);
  save_options opts{};
  // The work list is run directly and not through asm_save, so the selection, save and count
  // functions and the name buffer have to be filled in by hand.
  opts.select = asm_changetime;
  opts.save = default_save;
  opts.count = default_count;
  opts.sections = 1;
  save_context sc{};
  sc.io = &file.io;
  sc.opts = &opts;
  asm_directives level{};
  sc.da = &level;
  std::strcpy(getName(), "D:\\");
  sc.name = getName();
  // The end mark points at the backslash of D:\, index 2 of the buffer, where the walk appends the
  // names of entries.
  sc.end = getName() + 2;
  // For an empty list the tail link is the head pointer itself, so the first entry added becomes
  // the head.
  sc.entry_tail = &sc.entries;
  id none{const_cast<char*>(""), nullptr};
  ASSERT_EQ(queue_work(&level, "later", &none), 1);
  asm_state()->pieceform = 1;  // as a save without a direct session
  xfer::forget_drives();       // as a save run starts
  EXPECT_EQ(run_work_list(&sc), ASM_DONE);
  // The walk builds longer names in this same buffer and must cut it back to the directory it
  // started from.
  EXPECT_STREQ(getName(), "D:\\");
  freedirlist(sc.entries);
  // The stream has to be ended and closed before the reader opens the file by name.
  file.finish();
  std::string all;
  for (const auto& r : run_reader(out)) all += r.substr(0, r.find(' ', 4)) + "\n";
  EXPECT_NE(all.find("REC D:\\later\\f\n"), std::string::npos) << all;
  EXPECT_NE(all.find("REC D:\\later\\\n"), std::string::npos) << all;
}

// The process settings are read once per process: each case runs in a
// fresh process (this program again, only the next test), which reports the
// read size and the avoid-archive flag.
TEST(ProcessSettings, InAFreshProcess) {
  // In a normal run of all tests this one is skipped; it does its work only in the process started
  // by the next test, which sets the variable.
  if (!std::getenv("XFER_SETTINGS_CHILD")) GTEST_SKIP() << "run by ProcessSettings.ReadSizeAndAvoidArchive";
  asm_process_settings();
  // The leading newline puts the result on a line of its own, apart from messages printed before
  // it.
  std::fprintf(stderr, "\nRESULT %u %d\n", static_cast<unsigned>(Cbx_read_size), xfer::avoid_archive() ? 1 : 0);
}

TEST(ProcessSettings, ReadSizeAndAvoidArchive) {
  struct Case {
    const char* read_size;
    const char* avoid;
    uint32_t size;
    bool avoid_flag;
    const char* message;
  } cases[] = {
      {"0x4000", nullptr, 16384, false, ""},
      {"100", "NO", 8192, false, "using min size 8192 instead of TYR_READ_SIZE value of 100"},
      {"abc", "yes", 65536, true, "ignoring bad TYR_READ_SIZE value of `abc'"},
      {"4294967240", "", 65536, true, "ignoring bad TYR_READ_SIZE value of `4294967240'"},
      {"70000", nullptr, 70000, false, ""},
  };
  // The read size may be hexadecimal, as 0x4000 gives 16384. A value under the minimum is raised
  // to 8192, while text that is no number and the value 4294967240, just 56 below 2 to the 32nd,
  // are rejected in favour of 65536. A plain 70000 is taken as it is, without rounding.
  for (const Case& c : cases) {
    ntest::Forked child = ntest::run_forked(
        [&] {
          setenv("XFER_SETTINGS_CHILD", "1", 1);
          // The environment is changed in the forked child only, so one case cannot influence the
          // next or the rest of the tests.
          setenv("TYR_READ_SIZE", c.read_size, 1);
          if (c.avoid) setenv("CBX_AVOID_ARCHIVE", c.avoid, 1);
          else unsetenv("CBX_AVOID_ARCHIVE");
          // Replacing the process image is what makes the settings unread again; a fork alone
          // would inherit whatever the parent had already read. The return value 127 is reached
          // only if this call fails.
          execl("/proc/self/exe", "xfer_savewalk", "--gtest_filter=ProcessSettings.InAFreshProcess", nullptr);
          return 127;
        },
        10, ntest::Output::StdoutAndStderr);
    const std::string& out = child.out;
    // The output is worth checking only if the child ended by itself; one that was still running
    // after 10 seconds or was killed by a signal stops the test here.
    ASSERT_TRUE(child.ended && WIFEXITED(child.status)) << "the child did not end within 10 s";
    EXPECT_NE(out.find("RESULT " + std::to_string(c.size) + " " + (c.avoid_flag ? "1" : "0")), std::string::npos)
        << c.read_size << ": " << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
