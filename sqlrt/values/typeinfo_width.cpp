// Display widths of SQL types.
#include "date_internal.h"
#include "sqlrt/rtalloc.h"
#include "sqlrt/connect.h"
#include "sqlrt/money.h"
#include "sqlrt/typeinfo.h"

// Computes the printed width from the type's low byte and the packed length code, by the same
// currency and separator data the formatters use. A width of 0 covers unknown types as well as a
// failed locale or money setup.
extern "C" SQLRT_API int rtypwidth(int type, int length) {
  return sqlrt::no_throw(0, [&]() -> int {
    if (loc_ensure_init() != 0) return 0;
    const int p = (length >> 8) & 0xff, s = length & 0xff;
    const int first = (length >> 4) & 0xf, last = length & 0xf;
    switch (type & 0xff) {
      case 0: case 11: case 12: case 15: case 19: case 20: case 21: case 22: case 23:
      case 40: case 41: case 43:
        return length;
      case 1: return 6;
      case 2: case 6: return 11;
      case 3: case 4: return 14;
      case 5: {
        if (rmoninit() != 0) return 0;
        const int w = sq_moneyfmt.decimal_sep.width;
        // Sign, digits and separator, plus a leading zero when all digits are decimals: p=4, s=4,
        // w=1 gives 7, as in -0.1234.
        return (s == 255 ? p + w + 4 : p + w + 1) + (p == s ? 1 : 0);
      }
      case 7: return sqlrt::date::display_width();
      case 8: {
        if (rmoninit() != 0) return 0;
        const int w = sq_moneyfmt.mon_decimal_sep.width;
        return p + w + 1 + monfrontlen() + monbacklen() + (p == s ? 1 : 0);
      }
      case 10: case 14: {
        // End codes above 10 count as 12: p=17, first=0, last=13 gives 17+6=23.
        const int e = last > 10 ? 12 : last;
        int w = p + (e - first) / 2 + (first == 12 ? 1 : 0);
        return (type & 0xff) == 14 ? w + 1 : w;
      }
      case 13: case 16: return s;
      case 17: case 18: return 20;
      case 45: return 1;
      default: return 0;
    }
  });
}

// The same entry points with a leading underscore.
SQLRT_ALIAS(int, _rtypwidth, rtypwidth, (int, int));
