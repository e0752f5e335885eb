/* Every public header of libqev compiles in C. */
#include "qev/qev.h"
