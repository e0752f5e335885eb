// Slotted data pages: records packed upward from offset 0, the slot array
// growing downward from offset 8174, and the page trailer (free offset,
// slot count, own page, previous and next page of the file's chain).
#include <string.h>

#include "internal.h"

namespace kesp {

namespace {
// Footprint of a stored record: a full-page slice fills the page exactly.
int32_t rec_footprint(const char* p, int32_t off) {
  RecHdr h;
  memcpy(&h, p + off, 4);
  return h.kind == 1 ? kSlotBase : footprint(h.length);
}

// Records may use [0, limit): up to the lowest slot entry.
int32_t record_limit(int32_t nslots) { return kOffFree - 2 * (nslots > 0 ? nslots : 1); }
}  // namespace

int32_t pg_space(const char* p) {
  int32_t n = pg_nslots(p);
  return record_limit(n) - pg_free(p);
}

void pg_init(char* p, int32_t own, int32_t prev, int32_t next) {
  pg_set16(p, kOffFree, 0);
  pg_set16(p, kOffSlots, 0);
  pg_set32(p, kOffOwn, own);
  pg_set32(p, kOffPrev, prev);
  pg_set32(p, kOffNext, next);
}

int32_t pg_check(const char* p, int32_t own) {
  int32_t n = pg_nslots(p), fr = pg_free(p);
  if (n < 0 || n > (kSlotBase + 2) / 2 || fr < 0 || fr > record_limit(n) || ((fr & 3) && fr != kSlotBase))
    return KESP_E_CORRUPT;  // 8174: a page that a full-page slice fills
  if (own >= 0 && pg_i32(p, kOffOwn) != own) return KESP_E_CORRUPT;
  int32_t used = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t off = pg_slot(p, i);
    if (off == -1) continue;
    if (off < 0 || (off & 3) || off + 4 > fr) return KESP_E_CORRUPT;
    RecHdr h;
    memcpy(&h, p + off, 4);
    if (h.placement > 2 || h.kind > 3 || h.length < 0) return KESP_E_CORRUPT;
    if (h.kind == 1 && (off != 0 || h.length != kSliceCap)) return KESP_E_CORRUPT;
    int32_t f = rec_footprint(p, off);
    if (off + f > fr) return KESP_E_CORRUPT;
    if (h.placement == 0 && h.length != 8) return KESP_E_CORRUPT;
    used += f;
  }
  if (used > fr) return KESP_E_CORRUPT;
  return 0;
}

int32_t pg_insert(char* p, const void* data, int32_t len, bool append, int32_t* slot) {
  int32_t n = pg_nslots(p);
  int32_t need = footprint(len) + (n > 0 ? 2 : 0);
  if (pg_space(p) < need) return KESP_E_NOROOM;
  int32_t s = n;
  if (!append)
    for (int32_t i = 0; i < n; ++i)
      if (pg_slot(p, i) == -1) {
        s = i;
        break;
      }
  if (s == n) pg_set16(p, kOffSlots, int16_t(n + 1));
  int32_t off = pg_free(p);
  RecHdr h = {1, 0, int16_t(len)};
  memcpy(p + off, &h, 4);
  memcpy(p + off + 4, data, size_t(len));
  memset(p + off + 4 + len, 0, size_t(footprint(len) - 4 - len));
  pg_setslot(p, s, int16_t(off));
  pg_set16(p, kOffFree, int16_t(off + footprint(len)));
  *slot = s;
  return 0;
}

int32_t pg_resize(char* p, int32_t slot, int32_t newlen) {
  int32_t n = pg_nslots(p);
  if (slot < 0 || slot >= n) return KESP_E_BADSLOT;
  int32_t off = pg_slot(p, slot);
  if (off < 0) return KESP_E_BADSLOT;
  int32_t oldf = rec_footprint(p, off);
  int32_t newf = newlen < 0 ? 0 : footprint(newlen);
  int32_t change = newf - oldf;
  if (change > pg_space(p)) return KESP_E_NOEXPAND;
  int32_t fr = pg_free(p);
  int32_t tail = off + oldf;
  if (change != 0) {
    memmove(p + tail + change, p + tail, size_t(fr - tail));
    for (int32_t i = 0; i < n; ++i) {
      int32_t o = pg_slot(p, i);
      if (o > off) pg_setslot(p, i, int16_t(o + change));
    }
    if (change < 0) memset(p + fr + change, 0, size_t(-change));
    pg_set16(p, kOffFree, int16_t(fr + change));
  }
  if (newlen < 0) {
    pg_setslot(p, slot, -1);
    while (n > 0 && pg_slot(p, n - 1) == -1) {
      --n;
      if (n > 0) pg_setslot(p, n, 0);  // slot 0's entry stays reserved
    }
    pg_set16(p, kOffSlots, int16_t(n));
    return 0;
  }
  RecHdr h;
  memcpy(&h, p + off, 4);
  if (h.kind == 1) h.kind = 2;  // a full-page slice resized is a small slice
  h.length = int16_t(newlen);
  memcpy(p + off, &h, 4);
  // Zero the padding behind the new length.
  int32_t pad = footprint(newlen) - 4 - newlen;
  memset(p + off + 4 + newlen, 0, size_t(pad));
  return 0;
}

}  // namespace kesp
