// Print wrappers against glibc's snprintf on formats of every argument
// type; file-name wrappers and their name limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sqlrt/csio.h"

namespace {

template <typename... A>
std::string via_format(int32_t flag, int32_t* rc, const char* fmt, A... args) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  *rc = flag ? cs_fprintf_sS(f, fmt, args...) : cs_fprintf_S(f, fmt, args...);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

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
  SAME("%lld %llu %hd %hhu", -9000000000LL, 18000000000ULL, 70000, 300);
  SAME("%zu %zd", static_cast<size_t>(123456789012), static_cast<ptrdiff_t>(-5));
  SAME("%c%c%c", 'a', 'b', 'c');
  SAME("%f %.2f %e %E %g %G %10.3f", 3.5, 2.345, 1e10, -2e-5, 0.0001, 1e20, 3.14159);
  SAME("%a %Lf", 1.0, 2.5L);
  SAME("%s and %s", "one", "two");
  SAME("%10s|%-10s|%.2s", "r", "l", "cut");
  SAME("%p", static_cast<void*>(nullptr));
  SAME("%p", reinterpret_cast<void*>(0x1234));
  SAME("%*d|%-*s|%.*f", 6, 42, 4, "x", 3, 2.0);
  SAME("%d %f %s %ld %c %g %s %d %f %u %x %s %d %f %s %d %e", 1, 2.0, "three", 4L, '5', 6.0,
       "seven", 8, 9.0, 10u, 11u, "twelve", 13, 14.0, "fifteen", 16, 17.0);  // past 15 words
}

TEST(CsFormat, CapitalSAndRefusals) {
  int32_t rc = 1;
  EXPECT_EQ(via_format(0, &rc, "[%S|%s]", "db", "plain"), "[db|plain]");
  EXPECT_EQ(via_format(1, &rc, "[%5S]", "db"), "[   db]");
  int n = 77;
  EXPECT_EQ(via_format(0, &rc, "ab%ncd%d", &n, 5), "abcd5");
  EXPECT_EQ(n, 77);  // never written through
  // An unfinished conversion and a letter that takes no argument are text.
  EXPECT_EQ(via_format(0, &rc, "tail %"), "tail %");
  EXPECT_EQ(via_format(0, &rc, "%m and %d", 5), "%m and 5");
  FILE* f = std::fopen("/dev/null", "w");
  EXPECT_EQ(cs_fprintf_S(f, ""), -1);
  EXPECT_EQ(cs_fprintf_S(f, nullptr), -1);
  EXPECT_EQ(cs_fprintf(f, "%d %s", 5, "x"), 3);
  std::fclose(f);
}

TEST(CsFiles, NameLimits) {
  char t[] = "/tmp/sqlrt_csio.XXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = t;
  std::string name = dir + "/f";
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
  std::string n129 = n128 + "b";
  ASSERT_EQ(n128.size(), 128u);
  int c = cs_creat(n128.c_str(), 0600);
  EXPECT_GE(c, 0);
  if (c >= 0) close(c);
  EXPECT_EQ(cs_creat(n129.c_str(), 0600), -1);
  EXPECT_EQ(cs_open(n129.c_str(), O_RDONLY), -1);
  EXPECT_EQ(cs_access(n129.c_str(), F_OK), -1);
  EXPECT_EQ(cs_fopen(n129.c_str(), "r"), nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(cs_chdir(dir.c_str()), 0);
  EXPECT_EQ(cs_chdir(("/" + std::string(1025, 'd')).c_str()), -1);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
