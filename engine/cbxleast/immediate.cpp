// Least form of the immediate-save queries (see immediate.h).
#include "immediate.h"

#include "cbx/cbxstate.h"

extern "C" {

int32_t is_immediate_save(void) {
  cbx_t* t = cbx_get_t();
  return t && t->sc.immediate ? 1 : 0;
}

int32_t get_immediate_buf(char**, uint32_t*, uint32_t, uint32_t) { return 0; }

}  // extern "C"
