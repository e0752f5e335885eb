// Per-thread option parsing with @response files, and getarg.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hb_internal.h"

namespace {

using hb::OptState;

// Both are negative, so they cannot be mistaken for an option letter, which is returned as an
// unsigned char. kEndOptions stops the parsing; kExhausted sends hb_getopt back to argv.
enum : int { kEndOptions = -1, kExhausted = -2 };

OptState* state() { return &hb::thread()->opt; }

// Texts handed to the caller (optarg, operands) are kept until the parser
// is rewound, so they stay valid after later lines of a response file are
// read.
char* keep(OptState* s, const char* text) {
  // The list is created on first use and freed with its texts by opt_release.
  auto* v = static_cast<std::vector<char*>*>(s->kept);
  if (!v) s->kept = v = new std::vector<char*>;
  char* d = xstrdup(text);
  v->push_back(d);
  return d;
}

// A null cursor makes file_token read the first line. After a failed open rfile stays null, and
// the callers simply go on with the next argument.
void open_response(OptState* s, const char* path) {
  s->rfile = vdfopen(path, "r");
  s->cursor = s->end = nullptr;
  s->rpos = "";
  if (!s->rfile && s->opterr) vdfprintf(stderr, hb::cat(22, "%s : open failed\n"), path);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next whitespace-separated token of the open response file, or null
// (the file is then closed).
char* file_token(OptState* s) {
  // The token returned lies inside s->line and is overwritten by a later read, so whatever
  // outlives that read must go through keep.
  for (;;) {
    if (!s->rfile) return nullptr;
    if (s->cursor && s->cursor < s->end) {
      char* p = s->cursor;
      while (p < s->end && (*p == ' ' || *p == '\t')) ++p;
      if (p < s->end) {
        char* stop = static_cast<char*>(std::memchr(p, ' ', static_cast<size_t>(s->end - p)));
        if (!stop) stop = static_cast<char*>(std::memchr(p, '\t', static_cast<size_t>(s->end - p)));
        if (!stop) stop = s->end;
        *stop = '\0';
        // When the token ends the line, cursor lands one past end; the cursor < end test above
        // then leads to the next read.
        s->cursor = stop + 1;
        s->tok = p;
        return p;
      }
    }
    if (!vdfgets(s->line, 255, s->rfile)) {
      std::fclose(s->rfile);
      s->rfile = nullptr;
      s->cursor = s->end = nullptr;
      return nullptr;
    }
    char* b = s->line;
    char* e = b + std::strlen(b);
    while (b < e && blank(*b)) ++b;
    while (e > b && blank(e[-1])) --e;
    *e = '\0';
    // A blank line leaves cursor equal to end, so the loop moves on to the next line.
    s->cursor = b;
    s->end = e;
  }
}

// Takes c as the option letter examined: its place in the letters, or
// null when it is no option (":" never is).
const char* examine(OptState* s, char c, const char* letters) {
  // Set before the lookup, so the caller can read the letter from optopt even when it is refused.
  // c is not '\0' here, since both callers check for remaining letters first; strchr would
  // otherwise find the end of the string.
  s->optopt = static_cast<unsigned char>(c);
  s->optarg = nullptr;
  return c == ':' ? nullptr : std::strchr(letters, c);
}

int file_option(OptState* s, const char* letters) {
  // rpos holds the letters still unread in a group: after 'a' of "-ab" it points at "b", and a new
  // token is fetched only once it is empty.
  if (!*s->rpos) {
    char* tok = file_token(s);
    if (!tok) return kExhausted;
    // An operand, a lone "-" or anything starting with "--" ends the options. The token is already
    // consumed from the file, so it is parked in pending, where getarg looks first.
    if (tok[0] != '-' || tok[1] == '-' || tok[1] == '\0') {
      s->pending = keep(s, tok);
      return kEndOptions;
    }
    s->rpos = tok + 1;
  }
  char c = *s->rpos++;
  const char* at = examine(s, c, letters);
  if (!at) {
    if (s->opterr) vdfprintf(stderr, hb::cat(23, "%s: illegal option -- %c\n"), s->rpos, c);
    return '?';
  }
  if (at[1] != ':') {
    s->optarg = nullptr;
    return static_cast<unsigned char>(c);
  }
  if (*s->rpos) {
    s->optarg = keep(s, s->rpos);
    s->rpos = "";
    return static_cast<unsigned char>(c);
  }
  // The option's line may be replaced by the next read.
  s->rpos = "";
  // The argument may stand on a later line of the file, as file_token reads on by itself.
  char* arg = file_token(s);
  if (!arg) {
    if (s->opterr) vdfprintf(stderr, hb::cat(24, "%s: option requires an argument -- %c\n"), s->rpos, c);
    return kExhausted;
  }
  s->optarg = keep(s, arg);
  return static_cast<unsigned char>(c);
}

}  // namespace

namespace hb {
// Frees all texts handed out through keep, so optarg and operands taken from a response file are
// invalid afterwards. getopt_init resets the fields that may still point to them.
void opt_release(OptState* s) {
  if (s->rfile) std::fclose(s->rfile);
  s->rfile = nullptr;
  if (auto* v = static_cast<std::vector<char*>*>(s->kept)) {
    for (char* p : *v) std::free(p);
    delete v;
  }
  s->kept = nullptr;
}
}  // namespace hb

extern "C" {

// An open response file is read to its end before argv goes on. optind moves only when a word is
// finished: in "-ab" the letter 'a' leaves it alone and 'b' advances it.
HB_EXPORT int hb_getopt(int argc, char* const* argv, const char* letters) {
  OptState* s = state();
  if (!letters) letters = "";
  s->optarg = nullptr;
  for (;;) {
    if (s->rfile) {
      int r = file_option(s, letters);
      if (r == kEndOptions) return -1;
      if (r != kExhausted) return r;
      s->rpos = "";
    }
    if (!s->pos || !*s->pos) {
      if (!argv || s->optind >= argc) return -1;
      const char* w = argv[s->optind];
      // A lone "-" or an operand is not consumed, so getarg returns it next; "--" is skipped
      // below.
      if (!w || (w[0] == '-' && w[1] == '\0') || (w[0] != '-' && w[0] != '@')) return -1;
      if (std::strcmp(w, "--") == 0) {
        ++s->optind;
        return -1;
      }
      if (w[0] == '@') {
        // Advanced before the file is opened, so that parsing resumes behind the "@" word once the
        // file is used up.
        ++s->optind;
        open_response(s, w + 1);
        continue;
      }
      s->pos = w + 1;
    }
    char c = *s->pos++;
    const char* at = examine(s, c, letters);
    if (!at) {
      if (!*s->pos) ++s->optind;
      if (s->opterr) vdfprintf(stderr, "%s%s%c\n", argv[0], hb::cat(25, ": illegal option -- "), c);
      return '?';
    }
    if (at[1] == ':') {
      if (*s->pos) {
        // Points into argv itself, so no kept copy is needed. "-ofile" with the letters "o:" gives
        // "file", while "-o file" takes the next word.
        s->optarg = const_cast<char*>(s->pos);
        ++s->optind;
      } else {
        ++s->optind;
        if (s->optind >= argc) {
          s->pos = "";
          if (s->opterr)
            vdfprintf(stderr, "%s%s%c\n", argv[0], hb::cat(26, ": option requires an argument -- "), c);
          return '?';
        }
        s->optarg = argv[s->optind];
        ++s->optind;
      }
      s->pos = "";
      return static_cast<unsigned char>(c);
    }
    s->optarg = nullptr;
    if (!*s->pos) ++s->optind;
    return static_cast<unsigned char>(c);
  }
}

// Operands come in the order they were written: the one that stopped the options, the rest of the
// open file, then argv. An "@" word inside a response file is returned as plain text, not opened.
HB_EXPORT char* getarg(int argc, char* const* argv) {
  OptState* s = state();
  if (s->pending) {
    char* p = s->pending;
    s->pending = nullptr;
    return p;
  }
  while (s->rfile) {
    if (char* t = file_token(s)) return keep(s, t);
  }
  while (argv && s->optind < argc) {
    char* w = argv[s->optind++];
    if (!w) return nullptr;
    if (w[0] != '@') return w;
    open_response(s, w + 1);
    // A file that is empty or could not be opened yields nothing, and the loop tries the next
    // word.
    if (char* t = file_token(s)) return keep(s, t);
  }
  return nullptr;
}

// Must run before a new argument list is parsed, and only after the old texts are no longer used.
// optind 1 skips the program name, and opterr 0 keeps messages off until the caller sets it
// through _opterr.
HB_EXPORT void* getopt_init(void) {
  OptState* s = state();
  hb::opt_release(s);
  s->opterr = 0;
  s->optind = 1;
  s->optopt = 0;
  s->optarg = nullptr;
  s->pos = "";
  s->pending = nullptr;
  s->tok = s->cursor = s->end = nullptr;
  s->rpos = "";
  return s;
}

// These four return addresses within the calling thread's state, so a caller can set the values as
// well as read them, and another thread's parsing is unaffected.
HB_EXPORT int* _opterr(void) { return &state()->opterr; }
HB_EXPORT int* _optind(void) { return &state()->optind; }
HB_EXPORT int* _optopt(void) { return &state()->optopt; }
HB_EXPORT char** _optarg(void) { return &state()->optarg; }

}  // extern "C"
