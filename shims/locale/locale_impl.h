// Private state of a locale handle.
#pragma once

#include <locale.h>

#include <mutex>
#include <string>
#include <vector>

#include "ntshim/lexicore.h"

namespace ntlocale {

struct Impl {
  locale_t loc = nullptr;
  unsigned char upper[256] = {};
  unsigned char lower[256] = {};
  uint16_t ctype[256] = {};
  nc_lconv conv = {};
  std::once_flag conv_once;  // conv is filled once, also under threads
  char frac[2] = {};
  std::mutex lock;
};

// Makes the handle's locale the calling thread's locale while it lives.
class Guard {
 public:
  explicit Guard(locale_handle* h) {
    locale_t l = use(h);
    old_ = l ? uselocale(l) : nullptr;
  }
  ~Guard() {
    if (old_) uselocale(old_);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  static locale_t use(locale_handle* h);

 private:
  locale_t old_;
};

}  // namespace ntlocale
