// dbsetup: creates, updates, reverts and removes database server instances.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "instapp.h"

namespace {

constexpr char kUsage[] =
    "usage: dbsetup [-c | -d | -r | -uall | -dall | -rall] [-n server] [-s script | -f script]\n"
    "               [-v version] [-apw password | -apw -] [server]\n"
    "       dbsetup --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace dbsetup;
  // --help and --version answer before anything reads or writes the
  // instance's stores.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("dbsetup (ntstack) %s\n", NTSTACK_VERSION);
    return 0;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  bool script = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-s") == 0 || std::strcmp(argv[i], "/s") == 0) script = true;
    // The password given with -apw is taken out of the process's visible
    // command line (it was kept in args).
    if ((std::strcmp(argv[i], "-apw") == 0 || std::strcmp(argv[i], "/apw") == 0) && i + 1 < argc)
      std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
  }
  // An operator at a console answers boxes there; otherwise, and in a
  // silent run, boxes answer themselves and are noted on standard error.
  SilentBackend silent(2);
  TerminalBackend terminal(0, 1);
  set_backend(!script && isatty(0) && isatty(1) ? static_cast<Backend*>(&terminal) : &silent);

  CInstApp app;
  app.SetCommandLine(args);
  if (!app.InitInstance()) return 1;
  return app.Run();
}
