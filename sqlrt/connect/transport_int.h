// Transport internals that are not part of the library's interface: the
// urgent-byte arming of the socket drivers, the signal and alarm layer, the
// local pipe driver and the accepting side's trust check. Not installed.
#ifndef SQLRT_CONNECT_TRANSPORT_INT_H
#define SQLRT_CONNECT_TRANSPORT_INT_H

#include <cstdint>
#include <string>

#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/trust.h"

extern "C" {

// Interrupt bytes: arming a socket association (slot 20) makes its peer's
// urgent byte land in its interrupt-receive buffer; SIGURG only raises a
// flag (a host program's own SIGURG handler is still called), the byte is
// read outside the handler from the association that holds it.
int32_t tcp_intarm(asf_assoc_t* a, asf_drvblk_t* b);
int32_t osi_intarm(asf_assoc_t* a, asf_drvblk_t* b);
int32_t soc_arm(asf_assoc_t* a, asf_drvblk_t* b);
void soc_disarm(asf_assoc_t* a);
// Reads the association's waiting urgent byte: 0 read, -1 none.
int32_t soc_urgent_poll(asf_assoc_t* a);
// 1 when SIGURG came since the last look.
int32_t soc_urgent_signalled(void);
// The armed associations of a driver that hold an urgent byte read theirs:
// 0 when a byte was read, -1 otherwise.
int32_t tcp_intr_handler(void);
int32_t osi_intr_handler(void);
// Command 1: the process that receives the socket's urgent signal.
int32_t sock_ioctl(int32_t s, int32_t cmd, int32_t arg);

// Signals and alarms: the signal table (0 to 49; null is the default
// action, 1 ignore), the console control handler (Ctrl-C 0, Ctrl-Break 1,
// close 2, log-off 5, shut-down 6) and its installation (-1 on failure),
// one-shot alarms of n units (1500 ms) and periodic ones that post the
// message parameter 4 to a thread, and the dummy calls.
typedef void (*nt_handler_t)(int);
nt_handler_t nt_signal(int32_t sig, nt_handler_t h);
void nt_sig_default(int);
void nt_sig_ignore(int);
int32_t nt_console_handler(int32_t type);
int32_t nt_sig_init(void);
int32_t nt_alarm(int32_t n);
int32_t nt_alarm_periodic(int32_t ms);
void nt_set_periodic_thread(int32_t tid);
int32_t nt_set_alarm_unit(int32_t ms);  // tests shorten the 1500-ms unit
int32_t nt_post_thread(int32_t tid, int32_t param);
int32_t nt_thread_message(int32_t* param, int32_t timeout_ms);
void nt_timer_proc(int32_t tid);
void nt_exit_thread(void);
int32_t AddEntryForSigInfo(void);
int32_t DelEntryForSigInfo(void);
int32_t NT_SetSigFlag(void);
void SetAlarm(void);

// Local pipe driver ("ipcpip").
extern const asf_drvops_t asf_pip_ops;
// 1 when the host part of an address (before the first "|") is this
// machine's host name up to its first "." (ignoring case), else 0.
int32_t pip_host_is_local(const char* text);
int32_t pip_addr_parse(const char* text, asf_addrarea_t* area, asfctx_t* ctx, asf_drvblk_t* b);
// Reaps the local pipe's children that have ended since their close.
void pip_reap_children(void);


// The drivers' buffer steps: a receive takes the association's receive
// buffer when the caller gave none (and gives it back after a failure); a
// completed send gives the send buffer back, ready again (not a buffer of
// type -2, which the caller keeps).
int32_t asf_drv_recvbuf(asf_drvblk_t* b, rscbufctl** place, bool* took, asfctx_t* ctx);
void asf_drv_recvbuf_back(asf_drvblk_t* b, rscbufctl** place, bool took);
void asf_drv_sent(asf_drvblk_t* b, rscbufctl* buf);

// Hand-over to a child process: the records flattened into an arena (the
// record's offset, -1 for none, -2 when the arena is full), one
// association's block, and the global termination's and initialisation's
// hand-over and take-over.
int32_t asf_flatten_peer(asf_area_msg_t* m, const asf_peerinfo_t* p);
int32_t asf_flatten_env(asf_area_msg_t* m, const srv_envlist_t* e);
int32_t asf_flatten_service(asf_area_msg_t* m, const srv_service_t* s);
int32_t asf_handover_all(asfctx_t* ctx, asf_global_t* g);
// Reads a block's header, remote records and peer identity into a new
// association (the transport's part follows at the arena's position);
// 0, or -1 when a length or an offset is not within what was read.
int32_t asf_handover_read(asf_area_msg_t* m, asf_assoc_t* a);
int32_t asf_takeover_all(asfctx_t* ctx, asf_global_t* g, asf_globinit_blk* b);

// trust_check_user with its verifier and, for "localhost" and this
// machine's own name, whether the caller proved the user local (the
// accepting side: the transport's credentials).
int32_t trust_check(const char* user, const char* password, const char* host, uint32_t optword, int32_t* uid,
                    int32_t* gid, char* home, trust_verify_fn verify, int32_t local_trusted);

}  // extern "C"

// The host part of an address and the program path (both at most 399
// characters); 0, or -1 with -25591.
int32_t pip_addr_split(const char* text, std::string* host, std::string* path, asfctx_t* ctx);
// The program a connect starts: its path, the name it is started under
// (argument 0), the request text (the server name) and the host, each of
// its own record.
struct pip_prog_t {
  std::string path;
  std::string name;
  std::string request;
  std::string host;
  int32_t w;
};
// Starts the program with {name, request, host} on the given standard
// input, output and error (the child keeps no other descriptor); 1 started
// with the process id stored, 0 failed with errno set.
int32_t pip_spawn(const pip_prog_t* prog, int32_t* pid, int in, int out, int err);
// The accepted side's first read: one read from standard input; a failing
// read gives -25591 with the error number and leaves the handles open.
int32_t pip_first_read(asf_drvblk_t* b, rscbufctl** place, asfctx_t* ctx);
int32_t pip_ginit(asfctx_t* ctx, void* blk, int32_t flags, const char* name);  // 0
int32_t pip_gterm(asfctx_t* ctx, void* blk);                                   // 0
// What the pipe does not offer (interrupt bytes, save, restore, information).
int32_t pip_refuse(asfctx_t* ctx);

#endif
