// Stored files: the open-file table and its handles, entries, renames,
// page allocation across segments, and page writes against real kernel
// failures (ENOSPC from /dev/full, EFBIG from a file size limit).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "kesp_testutil.h"

using namespace kesp_test;
using namespace kesp;

namespace {

class KespFile : public StoreTest {};

TEST_F(KespFile, NestedOpensShareOneHandle) {
  int32_t v = mounted();
  int32_t a, b;
  ASSERT_GE(kesp_createfile(&a, v, "f", 0, 0, nullptr), 0);
  EXPECT_EQ(ofile_get(a)->mode, 0);
  ASSERT_GE(kesp_openfile(&b, v, "f", 1), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ofile_get(a)->mode, 1);
  EXPECT_EQ(kesp_closefile(a), 0);
  EXPECT_NE(ofile_get(a), nullptr);
  EXPECT_EQ(kesp_closefile(a), 0);
  EXPECT_EQ(ofile_get(a), nullptr);
  EXPECT_EQ(kesp_closefile(a), -504);
  EXPECT_EQ(kesp_file_close(a), -533);
  // The slot is reused under a new sequence; the old handle stays refused.
  int32_t c;
  ASSERT_GE(kesp_openfile(&c, v, "f", 0), 0);
  EXPECT_NE(c, a);
  EXPECT_EQ(c & 0xffff, a & 0xffff);
  int32_t w;
  EXPECT_EQ(kesp_file_getword(a, &w), -513);
  EXPECT_EQ(kesp_file_setword(c, 1), -512);
  EXPECT_EQ(kesp_closefile(c), 0);
  EXPECT_EQ(kesp_openfile(&c, v, "f", 2), -510);
  EXPECT_EQ(kesp_openfile(&c, v, "nope", 0), -515);
  EXPECT_EQ(kesp_openfile(&c, v + 1, "f", 0), -521);
  EXPECT_EQ(kesp_openfile(&c, v, std::string(40, 'n').c_str(), 0), -531);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

// A slot's reuse sequence runs past 32767 after that many opens: handles
// must stay non-negative, or every caller would take them for errors.
TEST_F(KespFile, HandlesStayNonNegativeAcrossManyOpens) {
  int32_t v = mounted();
  int32_t h;
  ASSERT_GE(kesp_createfile(&h, v, "f", 0, 0, nullptr), 0);
  ASSERT_EQ(kesp_closefile(h), 0);
  int32_t last = h;
  for (int i = 0; i < 33000; ++i) {
    ASSERT_GE(kesp_openfile(&h, v, "f", 0), 0) << i;
    ASSERT_NE(h, last) << i;
    last = h;
    ASSERT_EQ(kesp_closefile(h), 0) << i;
  }
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

// Buffers stay in the pool under the handle of a closed file. When the
// slot's sequence comes round and an open hands out that same handle again,
// the file's pages are read afresh, not taken from those old buffers.
TEST_F(KespFile, ReusedHandleDoesNotSeeOldBuffers) {
  int32_t v = mounted();
  int32_t h, first;
  RID r;
  ASSERT_GE(kesp_createfile(&first, v, "f", 1, 0, nullptr), 0);
  ASSERT_EQ(kesp::kesp_rec_insert(first, 0, "old", 3, nullptr, &r), 0);
  ASSERT_EQ(kesp_closefile(first), 0);  // page 0 stays in the pool under `first`
  ASSERT_GE(kesp_openfile(&h, v, "f", 1), 0);
  ASSERT_EQ(kesp::kesp_rec_write(h, &r, 0, "new", 3), 3);
  ASSERT_EQ(kesp_closefile(h), 0);
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 70000) << "the handle never came round";
    ASSERT_GE(kesp_openfile(&h, v, "f", 0), 0);
    if (h == first) break;
    ASSERT_EQ(kesp_closefile(h), 0);
  }
  char buf[4] = {};
  EXPECT_EQ(kesp::kesp_rec_read(h, &r, 0, buf, 3), 3);
  EXPECT_STREQ(buf, "new");
  ASSERT_EQ(kesp_closefile(h), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

// A stored file may not take the name of the volume's header file nor a
// link file's name: its page bitmap would be written over the header, or
// read as the link of another file's bitmap.
TEST_F(KespFile, NamesOfTheVolumesOwnFilesAreRefused) {
  int32_t v = mounted();
  ASSERT_EQ(kesp::kesp_file_create(v, "f", 0), 0);
  for (const char* bad : {"VolHdr", "f.lnk", ".lnk"}) {
    EXPECT_EQ(kesp::kesp_file_create(v, bad, 0), -EINVAL) << bad;
    EXPECT_EQ(kesp_rename(v, "f", bad), -EINVAL) << bad;
  }
  int32_t ofn;
  for (const char* good : {"VolHdr2", "f.lnk2", "lnk"}) {
    ASSERT_GE(kesp_createfile(&ofn, v, good, 1, 0, nullptr), 0) << good;
    RID r;
    ASSERT_EQ(kesp::kesp_rec_insert(ofn, 0, "x", 1, nullptr, &r), 0);
    ASSERT_EQ(kesp_closefile(ofn), 0);
  }
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  EXPECT_EQ(kesp_volck(vol().c_str()), 0);
  v = kesp_mount(vol().c_str(), 1, 0, 0);
  ASSERT_GE(v, 0);
  kesp_fstat st[8];
  EXPECT_EQ(kesp_dirstat(v, st, 8), 4);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

// A stored file's segments are "<name>.<base-36 number>": a new name that
// is such a segment of another file, or whose own segments would be another
// file, is taken (the two would write over each other's pages); other
// dotted names are free.
TEST_F(KespFile, NamesOfAnotherFilesSegmentsAreTaken) {
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "a", 1, 0, nullptr), 0);
  RID r;
  ASSERT_EQ(kesp::kesp_rec_insert(ofn, 0, "kept", 4, nullptr, &r), 0);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_GE(kesp::kesp_file_create(v, "c.Z1", 0), 0);
  struct Case {
    const char* name;
    int32_t rc;
  } cases[] = {
      {"a.0", -516}, {"a.1", -516}, {"a.ZZZZZZZ", -516},  // segments of "a"
      {"c", -516},                                          // "c.Z1" would be a segment of it
      {"a.", 0},     {"a.0x", 0},   {"a.abc", 0},   {"a.ZZZZZZZZ", 0}, {"b.0", 0}, {"ab.0", 0},
  };
  for (const Case& c : cases) {
    int32_t rc = kesp::kesp_file_create(v, c.name, 0);
    EXPECT_EQ(rc < 0 ? rc : 0, c.rc) << c.name;
  }
  ASSERT_GE(kesp::kesp_file_create(v, "x", 0), 0);
  EXPECT_EQ(kesp_rename(v, "x", "a.2"), -516);
  EXPECT_EQ(kesp_rename(v, "x", "c"), -516);
  EXPECT_EQ(kesp_rename(v, "x", "y.0"), 0);
  ASSERT_GE(kesp_openfile(&ofn, v, "a", 1), 0);
  char buf[8] = {};
  EXPECT_EQ(kesp::kesp_rec_get(ofn, &r, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "kept");
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

TEST_F(KespFile, EntriesNamesAndRenames) {
  int32_t v = mounted();
  for (int i = 0; i < 56; ++i) ASSERT_EQ(kesp_file_create(v, ("f" + std::to_string(i)).c_str(), 0), i);
  EXPECT_EQ(kesp_file_create(v, "f56", 0), -523);
  EXPECT_EQ(kesp_file_create(v, "f3", 0), -516);
  ASSERT_EQ(kesp_rmfile(v, "f7", 0), 0);
  EXPECT_EQ(kesp_file_create(v, "f56", 0), 7);
  // Names that would reach outside the volume are refused.
  for (const char* bad : {"a/b", "..", ".", "", "../x"}) EXPECT_EQ(kesp_file_create(v, bad, 0), -EINVAL) << bad;
  EXPECT_EQ(kesp_rename(v, "f1", "../f1"), -EINVAL);
  EXPECT_EQ(kesp_rename(v, "f1", "f2"), -516);
  EXPECT_EQ(kesp_rename(v, "absent", "new"), -515);
  EXPECT_EQ(kesp_rename(v, "f1", std::string(40, 'x').c_str()), -531);
  int32_t ofn;
  ASSERT_GE(kesp_openfile(&ofn, v, "f1", 1), 0);
  EXPECT_EQ(kesp_rename(v, "f1", "g1"), -532);
  EXPECT_EQ(kesp_rmfile(v, "f1", 0), -532);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_rename(v, "f1", "g1"), 0);
  EXPECT_TRUE(fs::exists(vol() + "/g1"));
  EXPECT_FALSE(fs::exists(vol() + "/f1"));
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(v, "g1", &st), 0);
  EXPECT_EQ(st.entry, 1);
  EXPECT_EQ(kesp_stat(v, "f1", &st), -515);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

TEST_F(KespFile, ScratchFilesAndUserWord) {
  int32_t v = mounted();
  int32_t ofn, t0, t1;
  ASSERT_GE(kesp_createfile(&ofn, v, "media_db", 1, 0, nullptr), 0);
  ASSERT_EQ(kesp_tmpfile_create(&t0, ofn), 0);
  ASSERT_EQ(kesp_tmpfile_create(&t1, ofn), 0);
  char name[40];
  ASSERT_EQ(kesp_file_name(t1, name), 0);
  EXPECT_STREQ(name, "media_t1");
  EXPECT_EQ(ofile_get(t1)->entry->kind, 2);
  ASSERT_EQ(kesp_tmpfile_remove(t0), 0);
  kesp_fstat st;
  EXPECT_EQ(kesp_stat(v, "media_t0", &st), -515);
  EXPECT_FALSE(fs::exists(vol() + "/media_t0"));
  ASSERT_EQ(kesp_tmpfile_remove(t1), 0);
  ASSERT_EQ(kesp_file_setword(ofn, 42), 0);
  int32_t w = 0;
  ASSERT_EQ(kesp_file_getword(ofn, &w), 0);
  EXPECT_EQ(w, 42);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

TEST_F(KespFile, PagesAreTakenLowestFirst) {
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "f", 1, 0, nullptr), 0);
  int32_t pages[5];
  ASSERT_EQ(kesp_page_alloc(ofn, 5, pages), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pages[i], i);
  EXPECT_EQ(ofile_get(ofn)->entry->segmap[0], 1u);
  ASSERT_EQ(kesp_page_free(ofn, 1), 0);
  ASSERT_EQ(kesp_page_free(ofn, 3), 0);
  int32_t more[3];
  ASSERT_EQ(kesp_page_alloc(ofn, 3, more), 0);
  EXPECT_EQ(more[0], 5);  // the search goes on after the last page taken
  EXPECT_EQ(more[1], 6);
  EXPECT_EQ(more[2], 7);
  ASSERT_EQ(kesp_page_alloc(ofn, 1, more), 0);
  EXPECT_EQ(more[0], 8);
  EXPECT_EQ(kesp_page_alloc(ofn, 0, more), 0);
  EXPECT_EQ(kesp_page_alloc(ofn + 65536, 1, more), -533);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

// A volume formatted with CBX_SEGSIZE 16384 has two pages per segment.
TEST_F(KespFile, SmallSegmentsChild) {
  KESP_CHILD_ONLY();
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "f", 1, 0, nullptr), 0);
  int32_t pages[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kesp_page_alloc(ofn, 1, &pages[i]), 0);
  EXPECT_EQ(pages[2], 2);
  EXPECT_EQ(ofile_get(ofn)->entry->segmap[0], 3u);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  EXPECT_EQ(fs::file_size(vol() + "/f.0"), 16384u);
  EXPECT_EQ(fs::file_size(vol() + "/f.1"), 8192u);
  auto bm = read_file(vol() + "/f");
  ASSERT_EQ(bm.size(), 4u);
  EXPECT_EQ(bm[0], 7);
  EXPECT_EQ(read_file(vol() + "/VolHdr")[64], 2);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

TEST_F(KespFile, SmallSegments) {
  EXPECT_EQ(exit_code(run_self("KespFile.SmallSegmentsChild", {"CBX_SEGSIZE=16384"})), 0);
}

// A process that ends while a file takes a new segment (here: the first
// page write into it fails and the process ends at once) leaves a volume
// whose page-bitmap file is as long as the header's segment bits require,
// so the file still opens. 32 pages per segment: the second segment makes
// the bitmap file grow from 4 to 8 bytes.
TEST_F(KespFile, NewSegmentCutShortChild) {
  KESP_CHILD_ONLY();
  const std::string path = getenv("KESP_VOL");
  ASSERT_EQ(kesp_format(path.c_str(), "t"), 0);
  int32_t v = kesp_mount(path.c_str(), 1, 0, 0);
  ASSERT_GE(v, 0);
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "f", 1, 0, nullptr), 0);
  std::vector<int32_t> pages(33);
  ASSERT_EQ(kesp_page_alloc(ofn, 32, pages.data()), 0);
  std::ofstream(path + "/f.1.lnk") << "/dev/full\n";
  ASSERT_EQ(kesp_page_alloc(ofn, 1, pages.data() + 32), -28);
  fflush(nullptr);
  _exit(0);
}

TEST_F(KespFile, NewSegmentCutShort) {
  const std::string p = vol();
  ASSERT_EQ(exit_code(run_self("KespFile.NewSegmentCutShortChild", {"CBX_SEGSIZE=262144", "KESP_VOL=" + p})), 0);
  fs::remove(p + "/f.1.lnk");
  auto bm = read_file(p + "/f");
  auto hdr = read_file(p + "/VolHdr");
  ASSERT_EQ(hdr.size(), 8192u);
  const uint32_t segs = hdr[68 + 40] | hdr[68 + 41] << 8;
  EXPECT_GE(bm.size(), segs == 3u ? 8u : 4u);
  int32_t v = kesp_mount(p.c_str(), 1, 0, 0);
  ASSERT_GE(v, 0);
  int32_t ofn;
  ASSERT_GE(kesp_openfile(&ofn, v, "f", 1), 0);
  int32_t page;
  // The ended process took its 32 pages outside any chain: the mount's
  // repair of the file, which was not closed, gave them back.
  ASSERT_EQ(kesp_page_alloc(ofn, 1, &page), 0);
  EXPECT_EQ(page, 0);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

// With one page per segment a file holds 512 pages; the next allocation
// reports that no segment is left.
TEST_F(KespFile, AllSegmentsUsedChild) {
  KESP_CHILD_ONLY();
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "f", 1, 0, nullptr), 0);
  std::vector<int32_t> pages(512);
  ASSERT_EQ(kesp_page_alloc(ofn, 512, pages.data()), 0);
  EXPECT_EQ(pages[511], 511);
  int32_t more[2];
  EXPECT_EQ(kesp_page_alloc(ofn, 1, more), -403);
  ASSERT_EQ(kesp_page_free(ofn, 100), 0);
  ASSERT_EQ(kesp_page_alloc(ofn, 1, more), 0);
  EXPECT_EQ(more[0], 100);
  EXPECT_EQ(kesp_page_alloc(ofn, 2, more), -403);  // nothing taken on failure
  ASSERT_EQ(kesp_closefile(ofn), 0);
  EXPECT_TRUE(fs::exists(vol() + "/f.E7"));
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

TEST_F(KespFile, AllSegmentsUsed) {
  EXPECT_EQ(exit_code(run_self("KespFile.AllSegmentsUsedChild", {"CBX_SEGSIZE=8192"})), 0);
}

// Page 0 of file "f" is written once to the real segment file; then a link
// file makes the segment /dev/full, so the next page write meets ENOSPC.
class KespPageWrite : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    v_ = mounted();
    ASSERT_GE(kesp_createfile(&ofn_, v_, "f", 1, 0, nullptr), 0);
    int32_t page;
    ASSERT_EQ(kesp_page_alloc(ofn_, 1, &page), 0);
    ASSERT_EQ(kesp_closefile(ofn_), 0);
    std::ofstream(vol() + "/f.0.lnk") << "/dev/full\n";
    ASSERT_GE(kesp_openfile(&ofn_, v_, "f", 1), 0);
    ASSERT_EQ(kesp_buf_fix(ofn_, 0, &buf_), 0);
    memcpy(buf_, "new content", 11);
    kesp_buf_dirty(buf_);
  }
  void TearDown() override {
    kesp_sethandlers(nullptr, nullptr);
    StoreTest::TearDown();
  }
  int32_t v_ = -1, ofn_ = -1;
  char* buf_ = nullptr;
};

int g_calls;
int g_fd;
std::string g_spare;

// Frees space: every descriptor of /dev/full gets a regular file instead.
void make_room(int fd) {
  ++g_calls;
  g_fd = fd;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char link[300], target[256] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
    if (readlink(link, target, sizeof target - 1) > 0 && strcmp(target, "/dev/full") == 0) {
      int spare = open(g_spare.c_str(), O_RDWR | O_CREAT, 0600);
      dup2(spare, atoi(e->d_name));
      close(spare);
    }
  }
  closedir(d);
}

TEST_F(KespPageWrite, DiskFullHandlerIsCalledAndTheWriteRetried) {
  g_calls = 0;
  g_spare = dir_ + "/spare";
  kesp_sethandlers(make_room, nullptr);
  ASSERT_EQ(kesp_buf_write(buf_), 0);
  EXPECT_EQ(g_calls, 1);
  struct stat a, b;
  ASSERT_EQ(fstat(g_fd, &a), 0);
  ASSERT_EQ(stat((vol() + "/VolHdr").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // the handler got the VolHdr descriptor
  auto spare = read_file(g_spare);
  ASSERT_EQ(spare.size(), 8192u);
  EXPECT_EQ(0, memcmp(spare.data(), "new content", 11));
  kesp_buf_unfix(buf_);
  ASSERT_EQ(kesp_closefile(ofn_), 0);
  ASSERT_EQ(kesp_dismount(v_, 1), 0);
}

TEST_F(KespPageWrite, WithoutHandlerTheProcessEnds) {
  std::string errfile = dir_ + "/stderr";
  char* b = buf_;
  int st = in_child([&] {
    int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    kesp_buf_write(b);
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st;
  auto e = read_file(errfile);
  std::string err(e.begin(), e.end());
  EXPECT_NE(err.find("IO_WritePage write failed - "), std::string::npos) << err;
  EXPECT_NE(err.find("(28)"), std::string::npos) << err;
  // The write-error handler serves ENOSPC when no disk-full handler is set.
  st = in_child([&] {
    kesp_sethandlers(nullptr, [](const char* text, int32_t err) {
      _exit(err == 28 && strstr(text, "IO_WritePage write failed - ") ? 7 : 8);
    });
    kesp_buf_write(b);
    return 0;
  });
  EXPECT_EQ(exit_code(st), 7);
  kesp_buf_unfix(buf_);
  kesp_dismount(v_, 0);
}

// A file size limit in the middle of a page gives a real partial write;
// the write-error handler lifts the limit and the retry completes.
TEST_F(KespFile, PartialPageWriteGoesToTheWriteErrorHandler) {
  int32_t v = mounted();
  std::string d = vol();
  int st = in_child([v, d] {
    signal(SIGXFSZ, SIG_IGN);
    int32_t ofn;
    if (kesp_createfile(&ofn, v, "f", 1, 0, nullptr) < 0) return 1;
    int32_t pages[2];
    if (kesp_page_alloc(ofn, 2, pages)) return 2;
    char* buf;
    if (kesp_buf_fix(ofn, 1, &buf)) return 3;
    memset(buf, 'z', 8192);
    kesp_buf_dirty(buf);
    struct rlimit rl = {8192 + 4096, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &rl)) return 4;
    static int calls;
    static std::string msg;
    kesp_sethandlers(nullptr, [](const char* text, int32_t err) {
      ++calls;
      msg = text;
      if (err != EFBIG) _exit(5);
      struct rlimit big = {RLIM_INFINITY, RLIM_INFINITY};
      setrlimit(RLIMIT_FSIZE, &big);
    });
    if (kesp_buf_write(buf)) return 6;
    if (calls != 1 || msg.find("(27)") == std::string::npos) return 7;
    kesp_buf_unfix(buf);
    if (kesp_closefile(ofn)) return 8;
    auto seg = read_file(d + "/f.0");
    if (seg.size() != 16384 || seg[8192] != 'z' || seg[16383] != 'z') return 9;
    return 0;
  });
  EXPECT_EQ(exit_code(st), 0);
  ASSERT_EQ(kesp_dismount(v, 0), 0);
}

}  // namespace
