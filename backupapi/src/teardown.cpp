// What BSATerminate closes besides the options: the save set, a restore,
// the query results and the index session, and the calling thread's
// connections to the storage server (cbx_exit).
//
// The save, query and restore roads own their records and define the real
// closing routines. Where a road is not linked in, the weak default here
// stands: with no record it answers 0; a record it cannot close answers 3,
// which keeps the session.
#include "cbbsa.h"
#include "cbx/session.h"

__attribute__((weak)) int32_t cbbsa_terminate_saveset(BSA_Handle h) {
  return cbbsa::sess(h)->saveset ? BSA_RC_ABORT_SYSTEM_ERROR : 0;
}

__attribute__((weak)) int32_t _cbbsa_delete_cbbsa_restore_t(BSA_Handle h) {
  return cbbsa::sess(h)->restore ? BSA_RC_ABORT_SYSTEM_ERROR : 0;
}

__attribute__((weak)) int32_t _cbbsa_delete_query_results(BSA_Handle, cbbsa_query_t*) { return 0; }

__attribute__((weak)) int32_t _cbbsa_close_index_session(BSA_Handle, cbbsa_index_t* rec) {
  return rec && rec->open ? BSA_RC_ABORT_SYSTEM_ERROR : 0;
}

// Always succeeds.
void cbbsa_close_connections() { cbx_exit(); }
