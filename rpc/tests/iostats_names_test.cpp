// Address texts of statistics file names. This program supplies its own
// getnameinfo (it takes precedence over the C library's for libcallnet), so
// that the host names an address lookup may return can be chosen.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "callnet/iostats.h"

namespace {
const char* g_name = nullptr;  // null: no name found
}

extern "C" __attribute__((visibility("default"))) int getnameinfo(const struct sockaddr*, socklen_t, char* host, socklen_t hostlen, char*, socklen_t,
                           int) {
  if (g_name == nullptr) return EAI_NONAME;
  std::snprintf(host, hostlen, "%s", g_name);
  return 0;
}

namespace {

std::string text(uint32_t ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  char out[128];
  rpc_iostats_addrtext(&sa, sizeof sa, out, sizeof out);
  return out;
}

TEST(IostatsAddrText, Forms) {
  struct Case {
    const char* name;
    uint32_t ip;
    uint16_t port;
    const char* want;
  };
  const Case cases[] = {
      {"localhost", 0x7F000001, 7938, "port=7938"},
      {"backup1.example", 0x0A000002, 111, "backup1.example:111"},
      {nullptr, 0xC0A80105, 9001, "192.168.1.5:9001"},
      // A name from the resolver cannot leave the statistics directory or
      // carry control characters into the file name.
      {"../../etc/x\\y\x01\n", 0x0A000003, 5, "....etcxy:5"},
  };
  for (const auto& c : cases) {
    g_name = c.name;
    EXPECT_EQ(text(c.ip, c.port), c.want) << (c.name ? c.name : "(no name)");
  }
  g_name = nullptr;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  char out[16] = "unchanged";
  rpc_iostats_addrtext(&un, sizeof un, out, sizeof out);
  EXPECT_STREQ(out, "");
}

}  // namespace
