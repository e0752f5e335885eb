// postora: the message server. Run by the service manager it serves the
// message pipe as the service "Postora"; with -f it does so in the
// foreground for an operator. Started otherwise it returns at once.
#include <cstdio>
#include <cstring>

#include "protocol.h"
#include "service.h"
#include "settings.h"

namespace svc = ntshim::services;

int main(int argc, char** argv) {
  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-f") == 0 || std::strcmp(argv[i], "--foreground") == 0) {
      foreground = true;
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: %s [-f]\n  -f, --foreground  serve the message pipe in the foreground until Ctrl-C\n",
                  argv[0]);
      return 0;
    } else {
      std::fprintf(stderr, "%s: unknown option %s (try -h)\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (foreground) {
    std::string warning;
    postora::Config cfg = postora::load_config(&warning);
    if (!warning.empty()) std::fprintf(stderr, "postora: %s\n", warning.c_str());
    return postora::run_foreground(cfg);
  }
  if (!svc::run_by_service_manager()) return 0;
  svc::DispatchEntry entry{std::string(postora::kServiceName), postora::service_main};
  svc::start_dispatcher(std::span(&entry, 1));
  return 0;
}
