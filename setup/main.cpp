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
  bool script = false, any_script = false, create = false;
  for (int i = 1; i < argc; ++i) {
    auto is = [&](const char* sw) { return (argv[i][0] == '-' || argv[i][0] == '/') && std::strcmp(argv[i] + 1, sw) == 0; };
    if (is("c")) create = true;
    if (is("d") || is("r") || is("uall") || is("dall") || is("rall")) create = false;
    if (is("s")) script = true;
    if (!(is("s") || is("f") || is("n") || is("v") || is("apw")) || i + 1 == argc) continue;
    if (is("s") || is("f")) any_script = true;
    // The password given with -apw is taken out of the process's visible
    // command line (it was kept in args).
    if (is("apw")) std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
    ++i;  // the switch's value
  }
  const bool terminal = isatty(0) && isatty(1);
  // A create needs answers: from a script, or from an operator at a
  // terminal. Without either nothing is read or written.
  if (create && !any_script && !terminal) {
    std::fputs("dbsetup: -c needs a script (-s script) or a terminal to answer its questions; "
               "nothing was changed\n", stderr);
    return 1;
  }
  // An operator at a console answers boxes there; otherwise, and in a
  // silent run, boxes answer themselves and are noted on standard error.
  SilentBackend silent(2);
  TerminalBackend term(0, 1);
  set_backend(!script && terminal ? static_cast<Backend*>(&term) : &silent);

  CInstApp app;
  app.SetCommandLine(args);
  if (!app.InitInstance()) return 1;
  return app.Run();
}
