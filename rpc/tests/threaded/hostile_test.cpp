// The stream client against servers that would hold a call without end:
// every call ends within its time-out, counted for the whole exchange (a
// server that trickles bytes, answers other calls or sends empty fragments
// does not hold it), and a record that is no reply message fails the call
// at once. Each call runs in a child, so that a call that never ends fails
// the deadline instead of hanging the test.
#include <gtest/gtest.h>

#include "callnet/clnt.h"
#include "ntest/callnet/svc_fixture.h"
#include "ntest/child.h"
#include "rawpeer.h"

using cntest::kProg;
using cntest::xp;
using rawpeer::Fault;

namespace {

TEST(CnHostileServer, EveryCallEndsWithinItsTimeOut) {
  struct Case {
    const char* what;
    Fault fault;
    enum clnt_stat want;
  } cases[] = {
      {"stall", Fault::Silent, RPC_TIMEDOUT},
      {"wrong xids", Fault::StaleXidFlood, RPC_TIMEDOUT},
      {"2 GB record", Fault::HugeRecord, RPC_TIMEDOUT},
      {"empty fragments", Fault::EmptyFragments, RPC_TIMEDOUT},
      {"garbage", Fault::NotAReply, RPC_CANTDECODERES},
      {"truncated", Fault::TruncatedReply, RPC_CANTDECODERES},
      {"AUTH_ERROR", Fault::BadCred, RPC_AUTHERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rawpeer::Peer server(c.fault, false);
    ntest::Forked r = ntest::run_forked(
        [&] {
          sockaddr_in a = cntest::loopback(server.port());
          int s = -1;
          CLIENT* cl = cn_clnttcp_create(&a, kProg, 2, &s, 0, 0);
          if (cl == nullptr) return 100;
          struct timeval tmo = {0, 300000};
          CLNT_CONTROL(cl, CLSET_TIMEOUT, reinterpret_cast<char*>(&tmo));
          u_int in = 1, out = 0;
          enum clnt_stat st = CLNT_CALL(cl, 1, xp(xdr_u_int), &in, xp(xdr_u_int), &out, tmo);
          CLNT_DESTROY(cl);
          return static_cast<int>(st);
        },
        20);
    EXPECT_TRUE(r.ended) << "the call did not end";
    EXPECT_EQ(r.exit_code(), static_cast<int>(c.want));
  }
}

}  // namespace
