// The client locale of the runtime: loaded once per process from
// CLIENT_LOCALE, switched and restored on request, and the runtime's own
// character tables.
#include <atomic>
#include <cstring>
#include <mutex>

#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/money.h"

namespace {

std::mutex g_loc_lock;
// Bumped whenever the current client locale changes; a thread whose last
// check saw the current generation needs no lock.
std::atomic<uint32_t> g_loc_gen{0};
thread_local uint32_t t_loc_seen = 0;
locale_handle* g_prev = nullptr;
locale_handle* g_loaded = nullptr;  // the handle this glue opened itself
bool g_prev_valid = false;

// ASCII contents of the runtime tables.
struct AsciiTables {
  AsciiTables() { reset(); }
  static void reset() {
    sq_ctype[0] = 0;
    for (int c = 0; c < 256; ++c) {
      unsigned char m = 0;
      if (c >= '0' && c <= '9') m |= SQ_CT_DIGIT;
      if (c == ' ' || (c >= '\t' && c <= '\r')) m |= SQ_CT_SPACE;
      if (c >= 'A' && c <= 'Z') m |= SQ_CT_UPPER;
      if (c >= 'a' && c <= 'z') m |= SQ_CT_LOWER;
      sq_ctype[c + 1] = m;
      sq_lowertab[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      sq_uppertab[c] = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
  }
};

int32_t load_client_locale() {
  const char* name = dlx_getenv("CLIENT_LOCALE");
  locale_handle* h = nc_locale_open(name && *name ? name : "C");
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
unsigned char sq_ctype[257];
unsigned char sq_lowertab[256];
unsigned char sq_uppertab[256];

}  // extern "C"

namespace {
AsciiTables g_ascii_init;
int32_t g_load_result = 0;
}  // namespace

extern "C" {

int32_t loc_ensure_init(void) {
  uint32_t gen = g_loc_gen.load(std::memory_order_acquire);
  if (gen != 0 && t_loc_seen == gen) return 0;
  int32_t rc;
  bool loaded_now = false;
  {
    std::lock_guard<std::mutex> lock(g_loc_lock);
    if (!ncx_env) {
      rc = load_client_locale();
      g_load_result = rc;
      if (rc != 0) return rc;
      g_loc_gen.fetch_add(1, std::memory_order_acq_rel);
      loaded_now = true;
    }
    gen = g_loc_gen.load(std::memory_order_acquire);
  }
  if (loaded_now) {
    sq_money_reset();  // settings read before the locale was loaded are stale
    rc = rmoninit();
    if (rc != 0) return rc;
  }
  t_loc_seen = gen;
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
  AsciiTables::reset();
  const char* nls = dlx_getenv("DBNLS");
  if (!nls || (std::strcmp(nls, "1") != 0 && std::strcmp(nls, "2") != 0)) return;
  locale_handle* h = ncx_env;
  if (!h || !h->single_byte || !h->ctype) return;
  for (int c = 0; c < 256; ++c) {
    unsigned char m = 0;
    uint16_t k = h->ctype[c];
    if (k & NC_DIGIT) m |= SQ_CT_DIGIT;
    if (k & NC_SPACE) m |= SQ_CT_SPACE;
    if (k & NC_UPPER) m |= SQ_CT_UPPER;
    if (k & NC_LOWER) m |= SQ_CT_LOWER;
    sq_ctype[c + 1] = m;
    sq_lowertab[c] = h->lower[c];
    sq_uppertab[c] = h->upper[c];
  }
}

}  // extern "C"
