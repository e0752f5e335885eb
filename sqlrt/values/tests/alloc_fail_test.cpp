// Formatting and text conversions allocate through the run-time table's
// allocator, and a failed allocation (ours, or the locale library's) comes
// back as the entry's memory error instead of ending the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "child_process.h"
#include "ntshim/lexicore.h"
#include "sqlrt/core.h"
#include "sqlrt/date.h"
#include "sqlrt/decimal.h"
#include "sqlrt/fmt.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Global operator new of this process (also seen by the libraries), made to
// fail on demand.
namespace {
thread_local bool t_fail_new = false;
}  // namespace

void* operator new(size_t n) {
  if (t_fail_new) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

void* failing_malloc(size_t) { return nullptr; }

struct Calls {
  int fmtdec, fmtdate, money, money_errno;
};

Calls run_calls() {
  Calls c{};
  dec_t d;
  deccvasc("1234.567", 8, &d);
  char out[1024];
  c.fmtdec = rfmtdec(&d, "$$$,$$$.&&", out);
  int16_t mdy[3] = {12, 25, 1998};
  int32_t day = 0;
  rmdyjul(mdy, &day);
  c.fmtdate = rfmtdate(day, "dddd dddd, mmmm dd yyyy", out);
  dec_t r;
  *_nc_ext_errno() = 0;
  c.money = dlx_nc_convert_money(&r, "$1,234,567.89", nullptr);
  c.money_errno = *_nc_ext_errno();
  return c;
}

TEST(AllocFailure, ReplacedAllocatorFailsAndEntriesReportMemoryErrors) {
  childtest::run({{"DBMONEY", "$."}, {"DBDATE", "MDY4/"}}, [](childtest::Checker& k) {
    const Calls warm = run_calls();  // loads the locale and the settings
    k.eq(warm.fmtdec, 0, "rfmtdec with the allocator");
    k.eq(warm.fmtdate, 0, "rfmtdate with the allocator");
    k.eq(warm.money, 0, "dlx_nc_convert_money with the allocator");

    const cexp_fn saved = cexp_table.slot[CEXP_MALLOC];
    k.eq(_dltxcexp(CEXP_MALLOC, reinterpret_cast<cexp_fn>(failing_malloc), 0), 0, "replace");
    const Calls failed = run_calls();
    _dltxcexp(CEXP_MALLOC, saved, 0);
    k.eq(failed.fmtdec, DEC_E_NOMEM, "rfmtdec without memory");
    k.eq(failed.fmtdate, -1211, "rfmtdate without memory");
    k.eq(failed.money, -1, "dlx_nc_convert_money without memory");
    k.eq(failed.money_errno, 3, "its error number");

    const Calls again = run_calls();
    k.eq(again.fmtdec, 0, "rfmtdec once memory is back");
    k.eq(again.fmtdate, 0, "rfmtdate once memory is back");
    k.eq(again.money, 0, "dlx_nc_convert_money once memory is back");
  });
}

// The locale library's own allocations (operator new) failing inside a
// conversion: the conversion fails with error number 3.
TEST(AllocFailure, LocaleLibraryAllocationFailureIsAnError) {
  childtest::run({}, [](childtest::Checker& k) {
    dec_t r;
    const char* text = "1234567890123456789012345.5";
    k.eq(dlx_nc_convert_number(&r, text, "%f"), 0, "with memory");
    t_fail_new = true;
    *_nc_ext_errno() = 0;
    const int rc = dlx_nc_convert_number(&r, text, "%f");
    const int err = *_nc_ext_errno();
    t_fail_new = false;
    k.eq(rc, -1, "without memory");
    k.eq(err, 3, "error number 3");
  });
}

}  // namespace
