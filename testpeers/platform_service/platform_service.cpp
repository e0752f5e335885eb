// A sample storage-manager service: installs and removes itself with -ADD
// and -REM, runs under the service manager through libhostbase's service
// framework, reports running, and ends when it is stopped.
//
// Environment (set by the tests that run it):
//   PLATFORM_SERVICE_NAME           service name (default platform_service)
//   PLATFORM_SERVICE_DELAY_DIVISOR  waits through delay() last 1/N of their time
//   PLATFORM_SERVICE_NO_START       never reports running
//   PLATFORM_SERVICE_STOP_CODE      stops itself with this exit code once running
//   PLATFORM_SERVICE_OUT            file the main thread counts its rounds in
//   PLATFORM_SERVICE_START_TWICE    writes the second StartThisService result
//                                   to PLATFORM_SERVICE_OUT.twice
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostbase/hostbase.h"
#include "hostbase/ntservice.h"
#include "hostbase/osfacts.h"

namespace {

uint32_t divisor = 1;

uint32_t short_delay(uint32_t ms) {
  uint32_t d = ms / divisor;
  timespec ts{static_cast<time_t>(d / 1000), static_cast<long>(d % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
  return 0;
}

void on_stop(int32_t) { Quit = 1; }

// Written beside and renamed over, so a reader never sees the file empty
// between the truncation and the write.
void write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    if (std::fclose(f) == 0) std::rename(tmp.c_str(), path.c_str());
  }
}

}  // namespace

int main(int, char** argv) {
  const char* n = std::getenv("PLATFORM_SERVICE_NAME");
  std::string name = n && *n ? n : "platform_service";
  if (SvcInstalling(argv, name.c_str(), "Platform sample service")) return 0;
  if (const char* d = std::getenv("PLATFORM_SERVICE_DELAY_DIVISOR")) {
    divisor = static_cast<uint32_t>(std::strtoul(d, nullptr, 10));
    if (divisor > 1) hb_set_delay_func(short_delay);
    else divisor = 1;
  }
  vdinit();
  setMyname("platform_service");
  RegisterThisService(name.c_str());
  sethandlerfunc(on_stop);
  const char* out = std::getenv("PLATFORM_SERVICE_OUT");
  if (!std::getenv("PLATFORM_SERVICE_NO_START")) {
    StartThisService(nullptr);
    if (std::getenv("PLATFORM_SERVICE_START_TWICE") && out)
      write_file(std::string(out) + ".twice", std::to_string(StartThisService(nullptr)));
    if (const char* c = std::getenv("PLATFORM_SERVICE_STOP_CODE")) StopThisService(nullptr, std::atoi(c));
  }
  long rounds = 0;
  while (!quit_now()) {
    if (out) write_file(out, std::to_string(++rounds));
    timespec ts{0, 10 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  std::exit(0);
}
