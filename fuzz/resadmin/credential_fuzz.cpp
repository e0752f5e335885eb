// A received flavour-30013 credential (as a service reads it), decoded with
// a fixed server key, and the parameter chain codec on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_common.h"
#include "qev/qev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  static unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i * 37 + 1);
  char* server = nullptr;
  vrdnauth_parms* p = nullptr;
  errinfo* e = vrdn_auth_decode(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), key, &server, &p);
  if (e == nullptr) {
    if (server == nullptr || p == nullptr) std::abort();
    free(server);
    xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnauth_parms), p);
  } else if (server != nullptr || p != nullptr) {
    std::abort();
  }
  vrdnauth_parms first{};
  qevfuzz::decode_encode(xdr_vrdnauth_parms, data, size, &first);
  return 0;
}
