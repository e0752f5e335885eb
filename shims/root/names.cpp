/*
 * Tells whether a host name means this machine: ".", "localhost", the gethostname() name, or that
 * name up to its first dot.
 */
#include "ntshim/names.h"

#include <unistd.h>

namespace ntshim {

bool is_local_host(std::string_view host) {
  if (host == "." || iequal(host, "localhost")) return true;
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return false;
  std::string_view me(buf);
  if (iequal(host, me)) return true;
  size_t dot = me.find('.');
  return dot != std::string_view::npos && iequal(host, me.substr(0, dot));
}

}  // namespace ntshim
