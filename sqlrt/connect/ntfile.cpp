// Operating-system file and path helpers: path names, temporary names,
// file calls with the C run time's flags and error numbers, and the access
// test. Failing file calls print "<call>: w32ec=<code> at <module>:<line>".
#include "sqlrt/ntfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "sqlrt/core.h"
#include "sqlrt/csio.h"

extern "C" {
// Path helpers, remove, rename and nt_mktemp reset this to 0 and then store an OS_E_ code or an
// error number. The calls from nt_open on report through set_errno instead.
int32_t os_lasterr = 0;
}

namespace {

constexpr const char* kModule = "L:\\oslib\\nt_filio";

// The system error code that stands for an error number in the printed
// line (the codes the error number was once computed from).
uint32_t w32_code(int e) {
  // Several error numbers can share a code, and an unlisted one prints as 31, so the printed code
  // does not always lead back to the error number.
  switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE: return 4;
    case EACCES:
    case EPERM: return 5;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EEXIST: return 80;
    case EINVAL: return 87;
    case ENOSPC: return 112;
    case EISDIR: return 5;
    case ENAMETOOLONG: return 206;
    default: return 31;
  }
}

// The line argument is a fixed number that belongs to the message text, not a position in this
// source. EACCES from nt_open prints "CreateFile(): w32ec=5 at L:\oslib\nt_filio:314".
void report_code(const char* call, uint32_t code, int line) {
  cexp_printf("%s: w32ec=%d at %s:%d\n", call, static_cast<int>(code), kModule, line);
}
void report(const char* call, int e, int line) { report_code(call, w32_code(e), line); }

void set_errno(int e) { *cexp_errno() = e; }

// Measures all parts, allocates once and copies them in order. The result belongs to the caller
// and comes from cexp_malloc. If all parts are empty the result is an empty string, not null.
char* dup_parts(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  auto* out = static_cast<char*>(cexp_malloc(n + 1));
  if (!out) {
    os_lasterr = OS_E_NOMEM;
    return nullptr;
  }
  size_t o = 0;
  for (auto p : parts) {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (p.empty()) continue;
    std::memcpy(out + o, p.data(), p.size());
    o += p.size();
  }
  out[o] = '\0';
  return out;
}

std::string_view sv(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// The last separator of a path ('/' or '\'), or npos.
size_t last_sep(std::string_view p) { return p.find_last_of("/\\"); }

// Checks a path argument: -7 missing, -6 empty.
bool check_arg(const char* p) {
  if (!p) {
    os_lasterr = OS_E_NOARG;
    return false;
  }
  if (!*p) {
    os_lasterr = OS_E_EMPTYARG;
    return false;
  }
  return true;
}

std::mutex g_seq_mu;
char g_seq[3] = {'a', 'a', 'a'};

// The next three letters of the process-wide sequence (aaa .. zzz, then
// aaa again).
void next_seq(char out[3]) {
  // The lock covers both the copy and the step, so two threads cannot draw the same letters from
  // one position.
  std::lock_guard<std::mutex> lock(g_seq_mu);
  std::memcpy(out, g_seq, 3);
  // Counts like an odometer from the last letter: after "aaz" comes "aba", because z wraps to a
  // and carries to the left. The caller gets the value from before the step.
  for (int i = 2; i >= 0; --i) {
    if (g_seq[i] < 'z') {
      ++g_seq[i];
      return;
    }
    g_seq[i] = 'a';
  }
}

// Read-write wins over the write flags, and append by itself implies writing. With create and
// exclusive set, truncate is dropped, since the file must be new; exclusive without create has no
// effect. Append does not become O_APPEND: nt_open positions the file itself.
int to_system_flags(int32_t flags) {
  int f;
  if (flags & NT_O_RDWR) f = O_RDWR;
  else if (flags & (NT_O_WRONLY | NT_O_APPEND)) f = O_WRONLY;
  else f = O_RDONLY;
  const bool c = flags & NT_O_CREAT, t = flags & NT_O_TRUNC, x = flags & NT_O_EXCL;
  if (c && x) f |= O_CREAT | O_EXCL;
  else if (c && t) f |= O_CREAT | O_TRUNC;
  else if (c) f |= O_CREAT;
  else if (t) f |= O_TRUNC;
  return f | O_CLOEXEC;
}

}  // namespace

extern "C" {

// The separator goes between dir and name only, and only if dir is not empty: "out", "run" and
// ".log" give "out/run.log". Null counts as empty, and three empty parts are an error.
char* nt_path_join3(const char* dir, const char* name, const char* suffix) {
  os_lasterr = 0;
  std::string_view d = sv(dir), n = sv(name), s = sv(suffix);
  if (d.size() + n.size() + s.size() == 0) {
    os_lasterr = OS_E_NOTHING;
    return nullptr;
  }
  return dup_parts({d, d.empty() ? "" : "/", n, s});
}

// Unlike nt_path_join3 this puts the slash in even when dir is null or empty, so file "x" alone
// gives "/x".
char* gcatfpath(const char* dir, const char* file) {
  os_lasterr = 0;
  return dup_parts({sv(dir), "/", sv(file)});
}

char* nt_path_join_colon(const char* first, const char* second) {
  os_lasterr = 0;
  if (!check_arg(first) || !check_arg(second)) return nullptr;
  return dup_parts({first, ":", second});
}

// Returns the next element of a ';' list as a new string and moves the cursor past it. For "a;b"
// the calls give "a", then "b", then null with OS_E_EMPTYARG, which marks the end. An empty
// element in the middle gives an empty string rather than null.
char* nt_path_next(const char** cursor) {
  os_lasterr = 0;
  if (!cursor || !*cursor) {
    os_lasterr = OS_E_NOARG;
    return nullptr;
  }
  const char* p = *cursor;
  if (!*p) {
    os_lasterr = OS_E_EMPTYARG;
    return nullptr;
  }
  const char* end = std::strchr(p, ';');
  size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
  char* out = dup_parts({std::string_view(p, n)});
  // The cursor stays put when memory runs out, so the same element can be asked for again.
  if (out) *cursor = end ? end + 1 : p + n;
  return out;
}

// Cuts everything up to the last separator and then a matching suffix: "/x/report.sql" with ".sql"
// gives "report". A path that ends in a separator, or a name equal to the suffix, leaves nothing
// and is an error.
char* nt_basename(const char* path, const char* suffix) {
  os_lasterr = 0;
  if (!check_arg(path)) return nullptr;
  std::string_view p(path);
  size_t s = last_sep(p);
  std::string_view b = s == std::string_view::npos ? p : p.substr(s + 1);
  std::string_view x = sv(suffix);
  if (!x.empty() && b.size() >= x.size() && b.substr(b.size() - x.size()) == x)
    b.remove_suffix(x.size());
  if (b.empty()) {
    os_lasterr = OS_E_EMPTYPART;
    return nullptr;
  }
  return dup_parts({b});
}

// Returns the part before the last separator: "a/b" gives "a" and "/a" gives "/". A path without a
// separator has no directory part and fails with OS_E_EMPTYPART.
char* gpathname(const char* path) {
  os_lasterr = 0;
  if (!check_arg(path)) return nullptr;
  std::string_view p(path);
  size_t s = last_sep(p);
  if (s == std::string_view::npos) {
    os_lasterr = OS_E_EMPTYPART;
    return nullptr;
  }
  // The separator goes unless nothing would be left.
  return dup_parts({p.substr(0, s == 0 ? 1 : s)});
}

int32_t nt_remove(const char* path) {
  os_lasterr = 0;
  if (!check_arg(path)) return -1;
  int rc = ::unlink(path);
  os_lasterr = rc == 0 ? 0 : errno;
  if (rc != 0) set_errno(errno);
  return rc;
}

// An existing target is replaced, as POSIX rename does.
int32_t nt_rename(const char* from, const char* to) {
  os_lasterr = 0;
  if (!check_arg(from) || !check_arg(to)) return -1;
  int rc = std::rename(from, to);
  os_lasterr = rc == 0 ? 0 : errno;
  if (rc != 0) set_errno(errno);
  return rc;
}

// Fills the first "NNNXXXXX" in place with three sequence letters and the last five digits of the
// process id: with pid 42 the first name has "aaa00042", with pid 123456 the digits are 23456. It
// only finds a name; creating the file is left to the caller.
char* nt_mktemp(char* tmpl) {
  os_lasterr = 0;
  if (!tmpl) {
    os_lasterr = OS_E_NOARG;
    return nullptr;
  }
  char* at = std::strstr(tmpl, "NNNXXXXX");
  if (!at) {
    os_lasterr = OS_E_NOTHING;
    return nullptr;
  }
  unsigned pid = static_cast<unsigned>(cexp_getpid());
  for (int i = 7; i >= 3; --i) {
    at[i] = static_cast<char>('0' + pid % 10);
    pid /= 10;
  }
  // At most one whole cycle of the sequence: past it every name was taken.
  for (int tries = 0; tries < 26 * 26 * 26; ++tries) {
    next_seq(at);
    if (::access(tmpl, F_OK) != 0) return tmpl;
  }
  // Puts the letters back but leaves the digits, so the template no longer contains the full
  // placeholder.
  std::memcpy(at, "NNN", 3);
  set_errno(EEXIST);
  os_lasterr = EEXIST;
  return nullptr;
}

// Pairs each name from nt_mktemp with an exclusive create, which decides whether the name is
// really free. If another process takes it between the test and the open, EEXIST leads to a new
// round with the next letters.
int32_t nt_mktemp_open(char* tmpl, int32_t flags) {
  if (!tmpl) return -1;
  char* at = std::strstr(tmpl, "NNNXXXXX");
  for (int tries = 0; tries < 26 * 26 * 26; ++tries) {
    // The previous round overwrote the placeholder, and nt_mktemp fails without it.
    if (at) std::memcpy(at, "NNNXXXXX", 8);
    if (!nt_mktemp(tmpl)) return -1;
    int fd = ::open(tmpl, to_system_flags(flags | NT_O_CREAT | NT_O_EXCL) | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      set_errno(errno);
      return -1;
    }
  }
  set_errno(EEXIST);
  return -1;
}

int32_t nt_readable(const char* path) { return cs_access(path, 4) == 0 ? 1 : 0; }

// A leading "*" asks for direct I/O and is not part of the file name. A leading "**" also removes
// the create, truncate and exclusive flags, so "**data" can only open an existing file "data". A
// missing file sets the error number without printing a line.
int32_t nt_open(const char* path, int32_t flags) {
  if (!path) {
    set_errno(EINVAL);
    return -1;
  }
  int extra = 0;
  if (path[0] == '*' && path[1] == '*') {
    path += 2;
    flags &= ~(NT_O_CREAT | NT_O_TRUNC | NT_O_EXCL);
    extra = O_DIRECT;
  } else if (path[0] == '*') {
    path += 1;
    extra = O_DIRECT;
  }
  int f = to_system_flags(flags);
  int fd = ::open(path, f | extra, 0600);
  if (fd < 0 && extra && errno == EINVAL) fd = ::open(path, f, 0600);  // no direct I/O here
  if (fd < 0) {
    int e = errno;
    set_errno(e);
    if (e != ENOENT) report("CreateFile()", e, 314);
    return -1;
  }
  // The file is positioned at its end once, here. Later writes go on from the handle's position,
  // so a seek in between changes where they land.
  if (flags & NT_O_APPEND) {
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
      // The error number is saved because printing and closing may change errno.
      int e = errno;
      report("SetFilePointer()", e, 331);
      ::close(fd);
      set_errno(e);
      return -1;
    }
    if (::ftruncate(fd, end) != 0) report("SetEndOfFile()", errno, 338);
  }
  return fd;
}

int32_t nt_creat(const char* path) { return nt_open(path, NT_O_WRONLY | NT_O_CREAT | NT_O_TRUNC); }

// A negative count would turn into a huge size_t, so it is refused first. The result may be less
// than count, and 0 means end of file. A bad handle sets the error number without a printed line.
int32_t nt_read(int32_t h, void* buf, int32_t count) {
  if (count < 0) {
    set_errno(EINVAL);
    return -1;
  }
  ssize_t n = ::read(h, buf, static_cast<size_t>(count));
  if (n < 0) {
    int e = errno;
    set_errno(e);
    if (e != EBADF) report("ReadFile()", e, 368);
    return -1;
  }
  return static_cast<int32_t>(n);
}

int32_t nt_write(int32_t h, const void* buf, int32_t count) {
  if (count < 0) {
    set_errno(EINVAL);
    return -1;
  }
  ssize_t n = ::write(h, buf, static_cast<size_t>(count));
  if (n < 0) {
    int e = errno;
    set_errno(e);
    // A bad handle is printed only for standard output and standard error; for other handles it
    // just sets the error number.
    if (e == EBADF && (h == 1 || h == 2)) {
      report("GetStdHandle()", e, h == 1 ? 385 : 393);
    } else if (e != EBADF) {
      report("WriteFile()", e, 406);
    }
    return -1;
  }
  return static_cast<int32_t>(n);
}

int32_t nt_close(int32_t h) {
  if (::close(h) == 0) return 0;
  int e = errno;
  set_errno(e);
  if (e != EBADF) report("CloseHandle()", e, 425);
  return -1;
}

int32_t nt_lseek(int32_t h, int32_t offset, int32_t origin) {
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default:
      set_errno(EINVAL);
      return -1;
  }
  off_t r = ::lseek(h, offset, whence);
  // The result must fit 32 bits, so a position above 2147483647 is a failure. Whatever the cause,
  // the caller sees EBADF; the printed line has the finer code.
  if (r < 0 || r > INT32_MAX) {
    report("SetFilePointer()", r < 0 ? errno : EINVAL, 461);
    set_errno(EBADF);
    return -1;
  }
  return static_cast<int32_t>(r);
}

int32_t nt_umask(int32_t mask) { return static_cast<int32_t>(::umask(static_cast<mode_t>(mask))); }

// Returns 1 for success and 0 for failure, the opposite sense to nt_remove. A file that does not
// exist fails without a printed line.
int32_t nt_unlink(const char* path) {
  if (!path) {
    set_errno(EINVAL);
    return 0;
  }
  if (::unlink(path) == 0) return 1;
  int e = errno;
  set_errno(e);
  if (e != ENOENT) report("DeleteFile()", e, 505);
  return 0;
}

// Fills only the type and size, and the rest of st is zero. The mode holds a type value without
// permission bits, and anything neither device nor directory counts as 0x8000.
int32_t nt_fstat(int32_t h, struct stat* st) {
  struct stat s;
  if (!st) {
    set_errno(EINVAL);
    return -1;
  }
  if (::fstat(h, &s) != 0) {
    int e = errno;
    set_errno(e ? e : EINVAL);
    if (!e) report("GetFileInformationByHandle", EINVAL, 562);
    return -1;
  }
  std::memset(st, 0, sizeof *st);
  if (S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode)) st->st_mode = 0x2000;
  else if (S_ISDIR(s.st_mode)) st->st_mode = 0x4000;
  else st->st_mode = 0x8000;
  st->st_size = static_cast<off_t>(static_cast<uint32_t>(s.st_size));
  return 0;
}

int32_t nt_stat(const char* path, struct stat* st) {
  if (!st) {
    set_errno(EINVAL);
    return -1;
  }
  // The path is opened for reading first, so a file the caller may not read fails here, and the
  // "*" prefixes of nt_open apply.
  int32_t h = nt_open(path, 0);
  if (h < 0) return -1;
  int32_t rc = 0;
  int e = 0;
  if (nt_is_device(path)) {
    std::memset(st, 0, sizeof *st);
    st->st_mode = 0x2000;
  } else {
    rc = nt_fstat(h, st);
    // Kept aside because the close that follows may change the error number.
    e = *cexp_errno();
  }
  ::close(h);
  if (rc != 0) set_errno(e);
  return rc;
}

// Accepts either kind of slash by copying up to 31 characters with '\' turned into '/'.
// "\\.\PhysicalDrive0" matches by its first 17 characters in any letter case; "\\.\C:" matches
// because it has exactly 6 characters with a colon last.
int32_t nt_is_device(const char* path) {
  if (!path) return 0;
  char p[32];
  size_t n = 0;
  for (; n < 31 && path[n]; ++n) p[n] = path[n] == '\\' ? '/' : path[n];
  p[n] = '\0';
  if (strncasecmp(p, "//./physicaldrive", 17) == 0) return 1;
  return n == 6 && std::strncmp(p, "//./", 4) == 0 && p[5] == ':' ? 1 : 0;
}

int32_t NT_access(const char* path, int32_t mode) {
  int how;
  // Mode 1 is tested as read and mode 7 as read plus write, so execute permission is not looked
  // at.
  switch (mode) {
    case 0: how = F_OK; break;
    case 1:
    case 4: how = R_OK; break;
    case 2: how = W_OK; break;
    case 6:
    case 7: how = R_OK | W_OK; break;
    default:
      set_errno(EACCES);
      return -1;
  }
  if (!path || ::access(path, how) != 0) {
    set_errno(path ? errno : EINVAL);
    return -1;
  }
  return 0;
}

namespace {

// Turns a failed positioned call into a printed line and an error number; e equal to 0 is the
// callers' sign for end of file. ENOMEM sets its number without printing. The three line arguments
// serve the three cases that print.
int32_t ov_fail(const char* call, int e, int line_eof, int line_buf, int line_other) {
  if (e == 0) {  // end of file
    report_code(call, 38, line_eof);
    set_errno(6);
  } else if (e == ENOMEM) {
    set_errno(11);
  } else if (e == EFAULT) {
    report_code(call, 1784, line_buf);
    set_errno(14);
  } else {
    report(call, e, line_other);
    set_errno(e);
  }
  return -1;
}

off_t ov_offset(const nt_overlapped* ov) {
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 16 give 4294967312.
  return static_cast<off_t>((static_cast<uint64_t>(ov->offset_high) << 32) | ov->offset);
}

}  // namespace

// Reads at the offset in ov and leaves the handle's own position alone. *done is cleared first, so
// it is 0 after a failure. A short read succeeds with the smaller count.
int32_t nt_read_ov(int32_t h, void* buf, int32_t count, uint32_t* done, nt_overlapped* ov) {
  if (done) *done = 0;
  if (!ov || count < 0) {
    set_errno(EINVAL);
    return -1;
  }
  ssize_t n = ::pread(h, buf, static_cast<size_t>(count), ov_offset(ov));
  if (n < 0) return ov_fail("ReadFile()", errno, 723, 734, 743);
  // Zero bytes is end of file only if some were asked for; a count of 0 succeeds.
  if (n == 0 && count > 0) return ov_fail("ReadFile()", 0, 723, 734, 743);
  ov->internal = 0;
  ov->internal_high = static_cast<uint32_t>(n);
  if (done) *done = static_cast<uint32_t>(n);
  return 0;
}

// Works like nt_read_ov. A partial write also returns 0, so callers must compare *done with count.
int32_t nt_write_ov(int32_t h, const void* buf, int32_t count, uint32_t* done, nt_overlapped* ov) {
  if (done) *done = 0;
  if (!ov || count < 0) {
    set_errno(EINVAL);
    return -1;
  }
  ssize_t n = ::pwrite(h, buf, static_cast<size_t>(count), ov_offset(ov));
  if (n < 0) return ov_fail("WriteFile()", errno, 776, 787, 796);
  ov->internal = 0;
  ov->internal_high = static_cast<uint32_t>(n);
  if (done) *done = static_cast<uint32_t>(n);
  return 0;
}

}  // extern "C"
