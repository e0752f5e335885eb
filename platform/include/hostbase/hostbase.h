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

// Block compressor, regular expressions, containers, files and directories,
// sockets and the network directory, system facts, event log and services.
#if __has_include("hostbase/compress.h")
#include "hostbase/compress.h"
#endif
#if __has_include("hostbase/regex.h")
#include "hostbase/regex.h"
#endif
#if __has_include("hostbase/lists.h")
#include "hostbase/lists.h"
#endif
#if __has_include("hostbase/files.h")
#include "hostbase/files.h"
#endif
#if __has_include("hostbase/sockets.h")
#include "hostbase/sockets.h"
#endif
#if __has_include("hostbase/ipx.h")
#include "hostbase/ipx.h"
#endif
#if __has_include("hostbase/netdir.h")
#include "hostbase/netdir.h"
#endif
#if __has_include("hostbase/sysdesc.h")
#include "hostbase/sysdesc.h"
#endif
#if __has_include("hostbase/osfacts.h")
#include "hostbase/osfacts.h"
#endif
#if __has_include("hostbase/eventlog.h")
#include "hostbase/eventlog.h"
#endif
#if __has_include("hostbase/ntservice.h")
#include "hostbase/ntservice.h"
#endif
