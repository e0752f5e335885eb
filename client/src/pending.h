// The continued save sets of a direct save (ssbook.cpp) and the parts of
// the save road that later work fills in: the immediate-save buffer.
#pragma once

#include <rpc/xdr.h>
#include <stdint.h>

#include "cbx/cbxstate.h"

namespace cbx {
// Starts a continued save set; 1 on success, else 0 with err (1024 bytes,
// may be null) filled.
int32_t sscont(XDR* xdrs, int32_t free_old, char* err);
// Releases what the books still own of the session (a continuation name).
void ssbook_reset(cbx_sc* sc);
// Accounts for n bytes placed in the immediate-save buffer; 1 or 0.
int32_t set_immediate_buf(uint32_t n);
// Reserves a file-mark note in the immediate-save buffer; 1 or 0.
int32_t immediate_mark();
}  // namespace cbx
