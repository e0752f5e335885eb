// Trust files and the local host name, the buffered reader, and the
// database directory search.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "../transport_int.h"
#include "sqlrt/dbdir.h"
#include "sqlrt/trust.h"

namespace fs = std::filesystem;

namespace {

// Sets the mode with an explicit chmod because the mode a new file gets from the stream depends on
// the umask, and the trust checks look at the bits. A failed ASSERT here leaves only this helper,
// not the test that called it.
void write(const fs::path& p, const std::string& text, mode_t mode = 0600) {
  // A bare name such as ".netrc" has an empty parent, so there is no directory to create.
  if (!p.parent_path().empty()) fs::create_directories(p.parent_path());
  {
    // The inner block closes the stream, and so flushes the text, before the mode changes and
    // before a reader opens the file.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

// Runs the hosts.equiv rules over a text.
int32_t match(const ntshim::TempRoot& root, const std::string& text, const char* host,
              const char* user) {
  // Every call truncates and rewrites the same file, so no case sees the rules of the one before.
  // The -1 for a failed open equals neither expected answer, 0 or 1, so it also fails the
  // comparison in the caller.
  fs::path p = fs::path(root.dir()) / "equiv";
  write(p, text);
  bfile_t* b = bfile_open(p.c_str(), "r");
  EXPECT_NE(b, nullptr);
  if (!b) return -1;
  // The matcher takes a writable host name, so it gets a local copy and not the string literal
  // from the table.
  std::string h = host;
  int32_t r = hosts_equiv_match(b, h.data(), user);
  bfile_close(b);
  return r;
}

TEST(Trust, HostsEquivRules) {
  ntshim::TempRoot root;
  struct Case {
    std::string text;
    const char* host;
    const char* user;
    int32_t allowed;
  } cases[] = {
      {"hosta\n", "hosta", "ann", 1},                       // host alone: every user
      {"HOSTA\n", "hosta", "ann", 1},                       // case ignored
      {"hosta\n", "hostb", "ann", 0},
      {"hosta ann\n", "hosta", "ANN", 1},
      {"hosta bob\n", "hosta", "ann", 0},                   // undecided, then the end
      {"hosta bob\nhosta +\n", "hosta", "ann", 1},
      {"-hosta\nhosta +\n", "hosta", "ann", 0},             // refused first
      {"hosta +\n-hosta\n", "hosta", "ann", 1},             // allowed first
      {"+ -ann\n+ +\n", "hostz", "ann", 0},                 // never reaches the second line
      {"+ -ann\n+ +\n", "hostz", "bob", 1},
      {"hosta -ann\nhosta +\n", "hosta", "ann", 0},
      {"# hosta\n\n   \nhostb\n", "hosta", "ann", 0},      // comments and blank lines
      {"  # x\nhosta\n", "hosta", "ann", 1},
      {"hosta\n", "hosta  \t", "ann", 1},                   // the client's trailing blanks go
      {"hosta ann extra words\n", "hosta", "ann", 1},
      {"", "hosta", "ann", 0},
      {std::string(200, 'x') + " ann\nhosta\n", "hosta", "ann", 1},  // long line cut, rest dropped
  };
  for (const Case& c : cases)
    EXPECT_EQ(match(root, c.text, c.host, c.user), c.allowed) << c.text << " / " << c.host;
  // A byte 255 ends the file.
  EXPECT_EQ(match(root, std::string("x\n\xff\nhosta\n"), "hosta", "ann"), 0);
}

// The verifier and the local-trust setting outlive a single call, so the order of steps matters:
// the checks without a verifier come first, and both settings are put back before the test ends.
TEST(Trust, CheckOfAClient) {
  ntshim::TempRoot root;
  write(fs::path(ntshim::files::windows_dir()) / "system32/drivers/etc/hosts.equiv", "trusted\n");
  int32_t uid = 0, gid = 0;
  // Starts non-empty so that the later comparison with "" proves the check wrote to it.
  char home[64] = "x";
  EXPECT_EQ(trust_check_user("ann", nullptr, nullptr, 1, &uid, &gid, home), TRUST_E_NOHOST);
  EXPECT_EQ(trust_check_user("ann", nullptr, "", 1, &uid, &gid, home), TRUST_E_NOHOST);
  // No verifier: a password is refused, never accepted unchecked.
  EXPECT_EQ(trust_check_user("ann", "pw", "trusted", 1, &uid, &gid, home), TRUST_E_PASSWORD);
  // Both ids began at 0, so the 1 shows that they are filled in even though the client was
  // refused.
  EXPECT_EQ(uid, 1);
  EXPECT_EQ(gid, 1);
  EXPECT_STREQ(home, "");
  // No password: hosts.equiv decides, with the first security bit.
  EXPECT_EQ(trust_check_user("ann", nullptr, "trusted", 1, &uid, &gid, home), 0);
  // An empty password counts as none. Of the security values, 3 has bit 1 set and is admitted,
  // while 2 has it clear and is refused although the host is listed.
  EXPECT_EQ(trust_check_user("ann", "", "trusted", 3, &uid, &gid, home), 0);
  EXPECT_EQ(trust_check_user("ann", nullptr, "trusted", 2, &uid, &gid, home), TRUST_E_REFUSED);
  EXPECT_EQ(trust_check_user("ann", nullptr, "other", 1, &uid, &gid, home), TRUST_E_REFUSED);
  // Here 1 means allowed, the reverse of trust_check_user, where 0 is success. The last argument
  // must have the first bit set, and the id must be non-zero in its low 16 bits: 0x10000 leaves 0
  // and is refused, 5 passes.
  EXPECT_EQ(hosts_equiv_check("ann", 1, "", "trusted", 0), 0);
  EXPECT_EQ(hosts_equiv_check("ann", 0x10000, "", "trusted", 1), 0);  // 16-bit id 0
  EXPECT_EQ(hosts_equiv_check("ann", 5, "", "trusted", 1), 1);
  // "localhost" and this machine's name only behind the setting.
  char self[256];
  ASSERT_EQ(rhostname(self, sizeof self), 0);
  EXPECT_EQ(trust_check_user("ann", nullptr, "localhost", 1, &uid, &gid, home), TRUST_E_REFUSED);
  EXPECT_EQ(trust_check_user("ann", nullptr, self, 1, &uid, &gid, home), TRUST_E_REFUSED);
  // The setter returns the previous value: 0 now, and 1 when the setting is switched off again
  // below.
  EXPECT_EQ(trust_set_local_trust(1), 0);
  EXPECT_EQ(trust_check_user("ann", nullptr, "LOCALHOST", 1, &uid, &gid, home), 0);
  EXPECT_EQ(trust_check_user("ann", nullptr, self, 1, &uid, &gid, home), 0);
  EXPECT_EQ(trust_set_local_trust(0), 1);
  // A verifier decides for a password.
  trust_set_verifier([](const char* user, const char* pw, int32_t* uid) -> int32_t {
    // strcmp gives non-zero on a difference, so a mismatch in either the user or the password
    // refuses, and the id stays unwritten.
    if (std::strcmp(user, "ann") || std::strcmp(pw, "right")) return -1;
    *uid = 77;
    return 0;
  });
  // With a password the host file plays no part: an unlisted host with no security bit gets in,
  // and below a listed host does not rescue a wrong password.
  EXPECT_EQ(trust_check_user("ann", "right", "nowhere", 0, &uid, &gid, home), 0);
  EXPECT_EQ(uid, 77);
  EXPECT_EQ(trust_check_user("ann", "wrong", "trusted", 1, &uid, &gid, home), TRUST_E_PASSWORD);
  // Removes the verifier so that later tests in the same process do not inherit it.
  trust_set_verifier(nullptr);
}

TEST(Trust, HostName) {
  char big[256];
  ASSERT_EQ(rhostname(big, sizeof big), 0);
  EXPECT_GT(std::strlen(big), 0u);
  // One byte has room for the terminator alone, which still counts as success. Size 0 has no room
  // even for that, so the call must fail and leave the buffer as it was.
  char one[1] = {'x'};
  EXPECT_EQ(rhostname(one, 1), 0);
  EXPECT_STREQ(one, "");
  char keep[4] = "abc";
  // Cleared first so that a non-zero value afterwards must come from this call.
  errno = 0;
  EXPECT_EQ(rhostname(keep, 0), -1);
  EXPECT_NE(errno, 0);
  EXPECT_STREQ(keep, "abc");
  char three[3];
  ASSERT_EQ(_rhostname(three, sizeof three), 0);
  // Three bytes hold two characters and the terminator. A cut name is not an error, and substr
  // also copes with a name shorter than two.
  EXPECT_EQ(std::string(three), std::string(big).substr(0, 2));
}

// The tests write .netrc by its bare name, so the fixture makes the temporary root the current
// directory. TearDown moves back before the root member is destroyed.
class Netrc : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  fs::path saved;
  void SetUp() override {
    saved = fs::current_path();
    fs::current_path(root.dir());
  }
  void TearDown() override { fs::current_path(saved); }
  static std::string look(const char* host, std::string* pw = nullptr) {
    char login[NETRC_WORD_MAX + 1], password[NETRC_WORD_MAX + 1];
    if (netrc_lookup(host, "dflt", login, password) != 0) return "<none>";
    if (pw) *pw = password;
    return login;
  }
};

TEST_F(Netrc, WordsMachinesAndOwnerOnlyFile) {
  EXPECT_EQ(look("hosta"), "<none>");  // no file
  // The blank line ends the macro body, so hostc gets pw3 and not inmacro; hostd has its words
  // spread over several lines.
  write(".netrc",
        "machine hosta login ann password pw1 login second\n"
        "machine hostb account acct password pw2\n"
        "machine hostc login c macdef init\n"
        "  password inmacro\n"
        "\n"
        "  password pw3\n"
        "machine hostd\n  login dora\n  password pw4\n"
        "machine HOSTE login e\n");
  std::string pw;
  EXPECT_EQ(look("hosta", &pw), "ann");  // the first login only
  EXPECT_EQ(pw, "pw1");
  EXPECT_EQ(look("hostb", &pw), "dflt");  // no login: the default
  EXPECT_EQ(pw, "pw2");
  EXPECT_EQ(look("hostc", &pw), "c");  // the macro's body is skipped
  EXPECT_EQ(pw, "pw3");
  EXPECT_EQ(look("hostd", &pw), "dora");
  EXPECT_EQ(pw, "pw4");
  EXPECT_EQ(look("hoste"), "<none>");     // case counts
  EXPECT_EQ(look("nohost"), "<none>");
  // Readable by others: never read.
  ASSERT_EQ(chmod(".netrc", 0644), 0);
  EXPECT_EQ(look("hosta"), "<none>");
  // 0620 gives the group write access but no read access, and the file is still refused.
  ASSERT_EQ(chmod(".netrc", 0620), 0);
  EXPECT_EQ(look("hosta"), "<none>");
  ASSERT_EQ(chmod(".netrc", 0600), 0);
  EXPECT_EQ(look("hosta"), "ann");
  // A link is not followed.
  fs::rename(".netrc", "real");
  // The target still has mode 0600 and was accepted a moment ago, so the refusal can come only
  // from the link.
  fs::create_symlink("real", ".netrc");
  EXPECT_EQ(look("hosta"), "<none>");
}

TEST(Reader, LinesAndWords) {
  ntshim::TempRoot root;
  fs::path p = fs::path(root.dir()) / "f";
  // The leading empty lines and blanks must be skipped, and the 5000-character word is longer than
  // the reader's buffer.
  write(p, "\n\n  first line here\nsecond\n" + std::string(5000, 'w') + " tail\n");
  bfile_t* b = bfile_open(p.c_str(), "r");
  ASSERT_NE(b, nullptr);
  char buf[16];
  // The limit does not count the terminator: "first line here" is 15 long, and 10 characters plus
  // the terminator are written.
  EXPECT_EQ(bfile_read_line(b, buf, 10), 15);  // full length, 10 stored
  EXPECT_STREQ(buf, "first line");
  // Gets "second" and not "here", because the cut line was consumed to its end.
  EXPECT_EQ(bfile_read_word(b, buf, 15), 6);
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(bfile_read_word(b, buf, 15), 5000);  // across the 4096-byte buffer
  EXPECT_EQ(bfile_read_word(b, buf, 15), 4);
  EXPECT_STREQ(buf, "tail");
  EXPECT_EQ(bfile_read_word(b, buf, 15), -1);
  EXPECT_EQ(bfile_rewind(b), 0);
  EXPECT_EQ(bfile_read_word(b, buf, 15), 5);
  EXPECT_STREQ(buf, "first");
  bfile_close(b);
  EXPECT_EQ(bfile_open(p.c_str(), "w"), nullptr);
  EXPECT_EQ(bfile_open((p.string() + "x").c_str(), "r"), nullptr);
  const char* cur = "  one\ttwo  ";
  EXPECT_EQ(text_next_word(&cur, buf, 15), 3);
  EXPECT_STREQ(buf, "one");
  // The cut word is consumed whole too: "two" stores "tw" but returns 3, and the next call finds
  // only blanks and gives -1.
  EXPECT_EQ(text_next_word(&cur, buf, 2), 3);
  EXPECT_STREQ(buf, "tw");
  EXPECT_EQ(text_next_word(&cur, buf, 15), -1);
}

class DbDir : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  fs::path saved, base;
  void SetUp() override {
    saved = fs::current_path();
    // Made canonical because the expected paths are compared with ones built from the current
    // directory, which contains no symbolic links.
    base = fs::canonical(root.dir());
    fs::create_directories(base / "work" / "stores.dbs");
    fs::create_directories(base / "work" / "plain");
    fs::current_path(base / "work");
  }
  void TearDown() override { fs::current_path(saved); }
  static std::string search(const char* name) {
    // srv starts as "x" so that each search must clear it, whether or not the search succeeds.
    char out[1026], srv[32] = "x";
    int32_t rc = dbs_search(name, out, sizeof out, srv, sizeof srv);
    EXPECT_STREQ(srv, "");
    return rc == 0 ? std::string(out) : "<error " + std::to_string(rc) + ">";
  }
};

TEST_F(DbDir, SearchCases) {
  // The answer for "stores" lacks the .dbs suffix, although stores.dbs is the directory that
  // exists.
  std::string w = (base / "work").string();
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"stores", w + "/stores"},               // stores.dbs exists here
      {"other", w + "/other"},                 // no directory: the current one and the name
      {"plain/", w + "/plain"},                // a directory named with its '/'
      {"nothere/", "nothere/"},                // unchanged
      {"missing/db", "missing/db"},            // the parent does not exist
      {w + "/stores", w + "/stores"},
      {"../work/stores", w + "/stores"},
      {"", w},                                 // "./"
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.name.c_str()), c.want) << c.name;
  EXPECT_EQ(fs::current_path(), base / "work");  // never changed
  char out[8];
  EXPECT_EQ(dbs_search("stores", out, sizeof out, nullptr, 0), -1);  // does not fit
  // A null name succeeds with an empty result, unlike "", which gives the current directory.
  EXPECT_EQ(dbs_search(nullptr, out, sizeof out, nullptr, 0), 0);
  EXPECT_STREQ(out, "");
  std::string long_name(130, 'a');
  EXPECT_EQ(dbs_search(long_name.c_str(), out, sizeof out, nullptr, 0), -1);
}

TEST_F(DbDir, ResolveSplitAndCwd) {
  // The buffer is both input and output: a directory that exists is replaced by its full path,
  // while a missing one returns 0 with found at 0 and the text unchanged.
  char buf[1026] = "stores.dbs";
  int32_t found = 0;
  EXPECT_EQ(dir_resolve(buf, sizeof buf, &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(std::string(buf), (base / "work" / "stores.dbs").string());
  std::strcpy(buf, "nothing");
  EXPECT_EQ(dir_resolve(buf, sizeof buf, &found), 0);
  EXPECT_EQ(found, 0);
  EXPECT_STREQ(buf, "nothing");
  // The input fits, but the full path that "." stands for does not fit in 4 bytes.
  char small[4] = ".";
  EXPECT_EQ(dir_resolve(small, sizeof small, &found), -1);
  char d[64], l[64];
  // The directory part keeps its final slash. A name without a slash gives ".", and a path ending
  // in one gives an empty last part.
  EXPECT_EQ(path_split("a/b/c", d, sizeof d, l, sizeof l), 0);
  EXPECT_STREQ(d, "a/b/");
  EXPECT_STREQ(l, "c");
  EXPECT_EQ(path_split("c", d, sizeof d, l, sizeof l), 0);
  EXPECT_STREQ(d, ".");
  EXPECT_STREQ(l, "c");
  EXPECT_EQ(path_split("a/b/", d, sizeof d, l, sizeof l), 0);
  EXPECT_STREQ(l, "");
  // "abc/" needs five bytes with its terminator, and only three are offered.
  EXPECT_EQ(path_split("abc/def", d, 3, l, sizeof l), -1);
  char cwd[DBDIR_CWD_SIZE];
  ASSERT_EQ(cwd_get(cwd), 0);
  EXPECT_EQ(std::string(cwd), (base / "work").string());
}

}  // namespace

namespace {

// The accepting side's form of the check: "localhost" and this machine's
// own name admit a user without a password only when the caller proved him
// local; a password goes to the verifier whatever the host.
int32_t accept_all(const char*, const char* pw, int32_t* uid) {
  // Building a string needs a non-null password. It would refuse "", so the cases with a null or
  // empty password that expect 0 show that it is not consulted for them.
  if (std::string(pw) != "good") return -1;
  *uid = 77;
  return 0;
}

TEST(TrustCheck, LocalNamesOnlyWhenProven) {
  char self[256];
  ASSERT_EQ(rhostname(self, sizeof self), 0);
  struct Case {
    const char* host;
    const char* pw;
    // proven is the caller's word that the client is local; rc is the expected result.
    int32_t proven, rc;
  } cases[] = {
      {"localhost", nullptr, 0, TRUST_E_REFUSED},
      {"localhost", nullptr, 1, 0},
      {"LOCALHOST", "", 1, 0},
      {self, nullptr, 0, TRUST_E_REFUSED},
      {self, nullptr, 1, 0},
      {"otherhost", nullptr, 1, TRUST_E_REFUSED},
      {"otherhost", "good", 0, 0},
      {"localhost", "bad", 1, TRUST_E_PASSWORD},
      {nullptr, "good", 1, TRUST_E_NOHOST},
  };
  for (const Case& k : cases) {
    int32_t uid = 0;
    // The verifier is passed as an argument, so there is no process-wide setting to restore. The
    // group id and home outputs are null here.
    EXPECT_EQ(trust_check("carol", k.pw, k.host, 0, &uid, nullptr, nullptr, accept_all, k.proven), k.rc)
        << (k.host ? k.host : "null") << " " << (k.pw ? k.pw : "null") << " " << k.proven;
  }
}

}  // namespace
