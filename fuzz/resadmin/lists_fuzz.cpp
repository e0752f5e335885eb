// Value, attribute, identifier and resource lists as a peer sends them:
// the first byte picks the codec, the rest is the record. Decoding runs
// twice into the same chain so that reused nodes are exercised.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "qev/qev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  switch (data[0] % 6) {
    case 0: {
      val first{};
      qevfuzz::decode_encode(xdr_vallist, d, n, &first);
      break;
    }
    case 1: {
      attr first{};
      XDR x;
      xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(d)), static_cast<u_int>(n), XDR_DECODE);
      xdr_attrlist(&x, &first);
      xdr_destroy(&x);
      qevfuzz::decode_encode(xdr_attrlist, d + n / 2, n - n / 2, &first);
      break;
    }
    case 2: {
      residlist first{};
      qevfuzz::decode_encode(xdr_residlist, d, n, &first);
      break;
    }
    case 3: {
      reslist first{};
      qevfuzz::decode_encode(xdr_reslist, d, n, &first);
      break;
    }
    case 4: {
      val first{};
      qevfuzz::decode_encode(bogus_xdr_vallist, d, n, &first);
      break;
    }
    default: {
      attr first{};
      qevfuzz::decode_encode(bogus_xdr_attrlist, d, n, &first);
      break;
    }
  }
  return 0;
}
