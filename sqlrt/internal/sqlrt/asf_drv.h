// Transport drivers of the SQL runtime's communication layer: the 22-slot
// driver table, the network-type registry, the transport record and driver
// block of an association, the dispatch operations, the socket and
// named-pipe drivers and the least form of the transport dispatcher.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <stddef.h>
#include <stdint.h>

#include "sqlrt/asf.h"
#include "sqlrt/srvlist.h"

// Driver and dispatcher status codes.
#define ASF_E_NODRVTAB 25503    // no driver table for the network id (positive)
#define ASF_E_NONETTYPE 25507   // no registry row for the network type (positive)
#define ASF_E_NORECVBUF (-25567)
#define ASF_E_ACCEPT (-25573)
#define ASF_E_SOCKET (-25574)
#define ASF_E_BIND (-25572)
#define ASF_E_NOINTBUF (-25579)
#define ASF_E_IO (-25580)
#define ASF_E_WRITE (-25586)
#define ASF_E_ADDR (-25591)
#define ASF_E_UNSUPP (-25592)
#define ASF_E_CONNECT (-908)
#define ASF_E_BADHOST (-930)
#define ASF_E_BADSERV (-931)
#define ASF_E_NOREPLY (-25590)
#define ASF_E_TRUSTMODE (-25561)
#define ASF_E_NOENTRY (-329)
#define ASF_E_NOPASS (-952)
#define ASF_E_CLOCK (-25566)
#define ASF_E_NOUSER (-951)
#define ASF_E_UNTRUSTED (-956)
#define ASF_WAITED 6            // the wait ran out, or the socket would block

// Network ids.
enum { ASF_NET_TCP = 1, ASF_NET_PIPE = 9, ASF_NET_OSI = 13, ASF_NET_NMP = 16 };

// Block flags.
#define ASF_BLK_CLIENT 0x1
#define ASF_BLK_ACCEPTED 0x2
#define ASF_BLK_CLOSED 0x20
#define ASF_BLK_LISTEN 0x40
#define ASF_BLK_NB 0x80
#define ASF_BLK_ARMED 0x100

// Transport record states.
enum {
  ASF_TP_FAILED = 1, ASF_TP_LISTENING = 2, ASF_TP_CONNECTING = 3, ASF_TP_ACCEPTING = 4,
  ASF_TP_CONNECTED = 6, ASF_TP_RELEASING = 7, ASF_TP_SAVED = 8, ASF_TP_RESTORING = 9
};

typedef struct asf_drvblk_t asf_drvblk_t;
typedef struct asf_drvreq_t asf_drvreq_t;
typedef struct asf_addrrec_t asf_addrrec_t;

// The message area of a hand-over: {flags, base, capacity, position}.
typedef struct asf_area_msg_t asf_area_msg_t;
struct asf_area_msg_t {
  int32_t flags;
  char* base;
  int32_t capacity;
  int32_t pos;
};

// A parsed address; the layout per driver.
typedef struct tcp_addr_t tcp_addr_t;
struct tcp_addr_t {
  uint32_t addr;  // network order
  uint32_t port;  // network order, in a 32-bit word
};
typedef struct osi_addr_t osi_addr_t;
struct osi_addr_t {
  char node[32];
  uint32_t sel;   // network order, in a 32-bit word
};
typedef struct nmp_addr_t nmp_addr_t;
struct nmp_addr_t {
  char host[16];  // at most 15 characters
  char pipe[112];
};
typedef union asf_addrarea_t asf_addrarea_t;
union asf_addrarea_t {
  tcp_addr_t tcp;
  osi_addr_t osi;
  nmp_addr_t nmp;
  char raw[128];
};

// The 22 driver operations, in slot order.
typedef struct asf_drvops_t asf_drvops_t;
struct asf_drvops_t {
  int32_t (*ginit)(asfctx_t* ctx, void* greq, int32_t netnum, const char* netname);  // 0
  int32_t (*gterm)(asfctx_t* ctx, void* greq);                                       // 1
  int32_t (*connect)(asf_drvblk_t* b, asf_drvreq_t* r, asfctx_t* ctx);               // 2
  int32_t (*listen)(asf_drvblk_t* b, asf_drvreq_t* r, int32_t mode, asfctx_t* ctx);  // 3
  int32_t (*accept)(asf_drvblk_t* lb, asf_assoc_t* na, asf_addrrec_t** res, asfctx_t* ctx);  // 4
  int32_t (*send)(asf_drvblk_t* b, rscbufctl* buf, asfctx_t* ctx);                   // 5
  int32_t (*recv)(asf_drvblk_t* b, rscbufctl** place, asfctx_t* ctx);                // 6
  int32_t (*intsend)(asf_drvblk_t* b, rscbufctl* buf, asfctx_t* ctx);                // 7
  int32_t (*intrecv)(asf_drvblk_t* b, rscbufctl** place, asfctx_t* ctx);             // 8
  int32_t (*close)(asf_drvblk_t* b, int32_t flags, asfctx_t* ctx);                   // 9
  int32_t (*save)(asf_drvblk_t* b, asf_area_msg_t* msg, asfctx_t* ctx);              // 10
  int32_t (*restore)(asf_drvblk_t* b, asf_area_msg_t* msg, asfctx_t* ctx);           // 11
  int32_t (*info)(asf_drvblk_t* b, void* inforeq, asfctx_t* ctx);                    // 12
  int32_t (*ctl)(asf_drvblk_t* b, int32_t value, asfctx_t* ctx);                     // 13
  int32_t (*addr_parse)(const char* text, asf_addrarea_t* area, asfctx_t* ctx, asf_drvblk_t* b);  // 14
  int32_t (*addr_text)(asf_addrarea_t* area, asf_addrrec_t** place, asf_drvblk_t* b, asfctx_t* ctx);  // 15
  int32_t (*reserved16)(void);                                                       // 16
  int32_t (*addr_to_sys)(const asf_addrarea_t* area, void* sysaddr);                 // 17
  int32_t (*sys_to_addr)(const void* sysaddr, asf_addrarea_t* area);                 // 18
  int32_t (*setopts)(asf_drvblk_t* b, int32_t sock, int32_t bits);                   // 19
  int32_t (*intarm)(asf_assoc_t* a, asf_drvblk_t* b);                                // 20
  int32_t (*reserved21)(void);                                                       // 21
};
SQLRT_STATIC_ASSERT(sizeof(asf_drvops_t) == 22 * sizeof(void*));

// The driver block.
struct asf_drvblk_t {
  uint32_t flags;
  asf_drvops_t ops;
  void* drvrec;            // driver record
  int32_t netnum;
  const char* netname;     // into the registry row
  const char* drvname;
  uint32_t optbits;        // 0x4 keep-alive, 0x8 linger, 0x10 no-delay
  int32_t bufsize;
  uint8_t drvflag;
  asf_addrarea_t addr;     // parsed address
  asf_addrarea_t sysaddr;  // local or peer address in parsed form
  int32_t nbresult;
  int32_t bufsize_copy;
  asf_assoc_t* assoc;      // the association that holds this block
};

// The transport record of an association.
typedef struct asf_transport_t asf_transport_t;
struct asf_transport_t {
  uint32_t flags;  // 0x1|0x10 listening, 0x2 client, 0x4 failed, 0x8 released after a save
  int32_t state;
  int32_t regindex;
  asf_drvblk_t blk;
};
SQLRT_STATIC_ASSERT(sizeof(asf_transport_t) <= ASF_TPREC_SIZE);

// Address value: kind 1 text to parse, 8 produced text, 2 with a hex host.
typedef struct asf_addrval_t asf_addrval_t;
struct asf_addrval_t {
  int32_t kind;
  char* text;
};
// Accept result: six words of which the third points at the address value.
struct asf_addrrec_t {
  intptr_t w0, w1;
  asf_addrval_t* val;
  intptr_t w3, w4, w5;
};


// The driver request of connect and listen.
struct asf_drvreq_t {
  void* user;
  const char* computer;
  asf_addrval_t* addr;
  const char* text;      // the server name
  void* entry;
  sqlhosts_opts_t* opts;
};

// One row of the network-type registry.
typedef struct asf_nettype_t asf_nettype_t;
struct asf_nettype_t {
  const char* name;
  int32_t num;
  const void* family;
  const char* drvname;
  int32_t (*ginit)(asfctx_t* ctx, void* greq, int32_t netnum, const char* netname);
  int32_t (*gterm)(asfctx_t* ctx, void* greq);
  int32_t (*connect)(asf_drvblk_t* b, asf_drvreq_t* r, asfctx_t* ctx);
  int32_t (*listen)(asf_drvblk_t* b, asf_drvreq_t* r, int32_t mode, asfctx_t* ctx);
  int32_t (*restore)(asf_drvblk_t* b, asf_area_msg_t* msg, asfctx_t* ctx);
  int32_t (*addr_parse)(const char* text, asf_addrarea_t* area, asfctx_t* ctx,
                        asf_drvblk_t* b);
  int32_t (*addr_text)(asf_addrarea_t* area, asf_addrrec_t** place, asf_drvblk_t* b,
                       asfctx_t* ctx);
};

// What the transport proves about the peer of an accepted association.
typedef struct asf_peerid_t asf_peerid_t;
struct asf_peerid_t {
  int32_t kind;   // 0 nothing, 1 local socket credentials, 2 TCP address
  int32_t pid;
  int64_t uid;    // -1 when unknown
  int64_t gid;
  uint32_t addr;  // IPv4 address, network order (kind 2)
  uint16_t port;  // network order
};

#ifdef __cplusplus
extern "C" {
#endif

// Registry and tables.
const asf_nettype_t* asf_nettype_row(int32_t index);
int32_t asf_nettype_find(const char* addrtext);  // index or -1
const asf_drvops_t* asf_drv_table(int32_t netnum);
int32_t asf_drv_bind(asf_drvblk_t* b);
int32_t asf_drv_bufalloc(asf_drvblk_t* b, asf_assoc_t* a, asfctx_t* ctx);
// The association's four buffers of a given size (the block's association
// is left as it is), and freeing them again.
int32_t asf_drv_bufalloc_size(int32_t bufsize, asf_assoc_t* a, asfctx_t* ctx);
void asf_drv_freebufs(asf_assoc_t* a);
int32_t asf_drv_buffree(asf_drvblk_t* b, asfctx_t* ctx);
asf_transport_t* asf_transport_of(asf_assoc_t* a);

// Dispatch operations on the context's association.
int32_t asf_drv_connect(asfctx_t* ctx, asf_drvreq_t* r);
int32_t asf_drv_listen(asfctx_t* ctx, asf_drvreq_t* r, int32_t mode);
int32_t asf_drv_accept(asfctx_t* ctx, asf_assoc_t* na, asf_addrrec_t** res);
int32_t asf_drv_send(asfctx_t* ctx, rscbufctl* b);
int32_t asf_drv_recv(asfctx_t* ctx, rscbufctl** place);
int32_t asf_drv_interrupt(asfctx_t* ctx, rscbufctl* b);
int32_t asf_drv_intrecv(asfctx_t* ctx, rscbufctl** place);
int32_t asf_drv_ctl(asfctx_t* ctx, int32_t value);
int32_t asf_drv_info(asfctx_t* ctx, void* inforeq);
int32_t asf_drv_release(asfctx_t* ctx, int32_t flags);
// Save and restore of an association's transport through a message area;
// asf_area_take reserves bytes of it (4-byte steps unless flags bit 1).
int32_t asf_drv_save(asfctx_t* ctx, asf_area_msg_t* msg);
int32_t asf_drv_restore(asfctx_t* ctx, asf_area_msg_t* msg);
char* asf_area_take(asf_area_msg_t* msg, int32_t size);
int32_t asf_drv_ginit(asfctx_t* ctx, void* greq);
int32_t asf_drv_gterm(asfctx_t* ctx, void* greq);
int32_t asf_req_init(int32_t type, asfreq_t* req);
int32_t asf_all_digits(const char* text);
void asf_free_addrrec(asf_addrrec_t* r);

// Socket errors: the Winsock code (10000 + n) for a system errno, and the
// error number a wrapper leaves for it.
enum asf_sockcall {
  SOCK_SELECT, SOCK_ACCEPT, SOCK_BIND, SOCK_CLOSE, SOCK_CONNECT, SOCK_IOCTL, SOCK_NBIO,
  SOCK_LISTEN, SOCK_RECV, SOCK_SEND, SOCK_SETOPT, SOCK_SHUTDOWN, SOCK_SOCKET,
  SOCK_GETSOCKNAME, SOCK_CALLS
};
typedef enum asf_sockcall asf_sockcall;
int32_t asf_wsa_from_errno(int e);
// The error number after a failed call: mapped from the Winsock code, or
// `prev` for a code the call does not map.
int32_t asf_sock_errno(int32_t call, int32_t wsa, int32_t prev);

// Socket drivers.
extern const asf_drvops_t asf_tcp_ops;
extern const asf_drvops_t asf_osi_ops;
int32_t asf_sock_wait(int32_t sock, int32_t secs, int32_t ms, int32_t mode);
int32_t tcp_addr_parse(const char* text, asf_addrarea_t* area, asfctx_t* ctx, asf_drvblk_t* b);
int32_t osi_addr_parse(const char* text, asf_addrarea_t* area, asfctx_t* ctx, asf_drvblk_t* b);
int32_t tcp_addr_text(asf_addrarea_t* area, asf_addrrec_t** place, asf_drvblk_t* b, asfctx_t* ctx);
int32_t osi_addr_text(asf_addrarea_t* area, asf_addrrec_t** place, asf_drvblk_t* b, asfctx_t* ctx);
int32_t osi_addr_to_sys(const asf_addrarea_t* area, void* sysaddr);
int32_t osi_sys_to_addr(const void* sysaddr, asf_addrarea_t* area);
// The wait of a connect without a time limit in milliseconds (20000);
// tests shorten it.
int32_t asf_sock_set_min_connect_wait(int32_t ms);

// Named-pipe driver.
extern const asf_drvops_t asf_nmp_ops;


int32_t nmp_addr_parse(const char* text, asf_addrarea_t* area, asfctx_t* ctx, asf_drvblk_t* b);
int32_t nmp_pipe_name(const asf_addrarea_t* area, char* out, size_t size);
#define NMP_NAME_MAX 160  // room for "\\\\" host "\\PIPE\\" name
int32_t nmp_fd(asf_drvblk_t* b);
// The file-system path of a pipe name "\\.\PIPE\name" (tests and peers).
int32_t nmp_socket_path(const char* pipename, char* out, size_t size);
// Pause between tries of a busy pipe and the whole retry time, in ms
// (60 s and 180 s); tests shorten them.
void nmp_set_busy_timing(int32_t pause_ms, int32_t total_ms);

// The computer name (at most 15 characters), or null.
const char* os_computername(void);

// What the transport of an association proves about its peer.
int32_t asf_peer_identity(asf_assoc_t* a, asf_peerid_t* out);

// The seconds clock of the connect loop; null puts the system's back.
void asf_set_clock(int64_t (*fn)(void));
// The wait between attempts on one entry (milliseconds, a real sleep by
// default); null puts the sleep back. Returns the previous function.
typedef uint32_t (*asf_delay_fn)(uint32_t ms);
asf_delay_fn asf_set_retry_delay(asf_delay_fn fn);

// The server list of a transport address "host|service|nettype" (one
// entry), the form the transport's own callers and tests name a peer by.
// 0 with *out (no entry when the text is no address of a known network
// type), or -1 with the status.
int32_t asf_addr_srvlist(asfctx_t* ctx, const char* text, asf_srvlist_t** out);
void asf_free_entry(void* entry);  // a private copy of one entry
int32_t asf_split_listener_addr(const char* text, char* name, size_t nsize, char* second,
                                size_t ssize);

// Association services carried by the drivers.
int32_t asf_svc_srvlist(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_connect(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_listen(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_accept(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_respond(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_send(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_receive(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_interrupt(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_disconnect(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_verify(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
int32_t asf_svc_driver_options(asfctx_t* ctx, asf_record_t* rec, asfreq_t* req);
// Frees the service block, environment list and answer a connect's reply
// left in an association's record.
void asf_free_reply_records(asf_record_t* rec);
// Closes the protocol and the driver of an association (the disconnect
// worker's transport step); flags 0x8000 abortive.
int32_t asf_tp_close(asfctx_t* ctx, asf_assoc_t* a, int32_t flags);

#ifdef __cplusplus
}  // extern "C"
#endif
