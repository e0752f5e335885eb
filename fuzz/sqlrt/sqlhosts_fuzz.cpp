// Options texts of server-connection entries and database specifications:
// the input is parsed as an entry's options (over a TCP and a pipe
// network type), cut into items, and split as a specification.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sqlrt/srvlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, std::strlen(text.c_str()));
  for (const char* nettype : {"vnsoctcp", "kbipcnmp", "abcdefghijklmnop"}) {
    sqlhosts_t e{};
    std::snprintf(e.server, sizeof e.server, "s");
    std::snprintf(e.nettype, sizeof e.nettype, "%s", nettype);
    std::snprintf(e.options, sizeof e.options, "%s", text.c_str());
    sqlhosts_split_nettype(&e);
    (void)sqlhosts_check(&e);
    sqlhosts_opts_t o;
    if (sqlhosts_parse_options(&e, &o) == 0) {
      if (o.bufsize != 0 && (o.bufsize < 140 || o.bufsize > 32768)) __builtin_trap();
      if (o.security > 3 || o.mux > 1 || !std::memchr(o.group, 0, sizeof o.group)) __builtin_trap();
      sqlhosts_free_options(&o);
    }
  }
  std::string copy = text;
  char* names[32];
  char* values[32];
  int32_t n = opt_split(32, names, values, copy.data());
  for (int32_t i = 0; i < n; ++i) {
    if (!*values[i]) __builtin_trap();
    (void)opt_number(values[i]);
  }
  char server[19], db[129];
  if (srv_split_spec(text.c_str(), server, sizeof server, db, sizeof db) == 0) {
    if (std::strlen(server) > 18 || std::strlen(db) > 128) __builtin_trap();
  }
  return 0;
}
