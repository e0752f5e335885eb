// The operator's tool for the delayed moves that MoveFileEx registered
// (MOVEFILE_DELAY_UNTIL_REBOOT): lists them, or carries them out as the
// system would at its next start.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ntshim/win32files.h"

namespace {

constexpr char kUsage[] =
    "usage: %s -l | -a\n  -l  list the pending moves\n  -a  carry them out and empty the list\n"
    "  --help, --version\n";

int usage(const char* prog) {
  std::fprintf(stderr, kUsage, prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage(argv[0]);
  if (std::strcmp(argv[1], "--help") == 0) {
    std::printf(kUsage, argv[0]);
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("ntmoves (ntstack) %s\n", NTSTACK_VERSION);
    return 0;
  }
  if (std::strcmp(argv[1], "-l") == 0) {
    for (const auto& m : ntshim::files::pending_moves())
      std::printf("%s -> %s\n", m.from.c_str(), m.to.empty() ? "(delete)" : m.to.c_str());
    return 0;
  }
  if (std::strcmp(argv[1], "-a") == 0) {
    size_t total = ntshim::files::pending_moves().size();
    int done = ntshim::files::apply_pending_moves();
    std::printf("%d of %zu pending moves done\n", done, total);
    return static_cast<size_t>(done) == total ? 0 : 1;
  }
  return usage(argv[0]);
}
