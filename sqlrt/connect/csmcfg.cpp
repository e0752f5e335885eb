// The communication support module configuration: the file's grammar, the
// process's configuration loaded once, and the loading of module libraries
// through "csm_init" with the support table they receive.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "csm_int.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"

namespace {

// Both limits are inclusive: 1023 characters of text and 31 of a name pass, 1024 and 32 are
// refused with -14581.
constexpr size_t kMaxText = 1023;  // a line, a string
constexpr size_t kMaxIdent = 31;

// --- The support table -----------------------------------------------------

void* sup_alloc(size_t n) { return cexp_calloc(1, n ? n : 1); }
void sup_free(void* p) { cexp_free(p); }
int32_t sup_zero(void) { return 0; }
void sup_nothing(void) {}
csm_buf_t* buf_make(void) { return static_cast<csm_buf_t*>(cexp_calloc(1, sizeof(csm_buf_t))); }
// Overwrites b->data without freeing it, so the buffer must hold no allocation of its own. len is
// set last: after a failed allocation data is null and len keeps its old value.
int32_t buf_alloc_data(csm_buf_t* b, int32_t n) {
  if (!b || n <= 0) return -1;
  b->data = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(n)));
  if (!b->data) return -1;
  b->len = n;
  return 0;
}
// A size of zero or less gives an empty buffer, not a failure. When the data cannot be allocated
// the header is freed too, so a null result leaves the caller nothing to release.
csm_buf_t* buf_make_sized(int32_t n) {
  csm_buf_t* b = buf_make();
  if (b && n > 0 && buf_alloc_data(b, n) != 0) {
    cexp_free(b);
    return nullptr;
  }
  return b;
}
// Forgets the data without freeing it, for bytes that belong to someone else; buf_release_data is
// the variant that frees.
void buf_clear(csm_buf_t* b) {
  if (b) *b = csm_buf_t{nullptr, 0};
}
// len, not the pointer, decides whether data is freed, so an owner must not set len to 0 while it
// still holds an allocation. Clearing afterwards makes a second release do nothing.
void buf_release_data(csm_buf_t* b) {
  if (!b) return;
  if (b->len != 0) cexp_free(b->data);
  buf_clear(b);
}
void buf_destroy(csm_buf_t* b) {
  buf_release_data(b);
  cexp_free(b);
}

// The initialisers are positional and must keep the member order of csm_support_t. Each module's
// csm_init receives the address of this one table, which lasts as long as the library itself, so a
// module may keep the pointer.
const csm_support_t g_support = {
    1,
    {sup_alloc, sup_free, sup_zero, sup_nothing},
    {buf_make, buf_make_sized, buf_alloc_data, buf_clear, buf_release_data, buf_destroy},
};

// --- The file's tokens -----------------------------------------------------

enum Tok { T_END, T_IDENT, T_STRING, T_LPAR, T_RPAR, T_COMMA, T_BAD };

// Cuts one configuration line into tokens. It holds a reference to the line, which must outlive
// it. After T_IDENT or T_STRING the token's characters are in text, and the next call to next()
// clears them, so callers copy what they need first.
struct Lexer {
  const std::string& s;
  size_t i = 0;
  std::string text;
  int32_t err = 0;  // a token over its length
  explicit Lexer(const std::string& t) : s(t) {}
  Tok next() {
    text.clear();
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    // A '#' between tokens ends the line as a comment; inside a quoted string it is an ordinary
    // character, because the string loop below consumes it.
    if (i >= s.size() || s[i] == '#') return T_END;
    char c = s[i];
    if (c == '(') return ++i, T_LPAR;
    if (c == ')') return ++i, T_RPAR;
    if (c == ',') return ++i, T_COMMA;
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) text += s[i++];
      // Never cut: a cut name could name another module.
      if (text.size() > kMaxIdent) return err = -14581, T_BAD;
      return T_IDENT;
    }
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return T_BAD;  // no closing quote
        char d = s[i++];
        if (d == '"') break;
        if (d == '\\') {
          if (i >= s.size()) return T_BAD;
          d = s[i++];
        }
        text += d;
        if (text.size() > kMaxText) return err = -14581, T_BAD;
      }
      return T_STRING;
    }
    return T_BAD;
  }
  // The next token without taking it.
  Tok peek() {
    // Position and text are put back, but err is not, so an overlong name met while peeking can
    // still be reported by the caller.
    size_t keep = i;
    std::string kt = text;
    Tok t = next();
    i = keep;
    text = kt;
    return t;
  }
};

// Names compare without regard to case, so "Auth" and "AUTH" count as the same module in lookups
// and in the duplicate checks.
bool same_name(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A definition after its name: '(' up to three strings ')'.
int32_t parse_def(Lexer& lx, csm_module_t* m, csm_error_t* err) {
  if (lx.next() != T_LPAR) return csm_fail(err, -14581, "\"(\" expected after %s", m->name.c_str());
  // k selects the slot and moves on at commas alone, so an argument can be left out. In
  // ("/lib/a.so",,"x") the path fills slot 0, two commas bring k to 2 and "x" becomes the option,
  // while has_global stays false. An explicit "" sets its flag with empty text.
  std::string* place[3] = {&m->path, &m->global, &m->option};
  bool* have[3] = {&m->has_path, &m->has_global, &m->has_option};
  int32_t k = 0;
  bool want_value = true;
  for (;;) {
    Tok t = lx.next();
    if (t == T_RPAR) break;
    if (t == T_COMMA) {
      if (++k > 2) return csm_fail(err, -14581, "more than three arguments for %s", m->name.c_str());
      want_value = true;
      continue;
    }
    // want_value refuses two strings without a comma between them. A bad token or the end of the
    // line before ')' also falls through to the syntax error.
    if (t == T_STRING && want_value) {
      *place[k] = lx.text;
      *have[k] = true;
      want_value = false;
      continue;
    }
    return csm_fail(err, -14581, "syntax error in the definition of %s", m->name.c_str());
  }
  if (!m->has_path || m->path.empty())
    return csm_fail(err, -14584, "module %s has no library path", m->name.c_str());
  return 0;
}

// A module's library is loaded only from an absolute path to a regular file
// that root or this user owns and no one else may write.
int32_t checked_open(const std::string& path, std::string* why) {
  // On success the caller owns the returned descriptor; on failure the result is -1 and *why holds
  // the reason. In these returns the assignment is done first and the comma operator then yields
  // -1.
  if (path.empty() || path[0] != '/') return *why = "not an absolute path", -1;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return *why = std::strerror(errno), -1;
  // The checks use fstat on the open descriptor, not the path, so they describe the very file that
  // was opened.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return *why = "not a regular file", -1;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    ::close(fd);
    return *why = "owned by another user", -1;
  }
  // One write bit for group or others is enough to refuse: mode 0644 passes, 0664 does not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    ::close(fd);
    return *why = "writable by others", -1;
  }
  return fd;
}

// Guards the g_cfg pointer. csm_config_once holds it while reading and parsing, so a second thread
// waits and then finds the finished configuration.
std::mutex g_cfg_mutex;
csm_config_t* g_cfg = nullptr;

}  // namespace

// Returns the code it was given, so callers can report and return in one statement. err may be
// null; otherwise the text is cut to fit its 256 bytes. modcode and syserr are left as they were.
int32_t csm_fail(csm_error_t* err, int32_t code, const char* fmt, ...) {
  if (err) {
    err->outcome = 0;
    err->code = code;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err->text, sizeof err->text, fmt, ap);
    va_end(ap);
  }
  return code;
}

void csm_take_module_error(const csm_module_t* m, const csm_status_t& st, csm_error_t* err) {
  // The module's text may fill all 256 bytes without a terminator, so it is copied into a buffer
  // one byte larger and ended here.
  char text[257];
  std::memcpy(text, st.text, 256);
  text[256] = 0;
  err->modcode = st.code;
  err->syserr = st.syserr;
  // Codes from -5009 to -5001 pass through as the engine's own code. Others become CSM_E_MODULE,
  // with the module's number kept in modcode: a status of 7 gives code CSM_E_MODULE and modcode 7.
  if (st.code >= -5009 && st.code <= -5001) {
    csm_fail(err, st.code, "module %s: %s", m ? m->name.c_str() : "?", text);
  } else {
    csm_fail(err, CSM_E_MODULE, "module %s failed with %d: %s", m ? m->name.c_str() : "?", st.code, text);
    err->modcode = st.code;
  }
  err->syserr = st.syserr;
}

// The list owns every module, and a composite's refs merely point into it, so each module is
// deleted once. module_end runs for loaded modules alone; a composite has load 1 but an empty ops
// table and is skipped.
csm_config_t::~csm_config_t() {
  for (csm_module_t* m : modules) {
    if (m->load == 1 && m->ops.module_end) {
      csm_status_t st{};
      m->ops.module_end(&m->modctx, &st);
    }
    delete m;
  }
}

csm_module_t* csm_config_t::find(const std::string& name) const {
  for (csm_module_t* m : modules)
    if (same_name(m->name, name)) return m;
  return nullptr;
}

// On an error the modules parsed so far stay in cfg, and the caller disposes of them by deleting
// it. A definition joins the list as soon as it is complete, so later names on the same line can
// be checked against it.
int32_t csm_config_parse(const std::string& text, csm_config_t* cfg, csm_error_t* err) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Moving past the end stops the loop after a last line without a newline. For "a\nb" at goes
    // 0, 2, 4, and 4 exceeds the size 3. A text that ends in a newline yields one more empty line,
    // which is skipped.
    at = nl == std::string::npos ? text.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // A long line is refused, never continued as the next one.
    if (line.size() > kMaxText) return csm_fail(err, -14581, "a line longer than %zu characters", kMaxText);
    Lexer lx(line);
    Tok t = lx.next();
    if (t == T_END) continue;
    if (t != T_IDENT) return csm_fail(err, lx.err ? lx.err : -14581, "syntax error: %.200s", line.c_str());
    // The first name of a line is a new one.
    std::string name = lx.text;
    if (cfg->find(name)) return csm_fail(err, -14582, "%s is defined already", name.c_str());
    Tok n = lx.peek();
    if (n == T_COMMA || n == T_END) return csm_fail(err, -14583, "%s stands alone", name.c_str());
    if (n == T_LPAR) {
      // Definitions, separated by ','.
      for (;;) {
        auto* m = new csm_module_t;
        m->name = name;
        if (int32_t rc = parse_def(lx, m, err)) {
          delete m;
          return rc;
        }
        cfg->modules.push_back(m);
        Tok after = lx.next();
        if (after == T_END) break;
        if (after != T_COMMA) return csm_fail(err, -14581, "\",\" expected after %s", name.c_str());
        if (lx.next() != T_IDENT) return csm_fail(err, lx.err ? lx.err : -14581, "a name expected");
        name = lx.text;
        if (cfg->find(name)) return csm_fail(err, -14582, "%s is defined already", name.c_str());
      }
      continue;
    }
    if (n != T_IDENT) return csm_fail(err, lx.err ? lx.err : -14581, "syntax error after %s", name.c_str());
    // A composite: references or definitions in place.
    auto* comp = new csm_module_t;
    // comp is not in the list until its line has parsed completely, so each error path below
    // deletes it by hand. Modules defined in place are already in the list and must not be deleted
    // with it.
    comp->name = name;
    for (;;) {
      if (lx.next() != T_IDENT) {
        delete comp;
        return csm_fail(err, lx.err ? lx.err : -14581, "a module name expected in %s", name.c_str());
      }
      std::string ref = lx.text;
      csm_module_t* r = nullptr;
      if (lx.peek() == T_LPAR) {
        // The composite's own name needs a separate comparison here and below, because find cannot
        // see it yet. References reach only modules already listed, so composites cannot form a
        // cycle and the recursion in csm_module_load ends.
        if (cfg->find(ref) || same_name(ref, name)) {
          delete comp;
          return csm_fail(err, -14582, "%s is defined already", ref.c_str());
        }
        r = new csm_module_t;
        r->name = ref;
        if (int32_t rc = parse_def(lx, r, err)) {
          delete r;
          delete comp;
          return rc;
        }
        cfg->modules.push_back(r);
      } else if (same_name(ref, name)) {
        delete comp;
        return csm_fail(err, -14587, "composite %s names itself", name.c_str());
      } else if (!(r = cfg->find(ref))) {
        delete comp;
        return csm_fail(err, -14585, "%s is not defined", ref.c_str());
      }
      comp->refs.push_back(r);
      Tok after = lx.next();
      if (after == T_END) break;
      if (after != T_COMMA) {
        delete comp;
        return csm_fail(err, -14582, "text after the reference %s", ref.c_str());
      }
    }
    cfg->modules.push_back(comp);
  }
  return 0;
}

// Modules load under one lock: two associations may start the same one.
std::recursive_mutex g_load_mutex;

// The lock is recursive because a composite calls this function for each of its modules while
// holding it. The first module that fails stops the composite, which stays at load 0, while the
// failed module remembers its code.
int32_t csm_module_load(csm_module_t* m, csm_error_t* err) {
  std::lock_guard<std::recursive_mutex> lk(g_load_mutex);
  if (!m->refs.empty()) {
    for (csm_module_t* r : m->refs)
      if (int32_t rc = csm_module_load(r, err)) return rc;
    m->load = 1;
    return 0;
  }
  if (m->load == 1) return 0;
  if (m->load == 2) return csm_fail(err, m->lasterr, "module %s failed to load before", m->name.c_str());
  // Marks the module as failed for good: later calls return the same code without touching the
  // library again.
  auto failed = [&](int32_t code) {
    m->load = 2;
    m->lasterr = code;
    return code;
  };
  if (!m->has_path || m->path.empty()) return failed(csm_fail(err, -14512, "module %s has no library", m->name.c_str()));
  std::string why;
  int fd = checked_open(m->path, &why);
  if (fd < 0) return failed(csm_fail(err, -14503, "cannot load %.200s: %s", m->path.c_str(), why.c_str()));
  struct stat checked{};
  ::fstat(fd, &checked);
  ::close(fd);
  void* lib = ::dlopen(m->path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The file loaded must be the file checked.
  struct stat now{};
  if (lib && (::stat(m->path.c_str(), &now) != 0 || now.st_ino != checked.st_ino || now.st_dev != checked.st_dev)) {
    ::dlclose(lib);
    return failed(csm_fail(err, -14503, "cannot load %.200s: it changed while loading", m->path.c_str()));
  }
  if (!lib) {
    const char* e = ::dlerror();
    return failed(csm_fail(err, -14503, "cannot load %.200s: %.40s", m->path.c_str(), e ? e : ""));
  }
  auto init = reinterpret_cast<csm_init_fn>(::dlsym(lib, "csm_init"));
  if (!init) {
    ::dlclose(lib);
    return failed(csm_fail(err, -14511, "%.200s has no csm_init", m->path.c_str()));
  }
  m->lib = lib;
  m->init = init;
  m->load = 1;
  // The table is zeroed before the module fills it, so an entry the module leaves out is null and
  // can be tested, as is done for module_end.
  m->ops = csm_ops_t{};
  csm_status_t st{};
  // A starting value of 1 means that a module failing without setting a status is reported as
  // CSM_E_MODULE with modcode 1, not as code 0.
  st.code = 1;
  // An absent global string is passed as null, which the module can tell from an empty one given
  // as "".
  if (init(&m->modctx, &g_support, &m->ops, m->has_global ? m->global.c_str() : nullptr, &m->modflags, &st) != 0) {
    csm_take_module_error(m, st, err);
    return failed(err->code);
  }
  // The version is known only after init has filled ops; 0 and 1 are accepted. A refused module
  // ends at load 2, so the destructor does not call its module_end a second time.
  if (m->ops.version > 1 || m->ops.version < 0) {
    // Refused after it started: the module ends what it made.
    if (m->ops.module_end) {
      csm_status_t es{};
      m->ops.module_end(&m->modctx, &es);
    }
    return failed(csm_fail(err, -14504, "version %d of module %s is not supported", m->ops.version, m->name.c_str()));
  }
  return 0;
}

int32_t csm_config_loaded(void) {
  std::lock_guard<std::mutex> lk(g_cfg_mutex);
  return g_cfg ? 1 : 0;
}

// The lock covers just the read of the pointer. The configuration it points to lasts until
// csm_unload_config deletes it.
const csm_config_t* csm_config(void) {
  std::lock_guard<std::mutex> lk(g_cfg_mutex);
  return g_cfg;
}

// A failure leaves g_cfg null, so the next call tries again from the start; after a success
// further calls return 0 at once.
int32_t csm_config_once(asfctx_t* ctx) {
  std::lock_guard<std::mutex> lk(g_cfg_mutex);
  if (g_cfg) return 0;
  std::string path;
  // A non-empty DALTRIXCONCSMCFG names the file itself and wins. Otherwise the path is built from
  // the directory: "/opt/dx" gives "/opt/dx/etc/concsm.cfg". An empty variable counts as unset.
  if (const char* v = std::getenv("DALTRIXCONCSMCFG"); v && *v) {
    path = v;
  } else if (const char* d = dlx_getenv("DALTRIXDIR"); d && *d) {
    path = std::string(d) + "/etc/concsm.cfg";
  } else {
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "no CSM configuration (DALTRIXCONCSMCFG, DALTRIXDIR)");
    return asf_set_status(ctx, -14574, 0), -1;
  }
  auto refuse = [&](const char* why, int32_t oserr) {
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%.200s: %s", path.c_str(), why);
    return asf_set_status(ctx, -14574, oserr), -1;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(std::strerror(errno), errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refuse("not a regular file", 0);
  }
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(fd);
    return refuse("owned by another user or writable by others", 0);
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) break;
  }
  ::close(fd);
  auto* cfg = new csm_config_t;
  csm_error_t err;
  if (int32_t rc = csm_config_parse(text, cfg, &err)) {
    delete cfg;
    std::snprintf(ctx->errstr, sizeof ctx->errstr, "%s", err.text);
    return asf_set_status(ctx, rc, 0), -1;
  }
  // Published only after the whole text has parsed, so other callers do not see a partial
  // configuration.
  g_cfg = cfg;
  return asf_set_status(ctx, 0, 0);
}

// Deleting the configuration also ends its loaded modules, so no association may still be using
// them. With nothing loaded this does nothing, and a later csm_config_once reads the file anew.
int32_t csm_unload_config(asfctx_t*) {
  std::lock_guard<std::mutex> lk(g_cfg_mutex);
  delete g_cfg;
  g_cfg = nullptr;
  return 0;
}
