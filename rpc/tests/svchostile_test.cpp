// The single-thread service (svc_run) under hostile peers on loopback: a
// truncated record, endless empty fragments, a peer that never reads its
// replies, more connections than the slot table holds, fragments above the
// limit; and control 69 (statistics) of a connection. Each case runs in a
// child process (svc_run never returns, limits are process-wide) that the
// test waits for with a deadline.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "callnet/clnt.h"
#include "callnet/svc.h"
#include "ntest/callnet/svc_fixture.h"
#include "ntest/child.h"

using namespace cntest;

namespace {

// fn's failed checks, counted in a child (see ntest::failed_checks_in_child).
int in_child(int (*fn)()) { return ntest::failed_checks_in_child(fn, 45); }

std::atomic<uint16_t> g_port{0};

// svc_run serving a TCP rendezvous of program kProg version 2, in a thread
// of the child that lives until the child ends.
void start_service() {
  std::thread([] {
    CN_SVCXPRT* t = cn_svctcp_create(-1, 0, 0);
    cn_svc_register(t, kProg, 2, dispatch, 0);
    g_port = static_cast<uint16_t>(t->xp_port);
    cn_svc_run();
  }).detach();
  while (g_port == 0) std::this_thread::yield();
}

int raw_connect(const char* from = nullptr, int rcvbuf = 0) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (from != nullptr) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    inet_pton(AF_INET, from, &b.sin_addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      close(s);
      return -1;
    }
  }
  sockaddr_in a = loopback(g_port.load());
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

bool send_all(int s, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = send(s, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void put32(std::vector<char>& b, uint32_t v) {
  for (int sh : {24, 16, 8, 0}) b.push_back(static_cast<char>((v >> sh) & 0xFF));
}

// One call of kProg version 2 as a record of one fragment.
std::vector<char> call_record(uint32_t xid, uint32_t proc, const std::vector<char>& args) {
  std::vector<char> body;
  for (uint32_t w : {xid, 0u, 2u, kProg, 2u, proc, 0u, 0u, 0u, 0u}) put32(body, w);
  body.insert(body.end(), args.begin(), args.end());
  std::vector<char> rec;
  put32(rec, 0x80000000u | static_cast<uint32_t>(body.size()));
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

// A well-behaved client on a new connection: one increment within 3 s.
bool good_call() {
  int s = -1;
  sockaddr_in a = loopback(g_port.load());
  CLIENT* c = cn_clnttcp_create(&a, kProg, 2, &s, 0, 0);
  if (c == nullptr) return false;
  u_int in = 41, out = 0;
  struct timeval t = {3, 0};
  enum clnt_stat st = CLNT_CALL(c, kInc, xp(xdr_u_int), &in, xp(xdr_u_int), &out, t);
  CLNT_DESTROY(c);
  return st == RPC_SUCCESS && out == 42;
}

// The service closed the connection within ms (seen without reading: the
// peer's end or reset).
bool closed_within(int s, int ms) {
  struct pollfd p = {s, POLLRDHUP, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int truncated_record_and_empty_fragments() {
  cn_svc_set_conn_limits(0, 300, 65536);
  start_service();
  int bad = 0;
  // A header announcing 100 bytes, then 10.
  int t = raw_connect();
  std::vector<char> part;
  put32(part, 0x80000064u);
  part.resize(14, 7);
  bad += !send_all(t, part.data(), part.size());
  // Empty fragments that are not the last, 80 KB of them, then silence.
  int e = raw_connect();
  std::vector<char> empties(4 * 20000, 0);
  bad += !send_all(e, empties.data(), empties.size());
  // Neither holds the service up for anyone else.
  bad += 10 * !good_call();
  bad += 10 * !good_call();
  // The empty fragments break the record limit at once; the truncated
  // record is given up after the record time limit.
  bad += !closed_within(e, 3000);
  bad += !closed_within(t, 3000);
  bad += 10 * !good_call();
  return bad;
}

TEST(CnSvcHostile, TruncatedRecordAndEmptyFragmentsStallNoOne) {
  EXPECT_EQ(in_child(truncated_record_and_empty_fragments), 0);
}

// A connection of its own thread (svc_thread) reads as it decodes: the
// record limit ends a record of endless empty fragments there too.
int empty_fragments_to_a_thread() {
  cn_svc_set_conn_limits(0, 0, 65536);
  TestService svc;
  g_port = svc.tcp_port();
  int bad = 0;
  int e = raw_connect();
  std::vector<char> empties(4 * 20000, 0);
  send_all(e, empties.data(), empties.size());
  bad += !closed_within(e, 3000);
  close(e);
  bad += 10 * !good_call();
  return bad;
}

TEST(CnSvcHostile, RecordLimitOfAConnectionInItsOwnThread) { EXPECT_EQ(in_child(empty_fragments_to_a_thread), 0); }

// A peer that sends calls and never reads the replies. With a send limit
// of limit_ms, svc_run keeps the replies the socket does not take and goes
// on serving others; the connection is closed once the limit has passed.
int never_reads(uint32_t limit_ms) {
  cn_svc_set_conn_limits(limit_ms, 0, 0);
  start_service();
  int bad = 0;
  int s = raw_connect(nullptr, 4096);
  fcntl(s, F_SETFL, O_NONBLOCK);
  // Echo calls of 1 MiB each: their replies fill both socket buffers.
  std::vector<char> args;
  put32(args, 1u << 20);
  args.resize(4 + (1u << 20), 'x');
  std::vector<char> rec = call_record(1, kEcho, args);
  // Send until the service stops reading (its reply cannot leave), at most
  // 8 calls; their replies are more than the socket buffers can hold.
  size_t sent = 0;
  int idle_ms = 0;
  for (int ms = 0; ms < 10000 && idle_ms < 1000 && sent < 8 * rec.size(); ms += 20) {
    struct pollfd p = {s, POLLOUT, 0};
    if (poll(&p, 1, 20) == 1) {
      size_t at = sent % rec.size();
      ssize_t k = send(s, rec.data() + at, rec.size() - at, MSG_NOSIGNAL);
      if (k > 0) {
        sent += static_cast<size_t>(k);
        idle_ms = 0;
        continue;
      }
    }
    idle_ms += 20;
  }
  if (sent < rec.size()) return 40;
  // Others are served at once (a call's time-out is 3 s); the peer's
  // connection is closed after the send limit.
  bad += 10 * !good_call();
  if (limit_ms > 5000) {
    bad += closed_within(s, 100);
    bad += 10 * !good_call();
    return bad;
  }
  bad += !closed_within(s, 5000);
  bad += 10 * !good_call();
  return bad;
}

TEST(CnSvcHostile, APeerThatNeverReadsItsRepliesIsClosedAfterTheSendLimit) {
  EXPECT_EQ(in_child([] { return never_reads(300); }), 0);
  // A send limit longer than the other callers' time-out: they are served
  // meanwhile all the same.
  EXPECT_EQ(in_child([] { return never_reads(30000); }), 0);
}

// Unfinished records of many peers: what the service holds for all of them
// together is bounded (CBX_SVC_MAX_HELD, 10 MiB here), not only per
// connection (4 MiB here). Eight peers each send 3 MiB of a record and stop:
// the connections that would take the service past its bound are closed,
// and others are served all the same.
int unfinished_records_of_many_peers() {
  setenv("CBX_SVC_MAX_HELD", "10485760", 1);
  cn_svc_set_conn_limits(0, 0, 4u << 20);
  start_service();
  int bad = 0;
  std::vector<char> part;
  for (int f = 0; f < 48; ++f) {
    put32(part, 65536u);  // a fragment that is not the last
    part.resize(part.size() + 65536, 'r');
  }
  std::vector<int> peers;
  for (int i = 0; i < 8; ++i) {
    int s = raw_connect();
    if (s < 0) return 50;
    peers.push_back(s);
  }
  // Sent from threads: a peer the service has stopped reading blocks.
  std::vector<std::thread> senders;
  for (int s : peers) senders.emplace_back([s, &part] { send_all(s, part.data(), part.size()); });
  int closed = 0;
  for (int s : peers) closed += closed_within(s, 3000);
  for (int s : peers) shutdown(s, SHUT_RDWR);
  for (auto& t : senders) t.join();
  if (closed < 5) {
    std::fprintf(stderr, "%d of 8 peers with 3 MiB unfinished were closed\n", closed);
    ++bad;
  }
  bad += 10 * !good_call();
  for (int s : peers) close(s);
  return bad;
}

TEST(CnSvcHostile, UnfinishedRecordsOfAllConnectionsTogetherAreBounded) {
  EXPECT_EQ(in_child(unfinished_records_of_many_peers), 0);
}

int open_fds() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1;
  return n;
}

int more_connections_than_slots() {
  start_service();
  int bad = 0;
  int base = open_fds();  // the rendezvous included
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int s = raw_connect();
    if (s < 0) return 50;
    idle.push_back(s);
    // Calls go on being served (and the accept queue of 20 never fills).
    if (i % 15 == 14) bad += 10 * !good_call();
  }
  bad += 10 * !good_call();
  // The service holds at most its 128 slots (less the rendezvous); the
  // connections it gave up or refused are closed.
  int service_side = open_fds() - base - static_cast<int>(idle.size());
  if (service_side > 127) {
    std::fprintf(stderr, "the service holds %d descriptors\n", service_side);
    ++bad;
  }
  int ended = 0;
  for (int s : idle) {
    char b;
    ssize_t n = recv(s, &b, 1, MSG_DONTWAIT);
    ended += n == 0 || (n < 0 && errno == ECONNRESET);
  }
  if (ended < 300 - 127) {
    std::fprintf(stderr, "%d of 300 idle connections were closed\n", ended);
    ++bad;
  }
  return bad;
}

TEST(CnSvcHostile, ConnectionsBeyondTheSlotTableAreNotLeaked) {
  EXPECT_EQ(in_child(more_connections_than_slots), 0);
}

// Control 69 and the fragment limit: a debug directory with "fragmax" 1000
// and the service's stderr in a file.
std::string g_tmp;

int fraglimit_and_statistics() {
  std::string err = g_tmp + "/stderr";
  int fd = open(err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(fd, 2);
  close(fd);
  setenv("CBX_DEBUG_DIR", g_tmp.c_str(), 1);
  int bad = 0;
  // Statistics of a connection served by svc_getreqset.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 60;
  CN_SVCXPRT* x = cn_svcfd_create(sv[0], 0, 0);
  cn_svc_register(x, kProg, 2, dispatch, 0);
  bad += CN_SVC_CONTROL(x, SVCSET_IOSTATS, const_cast<char*>("test")) != 1;
  std::vector<char> args;
  put32(args, 5);
  std::vector<char> rec = call_record(9, kInc, args);
  bad += !send_all(sv[1], rec.data(), rec.size());
  cn_svc_getreq(sv[0]);
  char reply[64];
  bad += recv(sv[1], reply, sizeof reply, 0) != 4 + 28;
  bad += CN_SVC_CONTROL(x, SVCGET_READCOUNT, nullptr) != static_cast<int32_t>(rec.size());
  bad += CN_SVC_CONTROL(x, SVCSET_IOSTATS, nullptr) != 1;
  bad += CN_SVC_CONTROL(x, SVCGET_READCOUNT, nullptr) != 0;
  // A fragment of 5000 bytes, above the limit, even with statistics off:
  // the text is printed and the connection destroyed after the pass.
  std::vector<char> big;
  put32(big, 0x80000000u | 5000);
  big.resize(64, 0);
  bad += !send_all(sv[1], big.data(), big.size());
  rpc_t* r = get_rpc_svc_t_varp();
  cn_svc_getreq(sv[0]);
  bad += r->xports[0] != nullptr;
  bad += r->svc_fdset.fd_count != 0;
  char b;
  bad += recv(sv[1], &b, 1, 0) != 0;
  std::fflush(stderr);
  FILE* f = std::fopen(err.c_str(), "r");
  std::string text;
  if (f != nullptr) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) text += line;
    std::fclose(f);
  }
  std::string want = "pid " + std::to_string(getpid()) + " frag size 5000, invalidating connection\n";
  if (text.find(want) == std::string::npos) {
    std::fprintf(stdout, "stderr was: %s\n", text.c_str());
    ++bad;
  }
  close(sv[1]);
  T_threadexit();
  return bad;
}

TEST(CnSvcHostile, FragmentAboveTheLimitInvalidatesTheConnection) {
  char tmpl[] = "/tmp/cnfragXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  g_tmp = tmpl;
  FILE* f = std::fopen((g_tmp + "/fragmax").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("1000\n", f);
  std::fclose(f);
  EXPECT_EQ(in_child(fraglimit_and_statistics), 0);
  unlink((g_tmp + "/fragmax").c_str());
  unlink((g_tmp + "/stderr").c_str());
  rmdir(g_tmp.c_str());
}

}  // namespace
