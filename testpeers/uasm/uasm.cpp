// uasm: the engine's module program. Exit status: 0 good, 228 when a file
// failed or was warned about (already reported), 1 when the run was fatal.
#include <cstdlib>

#include "hostbase/killevent.h"
#include "internal.h"
#include "xfer/xfer.h"

namespace {
// Test knob: UASM_NO_WAIT set makes every wait (the mail lock's) return at once.
uint32_t no_wait(uint32_t) { return 0; }
}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("UASM_NO_WAIT")) hb_set_delay_func(no_wait);
  if (!asm_setup(&argc, &argv)) asm_usage();
  char* name[] = {asm_myname(), nullptr};
  asm_args ar{};
  if (!ar_init(&ar, name, nullptr)) return 1;
  int fatal = asm_run(&ar, argv);
  // The command line's texts live for the run.
  asm_t* a = asm_state();
  std::free(a->mapfrom);
  std::free(a->mapto);
  std::free(a->prepend);
  a->mapfrom = a->mapto = a->prepend = nullptr;
  if (fatal) return 1;
  return xfer::last_run_status() >= ASM_WARN ? 228 : 0;
}
