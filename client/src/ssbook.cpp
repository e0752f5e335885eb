// The books of a direct or immediate save: save records, index entries,
// file marks, continued save sets and the end status.
#include "cbx/ssbook.h"

#include <callnet/xdrfr.h>
#include <errno.h>
#include <hostbase/catalog.h>
#include <hostbase/output.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cbx/fxclnt.h"
#include "cbx/mmclnt.h"
#include "cbx/util.h"
#include "cbx_internal.h"
#include "pending.h"

namespace {

// One value for the whole process, unlike the thread-local name below, so a change through
// cbx_set_mark_interval applies to saves on every thread.
uint32_t mark_interval = CBX_MARK_INTERVAL;

// The name of a continuation record made with the free-old flag belongs to
// this library: released when the next file's header replaces it, or when
// the session is reset.
thread_local char* cont_owned = nullptr;

// Clears the pointer in the session's header before freeing, so that sc->sfhead does not keep a
// dangling name. A null sc skips that step, and a second call does nothing because cont_owned is
// then null.
void release_cont_name(cbx_sc* sc) {
  if (!cont_owned) return;
  if (sc && sc->sfhead.sf_rec.sr_name == cont_owned) sc->sfhead.sf_rec.sr_name = nullptr;
  free(cont_owned);
  cont_owned = nullptr;
}

// The sum is done in 64 bits because a count close to 4 GiB would wrap when 1023 is added. Part
// kilobytes round up: 0 gives 0, 1 gives 1 and 1025 gives 2.
uint32_t kb_up(uint32_t bytes) { return static_cast<uint32_t>((uint64_t{bytes} + 1023) / 1024); }

// Closes the save record of the file just written: its length, its index
// entry, and a file mark when the interval has passed and no cut is under way.
void close_record(cbx_sc* sc) {
  saverec* rec = &sc->sfhead.sf_rec;
  // The length is what the stream has gained since the record began: offset 1000 and nbytes 5000
  // give 4000. sscont therefore has to call this before it zeroes nbytes.
  rec->sr_length = sc->nbytes - rec->sr_offset;
  hb_dprintf(2, "off %lu len %lu file #%lu %s\n", static_cast<unsigned long>(rec->sr_offset),
             static_cast<unsigned long>(rec->sr_length), static_cast<unsigned long>(sc->nfiles),
             rec->sr_name ? rec->sr_name : "");
  // An index failure is printed once, guarded by index_failed, and does not set failed, so the
  // save itself goes on.
  if (sc->store_index == 1 && sc->index) {
    if (errinfo* e = index_store(sc->index, rec, 0); e && !sc->index_failed) {
      err_print(e);
      sc->index_failed = 1;
    }
  }
  sc->mark_bytes += rec->sr_length;
  // On this return the bytes stay in mark_bytes and count towards the next mark. The test is
  // strict: a total equal to the interval places no mark yet.
  if (sc->cutting || sc->mark_bytes <= mark_interval) return;
  // Outside immediate mode the stream is flushed before mm_mark, so that buffered data goes out
  // ahead of its mark. A failure is printed only if nothing failed earlier, and it sets failed,
  // which makes a later sscont refuse to cut.
  if (sc->immediate) {
    cbx::immediate_mark();
  } else if (!xdr_flush(&sc->xdrs)) {
    if (!sc->failed) printerr("%s", cbx::cat(185, "mm failed\n"));
    sc->failed = 1;
  } else if (errinfo* e = mm_mark(sc->mm, sc->ssid, static_cast<int32_t>(sc->nfiles))) {
    if (!sc->failed) {
      printerr("%s", cbx::cat(186, "mm mark failed\n"));
      err_print(e);
    }
    sc->failed = 1;
  }
  sc->mark_bytes = 0;
}

bool busy(const errinfo* e) { return ERR_SEVERITY(e->number) == 3 || e->number == -13; }

}  // namespace

namespace cbx {
// The leading :: selects the exported function; without it this wrapper would call itself without
// end.
int32_t sscont(XDR* xdrs, int32_t free_old, char* err) { return ::sscont(xdrs, free_old, err); }
void ssbook_reset(cbx_sc* sc) { release_cont_name(sc); }
}  // namespace cbx

extern "C" {

CBX_EXPORT uint32_t cbx_mark_interval(void) { return mark_interval; }
CBX_EXPORT void cbx_set_mark_interval(uint32_t bytes) { mark_interval = bytes; }

CBX_EXPORT int32_t sf_start(sfhead* head) {
  cbx_sc* sc = cbx_getsc();
  if (!sc) return 0;
  // A header that already carries cont_owned is the continuation itself, so its name must live on.
  // For another header the old name goes first, while sc->sfhead still holds it and can be
  // cleared.
  if (cont_owned && head->sf_rec.sr_name != cont_owned) release_cont_name(sc);
  // The copy is shallow: sr_name and the other pointers still refer to the caller's memory, which
  // must last until sf_end has closed the record.
  sc->sfhead = *head;
  ++sc->nfiles;
  return 1;
}

CBX_EXPORT int32_t sf_end(void) {
  cbx_sc* sc = cbx_getsc();
  if (!sc) return 0;
  close_record(sc);
  return 1;
}

CBX_EXPORT int32_t sscont(XDR* xdrs, int32_t free_old, char* err) {
  cbx_t* t = cbx_get_t();
  if (!t) return 0;
  cbx_sc* sc = &t->sc;
  if (sc->failed) {
    hb_dprintf(2, "sscont returning failure\n");
    if (err) snprintf(err, 1024, "%s", cbx::cat(187, "encode failed\n"));
    return 0;
  }
  hb_dprintf(2, "doing cut off for %s at size %lu\n", sc->cur_ssname, static_cast<unsigned long>(sc->nbytes));
  sc->cutting = 1;
  close_record(sc);
  // Built before ssid and save_time move on, so the name points back to the set that holds the
  // earlier part of the file.
  snprintf(t->cont_name, sizeof t->cont_name, vdcatgets(Catd, 1, 24, "<continued save file from ssid %9ld, savetime %9ld>"),
           static_cast<long>(sc->ssid), static_cast<long>(sc->save_time));

  errinfo* e = nullptr;
  const uint32_t kb = kb_up(sc->nbytes);
  char amount[32];
  hb_dprintf(2, "%s: save set size is %s, %lu file(s)\n", sc->cur_ssname, cbx_amount(kb, amount),
             static_cast<unsigned long>(sc->nfiles));
  // nbytes and nfiles restart at 0 for the new set, so the closed set's figures are folded in here
  // for gen_ctxstatus to add back.
  sc->prev_kb += kb;
  sc->prev_files += sc->nfiles;
  const uint32_t closed_files = sc->nfiles;
  sc->nfiles = 0;
  sc->nbytes = 0;
  if (!xdr_flush(xdrs)) {
    sc->failed = 1;
    e = err_set(ERRT_SYSTEM, errno);
  }
  hb_dprintf(1, "%s: total size is %s, %lu files, continuing\n", sc->ssname, cbx_amount(sc->prev_kb, amount),
             static_cast<unsigned long>(sc->prev_files));

  ++sc->cont_count;
  char next_name[96];
  // Built from ssname and not from the last cut's name, so prefixes do not pile up: "/home"
  // becomes "<1>/home", then "<2>/home". The copy into cur_ssname keeps at most 63 characters.
  snprintf(next_name, sizeof next_name, "<%u>%s", sc->cont_count, sc->ssname);
  snprintf(sc->cur_ssname, sizeof sc->cur_ssname, "%.63s", next_name);

  if (!e) {
    ss_t ss{};
    ss.savetime = static_cast<uint32_t>(sc->save_time) + 1;
    ss.client = sc->client;
    ss.name = sc->cur_ssname;
    ss.level = static_cast<uint32_t>(sc->level);
    ss.nfiles = closed_files;
    ss.expiration = static_cast<uint32_t>(sc->expiry);
    for (;;) {
      ssid_t id = 0;
      e = mm_sstart(sc->mm, &ss, 0, &id);
      // Errors that busy() accepts are retried after a pause, with no limit on the number of
      // tries. Another error ends the loop and fails the session.
      if (e && busy(e)) {
        hb_dprintf(1, "%s:%s continued mm_sstart retrying: %s\n", sc->client, sc->ssname, e->text ? e->text : "");
        snooze(10);
        continue;
      }
      if (e) {
        printerr(cbx::cat(188, "%s:%s continued save start failed: %s\n"), sc->client, sc->ssname,
                 e->text ? e->text : "");
        sc->failed = 1;
      } else {
        // Stream and session both switch to the new id before the continuation header is encoded.
        // save_time moves by the same one second that was sent in ss.savetime.
        xdrs->x_public = reinterpret_cast<char*>(static_cast<uintptr_t>(id));
        sc->ssid = id;
        sc->save_time += 1;
        hb_dprintf(1, "%s: continuing with ssid %lu and save time %lu\n", sc->ssname, static_cast<unsigned long>(id),
                   static_cast<unsigned long>(sc->save_time));
      }
      break;
    }
  }

  bool ok = false;
  if (!e) {
    sfhead h = sc->sfhead;
    if (free_old) {
      // The record of the file being cut belongs to whoever wrote its
      // header (the engine, libbackapi): it is left alone. The
      // continuation's name is a copy of this library's, released when the
      // next file starts or the session is reset; one cut again is
      // replaced here.
      char* name = strdup(t->cont_name);
      if (!name) {
        e = err_set(ERRT_SYSTEM, ENOMEM);
      } else {
        release_cont_name(sc);
        h.sf_rec.sr_name = cont_owned = name;
      }
    } else {
      h.sf_rec.sr_name = t->cont_name;
    }
    // Only the copy h is cleared; the storage behind the old pointers is not freed here.
    h.sf_rec.sr_fid = {0, nullptr};
    h.sf_rec.sr_ar = nullptr;
    h.sf_rec.sr_catype = CBX_CONT_KIND;
    h.sf_rec.sr_cattr = {0, nullptr};
    if (!e && xdr_sfhead(xdrs, &h)) {
      // The cut file was already counted in the closed set. One is taken off so that its
      // continuation does not count it twice: three files with the third cut leave prev_files at
      // 2.
      --sc->prev_files;
      ok = true;
    }
    if (free_old && !e) sc->sfhead.sf_rec = h.sf_rec;
  }
  sc->cutting = 0;
  if (err) {
    // The caller's buffer must hold 1024 bytes; on success it becomes an empty string.
    if (ok) err[0] = '\0';
    else snprintf(err, 1024, "%s", e && e->text ? e->text : cbx::cat(187, "encode failed\n"));
  }
  if (!ok) sc->failed = 1;
  return ok ? 1 : 0;
}

CBX_EXPORT void gen_ctxstatus(cbx_sc* sc, ctxstatus* status, int32_t end) {
  memset(&status->status, 0, sizeof status->status);
  if (end) {
    xdrfr_count(&sc->xdrs, nullptr);
    uint32_t zero = 0;
    if (!xdr_u_int(&sc->xdrs, &zero) || !xdr_flush(&sc->xdrs)) sc->failed = 1;
  }
  const int32_t elapsed = static_cast<int32_t>(time(nullptr)) - sc->start_time;
  const uint32_t files = sc->nfiles + sc->prev_files;
  const uint32_t total_kb = sc->prev_kb + kb_up(sc->nbytes);
  // A negative size means kilobytes, a positive one bytes. 1500 bytes in a single set give 1500;
  // with 2048 KB from earlier sets the same 1500 bytes give -(2048 + 2) = -2050.
  if (sc->prev_kb != 0 || sc->nbytes >= 0x80000000u) status->size = -static_cast<int32_t>(total_kb);
  else status->size = static_cast<int32_t>(sc->nbytes);
  status->nfiles = static_cast<int32_t>(files);
  status->elapsed = elapsed;
  char amount[32];
  hb_dprintf(1, "%s:%s size %s, %lu file(s), took %3lu min %3lu sec\n", sc->client, sc->ssname,
             cbx_amount(total_kb, amount), static_cast<unsigned long>(files),
             static_cast<unsigned long>(elapsed / 60), static_cast<unsigned long>(elapsed % 60));
}

}  // extern "C"
