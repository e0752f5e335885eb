// Product information from the installation's product.res, the console
// question of the interactive tools and the edition test.
#pragma once

#include <stdint.h>

#include <hostbase/errinfo.h>
#include <qev/resource.h>

#include "cbx/export.h"

CBX_BEGIN_DECLS

// The "product information" resources named name (NULL: any) of
// dir/product.res (dir NULL: the installation directory).
CBX_EXPORT errinfo* read_conf(const char* dir, const char* name, reslist** out);

// Copies (malloc'ed) of the first value of an attribute, or NULL.
CBX_EXPORT char* product_name(const reslist* r);
CBX_EXPORT char* product_nickname(const reslist* r);
CBX_EXPORT char* product_release(const reslist* r);
CBX_EXPORT char* company_name(const reslist* r);
CBX_EXPORT char* company_nickname(const reslist* r);
CBX_EXPORT char* icon_file_name(const reslist* r);
CBX_EXPORT char* product_support_phone_number(const reslist* r);
CBX_EXPORT char* product_support_fax_number(const reslist* r);
CBX_EXPORT char* product_support_email_address(const reslist* r);
CBX_EXPORT char* product_copyright(const reslist* r);

// The bitmap (width x height / 8 bytes, malloc'ed) with its sizes, or
// NULL (no bits, sizes missing or too large, a value outside 0-255).
CBX_EXPORT unsigned char* product_bitmap(const reslist* r, int32_t* width, int32_t* height, int32_t* depth);

// Asks "question? [default] " until a non-empty line (or the default);
// answer holds 64 bytes. The answer's length with its zero. End of input
// ends the program (status 1).
CBX_EXPORT int32_t prompt(const char* question, char* answer, const char* dflt);
CBX_EXPORT int32_t is_tallmark(void);

CBX_END_DECLS
