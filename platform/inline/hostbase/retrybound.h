// The bound of a loop that waits out a busy, stalled or absent peer.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>

#include "hostbase/killevent.h"
#include "hostbase/output.h"

namespace hb {

// Each wait goes through delay() (replaceable); the loop stops at the kill
// flag (Quit) and once the time reaches the setting `setting` (seconds;
// `dflt` when unset or not a number). Time counts as the larger of the time
// passed and the time accounted (waits asked for, call time-outs spent), so
// that a replaced delay or clock reaches the bound after as many rounds as
// real time would.
class RetryBound {
 public:
  RetryBound(const char* setting, uint32_t dflt)
      : setting_(setting), start_ms_(now_ms()), limit_ms_(uint64_t{seconds(setting, dflt)} * 1000) {}

  // Adds `ms` of time waited or spent; none when the loop may go on, else
  // why it stops ("retries stopped: ..."), written into `text` as needed.
  const char* account(uint64_t ms, char* text, size_t size) {
    counted_ms_ += ms;
    const uint64_t passed = std::max(now_ms() - start_ms_, counted_ms_);
    if (Quit) return "retries stopped: the process is ending";
    if (passed < limit_ms_) return nullptr;
    snprintf(text, size, "retries stopped after %lu seconds", static_cast<unsigned long>(passed / 1000));
    return text;
  }

  // Waits `ms` (none at the kill flag), adds `spent_ms` of call time, and
  // answers whether to try again; false, with a trace line naming `what`,
  // at the kill flag or the bound.
  bool another(uint32_t ms, const char* what, uint32_t spent_ms = 0) {
    if (!Quit && ms) delay(ms);
    char text[64];
    const char* why = account(uint64_t{ms} + spent_ms, text, sizeof text);
    if (!why) return true;
    hb_dprintf(1, "%s: %s (%s)\n", what, why, setting_);
    return false;
  }

 private:
  static uint64_t now_ms() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
  }
  static uint32_t seconds(const char* name, uint32_t dflt) {
    const char* v = getenv(name);
    if (!v || !*v) return dflt;
    char* end = nullptr;
    const unsigned long n = strtoul(v, &end, 10);
    return end != v && *end == 0 && n <= 86400UL * 365 ? static_cast<uint32_t>(n) : dflt;
  }

  const char* setting_;
  uint64_t start_ms_, counted_ms_ = 0, limit_ms_;
};

}  // namespace hb
