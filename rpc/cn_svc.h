// Private parts of libcallnet's service transports shared with the core.
#pragma once

#include "callnet/svc.h"

namespace cn {

// True for UDP and IPX transports (one transport serves many callers).
bool xprt_is_dgram(const CN_SVCXPRT* x);
// Destroys connections idle past the limit and those whose record stays
// unfinished past the record time limit.
void svc_sweep_idle(rpc_t* r);
// Milliseconds until svc_sweep_idle has work (at most 30000).
int svc_next_sweep_ms(rpc_t* r);
// The connection of the thread that has been idle the longest, or null.
CN_SVCXPRT* svc_idlest_conn(rpc_t* r);
// True while the calling thread runs svc_run (which also waits for
// connections to take their pending output).
bool in_svc_run();
// A connection holds reply bytes its peer has not taken yet.
bool conn_output_pending(const CN_SVCXPRT* x);
// A connection served by svc_thread: its reads may block.
void conn_set_blocking(CN_SVCXPRT* x);
// Registers the transport in a free slot of the thread; false when all
// slots are taken (the transport is then not registered).
bool xprt_add(CN_SVCXPRT* x);
bool xprt_slot_free(const rpc_t* r);

}  // namespace cn
