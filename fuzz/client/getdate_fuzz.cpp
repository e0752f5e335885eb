// The date parser on arbitrary texts at a fixed reference time.
#include <cbx/timeconv.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int32_t times;
  cbx_getdate_at(text.c_str(), 1772902800, &times);
  cbx_getendofday_at(text.c_str(), 1772902800);
  migstats_t m;
  migstats_parse(text.c_str(), &m);
  return 0;
}
