// What the engine uses of the storage client library: section framing,
// the save-file header, installation paths, the thread's session state,
// and the immediate-save queries.
#pragma once

#include "cbx/asdf.h"
#include "cbx/cbxstate.h"
#include "cbx/paths.h"
#include "cbx/savefile.h"
#include "cbx/immediate.h"
