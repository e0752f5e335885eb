// Puts the test process in a network namespace of its own before any test
// runs, so that lookups reaching the system resolver (names and addresses
// not in /etc/hosts) never leave the machine: without interfaces they fail
// at once. private_network() tells whether that worked (it needs the right
// to make namespaces).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace hbtest {

inline bool private_network() {
  static const bool ok = unshare(CLONE_NEWNET) == 0;
  return ok;
}

// The private namespace with its loopback interface up, so tests that bind
// fixed loopback ports (the IPX/SPX emulation) run apart from every other
// test process. False when namespaces are not available.
inline bool private_loopback() {
  static const bool ok = [] {
    if (!private_network()) return false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq r{};
    std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags |= IFF_UP;
    up = up && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    close(s);
    return up;
  }();
  return ok;
}

namespace {
[[maybe_unused]] const bool private_network_at_start = private_network();
}

}  // namespace hbtest
