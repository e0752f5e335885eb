/*
 * Parses line-based resource text into maps of texts, dialog templates and bitmaps, which the
 * lookup methods then serve. Load reads a regular file of bounded size and hands its bytes to
 * Parse, which cuts each line into words with a Line cursor. Strings stand at top level, while a
 * dialog or bitmap line opens a block that takes control or hex lines until "end". One bad line
 * fails the whole parse and empties the maps. The lookups return pointers into the maps, so a
 * later Parse invalidates them, and an unknown id or name gives nullptr.
 */
#include "resfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

namespace dbsetup {

namespace {

// Changes ASCII letters alone, so the result does not depend on the process locale.
std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return u;
}

// Cuts one blank-separated token, or a quoted string with its escapes.
class Line {
 public:
  explicit Line(std::string_view s) : s_(s) {}
  // A true result gives at least one character, which lets Parse read kw[0] unchecked. The view
  // points into the caller's text and is no copy.
  bool word(std::string_view& w) {
    skip();
    size_t e = s_.find(' ');
    if (s_.empty()) return false;
    w = s_.substr(0, e);
    s_ = e == std::string_view::npos ? std::string_view() : s_.substr(e);
    return true;
  }
  bool number(int& v, int lo, int hi) {
    std::string_view w;
    if (!word(w)) return false;
    // The whole word must be the number: "12x" stops at the x and is refused, as is a leading '+'.
    // v may have been written even when the result is false.
    auto r = std::from_chars(w.data(), w.data() + w.size(), v);
    return r.ec == std::errc() && r.ptr == w.data() + w.size() && v >= lo && v <= hi;
  }
  bool quoted(std::string& out) {
    skip();
    out.clear();
    if (s_.empty() || s_[0] != '"') return false;
    size_t i = 1;
    // Unknown escapes and a missing closing quote fail, and an escape counts as one character
    // towards kMaxText. The input "a\"b" group yields a"b and leaves the cursor just behind the
    // closing quote, before group.
    for (; i < s_.size() && s_[i] != '"'; ++i) {
      char c = s_[i];
      if (c == '\\') {
        if (++i >= s_.size()) return false;
        switch (s_[i]) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case '"': c = '"'; break;
          case '\\': c = '\\'; break;
          default: return false;
        }
      }
      out += c;
      if (out.size() > ResourceFile::kMaxText) return false;
    }
    if (i >= s_.size()) return false;
    s_ = s_.substr(i + 1);
    return true;
  }
  bool at_end() {
    skip();
    return s_.empty();
  }

 private:
  void skip() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t')) s_.remove_prefix(1);
  }
  std::string_view s_;
};

bool rect(Line& l, ntshim::ui::Rect& r) {
  int x, y, w, h;
  if (!l.number(x, 0, 32767) || !l.number(y, 0, 32767) || !l.number(w, 0, 32767) ||
      !l.number(h, 0, 32767))
    return false;
  // Width and height become the right and bottom edges: 10 20 100 50 gives {10, 20, 110, 70}. The
  // limits on the inputs keep each sum at 65534 or less.
  r = {x, y, x + w, y + h};
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ResourceFile::Parse(std::string_view text, std::string* error) {
  // The old contents go before the new text is checked, so a failed parse does not bring them
  // back.
  texts_.clear();
  dialogs_.clear();
  bitmaps_.clear();
  auto fail = [&](size_t lineno, const char* why) {
    if (error) *error = "line " + std::to_string(lineno) + ": " + why;
    texts_.clear();
    dialogs_.clear();
    bitmaps_.clear();
    return false;
  };
  if (text.size() > kMaxFile) return fail(0, "file too large");
  enum { Top, InDialog, InBitmap } state = Top;
  // dlg and bmp point at the map entry whose block is being read. Inserting into a std::map does
  // not move its elements, so they stay good as entries are added.
  ntshim::ui::DialogTemplate* dlg = nullptr;
  std::string* bmp = nullptr;
  bool header = false;
  size_t lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineno;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.find('\0') != std::string_view::npos) return fail(lineno, "NUL byte");
    Line l(raw);
    std::string_view kw;
    // Blank lines and '#' lines are passed over before the header and inside blocks too, yet they
    // count in lineno.
    if (!l.word(kw) || kw[0] == '#') continue;
    if (!header) {
      int version;
      if (kw != "instncrc" || !l.number(version, 1, 1) || !l.at_end())
        return fail(lineno, "not a resource file of version 1");
      header = true;
      continue;
    }
    // Tested ahead of the block states, which would refuse the word as a bad control or hex line.
    if (kw == "end") {
      if (state == Top || !l.at_end()) return fail(lineno, "stray end");
      state = Top;
      continue;
    }
    if (state == InDialog) {
      ntshim::ui::ControlTemplate c;
      std::string_view kind;
      if (kw != "control" || !l.number(c.id, 0, 65535) || !l.word(kind) || !rect(l, c.rect) ||
          !l.quoted(c.text))
        return fail(lineno, "bad control line");
      // After the text, optional style words: "group" starts a group.
      std::string_view style;
      while (l.word(style)) {
        if (style != "group") return fail(lineno, "unknown control style");
        c.style |= ntshim::ui::WS_GROUP;
      }
      if (!l.at_end()) return fail(lineno, "bad control line");
      if (kind != "text" && kind != "button" && kind != "defbutton" && kind != "edit" &&
          kind != "frame" && kind != "animation" && kind != "picture" && kind != "combo" &&
          kind != "check" && kind != "radio" && kind != "listbox")
        return fail(lineno, "unknown control kind");
      c.kind = std::string(kind);
      if (dlg->controls.size() >= 256) return fail(lineno, "too many controls");
      dlg->controls.push_back(std::move(c));
      continue;
    }
    if (state == InBitmap) {
      std::string_view hex;
      // A byte is two digits on the same line, so an odd count is refused, while successive hex
      // lines join up. "4a4B" adds the bytes 0x4A and 0x4B.
      if (kw != "hex" || !l.word(hex) || !l.at_end() || hex.size() % 2)
        return fail(lineno, "bad hex line");
      for (size_t i = 0; i < hex.size(); i += 2) {
        int h = hexval(hex[i]), lo = hexval(hex[i + 1]);
        if (h < 0 || lo < 0) return fail(lineno, "bad hex digit");
        *bmp += static_cast<char>(h * 16 + lo);
      }
      // Checked after the line was added; the excess does not stay, since fail clears bitmaps_.
      if (bmp->size() > kMaxBitmap) return fail(lineno, "bitmap too large");
      continue;
    }
    if (kw == "string") {
      int id;
      std::string t;
      if (!l.number(id, 0, 65535) || !l.quoted(t) || !l.at_end())
        return fail(lineno, "bad string line");
      // emplace keeps the first entry, so without this test a repeated id would silently lose the
      // later text.
      if (!texts_.emplace(id, std::move(t)).second) return fail(lineno, "string id repeated");
    } else if (kw == "dialog") {
      ntshim::ui::DialogTemplate d;
      if (!l.number(d.id, 0, 65535) || !rect(l, d.rect) || !l.quoted(d.caption) || !l.at_end())
        return fail(lineno, "bad dialog line");
      auto [it, fresh] = dialogs_.emplace(d.id, std::move(d));
      if (!fresh) return fail(lineno, "dialog id repeated");
      dlg = &it->second;
      state = InDialog;
    } else if (kw == "bitmap") {
      std::string_view name;
      if (!l.word(name) || !l.at_end() || name.size() > 64) return fail(lineno, "bad bitmap line");
      // Stored in upper case to match the lookup in Bitmap, so "Logo" and "LOGO" count as a
      // repeat.
      auto [it, fresh] = bitmaps_.emplace(upper(name), std::string());
      if (!fresh) return fail(lineno, "bitmap name repeated");
      bmp = &it->second;
      state = InBitmap;
    } else {
      return fail(lineno, "unknown line");
    }
  }
  // Also reached by a text that holds nothing but blank and comment lines.
  if (!header) return fail(lineno, "empty file");
  if (state != Top) return fail(lineno, "missing end");
  return true;
}

bool ResourceFile::Load(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot open";
    return false;
  }
  struct stat st;
  // Asked of the open descriptor, so the answer concerns the very file that is read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFile) {
    close(fd);
    if (error) *error = "not a regular file of a sensible size";
    return false;
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  // The file may grow after fstat, so the loop has its own bound: it stops at most one buffer past
  // kMaxFile, and Parse then refuses the text.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxFile)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (n < 0) {
    if (error) *error = "read failed";
    return false;
  }
  // Failures before this point leave the earlier maps in place, whereas a failed Parse has emptied
  // them. path_ changes on success alone.
  if (!Parse(text, error)) return false;
  path_ = path;
  return true;
}

const std::string* ResourceFile::Text(int id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? nullptr : &it->second;
}

const ntshim::ui::DialogTemplate* ResourceFile::Dialog(int id) const {
  auto it = dialogs_.find(id);
  return it == dialogs_.end() ? nullptr : &it->second;
}

const std::string* ResourceFile::Bitmap(std::string_view name) const {
  auto it = bitmaps_.find(upper(name));
  return it == bitmaps_.end() ? nullptr : &it->second;
}

}  // namespace dbsetup
