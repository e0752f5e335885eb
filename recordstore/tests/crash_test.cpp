// A volume left by a process that ended in the middle of its work: killed
// at random points, stopped by a full disk (a small tmpfs in a private
// mount namespace) or by a file size limit, and data files whose chains
// were damaged by hand. Every record written before the last flush must be
// found by a forward and a backward walk afterwards, records added after
// the repair must be found too, and no walk may run for ever.
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "kesp_testutil.h"
#include "ntshim/testwait.h"

using namespace kesp_test;
using namespace kesp;

namespace {

using Key = std::pair<int32_t, int32_t>;
using Model = std::map<Key, std::vector<char>>;

Key key(const RID& r) { return {r.page, r.slot}; }

// A child's wait status; -1 (and a failure naming it) when it did not end
// within the seconds given, after which it is killed.
int wait_child(pid_t pid, double seconds, const char* what) {
  std::optional<int> st = ntshim::test::wait_child(pid, what, static_cast<int>(seconds * 1000));
  return st ? *st : -1;
}

// ---- The writer: a child that adds, places, replaces and deletes records
// and flushes now and then, logging what it does (O_APPEND writes, which a
// kill leaves complete). Deletes and replaces are logged before they start,
// inserts once their record id is known, "F" once a flush returned.

struct WriterLog {
  int fd;
  void line(const std::string& s) {
    std::string l = s + "\n";
    if (write(fd, l.data(), l.size()) != ssize_t(l.size())) _exit(90);
  }
};

[[noreturn]] void writer(const std::string& path, const std::string& log, int tick, uint32_t seed, int32_t maxlen,
                         uint32_t flush_every) {
  WriterLog L{open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600)};
  if (L.fd < 0) _exit(91);
  // A full disk or a write error ends the process where it stands.
  kesp_sethandlers([](int) { _exit(3); }, [](const char*, int32_t) { _exit(3); });
  int32_t v = kesp_mount(path.c_str(), 1, 1, 0);
  if (v < 0) _exit(92);
  int32_t ofn;
  if (kesp_openfile(&ofn, v, "data", 1) < 0 && kesp_createfile(&ofn, v, "data", 1, 0, nullptr) < 0) _exit(93);
  std::vector<RID> live;
  RID at;
  for (int32_t rc = kesp_rec_first(ofn, &at); rc == 0; rc = kesp_rec_next(ofn, &at, &at)) live.push_back(at);
  std::mt19937 rng(seed);
  // A failed call other than a full disk is a fault: say which, so a rare
  // failure under load can be told from another.
  auto ended = [](int32_t rc, const char* what = "call") {
    if (rc == -ENOSPC || rc == -EFBIG) _exit(3);
    if (rc) {
      fprintf(stderr, "writer: %s failed with %d\n", what, rc);
      _exit(94);
    }
  };
  for (uint32_t op = 0; op < 200000; ++op) {
    const uint32_t s = seed * 100000u + op;
    const int32_t len = 1 + int32_t(rng() % uint32_t(maxlen));
    const uint32_t pick = rng() % 100;
    auto d = pattern(len, s);
    char buf[96];
    if (pick < 55 || live.empty()) {
      RID r;
      ended(kesp_rec_insert(ofn, 0, d.data(), len, nullptr, &r), "insert");
      snprintf(buf, sizeof buf, "I %d %d %d %u", r.page, r.slot, len, s);
      L.line(buf);
      live.push_back(r);
    } else if (pick < 75) {
      // Near another record: pages are added in the middle of the chain.
      RID nr, r;
      nr = live[rng() % live.size()];
      ended(kesp_rec_insert(ofn, 1, d.data(), len, &nr, &r), "insert near");
      snprintf(buf, sizeof buf, "I %d %d %d %u", r.page, r.slot, len, s);
      L.line(buf);
      live.push_back(r);
    } else if (pick < 88) {
      size_t i = rng() % live.size();
      snprintf(buf, sizeof buf, "D %d %d", live[i].page, live[i].slot);
      L.line(buf);
      ended(kesp_rec_delete(ofn, &live[i], nullptr, 0), "delete");
      live[i] = live.back();
      live.pop_back();
    } else {
      RID r = live[rng() % live.size()];
      snprintf(buf, sizeof buf, "R %d %d %d %u", r.page, r.slot, len, s);
      L.line(buf);
      ended(kesp_rec_replace(ofn, &r, d.data(), len, nullptr, 0), "replace");
    }
    if (op % flush_every == flush_every - 1) {
      ended(kesp_flushvol(v), "flush");
      L.line("F");
    }
    if (tick >= 0 && write(tick, "t", 1) != 1) _exit(95);
  }
  _exit(0);
}

// What the log says: the records as of the last completed flush, and the
// record ids changed (or possibly changed) after it.
struct Expected {
  Model flushed;
  std::set<Key> touched;  // deleted, replaced or added after the last flush
  size_t added_after = 0;
};

Expected read_log(const std::string& log, const Model& start) {
  Expected x;
  Model cur = start, at_flush = start;
  std::set<Key> since;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    char op;
    l >> op;
    if (op == 'F') {
      at_flush = cur;
      since.clear();
      continue;
    }
    int32_t page, slot, len = 0;
    uint32_t s = 0;
    l >> page >> slot;
    if (op != 'D') l >> len >> s;
    since.insert({page, slot});
    if (op == 'D') cur.erase({page, slot});
    else cur[{page, slot}] = pattern(len, s);
  }
  x.flushed = at_flush;
  x.touched = since;
  return x;
}

// Forward and backward walks, bounded: a walk that does not end within
// the bound is a loop. Returns the record ids in forward order.
std::vector<RID> walks(int32_t ofn, size_t bound) {
  std::vector<RID> fwd, bwd;
  RID at;
  int32_t rc = kesp_rec_first(ofn, &at);
  for (; rc == 0 && fwd.size() <= bound; rc = kesp_rec_next(ofn, &at, &at)) fwd.push_back(at);
  EXPECT_EQ(rc, -509) << "forward walk after " << fwd.size() << " records";
  rc = kesp_rec_last(ofn, &at);
  for (; rc == 0 && bwd.size() <= bound; rc = kesp_rec_prev(ofn, &at, &at)) bwd.push_back(at);
  EXPECT_EQ(rc, -509) << "backward walk after " << bwd.size() << " records";
  EXPECT_EQ(fwd.size(), bwd.size());
  for (size_t i = 0; i < fwd.size() && i < bwd.size(); ++i)
    if (key(fwd[i]) != key(bwd[bwd.size() - 1 - i])) {
      ADD_FAILURE() << "the walks differ at record " << i;
      break;
    }
  return fwd;
}

std::vector<char> read_rec(int32_t ofn, const RID& r, int32_t* rc) {
  int32_t len = kesp_rec_length(ofn, &r);
  std::vector<char> d(size_t(len > 0 ? len : 0));
  *rc = len < 0 ? len : kesp_rec_read(ofn, &r, 0, d.data(), len);
  if (*rc >= 0 && *rc != len) *rc = -1;
  return d;
}

class KespCrash : public StoreTest {
 protected:
  // Mounts the volume left behind (which repairs it), checks what the log
  // promises, adds records, dismounts cleanly and checks again, also with
  // the independent reader. Returns the records now on the volume.
  Model verify(const std::string& path, const std::string& log, const Model& start, uint32_t round) {
    Expected x = read_log(log, start);
    int32_t v = kesp_mount(path.c_str(), 1, 1, 0);
    EXPECT_GE(v, 0);
    if (v < 0) return {};
    int32_t ofn;
    EXPECT_GE(kesp_openfile(&ofn, v, "data", 1), 0);
    const size_t bound = x.flushed.size() + x.touched.size() + 1000;
    auto found = walks(ofn, bound);
    std::set<Key> seen;
    for (const RID& r : found) seen.insert(key(r));
    size_t lost = 0, wrong = 0;
    for (const auto& [k, d] : x.flushed) {
      if (x.touched.count(k)) continue;
      if (!seen.count(k)) {
        ++lost;
        continue;
      }
      int32_t rc;
      RID r = {k.first, k.second};
      if (read_rec(ofn, r, &rc) != d || rc < 0) ++wrong;
    }
    EXPECT_EQ(lost, 0u) << "round " << round << ": flushed records missing of " << x.flushed.size();
    EXPECT_EQ(wrong, 0u) << "round " << round << ": flushed records with other content";
    // What is there now: records that read back; records changed while
    // the process ended that cannot be read are deleted.
    Model now;
    for (const RID& r : found) {
      int32_t rc;
      auto d = read_rec(ofn, r, &rc);
      if (rc >= 0) now[key(r)] = d;
      else EXPECT_TRUE(x.touched.count(key(r))) << "unreadable untouched record " << r.page << "," << r.slot;
    }
    bool deleted = false;
    for (const RID& r : found)
      if (!now.count(key(r))) {
        kesp_rec_delete(ofn, &r, nullptr, 0);
        deleted = true;
      }
    if (deleted) {  // what the deletes left
      now.clear();
      for (const RID& r : walks(ofn, bound)) {
        int32_t rc;
        auto d = read_rec(ofn, r, &rc);
        if (rc >= 0) now[key(r)] = d;
      }
    }
    // Records added after the repair, at the end and near others.
    for (uint32_t i = 0; i < 300; ++i) {
      auto d = pattern(1 + int32_t(i * 37 % 900), 0xA0000000u + round * 1000 + i);
      RID r, nr = found.empty() ? RID{-1, -1} : found[i % found.size()];
      EXPECT_EQ(kesp_rec_insert(ofn, i % 4 ? 0 : 1, d.data(), int32_t(d.size()), &nr, &r), 0);
      now[key(r)] = d;
    }
    EXPECT_EQ(kesp_closefile(ofn), 0);
    EXPECT_EQ(kesp_dismount(v, 1), 0);
    // A fresh read-only mount finds exactly these records both ways.
    v = kesp_mount(path.c_str(), 0, 0, 0);
    EXPECT_GE(v, 0);
    EXPECT_GE(kesp_openfile(&ofn, v, "data", 0), 0);
    auto again = walks(ofn, now.size() + 10);
    EXPECT_EQ(again.size(), now.size()) << "round " << round;
    size_t differ = 0;
    for (const RID& r : again) {
      int32_t rc;
      auto it = now.find(key(r));
      if (it == now.end() || read_rec(ofn, r, &rc) != it->second) ++differ;
    }
    EXPECT_EQ(differ, 0u) << "round " << round;
    EXPECT_EQ(kesp_closefile(ofn), 0);
    EXPECT_EQ(kesp_dismount(v, 0), 0);
    EXPECT_EQ(kesp_volck(path.c_str()), 0);
    EXPECT_EQ(run_reader(path, "--clean"), 0) << "round " << round;
    return now;
  }

  // Mounts the volume to repair it (flag 5), lets `add` put records into
  // the open file and the model, and checks that both walks find every
  // record of the model with its bytes and that the volume is then clean
  // for kesp_volck and for the independent reader.
  void expect_repaired(const std::string& path, Model& want, const std::function<void(int32_t)>& add = nullptr) {
    int32_t v = kesp_mount(path.c_str(), 5, 0, 0);
    ASSERT_GE(v, 0);
    int32_t ofn;
    ASSERT_GE(kesp_openfile(&ofn, v, "data", 1), 0);
    if (add) add(ofn);
    auto found = walks(ofn, want.size() + 10);
    EXPECT_EQ(found.size(), want.size());
    for (const RID& r : found) {
      int32_t rc;
      auto it = want.find(key(r));
      if (it == want.end()) ADD_FAILURE() << "a record the model does not hold: " << r.page << "," << r.slot;
      else EXPECT_EQ(read_rec(ofn, r, &rc), it->second);
    }
    ASSERT_EQ(kesp_closefile(ofn), 0);
    ASSERT_EQ(kesp_dismount(v, 1), 0);
    EXPECT_EQ(kesp_volck(path.c_str()), 0);
    EXPECT_EQ(run_reader(path, "--clean"), 0);
  }
};

// Kills a writer at random points, again and again on one volume.
TEST_F(KespCrash, RandomKillsLoseNothingFlushed) {
  const std::string path = vol();
  ASSERT_EQ(kesp_format(path.c_str(), "crash"), 0);
  Model model;
  std::mt19937 rng(20261226);
  // At most 12 rounds; no new round starts after 40 s (a slow machine runs
  // fewer, but at least 3).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  uint32_t round = 0;
  for (; round < 12 && !HasFailure(); ++round) {
    if (round >= 3 && std::chrono::steady_clock::now() > deadline) break;
    const std::string log = dir_ + "/log" + std::to_string(round);
    int tick[2];
    ASSERT_EQ(pipe(tick), 0);
    // Small buffer counts make the pool write pages in its own order.
    const int32_t maxlen = round % 3 == 2 ? 8000 : 1500;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(tick[0]);
      writer(path, log, tick[1], round + 1, maxlen, 40);
    }
    close(tick[1]);
    // Let it run for a random number of operations, then kill it.
    const uint32_t ops = 20 + rng() % 1500;
    uint32_t got = 0;
    char b[256];
    while (got < ops) {
      struct pollfd pfd = {tick[0], POLLIN, 0};
      ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the writer stopped after " << got << " operations";
      ssize_t n = read(tick[0], b, std::min<size_t>(sizeof b, ops - got));
      if (n <= 0) break;
      got += uint32_t(n);
    }
    kill(pid, SIGKILL);
    int st = wait_child(pid, 10, "writer");
    close(tick[0]);
    ASSERT_TRUE(WIFSIGNALED(st)) << "writer ended with " << exit_code(st) << " after " << got << " operations";
    model = verify(path, log, model, round);
  }
  EXPECT_GE(round, 3u);
}

// Chains damaged by hand in a file that was closed cleanly: the walks end
// with the damage error instead of running for ever, kesp_volck reports
// the file, and a mount with flag 4 repairs the chain so that both walks
// find every record again.
TEST_F(KespCrash, HandDamagedChains) {
  const std::string path = vol();
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "data", 1, 0, nullptr), 0);
  Model want;
  for (uint32_t i = 0; i < 160; ++i) {  // 20 records on each of pages 0 to 7
    auto d = pattern(400, i);
    RID r;
    ASSERT_EQ(kesp_rec_insert(ofn, 0, d.data(), 400, nullptr, &r), 0);
    want[key(r)] = d;
  }
  ASSERT_EQ(ofile_get(ofn)->entry->last, 7);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  const std::vector<std::string> files = {"VolHdr", "data", "data.0"};
  std::vector<std::vector<unsigned char>> good;
  for (const auto& f : files) good.push_back(read_file(path + "/" + f));
  auto put = [&](const std::string& f, const std::vector<unsigned char>& b) {
    std::ofstream(path + "/" + f, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  };
  struct Case {
    const char* what;
    int32_t page, field, value;
  } cases[] = {
      {"next link to itself", 3, kOffNext, 3},
      {"next link to an earlier page", 4, kOffNext, 1},
      {"next link to page 0", 5, kOffNext, 0},
      {"next link of the last page to an earlier page", 7, kOffNext, 2},
      {"next link to a page outside the file", 3, kOffNext, 999},
      {"next link skipping a page", 2, kOffNext, 4},
      {"previous link to a later page", 4, kOffPrev, 6},
      {"previous link of the first page", 0, kOffPrev, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t i = 0; i < files.size(); ++i) put(files[i], good[i]);
    auto seg = good[2];
    le32(seg, size_t(c.page) * 8192 + size_t(c.field), c.value);
    put("data.0", seg);
    EXPECT_EQ(kesp_volck(path.c_str()), -525);
    // Without repair: each walk ends, at the damage or at the chain's end.
    v = kesp_mount(path.c_str(), 1, 0, 0);
    ASSERT_GE(v, 0);
    ASSERT_GE(kesp_openfile(&ofn, v, "data", 0), 0);
    RID at;
    size_t n = 0;
    int32_t fwd = kesp_rec_first(ofn, &at);
    for (; fwd == 0 && n <= want.size(); fwd = kesp_rec_next(ofn, &at, &at)) ++n;
    size_t m = 0;
    int32_t bwd = kesp_rec_last(ofn, &at);
    for (; bwd == 0 && m <= want.size(); bwd = kesp_rec_prev(ofn, &at, &at)) ++m;
    EXPECT_TRUE(fwd == -610 || bwd == -610) << fwd << " after " << n << ", " << bwd << " after " << m;
    EXPECT_NE(fwd, 0);
    EXPECT_NE(bwd, 0);
    ASSERT_EQ(kesp_closefile(ofn), 0);
    ASSERT_EQ(kesp_dismount(v, 0), 0);
    // Repaired: every record, both ways, and a clean volume.
    expect_repaired(path, want);
  }
}

// The header names a last page that the chain does not reach (what a
// process ending after the header write but before the link write left):
// the mount joins that page on, and records added afterwards are found.
TEST_F(KespCrash, HeaderAheadOfTheChainIsJoined) {
  const std::string path = vol();
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "data", 1, 0, nullptr), 0);
  Model want;
  for (uint32_t i = 0; i < 60; ++i) {  // pages 0 to 2
    auto d = pattern(400, i);
    RID r;
    ASSERT_EQ(kesp_rec_insert(ofn, 0, d.data(), 400, nullptr, &r), 0);
    want[key(r)] = d;
  }
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  // Page 1's next link back to -1: page 2 hangs off the header alone.
  auto seg = read_file(path + "/data.0");
  le32(seg, 8192 + kOffNext, -1);
  std::ofstream(path + "/data.0", std::ios::binary).write(reinterpret_cast<const char*>(seg.data()), std::streamsize(seg.size()));
  EXPECT_EQ(kesp_volck(path.c_str()), -525);
  // A read-only mount cannot mend the link: the forward walk reports the
  // chain that ends before the entry's last page instead of ending early.
  v = kesp_mount(path.c_str(), 4, 0, 0);
  ASSERT_GE(v, 0);
  ASSERT_GE(kesp_openfile(&ofn, v, "data", 0), 0);
  RID at;
  int32_t rc = kesp_rec_first(ofn, &at);
  for (size_t n = 0; rc == 0 && n <= want.size(); ++n) rc = kesp_rec_next(ofn, &at, &at);
  EXPECT_EQ(rc, -610);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 0), 0);
  expect_repaired(path, want, [&](int32_t file) {
    for (uint32_t i = 0; i < 100; ++i) {
      auto d = pattern(300, 1000 + i);
      RID r;
      ASSERT_EQ(kesp_rec_insert(file, 0, d.data(), 300, nullptr, &r), 0);
      want[key(r)] = d;
    }
  });
}

// The header names as last page an all-zero page that the chain never
// reached (the state the store used to leave after a process ended with
// the new page's link only in memory): records are not placed on it, and
// the repair gives it back and ends the chain where the links end.
TEST_F(KespCrash, ZeroLastPageIsNeverAdopted) {
  const std::string path = vol();
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "data", 1, 0, nullptr), 0);
  Model want;
  for (uint32_t i = 0; i < 60; ++i) {  // pages 0 to 2
    auto d = pattern(400, i);
    RID r;
    ASSERT_EQ(kesp_rec_insert(ofn, 0, d.data(), 400, nullptr, &r), 0);
    want[key(r)] = d;
  }
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  auto hdr = read_file(path + "/VolHdr"), bm = read_file(path + "/data"), seg = read_file(path + "/data.0");
  le32(hdr, 68 + 124, 3);  // entry 0: last page 3, 4 pages
  le32(hdr, 68 + 132, 4);
  bm[0] |= 8;
  seg.resize(seg.size() + 8192, 0);
  for (auto [name, img] : {std::pair{"/VolHdr", &hdr}, {"/data", &bm}, {"/data.0", &seg}})
    std::ofstream(path + name, std::ios::binary).write(reinterpret_cast<const char*>(img->data()), std::streamsize(img->size()));
  v = kesp_mount(path.c_str(), 1, 0, 0);
  ASSERT_GE(v, 0);
  ASSERT_GE(kesp_openfile(&ofn, v, "data", 1), 0);
  RID r, at;
  EXPECT_EQ(kesp_rec_insert(ofn, 0, "abc", 3, nullptr, &r), -610);
  EXPECT_EQ(kesp_rec_last(ofn, &at), -610);
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 0), 0);
  expect_repaired(path, want, [&](int32_t file) {
    for (uint32_t i = 0; i < 100; ++i) {
      auto d = pattern(300, 1000 + i);
      ASSERT_EQ(kesp_rec_insert(file, i % 3 ? 0 : 1, d.data(), 300, &r, &r), 0);
      want[key(r)] = d;
    }
  });
}

// A flush promises that what it wrote is on the disk: a file that cannot
// be synchronised (a segment linked to /dev/null) makes the flush, the
// file flush and the close fail instead of reporting success.
TEST_F(KespCrash, FlushesSyncTheDisk) {
  int32_t v = mounted();
  int32_t ofn;
  ASSERT_GE(kesp_createfile(&ofn, v, "f", 1, 0, nullptr), 0);
  std::ofstream(vol() + "/f.0.lnk") << "/dev/null\n";
  RID r;
  ASSERT_EQ(kesp_rec_insert(ofn, 0, "record", 6, nullptr, &r), 0);
  EXPECT_EQ(kesp_flushvol(v), -EINVAL);
  EXPECT_EQ(kesp_file_flush(ofn), -EINVAL);
  EXPECT_EQ(kesp_closefile(ofn), -EINVAL);
  EXPECT_EQ(kesp_dismount(v, 0), 0);
}

// A writer that ends where the disk filled up (no room left on a 1 MB
// tmpfs of a private mount namespace) or where a file size limit stopped
// it; afterwards room is made, the volume repaired and records added.
struct EndCase {
  const char* what;
  bool tmpfs;
  rlim_t fsize;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.what; }

class KespCrashEnd : public KespCrash, public ::testing::WithParamInterface<EndCase> {};

TEST_P(KespCrashEnd, RecordsFlushedBeforeTheEndSurvive) {
  const EndCase c = GetParam();
  const std::string path = vol(), log = dir_ + "/log", copy = dir_ + "/copy";
  const std::string mnt = dir_ + "/small";
  fs::create_directories(mnt);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    std::string where = path;
    if (c.tmpfs) {
      if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
      if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
      where = mnt + "/v";
      // Room that is given back once the writer has ended.
      std::vector<char> filler(256 * 1024, 'f');
      std::ofstream(mnt + "/filler").write(filler.data(), std::streamsize(filler.size()));
    }
    if (kesp_format(where.c_str(), "end")) _exit(80);
    fflush(nullptr);
    pid_t w = fork();
    if (w == 0) {
      if (c.fsize) {
        struct rlimit rl = {c.fsize, c.fsize};
        if (setrlimit(RLIMIT_FSIZE, &rl)) _exit(81);
      }
      writer(where, log, -1, 7, 1200, 150);
    }
    int st = wait_child(w, 50, "writer");
    // Ended by the full disk (exit 3) or by SIGXFSZ.
    bool ended = (WIFEXITED(st) && WEXITSTATUS(st) == 3) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGXFSZ);
    if (!ended) _exit(82);
    if (c.tmpfs) {
      unlink((mnt + "/filler").c_str());
      std::error_code ec;
      fs::copy(where, copy, fs::copy_options::recursive, ec);
      if (ec) _exit(83);
    }
    _exit(0);
  }
  int st = wait_child(pid, 60, c.what);
  if (exit_code(st) == 77) GTEST_SKIP() << "no private mount namespace with a tmpfs here (needs CAP_SYS_ADMIN or user namespaces)";
  ASSERT_EQ(exit_code(st), 0) << "the writer was not stopped by " << c.what;
  verify(c.tmpfs ? copy : path, log, {}, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, KespCrashEnd,
                         ::testing::Values(EndCase{"a full disk", true, 0},
                                           EndCase{"a file size limit", false, 400 * 1024}),
                         [](const auto& i) { return std::string(i.param.tmpfs ? "DiskFull" : "FileSizeLimit"); });

// A process that ends with an indexed file open, after its pool wrote some
// index pages and kept others: the next writable mount builds every index
// that was open again from the records, so scans in index order find
// exactly the records (also those added since the last flush that the
// repaired chain kept), and the reader's checks pass.
TEST_F(KespCrash, IndexesOpenAtTheEndAreBuiltAgainAtMount) {
  ASSERT_EQ(kesp_format(vol().c_str(), "t"), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    kesp_final();
    if (kesp_init(64)) _exit(2);  // a small pool writes pages in its own order
    int32_t v = kesp_mount(vol().c_str(), 1, 0, 0);
    kesp_key keys[2] = {{0, 4, 1}, {4, 8, 7}};
    int32_t ofn;
    if (v < 0 || kesp_createfile(&ofn, v, "media", 1, 2, keys) < 0) _exit(4);
    int32_t s = kesp_openscan(ofn, 0, nullptr, 2);
    std::mt19937 rng(11);
    for (int32_t i = 0; i < 30000; ++i) {
      char rec[16];
      int32_t k = int32_t(rng() % 5000) - 2500;
      k += k >= 0;  // no all-zero key, which no index holds
      memcpy(rec, &k, 4);
      snprintf(rec + 4, 12, "%08u", unsigned(rng() % 100000));
      if (kesp_addrec(s, 0, rec, 16)) _exit(5);
      if (i == 10000 && kesp_flushvol(v)) _exit(6);
    }
    _exit(0);  // ends with everything open, nothing written since the flush
  }
  ASSERT_EQ(exit_code(wait_child(pid, 60, "indexed writer")), 0);
  int32_t v = kesp_mount(vol().c_str(), 1, 0, 0);
  ASSERT_GE(v, 0);
  int32_t ofn;
  ASSERT_GE(kesp_openfile(&ofn, v, "media", 0), 0);
  kesp_fstat st;
  ASSERT_EQ(kesp_stat(v, "media", &st), 0);
  EXPECT_GE(st.records, 10001);
  // Every record once in each index order.
  for (int32_t off : {0, 4}) {
    kesp_pred p = {};
    p.op = 5;
    p.offset = int16_t(off);
    p.length = off == 0 ? 4 : 8;
    p.type = off == 0 ? 1 : 7;
    if (off == 0) {
      int32_t lo = INT32_MIN;
      memcpy(p.value, &lo, 4);
    } else {
      memset(p.value, 1, 8);
    }
    int32_t s = kesp_openscan(ofn, 1, &p, 3);
    ASSERT_GE(s, 0);
    int32_t n = 0;
    for (int32_t rc = kesp_firstrec(s); rc == 0; rc = kesp_nextrec(s)) ++n;
    EXPECT_EQ(n, st.records) << "index at offset " << off;
    kesp_closescan(s);
  }
  ASSERT_EQ(kesp_closefile(ofn), 0);
  ASSERT_EQ(kesp_dismount(v, 1), 0);
  EXPECT_EQ(run_reader(vol(), "--clean --indexes > /dev/null"), 0);
}

}  // namespace
