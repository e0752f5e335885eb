// Transport call interface: every transport request of the SQL runtime is
// one ASF_Call with a call context and a request record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sqlrt/export.h"
#include "sqlrt/oslayer.h"

// Status codes of the transport layer.
#define ASF_OK 0
#define ASF_INPROGRESS 1
#define ASF_RELEASED 2
#define ASF_REFUSED 7
#define ASF_TRUSTFAIL 8
#define ASF_E_NOMEM (-406)
#define ASF_E_NOASSOC (-25546)
#define ASF_E_RESPVAL (-25549)
#define ASF_E_SERVICE (-25551)
#define ASF_E_PENDING (-25552)
#define ASF_E_NOGLOBAL (-25557)
#define ASF_E_ARG (-25563)
#define ASF_E_LISTENMODE (-25564)
#define ASF_E_STATE (-25598)
#define ASF_E_MUTEX (-27003)

#define ASF_TAG 0x41534652u   // "ASFR"
#define ASF_TAG2 0x52415346u  // "RASF"
#define ASF_MSGHDR 6          // bytes in front of the data of a send buffer
#define ASF_SERVICES 21

enum asf_service {
  ASF_GLOBINIT = 0, ASF_LISTEN = 1, ASF_SRVLIST = 2, ASF_CONNECT = 3, ASF_ACCEPT = 4,
  ASF_RESPOND = 5, ASF_SEND = 6, ASF_RECEIVE = 7, ASF_INTERRUPT = 8, ASF_DISCONNECT = 9,
  ASF_RELEASE = 10, ASF_WAIT = 11, ASF_OPTIONS = 12, ASF_GLOBTERM = 13, ASF_NOP14 = 14,
  ASF_NOP15 = 15, ASF_GETSENDBUF = 16, ASF_RELRECVBUF = 17, ASF_UNUSED18 = 18,
  ASF_UNUSED19 = 19, ASF_VERIFY = 20
};
typedef enum asf_service asf_service;

// Association kinds and states.
enum { ASF_CLIENT = 1, ASF_SERVER = 2, ASF_LISTENER = 3 };
enum {
  ASF_ST_NEW = 0, ASF_ST_DATA = 1, ASF_ST_ESTAB = 2, ASF_ST_3 = 3, ASF_ST_RELEASED = 4,
  ASF_ST_DISCING = 5, ASF_ST_DISCED = 6, ASF_ST_CLOSED = 7, ASF_ST_FAILED = 8
};

typedef struct asfreq_t asfreq_t;
typedef struct asfctx_t asfctx_t;
typedef void (*asf_asyncfunc)(asfctx_t* ctx, asfreq_t* req);

struct asfctx_t {
  int32_t asfcode;
  int32_t oserr;
  char errstr[264];
  void* ascid;  // asf_assoc_t*
  int32_t flags;
  int32_t timeout;
  asf_asyncfunc asyncfunc;
  uint32_t asyncid;
};

// One message buffer.
typedef struct rscbufctl rscbufctl;
struct rscbufctl {
  char* p;
  int32_t size;
  int32_t type;
  rscbufctl* next;
  char* buff;
  int32_t lbuff;
  int32_t p_offset;
};

typedef struct asf_assoc_t asf_assoc_t;

// Parameter blocks (the fields the layer reads; the rest travels on).
typedef struct asf_listen_blk asf_listen_blk;
struct asf_listen_blk {
  int32_t mode;
  asf_assoc_t* assoc;  // out
  char* status;
  int32_t trust;
  int32_t addrkind;
  char* addr;
  char label[8];
  int32_t negotiated;
  char netproto[8];
  int32_t word;
};
typedef struct asf_connect_blk asf_connect_blk;
struct asf_connect_blk {
  int32_t mode;
  int32_t naming;
  char* server;
  int32_t retries;
  char* status;
  asf_assoc_t* parent;
  void* service;
  void* envlist;
  void* cred;
  void* replyinfo;  // out
  void* replyenv;   // out
  void* reply;      // out
  asf_assoc_t* assoc;  // out
};
typedef struct asf_accept_blk asf_accept_blk;
struct asf_accept_blk {
  int32_t mode;
  char* status;
  void* service;  // out
  void* envlist;  // out
  void* cred;     // out
  asf_assoc_t* assoc;  // out: the new server association
  int32_t w1, w2;
  int32_t negotiated;
};
typedef struct asf_respond_blk asf_respond_blk;
struct asf_respond_blk {
  int32_t mode;  // 7: reject
  int32_t w1, w2;
  int32_t proposed;
};
typedef struct asf_xfer_blk asf_xfer_blk;
struct asf_xfer_blk {  // send, receive, get send buffer, release receive buffer
  int32_t mode;
  int16_t field;
  rscbufctl* buf;
};
typedef struct asf_options_blk asf_options_blk;
struct asf_options_blk {
  int32_t code;
  void* value;
};
typedef struct asf_release_blk asf_release_blk;
struct asf_release_blk {
  int32_t mode;  // 0x8000: abortive
};
// One transport entry of global initialisation (28 bytes): the network
// type's name starts 12 bytes in; an empty name stands for every driver.
typedef struct asf_tpentry_t asf_tpentry_t;
struct asf_tpentry_t {
  char text[8];
  int32_t w0;
  char name[8];
  int32_t w1, w2;
};
SQLRT_STATIC_ASSERT(sizeof(asf_tpentry_t) == 28);
typedef struct asf_globinit_blk asf_globinit_blk;
struct asf_globinit_blk {
  int32_t mode;         // 0x10: keep the global state; 0x10000: inherit
  int32_t w[2];
  int32_t carried[3];   // the SQL core passes 10, 0 and 100
  int32_t count;        // transport entries
  asf_tpentry_t* entries;
};

struct asfreq_t {
  int32_t service;
  union {
    int32_t mode;
    asf_listen_blk listen;
    asf_connect_blk connect;
    asf_accept_blk accept;
    asf_respond_blk respond;
    asf_xfer_blk xfer;
    asf_options_blk options;
    asf_release_blk release;
    asf_globinit_blk globinit;
    char raw[160];  // room for the largest block (global initialisation)
  } u;
};

// Identity of one end of an association.
typedef struct asf_peerinfo_t asf_peerinfo_t;
struct asf_peerinfo_t {
  int32_t w0;
  int32_t pid;
  int32_t w1;
  char* host;
  char* computer;
  char* user;
  int32_t uid;
  int32_t gid;
  intptr_t tp1;
  intptr_t tp2;
  char* tptext;
};

typedef struct asf_opslot_t asf_opslot_t;
struct asf_opslot_t {
  asfctx_t* caller;
  asfreq_t* req;
  asfctx_t op;
  int32_t pending;
};

enum { ASF_SLOT_A = 0, ASF_SLOT_B = 1, ASF_SLOT_C = 2, ASF_SLOT_D = 3 };

typedef struct asf_record_t asf_record_t;
struct asf_record_t {
  int32_t kind;
  int32_t state;
  char labels[2][8];
  asf_record_t* prev;
  asf_record_t* next;
  asf_assoc_t* parent;
  asf_record_t* subhead;
  int32_t subcount;
  char* status;
  void* remote_service;
  void* credential;
  void* envlist;
  void* srventry;
  void* candidates;
  int32_t candidx;
  int32_t timing[6];
  asf_asyncfunc saved_cb;
  int32_t trust;
  int32_t negotiated;
  asf_peerinfo_t peer;
  asf_opslot_t slot[4];
  asfreq_t saved_release;
  asfctx_t saved_release_ctx;
};

typedef struct asf_area_t asf_area_t;
struct asf_area_t {
  void* p;
  int32_t size;
};

struct asf_assoc_t {
  uint32_t tag;
  int32_t kind;
  int32_t areastate;  // 0 none, 16 protocol work area allocated
  uint32_t flags;     // 0x10: serialised
  uint32_t w[3];
  char* status;
  asf_record_t* rec;
  uint32_t recsize;
  asf_area_t area[3];
  void* drvstate;
  void* drvops;
  os_mutex_t mutex;
  char plabel[2][8];
  int32_t hdrlen;
  rscbufctl* bufs[4];  // receive, send, urgent receive, urgent send
  void* modchain;
  uint32_t tag2;
  asf_record_t record;  // the association record follows the header
};
#define ASF_SERIAL 0x10u
#define ASF_AREA_LIVE 16
#define ASF_TPREC_SIZE 824

typedef struct asf_global_t asf_global_t;
struct asf_global_t {
  int32_t w0;
  int32_t termmark;
  asf_record_t* heads[3];  // client, listener, server
  int32_t mode;
  int32_t carried[3];
  int32_t further[2];
  os_mutex_t mutex;
  int32_t w1;
  int32_t counts[3];       // client, server, listener
  void* ptrs[5];
  intptr_t tpwords[6];
  int32_t dbgcat, dbgopt;
  void* dbgout;
  int32_t carried2[2];
  asf_peerinfo_t self;
  intptr_t csm[2];
};

typedef int32_t (*asf_service_fn)(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
typedef int32_t (*asf_complete_fn)(asfctx_t* ctx, asf_record_t* rec);

#ifdef __cplusplus
extern "C" {
#endif

SQLRT_API int32_t ASF_Call(asfctx_t* ctx, asfreq_t* req);
SQLRT_API int32_t _asf_call(asfctx_t* ctx, asfreq_t* req);

#ifdef __cplusplus
}  // extern "C"
#endif
