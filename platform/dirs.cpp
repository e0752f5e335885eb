// Directory reader, whole-file locks, temporary files that vanish on close
// and the routine finder.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hb_internal.h"
#include "hostbase/files.h"

struct hb_dir {
  DIR* d;
  hb_dirent entry;
};

namespace {

struct Library {
  char name[1560];
  void* handle;
};
Library libraries[10];
std::mutex libraries_lock;

}  // namespace

extern "C" {

HB_EXPORT hb_dir* hb_opendir(const char* path) {
  std::string p = path && *path ? hb::native_path(path) : std::string(".");
  DIR* d = p.empty() ? nullptr : ::opendir(p.c_str());
  if (!d) {
    errno = 2;
    return nullptr;
  }
  auto* r = static_cast<hb_dir*>(xcalloc(1, sizeof(hb_dir)));
  r->d = d;
  return r;
}

HB_EXPORT hb_dirent* hb_readdir(hb_dir* dir) {
  if (!dir || !dir->d) return nullptr;
  errno = 0;
  dirent* e = ::readdir(dir->d);
  if (!e) {
    ::closedir(dir->d);
    dir->d = nullptr;
    return nullptr;
  }
  hb_dirent& out = dir->entry;
  out.d_ino = 0;
  out.d_reclen = 0;
  std::snprintf(out.d_name, sizeof out.d_name, "%s", e->d_name);
  out.d_namlen = static_cast<uint16_t>(std::strlen(out.d_name));
  return &out;
}

HB_EXPORT int32_t hb_closedir(hb_dir* dir) {
  if (!dir) return 0;
  if (dir->d) ::closedir(dir->d);
  std::free(dir);
  return 1;
}

HB_EXPORT int32_t lockex(int fd, int32_t fail_now) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end and beyond
  int r;
  do r = fcntl(fd, fail_now == 1 ? F_OFD_SETLK : F_OFD_SETLKW, &fl);
  while (r != 0 && errno == EINTR && fail_now != 1);
  if (r == 0) return 0;
  int e = errno;
  if (e != EAGAIN && e != EACCES)
    printerr(hb::cat(34, "Unexpected LockFileEx problem, error %s (%d)\n"), nt_syserror(static_cast<uint32_t>(e)), e);
  errno = e;
  return -1;
}

HB_EXPORT int32_t unlockex(int fd) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 1 : 0;
}

HB_EXPORT int opentmpfile(const char* name) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  std::string p = hb::native_path(name);
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) errno = 24;
    return -1;
  }
  ::unlink(p.c_str());
  return fd;
}

HB_EXPORT int32_t dll_find_routine(const char* library, const char* routine, void** out) {
  if (out) *out = nullptr;
  if (!library || !routine) return 0;
  void* h = nullptr;
  {
    std::lock_guard<std::mutex> l(libraries_lock);
    for (auto& e : libraries) {
      if (!e.handle) break;
      if (strcasecmp(e.name, library) == 0) {
        h = e.handle;
        break;
      }
    }
    if (!h) {
      std::string p = hb::native_path(library);
      struct stat st;
      if (stat(p.c_str(), &st) != 0) return 0;
      h = dlopen(p.c_str(), RTLD_NOW);
      if (!h) return 0;
      // With every entry in use the library stays loaded unremembered.
      for (auto& e : libraries) {
        if (e.handle) continue;
        std::snprintf(e.name, sizeof e.name, "%s", library);
        e.handle = h;
        break;
      }
    }
  }
  void* f = dlsym(h, routine);
  if (out) *out = f;
  return f ? 1 : 0;
}

}  // extern "C"
