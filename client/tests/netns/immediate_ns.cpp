// Immediate saves against the stand-in cbxmmd's shared-memory region, in a
// private network namespace with its own port mapper: the stored stream
// equals the socket road's, file-mark notes and gaps stay out of it,
// broken set-up answers are refused, and full or inactive regions are
// waited on or given up.
#include <callnet/clnt.h>
#include <callnet/xdrfr.h>
#include <cbx/asdf.h>
#include <cbx/cbxstate.h>
#include <cbx/immediate.h>
#include <cbx/mmclnt.h>
#include <cbx/savefile.h>
#include <cbx/ssbook.h>
#include <fcntl.h>
#include <hostbase/killevent.h>
#include <ntshim/testroot.h>
#include <arpa/inet.h>
#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cbx_test_util.h"
#include "immediate.h"
#include "pending.h"
#include "netns/standin_peer.h"

using cbxtest::Bytes;

namespace {

std::vector<uint32_t> delays;
uint32_t fake_delay(uint32_t ms) {
  delays.push_back(ms);
  return 0;
}

// The socket road's write function: each filled buffer as one chunk.
char* socket_writer(XDR* x, char* buf, int32_t* len, char* block, int32_t blocklen) {
  static char out[10240];
  cbx_sc* sc = cbx_getsc();
  ssid_t id = static_cast<ssid_t>(reinterpret_cast<uintptr_t>(x->x_public));
  if (buf && (*len || blocklen)) {
    mm_chunkbuf b{id, buf, static_cast<uint32_t>(*len), block, static_cast<uint32_t>(blocklen)};
    if (mm_chunk2(sc->mm, &b)) return nullptr;
  }
  *len = sizeof out;
  return out;
}

class Immediate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    dir = root.dir() + "/mmd";
    store = root.dir() + "/store";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(store);
    hb_set_delay_func(fake_delay);
    delays.clear();
  }
  void TearDown() override {
    cbx_sc* sc = cbx_getsc();
    cbx::immediate_discard(sc);
    if (sc->xdrs.x_ops) XDR_DESTROY(&sc->xdrs);
    mm_exit(&sc->mm);
    cbx_sc_init(sc);
    if (mmd) shm_unlink(("/cbxsm" + std::to_string(mmd->pid)).c_str());
    mmd.reset();
    hb_set_delay_func(nullptr);
  }
  // The daemon, and the thread's save context on a new save set there.
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--dir", dir, "--register", "--store", store};
    args.insert(args.end(), extra.begin(), extra.end());
    mmd = std::make_unique<cbxtest::Peer>(CBX_MMD, args);
    ASSERT_EQ(mmd->line().rfind("port=", 0), 0u) << "stand-in cbxmmd did not start";
    cbx_sc* sc = cbx_getsc();
    mm_version(&sc->mm, 5);
    ASSERT_EQ(mm_null_old(sc->mm), nullptr);
    new_set();
  }
  void new_set() {
    cbx_sc* sc = cbx_getsc();
    ss_t ss{};
    ssid_t id = static_cast<ssid_t>(-1);
    ASSERT_EQ(mm_sstart(sc->mm, &ss, 1700000000, &id), nullptr);
    sc->ssid = id;
    sc->nbytes = 0;
    sc->nfiles = 0;
  }
  void immediate_stream() {
    cbx_sc* sc = cbx_getsc();
    ASSERT_EQ(xdrfr_create(&sc->xdrs, nullptr, cbx::immediate_writer, 0), 1);
    sc->xdrs.x_public = reinterpret_cast<char*>(static_cast<uintptr_t>(sc->ssid));
    xdrfr_count(&sc->xdrs, &sc->nbytes);
  }
  void socket_stream() {
    cbx_sc* sc = cbx_getsc();
    ASSERT_EQ(xdrfrw2_create(&sc->xdrs, nullptr, socket_writer), 1);
    sc->xdrs.x_public = reinterpret_cast<char*>(static_cast<uintptr_t>(sc->ssid));
    xdrfr_count(&sc->xdrs, &sc->nbytes);
  }
  Bytes file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  Bytes stored(uint32_t ssid) { return file(store + "/" + std::to_string(ssid) + ".ss"); }
  std::vector<std::string> events() { return cbxtest::log_lines(dir + "/events.log"); }
  size_t count(const std::string& prefix) { return cbxtest::lines_starting(events(), prefix); }
  // The daemon's region as this process sees it.
  int32_t* region(size_t bytes) {
    int fd = shm_open(("/cbxsm" + std::to_string(mmd->pid)).c_str(), O_RDWR, 0);
    if (fd < 0) return nullptr;
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return m == MAP_FAILED ? nullptr : static_cast<int32_t*>(m);
  }

  ntshim::TempRoot root;
  std::string dir, store;
  std::unique_ptr<cbxtest::Peer> mmd;
};

// Three files: sections written through the stream, and (immediate) built
// in place in the region; a file mark after the second file. `marks`
// calls the immediate mark.
const void* mem_ops = nullptr;

bool write_files(XDR* x, bool in_place, bool marks) {
  const size_t sizes[] = {20000, 3, 150000};
  for (int i = 0; i < 3; ++i) {
    std::string name = "/data/file" + std::to_string(i);
    sfhead h{};
    h.sf_magic = SF_MAGIC_CLEAR;
    h.sf_rec.sr_offset = static_cast<uint32_t>(i * 1000);
    h.sf_rec.sr_savetime = 1700000000;
    h.sf_rec.sr_appid = 1;
    h.sf_rec.sr_name = name.data();
    h.sf_rec.sr_ar = &Default_ar;
    h.sf_rec.sr_catype = CATYPE_DOS;
    if (!xdr_sfhead(x, &h)) return false;
    Bytes data = cbxtest::pattern(sizes[i], i);
    for (size_t off = 0; off < data.size(); off += 8192) {
      size_t n = std::min<size_t>(8192, data.size() - off);
      char* at = nullptr;
      uint32_t room = static_cast<uint32_t>(n);
      if (in_place && off % 16384 == 0) {
        if (!get_immediate_buf(&at, &room, 56, 4096) || room < n) return false;
        if (reinterpret_cast<uintptr_t>(at) % 4096 != 0 || !is_immediate_buf(at)) return false;
        auto* hd = reinterpret_cast<asdf_hdr*>(at - 8);
        hd->type = 0x34;
        hd->length = static_cast<uint32_t>(n);
        memcpy(at, data.data() + off, n);
        memset(at + n, 0, (4 - n % 4) % 4);
        if (!asdf_write_section(x, 0, hd, ASDF_IMMEDIATE)) return false;
      } else {
        std::vector<char> sec(8 + n + 4);
        asdf_hdr hd{0x34, static_cast<uint32_t>(n)};
        memcpy(sec.data(), &hd, 8);
        memcpy(sec.data() + 8, data.data() + off, n);
        if (!asdf_write_section(x, 0, reinterpret_cast<asdf_hdr*>(sec.data()), nullptr)) return false;
      }
    }
    checksum sum = 0x1000u + static_cast<uint32_t>(i);
    if (!savefile_fini(x, 1, &sum)) return false;
    cbx_getsc()->nfiles++;
    if (marks && i == 1 && !cbx::immediate_mark()) return false;
  }
  u_int end = 0;
  return xdr_u_int(x, &end) && (static_cast<const void*>(x->x_ops) == mem_ops || xdr_flush(x));
}

TEST_F(Immediate, StoresTheSameBytesAsTheSocketRoad) {
  start({"--shm-recs", "4", "--shm-recsize", "32768"});
  cbx_sc* sc = cbx_getsc();
  // The stream as written, from a memory stream.
  std::vector<char> mem(1 << 20);
  XDR mx;
  xdrmem_create(&mx, mem.data(), static_cast<u_int>(mem.size()), XDR_ENCODE);
  mem_ops = mx.x_ops;
  ASSERT_TRUE(write_files(&mx, false, false));
  Bytes want(mem.begin(), mem.begin() + xdr_getpos(&mx));
  sc->nfiles = 0;

  // The socket road.
  uint32_t socket_set = sc->ssid;
  socket_stream();
  ASSERT_TRUE(write_files(&sc->xdrs, false, false));
  ASSERT_EQ(mm_send(sc->mm, socket_set, 0, 3), nullptr);
  XDR_DESTROY(&sc->xdrs);
  EXPECT_EQ(file(dir + "/stream.bin"), want);

  // The immediate road: sections in place, a mark note after file 1.
  new_set();
  const uint32_t imm_set = sc->ssid;
  const uint32_t interval = cbx_mark_interval();
  ASSERT_EQ(cbx::immediate_setup(imm_set), 1);
  EXPECT_EQ(is_immediate_save(), 1);
  EXPECT_EQ(Cbx_ichunk_headersz, 16u);
  EXPECT_GE(cbx_mark_interval(), std::min<uint32_t>(interval, 32768));
  immediate_stream();
  ASSERT_TRUE(write_files(&sc->xdrs, true, true));
  EXPECT_EQ(sc->failed, 0);
  EXPECT_EQ(sc->nbytes, want.size());  // gaps and holes are not saved bytes
  ASSERT_EQ(mm_send(sc->mm, imm_set, 0, 3), nullptr);
  EXPECT_EQ(stored(imm_set), want);
  EXPECT_EQ(count("ichunk note recidx 1 off 32 len 16 files 0"), 1u);  // the set's first note
  EXPECT_EQ(count("ichunk bad piece"), 0u);
  size_t notes = 0;
  for (auto& l : events())
    if (l.find("ichunk note") != std::string::npos && l.find("files 2") != std::string::npos) ++notes;
  EXPECT_EQ(notes, 1u);
  // Every record was given back by the daemon or by the client.
  int32_t* w = region(4096);
  ASSERT_NE(w, nullptr);
  cbx::immediate_discard(sc);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(w[42 + r], 0) << r;
  munmap(w, 4096);
  cbx_set_mark_interval(interval);
}

// Sections placed one alignment apart each add a piece: the request that
// finds 126 pieces in the table sends it first.
TEST_F(Immediate, AFullTableIsSentBeforeTheNextBuffer) {
  start({"--shm-recs", "2", "--shm-recsize", "1048576"});
  cbx_sc* sc = cbx_getsc();
  ASSERT_EQ(cbx::immediate_setup(sc->ssid), 1);
  immediate_stream();
  Bytes want;
  for (int i = 0; i < 200; ++i) {
    char* at = nullptr;
    uint32_t room = 16;
    ASSERT_EQ(get_immediate_buf(&at, &room, 56, 4096), 1) << i;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(at) % 4096, 0u);
    ASSERT_GE(room, 4096u);
    EXPECT_EQ(room % 4096, 0u);
    auto* hd = reinterpret_cast<asdf_hdr*>(at - 8);
    hd->type = 0x34;
    hd->length = 16;
    Bytes data = cbxtest::pattern(16, i);
    memcpy(at, data.data(), 16);
    const uint32_t be[2] = {htonl(0x34), htonl(16)};
    want.insert(want.end(), reinterpret_cast<const uint8_t*>(be), reinterpret_cast<const uint8_t*>(be) + 8);
    want.insert(want.end(), data.begin(), data.end());
    ASSERT_EQ(asdf_write_section(&sc->xdrs, 0, hd, ASDF_IMMEDIATE), 1) << i;
  }
  ASSERT_TRUE(xdr_flush(&sc->xdrs));
  ASSERT_EQ(mm_send(sc->mm, sc->ssid, 0, 0), nullptr);
  EXPECT_EQ(count("oneway 17 count 126"), 1u);
  EXPECT_EQ(stored(sc->ssid), want);
  EXPECT_EQ(sc->nbytes, want.size());
}

TEST_F(Immediate, BrokenSetUpAnswersAreRefused) {
  for (const char* kind : {"ctl", "recs", "big", "name", "overlap"}) {
    SCOPED_TRACE(kind);
    start({"--shm-bad", kind});
    EXPECT_EQ(cbx::immediate_setup(cbx_getsc()->ssid), 0);
    EXPECT_EQ(is_immediate_save(), 0);
    TearDown();
    SetUp();
  }
}

TEST_F(Immediate, SharedMemoryNames) {
  shmem_t* s = nullptr;
  for (const char* bad : {"cbxsm", "cbxsm12a", "../cbxsm1", "other", "nt:cbxsm1/x", "nt:"}) {
    errinfo* e = shmem_map(bad, 4096, 0, &s);
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(s, nullptr);
  }
  errinfo* e = shmem_map("unix:cbxsm1", 4096, 0, &s);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "not compiled to support shmem type `unix' for `unix:cbxsm1'\n");
  // A region made here: owner-only, new, its lock word reset; a second
  // one of the same key is refused.
  const uint32_t key = static_cast<uint32_t>(getpid()) + 7000000u;
  ASSERT_EQ(shmem_create(key, 8192, 100, 1, &s), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s->name), "nt:cbxsm" + std::to_string(key));
  EXPECT_EQ(reinterpret_cast<char*>(s->lock) - s->base, 112);
  struct stat st {};
  ASSERT_EQ(fstat(s->handle, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  shmem_t* again = nullptr;
  EXPECT_NE(shmem_create(key, 8192, 100, 1, &again), nullptr);
  EXPECT_EQ(again, nullptr);
  // Mapped by its name, the lock is shared.
  shmem_t* m = nullptr;
  ASSERT_EQ(shmem_map(s->name, 8192, 100, &m), nullptr);
  EXPECT_EQ(m->ops->trylock(m), 1);
  EXPECT_EQ(s->ops->trylock(s), 0);
  m->ops->unlock(m);
  EXPECT_EQ(s->ops->trylock(s), 1);
  // Larger than the region: refused before mapping.
  shmem_t* big = nullptr;
  EXPECT_NE(shmem_map(s->name, 16384, 0, &big), nullptr);
  m->ops->destroy(&m);
  s->ops->destroy(&s);
  EXPECT_EQ(s, nullptr);
  // The unnamed kind: aligned private memory.
  ASSERT_EQ(shmem_create(0, 1000, 0, 0, &s), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s->base) % 8192, 0u);
  EXPECT_STREQ(s->name, "");
  s->ops->destroy(&s);
}

TEST_F(Immediate, BogusLastIndexStartsTheSearchAfterRecordZero) {
  start({"--shm-recs", "64", "--shm-recsize", "4096", "--shm-lastidx", "70"});
  cbx_sc* sc = cbx_getsc();
  ASSERT_EQ(cbx::immediate_setup(sc->ssid), 1);
  immediate_stream();
  ASSERT_GE(xdrfr_flush(&sc->xdrs), 0);  // the first record
  int32_t* w = region(4096);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[40], 1);
  EXPECT_EQ(w[42 + 1], static_cast<int32_t>(sc->ssid));
  EXPECT_EQ(w[41], 0);  // lock holder cleared
  munmap(w, 4096);
}

TEST_F(Immediate, AFullRegionIsWaitedOnThenNullCallsUntilARecordIsFree) {
  start({"--shm-recs", "1", "--shm-recsize", "4096", "--shm-hold"});
  cbx_sc* sc = cbx_getsc();
  ASSERT_EQ(cbx::immediate_setup(sc->ssid), 1);
  immediate_stream();
  ASSERT_GE(xdrfr_flush(&sc->xdrs), 0);  // claims the only record
  uint32_t word = 7;
  ASSERT_TRUE(xdr_u_int(&sc->xdrs, &word));
  // The daemon holds on to it: the next claim waits until a helper frees
  // it after the first null call.
  int32_t* w = region(4096);
  ASSERT_NE(w, nullptr);
  std::atomic<bool> done{false};
  size_t pings = count("ping");
  std::thread helper([&] {
    for (int i = 0; i < 1000 && !done; ++i) {
      if (count("ping") > pings && count("oneway 17") >= 1) {
        __atomic_store_n(&w[42], 0, __ATOMIC_RELEASE);
        return;
      }
      usleep(10000);
    }
  });
  int32_t room = xdrfr_flush(&sc->xdrs);
  done = true;
  helper.join();
  ASSERT_GT(room, 0);
  EXPECT_EQ(sc->failed, 0);
  ASSERT_GE(delays.size(), 173u);
  for (size_t k = 0; k < 173; ++k) ASSERT_EQ(delays[k], k + 1) << k;
  EXPECT_EQ(delays.size(), 173u);  // then null calls, no more sleeps
  munmap(w, 4096);
}

// In a child process (its own save context): a media-daemon handle and a
// new save set on the running stand-in; false when either fails.
bool child_session(cbx_sc* sc) {
  mm_version(&sc->mm, 5);
  ss_t ss{};
  ssid_t id = static_cast<ssid_t>(-1);
  if (mm_null_old(sc->mm) != nullptr || mm_sstart(sc->mm, &ss, 1700000000, &id) != nullptr) return false;
  sc->ssid = id;
  sc->nbytes = 0;
  return true;
}

// Kills the stand-in from a child; it is dead (its sockets closed) once the
// parent sees it as a zombie.
void kill_daemon(pid_t daemon) {
  kill(daemon, SIGKILL);
  for (int i = 0; i < 2000; ++i) {
    std::ifstream st("/proc/" + std::to_string(daemon) + "/stat");
    std::string pid, comm, state;
    st >> pid >> comm >> state;
    if (!st || state == "Z") return;
    usleep(1000);
  }
}

// A region whose only record another client holds is waited on; when the
// daemon is gone (its null calls fail) or the process is told to stop, the
// wait ends and the session fails, within a bounded time. The save runs in
// a child (its own save context): a wait that never ends fails the
// deadline instead of hanging the test.
TEST_F(Immediate, AWaitEndsWhenTheDaemonDiesOrTheProcessStops) {
  for (const char* how : {"daemon killed", "kill flag"}) {
    SCOPED_TRACE(how);
    start({"--shm-recs", "1", "--shm-recsize", "4096"});
    const bool kill_it = std::string(how) == "daemon killed";
    const pid_t daemon = mmd->pid;
    int rc = cbxtest::in_child(
        [&] {
          cbx_sc* sc = cbx_getsc();
          if (!child_session(sc)) return false;
          if (cbx::immediate_setup(sc->ssid) != 1) return false;
          int32_t* w = region(4096);
          if (w == nullptr) return false;
          __atomic_store_n(&w[42], 999, __ATOMIC_RELEASE);  // owned by another client
          if (kill_it) {
            kill_daemon(daemon);
          } else {
            Quit = 1;
          }
          immediate_stream();
          const bool failed = xdrfr_flush(&sc->xdrs) < 0 && sc->failed == 1;
          // The lock is not left held.
          return failed && __atomic_load_n(&w[41], __ATOMIC_ACQUIRE) == 0;
        },
        20);
    EXPECT_EQ(rc, 0);
    TearDown();
    SetUp();
  }
}

// On the socket road a dead daemon fails the stream's writes and the end
// of the save set: nothing waits for it.
TEST_F(Immediate, TheSocketRoadFailsWhenTheDaemonDies) {
  start();
  const pid_t daemon = mmd->pid;
  int rc = cbxtest::in_child(
      [&] {
        cbx_sc* sc = cbx_getsc();
        if (!child_session(sc)) return false;
        socket_stream();
        kill_daemon(daemon);
        bool wrote = true;
        for (int i = 0; i < 20 && wrote; ++i) wrote = write_files(&sc->xdrs, false, false);
        return !wrote && mm_send(sc->mm, sc->ssid, 0, 3) != nullptr;
      },
      20);
  EXPECT_EQ(rc, 0);
}

// The waiting form of a media-daemon call waits for a daemon that is not
// there until the kill flag is set (in a child: the wait must end).
TEST_F(Immediate, WaitingForAMissingDaemonEndsAtTheKillFlag) {
  int rc = cbxtest::in_child(
      [&] {
        cbx_sc* sc = cbx_getsc();
        mm_version(&sc->mm, 5);
        Quit = 1;
        ss_t ss{};
        ssid_t id = static_cast<ssid_t>(-1);
        return mm_sstart(sc->mm, &ss, 1700000000, &id) != nullptr;
      },
      20);
  EXPECT_EQ(rc, 0);
}

TEST_F(Immediate, AnInactiveRegionFailsTheSession) {
  start({"--shm-inactive"});
  cbx_sc* sc = cbx_getsc();
  ASSERT_EQ(cbx::immediate_setup(sc->ssid), 1);
  immediate_stream();
  EXPECT_LT(xdrfr_flush(&sc->xdrs), 0);
  EXPECT_EQ(sc->failed, 1);
  EXPECT_EQ(count("ichunk_setup"), 2u);  // asked again once
}

// The marker "noimmediate" in the installation's debug directory turns
// immediate saves off for the process (read once: a copy of this program
// runs under an installation directory of its own).
TEST_F(Immediate, TheNoImmediateMarkerTurnsThemOff) {
  if (getenv("CBX_IMM_CHILD")) {
    start();
    EXPECT_EQ(cbx::immediate_setup(cbx_getsc()->ssid), 0);
    EXPECT_EQ(count("ichunk_setup"), 0u);
    return;
  }
  std::string inst = root.dir() + "/cbx";
  std::filesystem::create_directories(inst + "/bin");
  std::filesystem::create_directories(inst + "/debug");
  std::ofstream(inst + "/debug/noimmediate").put('\n');
  std::string copy = inst + "/bin/immediate_child";
  std::filesystem::copy_file("/proc/self/exe", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  int rc = cbxtest::in_child([&] {
    setenv("CBX_IMM_CHILD", "1", 1);
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=Immediate.TheNoImmediateMarkerTurnsThemOff",
          static_cast<char*>(nullptr));
    return false;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(Immediate, WithoutAnImmediateSave) {
  char* at = nullptr;
  uint32_t len = 100;
  EXPECT_EQ(get_immediate_buf(&at, &len, 56, 4096), 0);
  EXPECT_EQ(set_immediate_buf(&len, 4), 0);
  EXPECT_EQ(cbx_getsc()->failed, 1);
  EXPECT_EQ(is_immediate_save(), 0);
  EXPECT_EQ(is_immediate_buf(&len), 0);
  EXPECT_EQ(cbx::immediate_mark(), 0);
}

}  // namespace
