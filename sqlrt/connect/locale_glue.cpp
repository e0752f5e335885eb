// The client locale of the runtime: loaded once per process from
// CLIENT_LOCALE, switched and restored on request, and the runtime's own
// character tables.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ntshim/lexicore.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"
#include "sqlrt/locglue.h"
#include "sqlrt/money.h"
#include "locale_ready.h"

#include <cstdio>
#include <string>

extern "C" {
void loc_cv_cache_free(void);
void loc_datefmt_free(void);
int32_t loc_ext_setvar(const char* text);
}

namespace sqlrt::loc {

// Bumped whenever the current client locale changes; a thread whose last
// check saw the current generation needs no lock.
std::atomic<uint32_t> g_loc_gen{0};
// The general-dynamic model, so that the library can be loaded with dlopen
// (initial-exec data needs room in the static TLS block, which a loaded
// library may not find). The check runs on every matched row: the library
// is built with TLS descriptors where the compiler has them, which make the
// access a load when the library was loaded with the program.
__thread uint32_t t_loc_seen = 0;

}  // namespace sqlrt::loc

namespace {

using sqlrt::loc::g_loc_gen;
using sqlrt::loc::t_loc_seen;

std::mutex g_loc_lock;
locale_handle* g_prev = nullptr;
locale_handle* g_loaded = nullptr;  // the handle this glue opened itself
locale_handle* g_failed = nullptr;  // the object of the last load that failed
bool g_prev_valid = false;

// Built-in contents of the runtime tables: the ASCII classes, bytes 128
// to 173 lower-case letters and 174 to 255 punctuation; the case tables
// map A-Z and a-z only.
struct AsciiTables {
  AsciiTables() { build(sq_ctype, sq_lowertab, sq_uppertab); }
  static void build(unsigned char* ct, unsigned char* lo, unsigned char* up) {
    ct[0] = 0;
    for (int c = 0; c < 256; ++c) {
      unsigned char m = 0;
      if (c >= '0' && c <= '9') m |= SQ_CT_DIGIT;
      if (c >= 'A' && c <= 'Z') m |= SQ_CT_UPPER;
      if (c >= 'a' && c <= 'z') m |= SQ_CT_LOWER;
      if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) m |= SQ_CT_HEXLETTER;
      if (c == ' ') m |= SQ_CT_SPACE | SQ_CT_PRINT;
      else if (c >= '\t' && c <= '\r') m |= SQ_CT_SPACE | SQ_CT_CNTRL;
      else if (c < 32 || c == 127) m |= SQ_CT_CNTRL;
      else if (c < 127 && !(m & (SQ_CT_DIGIT | SQ_CT_UPPER | SQ_CT_LOWER))) m |= SQ_CT_PUNCT;
      else if (c >= 128 && c <= 173) m |= SQ_CT_LOWER;
      else if (c >= 174) m |= SQ_CT_PUNCT;
      ct[c + 1] = m;
      lo[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      up[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
};

// Cut to a category name's 36 characters.
void set_name(int32_t cat, const char* name) {
  std::snprintf(loc_category_names[cat], LOC_CAT_NAME, "%s", name ? name : "");
}

// The code set of a locale name ("en_US.8859-1" gives 8859-1), or null.
std::string codeset_of(const char* name) {
  const char* dot = name ? std::strchr(name, '.') : nullptr;
  if (!dot || !dot[1]) return {};
  std::string cs(dot + 1);
  size_t at = cs.find('@');
  if (at != std::string::npos) cs.resize(at);
  return cs;
}

// The operating system's code set: that of the process's own locale, as
// LC_ALL, LC_CTYPE or LANG name it ("C.UTF-8", "de_DE.ISO-8859-1"). The
// C locale, and a name without a code set, take file names as bytes
// (none). The name is read rather than opened: glibc keeps what it reads
// for a locale opened by name for the life of the process.
std::string os_codeset() {
  const char* name = nullptr;
  for (const char* v : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* x = cexp_getenv(v);
    if (x && *x) {
      name = x;
      break;
    }
  }
  if (!name) return {};
  std::string cs = codeset_of(name);
  if (cs.empty() || nc_cv_same(cs.c_str(), cs.c_str()) < 0) return {};
  if (nc_cv_same(cs.c_str(), "ANSI_X3.4-1968") == 1) return {};
  return cs;
}

void close_cv(loc_cv_t*& cv) {
  nc_cv_close(cv);
  cv = nullptr;
}

// A converter from `from` to `to` into *slot; none when the code sets agree
// or either is unknown. 0 or an error.
int32_t load_cv(loc_cv_t** slot, const std::string& to, const std::string& from) {
  *slot = nullptr;
  if (to.empty() || from.empty() || nc_cv_same(to.c_str(), from.c_str()) != 0) return 0;
  *slot = nc_cv_open(to.c_str(), from.c_str());
  if (*slot) return 0;
  return *_nc_ext_errno() == NC_E_NOMEM ? LOC_E_LIBMEM : LOC_E_CVOPEN;
}

int32_t ext_setvar(const char* text) { return loc_ext_setvar(text); }

// Hands the locale library the runtime's own functions, each the one in
// use now (a host's replacement of a run-time slot reaches the library).
int32_t register_callbacks() {
  const nc_extfunc_t fns[NC_EXTFUNCS] = {
      reinterpret_cast<nc_extfunc_t>(&dlx_getenv),
      reinterpret_cast<nc_extfunc_t>(&cexp_errno),
      cexp_table.slot[CEXP_FCLOSE],
      cexp_table.slot[CEXP_FEOF],
      cexp_table.slot[CEXP_FERROR],
      cexp_table.slot[CEXP_FGETC],
      cexp_table.slot[CEXP_FGETS],
      cexp_table.slot[CEXP_FOPEN],
      cexp_table.slot[CEXP_FREE],
      cexp_table.slot[CEXP_FSEEK],
      cexp_table.slot[CEXP_FTELL],
      cexp_table.slot[CEXP_FWRITE],
      cexp_table.slot[CEXP_GETC],
      cexp_table.slot[CEXP_MALLOC],
      cexp_table.slot[CEXP_UNGETC],
      reinterpret_cast<nc_extfunc_t>(&ext_setvar),
      reinterpret_cast<nc_extfunc_t>(&cl_ext_currdate),
      reinterpret_cast<nc_extfunc_t>(&cl_ext_currtime)};
  for (int32_t i = 0; i < NC_EXTFUNCS; ++i)
    if (nc_setextfunc(i, fns[i]) != 0) return LOC_E_NOLOAD;
  return 0;
}

// The client load: the client locale from CLIENT_LOCALE, else (DBNLS 1 or
// 2) from LC_CTYPE and its siblings, else the default en_US.1252 with
// CLIENT_LOCALE set to "en_US.CP1252" so that whatever the process starts
// or connects to sees the same code set. A machine that has no en_US
// locale gets the C locale's data with the en_US date format. Then the
// database locale (DB_LOCALE, else the client's) and the converters.
int32_t load_client_locale() {
  const int32_t mode = dbnls_mode();
  const char* cl = dlx_getenv("CLIENT_LOCALE");
  const bool have_cl = cl && *cl;
  locale_handle* h = nullptr;
  loc_en_us_standin = nullptr;
  std::string client_name;
  if (have_cl) {
    client_name = cl;
  } else if (mode != 0) {
    static const char* const kVars[LOC_CAT_COUNT] = {"LC_CTYPE", "LC_COLLATE", "LC_NUMERIC",
                                                     "LC_MONETARY", "LC_TIME", nullptr};
    for (int32_t i = 0; i < LOC_CAT_COUNT - 1; ++i) set_name(i, dlx_getenv(kVars[i]));
    set_name(5, loc_category_names[0]);
    if (loc_category_names[0][0] == '0') return LOC_E_CTYPE0;
    client_name = loc_category_names[0];
  } else {
    client_name = "en_US.1252";
  }
  if (client_name.empty() || client_name.size() > 285) return LOC_E_NOLOAD;
  // Under DBNLS each category comes from its own locale (an unset one from
  // the CTYPE locale); else every category from the client locale.
  const char* names[LOC_CAT_COUNT];
  for (int32_t i = 0; i < LOC_CAT_COUNT; ++i)
    names[i] = !have_cl && mode != 0 && loc_category_names[i][0] ? loc_category_names[i] : client_name.c_str();
  h = nc_locale_create();
  if (!h) return LOC_E_LIBMEM;
  if (nc_locale_load(h, names) != 0) {
    // The failed object stays, with its reason, until the next load.
    int32_t e = *_nc_ext_errno();
    nc_locale_close(g_failed);
    g_failed = h;
    h = nullptr;
    *_nc_ext_errno() = e;
  }
  if (!h && !have_cl && mode == 0) {
    h = nc_locale_open("C");
    loc_en_us_standin = h;
  }
  if (!h) return *_nc_ext_errno() == NC_E_NOMEM ? LOC_E_LIBMEM : LOC_E_NOLOAD;
  if (have_cl || mode == 0)
    for (int32_t i = 0; i < LOC_CAT_COUNT; ++i) set_name(i, client_name.c_str());
  for (int32_t i = 0; i < LOC_CAT_COUNT; ++i) loc_category_file[i] = loc_en_us_standin ? 0 : 1;
  // Set only when the en_US locale itself was opened.
  if (!have_cl && mode == 0 && !loc_en_us_standin) {
    if (env_set_pair("CLIENT_LOCALE", "en_US.CP1252") != 0) {
      nc_locale_close(h);
      loc_en_us_standin = nullptr;
      return LOC_E_LIBMEM;
    }
    // Also in the process environment: programs this process starts see it.
    ::setenv("CLIENT_LOCALE", "en_US.CP1252", 1);
  }
  if (have_cl && mode != 0) {
    static const char* const kVars[5] = {"LC_CTYPE", "LC_COLLATE", "LC_NUMERIC", "LC_MONETARY",
                                         "LC_TIME"};
    for (int32_t i = 0; i < 5; ++i) env_set_pair(kVars[i], loc_category_names[i]);
  }
  // The database locale.
  std::string db;
  if (const char* d = dlx_getenv("DB_LOCALE"); d && *d) {
    db = d;
  } else {
    db = loc_category_names[0];
    if (have_cl && mode == 0) env_set_pair("DB_LOCALE", db.c_str());
  }
  // Code sets: the client's from its CTYPE name (the locale's own when the
  // name carries none), the database's from DB_LOCALE.
  std::string client_cs = codeset_of(loc_category_names[0]);
  if (client_cs.empty() || nc_cv_same(client_cs.c_str(), client_cs.c_str()) < 0)
    client_cs = h->codeset;
  std::string db_cs = codeset_of(db.c_str());
  if (db_cs.empty()) db_cs = db == loc_category_names[0] ? client_cs : std::string();
  loc_cv_t *c2db = nullptr, *db2c = nullptr, *c2os = nullptr, *os2c = nullptr;
  int32_t rc = load_cv(&c2db, db_cs, client_cs);
  if (rc == 0) rc = load_cv(&db2c, client_cs, db_cs);
  const std::string os = os_codeset();
  if (rc == 0) rc = load_cv(&c2os, os, client_cs);
  if (rc == 0) rc = load_cv(&os2c, client_cs, os);
  if (rc != 0) {
    for (loc_cv_t* cv : {c2db, db2c, c2os, os2c}) nc_cv_close(cv);
    nc_locale_close(h);
    loc_en_us_standin = nullptr;
    return rc;
  }
  nc_locale_close(g_failed);
  g_failed = nullptr;
  cv_client_to_db = c2db;
  cv_db_to_client = db2c;
  loc_conv_c2os = c2os;
  loc_conv_os2c = os2c;
  g_loaded = h;
  ncx_env = h;
  rldctype();
  getncxfmt();  // a bad DBDATE leaves the state unset; dates then report it
  return 0;
}

int16_t g_kind = 1;        // the load kind: the client
uint32_t g_loaded_mask = 0;
int32_t g_loading = 0;

}  // namespace

extern "C" {

locale_handle* ncx_env = nullptr;
// Its second name.
SQLRT_API extern locale_handle* _ncx_env __attribute__((alias("ncx_env")));
locale_handle* loc_en_us_standin = nullptr;
unsigned char sq_ctype[257];
unsigned char sq_lowertab[256];
unsigned char sq_uppertab[256];
char loc_category_names[LOC_CAT_COUNT][LOC_CAT_NAME];
int32_t loc_category_file[LOC_CAT_COUNT];
int32_t loc_8bitfsys = 0;

}  // extern "C"

namespace {
AsciiTables g_ascii_init;
}  // namespace

extern "C" {

int32_t loc_ensure_init(void) {
  uint32_t gen = g_loc_gen.load(std::memory_order_acquire);
  if (gen != 0 && t_loc_seen == gen) return 0;
  std::lock_guard<std::mutex> lock(g_loc_lock);
  if (!ncx_env) {
    int32_t rc = loc_load(g_kind);
    if (rc != 0) return rc;
    // Settings read before the locale was loaded are stale. They load again
    // here, before any other thread can pass the check above; this thread
    // already counts as ready, so rmoninit's own check does not wait for
    // the lock held here.
    sq_money_reset();
    t_loc_seen = g_loc_gen.fetch_add(1, std::memory_order_acq_rel) + 1;
    return rmoninit();
  }
  t_loc_seen = g_loc_gen.load(std::memory_order_acquire);
  return 0;
}

int32_t dbnls_mode(void) {
  const char* v = dlx_getenv("DBNLS");
  if (v && std::strcmp(v, "1") == 0) return 1;
  if (v && std::strcmp(v, "2") == 0) return 2;
  return 0;
}

int32_t loc_map_status(int32_t st) {
  switch (st) {
    case 3: case -2: return LOC_E_LIBMEM;
    case 8: case 9: case 11: case 21: return LOC_E_NOLOAD;
    case 12: case 58: return LOC_E_LIBBUSY;
    case -8: case -7: case -6: case -5: case -4: case -3: case -1: return LOC_E_LIBARG;
    default: return st;
  }
}

// Called with the locale lock held (loc_ensure_init) or before any thread
// uses the runtime (process initialisation).
int32_t loc_load(int32_t kind) {
  if (register_callbacks() != 0) return gen_set_error(LOC_E_NOLOAD);
  if (kind >= 0 && kind < 32 && (g_loaded_mask & (1u << kind))) return 0;
  g_loading = 1;
  int32_t rc = kind == 1 ? sqlrt::no_throw(LOC_E_NOMEM, load_client_locale) : LOC_E_KIND;
  g_loading = 0;
  if (rc != 0) return gen_set_error(rc);
  g_kind = static_cast<int16_t>(kind);
  if (const char* v = dlx_getenv("NCX8BITFSYS")) {
    if (std::strcmp(v, "1") == 0) loc_8bitfsys = 1;
    else if (std::strcmp(v, "0") == 0) loc_8bitfsys = 0;
  }
  g_loaded_mask |= 1u << kind;
  gen_set_error(0);
  return 0;
}

void loc_unload(void) {
  std::lock_guard<std::mutex> lock(g_loc_lock);
  for (loc_cv_t** cv : {&cv_client_to_db, &cv_db_to_client, &loc_conv_c2os, &loc_conv_os2c})
    close_cv(*cv);
  loc_cv_cache_free();
  loc_datefmt_free();
  if (g_loaded) {
    if (ncx_env == g_loaded) ncx_env = nullptr;
    nc_locale_close(g_loaded);
    g_loaded = nullptr;
  }
  loc_en_us_standin = nullptr;
  ncx_env = nullptr;
  nc_locale_close(g_failed);
  g_failed = nullptr;
  g_prev_valid = false;
  g_loaded_mask = 0;
  g_loc_gen.fetch_add(1, std::memory_order_acq_rel);
}

locale_handle* loc_failed_locale(void) { return g_failed; }

int32_t loc_switch(locale_handle* h) {
  if (!h) return LOC_E_LOAD;
  int32_t rc = loc_ensure_init();
  if (rc != 0) return rc;
  {
    std::lock_guard<std::mutex> lock(g_loc_lock);
    g_prev = ncx_env;
    g_prev_valid = true;
    ncx_env = h;
    rldctype();
    getncxfmt();
    sq_money_reset();
    g_loc_gen.fetch_add(1, std::memory_order_acq_rel);
  }
  return 0;
}

int32_t loc_restore(void) {
  std::lock_guard<std::mutex> lock(g_loc_lock);
  if (g_prev_valid) {
    ncx_env = g_prev;
    g_prev_valid = false;
    rldctype();
    getncxfmt();
  }
  sq_money_reset();
  g_loc_gen.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

int32_t rldctype(void) {
  // Built aside and written only where it changes, so that a reload that
  // changes nothing writes nothing.
  unsigned char ct[257], lo[256], up[256];
  AsciiTables::build(ct, lo, up);
  const char* nls = dlx_getenv("DBNLS");
  locale_handle* h = ncx_env;
  if (nls && (std::strcmp(nls, "1") == 0 || std::strcmp(nls, "2") == 0) && h && h->single_byte &&
      h->ctype) {
    for (int c = 0; c < 256; ++c) {
      unsigned char m = 0;
      uint16_t k = h->ctype[c];
      if (k & NC_DIGIT) m |= SQ_CT_DIGIT;
      if (k & NC_SPACE) m |= SQ_CT_SPACE;
      if (k & NC_UPPER) m |= SQ_CT_UPPER;
      if (k & NC_LOWER) m |= SQ_CT_LOWER;
      if (k & NC_PUNCT) m |= SQ_CT_PUNCT;
      if (k & NC_CNTRL) m |= SQ_CT_CNTRL;
      if ((k & NC_XDIGIT) && !(k & NC_DIGIT)) m |= SQ_CT_HEXLETTER;
      if (k & NC_PRINT) m |= SQ_CT_PRINT;
      ct[c + 1] = m;
      lo[c] = h->lower[c];
      up[c] = h->upper[c];
    }
  }
  for (int c = 0; c < 257; ++c)
    if (sq_ctype[c] != ct[c]) sq_ctype[c] = ct[c];
  for (int c = 0; c < 256; ++c) {
    if (sq_lowertab[c] != lo[c]) sq_lowertab[c] = lo[c];
    if (sq_uppertab[c] != up[c]) sq_uppertab[c] = up[c];
  }
  return 0;
}

}  // extern "C"
