// SID, ACL and descriptor codecs against Python-encoded fixtures of the
// published layouts; the account lookup with its buffer retry; the file
// descriptor xattr; malformed input refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "ntshim/descriptors.h"
#include "ntshim/testroot.h"
#include "ntest/command.h"

using namespace ntshim::security;

namespace {

std::string fixture(const std::string& args) {
  return ntest::run("python3 " NTSHIM_SEC_TEST_DIR "/encode_sd.py " + args, 20).out;
}

std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (uint8_t c : v) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

Sid S(const char* t) { return *sid_from_text(t); }

TEST(Descriptors, SidsMatchPublishedLayout) {
  for (const char* t : {"S-1-1-0", "S-1-5-18", "S-1-5-32-544", "S-1-5-21-1004336348-1177238915-682003330-512"}) {
    std::optional<Sid> s = sid_from_text(t);
    ASSERT_TRUE(s) << t;
    std::vector<uint8_t> b = encode_sid(*s);
    EXPECT_EQ(hex(b), fixture(std::string("sid ") + t)) << t;
    Sid back;
    EXPECT_EQ(decode_sid(b.data(), b.size(), &back), b.size());
    EXPECT_EQ(sid_text(back), t);
  }
  for (const char* bad : {"", "S-", "S-2-5", "S-1", "S-1-5--1", "S-1-5-x", "S-1-281474976710656",
                          "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"})
    EXPECT_FALSE(sid_from_text(bad)) << bad;
}

TEST(Descriptors, AclAndDescriptorMatchPublishedLayout) {
  Acl a;
  a.aces = {{0, 3, 0x1F01FF, S("S-1-5-32-544")}, {1, 0, 0x10000, S("S-1-1-0")}};
  EXPECT_EQ(hex(encode_acl(a)), fixture("acl"));
  Descriptor d;
  d.owner = S("S-1-5-18");
  d.group = S("S-1-5-32-544");
  Acl dacl;
  dacl.aces = {{0, 3, 0x1F01FF, S("S-1-5-32-544")}, {0, 0, 0x1200A9, S("S-1-5-11")}};
  d.dacl = dacl;
  std::vector<uint8_t> b = encode_descriptor(d);
  EXPECT_EQ(hex(b), fixture("sd"));
  Descriptor back;
  ASSERT_TRUE(decode_descriptor(b.data(), b.size(), &back));
  d.control = kSeSelfRelative | kSeDaclPresent;
  EXPECT_EQ(back, d);
}

TEST(Descriptors, MalformedInputIsRefused) {
  Descriptor d;
  d.owner = S("S-1-5-18");
  Acl dacl;
  dacl.aces = {{0, 0, 1, S("S-1-1-0")}};
  d.dacl = dacl;
  std::vector<uint8_t> good = encode_descriptor(d);
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  } cases[] = {
      {"revision", 0, 2},           {"not self-relative", 3, 0x00}, {"owner offset past the end", 4, 0xF0},
      {"owner offset in header", 4, 4}, {"SID sub-count", 21, 200},    {"DACL size", 20 + 12 + 2, 0xFF},
      {"ACE size", 20 + 12 + 8 + 2, 3}, {"ACE type", 20 + 12 + 8, 9},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    ASSERT_LT(c.at, b.size());
    b[c.at] = c.value;
    Descriptor out;
    EXPECT_FALSE(decode_descriptor(b.data(), b.size(), &out)) << c.what;
  }
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Descriptor out;
    EXPECT_FALSE(decode_descriptor(good.data(), cut, &out)) << cut;
  }
}

TEST(Descriptors, LookupAccountSidRetriesWithTheNeededSizes) {
  std::vector<uint8_t> admins = encode_sid(S("S-1-5-32-544"));
  char name[4], domain[4];
  uint32_t nl = sizeof name, dl = sizeof domain, use = 0;
  errno = 0;
  EXPECT_EQ(LookupAccountSidA(nullptr, admins.data(), name, &nl, domain, &dl, &use), 0);
  EXPECT_EQ(errno, 122);
  EXPECT_EQ(nl, 15u);  // "Administrators" and its terminator
  EXPECT_EQ(dl, 8u);   // "BUILTIN"
  std::vector<char> n2(nl), d2(dl);
  ASSERT_EQ(LookupAccountSidA(nullptr, admins.data(), n2.data(), &nl, d2.data(), &dl, &use), 1);
  EXPECT_STREQ(n2.data(), "Administrators");
  EXPECT_STREQ(d2.data(), "BUILTIN");
  EXPECT_EQ(nl, 14u);
  EXPECT_EQ(use, 4u);
  std::vector<uint8_t> root = encode_sid(S("S-1-22-1-0"));
  char rn[64], rd[64];
  nl = dl = 64;
  ASSERT_EQ(LookupAccountSidA(nullptr, root.data(), rn, &nl, rd, &dl, &use), 1);
  EXPECT_STREQ(rn, "root");
  std::vector<uint8_t> unknown = encode_sid(S("S-1-5-21-9-9-9-9"));
  nl = dl = 64;
  EXPECT_EQ(LookupAccountSidA(nullptr, unknown.data(), rn, &nl, rd, &dl, &use), 0);
  EXPECT_EQ(errno, 1332);
}

TEST(Descriptors, FileDescriptorLivesInXattr) {
  ntshim::TempRoot root;
  std::string path = root.dir() + "/f";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  if (setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the scratch file system (" << root.dir() << ") takes no user xattrs";
  Descriptor d;
  d.owner = S("S-1-22-1-0");
  d.control = kSeSelfRelative;
  ASSERT_TRUE(set_file_descriptor(path, d));
  Descriptor back;
  ASSERT_TRUE(get_file_descriptor(path, &back));
  EXPECT_EQ(back, d);
}

}  // namespace
