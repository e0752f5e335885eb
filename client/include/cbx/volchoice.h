// Record lookups by name, the choice of a save set's clone, the volumes
// mounted in the server's devices, service registration on every
// transport and the local-caller check.
#pragma once

#include <stdint.h>

#include <netdb.h>

#include <callnet/svc.h>
#include <hostbase/errinfo.h>
#include <qev/resdb.h>

#include "cbx/export.h"
#include "cbx/fileattr.h"
#include "cbx/mmproto.h"
#include "cbx/saveproto.h"

CBX_BEGIN_DECLS

// A save record with its decoded attributes (freesr releases it).
typedef struct cbx_srpair {
  saverec* sr;
  dosattr* attrs;
  int32_t word;
} cbx_srpair;

// 1 when the name (or the name with a backslash appended) has a record in
// the session's index; the reply holds it.
CBX_EXPORT int32_t getlr(const char* name, int32_t time, mlookup_reply* reply);
// The directory-entry part of dir\name's attributes (the caller's), or 0.
CBX_EXPORT dosdirentry* dircont(const char* dir, const char* name, int32_t time);
// mode -1: the record of the name; other modes: of its directory form.
CBX_EXPORT cbx_srpair* getsrbyname(const char* name, int32_t time, int32_t mode);
CBX_EXPORT void freesr(cbx_srpair* pair);
// Silences the attribute decoder about unknown attribute kinds (thread).
CBX_EXPORT void set_DisableCattrMess(int32_t flag);

// A clean clone with a fragment on one of ids (or one on a near-line
// volume); else a suspect one (flag 0x10000 only when allow).
CBX_EXPORT ssclone_t* pick_one_clone(ss_t* ss, const volid_t* ids, int32_t count, int32_t allow);
// 1 added or present, 0 no memory; the list grows two entries at a time.
CBX_EXPORT int32_t add_vid(volid_t id, volid_t** list, int32_t* count);
// The ids of the volumes in the devices of db (NULL: the local server).
CBX_EXPORT void get_mounted_vols(resdb* db, volid_t** list, int32_t* count);

// Service table rows, ended by a row without a name.
#define CBX_SVC_DGRAM 0x4       // also UDP and IPX
#define CBX_SVC_REGISTERED 0x8  // set on rows registered somewhere
#define CBX_SVC_BIGRECV 0x10    // 32768-byte TCP receive buffer
typedef struct cbx_svctab {
  const char* name;
  cn_dispatch_fn dispatch;
  uint32_t prog;
  uint32_t vers;
  int32_t flags;
} cbx_svctab;
CBX_EXPORT errinfo* cbx_rpc_initsvc(cbx_svctab* table);

// 1 when the caller of the transport's current request is on this machine
// (a TCP caller from an unreserved port only when CBX_LOCAL_UNRESERVED=1;
// a local socket only for uid 0).
CBX_EXPORT int32_t local_root_clnt(CN_SVCXPRT* xprt, int32_t quiet);

CBX_END_DECLS
