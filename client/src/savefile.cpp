// Save-file header, save records and the codecs of the types they carry.
#include "cbx/savefile.h"

#include <errno.h>

#include <hostbase/errinfo.h>
#include <hostbase/output.h>

#include <callnet/xdrfr.h>

#include "cbx/asdf.h"
#include "cbx_internal.h"

using cbx::chain;
using cbx::optional;
using cbx::optional_chain;

namespace {

constexpr uint32_t kIdNameMax = CBX_NAME_MAX;  // bound of decoded module names

// Handles one node's own data; following the links is left to chain and optional_chain. The name
// is bounded only when decoded.
bool_t id_node(XDR* xdrs, id* n) {
  return cbx_xdr_string(xdrs, &n->name, xdrs->x_op == XDR_DECODE ? kIdNameMax : ~0u);
}

bool_t arg_text(XDR* xdrs, char** s) { return cbx_xdr_string(xdrs, s, CBX_ARG_MAX); }

// The names form a list of their own inside each node. The argument is a pointer to a string
// pointer, so its absence and a null string are different states, which ar_dup preserves.
bool_t asmrec_node(XDR* xdrs, asmrec* n) {
  if (!optional_chain(xdrs, &n->names, id_node)) return FALSE;
  return optional(xdrs, &n->arg, arg_text);
}

// Fields 5 to 9 of a save record.
bool_t tail(XDR* xdrs, char** name, fileid* fid, asmrec** ar, uint32_t* catype, clientattr* cattr) {
  // This order is the stored format. It is shared by the plain records and by the block inside a
  // wrapped record, so a change here affects every one of them.
  if (!cbx_xdr_string(xdrs, name, CBX_NAME_MAX)) return FALSE;
  if (!xdr_fileid(xdrs, fid)) return FALSE;
  if (!optional_chain(xdrs, ar, asmrec_node)) return FALSE;
  if (!xdr_u_int(xdrs, catype)) return FALSE;
  return xdr_clientattr(xdrs, cattr);
}

bool_t tail_of(XDR* xdrs, saverec* sr) {
  return tail(xdrs, &sr->sr_name, &sr->sr_fid, &sr->sr_ar, &sr->sr_catype, &sr->sr_cattr);
}

bool_t numbers(XDR* xdrs, saverec* sr) {
  uint32_t w[4] = {sr->sr_offset, sr->sr_length, static_cast<uint32_t>(sr->sr_savetime),
                   static_cast<uint32_t>(sr->sr_appid)};
  if (!cbx::words(xdrs, w, 4)) return FALSE;
  // Only decoding writes back; encoding and freeing leave the record's numbers alone.
  if (xdrs->x_op == XDR_DECODE) {
    sr->sr_offset = w[0];
    sr->sr_length = w[1];
    sr->sr_savetime = static_cast<int32_t>(w[2]);
    sr->sr_appid = static_cast<int32_t>(w[3]);
  }
  return TRUE;
}

bool_t acl_node(XDR* xdrs, unixattr_acl* n) {
  if (!cbx_xdr_string(xdrs, &n->name, 255)) return FALSE;
  return cbx::words(xdrs, reinterpret_cast<uint32_t*>(n->w), 4);
}

bool_t xattr_node(XDR* xdrs, unixattr_xattr* n) {
  if (!cbx_xdr_string(xdrs, &n->name, 255)) return FALSE;
  return xdr_int(xdrs, &n->w);
}

bool_t str(XDR* xdrs, char** s, u_int max) { return cbx_xdr_string(xdrs, s, max); }

// Decodes `len` bytes at `buf` with codec into obj (zeroed first).
template <typename T>
bool_t decode_mem(const char* buf, uint32_t len, bool_t (*codec)(XDR*, T*), T* obj) {
  // Zeroing first means that pointers not reached by a failed decode are null, so the caller can
  // release a half-filled object.
  memset(obj, 0, sizeof *obj);
  // A null buffer is accepted only with length 0, and is then decoded as an empty one.
  if (!buf && len) return FALSE;
  XDR x;
  xdrmem_create(&x, const_cast<char*>(buf ? buf : ""), len, XDR_DECODE);
  bool_t ok = codec(&x, obj);
  xdr_destroy(&x);
  // Only the codec's verdict counts; bytes left over at the end of the buffer are not an error.
  return ok;
}

}  // namespace

extern "C" {

CBX_EXPORT bool_t xdr_fileid(XDR* xdrs, fileid* p) {
  return cbx::bytes(xdrs, &p->fileid_val, &p->fileid_len, CBX_FILEID_MAX);
}
CBX_EXPORT bool_t xdr_cbxname(XDR* xdrs, cbxname* p) { return cbx_xdr_string(xdrs, p, CBX_NAME_MAX); }
CBX_EXPORT bool_t xdr_clientattr(XDR* xdrs, clientattr* p) {
  return cbx::bytes(xdrs, &p->clientattr_val, &p->clientattr_len, CBX_CLIENTATTR_MAX);
}
CBX_EXPORT bool_t xdr_wrapclntrec(XDR* xdrs, wrapclntrec* p) {
  return cbx::bytes(xdrs, &p->wrapclntrec_val, &p->wrapclntrec_len, CBX_WRAPCLNTREC_MAX);
}
CBX_EXPORT bool_t xdr_checksum(XDR* xdrs, checksum* p) { return xdr_u_int(xdrs, p); }
CBX_EXPORT bool_t xdr_sfid_t(XDR* xdrs, sfid_t* p) { return xdr_u_int(xdrs, p); }

CBX_EXPORT bool_t xdr_long_long(XDR* xdrs, long_long* p) {
  // Two words in memory order.
  uint32_t w[2];
  // On a little-endian machine the low word goes first: 0x0000000100000002 is sent as 2, then 1.
  // The standard XDR hyper sends the high word first, so the two codecs cannot be swapped.
  memcpy(w, p, sizeof w);
  if (!xdr_u_int(xdrs, &w[0]) || !xdr_u_int(xdrs, &w[1])) return FALSE;
  if (xdrs->x_op == XDR_DECODE) memcpy(p, w, sizeof w);
  return TRUE;
}

// Takes a node the caller already has, whereas optional_chain, used for the lists inside records,
// takes a pointer to the head.
CBX_EXPORT bool_t xdr_id(XDR* xdrs, id* p) { return chain(xdrs, p, id_node); }
CBX_EXPORT bool_t xdr_asmrec(XDR* xdrs, asmrec* p) { return chain(xdrs, p, asmrec_node); }

CBX_EXPORT bool_t xdr_osaverec(XDR* xdrs, osaverec* sr) {
  return tail(xdrs, &sr->sr_name, &sr->sr_fid, &sr->sr_ar, &sr->sr_catype, &sr->sr_cattr);
}

CBX_EXPORT bool_t xdr_saverec(XDR* xdrs, saverec* sr) {
  if (!numbers(xdrs, sr)) return FALSE;
  return tail_of(xdrs, sr);
}

// The wrapped form has three numbers, not four: the application id is left out, and everything
// from the name on is one opaque block.
CBX_EXPORT bool_t xdr_ssaverec(XDR* xdrs, ssaverec* sr) {
  uint32_t w[3] = {sr->sr_offset, sr->sr_length, static_cast<uint32_t>(sr->sr_savetime)};
  if (!cbx::words(xdrs, w, 3)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) {
    sr->sr_offset = w[0];
    sr->sr_length = w[1];
    sr->sr_savetime = static_cast<int32_t>(w[2]);
  }
  return xdr_wrapclntrec(xdrs, &sr->sr_wrap);
}

// Packs fields 5 to 9 into one block. On success the caller owns out's block and must release it
// with free; on failure out is not touched. The application id is not carried over.
CBX_EXPORT int32_t sr_clr_to_opq(const saverec* sr, ssaverec* out) {
  char* block = static_cast<char*>(malloc(CBX_WRAPCLNTREC_MAX));
  if (!block) {
    errno = ENOMEM;
    vdperror(getMyname());
    return 0;
  }
  XDR x;
  xdrmem_create(&x, block, CBX_WRAPCLNTREC_MAX, XDR_ENCODE);
  // The codec wants a record it may write to. A shallow copy is enough, because encoding only
  // reads the strings and lists it shares with the original.
  saverec copy = *sr;
  bool_t ok = tail_of(&x, &copy);
  // The position is the encoded size and must be read before the stream is destroyed.
  u_int used = xdr_getpos(&x);
  xdr_destroy(&x);
  if (!ok) {
    free(block);
    return 0;
  }
  out->sr_offset = sr->sr_offset;
  out->sr_length = sr->sr_length;
  out->sr_savetime = sr->sr_savetime;
  out->sr_wrap.wrapclntrec_len = used;
  out->sr_wrap.wrapclntrec_val = block;
  return 1;
}

// The reverse of sr_clr_to_opq. The target is zeroed without being freed, so it must not own
// anything on entry. After a failure it may be partly filled, and releasing it is the caller's
// task.
CBX_EXPORT int32_t sr_opq_to_clr(const ssaverec* in, saverec* sr) {
  memset(sr, 0, sizeof *sr);
  XDR x;
  const char* buf = in->sr_wrap.wrapclntrec_val;
  // A null block counts as empty, whatever its length field says.
  uint32_t len = buf ? in->sr_wrap.wrapclntrec_len : 0;
  xdrmem_create(&x, const_cast<char*>(buf ? buf : ""), len, XDR_DECODE);
  bool_t ok = tail_of(&x, sr);
  xdr_destroy(&x);
  sr->sr_offset = in->sr_offset;
  sr->sr_length = in->sr_length;
  sr->sr_savetime = in->sr_savetime;
  // The wrapped form has no application id, so 1 is put in: a record wrapped with id 7 comes back
  // with 1.
  sr->sr_appid = 1;
  return ok ? 1 : 0;
}

CBX_EXPORT bool_t xdr_sfhead(XDR* xdrs, sfhead* h) {
  switch (xdrs->x_op) {
    case XDR_FREE:
      // Decoding turns both forms into the clear record, so one codec releases either.
      xdr_saverec(xdrs, &h->sf_rec);
      return TRUE;
    case XDR_ENCODE: {
      // Tested before the hook runs and before a word is written, so an unknown magic leaves the
      // stream as it was.
      if (h->sf_magic != SF_MAGIC_CLEAR && h->sf_magic != SF_MAGIC_WRAPPED) {
        hb_dprintf(1, "unknown magic number 0x%lx\n", static_cast<unsigned long>(h->sf_magic));
        return FALSE;
      }
      bool_t result = TRUE;
      cbx_sc* sc = cbx_getsc();
      // A save time in the context means that the context's numbers replace those the caller put
      // in the header.
      if (sc && sc->save_time) {
        h->sf_rec.sr_offset = sc->nbytes;
        h->sf_rec.sr_length = 0;
        h->sf_rec.sr_savetime = sc->save_time;
        h->sf_rec.sr_appid = sc->appid;
      }
      // The hook runs after the numbers are set and before encoding, so changes it makes to the
      // header reach the stream. From here on a failure is only remembered: the remaining parts
      // are still attempted, and FALSE is returned at the end.
      if (sc && sc->sf_start_fn && !sc->sf_start_fn(h)) result = FALSE;
      // Tells the reader that a record follows; a reader that finds 0 takes it as the end.
      h->sf_more = 1;
      uint32_t w[3] = {h->sf_more, h->sf_magic, h->sf_word3};
      if (!cbx::words(xdrs, w, 3)) {
        hb_dprintf(1, "cannot encode numbers\n");
        result = FALSE;
      }
      if (h->sf_magic == SF_MAGIC_CLEAR) {
        if (!xdr_saverec(xdrs, &h->sf_rec)) result = FALSE;
      } else {
        ssaverec opq{};
        if (!sr_clr_to_opq(&h->sf_rec, &opq)) {
          result = FALSE;
        } else {
          if (!xdr_ssaverec(xdrs, &opq)) result = FALSE;
          // Only the block made by sr_clr_to_opq is on the heap; the struct itself is local.
          free(opq.sr_wrap.wrapclntrec_val);
        }
      }
      if (!result) hb_dprintf(1, "xdr_sfhead encode failed\n");
      return result;
    }
    case XDR_DECODE: {
      // Old contents are overwritten, not released, so free a header before decoding into it
      // again.
      memset(h, 0, sizeof *h);
      // The more word alone first, so that the end of a stream consumes
      // nothing behind it.
      if (!xdr_u_int(xdrs, &h->sf_more)) {
        hb_dprintf(1, "cannot decode more\n");
        return FALSE;
      }
      // The end of the stream is a success too, with all other fields zero. Callers must look at
      // sf_more before using the record.
      if (h->sf_more == 0) return TRUE;
      // Both forms agree up to here: more, magic, the third word, offset, length and save time.
      // One word was read above and these five complete the six; only then does the magic decide
      // what follows.
      uint32_t w[5];
      if (!cbx::words(xdrs, w, 5)) {
        hb_dprintf(1, "cannot decode numbers\n");
        return FALSE;
      }
      h->sf_magic = w[0];
      h->sf_word3 = w[1];
      h->sf_rec.sr_offset = w[2];
      h->sf_rec.sr_length = w[3];
      h->sf_rec.sr_savetime = static_cast<int32_t>(w[4]);
      if (h->sf_magic == SF_MAGIC_CLEAR) {
        // In the clear form the fourth number comes next, followed by the same tail that
        // xdr_saverec writes.
        if (!xdr_int(xdrs, &h->sf_rec.sr_appid)) {
          hb_dprintf(1, "cannot decode appid\n");
          return FALSE;
        }
        if (!tail_of(xdrs, &h->sf_rec)) {
          hb_dprintf(1, "xdr_sfhead decode failed\n");
          return FALSE;
        }
        return TRUE;
      }
      if (h->sf_magic == SF_MAGIC_WRAPPED) {
        ssaverec opq{};
        // The numbers are moved aside because sr_opq_to_clr zeroes sf_rec and then restores them
        // from opq.
        opq.sr_offset = h->sf_rec.sr_offset;
        opq.sr_length = h->sf_rec.sr_length;
        opq.sr_savetime = h->sf_rec.sr_savetime;
        bool_t ok = xdr_wrapclntrec(xdrs, &opq.sr_wrap);
        if (ok) ok = sr_opq_to_clr(&opq, &h->sf_rec);
        // Releases the block whether or not the unpacking worked.
        xdr_wrapclntrec(&__xdr, &opq.sr_wrap);
        if (!ok) hb_dprintf(1, "xdr_sfhead decode failed\n");
        return ok;
      }
      hb_dprintf(1, "unknown magic number 0x%lx\n", static_cast<unsigned long>(h->sf_magic));
      return FALSE;
    }
  }
  return FALSE;
}

CBX_EXPORT int32_t savefile_fini(XDR* xdrs, int32_t writing, checksum* sum) {
  bool ok;
  if (writing) {
    // The end is marked by a section of length 0 without a body.
    asdf_hdr end{0, 0};
    ok = asdf_write_section(xdrs, 0, &end, nullptr) != 0;
  } else {
    uint32_t len;
    ok = xdr_u_int(xdrs, &len) != 0;
  }
  // When writing, the caller's sum is stored; when reading, it is filled in. It is not compared
  // here.
  if (ok) ok = xdr_checksum(xdrs, sum) != 0;
  cbx_sc* sc = cbx_getsc();
  // The end hook is called even if an earlier step failed, and can itself turn success into
  // failure.
  if (sc && sc->sf_end_fn && !sc->sf_end_fn()) ok = false;
  if (!ok) hb_dprintf(1, "savefile_fini failed\n");
  return ok ? 1 : 0;
}

CBX_EXPORT bool_t xdr_cbxattr(XDR* xdrs, dosattr* p) { return xdr_dosattr(xdrs, p); }

// Gives DOS attributes for the record types that hold them. For other types it returns 0 and
// leaves out untouched, usually after a message that says why.
CBX_EXPORT int32_t getua(const saverec* sr, dosattr* out) {
  const uint32_t kind = sr->sr_catype;
  const char* name = sr->sr_name ? sr->sr_name : "";
  const bool old_dos = kind == CATYPE_DOS_OLD0 || kind == CATYPE_DOS_OLD1 || kind == CATYPE_DOS_OLD2;
  if (old_dos || kind == CATYPE_DOS || kind == CATYPE_DOS2) {
    if (!decode_mem(sr->sr_cattr.clientattr_val, sr->sr_cattr.clientattr_len, xdr_cbxattr, out)) {
      // Releases what a partial decode allocated, then zeroes the result so that no stale pointer
      // reaches the caller.
      xdr_dosattr(&__xdr, out);
      memset(out, 0, sizeof *out);
      hb_dprintf(1, "cannot decode the attributes of `%s'\n", name);
      return 0;
    }
    if (old_dos) {
      // Moves the old flag bits to their present places. The low six stay, 0x40, 0x80, 0x4000 and
      // 0x8000 move to the top four bits, and others are dropped. For example, 0x4061 keeps 0x21
      // and gains 0x10000000 and 0x40000000, giving 0x50000021.
      uint32_t a = out->fattr.attrs;
      uint32_t n = a & 0x3f;
      if (a & 0x40) n |= 0x10000000u;
      if (a & 0x80) n |= 0x20000000u;
      if (a & 0x4000) n |= 0x40000000u;
      if (a & 0x8000) n |= 0x80000000u;
      out->fattr.attrs = n;
    }
    return 1;
  }
  // The mask ignores the low byte, so 0x92051807 is also recognised as a Unix type.
  if (kind == CATYPE_UNIX0 || kind == CATYPE_UNIX1 || kind == CATYPE_UNIX2 || (kind & 0xffffff00u) == 0x92051800u) {
    printerr(cbx::cat(211, "cannot decode Unix file '%s'\n"), name);
    return 0;
  }
  if (kind == CATYPE_DEC) {
    printerr(cbx::cat(212, "cannot decode DEC file `%s'\n"), name);
    return 0;
  }
  if (kind == CATYPE_NETWARE0 || kind == CATYPE_NETWARE1) {
    printerr("cannot decode NetWare file `%s'\n", name);
    return 0;
  }
  if (kind == CATYPE_CONTINUATION) {
    printerr(cbx::cat(213, "unexpected continuation file `%s'\n"), name);
    return 0;
  }
  if (kind == CATYPE_BSA) return 0;  // read with get_bsaattr
  cbx_t* t = cbx::state();
  // Verbose or debug output comes first and wins over the caller's wish for silence. That wish
  // covers only the messages below, not those for the recognised types above.
  if (Vflag >= 2 || Debug != 0) {
    printerr(cbx::cat(214, "unknown type (0x%lx) for file `%s'\n"), static_cast<unsigned long>(kind), name);
  } else if (t && t->disable_cattr_mess) {
    // turned off by the caller
  } else if (kind == CATYPE_DOS_WITHDRAWN) {
    printerr(cbx::cat(215, "obsoleted type for file `%s'\n"), name);
  } else if ((kind & 0xffffff00u) == 0x11168800u) {
    printerr(cbx::cat(216, "unknown version for DOS file `%s' (possible newer version)\n"), name);
  } else {
    printerr(cbx::cat(217, "unknown type for file `%s'\n"), name);
  }
  return 0;
}

// The counterpart of getua for the one type it passes over in silence. A failed decode is released
// and zeroed in the same way, but without a message.
CBX_EXPORT int32_t get_bsaattr(const saverec* sr, cbbsa_objectdescriptor_t* out) {
  if (sr->sr_catype != CATYPE_BSA) {
    printerr(cbx::cat(225, "Unknown type (0x%lx) for object %s\n"), static_cast<unsigned long>(sr->sr_catype),
             sr->sr_name ? sr->sr_name : "");
    return 0;
  }
  if (!decode_mem(sr->sr_cattr.clientattr_val, sr->sr_cattr.clientattr_len, xdr_cbbsa_objectdescriptor_t, out)) {
    xdr_cbbsa_objectdescriptor_t(&__xdr, out);
    memset(out, 0, sizeof *out);
    return 0;
  }
  return 1;
}

// Takes two words starting at left, so the struct's second word must directly follow it.
CBX_EXPORT bool_t xdr_cbbsa_copyid_t(XDR* xdrs, cbbsa_copyid_t* p) { return cbx::words(xdrs, &p->left, 2); }

CBX_EXPORT bool_t xdr_cbbsa_objectdescriptor_t(XDR* xdrs, cbbsa_objectdescriptor_t* p) {
  if (!xdr_int(xdrs, &p->version)) return FALSE;
  if (!str(xdrs, &p->bsaObjectOwner, 64) || !str(xdrs, &p->appObjectOwner, 64)) return FALSE;
  if (!str(xdrs, &p->objectSpaceName, 1024) || !str(xdrs, &p->pathName, 1024)) return FALSE;
  if (!xdr_int(xdrs, &p->createTime) || !xdr_int(xdrs, &p->copyType)) return FALSE;
  if (!xdr_cbbsa_copyid_t(xdrs, &p->copyId)) return FALSE;
  if (!str(xdrs, &p->lGName, 31) || !str(xdrs, &p->copyGpName, 31)) return FALSE;
  if (!cbx::words(xdrs, &p->objectSize.left, 2)) return FALSE;
  if (!str(xdrs, &p->resourceType, 31)) return FALSE;
  if (!xdr_int(xdrs, &p->objectType) || !xdr_int(xdrs, &p->objectStatus)) return FALSE;
  if (!str(xdrs, &p->description, 256) || !str(xdrs, &p->objectInfo, 512)) return FALSE;
  // The data is bounded only when decoded, while the strings above have the same bounds in both
  // directions.
  return cbx::bytes(xdrs, &p->data.data_val, &p->data.data_len,
                    xdrs->x_op == XDR_DECODE ? CBX_BSA_DATA_MAX : ~0u);
}

// Thirteen fixed words, then a kind that selects the member of the union. Kind 0 has nothing after
// it.
CBX_EXPORT bool_t xdr_unixattr(XDR* xdrs, unixattr* p) {
  if (!cbx::words(xdrs, reinterpret_cast<uint32_t*>(p->words), 13)) return FALSE;
  if (!xdr_int(xdrs, &p->kind)) return FALSE;
  switch (p->kind) {
    case 0:
      return TRUE;
    case 1:
      return optional_chain(xdrs, &p->u.acl, acl_node);
    case 2:
    case 3:
      return cbx_xdr_string(xdrs, &p->u.text, 1024);
    case 4:
      return optional_chain(xdrs, &p->u.xattr, xattr_node);
    case 5:
      return optional(xdrs, &p->u.ll, xdr_long_long);
    default:
      // An unknown kind is refused in every mode, including freeing, where xdr_mm_action accepts
      // it.
      return FALSE;
  }
}

CBX_EXPORT void ar_free(asmrec* ar) {
  // Default_ar is a shared node that must not be freed. The walk stops there, so a list may end in
  // it.
  while (ar && ar != &Default_ar) {
    asmrec* next = ar->next;
    idlistfree(ar->names);
    // The argument takes two allocations, the string and the pointer to it; the string has to go
    // first.
    if (ar->arg) free(*ar->arg);
    free(ar->arg);
    free(ar);
    ar = next;
  }
}

// Makes a deep copy that ar_free can release. NULL comes back both for an empty list and for a
// failed allocation, so a caller that cares must test its input.
CBX_EXPORT asmrec* ar_dup(const asmrec* ar) {
  asmrec* head = nullptr;
  asmrec** link = &head;
  for (; ar; ar = ar->next) {
    auto* n = static_cast<asmrec*>(calloc(1, sizeof(asmrec)));
    if (!n) break;
    *link = n;
    // The node is zeroed and already linked when its fields are filled, so after a failure ar_free
    // finds it and copes with the parts still missing.
    link = &n->next;
    if (ar->names && !(n->names = iddup(ar->names))) break;
    if (ar->arg) {
      n->arg = static_cast<char**>(calloc(1, sizeof(char*)));
      if (!n->arg) break;
      if (*ar->arg && !(*n->arg = strdup(*ar->arg))) break;
    }
  }
  // A full walk ends with ar null; each break leaves it on the node being copied.
  if (ar) {  // stopped by a failed allocation
    ar_free(head);
    return nullptr;
  }
  return head;
}

// Turns a count byte and length-prefixed components into a path. Count 3 with C, foo and x gives
// C:foo/x, which needs 8 bytes with its terminator. src has no size argument, so the caller must
// ensure it holds all that its count and length bytes announce.
CBX_EXPORT int32_t dosdcl_decode(char* dst, const char* src, size_t dstsize) {
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  // Without room for even a terminator, dst is not touched.
  if (dstsize == 0) return 0;
  unsigned n = s[0];
  if (n == 0) {
    if (dstsize < 3) {
      dst[0] = '\0';
      return 0;
    }
    dst[0] = '.';
    dst[1] = '/';
    dst[2] = '\0';
    return 1;
  }
  size_t in = 1, out = 0;
  unsigned copied = 0;
  while (copied < n) {
    unsigned len = s[in];
    // A zero length ends the list early, and the part after the loop then closes the path with a
    // separator.
    if (len == 0) break;
    size_t need = len + (copied > 0 ? 1 : 0);
    // Counts the separator, the component and the terminator before anything is written. A path
    // that does not fit is returned as an empty string with 0, not cut short.
    if (out + need + 1 > dstsize) {
      dst[0] = '\0';
      return 0;
    }
    if (copied == 1) dst[out++] = ':';
    else if (copied > 1) dst[out++] = '/';
    // The write position stays two bytes behind the read position after each component, so with
    // memmove dst may be the same buffer as src.
    memmove(dst + out, src + in + 1, len);
    out += len;
    in += 1 + len;
    ++copied;
  }
  // Fewer components than announced: count 2 with C and a zero length gives C: and count 3 with C,
  // foo and a zero length gives C:foo/ as the result.
  if (copied < n) {
    if (out + 2 > dstsize) {
      dst[0] = '\0';
      return 0;
    }
    dst[out++] = copied == 1 ? ':' : '/';
  }
  dst[out] = '\0';
  return 1;
}

}  // extern "C"
