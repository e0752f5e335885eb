// System description, the local host's name, the administrators group,
// user names, the Unix-style ids and the overflow-safe percentage.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "hb_internal.h"
#include "hostbase/files.h"
#include "hostbase/osfacts.h"
#include "hostbase/sockets.h"
#include "hostbase/sysdesc.h"
#include "ntshim/identity.h"
#include "ntshim/security.h"

namespace {

sysdesc_t desc{};
bool desc_ready = false;
// These own the text that desc points to. They are assigned once, under desc_ready, so the
// pointers handed out stay valid.
std::string d_arch, d_cpu, d_machtype, d_os;

char localhost_name[64];
bool localhost_ready = false;
char admin_name[65];
bool admin_ready = false;

const char* const server_oses[] = {
    "Windows NT Server on Intel", "Windows NT Server on Alpha", "AixOS", "AviionOS", "DecAxpOS", "HpOS",
    "LinuxOS", "Sco", "Sco v4", "SequentOS", "SgiOS", "SinixOS", "Solaris on Intel", "Solaris", "Solaris PPC",
    "SunOS", "UnixWare",
};

// The list ends with a pointer whose bits are all ones, not with null; a reader must compare
// against it before dereferencing an entry.
const char* const oem_strings[] = {
    "Corbelin",          "Corbelin Administration", "Corbelin Backup", "Corbelin Recover",
    "Corbelin Reports",  "Corbelin Tools",          "Corbelin Help",   "Corbelin Documentation",
    reinterpret_cast<const char*>(~static_cast<uintptr_t>(0)),
};

// Space used on the file systems saved by default, in units of 1,024,000
// bytes rounded to nearest.
uint32_t megabytes_used() {
  uint32_t total = 0;
  for (hb_fstab* n = getfstab(nullptr); n; n = n->next) {
    if (!is_local_saveset(n)) continue;
    hb_statfs_rec st{};
    // The block size is a divisor below, so a file system that reports none is skipped, like one
    // that cannot be queried.
    if (hb_statfs(n->ent->fs_file, &st) != 0 || st.f_bsize <= 0) continue;
    int64_t used = static_cast<int64_t>(st.f_blocks) - st.f_bfree;
    if (used <= 0) continue;
    // Blocks per unit. With 4096-byte blocks b is 250, so 374 used blocks count as 1 and 375 as 2.
    // Blocks larger than a unit count as one unit each.
    int64_t b = 1024000 / st.f_bsize;
    if (b <= 0) b = 1;
    total += static_cast<uint32_t>((used + b / 2) / b);
  }
  // Called only after the walk, which reads the list through n.
  donefstab();
  return total;
}

}  // namespace

extern "C" {

// Returns one shared record. The names are filled in on the first call, while mbused, nprocs and
// osdesc are refreshed on every call, so values seen through an earlier pointer can change.
HB_EXPORT sysdesc_t* sysdesc(void) {
  hb::ProcLock l;
  if (!desc_ready) {
    hb_utsname u{};
    hb_uname(&u);
    d_arch = u.sysname;
    d_cpu = u.machine;
    d_machtype = Win32OSVersion() == HB_OS_NT_SERVER ? "server" : "desktop";
    d_os = u.sysname;
    // Release "5" and version "1" append " 5.1" to the system name.
    if (u.release[0]) d_os += std::string(" ") + u.release + "." + u.version;
    desc.arch = d_arch.data();
    desc.karch = nullptr;
    desc.cputype = d_cpu.data();
    desc.machtype = d_machtype.data();
    desc.os = d_os.data();
    desc.ndisks = -1;
    desc_ready = true;
  }
  desc.mbused = megabytes_used();
  desc.nprocs = get_num_processors();
  int32_t k = Win32OSVersion();
  desc.osdesc = const_cast<char*>(k == HB_OS_WIN95          ? "Windows 95"
                                  : k == HB_OS_NT_SERVER    ? "Windows NT Server on Intel"
                                                            : "Windows NT Workstation on Intel");
  return &desc;
}

HB_EXPORT int32_t is_server_OS(const char* os) {
  if (!os) return 0;
  for (const char* s : server_oses)
    if (vdstrcmp(os, s) == 0) return 1;
  return 0;
}

HB_EXPORT int32_t get_num_processors(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // Cleared on success as well, so callers lose any earlier errno. If the count is unavailable, 1
  // is returned.
  errno = 0;
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

// The first answer is kept for the life of the process, even the "localhost" fallback, so a later
// change of name is not seen.
HB_EXPORT char* getlocalhost(void) {
  hb::ProcLock l;
  if (!localhost_ready) {
    // One byte more than the size passed on, and zeroed, so the name ends in a null byte even if
    // all 64 are filled.
    char name[65] = {};
    if (vdgethostname(name, 64) != 0) {
      std::strcpy(localhost_name, "localhost");
    } else {
      std::snprintf(localhost_name, sizeof localhost_name, "%s", name);
      if (hostent* h = vdgethostbyname(name)) {
        // The resolver's name is preferred and put in lower case; without one the host's own name
        // keeps its case.
        std::snprintf(localhost_name, sizeof localhost_name, "%s", h->h_name);
        lcase(localhost_name);
      }
    }
    localhost_ready = true;
  }
  return localhost_name;
}

HB_EXPORT char* getadminname(void) {
  hb::ProcLock l;
  if (!admin_ready) {
    std::string n = ntshim::security::administrators_group_name();
    if (n.empty()) n = "Administrators";
    std::snprintf(admin_name, sizeof admin_name, "%s", n.c_str());
    admin_ready = true;
  }
  return admin_name;
}

// Looked up on each call, without caching. The name is cut to size - 1 characters, and a null
// buffer or a size below 1 writes nothing.
HB_EXPORT char* getusername(char* buf, int32_t size) {
  if (!buf || size <= 0) return buf;
  std::string n = ntshim::security::current_user_name();
  if (n.empty()) n = "Guest";
  std::snprintf(buf, static_cast<size_t>(size), "%s", n.c_str());
  return buf;
}

// The condition covers both tests: Windows 95 or an administrator gives 0, anyone else 1.
HB_EXPORT int32_t hb_getuid(void) { return Win32OSVersion() == HB_OS_WIN95 || IsAdmin() ? 0 : 1; }
HB_EXPORT int32_t hb_geteuid(void) { return hb_getuid(); }
HB_EXPORT int32_t hb_getgid(void) { return -2; }
HB_EXPORT int32_t hb_getegid(void) { return -2; }
HB_EXPORT int32_t hb_getgroups(int32_t, void*) { return -1; }

HB_EXPORT uint32_t safe_percent(uint32_t part, uint32_t whole) {
  if (whole == 0) return 4294967295u;
  // The largest part whose hundredfold stays below 2^31: 21474836 * 100 = 2147483600.
  if (part <= 21474836u) return part * 100u / whole;
  if (whole < 32768u) return (part / whole) * 100u;
  // Scaling both by 128 keeps the product within 32 bits, and whole / 128 is at least 256 here.
  // For 3000000000 of 4000000000 this is 2343750000 / 31250000 = 75.
  return ((part / 128u) * 100u) / (whole / 128u);
}

HB_EXPORT const char* const* GetOemStringArray(void) { return oem_strings; }

}  // extern "C"
