// Immediate saves: when the media daemon runs on this machine it lends the
// client records of a shared-memory region; the save stream is written
// straight into them and only the table of pieces (procedure 17) travels
// over RPC. Also the named shared-memory objects ("cbxsm<key>").
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>
#include <stdint.h>

#include <hostbase/errinfo.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

// Words of the control block in the shared memory (32-bit, native order).
#define ICHUNK_W_ACTIVE 1
#define ICHUNK_W_RECOFF 2
#define ICHUNK_W_RECSIZE 3
#define ICHUNK_W_NRECS 4
#define ICHUNK_W_RECHDR 5
#define ICHUNK_W_CHUNKHDR 6
#define ICHUNK_W_LASTIDX 40
#define ICHUNK_W_HOLDER 41
#define ICHUNK_W_OWNERS 42
// Entries of the piece table; it is sent before it holds this many.
#define ICHUNK_TABLE 128
#define ICHUNK_FLUSH_AT 126

struct shmem_t;

// Operations of a shared-memory object, in this order.
typedef struct shmem_ops {
  void (*destroy)(struct shmem_t** pp);
  void (*destroy2)(struct shmem_t** pp);
  int32_t (*trylock)(struct shmem_t* s);  // 1 taken, 0 busy
  void (*unlock)(struct shmem_t* s);
  void (*reset)(struct shmem_t* s);
} shmem_ops;

typedef struct shmem_t {
  char* name;              // "nt:cbxsm<key>" (empty for the unnamed kind)
  uint32_t size;
  char* base;
  const shmem_ops* ops;
  int32_t held;            // 1 while this object holds the lock
  int32_t* lock;           // the lock word (NULL for the unnamed kind)
  int32_t handle;          // mapping descriptor, -1 when closed
  void* priv;              // memory of the unnamed kind
  int32_t created;         // 1: made here (the name goes with the object)
} shmem_t;

// named 0: private zero-filled memory aligned to 8192; named 1: a new
// region "cbxsm<key>" (owner-only, never an existing one) with its lock
// word at base + lock_offset rounded up to 16, reset to 0.
CBX_EXPORT errinfo* shmem_create(uint32_t key, uint32_t size, uint32_t lock_offset, int32_t named, shmem_t** out);
// Maps a region made by the media daemon: "nt:cbxsm<digits>" or
// "cbxsm<digits>", at least `size` bytes.
CBX_EXPORT errinfo* shmem_map(const char* name, uint32_t size, uint32_t lock_offset, shmem_t** out);

// 1 when addr lies in the record area of the thread's immediate save.
CBX_EXPORT int32_t is_immediate_buf(const void* addr);
// A place in the current record where the engine may build a section:
// *addr (aligned to `align` when given, `reserve` bytes of header room
// before it) and *len (in: wanted, out: usable, a multiple of
// max(align, 512)). 1, or 0 when the save is not immediate or the record
// could not be flushed.
CBX_EXPORT int32_t get_immediate_buf(char** addr, uint32_t* len, uint32_t reserve, uint32_t align);
// Accounts for the section of len bytes built in place at p; 1 or 0.
CBX_EXPORT int32_t set_immediate_buf(const void* p, uint32_t len);
// 1 when the thread's save goes through immediate-save shared memory.
CBX_EXPORT int32_t is_immediate_save(void);

CBX_END_DECLS
