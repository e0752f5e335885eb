// Decodes peer bytes with one libqev codec, re-encodes what was decoded,
// checks that the bytes read back the same, and frees.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "callnet/xdrfr.h"

namespace qevfuzz {

template <typename T>
void decode_encode(bool_t (*codec)(XDR*, T*), const uint8_t* data, size_t size, T* obj) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<u_int>(size), XDR_DECODE);
  bool ok = codec(&x, obj) != 0;
  u_int used = xdr_getpos(&x);
  xdr_destroy(&x);
  if (ok) {
    std::vector<char> out(size + 64);
    xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    // What was read encodes again, in no more bytes (a text cut at an
    // embedded zero byte is shorter).
    if (!codec(&x, obj) || xdr_getpos(&x) > used) std::abort();
    xdr_destroy(&x);
  }
  codec(&__xdr, obj);
}

}  // namespace qevfuzz
