// Immediate saves through the media daemon's shared memory: the set-up,
// claiming records under the shared lock word, the table of pieces, holes
// and file-mark notes, the buffer handed to the engine, and the named
// shared-memory objects.
//
// The region belongs to another process: its geometry (control words 2 to
// 6, the set-up answer's offsets) is read once, checked against the mapped
// size and kept here; the words the daemon changes while we run (active,
// last index, owners) are read once per use and checked before use.
#include "cbx/immediate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include <callnet/clnt.h>
#include <callnet/xdrfr.h>
#include <hostbase/killevent.h>
#include <hostbase/output.h>

#include "cbx/asdf.h"
#include "cbx/mmclnt.h"
#include "cbx/paths.h"
#include "cbx/ssbook.h"
#include "cbx_internal.h"
#include "immediate.h"
#include "pending.h"

namespace {

// Lets a save write its stream straight into records of memory shared with the media daemon.
// immediate_setup maps the region and attaches an Immediate to the session; immediate_writer then
// describes each filled record to the daemon through a table of pieces and claims the next one. In
// between, get_immediate_buf and set_immediate_buf place data in the current record and
// immediate_mark adds notes, all working on the table's last, still open piece. Failures while
// claiming or sending set sc->failed, after which the writer hands out no more room.
// immediate_discard gives back what is held.
constexpr uint32_t kCtlBytes = 4 * ICHUNK_W_OWNERS;

// ---- process-wide settings and markers, each read once ----

bool marker(const char* name) {
  const char* dir = find_cbxdebugdir();
  if (!dir) return false;
  std::string path = std::string(dir) + "/" + name;
  return access(path.c_str(), F_OK) == 0;
}

bool immediate_off() {
  // Evaluated on the first call and kept for the life of the process; a marker file created later
  // goes unnoticed.
  static const bool v = marker("noimmediate");
  return v;
}

bool limit_read() {
  static const bool v = marker("limitread");
  return v;
}

struct Snooze {
  // Length of the first sleep; 0 means trying again without sleeping.
  uint32_t first_ms = 1;
  // Total wait after which the daemon is asked whether it is alive.
  uint32_t max_ms = 15000;
};

const Snooze& snooze_settings() {
  // Runs once. strtoul turns text that is not a number into 0, so such a setting acts like an
  // explicit 0.
  static const Snooze s = [] {
    Snooze v;
    const char* a = getenv("CBX_ISNOOZE_MS");
    const char* b = getenv("CBX_MAX_MSWAIT");
    if (a) v.first_ms = static_cast<uint32_t>(strtoul(a, nullptr, 10));
    if (b) v.max_ms = static_cast<uint32_t>(strtoul(b, nullptr, 10));
    if (a || Debug > 2) hb_dprintf(1, "snoozing starts at %u ms per try\n", v.first_ms);
    if (b || Debug > 2) hb_dprintf(1, "going %lu milliseconds before blocking\n", static_cast<unsigned long>(v.max_ms));
    return v;
  }();
  return s;
}

// ---- shared-memory objects ----

uint32_t round16(uint32_t v) { return (v + 15u) & ~15u; }

// held is cleared before the word is released, because another process may own the lock straight
// afterwards. The release order makes everything written under the lock visible to the next
// holder.
void shm_unlock(shmem_t* s) {
  s->held = 0;
  if (s->lock) __atomic_store_n(s->lock, 0, __ATOMIC_RELEASE);
}

// Frees the word without looking at who holds it; shmem_create uses it on a region just made.
void shm_reset(shmem_t* s) {
  if (s->lock) __atomic_store_n(s->lock, 0, __ATOMIC_RELEASE);
}

int32_t shm_trylock(shmem_t* s) {
  if (!s->lock) return 0;
  // Zero means the lock was free and is now ours. A failed try merely stores -1 over a word that
  // was already nonzero, so the real holder is not disturbed. Without a lock word the try does not
  // succeed.
  if (__atomic_exchange_n(s->lock, -1, __ATOMIC_ACQ_REL) != 0) return 0;
  s->held = 1;
  return 1;
}

// Also cleans up an object that shmem_create left half built, so each part is tested before it is
// released.
void named_destroy(shmem_t** pp) {
  shmem_t* s = pp ? *pp : nullptr;
  if (!s) return;
  // The lock word lies inside the mapping, so it has to be released before munmap.
  if (s->held) shm_unlock(s);
  if (s->base) munmap(s->base, s->size);
  if (s->handle >= 0) close(s->handle);
  // Only the creator removes the name. The prefix up to the colon is not part of the object name:
  // "nt:cbxsm7" is unlinked as "/cbxsm7".
  if (s->created && s->name) {
    const char* colon = strchr(s->name, ':');
    std::string posix = std::string("/") + (colon ? colon + 1 : s->name);
    shm_unlink(posix.c_str());
  }
  free(s->name);
  free(s);
  *pp = nullptr;
}

void unnamed_destroy(shmem_t** pp) {
  shmem_t* s = pp ? *pp : nullptr;
  if (!s) return;
  // base points into this allocation and must not be freed itself.
  free(s->priv);
  free(s->name);
  free(s);
  *pp = nullptr;
}

const shmem_ops named_ops = {named_destroy, named_destroy, shm_trylock, shm_unlock, shm_reset};
const shmem_ops unnamed_ops = {unnamed_destroy, unnamed_destroy, shm_trylock, shm_unlock, shm_reset};

// "cbxsm" followed by one to ten digits.
bool valid_region_name(const char* n) {
  if (strncmp(n, "cbxsm", 5) != 0) return false;
  size_t digits = strspn(n + 5, "0123456789");
  // Ten digits hold the largest 32-bit key, 4294967295. Requiring the end of the text right after
  // them keeps slashes and suffixes out of the object name.
  return digits >= 1 && digits <= 10 && n[5 + digits] == '\0';
}

errinfo* map_failed(const char* name, const char* why) {
  errinfo* e = err_setstr(ERRT_SYSTEM, 5, cbx::cat(955, "failed to map shmem object %s: %s"), name, why);
  printerr("%s\n", e->text);
  return e;
}

// ---- the immediate-save object ----

struct Immediate {
  shmem_t* shm = nullptr;
  // Points into the mapping, as do records and write_pos; none of them may be used once the region
  // is unmapped.
  int32_t* control = nullptr;
  char* records = nullptr;
  uint64_t area_size = 0;
  uint32_t note_size = 0;
  // Address of stream position 0 in the current record, behind the headers and a leading note.
  char* write_pos = nullptr;
  // Number of table entries in use; while a record is held, the last one is the open piece.
  uint32_t nchunks = 0;
  ichunk_t chunks[ICHUNK_TABLE];
  // Geometry, read once at set-up and checked.
  uint32_t rec_size = 0, nrecs = 0, rec_hdr = 0, chunk_hdr = 0;
  // -1 when no record is held.
  int32_t cur = -1;  // record being written
  bool told_buf = false, told_mark = false;

  // Acquire loads here and release stores below make what one process wrote before changing a word
  // visible to the other once it sees the change.
  int32_t load(uint32_t w) const { return __atomic_load_n(&control[w], __ATOMIC_ACQUIRE); }
  void store(uint32_t w, int32_t v) { __atomic_store_n(&control[w], v, __ATOMIC_RELEASE); }
  int32_t owner(uint32_t r) const { return load(ICHUNK_W_OWNERS + r); }
  // Multiplied in 64 bits, since record number times record size need not fit in 32.
  char* record(int32_t r) const { return records + static_cast<uint64_t>(r) * rec_size; }
  // files is -1 for stream data and otherwise the file count of a note. immediate_mark adds two
  // entries without looking at the result, so ICHUNK_FLUSH_AT must stay below ICHUNK_TABLE.
  bool add(int32_t files, int32_t rec, uint32_t off, uint32_t len) {
    if (nchunks >= ICHUNK_TABLE) return false;
    chunks[nchunks++] = {files, rec, static_cast<int32_t>(off), static_cast<int32_t>(len)};
    return true;
  }
};

Immediate* current(cbx_sc** scp = nullptr) {
  cbx_sc* sc = cbx_getsc();
  if (scp) *scp = sc;
  return sc ? static_cast<Immediate*>(sc->immediate) : nullptr;
}

// The stream carries its ssid in the x_public pointer; zero means the session's own. Owner words
// hold this value, so giving a record back needs the same one.
uint32_t stream_ssid(cbx_sc* sc) {
  auto v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sc->xdrs.x_public));
  return v ? v : sc->ssid;
}

// Gives a record back unless the daemon already did (owner word not ours).
void give_back(Immediate* im, int32_t r, uint32_t ssid) {
  // Also covers -1, no record held.
  if (r < 0 || static_cast<uint32_t>(r) >= im->nrecs) return;
  int32_t* w = &im->control[ICHUNK_W_OWNERS + r];
  int32_t mine = static_cast<int32_t>(ssid);
  // Compared and cleared in one step: a plain store could free a record that the daemon had
  // already taken back and someone else had claimed since.
  __atomic_compare_exchange_n(w, &mine, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void destroy(Immediate* im, uint32_t ssid) {
  if (!im) return;
  // The owner words are in the mapping, so the record goes back before the region is destroyed.
  // control is still null when the geometry was refused.
  if (im->control) give_back(im, im->cur, ssid);
  if (im->shm) im->shm->ops->destroy(&im->shm);
  delete im;
}

// One wait step k of a wait that has slept `total` ms so far. false: the
// wait must end, the media daemon being gone (its null call fails: it
// neither gives records back nor frees the lock any more) or the process
// being stopped.
bool wait_step(uint32_t k, uint64_t& total, const char* what, cbx_sc* sc) {
  if (Quit) {
    hb_dprintf(1, "%s", "immediate save stopped\n");
    return false;
  }
  const Snooze& s = snooze_settings();
  if (total < s.max_ms) {
    // Nothing is slept, but each try counts as one so that the limit is still reached.
    if (s.first_ms == 0) {
      total += 1;
    } else {
      // Sleeps grow by a millisecond per step. With the defaults they are 1, 2, 3 and so on; after
      // 173 of them the total is 15,051, past the limit of 15,000.
      uint32_t ms = s.first_ms + k;
      delay(ms);
      total += ms;
    }
    return true;
  }
  hb_dprintf(1, "%s", what);
  // From here on each further step makes this call instead of sleeping, because total is not
  // reset. An answer lets the caller go on waiting.
  const bool alive = sc->mm && sc->mm->clnt && clntmm_null_5(sc->mm->clnt);
  if (Debug >= 1) fputs(alive ? "[DONE]\n" : "[FAILED]\n", stderr);
  if (!alive) hb_dprintf(0, "%s", "cbxmmd does not answer, immediate save failed\n");
  return alive;
}

// Takes the checked geometry of a set-up answer.
bool take_geometry(Immediate* im, const ichunk_setup_results& r) {
  cbx::ichunk_geometry g;
  // The check comes first, so a refusal leaves control null and destroy does not touch the owner
  // words.
  if (!cbx::ichunk_geometry_check(r, im->shm->base, im->shm->size, &g)) return false;
  char* base = im->shm->base;
  im->control = reinterpret_cast<int32_t*>(base + g.ctl);
  im->records = base + g.recoff;
  im->rec_size = g.rec_size;
  im->nrecs = g.nrecs;
  im->rec_hdr = g.rec_hdr;
  im->chunk_hdr = g.chunk_hdr;
  im->note_size = g.note_size;
  im->area_size = uint64_t{g.rec_size} * g.nrecs;
  return true;
}

// Claims a free record: the address where stream data may be written and
// its room in *room, or NULL (the session is then failed).
char* claim(cbx_sc* sc, uint32_t ssid, int32_t* room) {
  // One rebinding per claim: a daemon whose new region is inactive again
  // fails the session instead of being asked for ever.
  for (int rebinds = 0;; ++rebinds) {
    // Fetched again on each round, since immediate_setup deletes the old object and attaches a new
    // one.
    Immediate* im = static_cast<Immediate*>(sc->immediate);
    if (!im) return nullptr;
    im->nchunks = 0;
    im->cur = -1;
    uint64_t total = 0;
    // A failure here leaves without the lock, so there is nothing to release.
    for (uint32_t k = 0; !im->shm->ops->trylock(im->shm); ++k)
      if (!wait_step(k, total, "waiting on cbxmmd to get lock... ", sc)) {
        sc->failed = 1;
        return nullptr;
      }
    // The lock word only says taken; this word says by whom. It is written after the lock is
    // gained and cleared before it is released.
    im->store(ICHUNK_W_HOLDER, static_cast<int32_t>(ssid));
    int32_t idx = -1;
    bool gone = false;
    total = 0;
    // The lock is kept while waiting for a free record, so other clients queue at the lock instead
    // of racing for the next record.
    for (uint32_t k = 0; !gone; ++k) {
      // An inactive region leaves idx at -1, which leads to the rebinding below.
      if (im->load(ICHUNK_W_ACTIVE) == 0) break;
      uint32_t last = static_cast<uint32_t>(im->load(ICHUNK_W_LASTIDX));
      // The word is shared, so a value outside the table is replaced locally before it serves as
      // an index.
      if (last >= im->nrecs) {
        hb_dprintf(0, "bogus lastidx value of %u is larger than expected max of %u, reseting\n", last, im->nrecs);
        last = 0;
      }
      // Goes round the ring starting after the last record used: with four records and last at 2
      // the order is 3, 0, 1, 2.
      for (uint32_t i = 1; i <= im->nrecs && idx < 0; ++i) {
        uint32_t r = (last + i) % im->nrecs;
        // The active word is read again just before the claim, as the daemon may have switched the
        // region off during the search.
        if (im->owner(r) == 0 && im->load(ICHUNK_W_ACTIVE) != 0) {
          im->store(ICHUNK_W_OWNERS + r, static_cast<int32_t>(ssid));
          im->store(ICHUNK_W_LASTIDX, static_cast<int32_t>(r));
          idx = static_cast<int32_t>(r);
        }
      }
      if (idx >= 0) break;
      gone = !wait_step(k, total, "waiting on cbxmmd buffers... ", sc);
    }
    // Runs for each way out of the loop, success or not, so the lock is not left behind.
    im->store(ICHUNK_W_HOLDER, 0);
    im->shm->ops->unlock(im->shm);
    if (gone) {
      sc->failed = 1;
      return nullptr;
    }
    if (idx < 0) {
      hb_dprintf(1, "shared buffers inactive, rebinding...\n");
      // im is no longer valid after this call; the next round picks up the new object.
      if (rebinds == 0 && cbx::immediate_setup(ssid)) continue;
      hb_dprintf(0, "failed to reestablish immediate save context\n");
      sc->failed = 1;
      return nullptr;
    }
    uint32_t start = im->rec_hdr + im->chunk_hdr;
    // The stream's very first record opens with a note for file count 0, followed by another chunk
    // header. With a record header of 100, chunk headers of 20 and a note of 48, the note lies at
    // 120 and the data starts at 188.
    if (sc->nbytes == 0) {
      im->add(0, idx, start, im->note_size);
      hb_dprintf(3, "ichunk[%u] recidx %u <NOTE MARK> off %u, len %u\n", im->nchunks - 1, static_cast<unsigned>(idx),
                 start, im->note_size);
      start += im->note_size + im->chunk_hdr;
    }
    // The open data piece; its length is filled in when it is closed.
    im->add(-1, idx, start, 0);
    im->cur = idx;
    im->write_pos = im->record(idx) + start;
    *room = static_cast<int32_t>(im->rec_size - start);
    hb_dprintf(4, "alloc_irec() %u bytes at 0x%lx\n", static_cast<unsigned>(*room),
               reinterpret_cast<unsigned long>(im->write_pos));
    return im->write_pos;
  }
}

// The current position in the record: its address and offset.
void position(cbx_sc* sc, Immediate* im, char** c, uint32_t* o) {
  *c = im->write_pos + XDR_GETPOS(&sc->xdrs);
  *o = static_cast<uint32_t>(*c - im->record(im->cur));
}

// Sends the table and takes a new record (the stream's flush).
bool flush(cbx_sc* sc, Immediate*& im, bool& told, const char* text) {
  // The flush may rebind and replace the object, so the caller's pointer is loaded again before
  // use.
  if (xdrfr_flush(&sc->xdrs) < 0 || !(im = static_cast<Immediate*>(sc->immediate)) || im->cur < 0) {
    if (!told) hb_dprintf(0, "%s", text);
    told = true;
    sc->failed = 1;
    return false;
  }
  return true;
}

}  // namespace

namespace cbx {

// Accepts a layout only if the control block, owner words, lock word and records all lie inside
// the region. Sums and products are made in 64 bits so that large values cannot wrap round and
// pass.
bool ichunk_geometry_check(const ichunk_setup_results& r, const char* base, uint32_t mapped, ichunk_geometry* out) {
  // Trusts neither size alone: the smaller of the announced and the mapped one sets the bounds.
  const uint64_t size = std::min<uint64_t>(static_cast<uint32_t>(r.size), mapped);
  const uint64_t ctl = static_cast<uint32_t>(r.ctl_offset);
  const uint64_t lock = round16(static_cast<uint32_t>(r.lock_offset));
  // The fixed control words must be inside the mapping and aligned before any of them is read.
  if (!base || size == 0 || ctl % 4 != 0 || ctl + kCtlBytes > size || lock + 4 > size) return false;
  const auto* control = reinterpret_cast<const int32_t*>(base + ctl);
  // Each word once: the daemon may change them while we look.
  auto word = [&](uint32_t w) { return static_cast<uint32_t>(__atomic_load_n(&control[w], __ATOMIC_ACQUIRE)); };
  const uint64_t recoff = word(ICHUNK_W_RECOFF), recsize = word(ICHUNK_W_RECSIZE), nrecs = word(ICHUNK_W_NRECS);
  const uint64_t hdr = word(ICHUNK_W_RECHDR), chdr = word(ICHUNK_W_CHUNKHDR);
  const uint64_t note = static_cast<uint32_t>(r.note_size);
  // Offsets and lengths inside a record are kept as signed 32-bit numbers in the table, hence the
  // upper limit on the record size.
  if (nrecs == 0 || recsize == 0 || recsize > 0x7fffffff || recoff % 4 != 0) return false;
  const uint64_t ctl_end = ctl + kCtlBytes + 4 * nrecs;
  // For example, records at 4096, four of 32,768 bytes each, end at 135,168; the region must be at
  // least that large.
  const uint64_t area_end = recoff + recsize * nrecs;
  if (ctl_end > size || area_end > size) return false;
  // The record area may touch neither the control block nor the lock word.
  if (recoff < ctl_end && ctl < area_end) return false;
  // Two ranges overlap when each starts before the other ends; the lock word takes four bytes.
  if (recoff < lock + 4 && lock < area_end) return false;
  // The first record's note and data start must lie inside a record.
  if (hdr + 2 * chdr + note >= recsize) return false;
  *out = {static_cast<uint32_t>(ctl), static_cast<uint32_t>(recoff), static_cast<uint32_t>(recsize),
          static_cast<uint32_t>(nrecs), static_cast<uint32_t>(hdr), static_cast<uint32_t>(chdr),
          static_cast<uint32_t>(note), static_cast<uint32_t>(lock)};
  return true;
}

// Returns 1 with a new context attached, or 0 with none. Also serves the rebinding in claim, where
// the old context is dropped first and stays gone if the new set-up fails.
int32_t immediate_setup(uint32_t ssid) {
  cbx_sc* sc = cbx_getsc();
  if (!sc) return 0;
  const bool off = immediate_off();
  if (sc->immediate) {
    destroy(static_cast<Immediate*>(sc->immediate), ssid);
    sc->immediate = nullptr;
  } else if (off) {
    hb_dprintf(3, "skipping attempt to use immediate saves\n");
    return 0;
  }
  auto* im = new (std::nothrow) Immediate;
  if (!im) {
    errno = ENOMEM;
    vdperror("cbx");
    return 0;
  }
  ichunk_setup_results r{};
  if (errinfo* e = mm_ichunk_setup(sc->mm, ssid, &r)) {
    hb_dprintf(3, "mm_ichunk_setup failed: %s\n", e->text ? e->text : "");
    delete im;
    return 0;
  }
  if (errinfo* e = shmem_map(r.name, static_cast<uint32_t>(r.size), static_cast<uint32_t>(r.lock_offset), &im->shm)) {
    hb_dprintf(1, "failed to map `%s' for ichunk file: %s\n", r.name ? r.name : "", e->text ? e->text : "");
    xdr_ichunk_setup_results(&__xdr, &r);
    delete im;
    return 0;
  }
  if (!take_geometry(im, r)) {
    hb_dprintf(1, "failed to map `%s' for ichunk file: %s\n", r.name ? r.name : "",
               "control block outside the mapping");
    xdr_ichunk_setup_results(&__xdr, &r);
    // The region is mapped by now, so deleting the object alone would leave the mapping and
    // descriptor behind.
    destroy(im, ssid);
    return 0;
  }
  xdr_ichunk_setup_results(&__xdr, &r);
  Cbx_ichunk_headersz = im->chunk_hdr;
  // The interval is raised to at least one record and never lowered: with 65,536-byte records an
  // interval of 32,768 becomes 65,536.
  if (cbx_mark_interval() < im->rec_size) {
    hb_dprintf(3, "changing file mark interval from %lu to %u\n", static_cast<unsigned long>(cbx_mark_interval()),
               im->rec_size);
    cbx_set_mark_interval(im->rec_size);
  }
  // Attached only once everything has succeeded, so current() does not return a half-built object.
  sc->immediate = im;
  if (sc->mm && sc->mm->clnt) clnt_control(sc->mm->clnt, CLSET_NODELAY, reinterpret_cast<char*>(1));
  return 1;
}

// Supplies the stream with buffers. A non-null buf hands in the current record with *len bytes
// used; the result is the address in the next record with its room in *len, or nullptr with *len
// at 0.
char* immediate_writer(XDR* xdrs, char* buf, int32_t* len) {
  cbx_sc* sc = nullptr;
  Immediate* im = current(&sc);
  if (!im || !im->control) {
    hb_dprintf(1, "cbx_ichunk not set for immediate saves!\n");
    *len = 0;
    return nullptr;
  }
  uint32_t ssid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(xdrs->x_public));
  if (ssid == 0) ssid = sc->ssid;
  if (buf && im->cur >= 0) {
    // Offset in the record just past the last byte used, headers included.
    const uint64_t d = static_cast<uint64_t>(im->write_pos - im->record(im->cur)) + static_cast<uint32_t>(*len);
    hb_dprintf(6, "cbx_ichunk() doff %lu, ic_off %u ic_len %u, buf 0x%lx, cp 0x%lx\n", static_cast<unsigned long>(d),
               im->nchunks ? im->chunks[im->nchunks - 1].offset : 0, im->nchunks ? im->chunks[im->nchunks - 1].length : 0,
               reinterpret_cast<unsigned long>(buf), reinterpret_cast<unsigned long>(im->write_pos));
    if (im->nchunks) {
      ichunk_t& last = im->chunks[im->nchunks - 1];
      // Closes the open piece: with data starting at 188 and 1000 bytes written, d is 1188 and the
      // length 1000. If nothing followed its start, as after a mark at the very end, the piece is
      // dropped.
      if (d > static_cast<uint32_t>(last.offset)) last.length = static_cast<int32_t>(d - static_cast<uint32_t>(last.offset));
      else --im->nchunks;
    }
    if (Debug >= 3)
      for (uint32_t i = 0; i < im->nchunks; ++i) {
        const ichunk_t& c = im->chunks[i];
        if (c.files == -1) hb_dprintf(3, "ICHUNK <recidx %u, off %u, len %u>\n", c.recidx, c.offset, c.length);
        else hb_dprintf(3, "ICHUNK <recidx %u, off %u, len %u> NFILES %lu\n", c.recidx, c.offset, c.length,
                        static_cast<unsigned long>(c.files));
      }
    bool sent = false;
    // A record holding nothing beyond its headers is not worth sending.
    if (!sc->failed && im->nchunks && d > im->rec_hdr + im->chunk_hdr) {
      if (errinfo* e = mm_ichunk_send(sc->mm, ssid, im->nchunks, im->chunks)) {
        sc->failed = 1;
        hb_dprintf(1, "mm_ichunk failed: %s\n", e->text ? e->text : "");
      } else {
        sent = true;
      }
    }
    // A record the daemon was not told about is given back at once.
    if (!sent) give_back(im, im->cur, ssid);
    // After a send the owner word still carries our ssid until the daemon clears it. Forgetting
    // the record here keeps destroy from freeing it while the daemon may be reading.
    im->cur = -1;
    if (sc->failed) {
      *len = 0;
      return nullptr;
    }
  } else if (sc->failed) {
    *len = 0;
    return nullptr;
  }
  int32_t room = 0;
  char* next = claim(sc, ssid, &room);
  *len = next ? room : 0;
  return next;
}

// Does nothing without a session or context, so a second call is harmless.
void immediate_discard(cbx_sc* sc) {
  if (!sc || !sc->immediate) return;
  destroy(static_cast<Immediate*>(sc->immediate), stream_ssid(sc));
  sc->immediate = nullptr;
}

int32_t set_immediate_buf(const void* section, uint32_t n) { return ::set_immediate_buf(section, n); }

// Puts a file-mark note into the stream's record, between two data pieces. Returns 1 on success;
// on failure the session is marked failed, if there is one.
int32_t immediate_mark() {
  cbx_sc* sc = nullptr;
  Immediate* im = current(&sc);
  if (!sc) return 0;
  if (!im) {
    hb_dprintf(0, "not doing immediate saves for marks!\n");
    sc->failed = 1;
    return 0;
  }
  // Space for the note's chunk header, the note, and the header of the data piece after it. With
  // headers of 20 and a note of 48 this is 88 bytes: at position o the note goes to o + 20 and the
  // data resumes at o + 88.
  const uint32_t s = 2 * im->chunk_hdr + im->note_size;
  char* c = nullptr;
  uint32_t o = 0;
  if (im->cur >= 0) position(sc, im, &c, &o);
  if (im->cur < 0 || im->rec_size - o < s || im->nchunks >= ICHUNK_FLUSH_AT) {
    hb_dprintf(4, "immediate_mark flush, %u bytes left, %u ichunks\n", im->cur >= 0 ? im->rec_size - o : 0,
               im->nchunks);
    if (!flush(sc, im, im->told_mark, "xdr flush for immediate mark failed\n")) return 0;
    position(sc, im, &c, &o);
  }
  // Tested again because even a fresh record may be too small. XDR_INLINE moves the stream past
  // the hole without writing to it.
  if (im->rec_size - o < s || !XDR_INLINE(&sc->xdrs, s)) {
    hb_dprintf(0, "failed to reserve %u bytes for immediate mark\n", s);
    sc->failed = 1;
    return 0;
  }
  // The hole is not stream data, so it must not count as such.
  sc->nbytes -= s;
  const uint32_t hole = o;
  // There is at least one entry, since claim adds the open piece for each record.
  ichunk_t* last = &im->chunks[im->nchunks - 1];
  // Data written since the last boundary is closed off at the hole and the note gets an entry of
  // its own; an open piece still empty is turned into the note instead.
  if (static_cast<uint32_t>(last->offset) < hole) {
    last->length = static_cast<int32_t>(hole - static_cast<uint32_t>(last->offset));
    hb_dprintf(3, "ichunk[%u] recidx %u off %u, len %u\n", im->nchunks - 1, last->recidx, last->offset, last->length);
    im->add(-1, im->cur, hole + im->chunk_hdr, 0);
    // The entry just added is the one to fill in.
    last = &im->chunks[im->nchunks - 1];
  } else {
    last->offset = static_cast<int32_t>(hole + im->chunk_hdr);
  }
  last->files = static_cast<int32_t>(sc->nfiles);
  last->length = static_cast<int32_t>(im->note_size);
  hb_dprintf(3, "ichunk[%u] recidx %u off %u, len %u NFILES %lu\n", im->nchunks - 1, last->recidx, last->offset,
             last->length, static_cast<unsigned long>(sc->nfiles));
  // Opens the next data piece exactly where the stream continues after the hole.
  im->add(-1, im->cur, hole + s, 0);
  hb_dprintf(3, "ichunk[%u] recidx %u starting off %u\n", im->nchunks - 1, static_cast<unsigned>(im->cur), hole + s);
  return 1;
}

}  // namespace cbx

extern "C" {

// An unnamed object is private memory of this process and has no lock word; a named one is a new
// shared region that others can map by its key. On failure *out stays null.
CBX_EXPORT errinfo* shmem_create(uint32_t key, uint32_t size, uint32_t lock_offset, int32_t named, shmem_t** out) {
  *out = nullptr;
  auto* s = static_cast<shmem_t*>(calloc(1, sizeof(shmem_t)));
  if (!s) {
    errno = ENOMEM;
    vdperror("cbx");
    return err_set(ERRT_SYSTEM, 12);
  }
  // 0 is a valid descriptor, so -1 has to mark that there is none to close.
  s->handle = -1;
  s->size = size;
  if (!named) {
    s->ops = &unnamed_ops;
    s->name = strdup("");
    // The extra 8191 bytes leave room to move the start up to an 8192-byte boundary: 0x10010
    // becomes 0x12000.
    s->priv = calloc(1, static_cast<size_t>(size) + 8191);
    if (!s->name || !s->priv) {
      unnamed_destroy(&s);
      errno = ENOMEM;
      vdperror("cbx");
      return err_set(ERRT_SYSTEM, 12);
    }
    s->base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(s->priv) + 8191) & ~uintptr_t{8191});
    *out = s;
    return nullptr;
  }
  s->ops = &named_ops;
  char name[32];
  snprintf(name, sizeof name, "nt:cbxsm%u", key);
  s->name = strdup(name);
  const char* why = nullptr;
  // Each failure only sets why; reporting and clean-up happen once, below.
  if (!s->name) {
    why = strerror(ENOMEM);
  } else if (size == 0 || static_cast<uint64_t>(round16(lock_offset)) + 4 > size) {
    why = strerror(EINVAL);
  } else {
    std::string posix = std::string("/") + (name + 3);
    // A new region, owner-only: never one that someone else made first.
    s->handle = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (s->handle < 0) {
      why = strerror(errno);
    } else {
      // Set before the steps that can still fail, so that named_destroy removes the new name
      // again.
      s->created = 1;
      void* m = MAP_FAILED;
      if (ftruncate(s->handle, size) != 0 ||
          (m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, s->handle, 0)) == MAP_FAILED) {
        why = strerror(errno);
      } else {
        s->base = static_cast<char*>(m);
        s->lock = reinterpret_cast<int32_t*>(s->base + round16(lock_offset));
        shm_reset(s);
      }
    }
  }
  if (why) {
    errinfo* e = err_setstr(ERRT_SYSTEM, 5, cbx::cat(954, "failed to create shmem object %s: %s"), name, why);
    printerr("%s\n", e->text);
    named_destroy(&s);
    return e;
  }
  *out = s;
  return nullptr;
}

// Opens an existing region, given as "nt:cbxsm7" or plain "cbxsm7". On success the object owns the
// descriptor and the mapping; on failure *out is null and both have been released.
CBX_EXPORT errinfo* shmem_map(const char* name, uint32_t size, uint32_t lock_offset, shmem_t** out) {
  *out = nullptr;
  const char* colon = name ? strchr(name, ':') : nullptr;
  if (!name || (!colon && !valid_region_name(name))) {
    errinfo* e = err_setstr(ERRT_SYSTEM, 22, cbx::cat(952, "unable to handle shmem name `%s'\n"), name ? name : "(NULL)");
    hb_dprintf(1, "%s\n", e->text);
    return e;
  }
  const char* rest = name;
  if (colon) {
    std::string type(name, static_cast<size_t>(colon - name));
    if (type.size() > 15 || type != "nt")
      return err_setstr(ERRT_SYSTEM, 22, cbx::cat(953, "not compiled to support shmem type `%s' for `%s'\n"),
                        type.substr(0, 15).c_str(), name);
    rest = colon + 1;
    if (!valid_region_name(rest)) return map_failed(name, "not a region of the media daemon");
  }
  // Names with a type prefix are reported through printerr, plain ones only in the debug output.
  auto fail = [&](const char* why) -> errinfo* {
    if (colon) return map_failed(name, why);
    errinfo* e = err_setstr(ERRT_SYSTEM, 22, cbx::cat(952, "unable to handle shmem name `%s'\n"), name);
    hb_dprintf(1, "%s\n", e->text);
    return e;
  };
  if (size == 0 || static_cast<uint64_t>(round16(lock_offset)) + 4 > size) return fail(strerror(EINVAL));
  std::string posix = std::string("/") + rest;
  int fd = shm_open(posix.c_str(), O_RDWR | O_NOFOLLOW, 0);
  if (fd < 0) return fail(strerror(errno));
  struct stat st {};
  const char* why = nullptr;
  // Permissions and size are taken from the open descriptor, so they describe the object that will
  // be mapped. Touching pages beyond the object's real end would raise a bus error, hence the size
  // test.
  if (fstat(fd, &st) != 0) why = strerror(errno);
  else if ((st.st_mode & 0007) != 0) why = "region is accessible to everyone";
  else if (st.st_size < static_cast<off_t>(size)) why = "region is smaller than its announced size";
  void* m = MAP_FAILED;
  if (!why && (m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0)) == MAP_FAILED)
    why = strerror(errno);
  if (why) {
    close(fd);
    return fail(why);
  }
  auto* s = static_cast<shmem_t*>(calloc(1, sizeof(shmem_t)));
  char* copy = strdup(name);
  if (!s || !copy) {
    // Either allocation may have failed; free ignores a null pointer.
    munmap(m, size);
    close(fd);
    free(s);
    free(copy);
    return err_set(ERRT_SYSTEM, 12);
  }
  s->name = copy;
  s->size = size;
  s->base = static_cast<char*>(m);
  s->ops = &named_ops;
  // created stays 0 from calloc, so destroying this object unmaps the region but leaves its name
  // in place.
  s->handle = fd;
  s->lock = reinterpret_cast<int32_t*>(s->base + round16(lock_offset));
  *out = s;
  return nullptr;
}

CBX_EXPORT int32_t is_immediate_save(void) { return current() ? 1 : 0; }

CBX_EXPORT int32_t is_immediate_buf(const void* addr) {
  Immediate* im = current();
  if (!im || !im->records) return 0;
  const char* p = static_cast<const char*>(addr);
  // Tests the whole record area, not just the record currently held.
  return p >= im->records && p < im->records + im->area_size ? 1 : 0;
}

// Offers room in the current record for data to be placed directly, with reserve bytes left free
// in front of it. The stream does not advance for the offer until set_immediate_buf accepts the
// section; writing to the stream in between would make that call fail.
CBX_EXPORT int32_t get_immediate_buf(char** addr, uint32_t* len, uint32_t reserve, uint32_t align) {
  cbx_sc* sc = nullptr;
  Immediate* im = current(&sc);
  if (!im) return 0;
  const uint32_t limit = std::max(Cbx_read_size, *len);
  const uint32_t granule = std::max(align, 512u);
  char* c = nullptr;
  uint32_t o = 0;
  if (im->cur >= 0) position(sc, im, &c, &o);
  // A record without space for the reserve and two granules is handed in first, as is one whose
  // table is nearly full.
  if (im->cur < 0 || static_cast<uint64_t>(im->rec_size - o) < uint64_t{reserve} + 2ull * granule ||
      im->nchunks >= ICHUNK_FLUSH_AT) {
    if (!flush(sc, im, im->told_buf, "xdr flush for immediate buffer failed\n")) return 0;
    position(sc, im, &c, &o);
  }
  uint64_t room = im->rec_size - o;
  hb_dprintf(8, "get_immediate_buf() %u bytes at 0x%lx doff %lu\n", static_cast<unsigned>(room),
             reinterpret_cast<unsigned long>(c), static_cast<unsigned long>(o));
  uintptr_t a = reinterpret_cast<uintptr_t>(c) + reserve;
  uint64_t p = 0;
  if (align && a % align) {
    p = align - a % align;
    // The padding becomes a gap between two pieces and needs space for chunk headers. With align
    // 4096, 16 bytes of padding and 20-byte headers, 16 is less than 40, so the padding grows to
    // 4112.
    if (p < 2ull * im->chunk_hdr) p += align;
  }
  if (uint64_t{reserve} + p >= room) return 0;
  room -= reserve + p;
  // The caller's wish or the read size caps the room only when the marker file asks for it.
  if (limit_read() && room > limit) room = limit;
  // Rounded down to whole granules: 10,000 bytes at a granule of 512 become 9,728.
  room -= room % granule;
  if (room == 0) return 0;
  *addr = reinterpret_cast<char*>(a + p);
  *len = static_cast<uint32_t>(room);
  return 1;
}

// Takes n bytes already lying at section into the stream without copying them. The section has to
// start at the current position or further on in the same record.
CBX_EXPORT int32_t set_immediate_buf(const void* section, uint32_t n) {
  cbx_sc* sc = nullptr;
  Immediate* im = current(&sc);
  const char* p = static_cast<const char*>(section);
  // The end is computed in 64 bits, so a large n cannot wrap past the test.
  if (!im || !im->records || im->cur < 0 || p < im->records ||
      static_cast<uint64_t>(p - im->records) + n > im->area_size) {
    if (sc) sc->failed = 1;
    return 0;
  }
  char* c = nullptr;
  uint32_t o = 0;
  position(sc, im, &c, &o);
  // Bytes skipped for alignment are taken out of the pieces, so the daemon is not told they are
  // data.
  if (p > c && p < im->record(im->cur) + im->rec_size) {
    const uint32_t g = static_cast<uint32_t>(p - c);
    hb_dprintf(3, "got a gap of %u bytes to handle\n", g);
    const u_int before = XDR_GETPOS(&sc->xdrs);
    if (!XDR_INLINE(&sc->xdrs, g)) {
      hb_dprintf(1, "couldn't inline gap of %u bytes\n", g);
      sc->failed = 1;
      return 0;
    }
    ichunk_t& last = im->chunks[im->nchunks - 1];
    // At position 0 the open piece is still empty and just moves up by the gap.
    if (before == 0) {
      hb_dprintf(3, "change starting offset of ichunk[%u] recidx %u from %u to %u\n", im->nchunks - 1, last.recidx,
                 last.offset, last.offset + g);
      last.offset += static_cast<int32_t>(g);
    } else {
      // Otherwise the piece ends where the gap begins. If it started at 188 and the gap covers
      // 1000 to 1096, its length is 812 and the new piece starts at 1096.
      last.length = static_cast<int32_t>(o - static_cast<uint32_t>(last.offset));
      hb_dprintf(3, "cut off ichunk[%u] recidx %u off %u, len %u\n", im->nchunks - 1, last.recidx, last.offset,
                 last.length);
      // n is provisional: the next mark, gap or record change computes the length again from the
      // offset.
      if (!im->add(-1, im->cur, o + g, n)) {
        sc->failed = 1;
        return 0;
      }
    }
    // Like the hole of a mark, the gap is inlined but is not stream data.
    sc->nbytes -= g;
    position(sc, im, &c, &o);
  }
  // Catches a section that lies behind the stream position or in another record.
  if (p != c || o > im->rec_size) {
    hb_dprintf(0, "set_immediate_buf(): bad sizes cp 0x%lx, bp 0x%lx, len %u\n", reinterpret_cast<unsigned long>(c),
               reinterpret_cast<unsigned long>(p), n);
    sc->failed = 1;
    return 0;
  }
  hb_dprintf(5, "set_immediate_buf():  cp 0x%lx, bp 0x%lx, len %u, doff %lu\n", reinterpret_cast<unsigned long>(c),
             reinterpret_cast<unsigned long>(p), n, static_cast<unsigned long>(o));
  if (!XDR_INLINE(&sc->xdrs, n)) {
    sc->failed = 1;
    hb_dprintf(1, "failed immediate inline of %u bytes\n", n);
    return 0;
  }
  return 1;
}

}  // extern "C"
