// The save walk on NT: each file's backup stream as NT sections, checked by
// the independent reader of the save stream.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include <algorithm>
#include <map>
#include <set>

#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "internal.h"
#include "savewalk_fixture.h"
#include "xfer/xfer.h"

namespace {

using savewalk::put;
using savewalk::run_reader;

}  // namespace

#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>

#include "ntest/child.h"
#include "ntshim/registry.h"

namespace {

// In a child: makes this an NT system of the product type with tree as
// drive E: and saves the whole drive into the stream file. The run status,
// or -1 when the set-up failed.
int32_t save_drive_e(const std::string& tree, const std::string& stream, const char* product) {
  namespace reg = ntshim::reg;
  reg::Key k;
  if (reg::create_key(reg::local_root(reg::Root::LocalMachine), "SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                      reg::kAllAccess, "", k) != reg::kOk ||
      reg::set_string(k, "ProductType", product) != reg::kOk || !ntshim::files::set_drive('E', tree))
    return -1;
  return savewalk::save_to_stream(stream, {"E:\\"}).status;
}

// On NT the default module saves each file's backup stream: security,
// data, alternate streams (user.ads.*) and extended attributes. The system
// kind is read once per process, so the save runs in a child.
TEST(SaveWalkNt, BackupStreamsTravelAsNtSections) {
  ntshim::TempRoot root;
  std::string tree = root.dir() + "/tree", stream = root.dir() + "/stream";
  mkdir(tree.c_str(), 0755);
  put(tree + "/f.txt", "payload");
  if (setxattr((tree + "/f.txt").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the scratch file system (" << root.dir() << ") takes no user xattrs";
  removexattr((tree + "/f.txt").c_str(), "user.probe");
  ASSERT_EQ(setxattr((tree + "/f.txt").c_str(), "user.ads.note", "side", 4, 0), 0);
  ASSERT_EQ(setxattr((tree + "/f.txt").c_str(), "user.color", "red", 3, 0), 0);
  ASSERT_EQ(setxattr((tree + "/f.txt").c_str(), "user.nt.sd", "\x01\x00\x04\x80", 4, 0), 0);
  put(tree + "/cbx.dir", "skip : *.o\n");
  put(tree + "/x.o", "object");
  ntest::Forked child = ntest::run_forked(
      [&] {
        int32_t st = save_drive_e(tree, stream, "WINNT");
        return st < 0 ? 90 : st;
      },
      30);
  if (!child.ended) FAIL() << "the saving child did not end within 30 s";
  ASSERT_TRUE(WIFEXITED(child.status));
  ASSERT_EQ(WEXITSTATUS(child.status), ASM_DONE);
  std::vector<std::string> recs = run_reader(stream);
  std::string f, dir;
  bool skipped_seen = false;
  for (const auto& r : recs) {
    if (r.rfind("REC E:\\f.txt ", 0) == 0) f = r;
    if (r.rfind("REC E:\\ ", 0) == 0) dir = r;
    if (r.find("x.o") != std::string::npos && r.rfind("REC E:\\x.o", 0) == 0) skipped_seen = true;
  }
  ASSERT_FALSE(f.empty());
  EXPECT_FALSE(skipped_seen);
  unsigned flags = std::stoul(f.substr(f.find("flags=") + 6), nullptr, 16);
  EXPECT_EQ(flags & 0x20C00000u, 0x20C00000u) << f;  // UTF-8 name, backup stream, section form
  EXPECT_NE(f.find("size=7 "), std::string::npos) << f;
  EXPECT_NE(f.find("sections=0x1b00:24 0x1c00:"), std::string::npos) << f;
  EXPECT_NE(f.find("streams=3=01000480|1=payload|4:note:$DATA=side|2="), std::string::npos) << f;
  EXPECT_NE(f.find("|2=0000000000050300636f6c6f7200726564"), std::string::npos) << f;  // color=red
  EXPECT_EQ(dir.find("x.o"), std::string::npos) << dir;
}

// Saves tree as drive E: on NT in a child; the exit code is the run status
// plus 16 when reads were unbuffered.
int save_in_child(const std::string& tree, const std::string& stream, bool ntbuffered) {
  ntest::Forked child = ntest::run_forked(
      [&] {
        if (ntbuffered) setenv("CBX_NTBUFFERED", "1", 1);
        int32_t st = save_drive_e(tree, stream, "SERVERNT");
        return st < 0 ? 90 : st + (xfer::unbuffered_choice() == 1 ? 16 : 0);
      },
      30);
  if (!child.ended) {
    ADD_FAILURE() << "the saving child did not end within 30 s";
    return -1;
  }
  return child.exit_code();
}

// Large files on the unbuffered road (headers and small streams through the
// backup interface, the data read into aligned buffers) give the same
// backup stream as the buffered road; CBX_NTBUFFERED keeps reads buffered.
TEST(SaveWalkNt, UnbufferedReadsGiveTheSameStreams) {
  ntshim::TempRoot root;
  std::string tree = root.dir() + "/tree";
  mkdir(tree.c_str(), 0755);
  std::string big;
  for (int i = 0; big.size() < 40000; ++i) big += "line " + std::to_string(i) + ";";
  put(tree + "/big", big);
  put(tree + "/small", "abc");
  put(tree + "/empty", "");
  if (setxattr((tree + "/big").c_str(), "user.ads.side", "alt", 3, 0) != 0)
    GTEST_SKIP() << "the scratch file system (" << root.dir() << ") takes no user xattrs";
  ASSERT_EQ(setxattr((tree + "/big").c_str(), "user.nt.sd", "\x01\x00\x04\x80", 4, 0), 0);
  std::string s1 = root.dir() + "/unbuffered", s2 = root.dir() + "/buffered";
  EXPECT_EQ(save_in_child(tree, s1, false), ASM_DONE + 16);
  EXPECT_EQ(save_in_child(tree, s2, true), ASM_DONE);
  std::vector<std::string> r1 = run_reader(s1), r2 = run_reader(s2);
  auto find = [](const std::vector<std::string>& recs, const std::string& name) {
    for (const auto& r : recs)
      if (r.rfind("REC " + name + " ", 0) == 0) return r.substr(r.find("streams="));
    return std::string();
  };
  for (const char* n : {"E:\\big", "E:\\small", "E:\\empty"}) {
    std::string a = find(r1, n), b = find(r2, n);
    EXPECT_FALSE(a.empty()) << n;
    EXPECT_EQ(a, b) << n;
  }
  std::string bigs = find(r1, "E:\\big");
  EXPECT_NE(bigs.find("streams=3=01000480|1=line 0;line 1;"), std::string::npos) << bigs.substr(0, 100);
  EXPECT_NE(bigs.find("|4:side:$DATA=alt"), std::string::npos);
}

// A whole tree on NT: files with alternate streams, extended attributes and
// security descriptors, directive-file skips (own and inherited), and a
// directory whose entry list is split into continuation records. The
// independent reader lists exactly the expected records.
TEST(SaveWalkNt, TreeListsExactlyTheExpectedRecords) {
  ntshim::TempRoot root;
  std::string tree = root.dir() + "/tree";
  mkdir(tree.c_str(), 0755);
  put(tree + "/a.txt", "alpha");
  if (setxattr((tree + "/a.txt").c_str(), "user.ads.note", "side", 4, 0) != 0)
    GTEST_SKIP() << "the scratch file system (" << root.dir() << ") takes no user xattrs";
  ASSERT_EQ(setxattr((tree + "/a.txt").c_str(), "user.color", "red", 3, 0), 0);
  ASSERT_EQ(setxattr((tree + "/a.txt").c_str(), "user.nt.sd", "\x01\x00\x04\x80", 4, 0), 0);
  put(tree + "/skip.tmp", "skipped here");
  put(tree + "/cbx.dir", "skip : *.tmp\n");
  for (const char* d : {"/sub", "/sub/deeper", "/many"}) mkdir((tree + d).c_str(), 0755);
  put(tree + "/sub/cbx.dir", "+skip : *.o\n");
  put(tree + "/sub/b.tmp", "saved: the parent's own rule does not reach here");
  put(tree + "/sub/x.o", "skipped");
  put(tree + "/sub/deeper/y.o", "skipped: inherited");
  put(tree + "/sub/deeper/z.c", "int z;");
  std::set<std::string> many;
  for (int i = 0; i < 600; ++i) {
    std::string n = "entry_with_a_longer_name_" + std::to_string(i);
    put(tree + "/many/" + n, "m");
    many.insert(n);
  }
  std::string stream = root.dir() + "/stream";
  ASSERT_EQ(save_in_child(tree, stream, false) & 15, ASM_DONE);
  std::vector<std::string> recs = run_reader(stream);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), "END");
  std::map<std::string, std::string> by;
  std::vector<std::string> order;
  for (const auto& r : recs) {
    if (r.rfind("REC ", 0) != 0) continue;
    std::string n = r.substr(4, r.find(' ', 4) - 4);
    EXPECT_EQ(by.count(n), 0u) << "twice: " << n;
    by[n] = r;
    order.push_back(n);
  }
  std::set<std::string> expected = {"E:\\",          "E:\\a.txt",     "E:\\cbx.dir",          "E:\\sub\\",
                                    "E:\\sub\\cbx.dir", "E:\\sub\\b.tmp", "E:\\sub\\deeper\\", "E:\\sub\\deeper\\z.c",
                                    "E:\\many\\"};
  for (const auto& n : many) expected.insert("E:\\many\\" + n);
  int continuations = 0;
  for (const auto& [n, r] : by)
    if (n.rfind("E:\\many\\\\<", 0) == 0) ++continuations;
  ASSERT_GE(continuations, 2);
  for (int c = 1; c <= continuations; ++c) expected.insert("E:\\many\\\\<" + std::to_string(c) + ">\\");
  std::set<std::string> got;
  for (const auto& [n, r] : by) got.insert(n);
  EXPECT_EQ(got, expected);
  // Every record carries the UTF-8, backup-stream and section-form bits.
  for (const auto& [n, r] : by) {
    unsigned flags = std::stoul(r.substr(r.find("flags=") + 6), nullptr, 16);
    EXPECT_EQ(flags & 0x20C00000u, 0x20C00000u) << n;
  }
  // a.txt: security, data, the alternate stream and the extended attribute.
  EXPECT_NE(by["E:\\a.txt"].find("streams=3=01000480|1=alpha|4:note:$DATA=side|2=0000000000050300636f6c6f7200726564"),
            std::string::npos)
      << by["E:\\a.txt"];
  // The directories list what they saved, not the skipped names.
  auto entries = [&](const std::string& n) {
    std::string r = by[n];
    std::string e = r.substr(r.find("entries=") + 8);
    return e.substr(0, e.find(' '));
  };
  EXPECT_EQ(entries("E:\\sub\\deeper\\"), "z.c");
  EXPECT_EQ(entries("E:\\").find("skip.tmp"), std::string::npos) << entries("E:\\");
  EXPECT_EQ(entries("E:\\sub\\").find("x.o"), std::string::npos) << entries("E:\\sub\\");
  // The split: continuation records come first, each naming the next, and
  // together with the directory's own record they list all 600 entries.
  std::set<std::string> listed;
  for (int c = 0; c <= continuations; ++c) {
    std::string n = c ? "E:\\many\\\\<" + std::to_string(c) + ">\\" : "E:\\many\\";
    std::string e = entries(n);
    std::string next = c == 0 ? "\\<1>\\" : (c < continuations ? "\\<" + std::to_string(c + 1) + ">\\" : "");
    size_t start = 0;
    std::vector<std::string> parts;
    for (size_t bar; (bar = e.find('|', start)) != std::string::npos; start = bar + 1) parts.push_back(e.substr(start, bar - start));
    parts.push_back(e.substr(start));
    if (!next.empty()) {
      EXPECT_EQ(parts.back(), next) << n;
      parts.pop_back();
    }
    for (const auto& p : parts) listed.insert(p);
    if (c) {
      auto pos = [&](const std::string& x) { return std::find(order.begin(), order.end(), x) - order.begin(); };
      EXPECT_LT(pos(n), pos("E:\\many\\")) << n;
      unsigned flags = std::stoul(by[n].substr(by[n].find("flags=") + 6), nullptr, 16);
      EXPECT_TRUE(flags & 0x08000000u) << n;
    }
  }
  EXPECT_EQ(listed, many);
}

}  // namespace
