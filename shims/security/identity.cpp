// Groups, administrators and privileges of the running process.
#include "ntshim/identity.h"

#include <grp.h>
#include <strings.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lookup.h"
#include "ntshim/security.h"

namespace ntshim::security {
namespace {

// Version 3 of the capability interface splits each 64-bit set into two 32-bit halves, so the
// kernel reads and writes two elements: d[0] holds capabilities 0 to 31, d[1] those from 32 up. A
// single element would be overrun.
struct Caps {
  __user_cap_data_struct d[2] = {};
};

bool read_caps(Caps& c) {
  // Pid 0 in the header means the calling thread.
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &h, c.d) == 0;
}

bool write_caps(Caps& c) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &h, c.d) == 0;
}

// Word cap / 32, bit cap % 32: CAP_FOWNER is 3, so it is tested as bit 3 of set[0].
bool has_cap(const __u32 (&set)[2], int cap) { return (set[cap / 32] >> (cap % 32)) & 1u; }

// Capabilities standing for a privilege; empty for an unknown name.
std::vector<int> caps_of(std::string_view name) {
  // The view need not end in a null byte, so the lengths are compared first and strncasecmp stays
  // within them. Case is ignored.
  auto eq = [&](const char* n) { return name.size() == std::strlen(n) && strncasecmp(name.data(), n, name.size()) == 0; };
  if (eq("SeBackupPrivilege")) return {CAP_DAC_READ_SEARCH};
  if (eq("SeRestorePrivilege")) return {CAP_DAC_OVERRIDE, CAP_CHOWN, CAP_FOWNER};
  if (eq("SeSecurityPrivilege") || eq("SeTakeOwnershipPrivilege")) return {CAP_FOWNER};
  return {};
}

}  // namespace

std::string group_name(gid_t gid) {
  group gr;
  std::vector<char> buf;
  bool found = lookup_entry(gr, buf, [gid](group* g, char* b, size_t n, group** r) { return getgrgid_r(gid, g, b, n, r); });
  return found ? std::string(gr.gr_name) : std::string();
}

std::vector<gid_t> process_groups() {
  std::vector<gid_t> out{getegid()};
  int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> g(static_cast<size_t>(n));
    // A failed second call gives -1, the loop does not run, and the effective group alone is
    // returned.
    n = getgroups(n, g.data());
    for (int i = 0; i < n; ++i)
      if (std::find(out.begin(), out.end(), g[static_cast<size_t>(i)]) == out.end()) out.push_back(g[static_cast<size_t>(i)]);
  }
  return out;
}

std::string administrators_group_name() {
  const char* s = std::getenv("NTSHIM_ADMIN_GROUP");
  if (s && *s) {
    // A number names the group of that id.
    if (std::strspn(s, "0123456789") == std::strlen(s)) {
      std::string n = group_name(static_cast<gid_t>(std::strtoul(s, nullptr, 10)));
      if (!n.empty()) return n;
    }
    // Reached by a name, or by a number whose group has no name; group_id() can still turn those
    // digits into an id.
    return s;
  }
  std::string n = group_name(0);
  return n.empty() ? std::string("root") : n;
}

std::optional<gid_t> administrators_group_id() { return group_id(administrators_group_name()); }

bool is_administrator() {
  if (geteuid() == 0) return true;
  auto admin = administrators_group_id();
  if (!admin) return false;
  auto g = process_groups();
  return std::find(g.begin(), g.end(), *admin) != g.end();
}

bool has_privilege(std::string_view name) {
  auto caps = caps_of(name);
  // Tested ahead of the euid, so an unknown name is refused for root too.
  if (caps.empty()) return false;
  if (geteuid() == 0) return true;
  Caps c;
  if (!read_caps(c)) return false;
  // The kernel's struct keeps effective, permitted and inheritable side by side in each half,
  // while has_cap() wants both halves of one set.
  __u32 permitted[2] = {c.d[0].permitted, c.d[1].permitted};
  for (int cap : caps)
    if (!has_cap(permitted, cap)) return false;
  return true;
}

bool enable_privilege(std::string_view name) {
  if (!has_privilege(name)) return false;
  Caps c;
  if (!read_caps(c)) return geteuid() == 0;
  bool change = false;
  for (int cap : caps_of(name)) {
    __u32 eff[2] = {c.d[0].effective, c.d[1].effective};
    __u32 perm[2] = {c.d[0].permitted, c.d[1].permitted};
    if (has_cap(eff, cap)) continue;
    if (!has_cap(perm, cap)) return geteuid() == 0;
    c.d[cap / 32].effective |= 1u << (cap % 32);
    change = true;
  }
  // All missing bits go to the kernel in one call, and none is made when every capability was
  // already effective.
  return !change || write_caps(c);
}

}  // namespace ntshim::security
