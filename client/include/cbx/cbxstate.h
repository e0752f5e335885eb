// The calling thread's state of libcbx (cbx_t) and the save context of its
// session's save stream (cbx_sc). Other libraries read fields of both
// directly, so the layout is fixed here; later fields are only appended.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include "cbx/export.h"
#include "cbx/savefile.h"

CBX_BEGIN_DECLS

struct mm_handle;      // media-daemon connection (cbx/mmclnt.h)
struct index_handle;   // file-index session
struct resdb;          // resource database handle (libqev)
struct val;            // value list node (libqev's vallist)
struct cbx_child;      // a process or thread started by spawn

// Callout installed on every client handle made for the session: the same
// layout as libcallnet's clnt_poll.
typedef int32_t (*cbx_callout_fn)(const struct timeval* elapsed, void* arg);
typedef struct cbx_callout {
  int32_t sec;
  int32_t usec;
  cbx_callout_fn fn;
  void* arg;
} cbx_callout;

typedef int32_t (*cbx_sf_start_fn)(sfhead* head);
typedef int32_t (*cbx_sf_end_fn)(void);

#define CBX_SC_BUFSIZE 10240
#define CBX_DEFAULT_CUTOFF 2048000000u

typedef struct cbx_sc {
  XDR xdrs;               // the save stream
  int32_t start_time;     // when the media save set was started
  int32_t store_index;    // 1: this client writes the index entries
  uint32_t esize;         // estimated size
  int32_t expiry;         // expiration time
  int32_t level;          // backup level; -2 none
  int32_t save_time;      // approved save time
  uint32_t ssid;          // save-set id at the media daemon; -1 none
  uint32_t cont_count;    // continued save sets started so far
  uint32_t nfiles;        // files written to the current save set
  uint32_t nbytes;        // bytes written to the current save set
  uint32_t prev_files;    // files of the earlier save sets
  uint32_t prev_kb;       // KB of the earlier save sets
  uint32_t cutoff;        // size at which the next continued save set starts
  int32_t index_failed;   // 1 after an index store failure was reported
  int32_t failed;         // 1 after a media failure: no more sections
  struct sfhead sfhead;   // copy of the header of the file being written
  cbx_sf_start_fn sf_start_fn;
  cbx_sf_end_fn sf_end_fn;
  char* buf;              // 10240-byte write buffer of a direct save
  uint32_t mark_bytes;    // bytes since the last file mark
  int32_t cutting;        // 1 while a continued save set is being started
  int32_t appid;          // index name space of the session
  CLIENT* index_clnt;     // file-index client of a direct session
  struct index_handle* index;
  void* immediate;        // immediate-save object; NULL when not immediate
  struct mm_handle* mm;   // connection to the media daemon
  char client[64];
  char ssname[64];
  char cur_ssname[64];
} cbx_sc;

typedef struct cbx_t {
  char* rm_host;
  int32_t rm_external;
  CLIENT* rm_clnt;
  CLIENT* rm_oneway_clnt;
  int32_t rm_enabled;
  CLIENT* clnt;
  uint32_t session_id;    // -1 when no server session exists
  char* server;
  cbx_callout callout;
  int32_t direct;
  int32_t indirect;
  int32_t mode;           // 0 save, 1 recover, 2 clone
  int32_t volumes_ok;     // 1 yes, -1 no, 0 not known
  char cont_name[80];
  cbx_sc sc;
  struct resdb* svcdb;
  char svcdb_host[92];
  int32_t nservers;
  struct val* servers;
  XDR* clone_xdrs;
  int32_t disable_cattr_mess;
  struct cbx_child* children;
} cbx_t;

typedef void (*cbx_dtor)(void* area);
typedef void* (*cbx_ctor)(cbx_dtor* slot);

// The constructor of the thread's cbx_t, for T_GetDataAreaPtr.
CBX_EXPORT cbx_ctor get_cbx_t_init(void);
// The calling thread's record (created on first use).
CBX_EXPORT cbx_t* cbx_get_t(void);
CBX_EXPORT cbx_sc* cbx_getsc(void);
CBX_EXPORT void cbx_sc_init(cbx_sc* sc);

CBX_END_DECLS
