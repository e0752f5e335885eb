// Continued save sets and the immediate-save buffer are not built yet: a
// direct save that reaches its cut-off, and an immediate section, fail.
#include "pending.h"

#include <stdio.h>

namespace cbx {

int32_t sscont(XDR*, int32_t, char* err) {
  if (err) snprintf(err, 1024, "continued save sets are not supported");
  return 0;
}

int32_t set_immediate_buf(uint32_t) { return 0; }

}  // namespace cbx
