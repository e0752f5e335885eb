/* Communication support modules: what a module library sees of the SQL
 * runtime. A module is a shared library that exports "csm_init"; the
 * runtime loads it by the absolute path of the CSM configuration file and
 * passes every message of an association through it. This header is all a
 * module needs (plain C, no other runtime header); its slots hold native
 * pointers. */
#ifndef SQLRT_CSM_H
#define SQLRT_CSM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer passed between the runtime and a module: data and length. */
typedef struct csm_buf_t {
  char* data;
  int32_t len;
} csm_buf_t;

/* Dispositions: the first word of the status record after a successful call. */
#define CSM_DONE 1       /* finished; in a pass the output is the transformed input */
#define CSM_DONE_MORE 2  /* finished; in a pass more output follows for the same input */
#define CSM_SEND_WAIT 3  /* send the output to the peer, call again with the reply */
#define CSM_SEND_AGAIN 4 /* send the output to the peer, call again at once */
#define CSM_NEED_MORE 5  /* nothing to hand on; call again when more input has come */

/* A module's own error codes (first word of the status record on failure):
 * -5001 to -5009 are reported as they are; any other code as -5000 with the
 * module's code, system error and text. A transform that fails with the
 * second code CSM_E_END ends the module: it passes nothing any more. */
#define CSM_E_MODULE (-5000)
#define CSM_E_END (-5008)

typedef struct csm_status_t {
  int32_t code;   /* the disposition, or the error code */
  int32_t code2;  /* a second code (CSM_E_END) */
  int32_t syserr; /* a system error number */
  char text[256];
} csm_status_t;

/* The connection information every handshake step receives. */
typedef struct csm_conninfo_t {
  const void* self_login;   /* this side's login record */
  const void* self_service; /* this side's service block */
  const void* reserved1;
  const void* self_id;      /* this process's identity */
  const void* peer_login;   /* the other side's login record */
  const void* peer_service; /* the other side's service block */
  const void* reserved2;
  const void* peer_id;      /* the other side's identity */
  const char* server;       /* the server name of the server entry */
  const char* address;      /* its transport address */
  const void* entry;        /* the server entry itself */
} csm_conninfo_t;

/* The functions a module fills in csm_init; any may be left null. Every
 * function returns 0 on success (the disposition in st->code) or -1 with
 * st filled. Output buffers are the module's: the runtime hands each back
 * through release once it has used it. */
typedef struct csm_ops_t {
  int32_t version; /* 0 or 1 */
  int32_t (*module_end)(void** modctx, csm_status_t* st);
  int32_t (*handshake_end)(void* connctx, int32_t* objflags, csm_status_t* st);
  int32_t (*client_step)(void** connctx, void* modctx, const csm_conninfo_t* info, csm_buf_t* in,
                         csm_buf_t** out, int32_t flags, const char* option, csm_status_t* st);
  int32_t (*server_step)(void** connctx, void* modctx, const csm_conninfo_t* info, csm_buf_t* in,
                         csm_buf_t** out, const char* option, csm_status_t* st);
  int32_t (*outgoing)(void* connctx, csm_buf_t* in, csm_buf_t** out, csm_status_t* st);
  int32_t (*incoming)(void* connctx, csm_buf_t* in, csm_buf_t** out, csm_status_t* st);
  int32_t (*close)(void** connctx, csm_buf_t* in, csm_buf_t** out, csm_status_t* st);
  int32_t (*abort)(void** connctx, csm_buf_t** out, csm_status_t* st);
  int32_t (*release)(void* connctx, csm_buf_t* buf, csm_status_t* st);
} csm_ops_t;

/* Object flags of handshake_end: bit 0 transforms outgoing data, bit 1
 * incoming data (3 when a module has no handshake_end). */
#define CSM_OBJ_OUT 0x1
#define CSM_OBJ_IN 0x2

/* What the runtime offers a module: memory and buffers from its allocator. */
typedef struct csm_support_t {
  int32_t version; /* 1 */
  struct {
    void* (*alloc)(size_t size); /* zero-filled, or null */
    void (*free)(void* block);
    int32_t (*zero)(void);
    void (*nothing)(void);
  } mem;
  struct {
    csm_buf_t* (*make)(void);                       /* an empty buffer */
    csm_buf_t* (*make_sized)(int32_t size);         /* with a data block of size bytes */
    int32_t (*alloc_data)(csm_buf_t* b, int32_t size); /* a data block for an empty buffer */
    void (*clear)(csm_buf_t* b);                    /* data null, length 0, nothing freed */
    void (*release_data)(csm_buf_t* b);             /* frees the data, then clears */
    void (*destroy)(csm_buf_t* b);                  /* releases the data and frees the record */
  } buf;
} csm_support_t;

/* The entry every module exports. */
typedef int32_t (*csm_init_fn)(void** modctx, const csm_support_t* support, csm_ops_t* ops,
                               const char* global_options, int32_t* modflags, csm_status_t* st);

#ifdef __cplusplus
}
#endif

#endif
