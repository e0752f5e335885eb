// Machine and object names as the platform compares them.
#pragma once

#include <string_view>

#include "ntshim/root.h"

namespace ntshim {

// Equal without regard to ASCII case.
inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// "." , "localhost", this host's name or its first label, in any case.
NTSHIM_EXPORT bool is_local_host(std::string_view host);

}  // namespace ntshim
