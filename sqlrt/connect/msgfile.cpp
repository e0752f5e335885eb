// Message files: number-to-file table, language directory search, the
// sorted index read through a window of eight entries, and fallback texts.
#include "sqlrt/msgfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"
#include <hostbase/byteorder.h>

namespace {

struct FileRow {
  int32_t flags, low, high;
  const char* name;
};
// The product's message groups; numbers outside every range are in os.dxm.
const FileRow kFiles[] = {
    {1, 1, 999, "sql.dxm"},
    {1, 1000, 1999, "rds.dxm"},
    {1, 23000, 23999, "gls.dxm"},
    {1, 25000, 27999, "net.dxm"},
    {0, 0, 0, nullptr},
};

constexpr int32_t kWindow = 8;
constexpr off_t kKeepWhole = 4 << 20;

// Per-thread state, one allocation kept in the general block (freed with
// it). The open stream is owned by StreamGuard below, which closes it when
// the thread ends.
struct MsgState {
  const char* daltrixdir;
  bool dir_cached;
  char explicit_file[128];
  FILE* stream;
  uint16_t count;
  char open_name[256];
  char path[128];
  int16_t long_entries;
  int32_t window_count;  // entries asked for per read: min(count, 8)
  int32_t entry_size;
  unsigned char window[80];
  int32_t window_len;    // entries held in the window
  int32_t window_start;  // index of its first entry
};

struct Entry {
  int32_t number, length;
  uint32_t offset;
};

// The open file and its index, read once at open: the search reads its
// windows from memory and the text is read with pread.
struct StreamGuard {
  FILE* f = nullptr;
  std::vector<Entry> index;  // the entries the file holds whole
  std::vector<unsigned char> whole;  // the whole file when it is small
  uint32_t text_offset = 0;  // where the entry found last points
  ~StreamGuard() {
    if (f) std::fclose(f);
  }
};
thread_local StreamGuard t_stream;

MsgState* state() {
  genthread_t* g = CheckGenInit();
  if (!g) return nullptr;
  if (!g->gt_msgfile) g->gt_msgfile = cexp_calloc(1, sizeof(MsgState));
  auto* s = static_cast<MsgState*>(g->gt_msgfile);
  // A block made again for this thread after the old one went: the stream
  // the guard holds is the one to use.
  if (s) s->stream = t_stream.f;
  return s;
}

void close_stream(MsgState* s) {
  if (t_stream.f) std::fclose(t_stream.f);
  t_stream.f = nullptr;
  t_stream.index.clear();
  t_stream.whole.clear();
  s->stream = nullptr;
}

// The process-wide language word: DBLANG; else LANG when DBNLS is 1 or 2.
std::atomic<int32_t> g_lang_gen{0};
int32_t g_lang_seen = -1;
std::mutex g_lang_mutex;
std::string g_lang;

std::string language_word() {
  std::lock_guard<std::mutex> l(g_lang_mutex);
  if (g_lang_seen != g_lang_gen.load()) {
    g_lang.clear();
    const char* v = dlx_getenv("DBLANG");
    if (v && *v) {
      g_lang = v;
    } else {
      const char* nls = dlx_getenv("DBNLS");
      if (nls && (std::strcmp(nls, "1") == 0 || std::strcmp(nls, "2") == 0)) {
        const char* lang = dlx_getenv("LANG");
        if (lang) g_lang = lang;
      }
    }
    g_lang_seen = g_lang_gen.load();
  }
  return g_lang;
}

bool readable_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK) == 0;
}


// Looks for the number in the window: 1 found (the text's place kept), 0
// not there, or an error.
int32_t in_window(MsgState* s, int32_t number, int32_t* length) {
  const Entry* w = t_stream.index.data() + s->window_start;
  for (int32_t i = 0; i < s->window_len; ++i) {
    const Entry& e = w[i];
    if (e.number != number) continue;
    if (e.length < 0 || e.offset > static_cast<uint32_t>(INT32_MAX)) return MSG_E_INDEX;
    t_stream.text_offset = e.offset;
    *length = e.length;
    return 1;
  }
  return 0;
}

int32_t open_file(MsgState* s, const char* name) {
  const char* path = s->explicit_file[0] ? s->explicit_file : rmsgfname(name);
  if (!path) return MSG_E_PATH;
  close_stream(s);
  FILE* f = *path ? std::fopen(path, "rbe") : nullptr;
  if (!f) return MSG_E_OPEN;
  unsigned char h[4];
  if (::pread(fileno(f), h, 4, 0) != 4) {
    std::fclose(f);
    return MSG_E_MAGIC;
  }
  uint16_t magic = static_cast<uint16_t>((h[0] << 8) | h[1]);
  if (magic != 0xFE68 && magic != 0xFE69) {
    std::fclose(f);
    return MSG_E_MAGIC;
  }
  t_stream.f = s->stream = f;
  s->long_entries = magic == 0xFE69 ? 1 : 0;
  s->entry_size = magic == 0xFE69 ? 10 : 8;
  s->count = static_cast<uint16_t>((h[2] << 8) | h[3]);
  s->window_count = s->count < kWindow ? s->count : kWindow;
  // The index as far as the file holds it: a window past its end is a
  // damaged index, as a short read of the file would be.
  // No more than the file holds: a damaged count asks for nothing extra.
  struct stat st;
  size_t want = static_cast<size_t>(s->count) * static_cast<size_t>(s->entry_size);
  if (fstat(fileno(f), &st) == 0 && st.st_size >= 4 && static_cast<size_t>(st.st_size - 4) < want)
    want = static_cast<size_t>(st.st_size - 4);
  std::vector<unsigned char> raw;
  try {
    raw.resize(want);
  } catch (const std::bad_alloc&) {
    close_stream(s);
    return MSG_E_OPEN;
  }
  size_t got = 0;
  while (got < raw.size()) {
    ssize_t n = ::pread(fileno(f), raw.data() + got, raw.size() - got, static_cast<off_t>(4 + got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  try {
    t_stream.index.reserve(got / static_cast<size_t>(s->entry_size));
  } catch (const std::bad_alloc&) {
    close_stream(s);
    return MSG_E_OPEN;
  }
  for (size_t at = 0; at + static_cast<size_t>(s->entry_size) <= got; at += static_cast<size_t>(s->entry_size)) {
    const unsigned char* p = raw.data() + at;
    t_stream.index.push_back(s->long_entries
                                 ? Entry{static_cast<int32_t>(hb_get_be32(p)), static_cast<int16_t>(hb_get_be16(p + 4)), hb_get_be32(p + 6)}
                                 : Entry{static_cast<int16_t>(hb_get_be16(p)), static_cast<int16_t>(hb_get_be16(p + 2)), hb_get_be32(p + 4)});
  }
  // A file of message texts is small: kept whole, a lookup reads nothing.
  if (fstat(fileno(f), &st) == 0 && st.st_size > 0 && st.st_size <= kKeepWhole) {
    try {
      t_stream.whole.resize(static_cast<size_t>(st.st_size));
      if (::pread(fileno(f), t_stream.whole.data(), t_stream.whole.size(), 0) !=
          static_cast<ssize_t>(t_stream.whole.size()))
        t_stream.whole.clear();
    } catch (const std::bad_alloc&) {
      t_stream.whole.clear();
    }
  }
  return 0;
}

int32_t seek(int32_t number, int32_t* length) {
  MsgState* s = state();
  if (!s) return MSG_E_NOBLOCK;
  const char* name = s->explicit_file[0] ? s->explicit_file : msg_file_of(number);
  if (!s->stream || std::strcmp(name, s->open_name) != 0) {
    s->window_len = 0;
    s->open_name[0] = 0;
    if (int32_t rc = open_file(s, name)) return rc;
    std::snprintf(s->open_name, sizeof s->open_name, "%s", name);
  } else {
    int32_t rc = in_window(s, number, length);
    if (rc != 0) return rc < 0 ? rc : 0;
  }
  int32_t low = 0, high = static_cast<int32_t>(s->count) - 1;
  while (high >= low) {
    int32_t middle = (low + high) / 2;
    // The window starts at the middle entry and stops at the last one.
    int32_t want = s->window_count;
    if (want > s->count - middle) want = s->count - middle;
    s->window_len = 0;
    if (static_cast<size_t>(middle) + static_cast<size_t>(want) > t_stream.index.size())
      return MSG_E_INDEX;
    s->window_start = middle;
    s->window_len = want;
    if (number < t_stream.index[static_cast<size_t>(middle)].number) {
      high = middle - 1;
      continue;
    }
    int32_t rc = in_window(s, number, length);
    if (rc != 0) return rc < 0 ? rc : 0;
    low = middle + want;
  }
  return MSG_E_NOTFOUND;
}

struct Fixed {
  int32_t code;
  const char* text;
};
const Fixed kFixed[] = {
    {-23101, "Unable to load locale categories."},
    {-23102, "Memory allocation failed during locale processing."},
    {-23104, "Error opening required code-set conversion object file."},
    {-23108, "An error occurred during locale structure creation."},
    {-23110, "An error occurred during environment variable processing."},
    {-23111, "Internal error.  Illegal argument for locale initialization."},
    {-23115, "Code sets of the locale categories are not the same."},
    {-1211, "Out of memory."},
    {-1212, "Date conversion format must contain a month, day, and year component."},
};

void copy_cut(char* buf, int32_t size, const char* text) {
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(buf, text, n);
  buf[n] = 0;
}

// True when the format's only conversion is one `conv` ('s' or 'd'),
// without flags, width or length; "%%" is allowed.
bool exactly_one(const char* fmt, char conv) {
  int32_t seen = 0;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    if (p[1] != conv) return false;
    ++seen;
    ++p;
  }
  return seen == 1;
}

}  // namespace

extern "C" {

const char* msg_file_of(int32_t number) {
  int64_t a = number < 0 ? -static_cast<int64_t>(number) : number;
  for (const FileRow* r = kFiles; r->flags; ++r)
    if (a >= r->low && a <= r->high) return r->name;
  return "os.dxm";
}

void msg_reset_language(void) { g_lang_gen.fetch_add(1); }

char* rmsgfname(const char* name) {
  MsgState* s = state();
  if (!s || !name) return nullptr;
  s->path[0] = 0;
  if (!s->dir_cached) {
    const char* d = dlx_getenv("DALTRIXDIR");
    s->daltrixdir = d ? d : "";
    s->dir_cached = true;
  }
  const std::string dir = s->daltrixdir;
  if (128 - static_cast<int64_t>(dir.size()) - 6 - static_cast<int64_t>(std::strlen(name)) <= 20)
    return nullptr;
  std::string lang = language_word();
  const char* cl = dlx_getenv("CLIENT_LOCALE");
  std::string client = cl ? cl : "";
  if (lang.size() >= 128) lang.clear();
  if (client.size() >= 128) client.clear();
  const std::string sep = dir.empty() || dir.back() == '/' ? "" : "/";
  // Candidates; "" for a missing variable (DALTRIXDIR and the name alone);
  // the message directories of locale names (tries 2 and 3) are not named
  // by the locale library here, so those tries are skipped.
  const std::string cands[] = {
      lang.empty() ? "" : "msg/" + lang + "/",
      lang.empty() ? "" : lang + "/",
      client.empty() ? "" : "msg/" + client + "/",
      lang.empty() ? "" : "msg/" + lang + "/",
      lang.empty() ? "" : lang + "/",
      "msg/en_us/04E4/",
      "msg/en_US.1252/",
      "msg/",
      "msg/english/",
  };
  for (const std::string& c : cands) {
    std::string p = dir + sep + c + name;
    if (p.size() >= 128) continue;
    if (readable_file(p.c_str())) {
      std::memcpy(s->path, p.c_str(), p.size() + 1);
      return s->path;
    }
  }
  return s->path;
}

int32_t rseekmsg(int32_t number, FILE** stream) {
  int32_t len = 0;
  int32_t rc = seek(number, &len);
  if (rc == 0 && std::fseek(t_stream.f, static_cast<long>(t_stream.text_offset), SEEK_SET) != 0)
    rc = MSG_E_INDEX;
  if (rc == 0 && stream) *stream = t_stream.f;
  return rc;
}

int32_t rgetlmsg(int32_t number, char* buf, int32_t size, int32_t* len) {
  if (!buf || size <= 0) return -1;
  if (size > 65535) size = 65535;  // a 16-bit size, never wrapped to 0
  buf[0] = 0;
  int32_t lrc = loc_ensure_init();
  if (lrc != 0) {
    for (const Fixed& f : kFixed)
      if (f.code == lrc) copy_cut(buf, size, f.text);
    return lrc;
  }
  int32_t length = 0;
  int32_t rc = seek(number, &length);
  if (rc == 0) {
    int32_t take = length < size - 1 ? length : size - 1;
    const std::vector<unsigned char>& w = t_stream.whole;
    const size_t at = t_stream.text_offset;
    bool ok;
    if (!w.empty()) {
      ok = at <= w.size() && static_cast<size_t>(take) <= w.size() - at;
      if (ok) std::memcpy(buf, w.data() + at, static_cast<size_t>(take));
    } else {
      ok = ::pread(fileno(t_stream.f), buf, static_cast<size_t>(take), static_cast<off_t>(at)) ==
           static_cast<ssize_t>(take);
    }
    if (!ok) {
      buf[0] = 0;
      rc = MSG_E_INDEX;
    } else {
      buf[take] = 0;
      if (len) *len = length;
      return length < size ? 0 : MSG_E_CUT;
    }
  }
  char fmt[512];
  int32_t flen = 0;
  if (rc == MSG_E_OPEN) {
    if (number == 32765) return -1;
    if (rgetlmsg(32765, fmt, sizeof fmt, &flen) != 0 || !exactly_one(fmt, 's'))
      std::snprintf(fmt, sizeof fmt, "%s", "Cannot open file '%s'\n");
    std::snprintf(buf, static_cast<size_t>(size), fmt, msg_file_of(number));
    return MSG_E_OPEN;
  }
  if (number == 32766) return -1;
  if (rgetlmsg(32766, fmt, sizeof fmt, &flen) != 0 || !exactly_one(fmt, 'd'))
    std::snprintf(fmt, sizeof fmt, "%s", "Unknown error message number '%d'\n");
  std::snprintf(buf, static_cast<size_t>(size), fmt, number);
  return rc;
}

int32_t rget_lmsg(int32_t number, char* buf, int32_t size, int32_t* len) {
  return rgetlmsg(number, buf, size, len);
}

int32_t rgetmsg(int32_t number, char* buf, int32_t size) {
  int32_t len = 0;
  return rgetlmsg(number, buf, size, &len);
}

char* mmsgtext(int32_t number) {
  char text[160];
  int32_t len = 0;
  rgetlmsg(number, text, sizeof text, &len);
  size_t n = std::strlen(text);
  auto* out = static_cast<char*>(cexp_malloc(n + 1));
  if (out) std::memcpy(out, text, n + 1);
  return out;
}

int32_t _setmsgfile(const char* path) {
  MsgState* s = state();
  if (!s) return -1;
  size_t n = path ? std::strlen(path) : 0;
  if (n >= sizeof s->explicit_file) return -1;
  if (n) std::memcpy(s->explicit_file, path, n + 1);
  else s->explicit_file[0] = 0;
  return 0;
}

}  // extern "C"
