// XDR codecs of value and attribute lists, resources, ids and the records
// and messages of the QEV protocol and the credential procedures.
//
// Every length read from the wire is bounded before anything is allocated,
// chains are bounded in length, and allocation failures fail the codec
// (no allocation here ends the process).
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "callnet/xdrfr.h"
#include "qev_internal.h"

namespace {

// Makes *slot a block of at least `need` bytes, keeping its contents (the
// block is heap memory made by these codecs or by the list operations).
template <typename T>
bool room(T** slot, size_t need) {
  // A new block is zeroed, so its links and pointers start out null.
  if (*slot == nullptr) {
    *slot = static_cast<T*>(std::calloc(1, need));
    return *slot != nullptr;
  }
  // Nodes made by the list operations are sized to their text, so a reused node may be too small
  // for the incoming one.
  if (qev::block_room(*slot) >= need) return true;
  void* n = std::realloc(*slot, need);
  // When realloc fails the old block stays valid and still belongs to *slot, so the caller can
  // release it.
  if (n == nullptr) return false;
  *slot = static_cast<T*>(n);
  return true;
}

// Encodes a bounded string held inline.
bool_t enc_inline(XDR* x, const char* s, uint32_t max) {
  // xdr_string wants the address of a char pointer, which an inline array does not have. The local
  // pointer supplies one; this works for encoding only, since decoding could replace it.
  char* p = const_cast<char*>(s);
  return xdr_string(x, &p, max);
}

// Fails on a length above max, so callers size their blocks from a bounded number.
bool_t read_len(XDR* x, uint32_t max, uint32_t* len) { return xdr_u_int(x, len) && *len <= max; }

void free_vals(val* v) {
  while (v != nullptr) {
    val* n = v->next;
    std::free(v);
    v = n;
  }
}

// Frees the node passed in as well as those behind it; to keep the first node, callers pass its
// next link.
void free_attrs_after(attr* a) {
  while (a != nullptr) {
    attr* n = a->next;
    free_vals(a->values);
    std::free(a);
    a = n;
  }
}

// Decodes a value chain at *slot; `fixed` is the caller's first node,
// which is a whole record and is never reallocated.
bool_t dec_vals(XDR* x, val** slot, val* fixed) {
  // On the wire each value is a length, its bytes and a flag telling whether another follows.
  // After a failure the nodes made so far stay linked, so the caller can still free them.
  for (uint32_t count = 0;; ++count) {
    if (count >= QEV_CHAIN_MAX) return FALSE;
    uint32_t len = 0;
    if (!read_len(x, QEV_VALUE_MAX, &len)) return FALSE;
    // The null test matters when fixed is null too: a missing first node must be allocated, not
    // mistaken for the fixed one. The 1 is for the terminator, so a 5-byte value needs the header
    // plus 6 bytes.
    if ((*slot == nullptr || *slot != fixed) && !room(slot, offsetof(val, text) + len + 1)) return FALSE;
    // Read after room, which may have moved the node.
    val* v = *slot;
    if (!xdr_opaque(x, v->text, len)) return FALSE;
    v->text[len] = 0;
    bool_t more = FALSE;
    if (!xdr_bool(x, &more)) return FALSE;
    if (!more) {
      // When a longer chain is decoded over, its surplus old nodes are freed here.
      free_vals(v->next);
      v->next = nullptr;
      return TRUE;
    }
    slot = &v->next;
  }
}

bool_t enc_vals(XDR* x, const val* v) {
  for (; v != nullptr; v = v->next) {
    // Two values go out as text, TRUE, text, FALSE.
    bool_t more = v->next != nullptr;
    if (!enc_inline(x, v->text, QEV_VALUE_MAX) || !xdr_bool(x, &more)) return FALSE;
  }
  return TRUE;
}

// Presence flag and a value chain into a's values (the first value node
// is made by the codec: growable).
bool_t attr_values(XDR* x, attr* a) {
  // Handles encoding and decoding only; the attribute codecs deal with XDR_FREE before they get
  // here.
  bool_t has = a->values != nullptr;
  if (!xdr_bool(x, &has)) return FALSE;
  if (x->x_op == XDR_ENCODE) return has ? enc_vals(x, a->values) : TRUE;
  if (!has) {
    // An absent list on the wire also removes values left from an earlier decode.
    free_vals(a->values);
    a->values = nullptr;
    return TRUE;
  }
  return dec_vals(x, &a->values, nullptr);
}

bool_t dec_attrs(XDR* x, attr** slot, attr* fixed) {
  for (uint32_t count = 0;; ++count) {
    if (count >= QEV_CHAIN_MAX) return FALSE;
    uint32_t len = 0;
    if (!read_len(x, QEV_NAME_MAX, &len)) return FALSE;
    // Taken before room runs, because afterwards *slot is no longer null.
    bool fresh = *slot == nullptr;
    if ((*slot == nullptr || *slot != fixed) && !room(slot, offsetof(attr, name) + len + 1)) return FALSE;
    attr* a = *slot;
    if (fresh) {
      a->values = nullptr;
      a->next = nullptr;
    }
    if (!xdr_opaque(x, a->name, len)) return FALSE;
    a->name[len] = 0;
    // A reused node still has its old values, whose blocks are decoded over in turn.
    if (!attr_values(x, a)) return FALSE;
    bool_t more = FALSE;
    if (!xdr_bool(x, &more)) return FALSE;
    if (!more) {
      // Drops old attributes beyond the end of the new list, along with their values.
      free_attrs_after(a->next);
      a->next = nullptr;
      return TRUE;
    }
    slot = &a->next;
  }
}

// A chain of fixed-size nodes: each node's body by `body`, then the flag.
template <typename T, typename F>
bool_t chain(XDR* x, T* first, F body) {
  // Releasing empties the first node but does not free it, since it belongs to the caller; the
  // nodes behind it are freed. Clearing its link makes a second release harmless.
  if (x->x_op == XDR_FREE) {
    body(x, first);
    T* n = first->next;
    first->next = nullptr;
    while (n != nullptr) {
      T* next = n->next;
      body(x, n);
      std::free(n);
      n = next;
    }
    return TRUE;
  }
  T* n = first;
  for (uint32_t count = 0;; ++count) {
    // Applies to encoding as well, so a chain of more than QEV_CHAIN_MAX nodes is not sent.
    if (count >= QEV_CHAIN_MAX) return FALSE;
    if (!body(x, n)) return FALSE;
    // When encoding this is the flag sent; when decoding xdr_bool overwrites it.
    bool_t more = n->next != nullptr;
    if (!xdr_bool(x, &more)) return FALSE;
    if (!more) {
      if (x->x_op == XDR_DECODE && n->next != nullptr) {
        T* rest = n->next;
        n->next = nullptr;
        // The recursive call empties rest and frees its followers but not rest itself, hence the
        // separate free.
        chain(&__xdr, rest, body);
        std::free(rest);
      }
      return TRUE;
    }
    if (x->x_op == XDR_DECODE && n->next == nullptr) {
      // The node is zeroed, so its body codec sees null pointers and allocates afresh.
      n->next = static_cast<T*>(std::calloc(1, sizeof(T)));
      if (n->next == nullptr) return FALSE;
    }
    n = n->next;
  }
}

// An optional record: a presence flag, then the record made whole.
template <typename T, typename F>
bool_t optional(XDR* x, T** p, F codec) {
  if (x->x_op == XDR_FREE) {
    if (*p != nullptr) {
      // The codec releases what the record points to, so it has to run before the record is freed.
      codec(x, *p);
      std::free(*p);
      *p = nullptr;
    }
    return TRUE;
  }
  bool_t has = *p != nullptr;
  if (!xdr_bool(x, &has)) return FALSE;
  if (x->x_op == XDR_ENCODE) return has ? codec(x, *p) : TRUE;
  if (!has) {
    // The sender has no record, so one left from an earlier decode is released.
    if (*p != nullptr) {
      codec(&__xdr, *p);
      std::free(*p);
      *p = nullptr;
    }
    return TRUE;
  }
  // An existing record is kept and decoded over. If the codec then fails, *p still holds the
  // record for a later release.
  if (!room(p, sizeof(T))) return FALSE;
  return codec(x, *p);
}

// A reference: the record itself with no flag (made whole when decoding).
template <typename T, typename F>
bool_t ref(XDR* x, T** p, F codec) {
  if (x->x_op == XDR_FREE) {
    if (*p != nullptr) {
      codec(x, *p);
      std::free(*p);
      *p = nullptr;
    }
    return TRUE;
  }
  // With no flag on the wire there is no way to send an absent record, so null fails.
  if (x->x_op == XDR_ENCODE) return *p != nullptr && codec(x, *p);
  if (!room(p, sizeof(T))) return FALSE;
  return codec(x, *p);
}

bool_t resid_body(XDR* x, residlist* n) { return xdr_resid(x, &n->rid); }
// The attributes go before the id, in the same order as in xdr_resource.
bool_t reslist_body(XDR* x, reslist* n) {
  return xdr_attrlist_p(x, &n->attrs) && xdr_resid(x, &n->rid);
}

bool_t parms_body(XDR* x, vrdnauth_parms* p) {
  using qev::xdr_text;
  // The order of these calls is the wire order, and the first failure stops the rest.
  if (!xdr_int32_t(x, &p->time) || !xdr_int32_t(x, &p->exptime) || !xdr_text(x, &p->domaintype, QEV_TEXT_MAX) ||
      !xdr_text(x, &p->domain, QEV_TEXT_MAX) || !xdr_int32_t(x, &p->canonclient) ||
      !xdr_text(x, &p->machname, QEV_TEXT_MAX) || !xdr_int32_t(x, &p->application) ||
      !xdr_text(x, &p->user, QEV_TEXT_MAX))
    return FALSE;
  // A count without an array is refused here, before xdr_array would walk the null pointer.
  if (x->x_op == XDR_ENCODE && p->groups_len > 0 && p->groups == nullptr) return FALSE;
  if (!xdr_array(x, reinterpret_cast<char**>(&p->groups), &p->groups_len, QEV_GROUPS_MAX, sizeof(char*),
                 reinterpret_cast<xdrproc_t>(xdr_stringp)))
    return FALSE;
  return xdr_attrlist_p(x, &p->attributes);
}

// The union of every reply: status, then the errinfo of arms 1 and 2 and
// the result of arms 0 and 1.
template <typename R, typename F>
bool_t reply(XDR* x, R* r, F result) {
  // Both parts are released without looking at the status, which relies on the unused ones being
  // null.
  if (x->x_op == XDR_FREE) {
    xdr_errinfo(x, &r->err);
    return result(x, r);
  }
  if (!xdr_qev_status(x, &r->status)) return FALSE;
  // A warning carries its error record and then the result; a status outside the three fails in
  // both directions.
  switch (r->status) {
    case QEV_OK: return result(x, r);
    case QEV_WARNING: return xdr_errinfo(x, &r->err) && result(x, r);
    case QEV_ERROR: return xdr_errinfo(x, &r->err);
    default: return FALSE;
  }
}

}  // namespace

namespace qev {

bool_t xdr_text(XDR* x, char** s, uint32_t max) {
  switch (x->x_op) {
    case XDR_ENCODE: {
      // Null is sent as an empty string, so the receiver gets "" and cannot tell the two apart.
      char* p = *s != nullptr ? *s : const_cast<char*>("");
      return xdr_string(x, &p, max);
    }
    case XDR_DECODE: {
      uint32_t len = 0;
      if (!read_len(x, max, &len)) return FALSE;
      // *s must be null or a heap block: null makes realloc allocate, and a failure leaves the old
      // block in place.
      char* p = static_cast<char*>(std::realloc(*s, static_cast<size_t>(len) + 1));
      if (p == nullptr) return FALSE;
      *s = p;
      // *s already holds the block, so a failed read does not lose it.
      if (!xdr_opaque(x, p, len)) return FALSE;
      p[len] = 0;
      return TRUE;
    }
    case XDR_FREE:
      std::free(*s);
      *s = nullptr;
      return TRUE;
  }
  return FALSE;
}

}  // namespace qev

extern "C" {

QEV_EXPORT bool_t xdr_vallist(XDR* x, val* first) {
  if (first == nullptr) return FALSE;
  switch (x->x_op) {
    case XDR_ENCODE: return enc_vals(x, first);
    case XDR_DECODE: {
      // Passing first as the fixed node keeps it from being reallocated, so the local head does
      // not change. first must have room for QEV_VALUE_MAX + 1 bytes of text.
      val* head = first;
      return dec_vals(x, &head, first);
    }
    case XDR_FREE:
      // The first node is the caller's, so only the nodes behind it are freed.
      free_vals(first->next);
      first->next = nullptr;
      return TRUE;
  }
  return FALSE;
}

QEV_EXPORT bool_t xdr_attrlist(XDR* x, attr* first) {
  if (first == nullptr) return FALSE;
  switch (x->x_op) {
    case XDR_ENCODE:
      // For each attribute the name goes first, then its values with their presence flag, then the
      // flag for a further attribute.
      for (const attr* a = first; a != nullptr; a = a->next) {
        bool_t more = a->next != nullptr;
        if (!enc_inline(x, a->name, QEV_NAME_MAX) || !attr_values(x, const_cast<attr*>(a)) || !xdr_bool(x, &more))
          return FALSE;
      }
      return TRUE;
    case XDR_DECODE: {
      // first is never reallocated, so its name must have room for QEV_NAME_MAX + 1 bytes.
      attr* head = first;
      return dec_attrs(x, &head, first);
    }
    case XDR_FREE:
      free_vals(first->values);
      first->values = nullptr;
      free_attrs_after(first->next);
      first->next = nullptr;
      return TRUE;
  }
  return FALSE;
}

QEV_EXPORT bool_t xdr_errinfo(XDR* x, errinfo* e) {
  // The 1024 limit holds for sending too: a longer text fails the whole reply.
  return xdr_int32_t(x, &e->number) && qev::xdr_text(x, &e->text, 1024);
}

QEV_EXPORT bool_t xdr_resid(XDR* x, resid* r) {
  // The id takes 32 bytes with no length in front, followed by 4 for seq: 36 bytes on the wire.
  return xdr_opaque(x, reinterpret_cast<char*>(r->id), 32) && xdr_u_int32_t(x, &r->seq);
}

QEV_EXPORT bool_t xdr_residlist(XDR* x, residlist* first) { return chain(x, first, resid_body); }

QEV_EXPORT bool_t xdr_attrlist_p(XDR* x, attrlist* list) { return optional(x, list, xdr_attrlist); }

QEV_EXPORT bool_t xdr_resource(XDR* x, resource* r) { return xdr_attrlist_p(x, &r->attrs) && xdr_resid(x, &r->rid); }

QEV_EXPORT bool_t xdr_reslist(XDR* x, reslist* first) { return chain(x, first, reslist_body); }

// A plain integer with no range check here; reply rejects unknown values.
QEV_EXPORT bool_t xdr_qev_status(XDR* x, int32_t* s) { return xdr_int32_t(x, s); }
QEV_EXPORT bool_t xdr_qev_direction(XDR* x, int32_t* d) { return xdr_int32_t(x, d); }

// Fixes the limit so that the function has the two-argument form xdr_array needs for its elements.
QEV_EXPORT bool_t xdr_stringp(XDR* x, char** text) { return qev::xdr_text(x, text, 1024); }

QEV_EXPORT bool_t xdr_vrdnauth_parms(XDR* x, vrdnauth_parms* first) { return chain(x, first, parms_body); }

QEV_EXPORT bool_t xdr_vrdnauth_ocred(XDR* x, vrdnauth_ocred* c) {
  // A length without bytes is refused before xdr_bytes would read from null.
  if (x->x_op == XDR_ENCODE && c->length > 0 && c->bytes == nullptr) return FALSE;
  return xdr_bytes(x, &c->bytes, &c->length, QEV_OCRED_MAX);
}

QEV_EXPORT bool_t xdr_vrdnsvc_parms(XDR* x, vrdnsvc_parms* s) {
  return qev::xdr_text(x, &s->text1, QEV_TEXT_MAX) && xdr_int32_t(x, &s->word1) && xdr_int32_t(x, &s->word2) &&
         qev::xdr_text(x, &s->text2, QEV_TEXT_MAX);
}

QEV_EXPORT bool_t xdr_QEVPROC_GETIDS_args(XDR* x, QEVPROC_GETIDS_args* a) {
  return xdr_int32_t(x, &a->max) && ref(x, &a->query, xdr_attrlist);
}

QEV_EXPORT bool_t xdr_QEVPROC_RETRIEVE_args(XDR* x, QEVPROC_RETRIEVE_args* a) {
  return xdr_int32_t(x, &a->sizehint) && ref(x, &a->ids, xdr_residlist) && xdr_attrlist_p(x, &a->reserved) &&
         xdr_attrlist_p(x, &a->wanted);
}

// Shared by update, create and delete. The resource must be present, because ref sends no flag for
// it.
static bool_t res_args(XDR* x, QEVPROC_RES_args* a) {
  return ref(x, &a->res, xdr_resource) && xdr_qev_direction(x, &a->direction);
}
QEV_EXPORT bool_t xdr_QEVPROC_UPDATE_args(XDR* x, QEVPROC_UPDATE_args* a) { return res_args(x, a); }
QEV_EXPORT bool_t xdr_QEVPROC_CREATE_args(XDR* x, QEVPROC_CREATE_args* a) { return res_args(x, a); }
QEV_EXPORT bool_t xdr_QEVPROC_DELETE_args(XDR* x, QEVPROC_DELETE_args* a) { return res_args(x, a); }

QEV_EXPORT bool_t xdr_VRDN_AUTH_args(XDR* x, VRDN_AUTH_args* a) {
  // Unlike the resource calls, the parameters may be absent.
  return qev::xdr_text(x, &a->service, QEV_TEXT_MAX) && optional(x, &a->parms, xdr_vrdnauth_parms);
}
QEV_EXPORT bool_t xdr_VRDN_PARMS_args(XDR* x, VRDN_PARMS_args* a) { return xdr_VRDN_AUTH_args(x, a); }
QEV_EXPORT bool_t xdr_VRDN_REAUTH_args(XDR* x, VRDN_REAUTH_args* a) {
  return optional(x, &a->cred, xdr_vrdnauth_ocred);
}

QEV_EXPORT bool_t xdr_getids_reply(XDR* x, getids_reply* r) {
  return reply(x, r, [](XDR* s, getids_reply* p) {
    return xdr_int32_t(s, &p->modtime) && optional(s, &p->ids, xdr_residlist);
  });
}

QEV_EXPORT bool_t xdr_retrieve_reply(XDR* x, retrieve_reply* r) {
  return reply(x, r, [](XDR* s, retrieve_reply* p) { return optional(s, &p->resources, xdr_reslist); });
}

QEV_EXPORT bool_t xdr_update_reply(XDR* x, update_reply* r) {
  return reply(x, r, [](XDR* s, update_reply* p) { return xdr_resid(s, &p->rid); });
}

QEV_EXPORT bool_t xdr_create_reply(XDR* x, create_reply* r) {
  return reply(x, r, [](XDR* s, create_reply* p) { return xdr_resource(s, &p->res); });
}

QEV_EXPORT bool_t xdr_delete_reply(XDR* x, delete_reply* r) {
  // A delete has no result, so a successful reply consists of the status alone.
  return reply(x, r, [](XDR*, delete_reply*) -> bool_t { return TRUE; });
}

QEV_EXPORT bool_t xdr_vrdnauth_reply(XDR* x, vrdnauth_reply* r) {
  return reply(x, r, [](XDR* s, vrdnauth_reply* p) {
    return optional(s, &p->cred, xdr_vrdnauth_ocred) && optional(s, &p->svc, xdr_vrdnsvc_parms);
  });
}

QEV_EXPORT bool_t xdr_vrdnparms_reply(XDR* x, vrdnparms_reply* r) {
  // The first parameter record is part of the reply itself, so no presence flag goes in front and
  // releasing frees just the records chained behind it.
  return reply(x, r, [](XDR* s, vrdnparms_reply* p) { return xdr_vrdnauth_parms(s, &p->parms); });
}

// Fixed-size variants.
static bool_t bogus_val(XDR* x, val* v) {
  if (x->x_op == XDR_ENCODE) {
    // Nodes made by the list operations are sized to their text.
    char buf[QEV_VALUE_MAX + 1] = {};
    // Copying the full width straight from the node would read past a block sized to its text. The
    // buffer supplies the zero padding.
    std::memcpy(buf, v->text, strnlen(v->text, QEV_VALUE_MAX));
    return xdr_opaque(x, buf, sizeof buf);
  }
  // A value owns nothing further; chain frees the nodes behind the first.
  if (x->x_op == XDR_FREE) return TRUE;
  // Writes the full width into the node, so reused nodes must be whole records, as the ones chain
  // allocates are.
  if (!xdr_opaque(x, v->text, QEV_VALUE_MAX + 1)) return FALSE;
  // The peer's last byte may not be 0, so the terminator is forced.
  if (x->x_op == XDR_DECODE) v->text[QEV_VALUE_MAX] = 0;
  return TRUE;
}

QEV_EXPORT bool_t bogus_xdr_vallist(XDR* x, val* first) {
  if (first == nullptr) return FALSE;
  return chain(x, first, bogus_val);
}

// Values come before the name here, the reverse of xdr_attrlist. The name has a fixed width, but
// the values keep the variable-length form.
static bool_t bogus_attr(XDR* x, attr* a) {
  if (x->x_op == XDR_FREE) {
    free_vals(a->values);
    a->values = nullptr;
    return TRUE;
  }
  if (x->x_op == XDR_DECODE) {
    bool_t has = FALSE;
    if (!xdr_bool(x, &has)) return FALSE;
    // Old values are freed instead of decoded over, so the new chain starts from nothing.
    free_vals(a->values);
    a->values = nullptr;
    if (has && !dec_vals(x, &a->values, nullptr)) return FALSE;
  } else if (!attr_values(x, a)) {
    return FALSE;
  }
  if (x->x_op == XDR_ENCODE) {
    char buf[QEV_NAME_MAX + 1] = {};
    std::memcpy(buf, a->name, strnlen(a->name, QEV_NAME_MAX));
    return xdr_opaque(x, buf, sizeof buf);
  }
  if (!xdr_opaque(x, a->name, QEV_NAME_MAX + 1)) return FALSE;
  a->name[QEV_NAME_MAX] = 0;
  return TRUE;
}

QEV_EXPORT bool_t bogus_xdr_attrlist(XDR* x, attr* first) {
  if (first == nullptr) return FALSE;
  // Decoding writes full-width names, so first and any nodes already behind it must be whole
  // records.
  return chain(x, first, bogus_attr);
}

}  // extern "C"
