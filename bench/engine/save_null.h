// The save walk of one path into a discarded save stream, for the engine's
// benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "callnet/xdrfr.h"
#include "xfer/xfer.h"

namespace ntbench {

// The stream goes through stdio (the default), or, with `fd_stream`,
// through the descriptor stream the module program writes its standard
// output with.
inline int32_t save_to_null(const char* path, bool fd_stream = false) {
  FILE* f = std::fopen("/dev/null", "wb");
  XDR x;
  if (fd_stream) xdrfd_create(&x, fileno(f), XDR_ENCODE);
  else xdrstdio_create(&x, f, XDR_ENCODE);
  id asmname{const_cast<char*>("asm"), nullptr};
  asm_args ar{&asmname, nullptr, 0};
  asm_io io{&x, &ar, asm_state()};
  save_options opts{};
  save_context sc{};
  sc.io = &io;
  sc.opts = &opts;
  char p[1024];
  std::snprintf(p, sizeof p, "%s", path);
  char* paths[] = {p, nullptr};
  asm_state()->mode = 's';
  int32_t st = asm_save(&sc, paths);
  protoreset();
  if (fd_stream) xdrfr_flush(&x);
  xdr_destroy(&x);
  std::fclose(f);
  return st;
}

}  // namespace ntbench
