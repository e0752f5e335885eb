// The transport layer's debug dump settings (DALTRIXASFDBG): categories,
// entry options and the output file, read at global initialisation. The
// file is made by the trace files' rule (owner-only, never through a
// symbolic link, a file of ours only) and gets the dump's header.
#include <cstdio>
#include <ctime>
#include <string>

#include "csm_int.h"
#include "sqlrt/asf.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"

// The protocol trace's file opener (core/trace.cpp).
FILE* sqtrace_open_owner_file(const char* name);

// Reads a value: 0 with the masks and the file name (empty: standard
// error), or -1 with the character that is not in the table.
int32_t asf_parse_debug(const char* v, int32_t* cat, int32_t* opt, std::string* file, char* bad) {
  *cat = *opt = 0;
  file->clear();
  for (const char* p = v; p && *p; ++p) {
    switch (*p) {
      case 'A': *cat |= 0x17; break;
      case 'C': *cat |= 0x02; break;
      case 'E': *cat |= 0x01; break;
      case 'O': *cat |= 0x04; break;
      case 'S': *cat |= 0x10; break;
      case 'l': *opt |= 0x02; break;
      case 't': *opt |= 0x04; break;
      case ':':
        file->assign(p + 1);
        return 0;
      default:
        *bad = *p;
        *cat = *opt = 0;
        return -1;
    }
  }
  return 0;
}

int32_t asf_read_debug_settings(asf_global_t* g) {
  if (!g) return -1;
  g->dbgcat = g->dbgopt = 0;
  g->dbgout = stderr;
  const char* v = dlx_getenv("DALTRIXASFDBG");
  if (!v) return 0;
  int32_t cat = 0, opt = 0;
  std::string file;
  char bad = 0;
  if (asf_parse_debug(v, &cat, &opt, &file, &bad) != 0) {
    std::fprintf(stderr, "Error: invalid option or category - %c \n", bad);
    std::fflush(stderr);
    return -1;
  }
  FILE* out = stderr;
  if (!file.empty()) {
    out = sqtrace_open_owner_file(file.c_str());
    if (!out) {
      std::fprintf(stderr, "Error: can't open file - %s\n", file.c_str());
      std::fflush(stderr);
      return -1;
    }
    std::time_t now = std::time(nullptr);
    char when[64];
    std::fprintf(out, "%s  %s\n", "ASF Debug Dump", "version 6.0");
    std::fprintf(out, "Dump created on: %s", ctime_r(&now, when));
    std::fprintf(out, "DALTRIXASFDBG = %s\n\n", v);
    std::fflush(out);
  }
  g->dbgcat = cat;
  g->dbgopt = opt;
  g->dbgout = out;
  return 0;
}

void asf_close_debug_settings(asf_global_t* g) {
  if (!g) return;
  FILE* f = static_cast<FILE*>(g->dbgout);
  if (f && f != stderr) std::fclose(f);
  g->dbgout = stderr;
}
