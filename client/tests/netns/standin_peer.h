// Stand-in peers of the client tests: children whose first output line is
// read with a deadline (the test-support library's).
#pragma once

#include "ntest/peer.h"

namespace cbxtest {
using Peer = ntest::Child;
}  // namespace cbxtest
