// The per-thread check of loc_ensure_init, inline for callers that run on
// every row (the pattern matchers): true when this thread has seen the
// current client locale, so that loc_ensure_init would return 0 at once.
#pragma once

#include <atomic>
#include <cstdint>

namespace sqlrt::loc {

// Bumped whenever the current client locale changes (0: none loaded yet).
extern std::atomic<uint32_t> g_loc_gen;
// The generation this thread last checked.
extern __thread uint32_t t_loc_seen;

inline bool ready() {
  const uint32_t gen = g_loc_gen.load(std::memory_order_acquire);
  return gen != 0 && t_loc_seen == gen;
}

}  // namespace sqlrt::loc
