// Replies of the recover road: lookups and version lists (whose records
// are turned into clear form as cbx_lookup and cbx_versions do), volume
// answers, recover start and status replies, index lookup pages with their
// positions; everything decoded is released through the free stream.
#include <callnet/xdrfr.h>
#include <cbx/fxproto.h>
#include <cbx/saveproto.h>

namespace {

template <typename T>
void one(XDR* x, bool_t (*codec)(XDR*, T*), void (*use)(T*) = nullptr) {
  T r{};
  if (codec(x, &r) && use) use(&r);
  codec(&__xdr, &r);
}

void clear(const ssaverec* opq) {
  if (!opq) return;
  saverec sr{};
  sr_opq_to_clr(opq, &sr);
  xdr_saverec(&__xdr, &sr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 7;
  ++data;
  --size;
  XDR x;
  xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<u_int>(size), XDR_DECODE);
  switch (which) {
    case 0: one<lookup_reply>(&x, xdr_lookup_reply, [](lookup_reply* r) { clear(r->rec); }); break;
    case 1:
      one<versions_reply>(&x, xdr_versions_reply, [](versions_reply* r) {
        for (u_int i = 0; i < r->versions.versions_len; ++i) clear(r->versions.versions_val[i].rec);
      });
      break;
    case 2: one(&x, xdr_volumes_reply); break;
    case 3: one(&x, xdr_rstart_reply); break;
    case 4: one(&x, xdr_rstatus_reply); break;
    case 5: one(&x, xdr_mversions_reply); break;
    default: one(&x, xdr_cbxfx_lookup_res); break;
  }
  xdr_destroy(&x);
  return 0;
}
