// The resource text format: lexer, grammar, readers and writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/catalog.h"
#include "hostbase/output.h"
#include "hostbase/utf8.h"
#include "qev/registry.h"
#include "qev/restext.h"
#include "qev_internal.h"

namespace {

// Turns resource text into attribute lists and writes them back. Characters go one at a time
// through feed, which builds words and handles quotes, escapes and comments; deliver hands
// finished words and separators to grammar, which fills the resource. One Parser holds the state
// of one resource, while line and column counters belong to the caller and run on across
// resources. The readers differ in their source, stream or memory, and in whether an error ends
// the reading or skips to the next empty line. The writer's line breaks depend on how feed treats
// newlines.
constexpr const char* kResId = "resource identifier";

// T_LONG is a word that filled the buffer, and T_EOL is a newline that ends the resource rather
// than one swallowed after a separator.
enum Tok { T_NONE, T_COMMA, T_COLON, T_SEMI, T_EOL, T_WORD, T_LONG };

// State of one resource being read.
struct Parser {
  resource* res = nullptr;
  // Null while the values being read belong to the resource identifier instead of an attribute.
  attr* cur = nullptr;
  // 0 expects a name, 1 the colon after it, 2 a value, 3 a comma after a value; 4 means the
  // resource is complete and the readers stop.
  int state = 0;
  // Lexer.
  bool inquote = false, escape = false, inword = false, comment = false, aftersep = false, sepnl = false;
  size_t wpos = 0;
  size_t keep = 0;  // trimming stops here (end of the last quoted or escaped part)
  // feed empties the buffer as soon as wpos reaches RES_WORD_MAX, so addc needs no bounds check of
  // its own.
  char word[RES_WORD_MAX + 1];

  // Drops trailing blanks that were neither quoted nor escaped. For a "b " followed by a blank,
  // wpos is 5 and keep is 4, so the result keeps the quoted blank and loses the last one.
  std::string text() {
    size_t n = wpos;
    while (n > keep && (word[n - 1] == ' ' || word[n - 1] == '\t')) --n;
    return std::string(word, n);
  }
  void reset_word() {
    // The quote and escape flags are left alone, as they describe the input position and not the
    // word.
    inword = false;
    wpos = 0;
    keep = 0;
  }
};

errinfo* perr(int msgno, const char* def) { return qev::qev_err(21, msgno, def); }

// Feeds one token to the grammar.
errinfo* grammar(Parser& p, Tok t, const std::string& w) {
  if (p.state == 4) return nullptr;
  // A semicolon closes an attribute in any unfinished state, so a name alone or a name with an
  // empty value list is accepted.
  if (t == T_SEMI) {
    p.state = 0;
    p.cur = nullptr;
    return nullptr;
  }
  // The end of line is accepted in every state too: the last attribute needs no semicolon.
  if (t == T_EOL) {
    p.state = 4;
    return nullptr;
  }
  switch (p.state) {
    case 0:
      if (t == T_COMMA || t == T_COLON) return perr(152, "missing attribute name");
      if (t == T_LONG || w.size() >= QEV_NAME_MAX) return perr(153, "name too large");
      if (vdstricmp(w.c_str(), kResId) == 0) {
        p.cur = nullptr;
      } else {
        p.cur = attrlist_addlist(&p.res->attrs, w.c_str(), nullptr);
      }
      p.state = 1;
      return nullptr;
    case 1:
      if (t == T_COLON) {
        p.state = 2;
        return nullptr;
      }
      return perr(154, "missing separator");
    case 2:
      if (t == T_COMMA) {
        p.state = 3;
        return nullptr;
      }
      if (t == T_COLON) return perr(156, "unterminated value list");
      if (t == T_LONG) return perr(155, "value too large");
      // Values go to the attribute opened in state 0, or to the identifier when that name was
      // read.
      if (p.cur != nullptr) {
        vallist_add(&p.cur->values, w.c_str());
      } else {
        string_resid(w.c_str(), &p.res->rid);
      }
      p.state = 3;
      return nullptr;
    case 3:
      if (t == T_COMMA) {
        p.state = 2;
        return nullptr;
      }
      if (t == T_COLON) return perr(156, "unterminated value list");
      return perr(157, "missing separator between values");
    default: return nullptr;
  }
}

errinfo* deliver(Parser& p, Tok t) {
  std::string w;
  if (t == T_WORD || t == T_LONG) w = p.text();
  // The text has to be copied out before this line, since the reset discards it.
  p.reset_word();
  return grammar(p, t, w);
}

void addc(Parser& p, char c) {
  p.word[p.wpos++] = c;
  p.inword = true;
}

// One character. The counters are the caller's.
errinfo* feed(Parser& p, char c, int32_t* line, int32_t* col) {
  errinfo* e = nullptr;
  ++*col;
  bool nl = c == '\n';
  // The newline that ends a comment is consumed with it and yields no T_EOL, so a comment line
  // between attributes does not end the resource.
  if (p.comment) {
    if (nl) p.comment = false;
  } else if (p.escape) {
    p.escape = false;
    // An escaped newline vanishes, which continues the line both inside and outside quotes.
    if (!nl) {
      addc(p, c);
      if (!p.inquote) p.keep = p.wpos;
    }
  } else if (p.inquote) {
    if (c == '\\') {
      p.escape = true;
    } else if (c == '"') {
      p.inquote = false;
      p.keep = p.wpos;
    } else {
      addc(p, c);
    }
  } else {
    // After a comma or semicolon, blanks and one newline are skipped, so "a: 1;" may be followed
    // by another attribute on the next line. A second newline in a row falls through to the switch
    // and ends the resource.
    if (p.aftersep) {
      if (c == ' ' || c == '\t') goto done;
      if (nl && !p.sepnl) {
        p.sepnl = true;
        goto done;
      }
      p.aftersep = false;
    }
    switch (c) {
      case ' ':
      case '\t':
        // Blanks before a word are dropped, those inside it are kept, and text() trims those at
        // its end.
        if (p.inword) addc(p, c);
        break;
      case '#': p.comment = true; break;
      case '"':
        p.inquote = true;
        // Set even before a character arrives, so that "" counts as an empty word.
        p.inword = true;
        break;
      case '\\': p.escape = true; break;
      case ',':
      case ';':
      case ':':
      case '\n': {
        // The pending word must reach the grammar before the separator that ended it; if it is
        // refused, the separator is not delivered.
        if (p.inword && (e = deliver(p, T_WORD)) != nullptr) break;
        Tok t = c == ',' ? T_COMMA : c == ';' ? T_SEMI : c == ':' ? T_COLON : T_EOL;
        if (t == T_COMMA || t == T_SEMI) {
          p.aftersep = true;
          p.sepnl = false;
        }
        e = deliver(p, t);
        break;
      }
      default: addc(p, c); break;
    }
  }
  // A full word buffer is delivered at once; the rest is a new word.
  if (e == nullptr && p.wpos >= RES_WORD_MAX) e = deliver(p, T_LONG);
done:
  if (nl) {
    // The line counter holds completed lines, so it is 0 while the first line is read; the column
    // is 1 for the first character.
    ++*line;
    *col = 0;
  }
  return e;
}

// At the end of input the last word is still pending. "a: b" without a newline or semicolon is
// then an error, while "a: b;" has returned to state 0 and passes.
errinfo* eof_check(Parser& p) {
  if (p.inword && p.state != 4) {
    if (errinfo* e = deliver(p, T_WORD)) return e;
  }
  if (p.state >= 1 && p.state <= 3) return perr(149, "Unexpected end of input");
  return nullptr;
}

// Overwrites the attribute pointer without freeing it, so a list the caller still has in the
// resource must be released beforehand.
void start(Parser& p, resource* res) {
  p.res = res;
  res->attrs = nullptr;
  std::memset(&res->rid, 0, sizeof res->rid);
}

void drop(resource* res) {
  attrlist_free(res->attrs);
  // Clearing the pointer lets drop run twice on one resource, as happens when res_parsefp fails
  // inside res_parse.
  res->attrs = nullptr;
  std::memset(&res->rid, 0, sizeof res->rid);
}

void print_error(const errinfo* e, const char* line, int32_t col) {
  std::fprintf(stderr, vdcatgets(Catd, qev::kCatSet, 148, "Resource parse error: %s\n"), e->text);
  std::fputs(line, stderr);
  size_t n = std::strlen(line);
  if (n == 0 || line[n - 1] != '\n') std::fputc('\n', stderr);
  // The field width right-aligns the caret under column col; a column of 0 is raised to 1.
  std::fprintf(stderr, "%*s\n", col > 0 ? col : 1, "^");
}

// Skips input up to and including the next empty line.
void skip_resource(FILE* fp, char* buf, int32_t size) {
  // Lines longer than the buffer arrive in pieces. A lone newline counts as an empty line only if
  // the piece before it ended a line.
  bool bol = true;
  while (vdfgets(buf, size, fp) != nullptr) {
    size_t n = std::strlen(buf);
    bool whole = n > 0 && buf[n - 1] == '\n';
    if (bol && whole && n == 1) return;
    bol = whole;
  }
}

// The name of the file a stream is open on, or empty.
std::string stream_path(FILE* fp) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(fp));
  char path[PATH_MAX];
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = 0;
  // Pipes and sockets give link texts such as "pipe:[123]", which are not paths.
  if (path[0] != '/') return {};
  return std::string(path, static_cast<size_t>(n));
}


// The three lines of an annotation: "#" with a caret, the message, "#".
bool is_annotation(const std::string& a, const std::string& b, const std::string& c, const char* fmt) {
  if (a.size() < 3 || a[0] != '#' || a.back() != '\n') return false;
  size_t k = a.find_first_not_of(' ', 1);
  // After the "#" only blanks, one caret and the newline may follow.
  if (k == std::string::npos || a[k] != '^' || k + 2 != a.size()) return false;
  if (c != "#\n") return false;
  const char* pct = std::strstr(fmt, "%s");
  if (pct == nullptr) return false;
  std::string pre(fmt, static_cast<size_t>(pct - fmt));
  std::string post(pct + 2);
  // The size test keeps the prefix and the suffix from matching the same characters.
  return b.size() >= pre.size() + post.size() && b.compare(0, pre.size(), pre) == 0 &&
         b.compare(b.size() - post.size(), post.size(), post) == 0;
}

}  // namespace

extern "C" {

QEV_EXPORT errinfo* res_parsefp(FILE* fp, char* buf, int32_t size, int32_t* line, int32_t* col, resource* res) {
  if (fp == nullptr || buf == nullptr || size < 2 || line == nullptr || col == nullptr || res == nullptr)
    return qev::qev_err(17, 0, "system error");
  Parser p;
  start(p, res);
  while (p.state != 4) {
    if (vdfgets(buf, size, fp) == nullptr) {
      errinfo* e = eof_check(p);
      if (e != nullptr) drop(res);
      return e;
    }
    // State 4 is reached only on a newline, the last character of a line read, so no input in the
    // buffer is lost between resources.
    for (const char* c = buf; *c != 0 && p.state != 4; ++c) {
      if (errinfo* e = feed(p, *c, line, col)) {
        drop(res);
        return e;
      }
    }
  }
  return nullptr;
}

QEV_EXPORT errinfo* reslist_parsefp(FILE* fp, char* buf, int32_t size, int32_t* line, int32_t* col,
                                    reslist** link) {
  if (link == nullptr) return qev::qev_err(17, 0, "system error");
  reslist** tail = link;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (;;) {
    if (fp != nullptr && (std::feof(fp) || std::ferror(fp))) break;
    resource r{};
    if (errinfo* e = res_parsefp(fp, buf, size, line, col, &r)) {
      // An error discards the whole list, including entries that were in it before the call.
      reslist_free(*link);
      *link = nullptr;
      return e;
    }
    // Extra empty lines parse as resources without attributes and add no entry.
    if (r.attrs == nullptr) continue;
    *tail = reslist_new(&r.rid, r.attrs);
    tail = &(*tail)->next;
  }
  // A read error is not the end of the file: what was read is incomplete.
  if (std::ferror(fp)) {
    reslist_free(*link);
    *link = nullptr;
    return err_set(ERRT_SYSTEM, errno != 0 ? errno : EIO);
  }
  return nullptr;
}

// Returns -1 if a resource was skipped, even when a later one was then read into res; callers look
// at res->attrs to see whether they got one.
QEV_EXPORT int32_t res_parsefp_recover(FILE* fp, char* buf, int32_t size, resource* res) {
  if (res == nullptr) return -1;
  int32_t rc = 0;
  for (;;) {
    int32_t line = 0;
    int32_t col = 0;
    errinfo* e = res_parsefp(fp, buf, size, &line, &col, res);
    if (e == nullptr) return rc;
    rc = -1;
    drop(res);
    if (fp == nullptr || buf == nullptr || size < 2) return rc;
    skip_resource(fp, buf, size);
    if (std::feof(fp) || std::ferror(fp)) return rc;
  }
}

QEV_EXPORT int32_t reslist_parsefp_all(FILE* fp, char* buf, int32_t size, reslist** link) {
  if (link == nullptr || fp == nullptr) return -1;
  reslist** tail = link;
  while (*tail != nullptr) tail = &(*tail)->next;
  int32_t rc = 0;
  while (!std::feof(fp) && !std::ferror(fp)) {
    resource r{};
    if (res_parsefp_recover(fp, buf, size, &r) != 0) rc = -1;
    if (r.attrs == nullptr) continue;
    *tail = reslist_new(&r.rid, r.attrs);
    tail = &(*tail)->next;
  }
  if (std::ferror(fp)) rc = -1;
  return rc;
}

// Moves the cursor past what was consumed: after the newline that ended the resource, just after
// the refused character, or onto the terminating null. The last makes reslist_parsebuf stop.
QEV_EXPORT errinfo* res_parsebuf(const char** cursor, int32_t* line, int32_t* col, resource* res) {
  if (cursor == nullptr || *cursor == nullptr || line == nullptr || col == nullptr || res == nullptr)
    return qev::qev_err(17, 0, "system error");
  Parser p;
  start(p, res);
  const char* c = *cursor;
  while (p.state != 4) {
    if (*c == 0) {
      *cursor = c;
      if (errinfo* e = eof_check(p)) {
        drop(res);
        return e;
      }
      return nullptr;
    }
    if (errinfo* e = feed(p, *c++, line, col)) {
      *cursor = c;
      drop(res);
      return e;
    }
  }
  *cursor = c;
  return nullptr;
}

QEV_EXPORT errinfo* reslist_parsebuf(const char** cursor, int32_t* line, int32_t* col, reslist** link) {
  if (link == nullptr || cursor == nullptr || *cursor == nullptr) return qev::qev_err(17, 0, "system error");
  reslist** tail = link;
  while (*tail != nullptr) tail = &(*tail)->next;
  while (**cursor != 0) {
    resource r{};
    if (errinfo* e = res_parsebuf(cursor, line, col, &r)) {
      reslist_free(*link);
      *link = nullptr;
      return e;
    }
    if (r.attrs == nullptr) continue;
    *tail = reslist_new(&r.rid, r.attrs);
    tail = &(*tail)->next;
  }
  return nullptr;
}

// Reads the first resource of the text only; what follows it is ignored.
QEV_EXPORT int32_t res_parseline(const char* text, resource* res) {
  if (text == nullptr || res == nullptr) return -1;
  int32_t line = 0;
  int32_t col = 0;
  const char* c = text;
  if (errinfo* e = res_parsebuf(&c, &line, &col, res)) {
    print_error(e, text, col);
    drop(res);
    return -1;
  }
  return 0;
}

QEV_EXPORT int32_t res_parse(FILE* fp, resource* res) {
  if (fp == nullptr || res == nullptr) return -1;
  char buf[2048];
  // Gives print_error a valid string should an error come before the first line is read.
  buf[0] = 0;
  int32_t line = 0;
  int32_t col = 0;
  if (errinfo* e = res_parsefp(fp, buf, sizeof buf, &line, &col, res)) {
    print_error(e, buf, col);
    drop(res);
    return -1;
  }
  // Tells the end of input from an empty line: both leave no attributes, but only the empty line
  // returns 0.
  if (res->attrs == nullptr && (std::feof(fp) || std::ferror(fp))) return -1;
  return 0;
}

QEV_EXPORT void res_mark_parse_error(FILE* fp, int32_t line, int32_t col, const errinfo* err) {
  if (fp == nullptr) return;
  const char* etext = err != nullptr && err->text != nullptr ? err->text : "";
  const char* ann = vdcatgets(Catd, qev::kCatSet, 150, "# *** Parse error: %s ***\n");
  // The annotation's own lines, so that a later annotation drops them.
  std::string head = "#";
  // The "#" takes the first column, hence one less: column 5 gives a width of 4 and a caret in the
  // fifth column. The width is held between 1 and 64, which fits the caret buffer.
  int w = col - 1 > 0 ? col - 1 : 1;
  char caret[64 + 16];
  std::snprintf(caret, sizeof caret, "%*s\n", w > 64 ? 64 : w, "^");
  head += caret;
  char* msg = nullptr;
  // asprintf leaves the pointer undefined on failure, and it is freed below.
  if (asprintf(&msg, ann, etext) < 0) msg = nullptr;
  bool done = false;
  std::string path = stream_path(fp);
  if (!path.empty() && msg != nullptr && std::fflush(fp) == 0) {
    // Also clears the end and error flags the parser left, so the tests below speak of this
    // reading alone.
    std::rewind(fp);
    std::string out;
    char buf[2048];
    int32_t lines = 0;
    bool reached = false;
    // Up to and including the line of the error.
    while (lines < line + 1 && vdfgets(buf, sizeof buf, fp) != nullptr) {
      out += buf;
      size_t n = std::strlen(buf);
      if (n > 0 && buf[n - 1] == '\n') ++lines;
    }
    reached = lines == line + 1 || (std::feof(fp) && lines == line);
    if (reached) {
      if (!out.empty() && out.back() != '\n') out += '\n';
      out += head;
      out += msg;
      out += "#\n";
      // The rest, less the annotations this function wrote before (the
      // administrator's own comment lines stay).
      std::vector<std::string> rest;
      std::string cur;
      while (vdfgets(buf, sizeof buf, fp) != nullptr) {
        cur += buf;
        size_t n = std::strlen(buf);
        if (n > 0 && buf[n - 1] == '\n') {
          rest.push_back(std::move(cur));
          cur.clear();
        }
      }
      if (!cur.empty()) rest.push_back(std::move(cur));
      for (size_t i = 0; i < rest.size(); ++i) {
        // Needs three lines to be left; the loop's own increment steps over the third.
        if (i + 2 < rest.size() && is_annotation(rest[i], rest[i + 1], rest[i + 2], ann)) {
          i += 2;
          continue;
        }
        out += rest[i];
      }
      if (!std::ferror(fp)) {
        struct stat st {};
        mode_t mode = fstat(fileno(fp), &st) == 0 ? (st.st_mode & 07777) : 0600;
        done = qev::replace_file(path.c_str(), out.data(), out.size(), mode, nullptr) == 0;
      }
    }
  }
  std::free(msg);
  // Streams without a path, a position beyond the file and failed rewrites end here, with one
  // comment appended to the stream.
  if (!done) {
    std::fseek(fp, 0, SEEK_END);
    std::fprintf(fp, vdcatgets(Catd, qev::kCatSet, 151, "# Parse error on line %d: %s\n"), line, etext);
    std::fflush(fp);
  }
}

QEV_EXPORT int32_t res_fprint(FILE* fp, const resource* res) {
  if (fp == nullptr || res == nullptr) return -1;
  const restype* type = restype_lookup(attrlist_type(res->attrs));
  bool failed = false;
  for (const attr* a = res->attrs; a != nullptr && !failed; a = a->next) {
    if (type != nullptr) {
      const handler* h = attrhand_find(type, a->name);
      // Attributes flagged INFO_UNSAVED are left out of the text.
      if (h != nullptr && h->info != nullptr && (h->info->flags & INFO_UNSAVED) != 0) continue;
    }
    std::string line = val_str(a->name, 0);
    line += ":";
    // The column after the colon, counted from 1. For a name of 3 characters it is 5, so a first
    // value of 74 characters stays on the line (79) and one of 75 moves to the next.
    size_t column = std::strlen(a->name) + 2;
    bool first = true;
    for (const val* v = a->values; v != nullptr; v = v->next) {
      std::string q = val_str(v->text, 0);
      if (!first) {
        line += ",";
        column += 1;
      }
      if (q.size() + column <= 79) {
        line += " ";
        line += q;
        column += q.size() + 1;
      } else {
        // The reader skips a newline after a comma but not after a colon, so a break before the
        // first value has to be escaped.
        if (first) line += "\\";
        line += "\n";
        line += q;
        column = q.size();
      }
      first = false;
    }
    line += ";\n";
    if (std::fputs(line.c_str(), fp) < 0) failed = true;
  }
  if (failed || std::ferror(fp)) return -1;
  // The identifier comes last and has no semicolon: its newline ends the resource when the text is
  // read back, while those after ";" are skipped.
  if (std::fprintf(fp, "%s: %s\n", kResId, resid_string(&res->rid)) < 0) return -1;
  return std::ferror(fp) ? -1 : 0;
}

}  // extern "C"
