// What BSATerminate closes besides the options: the save set, a restore,
// the query results and the index session, and the calling thread's
// connections to the storage server.
//
// The save, query and restore roads own their records and define the real
// closing routines; where a road is not linked in, its record can never
// exist and the weak default here answers 0.
#include "cbbsa.h"

// The storage client's cbx_exit, taken when the linked libcbx has it.
extern "C" __attribute__((weak, visibility("default"))) void cbx_exit(void);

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

bool cbbsa_have_cbx_exit() { return cbx_exit != nullptr; }

void cbbsa_close_connections() {
  if (cbx_exit) cbx_exit();
}
