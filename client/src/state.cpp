// The calling thread's cbx_t, its save context and the exported data words.
#include <hostbase/dataarea.h>
#include <qev/resdb.h>
#include <qev/values.h>

#include "cbx/asdf.h"
#include "cbx/mmclnt.h"
#include "cbx/util.h"
#include "cbx_internal.h"
#include "children_internal.h"
#include "immediate.h"

namespace {
id asm_name = {Asmname, nullptr};
}

// Declared (and exported) in the public headers.
extern "C" {
uint32_t Cbx_read_size = 65536;
const uint32_t Cbx_read_align = 8192;
uint32_t Cbx_ichunk_headersz = 0;
// Exactly room for the three letters and the closing NUL. asm_name points at this array, so
// Default_ar follows any change made to it.
char Asmname[4] = "asm";
const char Conflict_prefix[] = "*!*!* File Conflict *!*!* ";
asmrec Default_ar = {&asm_name, nullptr, nullptr};
}

namespace {

// Runs the teardown for one thread's state. The immediate save is discarded first, while the
// stream and buffer of sc still exist, and the block itself is freed last because the other steps
// read their pointers from it.
void cbx_t_free(void* area) {
  auto* t = static_cast<cbx_t*>(area);
  cbx::immediate_discard(&t->sc);
  free(t->rm_host);
  // With rm_external set the handle is not this state's to destroy, so it is left alone.
  if (!t->rm_external) cbx::destroy_client(t->rm_clnt);
  cbx::destroy_client(t->rm_oneway_clnt);
  cbx::destroy_client(t->clnt);
  if (t->sc.xdrs.x_ops && t->sc.xdrs.x_ops->x_destroy) XDR_DESTROY(&t->sc.xdrs);
  free(t->server);
  free(t->sc.buf);
  free(t->sc.index);
  cbx::destroy_client(t->sc.index_clnt);
  mm_exit(&t->sc.mm);
  if (t->svcdb) RESDB_CLOSE(t->svcdb);
  vallist_free(t->servers);
  cbx::children_free(t->children);
  free(t);
}

void* cbx_t_init(dataarea_dtor* slot) {
  // Zeroed memory matters: cbx_t_free tests or frees fields that may not have been set yet.
  auto* t = static_cast<cbx_t*>(calloc(1, sizeof(cbx_t)));
  if (!t) return nullptr;
  t->rm_enabled = 1;
  t->session_id = static_cast<uint32_t>(-1);
  cbx_sc_init(&t->sc);
  *slot = cbx_t_free;
  return t;
}

}  // namespace

namespace cbx {
cbx_t* state() { return static_cast<cbx_t*>(T_GetDataAreaPtr(cbx_t_init)); }
}  // namespace cbx

extern "C" {

CBX_EXPORT cbx_ctor get_cbx_t_init(void) { return reinterpret_cast<cbx_ctor>(cbx_t_init); }

CBX_EXPORT cbx_t* cbx_get_t(void) { return cbx::state(); }

CBX_EXPORT cbx_sc* cbx_getsc(void) {
  cbx_t* t = cbx::state();
  return t ? &t->sc : nullptr;
}

CBX_EXPORT void cbx_sc_init(cbx_sc* sc) {
  // Overwrites pointers without freeing them, so it must not be run on a context that still owns a
  // stream, buffer or index.
  memset(sc, 0, sizeof *sc);
  sc->ssid = static_cast<uint32_t>(-1);
  sc->store_index = 1;
  sc->cutoff = CBX_DEFAULT_CUTOFF;
}

}  // extern "C"
