// The bucket stream reader over untrusted bytes: a record of words and
// strings is unwrapped, then the block decoder alone.
#include <cbx/bucket.h>

#include <cstdlib>
#include <vector>

namespace {

bool_t record(XDR* x, void* p) {
  auto* words = static_cast<u_int*>(p);
  for (int i = 0; i < 4; ++i)
    if (!xdr_u_int(x, &words[i])) return FALSE;
  char* s = nullptr;
  bool_t ok = xdr_string(x, &s, 20000);
  free(s);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> buf(data, data + size);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
  u_int words[4];
  xdr_wrapbucket(&x, words, reinterpret_cast<xdrproc_t>(record));
  xdr_destroy(&x);
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
  char copy[CBX_BUCKET_READ_MAX];
  uint32_t n = sizeof copy;
  xdr_fastbytes(&x, copy, &n);
  xdr_destroy(&x);
  return 0;
}
