// Runs a test body in a fresh child process with environment variables set,
// for settings that the library reads once per process.
#pragma once

#include "child_process.h"

namespace sqlrt_test {

using childtest::Env;
using childtest::in_child;

}  // namespace sqlrt_test
