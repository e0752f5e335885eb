// The record of one backup object on the save road: the values it fills in (save record, file handle, wire descriptor), the
// object's save-file header and the end of its save file.
#include <stdlib.h>
#include <time.h>

#include "cbbsa.h"
#include "sectionpipe.h"
#include "cbx/cbxstate.h"
#include "hostbase/timefmt.h"

namespace {

// Sends the message and hands back the code, so that a check can report and return in one
// statement. Both strings fill %s places and must not be null, which is why callers pass the word
// "NULL".
int32_t bad_parameter(BSA_Handle h, const char* name, const char* value) {
  _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, name, value);
  return CBBSA_RC_BAD_PARAMETER;
}

// The cast matches the %ld in the message text; a size_t passed through variable arguments is not
// converted by itself.
int32_t allocation_failure(BSA_Handle h, size_t size, const char* what) {
  _cbbsa_message(h, CBBSA_RC_ALLOCATION_FAILURE, CBBSA_LONG, static_cast<long>(size), what);
  return CBBSA_RC_ALLOCATION_FAILURE;
}

// Copies at most field bytes, so a descriptor field filled to its full width without a terminating
// zero is not read past its end: 64 used bytes of 64 give an allocation of 65. The caller owns the
// result.
char* dup_text(const char* s, size_t field) {
  const size_t n = strnlen(s, field);
  char* out = static_cast<char*>(malloc(n + 1));
  if (!out) return nullptr;
  memcpy(out, s, n);
  out[n] = '\0';
  return out;
}

}  // namespace

// Needs wire_copyid to be set already, since its left word becomes the offset. sr_name is left as
// it is; _cbbsa_init_cbbsa_object_t() has stored it before this call.
int32_t _cbbsa_init_saverecord(BSA_Handle h, cbbsa_object_t* obj, int32_t save_time) {
  return cbbsa::framed(h, ID__cbbsa_init_saverecord, obj, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, obj)) return rc;
    saverec& sr = obj->save_record;
    sr.sr_offset = obj->wire_copyid.left;
    sr.sr_length = 0;
    sr.sr_savetime = save_time;
    sr.sr_appid = cbbsa::sess(h)->application_id;
    sr.sr_ar = nullptr;
    sr.sr_catype = CATYPE_BSA;
    return 0;
  });
}

int32_t _cbbsa_init_filehandle(BSA_Handle h, save_handle* fh, cbbsa_object_t* obj) {
  return cbbsa::framed(h, ID__cbbsa_init_filehandle, obj, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, obj)) return rc;
    if (!fh) return bad_parameter(h, "filehandle_p", "NULL");
    // Must come before the assignments below, which replace single values of the freshly
    // initialized handle.
    xfer_handle_init(fh, -1, 1);
    fh->offset = 0;
    fh->checksum = 0;
    fh->buffer = nullptr;
    fh->buffer_size = cbbsa::sess(h)->options.read_size;
    // Borrowed from the object and not a copy: the handle is usable only while obj exists and must
    // not free this buffer.
    fh->attr_buffer = obj->data_buffer;
    fh->attr_size = CBBSA_OBJECT_BUFSIZE;
    return 0;
  });
}

// Fills the wire form with its own copies of the texts and of the opaque data. wire must be zeroed
// or filled by an earlier call, because its old contents are freed first; uninitialized memory
// would be taken for pointers.
int32_t _cbbsa_init_xdr_objectdescriptor(BSA_Handle h, cbbsa_objectdescriptor_t* wire, ObjectDescriptor* d,
                                         DataBlock* b) {
  return cbbsa::framed(h, ID__cbbsa_init_xdr_objectdescriptor, d, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
    if (!wire) return bad_parameter(h, "xdr_objectdescriptor_p", "NULL");
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbbsa_objectdescriptor_t), reinterpret_cast<char*>(wire));
    // Leaves null in each text not yet copied. The failure path in the loop relies on this when it
    // frees a partly filled descriptor.
    memset(wire, 0, sizeof *wire);
    wire->version = static_cast<int32_t>(d->version);
    struct Text {
      char** dst;
      const char* src;
      size_t field;
    } texts[] = {
        {&wire->bsaObjectOwner, d->objectOwner.bsaObjectOwner, BSA_MAX_OBJECTOWNER},
        {&wire->appObjectOwner, d->objectOwner.appObjectOwner, BSA_MAX_OBJECTOWNER},
        {&wire->objectSpaceName, d->objectName.objectSpaceName, BSA_MAX_OBJECTSPACENAME},
        {&wire->pathName, d->objectName.pathName, BSA_MAX_PATHNAME},
        {&wire->lGName, d->lGName, BSA_MAX_LGNAME},
        {&wire->copyGpName, d->copyGpName, BSA_MAX_COPYGPNAME},
        {&wire->resourceType, d->resourceType, BSA_MAX_RESOURCETYPE},
        {&wire->description, d->description, BSA_MAX_DESCRIPTION},
        {&wire->objectInfo, d->objectInfo, BSA_MAX_OBJECTINFO},
    };
    for (const Text& t : texts) {
      *t.dst = dup_text(t.src, t.field);
      if (!*t.dst) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_cbbsa_objectdescriptor_t), reinterpret_cast<char*>(wire));
        memset(wire, 0, sizeof *wire);
        // Reached after the partial copies have been released, so the caller finds an empty
        // descriptor and has nothing to clean up. The size is the one dup_text() asked for, with
        // the terminating zero.
        return allocation_failure(h, strnlen(t.src, t.field) + 1, "object descriptor string");
      }
    }
    // The time helpers get a local copy, so the caller's descriptor stays as it was. An unset time
    // travels as 0, and so does one that converts to a negative number.
    BSA_Tm tm = d->createTime;
    const int64_t t = cbbsa_tm_is_zero(&tm) ? 0 : cbbsa_mktime(&tm);
    wire->createTime = static_cast<int32_t>(t < 0 ? 0 : t);
    wire->copyType = static_cast<int32_t>(d->copyType);
    wire->copyId.left = d->restoreOrder.high;  // the restore order travels in this place
    wire->copyId.right = d->restoreOrder.low;
    wire->objectSize.left = d->objectSize.high;
    wire->objectSize.right = d->objectSize.low;
    wire->objectType = static_cast<int32_t>(d->objectType);
    wire->objectStatus = static_cast<int32_t>(d->objectStatus);
    // A block of length 0 with a buffer carries the object's opaque data:
    // a 32-bit byte count, then the bytes.
    if (b && b->bufferLen == 0 && b->numBytes == 0 && b->bufferPtr) {
      uint32_t n = 0;
      // Copied bytewise because the caller's buffer need not be aligned for a 32-bit read. As
      // bufferLen is 0 here, this count alone gives the length: a count of 3 means 7 bytes are
      // read in all, and the caller must provide them.
      memcpy(&n, b->bufferPtr, sizeof n);
      if (n > 0) {
        char* copy = static_cast<char*>(malloc(n));
        if (copy) {
          memcpy(copy, static_cast<const char*>(b->bufferPtr) + sizeof n, n);
          // From here the copy belongs to wire and is released with it by xdr_free().
          wire->data.data_val = copy;
          wire->data.data_len = n;
        } else {
          allocation_failure(h, n, "object opaque data");  // the object goes on without it
        }
      }
    }
    return 0;
  });
}

// Prepares an object for saving, each step using the one before: the copy id goes into the save
// record, and the completed descriptor into the wire form. d is also an output: its copyId,
// restoreOrder and createTime are overwritten for the caller.
int32_t _cbbsa_init_cbbsa_object_t(BSA_Handle h, cbbsa_object_t* obj, ObjectDescriptor* d, int32_t save_time,
                                   DataBlock* b) {
  return cbbsa::framed(h, ID__cbbsa_init_cbbsa_object_t, obj, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
    if (!obj) return bad_parameter(h, "object_p", "NULL");
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, obj)) return rc;
    char* name = nullptr;
    int32_t rc = _cbbsa_create_filename(h, &name, &d->objectName);
    // A missing object name is the caller's mistake and keeps its own code; other failures go
    // through _cbbsa_change_result() towards a system error.
    if (rc == BSA_RC_NULL_OBJECTNAME) {
      _cbbsa_message(h, BSA_RC_NULL_OBJECTNAME, CBBSA_LONG);
      return rc;
    }
    if (rc != 0) {
      _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
      return rc;
    }
    // The object owns its name, so the one from an earlier use is released first. After this the
    // new name stays with the object, even if a later step fails.
    free(obj->save_record.sr_name);
    obj->save_record.sr_name = name;
    // The copy id: the save set's id and the stream's offset at this object.
    // A save set through the server is known by the server's id.
    cbx_sc* sc = cbx_getsc();
    const cbbsa_saveset_t* ss = cbbsa::sess(h)->saveset;
    // A server id other than 0 wins over the stream's: with 7 from the server and 42 in the stream
    // the id is 7, with 0 from the server it is 42. Without either it is 0.
    obj->wire_copyid.left = ss && ss->server_ssid ? ss->server_ssid : sc ? sc->ssid : 0;
    obj->wire_copyid.right = sc ? sc->nbytes : 0;
    d->copyId.high = d->restoreOrder.high = obj->wire_copyid.left;
    d->copyId.low = d->restoreOrder.low = obj->wire_copyid.right;
    if ((rc = _cbbsa_init_saverecord(h, obj, save_time)) != 0) return rc;
    if ((rc = _cbbsa_init_filehandle(h, &obj->file_handle, obj)) != 0) return rc;
    // Every object of the transaction carries the save set's time.
    const int32_t t = save_time;
    // If the time cannot be converted, createTime keeps the value the caller gave.
    if (struct tm* lt = pc_localtime(&t)) {
      d->createTime = BSA_Tm{lt->tm_sec, lt->tm_min, lt->tm_hour, lt->tm_mday, lt->tm_mon,
                             lt->tm_year, lt->tm_wday, lt->tm_yday, lt->tm_isdst};
    }
    if ((rc = _cbbsa_copy_objectdescriptor(h, &obj->descriptor, d)) != 0) return rc;
    // Set explicitly because the wire descriptor takes its copyId from this field, so it must hold
    // the id computed above.
    obj->descriptor.restoreOrder = d->restoreOrder;
    return _cbbsa_init_xdr_objectdescriptor(h, &obj->wire_descriptor, &obj->descriptor, b);
  });
}

// Encodes descriptor and copy id one behind the other into data_buffer, then writes the save-file
// header that refers to both. Needs the record and wire descriptor prepared by
// _cbbsa_init_cbbsa_object_t().
int32_t _cbbsa_output_xdr_objectdescriptor(BSA_Handle h, cbbsa_object_t* obj, XDR* stream) {
  return cbbsa::framed(h, ID__cbbsa_output_xdr_objectdescriptor, obj, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, obj)) return rc;
    if (!stream) return bad_parameter(h, "xdr_stream_p", "NULL");
    XDR mem;
    xdrmem_create(&mem, obj->data_buffer, sizeof obj->data_buffer, XDR_ENCODE);
    struct Guard {
      XDR* x;
      ~Guard() { xdr_destroy(x); }
    } guard{&mem};
    if (!xdr_cbbsa_objectdescriptor_t(&mem, &obj->wire_descriptor)) {
      _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, "could not encode the xdr stream");
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    const uint32_t desc_len = xdr_getpos(&mem);
    if (desc_len > CBBSA_MAX_ENCODED_DESCRIPTOR) {
      _cbbsa_message(h, CBBSA_RC_OUT_OF_RANGE, CBBSA_LONG, "object attributes", 0, static_cast<int>(desc_len),
                     static_cast<int>(CBBSA_MAX_ENCODED_DESCRIPTOR));
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    if (!xdr_cbbsa_copyid_t(&mem, &obj->wire_copyid)) {
      _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, "could not encode the xdr stream");
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    // The position counts from the start of the buffer, so the descriptor's length is subtracted.
    // If the descriptor ends at 400 and the position is now 408, the id is 8 bytes long and begins
    // at offset 400.
    const uint32_t id_len = xdr_getpos(&mem) - desc_len;
    if (asm_state()->pieceform) {
      _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, "cannot use old style buckets in XDR stream");
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    saverec& sr = obj->save_record;
    sr.sr_catype = CATYPE_BSA;
    // These pointers lead into data_buffer, so its contents must not change until the header has
    // been written, and they must not be freed on their own.
    sr.sr_cattr.clientattr_val = obj->data_buffer;
    sr.sr_cattr.clientattr_len = desc_len;
    sr.sr_fid.fileid_val = obj->data_buffer + desc_len;
    sr.sr_fid.fileid_len = id_len;
    sfhead head{};
    head.sf_magic = SF_MAGIC_CLEAR;
    head.sf_rec = sr;
    if (!xdr_sfhead(stream, &head)) return BSA_RC_ABORT_SYSTEM_ERROR;
    // The storage client fills the leading words from its session state.
    sr.sr_offset = head.sf_rec.sr_offset;
    sr.sr_savetime = head.sf_rec.sr_savetime;
    sr.sr_appid = head.sf_rec.sr_appid;
    // Set only once the header is in the stream; _cbbsa_close_create_object_session() refuses an
    // object without it.
    obj->header_written = 1;
    return 0;
  });
}

int32_t _cbbsa_close_create_object_session(BSA_Handle h, cbbsa_object_t* obj, cbbsa_saveset_t* ss) {
  return cbbsa::framed(h, ID__cbbsa_close_create_object_session, obj, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, obj)) return rc;
    if (int32_t rc = _cbbsa_check_cbbsa_saveset_t(h, ss)) return rc;
    // An object whose header never reached the stream has no save file to
    // end: an end section there would end the save stream for a reader.
    if (!obj->header_written) {
      _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, "object without a save-file header");
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    // Sections still in flight go out before the end of the file.
    if (!cbbsa::pipe_drain(ss)) {
      _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, cbbsa::text(38, "savefile_fini() failure"));
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    // A local copy is passed by pointer, which leaves the checksum in the file handle unchanged.
    checksum sum = obj->file_handle.checksum;
    if (!ss->io.xdrs || !savefile_fini(ss->io.xdrs, obj->file_handle.whole_sections, &sum)) {
      _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, cbbsa::text(38, "savefile_fini() failure"));
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    // Only an object whose save file ended properly joins the save set's list, newest first. It
    // must not be on the list already, or its next pointer would close a loop.
    obj->next = ss->done;
    ss->done = obj;
    return 0;
  });
}
