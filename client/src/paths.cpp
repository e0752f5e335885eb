// Installation paths: parent, separator and name, built once per process.
#include "cbx/paths.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <hostbase/catalog.h>
#include <hostbase/dataarea.h>
#include <hostbase/output.h>
#include <hostbase/paths.h>

#include "cbx_internal.h"

namespace {

// The system's own paths use '/'.
constexpr char kSep = '/';

// Returns the text cached in slot, or builds and publishes it. Once slot is set, parent and name
// are ignored. The buffer is never freed after publication, so callers may keep the pointer but
// must not free it.
const char* join(std::atomic<char*>& slot, const char* parent, const char* name) {
  if (char* p = slot.load(std::memory_order_acquire)) return p;
  // The 2 covers the separator and the final NUL: "/a/cbx" and "logs" need 6 + 4 + 2 = 12 bytes.
  size_t n = strlen(parent) + strlen(name) + 2;
  char* buf = static_cast<char*>(xmalloc(n));
  snprintf(buf, n, "%s%c%s", parent, kSep, name);
  char* expected = nullptr;
  // Only one thread can replace the null. A loser finds the winner's pointer in expected, so all
  // callers share one address.
  if (!slot.compare_exchange_strong(expected, buf, std::memory_order_acq_rel)) {
    free(buf);  // another thread built the same text first
    return expected;
  }
  return buf;
}

// Each function gets its own slot, but parent() runs on every call, even when the path is cached.
#define CBX_PATH(fn, parent, name)            \
  CBX_EXPORT const char* fn(void) {           \
    static std::atomic<char*> slot{nullptr};  \
    return join(slot, parent(), name);        \
  }

char origin_buf[HB_PATH_MAX];
// Set with release order only after origin_buf is filled, so a reader that sees true also sees the
// complete text.
std::atomic<bool> origin_known{false};

}  // namespace

extern "C" {

CBX_EXPORT const char* find_cbxdir(void) { return find_appdir("cbx"); }

CBX_PATH(find_cbxapplogsdir, find_cbxdir, "applogs")
CBX_PATH(find_cbxlogsdir, find_cbxdir, "logs")
CBX_PATH(find_cbxlogfile, find_cbxlogsdir, "daemon.log")
CBX_PATH(find_cbxresdir, find_cbxdir, "res")
CBX_PATH(find_cbxresfile, find_cbxresdir, "cbx.res")
CBX_PATH(find_cbxjbresfile, find_cbxresdir, "cbxjb.res")
CBX_PATH(find_cbxlaresfile, find_cbxresdir, "cbxla.res")
CBX_PATH(find_cbxtmpdir, find_cbxdir, "tmp")
CBX_PATH(find_cbxsecuredir, find_cbxtmpdir, "sec")
CBX_PATH(find_cbxdebugdir, find_cbxdir, "debug")
CBX_PATH(find_cbxcoresdir, find_cbxdir, "cores")
CBX_PATH(find_cbxqevdir, find_cbxdir, "qev")
CBX_PATH(find_cbxmmdir, find_cbxdir, "mm")
CBX_PATH(find_cbxmmcmprssdb, find_cbxmmdir, "cmprssd")
CBX_PATH(find_cbxmmvolume, find_cbxmmdir, "mmvolume")
CBX_PATH(find_cbxmmvoltmp, find_cbxmmdir, "volume.tmp")
CBX_PATH(find_cbxmmcvtdb, find_cbxmmdir, "cvt")
CBX_PATH(find_cbximcheck, find_cbxmmdir, "cbxim.prv")
CBX_PATH(find_cbxindexdir, find_cbxdir, "index")
CBX_PATH(find_jbconfigfile, find_cbxdir, "jbconfig")

CBX_EXPORT const char* find_origin(const char* progname) {
  if (origin_known.load(std::memory_order_acquire)) return origin_buf;
  char exe[HB_PATH_MAX];
  // readlink adds no NUL, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  exe[n] = '\0';
  static char full[HB_PATH_MAX];
  if (!fullpath2(exe, full, sizeof full, 0)) return nullptr;
  char* cut = strrchr(full, kSep);
  if (!cut) return nullptr;
  // Cutting after the separator keeps it: "/opt/x/prog" becomes "/opt/x/".
  cut[1] = '\0';
  // Reached only until the origin is cached, so later calls print nothing; a value starting with q
  // or Q ends the process with status 0.
  if (const char* v = getenv("CBX_PRINT_ORIGIN")) {
    hb_dprintf(0, "origin for `%s' is `%s'\n", progname ? progname : "", full);
    if (v[0] == 'q' || v[0] == 'Q') exit(0);
  }
  memcpy(origin_buf, full, sizeof origin_buf);
  origin_known.store(true, std::memory_order_release);
  return origin_buf;
}

}  // extern "C"
