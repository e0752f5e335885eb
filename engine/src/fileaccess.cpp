// The file access layer: status queries by path kind, enumeration, the
// pseudo root and volumes, handle I/O and the walk's directory access.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cbx/session.h"
#include "cbx/util.h"
#include "hostbase/killevent.h"
#include "hostbase/output.h"
#include "hostbase/paths.h"
#include "internal.h"
#include "qev/values.h"
#include "hostbase/osfacts.h"
#include "ntshim/files.h"
#include "ntshim/win32files.h"

namespace xfer {

namespace {
// Zero stands for no override: os_version() then asks the system, so set_os_version(0) takes an
// earlier override back.
int32_t g_os_override = 0;
}

int32_t os_version() { return g_os_override ? g_os_override : Win32OSVersion(); }
void set_os_version(int32_t v) { g_os_override = v; }

// The find calls of the system: the wide calls on the wide form of the
// name, records given back with UTF-8 names.
namespace {
// The fields before the name are copied as raw bytes, so asm_stat must begin with the same layout
// as nt_find_dataw. The name is converted separately because its encoding differs, and it is cut
// if it does not fit the record.
void to_record(const nt_find_dataw& w, asm_stat* st) {
  std::memcpy(st, &w, offsetof(nt_find_dataw, name));
  std::string n = ntshim::files::from_wide(w.name);
  std::snprintf(st->name, sizeof st->name, "%s", n.c_str());
}
}  // namespace

// On success the caller owns the handle and must give it to find_close(). On failure the record is
// left untouched and errno tells a missing name (ENOENT) from a refused one (EACCES); other causes
// become EINVAL.
intptr_t find_first(const char* path, asm_stat* st) {
  std::u16string w = ntshim::files::to_wide(path);
  nt_find_dataw fd;
  intptr_t h = FindFirstFileW(reinterpret_cast<const uint16_t*>(w.c_str()), &fd);
  if (h == NT_INVALID_HANDLE) {
    uint32_t e = GetLastError();
    errno = e == NT_ERROR_FILE_NOT_FOUND ? ENOENT : (e == NT_ERROR_ACCESS_DENIED ? EACCES : EINVAL);
    return -1;
  }
  to_record(fd, st);
  return h;
}

// The end of the enumeration and an error both give 0, and the record then still holds the
// previous entry.
int32_t find_next(intptr_t h, asm_stat* st) {
  nt_find_dataw fd;
  if (!FindNextFileW(h, &fd)) return 0;
  to_record(fd, st);
  return 1;
}

void find_close(intptr_t h) { FindClose(h); }

}  // namespace xfer

namespace {

// Accepts "C:", "C:\" and "C:\.\", but not "C:\x". An empty string fails the letter test first, so
// p[1] is not read past the terminator.
bool drive_root_shape(const char* p) {
  if (!std::isalpha(static_cast<unsigned char>(p[0])) || p[1] != ':') return false;
  const char* r = p + 2;
  return *r == '\0' || std::strcmp(r, "\\") == 0 || std::strcmp(r, "\\.\\") == 0;
}

// The find handle of an enumeration of "/" (the volumes follow from the
// record).
constexpr intptr_t kVolumeWalk = -2;

struct PrefixRow {
  const char* prefix;
  asm_statfn fn;
};
// Rows are compared over the length of the prefix, so "REPAIRDISK:" and "REPAIRDISK\x" both match
// the second row. The row with the null prefix ends the loop in find_getstatfunc().
const PrefixRow kPrefixes[] = {{"REGISTRY:", reg_getstats}, {"REPAIRDISK", repairdisk_getstats}, {nullptr, nullptr}};

}  // namespace

extern "C" {

// True on the indirect road (the storage client's session is not a direct
// save): the save walk then writes sections in piece form.
XFER_EXPORT int32_t xfer_is_magic1(void) { return is_magic1(); }

// Makes a name absolute before the path kind is chosen. With the current directory "D:\work", "f"
// becomes "D:\work\f", "\f" becomes "D:\f" and "C:f" becomes "C:\f", before canon() runs on the
// result. A name that starts with '/' and has no colon is copied as it is, without canon().
XFER_EXPORT char* abs_statpath(const char* path, char* out) {
  std::string p = path;
  std::string joined;
  size_t colon = p.find(':');
  if (colon != std::string::npos) {
    // For "C:" this reads the string's terminator, which counts as nothing to insert, so a bare
    // drive stays bare.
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

// The order of the tests matters: "/" must match exactly, then drive roots, then other drive
// paths, and the prefix table comes last. What matches nothing is treated as an ordinary file
// path.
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

// The absolute form both selects the status function and is what that function receives. Names of
// 1024 bytes or more are refused before anything is built.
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

// The name is stored as it was passed, because dos_findnextfile() later looks for that text in the
// volume list to find its place. The record is cleared first, so a failure also wipes what the
// caller had in it.
XFER_EXPORT int32_t drive_getstats(const char* path, asm_stat* st) {
  std::memset(st, 0, sizeof *st);
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  if (ntshim::files::drive_root(letter).empty()) return -1;
  if (access(ntshim::files::drive_root(letter).c_str(), F_OK) != 0) return -1;
  st->attributes = ASM_ATTR_VOLROOT;
  std::snprintf(st->name, sizeof st->name, "%s", path);
  return 0;
}

// Shortens the caller's buffer in place, so the argument must be writable. "C:\dir\" becomes
// "C:\dir", while "C:\" keeps its separator and "C:\a\.." keeps its dots.
XFER_EXPORT int32_t win32_findfiledata(char* path, asm_stat* st) {
  // The system drops trailing dots and separators of a name, as NT does.
  size_t n = std::strlen(path);
  while (n > 1 && (path[n - 1] == '.' || path[n - 1] == '/' || path[n - 1] == '\\') && path[n - 2] != ':' &&
         !(path[n - 1] == '.' && (path[n - 2] == '\\' || path[n - 2] == '.')))
    path[--n] = '\0';
  intptr_t h = xfer::find_first(path, st);
  if (h == -1) return -1;
  const char* base = std::strrchr(path, '\\');
  if (!base) base = std::strrchr(path, '/');
  if (!base) base = std::strrchr(path, ':');
  base = base ? base + 1 : path;
  bool found = false;
  do {
    // The comparison is exact, including case, so an entry that the system merely considers a
    // match for the pattern is passed over.
    if (std::strcmp(st->name, base) == 0) {
      found = true;
      break;
    }
  } while (xfer::find_next(h, st));
  xfer::find_close(h);
  return found ? 0 : -1;
}

XFER_EXPORT int32_t dos_getstats(const char* path, asm_stat* st) {
  hb_dprintf(3, "in dos_getstats(): stat'ing %s\n", path);
  int32_t os = xfer::os_version();
  if (os == HB_OS_NT_SERVER || os == HB_OS_NT_WORKSTATION) {
    // A copy is needed because win32_findfiledata() trims its argument.
    std::string p = path;
    return win32_findfiledata(p.data(), st);
  }
  // A path of this system (the repair directory's files) is no pseudo root.
  intptr_t h = path[0] == '/' && path[1] ? xfer::find_first(path, st) : dos_findfirstfile(path, 22, st);
  if (h == -1) return -1;
  // The pseudo root succeeds with 0 and has no handle to close.
  if (h > 0) xfer::find_close(h);
  return 0;
}

XFER_EXPORT intptr_t dos_findfirstfile(const char* path, int32_t, asm_stat* st) {
  if (path[0] == '/') {
    // The pseudo root: the first volume that answers. The enumeration goes
    // on from the record (volume-root bit and name), not from a handle.
    val* all = get_all_volumes();
    bool found = false;
    for (val* v = all; v && !found; v = v->next) found = getstats(v->text, st) == 0;
    vallist_free(all);
    return found ? 0 : -1;
  }
  // A failed search without a drive letter is tried again as a registry path, so "REGISTRY:\X"
  // ends up there, while a missing "C:\x" simply fails.
  intptr_t h = std::strncmp(path, "REPAIRDISK", 10) == 0 ? repairdisk_findfirst(path, st) : xfer::find_first(path, st);
  if (h == -1 && !(path[0] && path[1] == ':')) return reg_findfirstfile(path, st);
  return h;
}

// The record is input as well as output: its attribute bits select the kind of enumeration, so
// callers must pass back the record of the previous call unchanged. With "C:" in the record and
// the list C:, D:, REGISTRY:, the search goes on at D:.
XFER_EXPORT int32_t dos_findnextfile(intptr_t handle, asm_stat* st) {
  if (st->attributes & ASM_ATTR_VOLROOT) {
    val* list = get_default_volumes();
    val* v = list;
    while (v && std::strcmp(v->text, st->name) != 0) v = v->next;
    bool found = false;
    if (v) {
      std::string name = st->name;
      for (v = v->next; v && !found; v = v->next) found = getstats(v->text, st) == 0;
      // Volumes that failed to answer may have overwritten the record, so the name of the last
      // good one is put back.
      if (!found) std::snprintf(st->name, sizeof st->name, "%s", name.c_str());
    }
    vallist_free(list);
    return found ? 1 : 0;
  }
  if (st->attributes & ASM_ATTR_REGISTRY) return reg_findnextfile(handle, st);
  if (handle == 0 || handle == -1) return 0;
  return xfer::find_next(handle, st);
}

// Returns the length of the child with its terminator, or 0 if there is none. "C:\a\b" and
// "C:\a\b\" both give "b" and 2; "C:\" gives an empty string and 0.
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

// For registry names the session's current name is used in place of the path argument.
XFER_EXPORT int32_t walk_stat(const char* path, asm_stat* st) {
  asm_t* a = asm_state();
  if (std::strstr(a->name, "REGISTRY:")) return getstats(a->name, st);
  return getstats(path, st);
}

XFER_EXPORT int32_t walk_opendir(const char*, intptr_t* handle) {
  *handle = 0;
  return 0;
}

// A zero handle means the enumeration has not begun, so the first call opens the search on the
// session's current name and later calls continue it. Returns 1 with an entry in the record, and 0
// at the end or on failure.
XFER_EXPORT int32_t walk_readdir(intptr_t* handle, asm_stat* st) {
  asm_t* a = asm_state();
  // The enumeration of "/" goes from volume to volume by the record.
  if ((st->attributes & ASM_ATTR_VOLROOT) && std::strchr(st->name, ':') && *handle == kVolumeWalk)
    return dos_findnextfile(0, st);
  if (*handle == kVolumeWalk) return 0;
  if (*handle == 0 && !(st->attributes & ASM_ATTR_REGISTRY)) {
    std::string pat = a->name;
    char expanded[1100];
    if (expand_registry_path(a->name, expanded)) {
      if (pat.empty() || pat.back() != '\\') pat += '\\';
      pat += "*.*";
      intptr_t h = dos_findfirstfile(pat.c_str(), 22, st);
      // Zero is accepted here, unlike for ordinary directories below, since later calls can go on
      // from the registry bit in the record.
      if (h == -1) return 0;
      *handle = h;
      return 1;
    }
    if (!pat.empty() && pat[0] == '/') {
      // Success for the pseudo root is exactly 0, so the handle is replaced by a marker that keeps
      // the next call from starting over.
      if (dos_findfirstfile(pat.c_str(), 22, st) != 0) return 0;
      *handle = kVolumeWalk;
      return 1;
    }
    // "C:\dir" becomes "C:\dir\*.*" and "C:\" becomes "C:\*.*", without a doubled separator.
    pat += (!pat.empty() && pat.back() == '\\') ? "*.*" : "\\*.*";
    intptr_t h = dos_findfirstfile(pat.c_str(), 22, st);
    if (h == -1 || h == 0) return 0;
    *handle = h;
    return 1;
  }
  return dos_findnextfile(*handle, st);
}

XFER_EXPORT void walk_rewinddir(intptr_t*) {}

XFER_EXPORT void walk_closedir(intptr_t* handle) {
  // These three values stand for no open search. The handle is zeroed afterwards, so a second
  // close does nothing.
  if (*handle != 0 && *handle != -1 && *handle != kVolumeWalk) xfer::find_close(*handle);
  *handle = 0;
}

XFER_EXPORT int32_t walk_chdir(const char*) { return 0; }

XFER_EXPORT int32_t dos_open_for_save(const char* path, save_handle* h) {
  // The drive table is read once per run (xfer::native_path), so the name
  // handed to the system is already this system's own.
  std::string p = xfer::native_path(path);
  h->fd = -1;
  if (p.empty()) return -1;
  std::u16string w = ntshim::files::to_wide(p);
  auto name = reinterpret_cast<const uint16_t*>(w.c_str());
  // The first try lets no one else write while the file is read. Only if that fails is writing
  // shared, and shared_open is then set; it is not cleared here, so the caller must initialise it.
  // Backup semantics allow directories to be opened too.
  intptr_t fd = CreateFileW(name, NT_GENERIC_READ, NT_FILE_SHARE_READ, nullptr, NT_OPEN_EXISTING,
                            NT_FILE_FLAG_BACKUP_SEMANTICS, 0);
  if (fd == NT_INVALID_HANDLE) {
    fd = CreateFileW(name, NT_GENERIC_READ, NT_FILE_SHARE_READ | NT_FILE_SHARE_WRITE, nullptr, NT_OPEN_EXISTING,
                     NT_FILE_FLAG_BACKUP_SEMANTICS, 0);
    if (fd != NT_INVALID_HANDLE) h->shared_open = 1;
  }
  h->fd = static_cast<int32_t>(fd);
  return h->fd;
}

}  // extern "C"
