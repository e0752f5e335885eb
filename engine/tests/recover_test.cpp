// The recover and compare loop over streams of the save walk: a tree saved
// and recovered elsewhere, existing files and their answers, rename names,
// hostile names and planted links, the NT attribute section and the size
// check of the recover handle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cbx/util.h"
#include "helpers.h"
#include "hostbase/output.h"
#include "internal.h"
#include "ntshim/descriptors.h"
#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "savewalk_fixture.h"
#include "xfer/xfer.h"

namespace {

using savewalk::put;

// Returns the file's bytes unchanged. A missing file gives an empty string just as an empty one
// does, so the tests check absence with access() or stat() instead.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Drive D: is the source and E: the destination, both directories under one temporary root. A test
// saves from D:, usually maps the names to E:, and then runs the loop over the stream file as
// often as it needs.
class Recover : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = root_.dir() + "/src";
    dst_ = root_.dir() + "/dst";
    mkdir(src_.c_str(), 0755);
    mkdir(dst_.c_str(), 0755);
    ASSERT_TRUE(ntshim::files::set_drive('D', src_));
    ASSERT_TRUE(ntshim::files::set_drive('E', dst_));
    xfer::forget_drives();
    Vflag = 0;
    Quit = 0;
    asm_t* a = asm_state();
    a->iflg = 'n';
    a->nflg = 0;
    stream_ = root_.dir() + "/stream";
  }
  // The mapping, mode and answer live in global state, so they are undone here; otherwise the next
  // test would recover to this test's destination.
  void TearDown() override {
    savewalk::forget_mapping();
    asm_t* a = asm_state();
    a->mode = 0;
    a->iflg = 'n';
    protoreset();
  }
  void save(std::vector<std::string> paths) {
    asm_state()->mode = 's';
    // A fatal assertion leaves only this helper, not the calling test: the test is marked failed
    // but its remaining lines still run.
    ASSERT_EQ(savewalk::save_to_stream(stream_, std::move(paths)).status, ASM_DONE);
    if (std::getenv("XFER_KEEP")) std::system(("cp " + stream_ + " /tmp/xfer_recover_stream").c_str());
  }
  // Sets both name prefixes of the mapping together with their lengths. The lengths are separate
  // fields and must agree with the strings. The copies outlive the call and stay in the state
  // until TearDown drops the mapping.
  void map(const char* from, const char* to) {
    asm_t* a = asm_state();
    a->mapfrom = strdup(from);
    a->mapto = strdup(to);
    a->mapfromlen = static_cast<int32_t>(std::strlen(from));
    a->maptolen = static_cast<int32_t>(std::strlen(to));
  }
  // Runs the recover (or compare) loop over the saved stream.
  int32_t run(char mode = 'r', std::vector<std::string> paths = {}, std::string* err = nullptr) {
    // The stream file is opened anew for each call, so one save can serve several runs, even in
    // different modes.
    asm_state()->mode = mode;
    FILE* f = std::fopen(stream_.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    XDR x;
    xdrstdio_create(&x, f, XDR_DECODE);
    id asmname{const_cast<char*>("asm"), nullptr};
    asm_args ar{&asmname, nullptr, 0};
    asm_io io{&x, &ar, asm_state()};
    std::vector<char*> pv;
    // The vector holds pointers into the strings of paths, which is a by-value parameter and so
    // lives until the loop has returned. The list ends with a null pointer; when no paths are
    // given that is its only entry, and the whole stream is recovered.
    for (auto& p : paths) pv.push_back(p.data());
    pv.push_back(nullptr);
    if (std::getenv("XFER_V")) Vflag = 2;
    testing::internal::CaptureStderr();
    int32_t r = recover_records(&io, pv.data());
    Vflag = 0;
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    // The XDR stream is destroyed before the file is closed because destroying a stdio stream
    // flushes its FILE, which must still be open.
    xdr_destroy(&x);
    std::fclose(f);
    return r;
  }
  ntshim::TempRoot root_;
  std::string src_, dst_, stream_;
};

TEST_F(Recover, TreeComesBackElsewhereWithBytesTimesAndArchiveBit) {
  mkdir((src_ + "/sub").c_str(), 0755);
  put(src_ + "/a.txt", "hello world");
  put(src_ + "/sub/b.bin", std::string(100000, 'b') + "end");
  put(src_ + "/empty", "");
  // The first entry is the access time, the second the modification time. The nanoseconds are
  // multiples of 100, the unit of NT file times, so they can come back without rounding.
  struct timespec old[2] = {{1000000000, 123456700}, {1100000000, 987654300}};
  ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/sub/b.bin").c_str(), old, 0), 0);
  save({"D:\\"});
  map("D:\\", "E:\\out\\");
  time_t before = time(nullptr);
  std::string err;
  EXPECT_EQ(run('r', {}, &err), ASM_DONE) << err;
  // Times first: reading the data moves the access time.
  struct stat st;
  ASSERT_EQ(stat((dst_ + "/out/sub/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654300);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456700);
  EXPECT_EQ(slurp(dst_ + "/out/a.txt"), "hello world");
  EXPECT_EQ(slurp(dst_ + "/out/sub/b.bin"), std::string(100000, 'b') + "end");
  ASSERT_EQ(stat((dst_ + "/out/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  asm_stat as{};
  ASSERT_EQ(getstats("E:\\out\\sub\\b.bin", &as), 0);
  EXPECT_TRUE(as.attributes & HB_FILE_ATTRIBUTE_ARCHIVE);
  // The creation time is the time of the recover.
  uint64_t ct = (uint64_t{as.creation_hi} << 32) | as.creation_lo;
  // NT times count units of 100 ns from 1601. Dividing by 10,000,000 gives seconds, and
  // 11644473600 is the number of seconds from 1601 to 1970. The check below allows one second of
  // slack.
  int64_t ct_unix = static_cast<int64_t>(ct / 10000000ull) - 11644473600ll;
  EXPECT_GE(ct_unix, before - 1);
}

TEST_F(Recover, PathsSelectByPlainPrefixAndOthersAreReadPast) {
  mkdir((src_ + "/doc").c_str(), 0755);
  mkdir((src_ + "/documents").c_str(), 0755);
  put(src_ + "/doc/1", "one");
  put(src_ + "/documents/2", "two");
  put(src_ + "/other", "three");
  save({"D:\\"});
  map("D:\\", "E:\\");
  // The path is compared as a plain string with no regard for name boundaries: "D:\doc" takes in
  // D:\doc\1 and also D:\documents\2, while D:\other is read past without a warning.
  EXPECT_EQ(run('r', {"D:\\doc"}), ASM_DONE);
  EXPECT_EQ(slurp(dst_ + "/doc/1"), "one");
  EXPECT_EQ(slurp(dst_ + "/documents/2"), "two");
  EXPECT_NE(access((dst_ + "/other").c_str(), F_OK), 0);
}

TEST_F(Recover, ExistingFilesFollowTheAnswer) {
  put(src_ + "/f", "new");
  save({"D:\\f"});
  map("D:\\", "E:\\");
  struct Case {
    char answer;
    const char* kept;       // content of E:\f afterwards
    const char* renamed;    // name the data went to, or null
  } cases[] = {{'N', "old", nullptr}, {'Y', "new", nullptr}, {'R', "old", "~f"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A leftover ~f would push the renamed file on to ~0f, so it is removed before each case. The
    // destination is also put back to "old", since the 'Y' case overwrites it.
    unlink((dst_ + "/~f").c_str());
    put(dst_ + "/f", "old");
    asm_state()->iflg = c.answer;
    int32_t r = run();
    EXPECT_EQ(r, ASM_DONE);
    EXPECT_EQ(slurp(dst_ + "/f"), c.kept);
    if (c.renamed) {
      EXPECT_EQ(slurp(dst_ + "/" + c.renamed), "new");
    }
  }
}

// The first choice is a tilde before the last part of the name, then ~0 to ~9. A name that already
// has a tilde goes on from there, so ~3name gives ~4name, and a directory keeps its closing
// backslash. When ~9 is taken too, the result is null with a message.
TEST_F(Recover, RenameNamesAndTheirEnd) {
  std::string base = "E:\\d\\name";
  mkdir((dst_ + "/d").c_str(), 0755);
  struct Case {
    std::vector<std::string> existing;
    const char* from;
    const char* want;  // null: no new name
  } cases[] = {
      {{}, "E:\\d\\name", "E:\\d\\~name"},
      {{"~name"}, "E:\\d\\name", "E:\\d\\~0name"},
      {{"~name", "~0name", "~1name"}, "E:\\d\\name", "E:\\d\\~2name"},
      {{}, "E:\\d\\~3name", "E:\\d\\~4name"},
      {{}, "E:\\d\\~name", "E:\\d\\~0name"},
      {{}, "E:\\d\\dir\\", "E:\\d\\~dir\\"},
      {{"~name", "~0name", "~1name", "~2name", "~3name", "~4name", "~5name", "~6name", "~7name", "~8name", "~9name"},
       "E:\\d\\name", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // The directory is rebuilt for each case because the result depends on which names already
    // exist in it.
    std::system(("rm -rf '" + dst_ + "/d' && mkdir '" + dst_ + "/d'").c_str());
    for (const auto& e : c.existing) put(dst_ + "/d/" + e, "x");
    testing::internal::CaptureStderr();
    char* n = make_rename_name(c.from);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.want) {
      ASSERT_NE(n, nullptr);
      EXPECT_STREQ(n, c.want);
    } else {
      EXPECT_EQ(n, nullptr);
      EXPECT_NE(err.find("cannot rename"), std::string::npos);
    }
    // The returned name belongs to the caller. Freeing the null of the last case does nothing.
    std::free(n);
  }
  (void)base;
}

TEST_F(Recover, AnswerLines) {
  // This is the default that an empty line takes, which is why the first case expects 'r'.
  asm_state()->iflg = 'r';
  struct Case {
    const char* line;
    int32_t ok;
    char letter;
  } cases[] = {{"\n", 1, 'r'}, {"y\n", 1, 'y'}, {"N\n", 1, 'N'}, {"R\n", 1, 'R'},
               {"yes\n", 1, 'y'}, {"x\n", 0, 0}, {"\001\n", 0, 0}};
  for (const Case& c : cases) {
    // The answer is written back over the line, so each case needs a writable copy. Only the first
    // letter counts, with its case kept: "yes" gives 'y' and "N" gives 'N'. An unknown letter
    // returns 0 with a message.
    char buf[260];
    std::strcpy(buf, c.line);
    testing::internal::CaptureStderr();
    int32_t r = check_response(buf);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.ok) << c.line;
    if (c.ok) EXPECT_EQ(buf[0], c.letter) << c.line;
    else EXPECT_NE(err.find("unknown response"), std::string::npos);
  }
}

TEST_F(Recover, AnswersComeFromTheAnswerStream) {
  put(src_ + "/f", "new");
  put(src_ + "/g", "new g");
  save({"D:\\"});
  map("D:\\", "E:\\");
  put(dst_ + "/f", "old");
  put(dst_ + "/g", "old g");
  std::string answers = root_.dir() + "/answers";
  // "what" is refused and the question for E:\f is put again; 'r' then sends its data to ~f. The
  // last line answers for E:\g, which is overwritten. A lower-case answer thus holds for one file
  // only.
  put(answers, "what\nr\ny\n");
  asm_state()->cfp = std::fopen(answers.c_str(), "r");
  std::string err;
  EXPECT_EQ(run('r', {}, &err), ASM_DONE);
  // The run may have closed the answer stream and cleared the pointer itself, hence the test. The
  // field is global, so it is set to null before other tests see it.
  if (asm_state()->cfp) std::fclose(static_cast<FILE*>(asm_state()->cfp));
  asm_state()->cfp = nullptr;
  EXPECT_NE(err.find(std::string(Conflict_prefix) + "E:\\f\n"), std::string::npos) << err;
  EXPECT_NE(err.find("unknown response `what'"), std::string::npos) << err;
  EXPECT_EQ(slurp(dst_ + "/f"), "old");
  EXPECT_EQ(slurp(dst_ + "/~f"), "new");
  EXPECT_EQ(slurp(dst_ + "/g"), "new g");
}

TEST_F(Recover, HostileNamesAreRefusedAndTheRunGoesOn) {
  mkdir((src_ + "/x").c_str(), 0755);
  put(src_ + "/x/f", "data");
  save({"D:\\x\\"});
  // A mapping that leads out of the destination gives names with "..".
  map("D:\\x\\", "E:\\in\\..\\..\\");
  // D:\x\f maps to E:\in\..\..\f. One ".." cancels "in" and the other climbs out of the
  // destination, so the file would land directly in the root directory, which is where the last
  // check looks.
  std::string err;
  EXPECT_EQ(run('r', {}, &err), ASM_WARN);
  EXPECT_NE(err.find("unsafe name"), std::string::npos) << err;
  EXPECT_NE(access((root_.dir() + "/f").c_str(), F_OK), 0);
}

TEST_F(Recover, PlantedLinksAreNotFollowed) {
  put(src_ + "/f", "data");
  mkdir((src_ + "/d").c_str(), 0755);
  put(src_ + "/d/g", "more");
  save({"D:\\"});
  map("D:\\", "E:\\");
  std::string outside = root_.dir() + "/outside";
  mkdir(outside.c_str(), 0755);
  put(outside + "/victim", "precious");
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (dst_ + "/f").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dst_ + "/d").c_str()), 0);
  // Overwriting is allowed for all files, so it is the links and not the answer that keep the data
  // out. Following f would replace victim; following d would create g in the outside directory.
  asm_state()->iflg = 'Y';
  std::string err;
  EXPECT_EQ(run('r', {}, &err), ASM_WARN) << err;
  EXPECT_EQ(slurp(outside + "/victim"), "precious");
  EXPECT_NE(access((outside + "/g").c_str(), F_OK), 0);
}

// No mapping is set, so the stream is compared with the files on D: that it was saved from. The
// three changes bring three different messages: times only, data only, and both.
TEST_F(Recover, CompareReportsWhatChanged) {
  put(src_ + "/f", "0123456789");
  save({"D:\\f"});
  std::string err;
  EXPECT_EQ(run('v', {}, &err), ASM_DONE) << err;
  EXPECT_EQ(err.find("since save"), std::string::npos) << err;
  struct stat st;
  ASSERT_EQ(stat((src_ + "/f").c_str(), &st), 0);
  // Times only.
  struct timespec t[2] = {st.st_atim, {st.st_mtim.tv_sec + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/f").c_str(), t, 0), 0);
  run('v', {}, &err);
  EXPECT_NE(err.find("D:\\f has been changed since save."), std::string::npos) << err;
  // One byte, times as saved.
  put(src_ + "/f", "0123456780");
  // Writing the file moved its times, so the saved ones are put back. The text still has ten bytes
  // and only the last differs, which leaves the data as the one thing that can show the change.
  struct timespec back[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/f").c_str(), back, 0), 0);
  run('v', {}, &err);
  EXPECT_NE(err.find("DATA MISMATCH FOR D:\\f."), std::string::npos) << err;
  // Both.
  ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/f").c_str(), t, 0), 0);
  // The file still holds the altered byte from the step before; with the later time set again,
  // both differ.
  run('v', {}, &err);
  EXPECT_NE(err.find("D:\\f has been modified since save."), std::string::npos) << err;
}

// One handle finished over a stream holding only the checksum word.
struct Finish {
  xt::Bytes stream = xt::be({0});
  // The order of the members matters because they are initialised from top to bottom: this reader
  // uses stream, and io takes its XDR pointer from the reader.
  xt::MemStream in{stream};
  asm_io io{in.x(), nullptr, nullptr};
  sfhead sfh{};
  save_handle h{};
};

TEST_F(Recover, SizeCheckReadsTheLargeSizeMark) {
  // A saved size of 0xFFFFFFFF stands for a size too large for 32 bits, so it is a lower bound and
  // not an exact value. An offset of 5 GiB or of exactly 0xFFFFFFFF satisfies it, and 100 does
  // not. Any other saved size must equal the offset, so 10 against 7 warns.
  struct Case {
    uint32_t saved;
    int64_t offset;
    int32_t status;
  } cases[] = {{10, 10, ASM_DONE},
               {10, 7, ASM_WARN},
               {0xFFFFFFFFu, 5ll << 30, ASM_DONE},
               {0xFFFFFFFFu, 0xFFFFFFFFll, ASM_DONE},
               {0xFFFFFFFFu, 100, ASM_WARN}};
  put(dst_ + "/none", "");
  for (const Case& c : cases) {
    Finish f;
    f.sfh.sf_rec.sr_name = const_cast<char*>("E:\\none");
    dosfattr rec{0, 0, c.saved};
    xfer_handle_init(&f.h, -1, 1);
    f.h.offset = c.offset;
    xfer::set_recover_record(&rec);
    testing::internal::CaptureStderr();
    fini_recover_handle(&f.io, &f.sfh, &rec.attrs, &f.h, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // rec is local to the loop body, so the module's record is unset before rec goes out of scope.
    xfer::set_recover_record(nullptr);
    EXPECT_EQ(f.h.status, c.status) << c.saved << " " << c.offset << err;
  }
}

TEST_F(Recover, ShortNtAttributeSectionIsRefused) {
  // Eight bytes of section header, 24 bytes for six 32-bit time words and 8 for the descriptor.
  // The alignment makes the cast to the header type valid.
  alignas(8) unsigned char buf[8 + 24 + 8] = {};
  auto* sec = reinterpret_cast<asdf_hdr*>(buf);
  sec->type = ASDF_NT_ATTRIBUTES;
  // Twenty bytes are fewer than the six time words need, so the section is refused whole: the
  // handle warns and no times are marked as seen.
  sec->length = 20;
  // Each payload byte holds its position counted from 1, which makes the results below easy to
  // trace. The first word is bytes 1 to 4, 0x01020304; the sixth is bytes 21 to 24, 0x15161718;
  // the descriptor starts with byte 25.
  for (int i = 0; i < 32; ++i) buf[8 + i] = static_cast<unsigned char>(i + 1);
  sfhead sfh{};
  sfh.sf_rec.sr_name = const_cast<char*>("E:\\x");
  save_handle h;
  xfer_handle_init(&h, -1, 1);
  uint32_t attr = 0;
  testing::internal::CaptureStderr();
  recover_ntattr(nullptr, &sfh, &attr, &h, sec);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.status, ASM_WARN);
  EXPECT_EQ(h.times_seen, 0);
  // 24 bytes and a descriptor of 8: times in host order, the rest kept.
  sec->length = 32;
  // Starts the handle afresh, because the warning from the short section would otherwise still be
  // in its status.
  xfer_handle_init(&h, -1, 1);
  recover_ntattr(nullptr, &sfh, &attr, &h, sec);
  EXPECT_EQ(h.status, ASM_DONE);
  EXPECT_EQ(h.times_seen, 1);
  EXPECT_EQ(h.times[0], 0x01020304u);
  EXPECT_EQ(h.times[5], 0x15161718u);
  ASSERT_EQ(h.security_size, 8u);
  EXPECT_EQ(static_cast<unsigned char*>(h.security)[0], 25);
  // The descriptor bytes stay with the handle after the call and have to be freed by whoever holds
  // it.
  std::free(h.security);
}

TEST_F(Recover, DirectoriesOnTheWayAreMade) {
  // The result is 1 when directories had to be made and 0 when there was nothing to do. The last
  // part counts as the file name and is not created, so a name directly under the drive or without
  // a backslash needs nothing.
  EXPECT_EQ(createdirs("E:\\a\\b\\c\\file"), 1);
  struct stat st;
  EXPECT_EQ(stat((dst_ + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(createdirs("E:\\a\\b\\c\\file"), 0);
  EXPECT_EQ(createdirs("E:\\file"), 0);
  EXPECT_EQ(createdirs("nodir"), 0);
}

// Streams written by an independent encoder from the layouts: chunk form,
// old-format case rule, NT attributes with a descriptor, name section,
// backup-stream sections, a record without data, an unknown module, a
// sparse file past 4 GiB.
TEST_F(Recover, StreamFormsFromTheIndependentWriter) {
  std::string hex;
  {
    FILE* p = popen("timeout 20 python3 " SAVESTREAM_ORACLE " recover_stream", "r");
    ASSERT_NE(p, nullptr);
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0) hex.append(b, n);
    ASSERT_EQ(pclose(p), 0);
  }
  std::string bytes;
  // Two hex digits make one byte. The bound i + 1 < size also drops a single trailing character,
  // such as the newline after the output.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  put(stream_, bytes);
  std::string err;
  EXPECT_EQ(run('r', {}, &err), ASM_WARN) << err;  // the unknown module
  if (std::getenv("XFER_V")) std::fprintf(stdout, "%s", err.c_str());
  std::string r = dst_ + "/r/";
  std::string chunk = slurp(r + "chunk.txt");
  ASSERT_EQ(chunk.size(), 20000u);
  // The second byte is 1 * 7 + 3 = 10.
  EXPECT_EQ(static_cast<unsigned char>(chunk[1]), 10u);  // pattern: i * 7 + 3
  EXPECT_EQ(slurp(r + "MIXED.TXT"), "mixed");
  struct stat st;
  ASSERT_EQ(stat((r + "sd.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000001);
  EXPECT_EQ(slurp(r + "sd.txt"), "sd");
  EXPECT_EQ(st.st_mode & 0777, 0644u) << std::oct << st.st_mode;  // from the descriptor
  ntshim::security::Descriptor d;
  EXPECT_TRUE(ntshim::security::get_file_descriptor(r + "sd.txt", &d));
  EXPECT_EQ(slurp(r + "CaseName.txt"), "case");
  EXPECT_NE(access((r + "casename.txt").c_str(), F_OK), 0);
  EXPECT_EQ(slurp(r + "stream.txt"), "through backupwrite");
  char alt[8] = {};
  // The alternate stream x is kept as an extended attribute of the file, and the call returns the
  // length of its value, three bytes.
  EXPECT_EQ(getxattr((r + "stream.txt").c_str(), "user.ads.x", alt, sizeof alt), 3);
  EXPECT_NE(access((r + "nodata.txt").c_str(), F_OK), 0);
  EXPECT_NE(access((r + "unknown.txt").c_str(), F_OK), 0);
  EXPECT_NE(err.find("external ASM `nosuchasm' not found or not executable"), std::string::npos) << err;
  ASSERT_EQ(stat((r + "big.bin").c_str(), &st), 0);
  // This is 4 GiB plus 4 bytes, more than a 32-bit size field can hold, so the size check must not
  // take the file for one that grew.
  EXPECT_EQ(st.st_size, 0x100000004ll);
  EXPECT_EQ(err.find("big.bin' grew"), std::string::npos) << err;
  // The last record arriving intact shows that the loop kept its place in the stream after the
  // records it could not recover.
  EXPECT_EQ(slurp(r + "last.txt"), "last");
}

// The child's argument vector by mode, as the module command line has it.
TEST_F(Recover, ChildVectorsByMode) {
  asm_t* a = asm_state();
  // The lists are built from the tail because each entry points to the next.
  id arg2{const_cast<char*>("two"), nullptr};
  id arg1{const_cast<char*>("one"), &arg2};
  id mod{const_cast<char*>("fooasm"), &arg1};
  id p2{const_cast<char*>("-dash"), nullptr};
  id p1{const_cast<char*>("plain"), &p2};
  // Only the array is freed, after its strings have been copied into the result.
  auto join = [](char** v) {
    std::string s;
    for (char** p = v; *p; ++p) s += (s.empty() ? "" : " ") + std::string(*p);
    std::free(v);
    return s;
  };
  // A save passes paths after the module's own arguments, and a path that begins with a dash gets
  // "./" so that the child does not read it as an option. Compare mode 'v' turns into "-c", the
  // suffix loses its dot (".bak" gives "-zbak"), and a Vflag of 2 repeats "-v" twice.
  struct Case {
    char mode;
    std::function<void()> set;
    const id* paths;
    const char* prefix;
    int32_t embedded;
    const char* want;
  } cases[] = {
      {'s', [] {}, &p1, nullptr, 0, "/bin/fooasm -s one two plain ./-dash"},
      {'s', [a] { a->bflg = 1; a->when = 1000; a->ignor = 1; a->xflg = 1; }, &p1, "C:\\d\\", 1,
       "/bin/fooasm -s -b -e -p C:\\d\\ -t1000 -i -x one two plain ./-dash"},
      {'r', [] {}, nullptr, nullptr, 0, "/bin/fooasm -r one two"},
      {'r', [a] { a->iflg = 'Y'; std::strcpy(a->sufx, ".bak"); a->perm = 2; a->nflg = 1; Vflag = 2; }, nullptr,
       nullptr, 0, "/bin/fooasm -r -iY -zbak -p2 -n -v -v one two"},
      {'v', [] {}, nullptr, nullptr, 0, "/bin/fooasm -c one two"},
  };
  for (const Case& c : cases) {
    // The set functions change global state, so each case starts from cleared flags and sets only
    // what it tests.
    a->bflg = a->when = a->ignor = a->xflg = a->perm = a->nflg = 0;
    a->iflg = 'n';
    a->sufx[0] = '\0';
    Vflag = 0;
    a->mode = c.mode;
    c.set();
    EXPECT_EQ(join(build_asm_args(&mod, c.paths, "/bin/fooasm", c.prefix, c.embedded)), c.want);
  }
  // TearDown restores the mode and the answer but not these flags, so they are cleared here for
  // the tests that follow.
  a->bflg = a->when = a->ignor = a->xflg = a->perm = a->nflg = 0;
  a->sufx[0] = '\0';
  Vflag = 0;
}

}  // namespace
