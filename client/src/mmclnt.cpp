// Client of the storage server's media daemons.
#include "cbx/mmclnt.h"

#include <errno.h>
#include <netdb.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include <callnet/rpcstate.h>
#include <callnet/xdrfr.h>
#include <callnet/xdrrec.h>
#include <hostbase/dataarea.h>
#include <hostbase/killevent.h>
#include <hostbase/output.h>
#include <hostbase/paths.h>
#include <hostbase/sockets.h>
#include <hostbase/utf8.h>
#include <qev/vrdnauth.h>

#include "cbx/util.h"
#include "cbx_internal.h"

namespace {

// This size serves both socket buffers and the client's send buffer; kRecvBuf goes only to the
// calls that create a client.
constexpr uint32_t kSendBuf = 18432;
constexpr uint32_t kRecvBuf = 10240;
constexpr timeval kZero = {0, 0};
// A ping time-out stays set on the client after the ping, so code that sets it must end with
// reset_timeout or tune, or later calls would run with three seconds.
constexpr timeval kPing = {3, 0};
constexpr timeval kClone = {45, 0};
constexpr timeval kNormal = {25, 0};
// Put into an error's number both for a daemon that answers with status 2 and for a start call
// that times out, so callers can handle the two alike.
constexpr int32_t kBusy = -13;

// While this is null, now() reads the system time. A replacement set through mm_set_clock drives
// the 60-second ping rule in connect and the give-up time in mm_pconn.
cbx_clock_fn clock_fn = nullptr;
int32_t now() { return clock_fn ? clock_fn() : static_cast<int32_t>(time(nullptr)); }

// Versions step by 100 from 5: version 5 is daemon 0, 105 is daemon 1 and 205 is daemon 2. The
// subtraction is unsigned, so a version below 5 wraps to a huge number; the result is used only in
// messages.
int daemon_no(uint32_t version) { return static_cast<int>((version - 5u) / 100u); }

void set_timeout(CLIENT* c, const timeval* t) { clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char*>(const_cast<timeval*>(t))); }
// The time-out of every other call, for its whole exchange (batched
// chunks included): the setting CBX_MMD_TIMEOUT_MS, else the 25 seconds of
// the stubs; never none, so a stalled daemon cannot hold a save.
void reset_timeout(CLIENT* c) { cn_clnt_timeout_setting(c, "CBX_MMD_TIMEOUT_MS", 25000); }

// The daemon's connection gets its socket buffers before it connects, so
// the daemon's segments fit the window they leave (sized only afterwards,
// the restore stream stalled for up to minutes at a time); tune() sets the
// same sizes again on the made client.
struct SizedConnects {
  // Held as a local around client creation, so that each way out of the scope, early error returns
  // included, passes the zeros again and later connects elsewhere do not inherit these sizes.
  SizedConnects() { cn_clnt_set_sockbufs(kSendBuf, kSendBuf); }
  ~SizedConnects() { cn_clnt_set_sockbufs(0, 0); }
  SizedConnects(const SizedConnects&) = delete;
  SizedConnects& operator=(const SizedConnects&) = delete;
};

void tune(CLIENT* c) {
  reset_timeout(c);
  // For these options the value itself travels in the pointer argument, unlike CLSET_TIMEOUT,
  // which takes the address of a timeval.
  clnt_control(c, CLSET_DRAIN, reinterpret_cast<char*>(1));
  clnt_control(c, CLSET_RCVBUF, reinterpret_cast<char*>(static_cast<intptr_t>(kSendBuf)));
  clnt_control(c, CLSET_SNDBUF, reinterpret_cast<char*>(static_cast<intptr_t>(kSendBuf)));
}

enum clnt_stat status_of(CLIENT* c) {
  // Reads the error of the client's latest call, so it must run before the client is destroyed or
  // used for another call.
  rpc_err e{};
  clnt_geterr(c, &e);
  return e.re_status;
}

errinfo* rpc_error(CLIENT* c) { return err_setall(ERRT_RPC, 0, static_cast<int32_t>(status_of(c)), nullptr); }

// Makes a daemon's error record current (its text is the peer's: copied
// as it is) and releases the reply's copy.
errinfo* peer_error(errinfo* e, bool busy) {
  errinfo* cur = err_dup(e);
  // Only the text is freed, because the record itself lies inside the caller's reply structure.
  // The text is set to null so that the reply no longer refers to it.
  free(e->text);
  e->text = nullptr;
  if (busy && cur) cur->number = kBusy;
  return cur;
}

errinfo* no_handle(mm_handle* h) {
  return err_setstr(ERRT_CORBELIN, 1, cbx::cat(901, "No mm_handle for cbxmmd %d"), h ? daemon_no(h->version) : 0);
}

// Connects before a call: the waiting form keeps an existing client and
// retries creation for ever; the checking form pings a client older than
// 60 s and gives up after three creations.
errinfo* connect(mm_handle* h, bool wait) {
  if (!h) return no_handle(h);
  if (h->clnt) {
    // The waiting form takes an existing client as it is, without testing the connection.
    if (wait) return nullptr;
    // last_ping is set by mm_null alone, so a handle fresh from calloc holds 0 and is pinged on
    // its first checked call.
    if (now() - h->last_ping <= 60) return nullptr;
    // A failed ping falls through to making a new client, and the ping's error is dropped. mm_null
    // makes up to 15 tries itself, so this line can take about a minute.
    if (!mm_null(h)) return nullptr;
  }
  CLIENT* c = nullptr;
  const SizedConnects sized;
  for (int attempt = 1;; ++attempt) {
    c = clnt_buf_create(h->host, MMPROG, h->version, nullptr, kSendBuf, kRecvBuf);  // NULL: this machine
    if (c) break;
    // The waiting form waits for a daemon that is not there until the
    // process is told to stop.
    if ((!wait && attempt >= 3) || Quit) {
      hb_dprintf(1, "mm_init: RPC create failed\n");
      return err_setall(ERRT_RPC, 2, 0, cbx::cat(900, "RPC create failed to cbxmmd"));
    }
    int secs = wait ? 5 : 2;
    hb_dprintf(1, "mm_init: sleeping for %d second\n", secs);
    snooze(static_cast<uint32_t>(secs));
  }
  vrdn_authinit(nullptr, "cbxmmd", -1, nullptr);
  auth_create_default(c, h->host, nullptr, 0);
  tune(c);
  // The old client is kept until its replacement is made and tuned, so a failed creation leaves
  // the handle's client pointer unchanged.
  cbx::destroy_client(h->clnt);
  h->clnt = c;
  return nullptr;
}

// One-way call: zero time-out with the void result codec; a time-out is
// success.
errinfo* oneway(CLIENT* c, u_long proc, xdrproc_t xa, void* args) {
  // The non-null result codec is what sets this call apart from batched(): the request is shipped
  // at once instead of waiting in the buffer. Nothing waits for an answer, so a null return does
  // not mean that the daemon did the work.
  enum clnt_stat st = clnt_call(c, proc, xa, reinterpret_cast<caddr_t>(args),
                                reinterpret_cast<xdrproc_t>(cbx::void_codec), nullptr, kZero);
  if (st == RPC_SUCCESS || st == RPC_TIMEDOUT) return nullptr;
  return err_setall(ERRT_RPC, 0, static_cast<int32_t>(st), nullptr);
}

errinfo* oneway_checked(mm_handle* h, u_long proc, xdrproc_t xa, void* args) {
  // connect may replace h->clnt, so the client is read from the handle only afterwards.
  if (errinfo* e = connect(h, false)) return e;
  return oneway(h->clnt, proc, xa, args);
}

// Batched call: no result codec, zero time-out; the record leaves with the
// next shipped call.
errinfo* batched(mm_handle* h, u_long proc, xdrproc_t xa, void* args) {
  // Unlike connect, this never makes a client: without one the call fails.
  if (!h || !h->clnt) return no_handle(h);
  enum clnt_stat st = clnt_call(h->clnt, proc, xa, reinterpret_cast<caddr_t>(args), nullptr, nullptr, kZero);
  if (st != RPC_SUCCESS) return err_setall(ERRT_RPC, 0, static_cast<int32_t>(st), nullptr);
  return nullptr;
}

// The argument coder of mm_chunk2: id, total count, then both areas as raw
// bytes (padded to a whole word at the end, as any XDR opaque is).
bool_t chunk2_args(XDR* x, mm_chunkbuf* b) {
  // This coder only sends. It shares its procedure number with mm_chunk, so the bytes it writes
  // must keep the layout the daemon expects there.
  if (x->x_op != XDR_ENCODE) return FALSE;
  if (!xdr_ssid_t(x, &b->ssid)) return FALSE;
  // The sum is taken in 64 bits because two 32-bit counts can wrap: 0xFFFFFFFF + 1 would become 0
  // and pass the range check below.
  uint64_t total = uint64_t{b->count1} + b->count2;
  if (total > UINT32_MAX) return FALSE;
  u_int n = static_cast<u_int>(total);
  if (!xdr_u_int(x, &n)) return FALSE;
  // An area with count 0 is skipped, so its pointer is not used and may be null.
  if (b->count1 && !XDR_PUTBYTES(x, b->area1, b->count1)) return FALSE;
  if (b->count2 && !XDR_PUTBYTES(x, b->area2, b->count2)) return FALSE;
  static const char zeros[4] = {0, 0, 0, 0};
  // Padding follows the joined areas, not each one, since the receiver sees a single opaque.
  // Counts 5 and 2 give n = 7 and one zero byte; with n = 8 the outer % 4 turns 4 into 0 and
  // nothing is added.
  if (u_int pad = (4 - n % 4) % 4; pad && !XDR_PUTBYTES(x, zeros, pad)) return FALSE;
  return TRUE;
}

// Accepts only functions with the shape of an XDR coder before the cast hides their type. Nothing
// checks T against the void* arguments passed beside it, so each call must pair them correctly.
template <typename T>
xdrproc_t xp(bool_t (*f)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(f);
}

}  // namespace

extern "C" {

// Passing null goes back to the system time.
CBX_EXPORT void mm_set_clock(cbx_clock_fn fn) { clock_fn = fn; }

// Makes an authenticated client, pings it if asked, and wraps it in a new handle that the caller
// releases with mm_exit. On each error return *out stays null. Each failed ping discards its
// client, so the next round starts with a new connection.
CBX_EXPORT errinfo* mm_pconn(mm_handle** out, const vrdnsvc_parms* parms, const vrdnauth_ocred* cred, int32_t ping) {
  *out = nullptr;
  const uint32_t prog = static_cast<uint32_t>(parms->word1);
  const uint32_t vers = static_cast<uint32_t>(parms->word2);
  if (prog != MMPROG)
    hb_dprintf(1, "mm_pconn got prog %lu instead of %lu\n", static_cast<unsigned long>(prog),
               static_cast<unsigned long>(MMPROG));
  const vrdn_target target = {parms->text1, prog, vers, parms->text2};
  CLIENT* c = nullptr;
  int other_failures = 0;
  // A daemon whose pings time out is asked again until the pings have run
  // for the call time-out, not for ever: a stalled daemon ends the call.
  const int64_t give_up_ms = cn_clnt_timeout_setting(nullptr, "CBX_MMD_TIMEOUT_MS", 25000);
  const int32_t started = now();
  const SizedConnects sized;
  for (;;) {
    // An error from creating the client ends the call at once; only failed pings are repeated.
    if (errinfo* e = clnt_authvrdn_create(&target, cred, kSendBuf, kRecvBuf, 3, &c)) return e;
    if (!ping) break;
    set_timeout(c, &kPing);
    if (clntmm_null_5(c)) break;
    // The status has to be fetched before the client that holds it is destroyed.
    enum clnt_stat st = status_of(c);
    cbx::destroy_client(c);
    // Time-outs and version mismatches do not count towards the five failures; they are bounded by
    // elapsed time instead. With the default of 25000 ms the loop ends at the first failed ping 25
    // or more seconds after the start. A set Quit ends it at the next failure.
    if ((st != RPC_TIMEDOUT && st != RPC_PROGVERSMISMATCH && ++other_failures >= 5) || Quit ||
        int64_t{now() - started} * 1000 >= give_up_ms) {
      hb_dprintf(1, "mmd #%d ping gets `%s' error\n", daemon_no(vers), cn_clnt_sperrno(st));
      return err_setall(ERRT_RPC, 0, static_cast<int32_t>(st), nullptr);
    }
    hb_dprintf(2, "mmd #%d ping got error %d, waiting...\n", daemon_no(vers), static_cast<int>(st));
    snooze(2);
  }
  // Also replaces the short ping time-out with the one for ordinary calls.
  tune(c);
  auto* h = static_cast<mm_handle*>(calloc(1, sizeof(mm_handle)));
  char* host = (parms->text1 && *parms->text1) ? strdup(parms->text1) : nullptr;
  if (!h || !host) {
    cbx::destroy_client(c);
    free(h);
    free(host);
    return err_setall(ERRT_SYSTEM, 0, 12, nullptr);
  }
  h->host = host;
  h->version = vers;
  h->clnt = c;
  *out = h;
  return nullptr;
}

// Keeps a handle that already has this version, with its client and host. Otherwise the old handle
// is destroyed and an empty one takes its place, so a host set earlier is lost and mm_server must
// be called again for a remote daemon.
CBX_EXPORT void mm_version(mm_handle** hp, uint32_t version) {
  if (*hp && (*hp)->version == version) return;
  mm_exit(hp);
  *hp = static_cast<mm_handle*>(xcalloc(1, sizeof(mm_handle)));
  (*hp)->version = version;
}

CBX_EXPORT errinfo* mm_server(mm_handle* h, const char* host) {
  if (!h) return no_handle(h);
  // The client is bound to the old host, so it goes first; the next call that connects makes one
  // for the new host.
  cbx::destroy_client(h->clnt);
  free(h->host);
  h->host = nullptr;
  // A missing or empty name and this machine's own names all end as a null host, which connect
  // takes as this machine. The host is null after an error return too, so callers must check the
  // result before using the handle.
  if (!host || !*host || is_myname(host, nullptr)) return nullptr;
  // The lookup only validates the name. The handle stores the name, not the address found.
  struct hostent* he = vdgethostbyname(host);
  if (!he)
    return err_setstr(ERRT_CORBELIN, 1, cbx::cat(206, "`%s' is not a known host name\n"), host);
  if (he->h_addrtype != 2 && he->h_addrtype != 6 && he->h_addrtype != 21)
    return err_setstr(ERRT_CORBELIN, 1, cbx::cat(207, "unknown family type %d for host `%s'\n"), he->h_addrtype, host);
  h->host = strdup(host);
  if (!h->host) return err_setall(ERRT_SYSTEM, 0, errno, nullptr);
  return nullptr;
}

// Accepts a null pointer or a null handle, and clears the caller's pointer, so a second call does
// nothing.
CBX_EXPORT void mm_exit(mm_handle** hp) {
  if (!hp || !*hp) return;
  cbx::destroy_client((*hp)->clnt);
  free((*hp)->host);
  free(*hp);
  *hp = nullptr;
}

// Pings the existing client and never makes a new one. With a three-second time-out and a
// one-second pause per try, 15 failures take up to about 60 seconds. Success records the time that
// lets connect skip pings for the next 60 seconds.
CBX_EXPORT errinfo* mm_null(mm_handle* h) {
  if (!h || !h->clnt) return no_handle(h);
  for (int failures = 0; h->clnt;) {
    set_timeout(h->clnt, &kPing);
    if (clntmm_null_5(h->clnt)) {
      reset_timeout(h->clnt);
      h->last_ping = now();
      return nullptr;
    }
    hb_dprintf(1, "mm_null: sleeping for 1 second\n");
    delay(1000);
    if (++failures >= 15) {
      reset_timeout(h->clnt);
      return err_setstr(ERRT_CORBELIN, 1, "Unable to contact cbxmmd %d", daemon_no(h->version));
    }
  }
  return no_handle(h);
}

CBX_EXPORT errinfo* mm_null_old(mm_handle* h) {
  if (!h) return no_handle(h);
  for (int attempt = 0; attempt < 15; ++attempt) {
    // Makes a client only if there is none; later rounds ping that same client again. Unlike
    // mm_null, a success here leaves last_ping alone, so the next checked call may still ping.
    if (errinfo* e = connect(h, true)) return e;
    set_timeout(h->clnt, &kPing);
    if (clntmm_null_5(h->clnt)) {
      reset_timeout(h->clnt);
      return nullptr;
    }
    delay(2000);
  }
  if (h->clnt) reset_timeout(h->clnt);
  return err_setstr(ERRT_CORBELIN, 1, cbx::cat(208, "Unable to contact cbxmmd %d"), daemon_no(h->version));
}

CBX_EXPORT errinfo* mm_set_callback(mm_handle* h, clnt_poll_fn fn, void* arg) {
  if (errinfo* e = connect(h, true)) return e;
  clnt_poll p{5, 0, fn, arg};
  clnt_control(h->clnt, CLSET_POLL, reinterpret_cast<char*>(&p));
  return nullptr;
}

// *ssid works both ways: its value goes out with the request and, on success, is replaced by the
// id from the daemon. ss may be null; otherwise it receives the id and the save time too.
CBX_EXPORT errinfo* mm_sstart(mm_handle* h, ss_t* ss, int32_t time, ssid_t* ssid) {
  if (errinfo* e = connect(h, true)) return e;
  sstart_reply r;
  if (!clntmm_sstart_5(ss, time, *ssid, h->clnt, &r)) {
    errinfo* e = rpc_error(h->clnt);
    // The client still holds the status of the failed call, so it can be read again after
    // rpc_error.
    if (status_of(h->clnt) == RPC_TIMEDOUT) {
      hb_dprintf(1, "mm_sstart RPC timeout...\n");
      e->number = kBusy;
    }
    return e;
  }
  if (r.status == 0) {
    *ssid = r.u.ok.ssid;
    if (ss) {
      ss->ssid = r.u.ok.ssid;
      ss->savetime = static_cast<uint32_t>(r.u.ok.savetime);
    }
    // The label set here is cleared by mm_send when the save ends. On a clone handle mm_clonestart
    // has set its own label and mm_cloneend clears it, so both functions leave it alone there.
    if (!h->clone) clnt_control(h->clnt, CLSET_IOSTATS, const_cast<char*>("mm_clnt"));
    return nullptr;
  }
  return peer_error(&r.u.err, r.status == 2);
}

CBX_EXPORT errinfo* mm_send(mm_handle* h, ssid_t ssid, int32_t word1, int32_t word2) {
  if (!h || !h->clnt) return no_handle(h);
  for (int attempt = 1;; ++attempt) {
    mm_reply r;
    // Any status other than 0 or 1 means ask again after two seconds. The first eight tries send
    // word1 as given; from the ninth, after about 16 seconds of pauses, 1 is sent in its place.
    // The number of tries has no limit.
    int32_t w1 = attempt >= 9 ? 1 : word1;
    if (!clntmm_send_5(ssid, w1, word2, h->clnt, &r)) return rpc_error(h->clnt);
    if (r.status == 0) {
      if (!h->clone) clnt_control(h->clnt, CLSET_IOSTATS, nullptr);
      return nullptr;
    }
    if (r.status == 1) return peer_error(&r.err, false);
    free(r.err.text);
    // A clone handle does not wait: the first such answer ends the call with error number 2, as
    // does a set Quit.
    if (h->clone || Quit) return err_setall(0, 0, 2, nullptr);
    snooze(2);
  }
}

// A null return means only that the chunk was accepted for sending; it says nothing about how the
// daemon dealt with it.
CBX_EXPORT errinfo* mm_chunk(mm_handle* h, ssid_t ssid, chunk_t* chunk) {
  MM_CHUNK_args a{ssid, chunk};
  return batched(h, MMPROC_CHUNK, xp(xdr_MM_CHUNK_args), &a);
}

CBX_EXPORT errinfo* mm_chunk2(mm_handle* h, mm_chunkbuf* buf) { return batched(h, MMPROC_CHUNK, xp(chunk2_args), buf); }

CBX_EXPORT errinfo* mm_mark(mm_handle* h, ssid_t ssid, int32_t word) {
  MM_MARK_args a{ssid, word};
  return batched(h, MMPROC_MARK, xp(xdr_MM_MARK_args), &a);
}

CBX_EXPORT errinfo* mm_rstart(mm_handle* h, char* name, rlistp_t* list, int32_t word, rstart_reply* out) {
  if (errinfo* e = connect(h, true)) return e;
  char* n = name;
  // The name is optional on the wire: a null name is passed as a null pointer, not as a pointer to
  // a null string.
  if (!clntmm_rstart_5(name ? &n : nullptr, list, word, h->clnt, out)) return rpc_error(h->clnt);
  // Success needs both an info record and a nonzero w2 in it; the reply is then left filled for
  // the caller.
  if (out->info && out->info->w2 != 0) return nullptr;
  // The error lies inside the reply, so it is copied before the reply is released and zeroed.
  // After this path the caller finds *out all zero.
  errinfo* e = err_dup(&out->err);
  xdr_rstart_reply(&__xdr, out);
  memset(out, 0, sizeof *out);
  return e;
}

CBX_EXPORT errinfo* mm_retrieve(mm_handle* h, uint32_t session_id, XDR** out) {
  if (errinfo* e = connect(h, true)) return e;
  XDR* x = nullptr;
  if (!clntmm_retrieve_5(session_id, h->clnt, &x)) return rpc_error(h->clnt);
  // Skipping to the next record puts the stream at the start of the data that follows. *out is
  // written only once this has worked.
  if (!x || !cn_xdrrec_skiprecord(x))
    return err_setstr(ERRT_CORBELIN, 1, "%s", cbx::cat(209, "internal retrieve setup error"));
  x->x_op = XDR_DECODE;
  *out = x;
  return nullptr;
}

// Ends the session and the handle together: whatever the outcome, the handle is destroyed and *hp
// becomes null. An RPC failure is turned into an error record first, because its status is lost
// with the client.
CBX_EXPORT errinfo* mm_rend(mm_handle** hp, uint32_t session_id, rstatus_reply* out) {
  mm_handle* h = hp ? *hp : nullptr;
  errinfo* e = connect(h, true);
  if (!e && !clntmm_rend_5(session_id, h->clnt, out)) e = rpc_error(h->clnt);
  mm_exit(hp);
  return e;
}

CBX_EXPORT errinfo* mm_crstart(mm_handle* h, rlistp_t* list, char* text, crstart_reply* out) {
  if (errinfo* e = connect(h, true)) return e;
  if (!clntmm_crstart_5(list, text, h->clnt, out)) {
    errinfo* e = rpc_error(h->clnt);
    if (status_of(h->clnt) == RPC_TIMEDOUT) {
      hb_dprintf(1, "mm_crstart RPC timeout...\n");
      e->number = kBusy;
    }
    return e;
  }
  // Here the presence of info alone decides success, without the further test of w2 that mm_rstart
  // makes. The failure path likewise copies the error before the reply is wiped.
  if (out->info) return nullptr;
  errinfo* e = err_dup(&out->err);
  xdr_crstart_reply(&__xdr, out);
  memset(out, 0, sizeof *out);
  return e;
}

CBX_EXPORT errinfo* mm_clonestart(mm_handle* h, attrlist* attrs, ssid_t* out) {
  if (errinfo* e = connect(h, true)) return e;
  set_timeout(h->clnt, &kClone);
  sstart_reply r;
  sstart_reply* got = clntmm_clonestart_5(attrs, h->clnt, &r);
  // The status is saved before reset_timeout touches the client, and the time-out is reset before
  // any return, so the 45 seconds apply to this call alone.
  enum clnt_stat st = got ? RPC_SUCCESS : status_of(h->clnt);
  reset_timeout(h->clnt);
  if (!got) {
    errinfo* e = err_setall(ERRT_RPC, 0, static_cast<int32_t>(st), nullptr);
    if (st == RPC_TIMEDOUT) e->number = kBusy;
    return e;
  }
  if (r.status == 0) {
    // From here on mm_send no longer retries on this handle, until mm_cloneend clears the flag.
    h->clone = 1;
    *out = r.u.ok.ssid;
    clnt_control(h->clnt, CLSET_IOSTATS, const_cast<char*>("MM_clnt"));
    return nullptr;
  }
  return peer_error(&r.u.err, r.status == 2);
}

CBX_EXPORT errinfo* mm_cloneend(mm_handle* h, ssid_t ssid) {
  if (!h || !h->clnt) return no_handle(h);
  mm_reply r;
  errinfo* e = nullptr;
  if (!clntmm_cloneend_5(ssid, h->clnt, &r)) {
    e = rpc_error(h->clnt);
  } else {
    // Only status 1 is an error; for any other status the reply's text is freed and the end counts
    // as done.
    if (r.status != 1) clnt_control(h->clnt, CLSET_IOSTATS, nullptr);
    if (r.status == 1) e = peer_error(&r.err, false);
    else free(r.err.text);
  }
  // Cleared even when the call failed, so the handle goes back to ordinary save behaviour.
  h->clone = 0;
  return e;
}

// Like the other calls built on oneway_checked, this one may first ping or reconnect, and then
// returns without the daemon's answer. Null means that the request was sent, not that it was
// carried out.
CBX_EXPORT errinfo* mm_deactivate(mm_handle* h, char* s1, char* s2, char* s3, char* s4, int32_t word) {
  deactivate_req req{{s1, s2, s3, s4}, word};
  MM_DEACTIVATE_args a{&req};
  return oneway_checked(h, MMPROC_DEACTIVATE, xp(xdr_MM_DEACTIVATE_args), &a);
}

CBX_EXPORT errinfo* mm_check(mm_handle* h, char* name1, char* name2) {
  MM_CHECK_args a{name1, name2};
  return oneway_checked(h, MMPROC_CHECK, xp(xdr_MM_CHECK_args), &a);
}

CBX_EXPORT errinfo* mm_read_label(mm_handle* h, char* device, vol_t* vol, int32_t word) {
  MM_READ_LABEL_args a{device, vol, word};
  return oneway_checked(h, MMPROC_READ_LABEL, xp(xdr_MM_READ_LABEL_args), &a);
}

CBX_EXPORT errinfo* mm_write_label(mm_handle* h, char* device, vol_t* vol) {
  MM_WRITE_LABEL_args a{device, vol};
  return oneway_checked(h, MMPROC_WRITE_LABEL, xp(xdr_MM_WRITE_LABEL_args), &a);
}

CBX_EXPORT errinfo* mm_monitor_device(mm_handle* h, char* n1, char* n2, char* n3, char* n4) {
  MM_MONITOR_DEVICE_args a{{n1, n2, n3, n4}};
  return oneway_checked(h, MMPROC_MONITOR_DEVICE, xp(xdr_MM_MONITOR_DEVICE_args), &a);
}

CBX_EXPORT errinfo* mm_setup_save_session(mm_handle* h, char* name, int32_t word) {
  MM_SETUP_SAVE_SESSION_args a{name, word};
  return oneway_checked(h, MMPROC_SETUP_SAVE_SESSION, xp(xdr_MM_SETUP_SAVE_SESSION_args), &a);
}

CBX_EXPORT errinfo* mm_setup_recover_session(mm_handle* h, char* name) {
  return oneway_checked(h, MMPROC_SETUP_RECOVER_SESSION, xp(xdr_cbxname), &name);
}

CBX_EXPORT errinfo* mm_setup_clone_save_session(mm_handle* h, attrlist* attrs) {
  MM_SETUP_CLONE_SAVE_SESSION_args a{attrs};
  return oneway_checked(h, MMPROC_SETUP_CLONE_SAVE_SESSION, xp(xdr_MM_SETUP_CLONE_SAVE_SESSION_args), &a);
}

CBX_EXPORT errinfo* mm_setup_clone_recover_session(mm_handle* h, rlistp_t* list) {
  MM_SETUP_CLONE_RECOVER_SESSION_args a{list};
  return oneway_checked(h, MMPROC_SETUP_CLONE_RECOVER_SESSION, xp(xdr_MM_SETUP_CLONE_RECOVER_SESSION_args), &a);
}

CBX_EXPORT errinfo* mm_recover_space(mm_handle* h, char* name, attrlist* attrs) {
  // Uses the client as it stands: no ping and no reconnect, unlike the one-way calls above.
  if (!h || !h->clnt) return no_handle(h);
  MM_RECOVER_SPACE_args a{name, attrs};
  return oneway(h->clnt, MMPROC_RECOVER_SPACE, xp(xdr_MM_RECOVER_SPACE_args), &a);
}

CBX_EXPORT errinfo* mm_ichunk_send(mm_handle* h, ssid_t ssid, uint32_t count, ichunk_t* pieces) {
  if (!h || !h->clnt) return no_handle(h);
  // The list only points at the caller's pieces, which stay the caller's. The table is shipped at
  // once, not batched as mm_chunk does.
  ichunks_t list{count, pieces};
  MM_ICHUNK_args a{ssid, &list};
  return oneway(h->clnt, MMPROC_ICHUNK, xp(xdr_MM_ICHUNK_args), &a);
}

CBX_EXPORT errinfo* mm_ichunk_setup(mm_handle* h, ssid_t ssid, ichunk_setup_results* out) {
  if (!h || !h->clnt) return no_handle(h);
  MM_ICHUNK_SETUP_args a{ssid, MM_ICHUNK_VERSION};
  if (!cbx::call(h->clnt, MMPROC_ICHUNK_SETUP, xdr_MM_ICHUNK_SETUP_args, &a, xdr_ichunk_setup_results, out, kNormal))
    return rpc_error(h->clnt);
  // A usable answer has a non-empty name and a nonzero size, and stays in *out for the caller.
  // Anything else is released and zeroed and becomes error number 10, so a refusal looks like an
  // RPC error.
  if (out->name && *out->name && out->size != 0) return nullptr;
  xdr_ichunk_setup_results(&__xdr, out);
  memset(out, 0, sizeof *out);
  hb_dprintf(3, "immediate save (vers number 0x%x) set up failed\n", static_cast<unsigned>(MM_ICHUNK_VERSION));
  return err_setall(ERRT_RPC, 0, 10, nullptr);
}

CBX_EXPORT XDR* get_clone_xdrs(void) {
  cbx_t* t = cbx::state();
  if (!t || !t->clone_xdrs) return nullptr;
  // The direction is set on each call, so the caller can decode whatever state the stream was left
  // in.
  t->clone_xdrs->x_op = XDR_DECODE;
  return t->clone_xdrs;
}

// Returns 1 when the directory exists at the end and 0 on failure. A null or empty path counts as
// success with nothing to create.
CBX_EXPORT int32_t mkdirpath(const char* path, mode_t mode) {
  if (!path || !*path) return 1;
  struct stat st;
  if (vdstat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 1;
    errno = ENOTDIR;
    return 0;
  }
  std::string p(path);
  // Starting at 1 skips a leading separator. For /a/b/c the loop handles /a and /a/b, and the code
  // after it handles the whole path.
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/' && p[i] != '\\') continue;
    std::string prefix = p.substr(0, i);
    // An existing prefix is not checked for being a directory; if it is a file, creating the next
    // level fails and 0 is returned.
    if (vdstat(prefix.c_str(), &st) == 0) continue;
    if (utf8_mkdir(prefix.c_str()) != 0) return 0;
    // utf8_mkdir takes no mode, so it is applied afterwards, and only to directories made here;
    // existing ones keep theirs.
    chmod(prefix.c_str(), mode);
  }
  // Looks again because a path ending in a separator is already complete: for /a/b/ the loop has
  // created /a/b, and a further mkdir would fail.
  if (vdstat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 1;
    errno = ENOTDIR;
    return 0;
  }
  if (utf8_mkdir(path) != 0) return 0;
  chmod(path, mode);
  return 1;
}

}  // extern "C"
