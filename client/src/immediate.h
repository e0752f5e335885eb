// The immediate save's side of the direct-save set-up (session code) and
// of the books (ssbook.cpp).
#pragma once

#include <rpc/xdr.h>
#include <stdint.h>

#include "cbx/cbxstate.h"
#include "cbx/mmproto.h"

namespace cbx {
// Where a region's parts lie, from a set-up answer and its control block.
struct ichunk_geometry {
  uint32_t ctl, recoff, rec_size, nrecs, rec_hdr, chunk_hdr, note_size, lock;
};
// Reads the control words once and checks every offset against the
// `mapped` bytes at base (and the answer's size): the control block with
// one owner word per record, the lock word, the record area (overlapping
// neither), and a first record that holds its note and data start.
bool ichunk_geometry_check(const ichunk_setup_results& r, const char* base, uint32_t mapped, ichunk_geometry* out);
// Asks the media daemon (sc->mm) for its shared memory and maps it; 1 when
// the thread's save context now has an immediate-save object (an old one is
// destroyed first: rebinding). Off for the process when the debug directory
// holds the marker "noimmediate".
int32_t immediate_setup(uint32_t ssid);
// The write function of the immediate save stream (xdrfr_create): sends the
// table of the filled record and hands out the next record.
char* immediate_writer(XDR* xdrs, char* buf, int32_t* len);
// Destroys the thread's immediate-save object (unmaps the region; a record
// claimed but never described to the daemon is given back).
void immediate_discard(cbx_sc* sc);
}  // namespace cbx
