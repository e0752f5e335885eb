// Media-database replies of versions 5 and 4: every result codec decodes
// the same bytes, then the free stream releases what was built.
#include <callnet/xdrfr.h>
#include <cbx/mmdbproto.h>
#include <stdlib.h>


// Turns the first byte into a choice of one of nine result types and reads the remaining bytes as
// an XDR memory stream. Each result starts zeroed and goes through its codec twice, once to decode
// and once against __xdr, with both return values ignored, so a decode that stops halfway is still
// released. The list pointer is then passed to free by the case itself, after the codec's own
// pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 9;
  ++data;
  --size;
  XDR x;
  xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<u_int>(size), XDR_DECODE);
  switch (which) {
    case 0: {
      ss_rslt r{};
      xdr_ss_rslt(&x, &r);
      xdr_ss_rslt(&__xdr, &r);
      // Under another status the bytes of u need not be a list pointer, so status decides whether
      // free may see them.
      if (r.status == MMDB_OK) free(r.u.sl);
      break;
    }
    case 1: {
      ssr_rslt r{};
      xdr_ssr_rslt(&x, &r);
      xdr_ssr_rslt(&__xdr, &r);
      if (r.status == MMDB_OK) free(r.u.ok.sl);
      break;
    }
    case 2: {
      vol_rslt r{};
      xdr_vol_rslt(&x, &r);
      xdr_vol_rslt(&__xdr, &r);
      if (r.status == MMDB_OK) free(r.u.vl);
      break;
    }
    case 3: {
      volr_rslt r{};
      xdr_volr_rslt(&x, &r);
      xdr_volr_rslt(&__xdr, &r);
      if (r.status == MMDB_OK) free(r.u.ok.vl);
      break;
    }
    case 4: {
      ssv_result r{};
      xdr_ssv_result(&x, &r);
      xdr_ssv_result(&__xdr, &r);
      // Here the list is a direct member, null if decoding never reached it, and free accepts
      // null.
      free(r.list);
      break;
    }
    case 5: {
      vol_result r{};
      xdr_vol_result(&x, &r);
      xdr_vol_result(&__xdr, &r);
      free(r.list);
      break;
    }
    case 6: {
      ssi_result r{};
      xdr_ssi_result(&x, &r);
      xdr_ssi_result(&__xdr, &r);
      free(r.list);
      break;
    }
    case 7: {
      vollocdb_result r{};
      xdr_vollocdb_result(&x, &r);
      xdr_vollocdb_result(&__xdr, &r);
      free(r.list);
      break;
    }
    default: {
      mmdb_rec r{};
      xdr_mmdb_rec(&x, &r);
      xdr_mmdb_rec(&__xdr, &r);
      break;
    }
  }
  xdr_destroy(&x);
  return 0;
}
