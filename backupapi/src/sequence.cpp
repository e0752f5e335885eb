// The call-sequence stack of a session and the rules of which API call may
// follow which.
#include <initializer_list>

#include "cbbsa.h"
#include "hostbase/catalog.h"

namespace {

// The stack grows downwards: top is the index of the newest entry, falls by one with each push,
// equals CBBSA_STACK_SIZE when nothing is stacked and 0 when no slot is left.
constexpr int32_t EMPTY = CBBSA_STACK_SIZE;

// An empty stack's top lies one past the array, so an index out of range gets the name of
// CBBSA_FN_MIN instead of a read outside entries.
const char* name_at(const cbbsa_sequence_t* seq, int32_t index) {
  if (index < 0 || index >= CBBSA_STACK_SIZE) return cbbsa::function_name(CBBSA_FN_MIN);
  return cbbsa::function_name(seq->entries[index].function);
}

// The new call's row of the sequence table: may it follow `current`?
bool allowed_after(BSA_Handle h, int32_t call, int32_t current) {
  auto any_of = [current](std::initializer_list<int32_t> ids) {
    for (int32_t id : ids)
      if (id == current) return true;
    return false;
  };
  switch (call) {
    case ID_BSABeginTxn: return current == ID_BSAInit;
    case ID_BSAChangeToken:
    case ID_BSADeleteObject:
    case ID_BSAGetEnvironment: return any_of({ID_BSABeginTxn, ID_BSAInit});
    case ID_BSACreateObject:
    case ID_BSACreateObjectF:
    case ID_BSAGetObject:
    case ID_BSAGetObjectF:
    case ID_BSAEndTxn: return current == ID_BSABeginTxn;
    case ID_BSAEndData: return any_of({ID_BSABeginTxn, ID_BSACreateObject, ID_BSAGetObject});
    case ID_BSAGetData: return current == ID_BSAGetObject;
    case ID_BSAGetNextQueryObject:
    case ID_BSAQueryApiVersion:
    // Even these need some API call on the stack: _cbbsa_check_xbsa_sequence refuses an empty one
    // before it asks here.
    case ID_BSATerminate: return true;
    // The one legal BSAInit, with no API call stacked, is accepted by _cbbsa_check_xbsa_sequence
    // before this table is reached.
    case ID_BSAInit: return false;
    case ID_BSAMarkObjectInactive:
      return any_of({ID_BSABeginTxn, ID_BSAInit}) ||
             (current == ID_BSAEndTxn && cbbsa::daltrix_owner(h));
    case ID_BSAQueryObject:
      return any_of({ID_BSABeginTxn, ID_BSAGetObject, ID_BSAInit, ID_BSAMarkObjectInactive});
    case ID_BSASendData: return current == ID_BSACreateObject;
    case ID_BSASetEnvironment: return current == ID_BSAInit;
    default: return false;
  }
}

// Pops entries down to and including the call `id`; a pop that fails puts
// its entry back and answers a system error.
int32_t pop_through(BSA_Handle h, cbbsa_sequence_t* seq, int32_t id) {
  int32_t popped = 0;
  while (true) {
    // Read before the pop, which clears the entry; the bound keeps an empty stack from being read
    // past its end.
    const int32_t depth = seq->top < CBBSA_STACK_SIZE ? seq->entries[seq->top].depth : 0;
    if (_cbbsa_pop_function(h, &popped, seq) != 0) {
      if (_cbbsa_push_function(h, seq, popped) == 0) seq->entries[seq->top].depth = depth;
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    if (popped == id) return 0;
  }
}

}  // namespace

bool cbbsa::daltrix_owner(BSA_Handle h) {
  if (_cbbsa_check_bsahandle(h) != 0) return false;
  // The database's backup tool identifies itself by its owner name.
  return vdstrcmp(cbbsa::sess(h)->object_owner.bsaObjectOwner, "DALTRIX") == 0;
}

// The handle is not looked at, so this works before a session is usable. The magic number marks
// the record live; without it _cbbsa_check_cbbsa_sequence_t refuses the record.
int32_t _cbbsa_init_cbbsa_sequence_t(BSA_Handle, cbbsa_sequence_t* seq) {
  if (!seq) return CBBSA_RC_BAD_PARAMETER;
  seq->top = EMPTY;
  for (auto& e : seq->entries) e = {0, 0};
  seq->magic = CBBSA_MAGIC_LIVE;
  return 0;
}

// Each test makes the next one possible: the handle before messages are issued on it, null before
// the magic number is read. An empty stack passes, so a caller must still compare top with EMPTY
// before it indexes entries.
int32_t _cbbsa_check_cbbsa_sequence_t(BSA_Handle h, cbbsa_sequence_t* seq) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  if (!seq) {
    _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, "cbbsa_sequence_t", "NULL");
    return CBBSA_RC_BAD_PARAMETER;
  }
  if (seq->magic != CBBSA_MAGIC_LIVE) {
    _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, "cbbsa_sequence_t",
                   cbbsa::text(154, "(has a bad magic number)"));
    return CBBSA_RC_BAD_PARAMETER;
  }
  if (seq->top < 0 || seq->top > EMPTY) {
    _cbbsa_message(h, CBBSA_RC_OUT_OF_RANGE, CBBSA_LONG, "cbbsa_sequence_t.top", 0, seq->top, EMPTY);
    return CBBSA_RC_OUT_OF_RANGE;
  }
  return 0;
}

// Answers 1 or 0, but also passes on error codes, so a nonzero result alone does not mean yes.
int32_t _cbbsa_is_xbsa_function(BSA_Handle h, int32_t id) {
  if (int32_t rc = _cbbsa_check_bsahandle(h)) return rc;
  if (int32_t rc = _cbbsa_check_cbbsa_sequence_t(h, &cbbsa::sess(h)->sequence)) return rc;
  return cbbsa::is_api(id) ? 1 : 0;
}

// Searches from the newest entry to the oldest, so the innermost of several equal calls is found.
// Success is BSA_RC_MATCH_EXISTS, not 0. Without a match the index is set to 0, itself a valid
// slot, so callers must go by the return code.
int32_t _cbbsa_find_function(BSA_Handle h, int32_t* index, cbbsa_sequence_t* seq, int32_t id) {
  if (int32_t rc = _cbbsa_check_cbbsa_sequence_t(h, seq)) return rc;
  for (int32_t i = seq->top; i < CBBSA_STACK_SIZE; ++i) {
    if (seq->entries[i].function == id) {
      if (index) *index = i;
      return BSA_RC_MATCH_EXISTS;
    }
  }
  if (index) *index = 0;
  return BSA_RC_NO_MATCH;
}

// Ids that are not API calls pass unchecked, and such entries are skipped when looking for the
// current API call, so internal functions on the stack do not affect the rules.
int32_t _cbbsa_check_xbsa_sequence(BSA_Handle h, cbbsa_sequence_t* seq, int32_t id) {
  if (int32_t rc = _cbbsa_check_cbbsa_sequence_t(h, seq)) return rc;
  if (!cbbsa::is_api(id)) return 0;
  int32_t current = 0;
  for (int32_t i = seq->top; i < CBBSA_STACK_SIZE; ++i) {
    if (cbbsa::is_api(seq->entries[i].function)) {
      current = seq->entries[i].function;
      break;
    }
  }
  if (current == 0) return id == ID_BSAInit ? 0 : BSA_RC_BAD_CALL_SEQUENCE;
  if (allowed_after(h, id, current)) return 0;
  if (id == ID_BSAEndTxn) {
    int32_t at = 0;
    // BSAEndTxn with an object still open is told apart from one without a transaction: with
    // BSAInit, BSABeginTxn, BSACreateObject stacked the answer is CBBSA_RC_ABORT_SEQUENCE, with
    // BSAInit alone BSA_RC_NO_MATCH.
    int32_t rc = _cbbsa_find_function(h, &at, seq, ID_BSABeginTxn);
    if (rc == BSA_RC_MATCH_EXISTS) return CBBSA_RC_ABORT_SEQUENCE;
    return rc;  // BSA_RC_NO_MATCH, or the record check's code
  }
  return BSA_RC_BAD_CALL_SEQUENCE;
}

int32_t _cbbsa_push_function(BSA_Handle h, cbbsa_sequence_t* seq, int32_t id) {
  int32_t rc = _cbbsa_check_cbbsa_sequence_t(h, seq);
  if (rc == 0 && seq->top == 0) rc = CBBSA_RC_SEQUENCE_STACK_UNDERFLOW;  // all 100 slots in use
  if (rc != 0) {
    if (rc != BSA_RC_BAD_HANDLE) {
      int32_t top = seq ? seq->top : 0;
      _cbbsa_message(h, CBBSA_RC_SEQUENCE_STACK_UNDERFLOW, CBBSA_LONG, top - 1, top,
                     cbbsa::function_name(id), seq ? name_at(seq, top) : cbbsa::function_name(0));
    }
    return rc;
  }
  // Depth counts from the oldest entry: with 100 slots, a first push lands in slot 99 with depth 0
  // and the next in slot 98 with depth 1.
  int32_t depth = seq->top == EMPTY ? 0 : seq->entries[seq->top].depth + 1;
  seq->top -= 1;
  seq->entries[seq->top] = {depth, id};
  return 0;
}

int32_t _cbbsa_pop_function(BSA_Handle h, int32_t* id, cbbsa_sequence_t* seq) {
  int32_t popped = CBBSA_FN_MIN;
  // The id is reported even when the pop fails, and this runs before the record check, hence its
  // own null and range tests.
  if (seq && seq->top >= 0 && seq->top < CBBSA_STACK_SIZE) popped = seq->entries[seq->top].function;
  if (id) *id = popped;
  int32_t rc = _cbbsa_check_cbbsa_sequence_t(h, seq);
  if (rc != 0) {
    if (rc != BSA_RC_BAD_HANDLE) {
      int32_t top = seq ? seq->top : 0;
      _cbbsa_message(h, CBBSA_RC_SEQUENCE_STACK_OVERFLOW, CBBSA_LONG, top + 1, top,
                     cbbsa::function_name(popped));
    }
    return rc;
  }
  // The record check accepts an empty stack, so it is refused here, before entries is written past
  // its end.
  if (seq->top == EMPTY) {
    _cbbsa_message(h, CBBSA_RC_SEQUENCE_STACK_OVERFLOW, CBBSA_LONG, EMPTY + 1, EMPTY,
                   cbbsa::function_name(popped));
    return CBBSA_RC_OUT_OF_RANGE;
  }
  seq->entries[seq->top] = {0, CBBSA_FN_MIN};
  seq->top += 1;
  return 0;
}

// Gives the newest entry whether or not it is an API call. An empty stack answers
// CBBSA_RC_OUT_OF_RANGE with CBBSA_FN_MIN as the id.
int32_t _cbbsa_get_current_function(BSA_Handle h, int32_t* id) {
  if (int32_t rc = _cbbsa_check_bsahandle(h)) return rc;
  const cbbsa_sequence_t& seq = cbbsa::sess(h)->sequence;
  if (seq.top < 0 || seq.top >= CBBSA_STACK_SIZE) {
    if (id) *id = CBBSA_FN_MIN;
    return CBBSA_RC_OUT_OF_RANGE;
  }
  if (id) *id = seq.entries[seq.top].function;
  return 0;
}

// Finishes the call on top of the stack according to its result. Calls that open a state stay
// stacked, since allowed_after judges the next call by them; the calls that close a state also
// remove the entry that opened it.
int32_t _cbbsa_do_pop(BSA_Handle h, cbbsa_sequence_t* seq, int32_t result) {
  if (int32_t rc = _cbbsa_check_cbbsa_sequence_t(h, seq)) return rc;
  if (seq->top == EMPTY) return _cbbsa_pop_function(h, nullptr, seq);  // nothing to finish
  const int32_t f = seq->entries[seq->top].function;
  int32_t rc = 0;
  int32_t popped = 0;
  switch (f) {
    case ID_BSABeginTxn:
    case ID_BSACreateObject:
    case ID_BSAInit:
      if (result == 0) return 0;  // stays: it is now the current API call
      return _cbbsa_pop_function(h, nullptr, seq);
    case ID_BSAGetObject:
      // More data to come keeps the object open, which is what lets BSAGetData and BSAEndData
      // follow; any other result ends it here.
      if (result == BSA_RC_MORE_DATA) return 0;
      return _cbbsa_pop_function(h, nullptr, seq);
    case ID_BSAEndData: {
      if ((rc = _cbbsa_pop_function(h, nullptr, seq))) return rc;
      // Saved because a push works the depth out anew from the entry beneath.
      const int32_t depth = seq->top < CBBSA_STACK_SIZE ? seq->entries[seq->top].depth : 0;
      if ((rc = _cbbsa_pop_function(h, &popped, seq))) return rc;
      if (popped == ID_BSACreateObject || popped == ID_BSAGetObject) return 0;
      // Anything else below EndData goes back where it was.
      int32_t back = _cbbsa_push_function(h, seq, popped);
      if (back == 0) seq->entries[seq->top].depth = depth;
      if (back != 0) return back;
      // BSAEndData directly on a transaction is legal and leaves the transaction open.
      return popped == ID_BSABeginTxn ? 0 : BSA_RC_ABORT_SYSTEM_ERROR;
    }
    case ID_BSAEndTxn: {
      if ((rc = _cbbsa_pop_function(h, nullptr, seq))) return rc;
      if (result == BSA_RC_BAD_CALL_SEQUENCE) return 0;  // the transaction stays open
      int32_t at = 0;
      rc = _cbbsa_find_function(h, &at, seq, ID_BSABeginTxn);
      if (rc == BSA_RC_NO_MATCH) return BSA_RC_BAD_CALL_SEQUENCE;
      if (rc != BSA_RC_MATCH_EXISTS) return rc;
      // Any other result, failures included, ends the transaction along with whatever is stacked
      // on it: BSAInit, BSABeginTxn, BSACreateObject shrinks to BSAInit.
      return pop_through(h, seq, ID_BSABeginTxn);
    }
    case ID_BSATerminate: {
      if ((rc = _cbbsa_pop_function(h, nullptr, seq))) return rc;
      // A termination that failed leaves the session as it was, so that
      // BSATerminate can be called again.
      if (result != 0) return 0;
      // The session ends in any state: a transaction or an object still open
      // goes with it, down to and including BSAInit.
      int32_t at = 0;
      rc = _cbbsa_find_function(h, &at, seq, ID_BSAInit);
      if (rc == BSA_RC_MATCH_EXISTS) return pop_through(h, seq, ID_BSAInit);
      if (rc != BSA_RC_NO_MATCH) return rc;
      const int32_t depth = seq->top < CBBSA_STACK_SIZE ? seq->entries[seq->top].depth : 0;
      if ((rc = _cbbsa_pop_function(h, &popped, seq))) return rc;
      if (popped == ID_BSAInit) return 0;
      if (int32_t back = _cbbsa_push_function(h, seq, popped)) return back;
      seq->entries[seq->top].depth = depth;
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    default:
      // Remaining calls open no state, so their entry goes whatever the result.
      return _cbbsa_pop_function(h, nullptr, seq);
  }
}
