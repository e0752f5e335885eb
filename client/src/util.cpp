// Client utilities: amounts, canonical paths, the companion program's path,
// the tokenizer, name prompts, the message log, long event-log texts, log
// rotation, time texts and sleeping.
#include "cbx/util.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <hostbase/eventlog.h>
#include <hostbase/files.h>
#include <hostbase/getopt.h>
#include <hostbase/killevent.h>
#include <hostbase/osfacts.h>
#include <hostbase/output.h>
#include <hostbase/paths.h>
#include <hostbase/sockets.h>
#include <hostbase/timefmt.h>
#include <hostbase/utf8.h>

#include "cbx/paths.h"
#include "cbx_internal.h"

namespace {

// Canonical form with separator sep; drive letters only with '\'.
void canonical(const char* src, char* dst, char sep) {
  // Working on a copy lets src and dst be the same buffer, as execpath needs. The result is never
  // longer than src, except that an empty src gives one separator, so dst then needs two bytes.
  std::string s(src);
  for (char& c : s)
    if (c == '/' || c == '\\') c = sep;
  std::string drive;
  if (sep == '\\') {
    // Everything up to the first colon is set aside as the drive, so that ".." cannot remove it as
    // if it were a directory. With '/' a colon is an ordinary character.
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
      if (colon > 0) convertDriveToUpper(&s[colon - 1]);
      drive = s.substr(0, colon + 1);
      s = s.substr(colon + 1);
    }
  }
  bool root = !s.empty() && s[0] == sep;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string::npos) j = s.size();
    std::string c = s.substr(i, j - i);
    i = j + 1;
    // Doubled and trailing separators yield empty components, which vanish here: "\a\\b\" becomes
    // "\a\b".
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) {
        // "C:\a\..\b" becomes "C:\b". With nothing left to remove, the drive and the root are
        // dropped too, so "C:\..\b" becomes "b".
        parts.pop_back();
      } else {
        // Back to the beginning of the text: the drive goes with it.
        drive.clear();
        root = false;
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = drive;
  if (root) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  // A path that cancels itself out, such as "a\..", becomes a lone separator, not an empty text.
  if (out.empty()) out = std::string(1, sep);
  memcpy(dst, out.c_str(), out.size() + 1);
}

// Shared by i18n_timestr and ascii_timestr, which return a pointer to it. The next call overwrites
// the earlier text, so callers must copy what they keep, and threads must not use it at the same
// time.
char time_buf[100];

// The message log is opened for appending, created owner-only.
FILE* open_log(const char* path) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The mode counts
  // only when the file is created.
  int fd = vdopen(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  FILE* fp = fdopen(fd, "a");
  // A failed fdopen leaves the descriptor open, so it is closed here. On success, fclose closes
  // both.
  if (!fp) close(fd);
  return fp;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" {

CBX_EXPORT char* cbx_amount(uint32_t kb, char* buf) {
  uint64_t k = kb;
  if (k < 1000)
    sprintf(buf, "%lu KB", static_cast<unsigned long>(k));
  else if (k < 9950)
    sprintf(buf, "%lu.%lu MB", static_cast<unsigned long>((k + 50) / 1000),
            static_cast<unsigned long>(((k % 1000) + 50) / 100 % 10));
  else if (k < 9999001)
    sprintf(buf, "%lu MB", static_cast<unsigned long>((k + 500) / 1000));
  else
    sprintf(buf, "%lu GB", static_cast<unsigned long>((k + 500000) / 1000000));
  return buf;
}

CBX_EXPORT char* cbx_amount_bytes(int64_t bytes, char* buf) {
  if (bytes >= 1 && bytes <= 999) {
    sprintf(buf, "%ld  B", static_cast<long>(bytes));
    return buf;
  }
  // Rounds up to units of 1024 bytes, so 1025 bytes show as 2 KB. Zero and negative sizes show as
  // 0 KB, and sizes too large for 32 bits of KB are capped.
  uint64_t kb = bytes <= 0 ? 0 : (static_cast<uint64_t>(bytes) + 1023) / 1024;
  return cbx_amount(kb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kb), buf);
}

// Returns 1 with the amount in KB, or 0 for text it cannot read, leaving *kb as it was. Blank text
// counts as an amount of 0. A number needs a unit: "10" and "10B" fail, while "10K" and "10 MB"
// pass.
CBX_EXPORT int32_t cbx_parse_amount(const char* text, uint32_t* kb) {
  if (!text) return 0;
  while (is_blank(*text)) ++text;
  if (!*text) {
    *kb = 0;
    return 1;
  }
  std::string s(text, strnlen(text, 127));
  if (!s.empty() && (s.back() == 'b' || s.back() == 'B')) s.pop_back();
  if (s.empty()) {
    *kb = 0;  // only a "b": no unit, no amount
    return 1;
  }
  double unit;
  // Multipliers are decimal, matching the steps of cbx_amount.
  switch (s.back()) {
    case 'K': case 'k': unit = 1; break;
    case 'M': case 'm': unit = 1000; break;
    case 'G': case 'g': unit = 1000000; break;
    case 'T': case 't': unit = 1000000000; break;
    default: return 0;
  }
  s.pop_back();
  while (!s.empty() && is_blank(s.back())) s.pop_back();
  size_t i = 0;
  double whole = 0;
  bool digits = false;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
    whole = whole * 10 + (s[i++] - '0');
    digits = true;
  }
  double frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = 0;
    uint64_t f = 0;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
      f = f * 10 + static_cast<uint64_t>(s[i++] - '0');
      ++d;
    }
    if (d == 0 || d > 4) return 0;
    uint64_t p = 1;
    for (size_t k = 0; k < d; ++k) p *= 10;
    // Integer arithmetic rounds the fraction to the nearest KB. For "1.25 M", f is 25 and p is
    // 100, so (25000 + 50) / 100 gives 250 and the total is 1250. "0.5K" rounds up to 1.
    frac = static_cast<double>((f * static_cast<uint64_t>(unit) + 5 * (p / 10)) / p);
    digits = true;
  }
  // Catches text without digits and anything left behind the number, such as the inner blank in "1
  // 2K". ".5M" passes, because digits after the point are enough.
  if (!digits || i != s.size()) return 0;
  double total = unit * whole + frac;
  if (total > 4294967295.0) return 0;
  *kb = static_cast<uint32_t>(total);
  return 1;
}

// Changes the text in place, and only where a lower-case letter is directly followed by a colon.
CBX_EXPORT char* convertDriveToUpper(char* text) {
  if (text && islower(static_cast<unsigned char>(text[0])) && text[1] == ':')
    text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
  return text;
}

CBX_EXPORT char* canon(const char* src, char* dst) {
  canonical(src, dst, '\\');
  return dst;
}

CBX_EXPORT char* br_canon(const char* src, char* dst) {
  canonical(src, dst, '/');
  return dst;
}

// Returns buf on success but the caller's own name pointer on each fallback, so the result must
// not be freed or assumed to lie in buf.
CBX_EXPORT char* execpath(const char* name, char* buf, uint32_t size) {
  const char* origin = find_origin(name);
  if (!origin) {
    hb_dprintf(1, "Origin not set, using `%s' for execpath\n", name);
    return const_cast<char*>(name);
  }
  // Reserves room for a separator, a later ".exe" and the terminator. An origin of 8 characters
  // and a name of 5 need 19 bytes. The strcat below depends on this.
  if (strlen(origin) + 1 + strlen(name) + 4 + 1 > size) {
    hb_dprintf(1, "`%s%s' exceeds %u bytes for execpath\n", origin, name, size);
    return const_cast<char*>(name);
  }
  if (name[0] && (name[1] == ':' || name[0] == '\\' || name[0] == '/'))
    snprintf(buf, size, "%s", name);
  else
    snprintf(buf, size, "%s%c%s", origin, '/', name);
  br_canon(buf, buf);
  size_t n = strlen(buf);
  struct stat st;
  // The suffix is added only if it is not there yet and no file has the plain name.
  if ((n < 4 || strcasecmp(buf + n - 4, ".exe") != 0) && vdstat(buf, &st) != 0) strcat(buf, ".exe");
  if (vdstat(buf, &st) != 0) {
    hb_dprintf(2, "`%s' not accessable,\n", buf);
    hb_dprintf(2, "using `%s' for execpath,\n", name);
    snprintf(buf, size, "%s", name);
    return const_cast<char*>(name);
  }
  hb_dprintf(3, "using `%s' as execpath for `%s'\n", buf, name);
  return buf;
}

// Cuts the line up in place. The tokens point into it, so the line must outlive them, while the
// array itself is allocated and passes to the caller. Returns null on success, and on failure
// leaves a count of 0 and a null array.
CBX_EXPORT errinfo* tokenize(char* line, int32_t* count, char*** argv, const char* seps) {
  size_t cap = 100, n = 0;
  auto** v = static_cast<char**>(malloc(cap * sizeof(char*)));
  *count = 0;
  *argv = nullptr;
  if (!v) return err_setstr(ERRT_SYSTEM, 12, "%s", cbx::cat(958, "Cannot alloc for tokens\n"));
  // The test for c is needed because strchr also finds the terminating NUL, which would make the
  // end of the line a separator.
  auto is_sep = [&](char c) { return seps && c && strchr(seps, c); };
  char* p = line;
  for (;;) {
    while (*p && (is_blank(*p) || *p == '\n' || is_sep(*p))) {
      if (is_sep(*p)) *p = '\0';
      ++p;
    }
    if (!*p) break;
    char* tok;
    char* end;
    if (*p == '"' || *p == '\'' || *p == '`') {
      // A token opened by a backquote is closed by a single quote, as in `name'.
      char close = *p == '"' ? '"' : '\'';
      tok = ++p;
      char* w = p;
      while (*p && *p != close && *p != '\n') {
        // A backslash is dropped and the character after it is taken literally, even a closing
        // quote. The write position w then lags behind p, and the token is ended at w.
        if (*p == '\\' && p[1]) ++p;
        *w++ = *p++;
      }
      end = p;
      if (w != end) *w = '\0';
    } else if (*p == '(') {
      // The parenthesis itself is not part of the token. A blank ends the token too, so "(a b)"
      // gives "a" and "b".
      tok = ++p;
      while (*p && *p != ')' && !is_blank(*p) && *p != '\n') ++p;
      end = p;
    } else {
      tok = p;
      while (*p && !(seps ? is_sep(*p) : false) && !is_blank(*p) && *p != ')' && *p != '\n') ++p;
      end = p;
    }
    // The next position must be worked out before the terminator is written, or the scan would
    // take that NUL for the end of the line.
    p = *end ? end + 1 : end;
    *end = '\0';
    hb_dprintf(7, "current token = %s\n", tok);
    // Keeps one slot free for the closing null pointer, so the array first grows when it holds 99
    // tokens.
    if (n + 1 >= cap) {
      hb_dprintf(3, "tokenize: realloc; numtokens = %d; \t\t\t\t\ttoken_size= %d\n", static_cast<int>(n),
                 static_cast<int>(cap));
      auto** nv = static_cast<char**>(realloc(v, cap * 2 * sizeof(char*)));
      if (!nv) {
        // A failed realloc leaves the old block allocated.
        free(v);
        return err_setstr(ERRT_SYSTEM, 12, "%s", cbx::cat(959, "Cannot realloc for tokens\n"));
      }
      v = nv;
      cap *= 2;
    }
    v[n++] = tok;
  }
  v[n] = nullptr;
  *argv = v;
  *count = static_cast<int32_t>(n);
  return nullptr;
}

// Only the first character of a line counts, and other answers prompt again. End of input counts
// as no.
CBX_EXPORT int32_t confirm(void) {
  char line[256];
  while (fgets(line, sizeof line, stdin)) {
    if (line[0] == 'y' || line[0] == 'Y') return 1;
    if (line[0] == 'n' || line[0] == 'N') return 0;
    fputs(cbx::cat(25, "Please answer \"Yes\" or \"No\"\n"), stdout);
    fflush(stdout);
  }
  return 0;
}

// An open takes the lowest free descriptor, so this fills gaps among 0, 1 and 2. Files opened
// later then cannot land on a standard stream. The first descriptor of 3 or more shows that no gap
// is left.
CBX_EXPORT void openstdfiles(void) {
  for (int i = 0; i < 3; ++i) {
    int fd = vdopen("/dev/null", O_RDWR, 0);
    if (fd < 0) return;
    if (fd >= 3) {
      close(fd);
      return;
    }
  }
}

CBX_EXPORT void closenstdfiles(int) {}
CBX_EXPORT void close_most(const int*) {}

// Returns 1 only if no log could be opened. Wrong options print the usage and return 0 without
// logging.
CBX_EXPORT int32_t cbxlog(int32_t argc, char** argv, void*, void*, const char* message) {
  std::string def = std::string(find_cbxlogsdir()) + "/messages";
  char host[256] = "";
  vdgethostname(host, sizeof host);
  char stamp[64] = "";
  int32_t now = static_cast<int32_t>(time(nullptr));
  if (struct tm* tm = pc_localtime(&now)) vdstrftime(stamp, sizeof stamp, "%b %d %H:%M:%S", tm);
  const char* file = nullptr;
  getopt_init();
  hb_opterr = 1;
  for (int c; (c = hb_getopt(argc, argv, "f:")) != -1;) {
    if (c != 'f' || file) {
      fputs(cbx::cat(885, "usage: cbxlog [-f file] [-e] [< message]\n"), stderr);
      return 0;
    }
    file = hb_optarg;
  }
  FILE* fp = open_log(file ? file : def.c_str());
  if (!fp && file) {
    // Saved at once, because opening the default log may change errno before the reason is written
    // there.
    int e = errno;
    fp = open_log(def.c_str());
    if (fp) fprintf(fp, cbx::cat(886, "%s %s: Cannot write to %s: %s\n"), stamp, host, file, vrdn_strerror(e));
  }
  if (!fp) {
    vdperror(host);
    return 1;
  }
  std::string copy = message ? message : "";
  size_t i = 0;
  while (i <= copy.size()) {
    // Every non-empty line gets its own stamp. "a\r\nb" logs two lines, since the empty piece
    // between CR and LF is skipped.
    size_t j = copy.find_first_of("\r\n", i);
    if (j == std::string::npos) j = copy.size();
    if (j > i) {
      fprintf(fp, "%s %s: %s\n", stamp, host, copy.substr(i, j - i).c_str());
      fflush(fp);
    }
    i = j + 1;
  }
  fclose(fp);
  return 0;
}

CBX_EXPORT int32_t eventlog(void*, void*, const char* program, int32_t level, const char* text) {
  if (!text) return 1;
  int32_t type = level <= 2 ? HB_EVENTLOG_ERROR_TYPE : level <= 5 ? HB_EVENTLOG_WARNING_TYPE : HB_EVENTLOG_INFORMATION_TYPE;
  int32_t cat = event_category(program);
  size_t len = strlen(text);
  if (len == 0) return 0;
  const size_t part = 2000;
  // Rounds up, so 4500 bytes become parts of 2000, 2000 and 500. Every part but the last ends in
  // "...".
  size_t parts = (len + part - 1) / part;
  if (parts == 1) {
    eventprintf(type, cat, "%s", text);
    return 0;
  }
  for (size_t k = 0; k < parts; ++k) {
    std::string piece(text + k * part, std::min(part, len - k * part));
    eventprintf(type, cat, cbx::cat(887, "(part %d of %d)\n%s%s"), static_cast<int>(k + 1), static_cast<int>(parts),
                piece.c_str(), k + 1 < parts ? "..." : "");
  }
  return 0;
}

// Replaces the last three characters of the name with a generation number. With n = 3, "sched.log"
// moves to "sched.001" after the older generations have moved up by one. Returns 1 also when the
// file is missing or within the limit, and 0 only for a bad n or name.
CBX_EXPORT int32_t rollout(const char* file, uint32_t limit, int32_t n) {
  struct stat st;
  if (!file || vdstat(file, &st) != 0 || static_cast<uint64_t>(st.st_size) <= limit) return 1;
  size_t len = strlen(file);
  // Three digits hold generations up to 999, and four characters leave at least one in front of
  // the number.
  if (n < 0 || n > 999 || len < 4) {
    errno = EINVAL;
    return 0;
  }
  std::string base(file, len - 3);
  auto gen = [&](int k) {
    char num[8];
    snprintf(num, sizeof num, "%03d", k);
    return base + num;
  };
  std::string lock = base + "lck";
  int fd = vdopen(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  // Without the lock nothing is moved, and the result is still 1.
  if (fd >= 0 && lockex(fd, 0) == 0) {
    // Runs from the oldest generation down, so each file has moved on before the next one takes
    // its name.
    for (int k = n; k >= 2; --k) vrdn_rename(gen(k - 1).c_str(), gen(k).c_str());
    if (n >= 1)
      vrdn_rename(file, gen(1).c_str());
    else
      utf8_unlink(file);
    close(fd);
    utf8_unlink(lock.c_str());
  } else if (fd >= 0) {
    close(fd);
  }
  return 1;
}

// Returns the shared buffer, or null if there is no local time or the text is empty or does not
// fit.
CBX_EXPORT char* i18n_timestr(const char* format, time_t t) {
  int32_t t32 = static_cast<int32_t>(t);
  struct tm* tm = pc_localtime(&t32);
  if (!tm || vdstrftime(time_buf, sizeof time_buf, format, tm) == 0 || !time_buf[0]) return nullptr;
  return time_buf;
}

CBX_EXPORT char* ascii_timestr(const char* format, time_t t) {
  const char* cur = setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale may overwrite the text it returned. The locale belongs to the
  // whole process, so other threads also see "C" until it is restored.
  std::string saved = cur ? cur : "C";
  setlocale(LC_ALL, "C");
  char* r = i18n_timestr(format, t);
  setlocale(LC_ALL, saved.c_str());
  return r;
}

// The product is formed in 32 bits, which holds up to 4294967 seconds.
CBX_EXPORT void snooze(uint32_t seconds) { delay(seconds * 1000u); }

}  // extern "C"
