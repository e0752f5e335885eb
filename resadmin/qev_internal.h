// Helpers shared by the sources of libqev.
#pragma once

#include <sys/stat.h>

#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>

#include "qev/qev.h"

namespace qev {

constexpr int32_t kCatSet = 19;

// A QEV error (type 3) of `code` with the catalog text of set 19.
errinfo* qev_err(int32_t code, int32_t msgno, const char* def, ...);
// An RPC error (type 2) with the table text.
errinfo* rpc_err(int32_t code);
// SYSTEM error 12 (out of memory).
errinfo* nomem_err();

// Text codecs: a null pointer encodes as the empty string; decoding is
// bounded by `max` and allocates with malloc (failure: 0).
bool_t xdr_text(XDR* x, char** s, uint32_t max);

// Bytes a block of `size` allocated by malloc can hold.
size_t block_room(const void* p);

// Destroys a client with its authentication.
void destroy_client(CLIENT* c);

// The busy rule: severity 3, or the storage client's number -13.
inline bool is_busy(const errinfo* e) {
  return e != nullptr && (e->number == -13 || ERR_SEVERITY(e->number) == 3);
}

inline xdrproc_t xp(bool_t (*f)(XDR*, void*)) { return reinterpret_cast<xdrproc_t>(f); }
template <typename T>
xdrproc_t xp(bool_t (*f)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(f);
}

// Refreshes the choices of an attribute with a reference.
void info_refresh_choices(resinfo* r);

// What follows a file's name in the names of its temporaries (then the six
// characters of mkstemp).
constexpr const char* kTempInfix = "~tmp";

// Writes `text` to `path` through a temporary of its own beside it (mkstemp,
// 0600): written, fsync'ed, renamed over `path`, directory fsync'ed. The
// file gets `mode`; `written` (may be null) receives its status after the
// rename. Returns 0, or an errno value.
int replace_file(const char* path, const char* text, size_t len, unsigned mode, struct stat* written);

// The access check of the update procedure (103) on a stored resource.
errinfo* check_update_access(struct cn_svc_req* rq, attrlist stored);

}  // namespace qev
