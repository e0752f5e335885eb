// postora: the message server. Run by the service manager it serves the
// message pipe as the service "Postora"; with -f it does so in the
// foreground for an operator. Started otherwise it returns at once.
#include <getopt.h>

#include <cstdio>

#include "protocol.h"
#include "service.h"
#include "settings.h"

namespace svc = ntshim::services;

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: %s [-f]\n"
      "  -f, --foreground  serve the message pipe in the foreground until Ctrl-C\n"
      "  -h, --help        show this text\n"
      "  -V, --version     show the version\n";
  static const option kOptions[] = {{"foreground", no_argument, nullptr, 'f'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  bool foreground = false;
  int opt;
  while ((opt = getopt_long(argc, argv, "fhV", kOptions, nullptr)) != -1) {
    switch (opt) {
      case 'f': foreground = true; break;
      case 'h': std::printf(kUsage, argv[0]); return 0;
      case 'V': std::printf("postora (ntstack) %s\n", NTSTACK_VERSION); return 0;
      default: std::fprintf(stderr, kUsage, argv[0]); return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument %s\n", argv[0], argv[optind]);
    std::fprintf(stderr, kUsage, argv[0]);
    return 2;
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
