/*
 * Checks the UTF-8 codec and the file functions that take UTF-8 names. The codec tests go from
 * single characters through strings to the whole 16-bit range, for which Python supplies the
 * reference bytes, and on to path and 8-bit conversions. The file tests use a fixture that builds
 * a small directory afresh for each test, and they compare results with what the file system
 * itself shows. Return conventions differ between the functions, some giving 0 for success and
 * others 1, so each check has to follow its own function.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "hostbase/hostbase.h"
#include "ntshim/testroot.h"

namespace {

namespace fs = std::filesystem;

// One unit per input byte and one for the terminator is enough room, since no byte gives more than
// one unit. The final resize cuts the string to the count returned, which leaves the terminator
// out.
std::basic_string<hb_wchar> wide(const char* s) {
  std::basic_string<hb_wchar> w(std::strlen(s) + 1, 0);
  w.resize(utf8_mbstowcs(w.data(), s, w.size()));
  return w;
}

TEST(Utf8Codec, Examples) {
  hb_wchar u = 0;
  EXPECT_EQ(utf8_mbtowc(&u, "\xC3\xA9", 2), 2);
  EXPECT_EQ(u, 0xE9);
  EXPECT_EQ(utf8_mbtowc(&u, "\xC0\x80", 2), -1);  // over-long
  EXPECT_EQ(utf8_mbtowc(&u, "\xE0\x80\x80", 3), -1);
  EXPECT_EQ(utf8_mbtowc(&u, "\xFF", 1), -1);
  EXPECT_EQ(utf8_mbtowc(&u, "\x80", 1), -1);
  EXPECT_EQ(utf8_mbtowc(&u, "\xC3\xA9", 1), -1);  // cut short
  EXPECT_EQ(utf8_mbtowc(&u, "\xC3(", 2), -1);
  // A length of zero is an error, while a null source below gives 0.
  EXPECT_EQ(utf8_mbtowc(&u, "a", 0), -1);
  EXPECT_EQ(utf8_mbtowc(&u, nullptr, 4), 0);
  EXPECT_EQ(utf8_mbtowc(&u, "A", 1), 1);
  EXPECT_EQ(u, 'A');
  // 4-, 5- and 6-byte forms decode; values keep their low 16 bits.
  EXPECT_EQ(utf8_mbtowc(&u, "\xF0\x9F\x98\x80", 4), 4);  // U+1F600
  EXPECT_EQ(u, 0xF600);
  // 0x200000 is the smallest value that needs five bytes: the second byte carries 8, shifted left
  // by 18. Its low 16 bits are all zero.
  EXPECT_EQ(utf8_mbtowc(&u, "\xF8\x88\x80\x80\x80", 5), 5);  // 0x200000
  EXPECT_EQ(u, 0x0000);
  EXPECT_EQ(utf8_mbtowc(&u, "\xFC\x84\x80\x80\x80\x81", 6), 6);  // 0x4000001
  EXPECT_EQ(u, 0x0001);
  EXPECT_EQ(utf8_mbtowc(&u, "\xF8\x80\x80\x80\x80", 5), -1);  // over-long 5-byte

  char b[8];
  EXPECT_EQ(utf8_wctomb(b, 0x20AC), 3);
  EXPECT_EQ(std::string(b, 3), "\xE2\x82\xAC");
  // 0x7F is the last value that fits in one byte and 0x80 the first that needs two.
  EXPECT_EQ(utf8_wctomb(b, 0x7F), 1);
  EXPECT_EQ(utf8_wctomb(b, 0x80), 2);
  EXPECT_EQ(utf8_wctomb(nullptr, 0x41), 0);
}

TEST(Utf8Codec, StringsAndReplacement) {
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  auto w = wide("a\xFF" "b");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], 'a');
  EXPECT_EQ(w[1], '|');
  EXPECT_EQ(w[2], 'b');
  // A cut sequence is replaced byte by byte and decoding resumes.
  w = wide("\xE2\x82z");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], '|');
  EXPECT_EQ(w[1], '|');
  EXPECT_EQ(w[2], 'z');
  hb_wchar small[3];
  // The capacity includes the terminator, so 3 units hold two characters and a zero.
  EXPECT_EQ(utf8_mbstowcs(small, "abcdef", 3), 2u);
  EXPECT_EQ(small[2], 0);

  const hb_wchar text[] = {'a', 0xE9, 0x20AC, 0};
  char out[16];
  // A null target only measures: 1, 2 and 3 bytes make 6, without the terminator.
  EXPECT_EQ(utf8_wcstombs(nullptr, text, 0), 6u);
  EXPECT_EQ(utf8_wcstombs(out, text, sizeof out), 6u);
  EXPECT_STREQ(out, "a\xC3\xA9\xE2\x82\xAC");
  // Stops before a character that does not fit with its terminator.
  EXPECT_EQ(utf8_wcstombs(out, text, 6), 3u);
  EXPECT_STREQ(out, "a\xC3\xA9");
}

TEST(Utf8Codec, WholeBmpAgainstPython) {
  ntshim::TempRoot root;
  std::string f = root.dir() + "/bmp.utf8";
  auto r = hbtest::run(hbtest::quote(hbtest::python3()) + " -c " +
                       hbtest::quote("import sys\n"
                                     "s=''.join(chr(c) for c in range(1,0x10000) if not 0xD800<=c<=0xDFFF)\n"
                                     "open(sys.argv[1],'wb').write(s.encode('utf-8'))\n") +
                       " " + hbtest::quote(f));
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(f, std::ios::binary);
  std::string py((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Encoding every code point gives Python's bytes.
  std::string ours;
  std::vector<hb_wchar> points;
  for (uint32_t c = 1; c < 0x10000; ++c) {
    // Surrogates are not characters of their own and Python's encoder refuses them, so both sides
    // leave them out.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    points.push_back(static_cast<hb_wchar>(c));
    char b[4];
    int k = utf8_wctomb(b, static_cast<hb_wchar>(c));
    ours.append(b, static_cast<size_t>(k));
  }
  ASSERT_EQ(ours.size(), py.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both long texts.
  EXPECT_TRUE(ours == py);
  // Decoding Python's bytes gives every code point back.
  std::vector<hb_wchar> back(points.size() + 1);
  // Passing a C string works because the range starts at 1, so the text has no zero byte that
  // would end it early.
  size_t n = utf8_mbstowcs(back.data(), py.c_str(), back.size());
  ASSERT_EQ(n, points.size());
  back.resize(n);
  EXPECT_TRUE(back == points);
}

TEST(Utf8Codec, WideConversions) {
  hb_wchar w[HB_WNAME_MAX + 8];
  EXPECT_EQ(utf8towide("C:\\x \xC3\xA9", w), 1);
  EXPECT_EQ(w[5], 0xE9);
  EXPECT_EQ(utf8towide("bad \xFF", w), 0);
  EXPECT_EQ(utf8towidepath("C:\\x", w), 1);
  // The path gets a prefix of four characters, which makes 8 units with the terminator at index 8.
  EXPECT_EQ(std::u16string(w, w + 8), u"\\\\?\\C:\\x");
  EXPECT_EQ(w[8], 0);
  // A path that already has the prefix does not get a second one.
  EXPECT_EQ(utf8towidepath("\\\\?\\C:\\x", w), 1);
  EXPECT_EQ(std::u16string(w, w + 8), u"\\\\?\\C:\\x");
  EXPECT_EQ(w[8], 0);
  // One character over the limit is refused; after the pop_back the length is exactly HB_WNAME_MAX
  // and is accepted.
  std::string longname(HB_WNAME_MAX + 1, 'a');
  EXPECT_EQ(utf8towide(longname.c_str(), w), 0);
  longname.pop_back();
  EXPECT_EQ(utf8towide(longname.c_str(), w), 1);

  char out[HB_UTF8_NAME_MAX + 16];
  const hb_wchar e[] = {0xE9, 'x', 0};
  EXPECT_EQ(widetoutf8(e, out, sizeof out), 1);
  EXPECT_STREQ(out, "\xC3\xA9x");
  // The text takes 3 bytes and the terminator a fourth.
  EXPECT_EQ(widetoutf8(e, out, 3), 0);  // no room for the terminator
  std::basic_string<hb_wchar> w1023(1023, 'a'), w1024(1024, 'a');
  EXPECT_EQ(widetoutf8(w1023.c_str(), out, sizeof out), 1);
  // The name set here begins the error message checked below, and the capture must be in place
  // before the failing call prints it.
  setMyname("prog");
  hbtest::Capture cap;
  // 1023 characters are the most that are accepted, even though these 1024 one-byte characters
  // would be few enough for many larger buffers.
  EXPECT_EQ(widetoutf8(w1024.c_str(), out, sizeof out), 0);
  EXPECT_EQ(hbtest::Capture::err().rfind("prog: Exceeded maximum path for ", 0), 0u) << hbtest::Capture::err();

  EXPECT_EQ(asciitoutf8("caf\xE9", out), 1);
  EXPECT_STREQ(out, "caf\xC3\xA9");
}

TEST(Utf8Codec, EightBitCodeSet) {
  // In the "C" locale the 8-bit code set is taken as Latin-1.
  char out[64];
  // An empty text returns 0 although the output is properly terminated, so 0 alone does not mean
  // that the output is unusable.
  EXPECT_EQ(utf8_mbs(out, "", sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(utf8_mbs(out, "caf\xE9", sizeof out), 1);
  EXPECT_STREQ(out, "caf\xC3\xA9");
  // The count is in output bytes: the accented letter becomes one byte, and the euro sign, which
  // Latin-1 lacks, becomes a bar.
  EXPECT_EQ(ansi_mbs(out, "caf\xC3\xA9 \xE2\x82\xAC", sizeof out), 6);
  EXPECT_STREQ(out, "caf\xE9 |");
  EXPECT_EQ(ansi_mbs(out, "abcdef", 4), 3);
  EXPECT_STREQ(out, "abc");
  struct tm tm {};
  // Years count from 1900 and months from 0, so 98 and 2 stand for March 1998.
  tm.tm_year = 98;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  EXPECT_EQ(vdstrftime(out, sizeof out, "%Y-%m-%d", &tm), 10u);
  EXPECT_STREQ(out, "1998-03-05");
}

// Gives each test a directory with one subdirectory and two files. The mixed-case names serve the
// matching without case, and the five bytes of File.TXT are relied on for its size and its content
// after a move.
class Utf8Files : public testing::Test {
 protected:
  void SetUp() override {
    d_ = root_.dir() + "/d";
    fs::create_directories(d_ + "/Sub Dir");
    std::ofstream(d_ + "/File.TXT") << "12345";
    std::ofstream(d_ + "/other.dat") << "x";
  }
  ntshim::TempRoot root_;
  std::string d_;
};

TEST_F(Utf8Files, FindMatchesWithoutCase) {
  hb_finddata e;
  intptr_t h = utf8_findfirst((d_ + "/file.txt").c_str(), &e);
  ASSERT_NE(h, -1);
  EXPECT_STREQ(e.name, "File.TXT");
  EXPECT_EQ(e.size_low, 5u);
  EXPECT_EQ(e.size_high, 0u);
  EXPECT_TRUE(e.attributes & HB_FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_NE(e.write_hi, 0u);
  utf8_findclose(h);

  std::vector<std::string> names;
  h = utf8_findfirst((d_ + "/*.*").c_str(), &e);
  ASSERT_NE(h, -1);
  // The first call already delivers an entry, so it is stored before the next one is asked for.
  do names.push_back(e.name);
  while (utf8_findnext(h, &e));
  utf8_findclose(h);
  // A directory lists its entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  // The pattern *.* also matches names without a dot, such as "Sub Dir".
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "File.TXT", "Sub Dir", "other.dat"}));

  h = utf8_findfirst((d_ + "/*.DAT").c_str(), &e);
  ASSERT_NE(h, -1);
  EXPECT_STREQ(e.name, "other.dat");
  EXPECT_EQ(utf8_findnext(h, &e), 0);
  utf8_findclose(h);

  h = utf8_findfirst((d_ + "/sub dir").c_str(), &e);
  ASSERT_NE(h, -1);
  EXPECT_TRUE(e.attributes & HB_FILE_ATTRIBUTE_DIRECTORY);
  utf8_findclose(h);

  errno = 0;
  EXPECT_EQ(utf8_findfirst((d_ + "/none*").c_str(), &e), -1);
  EXPECT_EQ(errno, 2);
  // A missing directory gives the same error as a pattern without a match.
  EXPECT_EQ(utf8_findfirst((d_ + "/nodir/x").c_str(), &e), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(utf8_findfirst("bad \xFF", &e), -1);
  // Pins the size at 44 bytes of fixed fields and 260 for the name, so a changed field breaks the
  // build.
  static_assert(sizeof(hb_finddata) == 44 + 260, "find-data layout");
}

TEST_F(Utf8Files, AccessCreateMoveUnlink) {
  // A separator at the end, of either kind, is accepted after a directory name, and the root alone
  // must still work.
  EXPECT_EQ(utf8_access((d_ + "/Sub Dir\\").c_str(), 0), 0);
  EXPECT_EQ(utf8_access((d_ + "/Sub Dir/").c_str(), 0), 0);
  EXPECT_EQ(utf8_access((d_ + "/missing").c_str(), 0), -1);
  EXPECT_EQ(utf8_access("/", 0), 0);

  std::string n = d_ + "/new \xC3\xA9";
  int fd = utf8_createfile(n.c_str(), HB_GENERIC_WRITE, 0, nullptr, HB_CREATE_NEW, 0, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  errno = 0;
  EXPECT_EQ(utf8_createfile(n.c_str(), HB_GENERIC_WRITE, 0, nullptr, HB_CREATE_NEW, 0, nullptr), -1);
  EXPECT_EQ(errno, 17);
  EXPECT_EQ(utf8_createfile((d_ + "/nope").c_str(), HB_GENERIC_READ, 0, nullptr, HB_OPEN_EXISTING, 0, nullptr), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(utf8_createfile("bad \xFF", HB_GENERIC_READ, 0, nullptr, HB_OPEN_ALWAYS, 0, nullptr), -1);

  // Without the replace flag an existing target is refused.
  EXPECT_EQ(utf8_movefileex(n.c_str(), (d_ + "/other.dat").c_str(), 0), 0);
  EXPECT_EQ(errno, 17);
  EXPECT_EQ(utf8_movefileex(n.c_str(), (d_ + "/other.dat").c_str(), HB_MOVEFILE_REPLACE_EXISTING), 1);
  EXPECT_FALSE(fs::exists(n));
  EXPECT_EQ(utf8_unlink((d_ + "/other.dat").c_str()), 0);
  EXPECT_EQ(utf8_unlink((d_ + "/other.dat").c_str()), -1);
  EXPECT_EQ(errno, 2);

  EXPECT_EQ(utf8_mkdir((d_ + "/made").c_str()), 0);
  EXPECT_EQ(utf8_mkdir((d_ + "/made").c_str()), -1);
  EXPECT_EQ(errno, 17);
  // The parent directory does not exist, and it is not created along the way.
  EXPECT_EQ(utf8_createdirectory((d_ + "/a/b").c_str(), nullptr), 0);
  EXPECT_EQ(errno, 2);

  EXPECT_EQ(utf8_setfileattributes((d_ + "/File.TXT").c_str(), HB_FILE_ATTRIBUTE_READONLY), 1);
  hb_finddata e;
  intptr_t h = utf8_findfirst((d_ + "/File.TXT").c_str(), &e);
  EXPECT_TRUE(e.attributes & HB_FILE_ATTRIBUTE_READONLY);
  utf8_findclose(h);
  EXPECT_EQ(utf8_setfileattributes((d_ + "/File.TXT").c_str(), HB_FILE_ATTRIBUTE_NORMAL), 1);
  EXPECT_EQ(utf8_setfilesecurity((d_ + "/File.TXT").c_str(), 4, nullptr), 0);

  // A self-relative descriptor, byte by byte: owner S-1-22-1-<uid>, a DACL
  // allowing the owner read and write (0x3) and Everyone read (0x1). Its
  // DACL becomes the modes; the descriptor is kept in user.nt.sd.
  auto sid = [](std::vector<uint8_t> auth_and_subs) { return auth_and_subs; };
  uint32_t uid = static_cast<uint32_t>(geteuid());
  // The bytes are revision 1, a count of 2, a six-byte authority of 22, and then the
  // sub-authorities 1 and uid, each in four bytes with the lowest first.
  std::vector<uint8_t> owner = sid({1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, static_cast<uint8_t>(uid), static_cast<uint8_t>(uid >> 8),
                                    static_cast<uint8_t>(uid >> 16), static_cast<uint8_t>(uid >> 24)});
  std::vector<uint8_t> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::vector<uint8_t> acl = {2, 0, 0, 0, 2, 0, 0, 0};
  // Appends one allowing entry: 8 bytes of header and mask, then the SID. The owner's entry is 8 +
  // 16 = 24 bytes long and Everyone's 8 + 12 = 20.
  auto ace = [&](uint32_t mask, const std::vector<uint8_t>& who) {
    uint16_t size = static_cast<uint16_t>(8 + who.size());
    std::vector<uint8_t> a = {0, 0, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                              static_cast<uint8_t>(mask), 0, 0, 0};
    a.insert(a.end(), who.begin(), who.end());
    acl.insert(acl.end(), a.begin(), a.end());
  };
  ace(0x3, owner);
  ace(0x1, everyone);
  // The size can be filled in only after both entries are added: 8 + 24 + 20 = 52, which fits in
  // the one byte written.
  acl[2] = static_cast<uint8_t>(acl.size());
  // The 20-byte header marks the descriptor as self-relative with a DACL present. The owner starts
  // at offset 20, and the DACL offset set below is 20 + 16 = 36.
  std::vector<uint8_t> sd = {1, 0, 0x04, 0x80, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  sd[16] = static_cast<uint8_t>(20 + owner.size());
  sd.insert(sd.end(), owner.begin(), owner.end());
  sd.insert(sd.end(), acl.begin(), acl.end());
  std::string f = d_ + "/File.TXT";
  ASSERT_EQ(utf8_setfilesecurity(f.c_str(), 1 | 4, sd.data()), 1);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // The owner's read and write give 6 and Everyone's read gives 4 for others; no entry names the
  // group, so it gets 0.
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  std::vector<uint8_t> back(256);
  ssize_t got = getxattr(f.c_str(), "user.nt.sd", back.data(), back.size());
  // The stored copy has the full length of 20 + 16 + 52 = 88 bytes.
  ASSERT_EQ(got, static_cast<ssize_t>(sd.size()));
  back.resize(static_cast<size_t>(got));
  EXPECT_EQ(back, sd);
  // Not a descriptor: refused, nothing changed.
  uint8_t junk[20] = {7};
  EXPECT_EQ(utf8_setfilesecurity(f.c_str(), 4, junk), 0);
  EXPECT_EQ(errno, 22);
}

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Moves between file systems: refused unless copying is allowed; then a
// copy with the source's mode takes the target's place and the source goes.
// A refused move leaves source and target as they were.
TEST_F(Utf8Files, MoveAcrossFileSystems) {
  struct stat a, b;
  // The test needs two different devices; on a single one the move would be a plain rename and the
  // copying would go untested.
  if (stat(d_.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev || access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system";
  // The process id keeps runs at the same time out of each other's directory.
  std::string far = "/dev/shm/hb_move." + std::to_string(getpid());
  fs::create_directories(far);
  std::string src = d_ + "/File.TXT", dst = far + "/moved.txt";
  // A definite mode is set so that the check after the move can tell a kept mode from a default
  // one.
  chmod(src.c_str(), 0640);
  errno = 0;
  EXPECT_EQ(utf8_movefileex(src.c_str(), dst.c_str(), 0), 0);
  // The target does not exist yet, so the error is 22 for the other file system, not 17 for an
  // existing file.
  EXPECT_EQ(errno, 22);
  EXPECT_TRUE(fs::exists(src));

  std::ofstream(dst) << "old";
  EXPECT_EQ(utf8_movefileex(src.c_str(), dst.c_str(), HB_MOVEFILE_COPY_ALLOWED), 0);
  EXPECT_EQ(errno, 17);
  EXPECT_EQ(slurp(dst), "old");
  EXPECT_TRUE(fs::exists(src));

  EXPECT_EQ(utf8_movefileex(src.c_str(), dst.c_str(),
                            HB_MOVEFILE_COPY_ALLOWED | HB_MOVEFILE_REPLACE_EXISTING | HB_MOVEFILE_WRITE_THROUGH),
            1);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(slurp(dst), "12345");
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A directory is not copied.
  EXPECT_EQ(utf8_movefileex((d_ + "/Sub Dir").c_str(), (far + "/dir").c_str(), HB_MOVEFILE_COPY_ALLOWED), 0);
  EXPECT_TRUE(fs::is_directory(d_ + "/Sub Dir"));
  // Nothing but the moved file is left on the far side.
  std::vector<std::string> names;
  // A temporary copy left behind by the refused or the finished move would appear in this list.
  for (const auto& e : fs::directory_iterator(far)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"moved.txt"});
  fs::remove_all(far);
}

TEST_F(Utf8Files, DirectoriesAndTempNames) {
  char buf[HB_PATH_MAX];
  char* cwd = utf8_getcwd(buf, sizeof buf);
  ASSERT_NE(cwd, nullptr);
  std::string was = cwd;
  EXPECT_EQ(utf8_getcwd(buf, 2), nullptr);
  // With a null buffer the function allocates the text and the caller must free it.
  char* dyn = utf8_getcwd(nullptr, 4096);
  EXPECT_STREQ(dyn, was.c_str());
  free(dyn);
  EXPECT_EQ(utf8_getcurrentdirectory(sizeof buf, buf), was.size());
  // When the buffer is too small, the result is the size needed with the terminator; on success it
  // is the length without it.
  EXPECT_EQ(utf8_getcurrentdirectory(2, buf), was.size() + 1);  // room needed

  char t[260];
  // With a number of 0 the function picks one itself and creates the file, readable and writable
  // for the owner only. The prefix is cut to three characters, "abc".
  uint32_t u = utf8_gettempfilename(d_.c_str(), "abcd", 0, t);
  ASSERT_NE(u, 0u);
  struct stat st;
  ASSERT_EQ(stat(t, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::string(t).rfind(d_ + "/abc", 0), 0u);
  // A number other than 0 is used as given and appears in the name as upper-case hex digits.
  EXPECT_EQ(utf8_gettempfilename(d_.c_str(), "x", 0x1F, t), 0x1Fu);
  EXPECT_EQ(std::string(t), d_ + "/x1F.TMP");

  EXPECT_GT(utf8_gettemppath(sizeof buf, buf), 0u);
  // The temporary path ends with a slash, so a file name can be added directly.
  EXPECT_EQ(buf[std::strlen(buf) - 1], '/');
  EXPECT_GT(utf8_getwindowsdirectory(buf, sizeof buf), 0u);
  EXPECT_EQ(std::string(buf), root_.dir() + "/files/windows");
  EXPECT_GT(utf8_getsystemdirectory(buf, sizeof buf), 0u);
  EXPECT_EQ(std::string(buf), root_.dir() + "/files/windows/system32");
}

}  // namespace
