// ntsc: the operator's command line to the service manager shim.
//
//   ntsc create NAME BINARY_PATH [start=auto|demand|disabled] [display=TEXT] [account=USER]
//   ntsc start NAME [ARG...]
//   ntsc stop|pause|continue|interrogate NAME
//   ntsc query NAME          current state, exit code, check point, wait hint, pid
//   ntsc qc NAME             the recorded configuration
//   ntsc delete NAME
// Exit status 0 on success, else 1 with the error number printed.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ntshim/services.h"

namespace svc = ntshim::services;

namespace {

// The numbers are those of the Win32 service states, where 4 is RUNNING. A value outside the seven
// known ones still prints, as UNKNOWN beside its number.
const char* state_name(uint32_t s) {
  switch (s) {
    case svc::kStopped: return "STOPPED";
    case svc::kStartPending: return "START_PENDING";
    case svc::kStopPending: return "STOP_PENDING";
    case svc::kRunning: return "RUNNING";
    case svc::kContinuePending: return "CONTINUE_PENDING";
    case svc::kPausePending: return "PAUSE_PENDING";
    case svc::kPaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

// Returns the exit status for main() to pass on, so a failed call gives 1.
int fail(const char* what, uint32_t e) {
  std::fprintf(stderr, "ntsc: %s failed: error %u\n", what, e);
  return 1;
}

void print_status(const std::string& name, const svc::ServiceStatus& s) {
  std::printf("SERVICE_NAME: %s\n  STATE: %u %s\n  CONTROLS_ACCEPTED: 0x%x\n  WIN32_EXIT_CODE: %u\n"
              "  SERVICE_EXIT_CODE: %u\n  CHECKPOINT: %u\n  WAIT_HINT: %u\n  PID: %d\n",
              name.c_str(), s.current_state, state_name(s.current_state), s.controls_accepted,
              s.win32_exit_code, s.service_specific_exit_code, s.check_point, s.wait_hint,
              static_cast<int>(s.process_id));
}

constexpr char kUsage[] =
    "usage: ntsc create NAME BINARY_PATH [start=auto|demand|disabled] [display=TEXT] [account=USER]\n"
    "       ntsc start NAME [ARG...]\n"
    "       ntsc stop|pause|continue|interrogate|query|qc|delete NAME\n"
    "       ntsc --help | --version\n";

// Status 2 tells a malformed command line from a call that the service manager refused, which
// gives 1.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("ntsc (ntstack) %s\n", NTSTACK_VERSION);
    return 0;
  }
  // Past this point argv[2] exists; each command below needs at least a name.
  if (argc < 3) return usage();
  std::string cmd = argv[1], name = argv[2];
  if (cmd == "create") {
    if (argc < 4) return usage();
    svc::ServiceConfig c;
    c.name = name;
    c.binary_path = argv[3];
    // Options may come in any order, and a repeated one takes its last value. They are read before
    // create_service() is called, so an unknown option leaves no record behind.
    for (int i = 4; i < argc; ++i) {
      // Both "display=" and "account=" have 8 characters, so substr(8) keeps what follows the
      // sign: "display=Tool_service" gives "Tool_service".
      std::string a = argv[i];
      if (a == "start=auto") c.start_type = svc::kAutoStart;
      else if (a == "start=demand") c.start_type = svc::kDemandStart;
      else if (a == "start=disabled") c.start_type = svc::kDisabled;
      else if (a.rfind("display=", 0) == 0) c.display_name = a.substr(8);
      else if (a.rfind("account=", 0) == 0) c.account = a.substr(8);
      else return usage();
    }
    if (uint32_t e = svc::create_service(c)) return fail("create", e);
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
  }
  if (cmd == "start") {
    // argc is at least 3 here, so the range is valid, and empty when no argument follows the name.
    std::vector<std::string> args(argv + 3, argv + argc);
    if (uint32_t e = svc::start_service(name, args)) return fail("start", e);
    // The status shown is a snapshot taken right after the start, so it may still be
    // START_PENDING.
    svc::ServiceStatus s;
    svc::query_status(name, s);
    print_status(name, s);
    return 0;
  }
  struct {
    const char* word;
    uint32_t control;
  } controls[] = {{"stop", svc::kControlStop},
                  {"pause", svc::kControlPause},
                  {"continue", svc::kControlContinue},
                  {"interrogate", svc::kControlInterrogate}};
  for (const auto& c : controls) {
    if (cmd != c.word) continue;
    if (argc != 3) return usage();
    svc::ServiceStatus s;
    // The control call itself fills s, so no second query is needed. Success does not prove a
    // change of state: a service that ignores a stop still prints RUNNING, with exit status 0.
    if (uint32_t e = svc::control_service(name, c.control, s)) return fail(c.word, e);
    print_status(name, s);
    return 0;
  }
  // query, qc and delete take a name and nothing else; create and start, which take more, have
  // returned above.
  if (argc != 3) return usage();
  if (cmd == "query") {
    svc::ServiceStatus s;
    if (uint32_t e = svc::query_status(name, s)) return fail("query", e);
    print_status(name, s);
    return 0;
  }
  if (cmd == "qc") {
    svc::ServiceConfig c;
    if (uint32_t e = svc::query_config(name, c)) return fail("qc", e);
    // An empty account is shown as LocalSystem, though the record itself holds no account name.
    std::printf("SERVICE_NAME: %s\n  DISPLAY_NAME: %s\n  START_TYPE: %u\n  BINARY_PATH_NAME: %s\n"
                "  SERVICE_START_NAME: %s\n",
                c.name.c_str(), c.display_name.c_str(), c.start_type, c.binary_path.c_str(),
                c.account.empty() ? "LocalSystem" : c.account.c_str());
    for (const auto& d : c.dependencies) std::printf("  DEPENDENCY: %s\n", d.c_str());
    return 0;
  }
  if (cmd == "delete") {
    if (uint32_t e = svc::delete_service(name)) return fail("delete", e);
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  // Reached by an unknown command word followed by one argument.
  return usage();
}
