// Save-file headers and save records from untrusted bytes: the header
// decoder in both forms, the opaque-form conversion, the attribute
// decoders behind getua and get_bsaattr, and the free pass.
#include <callnet/xdrfr.h>
#include <cbx/savefile.h>

#include <cstring>
#include <vector>

// Picks one of four decoding paths by the first byte. Two of them carry a successfully decoded
// header or record on into the conversion helpers, and each structure built on the way gets its
// own release. The last path leaves the XDR stream unread and works on the raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<char> buf(data + 1, data + size);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
  switch (data[0] % 4) {
    case 0: {
      sfhead h{};
      if (xdr_sfhead(&x, &h) && h.sf_more) {
        dosattr da{};
        getua(&h.sf_rec, &da);
        xdr_dosattr(&__xdr, &da);
        cbbsa_objectdescriptor_t od{};
        // Set only after getua has seen the decoded type; get_bsaattr then gets every record
        // marked as BSA.
        h.sf_rec.sr_catype = CATYPE_BSA;
        get_bsaattr(&h.sf_rec, &od);
        xdr_cbbsa_objectdescriptor_t(&__xdr, &od);
        asmrec* copy = ar_dup(h.sf_rec.sr_ar);
        ar_free(copy);
      }
      xdr_sfhead(&__xdr, &h);
      break;
    }
    case 1: {
      ssaverec s{};
      if (xdr_ssaverec(&x, &s)) {
        saverec r;
        sr_opq_to_clr(&s, &r);
        xdr_saverec(&__xdr, &r);
      }
      xdr_ssaverec(&__xdr, &s);
      break;
    }
    case 2: {
      unixattr u{};
      xdr_unixattr(&x, &u);
      xdr_unixattr(&__xdr, &u);
      cbattr c{};
      xdr_cbattr(&x, &c);
      xdr_cbattr(&__xdr, &c);
      break;
    }
    case 3: {
      std::vector<char> src(data + 1, data + size);
      // The decoder is told the size of dst but not of src, so 65537 zero bytes follow the input:
      // 10 bytes become 65547.
      src.resize(src.size() + 256 * 256 + 1, 0);
      char dst[300];
      dosdcl_decode(dst, src.data(), sizeof dst);
      break;
    }
  }
  xdr_destroy(&x);
  return 0;
}
