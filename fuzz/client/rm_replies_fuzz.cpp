// Resource-manager replies and records: each codec decodes the bytes, then
// the free stream releases what was built.
#include <callnet/xdrfr.h>
#include <cbx/rmproto.h>
#include <stdlib.h>

namespace {

// Decodes one record per input and releases it again, with the codec picked by the first byte
// modulo 12. Eleven of the choices share the template, which zeroes the record first so that a
// decode cut short leaves null pointers for the release.
template <typename T>
void run(bool_t (*code)(XDR*, T*), XDR* x) {
  T r{};
  code(x, &r);
  code(&__xdr, &r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t which = data[0] % 12;
  ++data;
  --size;
  XDR x;
  xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(data)), static_cast<u_int>(size), XDR_DECODE);
  switch (which) {
    case 0: run(xdr_rm_mount, &x); break;
    case 1: run(xdr_rm_daemon, &x); break;
    case 2: run(xdr_rm_unmount, &x); break;
    case 3: run(xdr_mm_action, &x); break;
    case 4: run(xdr_RM_DEVOP_args, &x); break;
    case 5: run(xdr_RM_BROKER_args, &x); break;
    case 6: run(xdr_RM_NEWSESSION_args, &x); break;
    case 7: run(xdr_RM_LABEL_DONE_args, &x); break;
    case 8: run(xdr_RM_EVENT_args, &x); break;
    case 9: run(xdr_RM_SAVE_NEED_args, &x); break;
    case 10: run(xdr_RM_MONITOR_DEVICE_DONE_args, &x); break;
    // Only remainder 11 lands here, for instance from first byte 23. A bare integer owns no
    // memory, so it needs no release pass.
    default: {
      uint32_t id = 0;
      xdr_u_int(&x, &id);
      break;
    }
  }
  xdr_destroy(&x);
  return 0;
}
