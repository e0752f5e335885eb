// File-attribute codecs of DOS/Windows and NetWare clients.
#include "cbx/fileattr.h"

#include "cbx_internal.h"

using cbx::chain;
using cbx::optional_chain;

extern "C" {

// Encodes, decodes and frees file names and attribute records, each codec working in the direction
// set in the XDR; directory entries and attribute blocks are linked lists that go through chain
// and optional_chain.
CBX_EXPORT bool_t xdr_dospath(XDR* xdrs, dospath* p) { return cbx_xdr_string(xdrs, p, CBX_DOSPATH_MAX); }

CBX_EXPORT bool_t xdr_dosfilename(XDR* xdrs, dosfilename* p) {
  return cbx_xdr_string(xdrs, p, CBX_DOSFILENAME_MAX);
}

CBX_EXPORT bool_t xdr_dosfilename20(XDR* xdrs, char* p) { return xdr_opaque(xdrs, p, CBX_DOSFILENAME20_LEN); }

// Codes three consecutive words starting at attrs, so the order and size of the fields in dosfattr
// are part of the wire format.
CBX_EXPORT bool_t xdr_dosfattr(XDR* xdrs, dosfattr* p) { return cbx::words(xdrs, &p->attrs, 3); }

static bool_t dosdirentry_node(XDR* xdrs, dosdirentry* n) {
  return cbx_xdr_string(xdrs, &n->name, CBX_DOSFILENAME_MAX);
}

CBX_EXPORT bool_t xdr_dosdirentry(XDR* xdrs, dosdirentry* p) { return chain(xdrs, p, dosdirentry_node); }

CBX_EXPORT bool_t xdr_dosattr(XDR* xdrs, dosattr* p) {
  if (!xdr_dosfattr(xdrs, &p->fattr)) return FALSE;
  return optional_chain(xdrs, &p->entries, dosdirentry_node);
}

static bool_t cbattr_block_node(XDR* xdrs, cbattr_block* b) {
  return cbx::bytes(xdrs, &b->val, &b->len, CBX_CBATTR_BLOCK_MAX);
}

CBX_EXPORT bool_t xdr_cbattr(XDR* xdrs, cbattr* p) {
  if (!cbx::words(xdrs, p->words, 7)) return FALSE;
  if (!xdr_u_int(xdrs, &p->kind)) return FALSE;
  // The kind just coded selects the union member. An unknown kind fails before any member is
  // touched.
  switch (p->kind) {
    case 0:
      return TRUE;
    case 1:
      return optional_chain(xdrs, &p->u.blocks, cbattr_block_node);
    case 2:
      return cbx_xdr_string(xdrs, &p->u.text, CBX_CBATTR_TEXT_MAX);
    default:
      return FALSE;
  }
}

}  // extern "C"
