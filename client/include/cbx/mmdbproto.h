// The media-database protocol (program 390107): version 5 records, results,
// argument records and stubs; the version-4 rows, results and stubs.
// The save-set and volume records themselves are in cbx/mmproto.h.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include <hostbase/errinfo.h>
#include <qev/values.h>

#include "cbx/export.h"
#include "cbx/mmproto.h"

// Carries media-database requests and answers over ONC RPC in two generations. In version 5 a stub
// takes plain arguments, a client handle and the caller's result storage, and the answer is a
// tagged union: status MMDB_OK selects the list arm, another status the errinfo arm. Version 4
// returns status and list side by side, and its rows are fixed-size structs without pointers. The
// conversions declared in cbx/mmconv.h join the two, so a change to a row or record here has to be
// matched there and in the codec of that type. Structs and codecs must agree on field order,
// because XDR data carries no field names.
CBX_BEGIN_DECLS

#define MMDBPROG 390107
#define MMDBVERS 5
#define MMDBVERS_OLD 4
#define MMDB_OK 2

enum { MMDBPROC_NULL = 0, MMDBPROC_UPDATE_SS = 20, MMDBPROC_DELETE_SS = 21, MMDBPROC_FETCHSS_ID = 22,
       MMDBPROC_FETCHSS_NAME = 23, MMDBPROC_FETCHSS_TIME = 24, MMDBPROC_FETCHSS_PREV = 25,
       MMDBPROC_ENUMSS_NAME = 26, MMDBPROC_NEW_VOLUME = 27, MMDBPROC_UPDATE_VOLUME = 28,
       MMDBPROC_DELETE_VOLUME = 29, MMDBPROC_FETCHVOL_FAMILY = 30, MMDBPROC_FETCHVOL_ID = 31,
       MMDBPROC_FETCHVOL_NAME = 32, MMDBPROC_ASM_DATA = 35, MMDBPROC_FETCHVOL_POOL = 36,
       MMDBPROC_FETCHVOL_BARCODE = 37, MMDBPROC_FETCHVOL_LOCATION = 38, MMDBPROC_ENUM_ALL_LOCATIONS = 39,
       MMDBPROC_SELECT_VOL = 40, MMDBPROC_FETCHSS_RANGE = 41, MMDBPROC_NEW_SS = 42, MMDBPROC_MANAGE = 43 };
// Version-4 numbers lie below 20, while the version-5 numbers above start at 20 apart from the
// null call. A fetch number sent under the wrong version therefore doesn't hit a different
// procedure of these two lists.
enum { MMDBPROC_FETCH_SSV_4 = 7, MMDBPROC_FETCH_VOL_4 = 8, MMDBPROC_FETCH_SSI_4 = 14, MMDBPROC_STATUS_4 = 15,
       MMDBPROC_FETCH_LOCATION_4 = 18 };

typedef int32_t ssoff_t;
// Zero is not success here: a result cleared to zeros reads as failed. The media daemons' mmstatus
// works the other way round, with 0 for success, so a status test can't be moved from one protocol
// to the other.
typedef int32_t mmdb_status;  // 2 success
typedef int32_t mmdbasm_action;
typedef int32_t mmdbmanage_action;

// The length counts elements, not bytes: three save times make a length of 3 and 12 bytes of
// values.
typedef struct times_t {
  u_int times_t_len;
  uint32_t* times_t_val;
} times_t;

// Since 0 means open, the bound zero itself can't be asked for. With low 100 and high 0 the range
// has a lower limit only; with both 0 it limits nothing.
typedef struct mmdb_range {
  uint32_t low;   // 0: open
  uint32_t high;  // 0: open
  int32_t word;
} mmdb_range;

// Node and record are separate allocations, and the record pointer may be NULL, so a walk has to
// test it before use. Releasing only the nodes would leak the records.
typedef struct ss_lst {
  struct ss_lst* next;
  ss_t* ss;  // optional
} ss_lst;

typedef struct vol_lst {
  struct vol_lst* next;
  vol_t* vol;  // optional
} vol_lst;

// Test the status before touching the union. List pointer and errinfo share the same storage, so
// reading sl after a failure would take bytes of the error for a pointer. With status 2 a NULL sl
// is a valid answer: nothing was found.
typedef struct ss_rslt {
  mmdb_status status;
  union {
    ss_lst* sl;  // 2: optional
    errinfo err;
  } u;
} ss_rslt;

// The success arm is a struct because the range fetch returns a word along with its list; the list
// is therefore reached as u.ok.sl and not as u.sl. Both members are meaningful only with status 2.
typedef struct ssr_rslt {
  mmdb_status status;
  union {
    struct {
      ss_lst* sl;
      int32_t cont;
    } ok;
    errinfo err;
  } u;
} ssr_rslt;

typedef struct vol_rslt {
  mmdb_status status;
  union {
    vol_lst* vl;
    errinfo err;
  } u;
} vol_rslt;

// Same layout as ssr_rslt, with volumes in the list: the extra word again exists only in the
// success arm and is overlaid by err otherwise.
typedef struct volr_rslt {
  mmdb_status status;
  union {
    struct {
      vol_lst* vl;
      int32_t word;
    } ok;
    errinfo err;
  } u;
} volr_rslt;

// The range is embedded by value here, so it is present in the request whatever the caller wants;
// leaving low and high at 0 is the way to set no limits. The fetch by location and the fetch by
// range pass theirs through a pointer instead.
typedef struct select_vol_info {
  char* name1;
  char* name2;
  int32_t w3;
  int32_t w4;
  char* pool;
  int32_t w6;
  mmdb_range range;
  attrlist attrs;  // optional
  int32_t w9;
  int32_t w10;
} select_vol_info;

// Holds the parts of an ss_t whose size varies, without its fixed words and without the client
// name. The clones array has the same shape as in ss_t, so its elements in turn point to fragment
// arrays.
typedef struct ss_varying {
  char* name;
  attrlist attrs;
  struct {
    u_int clones_len;
    ssclone_t* clones_val;
  } clones;
} ss_varying;

// Six strings, as many as vol_t has, but reached by index instead of by name, followed by the
// counted save-set ids.
typedef struct vol_varying {
  char* s[6];
  ssids_t ssids;
} vol_varying;

// The version-5 argument records list their fields in the order of the matching stub's parameters.
// They hold pointers to the caller's data, not copies, so that data has to stay valid until the
// call has returned.
typedef struct MMDB_UPDATE_SS_args { ss_t* ss; } MMDB_UPDATE_SS_args;
// The id is signed here though ssid_t is unsigned. The 32 bits stay the same, so 0x80000001
// travels unchanged but shows up as a negative number when printed or compared. The public
// delete_ss takes only the id, so recword has to be supplied below that level.
typedef struct MMDB_DELETE_SS_args { int32_t ssid; int32_t recword; } MMDB_DELETE_SS_args;
// The stub takes count and array as two parameters; here they form one ssids_t, so a single
// request can name several save sets.
typedef struct MMDB_FETCHSS_ID_args { ssids_t ids; int32_t vols; } MMDB_FETCHSS_ID_args;
typedef struct MMDB_FETCHSS_NAME_args {
  int32_t mode;
  char* client;
  char* name;
  attrlist attrs;
  int32_t time;
  int32_t level;
  int32_t vols;
} MMDB_FETCHSS_NAME_args;
typedef struct MMDB_FETCHSS_TIME_args { char* client; times_t times; int32_t vols; } MMDB_FETCHSS_TIME_args;
// The answer is an ordinary ss_rslt with save-set records, whereas enum_ss_names hands its caller
// a vallist, so the names have to be taken out of the records in between.
typedef struct MMDB_ENUMSS_NAME_args { char* client; char* name; } MMDB_ENUMSS_NAME_args;
typedef struct MMDB_UPDATE_VOLUME_args { vol_t* vol; } MMDB_UPDATE_VOLUME_args;
typedef struct MMDB_DELETE_VOLUME_args { int32_t volid; int32_t recword; } MMDB_DELETE_VOLUME_args;
typedef struct MMDB_FETCHVOL_FAMILY_args {
  char* family;
  char* type;
  int32_t mask;
  int32_t value;
  int32_t ssids;
} MMDB_FETCHVOL_FAMILY_args;
typedef struct MMDB_FETCHVOL_ID_args { int32_t volid; int32_t ssids; } MMDB_FETCHVOL_ID_args;
typedef struct MMDB_FETCHVOL_NAME_args { char* name; int32_t ssids; } MMDB_FETCHVOL_NAME_args;
typedef struct MMDB_ASM_DATA_args { int32_t action; char* text; } MMDB_ASM_DATA_args;
typedef struct MMDB_FETCHVOL_POOL_args { char* pool; int32_t w1; int32_t w2; int32_t ssids; } MMDB_FETCHVOL_POOL_args;
typedef struct MMDB_FETCHVOL_BARCODE_args { char* barcode; int32_t ssids; } MMDB_FETCHVOL_BARCODE_args;
// A reference, unlike an optional pointer, has no presence word on the wire, so range must not be
// NULL. For no limits, point it at a range whose low and high are 0.
typedef struct MMDB_FETCHVOL_LOCATION_args {
  char* location;
  mmdb_range* range;  // ref
  int32_t ssids;
} MMDB_FETCHVOL_LOCATION_args;
typedef struct MMDB_SELECT_VOL_args { select_vol_info* info; int32_t ssids; } MMDB_SELECT_VOL_args;
// Here range may be NULL, which is sent as absent. The two attribute lists have the same type, so
// swapping them compiles without a warning; attrs stands before the range and attrs2 after the
// level.
typedef struct MMDB_FETCHSS_RANGE_args {
  char* client;
  char* name;
  attrlist attrs;
  mmdb_range* range;  // optional
  int32_t level;
  attrlist attrs2;
  int32_t word;
  int32_t vols;
} MMDB_FETCHSS_RANGE_args;
typedef struct MMDB_NEW_SS_args { int32_t w1; int32_t w2; } MMDB_NEW_SS_args;
typedef struct MMDB_MANAGE_args { int32_t action; int32_t word; } MMDB_MANAGE_args;

// An XDR routine serves three directions, chosen by x_op of the stream: encode, decode and free. A
// new field therefore needs one change in the struct and one in its routine. FALSE can come after
// part of a record was decoded, and what was allocated by then still has to be released with a
// free pass.
CBX_EXPORT bool_t xdr_ssoff_t(XDR* xdrs, ssoff_t* p);
CBX_EXPORT bool_t xdr_times_t(XDR* xdrs, times_t* p);
CBX_EXPORT bool_t xdr_mmdb_status(XDR* xdrs, mmdb_status* p);
CBX_EXPORT bool_t xdr_mmdbasm_action(XDR* xdrs, mmdbasm_action* p);
CBX_EXPORT bool_t xdr_mmdbmanage_action(XDR* xdrs, mmdbmanage_action* p);
CBX_EXPORT bool_t xdr_mmdb_range(XDR* xdrs, mmdb_range* p);
// Takes the first node itself, not a pointer to a head pointer. An empty list has no node to pass
// and is expressed by the NULL pointer in the result that holds it.
CBX_EXPORT bool_t xdr_ss_lst(XDR* xdrs, ss_lst* p);
CBX_EXPORT bool_t xdr_vol_lst(XDR* xdrs, vol_lst* p);
CBX_EXPORT bool_t xdr_ss_rslt(XDR* xdrs, ss_rslt* p);
CBX_EXPORT bool_t xdr_ssr_rslt(XDR* xdrs, ssr_rslt* p);
CBX_EXPORT bool_t xdr_vol_rslt(XDR* xdrs, vol_rslt* p);
CBX_EXPORT bool_t xdr_volr_rslt(XDR* xdrs, volr_rslt* p);
CBX_EXPORT bool_t xdr_select_vol_info(XDR* xdrs, select_vol_info* p);
CBX_EXPORT bool_t xdr_ss_varying(XDR* xdrs, ss_varying* p);
CBX_EXPORT bool_t xdr_vol_varying(XDR* xdrs, vol_varying* p);
CBX_EXPORT bool_t xdr_MMDB_UPDATE_SS_args(XDR* xdrs, MMDB_UPDATE_SS_args* p);
CBX_EXPORT bool_t xdr_MMDB_DELETE_SS_args(XDR* xdrs, MMDB_DELETE_SS_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHSS_ID_args(XDR* xdrs, MMDB_FETCHSS_ID_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHSS_NAME_args(XDR* xdrs, MMDB_FETCHSS_NAME_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHSS_TIME_args(XDR* xdrs, MMDB_FETCHSS_TIME_args* p);
CBX_EXPORT bool_t xdr_MMDB_ENUMSS_NAME_args(XDR* xdrs, MMDB_ENUMSS_NAME_args* p);
CBX_EXPORT bool_t xdr_MMDB_UPDATE_VOLUME_args(XDR* xdrs, MMDB_UPDATE_VOLUME_args* p);
CBX_EXPORT bool_t xdr_MMDB_DELETE_VOLUME_args(XDR* xdrs, MMDB_DELETE_VOLUME_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_FAMILY_args(XDR* xdrs, MMDB_FETCHVOL_FAMILY_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_ID_args(XDR* xdrs, MMDB_FETCHVOL_ID_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_NAME_args(XDR* xdrs, MMDB_FETCHVOL_NAME_args* p);
CBX_EXPORT bool_t xdr_MMDB_ASM_DATA_args(XDR* xdrs, MMDB_ASM_DATA_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_POOL_args(XDR* xdrs, MMDB_FETCHVOL_POOL_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_BARCODE_args(XDR* xdrs, MMDB_FETCHVOL_BARCODE_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHVOL_LOCATION_args(XDR* xdrs, MMDB_FETCHVOL_LOCATION_args* p);
CBX_EXPORT bool_t xdr_MMDB_SELECT_VOL_args(XDR* xdrs, MMDB_SELECT_VOL_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCHSS_RANGE_args(XDR* xdrs, MMDB_FETCHSS_RANGE_args* p);
CBX_EXPORT bool_t xdr_MMDB_NEW_SS_args(XDR* xdrs, MMDB_NEW_SS_args* p);
CBX_EXPORT bool_t xdr_MMDB_MANAGE_args(XDR* xdrs, MMDB_MANAGE_args* p);

// Version-5 stubs: the result storage, or NULL when the call failed (the
// status is then in the client's error, clnt_geterr).
CBX_EXPORT int32_t clntmmdb_null_5(CLIENT* clnt);
// There are two levels of failure. NULL means the call didn't complete; a non-NULL return only
// says that a reply was decoded, and the server's verdict is then in the errinfo.
CBX_EXPORT errinfo* clntmmdb_update_ss_5(ss_t* ss, CLIENT* clnt, errinfo* res);
CBX_EXPORT errinfo* clntmmdb_delete_ss_5(int32_t ssid, int32_t recword, CLIENT* clnt, errinfo* res);
// XDR decoding allocates where a pointer is NULL and writes through one that isn't. Clear the
// result storage before reusing it, or the next reply may be decoded over the old list.
CBX_EXPORT ss_rslt* clntmmdb_fetchss_id_5(u_int count, ssid_t* ids, int32_t vols, CLIENT* clnt, ss_rslt* res);
CBX_EXPORT ss_rslt* clntmmdb_fetchss_name_5(int32_t mode, char* client, char* name, attrlist attrs, int32_t time,
                                            int32_t level, int32_t vols, CLIENT* clnt, ss_rslt* res);
CBX_EXPORT ss_rslt* clntmmdb_fetchss_time_5(char* client, u_int count, uint32_t* times, int32_t vols, CLIENT* clnt,
                                            ss_rslt* res);
CBX_EXPORT ss_rslt* clntmmdb_fetchss_prev_5(ssid_t ssid, CLIENT* clnt, ss_rslt* res);
CBX_EXPORT ss_rslt* clntmmdb_enumss_name_5(char* client, char* name, CLIENT* clnt, ss_rslt* res);
// The argument is a single word, so there is no argument record for this call, as with
// clntmmdb_fetchss_prev_5. The new volume comes back as a list in a vol_rslt, though new_volume
// returns one record.
CBX_EXPORT vol_rslt* clntmmdb_new_volume_5(volid_t volid, CLIENT* clnt, vol_rslt* res);
CBX_EXPORT errinfo* clntmmdb_update_volume_5(vol_t* vol, CLIENT* clnt, errinfo* res);
CBX_EXPORT errinfo* clntmmdb_delete_volume_5(int32_t volid, int32_t recword, CLIENT* clnt, errinfo* res);
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_family_5(char* family, char* type, int32_t mask, int32_t value, int32_t ssids,
                                                CLIENT* clnt, vol_rslt* res);
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_id_5(int32_t volid, int32_t ssids, CLIENT* clnt, vol_rslt* res);
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_name_5(char* name, int32_t ssids, CLIENT* clnt, vol_rslt* res);
CBX_EXPORT errinfo* clntmmdb_asm_data_5(int32_t action, char* text, CLIENT* clnt, errinfo* res);
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_pool_5(char* pool, int32_t w1, int32_t w2, int32_t ssids, CLIENT* clnt,
                                              vol_rslt* res);
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_barcode_5(char* barcode, int32_t ssids, CLIENT* clnt, vol_rslt* res);
CBX_EXPORT vol_rslt* clntmmdb_fetchvol_location_5(char* location, mmdb_range* range, int32_t ssids, CLIENT* clnt,
                                                  vol_rslt* res);
// Locations arrive as volume records in a vol_rslt; enum_all_locations turns that into an array of
// strings for its caller.
CBX_EXPORT vol_rslt* clntmmdb_enum_all_locations_5(CLIENT* clnt, vol_rslt* res);
CBX_EXPORT volr_rslt* clntmmdb_select_vol_5(select_vol_info* info, int32_t ssids, CLIENT* clnt, volr_rslt* res);
CBX_EXPORT ssr_rslt* clntmmdb_fetchss_range_5(char* client, char* name, attrlist attrs, mmdb_range* range,
                                              int32_t level, attrlist attrs2, int32_t word, int32_t vols,
                                              CLIENT* clnt, ssr_rslt* res);
CBX_EXPORT ss_rslt* clntmmdb_new_ss_5(int32_t w1, int32_t w2, CLIENT* clnt, ss_rslt* res);
CBX_EXPORT errinfo* clntmmdb_manage_5(int32_t action, int32_t word, CLIENT* clnt, errinfo* res);

// Version 4: fixed-size rows.
#define MMDB_NAMELEN 64
// An array type, so as a parameter it decays to char*, which is how xdr_rid_op takes it. The
// compiler doesn't check that 12 bytes are really there.
typedef char rid_op[12];

// The fields named w and a number give their own byte offset: volid takes 4 bytes and the three
// names 3 * 64 = 192, so w196 starts at 196. The trailer starts at 252 and the row is 264 bytes
// long. Inserting a field would make these names wrong. Location, pool and barcode of vol_t have
// no field here; a location has its own row type, vollocdb_t.
typedef struct voldb_t {
  int32_t volid;
  char name[MMDB_NAMELEN];
  char family[MMDB_NAMELEN];
  char type[MMDB_NAMELEN];
  int32_t w196;
  int32_t w200;
  int32_t capacity;
  int32_t written;
  int32_t next_file;
  int32_t next_rec;
  int32_t w220;
  int32_t w224;
  int32_t expiration;
  int32_t label_time;
  int32_t flags;
  int32_t mounts;
  int32_t w244;
  int32_t read;
  char trailer[12];
} voldb_t;

// Links one save set to one volume and a position on it. A save set of version 5 can become
// several of these rows, which is why new_ssv_old returns a list. Row size is 6 * 4 + 12 = 36
// bytes.
typedef struct ssvdb_t {
  int32_t ssid;
  int32_t first;
  int32_t last;
  int32_t volid;
  int32_t mediafile;
  int32_t mediarec;
  char trailer[12];
} ssvdb_t;

// Two names of 64 bytes put savetime at offset 128 and w152 at 152; with the trailer the row has
// 168 bytes. A name of the full 64 characters, which ss_t allows, fills its array and leaves no
// room for a terminator.
typedef struct ssidb_t {
  char client[MMDB_NAMELEN];
  char name[MMDB_NAMELEN];
  int32_t savetime;
  int32_t expiration;
  int32_t size;
  int32_t nfiles;
  int32_t ssid;
  // ss_t keeps level and flags in two words, so the conversions have to split this one and join it
  // again; comparing it directly with either field of ss_t gives wrong answers.
  int32_t flags;  // level and flags
  int32_t w152;
  char trailer[12];  // clone id and clone flags, big-endian; 4 zero bytes
} ssidb_t;

// Memory and wire sizes differ: 72 bytes in memory, but 8 + 64 * 4 = 264 bytes encoded, because a
// character takes a whole word.
typedef struct vollocdb_t {
  int32_t word;
  int32_t volid;
  char location[MMDB_NAMELEN];  // one character per 32-bit word on the wire
} vollocdb_t;

// Rows are embedded in the nodes, so freeing a node frees its row, and a row can be kept by plain
// struct assignment. This differs from ss_lst and vol_lst, whose nodes only point to their
// records.
typedef struct ssvdb_list { struct ssvdb_list* next; ssvdb_t rec; } ssvdb_list;
typedef struct voldb_list { struct voldb_list* next; voldb_t rec; } voldb_list;
typedef struct ssidb_list { struct ssidb_list* next; ssidb_t rec; } ssidb_list;
typedef struct vollocdb_list { struct vollocdb_list* next; vollocdb_t rec; } vollocdb_list;

// No union here: the list field exists whatever the status is, and there is no errinfo to explain
// a failure.
typedef struct ssv_result { int32_t status; ssvdb_list* list; } ssv_result;
typedef struct vol_result { int32_t status; voldb_list* list; } vol_result;
typedef struct ssi_result { int32_t status; ssidb_list* list; } ssi_result;
typedef struct vollocdb_result { int32_t status; vollocdb_list* list; } vollocdb_result;

typedef int32_t mmdb_rtype;
// The type has to be set before encoding, since it tells the codec which arm is in use. The first
// four arms hold a version-4 row by value, the last two only point to a version-5 record. The
// largest arm, voldb_t, gives even the small ones a size of at least 264 bytes.
typedef struct mmdb_rec {
  mmdb_rtype type;
  union {
    voldb_t vol;
    ssvdb_t ssv;
    ssidb_t ssi;
    vollocdb_t loc;
    vol_t* volp;
    ss_t* ssp;
  } u;
} mmdb_rec;

typedef struct MMDB_FETCH_SSV_args { int32_t ssid; int32_t volid; } MMDB_FETCH_SSV_args;
typedef struct MMDB_FETCH_VOL_args { int32_t volid; char* family; char* type; char* name; } MMDB_FETCH_VOL_args;
typedef struct MMDB_FETCH_SSI_args { char* client; char* name; int32_t low; int32_t high; } MMDB_FETCH_SSI_args;
typedef struct MMDB_FETCH_LOCATION_args { char* location; int32_t word; } MMDB_FETCH_LOCATION_args;
typedef struct MMDB_ADD_SSV_args { ssvdb_t* row; } MMDB_ADD_SSV_args;
// An alias, not a new type: the compiler accepts the add record where the update record is meant,
// so only the codec and procedure chosen tell them apart.
typedef MMDB_ADD_SSV_args MMDB_UPDATE_SSV_args;
typedef struct MMDB_ADD_VOL_args { voldb_t* row; } MMDB_ADD_VOL_args;
typedef MMDB_ADD_VOL_args MMDB_UPDATE_VOL_args;
typedef struct MMDB_ADD_SSI_args { ssidb_t* row; } MMDB_ADD_SSI_args;
typedef MMDB_ADD_SSI_args MMDB_UPDATE_SSI_args;
typedef struct MMDB_UPDATE_LOCATION_args { vollocdb_t* row; } MMDB_UPDATE_LOCATION_args;
typedef struct MMDB_DELETE_SSV_args { int32_t w1; int32_t w2; } MMDB_DELETE_SSV_args;
typedef MMDB_DELETE_SSV_args MMDB_DELETE_SSI_args;
typedef struct MMDB_DELETE_LOCATION_args { char* location; int32_t word; } MMDB_DELETE_LOCATION_args;

CBX_EXPORT bool_t xdr_rid_op(XDR* xdrs, char* p);
CBX_EXPORT bool_t xdr_voldb_t(XDR* xdrs, voldb_t* p);
CBX_EXPORT bool_t xdr_ssvdb_t(XDR* xdrs, ssvdb_t* p);
CBX_EXPORT bool_t xdr_ssidb_t(XDR* xdrs, ssidb_t* p);
CBX_EXPORT bool_t xdr_vollocdb_t(XDR* xdrs, vollocdb_t* p);
CBX_EXPORT bool_t xdr_ssvdb_list(XDR* xdrs, ssvdb_list* p);
CBX_EXPORT bool_t xdr_voldb_list(XDR* xdrs, voldb_list* p);
CBX_EXPORT bool_t xdr_ssidb_list(XDR* xdrs, ssidb_list* p);
CBX_EXPORT bool_t xdr_vollocdb_list(XDR* xdrs, vollocdb_list* p);
CBX_EXPORT bool_t xdr_ssv_result(XDR* xdrs, ssv_result* p);
CBX_EXPORT bool_t xdr_vol_result(XDR* xdrs, vol_result* p);
CBX_EXPORT bool_t xdr_ssi_result(XDR* xdrs, ssi_result* p);
CBX_EXPORT bool_t xdr_vollocdb_result(XDR* xdrs, vollocdb_result* p);
CBX_EXPORT bool_t xdr_mmdb_rtype(XDR* xdrs, mmdb_rtype* p);
CBX_EXPORT bool_t xdr_mmdb_rec(XDR* xdrs, mmdb_rec* p);
CBX_EXPORT bool_t xdr_MMDB_FETCH_SSV_args(XDR* xdrs, MMDB_FETCH_SSV_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCH_VOL_args(XDR* xdrs, MMDB_FETCH_VOL_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCH_SSI_args(XDR* xdrs, MMDB_FETCH_SSI_args* p);
CBX_EXPORT bool_t xdr_MMDB_FETCH_LOCATION_args(XDR* xdrs, MMDB_FETCH_LOCATION_args* p);
CBX_EXPORT bool_t xdr_MMDB_ADD_SSV_args(XDR* xdrs, MMDB_ADD_SSV_args* p);
CBX_EXPORT bool_t xdr_MMDB_UPDATE_SSV_args(XDR* xdrs, MMDB_UPDATE_SSV_args* p);
CBX_EXPORT bool_t xdr_MMDB_ADD_VOL_args(XDR* xdrs, MMDB_ADD_VOL_args* p);
CBX_EXPORT bool_t xdr_MMDB_UPDATE_VOL_args(XDR* xdrs, MMDB_UPDATE_VOL_args* p);
CBX_EXPORT bool_t xdr_MMDB_ADD_SSI_args(XDR* xdrs, MMDB_ADD_SSI_args* p);
CBX_EXPORT bool_t xdr_MMDB_UPDATE_SSI_args(XDR* xdrs, MMDB_UPDATE_SSI_args* p);
CBX_EXPORT bool_t xdr_MMDB_UPDATE_LOCATION_args(XDR* xdrs, MMDB_UPDATE_LOCATION_args* p);
CBX_EXPORT bool_t xdr_MMDB_DELETE_SSV_args(XDR* xdrs, MMDB_DELETE_SSV_args* p);
CBX_EXPORT bool_t xdr_MMDB_DELETE_SSI_args(XDR* xdrs, MMDB_DELETE_SSI_args* p);
CBX_EXPORT bool_t xdr_MMDB_DELETE_LOCATION_args(XDR* xdrs, MMDB_DELETE_LOCATION_args* p);

CBX_EXPORT int32_t clntmmdb_null_4(CLIENT* clnt);
// What version 5 delivers in one ss_t is spread over two calls here: clntmmdb_fetch_ssi_4 returns
// the save-set rows and this one the rows that place them on volumes.
CBX_EXPORT ssv_result* clntmmdb_fetch_ssv_4(int32_t ssid, int32_t volid, CLIENT* clnt, ssv_result* res);
CBX_EXPORT vol_result* clntmmdb_fetch_vol_4(int32_t volid, char* family, char* type, char* name, CLIENT* clnt,
                                            vol_result* res);
CBX_EXPORT ssi_result* clntmmdb_fetch_ssi_4(char* client, char* name, int32_t low, int32_t high, CLIENT* clnt,
                                            ssi_result* res);
// Returns the address of the result word, not the status itself, so the pointer is to be tested
// before the value is read.
CBX_EXPORT int32_t* clntmmdb_status_4(int32_t arg, CLIENT* clnt, int32_t* res);
CBX_EXPORT vollocdb_result* clntmmdb_fetch_location_4(char* location, int32_t word, CLIENT* clnt,
                                                      vollocdb_result* res);

CBX_END_DECLS
