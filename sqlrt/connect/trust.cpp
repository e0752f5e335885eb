// Trust files and the local host name: rhostname, the trust check with the
// hosts.equiv rules, the .netrc reader, the password-entry wrappers and
// the buffered reader of text files.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ntshim/files.h"
#include "transport_int.h"
#include "sqlrt/core.h"
#include "sqlrt/csio.h"
#include "sqlrt/oslayer.h"
#include "sqlrt/trust.h"

namespace {

bool blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool space(int c) { return blank(c) || c == '\n'; }

// The next character of the reader (255 at the end).
int32_t next(bfile_t* b) {
  // A position of -1 means that nothing was read yet, and this forces the first fill; a position
  // at the size means that the block is used up.
  if (b->pos < 0 || b->pos >= b->size) {
    // A block shorter than BFILE_BUFSIZE was the last one. After an empty read position and size
    // are both 0, so later calls also stop here and keep reporting the end until a rewind sets the
    // position to -1.
    if (b->pos >= 0 && b->size < BFILE_BUFSIZE) return b->cur = 255;
    std::memset(b->buf, 255, sizeof b->buf);
    size_t n = std::fread(b->buf, 1, sizeof b->buf, b->file);
    b->size = static_cast<int32_t>(n);
    b->pos = 0;
    if (n == 0) {
      b->size = 0;
      return b->cur = 255;
    }
  }
  b->cur = b->buf[b->pos++];
  return b->cur;
}

// Reads characters until `stop` says so; stores at most max of them.
template <class Stop>
int32_t read_run(bfile_t* b, char* buf, int32_t max, Stop stop) {
  int32_t c;
  do c = next(b);
  while (c != 255 && space(c));
  if (c == 255) {
    if (buf && max >= 0) buf[0] = 0;
    return -1;
  }
  int32_t len = 0;
  while (c != 255 && !stop(c)) {
    // Characters beyond max are still read and counted, so the next call starts after this run and
    // not in its middle.
    if (len < max) buf[len] = static_cast<char>(c);
    ++len;
    c = next(b);
  }
  buf[len < max ? len : max] = 0;
  return len;
}

// Process-wide defaults which trust_check_user loads for its call. trust_check takes both as
// arguments instead, so srv_trust_check can pass its own without touching these.
std::atomic<trust_verify_fn> g_verify{nullptr};
std::atomic<int32_t> g_local_trust{0};

bool iequal(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The width counts the terminating zero and must be at least 1: a field of 32 bytes keeps up to 31
// characters. A null source gives an empty string.
void copy_cut(char* to, size_t width, const char* from) {
  size_t n = from ? strnlen(from, width - 1) : 0;
  std::memcpy(to, from ? from : "", n);
  to[n] = 0;
}

int32_t copy_entry(const os_passwd* pw, pwent_t* out) {
  if (!pw || !out) return -1;
  // The shell is the one field on the heap. It is allocated before anything is stored, so a failed
  // allocation leaves the caller's record as it was; afterwards the record owns it and pw_free
  // releases it.
  char* shell = static_cast<char*>(cexp_calloc(1, std::strlen(pw->pw_shell ? pw->pw_shell : "") + 1));
  if (!shell) return -1;
  std::strcpy(shell, pw->pw_shell ? pw->pw_shell : "");
  copy_cut(out->name, sizeof out->name, pw->pw_name);
  copy_cut(out->passwd, sizeof out->passwd, pw->pw_passwd);
  out->uid = pw->pw_uid;
  out->gid = pw->pw_gid;
  copy_cut(out->home, sizeof out->home, pw->pw_dir);
  out->shell = shell;
  return 0;
}

}  // namespace

extern "C" {

// --- Buffered reader -----------------------------------------------------------

bfile_t* bfile_open(const char* path, const char* mode) {
  if (!path || !mode || std::strcmp(mode, "r") != 0) return nullptr;
  FILE* f = cs_fopen(path, "r");
  if (!f) return nullptr;
  auto* b = static_cast<bfile_t*>(cexp_calloc(1, sizeof(bfile_t)));
  if (!b) {
    std::fclose(f);
    return nullptr;
  }
  b->pos = -1;
  b->cur = 0;
  b->file = f;
  return b;
}

void bfile_close(bfile_t* b) {
  if (!b) return;
  if (b->file) std::fclose(b->file);
  cexp_free(b);
}

int32_t bfile_rewind(bfile_t* b) {
  if (!b || !b->file) return -1;
  // Position and size must be reset along with the stream, or next() would go on handing out the
  // old block.
  std::rewind(b->file);
  b->pos = -1;
  b->size = 0;
  b->cur = 0;
  return 0;
}

int32_t bfile_read_line(bfile_t* b, char* buf, int32_t max) {
  if (!b || !buf || max < 0) return -1;
  return read_run(b, buf, max, [](int32_t c) { return c == '\n'; });
}

int32_t bfile_read_word(bfile_t* b, char* buf, int32_t max) {
  if (!b || !buf || max < 0) return -1;
  return read_run(b, buf, max, [](int32_t c) { return space(c); });
}

// Follows the contract of the file readers on a string in memory: max + 1 bytes of room, the uncut
// length as result, -1 when no word is left. The cursor ends on the separator behind the word.
int32_t text_next_word(const char** cursor, char* buf, int32_t max) {
  if (!cursor || !*cursor || !buf || max < 0) return -1;
  const char* p = *cursor;
  while (*p && space(static_cast<unsigned char>(*p))) ++p;
  if (!*p) {
    *cursor = p;
    buf[0] = 0;
    return -1;
  }
  int32_t len = 0;
  while (*p && !space(static_cast<unsigned char>(*p))) {
    if (len < max) buf[len] = *p;
    ++len;
    ++p;
  }
  buf[len < max ? len : max] = 0;
  *cursor = p;
  return len;
}

// --- Host name -------------------------------------------------------------------

int32_t rhostname(char* buf, int32_t size) {
  char name[256] = {};
  if (!buf || size < 1 || gethostname(name, sizeof name - 1) != 0) {
    errno = EINVAL;
    return -1;
  }
  if (!std::strchr(name, '.')) {
    char dom[256] = {};
    // "(none)" is what Linux reports when no domain is set, so it must not be appended.
    if (getdomainname(dom, sizeof dom - 1) == 0 && dom[0] && std::strcmp(dom, "(none)") != 0) {
      size_t n = std::strlen(name);
      // The sum counts the name, the dot and the domain; staying below 256 leaves room for the
      // final zero. A domain that does not fit is left off and the short name is used.
      if (n + 1 + std::strlen(dom) < 256) {
        name[n] = '.';
        std::strcpy(name + n + 1, dom);
      }
    }
  }
  copy_cut(buf, static_cast<size_t>(size), name);
  return 0;
}

int32_t _rhostname(char* buf, int32_t size) { return rhostname(buf, size); }

// --- Trust check -------------------------------------------------------------------

trust_verify_fn trust_set_verifier(trust_verify_fn fn) { return g_verify.exchange(fn); }

int32_t trust_set_local_trust(int32_t on) { return g_local_trust.exchange(on ? 1 : 0); }

// The first line that settles the matter wins, so the order of lines counts. With "+ -bob"
// followed by "+", bob is refused at the first line, while ann passes over it and is admitted by
// the second. The host is trimmed in place and must be writable.
int32_t hosts_equiv_match(bfile_t* b, char* host, const char* user) {
  if (!b || !host || !user) return 0;
  size_t n = std::strlen(host);
  while (n > 0 && space(static_cast<unsigned char>(host[n - 1]))) host[--n] = 0;
  char line[129];
  for (;;) {
    if (bfile_read_line(b, line, 128) < 0) return 0;
    if (line[0] == '#') continue;
    const char* cur = line;
    char hf[129], uf[32];
    if (text_next_word(&cur, hf, 128) < 0) continue;
    if (text_next_word(&cur, uf, 31) < 0) uf[0] = 0;
    if (!std::strcmp(hf, "+") || iequal(hf, host)) {
      // A host without a user name admits every user from it, as "+" does.
      if (!uf[0] || !std::strcmp(uf, "+") || iequal(uf, user)) return 1;
      if (uf[0] == '-' && iequal(uf + 1, user)) return 0;
      // The host fits but the line speaks of another user, so later lines may still decide.
      continue;
    }
    if (hf[0] == '-' && iequal(hf + 1, host)) return 0;
  }
}

int32_t hosts_equiv_check(const char* user, int32_t uid, const char*, const char* host,
                          uint32_t optword) {
  if (!user || !host) return 0;
  // The host rules apply only with bit 0 of optword set, and not to an id whose low 16 bits are 0.
  if (static_cast<uint16_t>(uid) == 0 || !(optword & 1u)) return 0;
  std::string dir = ntshim::files::windows_dir();
  if (dir.empty() || dir.size() > 128) return 0;
  std::string path = dir + "/system32/drivers/etc/hosts.equiv";
  bfile_t* b = bfile_open(path.c_str(), "r");
  if (!b) return 0;
  // A copy, because hosts_equiv_match cuts trailing white space from the host it is given.
  std::string h = host;
  int32_t ok = hosts_equiv_match(b, h.data(), user);
  bfile_close(b);
  return ok;
}

int32_t trust_check(const char* user, const char* password, const char* host, uint32_t optword, int32_t* uid,
                    int32_t* gid, char* home, trust_verify_fn verify, int32_t local_trusted) {
  if (!host || !*host) return TRUST_E_NOHOST;
  int32_t u = 1;
  // The outputs get defaults before any decision; only a successful verifier replaces the user id,
  // and the group and home keep theirs.
  if (uid) *uid = 1;
  if (gid) *gid = 1;
  if (home) home[0] = 0;
  if (user && *user && verify && verify(user, password ? password : "", &u) == 0) {
    if (uid) *uid = u;
    return 0;
  }
  // A password that was given but not verified ends the check here. Falling through would let a
  // wrong password be admitted by the local or host rules.
  if (password && *password) return TRUST_E_PASSWORD;
  if (user && *user) {
    if (local_trusted) {
      char self[256];
      if (iequal(host, "localhost") || (rhostname(self, sizeof self) == 0 && iequal(host, self)))
        return 0;
    }
    if (hosts_equiv_check(user, u, home, host, optword)) return 0;
  }
  return TRUST_E_REFUSED;
}

int32_t trust_check_user(const char* user, const char* password, const char* host,
                         uint32_t optword, int32_t* uid, int32_t* gid, char* home) {
  return trust_check(user, password, host, optword, uid, gid, home, g_verify.load(), g_local_trust.load());
}

// --- .netrc -----------------------------------------------------------------------

int32_t netrc_lookup(const char* host, const char* deflogin, char* login, char* password) {
  if (!host || !login || !password) return -1;
  login[0] = password[0] = 0;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO
  // before the file type is tested.
  int fd = ::open(".netrc", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  // Tested on the open descriptor, so the file checked is the file read. It must be a regular file
  // of the effective user with no group or other permissions: mode 0600 passes, 0640 does not.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  FILE* f = fdopen(fd, "r");
  if (!f) {
    ::close(fd);
    return -1;
  }
  bfile_t* b = static_cast<bfile_t*>(cexp_calloc(1, sizeof(bfile_t)));
  if (!b) {
    // The stream owns the descriptor since fdopen, so closing the stream closes both.
    std::fclose(f);
    return -1;
  }
  b->pos = -1;
  b->file = f;
  char w[NETRC_WORD_MAX + 1];
  auto word = [&]() { return bfile_read_word(b, w, NETRC_WORD_MAX) >= 0; };
  int32_t rc = -1;
  bool at_machine = false;  // w holds "machine" already
  for (;;) {
    if (!at_machine && !word()) break;
    at_machine = false;
    if (std::strcmp(w, "machine") != 0) continue;
    if (!word()) break;
    if (std::strcmp(w, host) != 0) {
      // The name was missing and the next entry's keyword was read in its place; the flag makes
      // the loop treat it as a keyword without reading another word.
      if (!std::strcmp(w, "machine")) at_machine = true;
      continue;
    }
    bool have_login = false, have_pw = false;
    while (word() && std::strcmp(w, "machine") != 0) {
      if (!std::strcmp(w, "login")) {
        if (!word()) break;
        // The first login of the entry counts and later ones are ignored, as with the password
        // below. Both output buffers need NETRC_WORD_MAX + 1 bytes.
        if (!have_login) std::strcpy(login, w), have_login = true;
      } else if (!std::strcmp(w, "password")) {
        if (!word()) break;
        if (!have_pw) std::strcpy(password, w), have_pw = true;
      } else if (!std::strcmp(w, "account")) {
        if (!word()) break;
      } else if (!std::strcmp(w, "macdef")) {
        if (!word()) break;
        // A macro's body runs to an empty line and is skipped character by character, so that
        // words such as "login" inside it are not taken as keywords.
        int32_t prev = 0, c;
        while ((c = next(b)) != 255) {
          if (c == '\n' && prev == '\n') break;
          prev = c;
        }
      }
    }
    if (!login[0] && deflogin) copy_cut(login, NETRC_WORD_MAX + 1, deflogin);
    // A matching machine counts as found even without a password, which then stays empty.
    rc = 0;
    break;
  }
  std::memset(w, 0, sizeof w);
  std::memset(b->buf, 0, sizeof b->buf);
  bfile_close(b);
  return rc;
}

// --- Password entries ---------------------------------------------------------------

os_passwd* pw_by_name(const char* name) { return name ? nt_getpwnam(name) : nullptr; }

os_passwd* pw_by_id(int32_t uid) { return nt_getpwuid(static_cast<uint32_t>(uid)); }

int32_t pw_copy_by_name(const char* name, pwent_t* out) { return copy_entry(pw_by_name(name), out); }

int32_t pw_copy_by_id(int32_t uid, pwent_t* out) { return copy_entry(pw_by_id(uid), out); }

int32_t pw_fill_by_name(pwent_t* ent) {
  if (!ent) return -1;
  // The lookup uses a copy of the name, since copy_entry overwrites the record the name came from.
  char name[32];
  copy_cut(name, sizeof name, ent->name);
  return copy_entry(pw_by_name(name), ent);
}

// Returns 0 when the name exists and -1 when not, so the result must not be used as a truth value.
int32_t pw_name_exists(const char* name) { return pw_by_name(name) ? 0 : -1; }

// Frees the record itself as well as its shell, so the record must come from the cexp heap and not
// from the stack.
void pw_free(pwent_t* ent) {
  if (!ent) return;
  cexp_free(ent->shell);
  cexp_free(ent);
}

}  // extern "C"
