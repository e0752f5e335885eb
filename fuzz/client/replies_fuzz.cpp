// Replies of the media daemon and of the save protocol from untrusted
// bytes, each decoded and released with the free pass.
#include <callnet/xdrfr.h>
#include <cbx/mmproto.h>
#include <cbx/saveproto.h>

#include <vector>

namespace {

// Runs one input through one codec chosen by its first byte. The entry point strips that byte and
// hands the rest to the template, which deduces the reply type from the codec's signature, so
// adding a codec takes only a new case.
template <typename T>
void one(const std::vector<char>& buf, bool_t (*codec)(XDR*, T*)) {
  // The stream takes a non-const pointer while buf is const, hence a copy of its own.
  std::vector<char> copy(buf);
  XDR x;
  xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
  T v{};
  codec(&x, &v);
  // Runs after a failed decode too, relying on the zeroed v for members not reached.
  codec(&__xdr, &v);
  xdr_destroy(&x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<char> buf(data + 1, data + size);
  // Sixteen cases cover every remainder: 27 gives 11, the versions reply.
  switch (data[0] % 16) {
    case 0: one(buf, xdr_sstart_reply); break;
    case 1: one(buf, xdr_mm_reply); break;
    case 2: one(buf, xdr_rstart_reply); break;
    case 3: one(buf, xdr_rstatus_reply); break;
    case 4: one(buf, xdr_ichunk_setup_results); break;
    case 5: one(buf, xdr_ichunk_info_t); break;
    case 6: one(buf, xdr_ss_t); break;
    case 7: one(buf, xdr_vol_t); break;
    case 8: one(buf, xdr_MM_CHUNK_args); break;
    case 9: one(buf, xdr_MM_ICHUNK_args); break;
    case 10: one(buf, xdr_ctxinfo); break;
    case 11: one(buf, xdr_versions_reply); break;
    case 12: one(buf, xdr_lookup_reply); break;
    case 13: one(buf, xdr_save_reply); break;
    case 14: one(buf, xdr_volumes_reply); break;
    case 15: one(buf, xdr_mversions_reply); break;
  }
  return 0;
}
