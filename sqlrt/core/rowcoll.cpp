// Collection and row columns of fetched rows into collection and row host
// variables. Not yet received: such a column is refused (-1812).
#include "cursor_internal.h"

extern "C" {

int32_t sq_row_decode_coll(sqlda_entry*, const sq_coldesc_t*, const char*, int64_t, int64_t* used, int16_t*,
                           sqlthread_t*) {
  *used = 0;
  _iqseterr(-1812);
  return -1812;
}

}  // extern "C"
