// The mail module: a file saved and recovered while its "<name>.lock" file
// is held, the lock convention of mail programs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostbase/killevent.h"
#include "hostbase/paths.h"
#include "internal.h"

using namespace xfer;

extern "C" {

// buffer holds at least strlen(name) + 6 bytes.
XFER_EXPORT int32_t mail_lock(const char* name, char* buffer, int32_t* waited) {
  std::sprintf(buffer, "%s%s", name, ".lock");
  if (waited) *waited = 0;
  for (int tries = 0;; ++tries) {
    int fd = vdopen(buffer, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
    if (waited) *waited = 1;
    delay(5000);
    if (tries == 11) return -1;  // the last wait is followed by no try
  }
}

XFER_EXPORT void mail_unlock(const char* lockname, int32_t fd) {
  close(fd);
  utf8_unlink(lockname);
}

XFER_EXPORT int32_t mailasm_save(save_context* sc, asm_stat* st) {
  if (!st || (st->attributes & 0x10000010u)) return default_save(sc, st);
  const char* name = sc->name ? sc->name : "";
  std::string lock(std::strlen(name) + 6, '\0');
  int32_t waited = 0;
  int32_t fd = mail_lock(name, lock.data(), &waited);
  if (waited) {
    if (Vflag >= 2) std::fprintf(stderr, msg(173, "mailasm restat'ing `%s' after getting lock%s%s\n"), name, "", "");
    walk_stat(name, st);
  }
  int32_t r = default_save(sc, st);
  if (fd >= 0) mail_unlock(lock.c_str(), fd);
  return r;
}

XFER_EXPORT int32_t mailasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  if (!attr || (*attr & 0x10000010u) || !sfh->sf_rec.sr_name) return default_recover(io, sfh, attr);
  const char* name = sfh->sf_rec.sr_name;
  std::string lock(std::strlen(name) + 6, '\0');
  int32_t waited = 0;
  int32_t fd = mail_lock(name, lock.data(), &waited);
  // Still locked after every wait: the mailbox is in use, so it is left
  // as it is and the file fails.
  if (fd < 0 && waited) return skip_data(io, sfh, attr) ? ASM_WARN : ASM_FATAL;
  int32_t r = default_recover(io, sfh, attr);
  if (fd >= 0) mail_unlock(lock.c_str(), fd);
  return r;
}

}  // extern "C"
