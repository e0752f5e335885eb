// qev_same_host: names that the IP host lookup does not know are compared
// as IPX hosts, by official name or by address.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "qev/qev.h"
#include "qev/qevsvc.h"

namespace {

TEST(SameHost, IpxHostsByNameOrAddress) {
  char tmpl[] = "/tmp/qevipxXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string hosts = std::string(tmpl) + "/hosts.ipx";
  std::ofstream(hosts) << "00000009,000000000009 ipxone ipxalias\n"
                          "00000009,000000000009 ipxtwo\n"
                          "0000000a,00000000000a ipxthree\n";
  setenv("NWIPXHost", hosts.c_str(), 1);
  struct Case {
    const char* a;
    const char* b;
    int32_t same;
  } cases[] = {
      {"ipxone", "IPXONE", 1},    // equal texts
      {"ipxalias", "ipxone", 1},  // one official name
      {"ipxone", "ipxtwo", 1},    // one address
      {"ipxone", "ipxthree", 0},
      {"ipxone", "nosuch", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(qev_same_host(c.a, c.b), c.same) << c.a << " " << c.b;
  unsetenv("NWIPXHost");
  unlink(hosts.c_str());
  rmdir(tmpl);
}

}  // namespace
