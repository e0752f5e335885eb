// The swap module: only a file's attributes are saved; the recover creates
// a file of the saved size holding zeros (a sparse file where the file
// system allows).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"

using namespace xfer;

namespace {
const char kSwapasm[] = "swapasm";

void swap_fill(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  const char* name = sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  uint32_t size = 0;
  saved_size(sfh, attr, &size);
  if (h->fd >= 0 && !h->skip_rest) {
    if (Vflag >= 2)
      std::fprintf(stderr, msg(320, "%s: creating %lu zero bytes for %s\n"), kSwapasm,
                   static_cast<unsigned long>(size), name);
    // A size of 0 leaves the new file empty (there is no last byte to write).
    if (size > 0) {
      const char zero = 0;
      bool ok = handle_seek64(h, int64_t{size} - 1, 0) >= 0 && handle_write(h, &zero, 1) == 1;
      if (!ok) {
        printerr(msg(13, "write failed to %s: %s\n"), name, std::strerror(errno));
        file_failed(h);
      }
    }
  } else if (Vflag >= 2) {
    std::fprintf(stderr, msg(318, "%s: skipping filling of %s%s\n"), kSwapasm, name, "");
  }
  if (*attr & ASM_ATTR_SECTIONS) asdf_recover_sections(io, sfh, attr, h);
  else if (!consume_filedata(io, h)) raise_status(h, ASM_FATAL);
  h->offset = size;
  h->end_seen = 1;
}
}  // namespace

extern "C" {

XFER_EXPORT int32_t swapasm_count(save_context* sc, asm_stat* st) {
  asm_dosattr* da = sc ? sc->cur_attr : nullptr;
  if (!da || !st) return ASM_DONE;
  uint32_t size = da->size, hi = st->size_high, lo = st->size_low;
  da->size = 0;
  st->size_high = st->size_low = 0;
  int32_t r = default_count(sc, st);
  da->size = size;
  st->size_low = hi ? 0xFFFFFFFFu : lo;
  st->size_high = 0;
  return r;
}

XFER_EXPORT int32_t swapasm_save(save_context* sc, asm_stat* st) {
  asm_dosattr* da = sc->cur_attr;
  save_handle h{};
  own_attr_area(&h);
  if (init_save_handle(sc, da, st, -1, &h) != ASM_DONE) return h.status;
  if (output_saverec(sc, da, &h) != ASM_DONE) return h.status;
  if (Vflag >= 2)
    std::fprintf(stderr, msg(317, "%s: no file data saved for %s (%s)\n"), kSwapasm, sc->name ? sc->name : "",
                 asm_state()->name);
  if (h.status == ASM_DONE && !(da->flags & ASM_ATTR_CONTINUATION) && sc->opts->sections)
    output_win32attr(sc, da, &h);
  return fini_save_handle(sc, da, &h);
}

XFER_EXPORT int32_t swapasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  return recover_with(io, sfh, attr, swap_fill);
}

}  // extern "C"
