// The immediate-save queries of the storage client library, in their least
// form until libcbx provides them: no save is immediate yet and no
// immediate-save area is handed out. Not exported.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("hidden"))) int32_t is_immediate_save(void);
__attribute__((visibility("hidden"))) int32_t get_immediate_buf(char** buf, uint32_t* size, uint32_t headroom,
                                                                uint32_t align);

#ifdef __cplusplus
}
#endif
