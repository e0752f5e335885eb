// Virtual file descriptors: files that give up their system descriptor when
// the descriptor cache needs room and reopen at their saved offset on the
// next use; link files; whole-file locks of pinned descriptors.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace kesp {
namespace {

// Cache list: open unpinned VFDs, most recently opened first. Closed list:
// VFDs whose descriptor the cache took away. Pinned VFDs are on neither.
kesp_vfd g_cache = {&g_cache, &g_cache, -1, 0, nullptr, nullptr, 0, 0, 0, 0};
kesp_vfd g_closed = {&g_closed, &g_closed, -1, 0, nullptr, nullptr, 0, 0, 0, 0};
int32_t g_open = 0;

void unlink_node(kesp_vfd* v) {
  if (v->next) {
    v->next->prev = v->prev;
    v->prev->next = v->next;
  }
  v->next = v->prev = nullptr;
}

void push_front(kesp_vfd* head, kesp_vfd* v) {
  unlink_node(v);
  v->next = head->next;
  v->prev = head;
  head->next->prev = v;
  head->next = v;
}

int default_open(const char* path, int flags, int mode) {
  int fd = vdopen(path, flags, mode);
  if (fd >= 0) return fd;
  // Out of descriptors: the cache may make room and try again.
  return (errno == EMFILE || errno == ENFILE) ? -1 : -2;
}

// Closes the VFD opened longest ago; false when the cache list is empty.
bool close_oldest() {
  kesp_vfd* v = g_cache.prev;
  if (v == &g_cache) return false;
  push_front(&g_closed, v);
  close(v->fd);
  v->fd = -1;
  v->vflags |= VFD_CLOSED;
  --g_open;
  return true;
}

errinfo* open_descriptor(kesp_vfd* v) {
  bool made_room = false;
  if (uint32_t(g_open) >= vfdmaxfiles()) made_room = close_oldest();
  int fd = v->open(v->path, v->flags, v->mode);
  if (fd == -1 && !made_room) {
    int e = errno;
    if (close_oldest()) fd = v->open(v->path, v->flags, v->mode);
    else errno = e;
  }
  if (fd < 0) {
    v->fd = -1;
    return sys_error(errno ? errno : EIO, v->path);
  }
  ++g_open;
  if (!(v->vflags & VFD_PINNED)) push_front(&g_cache, v);
  v->vflags &= ~VFD_CLOSED;
  v->fd = fd;
  if (v->offset && lseek(fd, v->offset, SEEK_SET) < 0) return sys_error(errno, v->path);
  return nullptr;
}

errinfo* ensure_open(kesp_vfd* v) {
  if (!(v->vflags & VFD_CLOSED)) return nullptr;
  return open_descriptor(v);
}

}  // namespace

void lnk_resolve(const char* path, char* out, size_t room) {
  char lnk[kPathMax + 8];
  snprintf(lnk, sizeof lnk, "%s.lnk", path);
  snprintf(out, room, "%s", path);
  FILE* f = vdfopen(lnk, "rb");
  if (!f) return;
  char line[1560];
  if (vdfgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    snprintf(out, room, "%s", line);
  }
  fclose(f);
}

errinfo* vfd_open(const kesp_vfdspec& spec, kesp_vfd** out) {
  *out = nullptr;
  char real[kPathMax];
  lnk_resolve(spec.path, real, sizeof real);
  auto* v = static_cast<kesp_vfd*>(xcalloc(1, sizeof(kesp_vfd)));
  v->fd = -1;
  v->open = spec.open ? spec.open : default_open;
  v->path = xstrdup(real);
  v->flags = spec.flags;
  v->mode = spec.mode;
  v->vflags = spec.vflags & VFD_PINNED;
  errno = 0;
  if (errinfo* e = open_descriptor(v)) {
    free(v->path);
    free(v);
    return e;
  }
  *out = v;
  return nullptr;
}

errinfo* vfd_close(kesp_vfd* v) {
  if (!v) return nullptr;
  errinfo* e = nullptr;
  if (!(v->vflags & VFD_CLOSED) && v->fd >= 0) {
    --g_open;
    if (close(v->fd) != 0) e = sys_error(errno, v->path);
  }
  unlink_node(v);
  free(v->path);
  free(v);
  return e;
}

errinfo* vfd_read(kesp_vfd* v, void* buf, size_t n, ssize_t* got) {
  *got = 0;
  if (errinfo* e = ensure_open(v)) return e;
  ssize_t r = read(v->fd, buf, n);
  if (r < 0) return sys_error(errno, v->path);
  v->offset += r;
  *got = r;
  return nullptr;
}

errinfo* vfd_write(kesp_vfd* v, const void* buf, size_t n, ssize_t* done) {
  *done = 0;
  if (errinfo* e = ensure_open(v)) return e;
  ssize_t r = write(v->fd, buf, n);
  if (r < 0) return sys_error(errno, v->path);
  v->offset += r;
  if (r > 0) v->unsynced = 1;
  *done = r;
  return nullptr;
}

errinfo* vfd_seek(kesp_vfd* v, off_t off, int whence, off_t* pos) {
  if (errinfo* e = ensure_open(v)) return e;
  off_t r = lseek(v->fd, off, whence);
  if (r < 0) return sys_error(errno, v->path);
  v->offset = r;
  if (pos) *pos = r;
  return nullptr;
}

errinfo* vfd_readx(kesp_vfd* v, void* buf, size_t n) {
  ssize_t got;
  if (errinfo* e = vfd_read(v, buf, n, &got)) return e;
  if (size_t(got) != n)
    return err_setstr(ERRT_SYSTEM, 5, cat(216, "%s: read returned %ld, wanted %ld\n"), v->path,
                      long(got), long(n));
  return nullptr;
}

errinfo* vfd_writex(kesp_vfd* v, const void* buf, size_t n) {
  ssize_t done;
  if (errinfo* e = vfd_write(v, buf, n, &done)) return e;
  if (size_t(done) == n) return nullptr;
  // A short count: writing the rest once more gives the system's reason
  // (ENOSPC, EFBIG) where there is one; otherwise it is an I/O error.
  int code = 5;
  errno = 0;
  ssize_t r = write(v->fd, static_cast<const char*>(buf) + done, n - size_t(done));
  if (r < 0 && errno) code = errno;
  if (r > 0) {
    v->offset += r;
    v->unsynced = 1;
  }
  if (r >= 0 && size_t(done + r) == n) return nullptr;
  errinfo* e = err_setstr(ERRT_SYSTEM, code, cat(217, "%s: write returned %ld, wanted %ld\n"),
                          v->path, long(done), long(n));
  errno = code;
  return e;
}

// Positional forms: the page I/O names its offset in the call (one system
// call instead of a seek and a transfer); the VFD's own offset is left as
// it was.
errinfo* vfd_preadx(kesp_vfd* v, void* buf, size_t n, off_t off) {
  if (errinfo* e = ensure_open(v)) return e;
  ssize_t r;
  do r = pread(v->fd, buf, n, off);
  while (r < 0 && errno == EINTR);
  if (r < 0) return sys_error(errno, v->path);
  if (size_t(r) != n)
    return err_setstr(ERRT_SYSTEM, 5, cat(216, "%s: read returned %ld, wanted %ld\n"), v->path, long(r), long(n));
  return nullptr;
}

errinfo* vfd_pwritex(kesp_vfd* v, const void* buf, size_t n, off_t off) {
  if (errinfo* e = ensure_open(v)) return e;
  ssize_t done;
  do done = pwrite(v->fd, buf, n, off);
  while (done < 0 && errno == EINTR);
  if (done < 0) return sys_error(errno, v->path);
  if (done > 0) v->unsynced = 1;
  if (size_t(done) == n) return nullptr;
  // A short count: writing the rest once more gives the system's reason
  // (ENOSPC, EFBIG) where there is one; otherwise it is an I/O error.
  int code = 5;
  errno = 0;
  ssize_t r = pwrite(v->fd, static_cast<const char*>(buf) + done, n - size_t(done), off + done);
  if (r < 0 && errno) code = errno;
  if (r > 0) v->unsynced = 1;
  if (r >= 0 && size_t(done + r) == n) return nullptr;
  errinfo* e = err_setstr(ERRT_SYSTEM, code, cat(217, "%s: write returned %ld, wanted %ld\n"),
                          v->path, long(done), long(n));
  errno = code;
  return e;
}

errinfo* vfd_lock(kesp_vfd* v, int32_t nowait) {
  if (!(v->vflags & VFD_PINNED))
    return err_setstr(ERRT_CORBELIN, 1, cat(215, "%s: cannot exclusively lock a VFD\n"), v->path);
  // flock: exclusive also on a read-only descriptor, and held by this open
  // file description alone, so closing another descriptor of the same file
  // in the process keeps it.
  while (flock(v->fd, LOCK_EX | (nowait ? LOCK_NB : 0)) != 0) {
    if (errno == EINTR && !nowait) continue;
    return sys_error(errno, v->path);
  }
  return nullptr;
}

errinfo* vfd_sync(kesp_vfd* v) {
  if (!v || !v->unsynced) return nullptr;
  if (errinfo* e = ensure_open(v)) return e;
  while (fdatasync(v->fd) != 0)
    if (errno != EINTR) return sys_error(errno, v->path);
  v->unsynced = 0;
  return nullptr;
}

int vfd_fd(kesp_vfd* v) {
  if (!v || ensure_open(v)) return -1;
  return v->fd;
}

int32_t vfd_open_count() { return g_open; }

errinfo* lnk_remove(const char* path) {
  char lnk[kPathMax + 8];
  snprintf(lnk, sizeof lnk, "%s.lnk", path);
  struct stat st;
  if (lstat(lnk, &st) == 0) {
    char real[kPathMax];
    lnk_resolve(path, real, sizeof real);
    errinfo* e = nullptr;
    if (utf8_unlink(real) != 0) e = sys_error(errno, real);
    int le = utf8_unlink(lnk) != 0 ? errno : 0;
    if (e) return e;
    return le ? sys_error(le, lnk) : nullptr;
  }
  if (utf8_unlink(path) != 0) return sys_error(errno, path);
  return nullptr;
}

errinfo* lnk_rename(const char* oldpath, const char* newpath) {
  char lo[kPathMax + 8], ln[kPathMax + 8];
  snprintf(lo, sizeof lo, "%s.lnk", oldpath);
  snprintf(ln, sizeof ln, "%s.lnk", newpath);
  if (vrdn_rename(lo, ln) == 0) return nullptr;
  if (vrdn_rename(oldpath, newpath) == 0) return nullptr;
  return sys_error(errno, oldpath);
}

errinfo* lnk_stat(const char* path, struct stat* st) {
  char real[kPathMax];
  lnk_resolve(path, real, sizeof real);
  if (vdstat(real, st) != 0) return sys_error(errno, real);
  return nullptr;
}

}  // namespace kesp
