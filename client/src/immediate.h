// The immediate save's side of the direct-save set-up (session code) and
// of the books (ssbook.cpp).
#pragma once

#include <rpc/xdr.h>
#include <stdint.h>

#include "cbx/cbxstate.h"

namespace cbx {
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
