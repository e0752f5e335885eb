// The services shim's record files: the input is cut at 0xFF bytes into a
// service's config, status and switches files, then read back through the
// record readers and the query calls.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "../../shims/services/detail.h"
#include "fuzz_root.h"
#include "ntshim/services.h"

namespace svc = ntshim::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root();
  static const std::string dir = [] {
    std::string d = svc::record_dir("Fuzzed");
    std::string cmd = "mkdir -p '" + d + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return d;
  }();
  std::string_view all(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"config", "status", "switches"}) {
    size_t cut = all.find('\xff');
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    std::string_view part = all.substr(0, cut);
    f.write(part.data(), static_cast<std::streamsize>(part.size()));
    all = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  }
  svc::detail::Fields fields;
  (void)svc::detail::read_fields(dir + "/config", fields);
  svc::detail::Record rec;
  if (svc::detail::load_config(dir, rec)) (void)svc::detail::split_command_line(rec.config.binary_path);
  (void)svc::detail::load_status(dir);
  (void)svc::detail::load_switches(dir);
  (void)svc::detail::parse_proc_id(std::string_view(reinterpret_cast<const char*>(data), size));
  svc::ServiceStatus st;
  (void)svc::query_status("Fuzzed", st);
  svc::ServiceConfig cfg;
  (void)svc::query_config("Fuzzed", cfg);
  return 0;
}
