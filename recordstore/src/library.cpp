// Start and end of the library and its tuning limits.
#include <stdlib.h>

#include "internal.h"
#include "scan.h"

namespace kesp {
namespace {
Limits g_limits = {64, 192, 128, 64, 128, 2147475456u};
bool g_limits_read = false;
bool g_ready = false;
}  // namespace

const Limits& limits() { return g_limits; }

void read_limits(int32_t /*nbufs*/) {
  if (g_limits_read) return;
  Limits l;
  l.maxvols = getenv_ulong("CBX_MAXVOLS=64,16:*", 0);
  l.maxfiles = getenv_ulong("CBX_MAXFILES=%300,16:*", l.maxvols);
  l.maxscans = getenv_ulong("CBX_MAXSCANS=%200,16:*", l.maxvols);
  l.maxsessions = getenv_ulong("CBX_MAXSESSIONS=64,64:*", 0);
  l.maxbufs = 0;  // read by the pool with its base
  l.segsize = getenv_ulong("CBX_SEGSIZE=2147475456,8192:*", 0);
  g_limits = l;
  g_limits_read = true;
}

uint32_t segtabsize() {
  static uint32_t v = getenv_ulong("CBX_SEGTABSIZE=32,1:*", 0);
  return v;
}

uint32_t vfdmaxfiles() {
  static uint32_t v = getenv_ulong("CBX_VFDMAXFILES=%50,20:100", 70);
  return v;
}

}  // namespace kesp

using namespace kesp;

extern "C" KESP_EXPORT int32_t kesp_init(int32_t nbufs) {
  read_limits(nbufs);
  vol_table_init();
  // A pool that exists already is kept: rebuilding it would drop dirty
  // pages and pull buffers from under pages that callers hold fixed.
  if (!pool_exists()) {
    if (int32_t rc = pool_start(nbufs)) return rc;
  }
  ofile_table_init();
  scan_table_init();
  trans_table_init();
  g_ready = true;
  return 0;
}

extern "C" KESP_EXPORT void kesp_final(void) {
  // The dirty pages are written while the handles of their files still
  // exist: the page writes need them.
  trans_table_free();
  scan_table_free();
  pool_end();
  vol_hdr_write_stale();  // the entries that name the pages just written
  ofile_table_free();
  vol_table_free();
  g_ready = false;
}
