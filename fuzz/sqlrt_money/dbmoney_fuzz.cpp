// DBMONEY is outside text: any value gives sound money settings (symbols of
// at most 28 bytes, separators of 1 to 4 bytes that are whole characters of
// the code set), and numbers format and read back under them within their
// buffers. The first byte picks the client locale: C or C.UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ntshim/lexicore.h"
#include "sqlrt/connect.h"
#include "sqlrt/decimal.h"
#include "sqlrt/fmt.h"
#include "sqlrt/money.h"

namespace {

locale_handle* g_loc[2];

void check_sep(const monsep_t& s, bool may_be_empty) {
  if (s.len < (may_be_empty ? 0 : 1) || s.len > 4) std::abort();
  if (s.text[s.len] != '\0' || std::strlen(s.text) != static_cast<size_t>(s.len)) std::abort();
  if (s.len > 0 && ncx_env && nc_full_mblen(ncx_env, s.text, s.len) != s.len) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("CLIENT_LOCALE", "C", 1);
  g_loc[0] = nc_locale_open("C");
  g_loc[1] = nc_locale_open("C.UTF-8");
  if (!g_loc[0] || !g_loc[1] || loc_ensure_init() != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200) return 0;
  const std::string v(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (v.find('\0') != std::string::npos) return 0;
  setenv("DBMONEY", v.c_str(), 1);
  if (loc_switch(g_loc[data[0] & 1]) != 0) std::abort();  // reloads the settings
  if (rmoninit() != 0) std::abort();
  const moneyfmt_t& m = sq_moneyfmt;
  if (m.init_state != (v.empty() ? 2 : 1)) std::abort();
  if (std::strlen(m.front_symbol) > MON_SYMBOL_MAX || std::strlen(m.back_symbol) > MON_SYMBOL_MAX)
    std::abort();
  check_sep(m.decimal_sep, false);
  check_sep(m.mon_decimal_sep, false);
  check_sep(m.thousands_sep, true);
  check_sep(m.mon_thousands_sep, true);

  dec_t d, back;
  deccvasc("-1234567.89", 11, &d);
  char out[1024];
  std::memset(out, 0x55, sizeof out);
  if (rfmtdec(&d, "$$$,$$$,$$&.&&@", out) == 0 && std::strlen(out) > 2 * 28 + 15 * 4) std::abort();
  char buf[128];
  std::memset(buf, 0x55, sizeof buf);
  if (dlx_nc_format_money(buf, sizeof buf, &d, nullptr) == 0) {
    if (!std::memchr(buf, 0, sizeof buf)) std::abort();
    (void)dlx_nc_convert_money(&back, buf, nullptr);
  }
  char small[12];
  std::memset(small, 0x55, sizeof small);
  if (dlx_nc_format_money(small, sizeof small, &d, nullptr) == 0 && !std::memchr(small, 0, sizeof small))
    std::abort();
  (void)dlx_nc_convert_money(&back, v.c_str(), nullptr);
  loc_restore();
  return 0;
}
