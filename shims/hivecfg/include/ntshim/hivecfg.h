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

// --- Server-connection table --------------------------------------------------
// The table lives in the registry of a machine:
//   HKLM\SOFTWARE\Daltrix\SQLHOSTS\<server>   HOST, SERVICE, PROTOCOL, OPTIONS (REG_SZ)
// as the set-up program writes it ("Daltrix" and the server name compare
// ignoring case, as every registry key name). The table source is a machine
// name ("" or null: this machine; "NAME" or "\\NAME": a machine of the
// registry shim). A group is an entry whose PROTOCOL is "group" (HOST and
// SERVICE "-"); its members are the entries whose OPTIONS hold the item
// g=<group name> (case ignored), in the table's key order.
//
// Records passed in and out (every text null-terminated within its width).
struct hivecfg_srvrec {  // one server, DltxRegSqlHostsEx
  char server[19];       // given
  char host[19];
  char service[19];
  char nettype[19];
  char options[256];
};
struct hivecfg_memrec {  // one group member, or a server by DltxRegSqlHosts
  char server[19];
  char host[19];
  char service[19];
  char nettype[19];
  char options[20];
};
struct hivecfg_netrc {  // credentials for a host, DltxRegNetrc
  char host[19];        // given
  char login[19];
  char password[19];
  char askpass[11];
};
static_assert(sizeof(hivecfg_srvrec) == 332 && sizeof(hivecfg_memrec) == 96 &&
              sizeof(hivecfg_netrc) == 68);

// An open key of the table, closed with DltxRegCloseKey.
typedef struct hivecfg_key* DLTXHKEY;

// The identifier of the server-connection table below the company key.
#define HIVECFG_SQLHOSTS_HIVE 40

extern "C" {

// Opens HKLM\SOFTWARE\Daltrix of the source's machine for reading: 0, or a
// registry error (2: no such key, 53: unknown machine, 1722: machine does
// not answer, 5: refused).
NTSHIM_EXPORT int32_t OpenSqlHosts(const char* source, DLTXHKEY* key);
// Opens the sub-hive `hive` (40: SQLHOSTS) of a key from OpenSqlHosts;
// `access` 1 reads. 0 or a registry error.
NTSHIM_EXPORT int32_t DltxOpenRegSubHive(DLTXHKEY key, int32_t hive, int32_t access, DLTXHKEY* sub);
NTSHIM_EXPORT int32_t DltxRegCloseKey(DLTXHKEY key);

// One server of the table by rec->server: 0 and the rest of *rec filled; 2
// when the server (or the table) is missing; 234 when a value does not fit
// its field (the record is then left empty past the name). `hive` is 40;
// `kind` and `access` are 1.
NTSHIM_EXPORT int32_t DltxRegSqlHostsEx(const char* source, int32_t kind, int32_t hive,
                                        int32_t access, hivecfg_srvrec* rec);
// The same into the short record (options of at most 19 characters).
NTSHIM_EXPORT int32_t DltxRegSqlHosts(const char* source, int32_t kind, int32_t hive,
                                      int32_t access, hivecfg_memrec* rec);
// The server names of the table, each null-terminated, one after another.
// Without a buffer (or with one too small: 234) *size gets the bytes needed
// and *count the number of names; with the buffer both are filled.
NTSHIM_EXPORT int32_t DltxRegSqlHostsEnum(const char* source, int32_t hive, char* buf,
                                          int32_t* size, int32_t* count);
// The number of groups, and their names in 20-byte slots (size bytes; 234
// when it cannot hold them all, *count then the number needed).
NTSHIM_EXPORT int32_t DltxRegNoGroups(const char* source, int32_t* count);
NTSHIM_EXPORT int32_t DltxRegGroupsEnum(const char* source, char* buf, int32_t size,
                                        int32_t* count);
// Members of a group below the SQLHOSTS sub-key: their number (0 for an
// unknown group, or on error), and the member records (*n in: room, out:
// written; 234 when the room is too small or a member's value does not fit).
NTSHIM_EXPORT int32_t DltxRegGetNoGroupMembers(DLTXHKEY sub, const char* group);
NTSHIM_EXPORT int32_t DltxRegGetGroupMembers(DLTXHKEY sub, const char* group,
                                             hivecfg_memrec* recs, int32_t* n);

// --- Credential store ---------------------------------------------------------
// Per-host login names and passwords of the current user, kept in the
// owner-only file <shim root>/hivecfg/credentials.<uid> (mode 0600). A file
// that is not a regular file owned by the user, or that group or others may
// read or write, is refused and never read. Passwords are never logged.
//
// DltxRegNetrc (1, record with the host): 0 and login, password and
// ask-password flag filled; 2 when the host has no entry (or there is no
// file); 5 when the file is refused; 13 when it is damaged.
NTSHIM_EXPORT int32_t DltxRegNetrc(int32_t kind, hivecfg_netrc* rec);
// Stores the record's login, password and ask-password flag for its host
// (replacing an entry of the same host, case ignored); empty login and
// password remove the entry. The file is replaced through a temporary file
// (0600, fsync, rename). 0, 5 when the existing file is refused, or 29.
NTSHIM_EXPORT int32_t DltxRegSetNetrc(const hivecfg_netrc* rec);

}  // extern "C"
