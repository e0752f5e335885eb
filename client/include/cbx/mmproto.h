// The media-daemon protocol (program 390104, version 5 + 100 n for daemon
// n): records, codecs and stubs; and the save-set and volume records of
// the media database that it carries.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include <hostbase/errinfo.h>
#include <qev/values.h>

#include "cbx/export.h"
#include "cbx/saveproto.h"

// Describes the calls to a media daemon and the save-set and volume records that the database
// protocol shares by including this header. The wrappers in cbx/mmclnt.h hold the connection and
// the stubs here work on its CLIENT. A save runs from sstart, which yields the save-set id, to the
// chunk and mark calls that quote it. A recover runs from rstart through retrieve, which hands
// over a stream, to rend, the last two quoting the session id. The daemon is chosen by the version
// and not by the procedure number: daemon 3 is version 305.
CBX_BEGIN_DECLS

#define MMPROG 390104
#define MMVERS 5
#define MM_ICHUNK_VERSION 0x06148006

enum { MMPROC_NULL = 0, MMPROC_SSTART = 1, MMPROC_CHUNK = 2, MMPROC_MARK = 3, MMPROC_SEND = 4,
       MMPROC_CRSTART = 5, MMPROC_RSTART = 6, MMPROC_RETRIEVE = 7, MMPROC_REND = 8, MMPROC_DEACTIVATE = 9,
       MMPROC_CHECK = 10, MMPROC_READ_LABEL = 11, MMPROC_WRITE_LABEL = 12, MMPROC_CLONESTART = 13,
       MMPROC_CLONEEND = 14, MMPROC_MONITOR_DEVICE = 15, MMPROC_ICHUNK_SETUP = 16, MMPROC_ICHUNK = 17,
       MMPROC_SETUP_SAVE_SESSION = 18, MMPROC_SETUP_RECOVER_SESSION = 19, MMPROC_SETUP_CLONE_SAVE_SESSION = 20,
       MMPROC_SETUP_CLONE_RECOVER_SESSION = 21, MMPROC_RECOVER_SPACE = 22 };

// Media-database records used here.
typedef uint32_t ssid_t;
// Save-set and volume ids are both plain unsigned words, so the compiler doesn't notice when one
// is passed for the other.
typedef uint32_t volid_t;

typedef struct ssids_t {
  u_int ssids_t_len;
  ssid_t* ssids_t_val;
} ssids_t;

// Places one piece of a save set on one volume. Because the volume id is stored per fragment, a
// single clone can span several volumes.
typedef struct ssfrag_t {
  uint32_t offset;
  volid_t volid;
  uint32_t mediafile;
  uint32_t mediarec;
  uint32_t mediamark;
  uint32_t last_access;
} ssfrag_t;

// Owns its fragment array. Copying the struct by assignment copies only the pointer, so two copies
// must not both be freed.
typedef struct ssclone_t {
  uint32_t cloneid;
  // A bit among others: test it with a mask. 0x20003 is suspect too, which a comparison with
  // 0x20000 would miss.
  uint32_t flags;  // 0x20000 suspect
  struct {
    u_int frags_len;
    ssfrag_t* frags_val;
  } frags;
} ssclone_t;

// Ownership has three levels: the save set holds its clones, and these hold their fragments. Two
// clones of three fragments make clones_len 2 and, in both elements, frags_len 3. Freeing only
// clones_val would leak the fragment arrays.
typedef struct ss_t {
  uint32_t recword;
  uint32_t savetime;
  ssid_t ssid;
  ssid_t prev_ssid;
  char* client;  // <= 64
  char* name;    // <= 64
  uint32_t level;
  uint32_t flags;
  uint32_t size;
  uint32_t nfiles;
  uint32_t expiration;
  attrlist attrs;  // optional
  struct {
    u_int clones_len;
    ssclone_t* clones_val;
  } clones;
} ss_t;

// The strings and the id array are separate allocations, so a struct assignment shares them with
// the original. The numeric fields are unsigned here but signed in the version-4 row, so values
// from 0x80000000 up look negative there.
typedef struct vol_t {
  uint32_t recword;
  volid_t volid;
  char* name;      // each string <= 64
  char* family;
  char* type;
  char* location;
  char* pool;
  char* barcode;
  uint32_t capacity;
  uint32_t written;
  uint32_t read;
  uint32_t next_file;
  uint32_t next_rec;
  uint32_t time_word;
  uint32_t expiration;
  uint32_t flags;
  uint32_t last_access;
  uint32_t first_label;
  uint32_t label_time;
  uint32_t mounts;
  uint32_t recycled;
  uint32_t availability;
  uint32_t metric;
  ssids_t ssids;
} vol_t;

// These seven codecs serve both protocols; changing one alters the wire format towards the media
// daemons and the media database alike.
CBX_EXPORT bool_t xdr_ssid_t(XDR* xdrs, ssid_t* p);
CBX_EXPORT bool_t xdr_volid_t(XDR* xdrs, volid_t* p);
CBX_EXPORT bool_t xdr_ssids_t(XDR* xdrs, ssids_t* p);
CBX_EXPORT bool_t xdr_ssfrag_t(XDR* xdrs, ssfrag_t* p);
CBX_EXPORT bool_t xdr_ssclone_t(XDR* xdrs, ssclone_t* p);
CBX_EXPORT bool_t xdr_ss_t(XDR* xdrs, ss_t* p);
CBX_EXPORT bool_t xdr_vol_t(XDR* xdrs, vol_t* p);

// Media-daemon records.
typedef int32_t mmstatus;  // 0 success, 1 failure, 2 busy

// Status 0 selects the ok arm; 1 and 2 select err in the same storage. The clone start call uses
// this reply as well.
typedef struct sstart_reply {
  mmstatus status;
  union {
    struct {
      ssid_t ssid;
      int32_t savetime;
    } ok;
    errinfo err;  // 1, 2
  } u;
} sstart_reply;

// A plain struct, so err exists for status 0 too but has no meaning then. Busy is kept apart from
// failure because a busy send is tried again.
typedef struct mm_reply {
  mmstatus status;
  errinfo err;  // 1, 2
} mm_reply;

// Decoded chunks are bounded by this many bytes.
#define MM_CHUNK_DECODE_MAX (4u * 1024u * 1024u)
#define MM_ICHUNKS_DECODE_MAX 65536u

// Counted bytes, not a C string: the data may contain zero bytes and needs no terminator. The
// decode limit above is 4,194,304 bytes.
typedef struct chunk_t {
  u_int chunk_t_len;
  char* chunk_t_val;
} chunk_t;

// Describes a piece by offset and length only; the record has no data and no pointer to any.
typedef struct ichunk_t {
  int32_t files;
  int32_t recidx;
  int32_t offset;
  int32_t length;
} ichunk_t;

typedef struct ichunks_t {
  u_int ichunks_t_len;
  ichunk_t* ichunks_t_val;
} ichunks_t;

typedef struct ichunk_setup_results {
  char* name;
  int32_t size;
  int32_t ctl_offset;
  int32_t lock_offset;
  int32_t note_size;
} ichunk_setup_results;

// Layout matters here: eight words and the 128-byte block put last_index at 160 and owners at 168.
// sizeof gives 172 and so counts one owner.
typedef struct ichunk_info_t {
  int32_t word0;
  int32_t active;
  int32_t rec_offset;
  int32_t rec_size;
  int32_t rec_count;
  int32_t rec_hdrsize;
  int32_t chunk_hdrsize;
  int32_t word7;
  char block[128];
  int32_t last_index;
  ssid_t lock_holder;
  ssid_t owners[1];
} ichunk_info_t;

typedef struct deactivate_req {
  char* s[4];  // <= 64 each
  int32_t word;
} deactivate_req;

// The same struct as rstart_reply, but with its own codec. Decoding with the codec of rstart_reply
// would compile and fill the record, yet skip the note in the thread's cbx_t.
typedef rstart_reply crstart_reply;

typedef struct MM_SSTART_args {
  ss_t* ss;  // optional
  int32_t time;
  ssid_t ssid;
} MM_SSTART_args;

// The chunk pointer is a reference and must not be NULL; an empty chunk is one with length 0.
typedef struct MM_CHUNK_args {
  ssid_t ssid;
  chunk_t* chunk;  // ref
} MM_CHUNK_args;

typedef struct MM_MARK_args {
  ssid_t ssid;
  int32_t word;
} MM_MARK_args;

typedef struct MM_SEND_args {
  ssid_t ssid;
  int32_t word1;  // 1 from the ninth busy attempt on
  int32_t word2;
} MM_SEND_args;

// mm_ichunk_setup has no version parameter, so this word is filled in below that wrapper.
typedef struct MM_ICHUNK_SETUP_args {
  ssid_t ssid;
  int32_t version;
} MM_ICHUNK_SETUP_args;

typedef struct MM_ICHUNK_args {
  ssid_t ssid;
  ichunks_t* pieces;  // ref
} MM_ICHUNK_args;

// The name has a second level of indirection because an XDR string can't be NULL. A NULL name
// pointer means absent, which the daemon can tell from an empty string.
typedef struct MM_RSTART_args {
  char** name;     // optional
  rlistp_t* list;  // optional
  int32_t word;
} MM_RSTART_args;

typedef struct MM_DEACTIVATE_args {
  deactivate_req* req;  // ref
} MM_DEACTIVATE_args;

typedef struct MM_CHECK_args {
  char* name1;
  char* name2;
} MM_CHECK_args;

// Only the volume may be left out by passing NULL; device is a plain string and has to be present.
typedef struct MM_READ_LABEL_args {
  char* device;
  vol_t* vol;  // optional
  int32_t word;
} MM_READ_LABEL_args;

typedef struct MM_WRITE_LABEL_args {
  char* device;
  vol_t* vol;  // optional
} MM_WRITE_LABEL_args;

// The list may be NULL, but text has to be a string, if only an empty one.
typedef struct MM_CRSTART_args {
  rlistp_t* list;  // optional
  char* text;      // <= 64
} MM_CRSTART_args;

typedef struct MM_CLONESTART_args {
  attrlist* attrs;  // optional attrlist_p
} MM_CLONESTART_args;

typedef struct MM_MONITOR_DEVICE_args {
  char* names[4];
} MM_MONITOR_DEVICE_args;

typedef struct MM_SETUP_SAVE_SESSION_args {
  char* name;
  int32_t word;
} MM_SETUP_SAVE_SESSION_args;

typedef struct MM_SETUP_CLONE_SAVE_SESSION_args {
  attrlist* attrs;  // optional attrlist_p
} MM_SETUP_CLONE_SAVE_SESSION_args;

typedef struct MM_SETUP_CLONE_RECOVER_SESSION_args {
  rlistp_t* list;  // optional
} MM_SETUP_CLONE_RECOVER_SESSION_args;

typedef struct MM_RECOVER_SPACE_args {
  char* name;
  attrlist* attrs;  // optional attrlist_p
} MM_RECOVER_SPACE_args;

// The argument codecs below follow the field order of their structs, and reordering either side
// alone would break the exchange with the daemon.
CBX_EXPORT bool_t xdr_mmstatus(XDR* xdrs, mmstatus* s);
CBX_EXPORT bool_t xdr_sstart_reply(XDR* xdrs, sstart_reply* r);
CBX_EXPORT bool_t xdr_mm_reply(XDR* xdrs, mm_reply* r);
CBX_EXPORT bool_t xdr_chunk_t(XDR* xdrs, chunk_t* c);
CBX_EXPORT bool_t xdr_ichunk_t(XDR* xdrs, ichunk_t* c);
CBX_EXPORT bool_t xdr_ichunks_t(XDR* xdrs, ichunks_t* c);
CBX_EXPORT bool_t xdr_ichunk_setup_results(XDR* xdrs, ichunk_setup_results* r);
CBX_EXPORT bool_t xdr_ichunk_info_t(XDR* xdrs, ichunk_info_t* i);
CBX_EXPORT bool_t xdr_deactivate_req(XDR* xdrs, deactivate_req* r);
CBX_EXPORT bool_t xdr_MM_SSTART_args(XDR* xdrs, MM_SSTART_args* a);
CBX_EXPORT bool_t xdr_MM_CHUNK_args(XDR* xdrs, MM_CHUNK_args* a);
CBX_EXPORT bool_t xdr_MM_MARK_args(XDR* xdrs, MM_MARK_args* a);
CBX_EXPORT bool_t xdr_MM_SEND_args(XDR* xdrs, MM_SEND_args* a);
CBX_EXPORT bool_t xdr_MM_ICHUNK_SETUP_args(XDR* xdrs, MM_ICHUNK_SETUP_args* a);
CBX_EXPORT bool_t xdr_MM_ICHUNK_args(XDR* xdrs, MM_ICHUNK_args* a);
CBX_EXPORT bool_t xdr_MM_RSTART_args(XDR* xdrs, MM_RSTART_args* a);
CBX_EXPORT bool_t xdr_MM_DEACTIVATE_args(XDR* xdrs, MM_DEACTIVATE_args* a);
CBX_EXPORT bool_t xdr_MM_CHECK_args(XDR* xdrs, MM_CHECK_args* a);
CBX_EXPORT bool_t xdr_MM_READ_LABEL_args(XDR* xdrs, MM_READ_LABEL_args* a);
CBX_EXPORT bool_t xdr_MM_WRITE_LABEL_args(XDR* xdrs, MM_WRITE_LABEL_args* a);
CBX_EXPORT bool_t xdr_MM_CRSTART_args(XDR* xdrs, MM_CRSTART_args* a);
CBX_EXPORT bool_t xdr_MM_CLONESTART_args(XDR* xdrs, MM_CLONESTART_args* a);
CBX_EXPORT bool_t xdr_MM_MONITOR_DEVICE_args(XDR* xdrs, MM_MONITOR_DEVICE_args* a);
CBX_EXPORT bool_t xdr_MM_SETUP_SAVE_SESSION_args(XDR* xdrs, MM_SETUP_SAVE_SESSION_args* a);
CBX_EXPORT bool_t xdr_MM_SETUP_CLONE_SAVE_SESSION_args(XDR* xdrs, MM_SETUP_CLONE_SAVE_SESSION_args* a);
CBX_EXPORT bool_t xdr_MM_SETUP_CLONE_RECOVER_SESSION_args(XDR* xdrs, MM_SETUP_CLONE_RECOVER_SESSION_args* a);
CBX_EXPORT bool_t xdr_MM_RECOVER_SPACE_args(XDR* xdrs, MM_RECOVER_SPACE_args* a);
// Reply of procedure 5 (as rstart_reply); decoding first notes the stream
// in the thread's cbx_t.
CBX_EXPORT bool_t xdr_crstart_reply(XDR* xdrs, crstart_reply* r);
// Reply of procedure 7: decoding stores the stream in *out.
CBX_EXPORT bool_t xdr_mmretrieve_reply(XDR* xdrs, XDR** out);

// Stubs (exported for other users): 1/0 for void results, else the result
// storage or NULL.
CBX_EXPORT int32_t clntmm_null_5(CLIENT* clnt);
CBX_EXPORT sstart_reply* clntmm_sstart_5(ss_t* ss, int32_t time, ssid_t ssid, CLIENT* clnt, sstart_reply* res);
// A void reply carries no status: 1 says nothing about what the daemon did with the chunk. The
// same holds for the mark call, whereas clntmm_send_5 brings back an mm_reply.
CBX_EXPORT int32_t clntmm_chunk_5(ssid_t ssid, chunk_t* chunk, CLIENT* clnt);
CBX_EXPORT int32_t clntmm_mark_5(ssid_t ssid, int32_t word, CLIENT* clnt);
CBX_EXPORT mm_reply* clntmm_send_5(ssid_t ssid, int32_t word1, int32_t word2, CLIENT* clnt, mm_reply* res);
CBX_EXPORT crstart_reply* clntmm_crstart_5(rlistp_t* list, char* text, CLIENT* clnt, crstart_reply* res);
CBX_EXPORT rstart_reply* clntmm_rstart_5(char** name, rlistp_t* list, int32_t word, CLIENT* clnt,
                                         rstart_reply* res);
// What arrives is a stream and not the recovered data; the caller reads the data from *res
// afterwards.
CBX_EXPORT XDR** clntmm_retrieve_5(uint32_t session_id, CLIENT* clnt, XDR** res);
CBX_EXPORT rstatus_reply* clntmm_rend_5(uint32_t session_id, CLIENT* clnt, rstatus_reply* res);
CBX_EXPORT int32_t clntmm_deactivate_5(deactivate_req* req, CLIENT* clnt);
CBX_EXPORT int32_t clntmm_check_5(char* name1, char* name2, CLIENT* clnt);
CBX_EXPORT int32_t clntmm_read_label_5(char* device, vol_t* vol, int32_t word, CLIENT* clnt);
CBX_EXPORT int32_t clntmm_write_label_5(char* device, vol_t* vol, CLIENT* clnt);
CBX_EXPORT sstart_reply* clntmm_clonestart_5(attrlist* attrs, CLIENT* clnt, sstart_reply* res);
// The id is called session_id here, but mm_cloneend takes an ssid_t, the type that mm_clonestart
// returns to its caller.
CBX_EXPORT mm_reply* clntmm_cloneend_5(uint32_t session_id, CLIENT* clnt, mm_reply* res);
CBX_EXPORT int32_t clntmm_monitor_device_5(char* n1, char* n2, char* n3, char* n4, CLIENT* clnt);
// The session set-up calls return 1 or 0 and no session id, so there is nothing to pass on to
// later calls.
CBX_EXPORT int32_t clntmm_setup_save_session_5(char* name, int32_t word, CLIENT* clnt);
CBX_EXPORT int32_t clntmm_setup_recover_session_5(char* name, CLIENT* clnt);
CBX_EXPORT int32_t clntmm_setup_clone_save_session_5(attrlist* attrs, CLIENT* clnt);
CBX_EXPORT int32_t clntmm_setup_clone_recover_session_5(rlistp_t* list, CLIENT* clnt);

CBX_END_DECLS
