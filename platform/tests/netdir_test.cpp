// Network directory: services, hosts and IPX hosts from fixture files, the
// IPX address text, literal IPX addresses, and the services lookups against
// the system's own over /etc/services.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hostbase/hostbase.h"
#include "hostbase/netdir.h"
#include "hostbase/sockets.h"
#include "ntshim/files.h"
#include "ntshim/testroot.h"
#include "private_net.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> aliases(char** a) {
  std::vector<std::string> v;
  for (; a && *a; ++a) v.emplace_back(*a);
  return v;
}

// A shim root whose system directory holds the fixture files.
class HbNetdirFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("NWIPXHost");
    unsetenv("CBX_IPX_EMULATION");
    fs::path etc = fs::path(ntshim::files::system_dir()) / "drivers" / "etc";
    fs::create_directories(etc);
    for (const char* f : {"services", "hosts", "hosts.ipx"})
      fs::copy_file(fs::path(HB_TESTDATA) / "netdir" / f, etc / f);
  }
  void TearDown() override { unsetenv("CBX_IPX_EMULATION"); }
  ntshim::TempRoot root_;
};

TEST_F(HbNetdirFiles, ServicesByNameAndPort) {
  servent* s = vrdn_getservbyname("ftp", nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->s_name, "ftp");
  EXPECT_EQ(ntohs(static_cast<uint16_t>(s->s_port)), 21);
  EXPECT_STREQ(s->s_proto, "tcp");
  EXPECT_EQ(aliases(s->s_aliases), (std::vector<std::string>{"fileserv", "ftpd"}));

  s = vrdn_getservbyname("FTPD", "TCP");  // an alias, without case
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->s_name, "ftp");
  EXPECT_EQ(vrdn_getservbyname("ftpd", "udp"), nullptr);
  s = vrdn_getservbyname("ftp", "udp");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->s_proto, "udp");
  EXPECT_EQ(s->s_aliases, nullptr);

  s = vrdn_getservbyport(7, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->s_name, "echo");
  EXPECT_EQ(s->s_aliases, nullptr);  // the comment is not an alias
  EXPECT_EQ(vrdn_getservbyport(7, "udp"), nullptr);
  EXPECT_STREQ(vrdn_getservbyport(21, "udp")->s_proto, "udp");

  // "-" leaves the alias list empty; a bad port skips only its own line.
  s = vrdn_getservbyname("gap", nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->s_aliases, nullptr);
  EXPECT_EQ(vrdn_getservbyname("bad", nullptr), nullptr);
  ASSERT_NE(vrdn_getservbyname("tail", nullptr), nullptr);
  EXPECT_EQ(aliases(vrdn_getservbyname("tail", nullptr)->s_aliases), std::vector<std::string>{"lastalias"});

  // The rest of an over-long line is not read as a line of its own.
  EXPECT_NE(vrdn_getservbyname("long", nullptr), nullptr);
  EXPECT_EQ(vrdn_getservbyname("evil", nullptr), nullptr);
  EXPECT_EQ(vrdn_getservbyport(666, nullptr), nullptr);
  EXPECT_EQ(vrdn_getservbyname(nullptr, nullptr), nullptr);
}

TEST_F(HbNetdirFiles, HostsFileByAddress) {
  if (!hbtest::private_network()) GTEST_SKIP() << "the system resolver would ask the network";
  in_addr a{};
  inet_aton("10.0.0.5", &a);
  hostent* h = vrdn_gethostbyaddr(reinterpret_cast<char*>(&a), 4, AF_INET);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "fixhost");
  EXPECT_EQ(aliases(h->h_aliases), (std::vector<std::string>{"fixalias1", "fixalias2"}));
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  EXPECT_EQ(std::memcmp(h->h_addr_list[0], &a, 4), 0);
  EXPECT_EQ(h->h_addr_list[1], nullptr);
  // The last name of the file, without a newline, keeps its last character.
  inet_aton("10.0.0.6", &a);
  h = vrdn_gethostbyaddr(reinterpret_cast<char*>(&a), 4, AF_INET);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "lasthost");
}

TEST_F(HbNetdirFiles, IpxHostsByNameAndAddress) {
  if (!hbtest::private_network()) GTEST_SKIP() << "the system resolver would ask the network";
  const uint8_t want[10] = {0, 0, 0, 2, 0, 0, 0xc0, 0xa8, 0, 2};
  hostent* h = vrdn_gethostbyname("NOV2.example.com", HB_AF_IPX);  // alias, cut at '.'
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "novhost");
  EXPECT_EQ(h->h_addrtype, HB_AF_IPX);
  EXPECT_EQ(h->h_length, 10);
  EXPECT_EQ(std::memcmp(h->h_addr_list[0], want, 10), 0);
  // Family 2 never consults the IPX tables; family 5 gives nothing.
  EXPECT_EQ(vrdn_gethostbyname("novhost", AF_INET), nullptr);
  EXPECT_EQ(vrdn_gethostbyname("novhost", 5), nullptr);
  // Family 6 never consults the resolver: a name only it knows is not found.
  if (vrdn_gethostbyname("localhost", AF_INET)) {
    EXPECT_EQ(vrdn_gethostbyname("localhost", HB_AF_IPX), nullptr);
  }
  // Family 0 falls back to IPX when the resolver does not know the name.
  h = vrdn_gethostbyname("novhost", 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, HB_AF_IPX);

  const uint8_t other[10] = {0, 0, 0, 3, 0, 0, 0xc0, 0xa8, 0, 3};
  h = vrdn_gethostbyaddr(reinterpret_cast<const char*>(other), 10, HB_AF_IPX);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "other");
  EXPECT_EQ(vrdn_gethostbyname("broken", HB_AF_IPX), nullptr);

  // NWIPXHost names another file.
  setenv("NWIPXHost", (std::string(HB_TESTDATA) + "/netdir/hosts.env").c_str(), 1);
  EXPECT_EQ(vrdn_gethostbyname("novhost", HB_AF_IPX), nullptr);
  ASSERT_NE(vrdn_gethostbyname("envhost", HB_AF_IPX), nullptr);
  unsetenv("NWIPXHost");
}

TEST_F(HbNetdirFiles, LiteralAndOwnIpxAddresses) {
  // Without IPX the host's own address cannot be read: no literal rule.
  EXPECT_EQ(vrdn_gethostbyname("00000001,0000c0a80001", HB_AF_IPX), nullptr);
  setenv("CBX_IPX_EMULATION", "loopback", 1);
  hostent* h = vrdn_gethostbyname("00000001,0000c0a80001", HB_AF_IPX);
  ASSERT_NE(h, nullptr);
  const uint8_t want[10] = {0, 0, 0, 1, 0, 0, 0xc0, 0xa8, 0, 1};
  EXPECT_EQ(std::memcmp(h->h_addr_list[0], want, 10), 0);
  EXPECT_STREQ(h->h_name, "00000001,0000c0a80001");
  // The local host's name gives the emulated own address.
  char me[65] = {};
  vdgethostname(me, 64);
  h = vrdn_gethostbyname(me, HB_AF_IPX);
  ASSERT_NE(h, nullptr);
  const uint8_t own[10] = {0, 0, 0, 1, 0, 0, 0x7f, 0, 0, 1};
  EXPECT_EQ(std::memcmp(h->h_addr_list[0], own, 10), 0);
  // The own address as text is named after the local host, also by address.
  h = vrdn_gethostbyname("00000001,00007f000001", HB_AF_IPX);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, me);
  h = vrdn_gethostbyaddr(reinterpret_cast<const char*>(own), 10, HB_AF_IPX);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, me);
}

TEST(HbIpxText, Forms) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t bytes[10];
  } cases[] = {
      {"00000001,0000c0a80001", true, {0, 0, 0, 1, 0, 0, 0xc0, 0xa8, 0, 1}},
      {"1.c0a80001", true, {0, 0, 0, 1, 0, 0, 0xc0, 0xa8, 0, 1}},
      {"1.2.3", true, {0, 0, 0, 1, 2, 3, 0, 0, 0, 0}},
      {"a.1.2.3.4.5.6", true, {0, 0, 0, 0xa, 1, 2, 3, 4, 5, 6}},
      {"00-00:00:02,00:00:c0:a8:00:02", true, {0, 0, 0, 2, 0, 0, 0xc0, 0xa8, 0, 2}},
      {"5 trailing words", true, {0, 0, 0, 5, 0, 0, 0, 0, 0, 0}},
      {"1.2.3.4.5.6.7.8", false, {}},
      {"123456789.1", false, {}},
      {"0001,xyz", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    uint8_t out[10];
    EXPECT_EQ(hb_ipx_aton(c.text, out), c.ok ? 1 : 0) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::memcmp(out, c.bytes, 10), 0) << c.text;
    }
  }
}

// Every entry of the machine's services file, looked up by name and by
// port, gives what the system's own lookups give.
TEST(HbNetdirSystem, ServicesAgreeWithGlibc) {
  ntshim::TempRoot root;  // no services file in the system directory: /etc/services
  struct Want {
    std::string name, proto;
    int port;
  };
  std::vector<Want> all;
  setservent(1);
  while (servent* s = getservent()) all.push_back({s->s_name, s->s_proto, s->s_port});
  endservent();
  ASSERT_FALSE(all.empty());
  for (const auto& w : all) {
    servent* g = getservbyname(w.name.c_str(), w.proto.c_str());
    ASSERT_NE(g, nullptr);
    std::string gname = g->s_name, gproto = g->s_proto;
    int gport = g->s_port;
    auto galiases = aliases(g->s_aliases);
    servent* m = vrdn_getservbyname(w.name.c_str(), w.proto.c_str());
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->s_name, gname);
    EXPECT_EQ(m->s_proto, gproto);
    EXPECT_EQ(m->s_port, gport);
    EXPECT_EQ(aliases(m->s_aliases), galiases) << w.name;

    g = getservbyport(w.port, w.proto.c_str());
    ASSERT_NE(g, nullptr);
    gname = g->s_name;
    m = vrdn_getservbyport(ntohs(static_cast<uint16_t>(w.port)), w.proto.c_str());
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(m->s_name, gname);
  }
}

}  // namespace
