// The recover handle: the file a save record names is created (now, or
// when its exact name or password arrives), the NT sections restore times,
// security, exact name and backup stream, and the finish step applies
// times, attributes, name and descriptor and checks the size. The compare
// side opens the existing file and compares attributes and streams.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cbx/fileattr.h"
#include "cbx/timeconv.h"
#include "hostbase/errinfo.h"
#include "hostbase/paths.h"
#include "internal.h"
#include "ntshim/backupstream.h"
#include "ntshim/accounts.h"
#include "ntshim/descriptors.h"
#include "ntshim/files.h"
#include "ntshim/win32files.h"

namespace xfer {

namespace {

// Attribute words are tested both for this bit and for ASM_ATTR_VOLROOT; is_dir treats either as a
// directory.
constexpr uint32_t kDirBits = HB_FILE_ATTRIBUTE_DIRECTORY;
// While either bit is set, create_for_recover returns without creating anything.
constexpr uint32_t kPwBits = 0x02000000u | 0x04000000u;
// Postpones creation until the name section arrives. recover_casename clears the bit and then
// calls create_for_recover again.
constexpr uint32_t kNameFollows = 0x40000000u;
constexpr uint32_t kAccessSystemSecurity = 0x01000000u;
constexpr uint32_t kWriteOwner = 0x00080000u;
constexpr uint32_t kWriteDac = 0x00040000u;
// Has the same value as kAccessSystemSecurity but belongs to a different CreateFileW argument:
// this one goes with the flags, the other with the requested access.
constexpr uint32_t kPosixSemantics = 0x01000000u;

// Borrowed pointer to the attribute record in use on this thread. saved_fattr trusts it only when
// the caller's attr points at that record's own attrs field.
thread_local const dosfattr* t_record = nullptr;

// Prefers the record's current name to the handle's and falls back to "", so the result can be
// used without a null check.
const char* rec_name(sfhead* sfh, save_handle* h) {
  if (sfh && sfh->sf_rec.sr_name) return sfh->sf_rec.sr_name;
  return h && h->name ? h->name : "";
}

bool is_dir(uint32_t attr) { return (attr & (kDirBits | ASM_ATTR_VOLROOT)) != 0; }

// Counts the warning and raises the handle's status together, so the two stay in step.
void warn(save_handle* h) {
  ++asm_state()->nwarnings;
  raise_status(h, ASM_WARN);
}

// The saved modification time and size of the record being recovered.
// False when the record carries no attribute record.
bool saved_fattr(sfhead* sfh, const uint32_t* attr, dosfattr* f) {
  // The addresses are compared, not the values: another record with equal attributes must not pick
  // up this one's time and size.
  if (t_record && attr == &t_record->attrs) return *f = *t_record, true;
  *f = dosfattr{attr ? *attr : 0u, 0, 0};
  if (!sfh || sfh->sf_rec.sr_cattr.clientattr_len == 0) return false;
  dosattr da{};
  if (!getua(&sfh->sf_rec, &da)) return false;
  f->mtime = da.fattr.mtime;
  f->size = da.fattr.size;
  // The decoded record owns heap data of its own, so it is released once the two numbers are
  // copied.
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_dosattr), reinterpret_cast<char*>(&da));
  return true;
}

// A root: a name beginning with '/', or a drive letter, ':' and '\' only.
bool is_root(const char* n) {
  // fini_recover_handle leaves the times and attributes of a root alone, so this decides what
  // escapes them.
  if (n[0] == '/') return true;
  if (std::strcmp(n, "REGISTRY:\\") == 0 || std::strcmp(n, "REGISTRY:") == 0) return true;  // the registry's root
  // "C:\" is a root, while "C:" and "C:\X" are not. Each test runs only if the previous one
  // passed, which keeps the reads inside the string.
  return n[0] && n[1] == ':' && (n[2] == '\\' || n[2] == '/') && n[3] == '\0';
}

// Replaces the record's name (heap storage of the XDR decoder).
void set_rec_name(sfhead* sfh, const std::string& n) {
  // Allocates before freeing, so on failure the record keeps its old name. On success pointers to
  // the old name are dead, and callers that keep h->name must set it again.
  char* c = static_cast<char*>(std::malloc(n.size() + 1));
  if (!c) return;
  std::memcpy(c, n.c_str(), n.size() + 1);
  std::free(sfh->sf_rec.sr_name);
  sfh->sf_rec.sr_name = c;
}

// t holds low and high words in pairs. The first pair becomes the access time and the second the
// modification time; the third is not used here.
void set_times(int fd, const uint32_t t[6]) {
  auto to_ts = [](uint32_t lo, uint32_t hi) {
    uint64_t v = (uint64_t{hi} << 32) | lo;
    timespec ts{};
    // Times before 1970 become the epoch itself.
    if (v < 116444736000000000ull) return ts;
    // Rebases from 1601 to 1970 and splits the ticks: 116444736010000005 leaves 10000005, which is
    // 1 second and 500 ns.
    v -= 116444736000000000ull;
    ts.tv_sec = static_cast<time_t>(v / 10000000ull);
    ts.tv_nsec = static_cast<long>(v % 10000000ull) * 100;
    return ts;
  };
  timespec ts[2] = {to_ts(t[0], t[1]), to_ts(t[2], t[3])};
  // Throws the error number as an int; fini_recover_handle catches it and turns it into a warning.
  if (futimens(fd, ts) != 0) throw errno;
}

}  // namespace

// *size is written only when the result is true.
bool saved_size(sfhead* sfh, const uint32_t* attr, uint32_t* size) {
  dosfattr f{};
  if (!saved_fattr(sfh, attr, &f)) return false;
  *size = f.size;
  return true;
}

// Only the pointer is kept, so the record must stay alive until another one, or null, is set.
void set_recover_record(const void* fattr) { t_record = static_cast<const dosfattr*>(fattr); }

// The directories on the way to a recovered name and the name itself must
// not be links: a planted link would redirect the write elsewhere.
bool path_has_link(const char* name) {
  // A name without a native path gives false here and is left for the later open to deal with.
  std::string p = native_path(name);
  if (p.empty()) return false;
  std::string base;
  if (ntshim::files::has_drive(name)) base = ntshim::files::drive_root(name[0]);
  while (!p.empty() && p.size() > 1 && p.back() == '/') p.pop_back();
  // Scanning starts at the length of the drive's root when the path lies below it, so links in the
  // directories above that root do not count.
  size_t from = base.size() && p.compare(0, base.size(), base) == 0 ? base.size() : 0;
  // Tests each prefix that ends at a separator, then the whole path: with root "/c", the path
  // "/c/a/b" is tested as "/c", "/c/a" and "/c/a/b".
  for (size_t i = from; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    if (i == 0) continue;
    struct stat st;
    // lstat examines the link itself instead of following it. A component that does not exist yet
    // ends the scan, since nothing can exist below it.
    if (lstat(p.substr(0, i).c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace xfer

using namespace xfer;

extern "C" {

// Makes the missing parents of path. Returns 1 after going through them, 0 when there was nothing
// to do, and -1 after reporting a directory that could not be made.
XFER_EXPORT int32_t createdirs(const char* path) {
  char expanded[1560];
  if (std::strncmp(path, "REGISTRY:", 9) == 0) {
    if (std::strcmp(path, "REGISTRY:\\") == 0) return 0;
    if (expand_registry_path(path, expanded)) path = expanded;
  }
  const char* last = std::strrchr(path, '\\');
  if (!last) return 0;
  std::string parent(path, static_cast<size_t>(last - path));
  // A bare drive such as "C:" cannot be created.
  if (parent.size() == 2 && parent[1] == ':') return 0;
  if (parent.empty() || utf8_access(parent.c_str(), 0) == 0) return 0;
  std::string p = path;
  // Starts past "C:\" and handles each prefix before a backslash: "C:\a\b\f.txt" makes "C:\a" and
  // "C:\a\b" but not the last component. A trailing backslash would make the last one a directory
  // as well.
  for (size_t i = 3; i < p.size(); ++i) {
    if (p[i] != '\\') continue;
    std::string prefix = p.substr(0, i);
    if (utf8_access(prefix.c_str(), 0) == 0) continue;
    // The second access check accepts a directory that someone else created between the first
    // check and the mkdir.
    if (utf8_mkdir(prefix.c_str()) != 0 && utf8_access(prefix.c_str(), 0) != 0) {
      printerr(msg(750, "%s: cannot mkdir - %s\n"), prefix.c_str(), std::strerror(errno));
      return -1;
    }
  }
  return 1;
}

// May be called more than once for a record: from init_recover_handle, and again after the name
// section. It does nothing while the name or password bits are pending or once a file is open.
// Failures are left in h->status and, for files, in h->skip_rest.
XFER_EXPORT void create_for_recover(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  (void)io;
  if (*attr & (kPwBits | kNameFollows)) return;
  if (h->fd >= 0) return;
  // Old-format records without a name section: the directory part takes
  // the case of the existing directories, the last component upper case
  // before any data arrived, lower case after.
  if (sfh->sf_rec.sr_catype == CATYPE_DOS_OLD2 && !h->case_seen) {
    const char* n = rec_name(sfh, h);
    const char* slash = std::strrchr(n, '\\');
    if (!slash) {
      printerr(msg(623, "directory path does not end in `%c': %s\n"), '\\', n);
      raise_status(h, ASM_WARN);
      return;
    }
    std::string dir(n, static_cast<size_t>(slash - n + 1));
    char resolved[1560];
    if (!resolveCase(dir.c_str(), resolved, sizeof resolved)) {
      printerr(msg(622, "cannot resolve the case for path name %s\n"), n);
      raise_status(h, ASM_WARN);
      return;
    }
    std::string base = resolved;
    if (base.empty() || (base.back() != '\\' && base.back() != '/')) base += '\\';
    std::string last = slash + 1;
    for (char& c : last) c = h->data_seen ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                          : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The old name is freed here; the branches below point h->name at the new one before it is
    // used again.
    set_rec_name(sfh, base + last);
  }
  if (!is_dir(*attr) && !h->stream_name) {
    // checkfile receives the address of the name and may replace it, so h->name is refreshed
    // straight after.
    int32_t r = checkfile(&sfh->sf_rec.sr_name, attr);
    h->name = sfh->sf_rec.sr_name;
    if (r < 0) {
      // skipped makes fini_recover_handle read the checksum and release the handle without
      // touching any file.
      h->skip_rest = h->skipped = 1;
      return;
    }
  }
  std::string name = rec_name(sfh, h);
  char expanded[1560];
  if (std::strncmp(name.c_str(), "REGISTRY:", 9) == 0 && expand_registry_path(name.c_str(), expanded)) name = expanded;
  h->name = sfh->sf_rec.sr_name;
  // Only the low 16 bits are file attributes. Read-only is held back while data is being written;
  // fini_recover_handle applies the full set at the end.
  const uint32_t saved = *attr & 0xFFFFu & ~HB_FILE_ATTRIBUTE_READONLY;
  // Checked before the first operation that would change anything under this name.
  if (path_has_link(name.c_str())) {
    printerr(msg(625, "cannot create %s: %s\n"), name.c_str(), std::strerror(ELOOP));
    h->skip_rest = 1;
    file_failed(h);
    return;
  }
  // The registry's root has nothing to create.
  if (name == "REGISTRY:\\" || name == "REGISTRY:") return;
  // A directory is opened, not made: NT_OPEN_EXISTING fails if it is not there yet. The handle
  // serves the backup stream and the times.
  if (is_dir(*attr)) {
    if (name.empty() || name.back() != '\\') {
      printerr(msg(623, "directory path does not end in `%c': %s\n"), '\\', name.c_str());
      raise_status(h, ASM_WARN);
      return;
    }
    hb_wchar w[HB_WNAME_MAX + 1];
    if (!win32_filepathw(name.c_str(), w, *attr)) {
      raise_status(h, ASM_WARN);
      return;
    }
    dos_setfileattr(name.c_str(), saved);
    // Win32 opens directories only with backup semantics. The extra access rights cover the owner,
    // DACL and SACL that a backup stream can carry.
    intptr_t fd = CreateFileW(reinterpret_cast<const uint16_t*>(w),
                              NT_GENERIC_WRITE | kAccessSystemSecurity | kWriteOwner | kWriteDac,
                              NT_FILE_SHARE_READ | NT_FILE_SHARE_WRITE, nullptr, NT_OPEN_EXISTING,
                              NT_FILE_FLAG_BACKUP_SEMANTICS, 0);
    if (fd == NT_INVALID_HANDLE) {
      printerr(msg(625, "cannot create %s: %s\n"), name.c_str(), std::strerror(errno));
      raise_status(h, ASM_WARN);
      return;
    }
    h->fd = static_cast<int32_t>(fd);
    h->offset = 0;
    return;
  }
  if (h->stream_name) {
    size_t cut = name.rfind('\\');
    if (cut == std::string::npos) {
      printerr(msg(624, "cannot construct wide path for %s\n"), name.c_str());
      raise_status(h, ASM_WARN);
      return;
    }
    // The exact name replaces the last component only: "C:\d\LONGNA~1" with the stream name "long
    // name.txt" becomes "C:\d\long name.txt". The record keeps its own name.
    name = name.substr(0, cut + 1) + h->stream_name;
    // The last component has changed since the first check, so the new path is examined again.
    if (path_has_link(name.c_str())) {
      printerr(msg(625, "cannot create %s: %s\n"), name.c_str(), std::strerror(ELOOP));
      file_failed(h);
      h->skip_rest = 1;
      return;
    }
  }
  // open_for_recover takes a writable pointer, so it gets a padded copy of 1560 bytes, the same
  // size as the other path buffers here.
  std::string buf = name;
  buf.resize(1560, '\0');
  intptr_t fd = open_for_recover(buf.data(), saved | (*attr & ASM_ATTR_UTF8));
  if (fd < 0) {
    printerr(msg(625, "cannot create %s: %s\n"), name.c_str(), std::strerror(errno));
    file_failed(h);
    h->skip_rest = 1;
    return;
  }
  // Owner-only until the saved descriptor (or the umask's modes) applies.
  fchmod(static_cast<int>(fd), 0600);
  // The offset starts at zero and counts what is written; fini_recover_handle compares it with the
  // saved size.
  h->fd = static_cast<int32_t>(fd);
  h->offset = 0;
}

// Overwrites the whole handle without freeing anything, so an earlier use must have gone through
// fini_recover_handle first. On return the file may still be uncreated, with fd at -1, if its name
// or password has yet to come.
XFER_EXPORT void init_recover_handle(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  *h = save_handle{};
  h->fd = -1;
  h->status = ASM_DONE;
  h->whole_sections = sfh->sf_magic == SF_MAGIC_CLEAR;
  h->name = sfh->sf_rec.sr_name;
  create_for_recover(io, sfh, attr, h);
}

// Opens nothing; open_for_compare does that later. compare_mode makes fini_recover_handle leave
// times, attributes, modes and security as they are.
XFER_EXPORT void init_compare_handle(asm_io*, sfhead* sfh, uint32_t*, save_handle* h) {
  *h = save_handle{};
  h->fd = -1;
  h->status = ASM_DONE;
  h->compare_mode = 1;
  h->end_seen = 1;
  h->whole_sections = sfh->sf_magic == SF_MAGIC_CLEAR;
  h->name = sfh->sf_rec.sr_name;
}

XFER_EXPORT void open_for_compare(asm_io*, sfhead* sfh, uint32_t* attr, save_handle* h) {
  if (h->skip_rest) return;
  std::string name = rec_name(sfh, h);
  char expanded[1560];
  if (std::strncmp(name.c_str(), "REGISTRY:", 9) == 0) {
    // The registry's root has no file to open, so it counts as equal and the rest is skipped.
    if (name == "REGISTRY:\\") {
      h->status = ASM_DONE;
      h->skip_rest = 1;
      return;
    }
    if (expand_registry_path(name.c_str(), expanded)) name = expanded;
  }
  if (is_dir(*attr) && (name.empty() || name.back() != '\\')) {
    printerr(msg(623, "directory path does not end in `%c': %s\n"), '\\', name.c_str());
    raise_status(h, ASM_WARN);
    return;
  }
  hb_wchar w[HB_WNAME_MAX + 1];
  // Starting as invalid lets a failed path conversion and a failed open share one error path.
  intptr_t fd = NT_INVALID_HANDLE;
  if (win32_filepathw(name.c_str(), w, *attr))
    fd = CreateFileW(reinterpret_cast<const uint16_t*>(w), NT_GENERIC_READ | kAccessSystemSecurity,
                     NT_FILE_SHARE_READ, nullptr, NT_OPEN_EXISTING,
                     NT_FILE_FLAG_BACKUP_SEMANTICS | kPosixSemantics | (*attr & 0xFFFFu), 0);
  if (fd == NT_INVALID_HANDLE) {
    printerr(msg(168, "cannot open %s\n"), name.c_str());
    raise_status(h, ASM_WARN);
    h->skip_rest = 1;
    return;
  }
  h->fd = static_cast<int32_t>(fd);
  h->offset = 0;
}

// Tests kind, then size, then time, and stops at the first difference, so a call sets at most one
// of the three flags.
XFER_EXPORT void compare_dosattr(const asm_stat* st, const uint32_t* saved, save_handle* h) {
  // saved: the attribute record (attribute word, modification time, size).
  bool was_dir = (saved[0] & (kDirBits | ASM_ATTR_VOLROOT)) != 0;
  bool now_dir = (st->attributes & (kDirBits | ASM_ATTR_VOLROOT)) != 0;
  if (was_dir != now_dir) {
    h->kind_changed = 1;
    return;
  }
  // The saved size has only 32 bits, so a file of 4 GiB or more is represented by 0xFFFFFFFF on
  // both sides. Directories are not compared by size.
  uint32_t size = st->size_high ? 0xFFFFFFFFu : st->size_low;
  if (!now_dir && size != saved[2]) {
    h->size_changed = 1;
    return;
  }
  cbx_filetime ft{st->write_lo, st->write_hi};
  // Both times are compared as whole Unix seconds, so a difference in the fraction alone is not a
  // change.
  if (static_cast<uint32_t>(win32tounixtime(ft)) != saved[1]) h->time_changed = 1;
}

// The section holds six big-endian words of times, 24 bytes in all, optionally followed by a
// security descriptor. Both are only stored here; fini_recover_handle applies them after the data
// is written.
XFER_EXPORT void recover_ntattr(asm_io*, sfhead* sfh, uint32_t*, save_handle* h, asdf_hdr* sec) {
  if (sec->length < 24) {
    printerr("%s: NT attribute section of %lu bytes is too short\n", rec_name(sfh, h),
             static_cast<unsigned long>(sec->length));
    warn(h);
    return;
  }
  const char* d = reinterpret_cast<const char*>(sec + 1);
  // Word i starts at byte 4 * i, so i = 3 reads bytes 12 to 15.
  for (int i = 0; i < 6; ++i) h->times[i] = hb_get_be32(d + 4 * i);
  h->times_seen = 1;
  if (sec->length > 24) {
    // Whatever follows the times is the descriptor: a section of 40 bytes carries one of 16.
    uint32_t n = sec->length - 24;
    void* sd = std::malloc(n);
    if (!sd) {
      printerr("%s", msg(748, "unable to allocate memory for security information\n"));
      warn(h);
      return;
    }
    std::memcpy(sd, d + 24, n);
    // A repeated section replaces the earlier descriptor instead of leaking it.
    std::free(h->security);
    h->security = sd;
    h->security_size = n;
  }
}

namespace {
// A UTF-16LE name of a backup-stream file in UTF-8; "" when invalid.
std::string utf16le_name(const unsigned char* p, uint32_t n) {
  std::u16string w;
  // Reads whole pairs only, so an odd last byte is ignored, and stops at a zero unit: the bytes 41
  // 00 42 00 give "AB".
  for (uint32_t i = 0; i + 1 < n; i += 2) {
    char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    if (c == 0) break;
    w.push_back(c);
  }
  return ntshim::files::from_wide(reinterpret_cast<const uint16_t*>(w.c_str()));
}

// One component: no separator, no "." or "..", no control bytes.
bool good_component(const std::string& c) {
  // The name comes from the save stream and is joined to a directory, so it must not be able to
  // leave that directory. Bytes of 0x80 and above pass, which keeps UTF-8 names usable.
  if (c.empty() || c == "." || c == ".." || c.size() > 255) return false;
  for (unsigned char ch : c)
    if (ch < 0x20 || ch == 0x7F || ch == '\\' || ch == '/' || ch == ':') return false;
  return true;
}
}  // namespace

// Takes the exact name from its section, either as the separate stream name or as the new last
// component of the record's name, and then creates the file if it was waiting for this.
XFER_EXPORT void recover_casename(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec) {
  h->case_seen = 1;
  const auto* d = reinterpret_cast<const unsigned char*>(sec + 1);
  std::string n;
  // The two forms differ in encoding: UTF-16LE for stream records, bytes otherwise. The byte form
  // may lack a terminator, so its length is bounded by the section.
  if (*attr & ASM_ATTR_NTSTREAM) n = utf16le_name(d, sec->length);
  else n.assign(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), sec->length));
  if (!good_component(n)) {
    printerr("%s: refusing name section `%s'\n", rec_name(sfh, h), n.c_str());
    warn(h);
    // Returning here bypasses the create call below, and skip_rest marks the remaining data as
    // unwanted.
    h->skip_rest = 1;
    return;
  }
  char* copy = static_cast<char*>(std::malloc(n.size() + 1));
  if (!copy) {
    printerr("%s", msg(749, "unable to allocate memory for case name\n"));
    warn(h);
    return;
  }
  std::memcpy(copy, n.c_str(), n.size() + 1);
  if (*attr & ASM_ATTR_NTSTREAM) {
    // The stream name stays on the handle, and create_for_recover and fini_recover_handle each
    // build the final path from it. A repeated section replaces the earlier one.
    std::free(h->stream_name);
    h->stream_name = copy;
  } else {
    std::free(h->case_name);
    h->case_name = copy;
    const char* name = rec_name(sfh, h);
    const char* slash = std::strrchr(name, '\\');
    if (!slash) {
      printerr("cannot construct path for case name\n");
      h->offset = 0;
      warn(h);
    } else {
      // Has to be worked out before set_rec_name, which frees the string that name points to. With
      // no file open there is nothing to rename and both paths stay empty.
      std::string from = h->fd >= 0 ? native_path(name) : std::string();
      set_rec_name(sfh, std::string(name, static_cast<size_t>(slash - name + 1)) + n);
      h->name = sfh->sf_rec.sr_name;
      // A file created before its exact name arrived takes that spelling; the
      // rename never replaces another file.
      std::string to = h->fd >= 0 ? native_path(sfh->sf_rec.sr_name) : std::string();
      // An unchanged spelling needs no rename. A path that cannot be mapped counts as a failed
      // rename, and the data then stays under the old spelling with a warning.
      if (h->fd >= 0 && from != to &&
          (from.empty() || to.empty() || renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)) {
        printerr("%s", msg(743, "rename failed\n"));
        warn(h);
      }
    }
  }
  *attr &= ~kNameFollows;
  // If a password is still awaited, creation is left to a later call.
  if (!(*attr & kPwBits)) create_for_recover(io, sfh, attr, h);
}

XFER_EXPORT void recover_ntstream(asm_io*, sfhead* sfh, uint32_t*, save_handle* h, asdf_hdr* sec) {
  // Marks the data as a backup stream. Its offset also counts stream headers, so
  // fini_recover_handle must not compare it with the file size.
  h->end_seen = 1;
  if (h->fd < 0) return;
  const auto* p = reinterpret_cast<const uint8_t*>(sec + 1);
  uint32_t left = sec->length;
  while (left > 0) {
    uint32_t done = 0;
    // BackupWrite keeps its state in backup_context, so a stream may continue over several
    // sections. A partial write is continued from where it stopped, and a write of nothing is an
    // error because the loop would otherwise never end.
    if (!BackupWrite(h->fd, p, left, &done, 0, 1, &h->backup_context) || done == 0) {
      printerr(msg(751, "cannot write to %s: %s\n"), rec_name(sfh, h), std::strerror(errno ? errno : EIO));
      raise_status(h, ASM_WARN);
      h->skip_rest = 1;
      return;
    }
    p += done;
    left -= done;
    h->offset += done;
  }
}

// Reads the existing file as a backup stream and matches it against the section. The context lives
// in the handle, so the next section carries on where this one ended.
XFER_EXPORT void compare_ntstream(asm_io*, sfhead* sfh, uint32_t*, save_handle* h, asdf_hdr* sec) {
  if (h->fd < 0) return;
  auto* buf = static_cast<uint8_t*>(std::malloc(65536));
  if (!buf) {
    printerr(msg(16, "out of memory: %s\n"), rec_name(sfh, h));
    return;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(sec + 1);
  uint32_t left = sec->length;
  while (left > 0) {
    // Works in pieces of at most 64 KiB: a section of 150000 bytes asks for 65536, 65536 and 18928
    // if each read is full. Shorter reads simply take more turns.
    uint32_t want = left < 65536 ? left : 65536, got = 0;
    if (!BackupRead(h->fd, buf, want, &got, 0, 1, &h->backup_context)) {
      printerr(msg(17, "read failed from %s: %s\n"), rec_name(sfh, h), std::strerror(errno));
      raise_status(h, ASM_WARN);
      h->skip_rest = 1;
      break;
    }
    h->offset += got;
    // A read of nothing while the section still has bytes means that the file's stream is shorter,
    // which is a difference and not an error.
    if (got == 0 || std::memcmp(buf, p, got) != 0) {
      h->differs = h->skip_rest = 1;
      break;
    }
    p += got;
    left -= got;
  }
  std::free(buf);
}

namespace {

using ntshim::security::Descriptor;
using ntshim::security::Sid;

// A SID is stale when this system can resolve it to no account.
bool stale(const Sid& s) { return !ntshim::security::lookup_sid(s).has_value(); }

}  // namespace

// Applies the descriptor as saved and, if that is refused, tries once more with a rebuilt copy
// that leaves out accounts unknown here. Returns 0 when neither can be applied.
XFER_EXPORT int32_t restore_security(const char* name, const void* sd, uint32_t size) {
  // The bits select owner, group, DACL and SACL.
  const uint32_t all = 0x1u | 0x2u | 0x4u | 0x8u;
  if (utf8_setfilesecurity(name, all, sd)) return 1;
  Descriptor d;
  if (!ntshim::security::decode_descriptor(static_cast<const uint8_t*>(sd), size, &d)) return 0;
  // Without a DACL or a readable group there is nothing sound to apply:
  // a failure, not a silent success.
  if (!d.dacl || !d.group) return 0;
  Descriptor n;
  n.control = d.control;
  // A file must have an owner, so a missing or stale one is replaced by the administrators.
  n.owner = (!d.owner || stale(*d.owner)) ? ntshim::security::administrators_sid() : *d.owner;
  if (stale(*d.group)) {
    Sid g;
    g.authority = 5;
    g.sub = {32, 512};
    n.group = g;
  } else {
    n.group = d.group;
  }
  // Works on its own copy of the list and walks it from the back, so that erasing an entry does
  // not shift those still to be visited. An absent list stays absent, which is different from an
  // empty one.
  auto prune = [](std::optional<ntshim::security::Acl> acl) {
    if (acl)
      for (size_t i = acl->aces.size(); i-- > 0;)
        if (stale(acl->aces[i].sid)) acl->aces.erase(acl->aces.begin() + static_cast<long>(i));
    return acl;
  };
  n.dacl = prune(d.dacl);
  n.sacl = prune(d.sacl);
  std::vector<uint8_t> b = ntshim::security::encode_descriptor(n);
  return utf8_setfilesecurity(name, all, b.data());
}

// Completes a record for both recover and compare. The order matters: checksum, times through the
// open handle, close, attributes and security by name, and finally the size check.
XFER_EXPORT void fini_recover_handle(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, int32_t dirs) {
  (void)dirs;
  checksum sum = 0;
  // A chunk-form file ends with its false word: the checksum follows
  // whatever the header's magic says of sections.
  const bool chunks = attr && !(*attr & ASM_ATTR_SECTIONS);
  // Read before any early return, even for skipped files, because the checksum is the next item in
  // the stream and the following record starts after it.
  if (!read_checksum(io->xdrs, h->whole_sections || chunks, &sum)) {
    printerr("%s", msg(737, "Unable to read checksum from save stream"));
    h->status = ASM_FATAL;
  }
  // Used by the early exit and at the end. On the normal path fd is already -1 by then, so only
  // the memory is left to free.
  auto release = [h] {
    std::free(h->security);
    std::free(h->case_name);
    std::free(h->stream_name);
    h->security = nullptr;
    h->case_name = h->stream_name = nullptr;
    if (h->fd >= 0) {
      if (h->backup_context) {
        uint32_t n = 0;
        // A call with the abort argument set and no data makes the backup functions release their
        // context. It must use the same function family that created it.
        if (h->compare_mode) BackupRead(h->fd, nullptr, 0, &n, 1, 0, &h->backup_context);
        else BackupWrite(h->fd, nullptr, 0, &n, 1, 0, &h->backup_context);
      }
      CloseHandle(h->fd);
      h->fd = -1;
    }
  };
  // The file itself is left as it is in these cases; only resources are given back.
  if (h->status == ASM_FATAL || h->skipped) {
    release();
    return;
  }
  std::string name = rec_name(sfh, h);
  // Builds the same path that create_for_recover used, so that the steps by name reach the file
  // that was written.
  if (h->stream_name) {
    size_t cut = name.rfind('\\');
    if (cut != std::string::npos) name = name.substr(0, cut + 1) + h->stream_name;
  }
  char expanded[1560];
  if (std::strncmp(name.c_str(), "REGISTRY:", 9) == 0 && expand_registry_path(name.c_str(), expanded)) name = expanded;
  dosfattr saved;
  bool known = saved_fattr(sfh, attr, &saved);
  bool root = is_root(name.c_str());
  if (h->fd >= 0) {
    uint32_t t[6];
    // The times section takes precedence. Without it the single saved modification time fills all
    // three pairs, and with neither source the test below keeps t from being applied.
    if (h->times_seen || !known) {
      std::memcpy(t, h->times, sizeof t);
    } else {
      cbx_filetime ft = unixtowin32time(static_cast<int32_t>(saved.mtime));
      for (int i = 0; i < 3; ++i) {
        t[2 * i] = ft.dwLowDateTime;
        t[2 * i + 1] = ft.dwHighDateTime;
      }
    }
    if (!h->compare_mode && !root) {
      if (!h->keep_times && (h->times_seen || known)) {
        try {
          set_times(h->fd, t);
        } catch (int e) {
          printerr(msg(738, "%s: unable to recover file times - %s\n"), name.c_str(), std::strerror(e));
          warn(h);
        }
      }
      timespec now{};
      if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        printerr("%s", msg(739, "Cannot set file creation time\n"));
        warn(h);
      } else {
        // The creation time is the moment of recovery, in 100 ns ticks since 1601; 250 ns add 2
        // ticks.
        uint64_t ft = (static_cast<uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
                      static_cast<uint64_t>(now.tv_nsec) / 100;
        if (!ntshim::files::set_creation_time(native_path(name.c_str()), ft)) {
          printerr(msg(740, "%s: unable to set file creation time - %s\n"), name.c_str(), std::strerror(errno));
          warn(h);
        }
      }
    }
    int fd = h->fd;
    // Without a saved descriptor the file takes the modes the umask gives a
    // new file; it was owner-only until now.
    if (!h->compare_mode && !is_dir(*attr) && !h->security && fgetxattr(fd, "user.nt.sd", nullptr, 0) < 0) {
      // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives
      // the file mode 0644.
      mode_t mask = umask(0);
      umask(mask);
      fchmod(fd, 0666 & ~mask);
    }
    // The context is released while the descriptor is still open, and cleared in the handle so
    // that release does not free it a second time.
    void* ctx = h->backup_context;
    h->backup_context = nullptr;
    if (ctx) {
      uint32_t n = 0;
      if (h->compare_mode) BackupRead(fd, nullptr, 0, &n, 1, 0, &ctx);
      else BackupWrite(fd, nullptr, 0, &n, 1, 0, &ctx);
    }
    // Cleared before closing so that release cannot close the same number again, even if
    // CloseHandle fails.
    h->fd = -1;
    if (!CloseHandle(fd)) {
      printerr(msg(741, "warning:  unable to close file %s: %s\n"), name.c_str(), std::strerror(errno));
      warn(h);
    }
  }
  // Done by name after the close. A stream record whose name section never arrived has no final
  // name and is passed over.
  if (!h->compare_mode && !root && !((*attr & kNameFollows) && (*attr & ASM_ATTR_NTSTREAM))) {
    // The archive bit ends up set whatever was saved: 0x01 becomes 0x21.
    if (dos_setfileattr(name.c_str(), ((*attr & 0xFFFFu) & ~0x20u) | 0x20u) != 0) {
      printerr(msg(742, "%s: unable to set file attributes - %s\n"), name.c_str(), std::strerror(errno));
      warn(h);
    }
  }
  // The descriptor comes after times and attributes, so a restrictive one is not yet in force
  // during those steps.
  if (!h->compare_mode && h->security) {
    if (!restore_security(name.c_str(), h->security, h->security_size)) {
      printerr(msg(744, "%s: unable to set security - %s\n"), name.c_str(), std::strerror(errno ? errno : EINVAL));
      warn(h);
    }
  }
  bool regular = !is_dir(*attr) && !(*attr & ASM_ATTR_NTSTREAM);
  // Only a plain file with a known size and no earlier trouble is checked; after a skip or a
  // backup stream the offset says nothing about the size.
  if (regular && known && !h->compare_mode && h->status == ASM_DONE && !h->skip_rest && !h->end_seen) {
    // A saved size of 0xFFFFFFFF stands for 4 GiB or more.
    uint64_t off = static_cast<uint64_t>(h->offset);
    bool match = saved.size == 0xFFFFFFFFu ? off >= 0xFFFFFFFFull : off == saved.size;
    if (!match) {
      // With a saved size of 1000 and an offset of 900 the message says the file shrunk by 100
      // bytes.
      bool shrunk = off < saved.size;
      uint64_t diff = shrunk ? saved.size - off : off - saved.size;
      printerr(msg(747, "`%s' %s by %lu bytes during save\n"), name.c_str(),
               shrunk ? msg(745, "shrunk") : msg(746, "grew"), static_cast<unsigned long>(diff));
      raise_status(h, ASM_WARN);
    }
  }
  release();
}

}  // extern "C"
