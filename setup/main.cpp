// dbsetup: creates, updates, reverts and removes database server instances.
#include <unistd.h>

#include <string>
#include <vector>

#include "instapp.h"

int main(int argc, char** argv) {
  using namespace dbsetup;
  std::vector<std::string> args(argv + 1, argv + argc);
  bool script = false;
  for (const auto& a : args)
    if (a == "-s" || a == "-S" || a == "/s") script = true;
  // An operator at a console answers boxes there; otherwise, and in a
  // silent run, boxes answer themselves and are noted on standard error.
  SilentBackend silent(2);
  TerminalBackend terminal(0, 1);
  set_backend(!script && isatty(0) && isatty(1) ? static_cast<Backend*>(&terminal) : &silent);

  CInstApp app;
  app.SetCommandLine(args);
  if (!app.LoadResourceLibrary()) return 1;
  if (!app.InitInstance()) return 1;
  return app.Run();
}
