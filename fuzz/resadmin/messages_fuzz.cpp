// QEV and credential-procedure messages (requests a service reads and
// replies a client reads): the first byte picks the codec.
#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "qev/qev.h"

// T is deduced from the codec's second parameter, so a case below names only its codec and gets an
// object of the matching type.
template <typename T>
void run(bool_t (*codec)(XDR*, T*), const uint8_t* d, size_t n) {
  // Must start zeroed: XDR decoders treat a non-null pointer as storage to fill, and
  // decode_encode's closing pass follows the same pointers.
  T obj{};
  qevfuzz::decode_encode(codec, d, n, &obj);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  // A first byte of 28 gives 28 % 15 = 13, xdr_resource; remainder 14 lands in default. Changing
  // the modulus remaps existing inputs.
  switch (data[0] % 15) {
    case 0: run(xdr_getids_reply, d, n); break;
    case 1: run(xdr_retrieve_reply, d, n); break;
    case 2: run(xdr_update_reply, d, n); break;
    case 3: run(xdr_create_reply, d, n); break;
    case 4: run(xdr_delete_reply, d, n); break;
    case 5: run(xdr_vrdnauth_reply, d, n); break;
    case 6: run(xdr_vrdnparms_reply, d, n); break;
    case 7: run(xdr_QEVPROC_GETIDS_args, d, n); break;
    case 8: run(xdr_QEVPROC_RETRIEVE_args, d, n); break;
    case 9: run(xdr_QEVPROC_UPDATE_args, d, n); break;
    case 10: run(xdr_VRDN_AUTH_args, d, n); break;
    case 11: run(xdr_VRDN_REAUTH_args, d, n); break;
    case 12: run(xdr_errinfo, d, n); break;
    case 13: run(xdr_resource, d, n); break;
    default: run(xdr_vrdnsvc_parms, d, n); break;
  }
  return 0;
}
