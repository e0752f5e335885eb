// The session record: creation, the process-wide set of live handles, the
// embedded records' initialisers and the closing of the options record.
#include <stdlib.h>

#include <mutex>
#include <new>
#include <unordered_set>

#include "cbbsa.h"
#include "cbx/paths.h"
#include "qev/resource.h"
#include "qev/vrdnauth.h"

// Creates and destroys the session record and keeps the process-wide set of handles that the
// handle check consults. Creation zeroes a record, fills its sequence, options, index and query
// parts, and enters it in the set before the caller gets the handle. Destruction takes the handle
// out of the set before it frees what the record owns. The set has one mutex, held only for a
// lookup, an insert or an erase, so it does not guard the records themselves.
const char* (*cbbsa_applogs_dir)(void) = find_cbxapplogsdir;

namespace {

// Handles of the sessions that exist now. A handle is looked up here before
// its record is read, so a freed or foreign handle is refused without
// touching its memory.
struct LiveSet {
  std::mutex lock;
  std::unordered_set<const void*> handles;
};

LiveSet& live() {
  static LiveSet* set = new LiveSet;  // never destroyed: used from atexit paths too
  return *set;
}

bool is_live(const void* p) {
  LiveSet& l = live();
  std::lock_guard<std::mutex> g(l.lock);
  return l.handles.count(p) != 0;
}

void free_messages(message_node* n) {
  while (n) {
    message_node* next = n->next;
    free(n->text);
    free(n);
    n = next;
  }
}

// The vector ends at a null entry. The strings and the array are separate malloc blocks, so an
// empty vector still has its array to free.
void free_vector(char** v) {
  if (!v) return;
  for (char** p = v; *p; ++p) free(*p);
  free(v);
}

}  // namespace

// The order of the two tests matters: the magic is read only once the set has the address. The
// magic then refuses a record that is still in the set but was marked dead.
int32_t _cbbsa_check_bsahandle(BSA_Handle h) {
  if (h == 0 || !is_live(reinterpret_cast<const void*>(h))) return BSA_RC_BAD_HANDLE;
  if (cbbsa::sess(h)->magic != CBBSA_MAGIC_LIVE) return BSA_RC_BAD_HANDLE;
  return 0;
}

int32_t _cbbsa_init_cbbsa_options_t(BSA_Handle, cbbsa_options_t* rec) {
  if (!rec) return CBBSA_RC_BAD_PARAMETER;
  *rec = cbbsa_options_t{};
  rec->backup_level = -2;
  rec->debug_level = -1;
  // The trace goes to the installation's applogs directory unless an
  // option names another file.
  rec->debug_file = cbbsa_default_trace_path();
  rec->tmpdir = strdup("/tmp");
  rec->process_environ = 1;
  rec->read_size = 65535;
  rec->magic = CBBSA_MAGIC_LIVE;
  // Either string may be missing. Both pointers are freed and cleared, because the creator frees
  // the same two fields again on failure and must find null there.
  if (rec->debug_file && rec->tmpdir) return 0;
  free(rec->debug_file);
  free(rec->tmpdir);
  rec->debug_file = rec->tmpdir = nullptr;
  return CBBSA_RC_ALLOCATION_FAILURE;
}

int32_t _cbbsa_init_cbbsa_index_t(BSA_Handle, cbbsa_index_t* rec) {
  if (!rec) return CBBSA_RC_BAD_PARAMETER;
  *rec = cbbsa_index_t{};
  rec->name_space = 13;
  rec->magic = CBBSA_MAGIC_LIVE;
  return 0;
}

int32_t _cbbsa_init_cbbsa_query_t(BSA_Handle, cbbsa_query_t* rec) {
  if (!rec) return CBBSA_RC_BAD_PARAMETER;
  memset(rec, 0, sizeof *rec);
  rec->magic = CBBSA_MAGIC_LIVE;
  return 0;
}

int32_t _cbbsa_create_cbbsa_session_t(BSA_Handle* out) {
  if (!out) return CBBSA_RC_BAD_PARAMETER;
  *out = 0;
  auto* s = static_cast<cbbsa_session_t*>(calloc(1, sizeof(cbbsa_session_t)));
  if (!s) return BSA_RC_ABORT_SYSTEM_ERROR;
  s->application_id = -1;
  s->magic = CBBSA_MAGIC_LIVE;
  BSA_Handle h = cbbsa::handle_of(s);
  int32_t rc = _cbbsa_init_cbbsa_sequence_t(h, &s->sequence);
  if (rc == 0) rc = _cbbsa_init_cbbsa_options_t(h, &s->options);
  if (rc == 0) rc = _cbbsa_init_cbbsa_index_t(h, &s->index);
  if (rc == 0) rc = _cbbsa_init_cbbsa_query_t(h, &s->query);
  // If the sequence step failed, the options are still zero from calloc; if the options step
  // failed, it cleared its pointers. The frees below release real strings only when the index or
  // query step failed.
  if (rc != 0) {
    free(s->options.tmpdir);
    free(s->options.debug_file);
    free(s);
    return BSA_RC_ABORT_SYSTEM_ERROR;
  }
  // The insert may allocate and throw; that becomes a return code here, and the caller's handle
  // stays 0.
  try {
    LiveSet& l = live();
    std::lock_guard<std::mutex> g(l.lock);
    l.handles.insert(s);
  } catch (const std::bad_alloc&) {
    free(s->options.tmpdir);
    free(s->options.debug_file);
    free(s);
    return BSA_RC_ABORT_SYSTEM_ERROR;
  }
  *out = h;
  return 0;
}

int32_t _cbbsa_close_options_session(BSA_Handle h, cbbsa_options_t* rec) {
  return cbbsa::framed(h, ID__cbbsa_close_options_session, rec, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_options_t(h, rec)) return rc;
    // Closing the trace writes a last line that names debug_file, so it comes before that path is
    // freed. Its result is kept and returned only after everything else is released.
    int32_t rc = _cbbsa_close_file(h, rec);
    for (char** p :
         {&rec->client, &rec->save_client, &rec->compression, &rec->debug_file, &rec->encryption, &rec->group,
          &rec->tmpdir, &rec->product_name, &rec->product_release, &rec->saveset_name, &rec->server}) {
      // Each pointer is cleared after its free because destroy_session frees the same fields
      // again.
      free(*p);
      *p = nullptr;
    }
    free_vector(rec->environment);
    rec->environment = nullptr;
    attrlist_free(rec->volume_pools);
    attrlist_free(rec->client_attributes);
    rec->volume_pools = rec->client_attributes = nullptr;
    reslist_free(rec->product_info);
    rec->product_info = nullptr;
    // The scalars go back to their initial values, but tmpdir and debug_file stay null, unlike
    // after the initialiser.
    rec->backup_level = -2;
    rec->checksum = 0;
    rec->debug_level = -1;
    rec->no_busy_errors = 0;
    rec->process_environ = 1;
    rec->read_size = 65535;
    rec->magic = CBBSA_MAGIC_DEAD;
    return rc;
  });
}

void cbbsa::destroy_session(cbbsa_session_t* s) {
  if (!s) return;
  cbbsa_discard_saveset(s);
  {
    LiveSet& l = live();
    std::lock_guard<std::mutex> g(l.lock);
    // Erased before the memory is released, so the set does not list an address that was already
    // given back.
    l.handles.erase(s);
  }
  free_messages(s->message_list);
  s->message_list = nullptr;
  if (s->auth_parms) {
    vrdnauth_parms_clear(s->auth_parms);
    free(s->auth_parms);
    s->auth_parms = nullptr;
  }
  cbbsa_options_t& o = s->options;
  // Still open only if the options were not closed first; here the file is closed without the
  // closing line.
  if (o.debug_fp) fclose(o.debug_fp);
  for (char* p : {o.client, o.save_client, o.compression, o.debug_file, o.encryption, o.group,
                  o.tmpdir, o.product_name, o.product_release, o.saveset_name, o.server})
    free(p);
  free_vector(o.environment);
  attrlist_free(o.volume_pools);
  attrlist_free(o.client_attributes);
  reslist_free(o.product_info);
  s->magic = CBBSA_MAGIC_DEAD;
  free(s);
}
