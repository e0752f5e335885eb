// Internal helpers of libcbx: chain codecs, optional pointers, catalog
// texts and inline word runs.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "cbx/cbxstate.h"
#include "cbx/xdrutil.h"

namespace cbx {

// Catalog set of libcbx's texts.
constexpr int32_t kCatSet = 2;
const char* cat(int32_t number, const char* def);

// A chain of nodes linked through `next`: each node, then a more-flag.
// Free releases every node's contents and every node but the first.
template <typename Node, typename Fn>
bool_t chain(XDR* xdrs, Node* first, Fn&& code) {
  if (xdrs->x_op == XDR_FREE) {
    Node* n = first;
    while (n) {
      Node* next = n->next;
      code(xdrs, n);
      if (n != first) free(n);
      n = next;
    }
    return TRUE;
  }
  Node* n = first;
  for (;;) {
    if (!code(xdrs, n)) return FALSE;
    u_int more = n->next != nullptr;
    if (!xdr_u_int(xdrs, &more)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) {
      if (more != 0 && more != 1) return FALSE;
      if (!more) {
        n->next = nullptr;
        return TRUE;
      }
      n->next = static_cast<Node*>(calloc(1, sizeof(Node)));
      if (!n->next) return FALSE;
    } else if (!more) {
      return TRUE;
    }
    n = n->next;
  }
}

// An optional pointer to one value: flag, then the value.
template <typename T, typename Fn>
bool_t optional(XDR* xdrs, T** pp, Fn&& code) {
  if (xdrs->x_op == XDR_FREE) {
    if (*pp) {
      code(xdrs, *pp);
      free(*pp);
      *pp = nullptr;
    }
    return TRUE;
  }
  u_int present = *pp != nullptr;
  if (!xdr_u_int(xdrs, &present)) return FALSE;
  if (xdrs->x_op == XDR_ENCODE) return present ? code(xdrs, *pp) : TRUE;
  if (present > 1) return FALSE;
  if (!present) {
    *pp = nullptr;
    return TRUE;
  }
  if (!*pp) {
    *pp = static_cast<T*>(calloc(1, sizeof(T)));
    if (!*pp) return FALSE;
  }
  return code(xdrs, *pp);
}

// An optional chain: the flag, then the chain of nodes.
template <typename Node, typename Fn>
bool_t optional_chain(XDR* xdrs, Node** head, Fn&& code) {
  return optional(xdrs, head, [&](XDR* x, Node* n) { return chain(x, n, code); });
}

// Counted bytes of at most max (NULL pointer with length 0 allowed).
bool_t bytes(XDR* xdrs, char** val, uint32_t* len, uint32_t max);

// n consecutive 32-bit words through the inline buffer when offered.
bool_t words(XDR* xdrs, uint32_t* w, u_int n);

cbx_t* state();

}  // namespace cbx

struct resdb;
struct errinfo;
namespace cbx {
// Opens one resource file as a file database (flags of resdb_file).
errinfo* open_resfile(const char* path, int32_t flags, resdb** out);
}  // namespace cbx

namespace cbx {

// Largest element count of an unbounded array that a decode accepts.
constexpr u_int kArrayDecodeMax = 1u << 16;

// Counted array of T with an element codec.
template <typename T>
bool_t array(XDR* xdrs, T** val, u_int* len, u_int max, bool_t (*code)(XDR*, T*)) {
  if (xdrs->x_op == XDR_DECODE && max > kArrayDecodeMax) max = kArrayDecodeMax;
  return xdr_array(xdrs, reinterpret_cast<char**>(val), len, max, sizeof(T), reinterpret_cast<xdrproc_t>(code));
}

template <typename T>
xdrproc_t xp(bool_t (*code)(XDR*, T*)) {
  return reinterpret_cast<xdrproc_t>(code);
}

// One call through a stub: result zeroed, 25-second time-out; on failure
// the decoded parts are released and NULL is returned.
template <typename A, typename R>
R* call(CLIENT* clnt, u_long proc, bool_t (*xa)(XDR*, A*), A* args, bool_t (*xr)(XDR*, R*), R* res,
        struct timeval tmo = {25, 0}) {
  memset(res, 0, sizeof *res);
  if (clnt_call(clnt, proc, xp(xa), reinterpret_cast<caddr_t>(args), xp(xr), reinterpret_cast<caddr_t>(res), tmo) !=
      RPC_SUCCESS) {
    XDR fx{};
    fx.x_op = XDR_FREE;
    xr(&fx, res);
    memset(res, 0, sizeof *res);
    return nullptr;
  }
  return res;
}

// A referenced value: no flag; decode allocates it.
template <typename T>
bool_t ref(XDR* x, T** p, bool_t (*code)(XDR*, T*)) {
  return xdr_reference(x, reinterpret_cast<char**>(p), sizeof(T), xp(code));
}

bool_t void_codec(XDR*, void*);

// Destroys a client handle with its authentication and clears the pointer.
inline void destroy_client(CLIENT*& c) {
  if (!c) return;
  if (c->cl_auth) auth_destroy(c->cl_auth);
  c->cl_auth = nullptr;
  clnt_destroy(c);
  c = nullptr;
}
int32_t call_void(CLIENT* clnt, u_long proc, xdrproc_t xa, void* args, struct timeval tmo = {25, 0});

}  // namespace cbx
