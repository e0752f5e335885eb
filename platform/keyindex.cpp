// Key index: slot numbers with a reuse sequence, so that a key kept after
// its slot was released and reused is recognised as stale.
#include <cerrno>
#include <cstdlib>

#include "hostbase/dataarea.h"
#include "hostbase/lists.h"
#include "hostbase/output.h"

namespace {

constexpr uint32_t kMaxSlots = 65535;
// Watched key and slot/sequence of ki_check; nothing is watched.
constexpr int32_t kWatchKey = -1;
constexpr int32_t kWatchSlot = -1;
constexpr int32_t kWatchSeq = -1;

inline uint32_t slot_of(uint32_t key) { return key & 0xFFFF; }
inline uint32_t seq_of(uint32_t key) { return key >> 16; }

}  // namespace

extern "C" keyindex* ki_alloc(uint32_t n) {
  if (n > kMaxSlots) {
    errno = EINVAL;
    return nullptr;
  }
  auto* ki = static_cast<keyindex*>(xmalloc((n + 2) * sizeof(keyindex)));
  ki[0] = n;
  ki[1] = 0;
  for (uint32_t i = 0; i < n; ++i) ki[2 + i] = i + 1;  // sequence 0, next free i + 1
  return ki;
}

extern "C" void ki_free(keyindex* ki) { std::free(ki); }

extern "C" int32_t ki_newslot(keyindex* ki) {
  uint32_t n = ki[0], slot = ki[1];
  if (slot >= n) return -1;
  uint32_t e = ki[2 + slot];
  uint32_t seq = (seq_of(e) + 1) & 0xFFFF;
  ki[1] = e & 0xFFFF;
  ki[2 + slot] = (seq << 16) | slot;
  return static_cast<int32_t>(slot);
}

extern "C" int32_t ki_newkey(keyindex* ki) {
  int32_t slot = ki_newslot(ki);
  if (slot < 0) return -1;
  return static_cast<int32_t>(ki[2 + slot]);
}

extern "C" void ki_invalidate(keyindex* ki, int32_t key) {
  uint32_t k = static_cast<uint32_t>(key), slot = slot_of(k);
  if (key == -1 || slot >= ki[0]) return;
  // Only the current key of an allocated slot releases it: a second release
  // or a stale key would otherwise put a slot on the free list twice.
  if (ki_getslot(ki, key) < 0) return;
  ki[2 + slot] = (seq_of(k) << 16) | (ki[1] & 0xFFFF);
  ki[1] = slot;
}

extern "C" int32_t ki_getslot(const keyindex* ki, int32_t key) {
  if (key == -1) return -1;
  uint32_t k = static_cast<uint32_t>(key), slot = slot_of(k);
  if (slot >= ki[0]) return -1;
  uint32_t e = ki[2 + slot];
  if (slot_of(e) != slot || seq_of(e) != seq_of(k)) return -1;
  return static_cast<int32_t>(slot);
}

extern "C" int32_t ki_getkey(const keyindex* ki, int32_t slot) {
  if (slot < 0 || static_cast<uint32_t>(slot) >= ki[0]) return -1;
  uint32_t e = ki[2 + slot];
  if (slot_of(e) != static_cast<uint32_t>(slot)) return -1;
  return static_cast<int32_t>(e);
}

extern "C" void ki_print(int32_t key) {
  uint32_t k = static_cast<uint32_t>(key);
  hb_dprintf(0, "ki_print: %lu, slot %u, seq %u\n", static_cast<unsigned long>(k), slot_of(k), seq_of(k));
}

extern "C" void ki_check(int32_t key) {
  uint32_t k = static_cast<uint32_t>(key);
  if ((kWatchKey != -1 && key == kWatchKey) ||
      (kWatchSlot != -1 && static_cast<int32_t>(slot_of(k)) == kWatchSlot &&
       static_cast<int32_t>(seq_of(k)) == kWatchSeq))
    ki_print(key);
}
