// Stand-ins for libhostbase calls that this build of libhostbase does not
// offer yet; each is compiled only while the call is missing and is not
// exported.
#include <stdio.h>

#include "internal.h"

#ifndef KESP_HB_RENAME_HEADER
// vrdn_rename replaces an existing target, as rename(2) does.
extern "C" int vrdn_rename(const char* from, const char* to) { return rename(from, to); }
#endif
