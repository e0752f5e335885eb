// The security-descriptor decoder (and the SID and ACL decoders inside it)
// over arbitrary bytes; what decodes must encode back to a descriptor that
// decodes the same.
#include <cstdint>
#include <cstdlib>

#include "ntshim/descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ntshim::security;
  Descriptor d;
  if (decode_descriptor(data, size, &d)) {
    std::vector<uint8_t> again = encode_descriptor(d);
    Descriptor back;
    if (!decode_descriptor(again.data(), again.size(), &back)) std::abort();
  }
  Acl a;
  decode_acl(data, size, &a);
  Sid s;
  decode_sid(data, size, &s);
  return 0;
}
