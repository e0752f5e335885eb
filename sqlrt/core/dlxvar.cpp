// Var records. The runtime frees or replaces a record's data only when it
// allocated that data itself (flag 0x1): a caller's buffer is left to the
// caller, and the record merely forgets it.
#include <cstring>

#include "conn_internal.h"
#include "sqlrt/dlxvar.h"

namespace {

constexpr int32_t kInvalid = -1822;
constexpr int32_t kTooBig = -1823;
constexpr int32_t kNoRecord = -1820;

int32_t fail(int32_t code) {
  _iqseterr(code);
  return code;
}

int32_t done(sqlthread_t* st) {
  sq_diag_record(st);
  return 0;
}

// The flags stay as they are, so after the drop the record still tells who is to supply the next
// buffer.
void drop_data(dlx_var_t* v) {
  if (v->dv_flags & DV_RTALLOC) cexp_free(v->dv_data);
  v->dv_data = nullptr;
  v->dv_len = v->dv_size = 0;
}

int32_t make(dlx_var_t** var) {
  if (*var) return 0;
  auto* v = static_cast<dlx_var_t*>(cexp_calloc(1, sizeof(dlx_var_t)));
  if (!v) return -406;
  v->dv_flags = DV_RTALLOC;
  *var = v;
  return 0;
}

// Works on codes alone; the entries report them. A large enough buffer is reused, but dv_size
// shrinks with the request: a 100-byte buffer asked for 40 is left with dv_size 40, and a later 60
// allocates anew.
int32_t alloc(dlx_var_t** var, int32_t size) {
  if (int32_t rc = make(var)) return rc;
  dlx_var_t* v = *var;
  if (size <= 0) return kInvalid;
  if (!v->dv_data || v->dv_size < size) {
    auto* p = static_cast<char*>(cexp_malloc(static_cast<size_t>(size)));
    if (!p) return -406;
    // The new block is in hand before the old one goes, so a failed allocation leaves the old data
    // in place. DV_RTALLOC may be set only after drop_data, or a caller's buffer would be freed.
    drop_data(v);
    v->dv_data = p;
    v->dv_flags |= DV_RTALLOC;
  }
  v->dv_len = v->dv_size = size;
  std::memset(v->dv_data, 0, static_cast<size_t>(size));
  return 0;
}

}  // namespace

extern "C" {

int32_t dlx_var_init(dlx_var_t** var) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!var) return fail(kInvalid);
  if ((rc = make(var))) return fail(rc);
  return done(st);
}

int32_t dlx_var_flag(dlx_var_t** var, int32_t mode) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!var || (mode != 0 && mode != 1)) return fail(kInvalid);
  if ((rc = make(var))) return fail(rc);
  if (mode == 1) {
    // From now on the runtime allocates: a caller's buffer is let go (not
    // freed), so that flag 0x1 never covers memory the runtime did not make.
    if (!((*var)->dv_flags & DV_RTALLOC)) drop_data(*var);
    (*var)->dv_flags |= DV_RTALLOC;
  } else {
    // The data goes while the flag still tells whose it is; clearing the flag first would leak a
    // buffer of the runtime.
    drop_data(*var);
    (*var)->dv_flags &= ~DV_RTALLOC;
  }
  return done(st);
}

int32_t dlx_var_alloc(dlx_var_t** var, int32_t size) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!var) return fail(kInvalid);
  if ((rc = alloc(var, size))) return fail(rc);
  return done(st);
}

// The record itself survives without data: *var stays set and can be filled again.
int32_t dlx_var_dealloc(dlx_var_t** var) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!var || !*var) return fail(kInvalid);
  drop_data(*var);
  return done(st);
}

// The same drop without the entry steps, so a refusal shows in the result and is not put in the
// thread's status.
int32_t dlx_var_freedata(dlx_var_t** var) {
  if (!var || !*var) return kInvalid;
  drop_data(*var);
  return 0;
}

int32_t dlx_var_setdata(dlx_var_t** var, const char* data, int32_t length) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!var || length <= 0) return fail(kInvalid);
  if (!*var && (rc = alloc(var, length))) return fail(rc);
  dlx_var_t* v = *var;
  // Growth is to the exact length: size 10 and length 25 make dv_size 25. A shorter text keeps the
  // block and its dv_size, and just dv_len falls.
  if (v->dv_size < length) {
    if (!(v->dv_flags & DV_RTALLOC)) return fail(kTooBig);  // the caller's buffer stays as it is
    auto* p = static_cast<char*>(cexp_realloc(v->dv_data, static_cast<size_t>(length)));
    if (!p) return fail(-406);
    v->dv_data = p;
    v->dv_size = length;
  }
  // With a null data no bytes are copied, yet the length is set and the null mark cleared.
  if (v->dv_data && data) std::memcpy(v->dv_data, data, static_cast<size_t>(length));
  v->dv_flags &= ~DV_NULL;
  v->dv_len = length;
  return done(st);
}

int32_t dlx_var_setlen(dlx_var_t** var, int32_t length) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!var || !*var) return fail(kNoRecord);
  if (length < 0) return fail(kInvalid);
  // The bound is dv_size, not the old length: with size 20, lengths 0 to 20 pass and 21 gives
  // -1823.
  if (length > (*var)->dv_size) return fail(kTooBig);
  (*var)->dv_len = length;
  return done(st);
}

int32_t dlx_var_setnull(dlx_var_t** var, int32_t mode) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!var || !*var || (mode != 0 && mode != 1)) return fail(kInvalid);
  if (mode) (*var)->dv_flags |= DV_NULL;
  else (*var)->dv_flags &= ~DV_NULL;
  return done(st);
}

int32_t dlx_var_isnull(dlx_var_t** var) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!var || !*var) return fail(kInvalid);
  done(st);
  return ((*var)->dv_flags & DV_NULL) ? 1 : 0;
}

char* dlx_var_getdata(dlx_var_t** var) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return nullptr;
  if (!var || !*var) {
    fail(kNoRecord);
    return nullptr;
  }
  done(st);
  // A null result can stand for a null value or for a refusal; for a missing record the status
  // holds -1820.
  return ((*var)->dv_flags & DV_NULL) ? nullptr : (*var)->dv_data;
}

int32_t dlx_var_getlen(dlx_var_t** var) {
  int32_t rc;
  sqlthread_t* st = sq_entry_begin(&rc);
  if (!st) return rc;
  if (!var || !*var) return fail(kNoRecord);
  done(st);
  return (*var)->dv_len;
}

}  // extern "C"
