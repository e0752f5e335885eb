// Segment files and virtual file descriptors: segment names, the
// descriptor cache, link files, exact writes against a real short write.
#include <fcntl.h>
#include <sys/resource.h>

#include "kesp_testutil.h"

using namespace kesp_test;
using namespace kesp;

namespace {

class KespVfd : public StoreTest {};

TEST_F(KespVfd, SegmentNamesInBase36) {
  struct Case {
    uint32_t seg;
    const char* name;
  } cases[] = {{0, "f.0"}, {9, "f.9"}, {10, "f.A"}, {35, "f.Z"}, {36, "f.10"}, {511, "f.E7"}, {1295, "f.ZZ"}};
  for (const Case& c : cases) {
    char out[32];
    segment_name("f", c.seg, out, sizeof out);
    EXPECT_STREQ(out, c.name) << c.seg;
  }
  char aux[48];
  aux_name("media_x", 'i', 37, aux, sizeof aux);
  EXPECT_STREQ(aux, "media_i11");
  aux_name("media", 't', 0, aux, sizeof aux);
  EXPECT_STREQ(aux, "media_t0");
}

// With CBX_VFDMAXFILES=20, 30 segment files stay readable through 20
// descriptors, and reopened files continue at their saved offsets.
TEST_F(KespVfd, CacheBoundsDescriptors) {
  std::string d = dir_;
  int st = in_child([d] {
    setenv("CBX_VFDMAXFILES", "20", 1);
    setenv("CBX_SEGTABSIZE", "8", 1);  // segments 8.. go through the list
    kesp_vfdspec spec = {nullptr, nullptr, O_RDWR | O_CREAT, 0600, 0};
    std::string base = d + "/seg";
    spec.path = base.c_str();
    kesp_segset* s = segset_build(spec, kPage, 1);
    std::vector<char> page(kPage);
    for (uint32_t p = 0; p < 30; ++p) {
      memset(page.data(), int(p + 1), kPage);
      if (segset_write(s, page.data(), p)) return 1;
      if (vfd_open_count() > 20) return 2;
    }
    for (int round = 0; round < 2; ++round)
      for (uint32_t p = 0; p < 30; ++p) {
        if (segset_read(s, page.data(), p)) return 3;
        if (page[0] != char(p + 1) || page[kPage - 1] != char(p + 1)) return 4;
        if (vfd_open_count() > 20) return 5;
      }
    // A cache-closed VFD reopens at its saved offset.
    kesp_vfd* v;
    std::string f = d + "/plain";
    kesp_vfdspec ps = {nullptr, f.c_str(), O_RDWR | O_CREAT, 0600, 0};
    if (vfd_open(ps, &v) || vfd_writex(v, "abcdef", 3)) return 6;
    for (uint32_t p = 0; p < 30; ++p) segset_read(s, page.data(), p);  // pushes v out
    if (!(v->vflags & VFD_CLOSED)) return 7;
    if (vfd_writex(v, "XYZ", 3)) return 8;
    vfd_close(v);
    if (segset_free(s)) return 9;
    if (vfd_open_count() != 0) return 10;
    auto b = read_file(f);
    return std::string(b.begin(), b.end()) == "abcXYZ" ? 0 : 11;
  });
  EXPECT_EQ(exit_code(st), 0);
}

TEST_F(KespVfd, OpenFunctionMinusTwoIsNotRetried) {
  static int calls;
  calls = 0;
  auto fail2 = [](const char*, int, int) {
    ++calls;
    errno = EACCES;
    return -2;
  };
  kesp_vfd* keep;
  std::string f = dir_ + "/k";
  kesp_vfdspec ks = {nullptr, f.c_str(), O_RDWR | O_CREAT, 0600, 0};
  ASSERT_EQ(vfd_open(ks, &keep), nullptr);
  kesp_vfd* v;
  kesp_vfdspec spec = {fail2, f.c_str(), O_RDWR, 0600, 0};
  errinfo* e = vfd_open(spec, &v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(kesp_errcode(e), -EACCES);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(vfd_close(keep), nullptr);
}

TEST_F(KespVfd, LinkFilesRedirectRemoveAndRename) {
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "f", 1, 0, nullptr), 0);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  // Segment 0 of "f" lives elsewhere, named by f.0.lnk.
  std::string target = dir_ + "/elsewhere.seg";
  std::ofstream(vol() + "/f.0.lnk") << target << "\n";
  ASSERT_GE(kesp_openfile(&ofn, v, "f", 1), 0);
  int32_t page;
  ASSERT_EQ(kesp_page_alloc(ofn, 1, &page), 0);
  char* buf;
  ASSERT_EQ(kesp_buf_fixnew(ofn, page, &buf), 0);
  memcpy(buf, "linked", 6);
  ASSERT_EQ(kesp_buf_write(buf), 0);
  kesp_buf_unfix(buf);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  EXPECT_FALSE(fs::exists(vol() + "/f.0"));
  auto t = read_file(target);
  ASSERT_EQ(t.size(), 8192u);
  EXPECT_EQ(0, memcmp(t.data(), "linked", 6));
  // Renaming renames the link file only; the target keeps its name.
  ASSERT_EQ(kesp_rename(v, "f", "g"), 0);
  EXPECT_TRUE(fs::exists(vol() + "/g.0.lnk"));
  EXPECT_TRUE(fs::exists(target));
  kesp_fstat stt;
  ASSERT_EQ(kesp_stat(v, "g", &stt), 0);
  EXPECT_EQ(stt.size, 1);
  // Removing removes the target and the link file.
  ASSERT_EQ(kesp_rmfile(v, "g", 0), 0);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(vol() + "/g.0.lnk"));
  ASSERT_EQ(kesp_dismount(v, 1), 0);
}

// A write that the system completes only in part is an error, never a
// success: the file size limit falls in the middle of a page.
TEST_F(KespVfd, PartialWriteIsAnError) {
  std::string d = dir_;
  int st = in_child([d] {
    signal(SIGXFSZ, SIG_IGN);
    std::string f = d + "/short";
    kesp_vfd* v;
    kesp_vfdspec spec = {nullptr, f.c_str(), O_RDWR | O_CREAT, 0600, 0};
    if (vfd_open(spec, &v)) return 1;
    std::vector<char> page(kPage, 'p');
    if (vfd_writex(v, page.data(), kPage)) return 2;
    struct rlimit rl = {kPage + 4096, kPage + 4096};
    if (setrlimit(RLIMIT_FSIZE, &rl)) return 3;
    errinfo* e = vfd_writex(v, page.data(), kPage);
    if (!e) return 4;
    if (!strstr(e->text, "write returned 4096, wanted 8192")) return 5;
    if (kesp_errcode(e) != -EFBIG) return 6;
    vfd_close(v);
    return 0;
  });
  EXPECT_EQ(exit_code(st), 0);
}

TEST_F(KespVfd, LockNeedsAPinnedVfd) {
  std::string f = dir_ + "/l";
  kesp_vfd* v;
  kesp_vfdspec spec = {nullptr, f.c_str(), O_RDWR | O_CREAT, 0600, 0};
  ASSERT_EQ(vfd_open(spec, &v), nullptr);
  errinfo* e = vfd_lock(v, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(strstr(e->text, "cannot exclusively lock a VFD"), nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 5);
  vfd_close(v);
}

}  // namespace
