// Least forms of what the recover loop, the recover handle, the save
// handle's NT data and the password modules provide, enough for the
// section layer to run on its own.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hostbase/errinfo.h"
#include "hostbase/paths.h"
#include "internal.h"

namespace xfer {

namespace {
const char* file_name(sfhead* sfh, save_handle* h) {
  if (sfh && sfh->sf_rec.sr_name) return sfh->sf_rec.sr_name;
  return h && h->name ? h->name : "";
}
}  // namespace

// Skips the remaining sections of the file up to its end marker.
int32_t consume_filedata(asm_io* io, save_handle* h) {
  asm_t* a = io->asmp ? io->asmp : asm_state();
  for (;;) {
    asdf_hdr* sec = nullptr;
    if (!asdf_read_section(io->xdrs, h->whole_sections, &sec, &a->pri_alloc, &a->pri_start, &a->pri_size))
      return 0;
    if (sec->type < 256) return 1;
  }
}

// Recovers one file with a data function over a fresh recover handle.
int32_t recover_with(asm_io* io, sfhead* sfh, uint32_t* attr,
                     void (*fn)(asm_io*, sfhead*, uint32_t*, save_handle*)) {
  save_handle h;
  xfer_handle_init(&h, -1, sfh->sf_magic == SF_MAGIC_CLEAR);
  h.name = sfh->sf_rec.sr_name;
  fn(io, sfh, attr, &h);
  if (h.fd >= 0) ::close(h.fd);
  return h.status;
}

// Creates the file named by the save record.
void create_for_recover(asm_io*, sfhead* sfh, uint32_t*, save_handle* h) {
  const char* name = file_name(sfh, h);
  int fd = name[0] ? vdopen(name, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
  if (fd < 0) {
    printerr(msg(13, "write failed to %s: %s\n"), name, std::strerror(errno));
    file_failed(h);
    h->skip_rest = 1;
    return;
  }
  h->fd = fd;
  h->offset = 0;
}

int32_t default_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  return recover_with(io, sfh, attr, asdf_recover_sections);
}

int32_t default_compare(asm_io* io, sfhead* sfh, uint32_t* attr) {
  return recover_with(io, sfh, attr, asdf_recover_sections);
}

// NT security and stream sections are noted, not restored.
void recover_ntstream(asm_io*, sfhead* sfh, uint32_t*, save_handle* h, asdf_hdr*) {
  if (!h->skipped) printerr("%s: NT backup stream data not restored\n", file_name(sfh, h));
  h->skipped = 1;
  raise_status(h, ASM_WARN);
}
void compare_ntstream(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*) {}
void recover_ntattr(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*) {}
void recover_casename(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*) {}

namespace {
// Accepts the file when the stored prepared password is empty or equals the
// key slot; otherwise its data is skipped.
void check_stored(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec, uint32_t bit) {
  const char* stored = reinterpret_cast<const char*>(sec + 1);
  size_t n = strnlen(stored, sec->length);
  if (n == 0) printerr(msg(191, "warning:  zero length password for %s\n"), file_name(sfh, h));
  const char* key = asm_state()->key;
  if (n == 0 || (n == strnlen(key, 20) && std::memcmp(stored, key, n) == 0)) {
    *attr &= ~bit;
    if (h->fd < 0) create_for_recover(io, sfh, attr, h);
    return;
  }
  h->skip_rest = h->skipped = 1;
}
}  // namespace

void pw1_section(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec) {
  check_stored(io, sfh, attr, h, sec, 0x02000000u);
}

void pw2_section(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec) {
  if (asm_state()->mode == 'v') {
    char text[21] = {};
    std::memcpy(text, sec + 1, sec->length < 20 ? sec->length : 20);
    if (text[0]) {
      assignEncryptedkey(text);
      return;
    }
    printerr("%s", msg(192, "warning: no password stored in the data stream\n"));
  }
  check_stored(io, sfh, attr, h, sec, 0x04000000u);
}

}  // namespace xfer
