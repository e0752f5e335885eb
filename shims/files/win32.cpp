// The Win32 wide file calls: CreateFileW with share modes, attributes and
// creation time in xattrs, drives, free space and delayed moves.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ntshim/files.h"
#include "ntshim/root.h"
#include "ntshim/win32files.h"

namespace ntshim::files {

namespace {

// Kept per thread so that one thread's failure cannot overwrite the code another thread is about
// to read through GetLastError. CreateFileW resets it to 0 when it succeeds.
thread_local uint32_t t_last_error = 0;

// Hands the code back so that a caller can record the error and give its own failure value in one
// return statement through the comma operator.
uint32_t fail(uint32_t e) {
  t_last_error = e;
  return e;
}
uint32_t from_errno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return fail(NT_ERROR_FILE_NOT_FOUND);
    case EEXIST: return fail(NT_ERROR_FILE_EXISTS);
    case EACCES:
    case EPERM:
    case EISDIR: return fail(NT_ERROR_ACCESS_DENIED);
    // An errno without a case of its own, ENOSPC for example, comes out as the invalid-parameter
    // code.
    default: return fail(NT_ERROR_INVALID_PARAMETER);
  }
}

// The lock byte of the cross-process share check.
constexpr off_t kShareByte = off_t{1} << 62;

// One open of a file as the share check sees it. CreateFileW compares each new request with all
// the entries listed for the same file.
struct Open {
  int fd;
  uint32_t access, share;
};
// Device and inode identify the file itself, so two spellings of a path, a symlink or a hard link
// meet in the same share list.
struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
// What CloseHandle needs to undo an open. The map key is the descriptor number, which is also the
// handle value given to the caller; lock_fd is owned here and closed together with it.
struct Handle {
  FileKey key;
  uint32_t access, share;
  std::string delete_path;  // DELETE_ON_CLOSE
  int lock_fd;              // descriptor holding the share lock, or -1
};
// Guards both maps below. An open file has an entry in each, and the two must be added and removed
// under one hold of the lock.
std::mutex g_mu;
std::map<FileKey, std::vector<Open>> g_opens;
std::map<int, Handle> g_handles;

// Data access only: rights such as WRITE_OWNER, WRITE_DAC or
// ACCESS_SYSTEM_SECURITY do not take part in sharing.
bool reads(uint32_t a) { return a & (NT_GENERIC_READ | 0x1u); }
// Besides the share check, this picks the descriptor's access mode in CreateFileW, so a change to
// the mask moves both.
bool writes(uint32_t a) { return a & (NT_GENERIC_WRITE | 0x2u | 0x4u); }

// The check runs both ways: the first open must share what the second wants, and the second must
// share what the first already has. If the first reads with read sharing and the second wants to
// write, the second line refuses it, however generously the second one shares.
bool compatible(uint32_t a1, uint32_t s1, uint32_t a2, uint32_t s2) {
  if (reads(a2) && !(s1 & NT_FILE_SHARE_READ)) return false;
  if (writes(a2) && !(s1 & NT_FILE_SHARE_WRITE)) return false;
  if (reads(a1) && !(s2 & NT_FILE_SHARE_READ)) return false;
  if (writes(a1) && !(s2 & NT_FILE_SHARE_WRITE)) return false;
  return true;
}

// Yields an empty string for a null, empty or ill-formed name, which callers test before use. The
// four-character prefix goes first, so \\?\C:\a reaches map_path as C:\a.
std::string native(const uint16_t* w) {
  std::string s = from_wide(w);
  if (s.rfind("\\\\?\\", 0) == 0) s = s.substr(4);
  if (s.empty()) return s;
  return map_path(s);
}

}  // namespace

std::string from_wide(const uint16_t* w) {
  std::string out;
  if (!w) return out;
  for (size_t i = 0; w[i]; ++i) {
    uint32_t c = w[i];
    if (c >= 0xD800 && c < 0xDC00) {
      // Reading one unit ahead stays inside the string: at worst it is the terminator, and 0 fails
      // the low-surrogate range check, so an unpaired half makes the whole result empty.
      uint32_t lo = w[i + 1];
      if (lo < 0xDC00 || lo >= 0xE000) return std::string();
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which the last branch below
      // writes as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c < 0xE000) {
      return std::string();
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The shift binds tighter than the or. 0xE9 becomes 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string to_wide(const std::string& s) {
  std::u16string w;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) cp = c, n = 1;
    else if ((c >> 5) == 6) cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 14) cp = c & 0x0F, n = 3;
    else cp = c & 0x07, n = 4;
    // The second bound stops the loop at the end of the string when the last sequence is cut
    // short.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Reverses the pairing in from_wide: 0x1F600 less 0x10000 is 0xF600, whose top ten bits give
      // D83D and low ten bits DE00.
      cp -= 0x10000;
      w += static_cast<char16_t>(0xD800 + (cp >> 10));
      w += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      w += static_cast<char16_t>(cp);
    }
  }
  return w;
}

// Takes a native path, not a drive path. The eight bytes go out lowest first, the order in which
// fill reads them back as a low and a high word. False when the attribute cannot be written, as on
// a file system without user xattrs.
bool set_creation_time(const std::string& path, uint64_t filetime) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(filetime >> (8 * i));
  return setxattr(path.c_str(), "user.dos.ctime", b, 8, 0) == 0;
}

// Reads the list that MoveFileExW appends to, two lines to a move with paths already mapped. An
// empty second line stands for a deletion; a missing list gives an empty result.
std::vector<PendingMove> pending_moves() {
  std::vector<PendingMove> out;
  std::ifstream in(ntshim::root() + "/files/pending_moves");
  std::string from, to;
  while (std::getline(in, from) && std::getline(in, to)) out.push_back({from, to});
  return out;
}

// Carries out the recorded moves in the order they were asked for, which matters when a later one
// uses a path an earlier one produced. The return value counts the successes.
int apply_pending_moves() {
  std::string p = ntshim::root() + "/files/pending_moves";
  std::vector<PendingMove> moves = pending_moves();
  int done = 0;
  for (const PendingMove& m : moves) {
    bool ok = m.to.empty() ? unlink(m.from.c_str()) == 0 : rename(m.from.c_str(), m.to.c_str()) == 0;
    if (ok) ++done;
    else std::fprintf(stderr, "pending move of %s failed: %s\n", m.from.c_str(), std::strerror(errno));
  }
  // The list goes whatever the outcome, so a failed move is reported on stderr and not tried again
  // at the next run.
  unlink(p.c_str());
  return done;
}

}  // namespace ntshim::files

using namespace ntshim::files;

extern "C" {

NTSHIM_W32_EXPORT uint32_t GetLastError(void) { return t_last_error; }

namespace {

// A null dir marks a search for a plain name whose single hit was already returned, so the next
// FindNextFileW finds nothing more.
struct Find {
  DIR* dir;
  std::string base, pattern;
};

// The attribute word of a file of this system: user.dos.attrib, else
// archive for files; directory and read-only from the mode.
uint32_t attributes_of(const std::string& p, const struct stat& st) {
  uint8_t b[4];
  uint32_t a = 0;
  // A value that is not exactly four bytes long is ignored in favour of the default. The top byte
  // is widened before its shift to keep it out of the sign bit of int.
  if (getxattr(p.c_str(), "user.dos.attrib", b, 4) == 4) a = b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
  else a = S_ISDIR(st.st_mode) ? 0 : 0x20u;
  // The directory bit comes from the mode alone, whatever the stored word says. Read-only may come
  // from either the stored word or a missing owner write bit.
  a &= ~0x10u;
  if (S_ISDIR(st.st_mode)) a |= 0x10u;
  if (!(st.st_mode & S_IWUSR)) a |= 0x1u;
  // An empty word is reported as 0x80, the same value SetFileAttributesW turns back into 0 when
  // storing.
  if (a == 0) a = 0x80u;
  return a;
}

// Counts 100-nanosecond steps from 1601, with 11644473600 seconds between that year and 1970. One
// second after the Unix epoch becomes 116444736010000000, split into two 32-bit halves.
void filetime(const timespec& ts, uint32_t* lo, uint32_t* hi) {
  uint64_t v = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100;
  *lo = static_cast<uint32_t>(v);
  *hi = static_cast<uint32_t>(v >> 32);
}

// Fills one find record, or returns false if the entry cannot be examined. With dfd given, the
// name is looked up relative to the open directory; path must still name the same entry, since
// link targets and xattrs are read through it.
bool fill(const std::string& path, const char* name, nt_find_dataw* out, int dfd = -1) {
  struct stat st;
  if (dfd >= 0 ? fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 : lstat(path.c_str(), &st) != 0) return false;
  // Links are reported as what they point to. A dangling one fails here, and a directory listing
  // then passes over it.
  if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) return false;
  std::memset(out, 0, sizeof *out);
  std::u16string w = to_wide(name);
  out->attributes = attributes_of(path, st);
  // The inode change time stands in until the xattr below, if present, replaces it with the time
  // stored by set_creation_time.
  filetime(st.st_ctim, &out->creation_lo, &out->creation_hi);
  uint8_t b[8];
  if (getxattr(path.c_str(), "user.dos.ctime", b, 8) == 8) {
    out->creation_lo = b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
    out->creation_hi = b[4] | b[5] << 8 | b[6] << 16 | uint32_t{b[7]} << 24;
  }
  filetime(st.st_atim, &out->access_lo, &out->access_hi);
  filetime(st.st_mtim, &out->write_lo, &out->write_hi);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  out->size_high = static_cast<uint32_t>(size >> 32);
  out->size_low = static_cast<uint32_t>(size);
  // At most 259 units are copied, which leaves index 259 at the latest for the terminator; a
  // longer name is cut.
  size_t n = std::min<size_t>(w.size(), 259);
  std::memcpy(out->name, w.data(), n * 2);
  out->name[n] = 0;
  return true;
}

}  // namespace

NTSHIM_W32_EXPORT intptr_t FindFirstFileW(const uint16_t* pattern, nt_find_dataw* out) {
  std::string p = native(pattern);
  if (p.empty() || !out) return fail(NT_ERROR_INVALID_PARAMETER), NT_INVALID_HANDLE;
  size_t s = p.rfind('/');
  std::string dir = s == std::string::npos ? "." : (s == 0 ? "/" : p.substr(0, s));
  std::string pat = s == std::string::npos ? p : p.substr(s + 1);
  if (pat.empty()) return fail(NT_ERROR_FILE_NOT_FOUND), NT_INVALID_HANDLE;
  if (pat.find_first_of("*?[") == std::string::npos) {
    // A plain name: the entry itself when it exists under that name.
    std::string full = (dir == "/" ? "" : dir) + "/" + pat;
    // When the exact name is not there, control goes on to the directory scan, where matching
    // ignores case and may still find it in another spelling.
    if (fill(full, pat.c_str(), out)) return reinterpret_cast<intptr_t>(new Find{nullptr, dir, pat});
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return from_errno(errno), NT_INVALID_HANDLE;
  auto* f = new Find{d, dir, pat};
  // The first hit comes from the same loop as later ones. If there is none, the no-more-files code
  // it sets is replaced below by file-not-found.
  if (FindNextFileW(reinterpret_cast<intptr_t>(f), out)) return reinterpret_cast<intptr_t>(f);
  FindClose(reinterpret_cast<intptr_t>(f));
  return fail(NT_ERROR_FILE_NOT_FOUND), NT_INVALID_HANDLE;
}

NTSHIM_W32_EXPORT int32_t FindNextFileW(intptr_t h, nt_find_dataw* out) {
  if (h == NT_INVALID_HANDLE || h == 0 || !out) return fail(NT_ERROR_INVALID_PARAMETER), 0;
  auto* f = reinterpret_cast<Find*>(h);
  while (dirent* e = f->dir ? readdir(f->dir) : nullptr) {
    // The pattern *.* has to match names without a dot too, which fnmatch would refuse, so it is
    // handled beside the plain star.
    if (f->pattern != "*.*" && f->pattern != "*" && fnmatch(f->pattern.c_str(), e->d_name, FNM_CASEFOLD) != 0) continue;
    // An entry removed between readdir and this call fails to fill and is skipped rather than
    // ending the search.
    if (fill((f->base == "/" ? "" : f->base) + "/" + e->d_name, e->d_name, out, dirfd(f->dir))) return 1;
  }
  return fail(18), 0;  // ERROR_NO_MORE_FILES
}

NTSHIM_W32_EXPORT int32_t FindClose(intptr_t h) {
  if (h == NT_INVALID_HANDLE || h == 0) return 0;
  auto* f = reinterpret_cast<Find*>(h);
  if (f->dir) closedir(f->dir);
  delete f;
  return 1;
}

NTSHIM_W32_EXPORT int32_t GetVolumeInformationW(const uint16_t* root, uint16_t* name, uint32_t name_size,
                                                uint32_t* serial, uint32_t* max_component, uint32_t* flags,
                                                uint16_t* fs_name, uint32_t fs_name_size) {
  std::string s = from_wide(root);
  // Needs a drive letter and colon at the front; other root forms leave r empty and fail below.
  std::string r = s.size() >= 2 && s[1] == ':' ? drive_root(s[0]) : std::string();
  struct statfs fs;
  if (r.empty() || statfs(r.c_str(), &fs) != 0) return fail(NT_ERROR_FILE_NOT_FOUND), 0;
  // Sizes count the terminator, and a long text is cut instead of failing: TMPFS into a size of 4
  // leaves TMP.
  auto put = [](uint16_t* out, uint32_t size, const std::string& text) {
    if (!out || size == 0) return;
    std::u16string w = to_wide(text);
    size_t n = std::min<size_t>(w.size(), size - 1);
    std::memcpy(out, w.data(), n * 2);
    out[n] = 0;
  };
  put(name, name_size, std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])))));
  // The id is copied out as two integers because its fields have no portable names, then folded
  // into one 32-bit serial by exclusive or.
  int fsid[2];
  std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
  if (serial) *serial = static_cast<uint32_t>(fsid[0] ^ fsid[1]);
  if (max_component) *max_component = static_cast<uint32_t>(fs.f_namelen);
  // Case-sensitive and case-preserved names, Unicode names, persistent ACLs.
  if (flags) *flags = 0x1u | 0x2u | 0x4u | 0x8u;
  put(fs_name, fs_name_size, static_cast<unsigned long>(fs.f_type) == 0x01021994ul ? "TMPFS" : "NTFS");
  return 1;
}

NTSHIM_W32_EXPORT intptr_t CreateFileW(const uint16_t* name, uint32_t access, uint32_t share, void*,
                                       uint32_t disposition, uint32_t flags, intptr_t) {
  std::string p = native(name);
  if (p.empty()) return fail(NT_ERROR_INVALID_PARAMETER), NT_INVALID_HANDLE;
  int o = O_CLOEXEC;
  if (reads(access) && writes(access)) o |= O_RDWR;
  else if (writes(access)) o |= O_WRONLY;
  else o |= O_RDONLY;
  switch (disposition) {
    case NT_CREATE_NEW: o |= O_CREAT | O_EXCL; break;
    case NT_CREATE_ALWAYS: o |= O_CREAT | O_TRUNC; break;
    case NT_OPEN_EXISTING: break;
    case NT_OPEN_ALWAYS: o |= O_CREAT; break;
    case NT_TRUNCATE_EXISTING: o |= O_TRUNC; break;
    default: return fail(NT_ERROR_INVALID_PARAMETER), NT_INVALID_HANDLE;
  }
  // Truncation is done later with ftruncate, which needs a writable descriptor even if the caller
  // asked just to read.
  if ((o & O_TRUNC) && !writes(access)) o = (o & ~O_ACCMODE) | O_RDWR;
  // A directory opens only with backup semantics, and then for reading.
  bool truncate = (o & O_TRUNC) != 0;  // done once the open is allowed
  // Were the flag left in, open would empty the file before the share checks below had a chance to
  // refuse the request.
  o &= ~O_TRUNC;
  int fd = -1;
  if (flags & NT_FILE_FLAG_NO_BUFFERING) {
    fd = open(p.c_str(), o | O_DIRECT, 0644);
    // EINVAL means the file system does not take O_DIRECT, so the open is repeated with ordinary
    // buffering. EISDIR also goes on, to reach the directory branch after the second open.
    if (fd < 0 && errno != EINVAL && errno != EISDIR) return from_errno(errno), NT_INVALID_HANDLE;
  }
  if (fd < 0) fd = open(p.c_str(), o, 0644);
  if (fd < 0 && errno == EISDIR) {
    if (!(flags & NT_FILE_FLAG_BACKUP_SEMANTICS)) return fail(NT_ERROR_ACCESS_DENIED), NT_INVALID_HANDLE;
    o = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    fd = open(p.c_str(), o);
  }
  if (fd < 0) return from_errno(errno), NT_INVALID_HANDLE;
  struct stat st;
  // A plain read-only open of a directory succeeds without EISDIR, so the backup-semantics rule is
  // enforced here for that path.
  if (fstat(fd, &st) != 0 || (S_ISDIR(st.st_mode) && !(flags & NT_FILE_FLAG_BACKUP_SEMANTICS))) {
    close(fd);
    return fail(NT_ERROR_ACCESS_DENIED), NT_INVALID_HANDLE;
  }
  FileKey key{st.st_dev, st.st_ino};
  // Held from the check to the two insertions at the end; otherwise two threads could both pass
  // the check and then both register conflicting opens.
  std::lock_guard<std::mutex> lock(g_mu);
  for (const Open& other : g_opens[key])
    if (!compatible(other.access, other.share, access, share)) {
      close(fd);
      if (g_opens[key].empty()) g_opens.erase(key);
      return fail(NT_ERROR_SHARING_VIOLATION), NT_INVALID_HANDLE;
    }
  // Across processes: a byte lock far past the data, held on a descriptor
  // of its own that can take a lock of either kind.
  int lock_fd = -1;
  if (S_ISREG(st.st_mode)) {
    // The byte lock tells just two cases apart: no read or write sharing takes a write lock, all
    // else a read lock. The finer rules of compatible apply within this process.
    bool exclusive = (share & (NT_FILE_SHARE_READ | NT_FILE_SHARE_WRITE)) == 0;
    // A shared lock can sit on a readable descriptor itself; only an
    // exclusive one (or one on a write-only descriptor) needs its own.
    if (exclusive || (o & O_ACCMODE) == O_WRONLY) lock_fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareByte;
    fl.l_len = 1;
    // If the separate descriptor could not be opened, the lock falls back to fd, and its kind must
    // suit what fd allows: a read lock on a readable one, a write lock on a write-only one.
    fl.l_type = exclusive && lock_fd >= 0 ? F_WRLCK : F_RDLCK;
    int lfd = lock_fd >= 0 ? lock_fd : fd;
    if ((o & O_ACCMODE) == O_WRONLY && lock_fd < 0) fl.l_type = F_WRLCK;
    // This kind of lock belongs to the open file description, not the process, so closing some
    // other descriptor of the same file does not drop it. It does not wait: a conflict is reported
    // at once as a sharing violation.
    if (fcntl(lfd, F_OFD_SETLK, &fl) != 0) {
      if (lock_fd >= 0) close(lock_fd);
      close(fd);
      return fail(NT_ERROR_SHARING_VIOLATION), NT_INVALID_HANDLE;
    }
  }
  // An empty file is left alone: truncating it gains nothing and makes
  // ext4 write its data back at close (its replace-by-truncate guard).
  if (truncate && S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) != 0) {
    // The close calls may change errno, so the cause is saved first.
    int e = errno;
    if (lock_fd >= 0) close(lock_fd);
    close(fd);
    return from_errno(e), NT_INVALID_HANDLE;
  }
  g_opens[key].push_back({fd, access, share});
  g_handles[fd] = Handle{key, access, share, (flags & NT_FILE_FLAG_DELETE_ON_CLOSE) ? p : std::string(), lock_fd};
  t_last_error = 0;
  return fd;
}

NTSHIM_W32_EXPORT int32_t CloseHandle(intptr_t h) {
  int fd = static_cast<int>(h);
  std::string del;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_handles.find(fd);
    if (it != g_handles.end()) {
      // The table entries go before the descriptor is closed. Once closed, its number can be
      // reused by an open in another thread, whose fresh entries would then be the ones removed.
      auto& v = g_opens[it->second.key];
      for (size_t i = 0; i < v.size(); ++i)
        if (v[i].fd == fd) {
          v.erase(v.begin() + static_cast<long>(i));
          break;
        }
      if (v.empty()) g_opens.erase(it->second.key);
      del = it->second.delete_path;
      if (it->second.lock_fd >= 0) close(it->second.lock_fd);
      g_handles.erase(it);
    }
  }
  // A handle missing from the table is still closed as a plain descriptor. Deletion on close
  // follows, and is left out if the close fails.
  if (close(fd) != 0) return from_errno(errno), 0;
  if (!del.empty()) unlink(del.c_str());
  return 1;
}

NTSHIM_W32_EXPORT uint32_t GetFileAttributesW(const uint16_t* name) {
  std::string p = native(name);
  struct stat st;
  if (p.empty() || stat(p.c_str(), &st) != 0) return from_errno(errno), NT_INVALID_FILE_ATTRIBUTES;
  return attributes_of(p, st);
}

NTSHIM_W32_EXPORT int32_t SetFileAttributesW(const uint16_t* name, uint32_t attributes) {
  std::string p = native(name);
  struct stat st;
  if (p.empty() || stat(p.c_str(), &st) != 0) return from_errno(errno), 0;
  // Keeps bits 0x27 of the request, and 0x80 alone clears them all. With 0x21 the stored bytes are
  // 21 00 00 00 and a mode of 0644 becomes 0444.
  uint32_t a = attributes == 0x80u ? 0 : attributes & 0x37u & ~0x10u;
  uint8_t b[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
                  static_cast<uint8_t>(a >> 24)};
  // Written ahead of the chmod, because a user xattr needs write permission on the file and the
  // chmod may take that away.
  if (setxattr(p.c_str(), "user.dos.attrib", b, 4, 0) != 0) return from_errno(errno), 0;
  mode_t m = st.st_mode & 07777;
  // Setting read-only removes write permission for everyone, but clearing it restores the owner's
  // alone: 0666 goes to 0444 and comes back as 0644.
  m = (a & 0x1u) ? (m & ~static_cast<mode_t>(0222)) : (m | S_IWUSR);
  if (chmod(p.c_str(), m) != 0) return from_errno(errno), 0;
  return 1;
}

NTSHIM_W32_EXPORT uint32_t GetLogicalDrives(void) {
  uint32_t mask = 0;
  for (char c = 'A'; c <= 'Z'; ++c) {
    struct stat st;
    std::string r = drive_root(c);
    // A letter counts when its mapped directory exists. Bit 0 is A, so a lone C drive gives 4.
    if (!r.empty() && stat(r.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= 1u << (c - 'A');
  }
  return mask;
}

NTSHIM_W32_EXPORT uint32_t GetDriveTypeW(const uint16_t* root) {
  std::string s = from_wide(root);
  if (s.size() < 2 || s[1] != ':') return 1;
  std::string r = drive_root(s[0]);
  struct statfs fs;
  if (r.empty() || statfs(r.c_str(), &fs) != 0) return 1;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x01021994ul: return 6;                                    // tmpfs
    case 0x6969ul: case 0xFF534D42ul: case 0xFE534D42ul: return 4;  // NFS, CIFS, SMB2
    case 0x9660ul: return 5;                                        // ISO 9660
    default: return 3;
  }
}

NTSHIM_W32_EXPORT int32_t GetDiskFreeSpaceW(const uint16_t* root, uint32_t* spc, uint32_t* bps, uint32_t* fc,
                                            uint32_t* tc) {
  std::string s = from_wide(root);
  std::string r = s.size() >= 2 && s[1] == ':' ? drive_root(s[0]) : map_path(s);
  struct statfs fs;
  if (r.empty() || statfs(r.c_str(), &fs) != 0) return from_errno(errno), 0;
  uint64_t sector = 512, cluster = fs.f_bsize ? static_cast<uint64_t>(fs.f_bsize) : 4096;
  uint64_t free_c = fs.f_bavail, total_c = fs.f_blocks;
  // Counts too large for 32 bits are halved while the cluster doubles, keeping the product about
  // the same. With 4096-byte blocks, 2^33 of them become 2^31 clusters of 16384 bytes, reported as
  // 32 sectors each. The cluster limit ends the loop, and the clamps below cover what is left.
  while ((free_c > 0xFFFFFFFFu || total_c > 0xFFFFFFFFu) && cluster < (1ull << 30)) {
    cluster *= 2;
    free_c /= 2;
    total_c /= 2;
  }
  if (spc) *spc = static_cast<uint32_t>(cluster / sector);
  if (bps) *bps = static_cast<uint32_t>(sector);
  if (fc) *fc = static_cast<uint32_t>(std::min<uint64_t>(free_c, 0xFFFFFFFFu));
  if (tc) *tc = static_cast<uint32_t>(std::min<uint64_t>(total_c, 0xFFFFFFFFu));
  return 1;
}

NTSHIM_W32_EXPORT uint32_t QueryDosDeviceW(const uint16_t* device, uint16_t* out, uint32_t max) {
  std::string d = from_wide(device);
  if (d.size() != 2 || d[1] != ':' || !(GetLogicalDrives() & (1u << (std::toupper(d[0]) - 'A'))))
    return fail(NT_ERROR_FILE_NOT_FOUND), 0;
  // A drive whose directory lies inside another drive's stands for a
  // substituted drive: "\DosDevices\" and the other drive's path.
  std::string mine = drive_root(d[0]), target = "\\Device\\" + mine;
  for (char c = 'A'; c <= 'Z'; ++c) {
    if (c == std::toupper(static_cast<unsigned char>(d[0]))) continue;
    std::string other = drive_root(c);
    // The slash test keeps /d/c2 from passing as a directory inside /d/c. With C at /d/c and the
    // queried drive at /d/c/sub, the result is \DosDevices\C:\sub; the first letter that fits
    // wins.
    if (other.empty() || other == "/" || mine.size() <= other.size() + 1 || mine.compare(0, other.size(), other) != 0 ||
        mine[other.size()] != '/')
      continue;
    std::string rest = mine.substr(other.size());
    for (char& ch : rest)
      if (ch == '/') ch = '\\';
    target = std::string("\\DosDevices\\") + c + ":" + rest;
    break;
  }
  std::u16string w = to_wide(target);
  // The result ends in two terminators, and both count towards the space needed and the returned
  // length.
  if (w.size() + 2 > max) return fail(122), 0;
  std::memcpy(out, w.data(), w.size() * 2);
  out[w.size()] = 0;
  out[w.size() + 1] = 0;
  return static_cast<uint32_t>(w.size() + 2);
}

NTSHIM_W32_EXPORT int32_t MoveFileExW(const uint16_t* from, const uint16_t* to, uint32_t flags) {
  std::string f = native(from), t = to ? native(to) : std::string();
  // The delayed list holds one path to a line, so a newline inside a path would shift every pair
  // after it.
  if (f.empty() || f.find('\n') != std::string::npos || t.find('\n') != std::string::npos)
    return fail(NT_ERROR_INVALID_PARAMETER), 0;
  if (flags & NT_MOVEFILE_DELAY_UNTIL_REBOOT) {
    std::string dir = ntshim::root() + "/files";
    // Failures are ignored here since the directories usually exist already; a real problem shows
    // up in the open below.
    mkdir(ntshim::root().c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    int fd = open((dir + "/pending_moves").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return from_errno(errno), 0;
    std::string line = f + "\n" + t + "\n";
    // Both lines go out in a single appending write, so that records from different callers do not
    // interleave, and success is reported after fsync has put them on disk.
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
    close(fd);
    return ok ? 1 : (from_errno(errno), 0);
  }
  struct stat st;
  // rename replaces an existing target without asking, so the refusal has to come first.
  if (!(flags & NT_MOVEFILE_REPLACE_EXISTING) && stat(t.c_str(), &st) == 0) return fail(NT_ERROR_FILE_EXISTS), 0;
  if (rename(f.c_str(), t.c_str()) != 0) return from_errno(errno), 0;
  return 1;
}

}  // extern "C"
