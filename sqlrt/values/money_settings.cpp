// Process-wide money settings from the client locale and DBMONEY.
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/core.h"
#include "sqlrt/money.h"

extern "C" {
// Builds one shared moneyfmt_t for the process and hands its parts to callers through small
// getters. rmoninit works on a local copy in a fixed order: defaults, then monlocaleconv, then
// parse_dbmoney when DBMONEY is set, then validate. It copies the result into sq_moneyfmt and sets
// g_money_ready, after which later calls return at once. The getters run rmoninit first, and the
// text getters return pointers into the shared struct. sq_money_reset clears the flag so that the
// next call builds the settings again.
moneyfmt_t sq_moneyfmt;
}

namespace {

std::mutex g_money_lock;
std::atomic<bool> g_money_ready{false};

// Length of the character at p (1 for an invalid byte), at most `left`.
int32_t char_len(const char* p, int32_t left, bool* valid) {
  int32_t l = ncx_env ? nc_full_mblen(ncx_env, p, left < 4 ? left : 4) : (*p ? 1 : 0);
  *valid = l > 0;
  // An invalid byte still counts as one, so a loop that steps by the result moves forward.
  return l > 0 ? l : 1;
}

void set_sep(monsep_t* s, const char* text, int32_t len) {
  std::memset(s, 0, sizeof *s);
  if (len < 0) len = 0;
  if (len > 4) len = 4;
  std::memcpy(s->text, text, static_cast<size_t>(len));
  s->len = len;
  s->width = len > 0 ? 1 : 0;
}

// The first character of a locale text as a separator.
void first_char(monsep_t* s, const char* text) {
  if (!text || !*text) {
    set_sep(s, "", 0);
    return;
  }
  bool valid;
  int32_t l = char_len(text, static_cast<int32_t>(std::strlen(text)), &valid);
  // An invalid first character gives an empty separator; validate later turns an empty decimal
  // separator into "." and leaves an empty thousands separator as it is.
  set_sep(s, text, valid ? l : 0);
}

bool is_digit_char(const char* p) {
  if (ncx_env) return _nc_im_ismctype(ncx_env, p, NC_DIGIT) != 0;
  return *p >= '0' && *p <= '9';
}

void validate(moneyfmt_t* m) {
  for (monsep_t* s : {&m->decimal_sep, &m->mon_decimal_sep}) {
    bool valid = s->len > 0;
    if (valid) {
      int32_t l = ncx_env ? nc_full_mblen(ncx_env, s->text, s->len) : 1;
      // The text must be exactly one character: with no locale loaded the length is taken as 1, so
      // a longer separator falls back to ".".
      valid = l >= 1 && l == s->len;
    }
    if (!valid) {
      set_sep(s, ".", 1);
    } else {
      s->width = ncx_env ? nc_mbwidth(ncx_env, s->text) : 1;
    }
  }
  for (monsep_t* s : {&m->thousands_sep, &m->mon_thousands_sep}) {
    if (s->len == 0) continue;
    int32_t l = ncx_env ? nc_full_mblen(ncx_env, s->text, s->len) : 1;
    if (l != s->len) set_sep(s, "", 0);
  }
}

// DBMONEY: front symbol, then '.' or ',' as the decimal separator, then the
// back symbol. Digits become '*' in the front symbol and are skipped in the
// back symbol.
void parse_dbmoney(moneyfmt_t* m, const char* v) {
  // Example: "5,kr" gives the front symbol "*", the decimal separator ",", the back symbol "kr"
  // and the thousands separator ".".
  const char* p = v;
  int32_t left = static_cast<int32_t>(std::strlen(v));
  int32_t used = 0, stored = 0;
  bool have_sep = false;
  while (*p && used < MON_SYMBOL_MAX) {
    if (*p == '.' || *p == ',') {
      set_sep(&m->decimal_sep, p, 1);
      set_sep(&m->mon_decimal_sep, p, 1);
      ++p;
      have_sep = true;
      break;
    }
    bool valid;
    int32_t l = char_len(p, left, &valid);
    if (valid && is_digit_char(p)) {
      m->front_symbol[stored++] = '*';
    } else if (valid && used + l <= MON_SYMBOL_MAX) {
      std::memcpy(m->front_symbol + stored, p, static_cast<size_t>(l));
      stored += l;
    }
    // used counts bytes read and stored counts bytes written; they part when a multi-byte digit
    // becomes one '*' or an invalid byte is dropped.
    used += l;
    p += l;
    left -= l;
  }
  m->front_symbol[stored] = '\0';
  if (!have_sep && used == MON_SYMBOL_MAX && *p) {
    // A front part of exactly 28 bytes: the next character separates.
    bool valid;
    int32_t l = char_len(p, static_cast<int32_t>(std::strlen(p)), &valid);
    set_sep(&m->decimal_sep, p, valid ? l : 0);
    set_sep(&m->mon_decimal_sep, p, valid ? l : 0);
    p += l;
    have_sep = true;
  }
  stored = 0;
  used = 0;
  if (have_sep) {
    left = static_cast<int32_t>(std::strlen(p));
    while (*p && used < MON_SYMBOL_MAX) {
      bool valid;
      int32_t l = char_len(p, left, &valid);
      // The back symbol ends at the first invalid byte, while the front symbol skips such bytes
      // and goes on.
      if (!valid) break;
      if (!is_digit_char(p) && used + l <= MON_SYMBOL_MAX) {
        std::memcpy(m->back_symbol + stored, p, static_cast<size_t>(l));
        stored += l;
      }
      used += l;
      p += l;
      left -= l;
    }
  }
  m->back_symbol[stored] = '\0';
  // The thousands separator is the opposite of the decimal one, even when DBMONEY names no
  // separator and the locale's decimal separator stays.
  const char* ts = (m->mon_decimal_sep.len == 1 && m->mon_decimal_sep.text[0] == ',') ? "." : ",";
  set_sep(&m->thousands_sep, ts, 1);
  set_sep(&m->mon_thousands_sep, ts, 1);
}

}  // namespace

extern "C" {

void monlocaleconv(moneyfmt_t* m) {
  const nc_lconv* c = ncx_env ? nc_localeconv(ncx_env) : nullptr;
  // Without a locale the caller's defaults stay as they are.
  if (!c) return;
  first_char(&m->decimal_sep, c->decimal_point);
  first_char(&m->thousands_sep, c->thousands_sep);
  first_char(&m->mon_decimal_sep,
             c->mon_decimal_point && *c->mon_decimal_point ? c->mon_decimal_point
                                                           : c->decimal_point);
  first_char(&m->mon_thousands_sep,
             c->mon_thousands_sep && *c->mon_thousands_sep ? c->mon_thousands_sep
                                                           : c->thousands_sep);
  // CHAR_MAX means the locale leaves the fraction digits unspecified.
  m->mon_places = static_cast<uint8_t>(c->frac_digits == CHAR_MAX || c->frac_digits < 0
                                           ? 2 : c->frac_digits);
}

int32_t rmoninit(void) {
  if (!sq_proc_initialised()) {
    int32_t rc = sq_proc_init();
    if (rc != 0) return rc;
  }
  if (g_money_ready.load(std::memory_order_acquire)) return 0;
  // The settings come from the client locale: load it first (its own first
  // load runs this function again, which then finds the locale ready).
  (void)loc_ensure_init();
  // The nested run may have built the settings already. Loading the locale has to come before
  // taking the lock, because that run takes the same non-recursive mutex.
  if (g_money_ready.load(std::memory_order_acquire)) return 0;
  std::lock_guard<std::mutex> lock(g_money_lock);
  if (g_money_ready.load(std::memory_order_relaxed)) return 0;
  moneyfmt_t m;
  std::memset(&m, 0, sizeof m);
  set_sep(&m.decimal_sep, ".", 1);
  set_sep(&m.mon_decimal_sep, ".", 1);
  monlocaleconv(&m);
  const char* v = dlx_getenv("DBMONEY");
  if (!v || !*v) {
    // 2 marks settings from the locale alone, 1 settings changed by DBMONEY, and 0 a reset.
    m.init_state = 2;
  } else {
    parse_dbmoney(&m, v);
    m.init_state = 1;
  }
  validate(&m);
  sq_moneyfmt = m;
  // Set after the copy: a thread that sees true through the acquire load also sees the whole
  // struct.
  g_money_ready.store(true, std::memory_order_release);
  return 0;
}

void sq_money_reset(void) {
  std::lock_guard<std::mutex> lock(g_money_lock);
  g_money_ready.store(false, std::memory_order_release);
  // The other fields keep their old values until the next rmoninit replaces them.
  sq_moneyfmt.init_state = 0;
}

int32_t monplaces(void) {
  rmoninit();
  // mon_places is a byte and could hold up to 255, so callers get at most 32.
  return sq_moneyfmt.mon_places > 32 ? 32 : sq_moneyfmt.mon_places;
}
int32_t monfrontlen(void) {
  rmoninit();
  return static_cast<int32_t>(std::strlen(sq_moneyfmt.front_symbol));
}
int32_t monbacklen(void) {
  rmoninit();
  return static_cast<int32_t>(std::strlen(sq_moneyfmt.back_symbol));
}

char* fnmonback(void) {
  rmoninit();
  // Points into sq_moneyfmt, so the caller must not free it, and a later rebuild changes the text
  // behind it.
  return sq_moneyfmt.back_symbol;
}
char* fnmonfront(void) {
  rmoninit();
  return sq_moneyfmt.front_symbol;
}
char* Mondecm(void) {
  rmoninit();
  return sq_moneyfmt.decimal_sep.text;
}
char* Monsep(void) {
  rmoninit();
  return sq_moneyfmt.thousands_sep.text;
}

}  // extern "C"
