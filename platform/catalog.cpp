// Message catalogs (POSIX gencat catalogs in the installation directory),
// message-identifier suffixes, answer words and small text helpers.
#include <limits.h>
#include <locale.h>
#include <nl_types.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "catalog_text.h"
#include "hb_internal.h"

extern "C" {
// Handle of the main catalog, opened by catalog_setup; -1 means none, and vdcatgets then uses the
// built-in text.
HB_EXPORT int32_t Catd = -1;
}

namespace {

constexpr size_t kBufSize = 6144;
constexpr int kBuffers = 10;

// Results are handed out from this ring, so a returned text lasts for nine more requests and is
// overwritten by the tenth.
char rotating[kBuffers][kBufSize];
std::atomic<unsigned> rot_index{0};
std::mutex rot_lock;

std::string appdir;
bool appdir_done = false;
std::mutex appdir_lock;

// Written by catalog_setup without a lock, and read by vdcatopen and get_lang_subdir.
std::string lang_name;  // empty: none
bool have_lang = false;
std::string qev_locale = "C";
std::string user_locale = "C";
std::atomic<int> suffix_on{0};
std::atomic<int> mock_on{0};
std::atomic<int> pad_japanese{0};
std::atomic<int> pad_denominator{0};

// Open catalogs; the handle is the index.
constexpr int kMaxCats = 16;
// A slot is valid only while its cat_used entry is true; both arrays are guarded by cat_lock.
nl_catd cats[kMaxCats];
bool cat_used[kMaxCats];
std::mutex cat_lock;

char* next_buffer() {
  std::lock_guard<std::mutex> l(rot_lock);
  unsigned i = rot_index.load();
  i = (i + 1) % kBuffers;
  rot_index = i;
  return rotating[i];
}

// Digits 0 to 8 become '1' to '9' and 9 to 31 become 'A' to 'W', which keeps '0' free as a
// separator and 'Z' for negatives. For example 40 = 1 * 32 + 8 gives "29". Zero gives an empty
// string.
std::string base32(int32_t v) {
  if (v < 0) return "Z";
  std::string d;
  uint32_t u = static_cast<uint32_t>(v);
  while (u) {
    unsigned x = u % 32;
    d.insert(d.begin(), x < 9 ? static_cast<char>('1' + x) : static_cast<char>('A' + x - 9));
    u /= 32;
  }
  return d;
}

// Besides the base32 digits, '0' separates set from number, '-' joins gathered identifiers and 'Z'
// stands for a negative value.
bool suffix_char(char c) {
  return (c >= '1' && c <= '9') || (c >= 'A' && c <= 'W') || c == '0' || c == '-' || c == 'Z';
}

// Length of a suffix starting at p (" [" ... "]"), or 0.
size_t suffix_len(const char* p) {
  // The tests run left to right and stop at the terminator, so nothing past the end of the string
  // is read.
  if (p[0] != ' ' || p[1] != '[') return 0;
  size_t i = 2;
  while (suffix_char(p[i])) ++i;
  return p[i] == ']' ? i + 1 : 0;
}

// Removes suffixes at any position, even at the start, where strip_msg_ids would keep one.
std::string stripped_all(const char* s) {
  std::string out;
  while (*s) {
    size_t n = suffix_len(s);
    if (n) {
      s += n;
      continue;
    }
    out += *s++;
  }
  return out;
}

// Path of a file under the debug directory; most such files act as switches by merely existing.
std::string debug_marker(const char* file) { return std::string(find_appdir("cbx")) + "/debug/" + file; }

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

std::string exe_dir() {
  char buf[PATH_MAX];
  // readlink does not terminate its result, so one byte is kept back for the terminator.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  char full[HB_PATH_MAX];
  std::string p = fullpath2(buf, full, sizeof full, 0) ? full : buf;
  size_t s = p.rfind('/');
  if (s == std::string::npos) return {};
  return p.substr(0, s);
}

// Builds the padding that makes test translations visibly longer. A 12-character text with
// denominator 3 gets a two-byte letter and four 'x'. Texts that begin with '/' are left alone, and
// a denominator of 0 or less means 3.
void mock_prefix(std::string& out, const char* def, int32_t denom) {
  if (def[0] == '/') return;
  if (pad_japanese.load()) {
    out += "\xEF\xBD\xAB";
    return;
  }
  int32_t d = denom <= 0 ? 3 : denom;
  size_t n = std::strlen(def) / static_cast<size_t>(d);
  if (n < 1) n = 1;
  // Two bytes of letter, this many 'x' and the terminator just fill one buffer of kBufSize.
  if (n > kBufSize - 3) n = kBufSize - 3;
  out += "\xC3\xA8";
  out.append(n, 'x');
}

// Decodes the escapes of a catalog text.
int word_match(const char* answer, int32_t lower_no, const char* lower, int32_t upper_no,
               const char* upper) {
  if (!answer) return 0;
  // Tries the lower-case word, then the upper-case one. Only the word's own length is compared, so
  // "yes" matches "y".
  for (int k = 0; k < 2; ++k) {
    const char* w = k == 0 ? hb::cat(lower_no, lower) : hb::cat(upper_no, upper);
    std::string word = w;
    size_t len = stripped_all(word.c_str()).size();
    // An empty word is skipped, since comparing zero characters would match every answer.
    if (len && vdstrncmp(answer, word.c_str(), len) == 0) return 1;
  }
  return 0;
}

// ok tells whether the file could be opened, so an empty file still counts as found. At most 100
// characters are returned.
std::string first_line(const std::string& path, bool* ok) {
  *ok = false;
  FILE* f = vdfopen(path.c_str(), "r");
  if (!f) return {};
  char line[101];
  std::string r;
  if (vdfgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    r = line;
  }
  std::fclose(f);
  *ok = true;
  return r;
}

std::string upper(std::string s) {
  // The cast matters: toupper is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

namespace hb {

// Sets the language, locales, suffix switch and catalog from files under the application
// directory. The language must be settled before vdcatopen is called, because that function
// refuses to work without one.
void catalog_setup() {
  std::string dir = find_appdir("cbx");
  std::string langfile = dir + "/ncx/NC_LANG";
  bool ok;
  std::string line = first_line(langfile, &ok);
  if (ok) {
    hb_dprintf(1, "Locale \"%s\" found.\n", line.c_str());
    // Cuts off the codeset, so "de_DE.UTF-8" becomes "de_DE"; a line without a dot is kept whole.
    lang_name = line.substr(0, line.find('.'));
    have_lang = true;
  } else {
    hb_dprintf(1, "Cannot open file \"%s\".\n", langfile.c_str());
    have_lang = false;
    lang_name.clear();
  }
  const char* q = setlocale(LC_ALL, "C");
  qev_locale = q ? q : "C";
  if (have_lang) {
    const char* u = setlocale(LC_ALL, "");
    // setlocale returns null when the environment names a locale that is not installed; "C" then
    // takes its place.
    if (!u) u = setlocale(LC_ALL, "C");
    user_locale = u ? u : "C";
    // With a language, suffixes are on unless "nomsg" exists; without one, they are off unless
    // "msg" exists.
    suffix_on = exists(debug_marker("nomsg")) ? 0 : 1;
    // Frees the old slot, so repeated setup does not use up the table.
    if (Catd >= 0) vdcatclose(Catd);
    Catd = vdcatopen("corbelin.dll");
    if (exists(debug_marker("de_test"))) {
      mock_on = 1;
      hb_dprintf(1, "In \"Mock German\" test mode.\n");
    }
    if (exists(debug_marker("ja_test"))) {
      mock_on = 1;
      pad_japanese = 1;
      hb_dprintf(1, "In \"Mock Japanese\" test mode.\n");
    }
    if (FILE* f = std::fopen(debug_marker("de_denom").c_str(), "r")) {
      unsigned d = 0;
      if (std::fscanf(f, "%u", &d) == 1) {
        pad_denominator = static_cast<int>(d);
        hb_dprintf(1, "Mock padding denominator set to %u.\n", d);
      }
      std::fclose(f);
    }
  } else {
    user_locale = qev_locale;
    suffix_on = exists(debug_marker("msg")) ? 1 : 0;
    ++Mast_flag;
  }
}

}  // namespace hb

extern "C" {

// The first call fixes the answer for the whole process, and later names are ignored. A program in
// /opt/cbx/bin gives /opt/cbx. From any other directory the parents are searched upward for one
// called name, without regard to case, and "/" plus name is the fallback.
HB_EXPORT const char* find_appdir(const char* name) {
  std::lock_guard<std::mutex> l(appdir_lock);
  if (appdir_done) return appdir.c_str();
  const char* nm = name ? name : "cbx";
  std::string fallback = std::string("/") + nm;
  std::string dir = exe_dir();
  std::string result = fallback;
  size_t s = dir.rfind('/');
  if (s != std::string::npos) {
    std::string last = dir.substr(s + 1);
    if (strcasecmp(last.c_str(), "bin") == 0) {
      // For a program in /bin the part before the slash is empty, so the root is named outright.
      result = s == 0 ? "/" : dir.substr(0, s);
    } else {
      std::string rest = dir.substr(0, s);
      for (;;) {
        size_t t = rest.rfind('/');
        if (t == std::string::npos) break;
        if (strcasecmp(rest.c_str() + t + 1, nm) == 0) {
          result = rest;
          break;
        }
        // Drops the last component and goes on with its parent.
        rest.resize(t);
      }
    }
  }
  if (result.size() >= HB_PATH_MAX) result = fallback;
  appdir = result;
  appdir_done = true;
  return appdir.c_str();
}

// Returns a slot index, or -1 without a language, for a damaged or absent catalog, or when the
// table is full. The name "corbelin.dll" is looked up as "corbelin.cat" in the language's
// directory.
HB_EXPORT int32_t vdcatopen(const char* file) {
  if (!have_lang || !file) return -1;
  std::string f = file;
  if (f.size() > 4 && strcasecmp(f.c_str() + f.size() - 4, ".dll") == 0) f.replace(f.size() - 4, 4, ".cat");
  std::string path = std::string(find_appdir("cbx")) + "/" + lang_name + "/" + f;
  // The C library trusts the file's tables: a damaged catalog is not used.
  std::string bytes;
  // A file that cannot be opened skips the check and is left for catopen to reject.
  if (FILE* f = std::fopen(path.c_str(), "rbe")) {
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() < (64u << 20)) bytes.append(chunk, n);
    std::fclose(f);
    if (!hb::catalog_file_sound(bytes)) {
      hb_dprintf(1, "Message catalog \"%s\" is damaged: not used.\n", path.c_str());
      return -1;
    }
  }
  // The path contains a slash, so catopen takes it as a file name and does not search NLSPATH.
  nl_catd cd = catopen(path.c_str(), 0);
  if (cd == reinterpret_cast<nl_catd>(-1)) {
    hb_dprintf(1, "Message catalog \"%s\" NOT found.\n", path.c_str());
    return -1;
  }
  std::lock_guard<std::mutex> l(cat_lock);
  // The lowest free slot is taken, so the number of a closed catalog can be handed out again.
  for (int i = 0; i < kMaxCats; ++i) {
    if (!cat_used[i]) {
      cat_used[i] = true;
      cats[i] = cd;
      hb_dprintf(1, "Message catalog \"%s\" found.\n", path.c_str());
      return i;
    }
  }
  catclose(cd);
  return -1;
}

// Closing a negative handle succeeds, so the result of a failed open may be passed in; an unused
// slot gives -1.
HB_EXPORT int32_t vdcatclose(int32_t catd) {
  if (catd < 0) return 0;
  std::lock_guard<std::mutex> l(cat_lock);
  if (catd >= kMaxCats || !cat_used[catd]) return -1;
  cat_used[catd] = false;
  return catclose(cats[catd]) == 0 ? 0 : -1;
}

// Returns catalog text, or def if there is none, with any mock prefix in front and any suffix
// behind. Before initialisation def itself is returned, not a copy, so the caller must not write
// to the result.
HB_EXPORT char* vdcatgets(int32_t catd, int32_t set, int32_t number, const char* def) {
  char* buf = next_buffer();
  if (!def) def = "";
  if (!hb::initialised()) return const_cast<char*>(def);
  std::string out;
  if (mock_on.load()) mock_prefix(out, def, pad_denominator.load());
  const char* found = nullptr;
  if (catd >= 0 && catd < kMaxCats && set > 0 && number >= 0) {
    // catgets returns this very pointer when the message is absent, so comparing addresses tells a
    // missing text from an empty one.
    static const char kMissing[] = "";
    // Held until the text is copied, because vdcatclose could release the catalog's memory.
    // Afterwards found is only tested, not read through.
    std::lock_guard<std::mutex> l(cat_lock);
    if (cat_used[catd]) {
      const char* t = catgets(cats[catd], set, number, kMissing);
      if (t && t != kMissing) {
        std::string raw(t, strnlen(t, kBufSize - 1));
        // A text whose conversions differ from the built-in one's is not
        // used: callers pass it as a format with the built-in arguments.
        if (hb::catalog_text(raw.c_str(), def, out)) found = t;
      }
    }
  }
  if (!found) out += def;
  if (suffix_on.load()) {
    // Set 1 and number 40 give " [2029]": "2", the separator "0", then "29".
    out += " [" + base32(set) + "0" + base32(number) + "]";
  }
  // An overlong text is cut at the end, so its suffix is the first part to go.
  size_t n = out.size() < kBufSize - 1 ? out.size() : kBufSize - 1;
  std::memcpy(buf, out.data(), n);
  buf[n] = '\0';
  return buf;
}

HB_EXPORT uint32_t mc_facility_id(int32_t set) { return static_cast<uint32_t>(set) | 0x800u; }
// The facility fills the upper 16 bits: set 1 and number 40 give 0x08010028. A number above 65535
// would spill into the facility.
HB_EXPORT uint32_t mc_message_id(int32_t set, int32_t number) {
  return mc_facility_id(set) * 65536u + static_cast<uint32_t>(number);
}

// The buffer needs room for up to 18 more characters, as each value takes at most seven digits.
HB_EXPORT char* append_msg_suffix(char* buf, int32_t set, int32_t number) {
  if (!buf) return buf;
  std::string s = " [" + base32(set) + "0" + base32(number) + "]";
  std::strcat(buf, s.c_str());
  return buf;
}

// Points at the blank that begins the first suffix, or returns null if there is none.
HB_EXPORT char* strmsg(const char* text) {
  if (!text) return nullptr;
  for (const char* p = text; *p; ++p)
    if (suffix_len(p)) return const_cast<char*>(p);
  return nullptr;
}

// Works in place, so "Done [2029]." becomes "Done.".
HB_EXPORT char* strip_msg_ids(char* text) {
  if (!text) return text;
  char* w = text;
  const char* r = text;
  while (*r) {
    size_t n = suffix_len(r);
    if (n && r != text) {
      r += n;
      continue;
    }
    if (n) {  // a suffix that begins the text stays
      std::memmove(w, r, n);
      w += n;
      r += n;
      continue;
    }
    *w++ = *r++;
  }
  *w = '\0';
  return text;
}

// Moves all identifiers but one that begins the text into a single suffix, ahead of trailing white
// space: "A [2029] B [202A]" becomes "A B [2029-202A]".
HB_EXPORT char* gather_msg_ids(char* text) {
  if (!text) return text;
  std::string body, ids;
  int count = 0;
  const char* r = text;
  while (*r) {
    size_t n = suffix_len(r);
    if (n && r != text) {
      // Leaves out the leading " [" and the closing "]", three characters in all.
      std::string content(r + 2, n - 3);
      if (count == 0) ids = content;
      else if (ids.size() + 1 + content.size() + 3 <= 100) ids += "-" + content;
      // Identifiers that would push the joined suffix past 100 characters are dropped, yet still
      // counted and removed from the body.
      ++count;
      r += n;
      continue;
    }
    if (n) {
      body.append(r, n);
      r += n;
      continue;
    }
    body += *r++;
  }
  if (count == 0) return text;
  size_t end = body.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(body[end - 1]))) --end;
  std::string trail = body.substr(end);
  std::string joined = " [" + ids + "]";
  std::string result = body.substr(0, end) + joined + trail;
  // The result is never longer than the text it replaces.
  std::memcpy(text, result.c_str(), result.size() + 1);
  return text;
}

// Compares without suffixes, so a text equals its copy with identifiers. Neither argument may be
// null.
HB_EXPORT int vdstrcmp(const char* a, const char* b) {
  return std::strcmp(stripped_all(a).c_str(), stripped_all(b).c_str());
}

HB_EXPORT int vdstricmp(const char* a, const char* b) {
  return std::strcmp(upper(stripped_all(a)).c_str(), upper(stripped_all(b)).c_str());
}
// n counts characters left after the suffixes are removed.
HB_EXPORT int vdstrncmp(const char* a, const char* b, size_t n) {
  return std::strncmp(stripped_all(a).c_str(), stripped_all(b).c_str(), n);
}
HB_EXPORT int vdstrnicmp(const char* a, const char* b, size_t n) {
  return std::strncmp(upper(stripped_all(a)).c_str(), upper(stripped_all(b)).c_str(), n);
}
HB_EXPORT int32_t equal_locales(const char* a, const char* b) {
  // Two null names are equal; a null and a real name are not.
  if (!a || !b) return a == b;
  return vdstrcmp(a, b) == 0 ? 1 : 0;
}

// Each pair of numbers names the lower-case and upper-case catalog word, with built-in defaults.
HB_EXPORT int32_t is_no(const char* a) { return word_match(a, 10, "n", 11, "N"); }
HB_EXPORT int32_t is_quit(const char* a) { return word_match(a, 12, "q", 13, "Q"); }
HB_EXPORT int32_t is_rename(const char* a) { return word_match(a, 14, "r", 15, "R"); }
HB_EXPORT int32_t is_yes(const char* a) { return word_match(a, 16, "y", 17, "Y"); }
// These use the same upper-case message numbers as the matching tests above; keep them in step, or
// a prompt could show a letter that is not accepted.
HB_EXPORT char* i18n_char_yes(void) { return hb::cat(17, "Y"); }
HB_EXPORT char* i18n_char_no(void) { return hb::cat(11, "N"); }
HB_EXPORT char* i18n_char_rename(void) { return hb::cat(15, "R"); }

// Null parts count as empty, and the result is cut to fit the buffer.
HB_EXPORT char* i18n_3(const char* a, const char* b, const char* c) {
  char* buf = next_buffer();
  std::snprintf(buf, kBufSize, "%s%s%s", a ? a : "", b ? b : "", c ? c : "");
  return buf;
}

HB_EXPORT const char* get_lang_subdir(void) { return have_lang ? lang_name.c_str() : nullptr; }
HB_EXPORT const char* get_qev_locale(void) { return qev_locale.c_str(); }
HB_EXPORT const char* get_user_locale(void) { return user_locale.c_str(); }
HB_EXPORT int32_t get_ansi_codeset(void) { return 0; }
HB_EXPORT int32_t get_utf8_codeset(void) { return 0; }

HB_EXPORT int32_t set_pad_japanese(int32_t on) {
  pad_japanese = on ? 1 : 0;
  return on;
}

// Writes only the prefix, not def; out may need as much as kBufSize bytes.
HB_EXPORT char* prepend_prefix(char* out, const char* def, int32_t denominator) {
  if (!out) return out;
  std::string s;
  mock_prefix(s, def ? def : "", denominator);
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// A nonzero flag turns suffixes on unless "nomsg" exists, and zero turns them off unless "msg"
// exists. The result is 0 if the marker was found, otherwise -1.
HB_EXPORT int32_t print_identifiers(int32_t flag) {
  if (flag) {
    bool m = exists(debug_marker("nomsg"));
    suffix_on = m ? 0 : 1;
    return m ? 0 : -1;
  }
  bool m = exists(debug_marker("msg"));
  suffix_on = m ? 1 : 0;
  return m ? 0 : -1;
}

HB_EXPORT char* lcase(char* text) {
  if (!text) return text;
  // Identifiers must stay in upper case, since suffix_char does not accept lower-case letters.
  // ucase needs no such stop.
  const char* stop = strmsg(text);
  for (char* p = text; *p && p != stop; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}

HB_EXPORT char* ucase(char* text) {
  if (!text) return text;
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

HB_EXPORT char* quotegets(char* out, const char* in, size_t outsize) {
  if (!out || outsize == 0) return out;
  size_t o = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in ? in : ""); *p; ++p) {
    // The longest step writes four characters, such as "\351" for byte 0xE9, plus the terminator.
    // Stopping here keeps an escape from being split.
    if (outsize - o < 5) break;
    if (*p == '\\') {
      out[o++] = '\\';
      out[o++] = '\\';
    } else if (*p >= 0x80) {
      o += static_cast<size_t>(std::snprintf(out + o, 5, "\\%03o", *p));
    } else {
      out[o++] = static_cast<char>(*p);
    }
  }
  out[o] = '\0';
  return out;
}

// Splits text in place: the words point into it and separators are overwritten, so text must
// outlive words. The input copy 'a b' c yields three words. One entry of size is kept for the
// closing null, and a backslash escapes only inside quotes.
HB_EXPORT int32_t parse(char** words, int32_t* count, int32_t size, char* text) {
  int32_t n = 0;
  char* p = text;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (p && *p && n < size - 1) {
    while (*p && blank(*p)) ++p;
    if (!*p) break;
    if (*p == '\'' || *p == '"') {
      char q = *p++;
      char* start = p;
      char* w = p;
      while (*p && *p != q) {
        if (*p == '\\' && p[1]) ++p;
        *w++ = *p++;
      }
      // Must be read before the terminator is written: without escapes w equals p, and the write
      // would erase the closing quote.
      bool more = *p != '\0';
      *w = '\0';
      if (more) ++p;
      words[n++] = start;
      if (!more) break;
    } else {
      words[n++] = p;
      while (*p && !blank(*p)) ++p;
      if (*p) *p++ = '\0';
    }
  }
  if (size > 0) words[n] = nullptr;
  if (count) *count = n;
  return n;
}

// The array must be sorted in the order of compare, which gets the key first. Among equal elements
// any one may be returned.
HB_EXPORT void* local_bsearch(const void* key, const void* base, size_t n, size_t size,
                              int (*compare)(const void*, const void*)) {
  if (!base || !compare || n == 0) return nullptr;
  size_t lo = 0, hi = n;  // [lo, hi)
  while (lo < hi) {
    // Written this way so that the sum of the bounds cannot overflow.
    size_t mid = lo + (hi - lo) / 2;
    const char* e = static_cast<const char*>(base) + mid * size;
    int c = compare(key, e);
    if (c == 0) return const_cast<char*>(e);
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return nullptr;
}

}  // extern "C"
