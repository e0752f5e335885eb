// The module driver: a module program's command line, and one run in save,
// recover or compare mode over the save stream on its standard streams.
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "callnet/xdrfr.h"
#include "cbx/paths.h"
#include "cbx/timeconv.h"
#include "internal.h"

using namespace xfer;

namespace {

// Upper bound for the descriptor number that -t accepts in recover and compare mode; the bound
// itself is still allowed.
constexpr int32_t kMaxFds = 128;
// Keeps the full ASM_ status of this thread's last run. asm_run itself returns 1 for ASM_FATAL and
// 0 otherwise, so a warning can be told from success only here.
thread_local int32_t t_last_status = ASM_DONE;

// The prepend path must be the home directory or a tail of it that starts
// after a separator.
bool take_prepend(asm_t* a, const char* p) {
  if (a->prepend) return false;
  std::string home = a->home;
  std::string want = p;
  // Trailing separators of either kind go first, so `proj\` and `proj` compare alike. A lone
  // separator survives, because the loop stops at one character.
  auto strip = [](std::string& s) {
    while (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  };
  strip(home);
  strip(want);
  if (want != home) {
    // The size test has to come first, since the subtraction after it would wrap around for a
    // longer want. Past this check want is shorter than home, so the index used for `before`
    // cannot go below 0.
    if (want.size() > home.size() || home.compare(home.size() - want.size(), want.size(), want) != 0) {
      printerr(msg(303, "prepend string `%s' not at the end of starting directory `%s'\n"), p, a->home);
      return false;
    }
    // With home `\data\proj`, the tail `proj` follows a backslash and passes, while `roj` also
    // matches as text but follows a `p` and is refused.
    char before = home[home.size() - want.size() - 1];
    if (before != '/' && before != '\\') {
      printerr(msg(304, "prepend string `%s' not a directory at end `%s'\n"), p, a->home);
      return false;
    }
  }
  a->prepend = strdup(p);
  return a->prepend != nullptr;
}

// -m src=dst: both halves end in a backslash.
bool take_mapping(asm_t* a, const char* v, bool separate) {
  // One mapping per run, with exactly one equals sign and text on both sides of it.
  if (a->mapfrom) return false;
  const char* eq = std::strchr(v, '=');
  if (!eq || std::strchr(eq + 1, '=')) return false;
  std::string from(v, static_cast<size_t>(eq - v)), to(eq + 1);
  if (from.empty() || to.empty()) return false;
  // Only a value given as its own argument gets upper-case drive letters: `-m c:\a=d:\b` is stored
  // as `C:\a\` and `D:\b\`, each of length 5, while `-mc:\a=d:\b` keeps the letters as typed.
  if (separate) {
    for (std::string* s : {&from, &to})
      if (s->size() >= 2 && (*s)[1] == ':') (*s)[0] = static_cast<char>(std::toupper(static_cast<unsigned char>((*s)[0])));
  }
  if (from.back() != '\\') from += '\\';
  if (to.back() != '\\') to += '\\';
  char* f = strdup(from.c_str());
  char* t = strdup(to.c_str());
  // Either copy failing drops both halves. The result is still true, so the run goes on without a
  // mapping instead of ending in a usage error.
  if (!f || !t) {
    std::free(f);
    std::free(t);
    printerr(msg(305, "out of memory for mapping of `%s' to `%s', ignored\n"), from.c_str(), to.c_str());
    return true;
  }
  a->mapfrom = f;
  a->mapto = t;
  a->mapfromlen = static_cast<int32_t>(from.size());
  a->maptolen = static_cast<int32_t>(to.size());
  if (Vflag >= 2) std::fprintf(stderr, msg(201, "%s: mapping `%s' to `%s'\n"), getMyname(), f, t);
  return true;
}

}  // namespace

int32_t xfer::last_run_status() { return t_last_status; }

extern "C" {

XFER_EXPORT void asm_usage(void) {
  const char* me = getMyname() ? getMyname() : "asm";
  std::fprintf(stderr, msg(306, "usage: %s -s[benov] [-ix] [-t time] [-f proto] [-p ppath] path...\n"), me);
  std::fprintf(stderr, msg(307, "usage: %s -r[nv] [-i {nNyYrR}] [-m <src>=<dst>] [-z suffix] [path]...\n"), me);
  std::fprintf(stderr, msg(308, "usage: %s -c[nv] [path]...\n"), me);
  std::exit(1);
}

// Stores the options in the shared state and leaves just the paths in argv, without the program
// name. Returns 1 once a mode is chosen and 0 for a bad command line; argv is then not rewritten,
// but options read so far stay set. Letters that depend on a mode must follow the mode letter,
// because each case tests a->mode as it stands at that moment.
XFER_EXPORT int32_t asm_setup(int* argc, char*** argvp) {
  char** argv = *argvp;
  if (*argc < 1 || !argv[0]) return 0;
  setMyname(argv[0]);
  if (*argc < 2) return 0;
  asm_t* a = asm_state();
  a->modprog = 1;
  getpwd(a->home);
  hb_dprintf(3, "CDF Home after getpwd> %s\n", a->home);
  find_origin(argv[0]);
  std::vector<char*> rest;
  int i = 1;
  for (; i < *argc && argv[i] && argv[i][0] == '-'; ++i) {
    char* arg = argv[i];
    bool keep = false;
    for (char* p = arg + 1; *p; ++p) {
      char c = *p;
      // The value of an option: the rest of this argument, else the next.
      auto value = [&](bool* separate) -> char* {
        // Moving p to the last character makes the loop's own increment reach the terminator. For
        // `-tabc`, p stands on `t`, moves 3 on to `c`, and the letter loop then ends.
        if (p[1]) {
          char* v = p + 1;
          p += std::strlen(p) - 1;
          *separate = false;
          return v;
        }
        // Taking the next argument advances i as well, so the outer loop does not read the value
        // again as an option or a path.
        if (i + 1 >= *argc || !argv[i + 1]) return nullptr;
        *separate = true;
        return argv[++i];
      };
      bool sep = false;
      switch (c) {
        case 's':
          // -s may be repeated or follow -b, which selects save by itself. -r and -c refuse any
          // mode already set, even their own.
          if (a->mode && a->mode != 's') return 0;
          a->mode = 's';
          break;
        case 'b':
          if (a->mode && a->mode != 's') return 0;
          ++a->bflg;
          a->mode = 's';
          break;
        case 'r':
          if (a->mode) return 0;
          a->mode = 'r';
          break;
        case 'c':
          if (a->mode) return 0;
          a->mode = 'v';
          break;
        case 'n': ++a->nflg; break;
        case 'v': ++Vflag; break;
        case 'o':
          if (a->mode != 's') return 0;
          a->pieceform = 1;
          break;
        case 'x':
          if (a->mode != 's') return 0;
          ++a->xflg;
          break;
        case 'e':
          if (a->mode != 's') return 0;
          if (!std::getenv("ASMINHERIT")) {
            printerr("%s", msg(309, "can only use -e flag when being invoked by another ASM\n"));
            return 0;
          }
          ++a->eflg;
          break;
        case 'i':
          if (a->mode == 's') {
            a->ignor = 1;
          } else if (a->mode == 'r') {
            char* v = value(&sep);
            // The length test also keeps out an empty value, for which strchr would match the
            // terminator of the letter list.
            if (!v || std::strlen(v) != 1 || !std::strchr("nNyYrR", v[0])) return 0;
            a->iflg = v[0];
          } else {
            return 0;
          }
          break;
        case 'd': {
          if (a->mode != 's') return 0;
          char* v = value(&sep);
          if (!v) return 0;
          if (!protomem(v, msg(311, "command line directives"))) std::exit(1);
          break;
        }
        case 'f': {
          if (a->mode != 's') return 0;
          char* v = value(&sep);
          if (!v) return 0;
          if (!protofile(v)) std::exit(1);
          break;
        }
        case 'p': {
          char* v = value(&sep);
          if (!v) return 0;
          if (a->mode == 's') {
            if (!take_prepend(a, v)) return 0;
          } else if (a->mode == 'r') {
            char* end = nullptr;
            long lv = std::strtol(v, &end, 10);
            if (end == v || *end || lv < 0 || lv > 3) {
              printerr(msg(312, "argument to -p is not within allowed range of %d to %d"), 0, 3);
              return 0;
            }
            a->perm = static_cast<int32_t>(lv);
          } else {
            return 0;
          }
          break;
        }
        case 't': {
          char* v = value(&sep);
          if (!v) return 0;
          if (a->mode == 's') {
            int32_t t = cbx_getdate(v);
            // An unusable date is reported and becomes 0, which build_asm_args treats as no time
            // at all. A date in the future ends the setup instead.
            if (t <= 0) {
              printerr(msg(315, "ignoring invalid -t arg '%s'\n"), v);
              t = 0;
            } else if (t > static_cast<int32_t>(std::time(nullptr))) {
              time_t tt = t;
              printerr(msg(316, "time is in the future: %s"), std::ctime(&tt));
              return 0;
            }
            a->when = t;
          } else if (a->mode == 'r' || a->mode == 'v') {
            char* end = nullptr;
            long fd = std::strtol(v, &end, 10);
            // Descriptor 0 is refused because the save stream is read from it in these modes.
            FILE* f = (end != v && !*end && fd > 0 && fd <= kMaxFds) ? fdopen(static_cast<int>(fd), "r") : nullptr;
            if (!f) {
              printerr(msg(313, "bad -t fd number %d\n"), static_cast<int>(fd));
              return 0;
            }
            a->cfp = f;
            if (setvbuf(stderr, nullptr, _IOLBF, 0) != 0)
              printerr("%s", msg(314, "cannot setup stderr to use line buffering\n"));
          } else {
            return 0;
          }
          break;
        }
        case 'm': {
          if (a->mode != 'r') return 0;
          char* v = value(&sep);
          if (!v || !take_mapping(a, v, sep)) return 0;
          break;
        }
        case 'z': {
          if (a->mode != 'r') return 0;
          char* v = value(&sep);
          if (!v) return 0;
          // This bound protects the strcpy into the fixed suffix field.
          if (std::strlen(v) > 10) {
            printerr(msg(310, "suffix string `%s' exceeds maximum of %u characters\n"), v, 10u);
            return 0;
          }
          std::strcpy(a->sufx, v);
          break;
        }
        default:
          // Unknown in the first position: the argument stays (a path).
          if (p != arg + 1) return 0;
          keep = true;
          break;
      }
      if (keep) break;
    }
    if (keep) rest.push_back(arg);
  }
  for (; i < *argc && argv[i]; ++i) rest.push_back(argv[i]);
  // The remaining arguments (the paths) replace the vector's contents.
  for (size_t k = 0; k < rest.size(); ++k) argv[k] = rest[k];
  // The program name was never added to rest, so rest has at most *argc - 1 entries and the
  // terminator stays inside the vector.
  argv[rest.size()] = nullptr;
  *argc = static_cast<int>(rest.size());
  return a->mode != 0;
}

XFER_EXPORT int32_t asm_run(asm_args* ar, char** paths) {
  asm_t* a = asm_state();
  int32_t status = ASM_DONE;
  XDR x{};
  asm_io io{&x, ar, a};
  const char* name = ar && ar->args && ar->args->name ? ar->args->name : Asmname;
  if (a->mode == 'r' || a->mode == 'v') {
    if (!xdrfd_create(&x, 0, XDR_DECODE)) {
      status = ASM_FATAL;
    } else {
      asm_rrow pushed{};
      // A module name without a row of its own runs on a copy of the default row, linked in under
      // that name for this run.
      bool push = !find_recover_row(name) && *getDefaultrfuncs();
      if (push) {
        pushed = **getDefaultrfuncs();
        pushed.name = name;
        pushed.next = *getAsmrfuncs();
        *getAsmrfuncs() = &pushed;
      }
      status = recover_records(&io, paths);
      // The pushed row lives on this stack frame, so it must leave the table before the block
      // ends.
      if (push) *getAsmrfuncs() = pushed.next;
      xdr_destroy(&x);
    }
  } else if (a->mode == 's') {
    save_context sc{};
    save_options opts{};
    sc.io = &io;
    sc.opts = &opts;
    uint32_t counted = 0;
    bool ok = true;
    // Under -b the stream only counts the bytes encoded into it, and standard output is left for
    // the summary line.
    if (a->bflg) xdrcount_create(&x, &counted);
    else ok = xdrfd_create(&x, 1, XDR_ENCODE) != 0;
    if (!ok) {
      status = ASM_FATAL;
    } else {
      sc.ownstream = 1;
      asm_srow pushed{};
      bool push = !find_save_row(name) && *getDefaultsfuncs();
      if (push) {
        pushed = **getDefaultsfuncs();
        pushed.name = name;
        pushed.defcompat = 0;
        pushed.next = *getAsmsfuncs();
        *getAsmsfuncs() = &pushed;
      }
      status = asm_save(&sc, paths);
      if (push) *getAsmsfuncs() = pushed.next;
      if (!a->nflg) {
        bool_t more = FALSE;
        // A false word tells the reader that no further file follows. With -e it is left out, and
        // with -n neither the word nor the flush happens.
        if (!a->eflg && !xdr_bool(&x, &more)) {
          printerr("%s", msg(44, "xdr shutdown failed\n"));
          status = ASM_FATAL;
        }
        if (!a->bflg && !xdr_flush(&x)) {
          printerr("%s", msg(45, "xdr flush failed\n"));
          status = ASM_FATAL;
        }
      }
      // Added after the closing word, so that its 4 bytes are counted too. Without -b, counted is
      // still 0.
      sc.hdrbytes += counted;
      if (a->bflg)
        std::printf(vdcatgets(Catd, 1, 28, "%lu records %lu header bytes %lu data bytes\n"),
                    static_cast<unsigned long>(sc.records), static_cast<unsigned long>(sc.hdrbytes),
                    static_cast<unsigned long>(sc.databytes));
      xdr_destroy(&x);
    }
  } else {
    printerr("%s", msg(46, "asm_run called with no Mode selected\n"));
    status = ASM_FATAL;
  }
  // The argument list is used up by the run and set to null, so a second run with the same ar
  // falls back to Asmname.
  if (ar) {
    idlistfree(ar->args);
    ar->args = nullptr;
    if (ar->owned) {
      std::free(*ar->owned);
      *ar->owned = nullptr;
    }
  }
  std::fflush(stdout);
  t_last_status = status;
  return status == ASM_FATAL ? 1 : 0;
}

}  // extern "C"
