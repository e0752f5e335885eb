// The database maker's registry library over the registry shim: the user's
// registry environment that fills the SQL runtime's environment block, and
// single environment values of a root.
//
// Where the values live (all REG_SZ, value name = variable name):
//   <root>\SOFTWARE\Daltrix\Environment                     the user's values
//   HKLM\SOFTWARE\Daltrix\Vantor\<server>\Environment       the instance's
//                                                           values, written by
//                                                           the set-up program
// <server> is DALTRIXSERVER as the user's values (or, failing them, the
// process environment) give it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntshim/root.h"

// One variable of the environment block: name, kind (0 string, 1 Y/N flag,
// 2 pointer, 3 server setting, 4 Y/N character), maximum and the byte offset
// of its buffer in the block.
struct hivecfg_env_row {
  const char* name;
  int32_t kind;
  int32_t maximum;
  int32_t offset;
};

// The environment block: the byte buffers at their offsets, then the native
// pointers of the two pointer-kind variables (CLIENT_LOCALE, DB_LOCALE),
// whose 4-byte places in the byte layout cannot hold a 64-bit pointer.
#define HIVECFG_ENV_BYTES 2132
#define HIVECFG_ENV_ROWS 53
struct hivecfg_env_block {
  unsigned char bytes[HIVECFG_ENV_BYTES];
  const char* ptr[2];  // [0] CLIENT_LOCALE, [1] DB_LOCALE
};

extern "C" {

// The 53 rows in search order.
NTSHIM_EXPORT extern const hivecfg_env_row hivecfg_env_layout[HIVECFG_ENV_ROWS];

// Fills *block (allocating it through `grow` when null, growing it to hold
// the texts of the pointer variables) from the registry environment of
// `root` (HKEY_CURRENT_USER, 0x80000001, or another root key value); `flags`
// bit 1 adds the instance's values under HKLM for variables the user's key
// leaves unset. Server settings (kind 3) and WIN32OPTIONS are not filled:
// they are read per server. Values that do not fit their row are left out.
// 0, or a registry error (the block then holds what was read).
NTSHIM_EXPORT int32_t DltxRegEnv(uint32_t root, int32_t flags, void** block,
                                 void* (*grow)(void*, size_t));

// One value of <root>\SOFTWARE\Daltrix\Environment into buf (size bytes with
// the terminator). 0; 2 when unset; 234 when it does not fit.
NTSHIM_EXPORT int32_t DltxRegGetEnv(uint32_t root, const char* name, char* buf, int32_t size);

}  // extern "C"
