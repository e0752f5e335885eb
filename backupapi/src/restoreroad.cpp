// The restore road: BSAGetObject finds the object through the file index,
// opens a recover session with the storage server, binds it to the media
// daemon and reads the object's header from the media stream; BSAGetData
// hands out the data of its sections, their filters undone, block by block.
#include <stdlib.h>

#include <algorithm>

#include "callnet/xdrfr.h"
#include "cbbsa.h"
#include "retry.h"
#include "hostbase/killevent.h"
#include "cbx/cbxstate.h"
#include "cbx/mmclnt.h"
#include "cbx/mmdbclnt.h"
#include "cbx/mmproto.h"
#include "cbx/ssbook.h"
#include "restorepipe.h"
#include "restoresession.h"

namespace {

using cbbsa::bad_param;
using cbbsa::network_error;
using cbbsa::with_retry;

// A section of this type is taken apart like ASDF_FILE_DATA: four bytes of file offset come before
// the bytes handed out, whereas ASDF_XBSA_DATA goes out whole.
constexpr uint32_t ASDF_FILE_DATA_V25 = 0x2500u;

// Reports the failed request with its size in bytes and gives back the code, so that a caller can
// report and return in one statement.
int32_t no_memory(BSA_Handle h, size_t size, const char* what) {
  _cbbsa_message(h, CBBSA_RC_ALLOCATION_FAILURE, CBBSA_LONG, static_cast<long>(size), what);
  return CBBSA_RC_ALLOCATION_FAILURE;
}

int32_t system_error(BSA_Handle h, const char* why) {
  _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, why);
  return BSA_RC_ABORT_SYSTEM_ERROR;
}

// Takes the pointer by reference and nulls it, so a second close of the same restore finds nothing
// left to free.
void free_rlist(rlist_t*& l) {
  if (l) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_rlist_t), l);
  l = nullptr;
}

// Bytes a save-file header in the clear form takes on the stream: its three
// leading words and the save record.
uint32_t header_bytes(saverec* rec) {
  // The 12 is three XDR words of 4 bytes each. xdr_sizeof measures the record without encoding it,
  // and the result varies with the strings inside: a record that encodes to 200 bytes gives a
  // header of 212.
  return 12 + static_cast<uint32_t>(xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_saverec), rec));
}

// A failure of the stream's check: the trace names what was found.
int32_t stream_fault(BSA_Handle h, cbbsa_restore_t* r, const char* fmt, unsigned long a = 0, unsigned long b = 0) {
  // The format may use none, one or both of the numbers, each as %lu. Setting `end` makes later
  // BSAGetData calls stop before they touch a stream whose position can no longer be relied on.
  char text[320];
  snprintf(text, sizeof text, fmt, a, b);
  r->end = 1;
  return system_error(h, text);
}

// The object's data goes on in the save set that continues the one just
// read: the stream holds that save set's continuation header, which names
// the save set and time it continues; its part of the object is the length
// of the continuation's file-index entry.
int32_t next_piece(BSA_Handle h, cbbsa_restore_t* r) {
  // Decoding allocates the strings of the header, and the guard frees them on every return below.
  // Zeroing the header first keeps that valid even when decoding fails halfway.
  sfhead head{};
  struct Guard {
    sfhead* p;
    ~Guard() { xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(p)); }
  } guard{&head};
  if (!xdr_sfhead(r->retrieve_stream, &head) || head.sf_more == 0)
    return stream_fault(h, r, "the object's data ends with its save set of time %lu, before its end",
                        static_cast<unsigned long>(r->piece_time));
  // Both numbers must be converted for the name to count as a continuation: "<continued save file
  // from ssid 1234, savetime 5000>" gives ssid 1234 and when 5000.
  long ssid = 0, when = 0;
  const char* name = head.sf_rec.sr_name ? head.sf_rec.sr_name : "";
  if (head.sf_magic != SF_MAGIC_CLEAR || head.sf_rec.sr_catype != CBX_CONT_KIND ||
      sscanf(name, "<continued save file from ssid %ld, savetime %ld>", &ssid, &when) != 2)
    return stream_fault(h, r, "the save set of time %lu is not continued by the next one of the stream",
                        static_cast<unsigned long>(r->piece_time));
  // The save time is compared for every link of the chain, the save set id only for the first one:
  // piece_ssid is set by cbbsa_expect_object and is not moved on here, while piece_time is.
  if (when != r->piece_time || (r->pieces == 1 && static_cast<uint32_t>(ssid) != r->piece_ssid))
    return stream_fault(h, r, "the continuation in the stream continues the save set of time %lu, not %lu",
                        static_cast<unsigned long>(when), static_cast<unsigned long>(r->piece_time));
  const uint32_t hsize = header_bytes(&head.sf_rec);
  cbbsa_session_t* s = cbbsa::sess(h);
  if (int32_t rc = _cbbsa_open_index_session(h, &s->index)) {
    r->end = 1;
    return rc == BSA_RC_ABORT_SYSTEM_ERROR ? rc : system_error(h, "the continuation's index entry");
  }
  // The query borrows the name from the decoded header, so the header has to outlive the lookup. A
  // lookup without an error may still leave `rec` null, which the test below covers.
  cbxfx_query q{head.sf_rec.sr_name, nullptr, {0, 0}};
  saverec* rec = nullptr;
  if (errinfo* e = index_lookup_1(static_cast<index_handle*>(s->index.index_handle), &q, &rec)) {
    network_error(h, e);
    r->end = 1;
    return BSA_RC_ABORT_SYSTEM_ERROR;
  }
  // The length test keeps the subtraction of the header size further down from wrapping. The last
  // condition demands a strictly later save time than the part before, so a chain of continuations
  // only moves forward.
  const bool fits = rec && rec->sr_savetime == head.sf_rec.sr_savetime && rec->sr_offset == 0 &&
                    rec->sr_length >= hsize && head.sf_rec.sr_savetime > r->piece_time;
  // The values needed later are copied out first, because the record is freed before the verdict
  // is acted on.
  const uint32_t length = rec ? rec->sr_length : 0;
  const int32_t time = rec ? rec->sr_savetime : 0;
  if (rec) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_saverec), rec);
  if (!fits)
    return stream_fault(h, r, "the continuation of the save set of time %lu has no matching index entry",
                        static_cast<unsigned long>(r->piece_time));
  // With a recorded length of 1000 and a header of 212 bytes, 788 bytes of sections are left. The
  // changed `pieces` is what tells the read-ahead, at its next start(), to add this length to what
  // its reader may read; both fields are set while that reader stands still.
  r->piece_left = length - hsize;
  r->piece_time = time;
  ++r->pieces;
  return 0;
}

}  // namespace

// Notes what the stream has to deliver, and must run before the object's header is read. `checked`
// switches the comparison on; `counted` stays 0 until that header proves to be in the clear form,
// since only then is its size on the stream known.
int32_t cbbsa_expect_object(BSA_Handle h, cbbsa_restore_t* r, const cbbsa_object_t* obj) {
  if (int32_t rc = _cbbsa_check_cbbsa_restore_t(h, r)) return rc;
  // The record may already hold a name from an earlier call; it owns the copy made below, which
  // the close frees.
  free(r->want_name);
  const char* name = obj->save_record.sr_name ? obj->save_record.sr_name : "";
  r->want_name = strdup(name);
  if (!r->want_name) return no_memory(h, strlen(name) + 1, "object name");
  r->want_copyid = obj->wire_copyid;
  r->want_savetime = obj->save_record.sr_savetime;
  r->want_length = obj->save_record.sr_length;
  r->piece_ssid = obj->wire_copyid.left;
  r->piece_time = obj->save_record.sr_savetime;
  r->counted = 0;
  r->piece_left = 0;
  r->pieces = 1;
  r->checked = 1;
  return 0;
}

// Appends all of the `n` bytes or none of them, behind what the block already holds.
int32_t _cbbsa_write_datablock(BSA_Handle h, DataBlock* b, const char* src, uint32_t n) {
  return cbbsa::framed(h, ID__cbbsa_write_datablock, b, [&]() -> int32_t {
    const int32_t rc = _cbbsa_check_datablock(h, b);
    if (rc == BSA_RC_NULL_DATABLOCK || rc == BSA_RC_INVALID_DATABLOCK || rc == BSA_RC_NULL_BUFFER) {
      _cbbsa_message(h, rc, CBBSA_SHORT);
      return rc;
    }
    if (rc) return rc;
    // Relies on numBytes not exceeding bufferLen, as the subtraction is unsigned. With a buffer of
    // 512 and 500 bytes used, 12 are free and a request for 20 is refused. BSAGetData asks for no
    // more than the room it has worked out.
    if (static_cast<uint32_t>(b->bufferLen) - b->numBytes < n) {
      _cbbsa_message(h, BSA_RC_BUFFER_TOO_SMALL, CBBSA_LONG, static_cast<int>(n));
      return BSA_RC_BUFFER_TOO_SMALL;
    }
    memcpy(static_cast<char*>(b->bufferPtr) + b->numBytes, src, n);
    b->numBytes = static_cast<uint16_t>(b->numBytes + n);
    return 0;
  });
}

int32_t _cbbsa_create_cbbsa_restore_t(BSA_Handle h) {
  return cbbsa::framed(h, ID__cbbsa_create_cbbsa_restore_t, nullptr, [&]() -> int32_t {
    cbbsa_session_t* s = cbbsa::sess(h);
    int32_t rc = _cbbsa_check_cbbsa_restore_t(h, s->restore);
    // A record that is already live is left untouched, so a failed opening has to delete its
    // record, or the next BSAGetObject would carry on with it.
    if (rc == 0) return 0;  // a live record is kept
    _cbbsa_change_result(h, &rc, 0, 1);
    // The zeroed memory matters: closing frees or tests the name, the lists, the reply and the
    // read-ahead, and takes null as nothing held.
    auto* r = static_cast<cbbsa_restore_t*>(calloc(1, sizeof(cbbsa_restore_t)));
    if (!r) return no_memory(h, sizeof(cbbsa_restore_t), "cbbsa_restore_t");
    r->magic = CBBSA_MAGIC_LIVE;
    r->start_mode = 1;
    // The record works on its own copy of the list, so the attribute added next does not show up
    // in the session's options. The close frees the copy.
    r->attributes = attrlist_dup(s->options.client_attributes);
    attrlist_set(&r->attributes, "auth no browse session", "Yes");
    s->restore = r;
    return 0;
  });
}

// Builds the list that asks the server for one object: one chunk with a single piece that spans
// the object's offset and length in its save set. Each failed allocation frees the ones before it,
// and `*out` is set only when the list is complete.
int32_t _cbbsa_create_rlist_t(BSA_Handle h, rlist_t** out, cbbsa_object_t* obj) {
  return cbbsa::framed(h, ID__cbbsa_create_rlist_t, out, [&]() -> int32_t {
    if (!out) return bad_param(h, "rlist_pp", "NULL");
    if (*out) return bad_param(h, "*rlist_pp", "not NULL");
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, obj)) return rc;
    auto* l = static_cast<rlist_t*>(calloc(1, sizeof(rlist_t)));
    if (!l) return no_memory(h, sizeof(rlist_t), "rlist_p");
    l->chunks = static_cast<rchnk_t*>(calloc(1, sizeof(rchnk_t)));
    if (!l->chunks) {
      free(l);
      return no_memory(h, sizeof(rchnk_t), "rchnk_t");
    }
    l->chunks->pieces.pieces_val = static_cast<clist_t*>(calloc(1, sizeof(clist_t)));
    if (!l->chunks->pieces.pieces_val) {
      free(l->chunks);
      free(l);
      return no_memory(h, sizeof(clist_t), "clist_t");
    }
    const saverec& sr = obj->save_record;
    l->chunks->pieces.pieces_len = 1;
    l->chunks->pieces.pieces_val[0] = {{sr.sr_offset, sr.sr_length, 0}};
    l->w1 = sr.sr_savetime;
    l->w2 = 0;
    *out = l;
    return 0;
  });
}

// Opens the way to the data in a fixed order: save set, recover list, expectations, recover
// session, start reply, media daemon, stream. Each step uses what the ones before it left in the
// record. Calling it on an open record does nothing.
int32_t _cbbsa_open_restore_session(BSA_Handle h, cbbsa_restore_t* r, cbbsa_object_t* obj) {
  return cbbsa::framed(h, ID__cbbsa_open_restore_session, r, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_restore_t(h, r)) return rc;
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, obj)) return rc;
    if (r->open) return 0;
    cbbsa_session_t* s = cbbsa::sess(h);
    const cbbsa_options_t& o = s->options;
    mmdb_server(o.server);
    r->saveset = fetchss_id(obj->wire_copyid.left, 1);
    if (!r->saveset) {
      _cbbsa_message(h, CBBSA_INFORMATION, CBBSA_LONG,
                     cbbsa::text(162, "fetchss_id could not find the saveset"));
      return BSA_RC_NO_MATCH;
    }
    if (int32_t rc = _cbbsa_create_rlist_t(h, &r->recover_list, obj)) return rc;
    if (int32_t rc = cbbsa_expect_object(h, r, obj)) return rc;
    // Each attempt leaves the client state of the one before it first, so a retry begins with a
    // fresh init instead of building on a half-opened session.
    int32_t rc = with_retry(h, [&]() -> errinfo* {
      cbbsa_cbx::exit();
      if (errinfo* e = cbbsa_cbx::init(o.server)) return e;
      return cbbsa_cbx::start(o.client, r->saveset->name, s->index.name_space, 1, r->attributes,
                              &r->recover_session);
    });
    if (rc != 0) {
      cbbsa_cbx::exit();
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    r->start_reply = rstart_reply{};
    // Asks again until the reply holds either the media information or an error list. The reply is
    // freed and zeroed before each round, so that decoding starts with empty pointers and nothing
    // of the last answer is lost.
    for (;;) {
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_rstart_reply), reinterpret_cast<char*>(&r->start_reply));
      r->start_reply = rstart_reply{};
      rc = with_retry(h, [&] { return cbbsa_cbx::rstart(r->recover_list, r->start_mode, &r->start_reply); });
      if (rc != 0) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_rstart_reply), reinterpret_cast<char*>(&r->start_reply));
        r->start_reply = rstart_reply{};
        return CBBSA_RC_NETWORK_ERROR;
      }
      if (r->start_reply.info || r->start_reply.list) break;
    }
    // An error list alone does not decide it. Any text in it ends the opening, even beside media
    // information; a list without text does so only if the information is missing as well. A list
    // with empty text next to valid information is passed over.
    if (r->start_reply.list) {
      const char* text = r->start_reply.err.text;
      if (text && *text)
        _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, text);
      else if (!r->start_reply.info)
        _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_SHORT);
      if ((text && *text) || !r->start_reply.info) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_rstart_reply), reinterpret_cast<char*>(&r->start_reply));
        r->start_reply = rstart_reply{};
        return BSA_RC_ABORT_SYSTEM_ERROR;
      }
    }
    // Borrowed from the reply, which must stay in the record: the close needs the same `w2` to end
    // the retrieval.
    rs_info* info = r->start_reply.info;
    rc = with_retry(h, [&] {
      return cbbsa_cbx::bind_recov_mm(info, 1, o.server, o.client, s->index.name_space);
    });
    if (rc != 0) return CBBSA_RC_NETWORK_ERROR;
    // The media handle is now known to both the record and the client state. Whoever exits it has
    // to clear both places, as the failure path below and the close do.
    r->media_handle = cbx_get_t()->sc.mm;
    rc = with_retry(h, [&] { return mm_retrieve(r->media_handle, static_cast<uint32_t>(info->w2), &r->retrieve_stream); });
    if (rc != 0) {
      mm_exit(&r->media_handle);
      cbx_get_t()->sc.mm = nullptr;
      return CBBSA_RC_NETWORK_ERROR;
    }
    // Set only once the stream exists; the close ends the media and recover sessions only for a
    // record marked open.
    r->open = 1;
    return 0;
  });
}

int32_t _cbbsa_read_xdr_objectdescriptor(BSA_Handle h, cbbsa_object_t** out, XDR* xdrs) {
  return cbbsa::framed(h, ID__cbbsa_read_xdr_objectdescriptor, out, [&]() -> int32_t {
    if (!out) return bad_param(h, "object_pp", "NULL");
    if (*out) return bad_param(h, "*object_pp", "not NULL");
    sfhead head{};
    if (!xdrs || !xdr_sfhead(xdrs, &head)) {
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&head));
      return system_error(h, cbbsa::text(165, "could not decode the xdr stream"));
    }
    int32_t rc = 0;
    cbbsa_restore_t* r = cbbsa::sess(h)->restore;
    // Without a live restore record the header is still decoded, but nothing is compared and no
    // length is counted.
    if (r && r->magic != CBBSA_MAGIC_LIVE) r = nullptr;
    if (head.sf_more == 0) {
      // A stream that holds no file, where a file was asked for, is cut.
      rc = r && r->checked ? system_error(h, "the stream holds no object") : BSA_RC_NO_MORE_DATA;
    } else {
      // Zero stands for a header that is not in the clear form. Its length on the stream is then
      // not worked out, `counted` stays 0 and the sections are read up to their end section
      // without a byte count.
      const uint32_t hsize = head.sf_magic == SF_MAGIC_CLEAR ? header_bytes(&head.sf_rec) : 0;
      // Taken before _cbbsa_decode_saverec gets the record by pointer; the comparison below uses
      // this value and not the one in the decoded object.
      const int32_t stored_time = head.sf_rec.sr_savetime;
      rc = _cbbsa_decode_saverec(h, out, &head.sf_rec);
      // The stream must hold the object the query found: its name, copy id
      // and save time, before any byte of it goes out.
      if (rc == 0 && r && r->checked) {
        const cbbsa_object_t* o = *out;
        const char* name = o->save_record.sr_name ? o->save_record.sr_name : "";
        if (strcmp(name, r->want_name) != 0 || o->wire_copyid.left != r->want_copyid.left ||
            o->wire_copyid.right != r->want_copyid.right || stored_time != r->want_savetime) {
          // Large enough for two names cut to 1000 characters each, four numbers of at most 20
          // digits and the words between them.
          char text[2400];
          snprintf(text, sizeof text, "the stream holds `%.1000s' copy %lu.%lu, not `%.1000s' copy %lu.%lu", name,
                   static_cast<unsigned long>(o->wire_copyid.left), static_cast<unsigned long>(o->wire_copyid.right),
                   r->want_name, static_cast<unsigned long>(r->want_copyid.left),
                   static_cast<unsigned long>(r->want_copyid.right));
          rc = system_error(h, text);
        } else if (hsize != 0) {
          // Refusing a header longer than the whole object keeps the subtraction below from
          // wrapping to a huge count.
          if (hsize > r->want_length) {
            rc = system_error(h, "the object's header is longer than its recorded length");
          } else {
            r->counted = 1;
            r->piece_left = r->want_length - hsize;
          }
        }
      }
      if (rc == 0) {
        // Has to happen before the first section is read: ahead_of copies this handle as the
        // starting state for every section it reads ahead.
        xfer_handle_init(&(*out)->file_handle, -1, head.sf_magic == SF_MAGIC_CLEAR ? 1 : 0);
      } else if (*out) {
        // A refused object is deleted and the caller's pointer cleared, so the restore record does
        // not keep a pointer to freed memory.
        _cbbsa_delete_cbbsa_object_t(h, *out);
        *out = nullptr;
      }
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_sfhead), reinterpret_cast<char*>(&head));
    return rc;
  });
}

// Brings in one section and leaves its data in section_copy and section_size. BSA_RC_MORE_DATA may
// come with size 0, when the filters consumed the section or it held no bytes; BSA_RC_NO_MORE_DATA
// means the end was reached, and other codes are failures.
int32_t _cbbsa_read_asdf_section(BSA_Handle h, cbbsa_restore_t* r) {
  return cbbsa::framed(h, ID__cbbsa_read_asdf_section, r, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_restore_t(h, r)) return rc;
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, r->object)) return rc;
    // Cleared before anything can fail: the buffer these pointers lead into is reused by the next
    // read.
    r->section_copy = nullptr;
    r->read_position = nullptr;
    r->section_size = 0;
    save_handle* fh = &r->object->file_handle;
    const bool counted = r->checked && r->counted;
    // The recorded length of this save set's part is read: the object goes
    // on in the continued save set.
    if (counted && r->piece_left == 0 && r->retrieve_stream) {
      // The count reaches 0 only between parts. The end section needs 8 bytes and its checksum
      // word 4 more, so the last part still has 12 left before its end section is read. Reading
      // the header here, before the read-ahead is asked for more, keeps two threads off the
      // stream.
      if (int32_t rc = next_piece(h, r)) return rc;
    }
    asm_t* a = asm_state();
    asdf_hdr* sec = nullptr;
    uint32_t type = 0, length = 0;
    // Null means that sections are read in place, into the buffers of asm_state(). In that case
    // `sec` is set by the read; with read-ahead it stays null and ahead_next fills in type and
    // length.
    cbbsa::RestoreAhead* ahead = r->retrieve_stream ? cbbsa::ahead_of(r) : nullptr;
    if (ahead ? !cbbsa::ahead_next(ahead, r, &type, &length)
              : (!r->retrieve_stream || !asdf_read_section(r->retrieve_stream, fh->whole_sections, &sec, &a->pri_alloc,
                                                           &a->pri_start, &a->pri_size))) {
      r->end = 1;
      return system_error(h, "asdf_read_section");
    }
    if (sec) {
      type = sec->type;
      length = sec->length;
    }
    if (counted) {
      // Eight bytes of header plus the data padded to a multiple of 4: length 5 takes 8 + 8 = 16.
      // The sum is 64 bits wide so that a length near the 32-bit limit cannot wrap to a small one.
      // The read-ahead's reader subtracts the same amount, so both sides stop at the same section.
      const uint64_t used = 8 + ((uint64_t{length} + 3) & ~uint64_t{3});
      if (used > r->piece_left)
        return stream_fault(h, r, "a section of %lu bytes runs past the object's recorded length (%lu left)",
                            static_cast<unsigned long>(used), r->piece_left);
      r->piece_left -= static_cast<uint32_t>(used);
    }
    // Every type below 0x100 lands here, and only type 0 with length 0 passes as the real end.
    // Type 0x25 is thus reported as damage, while 0x2500 goes on to the filters. With read-ahead
    // the slot is not taken here; the close clears it.
    if ((type & ~0xFFu) == 0) {
      r->end = 1;
      // The end of the data: nothing may be reported restored after a
      // section that failed its check.
      if (fh->status != ASM_DONE) return system_error(h, "asdf_unwrap_section");
      // Only the end a save file is closed with ends the data, and only
      // where the recorded length says (its checksum word behind it).
      if (type != 0 || length != 0)
        return stream_fault(h, r, "a damaged section header (type %lu, length %lu) where the data goes on", type,
                            length);
      // The end section's own 8 bytes are already subtracted, so exactly 4 must remain. With 10
      // left the data ends 6 bytes early; with 1 left the end lies 3 bytes too far.
      if (counted && r->piece_left > 4)
        return stream_fault(h, r, "the object's data ends %lu bytes before its recorded length",
                            static_cast<unsigned long>(r->piece_left - 4));
      if (counted && r->piece_left < 4)
        return stream_fault(h, r, "the object's end lies %lu bytes past its recorded length",
                            static_cast<unsigned long>(4 - r->piece_left));
      return BSA_RC_NO_MORE_DATA;
    }
    // Either way `fh->status` now includes this section's outcome, which the tests below depend
    // on. With read-ahead this call also moves on to the next slot, so it belongs once after each
    // successful ahead_next whose section is not the end.
    asdf_hdr* in = ahead ? cbbsa::ahead_unwrapped(ahead, fh) : asdf_unwrap_section(sec, fh);
    if (!in) {
      // Consumed by the filters: the data ended only for a handle still
      // good; where the length is counted, it goes on to the real end.
      if (fh->status == ASM_DONE && counted) {
        // No data is set and the size stays 0, which makes BSAGetData come straight back for the
        // next section.
        r->end = 0;
        return BSA_RC_MORE_DATA;
      }
      r->end = 1;
      if (fh->status == ASM_DONE) return BSA_RC_NO_MORE_DATA;
      return system_error(h, "asdf_unwrap_section");
    }
    // A section whose checksum did not match is never handed out.
    if (fh->status != ASM_DONE) {
      r->end = 1;
      return system_error(h, "asdf_unwrap_section");
    }
    // The data starts right behind the section header.
    const char* data = reinterpret_cast<const char*>(in + 1);
    uint32_t size = 0;
    if (in->type == ASDF_FILE_DATA || in->type == ASDF_FILE_DATA_V25) {
      // The first 4 data bytes are the file offset.
      if (in->length < 4) {
        // A shorter section cannot hold the offset, and subtracting 4 from its length would wrap
        // the unsigned size.
        _cbbsa_message(h, CBBSA_RC_OUT_OF_RANGE, CBBSA_LONG, "length", 4, static_cast<int>(in->length),
                       static_cast<int>(ASDF_MAX_SECTION));
        r->end = 1;
        return BSA_RC_ABORT_SYSTEM_ERROR;
      }
      data += 4;
      size = in->length - 4;
    } else if (in->type == ASDF_XBSA_DATA) {
      size = in->length;
    } else {
      int32_t rc = CBBSA_RC_OUT_OF_RANGE;
      _cbbsa_message(h, rc, CBBSA_LONG, "typevers", static_cast<int>(ASDF_FILE_DATA_V25), static_cast<int>(in->type),
                     static_cast<int>(ASDF_FILE_DATA_V25));
      _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
      r->end = 0;
      return rc;
    }
    // Handed out from where it lies: no copy per section.
    r->section_copy = const_cast<char*>(data);
    // The pointers lead into a read buffer and hold only until the next section is read, so
    // BSAGetData uses up all of the size before it asks for another.
    r->section_size = size;
    r->read_position = r->section_copy;
    r->end = 0;
    return BSA_RC_MORE_DATA;
  });
}

// Fills the block across section borders and keeps its place in the record between calls. With a
// buffer of 1000 and sections of 600 and 700 bytes, the first call gives 600 + 400, and the next
// begins with the 300 left over.
int32_t BSAGetData(BSA_Handle h, DataBlock* b) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  int32_t rc = _cbbsa_enter(h, ID_BSAGetData, b);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  cbbsa_session_t* s = cbbsa::sess(h);
  rc = _cbbsa_check_datablock(h, b);
  if (rc != 0) return _cbbsa_return(h, rc, b);
  b->numBytes = 0;
  cbbsa_restore_t* r = s->restore;
  rc = _cbbsa_check_cbbsa_restore_t(h, r);
  if (rc == 0) rc = _cbbsa_check_cbbsa_object_t(h, r->object);
  if (rc == 0 && r->end) rc = BSA_RC_NO_MORE_DATA;  // nothing after the end
  while (rc == 0 || rc == BSA_RC_MORE_DATA) {
    // Size 0 covers a restore that has read no section yet as well as a section that gave no
    // bytes.
    if (r->section_size == 0 || r->read_position == r->section_copy + r->section_size) {
      rc = _cbbsa_read_asdf_section(h, r);
      // At the end of the data the loop goes on to its last test, and the bytes gathered in this
      // call are returned together with BSA_RC_NO_MORE_DATA.
      if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) break;
    }
    if (!r->end && r->section_size > 0) {
      const uint32_t left = static_cast<uint32_t>(r->section_copy + r->section_size - r->read_position);
      const uint32_t room = static_cast<uint32_t>(b->bufferLen) - b->numBytes;
      const uint32_t n = std::min(left, room);
      rc = _cbbsa_write_datablock(h, b, r->read_position, n);
      if (rc != 0) break;
      r->read_position += n;
      r->object->byte_count += n;
      // The write's 0 is turned back into "more": a block that fills up says so even if it took
      // the object's last byte, and the end is then found by the next call.
      rc = BSA_RC_MORE_DATA;
    }
    if (r->end || b->numBytes >= b->bufferLen) break;
  }
  _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  return _cbbsa_return(h, rc, b);
}

// Releases in reverse what the opening gathered, and can be run again on the same record: each
// thing is cleared once it is released, and `open` keeps the sessions from being ended twice.
int32_t _cbbsa_close_restore_session(BSA_Handle h, cbbsa_restore_t* r) {
  return cbbsa::framed(h, ID__cbbsa_close_restore_session, r, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_restore_t(h, r)) return rc;
    const bool was_open = r->open != 0;
    r->open = 0;
    // Comes before everything else, because the reader thread uses the stream that the calls below
    // shut down. The section pointers are cleared right after it, as they may lead into slots that
    // are now gone.
    cbbsa::ahead_close(r);
    r->section_size = 0;
    r->read_position = nullptr;
    r->section_copy = nullptr;
    if (r->object) {
      // The outcome of the deletion is reset and does not become the result of the close.
      int32_t rc = _cbbsa_delete_cbbsa_object_t(h, r->object);
      _cbbsa_change_result(h, &rc, 0, 1);
      r->object = nullptr;
    }
    if (was_open) {
      // Needs the information from the start reply, which is therefore freed only further down.
      // Failures while ending the sessions are reported as messages, and the rest of the release
      // still runs.
      if (r->start_reply.info && r->media_handle) {
        rstatus_reply st{};
        mm_handle* mm = r->media_handle;
        if (errinfo* e = mm_rend(&mm, static_cast<uint32_t>(r->start_reply.info->w2), &st)) {
          network_error(h, e);
        } else if (st.list || (st.err.text && *st.err.text)) {
          network_error(h, &st.err);
        }
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_rstatus_reply), reinterpret_cast<char*>(&st));
        r->media_handle = mm;
      }
      if (r->media_handle) mm_exit(&r->media_handle);
      // Clears the client state's pointer to the media handle exited above before the recover
      // session is ended.
      if (cbx_t* t = cbx_get_t(); t && t->sc.mm) t->sc.mm = nullptr;
      mmdb_deactivate();
      if (errinfo* e = cbbsa_cbx::end()) network_error(h, e);
      cbbsa_cbx::exit();
    }
    r->media_handle = nullptr;
    free_rlist(r->recover_list);
    if (r->saveset) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_ss_t), r->saveset);
    r->saveset = nullptr;
    attrlist_free(r->attributes);
    r->attributes = nullptr;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_rstart_reply), reinterpret_cast<char*>(&r->start_reply));
    r->start_reply = rstart_reply{};
    r->retrieve_stream = nullptr;
    free(r->want_name);
    r->want_name = nullptr;
    r->checked = r->counted = 0;
    return 0;
  });
}

int32_t _cbbsa_delete_cbbsa_restore_t(BSA_Handle h) {
  return cbbsa::framed(h, ID__cbbsa_delete_cbbsa_restore_t, nullptr, [&]() -> int32_t {
    cbbsa_session_t* s = cbbsa::sess(h);
    int32_t rc = _cbbsa_check_cbbsa_restore_t(h, s->restore);
    if (rc == CBBSA_RC_BAD_PARAMETER) {
      _cbbsa_change_result(h, &rc, 0, 1);
      return rc;
    }
    if (rc) return BSA_RC_ABORT_SYSTEM_ERROR;
    // Closes first, since the record holds the only pointers to the sessions, lists and reader
    // thread. For a record closed before, this releases nothing twice.
    _cbbsa_close_restore_session(h, s->restore);
    s->restore->magic = CBBSA_MAGIC_DEAD;
    free(s->restore);
    s->restore = nullptr;
    return 0;
  });
}

// Closes explicitly to learn the result, then deletes; the close inside the deletion finds its
// work done. The first failure counts, and whatever its code, the caller gets
// BSA_RC_ABORT_SYSTEM_ERROR. The session's pointer is cleared even if the deletion refused the
// record.
int32_t cbbsa_end_restore(BSA_Handle h) {
  cbbsa_session_t* s = cbbsa::sess(h);
  if (!s->restore) return 0;
  int32_t rc = _cbbsa_close_restore_session(h, s->restore);
  const int32_t del = _cbbsa_delete_cbbsa_restore_t(h);
  s->restore = nullptr;
  if (rc == 0) rc = del;
  return rc == 0 ? 0 : BSA_RC_ABORT_SYSTEM_ERROR;
}

int32_t BSAGetObject(BSA_Handle h, ObjectDescriptor* d, DataBlock* b) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  int32_t rc = _cbbsa_enter(h, ID_BSAGetObject, d, b);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  cbbsa_session_t* s = cbbsa::sess(h);
  auto as_no_match = [&](int32_t& c) { _cbbsa_change_result(h, &c, BSA_RC_NO_MATCH, 0); };
  // Used when the opening or the header fails, so that no half-opened record is left for
  // _cbbsa_create_cbbsa_restore_t to keep as live.
  auto drop = [&] {
    _cbbsa_delete_cbbsa_restore_t(h);
    s->restore = nullptr;
  };
  rc = _cbbsa_check_objectdescriptor(h, d);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return _cbbsa_return(h, rc, d, b);
  }
  rc = _cbbsa_check_datablock(h, b);
  // A missing block or buffer is accepted: the caller then gets the descriptor alone and fetches
  // the data with BSAGetData.
  if (rc == BSA_RC_NULL_DATABLOCK || rc == BSA_RC_NULL_BUFFER) _cbbsa_change_result(h, &rc, 0, 1);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return _cbbsa_return(h, rc, d, b);
  }
  // Success here is BSA_RC_MATCH_EXISTS and not 0. The query's cursor then points at the object to
  // open.
  rc = _cbbsa_find_object(h, d);
  if (rc != BSA_RC_MATCH_EXISTS) {
    as_no_match(rc);
    return _cbbsa_return(h, rc, d, b);
  }
  rc = _cbbsa_create_cbbsa_restore_t(h);
  if (rc == 0) {
    rc = _cbbsa_open_restore_session(h, s->restore, *s->query.cursor);
    if (rc != 0) drop();
  }
  if (rc == 0) {
    // The header comes first on the stream, so it must be decoded before any section is read. The
    // object pointer has to be null on entry, as it is in a new record.
    rc = _cbbsa_read_xdr_objectdescriptor(h, &s->restore->object, s->restore->retrieve_stream);
    if (rc != 0) drop();
  }
  if (rc != 0) {
    as_no_match(rc);
    return _cbbsa_return(h, rc, d, b);
  }
  rc = _cbbsa_set_objectdescriptor(h, d, s->restore->object);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return _cbbsa_return(h, rc, d, b);
  }
  // The first block goes out with the descriptor. An object of 300 bytes and a buffer of 1000 end
  // here with BSA_RC_NO_MORE_DATA, and the session is closed at once; a failure of that close
  // replaces the result.
  rc = BSAGetData(h, b);
  if (rc == BSA_RC_NO_MORE_DATA) {
    const int32_t c = _cbbsa_close_restore_session(h, s->restore);
    if (c != 0) rc = c;
  } else if (rc == BSA_RC_NULL_DATABLOCK || rc == BSA_RC_NULL_BUFFER) {
    // Without a block nothing has been read from the sections, so the caller is told that all of
    // the data is still to come.
    _cbbsa_change_result(h, &rc, BSA_RC_MORE_DATA, 1);
  } else if (rc != BSA_RC_MORE_DATA) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 1);
  }
  _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  return _cbbsa_return(h, rc, d, b);
}
