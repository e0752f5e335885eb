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
#include "sqlrt/money.h"

namespace {

std::mutex g_loc_lock;
// Bumped whenever the current client locale changes; a thread whose last
// check saw the current generation needs no lock.
std::atomic<uint32_t> g_loc_gen{0};
// Initial-exec: the check runs on every matched row, and the general TLS
// model costs a call per access in a shared library.
thread_local uint32_t t_loc_seen __attribute__((tls_model("initial-exec"))) = 0;
locale_handle* g_prev = nullptr;
locale_handle* g_loaded = nullptr;  // the handle this glue opened itself
bool g_prev_valid = false;

// ASCII contents of the runtime tables.
struct AsciiTables {
  AsciiTables() { build(sq_ctype, sq_lowertab, sq_uppertab); }
  static void build(unsigned char* ct, unsigned char* lo, unsigned char* up) {
    ct[0] = 0;
    for (int c = 0; c < 256; ++c) {
      unsigned char m = 0;
      if (c >= '0' && c <= '9') m |= SQ_CT_DIGIT;
      if (c == ' ' || (c >= '\t' && c <= '\r')) m |= SQ_CT_SPACE;
      if (c >= 'A' && c <= 'Z') m |= SQ_CT_UPPER;
      if (c >= 'a' && c <= 'z') m |= SQ_CT_LOWER;
      ct[c + 1] = m;
      lo[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      up[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
};

// The client locale: CLIENT_LOCALE when set; otherwise the default locale
// en_US.1252, and CLIENT_LOCALE is set to "en_US.CP1252" so that whatever
// the process starts or connects to sees the same code set. A machine that
// has no en_US locale gets the C locale's data with the en_US date format.
int32_t load_client_locale() {
  const char* name = dlx_getenv("CLIENT_LOCALE");
  locale_handle* h = nullptr;
  loc_en_us_standin = nullptr;
  if (name && *name) {
    h = nc_locale_open(name);
  } else {
    h = nc_locale_open("en_US.1252");
    if (h) {
      ::setenv("CLIENT_LOCALE", "en_US.CP1252", 1);
    } else {
      h = nc_locale_open("C");
      loc_en_us_standin = h;
    }
  }
  if (!h) return LOC_E_LOAD;
  g_loaded = h;
  ncx_env = h;
  rldctype();
  getncxfmt();  // a bad DBDATE leaves the state unset; dates then report it
  return 0;
}

}  // namespace

extern "C" {

locale_handle* ncx_env = nullptr;
locale_handle* loc_en_us_standin = nullptr;
unsigned char sq_ctype[257];
unsigned char sq_lowertab[256];
unsigned char sq_uppertab[256];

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
    int32_t rc = sqlrt::no_throw(LOC_E_NOMEM, load_client_locale);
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

void rldctype(void) {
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
}

}  // extern "C"
