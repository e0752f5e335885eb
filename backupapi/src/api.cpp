// The exported XBSA calls as far as the frame reaches: handle and call-order
// checks, argument checks and trace, result mapping. The calls whose work
// lies on the save, query, restore and option roads answer
// BSA_RC_ABORT_SYSTEM_ERROR after a "not implemented" line until those roads
// are in place; the four calls outside this library's scope answer
// BSA_RC_BAD_CALL_SEQUENCE once their arguments pass.
#include "cbbsa.h"
#include "hostbase/catalog.h"
#include "hostbase/dataarea.h"

namespace {

// Entry step of an exported call: 0 to go on; otherwise the answer to give
// back at once (extension codes as BSA_RC_ABORT_SYSTEM_ERROR).
template <class... A>
int32_t api_enter(BSA_Handle h, int32_t id, A... args) {
  int32_t rc = _cbbsa_enter(h, id, args...);
  if (rc != 0) _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  return rc;
}

// The calls that never do their job: after their checks, 5.
template <class Checks, class... A>
int32_t not_implemented(BSA_Handle h, int32_t id, Checks&& checks, A... args) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  if (int32_t rc = api_enter(h, id, args...)) return rc;
  int32_t rc = checks();
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  } else {
    _cbbsa_message(h, CBBSA_RC_NOT_IMPLEMENTED, CBBSA_LONG, cbbsa::function_name(id));
    _cbbsa_change_result(h, &rc, BSA_RC_BAD_CALL_SEQUENCE, 1);
  }
  return _cbbsa_return(h, rc, args...);
}

}  // namespace

void BSAQueryApiVersion(ApiVersion* v) {
  if (!v) return;
  v->issue = 1;
  v->version = 0;
  v->level = 1;
}

int32_t BSAChangeToken(BSA_Handle h, SecurityToken oldToken, SecurityToken newToken) {
  return not_implemented(
      h, ID_BSAChangeToken,
      [&] {
        int32_t rc = _cbbsa_check_securitytoken(h, oldToken);
        return rc ? rc : _cbbsa_check_securitytoken(h, newToken);
      },
      oldToken, newToken);
}

namespace {
// BSACreateObjectF and BSAGetObjectF: the descriptor, then the stream handle.
int32_t stream_call(BSA_Handle h, int32_t id, ObjectDescriptor* d, StreamHandle stream) {
  return not_implemented(
      h, id,
      [&] {
        int32_t rc = _cbbsa_check_objectdescriptor(h, d);
        return rc ? rc : _cbbsa_check_streamhandle(h, stream);
      },
      d, stream);
}
}  // namespace

int32_t BSACreateObjectF(BSA_Handle h, ObjectDescriptor* d, StreamHandle stream) {
  return stream_call(h, ID_BSACreateObjectF, d, stream);
}

int32_t BSAGetObjectF(BSA_Handle h, ObjectDescriptor* d, StreamHandle stream) {
  return stream_call(h, ID_BSAGetObjectF, d, stream);
}

int32_t BSADeleteObject(BSA_Handle h, CopyType copyType, ObjectName* name, CopyId* copyId) {
  return not_implemented(
      h, ID_BSADeleteObject,
      [&] {
        int32_t rc = _cbbsa_check_copytype(h, &copyType);
        if (!rc) rc = _cbbsa_check_objectname(h, name);
        if (!rc) rc = _cbbsa_check_copyid(h, copyId);
        return rc;
      },
      static_cast<int>(copyType), name, copyId);
}

int32_t BSABeginTxn(BSA_Handle h) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  if (int32_t rc = _cbbsa_enter(h, ID_BSABeginTxn)) return rc;  // given back as it is
  return _cbbsa_return(h, 0);  // stays on the stack: the transaction is open
}

// BSACreateObject, BSASendData, BSAEndData and BSAEndTxn: saveapi.cpp.


int32_t BSAGetEnvironment(BSA_Handle h, ObjectOwner* owner, char*** env) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  // The vector pointer is an output: on entry it may hold anything (the call
  // refuses anything but null), so only the return step, after success,
  // traces the vector it points to.
  char*** no_vector = nullptr;
  if (int32_t rc = api_enter(h, ID_BSAGetEnvironment, owner, no_vector)) return rc;
  int32_t rc = _cbbsa_check_objectowner(h, owner);
  if (rc == 0 && (!env || *env)) {
    _cbbsa_message(h, BSA_RC_NULL_ENVIRONMENT, CBBSA_LONG);
    rc = BSA_RC_NULL_ENVIRONMENT;
  }
  cbbsa_session_t* s = cbbsa::sess(h);
  if (rc == 0) rc = _cbbsa_check_cbbsa_options_t(h, &s->options);
  if (rc == 0) {
    rc = _cbbsa_copy_objectowner(h, owner, &s->object_owner);
  }
  if (rc == 0) {
    char** out = nullptr;
    rc = _cbbsa_get_options_environment(h, &s->options, &out);
    if (rc == 0) {
      int32_t sm = _cbbsa_daltrix_get_environ(h, &out);
      (void)sm;  // its failure is not the caller's
    }
    if (rc == 0) *env = out;
  }
  if (rc != 0) _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  return _cbbsa_return(h, rc, owner, env);
}

int32_t BSASetEnvironment(BSA_Handle h, char** env) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  if (int32_t rc = api_enter(h, ID_BSASetEnvironment, env)) return rc;
  cbbsa_session_t* s = cbbsa::sess(h);
  char** work = nullptr;
  int32_t rc = _cbbsa_create_resettable_env_vector(h, &work, env);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  } else {
    // The process environment was read at BSAInit; only the vector counts now.
    s->options.process_environ = 0;
    rc = _cbbsa_set_options(h, &s->options, work);
    if (rc == CBBSA_RC_BAD_PARAMETER) _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_SHORT);
    if (rc != 0 && rc != BSA_RC_INVALID_KEYWORD) _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  }
  _cbbsa_delete_char_vector(work);
  return _cbbsa_return(h, rc, env);
}

int32_t BSATerminate(BSA_Handle h) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  if (int32_t rc = api_enter(h, ID_BSATerminate)) return rc;
  cbbsa_session_t* s = cbbsa::sess(h);
  // Each step that cannot be completed (3 or 6) stops the termination and
  // keeps the session, so BSATerminate may be called again; any other
  // answer is no reason to keep it.
  auto stops = [&](int32_t rc) {
    if (rc == BSA_RC_ABORT_SYSTEM_ERROR || rc == BSA_RC_BAD_HANDLE) return true;
    if (rc != 0) _cbbsa_change_result(h, &rc, 0, 1);
    return false;
  };
  // A transaction still open is committed with its save set.
  int32_t rc = cbbsa_terminate_saveset(h);
  if (stops(rc)) return _cbbsa_return(h, rc);
  if (s->restore && stops(rc = _cbbsa_delete_cbbsa_restore_t(h))) return _cbbsa_return(h, rc);
  if (stops(rc = _cbbsa_delete_query_results(h, &s->query))) return _cbbsa_return(h, rc);
  if (stops(rc = _cbbsa_close_index_session(h, &s->index))) return _cbbsa_return(h, rc);
  // The calling thread's server, media and index connections, the catalog.
  cbbsa_close_connections();
  vdcatclose(Catd);
  // The options last: their trace file takes the closing line.
  if (stops(rc = _cbbsa_close_options_session(h, &s->options))) return _cbbsa_return(h, rc);
  rc = _cbbsa_return(h, 0);  // pops BSATerminate and BSAInit
  if (rc != 0) return rc;
  s->authenticated = 0;
  cbbsa::destroy_session(s);
  return 0;
}

int32_t BSAInit(BSA_Handle* handlePtr, SecurityToken token, ObjectOwner* owner, char** env) {
  set_use_atexit(0);
  if (!handlePtr || *handlePtr != 0) return BSA_RC_BAD_HANDLE;
  BSA_Handle h = 0;
  int32_t rc = _cbbsa_create_cbbsa_session_t(&h);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc >= CBBSA_RC_ABORT_SEQUENCE ? BSA_RC_ABORT_SYSTEM_ERROR : rc;
  }
  *handlePtr = h;
  cbbsa_session_t* s = cbbsa::sess(h);
  rc = _cbbsa_enter(h, ID_BSAInit, token, owner, env);
  if (rc == 0) rc = _cbbsa_open_options_session(h, &s->options, env);
  if (rc == 0) rc = _cbbsa_identify_session(h, owner);
  if (rc == 0) {
    // A missing token is accepted, a too long one is not.
    rc = _cbbsa_copy_securitytoken(h, s->security_token, token);
    if (rc == BSA_RC_NULL_SECURITYTOKEN || rc == CBBSA_RC_BAD_PARAMETER) _cbbsa_change_result(h, &rc, 0, 1);
  }
  if (rc == 0) rc = _cbbsa_copy_objectowner(h, &s->object_owner, owner);
  if (rc == 0) rc = _cbbsa_auth_session(h, s);
  if (rc == 0) return _cbbsa_return(h, 0, token, owner, env);  // BSAInit stays on the stack
  _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  if (BSATerminate(h) != 0 && _cbbsa_check_bsahandle(h) == 0) cbbsa::destroy_session(cbbsa::sess(h));
  *handlePtr = 0;
  return rc;
}
