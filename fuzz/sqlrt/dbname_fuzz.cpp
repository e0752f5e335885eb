// Database specifications of any text, into small and large buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sqlrt/dbname.h"

// Tries one specification at four buffer capacities; the outputs are checked only when the call
// returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, std::strlen(text.c_str()));
  // Capacity 1 has room for the terminator alone.
  for (int32_t cap : {1, 4, 19, 257}) {
    std::string server(static_cast<size_t>(cap), '\0'), database(static_cast<size_t>(cap), '\0');
    int32_t is_path = 0, form = 0;
    if (_gpdbenv(text.c_str(), server.data(), cap, database.data(), cap, &is_path, &form) == 0) {
      // Each string keeps its own NUL at index cap, so an unterminated result measures cap: with
      // 4, three characters pass and four trap.
      if (std::strlen(server.c_str()) >= static_cast<size_t>(cap) ||
          std::strlen(database.c_str()) >= static_cast<size_t>(cap))
        __builtin_trap();
    }
  }
  return 0;
}
