// The media-daemon, file-index, media-database and server clients against
// a raw hostile peer that the private port mapper names for their programs:
// a peer that stalls ends the call with an error within the client's time-out
// (short here), and a reply that is no reply message is an error at once,
// not a busy answer to be asked again. Each call runs in a child with a
// deadline, so a call that never returns fails instead of hanging the test.
#include <callnet/pmap.h>
#include <callnet/rpcstate.h>
#include <cbx/fxclnt.h>
#include <cbx/fxproto.h>
#include <cbx/mmclnt.h>
#include <cbx/mmdbclnt.h>
#include <cbx/saveproto.h>
#include <cbx/session.h>
#include <gtest/gtest.h>
#include <hostbase/killevent.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "ntest/child.h"
#include "rawpeer.h"

namespace {

using rawpeer::Fault;

uint32_t no_delay(uint32_t) { return 0; }

struct Case {
  const char* what;
  Fault fault;
  int32_t code;      // the RPC status of the error
  bool asked_once;  // the peer saw the call once: not asked again
};

const Case kCases[] = {
    {"stall", Fault::Silent, RPC_TIMEDOUT, false},
    {"garbage", Fault::NotAReply, RPC_CANTDECODERES, true},
    {"truncated", Fault::TruncatedReply, RPC_CANTDECODERES, true},
};

class Stalled : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    hb_set_delay_func(no_delay);
  }
  void TearDown() override { hb_set_delay_func(nullptr); }

  // Runs `call` (which answers the error it got, or none) in a child
  // against a peer with the case's fault, registered for prog/vers; the
  // time-out setting `setting` is 300 ms. Checks the error's RPC status,
  // that it is no busy answer, the time it took, and how often the peer
  // was asked. `calls_before`: requests answered plainly first.
  void expect_bounded(const Case& c, uint32_t prog, uint32_t vers, const char* setting, int calls_before,
                      const std::function<errinfo*()>& call, int32_t busy_number = 0) {
    SCOPED_TRACE(c.what);
    rawpeer::Peer peer(c.fault, false);
    peer.answer_first = calls_before;
    cn_pmap_unset(prog, vers);
    ASSERT_NE(pmap_set_local(prog, vers, IPPROTO_TCP, peer.port()), 0);
    setenv(setting, "300", 1);
    const int failed = ntest::failed_checks_in_child(
        [&] {
          const auto start = std::chrono::steady_clock::now();
          errinfo* e = call();
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
          int bad = 0;
          auto check = [&](bool ok, const std::string& what) {
            if (!ok) {
              fprintf(stderr, "%s: %s\n", c.what, what.c_str());
              ++bad;
            }
          };
          check(e != nullptr, "the call succeeded");
          if (e == nullptr) return bad;
          const std::string got = "error " + std::to_string(e->number);
          if (busy_number != 0 && c.code == RPC_TIMEDOUT) {
            check(e->number == busy_number, got + ", not the busy number");
          } else {
            check(ERR_TYPE(e->number) == ERRT_RPC && ERR_CODE(e->number) == c.code, got);
            if (c.code != RPC_TIMEDOUT) check(ERR_SEVERITY(e->number) != 3 && e->number != -13, got + " is busy");
          }
          if (c.code == RPC_TIMEDOUT) check(ms >= 250, "returned after " + std::to_string(ms) + " ms");
          check(ms < 10000, "returned after " + std::to_string(ms) + " ms");
          return bad;
        },
        30);
    unsetenv(setting);
    cn_pmap_unset(prog, vers);
    EXPECT_EQ(failed, 0);
    if (c.asked_once) {
      EXPECT_EQ(peer.requests(), calls_before + 1) << "asked again";
    }
  }
};

// The media daemon: a save set's end on a connected handle, and a save
// set's start, whose time-out is the daemon's busy answer (-13) but whose
// undecodable reply is not.
TEST_F(Stalled, MediaDaemonCallsEnd) {
  for (const Case& c : kCases) {
    expect_bounded(c, MMPROG, 5, "CBX_MMD_TIMEOUT_MS", 1, [] {
      mm_handle* h = nullptr;
      mm_version(&h, 5);
      if (mm_null_old(h) != nullptr) return static_cast<errinfo*>(nullptr);
      errinfo* e = mm_send(h, 1, 0, 0);
      mm_exit(&h);
      return e;
    });
    expect_bounded(
        c, MMPROG, 5, "CBX_MMD_TIMEOUT_MS", 0,
        [] {
          mm_handle* h = nullptr;
          mm_version(&h, 5);
          ss_t ss{};
          ssid_t id = static_cast<ssid_t>(-1);
          errinfo* e = mm_sstart(h, &ss, 0, &id);
          mm_exit(&h);
          return e;
        },
        -13);
  }
}

// Every timed wait of the RPC library passes in 20 ms: a time-out of any
// length runs out at its first wait.
int quick_wait(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval*) {
  struct timeval t = {0, 20000};
  return select(n, r, w, e, &t);
}
// The media-daemon client's clock: one second more at each reading.
int32_t seconds = 0;
int32_t ticking_clock() { return ++seconds; }

// An authenticated connection to a daemon whose pings time out gives up
// once the pings have run for the daemon's time-out (3 s of the ticking
// clock here: three pings) with the time-out error, instead of pinging for
// ever.
TEST_F(Stalled, MediaDaemonConnectionWhosePingsTimeOutEnds) {
  rawpeer::Peer peer(Fault::Silent, false);
  cn_pmap_unset(MMPROG, 5);
  ASSERT_NE(pmap_set_local(MMPROG, 5, IPPROTO_TCP, peer.port()), 0);
  setenv("CBX_MMD_TIMEOUT_MS", "3000", 1);
  const int failed = ntest::failed_checks_in_child(
      [] {
        cn_set_wait(quick_wait);
        mm_set_clock(ticking_clock);
        vrdnsvc_parms parms{const_cast<char*>("127.0.0.1"), MMPROG, 5, const_cast<char*>("tcp")};
        char bytes[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 9};
        memcpy(bytes + 20, "127.0.0.1", 9);
        vrdnauth_ocred cred{sizeof bytes, bytes};
        mm_handle* h = nullptr;
        errinfo* e = mm_pconn(&h, &parms, &cred, 1);
        if (e == nullptr || ERR_TYPE(e->number) != ERRT_RPC || ERR_CODE(e->number) != RPC_TIMEDOUT || h != nullptr) {
          fprintf(stderr, "mm_pconn: error %d\n", e ? e->number : 0);
          return 1;
        }
        return 0;
      },
      30);
  unsetenv("CBX_MMD_TIMEOUT_MS");
  cn_pmap_unset(MMPROG, 5);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(peer.requests(), 3) << "pings";
}

// The file index: an index session's start on an authenticated connection.
TEST_F(Stalled, FileIndexCallsEnd) {
  for (const Case& c : kCases) {
    expect_bounded(c, CBXFXPROG, CBXFXVERS, "CBX_INDEX_TIMEOUT_MS", 0, [] {
      vrdnsvc_parms parms{const_cast<char*>("127.0.0.1"), static_cast<int32_t>(CBXFXPROG),
                          static_cast<int32_t>(CBXFXVERS), const_cast<char*>("tcp")};
      // A credential's form: 16 opaque bytes, then the server's name.
      char bytes[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 9};
      memcpy(bytes + 20, "127.0.0.1", 9);
      vrdnauth_ocred cred{sizeof bytes, bytes};
      CLIENT* clnt = nullptr;
      if (errinfo* e = index_pconn(&parms, &cred, &clnt)) {
        fprintf(stderr, "index_pconn: %s\n", e->text ? e->text : "");
        return static_cast<errinfo*>(nullptr);
      }
      index_handle* h = nullptr;
      errinfo* e = index_start(clnt, const_cast<char*>("client"), 1, 1, 0, &h);
      return e;
    });
  }
}

// The server: the connection's first call (its ping).
TEST_F(Stalled, ServerCallsEnd) {
  for (const Case& c : kCases) {
    expect_bounded(c, CBXPROG, CBXVERS, "CBX_SERVER_TIMEOUT_MS", 0, [] {
      errinfo* e = cbx_init("127.0.0.1");
      if (e == nullptr) cbx_exit();
      return e;
    });
  }
}

// The media database: a query once the connection (ping and range probe)
// was made.
TEST_F(Stalled, MediaDatabaseCallsEnd) {
  for (const Case& c : kCases) {
    expect_bounded(c, 390107, 5, "CBX_MMDB_TIMEOUT_MS", 2, [] {
      mmdb_control(1, 1, 0);
      if (!mmdb_get_client()) {
        errinfo* e = mmdb_get_error();
        fprintf(stderr, "no connection: %s\n", e && e->text ? e->text : "");
        return static_cast<errinfo*>(nullptr);
      }
      if (ss_t* s = fetchss_id(1, 0)) {
        free(s);
        return static_cast<errinfo*>(nullptr);
      }
      return mmdb_get_error();
    });
  }
}

}  // namespace
