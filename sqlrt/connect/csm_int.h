// Communication support modules inside the library: the configuration,
// the module chain of an association and the glue the establishment layer
// calls. Not installed.
#ifndef SQLRT_CONNECT_CSM_INT_H
#define SQLRT_CONNECT_CSM_INT_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sqlrt/asf.h"
#include "sqlrt/csm.h"
#include "sqlrt/srvlist.h"

// One configured module (or a composite of several).
struct csm_module_t {
  std::string name;
  int32_t load = 0;  // 0 not loaded, 1 loaded, 2 failed for good
  int32_t modflags = 0;
  std::string path, global, option;
  bool has_path = false, has_global = false, has_option = false;
  std::vector<csm_module_t*> refs;  // a composite's modules, in order
  csm_init_fn init = nullptr;
  csm_ops_t ops{};
  void* modctx = nullptr;
  void* lib = nullptr;
  int32_t lasterr = 0;  // the code of a load that failed for good
};

struct csm_config_t {
  std::vector<csm_module_t*> modules;  // file order
  ~csm_config_t();
  csm_module_t* find(const std::string& name) const;
};

// The engine's error record.
struct csm_error_t {
  int32_t outcome = 0;
  int32_t code = 0;
  int32_t modcode = 0;
  int32_t syserr = 0;
  char text[256] = {};
};

// The transport the chain sends on and receives from.
struct csm_io_t {
  virtual ~csm_io_t() = default;
  virtual int32_t send(const char* p, int32_t n) = 0;        // 0, or -1
  virtual int32_t recv(std::vector<char>* out) = 0;          // 0 with bytes, or -1
  virtual void release() {}  // the transport buffer of the last receive goes back
};
// The chain's transport I/O: send (0, or -1), receive (0 with a copy of the
// bytes, the transport buffer handed back at once; or -1), release.
int32_t csm_io_send(csm_io_t* io, const char* p, int32_t n);
int32_t csm_io_recv(csm_io_t* io, std::vector<char>* out);
void csm_io_release(csm_io_t* io);

// Parses a configuration text (the file's lines); 0 with the list, or the
// error code with a reason.
int32_t csm_config_parse(const std::string& text, csm_config_t* out, csm_error_t* err);
// Loads a module (a composite: each of its modules); 0, or the code.
int32_t csm_module_load(csm_module_t* m, csm_error_t* err);
// The process's configuration, loaded once (asfcode and errstr on failure).
int32_t csm_config_once(asfctx_t* ctx);
int32_t csm_config_loaded(void);
int32_t csm_unload_config(asfctx_t* ctx);
const csm_config_t* csm_config(void);
// A module's failure into an error record.
void csm_take_module_error(const csm_module_t* m, const csm_status_t& st, csm_error_t* err);
// Sets an engine error: code and a formatted text.
int32_t csm_fail(csm_error_t* err, int32_t code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// What an object last answered: call flag (1 "CALL": call it again, 0
// "DONE"), out flag (0: output waiting, 1: none), in flag (1: go on without
// new input), nested flag. The engine keeps one such record per object.
struct csm_state_t {
  int32_t call = 0;
  int32_t out = 1;
  int32_t in = 0;
  int32_t nested = 1;
};
// Sets a state record from a module's disposition (out: the call gave output).
void csm_state_apply(csm_state_t* s, int32_t disp, bool out);

// One module of an association's chain.
struct csm_object_t {
  csm_module_t* m = nullptr;
  void* conn = nullptr;  // the module's connection context
  int32_t objflags = 3;  // CSM_OBJ_OUT, CSM_OBJ_IN
  std::string option;    // the connection option of the CSM text
  bool has_option = false;
  int32_t activity = 0;  // 0 not started, 1 active, 3 ended
  int32_t end = 0;       // 0 module, 1 HEAD, 2 TAIL
  csm_state_t state;
};
// Prints an object (title first when given) to standard output, for
// debugging; nothing in the library calls it.
void csm_dump(const char* title, const csm_object_t* o);
// Hands an output buffer back through the module that produced it.
void csm_release_output(csm_object_t& o, csm_buf_t* b);

struct csm_chain_t;
// The chain a CSM text names (role 0 client, 1 server), no handshake run
// yet; null with the error.
csm_chain_t* csm_chain_build(const csm_config_t* cfg, csm_io_t* io, const char* text, int32_t role,
                             csm_error_t* err);
// Builds the chain and runs the client's (server's) handshake; the chain,
// or null with the error. outcome 1: the handshake left a message for the
// first receive.
csm_chain_t* csm_handshake_client(const csm_config_t* cfg, csm_io_t* io, const csm_conninfo_t* info,
                                  const char* text, int32_t flags, int32_t* outcome, csm_error_t* err);
csm_chain_t* csm_handshake_server(const csm_config_t* cfg, csm_io_t* io, const csm_conninfo_t* info,
                                  const char* text, int32_t* outcome, csm_error_t* err);
// Carries a message through the objects from j on: towards HEAD and the
// transport (CSM_DIR_OUT), or towards TAIL, what passes it into sink
// (CSM_DIR_IN). 0, or the error code.
#define CSM_DIR_IN 1
#define CSM_DIR_OUT 2
int32_t csm_pass(csm_chain_t* c, int32_t dir, int32_t j, std::vector<char> in, std::deque<std::vector<char>>* sink,
                 csm_error_t* err);
// The outgoing pass: one message through the chain towards the peer; 0, or -1.
int32_t csm_send_pass(csm_chain_t* c, const char* p, int32_t n, csm_error_t* err);
// The incoming pass: the next message for the application (read from the
// transport as needed); 0 with the bytes, or -1 (-14507 when every module
// has ended).
int32_t csm_recv_pass(csm_chain_t* c, std::vector<char>* out, csm_error_t* err);
int32_t csm_chain_close(csm_chain_t* c, csm_error_t* err);  // frees the chain
int32_t csm_chain_abort(csm_chain_t* c, csm_error_t* err);  // frees the chain
// Bit 0: some module transforms outgoing data, bit 1 incoming.
int32_t csm_chain_flags(const csm_chain_t* c);

// The association glue (the CSM state hangs on the association).
struct csm_conn_t;
int32_t csm_connect(asfctx_t* ctx, const void* self_login, const void* self_id, const void* self_svc,
                    const void* peer_login, const void* peer_id, const void* peer_svc,
                    const char* server, const char* addr, const void* entry, const char* text,
                    int32_t flags);
int32_t csm_accept(asfctx_t* ctx, const void* self_login, const void* self_id, const void* self_svc,
                   const void* peer_login, const void* peer_id, const void* peer_svc, const char* server,
                   const char* addr, const void* entry, const char* text);
int32_t csm_send(asfctx_t* ctx, rscbufctl* b);
// Puts a buffer back into the association's send slot.
void csm_put_send_buffer(asfctx_t* ctx, rscbufctl* b);
// Releases the output of the last receive (which 0) or send (1: the chain
// keeps no output of a send); 0, or -1 with ASF_E_ARG.
int32_t csm_release_buffer(asfctx_t* ctx, rscbufctl* b, int32_t which);
// Hands a received transport buffer back through the chain's transport I/O.
int32_t csm_release_received(asfctx_t* ctx, rscbufctl* b);
int32_t csm_send_bytes(asfctx_t* ctx, const char* p, int32_t n);
int32_t csm_receive(asfctx_t* ctx, rscbufctl** out);
int32_t csm_close(asfctx_t* ctx);
int32_t csm_abort(asfctx_t* ctx);
int32_t csm_active(asfctx_t* ctx);
// 1 when some module of the association's chain transforms outgoing
// (incoming) data.
int32_t csm_transforms_out(asfctx_t* ctx);
int32_t csm_transforms_in(asfctx_t* ctx);
int32_t srventry_has_csm(const asf_srventry_t* e);

// The debug dump settings of DALTRIXASFDBG: parsed (0, or -1 with the
// character not in the table), and read into the global state at global
// initialisation (-1 after the message on standard error).
int32_t asf_parse_debug(const char* v, int32_t* cat, int32_t* opt, std::string* file, char* bad);
int32_t asf_read_debug_settings(asf_global_t* g);
void asf_close_debug_settings(asf_global_t* g);

// What the glue needs of the establishment layer: the association's
// transport under the exchange's time limit, bytes already read first.
int32_t estab_io_send(asfctx_t* ctx, asf_assoc_t* a, const char* p, int32_t n);
int32_t estab_io_recv(asfctx_t* ctx, asf_assoc_t* a, std::vector<char>* out);

#endif
