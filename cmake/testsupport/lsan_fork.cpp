// Linked into every test program of the sanitizer build. A forked child that
// ends through exit() while one of its threads is still starting can hang
// the leak checker inside the sanitizer runtime; children are not checked
// for leaks (their parent, and every exec'd child, still is).
#include <unistd.h>

namespace {
const pid_t g_main_pid = getpid();
}

extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return getpid() != g_main_pid;
}
