// The ASDF section reader, plain and chunked, over untrusted bytes: each
// input is read section by section into one reused aligned buffer.
#include <cbx/asdf.h>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<char> buf(data + 1, data + size);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
  int32_t plain = data[0] & 1;
  char* raw = nullptr;
  char* aligned = nullptr;
  uint32_t room = 0;
  for (int i = 0; i < 64; ++i) {
    asdf_hdr* h = nullptr;
    if (!asdf_read_section(&x, plain, &h, &raw, &aligned, &room)) break;
    // Touch the whole section: the buffer must hold it.
    volatile char sink = 0;
    const char* p = reinterpret_cast<const char*>(h + 1);
    for (uint32_t k = 0; k < h->length; k += 4096) sink = static_cast<char>(sink + p[k]);
    if (h->length) sink = static_cast<char>(sink + p[h->length - 1]);
    if (h->type == 0 && h->length == 0) break;
  }
  free(raw);
  xdr_destroy(&x);
  return 0;
}
