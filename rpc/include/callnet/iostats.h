// Per-connection statistics (byte counts, checksums, a small text file per
// connection) and the debug switches of the transports.
#pragma once

#include <rpc/xdr.h>
#include <stdint.h>

#include "callnet/export.h"
#include "callnet/xdrrec.h"

CN_BEGIN_DECLS

// Totals of one direction.
typedef struct rpc_iostats_totals {
  uint32_t cnt;
  uint32_t crc;
  uint32_t sum;
  uint32_t nblock;  // would-block count
} rpc_iostats_totals;

typedef struct rpc_iostats {
  int32_t cntonly;
  int32_t blockingonly;
  int32_t enabled;
  int32_t fd;  // statistics file, -1 when none
  rpc_iostats_totals rd;
  rpc_iostats_totals wr;
  char fname[256];
} rpc_iostats;

// Default incoming-fragment limit.
#define RPC_IOSTATS_FRAGMAX 104857600u

// Reads CBX_CHECKSUMS_DIR, CBX_DEBUG_DIR and the "nodelayeor" switch once
// per process.
CN_EXPORT void rpc_iostats_init(void);
CN_EXPORT void rpc_iostats_clear(rpc_iostats* st);
// Installs the fragment limit on the record stream and opens the
// statistics file when statistics are on; returns 1.
CN_EXPORT int32_t rpc_iostats_start(rpc_iostats* st, XDR* rec, int sock, const char* tag,
                                    xdrrec_limit_fn fn, void* arg);
// Counts `len` bytes into `t`, one of st->rd and st->wr, checksums them
// while statistics run and are not count-only, and rewrites the file.
CN_EXPORT void rpc_iostats_add(rpc_iostats* st, rpc_iostats_totals* t, const void* data, uint32_t len);
CN_EXPORT void rpc_iostats_write(rpc_iostats* st);
CN_EXPORT void rpc_iostats_stop(rpc_iostats* st, XDR* rec, int32_t remove);
CN_EXPORT uint32_t rpc_iostats_fragmax(void);
CN_EXPORT int32_t rpc_iostats_noabortconn(void);
CN_EXPORT int32_t rpc_iostats_noremove(void);
// checksum = (checksum rotated right by 1) + byte; sum += byte.
CN_EXPORT void rpc_iostats_sum(rpc_iostats_totals* t, const void* data, uint32_t len);
// Address text of a socket address ("port=N" for localhost, "name:port" or
// "a.b.c.d:port"; "" for a non-IP address).
CN_EXPORT void rpc_iostats_addrtext(const void* sockaddr, uint32_t addrlen, char* out, uint32_t room);

CN_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(rpc_iostats_totals) == 16, "rpc_iostats_totals layout");
static_assert(sizeof(rpc_iostats) == 16 + 32 + 256, "rpc_iostats layout");
#endif
