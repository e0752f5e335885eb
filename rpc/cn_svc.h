// Private parts of libcallnet's service transports shared with the core.
#pragma once

#include "callnet/svc.h"

namespace cn {

// True for UDP and IPX transports (one transport serves many callers).
bool xprt_is_dgram(const CN_SVCXPRT* x);
// Reports connections idle past the limit as dead and destroys them.
void svc_sweep_idle(rpc_t* r);

}  // namespace cn
