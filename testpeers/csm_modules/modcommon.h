/* What every test module needs: the runtime's support table, buffers
 * made through it and handed back through release, and a failure with a
 * code and a text. */
#ifndef CSM_TEST_MODCOMMON_H
#define CSM_TEST_MODCOMMON_H

#include <string.h>

#include "sqlrt/csm.h"

static const csm_support_t* sup;

/* A buffer of the module holding a copy of n bytes (none when n is 0). */
static csm_buf_t* copy_buf(const char* data, int32_t n) {
  csm_buf_t* b = sup->buf.make_sized(n);
  if (b && n > 0) memcpy(b->data, data, (size_t)n);
  return b;
}

static int32_t fail(csm_status_t* st, int32_t code, const char* why) {
  st->code = code;
  strncpy(st->text, why, sizeof st->text - 1);
  return -1;
}

static int32_t release(void* conn, csm_buf_t* b, csm_status_t* st) {
  (void)conn;
  (void)st;
  sup->buf.destroy(b);
  return 0;
}

#endif
