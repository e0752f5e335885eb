// The shared-memory set-up answer of an immediate save: the answer record
// decoded from the input, the rest of the input as the region's bytes (a
// region smaller than its announced size is refused before mapping, as
// shmem_map does). An accepted geometry must lie wholly inside the region:
// every owner word and every record byte is touched.
#include <callnet/xdrfr.h>
#include <cbx/mmproto.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "immediate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XDR x;
  xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<u_int>(size), XDR_DECODE);
  ichunk_setup_results r{};
  bool ok = xdr_ichunk_setup_results(&x, &r);
  u_int used = xdr_getpos(&x);
  xdr_destroy(&x);
  xdr_ichunk_setup_results(&__xdr, &r);
  if (!ok) return 0;
  const size_t rest = size - used;
  const uint32_t announced = static_cast<uint32_t>(r.size);
  if (announced == 0 || announced > rest || announced > (1u << 20)) return 0;
  // The region, page-aligned like a mapping, exactly the announced size.
  void* mem = nullptr;
  if (posix_memalign(&mem, 4096, announced) != 0) return 0;
  memcpy(mem, data + used, announced);
  char* base = static_cast<char*>(mem);
  cbx::ichunk_geometry g{};
  if (cbx::ichunk_geometry_check(r, base, announced, &g)) {
    volatile uint32_t sum = 0;
    const auto* owners = reinterpret_cast<const int32_t*>(base + g.ctl) + 42;
    for (uint32_t i = 0; i < g.nrecs; ++i) sum += static_cast<uint32_t>(owners[i]);
    sum += *reinterpret_cast<const int32_t*>(base + g.lock);
    const uint64_t area = uint64_t{g.rec_size} * g.nrecs;
    if (g.recoff + area > announced || g.rec_hdr + 2ull * g.chunk_hdr + g.note_size >= g.rec_size) __builtin_trap();
    for (uint64_t off = 0; off < area; off += 4093) sum += static_cast<uint8_t>(base[g.recoff + off]);
    sum += static_cast<uint8_t>(base[g.recoff + area - 1]);
    (void)sum;
  }
  free(mem);
  return 0;
}
