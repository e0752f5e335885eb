// The utf8_* file calls: UTF-8 names checked through the wide form and
// handed to the POSIX calls; results converted back.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hb_internal.h"
#include "ntshim/descriptors.h"
#include "ntshim/files.h"

namespace {

// errno after a failed call: not found -> 2, exists -> 17, else 22.
void map_errno() {
  // Must run straight after the failed call, since a later library call may change errno.
  int e = errno;
  if (e == ENOENT || e == ENOTDIR) errno = 2;
  else if (e == EEXIST || e == ENOTEMPTY) errno = 17;
  else errno = 22;
}

// A UTF-8 name the system can take (valid, at most 1561 units), in its
// POSIX form; false when it cannot be converted.
bool convert(const char* name, std::string* out) {
  if (!name) return false;
  hb_wchar w[HB_WNAME_MAX + 1];
  // The wide form only serves as the validity and length check and is then discarded; the name for
  // the system comes from native_path. errno is not set here, so callers that report one set it
  // themselves.
  if (!utf8towide(name, w)) return false;
  std::string n = hb::native_path(name);
  if (n.empty()) return false;
  *out = n;
  return true;
}

// Bytes a self-relative descriptor spans: its header and the furthest of
// its parts (owner, group, SACL, DACL); 0 when malformed.
size_t descriptor_size(const uint8_t* p) {
  // The caller passes no length, so it is worked out from the offsets in the header. Numbers are
  // put together byte by byte, low byte first, which makes alignment irrelevant.
  if (p[0] != 1) return 0;
  auto get32 = [](const uint8_t* q) { return uint32_t{q[0]} | uint32_t{q[1]} << 8 | uint32_t{q[2]} << 16 | uint32_t{q[3]} << 24; };
  auto get16 = [](const uint8_t* q) { return uint32_t{q[0]} | uint32_t{q[1]} << 8; };
  size_t end = 20;
  for (int i = 0; i < 4; ++i) {
    uint32_t off = get32(p + 4 + 4 * i);
    if (!off) continue;
    if (off < 20 || off > 65536) return 0;
    // Owner and group are SIDs: 8 bytes plus 4 for each sub-authority, whose count is in the
    // second byte. With two of them at offset 20, the end is 20 + 16 = 36. The lists carry their
    // own 16-bit length at byte 2.
    size_t len = i < 2 ? 8 + 4 * size_t{p[off + 1] <= 15 ? p[off + 1] : 15u} : get16(p + off + 2);
    end = std::max(end, off + len);
  }
  return end;
}

// 100 ns units since 1601.
void filetime(const timespec& ts, uint32_t* lo, uint32_t* hi) {
  // 11644473600 is the number of seconds from 1601 to 1970. A negative tv_sec wraps in the cast
  // and the addition brings it back: -1 gives 11644473599.
  uint64_t v = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(ts.tv_nsec) / 100;
  *lo = static_cast<uint32_t>(v);
  *hi = static_cast<uint32_t>(v >> 32);
}

bool fill_entry(const std::string& path, const char* name, hb_finddata* out) {
  struct stat st;
  // lstat decides whether the entry exists, so a link whose target is gone still counts. For other
  // links the details come from the target.
  if (lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) stat(path.c_str(), &st);
  std::memset(out, 0, sizeof *out);
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= HB_FILE_ATTRIBUTE_DIRECTORY;
  if (!(st.st_mode & S_IWUSR)) a |= HB_FILE_ATTRIBUTE_READONLY;
  if (name[0] == '.' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) a |= HB_FILE_ATTRIBUTE_HIDDEN;
  if (!S_ISDIR(st.st_mode)) a |= HB_FILE_ATTRIBUTE_ARCHIVE;
  out->attributes = a;
  // st_ctim is the time of the last status change; it fills the creation field.
  filetime(st.st_ctim, &out->creation_lo, &out->creation_hi);
  filetime(st.st_atim, &out->access_lo, &out->access_hi);
  filetime(st.st_mtim, &out->write_lo, &out->write_hi);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  out->size_high = static_cast<uint32_t>(size >> 32);
  out->size_low = static_cast<uint32_t>(size);
  size_t n = strnlen(name, sizeof out->name - 1);
  std::memcpy(out->name, name, n);
  out->name[n] = '\0';
  return true;
}

// The state behind a search handle, owned by the caller until utf8_findclose. A null dir means
// that the one entry was already returned and nothing follows.
struct Search {
  DIR* dir;
  std::string base;
  std::string pattern;
};

bool matches(const std::string& pattern, const char* name) {
  // Under Windows rules "*.*" covers names without a dot as well, which fnmatch would not match.
  if (pattern == "*.*" || pattern == "*") return true;
  return fnmatch(pattern.c_str(), name, FNM_CASEFOLD) == 0;
}

// On success the return value leaves out the terminator, so a result of at least size means
// nothing was copied. "/tmp/" returns 6 for a size of 5, and 5 for a size of 6.
uint32_t copy_out(const std::string& s, char* out, uint32_t size) {
  // Too small: the size needed, terminator included, as the system answers.
  if (!out || s.size() + 1 > size) return static_cast<uint32_t>(s.size() + 1);
  std::memcpy(out, s.c_str(), s.size() + 1);
  return static_cast<uint32_t>(s.size());
}

}  // namespace

extern "C" {

// Returns a handle for utf8_findnext and utf8_findclose, with the first entry already in out, or
// -1 with errno set.
HB_EXPORT intptr_t utf8_findfirst(const char* pattern, hb_finddata* out) {
  std::string p;
  if (!out || !convert(pattern, &p)) {
    errno = 22;
    return -1;
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") {  // the root has no name of its own in a directory
    auto* search = new Search{nullptr, "/", "/"};
    if (fill_entry("/", "/", out)) return reinterpret_cast<intptr_t>(search);
    delete search;
    map_errno();
    return -1;
  }
  size_t s = p.rfind('/');
  // "/a/b*" searches "/a" for "b*", "/b" searches "/", and a name without a slash searches the
  // current directory.
  std::string dir = s == std::string::npos ? "." : (s == 0 ? "/" : p.substr(0, s));
  std::string pat = s == std::string::npos ? p : p.substr(s + 1);
  if (pat.empty()) {
    errno = 2;
    return -1;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) {
    map_errno();
    return -1;
  }
  auto* search = new Search{d, dir, pat};
  // An exact name first, so that the name asked for is the one found.
  bool wild = pat.find_first_of("*?") != std::string::npos;
  // If the exact spelling does not exist, the scan below compares without regard to case and may
  // find the name in another spelling.
  if (!wild) {
    std::string full = (dir == "/" ? "" : dir) + "/" + pat;
    if (fill_entry(full, pat.c_str(), out)) {
      closedir(d);
      // The directory is closed already, so this keeps utf8_findclose from closing it twice and
      // makes utf8_findnext report the end.
      search->dir = nullptr;
      return reinterpret_cast<intptr_t>(search);
    }
  }
  if (utf8_findnext(reinterpret_cast<intptr_t>(search), out)) return reinterpret_cast<intptr_t>(search);
  utf8_findclose(reinterpret_cast<intptr_t>(search));
  // Set after the close, which may itself change errno.
  errno = 2;
  return -1;
}

HB_EXPORT int32_t utf8_findnext(intptr_t handle, hb_finddata* out) {
  if (handle == -1 || handle == 0 || !out) return 0;
  auto* s = reinterpret_cast<Search*>(handle);
  if (!s->dir) return 0;
  while (dirent* e = readdir(s->dir)) {
    if (!matches(s->pattern, e->d_name)) continue;
    std::string full = (s->base == "/" ? "" : s->base) + "/" + e->d_name;
    // An entry removed between readdir and lstat is passed over and the scan goes on.
    if (fill_entry(full, e->d_name, out)) return 1;
  }
  return 0;
}

// Frees the state, so the handle must not be used again.
HB_EXPORT int32_t utf8_findclose(intptr_t handle) {
  if (handle == -1 || handle == 0) return 0;
  auto* s = reinterpret_cast<Search*>(handle);
  if (s->dir) closedir(s->dir);
  delete s;
  return 1;
}

HB_EXPORT uint32_t utf8_getwindowsdirectory(char* out, uint32_t size) {
  return copy_out(ntshim::files::windows_dir(), out, size < HB_WNAME_MAX ? size : HB_WNAME_MAX);
}

HB_EXPORT uint32_t utf8_getsystemdirectory(char* out, uint32_t size) {
  return copy_out(ntshim::files::system_dir(), out, size < HB_WNAME_MAX ? size : HB_WNAME_MAX);
}

HB_EXPORT uint32_t utf8_gettemppath(uint32_t size, char* out) {
  const char* t = std::getenv("TMPDIR");
  std::string p = t && *t ? t : "/tmp";
  // The path always ends in a slash, so a file name can be appended directly.
  if (p.back() != '/') p += '/';
  return copy_out(p, out, size);
}

// Returns the number used in the name, or 0 on failure. out needs room for 260 bytes, terminator
// included.
HB_EXPORT uint32_t utf8_gettempfilename(const char* dir, const char* prefix, uint32_t unique, char* out) {
  std::string d;
  if (!out || !convert(dir, &d)) return 0;
  std::string pre = std::string(prefix ? prefix : "").substr(0, 3);
  if (!d.empty() && d.back() != '/') d += '/';
  auto name = [&](uint32_t u) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", u & 0xFFFF);
    return d + pre + b + ".TMP";
  };
  // A number chosen by the caller only builds the name: no file is created and nothing checks
  // whether one exists. 0x1A2B with prefix "abc" gives abc1A2B.TMP.
  if (unique != 0) {
    std::string n = name(unique);
    if (n.size() >= 260) return 0;
    std::memcpy(out, n.c_str(), n.size() + 1);
    return unique & 0xFFFF;
  }
  // Made unique by creating the file (owner only, never through a link).
  uint32_t start = static_cast<uint32_t>(getpid() ^ time(nullptr)) & 0xFFFF;
  for (uint32_t i = 0; i < 0x10000; ++i) {
    uint32_t u = (start + i) & 0xFFFF;
    // 0 is the failure result, so it cannot serve as a number.
    if (u == 0) continue;
    std::string n = name(u);
    if (n.size() >= 260) return 0;
    // O_EXCL makes the test and the creation one step: if another process takes the name first,
    // this fails with EEXIST and the next number is tried. The empty file stays for the caller.
    int fd = open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      std::memcpy(out, n.c_str(), n.size() + 1);
      return u;
    }
    // Another number would not cure any other error, so the search ends here.
    if (errno != EEXIST) {
      map_errno();
      return 0;
    }
  }
  return 0;
}

HB_EXPORT int32_t utf8_setcurrentdirectory(const char* path) {
  std::string p;
  if (!convert(path, &p)) return 0;
  if (chdir(p.c_str()) != 0) {
    map_errno();
    return 0;
  }
  return 1;
}

HB_EXPORT int utf8_chdir(const char* path) { return utf8_setcurrentdirectory(path) ? 0 : -1; }

HB_EXPORT uint32_t utf8_getcurrentdirectory(uint32_t size, char* out) {
  char b[HB_WNAME_MAX * 3 + 1];
  if (!getcwd(b, sizeof b)) return 0;
  return copy_out(b, out, size);
}

// With a null out the result is allocated with malloc and the caller must free it. size applies in
// that case too, and one too small for the path gives ERANGE.
HB_EXPORT char* utf8_getcwd(char* out, size_t size) {
  char b[HB_PATH_MAX];
  if (!getcwd(b, sizeof b)) return nullptr;
  size_t n = std::strlen(b);
  if (n + 1 > size) {
    errno = ERANGE;
    return nullptr;
  }
  char* o = out ? out : static_cast<char*>(std::malloc(size));
  if (!o) return nullptr;
  std::memcpy(o, b, n + 1);
  return o;
}

HB_EXPORT int32_t utf8_setfileattributes(const char* name, uint32_t attributes) {
  std::string p;
  if (!convert(name, &p)) return 0;
  struct stat st;
  if (stat(p.c_str(), &st) != 0) {
    map_errno();
    return 0;
  }
  // Read-only is the one attribute a mode can carry.
  mode_t m = st.st_mode & 07777;
  // Setting read-only removes write permission for everyone, but clearing it gives it back to the
  // owner alone: 0664 becomes 0444 and then 0644.
  if (attributes & HB_FILE_ATTRIBUTE_READONLY) m &= ~static_cast<mode_t>(0222);
  else m |= S_IWUSR;
  if (chmod(p.c_str(), m) != 0) {
    map_errno();
    return 0;
  }
  return 1;
}

HB_EXPORT int32_t utf8_setfilesecurity(const char* name, uint32_t what, const void* descriptor) {
  std::string p;
  if (!convert(name, &p) || !descriptor) {
    errno = 22;
    return 0;
  }
  // The parts named by what (1 owner, 2 group, 4 DACL, 8 SACL) replace those
  // of the file's descriptor in the security shim's store.
  namespace sec = ntshim::security;
  const auto* b = static_cast<const uint8_t*>(descriptor);
  sec::Descriptor in;
  size_t n = descriptor_size(b);
  if (n == 0 || !sec::decode_descriptor(b, n, &in)) {
    errno = 22;
    return 0;
  }
  sec::Descriptor d;
  // A file without a stored descriptor starts from an empty one, so parts not named by what stay
  // at their defaults.
  if (!sec::get_file_descriptor(p, &d)) d = sec::Descriptor{};
  if (what & 1u) d.owner = in.owner;
  if (what & 2u) d.group = in.group;
  if (what & 4u) {
    d.dacl = in.dacl;
    // The present bit travels with the list, because a descriptor without a DACL differs from one
    // whose DACL is empty. The other control bits keep their values.
    d.control = static_cast<uint16_t>((d.control & ~sec::kSeDaclPresent) | (in.control & sec::kSeDaclPresent));
  }
  if (what & 8u) {
    d.sacl = in.sacl;
    d.control = static_cast<uint16_t>((d.control & ~sec::kSeSaclPresent) | (in.control & sec::kSeSaclPresent));
  }
  d.control |= sec::kSeSelfRelative;
  if (!sec::set_file_descriptor(p, d)) {
    map_errno();
    return 0;
  }
  return 1;
}

namespace {

// A rename is recorded in the directory, so flushing the file alone does not make its new name
// lasting.
int sync_parent(const std::string& path) {
  std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc;
}

// Places f's data at t across file systems: a copy under a temporary name
// beside t, then a rename into place and the removal of f. On any failure
// the temporary copy goes and f stays as it was.
int copy_across(const std::string& f, const std::string& t, bool replace, bool write_through) {
  int in = open(f.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return -1;
  struct stat st;
  // Only regular files are copied. The error code is chosen before close, which could overwrite
  // errno.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : EXDEV;
    close(in);
    errno = e;
    return -1;
  }
  // Beside t the temporary file is on the same file system, so the final rename can work and other
  // processes never see a half-written t.
  std::string tmp = t + ".mvXXXXXX";
  int out = mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    close(in);
    return -1;
  }
  // mkostemp creates the file for its owner only, so the source's mode has to be set explicitly.
  bool ok = fchmod(out, st.st_mode & 07777) == 0;
  // Static, so that 64 KB do not go on the stack, and one per thread, so that parallel moves do
  // not mix their data.
  static thread_local char buf[64 * 1024];
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // write may take fewer bytes than asked, so the rest is offered again until the block is done.
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += w;
    }
  }
  // The data is flushed before the rename, so that after a crash the new name does not point to
  // contents that never reached the disk.
  if (ok && write_through) ok = fsync(out) == 0;
  int e = errno;
  // close comes first in the expression so that it runs even after a failure; its own error also
  // counts as one.
  ok = close(out) == 0 && ok;
  close(in);
  if (ok) {
    int rc = replace ? rename(tmp.c_str(), t.c_str())
                     : renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE);
    ok = rc == 0;
    e = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  if (write_through) sync_parent(t);
  if (unlink(f.c_str()) != 0) return -1;  // moved as a copy; the source could not go
  return 0;
}

}  // namespace

HB_EXPORT int32_t utf8_movefileex(const char* from, const char* to, uint32_t flags) {
  std::string f, t;
  if (!convert(from, &f) || !convert(to, &t)) return 0;
  // A delayed move is refused before anything is touched, and ENOSYS reaches the caller without
  // passing through map_errno.
  if (flags & HB_MOVEFILE_DELAY_UNTIL_REBOOT) {
    errno = ENOSYS;
    return 0;
  }
  bool replace = flags & HB_MOVEFILE_REPLACE_EXISTING;
  // Without replacement an existing target is an error.
  int rc = replace ? rename(f.c_str(), t.c_str())
                   : renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE);
  // rename cannot cross file systems and reports EXDEV. The copy is made only if the caller
  // allowed it; otherwise the move fails with errno 22.
  if (rc != 0 && errno == EXDEV && (flags & HB_MOVEFILE_COPY_ALLOWED))
    rc = copy_across(f, t, replace, flags & HB_MOVEFILE_WRITE_THROUGH);
  else if (rc == 0 && (flags & HB_MOVEFILE_WRITE_THROUGH))
    sync_parent(t);
  if (rc != 0) {
    map_errno();
    return 0;
  }
  return 1;
}

// Returns a POSIX descriptor, or -1. The unnamed parameters are accepted and ignored.
HB_EXPORT int utf8_createfile(const char* name, uint32_t access, uint32_t, void*, uint32_t disposition, uint32_t,
                              void*) {
  std::string p;
  if (!convert(name, &p)) return -1;
  // With O_NOFOLLOW the open fails if the last part of the name is a symbolic link.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  bool r = access & HB_GENERIC_READ, w = access & HB_GENERIC_WRITE;
  // Asking for neither read nor write access opens the file for reading.
  flags |= r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY;
  // OPEN_ALWAYS keeps the contents of an existing file, while CREATE_ALWAYS empties it. CREATE_NEW
  // fails if the file exists.
  switch (disposition) {
    case HB_CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case HB_CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case HB_OPEN_EXISTING: break;
    case HB_OPEN_ALWAYS: flags |= O_CREAT; break;
    case HB_TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: errno = 22; return -1;
  }
  int fd = open(p.c_str(), flags, 0666);
  if (fd < 0) map_errno();
  return fd;
}

HB_EXPORT int32_t utf8_createdirectory(const char* name, void*) {
  std::string p;
  if (!convert(name, &p)) return 0;
  if (mkdir(p.c_str(), 0777) != 0) {
    map_errno();
    return 0;
  }
  return 1;
}

HB_EXPORT int utf8_unlink(const char* name) {
  std::string p;
  if (!convert(name, &p)) return -1;
  if (unlink(p.c_str()) != 0) {
    map_errno();
    return -1;
  }
  return 0;
}

HB_EXPORT int utf8_mkdir(const char* name) { return utf8_createdirectory(name, nullptr) ? 0 : -1; }

// Tests only whether the name exists; the mode argument is ignored. Because it goes through
// utf8_findfirst, a pattern with a match succeeds, and so does a name that differs only in case.
HB_EXPORT int utf8_access(const char* path, int) {
  if (!path) return -1;
  std::string p = path;
  if (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  hb_finddata fd;
  intptr_t h = utf8_findfirst(p.c_str(), &fd);
  if (h == -1) return -1;
  // The search was opened only for its answer, so its state is freed at once.
  utf8_findclose(h);
  return 0;
}

}  // extern "C"
