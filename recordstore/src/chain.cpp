// The page chain of a data file checked against its file entry: used by a
// mount (which repairs what it finds in files that were not closed
// cleanly) and by kesp_volck (which reports it).
//
// Pages reach the disk in an order that keeps the chain from the first page
// walkable (a new page and its links before its neighbours' links, those
// before the entry names it), so after a process ends at any point the
// chain from the first page is the truth, and the entry's last page, page
// count and record count may lag behind it. Damage beyond that (a link
// leading to a page that is no chain page, back to an earlier page or to a
// page that does not link back) ends the forward walk; the pages that lead
// back from the entry's last page are then joined on, so records behind a
// broken link are kept where the backward links allow.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <set>

#include "chain.h"

namespace kesp {

namespace {

bool chain_page(ChainPages& src, int32_t page, char* buf) {
  if (page < 0 || !src.allocated(page) || src.read(page, buf) != 0) return false;
  // Its links are judged by the walks below, not here: a page whose next
  // link is damaged still holds its records.
  return pg_check(buf, page) == 0;
}

int32_t visible_records(const char* p) {
  int32_t n = 0;
  for (int32_t i = 0; i < pg_nslots(p); ++i) {
    int32_t off = pg_slot(p, i);
    if (off == -1) continue;
    RecHdr h;
    memcpy(&h, p + off, 4);
    n += h.placement != 2 && (h.kind == 0 || h.kind == 3);
  }
  return n;
}

template <class... A>
void note(ChainCheck* out, const char* fmt, A... a) {
  if (!out->damage.empty()) return;
  char msg[160];
  snprintf(msg, sizeof msg, fmt, a...);
  out->damage = msg;
}

}  // namespace

void check_chain(ChainPages& src, const kesp_file_entry& e, ChainCheck* out) {
  *out = ChainCheck();
  static thread_local char buf[kPage];
  std::set<int32_t> seen;
  std::vector<int32_t> prevs, nexts;  // links as found, by chain position
  // Forward from the first page: each page must be a chain page, new to the
  // walk and link back to the page before it.
  int32_t p = -1, q = e.first;
  while (q != -1) {
    if (seen.count(q)) {
      note(out, "page %d leads back to page %d, met before", p, q);
      break;
    }
    if (!chain_page(src, q, buf)) {
      note(out, p == -1 ? "first page %d is no chain page" : "page %d leads to page %d, which is no chain page", p == -1 ? q : p, q);
      break;
    }
    if (pg_i32(buf, kOffPrev) != p) {
      note(out, "page %d does not link back to page %d", q, p);
      break;
    }
    seen.insert(q);
    out->chain.push_back(q);
    prevs.push_back(p);
    nexts.push_back(pg_i32(buf, kOffNext));
    out->records += visible_records(buf);
    p = q;
    q = pg_i32(buf, kOffNext);
  }
  const bool broken = q != -1;
  // Backward from the entry's last page when the forward walk did not end
  // there: the pages that still link to each other are joined on.
  std::vector<int32_t> back;
  std::vector<int32_t> bprev, bnext;
  if (broken || p != e.last) {
    int32_t r = e.last, came = -1;
    while (r != -1 && !seen.count(r) && chain_page(src, r, buf)) {
      if (came != -1 && pg_i32(buf, kOffNext) != came) break;
      seen.insert(r);
      back.push_back(r);
      bprev.push_back(pg_i32(buf, kOffPrev));
      bnext.push_back(pg_i32(buf, kOffNext));
      out->records += visible_records(buf);
      came = r;
      r = pg_i32(buf, kOffPrev);
    }
    if (!broken && back.empty() && e.last != p) note(out, "the chain ends at page %d, the entry names %d", p, e.last);
    if (!back.empty()) {
      if (!broken) note(out, "the chain ends at page %d, the entry names %d", p, e.last);
      note(out, "pages %d to %d are joined to the chain after page %d", back.back(), back.front(), p);
    }
  }
  // The links that make the chain whole again.
  for (size_t i = back.size(); i-- > 0;) {
    out->chain.push_back(back[i]);
    prevs.push_back(bprev[i]);
    nexts.push_back(bnext[i]);
  }
  for (size_t i = 0; i < out->chain.size(); ++i) {
    int32_t want_prev = i == 0 ? -1 : out->chain[i - 1];
    int32_t want_next = i + 1 == out->chain.size() ? -1 : out->chain[i + 1];
    if (prevs[i] != want_prev) out->fixes.push_back({out->chain[i], kOffPrev, want_prev});
    if (nexts[i] != want_next) out->fixes.push_back({out->chain[i], kOffNext, want_next});
  }
  out->first = out->chain.empty() ? -1 : out->chain.front();
  out->last = out->chain.empty() ? -1 : out->chain.back();
  // The index directory page is counted with the chain's pages.
  const bool dir = e.index >= 0 && src.allocated(e.index);
  out->pages = int32_t(out->chain.size()) + (dir ? 1 : 0);
  if (out->pages != e.pages)
    note(out, "%d chain pages%s, the entry says %d", int32_t(out->chain.size()), dir ? " and the index directory" : "", e.pages);
  if (out->records != e.records) note(out, "%d records, the entry says %d", out->records, e.records);
  // Pages the bitmap holds outside the chain (taken by a page addition that
  // did not finish, or left by a release that did not), but the index
  // directory page.
  for (int32_t pg = src.next_allocated(0); pg >= 0; pg = src.next_allocated(pg + 1))
    if (!seen.count(pg) && pg != e.index) out->orphans.push_back(pg);
  if (!out->orphans.empty()) note(out, "%d pages allocated outside the chain", int32_t(out->orphans.size()));
}

// ---- Pages of a file that is not open: read from its files directly ----

DiskPages::DiskPages(const char* base, const uint32_t* segmap, int32_t pps) : base_(base), pps_(pps) {
  memcpy(segmap_, segmap, sizeof segmap_);
  int32_t top = -1;
  for (int32_t s = kSegments - 1; s >= 0 && top < 0; --s)
    if ((segmap[s / 32] >> (s % 32)) & 1) top = s;
  nbits_ = int64_t(top + 1) * pps;
  if (nbits_ > INT32_MAX) nbits_ = INT32_MAX;
  char real[kPathMax];
  lnk_resolve(base, real, sizeof real);
  int fd = vdopen(real, O_RDONLY, 0);
  ok_ = fd >= 0;
  if (!ok_) return;
  size_t want = size_t((nbits_ + 31) / 32) * 4;
  bitmap_.assign(want, 0);
  size_t got = 0;
  while (got < want) {
    ssize_t r = ::read(fd, bitmap_.data() + got, want - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  ok_ = got == want;
}

DiskPages::~DiskPages() {
  for (auto& s : fds_)
    if (s.second >= 0) close(s.second);
}

bool DiskPages::allocated(int32_t page) {
  if (!ok_ || page < 0 || page >= nbits_) return false;
  if (!((segmap_[page / pps_ / 32] >> (page / pps_ % 32)) & 1)) return false;
  return (bitmap_[size_t(page / 8)] >> (page % 8)) & 1;
}

int32_t DiskPages::next_allocated(int32_t from) {
  for (int64_t p = from < 0 ? 0 : from; p < nbits_;) {
    if ((p & 7) == 0 && bitmap_[size_t(p / 8)] == 0) {
      p += 8;
      continue;
    }
    if (allocated(int32_t(p))) return int32_t(p);
    ++p;
  }
  return -1;
}

int32_t DiskPages::read(int32_t page, char* buf) {
  uint32_t seg = uint32_t(page / pps_);
  auto it = fds_.find(seg);
  if (it == fds_.end()) {
    char name[kPathMax], real[kPathMax];
    segment_name(base_.c_str(), seg, name, sizeof name);
    lnk_resolve(name, real, sizeof real);
    it = fds_.emplace(seg, vdopen(real, O_RDONLY, 0)).first;
  }
  if (it->second < 0) return -EIO;
  off_t at = off_t(page % pps_) * kPage;
  ssize_t r = pread(it->second, buf, kPage, at);
  return r == kPage ? 0 : -EIO;
}

// ---- Pages of an open file: read past the buffer pool ----

bool OpenPages::allocated(int32_t page) {
  kesp_ofile* f = ofile_get(ofn_);
  return f && page >= 0 && page < bm_count(f->pagemap) && vdbitmap_isset(f->pagemap, page);
}

int32_t OpenPages::bits() {
  kesp_ofile* f = ofile_get(ofn_);
  return f ? bm_count(f->pagemap) : 0;
}

int32_t OpenPages::next_allocated(int32_t from) {
  kesp_ofile* f = ofile_get(ofn_);
  if (!f) return -1;
  for (int32_t p = vdbitmap_next_set(f->pagemap, from); p >= 0 && p < bm_count(f->pagemap);
       p = vdbitmap_next_set(f->pagemap, p + 1))
    if (allocated(p)) return p;
  return -1;
}

int32_t OpenPages::read(int32_t page, char* buf) { return IO_ReadPage(ofn_, page, buf); }

int32_t apply_chain_fixes(int32_t ofn, const ChainCheck& c) {
  kesp_ofile* f = ofile_get(ofn);
  if (!f) return KESP_E_NOTOPEN;
  // The links first, each page written at once, then the entry; the pages
  // outside the chain leave the bitmap last (each release writes the
  // header, which by then names the repaired chain).
  for (const ChainFix& x : c.fixes) {
    char* p;
    if (int32_t rc = kesp_buf_fix(ofn, x.page, &p)) return rc;
    pg_set32(p, x.field, x.value);
    kesp_buf_dirty(p);
    int32_t rc = kesp_buf_write(p);
    kesp_buf_unfix(p);
    if (rc) return rc;
  }
  f->entry->first = c.first;
  f->entry->last = c.last;
  f->entry->pages = c.pages;
  f->entry->records = c.records;
  vol_get(f->vol)->hdr->dirty = 1;
  if (int32_t rc = vol_hdr_write(vol_get(f->vol))) return rc;
  kesp_buf_droplist(ofn, int32_t(c.orphans.size()), c.orphans.data());
  for (int32_t pg : c.orphans)
    if (int32_t rc = kesp_page_free(ofn, pg)) return rc;
  return 0;
}

}  // namespace kesp
