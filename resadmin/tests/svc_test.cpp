// The service dispatcher of program 390101 version 3 on libcallnet's
// service side, called through libqev's client stubs over loopback TCP.
#include <gtest/gtest.h>
#include <poll.h>
#include <rpc/rpc.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "callnet/clnt.h"
#include "callnet/svc.h"
#include "callnet/xdrfr.h"
#include "qev/qev.h"

namespace {

const struct timeval kTmo = {5, 0};

// Runs the dispatcher on its own thread. The members are initialised before the constructor body
// starts that thread, so it finds stop_ already false. It writes port_ before it sets ready, and
// the constructor waits for ready, so client() can read the plain port_ without a lock.
class Service {
 public:
  Service() {
    std::atomic<bool> ready{false};
    th_ = std::thread([this, &ready] {
      CN_SVCXPRT* t = cn_svctcp_create(-1, 0, 0);
      cn_svc_register(t, QEVPROG, QEVVERS, qev_program_3, 0);
      port_ = static_cast<uint16_t>(t->xp_port);
      ready = true;
      // The 5 ms poll paces the loop: it bounds how long a set stop_ or data on an accepted
      // connection waits for attention while the listener is idle.
      while (!stop_) {
        struct pollfd p = {t->xp_sock, POLLIN, 0};
        if (poll(&p, 1, 5) > 0) {
          cn_fd_set set{};
          set.fd_array[set.fd_count++] = t->xp_sock;
          cn_svc_getreqset(&set);
        }
        rpc_t* r = get_rpc_svc_t_varp();
        for (int s = 0; s <= r->max_slot; ++s) {
          // Accepted connections have transports of their own in this table. The listener is
          // skipped because it was polled above.
          CN_SVCXPRT* c = r->xports[s];
          if (c == nullptr || c == t) continue;
          struct pollfd q = {c->xp_sock, POLLIN, 0};
          // The zero timeout keeps an idle connection from holding up the others.
          if (poll(&q, 1, 0) > 0) cn_svc_getreq(c->xp_sock);
        }
      }
      T_threadexit();
    });
    while (!ready) std::this_thread::yield();
  }
  ~Service() {
    stop_ = true;
    th_.join();
  }
  CLIENT* client() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = -1;
    return cn_clnttcp_create(&a, QEVPROG, QEVVERS, &s, 0, 0);
  }

 private:
  std::thread th_;
  std::atomic<bool> stop_{false};
  uint16_t port_ = 0;
};

std::atomic<int> g_saw_request{0};
vrdnauth_reply* serve_auth(const char* service, vrdnauth_parms* parms, struct cn_svc_req* rq, vrdnauth_reply* r) {
  if (rq != nullptr) ++g_saw_request;
  if (parms == nullptr || std::strcmp(service, "cbxmmd") != 0) return nullptr;
  r->status = 0;
  r->cred = static_cast<vrdnauth_ocred*>(calloc(1, sizeof(vrdnauth_ocred)));
  r->cred->length = 20;
  r->cred->bytes = static_cast<char*>(calloc(1, 20));
  // For "alice" five bytes are copied and the other 15 stay zero from calloc, which lets the test
  // compare the credential as a C string.
  std::memcpy(r->cred->bytes, parms->user, std::min<size_t>(std::strlen(parms->user), 20));
  return r;
}

// Arguments whose first attribute name claims 4 GB.
bool_t bad_args(XDR* x, void*) {
  int32_t max = 1;
  // No name bytes follow this word, so decoding has to fail on the length itself.
  uint32_t len = 0xffffffffu;
  return xdr_int32_t(x, &max) && xdr_u_int32_t(x, &len);
}

TEST(QevService, DispatchesEveryProcedure) {
  Service svc;
  CLIENT* c = svc.client();
  ASSERT_NE(c, nullptr);
  xdrproc_t v = reinterpret_cast<xdrproc_t>(reinterpret_cast<void*>(&xdr_void));
  EXPECT_EQ(CLNT_CALL(c, 0, v, nullptr, v, nullptr, kTmo), RPC_SUCCESS);
  EXPECT_EQ(CLNT_CALL(c, 999, v, nullptr, v, nullptr, kTmo), RPC_PROCUNAVAIL);
  // The calls below use the same connection, so a refused call must leave the stream in step.
  EXPECT_EQ(CLNT_CALL(c, QEVPROC_GETIDS, reinterpret_cast<xdrproc_t>(bad_args), nullptr, v, nullptr, kTmo),
            RPC_CANTDECODEARGS);

  attrlist q = attrlist_build("type", nullptr, nullptr);
  getids_reply g;
  ASSERT_NE(clntqevproc_getids_3(10, q, c, &g), nullptr);
  EXPECT_EQ(g.status, 2);
  EXPECT_EQ(g.err.number, 30001) << "no resource database is served here";
  // Passing __xdr makes a codec release what was decoded into the reply.
  xdr_getids_reply(&__xdr, &g);

  set_vrdn_auth_callout(serve_auth);
  vrdnauth_parms p{};
  p.user = const_cast<char*>("alice");
  p.machname = const_cast<char*>("m");
  vrdnauth_reply r;
  ASSERT_NE(clntvrdn_auth_3(const_cast<char*>("cbxmmd"), &p, c, &r), nullptr);
  EXPECT_EQ(r.status, 0);
  ASSERT_NE(r.cred, nullptr);
  EXPECT_STREQ(r.cred->bytes, "alice");
  EXPECT_EQ(g_saw_request.load(), 1) << "the callout gets the request";
  xdr_vrdnauth_reply(&__xdr, &r);
  vrdnparms_reply pr;
  ASSERT_NE(clntvrdn_parms_3(const_cast<char*>("x"), &p, c, &pr), nullptr);
  EXPECT_EQ(pr.status, 2) << "no parameters callout";
  xdr_vrdnparms_reply(&__xdr, &pr);
  // The callout is process-wide and would otherwise stay set for later tests.
  set_vrdn_auth_callout(nullptr);
  attrlist_free(q);
  // The handle's cl_auth is reached through c, so it has to go first.
  if (c->cl_auth != nullptr) AUTH_DESTROY(c->cl_auth);
  CLNT_DESTROY(c);
}

}  // namespace
