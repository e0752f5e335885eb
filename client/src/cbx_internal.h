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
