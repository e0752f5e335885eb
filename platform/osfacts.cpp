// Kind of system, privileges, administrators, the quit flag, and rename,
// nice, pipe and uname in the forms the storage-manager code expects.
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hb_internal.h"
#include "hostbase/osfacts.h"
#include "hostbase/sockets.h"
#include "hostbase/sysdesc.h"
#include "ntshim/identity.h"
#include "ntshim/registry.h"

namespace {

// Zero means not yet determined. Win32OSMajorVersionNumber stores a value only after a successful
// lookup, so after a failure the next call asks again.
std::atomic<int32_t> os_kind{0};
std::atomic<int32_t> os_major{0};

bool kernel_version(int* major, int* minor) {
  utsname u{};
  if (uname(&u) != 0) return false;
  // Both numbers must be present: "5.15.0-91" yields 5 and 15, while a release without a dot is
  // rejected.
  return std::sscanf(u.release, "%d.%d", major, minor) == 2;
}

// Nice values of the five thread priorities 2 (highest) .. -2 (lowest).
int priority_of_nice(int n) {
  // The lower bounds are exclusive: nice 9 still counts as priority 0, nice 10 as -1 and nice 19
  // as -2.
  if (n <= -20) return 2;
  if (n <= -10) return 1;
  if (n <= 9) return 0;
  if (n <= 18) return -1;
  return -2;
}

// Gives one nice value per priority, chosen so that priority_of_nice maps it back to the same
// priority: -1 becomes 10, and 10 becomes -1.
int nice_of_priority(int p) {
  switch (p) {
    case 2: return -20;
    case 1: return -10;
    case 0: return 0;
    case -1: return 10;
    default: return 19;
  }
}

}  // namespace

extern "C" {

HB_EXPORT int32_t Win32OSVersion(void) {
  int32_t k = os_kind.load();
  if (k) return k;
  namespace reg = ntshim::reg;
  k = HB_OS_OTHER;
  reg::Key key;
  std::string type;
  if (reg::open_key(reg::local_root(reg::Root::LocalMachine), "SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                    reg::kRead, key) == reg::kOk &&
      reg::get_string(key, "ProductType", type) == reg::kOk) {
    // Nine characters are one more than the longest name compared, so cutting cannot turn a longer
    // value into a match.
    if (type.size() > 9) type.resize(9);
    if (strcasecmp(type.c_str(), "SERVERNT") == 0 || strcasecmp(type.c_str(), "LANMANNT") == 0) k = HB_OS_NT_SERVER;
    else if (strcasecmp(type.c_str(), "WINNT") == 0) k = HB_OS_NT_WORKSTATION;
  }
  os_kind = k;
  return k;
}

HB_EXPORT int32_t Win32OSMajorVersionNumber(void) {
  int32_t v = os_major.load();
  if (v) return v;
  int major = 0, minor = 0;
  if (!kernel_version(&major, &minor)) return 0;
  os_major = major;
  return major;
}

HB_EXPORT int32_t SetPrivileges(void) {
  namespace sec = ntshim::security;
  // Backup and restore are both required. The next two privileges are only attempted, and their
  // failure does not change the result.
  if (!sec::enable_privilege("SeBackupPrivilege") || !sec::enable_privilege("SeRestorePrivilege")) return 0;
  sec::enable_privilege("SeSecurityPrivilege");
  sec::enable_privilege("SeTakeOwnershipPrivilege");
  return 1;
}

// The question is answered by enabling the privileges, so asking it changes the state of the
// process.
HB_EXPORT int32_t RunningAsAdministrator(void) { return SetPrivileges(); }

HB_EXPORT int32_t IsAdmin(void) {
  if (geteuid() == 0) return 1;
  const char* admin = getadminname();
  for (gid_t g : ntshim::security::process_groups())
    if (ntshim::security::group_name(g) == admin) return 1;
  return 0;
}

HB_EXPORT int32_t quit_now(void) {
  delay(0);
  int32_t q = Quit;
  if (q == 0) return 0;
  // Other nonzero values are folded to 1, so later readers of Quit see just that.
  if (q != 1) Quit = 1;
  return 1;
}

HB_EXPORT int32_t vrdn_rename(const char* from, const char* to) {
  if (from && to) {
    for (int i = 0; i < 21; ++i) {
      // Up to 21 attempts are made, with a pause before each one but the first.
      if (i) delay(50);
      if (utf8_movefileex(from, to, HB_MOVEFILE_REPLACE_EXISTING)) return 0;
    }
  }
  // Null names and used-up retries end alike, whatever error the last attempt left in errno.
  errno = 13;
  return -1;
}

HB_EXPORT int32_t hb_nice(int32_t increment) {
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  // getpriority may return -1 as a real nice value, so only a changed errno tells failure apart.
  errno = 0;
  int cur = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (cur == -1 && errno != 0) return -1;
  // The current value is first snapped to its band: nice 5 with increment 5 gives 0 + 5, which is
  // band 0 again, so nice becomes 0.
  int n = nice_of_priority(priority_of_nice(cur)) + increment;
  int want = nice_of_priority(priority_of_nice(n));
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), want) == 0 ? 0 : -1;
}

HB_EXPORT int32_t hb_pipe(int fds[2]) {
  if (!fds || pipe2(fds, O_CLOEXEC) != 0) {
    errno = 24;
    return -1;
  }
  // The result is ignored because the pipe works at its default size too.
  fcntl(fds[0], F_SETPIPE_SZ, 16384);
  return 0;
}

HB_EXPORT int32_t hb_uname(hb_utsname* u) {
  if (!u) return 0;
  std::memset(u, 0, sizeof *u);
  std::snprintf(u->sysname, sizeof u->sysname, "Windows NT");
  // The extra zeroed byte keeps the name terminated even if all 64 bytes are filled.
  char host[65] = {};
  if (vdgethostname(host, 64) == 0) std::snprintf(u->nodename, sizeof u->nodename, "%s", host);
  int major = 0, minor = 0;
  if (kernel_version(&major, &minor)) {
    std::snprintf(u->release, sizeof u->release, "%d", major);
    std::snprintf(u->version, sizeof u->version, "%d", minor);
  }
  utsname s{};
  // If this fails, the zeroed structure leaves an empty machine name, which ends as "UNKNOWN".
  uname(&s);
  std::string m = s.machine;
  const char* text = "UNKNOWN";
  if (m == "x86_64" || m == "i686" || m == "i586") text = "INTEL_PENTIUM";
  else if (m == "i486") text = "INTEL_486";
  else if (m == "i386") text = "INTEL_386";
  std::snprintf(u->machine, sizeof u->machine, "%s", text);
  return 0;
}

}  // extern "C"
