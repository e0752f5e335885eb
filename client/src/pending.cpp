// The immediate-save buffer is not built yet: an immediate section fails
// and an immediate file mark is not written.
#include "pending.h"

namespace cbx {

int32_t set_immediate_buf(uint32_t) { return 0; }

int32_t immediate_mark() { return 0; }

}  // namespace cbx
