// The file-index flush stub, used only by the index flush.
#pragma once

#include "cbx/fxproto.h"

extern "C" int32_t clntcbxfx_flush_5(cbxname client, CLIENT* clnt);
