// Volumes: the volume table, the VolHdr header file and the volume
// operations (format, mount, dismount, flush, check, destroy, rename, list).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "btree.h"
#include "chain.h"
#include "leftovers.h"
#include "scan.h"

namespace kesp {
namespace {

kesp_vol* g_vols = nullptr;
int32_t g_nvols = 0;
int32_t g_volhwm = -1;  // last slot in use

constexpr const char* kHdrName = "VolHdr";

void release_slot(kesp_vol* v) {
  free(v->hdr);
  vfd_close(v->hdrfd);
  free(v->path);
  v->hdr = nullptr;
  v->hdrfd = nullptr;
  v->path = nullptr;
  v->uses = 0;
  v->state = 2;
  while (g_volhwm >= 0 && g_vols[g_volhwm].state == 2) --g_volhwm;
}

errinfo* open_hdr(const char* path, int flags, kesp_vfd** out) {
  char name[kPathMax];
  snprintf(name, sizeof name, "%s/%s", path, kHdrName);
  kesp_vfdspec spec = {nullptr, name, flags, 0600, VFD_PINNED};
  return vfd_open(spec, out);
}

// Reads and checks a header; 0 or -525.
int32_t read_hdr(kesp_vfd* fd, VolHdr* h) {
  if (vfd_readx(fd, h, sizeof(VolHdr))) return KESP_E_BADHDR;
  if (!volhdr_valid(h) || !volhdr_sane(h)) return KESP_E_BADHDR;
  return 0;
}

// Checks the chains of the data files that were not closed cleanly (all
// of them with flag 4) and repairs them on a writable mount; a read-only
// mount corrects only entries whose chain itself needs no change, in memory.
void check_chains(kesp_vol* v, int32_t flags, const std::vector<char>& unclean) {
  const bool writable = flags & KESP_MOUNT_WRITE;
  for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
    kesp_file_entry* e = &v->hdr->entries[i];
    // Data files and transaction lists are chains of record pages.
    if ((e->kind != 0 && e->kind != 3) || !(unclean[size_t(i)] || (flags & KESP_MOUNT_REPAIR))) continue;
    // Opened for reading first: a writable open would create a page-bitmap
    // file that is missing (the checks below report such files).
    int32_t ofn, w;
    if (ofile_open(&ofn, v->index, e->name, 0) < 0) continue;
    if (writable && ofile_open(&w, v->index, e->name, 1) < 0) {
      kesp_file_close(ofn);
      continue;
    }
    OpenPages src(ofn);
    ChainCheck c;
    check_chain(src, *e, &c);
    if (!c.damage.empty()) {
      if (writable) {
        int32_t rc = apply_chain_fixes(ofn, c);
        if (rc == 0)
          printerr("%s: file %s: %s; repaired\n", v->path, e->name, c.damage.c_str());
        else
          printerr("%s: file %s: %s; repair failed (%s)\n", v->path, e->name, c.damage.c_str(), kesp_errormsg(rc));
      } else if (c.fixes.empty()) {
        e->first = c.first;
        e->last = c.last;
        e->pages = c.pages;
        e->records = c.records;
        printerr("%s: file %s: %s; entry corrected in memory (read-only mount)\n", v->path, e->name, c.damage.c_str());
      } else {
        printerr("%s: file %s: %s; not repaired (read-only mount)\n", v->path, e->name, c.damage.c_str());
      }
    }
    if (writable) kesp_file_close(ofn);
    kesp_file_close(ofn);
  }
}

bool name_safe(const char* name) {
  if (!memchr(name, 0, kMaxName)) return false;
  return !strchr(name, '/') && strcmp(name, "..") != 0 && strcmp(name, ".") != 0 && *name;
}

}  // namespace

void entry_reset(kesp_file_entry* e) {
  memset(e, 0, sizeof *e);
  e->kind = e->openkey = e->first = e->last = e->index = -1;
}

bool volhdr_valid(const VolHdr* h) { return h->magic == kVolMagic && h->seal == kVolSeal; }

bool volhdr_sane(const VolHdr* h) {
  // pages per segment come from CBX_SEGSIZE >> 13, a 32-bit byte count.
  if (h->filehwm < 0 || h->filehwm >= kEntries || h->pps < 1 || h->pps > int32_t(0xffffffffu >> 13)) return false;
  if (!memchr(h->title, 0, sizeof h->title)) return false;
  for (int32_t i = 0; i <= h->filehwm; ++i) {
    const kesp_file_entry& e = h->entries[i];
    if (e.kind == -1) continue;
    if (e.kind < 0 || e.kind > 3 || !name_safe(e.name)) return false;
  }
  return true;
}

void vol_table_init() {
  if (g_vols) return;
  g_nvols = int32_t(limits().maxvols);
  g_vols = static_cast<kesp_vol*>(xcalloc(size_t(g_nvols), sizeof(kesp_vol)));
  for (int32_t i = 0; i < g_nvols; ++i) {
    g_vols[i].state = 2;
    g_vols[i].index = i;
  }
  g_volhwm = -1;
}

void vol_table_free() {
  // Volumes still mounted lose their slots unwritten; their header files
  // are closed, which also ends their locks.
  for (int32_t i = 0; g_vols && i < g_nvols; ++i)
    if (g_vols[i].state == 0) release_slot(&g_vols[i]);
  free(g_vols);
  g_vols = nullptr;
  g_nvols = 0;
  g_volhwm = -1;
}

kesp_vol* vol_get(int32_t vol) {
  if (!g_vols || vol < 0 || vol >= g_nvols || g_vols[vol].state != 0) return nullptr;
  return &g_vols[vol];
}

kesp_vol* vol_bypath(const char* path) {
  for (int32_t i = 0; i <= g_volhwm; ++i)
    if (g_vols[i].state == 0 && vdstrcmp(g_vols[i].path, path) == 0) return &g_vols[i];
  return nullptr;
}

void vol_path(const kesp_vol* v, const char* name, char* out, size_t room) {
  snprintf(out, room, "%s%c%s", v->path, '/', name);
}

int32_t vol_hdr_write(kesp_vol* v) {
  // A read-only mount keeps its header in memory only.
  if (!v->writable) return 0;
  if (int32_t rc = kesp_errcode(vfd_pwritex(v->hdrfd, v->hdr, sizeof(VolHdr), 0))) return rc;
  v->stale = 0;
  ofile_hdr_written(v->index);
  return 0;
}

int32_t vol_hdr_sync(kesp_vol* v) {
  if (int32_t rc = vol_hdr_write(v)) return rc;
  return v->writable ? kesp_errcode(vfd_sync(v->hdrfd)) : 0;
}

void vol_hdr_touch(int32_t vol) {
  if (kesp_vol* v = vol_get(vol)) v->stale = 1;
}

void vol_hdr_write_stale() {
  for (int32_t i = 0; i <= g_volhwm; ++i)
    if (g_vols[i].state == 0 && g_vols[i].stale) vol_hdr_now(i);
}

void vol_hdr_now(int32_t vol) {
  kesp_vol* v = vol_get(vol);
  if (v && vol_hdr_write(v) != 0) printerr(cat(225, "Could not update header for volume %s\n"), v->path);
}

}  // namespace kesp

using namespace kesp;

extern "C" KESP_EXPORT int32_t kesp_format(const char* path, const char* title) {
  if (!path || !title) return KESP_E_BUFNULL;
  if (strlen(title) >= size_t(kMaxName)) return KESP_E_NAMELONG;
  if (utf8_mkdir(path) != 0 && errno != EEXIST) return -errno;
  auto* h = static_cast<VolHdr*>(xcalloc(1, sizeof(VolHdr)));
  strcpy(h->title, title);
  h->magic = kVolMagic;
  h->seal = kVolSeal;
  h->pps = int32_t(limits().segsize >> 13);
  for (auto& e : h->entries) entry_reset(&e);
  kesp_vfd* fd;
  int32_t rc = kesp_errcode(open_hdr(path, O_WRONLY | O_CREAT | O_TRUNC, &fd));
  if (rc == 0) {
    rc = kesp_errcode(vfd_writex(fd, h, sizeof *h));
    int32_t rc2 = kesp_errcode(vfd_close(fd));
    if (rc == 0) rc = rc2;
  }
  free(h);
  return rc;
}

extern "C" KESP_EXPORT int32_t kesp_mount(const char* path, int32_t flags, int32_t lock, int32_t nowait) {
  if (!path) return KESP_E_BUFNULL;
  if (!g_vols) return KESP_E_NOTMOUNTED;
  if (kesp_vol* v = vol_bypath(path)) {
    ++v->uses;
    return v->index;
  }
  struct stat st;
  if (vdstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) return KESP_E_BADVERSION;
  // A writable mount opens an existing header only: creating one in a
  // directory that is not a volume would leave an empty VolHdr behind.
  kesp_vfd* fd;
  if (errinfo* e = open_hdr(path, (flags & KESP_MOUNT_WRITE) ? O_RDWR : O_RDONLY, &fd)) {
    int32_t rc = kesp_errcode(e);
    if (rc == -ENOENT && (flags & KESP_MOUNT_WRITE) && vdstat(path, &st) == 0) return KESP_E_BADHDR;
    return rc;
  }
  if (lock == 1 && vfd_lock(fd, nowait)) {
    vfd_close(fd);
    return KESP_E_BUSY;
  }
  kesp_vol* v = nullptr;
  for (int32_t i = 0; i < g_nvols; ++i)
    if (g_vols[i].state == 2) {
      v = &g_vols[i];
      break;
    }
  if (!v) {
    vfd_close(fd);
    return KESP_E_TOOMANYVOLS;
  }
  v->state = 0;
  v->uses = 1;
  v->hdrfd = fd;
  v->writable = (flags & KESP_MOUNT_WRITE) ? 1 : 0;
  if (v->index > g_volhwm) g_volhwm = v->index;
  v->hdr = static_cast<VolHdr*>(xcalloc(1, sizeof(VolHdr)));
  if (read_hdr(fd, v->hdr) != 0) {
    release_slot(v);
    return KESP_E_BADHDR;
  }
  v->path = xstrdup(path);
  // Files whose entry on disk says open or with a changed page bitmap were
  // not closed cleanly: their chains are checked below.
  std::vector<char> unclean(kEntries, 0);
  for (int32_t i = 0; i <= v->hdr->filehwm; ++i)
    unclean[size_t(i)] = v->hdr->entries[i].openkey != -1 || v->hdr->entries[i].bitmap_dirty != 0;
  // Before the files are opened and closed below: each close writes the
  // header with the file marked closed, which must not reach the disk
  // before its chain is mended.
  check_chains(v, flags, unclean);
  // What processes that ended left: scratch files go, lists they left open
  // are rolled back or applied (before the indexes are built from the
  // records), then the indexes that were open or have no file are built
  // from the records just checked, and files that nothing names go.
  mount_remove_scratch(v->index);
  trans_mount_recover(v->index, unclean);
  rebuild_unclean_indexes(v->index, unclean);
  mount_remove_leftovers(v->index);
  bool failed = false;
  for (int32_t i = 0; i <= v->hdr->filehwm; ++i) {
    kesp_file_entry* e = &v->hdr->entries[i];
    if (e->kind == -1) continue;
    int32_t ofn;
    int32_t orc = ofile_open(&ofn, v->index, e->name, 0);
    if (orc >= 0) {
      kesp_file_close(ofn);
      continue;
    }
    // Only a file that is not there is removed from the header: a file that
    // fails to open for another reason (a full open-file table, no
    // descriptor left, no permission) still holds its records.
    if ((flags & KESP_MOUNT_REPAIR) && orc == -ENOENT) {
      printerr(cat(229, "%s: missing file %s; deleting from volume header\n"), path, e->name);
      entry_reset(e);
      v->hdr->dirty = 1;
    } else {
      printerr(cat(230, "Warning: %s missing file %s\n"), path, e->name);
      if (flags & KESP_MOUNT_WRITE) failed = true;
    }
  }
  if (failed) {
    kesp_dismount(v->index, 0);
    return KESP_E_BADHDR;
  }
  return v->index;
}

extern "C" KESP_EXPORT int32_t kesp_dismount(int32_t vol, int32_t flush) {
  kesp_vol* v = vol_get(vol);
  if (!v) return KESP_E_NOTMOUNTED;
  if (v->uses == 1) {
    // Files still open on the volume are closed with it (written when
    // flushing), so no handle outlives the header it points into.
    if (int32_t rc = ofile_close_volume(vol, flush)) return rc;
  }
  if (int32_t rc = pool_dropvol(vol, flush)) return rc;
  // A flushing dismount is durable: the pages written reach the disk before
  // the header (written at the last dismount) and the header itself.
  if (flush)
    if (int32_t rc = ofile_sync_volume(vol)) return rc;
  if (--v->uses > 0) return 0;
  int32_t rc = 0;
  if ((v->hdr->dirty == 1 || v->stale) && flush) {
    v->hdr->dirty = 0;
    rc = vol_hdr_write(v);
  }
  if (rc == 0 && flush && v->writable) rc = kesp_errcode(vfd_sync(v->hdrfd));
  release_slot(v);
  return rc;
}

extern "C" KESP_EXPORT int32_t kesp_flushvol(int32_t vol) {
  kesp_vol* v = vol_get(vol);
  if (!v) return KESP_E_NOTMOUNTED;
  // Durable: the written pages and page bitmaps of the volume's open files
  // reach the disk before the header that names them, then the header.
  int32_t rc = pool_flushvol(vol);
  if (rc == 0) rc = ofile_sync_volume(vol);
  int32_t rc2 = rc == 0 ? vol_hdr_sync(v) : vol_hdr_write(v);
  return rc ? rc : rc2;
}

extern "C" KESP_EXPORT int32_t kesp_isdirty(int32_t vol) {
  kesp_vol* v = vol_get(vol);
  return v ? v->hdr->dirty : 1;
}

extern "C" KESP_EXPORT int32_t kesp_volck(const char* path) {
  if (!path) return KESP_E_BUFNULL;
  kesp_vfd* fd;
  if (errinfo* e = open_hdr(path, O_RDONLY, &fd)) return kesp_errcode(e);
  VolHdr h;
  errinfo* e = vfd_readx(fd, &h, sizeof h);
  vfd_close(fd);
  if (e) return KESP_E_BADHDR;
  h.title[sizeof h.title - 1] = 0;
  hb_dprintf(2, "Volume <%s> header:\n", path);
  hb_dprintf(2, "\ttitle\t%s\n", h.title);
  hb_dprintf(2, "\tdirty\t%s\n", h.dirty ? "TRUE" : "FALSE");
  hb_dprintf(2, "\tflags\t0x%lx\n", static_cast<unsigned long>(uint32_t(h.flags)));
  hb_dprintf(2, "\tseal\t0x%lx\n", static_cast<unsigned long>(uint32_t(h.seal)));
  hb_dprintf(2, "\tfilehwm\t%lu\n", static_cast<unsigned long>(uint32_t(h.filehwm)));
  hb_dprintf(2, "\tfilelwm\t%lu\n", static_cast<unsigned long>(uint32_t(h.filelwm)));
  hb_dprintf(2, "\tpages per seg %lu\n", static_cast<unsigned long>(uint32_t(h.pps)));
  if (!volhdr_valid(&h)) return KESP_E_BADHDR;
  if (!volhdr_sane(&h)) return KESP_E_BADHDR;
  // Each data file's chain must agree with its entry: a volume left by a
  // process that ended mid-change, or damaged, is reported here.
  int32_t rc = 0;
  for (int32_t i = 0; i <= h.filehwm; ++i) {
    const kesp_file_entry& e = h.entries[i];
    if (e.kind != 0 && e.kind != 3) continue;
    char base[kPathMax];
    snprintf(base, sizeof base, "%s/%s", path, e.name);
    DiskPages src(base, e.segmap, h.pps);
    ChainCheck c;
    if (!src.ok()) c.damage = "its page bitmap cannot be read";
    else check_chain(src, e, &c);
    if (!c.damage.empty()) {
      printerr("%s: file %s: %s\n", path, e.name, c.damage.c_str());
      rc = KESP_E_BADHDR;
    }
  }
  // Then what a mount relies on beside the chains: files and segments of
  // every entry, no scratch files or lists left by a process that ended,
  // no files of removed entries.
  std::vector<std::string> findings = volck_header_findings(path, &h);
  // With the chains whole, the index directories and every index against
  // the records, through a read-only mount (or the mount this process has).
  if (rc == 0 && findings.empty() && g_vols && pool_exists()) {
    kesp_vol* mine = vol_bypath(path);
    int32_t v = mine ? mine->index : kesp_mount(path, 0, 0, 0);
    if (v < 0) {
      // A full volume table is this process's limit, not the volume's fault.
      if (v != KESP_E_TOOMANYVOLS) findings.push_back(std::string("read-only mount failed: ") + kesp_errormsg(v));
    } else {
      for (std::string& f : volck_index_findings(v)) findings.push_back(std::move(f));
      if (!mine) kesp_dismount(v, 0);
    }
  }
  for (const std::string& f : findings) printerr("%s: %s\n", path, f.c_str());
  return findings.empty() ? rc : KESP_E_BADHDR;
}

extern "C" KESP_EXPORT int32_t kesp_destroyvol(const char* path) {
  if (!path) return KESP_E_BUFNULL;
  if (g_vols && vol_bypath(path)) return KESP_E_BUSY;
  struct stat st;
  if (vdstat(path, &st) != 0) return -errno;
  if (S_ISREG(st.st_mode)) return utf8_unlink(path) == 0 ? 0 : -errno;
  if (!S_ISDIR(st.st_mode)) return KESP_E_NOFILE;
  kesp_vfd* fd;
  if (open_hdr(path, O_RDONLY, &fd)) return KESP_E_BADHDR;
  VolHdr h;
  int32_t rc = read_hdr(fd, &h);
  vfd_close(fd);
  if (rc) return rc;
  char name[kPathMax];
  snprintf(name, sizeof name, "%s/%s", path, kHdrName);
  utf8_unlink(name);
  for (int32_t i = 0; i <= h.filehwm; ++i) {
    const kesp_file_entry& e = h.entries[i];
    if (e.kind == -1) continue;
    snprintf(name, sizeof name, "%s/%s", path, e.name);
    segs_remove(name, e.segmap);
    lnk_remove(name);
  }
  if (rmdir(path) == 0 || errno == ENOENT) return 0;
  int err = errno;
  errinfo* er = err_setstr(ERRT_SYSTEM, err, cat(224, "Unable to remove volume '%s' (%s)\n"), path,
                           vrdn_strerror(err));
  err_print(er);
  char aside[kPathMax + 16];
  for (uint32_t n = 0;; ++n) {
    snprintf(aside, sizeof aside, "%s_X%x", path, n);
    if (vdstat(aside, &st) != 0) break;
  }
  if (vrdn_rename(path, aside) == 0)
    printerr(cat(227, "Renamed volume '%s' to '%s' - manual cleanup required.\n"), path, aside);
  else
    printerr(cat(226, "Attempt to rename volume '%s' to '%s' failed (%s)\n"), path, aside,
             vrdn_strerror(errno));
  return -err;
}

extern "C" KESP_EXPORT int32_t kesp_renamevol(const char* oldpath, const char* newpath) {
  if (!oldpath || !newpath) return KESP_E_BUFNULL;
  kesp_destroyvol(newpath);
  return vrdn_rename(oldpath, newpath) == 0 ? 0 : -errno;
}

namespace kesp {
void fill_fstat(kesp_vol* v, int32_t i, kesp_fstat* st) {
  const kesp_file_entry& e = v->hdr->entries[i];
  memset(st, 0, sizeof *st);
  memcpy(st->name, e.name, sizeof st->name);
  st->entry = i;
  st->kind = e.kind;
  st->pages = e.pages;
  char base[kPathMax];
  vol_path(v, e.name, base, sizeof base);
  int32_t size = 0;
  if (segs_size(base, e.segmap, &size)) size = 0;
  st->size = size;
  st->records = e.records;
  st->keys = e.keys;
}
}  // namespace kesp

extern "C" KESP_EXPORT int32_t kesp_dirstat(int32_t vol, kesp_fstat* records, int32_t max) {
  kesp_vol* v = vol_get(vol);
  if (!v) return KESP_E_NOTMOUNTED;
  if (!records && max > 0) return KESP_E_BUFNULL;
  int32_t n = 0;
  for (int32_t i = 0; i <= v->hdr->filehwm && n < max; ++i)
    if (v->hdr->entries[i].kind != -1) fill_fstat(v, i, &records[n++]);
  return n;
}
