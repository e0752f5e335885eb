// Client of the storage server's media daemons.
#include "cbx/mmclnt.h"

#include "cbx_internal.h"

namespace {

void destroy_client(mm_handle* h) {
  if (!h || !h->clnt) return;
  if (h->clnt->cl_auth) auth_destroy(h->clnt->cl_auth);
  h->clnt->cl_auth = nullptr;
  clnt_destroy(h->clnt);
  h->clnt = nullptr;
}

}  // namespace

extern "C" {

CBX_EXPORT void mm_exit(mm_handle** hp) {
  if (!hp || !*hp) return;
  destroy_client(*hp);
  free((*hp)->host);
  free(*hp);
  *hp = nullptr;
}

}  // extern "C"
