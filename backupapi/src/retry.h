// The retry rule that every server call of the library follows, and the
// messages the save, query and restore roads share.
#pragma once

#include <stdint.h>

#include "cbbsa.h"
#include "hostbase/killevent.h"

namespace cbbsa {

// How long a busy server is waited for before the call is repeated.
constexpr uint32_t kBusyWaitSeconds = 30;

// 0 when the session asked for busy errors to be answered, not waited out.
inline int32_t retry_allowed(const cbbsa_session_t* s) { return s->options.no_busy_errors == 1 ? 0 : 1; }

inline void network_error(BSA_Handle h, const errinfo* e) {
  _cbbsa_message(h, CBBSA_RC_NETWORK_ERROR, CBBSA_LONG, ERR_SEVERITY(e->number), ERR_CODE(e->number),
                 e->text ? e->text : "");
}

inline int32_t bad_param(BSA_Handle h, const char* name, const char* value) {
  _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, name, value);
  return CBBSA_RC_BAD_PARAMETER;
}

// Repeats a server call (returning an error record or none) while the retry
// rule says so; 0 or the rule's answer. A kill (Quit) ends the retries with
// a network error.
template <class Call>
int32_t with_retry(BSA_Handle h, Call&& call) {
  const int32_t allowed = retry_allowed(sess(h));
  for (;;) {
    const int32_t rc = _cbbsa_is_retryable_error(h, call(), kBusyWaitSeconds, allowed);
    if (rc != CBBSA_RC_NETWORK_RETRY) return rc;
    if (Quit) return CBBSA_RC_NETWORK_ERROR;
  }
}

}  // namespace cbbsa
