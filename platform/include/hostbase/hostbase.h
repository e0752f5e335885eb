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
#include "hostbase/compress.h"
#include "hostbase/regex.h"
#include "hostbase/lists.h"
#include "hostbase/files.h"
#include "hostbase/sockets.h"
#include "hostbase/ipx.h"
#include "hostbase/netdir.h"
#include "hostbase/sysdesc.h"
#include "hostbase/osfacts.h"
#include "hostbase/eventlog.h"
#include "hostbase/ntservice.h"
