// Stored files: file entries of the volume header, the open-file table,
// page allocation in the page bitmap and the page I/O with its disk-full
// and write-error handlers.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal.h"
#include "btree.h"

namespace kesp {
namespace {

kesp_ofile* g_files = nullptr;
uint32_t* g_keys = nullptr;
int32_t g_nfiles = 0;
int32_t g_filehwm = -1;
kesp_diskfull_fn g_diskfull = nullptr;
kesp_writeerr_fn g_writeerr = nullptr;

bool name_ok(const char* name) {
  if (strchr(name, '/') != nullptr || strcmp(name, "..") == 0 || strcmp(name, ".") == 0 || !*name) return false;
  // The header file and link files are the volume's own: a page bitmap by
  // either name would be written over the header or read as a link.
  size_t n = strlen(name);
  return strcmp(name, "VolHdr") != 0 && !(n >= 4 && strcmp(name + n - 4, ".lnk") == 0);
}

int32_t find_entry(const VolHdr* h, const char* name) {
  for (int32_t i = 0; i <= h->filehwm; ++i)
    if (h->entries[i].kind != -1 && strncmp(h->entries[i].name, name, kMaxName) == 0) return i;
  return -1;
}

// True when a segment file of one name would be the other name's file:
// segments are "<name>.<1 to 7 base-36 digits>".
bool segment_of(const char* base, const char* other) {
  size_t n = strlen(base);
  if (strncmp(base, other, n) != 0 || other[n] != '.') return false;
  const char* d = other + n + 1;
  size_t k = strlen(d);
  if (k == 0 || k > 7) return false;
  for (; *d; ++d)
    if (!((*d >= '0' && *d <= '9') || (*d >= 'A' && *d <= 'Z'))) return false;
  return true;
}

// A new name that is another stored file's segment, or whose segments
// would be another stored file, would have the two files write over each
// other's pages.
bool clashes_with_segments(const VolHdr* h, const char* name) {
  for (int32_t i = 0; i <= h->filehwm; ++i) {
    if (h->entries[i].kind == -1) continue;
    char e[kMaxName + 1];
    strncpy(e, h->entries[i].name, kMaxName);
    e[kMaxName] = 0;
    if (segment_of(e, name) || segment_of(name, e)) return true;
  }
  return false;
}

int32_t slot_of(int32_t ofn) {
  if (!g_keys) return -1;
  int32_t s = ki_getslot(g_keys, ofn);
  if (s < 0 || s >= g_nfiles || g_files[s].state == 2) return -1;
  return s;
}

size_t bitmap_bytes(const vdbitmap* b) { return size_t((bm_count(b) + 31) / 32) * 4; }

// The on-disk header names the file open before anything of it is written,
// so that a process ending from here on leaves the file marked unclean (its
// chain is checked at the next mount).
int32_t before_write(kesp_ofile* f) {
  if (f->hdr_marked) return 0;
  kesp_vol* v = vol_get(f->vol);
  return v ? vol_hdr_write(v) : 0;
}

int32_t write_bitmap(kesp_ofile* f, bool marked = true) {
  if (marked)
    if (int32_t rc = before_write(f)) return rc;
  return kesp_errcode(vfd_pwritex(f->bmfd, bm_words(f->pagemap), bitmap_bytes(f->pagemap), 0));
}

// Writes the words of the page bitmap that hold bits lo to hi: the file
// keeps its length and layout, only those bytes change.
int32_t write_bitmap_bits(kesp_ofile* f, int32_t lo, int32_t hi) {
  if (int32_t rc = before_write(f)) return rc;
  const size_t first = size_t(lo / 32), last = size_t(hi / 32);
  const char* words = reinterpret_cast<const char*>(bm_words(f->pagemap));
  return kesp_errcode(vfd_pwritex(f->bmfd, words + 4 * first, 4 * (last - first + 1), off_t(4 * first)));
}

// Writes the page bitmap as it will be after growing by `extra` clear bits,
// without growing it in memory.
int32_t write_bitmap_grown(kesp_ofile* f, int32_t extra) {
  if (int32_t rc = before_write(f)) return rc;
  const size_t now = bitmap_bytes(f->pagemap);
  const size_t grown = size_t((int64_t(bm_count(f->pagemap)) + extra + 31) / 32) * 4;
  std::vector<char> image(grown, 0);
  if (now) memcpy(image.data(), bm_words(f->pagemap), now);
  return kesp_errcode(vfd_pwritex(f->bmfd, image.data(), grown, 0));
}

// Frees what an open slot holds and returns it to the free state.
errinfo* release(int32_t ofn, kesp_ofile* f) {
  errinfo* first = nullptr;
  int32_t code = 0;
  auto keep = [&](errinfo* e) {
    if (e && !code) code = e->number;
  };
  if (f->pagemap) vdbitmap_free(&f->pagemap);
  keep(vfd_close(f->bmfd));
  if (f->segmap) vdbitmap_free(&f->segmap);
  keep(segset_free(f->segs));
  f->bmfd = nullptr;
  f->segs = nullptr;
  f->state = 2;
  f->opens = 0;
  f->entry = nullptr;
  ki_invalidate(g_keys, ofn);
  while (g_filehwm >= 0 && g_files[g_filehwm].state == 2) --g_filehwm;
  if (code) first = err_set(ERRT_SYSTEM, code % 10000);
  return first;
}

// The open key on disk may be left over from a process that ended without
// closing the file; only a live slot on this very entry counts as open.
bool is_open(const kesp_file_entry* e) {
  kesp_ofile* f = e->openkey == -1 ? nullptr : ofile_get(e->openkey);
  return f && f->entry == e;
}

int32_t highest_segment(const uint32_t* segmap) {
  for (int32_t s = kSegments - 1; s >= 0; --s)
    if ((segmap[s / 32] >> (s % 32)) & 1) return s;
  return -1;
}

}  // namespace

void ofile_table_init() {
  if (g_files) return;
  g_nfiles = int32_t(limits().maxfiles);
  if (g_nfiles > 65535) g_nfiles = 65535;  // a handle keeps the slot in 16 bits
  g_files = static_cast<kesp_ofile*>(xcalloc(size_t(g_nfiles), sizeof(kesp_ofile)));
  for (int32_t i = 0; i < g_nfiles; ++i) g_files[i].state = 2;
  g_keys = ki_alloc(uint32_t(g_nfiles));
  g_filehwm = -1;
}

void ofile_table_free() {
  // Files still open are let go without writing: their descriptors and
  // bitmaps are released and their handles end.
  for (int32_t i = 0; g_files && i <= g_filehwm; ++i)
    if (g_files[i].state != 2) {
      if (g_files[i].entry) g_files[i].entry->openkey = -1;
      release(ki_getkey(g_keys, i), &g_files[i]);
    }
  free(g_files);
  if (g_keys) ki_free(g_keys);
  g_files = nullptr;
  g_keys = nullptr;
  g_nfiles = 0;
  g_filehwm = -1;
}

kesp_ofile* ofile_get(int32_t ofn) {
  int32_t s = slot_of(ofn);
  return s < 0 ? nullptr : &g_files[s];
}

int32_t ofile_count_open() {
  int32_t n = 0;
  for (int32_t i = 0; i <= g_filehwm; ++i) n += g_files[i].state != 2;
  return n;
}

int32_t ofile_sync(int32_t ofn) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_NOTOPEN;
  if (f->addlists > 0)
    if (int32_t rc = trans_lists_first(ofn, true)) return rc;
  if (errinfo* e = segset_sync(f->segs)) return kesp_errcode(e);
  return kesp_errcode(vfd_sync(f->bmfd));
}

void ofile_hdr_written(int32_t vol) {
  for (int32_t i = 0; i <= g_filehwm; ++i)
    if (g_files[i].state != 2 && g_files[i].vol == vol) g_files[i].hdr_marked = 1;
}

int32_t ofile_sync_volume(int32_t vol) {
  for (int32_t i = 0; i <= g_filehwm; ++i)
    if (g_files[i].state != 2 && g_files[i].vol == vol)
      if (int32_t rc = ofile_sync(ki_getkey(g_keys, i))) return rc;
  return 0;
}

int32_t ofile_close_volume(int32_t vol, int32_t flush) {
  for (int32_t i = 0; i <= g_filehwm; ++i) {
    kesp_ofile* f = &g_files[i];
    if (f->state == 2 || f->vol != vol) continue;
    int32_t ofn = ki_getkey(g_keys, i);
    if (flush) {
      f->opens = 1;
      if (int32_t rc = kesp_file_close(ofn)) return rc;
    } else {
      f->entry->openkey = -1;
      release(ofn, f);
    }
  }
  return 0;
}

void aux_name(const char* base, char letter, uint32_t n, char* out, size_t room) {
  size_t len = strcspn(base, "_");
  char num[8];
  base36(n, num);
  snprintf(out, room, "%.*s_%c%s", int(len), base, letter, num);
}

void set_handlers(kesp_diskfull_fn d, kesp_writeerr_fn w) {
  g_diskfull = d;
  g_writeerr = w;
}

int32_t kesp_file_create(int32_t vol, const char* name, int32_t kind) {
  kesp_vol* v = vol_get(vol);
  if (!v) return KESP_E_NOTMOUNTED;
  if (!name) return KESP_E_BUFNULL;
  if (strlen(name) >= size_t(kMaxName)) return KESP_E_NAMELONG;
  if (!name_ok(name)) return -EINVAL;
  VolHdr* h = v->hdr;
  if (find_entry(h, name) >= 0 || clashes_with_segments(h, name)) return KESP_E_EXISTS;
  int32_t i = 0;
  while (i < kEntries && h->entries[i].kind != -1) ++i;
  if (i == kEntries) return KESP_E_TOOMANYFILES;
  char path[kPathMax];
  vol_path(v, name, path, sizeof path);
  char real[kPathMax];
  lnk_resolve(path, real, sizeof real);
  // A page bitmap left by a removed file of this name starts empty.
  int fd = vdopen(real, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -errno;
  close(fd);
  kesp_file_entry* e = &h->entries[i];
  entry_reset(e);
  strcpy(e->name, name);
  e->kind = kind;
  h->dirty = 1;
  if (i > h->filehwm) h->filehwm = i;
  return i;
}

int32_t kesp_file_close(int32_t ofn) {
  int32_t s = slot_of(ofn);
  if (s < 0) return KESP_E_NOTOPEN;
  kesp_ofile* f = &g_files[s];
  if (--f->opens > 0) return 0;
  int32_t rc = kesp_buf_flushfile(ofn);
  if (f->mode == 1) {
    // A file that wrote nothing since its open writes the bitmap it read:
    // the header need not name it open first.
    int32_t r = write_bitmap(f, false);
    if (!rc) rc = r;
  }
  // What the close wrote is on the disk before the header names it.
  if (int32_t r = ofile_sync(ofn); !rc) rc = r;
  kesp_file_entry* e = f->entry;
  kesp_vol* v = vol_get(f->vol);
  int32_t r = kesp_errcode(release(ofn, f));
  if (!rc) rc = r;
  e->openkey = -1;
  if (!rc) e->bitmap_dirty = 0;
  if (v) {
    r = vol_hdr_write(v);
    if (!rc) rc = r;
  }
  return rc;
}

int32_t kesp_file_remove(int32_t vol, const char* name) {
  kesp_vol* v = vol_get(vol);
  if (!v) return KESP_E_NOTMOUNTED;
  if (!name) return KESP_E_BUFNULL;
  if (strlen(name) >= size_t(kMaxName)) return KESP_E_NAMELONG;
  int32_t i = find_entry(v->hdr, name);
  if (i < 0) return KESP_E_NOFILE;
  kesp_file_entry* e = &v->hdr->entries[i];
  if (is_open(e)) return KESP_E_FILEOPEN;
  // The header stops naming the file before its files go: a process ending
  // in between leaves files that no entry names (a writable mount removes
  // them), never an entry without its files. Scratch files, which a mount
  // removes in any case, skip the sync.
  const kesp_file_entry was = *e;
  entry_reset(e);
  v->hdr->dirty = 1;
  int32_t rc = was.kind == 2 ? vol_hdr_write(v) : vol_hdr_sync(v);
  if (rc) {
    *e = was;
    return rc;
  }
  char path[kPathMax];
  vol_path(v, was.name, path, sizeof path);
  if (errinfo* er = segs_remove(path, was.segmap))
    hb_dprintf(0, "segment unlink of %s returned %s\n", path, kesp_errormsg(kesp_errcode(er)));
  if (errinfo* er = lnk_remove(path))
    hb_dprintf(0, "unlink of %s returned %s\n", path, kesp_errormsg(kesp_errcode(er)));
  return 0;
}

int32_t kesp_file_name(int32_t ofn, char* buf) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  memcpy(buf, f->entry->name, kMaxName);
  return 0;
}

int32_t kesp_file_getword(int32_t ofn, int32_t* word) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  *word = f->entry->userword;
  return 0;
}

int32_t kesp_file_setword(int32_t ofn, int32_t word) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  if (f->mode != 1) return KESP_E_NOPERM;
  f->entry->userword = word;
  f->state = 1;
  int32_t rc = vol_hdr_write(vol_get(f->vol));
  if (!rc) f->state = 0;
  return rc;
}

int32_t kesp_file_flush(int32_t ofn) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  if (f->mode == 0) return 0;
  if (int32_t rc = kesp_buf_flushfile(ofn)) return rc;
  // A flush is durable: the pages and the page bitmap reach the disk before
  // the header that names them, and then the header.
  if (int32_t rc = ofile_sync(ofn)) return rc;
  f->state = 0;
  return vol_hdr_sync(vol_get(f->vol));
}

namespace {
int32_t aux_create(int32_t* out, int32_t ofn, char letter, int32_t kind) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_OFNRANGE;
  kesp_vol* v = vol_get(f->vol);
  char name[kMaxName + 8];
  for (uint32_t n = 0;; ++n) {
    aux_name(f->entry->name, letter, n, name, sizeof name);
    if (strlen(name) >= size_t(kMaxName)) return KESP_E_NAMELONG;
    if (find_entry(v->hdr, name) < 0) break;
  }
  int32_t rc = kesp_file_create(f->vol, name, kind);
  if (rc < 0) return rc;
  int32_t r = ofile_open(out, f->vol, name, 1);
  return r < 0 ? r : 0;
}
}  // namespace

int32_t kesp_tmpfile_create(int32_t* out, int32_t ofn) { return aux_create(out, ofn, 't', 2); }
int32_t kesp_transfile_create(int32_t* out, int32_t ofn) { return aux_create(out, ofn, 'x', 3); }

int32_t kesp_tmpfile_remove(int32_t ofn) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_NOTOPEN;
  char name[kMaxName];
  memcpy(name, f->entry->name, kMaxName);
  int32_t vol = f->vol;
  int32_t rc = kesp_file_close(ofn);
  int32_t r = kesp_file_remove(vol, name);
  return rc ? rc : r;
}

int32_t (*g_alloc_fault)(int32_t ofn) = nullptr;

int32_t kesp_page_alloc(int32_t ofn, int32_t count, int32_t* pages) {
  if (count <= 0) return 0;
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_NOTOPEN;
  if (g_alloc_fault)
    if (int32_t rc = g_alloc_fault(ofn)) return rc;
  kesp_vol* v = vol_get(f->vol);
  int32_t taken = 0;
  int32_t start = f->lastalloc;
  bool wrapped = false;
  // Pages past the highest one ever taken are written as zeros (in runs)
  // before the bitmap that holds them, so that every page the bitmap holds
  // can be read.
  std::vector<int32_t> fresh;
  auto undo = [&](int32_t rc) {
    for (int32_t k = 0; k < taken; ++k) vdbitmap_clr(f->pagemap, pages[k]);
    return rc;
  };
  for (;;) {
    while (taken < count) {
      int32_t b = start < bm_count(f->pagemap) ? vdbitmap_next_clr(f->pagemap, start) : -1;
      if (b < 0 || b >= bm_count(f->pagemap)) {
        if (!wrapped && start > 0) {  // pages released below the search start
          wrapped = true;
          start = 0;
          continue;
        }
        break;
      }
      if (b > bm_hwm(f->pagemap)) fresh.push_back(b);
      vdbitmap_set(f->pagemap, b);
      pages[taken++] = b;
      start = b + 1;
    }
    if (taken == count) {
      if (int32_t rc = before_write(f)) return undo(rc);
      static char zeros[32 * kPage];
      for (size_t k = 0; k < fresh.size();) {
        size_t n = 1;
        while (k + n < fresh.size() && n < 32 && fresh[k + n] == fresh[k] + int32_t(n)) ++n;
        if (errinfo* e = segset_write_run(f->segs, zeros, uint32_t(fresh[k]), uint32_t(n)))
          return undo(kesp_errcode(e));
        k += n;
      }
      f->lastalloc = start;
      vol_hdr_touch(f->vol);
      const auto [lo, hi] = std::minmax_element(pages, pages + count);
      return write_bitmap_bits(f, *lo, *hi);
    }
    int32_t seg = vdbitmap_next_clr(f->segmap, 0);
    if (seg < 0 || seg >= kSegments) return undo(KESP_E_NOBUFS);
    int32_t first_new = bm_count(f->pagemap);
    // The page-bitmap file grows before the header can tell of the new
    // segment: a volume left behind between the two writes still opens the
    // file (a longer bitmap file is read only as far as the header needs).
    if (int32_t rc = write_bitmap_grown(f, v->hdr->pps)) return undo(rc);
    vdbitmap_set(f->segmap, seg);
    vdbitmap_grow(f->pagemap, v->hdr->pps, 0);
    // The header names the segment before any page of it is linked.
    vol_hdr_now(f->vol);
    start = first_new;
    wrapped = true;
  }
}

int32_t kesp_page_free(int32_t ofn, int32_t page) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_NOTOPEN;
  if (page < 0 || page >= bm_count(f->pagemap) || !vdbitmap_isset(f->pagemap, page)) return 0;
  vdbitmap_clr(f->pagemap, page);
  // The header that no longer names the page is on disk before its bit is
  // cleared there.
  if (kesp_vol* v = vol_get(f->vol))
    if (int32_t rc = vol_hdr_write(v)) return rc;
  return write_bitmap_bits(f, page, page);
}

int32_t kesp_page_free_unused(int32_t ofn, int32_t count, const int32_t* pages) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_NOTOPEN;
  int32_t lo = INT32_MAX, hi = -1;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t page = pages[k];
    if (page < 0 || page >= bm_count(f->pagemap) || !vdbitmap_isset(f->pagemap, page)) continue;
    vdbitmap_clr(f->pagemap, page);
    lo = std::min(lo, page);
    hi = std::max(hi, page);
  }
  if (hi < 0) return 0;
  vol_hdr_touch(f->vol);
  return write_bitmap_bits(f, lo, hi);
}

int32_t IO_ReadPage(int32_t ofn, int32_t page, void* buf) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_NOTOPEN;
  // A page outside the file's segments (a stray record id) would bring a
  // segment file into being that the file's segment bits do not name.
  const int32_t pps = f->segs->pps;
  if (page < 0 || page / pps >= kSegments || !vdbitmap_isset(f->segmap, page / pps)) return KESP_E_NOTINFILE;
  return kesp_errcode(segset_read(f->segs, buf, uint32_t(page)));
}

void (*g_write_hook)() = nullptr;

int32_t IO_WritePage(int32_t ofn, int32_t page, const void* buf) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_NOTOPEN;
  if (g_write_hook) g_write_hook();
  // The lists of open add transactions reach the disk before any page of
  // their data file: every record on disk is listed on disk.
  if (f->addlists > 0)
    if (int32_t rc = trans_lists_first(ofn, false)) return rc;
  static char* fmt = nullptr;
  if (!fmt) fmt = xstrdup(cat(128, "IO_WritePage write failed - %s (%d)"));
  for (;;) {
    if (int32_t rc = before_write(f)) return rc;
    errno = 0;
    errinfo* e = segset_write(f->segs, buf, uint32_t(page));
    if (!e) return 0;
    int err = ERR_TYPE(e->number) == ERRT_SYSTEM ? ERR_CODE(e->number) : EIO;
    char msg[1200];
    snprintf(msg, sizeof msg, fmt, vrdn_strerror(err), err);
    if (err == ENOSPC && g_diskfull) {
      kesp_vol* v = vol_get(f->vol);
      g_diskfull(v ? vfd_fd(v->hdrfd) : -1);
    } else if (g_writeerr) {
      g_writeerr(msg, err);
    } else {
      errno = err;
      vdperror(msg);
      abort();
    }
  }
}

}  // namespace kesp

using namespace kesp;

int32_t kesp::ofile_open(int32_t* out, int32_t vol, const char* name, int32_t mode) {
  if (!out || !name) return KESP_E_BUFNULL;
  if (strlen(name) >= size_t(kMaxName)) return KESP_E_NAMELONG;
  if (mode != 0 && mode != 1) return KESP_E_ACCMODE;
  kesp_vol* v = vol_get(vol);
  if (!v || !g_files) return KESP_E_NOTMOUNTED;
  for (int32_t i = 0; i <= g_filehwm; ++i) {
    kesp_ofile* f = &g_files[i];
    if (f->state != 2 && f->vol == vol && strncmp(f->entry->name, name, kMaxName) == 0) {
      if (mode == 1 && f->mode == 0) {
        // The page bitmap is written back at the last close: it needs a
        // descriptor that can write.
        char path[kPathMax];
        vol_path(v, name, path, sizeof path);
        kesp_vfdspec bspec = {nullptr, path, O_RDWR | O_CREAT, 0600, 0};
        kesp_vfd* rw;
        if (errinfo* e = vfd_open(bspec, &rw)) return kesp_errcode(e);
        vfd_close(f->bmfd);
        f->bmfd = rw;
        f->mode = 1;
      }
      ++f->opens;
      *out = ki_getkey(g_keys, i);
      return *out;
    }
  }
  int32_t ei = find_entry(v->hdr, name);
  if (ei < 0) return KESP_E_NOFILE;
  int32_t key = ki_newkey(g_keys);
  // A key whose sequence has its high bit set would read as an error number
  // to every caller: such sequences of the slot are passed over.
  while (key < -1) {
    ki_invalidate(g_keys, key);
    key = ki_newkey(g_keys);
  }
  if (key < 0) return KESP_E_TOOMANYFILES;
  // The slot's sequence may have come round to a handle that a closed file
  // had: pages kept in the pool under it are not this open's.
  pool_forget_handle(key);
  int32_t s = ki_getslot(g_keys, key);
  kesp_ofile* f = &g_files[s];
  memset(f, 0, sizeof *f);
  f->state = 0;
  f->opens = 1;
  f->vol = vol;
  f->entry = &v->hdr->entries[ei];
  f->entryno = ei;
  f->lastins = -1;
  f->mode = mode;
  if (s > g_filehwm) g_filehwm = s;
  char path[kPathMax];
  vol_path(v, name, path, sizeof path);
  kesp_vfdspec bspec = {nullptr, path, mode == 1 ? O_RDWR | O_CREAT : O_RDONLY, 0600, 0};
  errinfo* e = vfd_open(bspec, &f->bmfd);
  if (!e) {
    f->segmap = vdbitmap_new(kSegments, f->entry->segmap, 1, &v->hdr->dirty);
    int32_t bits = (highest_segment(f->entry->segmap) + 1) * v->hdr->pps;
    f->pagemap = vdbitmap_new(bits, nullptr, 0, &f->entry->bitmap_dirty);
    e = vfd_seek(f->bmfd, 0, SEEK_SET, nullptr);
    if (!e && bits > 0) e = vfd_readx(f->bmfd, bm_words(f->pagemap), bitmap_bytes(f->pagemap));
    if (!e) vdbitmap_sethwm(f->pagemap);
  }
  if (!e) {
    kesp_vfdspec sspec = {nullptr, path, O_RDWR | O_CREAT, 0600, 0};
    f->segs = segset_build(sspec, kPage, v->hdr->pps);
  }
  if (e) {
    int32_t rc = kesp_errcode(e);
    release(key, f);
    return rc;
  }
  f->entry->openkey = key;
  *out = key;
  return key;
}

extern "C" KESP_EXPORT int32_t kesp_createfile(int32_t* out, int32_t vol, const char* name, int32_t mode,
                                               int32_t nkeys, const kesp_key* keys) {
  if (!out) return KESP_E_BUFNULL;
  if (nkeys > 0 && !keys) return KESP_E_BUFNULL;
  int32_t rc = kesp_file_create(vol, name, 0);
  if (rc < 0) return rc;
  rc = ofile_open(out, vol, name, nkeys > 0 ? 1 : mode);
  if (rc < 0) return rc;
  if (nkeys > 0) {
    // The indexes are built on the new, empty file; the file is then
    // opened in the mode asked for.
    int32_t ofn = *out;
    int32_t r = kesp_addindex(ofn, nkeys, keys);
    if (r == 0 && mode != 1) {
      r = kesp_file_close(ofn);
      if (r == 0) {
        r = ofile_open(out, vol, name, mode);
        if (r >= 0) return r;
      }
      *out = -1;
      return r;
    }
    if (r != 0) {
      kesp_file_close(ofn);
      kesp_rmfile(vol, name, 1);
      *out = -1;
      return r;
    }
    return ofn;
  }
  return rc;
}

extern "C" KESP_EXPORT int32_t kesp_rmfile(int32_t vol, const char* name, int32_t with_indexes) {
  if (with_indexes) {
    int32_t ofn;
    int32_t rc = ofile_open(&ofn, vol, name, 0);
    if (rc < 0) return rc;
    kesp_ofile* f = ofile_get(ofn);
    if (f->opens > 1) {
      kesp_file_close(ofn);
      return KESP_E_FILEOPEN;
    }
    std::vector<kesp_key> keys;
    std::vector<int32_t> slots;
    int32_t extent;
    rc = list_keys(ofn, &keys, &slots, &extent);
    std::vector<std::string> names;
    for (int32_t j : slots) {
      char n[kMaxName + 8];
      index_name(ofn, j, n, sizeof n);
      names.push_back(n);
    }
    kesp_file_close(ofn);
    if (rc < 0) return rc;
    // The data file goes first: a file left without its indexes is whole,
    // an index left without its file is removed with the next rmfile.
    if (int32_t r = kesp_file_remove(vol, name)) return r;
    for (const std::string& n : names) {
      int32_t r = kesp_file_remove(vol, n.c_str());
      if (r && r != KESP_E_NOFILE && !rc) rc = r;
    }
    return rc < 0 ? rc : 0;
  }
  return kesp_file_remove(vol, name);
}

extern "C" KESP_EXPORT int32_t kesp_rename(int32_t vol, const char* oldname, const char* newname) {
  kesp_vol* v = vol_get(vol);
  if (!v) return KESP_E_NOTMOUNTED;
  if (!oldname || !newname) return KESP_E_BUFNULL;
  if (strlen(newname) >= size_t(kMaxName)) return KESP_E_NAMELONG;
  if (!name_ok(newname)) return -EINVAL;
  if (find_entry(v->hdr, newname) >= 0 || clashes_with_segments(v->hdr, newname)) return KESP_E_EXISTS;
  int32_t i = find_entry(v->hdr, oldname);
  if (i < 0) return KESP_E_NOFILE;
  kesp_file_entry* e = &v->hdr->entries[i];
  if (is_open(e)) return KESP_E_FILEOPEN;
  v->hdr->dirty = 1;
  char op[kPathMax], np[kPathMax];
  vol_path(v, oldname, op, sizeof op);
  vol_path(v, newname, np, sizeof np);
  int32_t rc1 = kesp_errcode(segs_rename(op, np, e->segmap));
  int32_t rc2 = kesp_errcode(lnk_rename(op, np));
  memset(e->name, 0, sizeof e->name);
  strcpy(e->name, newname);
  // The header names the files by their new names at once.
  int32_t rc3 = vol_hdr_write(v);
  return rc1 ? rc1 : rc2 ? rc2 : rc3;
}

extern "C" KESP_EXPORT int32_t kesp_stat(int32_t vol, const char* name, kesp_fstat* st) {
  kesp_vol* v = vol_get(vol);
  if (!v) return KESP_E_NOTMOUNTED;
  if (!name || !st) return KESP_E_BUFNULL;
  if (strlen(name) >= size_t(kMaxName)) return KESP_E_NAMELONG;
  int32_t i = find_entry(v->hdr, name);
  if (i < 0) return KESP_E_NOFILE;
  fill_fstat(v, i, st);
  return 0;
}

extern "C" KESP_EXPORT void kesp_sethandlers(kesp_diskfull_fn d, kesp_writeerr_fn w) { set_handlers(d, w); }
