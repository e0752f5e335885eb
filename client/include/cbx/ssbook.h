// The books of a direct or immediate save: save records, index entries,
// file marks, continued save sets, the end status.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include "cbx/cbxstate.h"
#include "cbx/export.h"
#include "cbx/saveproto.h"

CBX_BEGIN_DECLS

#define CBX_MARK_INTERVAL 524288u
#define CBX_CONT_KIND 0x69696969u

CBX_EXPORT int32_t sf_start(sfhead* head);
CBX_EXPORT int32_t sf_end(void);
CBX_EXPORT int32_t sscont(XDR* xdrs, int32_t free_old, char* err);
CBX_EXPORT void gen_ctxstatus(cbx_sc* sc, ctxstatus* status, int32_t end);

// The file mark interval (process-wide; the immediate-save set-up raises it).
CBX_EXPORT uint32_t cbx_mark_interval(void);
CBX_EXPORT void cbx_set_mark_interval(uint32_t bytes);

CBX_END_DECLS
