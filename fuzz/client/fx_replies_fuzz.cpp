// File-index replies: every result codec decodes the same bytes (lookup
// pages with positions and records, handles, information, sessions), then
// the free stream releases what was built.
#include <callnet/xdrfr.h>
#include <cbx/fxproto.h>

template <typename T>
static void one(XDR* x, bool_t (*codec)(XDR*, T*)) {
  T r{};
  codec(x, &r);
  codec(&__xdr, &r);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 6;
  ++data;
  --size;
  XDR x;
  xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<u_int>(size), XDR_DECODE);
  switch (which) {
    case 0: one(&x, xdr_cbxfx_lookup_res); break;
    case 1: one(&x, xdr_cbxfx_start_res); break;
    case 2: one(&x, xdr_cbxfx_info_res); break;
    case 3: one(&x, xdr_cbxfx_sessions_res); break;
    case 4: one(&x, xdr_cbxstat); break;
    default: one(&x, xdr_CBXFX_LOOKUP_args); break;
  }
  xdr_destroy(&x);
  return 0;
}
