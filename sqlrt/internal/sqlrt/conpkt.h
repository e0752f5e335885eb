/* Connection establishment of the SQL runtime's communication layer: the
   records a connection request or reply carries, their binary and text
   codecs, the six-bit text encoding, the multiplexer header and the
   establishment operations of an association. C and C++. */
#ifndef SQLRT_CONPKT_H
#define SQLRT_CONPKT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct asfctx_t;
struct asf_assoc_t;
struct asf_area_msg_t;
struct asf_options_blk;

/* Message words and field tags. */
#define CONPKT_REQUEST 0x0064
#define CONPKT_CONTINUE 0x006E
#define CONPKT_SECOND 0x006F
#define CONPKT_END 0x007F
#define CONPKT_BUFSIZE 2056
#define CONPKT_LEVEL 61

typedef struct srv_login_t {
  int16_t flag; /* non-zero when a user was given */
  char* user;
  char* password;
} srv_login_t;

/* The layer block: names and levels of the connection layer and of the
   transport ("raw" or "dr" as first name: no establishment exchange). */
typedef struct srv_layers_t {
  char name1[8];
  int32_t level1;
  char name2[8];
  int32_t level2;
  int32_t word;
} srv_layers_t;

typedef struct srv_service_t {
  char name[12];
  char* version;
  char* opaque;
  char* proto;
  int32_t protonum;
  int32_t w1, w2;
  srv_login_t login;
  int32_t held[2];
  srv_layers_t layers;
} srv_service_t;

/* Answer kinds. */
#define SRV_ANS_OPAQUE (-1)
#define SRV_ANS_OPTS 1
#define SRV_ANS_REPLY 2

typedef struct srv_answer_t {
  int16_t kind;
  void* p;
} srv_answer_t;

typedef struct srv_opaque_t {
  char* bytes;
  int32_t len;
} srv_opaque_t;

typedef struct srv_opts_t {
  int32_t kind; /* 1 c, 2 d, 3 s, 4 n, 5 r, 6 p, 7 l, 8 t, 9 V, 10 x, 11 X */
  int32_t flags;
  char* server;
  char* value;
  char* value2;
  char* extra;
  char* g2; /* the second -g value */
  char* g1; /* the first -g value */
} srv_opts_t;

typedef struct srv_msg_t {
  int32_t number;
  int32_t len;
  char* bytes;
} srv_msg_t;

/* An answer block of kind 2: the first word is the inner kind. */
#define SRV_INNER_LIST 1
#define SRV_INNER_STATUS 2

typedef struct srv_status_t {
  int32_t kind; /* 2 */
  char carried[8];
  int32_t err;
  int32_t err2;
  int32_t word;
  int32_t nmsg;
  srv_msg_t* msgs;
} srv_status_t;

typedef struct srv_strlist_t {
  int32_t count;
  char** strs;
} srv_strlist_t;

typedef struct srv_listreply_t {
  int32_t kind; /* 1 */
  srv_strlist_t* list;
} srv_listreply_t;

typedef struct srv_envlist_t {
  int32_t count;
  char** names;
  char** values;
} srv_envlist_t;

typedef struct asf_procid_t {
  int32_t r0;
  int32_t pid;
  int32_t r1;
  char* host;
  char* computer;
  char* cwd;
  int32_t uid;
  int32_t gid;
} asf_procid_t;

typedef struct srv_dfmt_t {
  int32_t ifmt[3];
  int32_t ffmt;
  int32_t ffmt_copy;
  int32_t reserved;
} srv_dfmt_t;

/* A cursor over a buffer: the space left when encoding, the bytes present
   when decoding. */
typedef struct conbuf_t {
  char* p;
  int32_t n;
} conbuf_t;

/* Six-bit text: Base64 bit packing over A-Z a-z 0-9 . _ without padding.
   Return the characters written / the bytes written. */
int32_t sixbit_encode(const void* bytes, char* text, int32_t count);
int32_t sixbit_decode(const char* text, void* bytes, int32_t count);

/* Binary packet codecs: direction 1 encodes, any other decodes into new
   records owned by the caller. 0, or -1 with the asfcode set. */
int32_t conpkt_request_xlate(struct asfctx_t* ctx, int32_t dir, conbuf_t* buf, int32_t* level,
                             srv_service_t** svc, srv_answer_t* ans, srv_envlist_t** env,
                             asf_procid_t* id, srv_dfmt_t* df);
int32_t conpkt_fields_xlate(struct asfctx_t* ctx, int32_t dir, conbuf_t* buf, srv_answer_t* ans,
                            srv_envlist_t** env, asf_procid_t* id);
int32_t conpkt_oldreply_xlate(struct asfctx_t* ctx, int32_t optkind, int32_t dir, conbuf_t* buf,
                              int32_t* level, srv_service_t** svc, srv_answer_t* ans,
                              srv_envlist_t** env, asf_procid_t* id, srv_dfmt_t* df);
/* Record m in six-bit text; decoding reports the record kind (109 m, 101 a
   full packet) in *kind. */
int32_t conpkt_text_xlate(struct asfctx_t* ctx, int32_t dir, conbuf_t* buf, int32_t* kind,
                          int32_t* level, srv_service_t** svc, srv_answer_t* ans,
                          srv_envlist_t** env, asf_procid_t* id, srv_dfmt_t* df);

/* The text form of a request ("sqlexec user [-ppw] ... :<record m>").
   Encoding writes the line and its NUL, buf->n becomes the bytes written;
   decoding returns the peer's level in *level (0 without a record). */
int32_t srvargs_xlate(struct asfctx_t* ctx, int32_t dir, conbuf_t* buf, int32_t* level,
                      srv_service_t** svc, srv_answer_t* ans, srv_envlist_t** env,
                      asf_procid_t* id, srv_dfmt_t* df);
int32_t srvargs_need_binary(const srv_service_t* svc, const srv_envlist_t* env);
int32_t srvargs_split(char* text, char** words);
/* The server name the parser gives options of kinds c, d, n, r, s (the
   entry the receiving association was opened for); null for none. */
void srvargs_set_local_server(const char* name);

/* Releasing what the decoders return. */
void asf_free_service(int32_t pool, srv_service_t* svc);
void srv_free_answer(srv_answer_t* ans);
void srv_free_envlist(srv_envlist_t* env);
void srv_free_procid(asf_procid_t* id);

/* The multiplexer header: 6 bytes, big-endian length, type, id, word. */
typedef struct mux_wire_t {
  int16_t len;
  uint8_t type;
  uint8_t id;
  uint16_t word;
} mux_wire_t;
void mux_hdr_pack(const mux_wire_t* h, unsigned char out[6]);
void mux_hdr_unpack(const unsigned char in[6], mux_wire_t* h);

/* One parse step of a received first packet on a plain listener: the
   header of a binary or text-form request; the request starts at
   *offset. 0, or the asfcode (-408, -25595). */
int32_t mux_request_header(const char* data, int32_t n, mux_wire_t* h, int32_t* offset);


/* A server entry as establishment uses it: engine prefix and
   interface/protocol (8 characters each), server and database names, the
   transport address "host|service|protocol", the user and the entry's
   communication-support text (refused: no modules are loaded). */
typedef struct srv_entry_t {
  char prefix[9];
  char netproto[9];
  char* server;
  char* dbname;
  char* addr;
  int32_t userkind;
  char* user;
  char* password;
  char* csm;
  int32_t keepalive;
  int32_t bufsize;
  int32_t mux; /* the multiplex option: offer to share, join a shared one */
} srv_entry_t;

/* A connect request and the targets of its reply. */
typedef struct srv_connreq_t {
  srv_service_t* svc;
  srv_envlist_t* env;
  srv_answer_t ans;
  srv_service_t* rsvc; /* out */
  srv_envlist_t* renv; /* out */
  srv_answer_t rans;   /* out */
} srv_connreq_t;

/* An accepted request as the server side reads it. */
typedef struct srv_acceptreq_t {
  int32_t level;       /* the caller's level; -1: the own level */
  srv_service_t* svc;  /* out */
  srv_envlist_t* env;  /* out */
  srv_answer_t ans;    /* out */
  srv_layers_t layers; /* out */
} srv_acceptreq_t;

/* A reply of the server side. */
typedef struct srv_replyreq_t {
  int32_t code;  /* 0 accept, 7 reject */
  int32_t level; /* -1: the level the client sent */
  int32_t word;
  srv_answer_t ans;
} srv_replyreq_t;

/* The state of an association's establishment (the first protocol area;
   the layer block comes first, so the information request 2 finds it). */
typedef struct srv_state_t {
  srv_layers_t layers;
  int32_t state;
  int32_t peer_level;
  int32_t answer_kind;
  int32_t reply_level;
  int32_t reply_word;
  srv_dfmt_t dfmt;
  int32_t raw; /* no establishment exchange */
  char tphost[64]; /* the peer's host as the transport reports it, or "" */
} srv_state_t;

/* Establishment operations on the context's association: 0, or -1 with
   the asfcode set. */
int32_t srv_listen(struct asfctx_t* ctx, srv_entry_t* e, int32_t mode, const srv_layers_t* layers);
int32_t srv_connect(struct asfctx_t* ctx, srv_entry_t* e, srv_connreq_t* req,
                    const asf_procid_t* self, asf_procid_t* peer);
/* With context flags 2 (asynchronous) srv_connect returns 0 with asfcode 1
   (in progress) once the request is out, in state 10; srv_connect_finish
   then reads and decodes the reply (state 20, 11 or 100) and calls the
   context's completion callback. In state 11 it reads the second reply. */
int32_t srv_connect_finish(struct asfctx_t* ctx, srv_connreq_t* req, asf_procid_t* peer);
/* The listener is the context's association; `na` the new one. */
int32_t srv_accept(struct asfctx_t* ctx, struct asf_assoc_t* na, srv_acceptreq_t* req,
                   asf_procid_t* peer);
int32_t srv_reply_continue(struct asfctx_t* ctx, const srv_replyreq_t* req, const asf_procid_t* self);
int32_t srv_reply(struct asfctx_t* ctx, const srv_replyreq_t* req, const asf_procid_t* self);
int32_t srv_send(struct asfctx_t* ctx, int32_t flagword, void* buf /* rscbufctl* */);
int32_t srv_receive(struct asfctx_t* ctx, int32_t* flagword, void** buf /* rscbufctl** */);
int32_t srv_interrupt(struct asfctx_t* ctx);
/* kind 10: abort; `last` an optional last buffer of an orderly release. */
int32_t srv_release(struct asfctx_t* ctx, int32_t kind, void* last);
srv_state_t* srv_state_of(struct asf_assoc_t* a);
/* Saving an association into a message area (64 bytes of establishment
   state, 12 of the connection, then the transport's) and rebuilding it in
   another association; information requests (2: the layer block's
   address in value; 258: nothing; 9: value is a mux_usage_t to fill;
   others go to the transport). */
typedef struct mux_usage_t {
  int32_t* users; /* associations on the transport connection */
  int32_t* flags; /* 0x1 framed data, 0x2 shared, 0x4 opened by connect */
} mux_usage_t;
int32_t srv_save(struct asfctx_t* ctx, struct asf_area_msg_t* msg);
int32_t srv_restore(struct asfctx_t* ctx, struct asf_area_msg_t* msg);
int32_t srv_info(struct asfctx_t* ctx, struct asf_options_blk* q);
int32_t mux_save(struct asfctx_t* ctx, struct asf_area_msg_t* msg);
int32_t mux_restore(struct asfctx_t* ctx, struct asf_area_msg_t* msg);
int32_t mux_info(struct asfctx_t* ctx, struct asf_options_blk* q);
/* The process identity sent in every packet (filled once). */
const asf_procid_t* srv_self_identity(void);
/* Reading a connect's reply (shape of an old-form reply 1, 2 or 4) and an
   accepted association's first request from the context's association,
   whose transport is connected; the bytes in new memory (cexp_free). A
   refused reply gives its bytes and -1 with asfcode 7. */
int32_t mux_read_reply(struct asfctx_t* ctx, int32_t shape, int32_t level, char** out, int32_t* len,
                       int32_t* type);
int32_t mux_read_request(struct asfctx_t* ctx, int32_t listen_level, char** out, int32_t* len);
/* Frames the data of the context's association, established and not
   shared, with type 6 headers at the given level, as a connection whose
   sides agreed on headers does (raw associations and tests). */
int32_t mux_set_framed(struct asfctx_t* ctx, int32_t level);
/* Gives a buffer the multiplexer holds back to the association (before
   its transport is closed). */
void mux_drop_buffers(struct asf_assoc_t* a);
/* The state, level and flags of an association's multiplexer block. */
int32_t mux_state_of(struct asf_assoc_t* a, int32_t* level, int32_t* flags);

/* Accepting with the login check: a refused client is sent a refusal whose
   status carries the error, and the result is -1 with asfcode 8 and the
   error (-951 a refused password, -956 not trusted) in oserr. */
int32_t srv_accept_verified(struct asfctx_t* ctx, struct asf_assoc_t* na, srv_acceptreq_t* req,
                            asf_procid_t* peer, uint32_t optword);
/* 0 admitted, -951 or -956. `optword` is the listen entry's options word
   (its first byte's bit 0 lets hosts.equiv admit a user without a
   password, for the host the transport reports). */
int32_t srv_trust_check(struct asf_assoc_t* a, const char* user, const char* password,
                        uint32_t optword);

/* The server-side user check (accepting): the account store of the
   credential shim decides; 0 or -1. */
int32_t nt_user_verify(const char* user, int32_t flag, const char* password, int32_t* uid);

#ifdef __cplusplus
}
#endif

#endif
