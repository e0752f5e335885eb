/* The public headers of libkesp compile on their own in C. */
#include "kesp/errors.h"
#include "kesp/kesp.h"

int kesp_headers_check_corrupt(void) { return KESP_E_CORRUPT; }
