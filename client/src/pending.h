// Parts of the save road that later work of this library fills in: the
// continued save sets of a direct save and the immediate-save buffer.
#pragma once

#include <rpc/xdr.h>
#include <stdint.h>

namespace cbx {
// Starts a continued save set; 1 on success, else 0 with err (1024 bytes,
// may be null) filled.
int32_t sscont(XDR* xdrs, int32_t free_old, char* err);
// Accounts for n bytes placed in the immediate-save buffer; 1 or 0.
int32_t set_immediate_buf(uint32_t n);
}  // namespace cbx
