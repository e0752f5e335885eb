// Socket wrappers: errno translation, guarded connect and select, the RPC
// program table, address texts, the host-name cache and IPX absence.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "hostbase/hostbase.h"
#include "hostbase/sockets.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"

namespace {

// A TCP listener on 127.0.0.1 with a kernel-chosen port.
struct Listener {
  // A negative descriptor marks a socket that was never opened; the constructor replaces it.
  int fd = -1;
  sockaddr_in addr{};
  // The address keeps port zero for the bind, so the kernel picks a free port, and the getsockname
  // call then writes that port back into addr. Only after this step does sa() give clients
  // something to connect to. The checks are EXPECT because the ASSERT macros return from the
  // function, which a constructor does not allow.
  explicit Listener(int backlog = 8) {
    fd = vdsocket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(vdbind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t l = sizeof addr;
    EXPECT_EQ(vdgetsockname(fd, reinterpret_cast<sockaddr*>(&addr), &l), 0);
    EXPECT_EQ(vdlisten(fd, backlog), 0);
  }
  ~Listener() { vdsoclose(fd); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// Applies a pair of guard limits for the length of a scope. The destructor passes zeros, not the
// pair that was in force before, so an inner scope would also cancel the limits of an outer one.
struct GuardLimits {
  GuardLimits(uint32_t l, uint32_t s) { hb_set_guard_limits(l, s); }
  ~GuardLimits() { hb_set_guard_limits(0, 0); }
};

// Many expected values are Winsock numbers less 9900: ECONNREFUSED is 10061 there, which gives
// 161. Low ones such as EINTR and EBADF keep their plain errno numbers, zero is reported as 4,
// ENOBUFS shares 135 with EAGAIN, and ENOENT passes through unchanged.
TEST(HbSocketErrno, LinuxSocketErrorsBecomeWinsockNumbersLess9900) {
  struct Case {
    int linux_errno;
    int expected;
  } cases[] = {
      {0, 4},          {EINTR, 4},        {EBADF, 9},          {EACCES, 13},       {EFAULT, 14},
      {EINVAL, 22},    {EMFILE, 24},      {EAGAIN, 135},       {ENOBUFS, 135},     {EINPROGRESS, 136},
      {EALREADY, 137}, {ENOTSOCK, 138},   {EMSGSIZE, 140},     {EPROTONOSUPPORT, 143},
      {EAFNOSUPPORT, 147}, {EADDRINUSE, 148}, {EADDRNOTAVAIL, 149}, {ENETUNREACH, 151},
      {ECONNABORTED, 153}, {ECONNRESET, 154}, {EISCONN, 156},   {ENOTCONN, 157},    {ETIMEDOUT, 160},
      {ECONNREFUSED, 161}, {EHOSTUNREACH, 165}, {ENOENT, ENOENT},
  };
  for (const auto& c : cases) {
    // Cleared first, so that the later check proves the call stored the number in errno as well as
    // returning it.
    errno = 0;
    EXPECT_EQ(vd_seterrno(c.linux_errno), c.expected) << c.linux_errno;
    EXPECT_EQ(errno, c.expected) << c.linux_errno;
    // Already translated numbers stay as they are.
    EXPECT_EQ(vd_seterrno(c.expected), c.expected);
  }
}

TEST(HbSocketErrno, WouldBlockResetAndRefused) {
  Listener l;
  int c = vdsocket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the handshake from the listener's backlog, so connect returns before
  // accept is called and one thread can play both sides.
  ASSERT_EQ(vdconnect(c, l.sa(), sizeof l.addr), 0);
  int a = vdaccept(l.fd, nullptr, nullptr);
  ASSERT_GE(a, 0);
  ASSERT_EQ(vdsononblock(c), 1);
  char b[4];
  EXPECT_EQ(vdrecv(c, b, 4, 0), -1);
  EXPECT_EQ(errno, 135);
  // An abortive close of the peer resets the connection.
  linger lg{1, 0};
  // Linger switched on with a time of zero makes the close send a reset instead of an orderly end
  // of stream, which would show up as a receive of 0 bytes.
  ASSERT_EQ(vdsetsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  vdsoclose(a);
  // Back in blocking mode the receive waits for the reset to arrive; in non-blocking mode it could
  // still report 135.
  ASSERT_EQ(vdsoblock(c), 1);
  EXPECT_EQ(vdrecv(c, b, 4, 0), -1);
  EXPECT_EQ(errno, 154);
  vdsoclose(c);

  // A port that is bound but not listening refuses connections; keeping it
  // bound keeps another process from taking it meanwhile.
  int bound = vdsocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in gone{};
  gone.sin_family = AF_INET;
  gone.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is zero here as well, so the kernel chooses it and the next call reads it back for
  // the connect below.
  ASSERT_EQ(vdbind(bound, reinterpret_cast<sockaddr*>(&gone), sizeof gone), 0);
  socklen_t gl = sizeof gone;
  ASSERT_EQ(vdgetsockname(bound, reinterpret_cast<sockaddr*>(&gone), &gl), 0);
  int c2 = vdsocket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(vdconnect(c2, reinterpret_cast<sockaddr*>(&gone), sizeof gone), -1);
  EXPECT_EQ(errno, 161);
  vdsoclose(c2);
  vdsoclose(bound);
}

TEST(HbSocketGuard, ConnectToANonAnsweringAddressFailsWithEintr) {
  GuardLimits g(300, 200);
  // A listener whose accept queue is full drops further connection
  // requests: the next connect waits for an answer that does not come.
  Listener l(0);
  // Linux admits one connection even with a backlog of zero, so several requests are sent to be
  // sure that the queue is full.
  int fill[3];
  for (int& f : fill) {
    f = vdsocket(AF_INET, SOCK_STREAM, 0);
    // Must come before the connect: a blocking request that found the queue full would itself wait
    // here.
    vdsononblock(f);
    vdconnect(f, l.sa(), sizeof l.addr);
  }
  // The first request fills the queue once its handshake is done.
  pollfd p{fill[0], POLLOUT, 0};
  // Writability of the first socket means that its handshake has finished; measuring earlier could
  // let the tested connect take the free place.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  int c = vdsocket(AF_INET, SOCK_STREAM, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(vdconnect(c, l.sa(), sizeof l.addr), -1);
  EXPECT_EQ(errno, 4);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound shows that the call waited for its 300 ms limit and did not fail at once. The
  // upper one leaves room for a slow machine and is still far below the kernel's own connect
  // time-out.
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 5000);
  vdsoclose(c);
  for (int f : fill) vdsoclose(f);
}

TEST(HbSocketGuard, AcceptAndSelectEndAtTheirLimits) {
  GuardLimits g(150, 100);
  Listener l;
  // No client ever connects, so only the limit can end this call.
  EXPECT_EQ(vdaccept(l.fd, nullptr, nullptr), -1);
  EXPECT_EQ(errno, 4);
  fd_set r;
  FD_ZERO(&r);
  FD_SET(l.fd, &r);
  // A longer time-out of the caller's own is cut at the limit.
  timeval tv{3600, 0};
  // Reaching the limit gives -1 with errno 4, unlike the caller's own time-out, which gives 0.
  EXPECT_EQ(vdselect(l.fd + 1, &r, nullptr, nullptr, &tv), -1);
  EXPECT_EQ(errno, 4);
  // Select may rewrite its sets, so the descriptor is put back before each call.
  FD_SET(l.fd, &r);
  EXPECT_EQ(vdselect(l.fd + 1, &r, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, 4);
  // A shorter one runs out normally.
  FD_SET(l.fd, &r);
  timeval shorter{0, 20000};
  // 20000 microseconds are 20 ms, below both limits of 150 and 100, so the caller's time-out ends
  // the wait first.
  EXPECT_EQ(vdselect(l.fd + 1, &r, nullptr, nullptr, &shorter), 0);
}

TEST(HbSockets, NewSocketsAreNotInherited) {
  int s = vdsocket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
  Listener l;
  int c = vdsocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(vdconnect(c, l.sa(), sizeof l.addr), 0);
  int a = vdaccept(l.fd, nullptr, nullptr);
  // On Linux an accepted socket does not take the close-on-exec flag from its listener, so it
  // needs a check of its own.
  EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
  vdsoclose(a);
  vdsoclose(c);
  vdsoclose(s);
}

TEST(HbSockets, RpcProgramTable) {
  // The lookup ignores case, and the entry returned carries the table's own lower-case spelling.
  rpcent* e = hb_getrpcbyname("CBXMMD");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->r_name, "cbxmmd");
  EXPECT_EQ(e->r_number, 390104);
  EXPECT_EQ(e->r_aliases, nullptr);
  EXPECT_EQ(hb_getrpcbyname("cbxexec")->r_number, 390113);
  EXPECT_EQ(hb_getrpcbyname("portmapper"), nullptr);
  EXPECT_EQ(hb_getrpcbyname(nullptr), nullptr);
}

TEST(HbSockets, AddressTexts) {
  hb_sockaddr_ipx x{};
  x.sa_family = HB_AF_IPX;
  const uint8_t net[4] = {0, 0, 0, 1}, node[6] = {0, 0, 0xC0, 0xA8, 0, 1};
  std::memcpy(x.sa_netnum, net, 4);
  std::memcpy(x.sa_nodenum, node, 6);
  EXPECT_STREQ(net_ntoa(reinterpret_cast<sockaddr*>(&x)), "00000001,0000c0a80001");
  // The record's bytes as laid out on the wire: family, network, node, socket.
  x.sa_socket = htons(0x452);
  // The family is in the host's little-endian order, while the socket number 0x452 is in network
  // order, 04 52. Comparing 14 bytes in one go also shows that there is no padding between the
  // fields.
  const uint8_t want[14] = {6, 0, 0, 0, 0, 1, 0, 0, 0xC0, 0xA8, 0, 1, 0x04, 0x52};
  EXPECT_EQ(std::memcmp(&x, want, 14), 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = inet_addr("10.1.2.3");
  EXPECT_STREQ(net_ntoa(reinterpret_cast<sockaddr*>(&in)), "10.1.2.3");
}

TEST(HbSockets, HostNameIsCachedAndCopiedBounded) {
  char sys[256] = {};
  ASSERT_EQ(gethostname(sys, sizeof sys - 1), 0);
  char name[65] = {};
  ASSERT_EQ(vdgethostname(name, 64), 0);
  // A size of 64 leaves at most 63 characters and the terminator.
  EXPECT_EQ(std::string(name), std::string(sys).substr(0, 63));
  char small[8];
  std::memset(small, 'X', sizeof small);
  ASSERT_EQ(vdgethostname(small, 4), 0);
  // With a size of 4 and the name "build", the bytes "buil" are copied and the fifth byte keeps
  // its X. A name shorter than 4 has its terminator compared too.
  EXPECT_EQ(std::memcmp(small, sys, std::min<size_t>(4, std::strlen(sys) + 1)), 0);
  if (std::strlen(sys) > 4) {
    EXPECT_EQ(small[4], 'X');  // no terminator written
  }
}

TEST(HbSockets, IpxIsAbsentByDefault) {
  // Removed so that a setting in the caller's environment cannot change the result.
  unsetenv("CBX_IPX_EMULATION");
  EXPECT_EQ(vdsocket(HB_AF_IPX, SOCK_DGRAM, 1004), -1);
  EXPECT_EQ(errno, 147);
  EXPECT_EQ(vdsocket(HB_AF_IPX, SOCK_STREAM, 1256), -1);
  EXPECT_EQ(errno, 147);
}

TEST(HbSockets, RegistryAddress) {
  ntshim::TempRoot root;
  namespace reg = ntshim::reg;
  reg::Key k;
  ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE\\Test\\Tcpip", reg::kAllAccess, "", k),
            reg::kOk);
  ASSERT_EQ(reg::set_string(k, "Address", "192.168.0.7"), reg::kOk);
  ASSERT_EQ(reg::set_string(k, "Bad", "not an address"), reg::kOk);
  // The result is in network byte order, as inet_addr gives it. Text that is no address yields all
  // ones, and a missing value or key yields zero, so a caller has two different failure values to
  // test for.
  EXPECT_EQ(get_registry_ulong("SOFTWARE\\Test\\Tcpip", "Address"), inet_addr("192.168.0.7"));
  EXPECT_EQ(get_registry_ulong("SOFTWARE\\Test\\Tcpip", "Bad"), 0xFFFFFFFFu);
  EXPECT_EQ(get_registry_ulong("SOFTWARE\\Test\\Tcpip", "Missing"), 0u);
  EXPECT_EQ(get_registry_ulong("SOFTWARE\\Nothing", "Address"), 0u);
}

}  // namespace
