// The password modules: verifiers recomputed with Python's hashlib and
// openssl, streams that hold no password, recover with right, wrong and
// missing passwords, older streams written by Python, the bounded prompt,
// the password line of the configuration file, and the keys handed to a
// child on a descriptor instead of its environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostbase/killevent.h"
#include "hostbase/output.h"
#include "hostbase/sysdesc.h"
#include "internal.h"
#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "password_internal.h"
#include "savewalk_fixture.h"
#include "xfer/xfer.h"

namespace {

using savewalk::put;
using savewalk::slurp;

// Runs cmd inside single quotes, so cmd itself must not contain one. Standard error is merged into
// the returned text, and a command that runs past 60 seconds is ended by timeout. code is -1 if
// the shell did not exit normally, and is left untouched if popen fails.
std::string sh(const std::string& cmd, int* code = nullptr) {
  std::string out;
  FILE* p = popen(("timeout 60 sh -c '" + cmd + "' 2>&1").c_str(), "r");
  if (!p) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  int st = pclose(p);
  if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// The text a user types for a prepared key (encrypt_key undone).
std::string typed_for(const std::string& prepared) {
  // Reverses the bytes and flips all their bits: "ab" becomes 0x9D 0x9E. Applying it twice gives
  // the text back, so the same steps work in both directions.
  std::string t(prepared.rbegin(), prepared.rend());
  for (char& c : t) c = static_cast<char>(c ^ 0xFF);
  return t;
}

const char kKey[] = "hunter2";

// A scripted user for the password prompt. The override takes plain function pointers with no
// context argument, so the script and the counters have to be static.
struct Answers {
  static std::vector<std::string> list;
  static int calls;
  static int bad;
  static int32_t answer(char* buf, int32_t size, const char*) {
    // Once the script runs out its last entry repeats, so {"wrong"} is wrong on every call; an
    // empty script answers with an empty text.
    std::string a = calls < static_cast<int>(list.size()) ? list[static_cast<size_t>(calls)] : list.empty() ? "" : list.back();
    ++calls;
    // snprintf cuts a long answer to size - 1 characters and terminates it, so the length returned
    // is that of the text really in buf.
    std::snprintf(buf, static_cast<size_t>(size), "%s", a.c_str());
    return static_cast<int32_t>(std::strlen(buf));
  }
  static void bad_answer(const char*) { ++bad; }
};
std::vector<std::string> Answers::list;
int Answers::calls = 0;
int Answers::bad = 0;

class Password : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = root_.dir() + "/src";
    dst_ = root_.dir() + "/dst";
    mkdir(src_.c_str(), 0755);
    mkdir(dst_.c_str(), 0755);
    // C: is the whole temporary root, D: the tree that is saved and E: the place for recovered
    // files, so D: and E: are also directories below C:.
    ASSERT_TRUE(ntshim::files::set_drive('C', root_.dir()));
    ASSERT_TRUE(ntshim::files::set_drive('D', src_));
    ASSERT_TRUE(ntshim::files::set_drive('E', dst_));
    xfer::forget_drives();
    // The verifier test expects to read this count back from the stored text, and a low count
    // keeps each derivation quick.
    setenv("CBX_PW_ITERATIONS", "1000", 1);
    Vflag = 0;
    Quit = 0;
    asm_t* a = asm_state();
    a->iflg = 'n';
    a->nflg = 0;
    // The key slot and the state behind pw_forget() outlast a test, so both are emptied; otherwise
    // a key from an earlier test could open a file that this one expects to be refused.
    clearEncryptedkey();
    xfer::pw_forget();
    stream_ = root_.dir() + "/stream";
    Answers::list.clear();
    Answers::calls = Answers::bad = 0;
    asm_override ov{};
    setoverride(&ov);
  }
  void TearDown() override {
    savewalk::forget_mapping();
    asm_t* a = asm_state();
    a->mode = 0;
    a->iflg = 'n';
    clearEncryptedkey();
    asm_override ov{};
    setoverride(&ov);
    protoreset();
    unsetenv("CBX_PW_ITERATIONS");
  }
  // Installs a script and both callbacks. Answers::calls is not reset here, so the next prompt
  // picks its answer by the count so far.
  void answers(std::vector<std::string> list) {
    Answers::list = std::move(list);
    asm_override ov{};
    ov.password = Answers::answer;
    ov.bad_password = Answers::bad_answer;
    setoverride(&ov);
  }
  // The lengths are stored beside the strings and must match them. TearDown calls forget_mapping()
  // so that the mapping does not reach the next test.
  void map(const char* from, const char* to) {
    asm_t* a = asm_state();
    a->mapfrom = strdup(from);
    a->mapto = strdup(to);
    a->mapfromlen = static_cast<int32_t>(std::strlen(from));
    a->maptolen = static_cast<int32_t>(std::strlen(to));
  }
  // A tree of pw1, pw2 and plain files saved with the password directive.
  void save_tree(int pw1_files = 3) {
    // p1* files get pw1 and p2.bin gets pw2, while plain.txt matches no rule and stays
    // unprotected. The dash introduces the key and is not part of it. The directive file is itself
    // skipped because it holds the key in the clear.
    std::string dir = std::string("password -") + kKey + "\npw1 : p1*\npw2 : p2.bin\nskip : cbx.dir\n";
    put(src_ + "/cbx.dir", dir);
    for (int i = 0; i < pw1_files; ++i) put(src_ + "/p1_" + std::to_string(i), "secret text " + std::to_string(i));
    std::string big;
    // 50000 times 13 characters makes 650000 bytes, so pw2 is tried on far more than one small
    // buffer of data.
    for (int i = 0; i < 50000; ++i) big += "confidential ";
    put(src_ + "/p2.bin", big);
    put(src_ + "/plain.txt", "open");
    asm_state()->mode = 's';
    ASSERT_EQ(savewalk::save_to_stream(stream_, {"D:\\"}).status, ASM_DONE);
    // The password directive has put the key in the slot during the save. It is dropped here so
    // that a later recover or compare has only the key its test supplies.
    clearEncryptedkey();
    xfer::pw_forget();
  }
  // An empty stream name means the stream written by save_tree().
  int32_t run(char mode = 'r', std::string* err = nullptr, const std::string& stream = "") {
    return savewalk::recover_stream_file(stream.empty() ? stream_ : stream, mode, err);
  }
  ntshim::TempRoot root_;
  std::string src_, dst_, stream_;
};

// Two independent implementations recompute the hash from the salt in the verifier, so an error in
// the module's own derivation cannot confirm itself.
TEST_F(Password, VerifierIsPbkdf2OfThePreparedKeyAsPythonAndOpensslCompute) {
  assignEncryptedkey(kKey);
  const char* v = xfer::save_verifier();
  ASSERT_NE(v, nullptr);
  uint32_t it = 0;
  unsigned char salt[16], hash[32];
  ASSERT_TRUE(xfer::parse_verifier(v, &it, salt, hash)) << v;
  EXPECT_EQ(it, 1000u);
  EXPECT_GT(std::strlen(v), 20u);  // never taken for an older prepared text
  std::string text(v);
  // "pbkdf2-sha256" is 13 characters, so the first $ is at index 13 and a search from 14 finds the
  // one after the count. With count 1000 that is index 18, the 32 salt digits start at 19, and the
  // last $ at 51 comes just before the hash.
  std::string salt_hex = text.substr(text.find('$', 14) + 1, 32);
  std::string hash_hex = text.substr(text.rfind('$') + 1);
  // PBKDF2 builds its output in independent blocks of 32 bytes for SHA-256, so the first 32 of 64
  // bytes equal the 32-byte result asked of openssl below.
  std::string py = sh("python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac(\\\"sha256\\\", b\\\"" + std::string(kKey) +
                      "\\\", bytes.fromhex(\\\"" + salt_hex + "\\\"), 1000, 64)[:32].hex())\"");
  EXPECT_EQ(py, hash_hex + "\n");
  int code = 0;
  std::string os = sh("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:" + std::string(kKey) +
                      " -kdfopt hexsalt:" + salt_hex + " -kdfopt iter:1000 PBKDF2", &code);
  // An openssl without the kdf command exits with an error, and the comparison is then left out
  // rather than failed.
  if (code == 0) {
    // openssl prints upper-case hex pairs separated by colons; this brings them to the plain
    // lower-case form of the verifier.
    os.erase(std::remove(os.begin(), os.end(), ':'), os.end());
    os.erase(std::remove(os.begin(), os.end(), '\n'), os.end());
    std::transform(os.begin(), os.end(), os.begin(), ::tolower);
    EXPECT_EQ(os, hash_hex);
  }
  // Texts that are not verifiers.
  for (const char* bad : {"", "pbkdf2-sha256$", "pbkdf2-sha256$0$00000000000000000000000000000000$"
                          "0000000000000000000000000000000000000000000000000000000000000000",
                          "pbkdf2-sha256$99999999$00000000000000000000000000000000$"
                          "0000000000000000000000000000000000000000000000000000000000000000",
                          "pbkdf2-sha256$10$0000000000000000000000000000000g$"
                          "0000000000000000000000000000000000000000000000000000000000000000",
                          "pbkdf2-sha256$10$00000000000000000000000000000000$00"})
    EXPECT_FALSE(xfer::parse_verifier(bad, &it, salt, hash)) << bad;
}

TEST_F(Password, StreamsHoldVerifiersNotPasswordsOneDerivationPerRun) {
  // The counter runs on for the whole process, so only the difference across the save counts.
  uint64_t before = xfer::pw_derivations();
  save_tree(5);
  EXPECT_EQ(xfer::pw_derivations() - before, 1u) << "one derivation for six files of one key";
  std::string s = slurp(stream_);
  EXPECT_EQ(s.find(kKey), std::string::npos);
  // The typed form is searched for as well, since anyone can turn it back into the key by the same
  // reversal and bit flip.
  EXPECT_EQ(s.find(typed_for(kKey)), std::string::npos);
  EXPECT_EQ(s.find("confidential"), std::string::npos) << "pw2 data scrambled";
  // Finding the unprotected text shows that file contents are readable in the stream, which gives
  // the failed searches above their meaning.
  EXPECT_NE(s.find("open"), std::string::npos);
  // All six protected files share the one derivation, salt included, so their verifiers are
  // identical.
  std::string out = sh("python3 " XFER_TOOLS "/pw_streams.py " ORACLE_DIR " verify " + stream_ + " " + kKey);
  EXPECT_EQ(out, "6 verifiers 1 distinct\n");
  std::string list = sh("python3 " XFER_TOOLS "/read_savestream.py " + stream_);
  EXPECT_NE(list.find("REC D:\\p1_0 "), std::string::npos) << list;
  EXPECT_NE(list.find(" 0x1a00:"), std::string::npos) << list;
  EXPECT_NE(list.find(" 0x1e00:"), std::string::npos) << list;
  EXPECT_NE(list.find("0x1500:"), std::string::npos) << list;
}

TEST_F(Password, RightKeyRecoversWrongAndMissingKeysSkip) {
  save_tree();
  // Recovered files go to E:, which leaves the saved tree on D: intact as the reference for
  // comparison.
  map("D:\\", "E:\\");
  struct Case {
    const char* what;
    const char* slot;
    std::vector<std::string> answers;
    bool recovered;
  } cases[] = {
      {"key in the slot", kKey, {}, true},
      {"typed answer after two wrong", "", {"nope", "nope2", typed_for(kKey)}, true},
      {"wrong slot, no answer", "wrong", {}, false},
      {"three wrong answers, then empty", "", {"a", "b", "c", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files recovered by the previous case would otherwise satisfy this one, or make a correct
    // skip look like a recovery.
    sh("rm -rf " + dst_ + "/*");
    clearEncryptedkey();
    xfer::pw_forget();
    assignEncryptedkey(c.slot);
    // No answers means that no prompt function is installed at all, which differs from a prompt
    // that returns an empty text.
    if (c.answers.empty()) {
      asm_override ov{};
      setoverride(&ov);
    } else {
      answers(c.answers);
    }
    Vflag = 1;
    std::string err;
    run('r', &err);
    Vflag = 0;
    // A refused password skips only the protected file; the rest of the stream must still be
    // recovered.
    EXPECT_EQ(slurp(dst_ + "/plain.txt"), "open");
    if (c.recovered) {
      EXPECT_EQ(slurp(dst_ + "/p1_0"), "secret text 0");
      EXPECT_EQ(slurp(dst_ + "/p2.bin"), slurp(src_ + "/p2.bin"));
      EXPECT_EQ(err.find("Skipping recover"), std::string::npos) << err;
    } else {
      // An administrator recovers pw1 files without their password.
      if (hb_getuid() == 0) EXPECT_EQ(slurp(dst_ + "/p1_0"), "secret text 0");
      else EXPECT_NE(access((dst_ + "/p1_0").c_str(), F_OK), 0);
      // Being an administrator does not help with pw2: its data is scrambled and cannot be
      // restored without the key.
      EXPECT_NE(access((dst_ + "/p2.bin").c_str(), F_OK), 0);
      EXPECT_NE(err.find("Skipping recover of password protected file"), std::string::npos) << err;
    }
  }
}

TEST_F(Password, PromptStopsAfterABoundedNumberOfWrongAnswers) {
  answers({"wrong"});  // answers wrong for ever
  asm_state()->mode = 'r';
  // Borrows the slot to make a verifier for "x", copies the text, and empties the slot again so
  // that check_password() has to prompt.
  assignEncryptedkey("x");
  const char* v = xfer::save_verifier();
  std::string stored(v);
  clearEncryptedkey();
  int32_t status = 0;
  EXPECT_EQ(check_password("f", stored.c_str(), 0, &status), 0);
  // Running out of tries refuses the file but is not an error of the run, so the status stays
  // ASM_DONE.
  EXPECT_EQ(status, ASM_DONE);
  EXPECT_EQ(Answers::calls, 5);
  // The callback also runs for the fifth and last wrong answer, so both counts agree.
  EXPECT_EQ(Answers::bad, 5);
  // Older prepared texts compare as they are; an empty one lets through.
  assignEncryptedkey("legacy");
  EXPECT_EQ(check_password("f", "legacy", 0, &status), 1);
  Answers::calls = 0;
  answers({""});
  // One letter differs from the key in the slot, and the empty answer does not help, so the file
  // is refused.
  EXPECT_EQ(check_password("f", "legacz", 0, &status), 0);
  EXPECT_EQ(check_password("f", "", 0, &status), 1);
}

TEST_F(Password, OlderStreamsFromPythonRecoverWithTheRightKeyOnly) {
  std::string legacy = root_.dir() + "/legacy", expect = root_.dir() + "/expect";
  // Exactly 20 characters, the boundary the verifier test relies on when it requires a verifier to
  // be longer than 20. The key goes to the shell unquoted, so it must hold no blanks or quotes.
  const char* key = "Old-Key-Of-20-chars!";
  int code = -1;
  std::string out = sh("python3 " XFER_TOOLS "/pw_streams.py " ORACLE_DIR " legacy " + legacy + " " + key + " " +
                           expect,
                       &code);
  ASSERT_EQ(code, 0) << out;
  for (const char* slot : {key, "other"}) {
    SCOPED_TRACE(slot);
    // No mapping is set, so the files land in out on D:, which is src_. Removing it keeps the
    // files of the right key from being seen in the run with the wrong one.
    sh("rm -rf " + src_ + "/out");
    clearEncryptedkey();
    xfer::pw_forget();
    assignEncryptedkey(slot);
    asm_override ov{};
    setoverride(&ov);
    Vflag = 1;
    std::string err;
    run('r', &err, legacy);
    Vflag = 0;
    for (const char* n : {"one.txt", "two.bin", "three.bin"}) {
      // The right key brings back all three files. With the other key only one.txt may appear, and
      // only for an administrator, because it is the pw1 file.
      if (std::strcmp(slot, key) == 0) {
        EXPECT_EQ(slurp(src_ + "/out/" + n), slurp(expect + "/" + n)) << n << err;
      } else if (std::strcmp(n, "one.txt") == 0 && hb_getuid() == 0) {
        EXPECT_EQ(slurp(src_ + "/out/" + n), slurp(expect + "/" + n)) << "pw1 for an administrator";
      } else {
        EXPECT_NE(access((src_ + "/out/" + n).c_str(), F_OK), 0) << n;
      }
    }
    if (std::strcmp(slot, key) != 0) {
      EXPECT_NE(err.find("Skipping recover"), std::string::npos) << err;
    }
  }
}

TEST_F(Password, CompareNeedsTheKey) {
  save_tree();
  // Maps D: to itself, so the stream is compared with the very files it was saved from and any
  // difference comes from the password check.
  map("D:\\", "D:\\");
  std::string err;
  assignEncryptedkey(kKey);
  EXPECT_EQ(run('v', &err), ASM_DONE) << err;
  clearEncryptedkey();
  xfer::pw_forget();
  assignEncryptedkey("wrong");
  // A protected file that cannot be checked must show up as a warning, not count as equal.
  EXPECT_EQ(run('v', &err), ASM_WARN) << err;
}

TEST_F(Password, ConfigurationFilePasswordLine) {
  std::string cfg = root_.dir() + "/CORBELIN.CFG";
  // 3003 bytes with the newline, to show that a long line is copied whole and not cut or split
  // when the file is rewritten.
  std::string long_line = "# " + std::string(3000, 'x') + "\n";
  put(cfg, "first line\npassword \"-oldkey\"\n" + long_line + "password \"-second\"\nlast\n");
  EXPECT_EQ(read_passwd(), 1);
  // With two password lines the first one wins, and its quotes and dash are removed.
  EXPECT_STREQ(asm_state()->key, "oldkey");
  assignEncryptedkey("newkey");
  EXPECT_EQ(new_passwd(), 1);
  // One password line, at the place of the first; the other lines kept.
  EXPECT_EQ(slurp(cfg), "first line\npassword \"-newkey\"\n" + long_line + "last\n");
  struct stat st {};
  ASSERT_EQ(stat(cfg.c_str(), &st), 0);
  // The file holds a key in the clear, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  clearEncryptedkey();
  // With no key in the slot the password line is removed and not written empty, so read_passwd()
  // then finds none.
  EXPECT_EQ(new_passwd(), 1);
  EXPECT_EQ(slurp(cfg), "first line\n" + long_line + "last\n");
  EXPECT_EQ(read_passwd(), 0);
  // A line holding a zero byte does not swallow the next one.
  put(cfg, std::string("x\0y\n", 4) + "password \"-z\"\n");
  EXPECT_EQ(read_passwd(), 1);
  EXPECT_STREQ(asm_state()->key, "z");
  // No file: a new one with the line.
  unlink(cfg.c_str());
  assignEncryptedkey("k");
  EXPECT_EQ(new_passwd(), 1);
  EXPECT_EQ(slurp(cfg), "password \"-k\"\n");
  // A link in its place is not written through, and the old text stays.
  std::string target = root_.dir() + "/elsewhere";
  put(target, "keep\n");
  unlink(cfg.c_str());
  ASSERT_EQ(symlink(target.c_str(), cfg.c_str()), 0);
  testing::internal::CaptureStderr();
  // The link must be refused with an error. Following it would have put the key into the file it
  // points to.
  EXPECT_EQ(new_passwd(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Create error on file"), std::string::npos);
  EXPECT_EQ(slurp(target), "keep\n");
  // A failed write keeps the old file.
  unlink(cfg.c_str());
  put(cfg, "password \"-old\"\n");
  // Without write permission on the directory no new file can be created in it, which forces the
  // write to fail.
  chmod(root_.dir().c_str(), 0500);
  // The superuser is not bound by the permission bits, so the failure cannot be produced there and
  // the check is skipped.
  if (access((root_.dir() + "/x").c_str(), F_OK) != 0 && geteuid() != 0) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(new_passwd(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(cfg), "password \"-old\"\n");
  }
  // Entries can be removed only from a writable directory, so the permission has to be back before
  // the temporary root is cleaned up.
  chmod(root_.dir().c_str(), 0700);
}

// The parent half checks that the encoded text carries only a reference such as @inherited:0 while
// the key waits in asminherit_keys(). The child half then resolves such references from a pipe.
TEST_F(Password, ChildrenGetKeysOnADescriptorNotInTheEnvironment) {
  ASSERT_EQ(protomem_nochdir(("<<'C:\\top\\'>>\npassword -" + std::string(kKey) + "\nfooasm : *.x\n").c_str(), "cmd"),
            1);
  std::strcpy(getName(), "C:\\top\\");
  char* env = encode_asminherit(nullptr);
  ASSERT_NE(env, nullptr);
  std::string text(env);
  // The encoded text is heap memory owned by the caller; the copy above is what the child uses
  // later.
  std::free(env);
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  EXPECT_NE(text.find("password -@inherited:0"), std::string::npos) << text;
  ASSERT_EQ(xfer::asminherit_keys().size(), 1u);
  EXPECT_EQ(xfer::asminherit_keys()[0], std::string("-") + kKey);
  // The child side: the key arrives on the descriptor ASMKEYFD names.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Keys are sent one after another, each ended by a zero byte: 5 + 1 + 7 characters plus the
  // literal's own terminator make 14. "first" is index 0 and "hunter2" index 1.
  ASSERT_EQ(write(p[1], "first\0hunter2", 14), 14);
  // Closed before the fork so that neither process keeps a write end; a reader waiting for end of
  // file would otherwise block.
  close(p[1]);
  pid_t pid = fork();
  // A failed gtest check in the child would not reach the parent, so the results are gathered in
  // ok and passed on as the exit code.
  if (pid == 0) {
    setenv("ASMKEYFD", std::to_string(p[0]).c_str(), 1);
    const char* k = xfer::inherited_key("@inherited:1");
    const char* none = xfer::inherited_key("@inherited:7");
    // Index 1 gives the key, an index past the end gives an empty text, and a text without the
    // @inherited prefix gives null. ASMKEYFD must be gone from the environment once the keys are
    // read.
    bool ok = k && std::strcmp(k, kKey) == 0 && none && !*none && !xfer::inherited_key("plain") &&
              !std::getenv("ASMKEYFD");
    // The inherited text decodes and its password directive takes the key.
    setenv("ASMINHERIT", text.substr(std::strlen("ASMINHERIT=")).c_str(), 1);
    asm_directives da{};
    ok = ok && decode_asminherit(&da) == 1;
    clearEncryptedkey();
    // Index 1 and not the 0 of the encoded text, because this pipe holds the key in second place.
    // The dash stays in front, as in a written directive.
    id arg{const_cast<char*>("-@inherited:1"), nullptr};
    id kw{const_cast<char*>("password"), &arg};
    password(&kw, &da, 0);
    ok = ok && std::strcmp(asm_state()->key, kKey) == 0;
    // _exit skips the destructors of the fixture, so the child does not remove the temporary root
    // the parent is still using.
    _exit(ok ? 0 : 1);
  }
  close(p[0]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(Mprintf, FormatsTextsOfAnyLength) {
  mprintf_buf b{};
  std::string big(5000, 'z');
  mprintf(&b, "%s", "ab");
  // Appends to the text of the first call: 2 + 5000 + 3 characters make a length of 5005.
  mprintf(&b, "%s|%d", big.c_str(), 42);
  ASSERT_FALSE(b.failed);
  EXPECT_EQ(std::string(b.text, static_cast<size_t>(b.length)), "ab" + big + "|42");
  // The buffer grows in steps of 2048, so 5005 characters need at least 6144. The size must exceed
  // the length to leave room for the terminator.
  EXPECT_EQ(b.size % 2048, 0);
  EXPECT_GT(b.size, b.length);
  std::free(b.text);
}

uint32_t g_ticks = 0;
int g_quit_after = -1;
// Stands in for the real delay: it moves a fake clock on by ms and returns the new time, so the
// test does not wait. With g_quit_after at 3, the third call sets Quit; the counter then rests at
// 0 and does not fire again.
uint32_t fake_delay(uint32_t ms) {
  g_ticks += ms;
  if (g_quit_after > 0 && --g_quit_after == 0) Quit = 1;
  return g_ticks;
}

TEST(Isleep, SleepsThroughTheDelayAndStopsAtAQuit) {
  hb_delay_fn old = hb_set_delay_func(fake_delay);
  g_ticks = 1000;
  EXPECT_EQ(isleep(3), 0);
  // Starting from 1000, three seconds must bring the fake clock to 4000 or later.
  EXPECT_GE(g_ticks, 4000u);
  g_quit_after = 3;
  // The quit comes at the third delay. A result above 5 of the 10 seconds requires isleep to sleep
  // in short steps and look at Quit between them; a full sleep returns 0.
  EXPECT_GT(isleep(10), 5);
  Quit = 0;
  g_quit_after = -1;
  // The delay function is shared by the whole process, so the previous one goes back for later
  // tests.
  hb_set_delay_func(old);
}

}  // namespace
