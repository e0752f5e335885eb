/*
 * Exercises the registry calls against a store under a temporary root and checks returned codes,
 * values read back and, in several tests, the exact text on disk. Tests start from the fixture's
 * local HKLM key, create keys below it, and work through the handles they get back. Three tests
 * fork, so that separate processes share one store; a child reports its result as an exit code,
 * which the parent collects with child_exit_code before it checks the final state.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "ntshim/testwait.h"

using namespace ntshim::reg;

namespace {

// Binary mode keeps the bytes exact for comparison. A file that can't be opened gives an empty
// string, the same as an empty file.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Members are built in declaration order, so root must stay ahead of hklm: the temporary root is
// then in place when local_root runs, and is destroyed after the key. GoogleTest builds a new
// fixture for each test.
struct Registry : ::testing::Test {
  ntshim::TempRoot root;
  Key hklm = local_root(Root::LocalMachine);
  std::string hive() const { return root.dir() + "/registry/local/HKLM.reg"; }
};

}  // namespace

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirCase) {
  Key k, again;
  bool created = false;
  ASSERT_EQ(create_key(hklm, "Software\\Daltrix\\Vantor", kAllAccess, "", k, &created), kOk);
  EXPECT_TRUE(created);
  EXPECT_EQ(k.path(), "Software\\Daltrix\\Vantor");
  // A single trailing backslash is accepted here, and path() returns the spelling used at
  // creation, not the one in this request.
  ASSERT_EQ(open_key(hklm, "SOFTWARE\\daltrix\\VANTOR\\", kRead, again), kOk);
  EXPECT_EQ(again.path(), "Software\\Daltrix\\Vantor");
  // Creating a key that exists opens it and sets created to false. This one came into being as the
  // parent of Vantor in the first call.
  ASSERT_EQ(create_key(hklm, "software\\DALTRIX", kAllAccess, "", again, &created), kOk);
  EXPECT_FALSE(created);
  std::string name;
  ASSERT_EQ(enum_key(hklm, 0, name), kOk);
  EXPECT_EQ(name, "Software");
  EXPECT_EQ(enum_key(hklm, 1, name), kNoMoreItems);
  ASSERT_EQ(set_string(k, "Path", "C:\\x"), kOk);
  std::string text;
  ASSERT_EQ(get_string(k, "PATH", text), kOk);
  EXPECT_EQ(text, "C:\\x");
  ASSERT_EQ(set_string(k, "PATH", "y"), kOk);  // same value, name kept
  ASSERT_EQ(enum_value(k, 0, name), kOk);
  EXPECT_EQ(name, "Path");
}

TEST_F(Registry, TypedValuesAndTheirErrors) {
  Key k;
  ASSERT_EQ(create_key(hklm, "A", kAllAccess, "", k), kOk);
  ASSERT_EQ(set_string(k, "s", "text"), kOk);
  // The expandable type is only recorded: get_string below returns %TEMP% as written.
  ASSERT_EQ(set_string(k, "e", "%TEMP%", kExpandSz), kOk);
  ASSERT_EQ(set_dword(k, "d", 0x01020304u), kOk);
  uint32_t type = 0, d = 0;
  std::string data, text;
  ASSERT_EQ(query_value(k, "s", &type, &data), kOk);
  EXPECT_EQ(type, kSz);
  // Stored strings carry their terminating zero, so "text" is 4 + 1 = 5 bytes. The explicit length
  // is needed because a plain literal conversion would stop at the zero.
  EXPECT_EQ(data, std::string("text\0", 5));
  ASSERT_EQ(query_value(k, "d", &type, &data), kOk);
  // A dword is stored lowest byte first, so 0x01020304 becomes 04 03 02 01.
  EXPECT_EQ(data, std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(get_string(k, "e", text), kOk);
  EXPECT_EQ(text, "%TEMP%");
  EXPECT_EQ(get_dword(k, "d", d), kOk);
  EXPECT_EQ(d, 0x01020304u);
  // The typed getters refuse a value of the other kind rather than convert it, and they tell a
  // wrong type from a missing value.
  EXPECT_EQ(get_dword(k, "s", d), kInvalidData);
  EXPECT_EQ(get_string(k, "d", text), kInvalidData);
  EXPECT_EQ(get_string(k, "missing", text), kFileNotFound);
  EXPECT_EQ(delete_value(k, "S"), kOk);
  EXPECT_EQ(delete_value(k, "s"), kFileNotFound);
  Key ro;
  ASSERT_EQ(open_key(hklm, "A", kRead, ro), kOk);
  // Rights belong to the handle: k can still write to this same key, while ro was opened for
  // reading.
  EXPECT_EQ(set_dword(ro, "x", 1), kAccessDenied);
  EXPECT_EQ(set_dword(Key(), "x", 1), kInvalidHandle);
}

TEST_F(Registry, StoreFileIsTheDocumentedText) {
  Key k, sub;
  ASSERT_EQ(create_key(hklm, "Software\\My Key", kAllAccess, "", k), kOk);
  ASSERT_EQ(set_string(k, "", "def"), kOk);
  ASSERT_EQ(set_dword(k, "Count 1", 2), kOk);
  // The two descriptor bytes given here don't reach the expected text, because set_security
  // replaces them with "SD" before the file is read.
  ASSERT_EQ(create_key(k, "C:|dir%", kAllAccess, std::string("\x01\x00", 2), sub), kOk);
  ASSERT_EQ(set_security(sub, 4, "SD"), kOk);
  ASSERT_EQ(set_denied_access(sub, kDelete), kOk);
  // A V line holds type, name and data, and an empty name leaves a bare colon. Spaces, percent
  // signs and zero bytes are written as % and two hex digits, while the colon and bar in the key
  // name stay as they are. The dword 2 becomes %02%00%00%00, and the denied mask is in decimal.
  EXPECT_EQ(slurp(hive()),
            "ntshim-registry 1\n"
            "K \\\n"
            "K \\Software\n"
            "K \\Software\\My%20Key\n"
            "V 1 : :def%00\n"
            "V 4 :Count%201 :%02%00%00%00\n"
            "K \\Software\\My%20Key\\C:|dir%25\n"
            "S 4 :SD\n"
            "D 65536\n");
}

TEST_F(Registry, DeleteRules) {
  Key k, leaf;
  ASSERT_EQ(create_key(hklm, "A\\B\\C", kAllAccess, "", leaf), kOk);
  EXPECT_EQ(delete_key(hklm, "A\\B"), kAccessDenied);  // has a sub-key
  EXPECT_EQ(delete_key(hklm, "A\\X"), kFileNotFound);
  ASSERT_EQ(delete_key(hklm, "a\\b\\c"), kOk);
  // A handle that outlives its key gets its own code, distinct from the one for a path that was
  // never there.
  EXPECT_EQ(set_dword(leaf, "v", 1), kKeyDeleted);
  ASSERT_EQ(open_key(hklm, "A\\B", kAllAccess, k), kOk);
  ASSERT_EQ(set_denied_access(k, kDelete), kOk);
  // B has no sub-key by now, so this refusal comes from the denied delete right.
  EXPECT_EQ(delete_key(hklm, "A\\B"), kAccessDenied);
  ASSERT_EQ(set_denied_access(k, kAllAccess), kOk);
  EXPECT_EQ(open_key(hklm, "A\\B", kRead, k), kAccessDenied);
}

TEST_F(Registry, BadPathsAreRefused) {
  Key k;
  // In turn: a leading backslash, an empty component in the middle, and a lone backslash.
  for (std::string_view p : {"\\A", "A\\\\B", "\\"})
    EXPECT_EQ(create_key(hklm, p, kAllAccess, "", k), kBadPathName) << p;
  // The limit for a key name is 255 characters: 256 is refused, 255 passes.
  EXPECT_EQ(create_key(hklm, std::string(256, 'x'), kAllAccess, "", k), kBadPathName);
  EXPECT_EQ(create_key(hklm, std::string(255, 'x'), kAllAccess, "", k), kOk);
}

TEST_F(Registry, CountsAndLongestNames) {
  Key k, s;
  ASSERT_EQ(create_key(hklm, "K", kAllAccess, "", k), kOk);
  // Created out of order, so the enumeration below shows sorting. The name lengths 1, 5 and 3 give
  // a longest of 5.
  for (auto n : {"b", "Alpha", "ccc"}) ASSERT_EQ(create_key(k, n, kAllAccess, "", s), kOk);
  ASSERT_EQ(set_string(k, "value-name", "0123456789"), kOk);
  ASSERT_EQ(set_dword(k, "v", 1), kOk);
  KeyInfo info;
  ASSERT_EQ(query_info(k, info), kOk);
  EXPECT_EQ(info.subkeys, 3u);
  EXPECT_EQ(info.max_subkey_len, 5u);
  EXPECT_EQ(info.values, 2u);
  EXPECT_EQ(info.max_value_name_len, 10u);
  // The ten characters plus the terminating zero make 11 bytes, more than the dword's 4.
  EXPECT_EQ(info.max_value_len, 11u);
  std::string names;
  std::string n;
  // The loop stops at the first code other than kOk, so an early error would shorten the list and
  // fail the comparison.
  for (uint32_t i = 0; enum_key(k, i, n) == kOk; ++i) names += n + ",";
  EXPECT_EQ(names, "Alpha,b,ccc,");
}

TEST_F(Registry, RemoteRoots) {
  Key k;
  EXPECT_EQ(connect("\\\\FARAWAY", Root::LocalMachine, k), kBadNetPath);
  EXPECT_FALSE(k.is_open());
  ASSERT_EQ(add_machine("faraway"), kOk);
  // Machine names match in any case, with or without the leading backslashes; machine() gives the
  // upper-case form without them.
  ASSERT_EQ(connect("\\\\FarAway", Root::LocalMachine, k), kOk);
  EXPECT_EQ(k.machine(), "FARAWAY");
  Key sub, local;
  ASSERT_EQ(create_key(k, "Remote", kAllAccess, "", sub), kOk);
  // The remote machine has its own tree, so a key made there doesn't show up under the local root.
  EXPECT_EQ(open_key(hklm, "Remote", kRead, local), kFileNotFound);
  ASSERT_EQ(set_machine_state("faraway", MachineState::Unreachable), kOk);
  EXPECT_EQ(connect("faraway", Root::LocalMachine, k), kServerUnavailable);
  // The machine's state also counts for handles already open: sub was created while the machine
  // could be reached.
  EXPECT_EQ(set_dword(sub, "x", 1), kServerUnavailable);
  ASSERT_EQ(set_machine_state("faraway", MachineState::Refused), kOk);
  EXPECT_EQ(connect("faraway", Root::LocalMachine, k), kAccessDenied);
  EXPECT_EQ(connect("bad/name", Root::LocalMachine, k), kBadNetPath);
  // This machine's own name leads to the local store, which shows as an empty machine().
  ASSERT_EQ(connect("\\\\" + local_machine_name(), Root::CurrentUser, k), kOk);
  EXPECT_EQ(k.machine(), "");
}

TEST_F(Registry, SecurityIsKeptAsMetadata) {
  Key k;
  ASSERT_EQ(create_key(hklm, "S", kAllAccess, "blob", k), kOk);
  std::string sd;
  // Starts at a value the test doesn't expect, so the 0 below proves that get_security wrote it.
  uint32_t info = 9;
  ASSERT_EQ(get_security(k, sd, &info), kOk);
  EXPECT_EQ(sd, "blob");
  EXPECT_EQ(info, 0u);
  ASSERT_EQ(set_security(k, 4, std::string("\0\1", 2)), kOk);
  ASSERT_EQ(get_security(k, sd, &info), kOk);
  EXPECT_EQ(sd, std::string("\0\1", 2));
  EXPECT_EQ(info, 4u);
}

TEST_F(Registry, DamagedStoreIsReported) {
  Key k;
  ASSERT_EQ(create_key(hklm, "A", kAllAccess, "", k), kOk);
  // In turn: a key whose parent has no line, a value before any key, a wrong header, and an escape
  // cut off after one digit.
  for (const char* bad : {"ntshim-registry 1\nK \\\nK \\X\\Y\n", "ntshim-registry 1\nV 1 :a :b\n",
                          "junk\n", "ntshim-registry 1\nK \\\nV 1 :a :%4\n"}) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next call reads it.
    std::ofstream(hive(), std::ios::trunc) << bad;
    EXPECT_EQ(set_dword(k, "x", 1), kBadDb) << bad;
  }
}

TEST_F(Registry, ChangeLockSerialisesReadModifyWriteAcrossProcesses) {
  Key k;
  ASSERT_EQ(create_key(hklm, "Counts", kAllAccess, "", k), kOk);
  ASSERT_EQ(set_dword(k, "n", 0), kOk);
  constexpr int kProcs = 4, kRounds = 50;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        // The lock lives for one round and covers both the read and the write. Without it two
        // processes could read the same n and one increment would be lost, leaving less than 4 *
        // 50 = 200.
        ChangeLock lock(k);
        uint32_t n = 0;
        // kOk is 0, so a nonzero result is a failure. _exit ends the child without running the
        // fixture's destructors or the rest of the test run.
        if (lock.status() || get_dword(k, "n", n) || set_dword(k, "n", n + 1)) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    EXPECT_EQ(ntshim::test::child_exit_code(pid, "registry writer process"), 0);
  }
  uint32_t n = 0;
  ASSERT_EQ(get_dword(k, "n", n), kOk);
  EXPECT_EQ(n, static_cast<uint32_t>(kProcs * kRounds));
}

// RegSaveKey and RegRestoreKey: the saved file is the store's text with
// the key as its root; a restore replaces the key's content; an existing
// file (or a link) is never written; a damaged file changes nothing.
TEST_F(Registry, SaveAndRestoreAKeyInTheStoreForm) {
  Key k, sub, other;
  ASSERT_EQ(create_key(hklm, "Software\\Saved", kAllAccess, "", k), kOk);
  ASSERT_EQ(set_string(k, "Version", "9.1"), kOk);
  ASSERT_EQ(create_key(k, "Setup", kAllAccess, "", sub), kOk);
  ASSERT_EQ(set_dword(sub, "N", 3), kOk);
  const std::string file = root.dir() + "/saved.hive";
  ASSERT_EQ(save_key(k, file), kOk);
  // The saved key's own name is absent: its values sit under the root line, and Setup is directly
  // below.
  EXPECT_EQ(slurp(file),
            "ntshim-registry 1\n"
            "K \\\n"
            "V 1 :Version :9.1%00\n"
            "K \\Setup\n"
            "V 4 :N :%03%00%00%00\n");
  EXPECT_EQ(save_key(k, file), kAlreadyExists);
  const std::string link = root.dir() + "/link.hive";
  // The link's target doesn't exist, so a check that followed links would take the name as free.
  // The access call below confirms nothing was created through it.
  ASSERT_EQ(symlink((root.dir() + "/elsewhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(save_key(k, link), kAlreadyExists);
  EXPECT_NE(access((root.dir() + "/elsewhere").c_str(), F_OK), 0);

  ASSERT_EQ(create_key(hklm, "Software\\Other", kAllAccess, "", other), kOk);
  ASSERT_EQ(set_string(other, "Gone", "x"), kOk);
  ASSERT_EQ(restore_key(other, file), kOk);
  std::string v;
  EXPECT_EQ(get_string(other, "Version", v), kOk);
  EXPECT_EQ(v, "9.1");
  EXPECT_EQ(get_string(other, "Gone", v), kFileNotFound);
  Key osub;
  uint32_t n = 0;
  ASSERT_EQ(open_key(other, "Setup", kAllAccess, osub), kOk);
  EXPECT_EQ(get_dword(osub, "N", n), kOk);
  EXPECT_EQ(n, 3u);

  const std::string bad = root.dir() + "/bad.hive";
  std::ofstream(bad) << "not a hive\n";
  EXPECT_EQ(restore_key(other, bad), kBadDb);
  EXPECT_EQ(get_string(other, "Version", v), kOk);
  EXPECT_EQ(restore_key(other, root.dir() + "/missing.hive"), kFileNotFound);
}

// The tree a process keeps between calls follows what other processes
// write: each round another process replaces the store with one of the
// same size, and the next read here sees it.
TEST_F(Registry, KeptTreeFollowsOtherProcessesWrites) {
  Key k;
  ASSERT_EQ(create_key(hklm, "Shared", kAllAccess, "", k), kOk);
  ASSERT_EQ(set_dword(k, "n", 0), kOk);
  for (uint32_t round = 1; round <= 40; ++round) {
    // No round expects 99, so a read that left n untouched would be noticed.
    uint32_t n = 99;
    // Reading before the fork gives this process a tree that the child's write then makes out of
    // date; the next round must see the new number.
    ASSERT_EQ(get_dword(k, "n", n), kOk);
    ASSERT_EQ(n, round - 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(set_dword(k, "n", round) == kOk ? 0 : 1);
    ASSERT_EQ(ntshim::test::child_exit_code(pid, "registry writer process"), 0);
  }
  uint32_t n = 0;
  ASSERT_EQ(get_dword(k, "n", n), kOk);
  EXPECT_EQ(n, 40u);
}

// Under a ChangeLock the changes stay in memory and are written once when
// the lock is let go; another process, asking meanwhile, waits and then
// sees all of them.
TEST_F(Registry, ChangesUnderAChangeLockAreWrittenWhenItIsLetGo) {
  Key k;
  ASSERT_EQ(create_key(hklm, "Batch", kAllAccess, "", k), kOk);
  const std::string before = slurp(hive());
  // Holds the child back until the parent has the lock and has made its first change.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    uint32_t a = 0, b = 0, n = 0;
    bool all = get_dword(k, "a", a) == kOk && get_dword(k, "b", b) == kOk && get_dword(k, "c", n) == kOk;
    // Exit code 1 means a missing or wrong value; 2 above means the wait on the pipe failed.
    _exit(all && a == 7 && b == 7 && n == 7 ? 0 : 1);
  }
  close(go[0]);
  {
    ChangeLock lock(k);
    ASSERT_EQ(lock.status(), kOk);
    ASSERT_EQ(set_dword(k, "a", 7), kOk);
    ASSERT_EQ(write(go[1], "x", 1), 1);  // the reader now waits for the lock
    // Set after the reader is released, so a reader that got in early would miss them and exit
    // with 1.
    for (const char* name : {"b", "c"}) ASSERT_EQ(set_dword(k, name, 7), kOk);
    uint32_t n = 0;
    ASSERT_EQ(get_dword(k, "c", n), kOk);
    EXPECT_EQ(n, 7u);
    // The lock's holder reads its own pending 7 while the file still has its old text.
    EXPECT_EQ(slurp(hive()), before);
  }
  close(go[1]);
  EXPECT_EQ(ntshim::test::child_exit_code(pid, "registry reader process"), 0);
  EXPECT_NE(slurp(hive()).find("V 4 :c :%07%00%00%00\n"), std::string::npos);
}
