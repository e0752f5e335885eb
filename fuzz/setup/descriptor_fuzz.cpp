// Stored security descriptors (as read back from a file's attribute or a
// key) and identifiers over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ntshim/accounts.h"
#include "secdesc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto entries = dbsetup::ReadDescriptor(bytes)) {
    for (const auto& e : *entries) {
      ntshim::security::Sid sid;
      if (ntshim::security::sid_from_bytes(e.sid, sid) == e.sid.size())
        (void)ntshim::security::sid_text(sid);
    }
  }
  ntshim::security::Sid sid;
  if (size_t n = ntshim::security::sid_from_bytes(bytes, sid)) {
    // What was read writes back to the same bytes.
    if (ntshim::security::sid_bytes(sid) != bytes.substr(0, n)) __builtin_trap();
  }
  return 0;
}
