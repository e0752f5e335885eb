// mediarpt's query and report parsers over any text, then the heading of
// whatever report was parsed.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "mediarpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  mediarpt_reset();
  parse_query(text.c_str());
  parse_report(text.c_str());
  end_report_with_newline();
  print_header();
  mediarpt_reset();
  return 0;
}
