/* The shims' NT error table compiles on its own as C. */
#include "ntshim/nterrors.h"

unsigned ntshim_nterrors_check(void) { return NT_ERROR_ACCESS_DENIED + NT_NERR_DC_NOT_FOUND; }
