// A small program run as a service by the tests: reports start pending,
// then running (stop, pause and continue accepted), writes its start
// arguments to args.out in the shim root, and follows the controls. Control
// 200 ends the process without a report. Command-line word "early" ends it
// before the dispatcher connects.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ntshim/root.h"
#include "ntshim/services.h"

namespace svc = ntshim::services;

static svc::StatusHandle g_handle = 0;

static void report(uint32_t state, uint32_t cp = 0, uint32_t hint = 0) {
  svc::ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = state == svc::kStartPending ? 0 : svc::kAcceptStop | svc::kAcceptPauseContinue;
  s.check_point = cp;
  s.wait_hint = hint;
  if (uint32_t e = svc::set_status(g_handle, s)) {
    if (FILE* f = std::fopen(ntshim::path("report-error.out").c_str(), "w")) {
      std::fprintf(f, "%u\n", e);
      std::fclose(f);
    }
    _exit(4);
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "early") == 0) return 0;
  if (!svc::run_by_service_manager()) return 3;
  svc::DispatchEntry e{svc::marked_service_name(), [](std::vector<std::string> args) {
    uint32_t err = 0;
    g_handle = svc::register_control_handler(svc::marked_service_name(), [](uint32_t c) {
      switch (c) {
        case svc::kControlStop:
          report(svc::kStopPending, 1, 1000);
          report(svc::kStopped);
          break;
        case svc::kControlPause: report(svc::kPaused); break;
        case svc::kControlContinue: report(svc::kRunning); break;
        case 200: _exit(9);
        default: report(svc::kRunning);
      }
    }, &err);
    if (!g_handle) _exit(5);
    report(svc::kStartPending, 1, 3000);
    if (FILE* f = std::fopen(ntshim::path("args.out").c_str(), "w")) {
      for (auto& a : args) std::fprintf(f, "%s\n", a.c_str());
      std::fclose(f);
    }
    report(svc::kRunning);
  }};
  return static_cast<int>(svc::start_dispatcher(std::span(&e, 1)));
}
