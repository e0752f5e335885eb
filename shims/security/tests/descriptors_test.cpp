// SID, ACL and descriptor codecs against Python-encoded fixtures of the
// published layouts; the account lookup with its buffer retry; the file
// descriptor xattr; malformed input refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// The tests compare this output as a whole string, so the script's text has to come back as bare
// lower-case hex, in the same form hex() produces.
std::string fixture(const std::string& args) {
  return ntest::run("python3 " NTSHIM_SEC_TEST_DIR "/encode_sd.py " + args, 20).out;
}

// High nibble first, two digits for each byte: 0x1F becomes "1f", so text offset 2*i belongs to
// byte i.
std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (uint8_t c : v) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// The optional is dereferenced unchecked, so pass only texts that sid_from_text accepts; input
// that may fail is tested through sid_from_text itself.
Sid S(const char* t) { return *sid_from_text(t); }

TEST(Descriptors, SidsMatchPublishedLayout) {
  for (const char* t : {"S-1-1-0", "S-1-5-18", "S-1-5-32-544", "S-1-5-21-1004336348-1177238915-682003330-512"}) {
    std::optional<Sid> s = sid_from_text(t);
    ASSERT_TRUE(s) << t;
    std::vector<uint8_t> b = encode_sid(*s);
    EXPECT_EQ(hex(b), fixture(std::string("sid ") + t)) << t;
    Sid back;
    // The return value is the number of bytes consumed, which for a lone SID must be the whole
    // buffer.
    EXPECT_EQ(decode_sid(b.data(), b.size(), &back), b.size());
    EXPECT_EQ(sid_text(back), t);
  }
  // Two of these sit just over a limit: 281474976710656 is 2^48, one more than the 48-bit
  // authority can hold, and the last text has 16 sub-authorities where a SID holds at most 15.
  for (const char* bad : {"", "S-", "S-2-5", "S-1", "S-1-5--1", "S-1-5-x", "S-1-281474976710656",
                          "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"})
    EXPECT_FALSE(sid_from_text(bad)) << bad;
}

TEST(Descriptors, AclAndDescriptorMatchPublishedLayout) {
  Acl a;
  // Fields of an entry are type, flags, access mask and SID; the two entries differ in type, so
  // both kinds pass through the encoder.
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
  // The decoded control word carries the self-relative and DACL-present bits, which were not set
  // in d before encoding; without this line the comparison would fail on control alone.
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
  // Offsets follow the encoded layout: a 20-byte header, the owner SID at 20 (8 bytes plus one
  // 4-byte sub-authority, so 12), the ACL at 32 with its 8-byte header, and the entry at 40. Byte
  // 21 is therefore the SID's sub-authority count, 34 the low byte of the ACL size, and 42 the low
  // byte of the entry size. If the encoder changes the order of the parts, these offsets must
  // follow.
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
    // Each case starts from an intact copy, so exactly one byte is wrong and the refusal can be
    // put down to it.
    std::vector<uint8_t> b = good;
    ASSERT_LT(c.at, b.size());
    b[c.at] = c.value;
    Descriptor out;
    EXPECT_FALSE(decode_descriptor(b.data(), b.size(), &out)) << c.what;
  }
  // The list ends the buffer, so every shorter prefix lacks something the header points to; length
  // 0 is tried as well.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    Descriptor out;
    EXPECT_FALSE(decode_descriptor(good.data(), cut, &out)) << cut;
  }
}

TEST(Descriptors, LookupAccountSidRetriesWithTheNeededSizes) {
  std::vector<uint8_t> admins = encode_sid(S("S-1-5-32-544"));
  // Four bytes are too few for either string, which forces the size-reporting path.
  char name[4], domain[4];
  uint32_t nl = sizeof name, dl = sizeof domain, use = 0;
  errno = 0;
  EXPECT_EQ(LookupAccountSidA(nullptr, admins.data(), name, &nl, domain, &dl, &use), 0);
  EXPECT_EQ(errno, 122);
  // A failed call reports sizes with the terminator, 14 + 1 here and 7 + 1 for the domain, so they
  // can be used directly to allocate the buffers.
  EXPECT_EQ(nl, 15u);  // "Administrators" and its terminator
  EXPECT_EQ(dl, 8u);   // "BUILTIN"
  std::vector<char> n2(nl), d2(dl);
  ASSERT_EQ(LookupAccountSidA(nullptr, admins.data(), n2.data(), &nl, d2.data(), &dl, &use), 1);
  EXPECT_STREQ(n2.data(), "Administrators");
  EXPECT_STREQ(d2.data(), "BUILTIN");
  // On success the count leaves the terminator out: 14, not the 15 that was passed in.
  EXPECT_EQ(nl, 14u);
  EXPECT_EQ(use, 4u);
  std::vector<uint8_t> root = encode_sid(S("S-1-22-1-0"));
  char rn[64], rd[64];
  // Both counts are input and output, so they have to be set back to the buffer size before each
  // new call.
  nl = dl = 64;
  ASSERT_EQ(LookupAccountSidA(nullptr, root.data(), rn, &nl, rd, &dl, &use), 1);
  EXPECT_STREQ(rn, "root");
  // Well formed but belonging to no account: the lookup must fail with its own code, not with the
  // one for short buffers.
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
  // Probing the very file under test tells an unsupported file system apart from a broken codec:
  // the first skips, the second fails.
  if (setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the scratch file system (" << root.dir() << ") takes no user xattrs";
  Descriptor d;
  d.owner = S("S-1-22-1-0");
  // There is no DACL, so self-relative is the only bit the decoder will report; setting it here
  // lets the whole structs compare equal.
  d.control = kSeSelfRelative;
  ASSERT_TRUE(set_file_descriptor(path, d));
  Descriptor back;
  ASSERT_TRUE(get_file_descriptor(path, &back));
  EXPECT_EQ(back, d);
}

// One mapping for every caller: the plain rules (recover, backup streams)
// and set-up's (the owner keeps its access, the object gets the listed
// group); Administrators is the administrators group; the bytes are kept
// as given; a folder with an inherited entry gets a default list.
TEST(Descriptors, OneMappingOfEntriesToModes) {
  ntshim::TempRoot root;
  if (setxattr(root.dir().c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "the scratch file system (" << root.dir() << ") takes no user xattrs";
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // Administrators is mapped to the group this process runs with, the group the new files are
  // expected to have, so its entry lands in the group digit of the mode.
  setenv("NTSHIM_ADMIN_GROUP", std::to_string(gid).c_str(), 1);
  const std::string me = "S-1-22-1-" + std::to_string(uid);
  constexpr uint32_t kAll = 0x10000000, kRead = 0x80000000, kWrite = 0x40000000, kExec = 0x20000000;
  struct Case {
    const char* what;
    // Pairs of SID text and access mask, turned into entries in this order.
    std::vector<std::pair<std::string, uint32_t>> entries;
    bool setup_rules, directory;
    // Expected permission bits. Read and write for the owner with read for Everyone gives 0604; an
    // unlisted owner gets 0 under the plain rules (0005), while the set-up rules leave it 6 and
    // add 1 when Everyone may execute (0705).
    unsigned mode;
  } cases[] = {
      {"owner and Everyone", {{me, kRead | kWrite}, {"S-1-1-0", kRead}}, false, false, 0604},
      {"Administrators as the group", {{"S-1-5-32-544", kAll}}, false, false, 0070},
      {"owner not listed", {{"S-1-1-0", kRead | kExec}}, false, false, 0005},
      {"set-up: the owner keeps rw, x when granted", {{"S-1-1-0", kRead | kExec}}, true, false, 0705},
      {"set-up: the owner keeps rw", {{"S-1-1-0", kRead}}, true, false, 0604},
      {"set-up folder", {{"S-1-5-32-544", kAll}}, true, true, 0770},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = root.dir() + "/o" + std::to_string(n++);
    // Created open to the owner so that the open below succeeds; the mode that counts is the one
    // applied afterwards.
    if (c.directory) ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    else close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    Descriptor d;
    d.control = kSeSelfRelative | kSeDaclPresent;
    d.dacl = Acl{};
    for (const auto& [sid, mask] : c.entries) d.dacl->aces.push_back(Ace{0, 3, mask, S(sid.c_str())});
    std::vector<uint8_t> bytes = encode_descriptor(d);
    bytes.resize(bytes.size() + 16, 0);  // trailing room: stored as given
    ModeRules rules;
    // The two rules are switched together: the table covers both off and both on, not one without
    // the other.
    rules.owner_keeps_access = rules.take_group = c.setup_rules;
    const int fd = open(path.c_str(), O_RDONLY | (c.directory ? O_DIRECTORY : 0));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(apply_descriptor_bytes(fd, bytes.data(), bytes.size(), rules), 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    std::vector<uint8_t> back(4096);
    ssize_t got = getxattr(path.c_str(), "user.nt.sd", back.data(), back.size());
    ASSERT_GE(got, 0);
    // Cut to the length actually stored, so the comparison also notices if the 16 trailing zero
    // bytes were dropped.
    back.resize(static_cast<size_t>(got));
    EXPECT_EQ(back, bytes);
  }
  // A further group on a folder, inherited: access and default lists.
  const std::string dir = root.dir() + "/inherit";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  Descriptor d;
  d.control = kSeSelfRelative | kSeDaclPresent;
  d.dacl = Acl{};
  // A group id other than the process's own cannot be expressed by the three mode digits, so this
  // entry needs an access control list.
  d.dacl->aces.push_back(Ace{0, 3, kRead, S(("S-1-22-2-" + std::to_string(gid + 4242)).c_str())});
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(apply_descriptor(fd, d), 0);
  char b[256];
  // A file system without POSIX lists has no such attribute, and then the check is left out; where
  // the access list exists, the default list must exist too.
  if (fgetxattr(fd, "system.posix_acl_access", b, sizeof b) >= 0) {
    EXPECT_GT(fgetxattr(fd, "system.posix_acl_default", b, sizeof b), 0);
  }
  // Bytes that are no descriptor change nothing.
  const uint8_t junk[8] = {1, 0, 4, 0x80, 0, 0, 0, 0};
  // Eight bytes are less than the 20-byte header, so decoding fails and the error comes back as
  // the return value.
  EXPECT_EQ(apply_descriptor_bytes(fd, junk, sizeof junk, ModeRules{}), EBADMSG);
  close(fd);
  // The setting is process-wide and would otherwise carry over into later tests.
  unsetenv("NTSHIM_ADMIN_GROUP");
}

}  // namespace
