// The storage client library's save-stream types and framing calls as the
// engine sees them (its least form lives in engine/cbxleast until libcbx
// provides them).
#pragma once

#include "cbx_least.h"
