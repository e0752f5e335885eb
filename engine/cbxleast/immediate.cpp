// Least form of the immediate-save queries (see immediate.h): until the
// storage client hands out immediate-save buffers, no save goes through
// them, so the section layer reads file data into its own buffers.
#include "immediate.h"

extern "C" {

int32_t is_immediate_save(void) { return 0; }

int32_t get_immediate_buf(char**, uint32_t*, uint32_t, uint32_t) { return 0; }

}  // extern "C"
