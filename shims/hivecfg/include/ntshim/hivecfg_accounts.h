// The account store of the database maker's registry library: the users a
// server side may admit, each with a salted password hash (SHA-512 crypt),
// never the password itself. The file is $NTSHIM_ROOT/hivecfg/accounts, one
// "user:hash:uid" line each, owned by the process's user and readable by
// nobody else; a store that is missing, foreign or open to others admits
// nobody.
#pragma once

#include <cstdint>

#include "ntshim/root.h"

extern "C" {

// Adds or replaces a user's entry (the file is rewritten through a
// temporary file, 0600). 0, or -1 with errno.
NTSHIM_EXPORT int32_t hivecfg_account_set(const char* user, const char* password, int32_t uid);
// Removes a user's entry; 0 also when there was none.
NTSHIM_EXPORT int32_t hivecfg_account_remove(const char* user);
// 0 when the user is in the store and the password matches its hash (the
// uid is stored through *uid when given); -1 otherwise.
NTSHIM_EXPORT int32_t hivecfg_account_verify(const char* user, const char* password, int32_t* uid);

}  // extern "C"
