// The connection multiplexer's records: the multiplexer block of an
// association, one shared transport connection (slots 0 to 63, its locks,
// wait marks and reading state), the header being sent or read, and the
// multiplexed listeners with their queues of sub-connection requests.
// Not installed.
#ifndef SQLRT_CONNECT_MUX_INT_H
#define SQLRT_CONNECT_MUX_INT_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"

struct muxcon_t;
struct mux_listener_t;

// The multiplexer block of an association (second protocol area). Plain
// data: the establishment layer resets it with aggregate assignments.
struct mux_assoc_t {
  int32_t state;
  int32_t flags;  // 0x1 framed data, 0x2 shared, 0x4 opened by connect
  int32_t level;  // the connection's level (0: old form, no headers)
  int32_t peer_level;
  int32_t textflag;
  int32_t oldshape;
  rscbufctl* cur;  // the receive buffer being read (not shared)
  int32_t off;     // bytes of it already used
  int32_t users;   // associations on the connection when it is not shared: 1
  int64_t deadline;  // end of the establishment exchange (steady ms), 0: none
  // Framed data on a connection of its own: the header being read, what is
  // left of the current data packet and of a packet being skipped, and the
  // receive buffer's own pointer and size while a piece is lent out.
  int32_t hgot;
  unsigned char hb[6];
  int32_t pkt_left;
  int32_t skip_left;
  char* lent_p;
  int32_t lent_size;
  // Sharing: the shared connection and the slot, or none; a multiplexed
  // listener's node.
  muxcon_t* conn;
  int32_t slot;
  mux_listener_t* lst;
};
static_assert(sizeof(mux_assoc_t) <= 1024);

// One header with its reading state.
struct mux_hdr_t {
  int32_t got;             // 0 to 6 bytes of a header read so far
  unsigned char raw[6];
  int16_t len;
  uint8_t type;
  uint8_t id;
  uint16_t word;
  rscbufctl* buf;          // the transport buffer holding the rest
  int32_t owner;           // slot holding the turn, -1 none
  int32_t next;            // the previous owner
  int32_t pslot;           // slot of the packet being read
  int32_t left;            // bytes of that packet not yet handed out
  int32_t skip;            // bytes of a packet being skipped
};

constexpr int32_t MUX_SLOTS = 64;
constexpr int32_t MUX_QUEUE_MAX = 64;  // queued sub-connection requests per listener
constexpr size_t MUX_PARK_MAX = 65536;  // data kept for a slot that is not reading

// One shared transport connection. The association in slot 0 opened or
// accepted it; the transport record belongs to the connection from the
// moment it is shared and is released with its last user.
struct muxcon_t {
  int32_t level = 0;
  int32_t peer_level = 0;
  int32_t users = 0;      // associations using it
  int32_t refs = 0;       // users and queued requests that point at it
  bool client = false;    // opened by connect on this side
  bool closed = false;    // its transport was released
  bool no_listener = false;  // the peer refused a join for want of a listener
  std::mutex ctl;         // "slcommon_ctl": users, slots, wait marks
  asf_assoc_t* slots[MUX_SLOTS] = {};
  int32_t wait[MUX_SLOTS] = {};    // 0 none, 1 waiting for the turn, 2 broken
  bool reserved[MUX_SLOTS] = {};   // a queued request holds the slot
  std::vector<int32_t> joining;    // slots of joins waiting for their reply
  std::string addr;
  std::mutex send;        // "slcommon_send"
  mux_hdr_t sh{};
  std::mutex recv;        // "slcommon_recv"
  mux_hdr_t rh{};
  std::mutex xsend, xrecv;  // "slcommon_xsend", "slcommon_xrecv": never taken
  std::condition_variable cond[MUX_SLOTS];  // "sl_mux_recv" of each slot
  int32_t broken = 0;     // the code the connection failed with, 0 none
  asf_transport_t* tp = nullptr;
  // The current receive buffer: the connection's own.
  rscbufctl rbuf{};
  std::vector<char> rdata;
  int32_t off = 0;
  bool have = false;      // rbuf holds bytes from off on
  // Data of slots that were not waiting when a reader met it, in order.
  std::string parked[MUX_SLOTS];
  size_t parked_off[MUX_SLOTS] = {};
  // What each slot's last receive handed to its caller.
  rscbufctl view[MUX_SLOTS] = {};
  std::vector<char> viewdata[MUX_SLOTS];
};

// A sub-connection request waiting for a multiplexed listener's accept.
struct mux_pending_t {
  mux_hdr_t hdr;
  std::vector<char> req;   // the request, NUL-terminated
  muxcon_t* conn;
  asf_assoc_t* carrier;    // the association that read it
  mux_pending_t* next;
  std::string host;        // the peer's host as the carrier's transport saw it
};

// A multiplexed listener ("sqlmux").
struct mux_listener_t {
  std::mutex lock;                       // "slglobal_lock"
  std::condition_variable available;     // "muxcon_available"
  mux_pending_t* head = nullptr;
  mux_pending_t* tail = nullptr;
  int32_t count = 0;
  asf_assoc_t* listener = nullptr;       // null once released
  mux_listener_t* next = nullptr;
};

extern "C" {
int32_t mux_global_init(void);
int32_t mux_global_term(void);
// The transport's hook when an accepted association leaves a shared
// connection: nothing to do, -1 (ignored).
int32_t asf_leave_hook(asf_assoc_t* a);
// Recognises a reply of a peer below level 60 by its expected shape (1, 2
// or 4): 8 when it begins as that shape expects, else 9; *body is the
// offset of the reply data behind the leading words 15.
int32_t mux_oldreply_detect(int32_t shape, const char* data, int32_t n, int32_t* body);
// 1 when the association uses a shared connection.
int32_t mux_shared_of(asf_assoc_t* a);
}

// The multiplexer's operations on the context's association (0, or -1
// with the asfcode set).
mux_assoc_t* mux_block_of(asf_assoc_t* a);
// A multiplexed listener on the context's association (no transport).
int32_t mux_listen(asfctx_t* ctx, int32_t level);
// Takes the next queued sub-connection request for the listener (waits
// within the context's time-out) and attaches `na` to its connection; the
// request's bytes, NUL-terminated, in *rq; the carrier's peer host in *host.
int32_t mux_accept(asfctx_t* ctx, asf_assoc_t* na, std::vector<char>* rq, std::string* host);
// 1 when this process has a multiplexed listener.
bool mux_have_listener();
// Makes the association's connection a shared one (after its connect
// reply or its accepted request agreed on sharing); bytes still unread in
// its receive buffer become the connection's.
int32_t mux_share(asfctx_t* ctx, asf_assoc_t* a, mux_assoc_t* m, const char* addr, bool client,
                  const char* left, int32_t nleft);
// A shared connection of this process opened for `addr` with a free slot
// that may take one more association, or null.
muxcon_t* mux_find_join(const char* addr);
// The join of a shared connection: type 10 with the request, reply of
// type 11 (0, reply in *reply), 12 (-1 with asfcode 10, the association
// left the connection again) or a failure.
int32_t mux_connect_step(asfctx_t* ctx, muxcon_t* c, const char* req, int32_t reqlen,
                         std::vector<char>* reply, int32_t* rtype);
// Data on a shared connection, and one send through it under its send lock.
int32_t mux_send(asfctx_t* ctx, rscbufctl* b);
int32_t mux_receive(asfctx_t* ctx, rscbufctl** out);
// 0 when the association sends interrupt bytes (the primary of a
// connection this side opened), 1 when an interrupt does nothing.
int32_t mux_interrupt(asfctx_t* ctx);
int32_t mux_shared_send(asfctx_t* ctx, mux_assoc_t* m, rscbufctl* b);
// Bytes of one packet (header included) through the association's send
// buffer under the shared connection's send lock.
int32_t mux_packet_send(asfctx_t* ctx, asf_assoc_t* a, const char* data, int32_t n);
// Leaves the shared connection (abort: reason 10 or 0x800A); the last
// user releases the transport.
int32_t mux_release(asfctx_t* ctx, int32_t reason, rscbufctl* last);
// Ends a multiplexed listener: its queued requests are refused.
void mux_listener_close(asf_assoc_t* l);

// From the establishment layer: framed data on a connection of its own
// (the send also frames for a shared one).
extern "C" {
int32_t estab_framed_send(asfctx_t* ctx, mux_assoc_t* m, rscbufctl* b, int32_t id);
int32_t estab_framed_receive(asfctx_t* ctx, asf_assoc_t* a, mux_assoc_t* m, rscbufctl** out);
}

#endif
