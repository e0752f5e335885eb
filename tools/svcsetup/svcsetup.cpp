// svcsetup: creates, removes, starts, stops and queries the storage
// manager's services for an installation script, and names this machine.
// Every error is one message box titled "TYR Installation" (written as a
// transcript line on standard error) and the exit status -1.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ntshim/services.h"
#include "ntshim/ui/backend.h"
#include "ntshim/ui/types.h"

#ifndef NTSTACK_VERSION
// Runs one service command per invocation, chosen by the first argument, and reports through the
// exit status. After the message backend is installed and the command word is recognised, the
// service manager is opened and the remaining words are consumed strictly left to right. Stopping
// and starting both work by sending a request and then polling the service state at five-second
// steps. Failures mostly leave through a single function that shows a message and ends the
// process, so code after a failed check is not reached.
#define NTSTACK_VERSION "0"
#endif

namespace svc = ntshim::services;
namespace ui = ntshim::ui;

namespace {

const char kTitle[] = "TYR Installation";
// Start-pending polls before /s gives up (5 seconds each).
const int kMaxStartPolls = 120;

// Ends the process, so callers need no return after it. Text beyond 1023 characters is cut by
// vsnprintf. It uses the installed backend, so set_backend must come first. A Unix shell sees
// exit(-1) as status 255.
[[noreturn]] void box_exit(uint32_t icon, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ui::backend().message_box(nullptr, text, kTitle, ui::MB_OK | icon);
  exit(-1);
}
#define FAIL(...) box_exit(ui::MB_ICONERROR, __VA_ARGS__)

// The documented 5-second pause; SVCSETUP_PAUSE_MS shortens it for tests.
void pause5() {
  long ms = 5000;
  if (const char* p = getenv("SVCSETUP_PAUSE_MS")) ms = atol(p);
  // Splits milliseconds into whole seconds and nanoseconds: 1500 gives 1 s and 500000000 ns.
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  // A signal can cut nanosleep short; it then leaves the remaining time in t, and the loop sleeps
  // just that remainder.
  while (nanosleep(&t, &t) != 0) {
  }
}

// Cursor over the command's operands. It starts at 2 because argv[0] is the program and argv[1]
// the command; each take() advances by one or exits when no word is left.
struct Words {
  int argc;
  char** argv;
  int next = 2;
  const char* take() {
    if (next >= argc) FAIL("Missing argument.");
    return argv[next++];
  }
};

int show_host() {
  // The zeroed buffer and the size less one keep the name terminated even if gethostname truncates
  // it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || !name[0]) FAIL("Cannot find server name.");
  std::string h(name);
  // Keeps the part before the first dot, or the whole name when there is none. With the loop
  // below, "TYRHOST.lab" prints as "Tyrhost".
  h = h.substr(0, h.find('.'));
  for (size_t i = 0; i < h.size(); ++i)
    h[i] = static_cast<char>(i == 0 ? toupper(static_cast<unsigned char>(h[i])) : tolower(static_cast<unsigned char>(h[i])));
  printf("%s\n", h.c_str());
  return 0;
}

int create(const char* dir, const char* name, const char* display, const char* autostart) {
  // Only a successful open counts as existing. Any other result goes on to create_service, whose
  // own failure is then reported.
  if (svc::open_service(name) == svc::kOk)
    box_exit(ui::MB_ICONEXCLAMATION,
             "Will not overwrite existing service: %s (%s).\nMake sure you de-installed any previous version of TYR",
             display, name);
  // Trailing separators are dropped so that joining adds exactly one: "/opt/tyr//" and name "svcd"
  // give "/opt/tyr/svcd". A bare "/" becomes empty and gives "/svcd".
  std::string d(dir);
  while (!d.empty() && (d.back() == '/' || d.back() == '\\')) d.pop_back();
  const std::string path = d + "/" + name;
  // The limit applies before any quotes are added; the message shows at most 64 characters of the
  // directory.
  if (path.size() > 255) FAIL("Program path too long: %s/%s.", d.substr(0, 64).c_str(), name);
  svc::ServiceConfig c;
  c.name = name;
  c.display_name = display;
  c.service_type = svc::kOwnProcess;
  // Only the first character counts: "0" disables the service, while any other text, even an empty
  // word, selects automatic start.
  c.start_type = autostart[0] != '0' ? svc::kAutoStart : svc::kDisabled;
  c.error_control = svc::kErrorNormal;
  // A path holding a space or tab is quoted so it stays one word in the service's command line.
  c.binary_path = path.find_first_of(" \t") != std::string::npos ? "\"" + path + "\"" : path;
  c.account = "";
  if (svc::create_service(c) != svc::kOk)
    box_exit(ui::MB_ICONEXCLAMATION, "Cannot create service: %s (%s).", display, name);
  return 0;
}

// Stops the service within `seconds`; a failing status query ends the wait
// (as a failure when strict).
void stop(const char* name, int seconds, bool strict) {
  uint32_t e = svc::open_service(name);
  if (e == svc::kErrServiceDoesNotExist) return;
  if (e != svc::kOk) FAIL("Cannot open service: %s.", name);
  svc::ServiceStatus st;
  // Success is judged by the state polled below, not by this call's result, so a service that was
  // already stopped passes on the first query.
  svc::control_service(name, svc::kControlStop, st);
  // Counts nominal seconds, not elapsed time. With seconds = 12 it queries at 0, 5, 10 and 15, and
  // fails at 15 if still not stopped; with 0 it queries just once.
  for (int waited = 0;; waited += 5) {
    if (svc::query_status(name, st) != svc::kOk) {
      if (strict) FAIL("Cannot stop service: %s.", name);
      return;
    }
    if (st.current_state == svc::kStopped) return;
    if (waited >= seconds) FAIL("Cannot stop service: %s.", name);
    pause5();
  }
}

// The stop is not strict, so a failing status query does not prevent deletion, but a timeout exits
// before it. The service is opened again because stop() also returns quietly when it does not
// exist, which counts as success here.
int remove(const char* name, int seconds) {
  stop(name, seconds, false);
  uint32_t e = svc::open_service(name);
  if (e == svc::kErrServiceDoesNotExist) return 0;
  if (e != svc::kOk) FAIL("Cannot open service: %s.", name);
  if (svc::delete_service(name) != svc::kOk) FAIL("Cannot delete service: %s.", name);
  return 0;
}

int start(const char* name) {
  if (svc::open_service(name) != svc::kOk) FAIL("Cannot open service: %s.", name);
  svc::start_service(name);
  svc::ServiceStatus st;
  // Pauses before each query and leaves on the first state other than start-pending. The 120th
  // poll ends the wait regardless, about 10 minutes at the full pause, and a service still pending
  // then fails the running check below.
  for (int polls = 0;; ++polls) {
    pause5();
    if (svc::query_status(name, st) != svc::kOk) FAIL("Cannot start service: %s.", name);
    if (st.current_state != svc::kStartPending || polls + 1 >= kMaxStartPolls) break;
  }
  if (st.current_state != svc::kRunning) FAIL("Cannot start service: %s.", name);
  return 0;
}

// Exit status answers the question for a script: 0 when installed, 1 when not; other open errors
// exit with a message.
int installed(const char* name) {
  uint32_t e = svc::open_service(name);
  if (e == svc::kErrServiceDoesNotExist) return 1;
  if (e != svc::kOk) FAIL("Cannot open service: %s.", name);
  return 0;
}

// Returns 0 only for the running state. A service that cannot be opened, for whatever reason,
// counts as not running (1); a failed status query gives -1 without a message.
int running(const char* name) {
  if (svc::open_service(name) != svc::kOk) return 1;
  svc::ServiceStatus st;
  if (svc::query_status(name, st) != svc::kOk) return -1;
  return st.current_state == svc::kRunning ? 0 : 1;
}

void usage(FILE* fp) {
  fputs("usage: svcsetup /h\n"
        "       svcsetup /c dir name display auto\n"
        "       svcsetup /d name seconds\n"
        "       svcsetup /s name\n"
        "       svcsetup /e name seconds\n"
        "       svcsetup /i name\n"
        "       svcsetup /r name\n",
        fp);
}

}  // namespace

extern "C" int svcsetup(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    usage(stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("svcsetup (ntstack) %s\n", NTSTACK_VERSION);
    return 0;
  }
  // Static, so the registered pointer stays valid after this function returns. It must be
  // installed before the first FAIL below.
  static ui::SilentBackend silent(2);
  ui::set_backend(&silent);
  Words w{argc, argv};
  if (argc < 2) FAIL("Missing argument.");
  const std::string cmd = argv[1];
  if (cmd == "/h") return show_host();
  static const char* const known[] = {"/c", "/d", "/s", "/e", "/i", "/r"};
  bool ok = false;
  // Unknown commands are turned away before the service manager is opened. A new command needs an
  // entry here and its own branch below, or it would fall through to running().
  for (const char* k : known) ok |= cmd == k;
  if (!ok) FAIL("Wrong argument: %s.", cmd.c_str());
  if (svc::open_manager() != svc::kOk) FAIL("Cannot open Service Manager.");
  if (cmd == "/c") {
    // Taken in separate statements because C++ leaves the evaluation order of call arguments
    // unspecified, and these words must be read in sequence.
    const char* dir = w.take();
    const char* name = w.take();
    const char* display = w.take();
    const char* autostart = w.take();
    return create(dir, name, display, autostart);
  }
  const char* name = w.take();
  // atoi turns a non-numeric word into 0, which leaves a single status query and no waiting.
  if (cmd == "/d") return remove(name, atoi(w.take()));
  if (cmd == "/e") {
    stop(name, atoi(w.take()), true);
    return 0;
  }
  if (cmd == "/s") return start(name);
  if (cmd == "/i") return installed(name);
  return running(name);
}

int main(int argc, char** argv) { return svcsetup(argc, argv); }
