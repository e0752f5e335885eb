// System description and identities: the cached description of this
// machine, the local host's official name, the administrators group, user
// names and the Unix-style ids, and an overflow-safe percentage.
#pragma once

#include <stdint.h>

#include "hostbase/export.h"

HB_BEGIN_DECLS

typedef struct sysdesc_t {
  char* arch;       // system name of uname
  char* karch;      // always null
  char* cputype;    // machine of uname
  char* machtype;   // "server" or "desktop"
  char* os;         // system name, " ", release, ".", version
  uint32_t mbused;  // units of 1,024,000 bytes used on the local file systems
  int32_t nprocs;
  int32_t ndisks;   // always -1
  char* osdesc;
} sysdesc_t;

// One record per process, updated in place by each call.
HB_EXPORT sysdesc_t* sysdesc(void);
HB_EXPORT int32_t is_server_OS(const char* os);
HB_EXPORT int32_t get_num_processors(void);
HB_EXPORT char* getlocalhost(void);
HB_EXPORT char* getadminname(void);
// The calling user's name, "Guest" when it cannot be read; cut to size.
HB_EXPORT char* getusername(char* buf, int32_t size);
// Stand for getuid and geteuid: 0 for an administrator (IsAdmin), else 1.
HB_EXPORT int32_t hb_getuid(void);
HB_EXPORT int32_t hb_geteuid(void);
// Stand for getgid and getegid: always -2; getgroups: always -1.
HB_EXPORT int32_t hb_getgid(void);
HB_EXPORT int32_t hb_getegid(void);
HB_EXPORT int32_t hb_getgroups(int32_t size, void* list);
HB_EXPORT uint32_t safe_percent(uint32_t part, uint32_t whole);
// Eight texts ended by a pointer with all bits set.
HB_EXPORT const char* const* GetOemStringArray(void);

HB_END_DECLS
