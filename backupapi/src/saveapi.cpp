// The XBSA calls of the save road: BSACreateObject, BSASendData, BSAEndData
// and BSAEndTxn.
#include "cbbsa.h"

namespace {

// Return step of a BSAEndTxn that leaves the transaction open: the leave
// line with the result, then only BSAEndTxn is popped.
int32_t return_keeping_txn(BSA_Handle h, int32_t rc) {
  cbbsa_sequence_t* seq = &cbbsa::sess(h)->sequence;
  int32_t id = ID_BSAEndTxn, depth = 0;
  // The depth belongs to the entry that is still on top, so it is read before the pop below. With
  // top outside the stack, as on an empty one, the leave line shows depth 0.
  if (seq->top >= 0 && seq->top < CBBSA_STACK_SIZE) depth = seq->entries[seq->top].depth;
  const char* name = nullptr;
  _cbbsa_message(h, CBBSA_LEAVE, CBBSA_LONG, id, depth, cbbsa::function_name(id),
                 _cbbsa_find_result_string(h, &name, rc), rc);
  if (_cbbsa_pop_function(h, &id, seq) != 0) return BSA_RC_ABORT_SYSTEM_ERROR;
  return rc;
}

// The work of BSACreateObject after its entry step.
int32_t create_object(BSA_Handle h, ObjectDescriptor* d, DataBlock* b) {
  cbbsa_session_t* s = cbbsa::sess(h);
  if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
  // This step gets the options before the session opens, because _cbbsa_open_saveset_session hands
  // backup_level to the server's start call.
  if (_cbbsa_is_daltrix_session(h) == 1) {
    if (int32_t rc = _cbbsa_daltrix_backup_level(h, &s->options, d)) return rc;
  }
  if (int32_t rc = _cbbsa_create_cbbsa_saveset_t(h, d)) return rc;
  cbbsa_saveset_t* ss = s->saveset;
  // The first object of a transaction starts the server session. For later ones the save set is
  // still open and this returns 0 at once, so they share one session. It also sets save_time and
  // io.xdrs, which the steps below read.
  if (int32_t rc = _cbbsa_open_saveset_session(h, ss)) return rc;
  if (int32_t rc = _cbbsa_create_cbbsa_object_t(h, &ss->object)) return rc;
  if (int32_t rc = _cbbsa_init_cbbsa_object_t(h, ss->object, d, ss->save_time, b)) return rc;
  if (int32_t rc = _cbbsa_output_xdr_objectdescriptor(h, ss->object, ss->io.xdrs)) return rc;
  // The descriptor is already on the save stream, so this block follows it as the object's first
  // data. An object may be created without data: a null block or null buffer counts as success
  // here.
  int32_t rc = BSASendData(h, b);
  if (rc == BSA_RC_NULL_DATABLOCK || rc == BSA_RC_NULL_BUFFER) _cbbsa_change_result(h, &rc, 0, 1);
  return rc;
}

}  // namespace

int32_t BSACreateObject(BSA_Handle h, ObjectDescriptor* d, DataBlock* b) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  int32_t rc = _cbbsa_enter(h, ID_BSACreateObject, d, b);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  rc = create_object(h, d, b);
  if (rc != 0) _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  return _cbbsa_return(h, rc, d, b);  // on success BSACreateObject stays until BSAEndData
}

int32_t BSASendData(BSA_Handle h, DataBlock* b) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  int32_t rc = _cbbsa_enter(h, ID_BSASendData, b);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  rc = _cbbsa_check_datablock(h, b);
  if (rc == 0) {
    // Only the descriptor is rebuilt; the caller's buffer is passed on by pointer. numBytes
    // decides how much is sent: with bufferLen 4096 and numBytes 1000, 1000 bytes go out. A
    // bufferLen of 0 sends nothing.
    DataBlock32 wide{b->bufferLen, b->numBytes, b->bufferPtr};
    rc = _cbbsa_senddata32(h, &wide);
  } else if (rc != BSA_RC_NULL_DATABLOCK && rc != BSA_RC_NULL_BUFFER) {
    // The two null codes keep their value, since create_object tests for them.
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  }
  return _cbbsa_return(h, rc, b);
}

int32_t BSAEndData(BSA_Handle h) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  int32_t rc = _cbbsa_enter(h, ID_BSAEndData);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  cbbsa_session_t* s = cbbsa::sess(h);
  cbbsa_saveset_t* ss = s->saveset;
  // An open object is ended first, even when a restore exists. A save set without an object gives
  // way to the restore; with neither save set nor restore the result stays 0.
  if (ss && (ss->object || !s->restore)) {
    cbbsa_object_t* obj = ss->object;
    rc = _cbbsa_close_create_object_session(h, obj, ss);
    // Cleared on success too: the record is then on the done list, and deleting the save set frees
    // both object and done.
    ss->object = nullptr;
    // A record that did not reach the done list is not kept.
    if (rc != 0 && obj) _cbbsa_delete_cbbsa_object_t(h, obj);
    if (rc != 0) _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  } else if (s->restore) {
    rc = cbbsa_end_restore(h);
  }
  return _cbbsa_return(h, rc);
}

int32_t BSAEndTxn(BSA_Handle h, Vote vote) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  const int v = static_cast<int>(vote);
  int32_t rc = _cbbsa_enter(h, ID_BSAEndTxn, v);
  // The sequence code passes this test because an abort may still end a transaction whose object
  // is open; the vote decides below.
  if (rc != 0 && rc != CBBSA_RC_ABORT_SEQUENCE) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  // A vote that is neither commit nor abort changes nothing.
  if (vote != BSAVote_COMMIT && vote != BSAVote_ABORT) {
    _cbbsa_message(h, BSA_RC_INVALID_VOTE, CBBSA_LONG, v);
    return return_keeping_txn(h, BSA_RC_INVALID_VOTE);
  }
  if (rc == CBBSA_RC_ABORT_SEQUENCE) {
    // An object is still open: only an abort may end the transaction now.
    if (vote != BSAVote_ABORT) {
      _cbbsa_message(h, CBBSA_RC_ABORT_SEQUENCE, CBBSA_LONG, "BSAVote_COMMIT", v);
      _cbbsa_change_result(h, &rc, BSA_RC_BAD_CALL_SEQUENCE, 1);
      return _cbbsa_return(h, rc, v);
    }
    rc = 0;
  }
  cbbsa_session_t* s = cbbsa::sess(h);
  if (s->saveset) {
    // A commit ends the session on the server; an abort leaves the save set there unfinished.
    rc = _cbbsa_close_saveset_session(h, s->saveset, v);
    if (rc == 0 || (rc == BSA_RC_TRANSACTION_ABORTED && vote == BSAVote_ABORT)) {
      // The delete asks for a commit itself, but the session is closed by now, so that call
      // returns 0 without reaching the server.
      rc = _cbbsa_delete_cbbsa_saveset_t(h, s->saveset);
      if (rc == 0) {
        s->saveset = nullptr;
      } else {
        _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
      }
    } else if (rc == BSA_RC_TRANSACTION_ABORTED || rc == BSA_RC_NULL_POINTER) {
      // returned as it is
    } else if (rc == CBBSA_RC_BAD_PARAMETER) {
      rc = BSA_RC_ABORT_SYSTEM_ERROR;
    } else {
      // The record stays in the session, marked closed; the next _cbbsa_create_cbbsa_saveset_t
      // deletes it and starts a fresh one.
      _cbbsa_message(h, rc, CBBSA_SHORT);
      _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    }
  }
  if (rc == 0 && s->restore) rc = cbbsa_end_restore(h);
  return _cbbsa_return(h, rc, v);
}
