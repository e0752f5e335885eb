// The retry rule that every server call of the library follows, and the
// messages the save, query and restore roads share.
#pragma once

#include <stdint.h>

#include "cbbsa.h"
#include "hostbase/killevent.h"
#include "hostbase/retrybound.h"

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

// The bound of one call's retries: the setting XBSA_RETRY_LIMIT_SECS
// (seconds), 1800 by default, and the kill flag.
class RetryBudget {
 public:
  // After a busy answer and its wait of `seconds`: false when the retries
  // stop (the kill flag, or the bound reached), with a trace line saying
  // why; `number` is the last error's.
  bool another(BSA_Handle h, uint32_t seconds, int32_t number);

 private:
  hb::RetryBound bound_{"XBSA_RETRY_LIMIT_SECS", 1800};
};

// Repeats a server call (returning an error record or none) while the retry
// rule says so, each retry written to the trace; 0 or the rule's answer.
// A kill (Quit) or the retry bound ends the retries with a network error.
template <class Call>
int32_t with_retry(BSA_Handle h, Call&& call) {
  const int32_t allowed = retry_allowed(sess(h));
  RetryBudget budget;
  for (;;) {
    const errinfo* e = call();
    const int32_t number = e ? e->number : 0;
    const int32_t rc = _cbbsa_is_retryable_error(h, e, kBusyWaitSeconds, allowed);
    if (rc != CBBSA_RC_NETWORK_RETRY) return rc;
    if (!budget.another(h, kBusyWaitSeconds, number)) return CBBSA_RC_NETWORK_ERROR;
  }
}

}  // namespace cbbsa
