// Conversions between the media database's version-4 rows and the
// version-5 save-set and volume records; editing of clones, fragments and
// save-set ids.
#pragma once

#include <stdint.h>

#include "cbx/export.h"
#include "cbx/mmdbproto.h"

CBX_BEGIN_DECLS

CBX_EXPORT int32_t old_ss_new(const ssidb_t* in, ss_t* out);
CBX_EXPORT uint32_t new_ss_old(const ss_t* in, ssidb_t* out);
CBX_EXPORT void old_ssclone_new(const ssidb_t* in, uint32_t* cloneid, uint32_t* flags);
CBX_EXPORT void new_ssclone_old(uint32_t cloneid, uint32_t flags, ssidb_t* out);
// Consumes `in`; the result is in reverse order.
CBX_EXPORT int32_t old_sl_new(ssidb_list* in, ss_lst** out);
// Consume `in` (nodes and records); the order is kept.
CBX_EXPORT int32_t new_sl_old(ss_lst* in, ssidb_list** out);
CBX_EXPORT int32_t new_vl_old(vol_lst* in, voldb_list** out);
CBX_EXPORT int32_t new_ssv_old(const ss_t* ss, ssvdb_list** out);
CBX_EXPORT int32_t old_ssv_new(const ssvdb_t* row, ss_t* ss);
CBX_EXPORT int32_t old_vol_new(const voldb_t* in, vol_t* out);
CBX_EXPORT int32_t add_frag(ssclone_t* clone, const ssfrag_t* frag);
CBX_EXPORT int32_t add_clone(ss_t* ss, const ssclone_t* clone);
CBX_EXPORT void drop_clone(ss_t* ss, ssclone_t* clone);
CBX_EXPORT int32_t add_ssid(vol_t* vol, ssid_t id);
CBX_EXPORT void drop_ssid(vol_t* vol, ssid_t id);
CBX_EXPORT void drop_vol(ss_t* ss, volid_t volid);
CBX_EXPORT int32_t ss_to_vols(const ss_t* ss, volid_t** out);

CBX_END_DECLS
