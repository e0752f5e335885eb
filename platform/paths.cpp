// Absolute names in on-disk case (without changing the current directory),
// stat and statfs, opening files, temporary names and string helpers.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "hb_internal.h"
#include "ntshim/files.h"

namespace {

char fullpath_buf[HB_PATH_MAX];
// Shared by all hb_mkstemp calls, so calls running at the same time start from different digits.
std::atomic<uint32_t> mkstemp_counter{0};

// On a match, word receives the length of the part before the colon, 8 for "REGISTRY"; otherwise
// it is left unset.
bool pseudo_volume(const char* name, size_t* word) {
  if (strncasecmp(name, "REGISTRY:\\", 10) == 0) {
    *word = 8;
    return true;
  }
  if (strncasecmp(name, "REPAIRDISK:\\", 12) == 0) {
    *word = 10;
    return true;
  }
  return false;
}

// Folds "." and "..", single separators, no trailing separator.
std::string canon(const std::string& abs) {
  // Works on the text alone: "/a/./b//../c/" becomes "/a/c", and a symbolic link before ".." is
  // not followed.
  std::string out;
  for (auto& p : hb::path_components(abs, false)) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The on-disk spelling of `comp` in directory `dir`: the exact name when it
// exists, else the first entry equal to it without regard to case.
bool disk_name(const std::string& dir, const std::string& comp, std::string* found) {
  std::string p = (dir == "/" ? "" : dir) + "/" + comp;
  struct stat st;
  // lstat also accepts a symbolic link whose target is missing, because only the name matters
  // here.
  if (lstat(p.c_str(), &st) == 0) {
    *found = comp;
    return true;
  }
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be listed counts as having no match.
  if (!d) return false;
  bool ok = false;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, comp.c_str()) == 0) {
      *found = e->d_name;
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}

// Goes down from the root, because each directory must have its real spelling before the next name
// can be looked up in it: "/HOME/Data" becomes "/home" and then "/home/data". The path must be
// absolute, and the output is set only on success.
bool resolve_case(const std::string& abs, std::string* out) {
  std::string cur = "/";
  size_t i = 1;
  while (i <= abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    std::string c = abs.substr(i, j - i);
    if (!c.empty()) {
      std::string f;
      if (c == "." || c == "..") {
        f = c;
      } else if (!disk_name(cur, c, &f)) {
        // One missing component fails the whole path, so a file yet to be created cannot be
        // resolved.
        return false;
      }
      cur = (cur == "/" ? "" : cur) + "/" + f;
    }
    i = j + 1;
  }
  *out = cur;
  return true;
}

// Copies all or nothing; room includes the terminator, so a 5-character string needs 6.
bool put(char* out, size_t room, const std::string& s) {
  if (!out || s.size() + 1 > room) return false;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

int32_t clamp32(uint64_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(v); }

void fill_statfs(const struct statvfs& sv, hb_statfs_rec* rec) {
  // statvfs counts blocks in units of the fragment size, so that is preferred when it is nonzero.
  uint64_t bsize = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  uint64_t blocks = sv.f_blocks, bfree = sv.f_bfree, bavail = sv.f_bavail;
  // Larger blocks keep the counts within 32 bits and the sizes exact.
  while (blocks > 0x7FFFFFFFu && bsize < 0x40000000u) {
    // 4294967296 blocks of 4096 bytes become 2147483648 of 8192, still one too many, and then
    // 1073741824 of 16384.
    bsize *= 2;
    blocks /= 2;
    bfree /= 2;
    bavail /= 2;
  }
  std::memset(rec, 0, sizeof *rec);
  // Doubling stops once the block size reaches 0x40000000, so counts that are still too large are
  // capped here.
  rec->f_bsize = clamp32(bsize);
  rec->f_blocks = clamp32(blocks);
  rec->f_bfree = clamp32(bfree);
  rec->f_bavail = clamp32(bavail);
}

}  // namespace

namespace hb {

// Only names with a drive or a backslash are mapped; others pass unchanged, relative ones
// included. The name must not be null.
std::string native_path(const char* name) {
  std::string n = name;
  if (ntshim::files::has_drive(n) || n.find('\\') != std::string::npos) return ntshim::files::map_path(n);
  return n;
}

std::vector<std::string> path_components(std::string_view path, bool backslash_too) {
  std::vector<std::string> parts;
  auto sep = [&](char c) { return c == '/' || (backslash_too && c == '\\'); };
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = i;
    while (j < path.size() && !sep(path[j])) ++j;
    std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // A ".." with nothing before it is dropped, so the result cannot climb above its start:
      // "../a" gives just "a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.emplace_back(c);
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace hb

extern "C" {

// Returns the caller's buffer, or null when the name does not exist, does not fit or cannot be
// made absolute. A pseudo volume is handled as text, without a lookup on disk.
HB_EXPORT char* fullpath2(const char* name, char* out, size_t room, int32_t flags) {
  if (!name || !out) return nullptr;
  if (std::strcmp(name, "/") == 0) return put(out, room, "/") ? out : nullptr;
  size_t word;
  if (pseudo_volume(name, &word)) {
    std::string s = name;
    // Only the volume word is put in capitals; the rest of the name keeps its case.
    for (size_t i = 0; i < word; ++i) s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    if (flags & HB_FULLPATH_DIR) s += ":\\";
    return put(out, room, s) ? out : nullptr;
  }
  std::string n = hb::native_path(name);
  if (n.empty()) return nullptr;
  std::string abs;
  if (n[0] == '/') {
    abs = n;
  } else {
    char cwd[HB_PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      hb_dprintf(1, "fullpath(%s): cannot determine current directory\n", name);
      return nullptr;
    }
    abs = std::string(cwd) + "/" + n;
  }
  std::string resolved;
  // canon runs first, so resolve_case meets no ".." and no doubled separators.
  if (!resolve_case(canon(abs), &resolved)) return nullptr;
  if ((flags & HB_FULLPATH_DIR) && resolved.back() != '/') {
    struct stat st;
    // Everything but a regular file gets the separator. stat follows links, so a link to a
    // directory gets one too.
    if (stat(resolved.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) resolved += "/";
  }
  return put(out, room, resolved) ? out : nullptr;
}

// The result lives in one static buffer that the next call overwrites, so it must be copied to be
// kept, and concurrent callers need fullpath2.
HB_EXPORT char* fullpath(const char* name) { return fullpath2(name, fullpath_buf, sizeof fullpath_buf, 0); }

HB_EXPORT int32_t resolveCase(const char* name, char* out, size_t room) {
  if (!name || !out) return 0;
  std::string n = hb::native_path(name);
  // Unlike fullpath2, a relative name is refused instead of being joined to the current directory.
  if (n.empty() || n[0] != '/') return 0;
  std::string r;
  if (!resolve_case(canon(n), &r)) return 0;
  // canon removed the trailing separator, so it is put back if the caller gave one.
  if (n.size() > 1 && n.back() == '/' && r != "/") r += "/";
  return put(out, room, r) ? 1 : 0;
}

// Gives the last component in its on-disk spelling. The buffer must hold 256 bytes: up to 255
// characters and the terminator.
HB_EXPORT int32_t real_name(const char* name, char* buf) {
  if (!name || !buf) return 0;
  char full[HB_PATH_MAX];
  if (!fullpath2(name, full, sizeof full, 0)) return 0;
  std::string f = full;
  // The root has no last component to return.
  if (f == "/") return 0;
  std::string last = f.substr(f.rfind('/') + 1);
  if (last.size() > 255) return 0;
  std::memcpy(buf, last.c_str(), last.size() + 1);
  return 1;
}

HB_EXPORT int vdstat(const char* name, struct stat* st) {
  if (!name || !st) {
    errno = EINVAL;
    return -1;
  }
  std::string n = hb::native_path(name);
  if (n.empty()) {
    errno = ENOENT;
    return -1;
  }
  // One trailing separator is not part of the name.
  if (n.size() > 1 && n.back() == '/') n.pop_back();
  return stat(n.c_str(), st);
}

HB_EXPORT int hb_statfs(const char* name, hb_statfs_rec* rec) {
  if (!rec) {
    errno = EINVAL;
    return -1;
  }
  size_t word;
  if (name && pseudo_volume(name, &word)) {
    std::memset(rec, 0, sizeof *rec);
    // Pseudo volumes report the largest block size and available count, while the total and free
    // counts stay zero.
    rec->f_bsize = 2147483647;
    rec->f_bavail = 2147483647;
    return 0;
  }
  // A null name asks about the current directory.
  std::string n = name ? hb::native_path(name) : ".";
  // For a name with a drive the root of that drive is queried, so the rest of the path need not
  // exist.
  if (name && ntshim::files::has_drive(name)) n = ntshim::files::drive_root(name[0]);
  struct statvfs sv;
  if (n.empty() || statvfs(n.c_str(), &sv) != 0) {
    errno = 6;
    return -1;
  }
  fill_statfs(sv, rec);
  return 0;
}

HB_EXPORT int hb_fstatfs(int fd, hb_statfs_rec* rec) {
  if (!rec) {
    errno = EINVAL;
    return -1;
  }
  struct statvfs sv;
  // Here errno stays as fstatvfs set it, whereas hb_statfs replaces it with a fixed value.
  if (fstatvfs(fd, &sv) != 0) return -1;
  fill_statfs(sv, rec);
  return 0;
}

HB_EXPORT int vdopen(const char* name, int flags, int perm) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  // The permissions matter only when a file is created; a zero there also falls back to owner-only
  // access.
  if (!(flags & O_CREAT) || perm == 0) perm = 0600;
  std::string n = hb::native_path(name);
  return open(n.c_str(), flags | O_CLOEXEC, perm);
}

HB_EXPORT FILE* vdfopen(const char* name, const char* mode) {
  if (!name || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::string m = mode;
  m += 'e';
  // Cleared so that a value left by an earlier call is not taken for the reason of this failure.
  errno = 0;
  FILE* f = std::fopen(hb::native_path(name).c_str(), m.c_str());
  if (!f) {
    // A failure without a reason becomes 22, and a real 22 is reported as 2; other values pass
    // through.
    if (errno == 0) errno = 22;
    else if (errno == 22) errno = 2;
  }
  return f;
}

HB_EXPORT int hb_getdtablesize(void) { return 256; }

// Returns the address of the terminator, so a chain of appends need not search for the end again.
HB_EXPORT char* endstrcpy(char* dst, const char* src) {
  size_t n = std::strlen(src);
  std::memcpy(dst, src, n + 1);
  return dst + n;
}

// Writes no terminator when the source has n or more characters: "abc" with n 3 copies three
// letters and returns dst + 3.
HB_EXPORT char* endstrncpy(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    dst[i] = src[i];
    if (src[i] == '\0') return dst + i;
  }
  return dst + n;
}

HB_EXPORT char* nt_syserror(uint32_t number) {
  hb::ThreadArea* t = hb::thread();
  char tmp[256];
  // This form of strerror_r returns a pointer that need not point into tmp, so the returned value
  // is the one to use.
  const char* s = strerror_r(static_cast<int>(number), tmp, sizeof tmp);
  if (s && *s && std::strncmp(s, "Unknown error", 13) != 0) {
    std::snprintf(t->scratch, sizeof t->scratch, "%s", s);
  } else {
    std::snprintf(t->scratch, sizeof t->scratch, hb::cat(35, "unknown error %d (0x%x)"), static_cast<int>(number),
                  number);
    // errno is set only for a number without a system text. In both cases the returned text sits
    // in the scratch area, where the next call may overwrite it.
    errno = static_cast<int>(number);
  }
  return t->scratch;
}

HB_EXPORT int hb_gettimeofday(hb_timeval* tv) {
  if (tv) {
    // Time has a resolution of whole seconds, so two calls close together can return the same
    // value.
    tv->tv_sec = static_cast<int32_t>(std::time(nullptr));
    tv->tv_usec = 0;
  }
  return 0;
}

HB_EXPORT int hb_mkstemp(char* tmpl) {
  if (!tmpl || !*tmpl) {
    errno = 17;
    return -1;
  }
  size_t len = std::strlen(tmpl);
  int w = 0;
  while (w < 6 && static_cast<size_t>(w) < len && tmpl[len - 1 - w] == 'X') ++w;
  char* digits = tmpl + len - w;
  // Each X is one hexadecimal digit, so six give 16777216 names and none gives 1.
  uint64_t names = 1ull << (4 * w);
  auto write_digits = [&](uint32_t v) {
    for (int i = w - 1; i >= 0; --i) {
      // Digits are filled from the right: 31 in six places becomes "00001f".
      digits[i] = "0123456789abcdef"[v & 15];
      v >>= 4;
    }
  };
  if (w > 0) write_digits(static_cast<uint32_t>((mkstemp_counter.fetch_add(1) + 1) % names));
  // O_EXCL makes the check and the creation one step, so a name taken by another process fails
  // with EEXIST and is not opened.
  int fd = vdopen(tmpl, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  // Only an existing file leads to another name; other errors end the search at once. The template
  // is changed in place and keeps the last name tried.
  for (uint64_t tries = 1; fd < 0 && errno == EEXIST && w > 0 && tries < names; ++tries) {
    write_digits(static_cast<uint32_t>((mkstemp_counter.fetch_add(1) + 1) % names));
    fd = vdopen(tmpl, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  }
  return fd;
}

// Only builds a name and creates nothing, so the name may be taken by the time it is used.
HB_EXPORT char* mk_tempname(const char* dir, const char* name) {
  std::string s = std::string(dir ? dir : ".") + "/" + (name ? name : "") + ".";
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  // The size is reduced by one to keep the terminator of the table out of the choice.
  for (int i = 0; i < 6; ++i) s += chars[rd() % (sizeof chars - 1)];
  return xstrdup(s.c_str());
}

}  // extern "C"
