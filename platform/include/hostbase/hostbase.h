// libhostbase: the platform library of the storage-manager files.
#pragma once

#include "hostbase/export.h"
#include "hostbase/errinfo.h"
#include "hostbase/dataarea.h"
#include "hostbase/catalog.h"
#include "hostbase/output.h"
#include "hostbase/utf8.h"
#include "hostbase/timefmt.h"
#include "hostbase/killevent.h"
#include "hostbase/paths.h"
#include "hostbase/getopt.h"

// Block compressor, regular expressions and containers.
#if __has_include("hostbase/compress.h")
#include "hostbase/compress.h"
#endif
#if __has_include("hostbase/regex.h")
#include "hostbase/regex.h"
#endif
#if __has_include("hostbase/lists.h")
#include "hostbase/lists.h"
#endif
