// The call frame shared by the API calls and the traced internal routines:
// entry step (sequence check, push, enter line, argument trace), return step
// (leave line, output trace, pop) and the change of a result code.
#include "cbbsa.h"

namespace {

// Depth the next pushed entry gets.
int32_t next_depth(const cbbsa_sequence_t& seq) {
  // An index outside the array gives depth 0 instead of a read beyond entries.
  if (seq.top >= CBBSA_STACK_SIZE || seq.top < 0) return 0;
  return seq.entries[seq.top].depth + 1;
}

const char* result_name(BSA_Handle h, int32_t code) {
  const char* name = nullptr;
  return _cbbsa_find_result_string(h, &name, code);
}

}  // namespace

int32_t _cbbsa_do_enter(BSA_Handle h, cbbsa_sequence_t* seq, int32_t id) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  // Taken before the push, while the caller's entry is still on top: below an entry of depth 2 the
  // new one gets 3.
  const int32_t depth = seq ? next_depth(*seq) : 0;
  const char* name = cbbsa::function_name(id);
  _cbbsa_message(h, CBBSA_ENTER, CBBSA_LONG, id, depth, name);
  int32_t rc = _cbbsa_push_function(h, seq, id);
  if (rc != 0) {
    // The enter line is already written, so a failed push writes the matching leave line to keep
    // the trace balanced.
    _cbbsa_message(h, CBBSA_LEAVE, CBBSA_LONG, id, depth, name, result_name(h, rc), rc);
    return rc == CBBSA_RC_BAD_PARAMETER ? BSA_RC_BAD_HANDLE : BSA_RC_ABORT_SYSTEM_ERROR;
  }
  return 0;
}

int32_t _cbbsa_enter(BSA_Handle h, int32_t id, ...) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  cbbsa_sequence_t* seq = &cbbsa::sess(h)->sequence;
  const int32_t verdict = _cbbsa_check_xbsa_sequence(h, seq, id);
  if (verdict == BSA_RC_BAD_CALL_SEQUENCE) return verdict;  // nothing pushed, nothing written
  // CBBSA_RC_ABORT_SEQUENCE does not stop the entry: the function is still pushed and traced, and
  // the verdict is returned at the end. A nonzero result therefore does not by itself mean that
  // nothing was pushed.
  if (verdict != 0 && verdict != CBBSA_RC_ABORT_SEQUENCE) return BSA_RC_ABORT_SYSTEM_ERROR;
  if (int32_t rc = _cbbsa_do_enter(h, seq, id)) return rc;
  va_list ap;
  va_start(ap, id);
  _cbbsa_print_args(h, id, ap);
  va_end(ap);
  return verdict;
}

int32_t _cbbsa_return(BSA_Handle h, int32_t result, ...) {
  if (_cbbsa_check_bsahandle(h) != 0) return result;
  cbbsa_sequence_t* seq = &cbbsa::sess(h)->sequence;
  int32_t id = CBBSA_FN_MIN;
  int32_t depth = 0;
  if (seq->top >= 0 && seq->top < CBBSA_STACK_SIZE) {
    id = seq->entries[seq->top].function;
    depth = seq->entries[seq->top].depth;
  }
  _cbbsa_message(h, CBBSA_LEAVE, CBBSA_LONG, id, depth, cbbsa::function_name(id),
                 result_name(h, result), result);
  // Output arguments are traced only for these three results.
  if (result == 0 || result == BSA_RC_MORE_DATA || result == BSA_RC_NO_MORE_DATA) {
    va_list ap;
    va_start(ap, result);
    _cbbsa_print_args(h, id, ap);
    va_end(ap);
  }
  // The pop comes last because the id and depth above are read from the top entry. If it fails,
  // its error replaces the caller's result.
  const int32_t rc = _cbbsa_do_pop(h, seq, result);
  if (rc == 0 || rc == BSA_RC_MORE_DATA || rc == BSA_RC_NO_MORE_DATA) return result;
  if (rc == CBBSA_RC_BAD_PARAMETER) return BSA_RC_BAD_HANDLE;
  return BSA_RC_ABORT_SYSTEM_ERROR;
}

void _cbbsa_change_result(BSA_Handle h, int32_t* result, int32_t code, int32_t force) {
  if (_cbbsa_check_bsahandle(h) != 0 || !result) return;
  // Without force, only codes from CBBSA_RC_ABORT_SEQUENCE up are changed. Replacing a code by
  // itself writes no line.
  if ((*result < CBBSA_RC_ABORT_SEQUENCE && force != 1) || *result == code) return;
  _cbbsa_message(h, CBBSA_CHANGE_RESULT, CBBSA_LONG, result_name(h, *result), *result,
                 result_name(h, code), code);
  *result = code;
}
