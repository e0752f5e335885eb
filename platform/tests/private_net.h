// Puts the test process in a network namespace of its own before any test
// runs, so that lookups reaching the system resolver (names and addresses
// not in /etc/hosts) never leave the machine: without interfaces they fail
// at once. private_network() tells whether that worked (it needs the right
// to make namespaces).
#pragma once

#include <sched.h>

namespace hbtest {

inline bool private_network() {
  static const bool ok = unshare(CLONE_NEWNET) == 0;
  return ok;
}

namespace {
[[maybe_unused]] const bool private_network_at_start = private_network();
}

}  // namespace hbtest
