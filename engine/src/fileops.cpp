// The file layer's conversions and opens: wide names, the recover open with
// its fall-backs (shared access, a replacement at the next start, the 8.3
// name of the 8-bit road), handle I/O, small file operations and the lists
// of volumes a save may walk.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cbx/paths.h"
#include "hostbase/osfacts.h"
#include "hostbase/output.h"
#include "hostbase/paths.h"
#include "internal.h"
#include "ntshim/files.h"
#include "ntshim/win32files.h"
#include "qev/values.h"

using namespace xfer;

namespace {

// Set in the flags of win32_filepathw() when the path is already UTF-8; without it the bytes are
// converted first.
constexpr uint32_t kUtf8Bit = ASM_ATTR_UTF8;
constexpr uint32_t kAccessSystemSecurity = 0x01000000u;
constexpr uint32_t kWriteOwner = 0x00080000u;
constexpr uint32_t kWriteDac = 0x00040000u;
// Has the same value as kAccessSystemSecurity but belongs to a different argument of CreateFileW:
// this one goes with the flags, the other with the access mask.
constexpr uint32_t kPosixSemantics = 0x01000000u;
constexpr uint32_t kSequentialScan = 0x08000000u;

bool win95() { return os_version() == HB_OS_WIN95; }

const uint16_t* w16(const hb_wchar* w) { return reinterpret_cast<const uint16_t*>(w); }

// The 8-bit road names a file by its bytes, each taken as one character.
bool ansi_wide(const char* path, hb_wchar* out) {
  // The limit is checked before converting because one byte can grow to two in UTF-8, which is
  // what the size of the buffer below allows for.
  if (std::strlen(path) > HB_UTF8_NAME_MAX) return false;
  char u[2 * HB_UTF8_NAME_MAX + 2];
  return asciitoutf8(path, u) && utf8towide(u, out);
}

intptr_t create(const hb_wchar* w, uint32_t access, uint32_t share, uint32_t disposition, uint32_t flags) {
  return CreateFileW(w16(w), access, share, nullptr, disposition, flags, 0);
}

// The last component of a path (after the last '\' or '/', else after ':').
std::string last_component(const std::string& p) {
  size_t s = p.find_last_of("\\/");
  if (s == std::string::npos) s = p.find(':');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Keeps the separator, so this part followed by last_component() gives the path again: "C:\a\b"
// splits into "C:\a\" and "b", and "C:b" into "C:" and "b".
std::string directory_part(const std::string& p) {
  size_t s = p.find_last_of("\\/");
  if (s == std::string::npos) s = p.find(':');
  return s == std::string::npos ? std::string() : p.substr(0, s + 1);
}

// The 8.3 form of a name: at most 8 characters before the first '.', then
// '.' and at most 3 characters of the text after it (cut at a further '.').
std::string short_name(std::string comp, bool sharing) {
  // The changed first character gives the replacement a name other than that of the locked file.
  // "longfilename.text.bak" becomes "longfile.tex", or "_ongfile.tex" when sharing is set.
  if (sharing && !comp.empty()) comp[0] = '_';
  size_t dot = comp.find('.');
  std::string base = comp.substr(0, dot), ext;
  if (dot != std::string::npos) {
    ext = comp.substr(dot + 1);
    ext = ext.substr(0, ext.find('.'));
  }
  if (base.size() > 8) base.resize(8);
  if (ext.size() > 3) ext.resize(3);
  return ext.empty() ? base : base + "." + ext;
}

// Win32 drive types (GetDriveType) as the kinds of this layer.
int32_t drive_kind(uint32_t type) {
  switch (type) {
    case 2: return 1;  // removable
    case 3: return 2;  // fixed
    case 4: return 3;  // remote
    case 5: return 4;  // CD-ROM
    case 6: return 6;  // RAM disk
    default: return 0;
  }
}

// Works down a ladder: exclusive, shared, both again with the read-only attribute, and last the
// 8.3 name. When the 8.3 name is used, path is overwritten with it, so the caller must read the
// name back after the call.
intptr_t recover_win95(char* path, uint32_t flags) {
  hb_wchar w[HB_WNAME_MAX + 1];
  if (!ansi_wide(path, w)) return -1;
  // The low 16 bits of the flags carry the file attributes; the rest is for this layer and must
  // not reach CreateFileW.
  uint32_t attrs = kSequentialScan | (flags & 0xFFFFu);
  intptr_t h = create(w, NT_GENERIC_WRITE, 0, NT_CREATE_ALWAYS, attrs);
  if (h != NT_INVALID_HANDLE) return h;
  h = create(w, NT_GENERIC_WRITE, NT_FILE_SHARE_WRITE, NT_CREATE_ALWAYS, attrs);
  if (h != NT_INVALID_HANDLE) {
    printerr(msg(721, "%s: using unlocked recover access\n"), path);
    return h;
  }
  // Existing attributes such as hidden or system can make NT_CREATE_ALWAYS fail, so they are reset
  // before the next tries.
  dos_setfileattr(path, 0);
  uint32_t ro = attrs | 0x1u;
  h = create(w, NT_GENERIC_WRITE, 0, NT_CREATE_ALWAYS, ro);
  if (h != NT_INVALID_HANDLE) {
    printerr(msg(726, "%s: using unlocked read recover access\n"), path);
    return h;
  }
  h = create(w, NT_GENERIC_WRITE, NT_FILE_SHARE_WRITE, NT_CREATE_ALWAYS, ro);
  if (h != NT_INVALID_HANDLE) {
    printerr(msg(727, "%s: using shared unlocked read recover access\n"), path);
    return h;
  }
  // Must be read straight after the failed open, before another system call replaces the error. It
  // decides between a replacement at restart and a plain truncated name.
  bool sharing = GetLastError() == NT_ERROR_SHARING_VIOLATION;
  std::string asked = path;
  std::string shortp = directory_part(asked) + short_name(last_component(asked), sharing);
  hb_wchar sw[HB_WNAME_MAX + 1];
  if (!ansi_wide(shortp.c_str(), sw)) return -1;
  h = create(sw, NT_GENERIC_WRITE, 0, NT_CREATE_ALWAYS, attrs);
  if (h == NT_INVALID_HANDLE) return -1;
  if (sharing) {
    if (!MoveFileExW(w16(sw), w16(w), NT_MOVEFILE_DELAY_UNTIL_REBOOT | NT_MOVEFILE_REPLACE_EXISTING)) {
      // The handle was opened without sharing, so it has to be closed before the file can be
      // removed.
      CloseHandle(h);
      dos_unlink(shortp.c_str());
      return -1;
    }
    printerr(msg(724, "%s: you must reboot to restore this file!\n"), asked.c_str());
    ++asm_state()->nwarnings;
    // The copy fits the caller's buffer, because short_name() only replaces or drops characters
    // and never lengthens the name.
    std::strcpy(path, shortp.c_str());
    return h;
  }
  std::strcpy(path, shortp.c_str());
  printerr(msg(728, "%s: truncating to %s\n"), asked.c_str(), path);
  return h;
}

}  // namespace

namespace xfer {

// A whence of 1 counts from the current position and 2 from the end; other values count from the
// start. Returns the new offset, or -1 for a null or closed handle.
int64_t handle_seek64(save_handle* h, int64_t distance, int32_t whence) {
  int w = whence == 1 ? SEEK_CUR : (whence == 2 ? SEEK_END : SEEK_SET);
  if (!h || h->fd < 0) return -1;
  off_t r = ::lseek(h->fd, static_cast<off_t>(distance), w);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

}  // namespace xfer

extern "C" {

// Returns 1 on success and 0 on failure, the reverse of the 0 and -1 used by the opens. Callers
// here pass a buffer of HB_WNAME_MAX + 1 characters.
XFER_EXPORT int32_t win32_filepathw(const char* path, hb_wchar* out, uint32_t flags) {
  if (std::strncmp(path, "REPAIRDISK", 10) == 0) {
    char mapped[1100];
    if (!repairdisk_filepath(path, mapped)) return 0;
    // The mapped path is passed on as UTF-8, whatever the caller's flags said about the original.
    return win32_filepathw(mapped, out, flags | kUtf8Bit);
  }
  std::string u;
  if (!(flags & kUtf8Bit)) {
    char buf[2 * HB_UTF8_NAME_MAX + 2];
    if (std::strlen(path) > HB_UTF8_NAME_MAX || !asciitoutf8(path, buf)) {
      printerr(msg(110, "cannot convert %s to utf8\n"), path);
      return 0;
    }
    u = buf;
  } else {
    u = path;
  }
  // Drive paths and those starting with "\\?\" are complete and skip the join with the home
  // directory below.
  if ((u.size() > 1 && u[1] == ':') || u.rfind("\\\\?\\", 0) == 0) {
    if (!utf8towidepath(u.c_str(), out)) {
      printerr(msg(112, "could not convert %s to a wide path\n"), u.c_str());
      return 0;
    }
    return 1;
  }
  if (!u.empty() && u[0] == '/') {
    // A path of this system (the installation's directories): no drive,
    // nothing to join.
    if (!utf8towide(u.c_str(), out)) {
      printerr(msg(112, "could not convert %s to a wide path\n"), u.c_str());
      return 0;
    }
    return 1;
  }
  // No separator is inserted, so the home directory has to bring its own.
  std::string joined = std::string(asm_state()->home) + u;
  if (!utf8towidepath(joined.c_str(), out)) {
    printerr(msg(111, "wide convert of %s failed\n"), joined.c_str());
    return 0;
  }
  return 1;
}

// Tests by really opening the file for reading, so a name that exists but cannot be opened also
// gives -1.
XFER_EXPORT int32_t win32_access(const char* path) {
  if (!path) return -1;
  hb_wchar w[HB_WNAME_MAX + 1];
  if (win95() ? !ansi_wide(path, w) : !win32_filepathw(path, w, kUtf8Bit)) return -1;
  intptr_t h = create(w, NT_GENERIC_READ, NT_FILE_SHARE_READ, NT_OPEN_EXISTING, kPosixSemantics);
  if (h == NT_INVALID_HANDLE) return -1;
  CloseHandle(h);
  return 0;
}

// Returns a handle that the caller must close, or -1. Outside the 8-bit road the path is left
// unchanged, even when the data goes to a temporary file.
XFER_EXPORT intptr_t open_for_recover(char* path, uint32_t flags) {
  if (win95()) return recover_win95(path, flags);
  hb_wchar w[HB_WNAME_MAX + 1];
  if (!win32_filepathw(path, w, flags)) return -1;
  // The result is ignored, as the file may not exist yet.
  dos_setfileattr(path, 0);
  // Beyond writing data, these rights allow the owner and the access and audit lists to be set
  // through the same handle.
  const uint32_t access = NT_GENERIC_WRITE | kAccessSystemSecurity | kWriteOwner | kWriteDac;
  const uint32_t attrs = flags & 0xFFFFu;
  struct Try {
    uint32_t share, flags;
  };
  // Exclusive access is preferred to shared, first with POSIX name semantics and then without. The
  // first open that succeeds wins, and a shared one is reported.
  const Try tries[] = {{0, NT_FILE_FLAG_BACKUP_SEMANTICS | kPosixSemantics},
                       {NT_FILE_SHARE_WRITE, NT_FILE_FLAG_BACKUP_SEMANTICS | kPosixSemantics},
                       {0, NT_FILE_FLAG_BACKUP_SEMANTICS},
                       {NT_FILE_SHARE_WRITE, NT_FILE_FLAG_BACKUP_SEMANTICS}};
  for (const Try& t : tries) {
    intptr_t h = create(w, access, t.share, NT_CREATE_ALWAYS, attrs | t.flags);
    if (h == NT_INVALID_HANDLE) continue;
    if (t.share) printerr(msg(721, "%s: using unlocked recover access\n"), path);
    return h;
  }
  // Locked by a running program: the data goes to a temporary file that
  // replaces the file at the next start of the system. The temporary name
  // is created exclusively, so nothing already there is written through.
  std::string prefix = last_component(path);
  hb_wchar tw[HB_WNAME_MAX + 1];
  intptr_t h = NT_INVALID_HANDLE;
  char* tmp = nullptr;
  // Only a name that is already taken leads to another round, up to eight. Another error ends the
  // loop at once, and the last name is kept for the message below.
  for (int attempt = 0; attempt < 8 && h == NT_INVALID_HANDLE; ++attempt) {
    std::free(tmp);
    tmp = mk_tempname(find_cbxtmpdir(), prefix.c_str());
    if (!tmp) {
      printerr("%s", msg(722, "error allocating buffer for temporary file\n"));
      return -1;
    }
    if (!win32_filepathw(tmp, tw, kUtf8Bit)) {
      std::free(tmp);
      return -1;
    }
    h = create(tw, access, 0, NT_CREATE_NEW, attrs | NT_FILE_FLAG_BACKUP_SEMANTICS);
    if (h == NT_INVALID_HANDLE && GetLastError() != NT_ERROR_FILE_EXISTS) break;
  }
  if (h == NT_INVALID_HANDLE) {
    printerr(msg(723, "Could not create temp file %s\n"), tmp);
    std::free(tmp);
    return -1;
  }
  // The replacement is registered while the file is still empty; the caller writes the data
  // through the returned handle afterwards. If registering fails, the handle is closed before the
  // temporary file is deleted, because it was opened without sharing.
  if (!MoveFileExW(w16(tw), w16(w), NT_MOVEFILE_DELAY_UNTIL_REBOOT | NT_MOVEFILE_REPLACE_EXISTING)) {
    CloseHandle(h);
    dos_unlink(tmp);
    printerr("%s", msg(725, "Could not set MOVEFILE_DELAY_UNTIL_REBOOT\n"));
    std::free(tmp);
    return -1;
  }
  printerr(msg(724, "%s: you must reboot to restore this file!\n"), path);
  ++asm_state()->nwarnings;
  // Only the name is freed. The temporary file must stay on disk until the restart moves it into
  // place.
  std::free(tmp);
  return h;
}

// Success returns the distance asked for, not the new position: moving 10 on from offset 100 gives
// 10. Use handle_seek64() when the position is needed.
XFER_EXPORT int32_t handle_seek(save_handle* h, int32_t distance, int32_t whence) {
  return xfer::handle_seek64(h, distance, whence) < 0 ? -1 : distance;
}

// Reads on until the buffer is full, so a short count means end of file or an error after some
// data. Two reads of 60 and 40 bytes give 100 for a request of 100. A closed handle looks like end
// of file and gives 0.
XFER_EXPORT int32_t handle_read(save_handle* h, char* buf, uint32_t size) {
  if (!h || h->fd < 0) return 0;
  uint32_t got = 0;
  while (got < size) {
    ssize_t r = ::read(h->fd, buf + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got ? static_cast<int32_t>(got) : -1;
    if (r == 0) break;
    got += static_cast<uint32_t>(r);
  }
  return static_cast<int32_t>(got);
}

// Unlike handle_read(), this makes one successful write and may return less than size, so the
// caller must check the count.
XFER_EXPORT int32_t handle_write(save_handle* h, const char* buf, uint32_t size) {
  if (!h || h->fd < 0) return -1;
  ssize_t r;
  do r = ::write(h->fd, buf, size);
  while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : static_cast<int32_t>(r);
}

XFER_EXPORT int32_t dos_unlink(const char* path) {
  std::string p = ntshim::files::map_path(path);
  if (!p.empty() && ::unlink(p.c_str()) == 0) return 0;
  // Attributes may be what blocked the removal, so they are reset and the removal is tried once
  // more.
  dos_setfileattr(path, 0);
  return p.empty() ? -1 : ::unlink(p.c_str());
}

XFER_EXPORT int32_t dos_setfileattr(const char* path, uint32_t attributes) {
  // Through the system's wide call, which keeps the whole attribute word
  // (the platform library's call keeps only read-only, in the mode).
  hb_wchar w[HB_WNAME_MAX + 1];
  if (win95() ? !ansi_wide(path, w) : !win32_filepathw(path, w, kUtf8Bit)) return 1;
  // Zero is turned into the normal attribute, which is how callers clear everything by passing 0.
  // Returns 0 on success and 1 on failure.
  return SetFileAttributesW(w16(w), attributes ? attributes : HB_FILE_ATTRIBUTE_NORMAL) ? 0 : 1;
}

// Lists C: to Z: whether or not the drives exist; dos_findfirstfile() tests them one by one. The
// caller frees the list with vallist_free().
XFER_EXPORT val* get_all_volumes(void) {
  vallist list = nullptr;
  // Points at the link to fill next, so entries are appended in order without walking the list.
  vallist* tail = &list;
  auto add = [&](const char* text) {
    if (val* v = val_new(text)) {
      *tail = v;
      tail = &v->next;
    }
  };
  for (char c = 'C'; c <= 'Z'; ++c) {
    char d[3] = {c, ':', '\0'};
    add(d);
  }
  if (!win95()) {
    add("REGISTRY:");
    add("REPAIRDISK:");
  }
  return list;
}

// Keeps the order of get_all_volumes() but leaves out drives that are unsuitable or do not answer.
// dos_findnextfile() relies on the order to go from one volume to the next.
XFER_EXPORT val* get_default_volumes(void) {
  vallist list = nullptr;
  vallist* tail = &list;
  auto add = [&](const char* text) {
    if (val* v = val_new(text)) {
      *tail = v;
      tail = &v->next;
    }
  };
  for (char c = 'C'; c <= 'Z'; ++c) {
    char d[3] = {c, ':', '\0'};
    asm_stat st;
    // The drive type is checked first, so drives that are ruled out by kind are not queried for
    // their status.
    if (DriveTypeCanBeBackedUp(d) && getstats(d, &st) == 0) add(d);
  }
  if (!win95()) {
    add("REGISTRY:");
    add("REPAIRDISK:");
  }
  return list;
}

// Names without a drive letter, such as "REGISTRY:", pass at once. Fixed drives qualify, and
// removable ones only if their free space can be read, which needs a medium in the drive. Network,
// CD-ROM and RAM drives do not.
XFER_EXPORT int32_t DriveTypeCanBeBackedUp(const char* path) {
  if (!path || !path[0] || path[1] != ':') return 1;
  char root[4] = {path[0], ':', '\\', '\0'};
  switch (GetDriveTypeEx(root)) {
    case 2: return 1;
    case 1: {
      hb_wchar w[HB_WNAME_MAX + 1];
      uint32_t spc, bps, fc, tc;
      return utf8towide(path, w) && GetDiskFreeSpaceW(w16(w), &spc, &bps, &fc, &tc) ? 1 : 0;
    }
    default: return 0;
  }
}

XFER_EXPORT int32_t GetDriveTypeEx(const char* root) {
  hb_wchar w[HB_WNAME_MAX + 1];
  if (!root || !utf8towide(root, w)) return 0;
  int32_t kind = drive_kind(GetDriveTypeW(w16(w)));
  // Only drives reported as fixed need the second look. One whose device target starts with
  // "\DosDevices\" is changed to kind 3, so DriveTypeCanBeBackedUp() rejects it like a remote
  // drive.
  if (kind == 2) {
    // A substituted drive is named by its DOS device like a network drive.
    char dev[3] = {root[0], ':', '\0'};
    hb_wchar dw[4];
    utf8towide(dev, dw);
    uint16_t target[1100];
    if (QueryDosDeviceW(w16(dw), target, 1100)) {
      std::string t = ntshim::files::from_wide(target);
      if (t.rfind("\\DosDevices\\", 0) == 0) kind = 3;
    }
  }
  return kind;
}

}  // extern "C"
