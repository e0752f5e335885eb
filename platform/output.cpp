// Program name, printerr/printinfo/diagnostics, the replaceable output
// function, user and UTF-8 streams, console streams.
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>
#include <wchar.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "hb_internal.h"
#include "hostbase/ntservice.h"

extern "C" {
HB_EXPORT int32_t Debug = 0;
HB_EXPORT int32_t Vflag = 0;
}

namespace {

// Limit for one message or line in bytes, terminator included. Callers of vdgets must supply a
// buffer of this size.
constexpr size_t kTextSize = 12288;

std::atomic<int> timestamps{0};

std::mutex fd_lock;
// Holds the exceptions to the default, and Mast_flag decides which kind they are: user streams
// when it is set, UTF-8 streams when it is clear. Guarded by fd_lock.
int fd_list[10];
int fd_count = 0;

FILE* con_in = nullptr;
FILE* con_out = nullptr;
std::mutex con_lock;

// The caller holds fd_lock, as for add_fd and remove_fd.
bool listed(int fd) {
  for (int i = 0; i < fd_count; ++i)
    if (fd_list[i] == fd) return true;
  return false;
}
void add_fd(int fd) {
  // A descriptor is entered once. When ten are listed, further ones are ignored and keep the
  // default treatment.
  if (listed(fd) || fd_count >= 10) return;
  fd_list[fd_count++] = fd;
}
void remove_fd(int fd) {
  for (int i = 0; i < fd_count; ++i) {
    if (fd_list[i] == fd) {
      // The last entry fills the gap, which is fine because the order of the list has no meaning.
      fd_list[i] = fd_list[--fd_count];
      return;
    }
  }
}

// The locale's character set differs from UTF-8 (and is not plain ASCII,
// which is taken to be UTF-8-clean): user text must be converted.
bool needs_conversion() {
  const char* cs = nl_langinfo(CODESET);
  if (!cs) return false;
  return std::strcmp(cs, "UTF-8") != 0 && std::strcmp(cs, "ANSI_X3.4-1968") != 0;
}

// Goes through vdfprintf, so a replacement output function receives the prefix as well, in a call
// separate from the message text.
void prefix(FILE* fp) {
  if (timestamps.load()) {
    char tbuf[600];
    vdfprintf(fp, "%s ", i18n_long_time(static_cast<int32_t>(time(nullptr)), tbuf));
  }
  vdfprintf(fp, "%s: ", getMyname());
}

// Formats, gathers (1) or strips (0) the suffixes and writes the text,
// converted when the stream is a user stream.
int write_text(FILE* fp, const char* fmt, va_list ap, int gather) {
  std::string text = hb::vformat(fmt ? fmt : "", ap, kTextSize);
  if (gather) gather_msg_ids(text.data());
  else strip_msg_ids(text.data());
  // The suffix functions edit the buffer in place, so the string's length has to be brought back
  // to the new terminator before conversion.
  text.resize(std::strlen(text.c_str()));
  if (is_user_fd(fileno(fp))) text = hb::to_user_text(text);
  // The finished text is passed as an argument, since a percent sign in it would otherwise be read
  // as a format.
  return vdfprintf(fp, "%s", text.c_str());
}

}  // namespace

namespace hb {

bool run_by_service() {
  // The service framework may itself print: no recursion through it.
  static thread_local bool asking = false;
  // A print made while the question is pending on this thread gets the answer no, and vdvfprintf
  // then takes the plain vfprintf path.
  if (asking) return false;
  asking = true;
  bool r = RunByService() != 0;
  asking = false;
  return r;
}

std::string to_user_text(std::string_view utf8) {
  if (!needs_conversion()) return std::string(utf8);
  // Only text that needs conversion is cut, to 12287 bytes; otherwise the input is returned whole.
  std::string in(utf8.substr(0, kTextSize - 1));
  // One unit per input byte is enough, because UTF-8 uses at least as many bytes as the wide form
  // has units. The extra one is for the terminator.
  std::basic_string<hb_wchar> w(in.size() + 1, 0);
  size_t n = utf8_mbstowcs(w.data(), in.c_str(), w.size());
  std::string out;
  mbstate_t st{};
  char mb[MB_LEN_MAX];
  for (size_t i = 0; i < n; ++i) {
    size_t k = wcrtomb(mb, static_cast<wchar_t>(w[i]), &st);
    if (k == static_cast<size_t>(-1)) {
      // After an encoding error the conversion state is unspecified, so it is reset before the
      // next character. The one that failed appears as a question mark.
      st = mbstate_t{};
      out += '?';
    } else {
      out.append(mb, k);
    }
  }
  return out;
}

}  // namespace hb

extern "C" {

// Reduces a program path to a short name: "C:\BIN\BACKUP.EXE" becomes "BACKUP.EXE", then
// "backup.exe", then "backup". Null or empty input gives a name made from the process id.
HB_EXPORT void setMyname(const char* name) {
  hb::ProcArea* p = hb::proc();
  char buf[31];
  if (!name || !*name) {
    std::snprintf(buf, sizeof buf, "(pid %u)", static_cast<unsigned>(getpid()));
  } else {
    const char* base = name;
    for (const char* q = name; *q; ++q)
      if (*q == '\\' || *q == '/') base = q + 1;
    std::snprintf(buf, sizeof buf, "%.29s", base);
    // Only a name without lower-case letters is folded, so "Backup.exe" keeps its capital and
    // becomes "Backup".
    bool lower = false;
    for (const char* q = buf; *q; ++q)
      if (*q >= 'a' && *q <= 'z') lower = true;
    if (!lower) lcase(buf);
    for (char* q = buf; *q; ++q) {
      if (strncasecmp(q, ".exe", 4) == 0) {
        *q = '\0';
        break;
      }
    }
  }
  {
    // The name is built in a local buffer first, so the lock is held just for the copy.
    hb::ProcLock l;
    std::memcpy(p->myname, buf, std::strlen(buf) + 1);
  }
  debug_check(p->myname);
}

// Returns the shared buffer itself, so a later setMyname changes the text behind the pointer.
HB_EXPORT char* getMyname(void) { return hb::proc()->myname; }

HB_EXPORT int32_t print_timestamps(int32_t on) {
  // The setting is reduced to 0 or 1, but the caller gets its own argument back, not the previous
  // setting.
  timestamps = on ? 1 : 0;
  return on;
}

namespace {
// Where this thread's error messages go instead of standard error.
thread_local hb_message_sink t_sink = nullptr;
thread_local void* t_sink_ctx = nullptr;
}  // namespace

// Affects the calling thread only. A null sink sends its messages to standard error again.
HB_EXPORT void hb_set_thread_sink(hb_message_sink sink, void* ctx) {
  t_sink = sink;
  t_sink_ctx = ctx;
}

HB_EXPORT int32_t vprinterr(const char* fmt, va_list ap) {
  // A sink gets the bare formatted text: no timestamp, program name, suffix handling or
  // conversion. The text is cut to the buffer, while the returned count is the full length that
  // vsnprintf reports.
  if (t_sink) {
    char text[kTextSize];
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    t_sink(t_sink_ctx, text);
    return n;
  }
  prefix(stderr);
  return write_text(stderr, fmt, ap, 1);
}

HB_EXPORT int32_t printerr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int32_t r = vprinterr(fmt, ap);
  va_end(ap);
  return r;
}

HB_EXPORT int32_t vprintinfo(const char* fmt, va_list ap) {
  prefix(stdout);
  return write_text(stdout, fmt, ap, 0);
}

HB_EXPORT int32_t printinfo(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int32_t r = vprintinfo(fmt, ap);
  va_end(ap);
  return r;
}

HB_EXPORT int32_t hb_dprintf(int32_t level, const char* fmt, ...) {
  // With Debug at 1, levels 0 and 1 are printed and level 2 is dropped. Level 0 therefore appears
  // even when Debug is 0, and is marked as a diagnostic below.
  if (Debug < level) return 0;
  prefix(stderr);
  if (level == 0) vdfprintf(stderr, "%s", hb::cat(190, "Diagnostic: "));
  va_list ap;
  va_start(ap, fmt);
  int32_t r = write_text(stderr, fmt, ap, 1);
  va_end(ap);
  return r;
}

HB_EXPORT int32_t user_vfprintf(FILE* fp, const char* fmt, va_list ap, int32_t gather) {
  std::string text = hb::vformat(fmt ? fmt : "", ap, kTextSize);
  if (gather) gather_msg_ids(text.data());
  else strip_msg_ids(text.data());
  text.resize(std::strlen(text.c_str()));
  // Converts whether or not the stream is registered as a user stream, unlike write_text, which
  // asks is_user_fd first.
  return vdfprintf(fp, "%s", hb::to_user_text(text).c_str());
}

HB_EXPORT int32_t vdvprintf(const char* fmt, va_list ap) { return vdvfprintf(stdout, fmt, ap); }

HB_EXPORT int32_t hb_vdprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int32_t r = vdvfprintf(stdout, fmt, ap);
  va_end(ap);
  return r;
}

// Common end point of the formatted output here. A replacement function takes precedence;
// otherwise stdio is used, except for the two standard streams of a service, which are written
// directly to their descriptors.
HB_EXPORT int32_t vdvfprintf(FILE* fp, const char* fmt, va_list ap) {
  vfprintf_fn out = hb::proc()->out;
  if (out) return out(fp, fmt, ap);
  if (!hb::run_by_service() || (fp != stderr && fp != stdout)) return std::vfprintf(fp, fmt, ap);
  std::string text = hb::vformat(fmt, ap, kTextSize);
  // Text already buffered in the stream must go out before the direct write, or the order would be
  // reversed.
  std::fflush(fp);
  ssize_t n = write(fp == stderr ? 2 : 1, text.data(), text.size());
  return static_cast<int32_t>(n);
}

HB_EXPORT int32_t vdfprintf(FILE* fp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int32_t r = vdvfprintf(fp, fmt, ap);
  va_end(ap);
  return r;
}

HB_EXPORT vfprintf_fn set_vfprintf(vfprintf_fn fn) {
  hb::ProcArea* p = hb::proc();
  hb::ProcLock l;
  // The default is reported as vfprintf and not as null, so the result can be passed back to this
  // function to restore the earlier state.
  vfprintf_fn old = p->out ? p->out : static_cast<vfprintf_fn>(std::vfprintf);
  // Storing null for vfprintf keeps the service branch of vdvfprintf reachable; a stored pointer
  // would bypass it.
  p->out = fn == static_cast<vfprintf_fn>(std::vfprintf) ? nullptr : fn;
  return old;
}

HB_EXPORT void unset_vfprintf(void) {
  hb::ProcArea* p = hb::proc();
  hb::ProcLock l;
  p->out = nullptr;
}

HB_EXPORT int32_t user_fd(int fd) {
  std::lock_guard<std::mutex> l(fd_lock);
  // With Mast_flag clear, an unlisted descriptor is a user stream, so marking one means removing
  // it. The list is read under the flag's current value, so changing the flag after registration
  // reverses what the entries mean.
  if (Mast_flag) add_fd(fd);
  else remove_fd(fd);
  return 0;
}

HB_EXPORT int32_t utf8_fd(int fd) {
  std::lock_guard<std::mutex> l(fd_lock);
  if (Mast_flag) remove_fd(fd);
  else add_fd(fd);
  return 0;
}

HB_EXPORT int32_t user_fp(FILE* fp) { return fp ? user_fd(fileno(fp)) : -1; }
HB_EXPORT int32_t utf8_fp(FILE* fp) { return fp ? utf8_fd(fileno(fp)) : -1; }

HB_EXPORT int32_t is_user_fd(int fd) {
  std::lock_guard<std::mutex> l(fd_lock);
  bool in = listed(fd);
  // With an empty list, every descriptor is a user stream when Mast_flag is clear, and none is
  // when it is set.
  return (Mast_flag ? in : !in) ? 1 : 0;
}

HB_EXPORT char* vdfgets(char* buf, int size, FILE* fp) {
  if (!buf || size <= 0 || !fp) return nullptr;
  if (!is_user_fd(fileno(fp))) return std::fgets(buf, size, fp);
  // The size limit applies to user streams only, even when no conversion turns out to be needed.
  if (size > static_cast<int>(kTextSize)) return nullptr;
  if (!needs_conversion()) return std::fgets(buf, size, fp);
  // Read a line of the locale's character set and store it as UTF-8.
  std::string raw(kTextSize, '\0');
  if (!std::fgets(raw.data(), static_cast<int>(kTextSize), fp)) return nullptr;
  raw.resize(std::strlen(raw.c_str()));
  mbstate_t st{};
  size_t out = 0;
  int units = 0;
  for (size_t i = 0; i < raw.size() && units < size - 1;) {
    wchar_t wc;
    size_t k = mbrtowc(&wc, raw.data() + i, raw.size() - i, &st);
    // An invalid, incomplete or zero character is replaced by a bar and consumes one byte, so the
    // loop keeps advancing.
    if (k == static_cast<size_t>(-1) || k == static_cast<size_t>(-2) || k == 0) {
      st = mbstate_t{};
      wc = L'|';
      k = 1;
    }
    char u8[4];
    int m = utf8_wctomb(u8, static_cast<hb_wchar>(wc));
    // Stops before a character that would not fit whole with the terminator: size 4 with 2 bytes
    // stored has no room for a 2-byte character.
    if (out + static_cast<size_t>(m) >= static_cast<size_t>(size)) break;
    std::memcpy(buf + out, u8, static_cast<size_t>(m));
    out += static_cast<size_t>(m);
    ++units;
    i += k;
  }
  buf[out] = '\0';
  return buf;
}

HB_EXPORT char* vdgets(char* buf) {
  if (!buf) return nullptr;
  if (!is_user_fd(0)) {
    // At most 12287 bytes are stored (the rest of a longer line is dropped).
    size_t n = 0;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n')
      if (n < kTextSize - 1) buf[n++] = static_cast<char>(c);
    // A last line without a newline is still returned; null means that the input ended before a
    // character was stored.
    if (c == EOF && n == 0) return nullptr;
    buf[n] = '\0';
    return buf;
  }
  if (!vdfgets(buf, kTextSize, stdin)) return nullptr;
  buf[std::strcspn(buf, "\n")] = '\0';
  return buf;
}

HB_EXPORT int vdfputs(const char* text, FILE* fp) {
  if (!text || !fp) return EOF;
  if (!is_user_fd(fileno(fp))) return std::fputs(text, fp);
  // Only user streams get this treatment: the text is limited to 12287 bytes, loses its message
  // suffixes and is converted. Other streams receive it unchanged.
  std::string t(text, strnlen(text, kTextSize - 1));
  strip_msg_ids(t.data());
  t.resize(std::strlen(t.c_str()));
  return std::fputs(hb::to_user_text(t).c_str(), fp);
}

HB_EXPORT int vdputs(const char* text) {
  if (!text) return EOF;
  if (!is_user_fd(1)) return std::puts(text);
  int r = vdfputs(text, stdout);
  if (r == EOF) return r;
  // puts ends the line itself but vdfputs does not, so the newline is added here.
  return std::fputc('\n', stdout) == EOF ? EOF : r;
}

HB_EXPORT int32_t open_console(FILE** in, FILE** out) {
  std::lock_guard<std::mutex> l(con_lock);
  // The streams are opened on first use and then shared, so callers must leave closing to
  // close_console. If only one opens, it is still handed out although the result is -1.
  if (!con_in) con_in = std::fopen("/dev/tty", "re");
  if (!con_out) con_out = std::fopen("/dev/tty", "we");
  if (in) *in = con_in;
  if (out) *out = con_out;
  return con_in && con_out ? 0 : -1;
}

HB_EXPORT void close_console(void) {
  std::lock_guard<std::mutex> l(con_lock);
  if (con_in) std::fclose(con_in);
  if (con_out) std::fclose(con_out);
  // Clearing the pointers lets the next open_console open the terminal again.
  con_in = con_out = nullptr;
}

HB_EXPORT int32_t setup_stdfds(const char* file) {
  if (!file) return -1;
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Buffered text has to reach the old destinations before the descriptors are redirected.
  std::fflush(stdout);
  std::fflush(stderr);
  int r = 0;
  for (int target : {2, 1, 0}) r = dup2(fd, target) < 0 ? -1 : 0;
  // A descriptor from 0 to 2 is itself one of the targets and must stay open.
  if (fd > 2) close(fd);
  return r;
}

}  // extern "C"
