// The file access layer: status queries by path kind, enumeration, the
// pseudo root and volumes, handle I/O and the walk's directory access.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cbx/util.h"
#include "hostbase/killevent.h"
#include "hostbase/output.h"
#include "hostbase/paths.h"
#include "internal.h"
#include "ntshim/files.h"

namespace {

bool drive_root_shape(const char* p) {
  if (!std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':') return false;
  const char* r = p + 2;
  return *r == '\0' || std::strcmp(r, "\\") == 0 || std::strcmp(r, "\\.\\") == 0;
}

struct PrefixRow {
  const char* prefix;
  asm_statfn fn;
};
const PrefixRow kPrefixes[] = {{"REGISTRY:", reg_getstats}, {"REPAIRDISK", repairdisk_getstats}, {nullptr, nullptr}};

}  // namespace

extern "C" {

XFER_EXPORT int32_t reg_getstats(const char*, asm_stat*) { return -1; }
XFER_EXPORT intptr_t reg_findfirstfile(const char*, asm_stat*) { return -1; }
XFER_EXPORT int32_t reg_findnextfile(intptr_t, asm_stat*) { return 0; }
XFER_EXPORT int32_t expand_registry_path(const char*, char*) { return 0; }
XFER_EXPORT int32_t repairdisk_getstats(const char*, asm_stat*) { return -1; }
XFER_EXPORT intptr_t repairdisk_findfirst(const char*, asm_stat*) { return -1; }
XFER_EXPORT int32_t repairdisk_filepath(const char*, char*) { return 0; }
XFER_EXPORT int32_t xfer_is_magic1(void) { return 1; }

XFER_EXPORT int32_t win32_access(const char* path) {
  FILE* f = path ? vdfopen(path, "r") : nullptr;
  if (!f) return -1;
  std::fclose(f);
  return 0;
}

XFER_EXPORT char* abs_statpath(const char* path, char* out) {
  std::string p = path;
  std::string joined;
  size_t colon = p.find(':');
  if (colon != std::string::npos) {
    char after = p[colon + 1];
    if (after == '\0' || after == '/' || after == '\\') joined = p;
    else joined = p.substr(0, colon + 1) + "\\" + p.substr(colon + 1);
  } else if (!p.empty() && p[0] == '/') {
    std::strcpy(out, path);
    return out;
  } else {
    char cwd[1100] = "";
    getpwd(cwd);
    std::string c = cwd;
    if (!p.empty() && p[0] == '\\') joined = (c.size() >= 2 && c[1] == ':' ? c.substr(0, 2) : std::string()) + p;
    else joined = c + (c.empty() || c.back() == '\\' ? "" : "\\") + p;
  }
  canon(joined.c_str(), out);
  return out;
}

XFER_EXPORT asm_statfn find_getstatfunc(const char* path) {
  hb_dprintf(3, "find_getstatfunc(%s)\n", path);
  if (std::strcmp(path, "/") == 0) {
    hb_dprintf(3, "found DOS special\n");
    return root_getstats;
  }
  if (drive_root_shape(path)) return drive_getstats;
  if (path[0] && path[1] == ':') return dos_getstats;
  for (const PrefixRow* r = kPrefixes; r->prefix; ++r)
    if (std::strncmp(path, r->prefix, std::strlen(r->prefix)) == 0) return r->fn;
  return dos_getstats;
}

XFER_EXPORT int32_t getstats(const char* path, asm_stat* st) {
  hb_dprintf(3, "getstats(%s, %p)\n", path, static_cast<void*>(st));
  char buf[1560];
  if (std::strlen(path) >= 1024) return -1;
  abs_statpath(path, buf);
  return find_getstatfunc(buf)(buf, st);
}

XFER_EXPORT int32_t root_getstats(const char*, asm_stat* st) {
  std::memset(st, 0, sizeof *st);
  st->attributes = 0x90000000u;
  return 0;
}

XFER_EXPORT int32_t drive_getstats(const char* path, asm_stat* st) {
  std::memset(st, 0, sizeof *st);
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  if (ntshim::files::drive_root(letter).empty()) return -1;
  if (access(ntshim::files::drive_root(letter).c_str(), F_OK) != 0) return -1;
  st->attributes = ASM_ATTR_VOLROOT;
  std::snprintf(st->name, sizeof st->name, "%s", path);
  return 0;
}

XFER_EXPORT int32_t win32_findfiledata(char* path, asm_stat* st) {
  // The system drops trailing dots and separators of a name, as NT does.
  size_t n = std::strlen(path);
  while (n > 1 && (path[n - 1] == '.' || path[n - 1] == '/' || path[n - 1] == '\\') && path[n - 2] != ':' &&
         !(path[n - 1] == '.' && (path[n - 2] == '\\' || path[n - 2] == '.')))
    path[--n] = '\0';
  intptr_t h = utf8_findfirst(path, st);
  if (h == -1) return -1;
  const char* base = std::strrchr(path, '\\');
  if (!base) base = std::strrchr(path, '/');
  if (!base) base = std::strrchr(path, ':');
  base = base ? base + 1 : path;
  bool found = false;
  do {
    if (std::strcmp(st->name, base) == 0) {
      found = true;
      break;
    }
  } while (utf8_findnext(h, st));
  utf8_findclose(h);
  return found ? 0 : -1;
}

XFER_EXPORT int32_t dos_getstats(const char* path, asm_stat* st) {
  hb_dprintf(3, "in dos_getstats(): stat'ing %s\n", path);
  std::string p = path;
  return win32_findfiledata(p.data(), st);
}

XFER_EXPORT intptr_t dos_findfirstfile(const char* path, int32_t, asm_stat* st) {
  intptr_t h = std::strncmp(path, "REPAIRDISK", 10) == 0 ? repairdisk_findfirst(path, st) : utf8_findfirst(path, st);
  if (h == -1 && !(path[0] && path[1] == ':')) return reg_findfirstfile(path, st);
  return h;
}

XFER_EXPORT int32_t dos_findnextfile(intptr_t handle, asm_stat* st) {
  if (st->attributes & ASM_ATTR_REGISTRY) return reg_findnextfile(handle, st);
  if (handle == 0 || handle == -1) return 0;
  return utf8_findnext(handle, st);
}

XFER_EXPORT int32_t DOSGetPathChild(const char* path, char* out) {
  std::string p = path;
  bool cut = false;
  if (p.size() > 1 && p.back() == '\\') {
    p.pop_back();
    cut = true;
  }
  size_t s = p.rfind('\\');
  if (s == std::string::npos || (cut && s == p.size())) s = p.rfind(':');
  out[0] = '\0';
  if (s == std::string::npos) return 0;
  std::string child = p.substr(s + 1);
  if (child.empty()) return 0;
  std::strcpy(out, child.c_str());
  return static_cast<int32_t>(child.size() + 1);
}

XFER_EXPORT int32_t walk_stat(const char* path, asm_stat* st) {
  asm_t* a = asm_state();
  if (std::strstr(a->name, "REGISTRY:")) return getstats(a->name, st);
  return getstats(path, st);
}

XFER_EXPORT int32_t walk_opendir(const char*, intptr_t* handle) {
  *handle = 0;
  return 0;
}

XFER_EXPORT int32_t walk_readdir(intptr_t* handle, asm_stat* st) {
  asm_t* a = asm_state();
  if (*handle == 0) {
    std::string pat = a->name;
    if (!pat.empty() && pat[0] == '/') {
      intptr_t h = dos_findfirstfile(pat.c_str(), 22, st);
      if (h != 0) return 0;
      *handle = -2;  // the volume enumeration continues from the record
      return 1;
    }
    pat += (!pat.empty() && pat.back() == '\\') ? "*.*" : "\\*.*";
    intptr_t h = dos_findfirstfile(pat.c_str(), 22, st);
    if (h == -1 || h == 0) return 0;
    *handle = h;
    return 1;
  }
  if (*handle == -2) return 0;
  return dos_findnextfile(*handle, st);
}

XFER_EXPORT void walk_rewinddir(intptr_t*) {}

XFER_EXPORT void walk_closedir(intptr_t* handle) {
  if (*handle != 0 && *handle != -1 && *handle != -2) utf8_findclose(*handle);
  *handle = 0;
}

XFER_EXPORT int32_t walk_chdir(const char*) { return 0; }

XFER_EXPORT int32_t dos_open_for_save(const char* path, save_handle* h) {
  std::string p = xfer::native_path(path);
  h->fd = p.empty() ? -1 : ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return h->fd;
}

}  // extern "C"
