// Client of the media database: one connection per thread, version 5 with
// the fall-back to version 4, and per-thread caches of save sets and
// volumes. Lists and results returned belong to the caller (free with the
// XDR free stream, then the head); records of find_ss and find_vol stay
// owned by the cache.
#pragma once

#include <stdint.h>

#include <hostbase/errinfo.h>
#include <qev/values.h>

#include "cbx/export.h"
#include "cbx/mmdbproto.h"

CBX_BEGIN_DECLS

typedef void* (*mif_ctor)(void (**slot)(void*));
CBX_EXPORT mif_ctor get_mif_t_init(void);

CBX_EXPORT void mmdb_control(int32_t fail_fast, int32_t allow_v4, int32_t fetch_locations);
CBX_EXPORT const char* mmdb_server(const char* name);
CBX_EXPORT void mmdb_deactivate(void);
CBX_EXPORT int32_t mmdb_get_client(void);
CBX_EXPORT errinfo* mmdb_get_error(void);
CBX_EXPORT int32_t mmdb_getstatus(void);
// The protocol version of the calling thread's connection (0 without one).
CBX_EXPORT int32_t mmdb_version(void);

CBX_EXPORT ss_t* new_ss(int32_t w1, int32_t w2);
CBX_EXPORT errinfo* update_ss(ss_t* ss);
CBX_EXPORT errinfo* delete_ss(ssid_t ssid);
CBX_EXPORT ss_lst* fetchss_ids(u_int count, ssid_t* ids, int32_t vols);
CBX_EXPORT ss_t* fetchss_id(ssid_t ssid, int32_t vols);
CBX_EXPORT ssr_rslt* fetchss_range(const char* client, const char* name, attrlist attrs, mmdb_range* range,
                                   int32_t level, attrlist attrs2, int32_t word, int32_t vols);
CBX_EXPORT ss_lst* fetchss_name_attr(int32_t mode, const char* client, const char* name, int32_t time, int32_t level,
                                     attrlist attrs, int32_t vols);
CBX_EXPORT ss_lst* fetchss_name(int32_t mode, const char* client, const char* name, int32_t time, int32_t level,
                                int32_t vols);
CBX_EXPORT ss_lst* fetchss_times(const char* client, u_int count, uint32_t* times, int32_t vols);
CBX_EXPORT ss_t* fetchss_time(const char* client, uint32_t time, int32_t vols);
CBX_EXPORT ss_t* fetchss_prev(ssid_t ssid);
CBX_EXPORT vallist enum_ss_names(const char* client, const char* name);
CBX_EXPORT vol_t* new_volume(volid_t volid);
CBX_EXPORT errinfo* update_volume(vol_t* vol);
CBX_EXPORT errinfo* delete_volume(volid_t volid);
CBX_EXPORT vol_lst* fetchvol_ids(volid_t volid, int32_t ssids);
CBX_EXPORT vol_t* fetchvol_id(volid_t volid, int32_t ssids);
CBX_EXPORT vol_lst* fetchvol_family(const char* family, const char* type, int32_t mask, int32_t value, int32_t ssids);
CBX_EXPORT vol_lst* fetchvol_name(const char* name, int32_t ssids);
CBX_EXPORT vol_lst* fetchvol_pool(const char* pool, int32_t w1, int32_t w2, int32_t ssids);
CBX_EXPORT vol_lst* fetchvol_barcode(const char* barcode, int32_t ssids);
CBX_EXPORT vol_lst* fetchvol_location(const char* location, int32_t ssids);
CBX_EXPORT char** enum_all_locations(void);
CBX_EXPORT volr_rslt* select_vol(select_vol_info* info, int32_t ssids);
CBX_EXPORT errinfo* asm_data(int32_t action, const char* text);
CBX_EXPORT errinfo* mmdb_manage(int32_t action, int32_t word);
// The size is unsigned: (uint32_t)-1 is unlimited.
CBX_EXPORT void mdb_cache_setsize(uint32_t size);
CBX_EXPORT ss_t* find_ss(const char* client, uint32_t savetime);
CBX_EXPORT vol_t* find_vol(volid_t volid);
CBX_EXPORT int32_t mmdb_savetimes(const char* client, uint32_t** out);

CBX_END_DECLS
