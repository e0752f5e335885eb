// Resource databases: the operations table, the front of queries, the file
// back end (resources of resource files kept in memory, each change
// rewriting its file) and the network back end (a QEV service).
#pragma once

#include <limits.h>
#include <rpc/rpc.h>
#include <stdint.h>

#include "hostbase/errinfo.h"
#include "qev/export.h"
#include "qev/resource.h"

QEV_BEGIN_DECLS

struct resdb;

typedef struct resdb_ops {
  errinfo* (*create)(struct resdb* db, resource* res);
  errinfo* (*del)(struct resdb* db, resource* res);
  errinfo* (*update)(struct resdb* db, resource* res);
  errinfo* (*retrieve)(struct resdb* db, resource* res);
  errinfo* (*retlist)(struct resdb* db, residlist* ids, attrlist wanted, reslist** out);
  errinfo* (*getids)(struct resdb* db, attrlist query, int32_t max, residlist** out);
  errinfo* (*modtime)(struct resdb* db, int32_t* out);
  errinfo* (*close)(struct resdb* db);
} resdb_ops;

typedef struct resdb {
  const resdb_ops* ops;
  void* priv;
} resdb;

// The operations through the table.
#define RESDB_CREATE(db, r) ((db)->ops->create((db), (r)))
#define RESDB_DELETE(db, r) ((db)->ops->del((db), (r)))
#define RESDB_UPDATE(db, r) ((db)->ops->update((db), (r)))
#define RESDB_RETRIEVE(db, r) ((db)->ops->retrieve((db), (r)))
#define RESDB_RETLIST(db, ids, w, out) ((db)->ops->retlist((db), (ids), (w), (out)))
#define RESDB_GETIDS(db, q, max, out) ((db)->ops->getids((db), (q), (max), (out)))
#define RESDB_MODTIME(db, out) ((db)->ops->modtime((db), (out)))
#define RESDB_CLOSE(db) ((db)->ops->close((db)))

// One file of a file database.
typedef struct resdb_filedesc {
  struct resdb_filedesc* next;
  vallist types;
  char name[PATH_MAX];
} resdb_filedesc;

// Open flags of resdb_file (the C runtime's numbers) and the library's own
// tolerant bit.
#define RESDB_RDONLY 0x0
#define RESDB_WRONLY 0x1
#define RESDB_RDWR 0x2
#define RESDB_CREAT 0x100
#define RESDB_TRUNC 0x200
#define RESDB_TOLERANT 0x8000

// Most answers asked for where "all" is meant.
#define RESDB_MAXANSWERS 32767

// Front.
QEV_EXPORT errinfo* resdb_query(resdb* db, attrlist query, attrlist wanted, int32_t max, reslist** out);
QEV_EXPORT errinfo* resdb_querypat(resdb* db, attrlist query, attrlist wanted, int32_t max, reslist** out);
QEV_EXPORT vallist resdb_types(resdb* db);
QEV_EXPORT errinfo* resdb_oneres(resdb* db, const char* type, resource* out);
QEV_EXPORT errinfo* resdb_set(resdb* db, resource* res);
QEV_EXPORT errinfo* resdb_registerall(resdb* db);
QEV_EXPORT errinfo* resdb_register(resdb* db, resource* res);

// File back end. A rewrite goes to a temporary file beside the file (the
// file name with "~" appended), which is fsync'ed and renamed over the file,
// and the directory is fsync'ed; the file keeps its mode, a new file gets
// the permission given less group and other access it did not ask for
// (0600 by default).
QEV_EXPORT errinfo* resdb_file(resdb_filedesc* files, int32_t flags, int32_t perm, resdb** out);
QEV_EXPORT errinfo* resdb_btrans(resdb* db);
QEV_EXPORT errinfo* resdb_etrans(resdb* db);
QEV_EXPORT errinfo* resdb_noio(resdb* db, int32_t value);
QEV_EXPORT int32_t resdb_isfile(const resdb* db);
// The temporary name of a resource file (malloc'ed).
QEV_EXPORT char* resdb_tempname(const char* name);

// Network back end.
QEV_EXPORT errinfo* resdb_net(attrlist description, int32_t require_agent, int32_t direction, resdb** out);
QEV_EXPORT errinfo* resdb_timeout(resdb* db, struct timeval* tv);
QEV_EXPORT errinfo* resnet_refresh(resdb* db, resource* res);
QEV_EXPORT CLIENT* resnet_share_handle(resdb* db);

QEV_END_DECLS
