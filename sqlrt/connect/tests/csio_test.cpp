// Print wrappers against glibc's snprintf on formats of every argument
// type; file-name wrappers and their name limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>

#include "../../values/tests/child_process.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/csio.h"
#include "sqlrt/locglue.h"

namespace {

// Prints through the wrapper that flag picks, cs_fprintf_sS for nonzero and cs_fprintf_S for 0,
// into a memory stream. The wrapper's return value goes to *rc and the printed bytes are returned.
template <typename... A>
std::string via_format(int32_t flag, int32_t* rc, const char* fmt, A... args) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  *rc = flag ? cs_fprintf_sS(f, fmt, args...) : cs_fprintf_S(f, fmt, args...);
  // A memory stream sets buf and len reliably only at a flush or close, so the close must come
  // before the copy. The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// The reference answer. The buffer holds 511 characters and the terminator; snprintf would cut a
// longer result, so the formats in SAME must stay below that.
template <typename... A>
std::string via_snprintf(const char* fmt, A... args) {
  char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  std::snprintf(buf, sizeof buf, fmt, args...);
#pragma GCC diagnostic pop
  return buf;
}

// Expands its arguments four times, twice for each flag, so they must have no side effects. rc
// starts at 1 because a successful print has to return 0, and a call that left it alone would
// otherwise pass.
#define SAME(...)                                                   \
  do {                                                              \
    for (int32_t flag : {0, 1}) {                                   \
      int32_t rc = 1;                                               \
      EXPECT_EQ(via_format(flag, &rc, __VA_ARGS__), via_snprintf(__VA_ARGS__)) << #__VA_ARGS__; \
      EXPECT_EQ(rc, 0) << #__VA_ARGS__;                             \
    }                                                               \
  } while (0)

TEST(CsFormat, EqualsSnprintf) {
  SAME("plain text");
  SAME("100%% sure");
  SAME("%d|%i|%5d|%-5d|%05d", -42, 7, 123, 4, -9);
  SAME("%u %o %x %X %#x", 4000000000u, 8u, 255u, 255u, 255u);
  SAME("%ld %lu %lx", -9000000000L, 18000000000UL, 0xFFFFFFFFFFUL);
  // The h and hh lengths narrow the int that was passed: 70000 prints as 70000 - 65536 = 4464, and
  // 300 as 300 - 256 = 44.
  SAME("%lld %llu %hd %hhu", -9000000000LL, 18000000000ULL, 70000, 300);
  SAME("%zu %zd", static_cast<size_t>(123456789012), static_cast<ptrdiff_t>(-5));
  SAME("%c%c%c", 'a', 'b', 'c');
  SAME("%f %.2f %e %E %g %G %10.3f", 3.5, 2.345, 1e10, -2e-5, 0.0001, 1e20, 3.14159);
  SAME("%a %Lf", 1.0, 2.5L);
  SAME("%s and %s", "one", "two");
  SAME("%10s|%-10s|%.2s", "r", "l", "cut");
  SAME("%p", static_cast<void*>(nullptr));
  SAME("%p", reinterpret_cast<void*>(0x1234));
  // Each star takes an int argument ahead of its value: 6 and 42 give "    42", 4 and "x" give "x
  // ", 3 and 2.0 give "2.000".
  SAME("%*d|%-*s|%.*f", 6, 42, 4, "x", 3, 2.0);
  SAME("%d %f %s %ld %c %g %s %d %f %u %x %s %d %f %s %d %e", 1, 2.0, "three", 4L, '5', 6.0,
       "seven", 8, 9.0, 10u, 11u, "twelve", 13, 14.0, "fifteen", 16, 17.0);  // past 15 words
}

// Literals stand in for snprintf here, since glibc reads the argument of %S as a wide string,
// while these wrappers take char text.
TEST(CsFormat, CapitalSAndRefusals) {
  int32_t rc = 1;
  EXPECT_EQ(via_format(0, &rc, "[%S|%s]", "db", "plain"), "[db|plain]");
  // The width applies to %S as well: "db" is padded with three blanks to five.
  EXPECT_EQ(via_format(1, &rc, "[%5S]", "db"), "[   db]");
  int n = 77;
  // %n prints nothing but still uses up its pointer argument; if it did not, %d would be handed &n
  // instead of 5.
  EXPECT_EQ(via_format(0, &rc, "ab%ncd%d", &n, 5), "abcd5");
  EXPECT_EQ(n, 77);  // never written through
  // An unfinished conversion and a letter that takes no argument are text.
  EXPECT_EQ(via_format(0, &rc, "tail %"), "tail %");
  // glibc would print the errno text for %m. Here it stays as written and takes no argument, so
  // the 5 still reaches %d.
  EXPECT_EQ(via_format(0, &rc, "%m and %d", 5), "%m and 5");
  FILE* f = std::fopen("/dev/null", "w");
  EXPECT_EQ(cs_fprintf_S(f, ""), -1);
  EXPECT_EQ(cs_fprintf_S(f, nullptr), -1);
  // Unlike the other two wrappers, which return 0 on success, cs_fprintf returns a count: "5 x" is
  // 3.
  EXPECT_EQ(cs_fprintf(f, "%d %s", 5, "x"), 3);
  std::fclose(f);
}

TEST(CsFiles, NameLimits) {
  // mkdtemp writes the chosen name over the X's, so the template must be a writable array and not
  // a string literal.
  char t[] = "/tmp/sqlrt_csio.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t;
  std::string name = dir + "/f";
  // No mode is passed although O_CREAT is given, so the 0600 expected below comes from cs_open
  // itself. O_EXCL makes sure that the file is new.
  int fd = cs_open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(cs_stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cs_access(name.c_str(), R_OK), 0);
  FILE* f = cs_fopen(name.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // 128 bytes fit; 129 do not (nothing is called).
  std::string n128 = dir + "/" + std::string(128 - dir.size() - 1, 'a');
  // The directory name has 22 bytes, so the slash and 105 letters bring n128 to exactly 128, and
  // this one byte more crosses the limit.
  std::string n129 = n128 + "b";
  ASSERT_EQ(n128.size(), 128u);
  int c = cs_creat(n128.c_str(), 0600);
  EXPECT_GE(c, 0);
  if (c >= 0) close(c);
  EXPECT_EQ(cs_creat(n129.c_str(), 0600), -1);
  EXPECT_EQ(cs_open(n129.c_str(), O_RDONLY), -1);
  EXPECT_EQ(cs_access(n129.c_str(), F_OK), -1);
  EXPECT_EQ(cs_fopen(n129.c_str(), "r"), nullptr);
  // The working directory belongs to the whole process, so it is kept here and restored before the
  // temporary directory is deleted.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(cs_chdir(dir.c_str()), 0);
  EXPECT_EQ(cs_chdir(("/" + std::string(1025, 'd')).c_str()), -1);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// A temporary directory removed at the end.
struct TempDir {
  // Stays empty when mkdtemp fails; the destructor then runs no rm.
  std::string path;
  TempDir() {
    char t[] = "/tmp/sqlrt_csio_cs.XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~TempDir() {
    if (!path.empty()) (void)std::system(("rm -rf '" + path + "'").c_str());
  }
  // Skips names that begin with a dot, "." and ".." among them. The order is whatever readdir
  // gives, and a directory that cannot be opened yields an empty list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  }
};

// The memory stream of via_format again, for a callback that prints what it likes; the stream is
// closed before the buffer is read.
std::string print_to_string(const std::function<void(FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// A cp1252 client on a UTF-8 system: names go out in UTF-8 and come back
// in cp1252; file text comes in as cp1252.
TEST(CsCodeSets, FileNamesConvertBothWays) {
  // Runs in a child process because the locale loads once per process and must see these
  // variables.
  childtest::run({{"CLIENT_LOCALE", "en_US.CP1252"}, {"LC_ALL", "C.UTF-8"}, {"DB_LOCALE", nullptr}},
                 [](childtest::Checker& k) {
    TempDir dir;
    std::string name = dir.path + "/caf\xe9";
    int fd = cs_open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY);
    k.expect(fd >= 0, "cs_open");
    if (fd >= 0) close(fd);
    auto names = dir.names();
    k.eq(names.size(), 1u, "one file");
    // names[0] is read next, so any count but one has to end the check here.
    if (names.size() != 1) return;
    k.eq(names[0], std::string("caf\xc3\xa9"), "UTF-8 on disk");
    k.eq(cs_access(name.c_str(), F_OK), 0, "cs_access");
    struct stat st;
    k.eq(cs_stat(name.c_str(), &st), 0, "cs_stat");
    char back[64];
    int32_t cut = 0;
    // A null length means terminated text, whose terminator is counted: four characters and the
    // zero byte make 5.
    k.eq(loc_cv_tobuf(loc_conv_os2c, names[0].c_str(), nullptr, back, sizeof back, &cut), 5, "back");
    k.eq(std::string(back), std::string("caf\xe9"), "cp1252 again");
    // The limit counts converted bytes: 60 accented letters are 120.
    std::string wide = dir.path + "/" + std::string(60, '\xe9');
    // Unconverted, the name would fit: 25 bytes of directory, a slash and 60 letters are 86. In
    // UTF-8 the letters take 120 bytes, which makes 146 and passes the limit of 128.
    k.eq(cs_open(wide.c_str(), O_CREAT | O_WRONLY), -1, "too long once converted");
    k.eq(dir.names().size(), 1u, "nothing created");
    // An unconvertible name (0x81 has no cp1252 character) is refused.
    k.eq(cs_access((dir.path + "/\x81").c_str(), F_OK), -1, "refused");
    // File text: UTF-8 e-acute and euro sign become the bytes 0xE9, 0x80.
    std::string text = dir.path + "/t";
    FILE* w = std::fopen(text.c_str(), "w");
    std::fputs("a\xc3\xa9\xe2\x82\xac", w);
    std::fclose(w);
    FILE* r = cs_fopen(text.c_str(), "r");
    k.expect(r != nullptr, "cs_fopen");
    if (!r) return;
    k.eq(cs_getc(r), 'a', "a");
    // Bytes come back as unsigned values, so 0xE9 cannot be confused with the -1 of the end.
    k.eq(cs_getc(r), 0xE9, "e-acute");
    k.eq(cs_getc(r), 0x80, "euro");
    k.eq(cs_getc(r), -1, "end");
    std::fclose(r);
    // A character without a counterpart is a conversion error.
    w = std::fopen(text.c_str(), "w");
    std::fputs("\xe4\xb8\x80", w);  // a CJK ideograph
    std::fclose(w);
    r = std::fopen(text.c_str(), "r");
    // End of file gives -1 too. Clearing the error first shows that the code read afterwards was
    // set by this cs_getc.
    gen_set_cverror(0);
    k.eq(cs_getc(r), -1, "no cp1252 form");
    k.eq(gen_get_cverror(), LOC_E_ILSEQ, "-23103");
    std::fclose(r);
    // Printing: format and %s arguments in UTF-8.
    std::string out = print_to_string([](FILE* f) { cs_fprintf(f, "\xe9=%s|%d|%5.1f", "\xe8", 7, 2.5); });
    k.eq(out, std::string("\xc3\xa9=\xc3\xa8|7|  2.5"), "cs_fprintf");
    int n = 0;
    print_to_string([&](FILE* f) { n = cs_fprintf(f, "%s!", "\xe9"); });
    // The count is taken after conversion: e-acute becomes two bytes and the exclamation mark is
    // the third.
    k.eq(n, 3, "characters printed");
  });
}

TEST(CsCodeSets, MultibyteCharacterOverSuccessiveCalls) {
  childtest::run({{"CLIENT_LOCALE", "ja_JP.EUC-JP"}, {"LC_ALL", "C.UTF-8"}, {"DB_LOCALE", nullptr}},
                 [](childtest::Checker& k) {
    TempDir dir;
    std::string text = dir.path + "/t";
    FILE* w = std::fopen(text.c_str(), "w");
    std::fputs("\xe6\x97\xa5x", w);  // U+65E5, then x
    std::fclose(w);
    FILE* r = cs_fopen(text.c_str(), "r");
    k.expect(r != nullptr, "open");
    if (!r) return;
    // One three-byte UTF-8 character becomes two EUC-JP bytes, 0xC6 and 0xFC. The second has to be
    // kept until the next call, before anything more of the file is handed out.
    k.eq(cs_getc(r), 0xC6, "first byte");
    k.eq(cs_getc(r), 0xFC, "second byte");
    k.eq(cs_getc(r), 'x', "x");
    k.eq(cs_getc(r), -1, "end");
    std::fclose(r);
    // A character cut by the end of the file.
    w = std::fopen(text.c_str(), "w");
    std::fputs("\xe6\x97", w);
    std::fclose(w);
    r = std::fopen(text.c_str(), "r");
    gen_set_cverror(0);
    // Two bytes of a three-byte character are left, which must be told from a plain end of file:
    // same -1, but with the conversion error set.
    k.eq(cs_getc(r), -1, "cut");
    k.eq(gen_get_cverror(), LOC_E_ILSEQ, "-23103");
    std::fclose(r);
  });
}

TEST(CsCodeSets, DatabaseTextsInPrintsAndLists) {
  childtest::run({{"CLIENT_LOCALE", "en_US.CP1252"}, {"DB_LOCALE", "en_US.UTF-8"}, {"LC_ALL", "C"}},
                 [](childtest::Checker& k) {
    // Loads the locale before cv_db_to_client is used; the converter is handed to cs_convert_list
    // by value below.
    k.eq(loc_ensure_init(), 0, "load");
    std::string s0 = print_to_string([](FILE* f) { cs_fprintf_S(f, "[%S|%s]", "\xc3\xa9", "\xc3\xa9"); });
    k.eq(s0, std::string("[\xe9|\xc3\xa9]"), "flag 0: %S only");
    // The width counts converted text: the two UTF-8 bytes become one cp1252 byte, so %4S adds
    // three blanks.
    std::string s1 = print_to_string([](FILE* f) { cs_fprintf_sS(f, "[%4S|%s]", "\xc3\xa9", "\xc3\xa9"); });
    k.eq(s1, std::string("[   \xe9|\xe9]"), "flag 1: both");
    // Bytes that do not convert are printed as they are.
    std::string s2 = print_to_string([](FILE* f) { cs_fprintf_S(f, "%S", "\xff"); });
    k.eq(s2, std::string("\xff"), "unconverted");
    char a[] = "\xc3\xa9t\xc3\xa9";
    char b[] = "x";
    // The count passed is 4, yet the null entry ends the work, so the last pointer must still be a
    // itself.
    char* list[] = {a, b, nullptr, a};
    k.eq(cs_convert_list(cv_db_to_client, 4, list), 0, "list");
    k.eq(std::string(list[0]), std::string("\xe9t\xe9"), "first");
    k.eq(std::string(list[1]), std::string("x"), "second");
    k.expect(list[3] == a, "stops at the null entry");
    // Converted entries are new allocations that replace the caller's pointers, so they are freed
    // here; a and b are arrays on the stack and must not be.
    cexp_free(list[0]);
    cexp_free(list[1]);
    char bad[] = "\xff";
    char* list2[] = {bad};
    gen_set_cverror(0);
    // Text that cannot be converted sets -23102 here, not the LOC_E_ILSEQ that cs_getc gives.
    k.eq(cs_convert_list(cv_db_to_client, 1, list2), -1, "bad text");
    k.eq(gen_get_cverror(), LOC_E_LIBMEM, "-23102");
    // Without a converter the call succeeds and allocates nothing. The entry must still be bad
    // after both calls, so there is nothing to free.
    k.eq(cs_convert_list(nullptr, 1, list2), 0, "no converter");
    k.expect(list2[0] == bad, "unchanged");
  });
}

}  // namespace
