// Directive files and their grammar: the scanner, the table-driven LALR(1)
// parser of the 21 rules, directive records and their three segments,
// prototypes, keywords, the work list and the ASMINHERIT text.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/files.h"
#include "hostbase/paths.h"
#include "internal.h"
#include "password_internal.h"
#include <openssl/crypto.h>

using namespace xfer;

namespace {

// Parser state of a thread (asm_t::parser).
struct ParserState {
  // Record that receives parsed specs. Null after a refused or failed directory block, which makes
  // add_spec drop what follows until the next good block.
  asm_directives* target = nullptr;
  asm_directives* level = nullptr;  // the record of the parse (keywords run on it)
  // Prototype of the open directory block. Null outside a block, and that is how add_spec knows to
  // run a keyword at once instead of storing it.
  asm_proto* current = nullptr;
  int32_t refknown = 0;
  // Base for relative directory names and, while nocheck is 0, the directory that blocks must lie
  // in.
  std::string refdir;
  int32_t trace = 0;
  // 0 for directive files read through asm_parse_stream, 1 for prototype text, which may name
  // directories anywhere.
  int32_t nocheck = 1;
  // When 1, a directory name goes to canon as written, without refdir in front of it.
  int32_t canonical = 0;
  int32_t line = 0;
  std::string label;
};

// Shared by all threads, unlike ParserState. The text handed to it belongs to a temporary string,
// so a hook must copy what it wants to keep.
void (*g_trace_hook)(const char*) = nullptr;

// Creates the state on first use; a->parser owns it until directives_free deletes it.
ParserState* pstate(asm_t* a) {
  if (!a->parser) a->parser = new ParserState;
  return static_cast<ParserState*>(a->parser);
}
ParserState* pstate() { return pstate(asm_state()); }

// Falls back to an empty string because the result goes straight into %s arguments.
const char* prog() {
  const char* n = getMyname();
  return n ? n : "";
}

void hook(const std::string& s) {
  if (g_trace_hook) g_trace_hook(s.c_str());
}

std::string list_text(const id* l) {
  std::string s;
  for (; l; l = l->next) {
    if (!s.empty()) s += ' ';
    s += l->name;
  }
  return s;
}

// A spec owns both of its lists, so it must be unlinked before it is freed.
void free_spec(asmspec* s) {
  idlistfree(s->modlist);
  idlistfree(s->patterns);
  std::free(s);
}

// Frees the whole chain from w on. To free a single node, clear its next first, as run_work_list
// does.
void free_work(asm_work* w) {
  while (w) {
    asm_work* n = w->next;
    idlistfree(w->modlist);
    idlistfree(w->names);
    std::free(w);
    w = n;
  }
}

// Links s at the end of segment k (0 own, 1 inheritable, 2 inherited).
void link_spec(asm_directives* da, asmspec* s, int k) {
  // The boundary is the first spec of the following segment, or the end of the list. An empty
  // segment shares its start with the segment after it, so inheritable is set whenever inherited
  // is.
  asmspec* boundary = k == 0 ? da->inheritable : (k == 1 ? da->inherited : nullptr);
  asmspec** l = &da->specs;
  while (*l != boundary) l = &(*l)->next;
  // Walking by pointer to pointer lets the same two assignments insert at the head, where *l is
  // da->specs itself.
  s->next = *l;
  *l = s;
  // A segment that was empty started at the boundary and must now start at s. With A own and X
  // both inheritable and inherited, adding B to segment 1 gives A, B, X: inheritable moves to B
  // and inherited stays at X.
  asmspec** starts[3] = {&da->specs, &da->inheritable, &da->inherited};
  for (int j = 1; j <= k; ++j)
    if (*starts[j] == boundary) *starts[j] = s;
}

// Takes over both lists only on success; on null the caller still has to free them.
asmspec* new_spec(id* modlist, id* patterns) {
  auto* s = static_cast<asmspec*>(std::calloc(1, sizeof(asmspec)));
  if (!s) return nullptr;
  s->modlist = modlist;
  s->patterns = patterns;
  return s;
}

// Callers start *seg at 0 and pass the specs in list order, as the value only rises. When both
// starts are the same node, the two tests fire in turn and the segment goes straight to 2.
int segment_of(const asm_directives* da, const asmspec* s, int* seg) {
  if (s == da->inheritable && *seg < 1) *seg = 1;
  if (s == da->inherited && *seg < 2) *seg = 2;
  return *seg;
}

// Indexed by segment number. decode_asminherit reads the same letters back, so both places must
// change together.
const char kMarks[3] = {' ', '+', 'I'};

// An external module is named by a bare word ending in "asm".
bool bare_module_name(const char* n) {
  size_t len = std::strlen(n);
  // At least one character must precede the suffix: "tarasm" passes, while "asm" and "../tarasm"
  // fail. The suffix is compared with case.
  if (len < 4 || std::strcmp(n + len - 3, "asm") != 0) return false;
  for (size_t i = 0; i + 3 < len; ++i)
    if (!(std::isalnum(static_cast<unsigned char>(n[i])) || n[i] == '_')) return false;
  return true;
}

// Buckets by length alone, so lengths 1 and 17 share bucket 0. The length must be at least 1, or
// the subtraction wraps.
size_t proto_bucket(size_t len) { return (len - 1) % 16; }

// The prototype of a directory text, or null.
asm_proto* lookup_proto(asm_t* a, const char* dir) {
  // The match is exact and respects case, unlike the containment test in contained(), which
  // ignores it.
  size_t n = std::strlen(dir);
  if (n == 0) return nullptr;
  for (asm_proto* p = a->protos[proto_bucket(n)]; p; p = p->next)
    if (std::strlen(p->dir) == n && std::strcmp(p->dir, dir) == 0) return p;
  return nullptr;
}

// Does not look for an existing entry; callers run lookup_proto first. The directory must not be
// empty, since last points at its final character.
asm_proto* make_proto(asm_t* a, const char* dir) {
  auto* p = static_cast<asm_proto*>(std::calloc(1, sizeof(asm_proto)));
  if (!p) return nullptr;
  p->dir = strdup(dir);
  if (!p->dir) {
    std::free(p);
    return nullptr;
  }
  p->last = p->dir + std::strlen(p->dir) - 1;
  size_t b = proto_bucket(std::strlen(dir));
  p->next = a->protos[b];
  a->protos[b] = p;
  // A flag that some prototype exists, not a count.
  a->nprotos = 1;
  return p;
}

// Puts the new record in front, so a later block for the same directory is applied before the
// earlier ones, and its specs come first within their segment.
asm_directives* push_record(asm_proto* p) {
  auto* r = static_cast<asm_directives*>(std::calloc(1, sizeof(asm_directives)));
  if (!r) return nullptr;
  r->next = p->records;
  p->records = r;
  return r;
}

// Invalidates every asm_proto pointer handed out for this state. free_directives empties a record
// but leaves the struct, hence the extra free of r.
void free_protos(asm_t* a) {
  for (auto& head : a->protos) {
    while (head) {
      asm_proto* p = head;
      head = p->next;
      while (asm_directives* r = p->records) {
        p->records = r->next;
        free_directives(r, nullptr);
        std::free(r);
      }
      std::free(p->dir);
      std::free(p);
    }
  }
  a->nprotos = 0;
}

// ---- Scanner ---------------------------------------------------------

bool printable(unsigned char c) { return c >= 128 || std::isprint(c) || std::isblank(c); }

// Prints only while a trace line has switched the echo on. End of text and illegal tokens have no
// echo.
void echo(const ParserState* ps, int32_t code, const char* text, bool quoted) {
  if (!ps->trace) return;
  switch (code) {
    case ASMTOK_TRACE: std::fprintf(stderr, "id(%s) ", text); break;
    case ASMTOK_WORD: std::fprintf(stderr, quoted ? "id(%s) " : "(%s) ", text); break;
    case ASMTOK_PLUS: std::fprintf(stderr, "+ %s", ""); break;
    case ASMTOK_COLON: std::fprintf(stderr, ": %s", ""); break;
    case ASMTOK_DIRSPEC: std::fprintf(stderr, "<< %s >> ", text); break;
    case ASMTOK_EOL: std::fprintf(stderr, "%s\n", ""); break;
    default: break;
  }
}

// Skips to the end of the line's text (the newline stays for EOL).
void to_line_end(asm_reader* r) {
  while (*r->pos && *r->pos != '\n') ++r->pos;
}

// Returns one token and leaves its text in r->tok, cut to 511 characters. The position is kept in
// r->pos between calls; a null pos means the next call must fetch a line.
int32_t scan(asm_reader* r, ParserState* ps) {
  r->tok[0] = '\0';
  for (;;) {
    if (!r->pos) {
      if (!r->line(r->buf, r->size, r->src)) return ASMTOK_END;
      r->pos = r->buf;
    }
    while (*r->pos == ' ' || *r->pos == '\t' || *r->pos == '\r') ++r->pos;
    char c = *r->pos;
    if (c == '\0') {
      // The text ran out without a newline: either a full buffer holding part of a longer line, or
      // a final line that lacks its newline. The second still yields EOL, so the grammar can close
      // the line.
      size_t n = std::strlen(r->buf);
      r->pos = nullptr;
      // With a 512 byte buffer a partial line is exactly 511 characters with no newline at the
      // end.
      if (n == static_cast<size_t>(r->size - 1) && r->buf[n - 1] != '\n') continue;  // long line goes on
      echo(ps, ASMTOK_EOL, "", false);
      return ASMTOK_EOL;
    }
    if (c == '\n' || c == '#') {
      // The count rises when the EOL is scanned, so a spec action, which runs after its EOL has
      // been shifted, reports the line it stands on. A # opens a comment only where a token could
      // start; inside a word it is an ordinary character.
      ++ps->line;
      r->pos = nullptr;
      echo(ps, ASMTOK_EOL, "", false);
      return ASMTOK_EOL;
    }
    // Joins the next line by fetching it without returning EOL. This works only where a token
    // could start: in "foo\" at a line end the backslash becomes part of the word, so a blank must
    // precede it.
    if (c == '\\' && (r->pos[1] == '\n' || r->pos[1] == '\0')) {
      if (r->pos[1] == '\n') ++ps->line;
      r->pos = nullptr;
      continue;
    }
    if (c == '"' || c == '\'') {
      char* end = r->pos + 1;
      while (*end && *end != '\n' && *end != c) ++end;
      // The string must close on its own line with the quote that opened it. The newline is left
      // in place so that EOL still follows and ends the error recovery.
      if (*end != c) {
        printerr(msg(775, "bad quoted string, line %d of %s\n"), ps->line, ps->label.c_str());
        to_line_end(r);
        return ASMTOK_ILLEGAL;
      }
      // The length between the quotes: for "ab" the closing quote is 3 past the opening one, and 3
      // - 1 = 2. Backslashes inside are kept as they are.
      size_t n = std::min<size_t>(static_cast<size_t>(end - r->pos - 1), 511);
      std::memcpy(r->tok, r->pos + 1, n);
      r->tok[n] = '\0';
      r->pos = end + 1;
      echo(ps, ASMTOK_WORD, r->tok, true);
      return ASMTOK_WORD;
    }
    if (c == '+') {
      ++r->pos;
      echo(ps, ASMTOK_PLUS, "", false);
      return ASMTOK_PLUS;
    }
    if (c == ':') {
      ++r->pos;
      echo(ps, ASMTOK_COLON, "", false);
      return ASMTOK_COLON;
    }
    if (c == '<' && r->pos[1] == '<') {
      char* p = r->pos + 2;
      while (*p == ' ') ++p;
      size_t n = 0;
      // The quoted form may hold blanks, colons and '>'. The bare form stops at them, so << c:\x
      // >> ends at the colon and is rejected below, while << "c:\x" >> is accepted.
      if (*p == '"' || *p == '\'') {
        char q = *p++;
        while (*p && *p != '\n' && *p != q) {
          // Excess characters are dropped but p keeps moving, so the closing quote is still found.
          if (n < 511) r->tok[n++] = *p;
          ++p;
        }
        if (*p != q) {
          r->tok[0] = '\0';
          printerr(msg(338, "bad quoted dir, line %d of %s\n"), ps->line, ps->label.c_str());
          r->pos = p;
          to_line_end(r);
          return ASMTOK_ILLEGAL;
        }
        ++p;
      } else {
        while (*p && *p != '\n' && *p != ' ' && *p != '>' && *p != '\t' && *p != ':' && *p != '\r') {
          if (n < 511) r->tok[n++] = *p;
          ++p;
        }
      }
      r->tok[n] = '\0';
      while (*p == ' ') ++p;
      // The two closing brackets must be adjacent; only blanks may stand before them.
      if (p[0] != '>' || p[1] != '>') {
        r->tok[0] = '\0';
        printerr(msg(339, "bad dir spec, line %d of %s\n"), ps->line, ps->label.c_str());
        r->pos = p;
        to_line_end(r);
        return ASMTOK_ILLEGAL;
      }
      r->pos = p + 2;
      echo(ps, ASMTOK_DIRSPEC, r->tok, false);
      return ASMTOK_DIRSPEC;
    }
    if (!printable(static_cast<unsigned char>(c)) && c != '\\') {
      printerr(msg(340, "non printable char on line %d of %s\n"), ps->line, ps->label.c_str());
      // Steps over the bad byte, otherwise the next call would stop at it again.
      ++r->pos;
      return ASMTOK_ILLEGAL;
    }
    // A word; a backslash takes the next character literally.
    size_t n = 0;
    char* p = r->pos;
    while (*p && *p != '\n' && *p != ' ' && *p != '\t' && *p != ':' && *p != '\r') {
      // An escaped blank or colon does not end the word: a\:b gives "a:b". Before a newline the
      // backslash is not an escape and is stored.
      if (*p == '\\' && p[1] && p[1] != '\n') {
        ++p;
      } else if (!printable(static_cast<unsigned char>(*p))) {
        // The byte stays unread, and the next call reports it. The first character has already
        // passed the test above, so a word is not empty.
        break;
      }
      if (n < 511) r->tok[n++] = *p;
      ++p;
    }
    r->tok[n] = '\0';
    r->pos = p;
    // Only the unquoted form is tested, so quoting the word keeps it an ordinary WORD.
    if (strcasecmp(r->tok, "__trace__") == 0) {
      echo(ps, ASMTOK_TRACE, r->tok, false);
      return ASMTOK_TRACE;
    }
    echo(ps, ASMTOK_WORD, r->tok, false);
    return ASMTOK_WORD;
  }
}

// ---- Actions ---------------------------------------------------------

void parse_message(ParserState* ps, const char* text) {
  printerr(msg(322, "%s line %d: %s\n"), ps->label.c_str(), ps->line, text);
}

bool contained(const std::string& dir, const std::string& ref) {
  return dir.size() >= ref.size() && strncasecmp(dir.c_str(), ref.c_str(), ref.size()) == 0;
}

std::string absolute_dir(ParserState* ps, const char* text) {
  std::string t = text;
  bool abs = (!t.empty() && (t[0] == '/' || t[0] == '\\')) || (t.size() >= 2 && t[1] == ':');
  std::string joined;
  if (ps->canonical || abs) {
    joined = t;
  } else {
    std::string base = ps->refdir;
    if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
    joined = base + t;
  }
  std::vector<char> out(joined.size() + 8);
  canon(joined.c_str(), out.data());
  std::string r = out.data();
  if (r.empty() || r.back() != '\\') r += '\\';
  return r;
}

// Starts a new record that collects the specs up to the next block, even when the directory
// already has a prototype.
void open_block(ParserState* ps, const char* text) {
  asm_t* a = asm_state();
  hook(std::string("DIR ") + text);
  std::string dir;
  if (std::strcmp(text, "/") == 0 || std::strstr(text, "REGISTRY:")) {
    dir = text;
    // Special names are not paths, so they skip the containment test; in a checked file they stand
    // for the file's own directory instead.
    if (!ps->nocheck) dir = ps->refdir;
  } else {
    dir = absolute_dir(ps, text);
    if (!ps->nocheck && !contained(dir, ps->refdir)) {
      printerr(msg(333, "ignoring directory specification for `%s' in\n`%s' - not contained within directory `%s'\n"),
               text, ps->label.c_str(), ps->refdir.c_str());
      // Clearing the target makes add_spec discard the specs of the refused block rather than
      // store them in the previous one.
      ps->target = nullptr;
      ps->current = nullptr;
      return;
    }
  }
  asm_proto* p = lookup_proto(a, dir.c_str());
  // Repeating the directory of the open block continues its record. The test for p matters because
  // current is null outside a block, as p is for an unknown directory.
  if (p && p == ps->current) {
    if (Vflag >= 2) printerr(msg(334, "%s: duplicate directory spec for %s%s\n"), prog(), dir.c_str(), "");
    return;
  }
  if (!p) p = make_proto(a, dir.c_str());
  asm_directives* r = p ? push_record(p) : nullptr;
  if (!r) {
    printerr(msg(336, "malloc for proto specification %s failed\n"), dir.c_str());
    ps->target = nullptr;
    ps->current = nullptr;
    return;
  }
  ps->target = r;
  ps->current = p;
  a->nprotos = 1;
  if (Vflag >= 2) printerr(msg(335, "%s: got prototype for %s%s\n"), prog(), dir.c_str(), "");
}

// Takes over both lists whether or not it succeeds. Parsed text fills segments 0 and 1; the
// inherited segment is filled from ASMINHERIT or when a level is passed down.
void store_spec(ParserState* ps, int mark, id* modlist, id* patterns) {
  asmspec* s = new_spec(modlist, patterns);
  if (!s) {
    printerr(msg(331, "malloc failed, cannot remember ASM info for %s\n"), ps->label.c_str());
    idlistfree(modlist);
    idlistfree(patterns);
    return;
  }
  link_spec(ps->target, s, mark ? 1 : 0);
}

// Takes over both lists on every path. The first name decides the case, tested in this order:
// keyword, internal save row, external module.
void add_spec(ParserState* ps, int mark, id* modlist, id* patterns) {
  hook(std::string("SPEC ") + (mark ? "+" : "-") + " " + list_text(modlist) +
       (patterns ? " : " + list_text(patterns) : std::string()));
  // The list can be null when allocating its first name failed.
  if (!ps->target || !modlist) {
    idlistfree(modlist);
    idlistfree(patterns);
    return;
  }
  const char* name = modlist->name;
  if (const asm_keyword* kw = find_keyword(name)) {
    if (patterns) {
      printerr(msg(326, "ignoring file list for `%s' in %s\n"), name, ps->label.c_str());
      idlistfree(patterns);
      patterns = nullptr;
    }
    if (mark) printerr(msg(327, "ignoring `+' inheritance for `%s' in %s\n"), name, ps->label.c_str());
    // A keyword outside a block runs at once and is not kept. In a block for the reference
    // directory it runs at once and is also stored. In any other block it is only stored, and
    // apply_prototype runs it when that directory is reached.
    bool inblock = ps->current != nullptr;
    bool at_ref = inblock && strcasecmp(ps->current->dir, ps->refdir.c_str()) == 0;
    if (!inblock || at_ref) {
      if (at_ref && Vflag >= 2)
        printerr(msg(325, "handling `%s' for pwd protospec for `%s'%s\n"), name, ps->current->dir, "");
      // Runs on the record of the parse, since target may be the record of the open block. The 0
      // marks a first run, which lets ignore and allow queue their undo step.
      if (kw->fn) kw->fn(modlist, ps->level ? ps->level : ps->target, 0);
      if (!inblock) {
        idlistfree(modlist);
        return;
      }
    }
    store_spec(ps, 0, modlist, nullptr);
    return;
  }
  if (find_save_row(name)) {
    // Without patterns such a spec could match nothing, so it is dropped.
    if (!patterns) {
      idlistfree(modlist);
      return;
    }
    store_spec(ps, mark, modlist, patterns);
    return;
  }
  // External modules are bare names run from the installation's bin
  // directory; a path or any other name is refused.
  if (!bare_module_name(name)) {
    printerr(msg(328, "ignoring illegal external ASM name `%s' in %s\n"), name, ps->label.c_str());
    idlistfree(modlist);
    idlistfree(patterns);
    return;
  }
  store_spec(ps, mark, modlist, patterns);
}

// Returns the head, which changes only when the list was empty. If allocation fails the word is
// lost and the list stays as it was.
id* append(id* list, const char* word) {
  id* n = idalloc(word);
  if (!n) return list;
  if (!list) return n;
  id* l = list;
  while (l->next) l = l->next;
  l->next = n;
  return list;
}

// A refused argument costs only that word; the rest of the spec is still parsed and stored.
id* add_argument(ParserState* ps, id* list, const char* word) {
  if (word[0] != '-') {
    printerr(msg(323, "ignored bad ASM argument '%s' in file %s\n"), word, ps->label.c_str());
    return list;
  }
  return append(list, word);
}

// Patterns are matched against names within one directory, so path parts are refused. The scanner
// removes escaping backslashes, so one that arrives here was quoted, doubled or at the end of a
// word. If all patterns are refused the list stays null.
id* add_pattern(ParserState* ps, id* list, const char* word) {
  if (std::strchr(word, '\\') || std::strcmp(word, "..") == 0) {
    printerr(msg(324, "bad file name %s in %s, ignored\n"), word, ps->label.c_str());
    return list;
  }
  return append(list, word);
}

// ---- Parser ----------------------------------------------------------

// Terminals of the tables: $end, error, TRACE, COLON, EOL, PLUS, ILLEGAL,
// WORD, DIRSPEC.
constexpr int kTerms = 9;
constexpr int kError = 1;
// Code 0 is the end of the text and takes column 0; the others must lie in 257 to 264, so that
// 258, for example, selects column 2 of kAction.
int term_index(int32_t code) { return code == 0 ? 0 : code - 256; }

// Nonterminals: file, start, lines, line, dirblock, spec, mark, modlist,
// patterns, patlist.
enum { N_FILE, N_START, N_LINES, N_LINE, N_DIRBLOCK, N_SPEC, N_MARK, N_MODLIST, N_PATTERNS, N_PATLIST };

constexpr int kStates = 26;
// Larger than any state number, so it can't be taken for a shift. run_parser accepts on reaching
// state 1, before it would look this entry up.
constexpr int ACC = 100;
// Action: >0 shift to that state (ACC accepts), <0 reduce by that rule,
// 0 take the state's default.
constexpr int kAction[kStates][kTerms] = {
    /* 0 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 1 */ {ACC, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 2 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 3 */ {-1, 7, 5, 0, 6, 9, 8, -15, 4},
    /* 4 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 5 */ {0, 0, 0, 0, 10, 0, 0, 0, 0},
    /* 6 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 7 */ {0, 0, 0, 0, 11, 0, 0, 0, 0},
    /* 8 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 9 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 10 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 11 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 12 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 13 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 14 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 15 */ {0, 0, 0, 0, 0, 0, 0, 16, 0},
    /* 16 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 17 */ {0, 0, 0, 19, 18, 0, 0, 20, 0},
    /* 18 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 19 */ {0, 0, 0, 0, 0, 0, 0, 21, 0},
    /* 20 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 21 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 22 */ {0, 0, 0, 0, 25, 0, 0, 0, 0},
    /* 23 */ {0, 0, 0, 0, 0, 0, 0, 24, 0},
    /* 24 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* 25 */ {0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// Default reduction of each state (0: error); states marked consistent
// reduce without looking at the next token.
constexpr int kDefault[kStates] = {2, 0, 4, 0, 11, 0, 8, 0, 10, 14, 7, 9, 3, 5, 6,
                                   0, 17, 0, 12, 19, 16, 21, 0, 18, 20, 13};
// Reducing without a lookahead also fixes when actions run: the trace switch takes effect as soon
// as its EOL is shifted, so the echo starts exactly with the next line.
constexpr bool kConsistent[kStates] = {true, false, true, false, true, false, true, false, true,
                                       true, true, true, true, true, true, false, true, false,
                                       true, false, true, true, false, false, true, true};
// len is the number of stack entries a rule replaces. Rule 13 is mark, modlist, COLON, patterns,
// EOL, hence its length 5 and the use of rhs[1] and rhs[3] in reduce.
struct RuleInfo {
  int lhs;
  int len;
};
// Entry 0 is a filler, so that a rule number can be used as the index.
constexpr RuleInfo kRules[22] = {{0, 0},          {N_FILE, 2},     {N_START, 0},    {N_LINES, 2},
                                 {N_LINES, 0},    {N_LINE, 1},     {N_LINE, 1},     {N_LINE, 2},
                                 {N_LINE, 1},     {N_LINE, 2},     {N_LINE, 1},     {N_DIRBLOCK, 1},
                                 {N_SPEC, 3},     {N_SPEC, 5},     {N_MARK, 1},     {N_MARK, 0},
                                 {N_MODLIST, 2},  {N_MODLIST, 1},  {N_PATTERNS, 1}, {N_PATTERNS, 0},
                                 {N_PATLIST, 2},  {N_PATLIST, 1}};

// Each nonterminal leads to one state wherever it appears, so the state below it does not matter.
int goto_state(int state, int nt) {
  switch (nt) {
    case N_FILE: return 1;
    case N_START: return 2;
    case N_LINES: return 3;
    case N_LINE: return 12;
    case N_DIRBLOCK: return 13;
    case N_SPEC: return 14;
    case N_MARK: return 15;
    case N_MODLIST: return 17;
    case N_PATTERNS: return 22;
    case N_PATLIST: return 23;
  }
  (void)state;
  return -1;
}

// The value of one stack entry. It owns list and text, but copying it copies only the pointers;
// whoever moves one out must clear the source or drop() frees it too.
struct Val {
  int mark = 0;
  id* list = nullptr;
  char* text = nullptr;
};

void drop(Val& v) {
  idlistfree(v.list);
  std::free(v.text);
  v = Val{};
}

// Runs the action while the right-hand side is still on the value stack. The caller drops those
// values afterwards, which is why each list handed on is set to null here.
Val reduce(ParserState* ps, int rule, Val* rhs) {
  Val r;
  switch (rule) {
    case 2: ps->refknown = 0; break;
    case 7:
      ps->trace = !ps->trace;
      hook("TRACE");
      break;
    // Reached for an illegal token at the start of a line. Elsewhere in a line the same token is a
    // syntax error.
    case 10:
      hook("ILLEGAL " + std::to_string(ps->line));
      parse_message(ps, "illegal token");
      break;
    case 11: open_block(ps, rhs[0].text); break;
    case 12:
      add_spec(ps, rhs[0].mark, rhs[1].list, nullptr);
      rhs[1].list = nullptr;
      break;
    case 13:
      add_spec(ps, rhs[0].mark, rhs[1].list, rhs[3].list);
      rhs[1].list = rhs[3].list = nullptr;
      break;
    case 14: r.mark = 1; break;
    case 16:
      r.list = add_argument(ps, rhs[0].list, rhs[1].text);
      rhs[0].list = nullptr;
      break;
    case 17:
      // The first word is the module name and, unlike the words after it, needs no leading dash.
      r.list = idalloc(rhs[0].text);
      break;
    case 18:
    case 21:
      // Rule 21 starts a pattern list and rule 18 hands the finished one up. An empty list, rule
      // 19, has no action and leaves a null list.
      if (rule == 21) r.list = add_pattern(ps, nullptr, rhs[0].text);
      else {
        r.list = rhs[0].list;
        rhs[0].list = nullptr;
      }
      break;
    case 20:
      r.list = add_pattern(ps, rhs[0].list, rhs[1].text);
      rhs[0].list = nullptr;
      break;
    default: break;
  }
  return r;
}

// Runs the parser over the reader; 1 when the text was accepted.
int32_t run_parser(asm_reader* r, ParserState* ps) {
  constexpr size_t kInitDepth = 200, kMaxDepth = 10000;
  std::vector<int> states;
  std::vector<Val> vals;
  states.reserve(kInitDepth);
  vals.reserve(kInitDepth);
  states.push_back(0);
  vals.emplace_back();
  // Negative means that no token is held; token codes are 0 or greater.
  int32_t la = -1;  // no lookahead
  // Set to 3 by a syntax error and lowered by each shift. New errors are reported only at 0, so
  // one bad line does not produce a run of messages.
  int errstatus = 0;
  int result = 0;
  auto cleanup = [&] {
    for (Val& v : vals) drop(v);
  };
  for (;;) {
    int s = states.back();
    if (s == 1) {
      result = 1;
      break;
    }
    int act;
    // No token is read here, so an action takes effect before the scanner touches the following
    // text.
    if (kConsistent[s]) {
      act = -kDefault[s];
    } else {
      if (la < 0) la = scan(r, ps);
      act = kAction[s][term_index(la)];
      // If the state has no default either, act stays 0 and the code below treats the token as a
      // syntax error.
      if (act == 0 && kDefault[s]) act = -kDefault[s];
    }
    if (act > 0) {  // shift
      if (states.size() >= kMaxDepth) {
        parse_message(ps, "parser stack overflow");
        break;
      }
      Val v;
      // The text is copied because the next scan overwrites r->tok.
      if (la == ASMTOK_WORD || la == ASMTOK_DIRSPEC) v.text = strdup(r->tok);
      states.push_back(act);
      vals.push_back(v);
      la = -1;
      if (errstatus) --errstatus;
      continue;
    }
    if (act < 0) {
      int rule = -act;
      int len = kRules[rule].len;
      // Points at the leftmost value of the rule. For an empty rule it points past the last value,
      // so actions of such rules must not use rhs.
      Val* rhs = vals.data() + vals.size() - len;
      Val nv = reduce(ps, rule, rhs);
      for (int i = 0; i < len; ++i) {
        drop(vals.back());
        vals.pop_back();
        states.pop_back();
      }
      // The entries are gone by now, so back() is the state below the rule. The value must be
      // pushed as well to keep both stacks the same height.
      states.push_back(goto_state(states.back(), kRules[rule].lhs));
      vals.push_back(nv);
      continue;
    }
    // Syntax error.
    if (errstatus == 0) {
      hook("ERROR " + std::to_string(ps->line));
      parse_message(ps, "parse error");
    }
    // The token failed again with nothing shifted since the last error. Discarding it guarantees
    // progress, and at the end of the text there is nothing left to discard, so the parse gives
    // up.
    if (errstatus == 3) {
      if (la == ASMTOK_END) break;
      la = -1;  // discard the token that failed again
    }
    errstatus = 3;
    // Pop until a state shifts the error token.
    bool found = false;
    while (!states.empty()) {
      int st = states.back();
      // Only state 3, between lines, shifts the error token. Recovery therefore drops the partial
      // line and then skips tokens up to EOL: for ": x" the colon and the word are discarded and
      // the next line is parsed normally.
      if (!kConsistent[st] && kAction[st][kError] > 0) {
        found = true;
        break;
      }
      if (states.size() == 1) break;
      drop(vals.back());
      vals.pop_back();
      states.pop_back();
    }
    if (!found) break;
    states.push_back(kAction[states.back()][kError]);
    vals.emplace_back();
  }
  // Every way out of the loop comes through here, so lists and texts still on the stack are freed
  // after an abort too.
  cleanup();
  hook(result ? "ACCEPT" : "ABORT");
  return result;
}

// Line functions.
char* stream_line(char* buf, int32_t size, void* src) { return std::fgets(buf, size, static_cast<FILE*>(src)); }

struct MemSource {
  const char* p;
};
// Behaves like fgets: at most size - 1 characters, newline kept, null at the end. A 600 character
// line arrives as 511 and then 89 characters. A null text reads as empty.
char* mem_line(char* buf, int32_t size, void* src) {
  auto* m = static_cast<MemSource*>(src);
  if (!m->p || !*m->p) return nullptr;
  int32_t n = 0;
  while (n < size - 1 && m->p[n]) {
    if (m->p[n++] == '\n') break;
  }
  std::memcpy(buf, m->p, n);
  buf[n] = '\0';
  m->p += n;
  return buf;
}

// The inner asm_reader points into this object's own arrays, so a Reader must not be copied or
// moved. The null position makes the first scan fetch a line.
struct Reader {
  char buf[512];
  char tok[512];
  asm_reader r;
  Reader(char* (*fn)(char*, int32_t, void*), void* src) : buf{}, tok{}, r{fn, src, 512, buf, tok, nullptr} {}
};

// Resets the state for one text. It leaves canonical alone, which parse_proto sets before the call
// and clears after it.
int32_t parse_with(asm_reader* r, ParserState* ps, asm_directives* target, const char* label, bool check,
                   const std::string& refdir) {
  ps->target = target;
  ps->level = target;
  ps->trace = 0;  // the token echo is switched per text
  ps->current = nullptr;
  ps->line = 0;
  ps->label = label;
  ps->nocheck = check ? 0 : 1;
  ps->refdir = refdir;
  return run_parser(r, ps);
}

// Ends in a backslash, or is empty when the directory can't be read; absolute_dir then uses a
// relative name without a base.
std::string current_dir() {
  char b[1100];
  if (!utf8_getcwd(b, sizeof b - 2)) return std::string();
  std::vector<char> out(std::strlen(b) + 8);
  canon(b, out.data());
  std::string r = out.data();
  if (r.empty() || r.back() != '\\') r += '\\';
  return r;
}

// Parses prototype text, of which only the directory blocks last: specs outside a block go into
// the scratch record and are freed here. a->name holds the label during the parse and is restored
// afterwards.
int32_t parse_proto(asm_reader* r, const char* label, bool canonical) {
  asm_t* a = asm_state();
  ParserState* ps = pstate(a);
  std::string saved = a->name;
  std::snprintf(a->name, sizeof a->name, "%s", label);
  asm_directives scratch{};
  ps->canonical = canonical ? 1 : 0;
  int32_t ok = parse_with(r, ps, &scratch, label, false, current_dir());
  ps->canonical = 0;
  // The state outlives this call and scratch does not, so the pointer must not stay behind.
  ps->target = nullptr;
  ps->current = nullptr;
  free_directives(&scratch, nullptr);
  std::snprintf(a->name, sizeof a->name, "%s", saved.c_str());
  if (!ok) printerr(msg(342, "could not parse %s\n"), label);
  return ok;
}

void print_records(const asm_proto* p) {
  for (const asm_directives* r = p->records; r; r = r->next) printda(r);
}

}  // namespace

namespace xfer {

// Clearing parser lets pstate create a fresh state if the asm_t is used again.
void directives_free(asm_t* a) {
  free_protos(a);
  delete static_cast<ParserState*>(a->parser);
  a->parser = nullptr;
}

// One list per thread. The position of an entry is the number written after "-@inherited:", so
// entries must not be reordered once the text is made.
std::vector<std::string>& asminherit_keys() {
  static thread_local std::vector<std::string> keys;
  return keys;
}

}  // namespace xfer

extern "C" {

// Null switches the hook off.
XFER_EXPORT void asm_set_parse_trace(void (*fn)(const char* line)) { g_trace_hook = fn; }

// Points into this thread's parser state, so it is valid until directives_free deletes that state.
XFER_EXPORT int32_t* asm_parse_line(void) { return &pstate()->line; }

XFER_EXPORT int32_t asm_token(asm_reader* r) { return scan(r, pstate()); }

// The label must be the path of the file, because its directory part becomes the limit for the
// blocks. The stream is left open for the caller to close.
XFER_EXPORT int32_t asm_parse_stream(void* stream, const char* label, asm_directives* target) {
  Reader rd(stream_line, stream);
  ParserState* ps = pstate();
  // The directory of the file is the reference of its directory blocks.
  std::string ref = label;
  size_t cut = ref.find_last_of("\\/");
  if (cut == std::string::npos) {
    ref = current_dir();
  } else {
    std::vector<char> out(cut + 8);
    canon(ref.substr(0, cut + 1).c_str(), out.data());
    ref = out.data();
    if (ref.empty() || ref.back() != '\\') ref += '\\';
  }
  int32_t ok = parse_with(&rd.r, ps, target, label, true, ref);
  ps->target = nullptr;
  ps->current = nullptr;
  return ok;
}

// A null path is accepted and does nothing. "-" reads the standard input.
XFER_EXPORT int32_t protofile(const char* path) {
  if (!path) return 1;
  FILE* f;
  const char* label = path;
  bool is_stdin = std::strcmp(path, "-") == 0;
  if (is_stdin) {
    f = stdin;
    label = "stdin directives";
  } else {
    f = vdfopen(path, "r");
    if (!f) {
      printerr(msg(341, "cannot open cbx directive prototype file %s: %s\n"), path, std::strerror(errno));
      return 0;
    }
  }
  Reader rd(stream_line, f);
  int32_t ok = parse_proto(&rd.r, label, false);
  if (is_stdin) {
    // The directives have used up the standard input, so later readers get an immediate end of
    // file. If reopening fails, at least the end-of-file mark is cleared.
    if (!std::freopen("/dev/null", "r", stdin)) clearerr(stdin);
  } else {
    std::fclose(f);
  }
  return ok;
}

XFER_EXPORT int32_t protomem(const char* text, const char* label) {
  MemSource m{text};
  Reader rd(mem_line, &m);
  return parse_proto(&rd.r, label ? label : "", false);
}

// Unlike protomem, relative directory names are not joined to the current directory.
XFER_EXPORT int32_t protomem_nochdir(const char* text, const char* label) {
  MemSource m{text};
  Reader rd(mem_line, &m);
  return parse_proto(&rd.r, label ? label : "", true);
}

XFER_EXPORT void protoreset(void) { free_protos(asm_state()); }

XFER_EXPORT asm_proto* find_proto(const char* dir) { return dir ? lookup_proto(asm_state(), dir) : nullptr; }

// Frees the specs in front of boundary, which must be in the list or null to free them all. The
// work list goes in either case, but the record itself stays with the caller.
XFER_EXPORT void free_directives(asm_directives* da, asmspec* boundary) {
  if (!da) return;
  asmspec* s = da->specs;
  while (s && s != boundary) {
    asmspec* n = s->next;
    free_spec(s);
    s = n;
  }
  // What remains becomes one inherited segment. With A own, B inheritable and C inherited, a
  // boundary of B frees A and leaves B and C both marked inherited, which is how initda passes
  // specs down a level.
  da->specs = da->inheritable = da->inherited = boundary;
  free_work(da->work);
  da->work = nullptr;
}

XFER_EXPORT const asm_keyword* find_keyword(const char* name) {
  if (!name) return nullptr;
  for (const asm_keyword* k = asm_keywords(); k; k = k->next)
    if (std::strcmp(k->keyword, name) == 0) return k;
  return nullptr;
}

// Groups names by module list, so that one run of a module can serve several. The caller keeps
// modlist; a new node gets its own duplicate. Returns 0 only when memory runs out.
XFER_EXPORT int32_t queue_work(asm_directives* da, const char* name, id* modlist) {
  asm_work** l = &da->work;
  asm_work* node = nullptr;
  for (; *l; l = &(*l)->next) {
    // A node whose first name starts with a backslash ends the search, so a name joins neither
    // that node nor one behind it and gets a new node at the end.
    if ((*l)->names && (*l)->names->name[0] == '\\') break;
    if (ideq((*l)->modlist, modlist)) {
      node = *l;
      break;
    }
  }
  if (!node) {
    while (*l) l = &(*l)->next;
    node = static_cast<asm_work*>(std::calloc(1, sizeof(asm_work)));
    if (!node) {
      printerr("%s", msg(272, "malloc failed\n"));
      return 0;
    }
    node->modlist = iddup(modlist);
    *l = node;
  }
  id* n = idalloc(name);
  if (!n) {
    printerr("%s", msg(272, "malloc failed\n"));
    return 0;
  }
  // Names are put in front, so a node lists them in reverse order of arrival.
  n->next = node->names;
  node->names = n;
  return 1;
}

// The list starts with the keyword itself, so an argument is present when it has a second entry.
static int32_t no_arguments(id* modlist) {
  if (modlist && modlist->next)
    printerr(msg(87, "%s: `%s' directive takes no arguments, ignored%s\n"), prog(), modlist->name, "");
  return 1;
}

// Sets the flag that makes read_directory_directives skip cbx.dir. Unless again is set, it also
// queues an allow step, so the flag is undone when the work list of this record is run.
XFER_EXPORT int32_t ignore(id* modlist, asm_directives* da, int32_t again) {
  no_arguments(modlist);
  asm_t* a = asm_state();
  const char* kw = modlist ? modlist->name : "ignore";
  if (a->ignor) {
    if (Vflag >= 2) printerr(msg(91, "%s: `%s' %s files already ignored\n"), prog(), kw, "cbx.dir");
    return 1;
  }
  a->ignor = 1;
  if (!again) {
    if (Vflag >= 2) printerr(msg(93, "%s: `%s' - now ignoring %s files\n"), prog(), kw, "cbx.dir");
    // This entry lives on the stack, which works because queue_work duplicates the list for a new
    // node. The name beside it is just a label: run_work_list passes only the module list to a
    // keyword.
    id fix{const_cast<char*>("allow"), nullptr};
    if (da) queue_work(da, "/<ignore fixup>/", &fix);
  } else if (Vflag >= 2) {
    printerr(msg(92, "%s: `%s' - now ignoring %s files (again)\n"), prog(), kw, "cbx.dir");
  }
  return 1;
}

// The mirror of ignore: it clears the flag and queues an ignore step to set it again. Nothing is
// queued if the flag was already clear, so there is nothing to undo.
XFER_EXPORT int32_t allow(id* modlist, asm_directives* da, int32_t again) {
  no_arguments(modlist);
  asm_t* a = asm_state();
  const char* kw = modlist ? modlist->name : "allow";
  if (!a->ignor) {
    if (Vflag >= 2) printerr(msg(88, "%s: `%s' %s files already allowed\n"), prog(), kw, "cbx.dir");
    return 1;
  }
  a->ignor = 0;
  if (!again) {
    if (Vflag >= 2) printerr(msg(90, "%s: `%s' - allowing %s files to be used\n"), prog(), kw, "cbx.dir");
    id fix{const_cast<char*>("ignore"), nullptr};
    if (da) queue_work(da, "/<allow fixup>/", &fix);
  } else if (Vflag >= 2) {
    printerr(msg(89, "%s: `%s' - allowing %s files to be used (again)\n"), prog(), kw, "cbx.dir");
  }
  return 1;
}

// Cuts the inherited segment off the list, leaving own and inheritable specs in place.
XFER_EXPORT int32_t forget(id* modlist, asm_directives* da, int32_t) {
  no_arguments(modlist);
  if (Vflag >= 2 || Debug >= 1) hb_dprintf(0, "forgetting previously inherited ASM specifications\n");
  if (!da || !da->inherited) return 1;
  // The inherited segment ends the list. A level record of the walk (its
  // next names the parent level) shares it with the levels above; any
  // other record owns it and frees it here.
  asmspec** l = &da->specs;
  while (*l && *l != da->inherited) l = &(*l)->next;
  asmspec* cut = *l;
  *l = nullptr;
  if (!da->next)
    while (cut) {
      asmspec* n = cut->next;
      free_spec(cut);
      cut = n;
    }
  // Equal starts mean an empty inheritable segment, whose pointer would otherwise still name the
  // cut-off spec.
  if (da->inheritable == da->inherited) da->inheritable = nullptr;
  da->inherited = nullptr;
  return 1;
}

// Returns 1 even when the directive is ignored. The argument arrives with the leading dash that
// add_argument demands, and it is stripped before use.
XFER_EXPORT int32_t password(id* modlist, asm_directives*, int32_t) {
  if (!modlist || !modlist->next || modlist->next->next) {
    printerr(msg(97, "`%s' directive takes exactly one argument, ignored\n"), modlist ? modlist->name : "password");
    return 1;
  }
  const char* arg = modlist->next->name;
  if (*arg == '-') ++arg;
  // A password handed down by the parent names its place on the inherited
  // descriptor; the text there is the directive's own argument.
  if (const char* handed = inherited_key(arg)) {
    arg = handed;
    // encode_asminherit stores the argument with its dash, so a text taken from there needs the
    // same stripping.
    if (*arg == '-') ++arg;
  }
  clearEncryptedkey();
  assignEncryptedkey(arg);
  return 1;
}

XFER_EXPORT void printda(const asm_directives* da) {
  if (!da) return;
  int seg = 0;
  for (const asmspec* s = da->specs; s; s = s->next) {
    segment_of(da, s, &seg);
    std::string line(1, kMarks[seg]);
    line += ' ';
    line += list_text(s->modlist);
    line += ": ";
    line += list_text(s->patterns);
    // The text goes through %s because patterns and names may contain percent signs.
    printerr("%s\n", line.c_str());
  }
  if (da->work) {
    printerr("%s", msg(733, "--- work list ---\n"));
    for (const asm_work* w = da->work; w; w = w->next)
      printerr("%s: %s\n", list_text(w->modlist).c_str(), list_text(w->names).c_str());
    printerr("%s", msg(734, "--- end work list ---\n"));
  }
}

XFER_EXPORT void printprotos(void) {
  asm_t* a = asm_state();
  printerr("%s", msg(730, "current prototype asm specifications:\n"));
  for (asm_proto* head : a->protos)
    for (asm_proto* p = head; p; p = p->next) {
      printerr("<< %s >>\n", p->dir);
      print_records(p);
    }
}

// Returns a malloc'ed buffer, owned by the caller, that starts with the variable name. A typical
// line is "+ tarasm : *.c ", where each word is followed by one blank; decode_asminherit rejects a
// word without it.
XFER_EXPORT char* encode_asminherit(const asm_directives* da) {
  constexpr size_t kMax = 8192;
  char* out = static_cast<char*>(std::malloc(kMax));
  if (!out) {
    printerr(msg(160, "couldn't malloc %d bytes for ASMINHERIT\n"), static_cast<int>(kMax));
    return nullptr;
  }
  asm_t* a = asm_state();
  std::vector<std::string>& keys = asminherit_keys();
  // The numbering restarts at 0 for each encoding, so old entries must go; they are wiped before
  // their memory is released.
  for (auto& k : keys) OPENSSL_cleanse(k.data(), k.size());
  keys.clear();
  // The newline right after the equals sign gives an empty first line, which the decoder skips.
  std::string text = "ASMINHERIT=\n";
  bool full = false;
  auto put = [&](const std::string& line) {
    if (full) return;
    // The extra 1 is for the terminator. Once a line does not fit, all later ones are left out
    // too, even shorter ones, so the text ends with a complete line.
    if (text.size() + line.size() + 1 > kMax) {
      printerr(msg(158, "%s: ASMINHERIT value too long%s%s\n"), prog(), "", "");
      full = true;
      return;
    }
    text += line;
  };
  auto put_specs = [&](const asm_directives* d) {
    int seg = 0;
    for (const asmspec* s = d->specs; s; s = s->next) {
      segment_of(d, s, &seg);
      std::string line(1, kMarks[seg]);
      line += ' ';
      // A password's text never enters the environment: the child gets
      // it on an inherited descriptor and the text names its place there.
      bool secret = s->modlist && std::strcmp(s->modlist->name, Passwordname) == 0;
      for (const id* m = s->modlist; m; m = m->next) {
        if (secret && m != s->modlist) {
          // An argument that was itself handed down is replaced by its real text, so the next
          // child finds it in its own numbered list. The first one stored is written as
          // "-@inherited:0".
          const char* handed = inherited_key(m->name[0] == '-' ? m->name + 1 : m->name);
          keys.emplace_back(handed ? handed : m->name);
          line += "-@inherited:" + std::to_string(keys.size() - 1) + ' ';
          continue;
        }
        line += std::string(m->name) + ' ';
      }
      line += ": ";
      for (const id* p = s->patterns; p; p = p->next) line += std::string(p->name) + ' ';
      line += '\n';
      put(line);
    }
  };
  if (da) put_specs(da);
  if (a->nprotos) {
    size_t nl = std::strlen(a->name);
    for (asm_proto* head : a->protos)
      for (asm_proto* p = head; p; p = p->next) {
        // Only prototypes whose directory begins with the current name are passed on. The
        // comparison respects case.
        if (std::strncmp(p->dir, a->name, nl) != 0) {
          if (Vflag >= 3) printerr(msg(161, "%s: skipping proto dir %s%s\n"), prog(), p->dir, "");
          continue;
        }
        put(std::string("D ") + p->dir + " \n");
        for (const asm_directives* r = p->records; r; r = r->next) put_specs(r);
      }
  }
  // Fits because put() kept text plus terminator within kMax.
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Returns 0 when the variable is absent or a line is malformed. Specs linked before the bad line
// stay in the record.
XFER_EXPORT int32_t decode_asminherit(asm_directives* da) {
  const char* v = std::getenv("ASMINHERIT");
  if (!v) return 0;
  asm_t* a = asm_state();
  // Specs go to da until the first D line; from then on they go to the record of the latest D
  // line.
  asm_directives* target = da;
  const char* p = v;
  while (*p) {
    const char* eol = std::strchr(p, '\n');
    std::string line = eol ? std::string(p, eol) : std::string(p);
    p = eol ? eol + 1 : p + line.size();
    if (line.empty()) continue;
    auto bad = [&] {
      printerr(msg(165, "%s: bad ASM spec: %s%s"), prog(), line.c_str(), "\n");
      return 0;
    };
    if (line[0] == 'D' && line.size() > 3 && line[1] == ' ' && line.back() == ' ') {
      // Drops "D " and the final blank: "D c:\x " has 7 characters, so 4 are taken from position
      // 2. Blanks inside the directory name survive.
      std::string dir = line.substr(2, line.size() - 3);
      asm_proto* pr = lookup_proto(a, dir.c_str());
      if (!pr) pr = make_proto(a, dir.c_str());
      target = pr ? push_record(pr) : nullptr;
      if (!target) {
        printerr(msg(163, "%s: no memory for getasminherit%s%s\n"), prog(), "", "");
        return 0;
      }
      continue;
    }
    if (line.size() < 2 || (line[0] != ' ' && line[0] != '+' && line[0] != 'I') || line[1] != ' ') return bad();
    int seg = line[0] == ' ' ? 0 : (line[0] == '+' ? 1 : 2);
    id* mods = nullptr;
    id* pats = nullptr;
    size_t i = 2;
    bool colon = false;
    while (i < line.size()) {
      size_t sp = line.find(' ', i);
      // Each word must be closed by a blank, so a line that was cut short is caught here.
      if (sp == std::string::npos) {
        idlistfree(mods);
        idlistfree(pats);
        return bad();
      }
      std::string w = line.substr(i, sp - i);
      i = sp + 1;
      // Only the first lone colon separates modules from patterns; a later one is taken as a
      // pattern.
      if (!colon && w == ":") {
        colon = true;
        continue;
      }
      if (w.empty()) {
        idlistfree(mods);
        idlistfree(pats);
        return bad();
      }
      if (colon) pats = append(pats, w.c_str());
      else mods = append(mods, w.c_str());
    }
    if (!colon || !mods) {
      idlistfree(mods);
      idlistfree(pats);
      return bad();
    }
    asmspec* s = new_spec(mods, pats);
    if (!s) {
      idlistfree(mods);
      idlistfree(pats);
      printerr(msg(163, "%s: no memory for getasminherit%s%s\n"), prog(), "", "");
      return 0;
    }
    link_spec(target, s, seg);
  }
  return 1;
}

// Called twice per directory: with keywords set it only runs keywords, otherwise it only copies
// specs that have patterns. Splitting the passes lets a keyword act before the directive file is
// read.
XFER_EXPORT void apply_prototype(save_context* sc, asm_proto* p, int32_t keywords) {
  if (!p || !sc || !sc->da) return;
  ParserState* ps = pstate();
  asm_directives* saved = ps->target;
  ps->target = sc->da;
  for (const asm_directives* r = p->records; r; r = r->next) {
    int seg = 0;
    for (const asmspec* s = r->specs; s; s = s->next) {
      segment_of(r, s, &seg);
      if (!s->modlist) continue;
      const asm_keyword* kw = find_keyword(s->modlist->name);
      if (keywords) {
        if (kw && kw->fn) kw->fn(s->modlist, sc->da, 0);
        continue;
      }
      if (kw || !s->patterns) continue;
      // The record being built is freed level by level while the prototype stays in use, so the
      // lists must be duplicated.
      id* m = iddup(s->modlist);
      id* pt = iddup(s->patterns);
      asmspec* c = (m && pt) ? new_spec(m, pt) : nullptr;
      if (!c) {
        idlistfree(m);
        idlistfree(pt);
        printerr(msg(274, "no memory for copying asmspec in %s!\n"), p->dir);
        ps->target = saved;
        return;
      }
      // Keeps the segment, so an inheritable spec of the prototype is inheritable in the copy too.
      link_spec(sc->da, c, seg);
    }
  }
  ps->target = saved;
}

// The order matters. Prototype keywords come first, so an ignore there can suppress cbx.dir; then
// the file is read; the prototype's specs come last, behind the file's in their segment, and
// find_directive takes the first match.
XFER_EXPORT void read_directory_directives(save_context* sc) {
  asm_t* a = asm_state();
  if (!sc->end) return;
  size_t dirlen = static_cast<size_t>(sc->end - a->name) + 1;
  char saved = a->name[dirlen];
  std::string dir(a->name, dirlen);
  asm_proto* p = nullptr;
  if (a->nprotos) {
    p = lookup_proto(a, dir.c_str());
    if (p) {
      if (Vflag >= 2) {
        printerr(msg(265, "found protofile spec for %s:\n"), dir.c_str());
        print_records(p);
      }
      apply_prototype(sc, p, 1);
    }
  }
  std::string file = dir + "cbx.dir";
  bool read = false;
  if (a->ignor) {
    if (Vflag >= 2 && win32_access(file.c_str()) == 0)
      printerr(msg(266, "ignoring ASM directive file %s\n"), file.c_str());
  } else {
    FILE* f = vdfopen(file.c_str(), "r");
    if (f) {
      read = true;
      if (!asm_parse_stream(f, file.c_str(), sc->da)) printerr(msg(267, "Warning - could not parse %s%s\n"), file.c_str(), "");
      else if (Vflag >= 2) printerr(msg(268, "%s: %s parsed%s\n"), prog(), file.c_str(), "");
      std::fclose(f);
    } else if (errno != ENOENT && errno != 2) {
      // An absent cbx.dir is normal and stays silent; other failures to open it are reported.
      printerr(msg(242, "cannot open %s: %s\n"), file.c_str(), std::strerror(errno));
    }
  }
  a->name[dirlen] = saved;
  // The file may have created a prototype for its own directory, so the lookup is repeated if
  // there was none before.
  if (read && !p && a->nprotos) p = lookup_proto(a, dir.c_str());
  if (p) apply_prototype(sc, p, 0);
}

// Builds the record for a->name by walking its directories from the top down, each level taking
// over what the one above marked inheritable.
XFER_EXPORT void initda(save_context* sc) {
  asm_t* a = asm_state();
  *sc->da = asm_directives{};
  int32_t inherited = decode_asminherit(sc->da);
  char* start = a->name;
  size_t hl = std::strlen(a->home);
  bool whole = true;
  if (inherited && hl && strncasecmp(a->name, a->home, hl) == 0) {
    start = a->name + hl;
    whole = false;
  }
  if (a->nprotos && whole) {
    if (asm_proto* root = lookup_proto(a, "/")) {
      // Keywords first, then specs, as for a directory. Of these specs, the ones marked
      // inheritable outlive the first step of the walk below.
      apply_prototype(sc, root, 1);
      apply_prototype(sc, root, 0);
    }
  }
  char* saved_end = sc->end;
  for (char* p = start; *p; ++p) {
    if (*p != '\\') continue;
    char keep = p[1];
    // Cuts a->name right after the backslash, so that it names the directory itself while its
    // directives are read. The saved character must be put back before the loop moves on.
    p[1] = '\0';
    sc->end = p;
    // Frees the previous level's own specs and turns its inheritable ones into inherited ones.
    // Queued undo steps go as well, so an ignore met higher up stays in force further down.
    free_directives(sc->da, sc->da->inheritable);
    read_directory_directives(sc);
    p[1] = keep;
  }
  sc->end = saved_end;
}

// Returns 1 with row and modlist set for an internal match. An external match is queued, leaves
// row null and returns the result of queue_work. 0 means that no directive applies.
XFER_EXPORT int32_t find_directive(save_context* sc, const char* name, const asm_srow** row, id** modlist) {
  if (row) *row = nullptr;
  if (modlist) *modlist = nullptr;
  if (!sc->da) return 0;
  // An empty or null name stands for the directory itself and is matched as ".".
  const char* n = (name && *name) ? name : ".";
  const asmspec* hit = nullptr;
  // The first spec that matches wins, so own specs take precedence over inheritable ones, and
  // those over inherited ones.
  for (const asmspec* s = sc->da->specs; s && !hit; s = s->next)
    for (const id* pt = s->patterns; pt; pt = pt->next) {
      int32_t m = fmatch(pt->name, n);
      if (m < 0) printerr(msg(269, "illegal pattern %s\n"), pt->name);
      if (m != 0) {
        hit = s;
        break;
      }
    }
  if (!hit || !hit->modlist) return 0;
  const char* module = hit->modlist->name;
  // A match on the module already named in the current args is refused, so the same module is not
  // selected again.
  if (sc->io && sc->io->ar && sc->io->ar->args && std::strcmp(sc->io->ar->args->name, module) == 0) return 0;
  const char* saved = sc->name ? sc->name : "";
  if (const asm_srow* r = find_save_row(module)) {
    if (Vflag >= 2) printerr(msg(271, "matched internal `%s' on `%s' for `%s'\n"), module, n, saved);
    if (row) *row = r;
    // Points into the matching spec, so it is valid only as long as that spec is.
    if (modlist) *modlist = hit->modlist;
    return 1;
  }
  if (Vflag >= 2) printerr(msg(270, "matched external `%s' on `%s' for `%s'\n"), module, n, saved);
  return queue_work(sc->da, n, hit->modlist);
}

// Handles the queued nodes in order and returns the highest status met. A node with a keyword is
// an undo step, one with a module name is run externally, and one without a name has its names
// walked.
XFER_EXPORT int32_t run_work_list(save_context* sc) {
  int32_t status = ASM_NOTHING;
  asm_directives* da = sc->da;
  if (!da) return status;
  while (asm_work* w = da->work) {
    // The node is unlinked before it is run, so work queued meanwhile lands on da->work and is
    // picked up by this loop. Clearing next keeps free_work from freeing the rest of the queue.
    da->work = w->next;
    w->next = nullptr;
    const char* module = w->modlist ? w->modlist->name : "";
    if (const asm_keyword* kw = find_keyword(module)) {
      // The 1 tells ignore and allow that this is the undo run. With 0 each would queue the other
      // again and the loop would not end.
      if (kw->fn) kw->fn(w->modlist, da, 1);
    } else if (*module) {
      status = std::max(status, run_external_module(sc, w));
    } else {
      status = std::max(status, walk_work_names(sc, w));
    }
    free_work(w);
  }
  // Keeps the inherited specs, which the levels above may share, and frees the rest of this
  // record.
  free_directives(da, da->inherited);
  return status;
}

}  // extern "C"
