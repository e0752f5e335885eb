// Changes on disk that take several steps, ended by SIGKILL at each step: a
// child of this program runs the change with a small library preloaded that
// ends the process at its N-th write, positional write, rename or unlink,
// for N = 1, 2, ... until the change runs to its end. After each kill the
// next mount must be writable and the volume must hold what was promised,
// nothing a killed writer left behind (scratch files, unfinished lists,
// files of a removed stored file), and pass kesp_volck and the independent
// reader.
#include <dirent.h>
#include <dlfcn.h>

#include <map>
#include <set>

#include "btree.h"
#include "kesp_testutil.h"
#include "ntshim/testwait.h"
#include "sort.h"

using namespace kesp_test;
using namespace kesp;

namespace {

struct Rec {
  int32_t k;     // index key 0: int32 at 0
  char name[8];  // index key 1: bytes at 4
  int32_t serial;
  char pad[48];
};

Rec rec(int32_t serial) {
  Rec r{};
  r.k = serial * 7 % 1000 + 1;
  snprintf(r.name, sizeof r.name, "n%06d", serial % 1000000);
  r.serial = serial;
  memset(r.pad, 'p', sizeof r.pad);
  return r;
}

const kesp_key kKeys[2] = {{0, 4, 1}, {4, 8, 7}};

// ---- The child --------------------------------------------------------

using Arm = void (*)(long);
using Calls = long (*)();

int32_t add_records(int32_t ofn, int32_t from, int32_t count) {
  int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
  if (s < 0) return s;
  for (int32_t i = from; i < from + count; ++i) {
    Rec r = rec(i);
    if (int32_t rc = kesp_addrec(s, 0, &r, sizeof r)) return rc;
  }
  return kesp_closescan(s);
}

// Opens "media" for writing and an add transaction with records from 1000
// to `to`, completed when `complete` is set.
int32_t open_add(int32_t v, int32_t* ofn, int32_t* tid, int32_t to, bool complete) {
  if (kesp_openfile(ofn, v, "media", 1) < 0) return -1;
  *tid = kesp_opentrans(*ofn, 1);
  if (*tid < 0) return *tid;
  for (int32_t i = 1000; i < to; ++i) {
    Rec r = rec(i);
    if (int32_t rc = kesp_addtrans(*tid, &r, sizeof r)) return rc;
  }
  return complete ? kesp_completetrans(*tid, nullptr) : 0;
}

// What the child does before it is armed, and the change it is killed in.
struct Op {
  const char* name;
  std::function<int32_t(int32_t vol, int32_t* ofn, int32_t* tid)> prepare;
  std::function<int32_t(int32_t vol, int32_t ofn, int32_t tid)> change;
};

const std::vector<Op>& ops() {
  static const std::vector<Op> table = {
      {"rmfile",
       [](int32_t, int32_t*, int32_t*) { return 0; },
       [](int32_t v, int32_t, int32_t) { return kesp_rmfile(v, "doomed", 1); }},
      {"addindex",
       [](int32_t v, int32_t* ofn, int32_t*) { return kesp_openfile(ofn, v, "media", 1) < 0 ? -1 : 0; },
       [](int32_t, int32_t ofn, int32_t) { return kesp_addindex(ofn, 2, kKeys); }},
      {"completetrans",
       [](int32_t v, int32_t* ofn, int32_t* tid) { return open_add(v, ofn, tid, 1150, false); },
       [](int32_t, int32_t, int32_t tid) { return kesp_completetrans(tid, nullptr); }},
      {"addtrans",  // many records: the pool writes data pages before the list is complete
       [](int32_t v, int32_t* ofn, int32_t* tid) { return open_add(v, ofn, tid, 1000, false); },
       [](int32_t, int32_t, int32_t tid) {
         for (int32_t i = 1000; i < 2400; ++i) {
           Rec r = rec(i);
           if (int32_t rc = kesp_addtrans(tid, &r, sizeof r)) return rc;
         }
         return kesp_completetrans(tid, nullptr);
       }},
      {"abort",
       [](int32_t v, int32_t* ofn, int32_t* tid) { return open_add(v, ofn, tid, 1150, true); },
       [](int32_t, int32_t, int32_t tid) { return kesp_aborttrans(tid); }},
      {"rmtrans",
       [](int32_t v, int32_t* ofn, int32_t* tid) {
         if (kesp_openfile(ofn, v, "media", 1) < 0) return -1;
         *tid = kesp_opentrans(*ofn, 0);
         if (*tid < 0) return *tid;
         int32_t s = kesp_openscan(*ofn, 0, nullptr, 2);
         for (int32_t rc = kesp_firstrec(s); rc == 0; rc = kesp_nextrec(s)) {
           Rec r;
           if (kesp_readrec(s, 0, &r, sizeof r) != int32_t(sizeof r)) return -3;
           if (r.serial % 2 == 0 && kesp_rmtrans(*tid, s)) return -4;
         }
         kesp_closescan(s);
         return kesp_completetrans(*tid, nullptr);
       },
       [](int32_t, int32_t, int32_t tid) { return kesp_closetrans(tid); }},
      {"sort",
       [](int32_t v, int32_t* ofn, int32_t*) {
         if (kesp_openfile(ofn, v, "media", 1) < 0) return -1;
         return kesp_file_flush(*ofn);
       },
       [](int32_t, int32_t ofn, int32_t) {
         int32_t tmp;
         if (int32_t rc = kesp_tmpfile_create(&tmp, ofn)) return rc;
         if (int32_t rc = kesp_sort(ofn, &tmp, kesp_key{4, 8, 7})) return rc;
         return kesp_tmpfile_remove(tmp);
       }},
  };
  return table;
}

const Op* op_named(const std::string& n) {
  for (const Op& o : ops())
    if (n == o.name) return &o;
  return nullptr;
}

// Runs as the child: exit 0 when the change ran to its end (it then prints
// the number of calls it counted to KESP_KILL_OUT), other codes for a
// failure before or in the change.
TEST(KespKillChild, Run) {
  if (!getenv("KESP_CHILD")) GTEST_SKIP() << "runs as a child of another test";
  auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "kesp_crash_arm"));
  auto calls = reinterpret_cast<Calls>(dlsym(RTLD_DEFAULT, "kesp_crash_calls"));
  if (!arm || !calls) _exit(70);
  const Op* op = op_named(getenv("KESP_KILL_OP"));
  if (!op) _exit(71);
  if (kesp_init(64)) _exit(72);
  int32_t v = kesp_mount(getenv("KESP_KILL_VOL"), 1, 1, 0);
  if (v < 0) _exit(73);
  int32_t ofn = -1, tid = -1;
  if (op->prepare(v, &ofn, &tid)) _exit(74);
  arm(atol(getenv("KESP_CRASH_AT")));
  int32_t rc = op->change(v, ofn, tid);
  const long n = calls();
  arm(-1);
  if (rc) _exit(75);
  std::ofstream(getenv("KESP_KILL_OUT")) << n << "\n";
  // Ends as a kill would: nothing more is written.
  _exit(0);
}

// ---- The parent ---------------------------------------------------------

// Names of the used entries of a volume's header on disk, by kind.
std::map<std::string, int32_t> entries_on_disk(const std::string& vol) {
  std::map<std::string, int32_t> out;
  auto raw = read_file(vol + "/VolHdr");
  if (raw.size() != sizeof(VolHdr)) return out;
  VolHdr h;
  memcpy(&h, raw.data(), sizeof h);
  for (int32_t i = 0; i <= h.filehwm && i < kEntries; ++i)
    if (h.entries[i].kind != -1) out[std::string(h.entries[i].name, strnlen(h.entries[i].name, kMaxName))] = h.entries[i].kind;
  return out;
}

// Files of the volume directory that no entry names (as page bitmap or
// segment).
std::vector<std::string> strays(const std::string& vol) {
  auto names = entries_on_disk(vol);
  std::vector<std::string> out;
  for (const auto& de : fs::directory_iterator(vol)) {
    std::string f = de.path().filename().string();
    if (f == "VolHdr") continue;
    std::string base = f;
    size_t dot = f.rfind('.');
    if (dot != std::string::npos && dot + 1 < f.size() &&
        f.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", dot + 1) == std::string::npos)
      base = f.substr(0, dot);
    if (!names.count(base)) out.push_back(f);
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

class KespKill : public StoreTest {
 protected:
  // The volume every round starts from.
  void make_base(const std::function<void(int32_t vol)>& fill) {
    base_ = dir_ + "/base";
    ASSERT_EQ(kesp_format(base_.c_str(), "kill"), 0);
    int32_t v = kesp_mount(base_.c_str(), 1, 0, 0);
    ASSERT_GE(v, 0);
    fill(v);
    ASSERT_EQ(kesp_dismount(v, 1), 0);
  }

  // Runs the change in a child killed at its n-th call (0: never). Returns
  // the calls counted when it ran to its end, -1 when it was killed.
  long run(const std::string& op, const std::string& vol, long n) {
    const std::string out = dir_ + "/calls";
    fs::remove(out);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("LD_PRELOAD", KESP_CRASHLIB, 1);
      setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
      setenv("KESP_CHILD", "1", 1);
      setenv("KESP_KILL_OP", op.c_str(), 1);
      setenv("KESP_KILL_VOL", vol.c_str(), 1);
      setenv("KESP_KILL_OUT", out.c_str(), 1);
      setenv("KESP_CRASH_AT", std::to_string(n).c_str(), 1);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0 && !getenv("KESP_CHILD_VERBOSE")) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execl("/proc/self/exe", "child", "--gtest_filter=KespKillChild.Run", (char*)nullptr);
      _exit(127);
    }
    std::optional<int> st = ntshim::test::wait_child(pid, "child running " + op, 60000);
    if (!st) return -2;
    if (WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) return -1;
    if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
      ADD_FAILURE() << op << " killed at " << n << ": the child ended with " << exit_code(*st);
      return -2;
    }
    long calls = -2;
    std::ifstream(out) >> calls;
    return calls;
  }

  // Kills the change at every call (at most `most` points, spread over the
  // calls when there are more) and checks each volume left behind.
  void each_kill(const std::string& op, const std::function<void(const std::string& vol, bool finished)>& check,
                 long most = 1000) {
    const std::string work = dir_ + "/work";
    auto fresh = [&] {
      fs::remove_all(work);
      fs::copy(base_, work, fs::copy_options::recursive);
    };
    fresh();
    const long total = run(op, work, 0);
    ASSERT_GT(total, 0) << op << " makes no counted call";
    {
      SCOPED_TRACE(op + " not killed");
      check(work, true);
    }
    const long stride = (total + most - 1) / most;
    for (long n = 1; n <= total && !HasFailure(); n += stride) {
      SCOPED_TRACE(op + " killed at call " + std::to_string(n) + " of " + std::to_string(total));
      fresh();
      const long r = run(op, work, n);
      ASSERT_EQ(r, -1) << "the child was not killed";
      check(work, false);
    }
  }

  // What every volume left behind must be after its next writable mount
  // and a flushing dismount: no scratch files, no files of removed entries,
  // a clean check and reader.
  void common(const std::string& vol) {
    for (const auto& [name, kind] : entries_on_disk(vol)) EXPECT_NE(kind, 2) << "scratch file " << name << " left";
    EXPECT_EQ(joined(strays(vol)), "") << "files of no stored file";
    EXPECT_EQ(kesp_volck(vol.c_str()), 0);
    EXPECT_EQ(run_reader(vol, "--clean --indexes > /dev/null"), 0);
  }

  // Closes the file, dismounts with a flush and checks the volume.
  void finish(int32_t v, int32_t ofn, const std::string& vol) {
    ASSERT_EQ(kesp_closefile(ofn), 0);
    ASSERT_EQ(kesp_dismount(v, 1), 0);
    common(vol);
  }

  // The records of a data file, by serial, read in physical order and in
  // the order of each index the file has (which must agree).
  std::multiset<int32_t> serials(int32_t ofn) {
    std::multiset<int32_t> all;
    int32_t s = kesp_openscan(ofn, 0, nullptr, 3);
    EXPECT_GE(s, 0);
    int32_t rc = kesp_firstrec(s);
    for (; rc == 0; rc = kesp_nextrec(s)) {
      Rec r;
      EXPECT_EQ(kesp_readrec(s, 0, &r, sizeof r), int32_t(sizeof r));
      all.insert(r.serial);
    }
    EXPECT_EQ(rc, -509);
    kesp_closescan(s);
    kesp_key keys[4];
    const int32_t n = kesp_indexkeys(ofn, 4, keys);
    EXPECT_GE(n, 0);
    for (int32_t k = 0; k < n; ++k) {
      EXPECT_NE(keys[k].length, 0) << "the index directory names an index without its file";
      kesp_pred p = {};
      p.op = 5;
      p.offset = keys[k].offset;
      p.length = keys[k].length;
      p.type = keys[k].type;
      if (p.type == 1) {
        int32_t lo = INT32_MIN;
        memcpy(p.value, &lo, 4);
      } else {
        memset(p.value, 1, size_t(p.length));
      }
      int32_t q = kesp_openscan(ofn, 1, &p, 3);
      EXPECT_GE(q, 0);
      std::multiset<int32_t> got;
      for (rc = kesp_firstrec(q); rc == 0; rc = kesp_nextrec(q)) {
        Rec r;
        EXPECT_EQ(kesp_readrec(q, 0, &r, sizeof r), int32_t(sizeof r));
        got.insert(r.serial);
      }
      EXPECT_EQ(rc, -509) << "scan in the order of index " << k;
      kesp_closescan(q);
      EXPECT_EQ(got, all) << "index " << k << " and records differ";
    }
    return all;
  }

  // The base: one data file "media" of n records without indexes.
  void media_base(int32_t n) {
    make_base([&](int32_t v) {
      int32_t ofn;
      ASSERT_GE(kesp_createfile(&ofn, v, "media", 1, 0, nullptr), 0);
      ASSERT_EQ(add_records(ofn, 0, n), 0);
      ASSERT_EQ(kesp_closefile(ofn), 0);
    });
  }

  static std::multiset<int32_t> range(int32_t from, int32_t to, int32_t step = 1) {
    std::multiset<int32_t> s;
    for (int32_t i = from; i < to; i += step) s.insert(i);
    return s;
  }

  std::string base_;
};

TEST_F(KespKill, RemoveFile) {
  make_base([&](int32_t v) {
    int32_t ofn;
    ASSERT_GE(kesp_createfile(&ofn, v, "doomed", 1, 2, kKeys), 0);
    ASSERT_EQ(add_records(ofn, 0, 300), 0);
    ASSERT_EQ(kesp_closefile(ofn), 0);
    ASSERT_GE(kesp_createfile(&ofn, v, "keep", 1, 1, kKeys), 0);
    ASSERT_EQ(add_records(ofn, 0, 50), 0);
    ASSERT_EQ(kesp_closefile(ofn), 0);
  });
  each_kill("rmfile", [&](const std::string& vol, bool finished) {
    int32_t v = kesp_mount(vol.c_str(), 1, 0, 0);
    ASSERT_GE(v, 0) << "the next writable mount";
    int32_t ofn;
    ASSERT_GE(kesp_openfile(&ofn, v, "keep", 1), 0);
    EXPECT_EQ(serials(ofn), range(0, 50));
    ASSERT_EQ(kesp_closefile(ofn), 0);
    // The removed file is gone or whole.
    int32_t rc = kesp_openfile(&ofn, v, "doomed", 1);
    if (rc >= 0) {
      EXPECT_FALSE(finished);
      EXPECT_EQ(serials(ofn), range(0, 300));
      ASSERT_EQ(kesp_closefile(ofn), 0);
      ASSERT_EQ(kesp_rmfile(v, "doomed", 1), 0);
    } else {
      EXPECT_EQ(rc, -515);
    }
    // Made again under its name, with its indexes.
    ASSERT_GE(kesp_createfile(&ofn, v, "doomed", 1, 2, kKeys), 0);
    ASSERT_EQ(add_records(ofn, 500, 20), 0);
    EXPECT_EQ(serials(ofn), range(500, 520));
    finish(v, ofn, vol);
  });
}

TEST_F(KespKill, AddIndex) {
  media_base(400);
  each_kill(
      "addindex",
      [&](const std::string& vol, bool finished) {
        int32_t v = kesp_mount(vol.c_str(), 1, 0, 0);
        ASSERT_GE(v, 0) << "the next writable mount";
        int32_t ofn;
        ASSERT_GE(kesp_openfile(&ofn, v, "media", 1), 0);
        // Update scans open every index the directory names.
        int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
        EXPECT_GE(s, 0);
        kesp_closescan(s);
        kesp_key keys[4];
        const int32_t n = kesp_indexkeys(ofn, 4, keys);
        if (finished) {
          EXPECT_EQ(n, 2);
        }
        EXPECT_EQ(serials(ofn), range(0, 400));
        // The index can be added (again) and serves scans.
        EXPECT_EQ(kesp_addindex(ofn, 2, kKeys), 0);
        EXPECT_EQ(kesp_indexkeys(ofn, 4, keys), 2);
        EXPECT_EQ(serials(ofn), range(0, 400));
        finish(v, ofn, vol);
      },
      60);
}

// An add transaction is all or nothing: killed before its commit (the
// state word 2 on disk) it leaves none of its records, after it all of
// them, in the data file and in its indexes.
class KespKillTrans : public KespKill {
 protected:
  void make() {
    make_base([&](int32_t v) {
      int32_t ofn;
      ASSERT_GE(kesp_createfile(&ofn, v, "media", 1, 2, kKeys), 0);
      ASSERT_EQ(add_records(ofn, 0, 100), 0);
      ASSERT_EQ(kesp_closefile(ofn), 0);
    });
  }
  // The records after the next writable mount: one of the sets allowed.
  void expect(const std::string& vol, const std::vector<std::multiset<int32_t>>& allowed) {
    int32_t v = kesp_mount(vol.c_str(), 1, 0, 0);
    ASSERT_GE(v, 0) << "the next writable mount";
    int32_t ofn;
    ASSERT_GE(kesp_openfile(&ofn, v, "media", 1), 0) << "the data file opened for writing";
    std::multiset<int32_t> got = serials(ofn);
    bool ok = false;
    for (const auto& a : allowed) ok = ok || got == a;
    std::string sizes;
    for (const auto& a : allowed) sizes += std::to_string(a.size()) + " ";
    EXPECT_TRUE(ok) << got.size() << " records, want one of " << sizes;
    finish(v, ofn, vol);
  }
};

// Each change of a transaction, killed at every step: what may be left.
struct TransCase {
  const char* op;
  int32_t added_to;  // the transaction adds records 1000 to this
  bool undone;       // the change, run to its end, leaves none of them
  bool removes;      // a remove transaction of every second record, committed before
  long most;         // kill points at most
};

void PrintTo(const TransCase& c, std::ostream* os) { *os << c.op; }

class KespKillTransOps : public KespKillTrans, public ::testing::WithParamInterface<TransCase> {};

TEST_P(KespKillTransOps, AllOrNothing) {
  const TransCase c = GetParam();
  make();
  const auto none = range(0, 100);
  auto all = none;
  for (int32_t i = 1000; i < c.added_to; ++i) all.insert(i);
  each_kill(
      c.op,
      [&](const std::string& vol, bool finished) {
        if (c.removes) expect(vol, {range(1, 100, 2)});
        else if (finished) expect(vol, {c.undone ? none : all});
        else expect(vol, {none, all});
      },
      c.most);
}

// completetrans: the commit itself; addtrans: many records, so that the
// pool writes data pages before the list is complete; abort: the undo of a
// committed add transaction; rmtrans: the apply of a committed remove
// transaction, which the next mount or open finishes.
INSTANTIATE_TEST_SUITE_P(Changes, KespKillTransOps,
                         ::testing::Values(TransCase{"completetrans", 1150, false, false, 1000},
                                           TransCase{"addtrans", 2400, false, false, 60},
                                           TransCase{"abort", 1150, true, false, 1000},
                                           TransCase{"rmtrans", 1000, false, true, 1000}),
                         [](const auto& i) { return std::string(i.param.op); });

// Sorts into scratch files: the next writable mount removes what a killed
// sort left, so entries are not used up and indexes can still be added.
TEST_F(KespKill, SortLeavesNoScratchFiles) {
  media_base(3000);
  each_kill(
      "sort",
      [&](const std::string& vol, bool) {
        int32_t v = kesp_mount(vol.c_str(), 1, 0, 0);
        ASSERT_GE(v, 0) << "the next writable mount";
        EXPECT_EQ(entries_on_disk(vol).size(), 1u);
        int32_t ofn;
        ASSERT_GE(kesp_openfile(&ofn, v, "media", 1), 0);
        EXPECT_EQ(kesp_addindex(ofn, 1, kKeys), 0);
        EXPECT_EQ(serials(ofn), range(0, 3000));
        finish(v, ofn, vol);
      },
      80);
}

}  // namespace
