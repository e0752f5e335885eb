// Display texts of the storage manager's resource attribute names and
// values in the user's language (others go to the resource layer's).
#pragma once

#include "cbx/export.h"

CBX_BEGIN_DECLS

CBX_EXPORT const char* i18n_cbxattr(const char* name);
CBX_EXPORT const char* i18n_cbxval(const char* value);

CBX_END_DECLS
