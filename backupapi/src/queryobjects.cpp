// Object records: creation and deletion, object vectors, the query's result
// store, and the two conversions of a stored entry: a save record of the file
// index (or of a save-file header) into an object record, and an object
// record into the caller's descriptor.
#include <stdlib.h>

#include "callnet/xdrfr.h"
#include "cbbsa.h"
#include "hostbase/timefmt.h"

namespace {

// Returns the code it reports, so a failed check fits in one return statement.
int32_t bad_param(BSA_Handle h, const char* name, const char* value) {
  _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, name, value);
  return CBBSA_RC_BAD_PARAMETER;
}

int32_t no_memory(BSA_Handle h, size_t size, const char* what) {
  _cbbsa_message(h, CBBSA_RC_ALLOCATION_FAILURE, CBBSA_LONG, static_cast<long>(size), what);
  return CBBSA_RC_ALLOCATION_FAILURE;
}

// xdr_free releases what the record points to, not the record. Zeroing it afterwards makes a
// second call harmless.
void free_saverec(saverec* sr) {
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_saverec), reinterpret_cast<char*>(sr));
  memset(sr, 0, sizeof *sr);
}

// Copies a stored string into a caller's field; `code` when it does not fit.
int32_t bounded(BSA_Handle h, char* dst, size_t size, const char* src, int32_t code) {
  const size_t n = src ? strlen(src) : 0;
  // A length equal to size is refused too, because the terminator needs a byte: a 64-byte field
  // holds at most 63 characters. A text is never cut, and a null source gives an empty field.
  if (n >= size) {
    _cbbsa_message(h, code, CBBSA_LONG, static_cast<int>(n), static_cast<int>(size));
    return code;
  }
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
  return 0;
}

}  // namespace

int32_t _cbbsa_create_cbbsa_object_t(BSA_Handle h, cbbsa_object_t** out) {
  return cbbsa::framed(h, ID__cbbsa_create_cbbsa_object_t, out, [&]() -> int32_t {
    if (!out) return bad_param(h, "object_pp", "NULL");
    // *out must start as null; otherwise an object still held there would be lost.
    if (*out) return bad_param(h, "*object_pp", "not NULL");
    // Zeroed memory matters for deletion: xdr_free finds null pointers in the parts that were
    // never filled and the chain ends at once.
    auto* o = static_cast<cbbsa_object_t*>(calloc(1, sizeof(cbbsa_object_t)));
    if (!o) return no_memory(h, sizeof(cbbsa_object_t), "cbbsa_object_t");
    o->buffer_size = CBBSA_OBJECT_BUFSIZE;
    o->magic = CBBSA_MAGIC_LIVE;
    // 0 is a valid file descriptor, so the zeroed field would look like an open file.
    o->file_handle.fd = -1;
    _cbbsa_init_objectdescriptor(&o->descriptor);
    *out = o;
    return 0;
  });
}

int32_t _cbbsa_create_cbbsa_object_t_vector(BSA_Handle h, cbbsa_object_t*** out, uint32_t count) {
  return cbbsa::framed(h, ID__cbbsa_create_cbbsa_object_t_vector, out, [&]() -> int32_t {
    if (!out) return bad_param(h, "vector_pp", "NULL");
    // The extra slot is the terminator. The cast before the addition keeps a count of 4294967295
    // from wrapping to 0 where size_t has 64 bits.
    const size_t size = (static_cast<size_t>(count) + 1) * sizeof(cbbsa_object_t*);
    *out = static_cast<cbbsa_object_t**>(calloc(static_cast<size_t>(count) + 1, sizeof(cbbsa_object_t*)));
    if (!*out) return no_memory(h, size, "cbbsa_object_t vector");
    return 0;
  });
}

// Deletes the object and those linked behind it through next, so unlink an object first if the
// rest of its chain must live on.
int32_t _cbbsa_delete_cbbsa_object_t(BSA_Handle h, cbbsa_object_t* rec) {
  return cbbsa::framed(h, ID__cbbsa_delete_cbbsa_object_t, rec, [&]() -> int32_t {
    if (!rec) {
      int32_t rc = bad_param(h, "object_p", "NULL");
      _cbbsa_change_result(h, &rc, 0, 1);
      return rc;
    }
    // The chain is walked, not recursed: a long done list cannot exhaust the stack.
    while (rec) {
      // Read now, since the object is freed before the loop moves on.
      cbbsa_object_t* next = rec->next;
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbbsa_objectdescriptor_t),
               reinterpret_cast<char*>(&rec->wire_descriptor));
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbbsa_copyid_t), reinterpret_cast<char*>(&rec->wire_copyid));
      // On the save road the save record's counted bytes lie in the
      // object's own buffer; only what was allocated goes to the codec.
      saverec& sr = rec->save_record;
      // True for a pointer into the object's own data buffer. Such bytes were not allocated on
      // their own, and passing them to free would corrupt the heap, so the two fields are emptied
      // before the codec sees them.
      const auto own = [&](const char* p) { return p >= rec->data_buffer && p < rec->data_buffer + sizeof rec->data_buffer; };
      if (own(sr.sr_fid.fileid_val)) sr.sr_fid = fileid{};
      if (own(sr.sr_cattr.clientattr_val)) sr.sr_cattr = clientattr{};
      free_saverec(&rec->save_record);
      rec->magic = CBBSA_MAGIC_DEAD;
      free(rec);
      rec = next;
    }
    return 0;
  });
}

// Deletion stops at the first null slot, so the vector must be filled without gaps. A null vector
// is accepted.
int32_t _cbbsa_delete_cbbsa_object_t_vector(BSA_Handle h, cbbsa_object_t** vector) {
  return cbbsa::framed(h, ID__cbbsa_delete_cbbsa_object_t_vector, vector, [&]() -> int32_t {
    if (!vector) return 0;
    for (cbbsa_object_t** p = vector; *p; ++p) {
      _cbbsa_delete_cbbsa_object_t(h, *p);  // a failing delete is traced and ignored
      *p = nullptr;
    }
    free(vector);
    return 0;
  });
}

// Empties the query but does not free q itself. Pointers are set to null as they are released, so
// calling it again, or on a zeroed query, does no harm.
int32_t _cbbsa_delete_query_results(BSA_Handle h, cbbsa_query_t* q) {
  return cbbsa::framed(h, ID__cbbsa_delete_query_results, q, [&]() -> int32_t {
    if (!q) return bad_param(h, "cbbsa_query_t", "NULL");
    _cbbsa_delete_cbbsa_object_t_vector(h, q->results);
    q->results = nullptr;
    q->cursor = nullptr;
    q->match_count = 0;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_sreca), reinterpret_cast<char*>(&q->answer));
    // xdr_free releases the parts but does not reset the scalar fields, so the whole answer is
    // cleared.
    q->answer = sreca{};
    free(q->token);
    q->token = nullptr;
    free(q->fx_query.name);
    q->fx_query.name = nullptr;
    if (q->fx_query.fid) {
      // The bytes go before the structure that points to them.
      free(q->fx_query.fid->fileid_val);
      free(q->fx_query.fid);
      q->fx_query.fid = nullptr;
    }
    free(q->copyid_buf);
    q->copyid_buf = nullptr;
    q->copyid_len = 0;
    q->lookup_count = 0;
    return 0;
  });
}

// Turns a save record into an object and takes its memory over. After a wrong type the caller
// still owns sr; after a failed creation it has been freed; from then on it is empty. If decoding
// fails, the object stays in *slot for the caller to delete.
int32_t _cbbsa_decode_saverec(BSA_Handle h, cbbsa_object_t** slot, saverec* sr) {
  return cbbsa::framed(h, ID__cbbsa_decode_saverec, sr, [&]() -> int32_t {
    if (!sr) return bad_param(h, "save record", "NULL");
    if (sr->sr_catype != CATYPE_BSA) {
      _cbbsa_message(h, CBBSA_RC_OUT_OF_RANGE, CBBSA_LONG, "sr_catype", static_cast<int>(CATYPE_BSA),
                     static_cast<int>(sr->sr_catype), static_cast<int>(CATYPE_BSA));
      return CBBSA_RC_OUT_OF_RANGE;
    }
    if (int32_t rc = _cbbsa_create_cbbsa_object_t(h, slot)) {
      free_saverec(sr);
      return rc;
    }
    cbbsa_object_t* o = *slot;
    // The record takes the entry's strings and byte arrays over.
    o->save_record = *sr;
    // The assignment copied only pointers. Clearing sr leaves the object as sole owner and
    // prevents a double free.
    memset(sr, 0, sizeof *sr);
    const saverec& r = o->save_record;
    XDR x;
    // The stream reads straight from the record's bytes. The client attribute holds the encoded
    // descriptor and the file id holds the encoded copy id, so two decodes are needed; the second
    // is skipped if the first fails.
    xdrmem_create(&x, r.sr_cattr.clientattr_val, r.sr_cattr.clientattr_len, XDR_DECODE);
    bool ok = r.sr_cattr.clientattr_val && xdr_cbbsa_objectdescriptor_t(&x, &o->wire_descriptor);
    xdr_destroy(&x);
    if (ok) {
      xdrmem_create(&x, r.sr_fid.fileid_val, r.sr_fid.fileid_len, XDR_DECODE);
      ok = r.sr_fid.fileid_val && xdr_cbbsa_copyid_t(&x, &o->wire_copyid);
      xdr_destroy(&x);
    }
    if (!ok) {
      _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG,
                     cbbsa::text(165, "could not decode the xdr stream"));
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    // Taken from the save record's length; _cbbsa_set_objectdescriptor reports it later as the
    // object size.
    o->byte_count = r.sr_length;
    return 0;
  });
}

// Copies the decoded entry into the caller's fixed-size fields. The first text that is too long or
// value that is refused ends the work, leaving the descriptor partly filled, so its content counts
// only when the result is 0.
int32_t _cbbsa_set_objectdescriptor(BSA_Handle h, ObjectDescriptor* d, cbbsa_object_t* obj) {
  return cbbsa::framed(h, ID__cbbsa_set_objectdescriptor, d, [&]() -> int32_t {
    if (!d) return bad_param(h, "ObjectDescriptor", "NULL");
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, obj)) return rc;
    // Resets the fields first, so that nothing from an earlier object shows through.
    _cbbsa_init_objectdescriptor(d);
    const cbbsa_objectdescriptor_t& w = obj->wire_descriptor;
    if (w.version != 0 && w.version != 1) {
      _cbbsa_message(h, BSA_RC_INVALID_VERSION, CBBSA_LONG, w.version);
      return BSA_RC_INVALID_VERSION;
    }
    d->version = static_cast<uint32_t>(w.version);
    int32_t rc = bounded(h, d->objectOwner.appObjectOwner, BSA_MAX_OBJECTOWNER, w.appObjectOwner,
                         BSA_RC_APP_OBJECTOWNER_TOO_LONG);
    if (!rc)
      rc = bounded(h, d->objectOwner.bsaObjectOwner, BSA_MAX_OBJECTOWNER, w.bsaObjectOwner,
                   BSA_RC_BSA_OBJECTOWNER_TOO_LONG);
    if (!rc)
      rc = bounded(h, d->objectName.objectSpaceName, BSA_MAX_OBJECTSPACENAME, w.objectSpaceName,
                   BSA_RC_OBJECTSPACENAME_TOO_LONG);
    if (!rc) rc = bounded(h, d->objectName.pathName, BSA_MAX_PATHNAME, w.pathName, BSA_RC_PATHNAME_TOO_LONG);
    if (rc) return rc;
    const int32_t created = w.createTime;
    // The time is given in local time. If the conversion fails, createTime keeps its initial value
    // and the call goes on.
    if (struct tm* t = pc_localtime(&created)) {
      d->createTime = {t->tm_sec, t->tm_min,  t->tm_hour, t->tm_mday, t->tm_mon,
                       t->tm_year, t->tm_wday, t->tm_yday, t->tm_isdst};
    }
    d->copyType = static_cast<CopyType>(w.copyType);
    if (int32_t c = _cbbsa_check_copytype(h, &d->copyType)) return c;
    // The restore order comes from the copy id inside the encoded descriptor, whereas copyId below
    // is taken from the separately decoded one. The two must not be swapped.
    d->restoreOrder = {w.copyId.left, w.copyId.right};
    rc = bounded(h, d->lGName, BSA_MAX_LGNAME, w.lGName, BSA_RC_LGNAME_TOO_LONG);
    if (!rc) rc = bounded(h, d->copyGpName, BSA_MAX_COPYGPNAME, w.copyGpName, BSA_RC_COPYGPNAME_TOO_LONG);
    if (!rc)
      rc = bounded(h, d->resourceType, BSA_MAX_RESOURCETYPE, w.resourceType, BSA_RC_RESOURCETYPE_TOO_LONG);
    if (rc) return rc;
    d->objectType = static_cast<ObjectType>(w.objectType);
    if (int32_t c = _cbbsa_check_objecttype(h, &d->objectType)) return c;
    d->objectStatus = static_cast<ObjectStatus>(w.objectStatus);
    if (int32_t c = _cbbsa_check_objectstatus(h, &d->objectStatus)) return c;
    rc = bounded(h, d->description, BSA_MAX_DESCRIPTION, w.description, BSA_RC_DESCRIPTION_TOO_LONG);
    if (!rc) rc = bounded(h, d->objectInfo, BSA_MAX_OBJECTINFO, w.objectInfo, BSA_RC_OBJECTINFO_TOO_LONG);
    if (rc) return rc;
    d->copyId = {obj->wire_copyid.left, obj->wire_copyid.right};
    // The high half is always 0; the byte count goes into the low half.
    d->objectSize = {0, obj->byte_count};
    return 0;
  });
}
