// Security identifiers, one type and one codec for the whole security shim.
//
// Stored form: revision (1), sub-authority count (at most 15), 6-byte
// big-endian identifier authority, little-endian 32-bit sub-authorities.
// Text form: "S-1-<authority>-<sub>...".
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "ntshim/root.h"

namespace ntshim::security {

struct Sid {
  uint8_t revision = 1;
  uint64_t authority = 0;  // 48 bits
  std::vector<uint32_t> sub;
  bool operator==(const Sid&) const = default;
};

NTSHIM_EXPORT std::vector<uint8_t> encode_sid(const Sid& s);
// Bytes used, 0 for a malformed or cut SID.
NTSHIM_EXPORT size_t decode_sid(const uint8_t* p, size_t n, Sid* out);
NTSHIM_EXPORT std::string sid_text(const Sid& s);
NTSHIM_EXPORT std::optional<Sid> sid_from_text(const std::string& text);

}  // namespace ntshim::security
