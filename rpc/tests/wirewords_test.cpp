// Replies whose status words name no member of their enumeration (reply
// status, accept status, authentication reason), read by the stream and
// datagram clients: refused or reported, never read as enumeration values
// (the sanitizer build aborts on such a read).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "callnet/clnt.h"
#include "ntest/callnet/svc_fixture.h"

using cntest::kProg;
using cntest::xp;

namespace {

void put32(std::vector<char>& b, uint32_t v) {
  for (int sh : {24, 16, 8, 0}) b.push_back(static_cast<char>((v >> sh) & 0xFF));
}

// Reply words after the transaction id.
struct Case {
  const char* what;
  std::vector<uint32_t> words;
  enum clnt_stat stream, dgram;
};

std::vector<Case> cases() {
  return {
      // A record that is no reply message fails the call at once on both.
      {"reply status 7", {1, 7, 0, 0}, RPC_CANTDECODERES, RPC_CANTDECODERES},
      {"accept status 99", {1, 0, 0, 0, 99}, RPC_FAILED, RPC_FAILED},
      {"denied, reason 77", {1, 1, 1, 77}, RPC_AUTHERROR, RPC_AUTHERROR},
      {"denied, reject status 9", {1, 1, 9, 0}, RPC_CANTDECODERES, RPC_CANTDECODERES},
  };
}

TEST(CnWireWords, StreamClientReplies) {
  for (const Case& k : cases()) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread answer([&] {
      char call[512];
      ssize_t n = read(sv[1], call, sizeof call);
      if (n < 8) return;
      std::vector<char> body(call + 4, call + 8);  // the caller's xid
      for (uint32_t w : k.words) put32(body, w);
      std::vector<char> rec;
      put32(rec, 0x80000000u | static_cast<uint32_t>(body.size()));
      rec.insert(rec.end(), body.begin(), body.end());
      if (write(sv[1], rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return;
      shutdown(sv[1], SHUT_WR);
    });
    sockaddr_in a = cntest::loopback(1);
    int s = sv[0];
    CLIENT* c = cn_clnttcp_create(&a, kProg, 2, &s, 0, 0);
    ASSERT_NE(c, nullptr);
    u_int in = 1, out = 0;
    struct timeval t = {2, 0};
    EXPECT_EQ(CLNT_CALL(c, 1, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t), k.stream) << k.what;
    EXPECT_NE(cn_clnt_sperror(c, "x"), nullptr);
    CLNT_DESTROY(c);
    answer.join();
    close(sv[0]);
    close(sv[1]);
  }
}

TEST(CnWireWords, DatagramClientReplies) {
  for (const Case& k : cases()) {
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in pa = cntest::loopback(0);
    ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
    socklen_t len = sizeof pa;
    getsockname(peer, reinterpret_cast<sockaddr*>(&pa), &len);
    std::thread answer([&] {
      char buf[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 4) return;
      std::vector<char> r(buf, buf + 4);  // the caller's xid
      for (uint32_t w : k.words) put32(r, w);
      sendto(peer, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
    int s = -1;
    CLIENT* c = cn_clntudp_bufcreate(&pa, kProg, 2, {0, 500000}, &s, 0, 0);
    ASSERT_NE(c, nullptr);
    u_int in = 1, out = 0;
    struct timeval t = {2, 0};
    EXPECT_EQ(CLNT_CALL(c, 1, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t), k.dgram) << k.what;
    EXPECT_NE(cn_clnt_sperror(c, "x"), nullptr);
    CLNT_DESTROY(c);
    answer.join();
    close(peer);
  }
}

}  // namespace
