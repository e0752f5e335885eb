/* A host variable as a descriptor item (type, declared length, address and
   16-bit indicator, no typed indicator), for the runtime's C test programs. */
#pragma once

#include <string.h>

#include <sqlrt/sqlda.h>

static inline void item(sqlda_entry* e, int16_t type, int32_t len, void* data, int16_t* ind) {
  memset(e, 0, sizeof *e);
  e->type = type;
  e->length = len;
  e->data = (char*)data;
  e->ind = ind;
  e->ind_type = -1;
}
