// Segment sets: the pages of one stored file spread over numbered segment
// files of at most pages-per-segment pages each.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal.h"

namespace kesp {

// Digits come out lowest first into tmp and are then reversed: 46 gives 'A' (46 % 36 = 10), then
// '1', and out reads "1A". The do-while makes 0 come out as "0". Seven digits hold any uint32_t,
// since 36^7 exceeds 2^32, so out needs 8 bytes with the terminator.
void base36(uint32_t n, char out[8]) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char tmp[8];
  int i = 0;
  do {
    tmp[i++] = digits[n % 36];
    n /= 36;
  } while (n && i < 7);
  int j = 0;
  while (i) out[j++] = tmp[--i];
  out[j] = 0;
}

void segment_name(const char* base, uint32_t seg, char* out, size_t room) {
  char suf[8];
  base36(seg, suf);
  snprintf(out, room, "%s.%s", base, suf);
}

// Opens no file: a null table slot means the segment has not been used yet, and lookup opens it on
// demand. The path is duplicated because the set keeps it until segset_free. The list is circular
// with head as its sentinel, so an empty list points at itself.
kesp_segset* segset_build(const kesp_vfdspec& spec, int32_t pagesize, int32_t pps) {
  auto* s = static_cast<kesp_segset*>(xcalloc(1, sizeof(kesp_segset)));
  s->spec = spec;
  s->spec.path = xstrdup(spec.path);
  s->pagesize = pagesize;
  s->pps = pps;
  s->tabsize = segtabsize();
  s->table = static_cast<kesp_vfd**>(xcalloc(s->tabsize, sizeof(kesp_vfd*)));
  s->head.next = s->head.prev = &s->head;
  return s;
}

errinfo* segset_free(kesp_segset* s) {
  if (!s) return nullptr;
  errinfo* first = nullptr;
  int32_t firstcode = 0;
  // Keeps the number by value, and closing goes on after a failure so that every descriptor and
  // node is let go.
  auto keep = [&](errinfo* e) {
    if (e && !first) {
      first = e;
      firstcode = e->number;
    }
  };
  for (uint32_t i = 0; i < s->tabsize; ++i) keep(vfd_close(s->table[i]));
  for (SegNode* n = s->head.next; n != &s->head;) {
    SegNode* nx = n->next;
    keep(vfd_close(n->vfd));
    free(n);
    n = nx;
  }
  free(s->table);
  free(const_cast<char*>(s->spec.path));
  free(s);
  // The thread's record may have been overwritten by a later failure.
  return first ? err_set(ERRT_SYSTEM, firstcode % 10000) : nullptr;
}

namespace {

// With the O_CREAT spec that ofile_open passes, opening a segment also creates its file if there
// is none, even for a read.
errinfo* open_segment(kesp_segset* s, uint32_t seg, kesp_vfd** out) {
  char name[kPathMax];
  segment_name(s->spec.path, seg, name, sizeof name);
  kesp_vfdspec sp = s->spec;
  sp.path = name;
  return vfd_open(sp, out);
}

// Segments below tabsize are found by direct index; higher ones sit in a list sorted by segment
// number.
errinfo* lookup(kesp_segset* s, uint32_t seg, kesp_vfd** out) {
  if (seg < s->tabsize) {
    if (!s->table[seg])
      if (errinfo* e = open_segment(s, seg, &s->table[seg])) return e;
    *out = s->table[seg];
    return nullptr;
  }
  SegNode* n = s->head.next;
  for (; n != &s->head; n = n->next) {
    uint32_t ns = uint32_t(n->first_page) / uint32_t(s->pps);
    if (ns == seg) {
      *out = n->vfd;
      return nullptr;
    }
    // The list ascends, so seg is absent once a larger number is met; n then marks the insertion
    // point, or is the sentinel when the new node belongs at the end.
    if (ns > seg) break;
  }
  kesp_vfd* v;
  // Opened before the node is allocated, so a failure leaves the list unchanged.
  if (errinfo* e = open_segment(s, seg, &v)) return e;
  auto* node = static_cast<SegNode*>(xcalloc(1, sizeof(SegNode)));
  node->vfd = v;
  node->first_page = int32_t(seg * uint32_t(s->pps));
  node->next = n;
  node->prev = n->prev;
  n->prev->next = node;
  n->prev = node;
  *out = v;
  return nullptr;
}

// With pps 100, page 250 lies in segment 2 at offset 50 * pagesize.
errinfo* place(kesp_segset* s, uint32_t page, kesp_vfd** v, off_t* off) {
  uint32_t seg = page / uint32_t(s->pps);
  if (errinfo* e = lookup(s, seg, v)) return e;
  *off = off_t(page % uint32_t(s->pps)) * s->pagesize;
  return nullptr;
}

}  // namespace

errinfo* segset_read(kesp_segset* s, void* buf, uint32_t page) {
  kesp_vfd* v;
  off_t off;
  if (errinfo* e = place(s, page, &v, &off)) return e;
  return vfd_preadx(v, buf, size_t(s->pagesize), off);
}

errinfo* segset_write(kesp_segset* s, const void* buf, uint32_t page) {
  kesp_vfd* v;
  off_t off;
  if (errinfo* e = place(s, page, &v, &off)) return e;
  return vfd_pwritex(v, buf, size_t(s->pagesize), off);
}

errinfo* segset_write_run(kesp_segset* s, const void* buf, uint32_t page, uint32_t count) {
  // A run of pages inside one segment file is one write.
  while (count > 0) {
    kesp_vfd* v;
    off_t off;
    if (errinfo* e = place(s, page, &v, &off)) return e;
    // Cuts the run at the segment's end: with pps 100, page 95 and count 32, the first write takes
    // 5 pages and the next starts at page 100 with 27 left.
    uint32_t n = std::min(count, uint32_t(s->pps) - page % uint32_t(s->pps));
    if (errinfo* e = vfd_pwritex(v, static_cast<const char*>(buf), size_t(n) * size_t(s->pagesize), off)) return e;
    page += n;
    count -= n;
  }
  return nullptr;
}

// Unlike segset_free, stops at the first failure, leaving later segments unsynced.
errinfo* segset_sync(kesp_segset* s) {
  for (uint32_t i = 0; i < s->tabsize; ++i)
    if (errinfo* e = vfd_sync(s->table[i])) return e;
  for (SegNode* n = s->head.next; n != &s->head; n = n->next)
    if (errinfo* e = vfd_sync(n->vfd)) return e;
  return nullptr;
}

namespace {
// Calls f for each segment whose bit is set, in ascending order. A failure does not stop the walk;
// the first failing code is reported at the end.
template <class F>
errinfo* each_segment(const uint32_t* segmap, F f) {
  int32_t firstcode = 0;
  for (uint32_t seg = 0; seg < uint32_t(kSegments); ++seg) {
    // Segment 37 is bit 5 of word 1.
    if (!((segmap[seg / 32] >> (seg % 32)) & 1)) continue;
    if (errinfo* e = f(seg); e && !firstcode) firstcode = e->number;
  }
  return firstcode ? err_set(ERRT_SYSTEM, firstcode % 10000) : nullptr;
}
}  // namespace

errinfo* segs_remove(const char* base, const uint32_t* segmap) {
  return each_segment(segmap, [&](uint32_t seg) {
    char name[kPathMax];
    segment_name(base, seg, name, sizeof name);
    return lnk_remove(name);
  });
}

// A failure can leave some segments under the old name and others under the new, as nothing is
// renamed back.
errinfo* segs_rename(const char* oldbase, const char* newbase, const uint32_t* segmap) {
  return each_segment(segmap, [&](uint32_t seg) {
    char o[kPathMax], n[kPathMax];
    segment_name(oldbase, seg, o, sizeof o);
    segment_name(newbase, seg, n, sizeof n);
    return lnk_rename(o, n);
  });
}

// On an error *pages still holds the sum of the segments that could be examined; a partial page at
// a file's end is not counted.
errinfo* segs_size(const char* base, const uint32_t* segmap, int32_t* pages) {
  *pages = 0;
  return each_segment(segmap, [&](uint32_t seg) -> errinfo* {
    char name[kPathMax];
    segment_name(base, seg, name, sizeof name);
    struct stat st;
    if (errinfo* e = lnk_stat(name, &st)) return e;
    *pages += int32_t(st.st_size / kPage);
    return nullptr;
  });
}

}  // namespace kesp
