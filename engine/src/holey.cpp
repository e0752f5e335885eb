// The holey module: recovers files saved in the old sparse chunk form,
// where every chunk begins with the big-endian file offset of its data.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"

using namespace xfer;

namespace {
const char kHoley[] = "holey";

// Counts a failure only while the handle's status is still ASM_DONE, so it must run before the
// status is raised. For that reason holey_data keeps its result in a local and raises the status
// last.
void recover_error(save_handle* h) {
  if (h->status == ASM_DONE) {
    int32_t* counter = asm_state()->recovererrp;
    if (counter) ++*counter;
  }
}
}  // namespace

extern "C" {

XFER_EXPORT void holey_data(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  const char* name = sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  uint32_t size = 0;
  // The size stays 0 when there is no attribute record, and the step that extends the file at the
  // end is then skipped.
  saved_size(sfh, attr, &size);
  if (Vflag >= 2) std::fprintf(stderr, msg(151, "%s: recovering old style holey file `%s'%s\n"), kHoley, name, "");
  static thread_local char chunk[9000];
  uint64_t last_end = 0;
  int32_t result = ASM_DONE;
  const bool writing = h->fd >= 0 && !h->skip_rest;
  for (;;) {
    uint32_t n = 0;
    int32_t got = read_chunk(io->xdrs, chunk, sizeof chunk, &n);
    if (got == -1) {
      printerr("%s", msg(152, "xdr bool failed - bad save stream\n"));
      result = ASM_FATAL;
      break;
    }
    if (got == 0) break;
    // A chunk too short to hold its offset is damage, like an undecodable one.
    if (got < 0 || n < 4) {
      printerr("%s", msg(153, "xdr bytes failed - bad save stream\n"));
      result = ASM_FATAL;
      break;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(chunk);
    // Going through unsigned bytes avoids sign extension; 00 01 00 00 gives 65536.
    uint32_t off = (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
    uint32_t len = n - 4;
    if (Vflag >= 2)
      std::fprintf(stderr, msg(154, "%s -r: %u bytes at offset %lu\n"), kHoley, len, static_cast<unsigned long>(off));
    // Without a file to write, the chunks are still read to the end so that the stream stays in
    // step.
    if (!writing) continue;
    bool failed = false;
    // A failed seek writes nothing: data at the wrong place would corrupt
    // the file without a trace.
    if (off != last_end && handle_seek64(h, off, 0) < 0) {
      printerr(msg(155, "lseek to %lu failed on %s: %s\n"), static_cast<unsigned long>(off), name,
               std::strerror(errno ? errno : EINVAL));
      failed = true;
    } else if (len > 0 && handle_write(h, chunk + 4, len) != static_cast<int32_t>(len)) {
      printerr(msg(13, "write failed to %s: %s\n"), name, std::strerror(errno));
      recover_error(h);
      failed = true;
    }
    if (failed) {
      result = ASM_WARN;
      // The remaining chunks must be read past even after a failed write; if that fails too, the
      // stream position is lost and the result becomes fatal.
      if (!consume_filedata(io->xdrs, 0, 0)) result = ASM_FATAL;
      break;
    }
    // The sum is kept in 64 bits, so a chunk near the 4 GiB limit can't wrap to a small end.
    last_end = uint64_t{off} + len;
  }
  // A hole at the end has no chunk of its own. With size 100000 and the last data ending at 69632,
  // one zero byte at 99999 brings the file to its full length.
  if (result == ASM_DONE && writing && last_end < size) {
    if (Vflag >= 2)
      std::fprintf(stderr, msg(156, "%s -r: writing zero at %lu [last offset %lu]\n"), kHoley,
                   static_cast<unsigned long>(size - 1), static_cast<unsigned long>(last_end));
    const char zero = 0;
    if (handle_seek64(h, int64_t{size} - 1, 0) < 0 ||
        handle_write(h, &zero, 1) != 1) {
      printerr(msg(157, "lseek and write to %lu failed on %s: %s\n"), static_cast<unsigned long>(size - 1), name,
               std::strerror(errno));
      recover_error(h);
      result = ASM_WARN;
    }
  }
  h->offset = size;
  raise_status(h, result);
}

XFER_EXPORT int32_t holey_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  return recover_with(io, sfh, attr, holey_data);
}

}  // extern "C"
