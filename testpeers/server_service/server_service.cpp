// Stand-in for the database server's service program (run as
// "<dir>/bin/vtscpah <server>" by the service manager). Started with "-iy"
// (and "-E") it creates the named event "DLTX_VTINIT_COMPLETE_<server>" and
// signals it; it serves the message pipe "\\.\pipe\VantorService_<server>":
// a request is the byte 0x01 followed by a command line, the reply a 32-bit
// little-endian result. It stops on the stop control and then removes its
// event and its pipe.
//
// Knobs (environment, which the service manager passes on):
//   VTSCPAH_EVENT_DELAY_MS  wait this long before signalling the event
//   VTSCPAH_EVENT           "never": create the event, never signal it;
//                           "gone": create it and remove it again unsignalled
//                           (after the delay); "late": create it only in the
//                           service main (else the program creates it first)
//   VTSCPAH_REPLY_CODE      the result every request gets (default 0)
//   VTSCPAH_NO_REPLY        read requests, never answer them
//   VTSCPAH_NO_PIPE         serve no pipe
//   VTSCPAH_RECORD          file the records are appended to (default
//                           <shim root>/vtscpah.rec)
// Records: "main", the program's arguments; "service", the service main's
// arguments; "request", the request's bytes; "stop". Each record is its
// fields, each followed by NUL, then a line feed.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ntshim/pipes.h"
#include "ntshim/root.h"
#include "ntshim/services.h"
#include "ntshim/sync.h"

namespace svc = ntshim::services;
namespace pipes = ntshim::pipes;
namespace nsync = ntshim::sync;

namespace {

svc::StatusHandle g_handle = 0;
std::string g_server;
std::atomic<bool> g_stop{false};
pipes::Listener g_listener;

const char* knob(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void record(const std::vector<std::string>& fields) {
  const char* r = knob("VTSCPAH_RECORD");
  const std::string path = r ? r : ntshim::path("vtscpah.rec");
  std::string line;
  for (const auto& f : fields) {
    line += f;
    line += '\0';
  }
  line += '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, line.data(), line.size()) < 0) { /* a record lost is seen by the test */ }
  ::close(fd);
}

void report(uint32_t state) {
  svc::ServiceStatus s;
  s.current_state = state;
  s.controls_accepted = state == svc::kRunning ? svc::kAcceptStop : 0;
  svc::set_status(g_handle, s);
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

std::string event_name() { return "DLTX_VTINIT_COMPLETE_" + g_server; }

void serve_pipe() {
  uint32_t err = 0;
  const bool no_reply = knob("VTSCPAH_NO_REPLY") != nullptr;
  const char* code = knob("VTSCPAH_REPLY_CODE");
  const uint32_t result = code ? static_cast<uint32_t>(std::strtoul(code, nullptr, 0)) : 0;
  while (!g_stop) {
    pipes::Pipe p = g_listener.accept(&err);
    if (!p.is_open()) break;
    std::vector<char> buf(4096);
    pipes::ReadResult r = p.read_message(std::span(buf));
    if (r.error != pipes::kOk && r.error != pipes::kErrMoreData) continue;
    record({"request", std::string(buf.data(), r.bytes)});
    if (no_reply) {
      // Hold the connection until the client gives up or the stop.
      while (!g_stop && !p.wait_readable(50)) {
      }
      continue;
    }
    const unsigned char le[4] = {static_cast<unsigned char>(result), static_cast<unsigned char>(result >> 8),
                                 static_cast<unsigned char>(result >> 16), static_cast<unsigned char>(result >> 24)};
    p.write(std::as_bytes(std::span(le)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words{"main"};
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  record(words);
  if (argc < 2) return 2;
  g_server = argv[1];
  if (!svc::run_by_service_manager()) return 3;
  const char* how = knob("VTSCPAH_EVENT");
  // The event exists before the service reports, as the server's does.
  nsync::Event early;
  if (!how || std::strcmp(how, "late") != 0) early = nsync::Event::create(event_name(), true, false);
  std::thread pipe_thread;
  svc::DispatchEntry e{svc::marked_service_name(), [&](std::vector<std::string> args) {
    std::vector<std::string> f{"service"};
    f.insert(f.end(), args.begin(), args.end());
    record(f);
    uint32_t err = 0;
    g_handle = svc::register_control_handler(svc::marked_service_name(), [](uint32_t c) {
      if (c != svc::kControlStop) {
        report(svc::kRunning);
        return;
      }
      record({"stop"});
      g_stop = true;
      g_listener.shutdown();
      nsync::Event::remove(event_name());
      report(svc::kStopped);
    }, &err);
    if (!g_handle) _exit(5);
    report(svc::kRunning);
    // The pipe is there before the event is signalled.
    if (!knob("VTSCPAH_NO_PIPE")) {
      uint32_t perr = 0;
      g_listener = pipes::Listener::create("\\\\.\\pipe\\VantorService_" + g_server, pipes::ListenerOptions{}, &perr);
      if (g_listener.is_open()) pipe_thread = std::thread(serve_pipe);
    }
    bool init = false;
    for (size_t i = 1; i < args.size(); ++i) init = init || args[i] == "-iy";
    if (!init) return;
    nsync::Event ev = nsync::Event::create(event_name(), true, false);
    if (const char* d = knob("VTSCPAH_EVENT_DELAY_MS")) sleep_ms(std::atol(d));
    if (how && std::strcmp(how, "gone") == 0) {
      ev.close();
      nsync::Event::remove(event_name());
      return;
    }
    if (!how || std::strcmp(how, "never") != 0) ev.set();
  }};
  const uint32_t rc = svc::start_dispatcher(std::span(&e, 1));
  g_stop = true;
  g_listener.shutdown();
  if (pipe_thread.joinable()) pipe_thread.join();
  g_listener.close();
  nsync::Event::remove(event_name());
  return static_cast<int>(rc);
}
