// Least forms of the password modules' sections: the stored prepared
// password is checked against the key slot.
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
