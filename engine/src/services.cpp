// Two small services of the engine: formatted text into a growing buffer
// and a sleep that gives way to a quit request.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostbase/killevent.h"
#include "hostbase/osfacts.h"
#include "internal.h"

extern "C" {

XFER_EXPORT void mprintf(mprintf_buf* b, const char* format, ...) {
  if (!b || b->failed || !format) return;
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  // The whole text is measured first, so a text of any length fits.
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  int64_t need = int64_t{b->length} + n + 1;
  if (need > b->size) {
    int64_t grown = (int64_t{n} + b->size + 2048) / 2048 * 2048;
    if (grown < need) grown = (need + 2047) / 2048 * 2048;
    char* p = grown > 0x7FFFFFFF ? nullptr
                                 : static_cast<char*>(b->text ? std::realloc(b->text, static_cast<size_t>(grown))
                                                              : std::calloc(1, static_cast<size_t>(grown)));
    if (!p) {
      std::free(b->text);
      b->text = nullptr;
      b->length = b->size = 0;
      b->failed = 1;
      va_end(again);
      return;
    }
    b->text = p;
    b->size = static_cast<int32_t>(grown);
  }
  std::vsnprintf(b->text + b->length, static_cast<size_t>(b->size - b->length), format, again);
  va_end(again);
  b->length += n;
}

XFER_EXPORT int32_t isleep(int32_t seconds) {
  Quit = 0;
  if (seconds <= 0) return 0;
  uint32_t now = delay(0);
  const int64_t end = int64_t{now} + int64_t{seconds} * 1000;
  while (now < end) {
    if (quit_now()) break;
    uint32_t t = delay(999);
    if (t < now) break;  // the clock went back
    now = t;
  }
  int64_t left = end - now;
  return left > 0 ? static_cast<int32_t>((left + 999) / 1000) : 0;
}

}  // extern "C"
