// The save walk: named paths, directory trees, the save and count functions.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cbx/paths.h"
#include "internal.h"

namespace xfer {

int32_t run_external_module(save_context* sc, asm_work* w) {
  // External modules are not built yet: every name queued for one is
  // reported and counts as a file not saved.
  std::string path = std::string(find_cbxdir()) + "/bin/" + (w->modlist ? w->modlist->name : "");
  for (id* n = w->names; n; n = n->next)
    printerr("%s: external module %s is not available, %s%s not saved\n", getMyname(), path.c_str(),
             sc->name ? sc->name : "", n->name);
  return w->names ? ASM_WARN : ASM_NOTHING;
}

int32_t walk_work_names(save_context*, asm_work*) { return ASM_NOTHING; }

}  // namespace xfer
