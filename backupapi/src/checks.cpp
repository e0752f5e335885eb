// Checks of the caller's arguments and of the library's own records. Each
// check (but the handle and stack checks) runs in the call frame under its
// own id, so that it shows in the trace.
#include <time.h>

#include "cbbsa.h"

namespace {

// Tests the caller's arguments, descriptors and internal records, giving 0 for acceptable input
// and a result code otherwise. A few helpers cover strings, pointers, enumerations and magic
// numbers; thin wrappers supply the id, limit and code for one field. The descriptor checks chain
// these wrappers and stop at the first failure, and the query record's check runs the one for its
// embedded descriptor. The check that finds a fault normally writes the detailed message, and the
// descriptor check around it adds a short one with the same code. Checking is not purely reading,
// because a valid time is normalised in place.
int32_t bad_parameter(BSA_Handle h, const char* name, const char* value = "NULL") {
  _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, name, value);
  return CBBSA_RC_BAD_PARAMETER;
}

// A caller's string in a field of `size` bytes: measured without reading
// past the field, so a field with no NUL in it is too long.
int32_t string_fits(BSA_Handle h, const char* s, size_t size, int32_t code) {
  // One byte is needed for the NUL: in a field of 64 bytes a 63-character string passes. Without a
  // NUL the count stops at 64, so the message gives 64 as the length however long the string
  // really is.
  const size_t len = strnlen(s, size);
  if (len >= size) {
    _cbbsa_message(h, code, CBBSA_LONG, static_cast<int>(len), static_cast<int>(size));
    return code;
  }
  return 0;
}

// A null string yields CBBSA_RC_BAD_PARAMETER. With a null_code the caller gets that code instead,
// after a traced change; the default 0 keeps the extension code.
int32_t string_check(BSA_Handle h, int32_t id, const char* s, size_t size, int32_t code, const char* pname,
                     int32_t null_code = 0) {
  return cbbsa::framed(h, id, s, [&] {
    if (!s) {
      int32_t rc = bad_parameter(h, pname);
      if (null_code) _cbbsa_change_result(h, &rc, null_code, 0);
      return rc;
    }
    return string_fits(h, s, size, code);
  });
}

// Tests the pointer for null and nothing more; the value behind it is not read.
int32_t pointer_check(BSA_Handle h, int32_t id, const void* p, const char* pname) {
  return cbbsa::framed(h, id, p, [&] { return p ? 0 : bad_parameter(h, pname); });
}

// Accepts 1 to hi. With hi 3, the values 1, 2 and 3 pass while 0 and 4 fail, so a descriptor that
// was merely zeroed is rejected; the initialisers therefore set these fields explicitly.
template <class E>
int32_t enum_check(BSA_Handle h, int32_t id, const E* v, const char* pname, int32_t hi, int32_t code) {
  return cbbsa::framed(h, id, v, [&] {
    if (!v) return bad_parameter(h, pname);
    // Compared as an integer, because the caller's memory may hold a number that matches no
    // enumerator.
    const int32_t x = static_cast<int32_t>(*v);
    if (x < 1 || x > hi) {
      _cbbsa_message(h, code, CBBSA_LONG, x);
      return code;
    }
    return 0;
  });
}

// The magic number has its own pointer because rec is untyped here. The wrappers pass a null magic
// along with a null record, so rec must be tested before magic is read.
int32_t record_check(BSA_Handle h, int32_t id, const void* rec, const uint32_t* magic, const char* name) {
  return cbbsa::framed(h, id, rec, [&] {
    if (!rec) return bad_parameter(h, name);
    if (*magic != CBBSA_MAGIC_LIVE) return bad_parameter(h, name, cbbsa::text(154, "(has a bad magic number)"));
    return 0;
  });
}

// A time of a descriptor: "not given" (56) is accepted, with a traced change.
int32_t time_field(BSA_Handle h, BSA_Tm* t) {
  int32_t rc = _cbbsa_check_struct_tm(h, t);
  // Force 1 lets this change through whatever the range of the code; with 0, _cbbsa_change_result
  // leaves codes below CBBSA_RC_ABORT_SEQUENCE alone.
  if (rc == BSA_RC_INVALID_TIME) _cbbsa_change_result(h, &rc, BSA_RC_SUCCESS, 1);
  return rc;
}

}  // namespace

// All nine fields must be zero. No real date looks like that, since days of the month start at 1:
// midnight on 1 January 1900 has tm_mday 1 and so counts as a time that was given.
bool cbbsa_tm_is_zero(const BSA_Tm* t) {
  return t->tm_sec == 0 && t->tm_min == 0 && t->tm_hour == 0 && t->tm_mday == 0 && t->tm_mon == 0 &&
         t->tm_year == 0 && t->tm_wday == 0 && t->tm_yday == 0 && t->tm_isdst == 0;
}

// Converts local time to seconds and writes the normalised fields back, so 32 January comes out as
// 1 February with the weekday and day of the year recomputed. The copy through struct tm is needed
// because BSA_Tm has a fixed layout of its own, which the platform's type need not share.
int64_t cbbsa_mktime(BSA_Tm* t) {
  struct tm c {};
  c.tm_sec = t->tm_sec;
  c.tm_min = t->tm_min;
  c.tm_hour = t->tm_hour;
  c.tm_mday = t->tm_mday;
  c.tm_mon = t->tm_mon;
  c.tm_year = t->tm_year;
  c.tm_wday = t->tm_wday;
  c.tm_yday = t->tm_yday;
  c.tm_isdst = t->tm_isdst;
  const time_t r = mktime(&c);
  // Returning before the write-back leaves the caller's record as it was when the conversion
  // fails.
  if (r == static_cast<time_t>(-1)) return -1;
  t->tm_sec = c.tm_sec;
  t->tm_min = c.tm_min;
  t->tm_hour = c.tm_hour;
  t->tm_mday = c.tm_mday;
  t->tm_mon = c.tm_mon;
  t->tm_year = c.tm_year;
  t->tm_wday = c.tm_wday;
  t->tm_yday = c.tm_yday;
  t->tm_isdst = c.tm_isdst;
  return static_cast<int64_t>(r);
}

int32_t _cbbsa_check_copygpname(BSA_Handle h, const char* s) {
  return string_check(h, ID__cbbsa_check_copygpname, s, BSA_MAX_COPYGPNAME, BSA_RC_COPYGPNAME_TOO_LONG,
                      "CopyGpName");
}
int32_t _cbbsa_check_lgname(BSA_Handle h, const char* s) {
  return string_check(h, ID__cbbsa_check_lgname, s, BSA_MAX_LGNAME, BSA_RC_LGNAME_TOO_LONG, "LGName");
}
int32_t _cbbsa_check_resourcetype(BSA_Handle h, const char* s) {
  return string_check(h, ID__cbbsa_check_resourcetype, s, BSA_MAX_RESOURCETYPE, BSA_RC_RESOURCETYPE_TOO_LONG,
                      "ResourceType");
}
int32_t _cbbsa_check_description(BSA_Handle h, const char* s) {
  return string_check(h, ID__cbbsa_check_description, s, BSA_MAX_DESCRIPTION, BSA_RC_DESCRIPTION_TOO_LONG,
                      "Description");
}
int32_t _cbbsa_check_objectinfo(BSA_Handle h, const char* s) {
  return string_check(h, ID__cbbsa_check_objectinfo, s, BSA_MAX_OBJECTINFO, BSA_RC_OBJECTINFO_TOO_LONG,
                      "ObjectInfo");
}
// Unlike the other string wrappers this one passes a null_code, so a null token is reported as
// BSA_RC_NULL_SECURITYTOKEN and not as the extension code.
int32_t _cbbsa_check_securitytoken(BSA_Handle h, const char* s) {
  return string_check(h, ID__cbbsa_check_securitytoken, s, BSA_MAX_SECURITYTOKEN, BSA_RC_SECURITYTOKEN_TOO_LONG,
                      "SecurityToken", BSA_RC_NULL_SECURITYTOKEN);
}

int32_t _cbbsa_check_objectname(BSA_Handle h, const ObjectName* n) {
  return cbbsa::framed(h, ID__cbbsa_check_objectname, n, [&] {
    if (!n) {
      int32_t rc = bad_parameter(h, "ObjectName");
      _cbbsa_change_result(h, &rc, BSA_RC_NULL_OBJECTNAME, 0);
      return rc;
    }
    // The space name is tested first, so when both names are too long the caller gets
    // BSA_RC_OBJECTSPACENAME_TOO_LONG and the path is not looked at.
    if (int32_t rc = string_fits(h, n->objectSpaceName, BSA_MAX_OBJECTSPACENAME, BSA_RC_OBJECTSPACENAME_TOO_LONG))
      return rc;
    return string_fits(h, n->pathName, BSA_MAX_PATHNAME, BSA_RC_PATHNAME_TOO_LONG);
  });
}

// Only the lengths matter here. Empty names pass, which the owner comparison for queries relies
// on, as it treats an empty reference name as matching any owner.
int32_t _cbbsa_check_objectowner(BSA_Handle h, const ObjectOwner* o) {
  return cbbsa::framed(h, ID__cbbsa_check_objectowner, o, [&] {
    if (!o) {
      int32_t rc = bad_parameter(h, "ObjectOwner");
      _cbbsa_change_result(h, &rc, BSA_RC_NULL_OBJECTOWNER, 0);
      return rc;
    }
    if (int32_t rc = string_fits(h, o->appObjectOwner, BSA_MAX_OBJECTOWNER, BSA_RC_APP_OBJECTOWNER_TOO_LONG))
      return rc;
    return string_fits(h, o->bsaObjectOwner, BSA_MAX_OBJECTOWNER, BSA_RC_BSA_OBJECTOWNER_TOO_LONG);
  });
}

// The descriptor check passes the address of a member, which cannot be null, so from there the
// call adds only its frame to the trace.
int32_t _cbbsa_check_copyid(BSA_Handle h, const CopyId* v) {
  return pointer_check(h, ID__cbbsa_check_copyid, v, "CopyId");
}
int32_t _cbbsa_check_restoreorder(BSA_Handle h, const RestoreOrder* v) {
  return pointer_check(h, ID__cbbsa_check_restoreorder, v, "RestoreOrder");
}
int32_t _cbbsa_check_objectsize(BSA_Handle h, const ObjectSize* v) {
  return pointer_check(h, ID__cbbsa_check_objectsize, v, "ObjectSize");
}
// The handle is itself the pointer under test, not the address of a variable holding one.
int32_t _cbbsa_check_streamhandle(BSA_Handle h, StreamHandle v) {
  return pointer_check(h, ID__cbbsa_check_streamhandle, v, "StreamHandle");
}

int32_t _cbbsa_check_copytype(BSA_Handle h, const CopyType* v) {
  return enum_check(h, ID__cbbsa_check_copytype, v, "CopyType", 3, BSA_RC_INVALID_COPYTYPE);
}
int32_t _cbbsa_check_objecttype(BSA_Handle h, const ObjectType* v) {
  return enum_check(h, ID__cbbsa_check_objecttype, v, "ObjectType", 4, BSA_RC_INVALID_OBJECTTYPE);
}
int32_t _cbbsa_check_objectstatus(BSA_Handle h, const ObjectStatus* v) {
  return enum_check(h, ID__cbbsa_check_objectstatus, v, "ObjectStatus", 3, BSA_RC_INVALID_OBJECTSTATUS);
}

// Versions 0 and 1 pass and anything from 2 up is refused. _cbbsa_init_objectdescriptor sets 1.
int32_t _cbbsa_check_version(BSA_Handle h, const ObjectDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_check_version, d, [&] {
    if (!d) return bad_parameter(h, "Version");
    if (d->version >= 2u) {
      _cbbsa_message(h, BSA_RC_INVALID_VERSION, CBBSA_LONG, static_cast<int>(d->version));
      // The cast keeps the lambda's deduced return type int32_t in every branch.
      return static_cast<int32_t>(BSA_RC_INVALID_VERSION);
    }
    return 0;
  });
}

// The order of the tests decides the code. A null buffer with bufferLen 0 and numBytes 10 is
// BSA_RC_INVALID_DATABLOCK; with both at 0 it is BSA_RC_NULL_BUFFER. A completely full block,
// numBytes equal to bufferLen, passes.
int32_t _cbbsa_check_datablock(BSA_Handle h, const DataBlock* b) {
  return cbbsa::framed(h, ID__cbbsa_check_datablock, b, [&] {
    if (!b) {
      int32_t rc = bad_parameter(h, "DataBlock");
      _cbbsa_change_result(h, &rc, BSA_RC_NULL_DATABLOCK, 0);
      return rc;
    }
    if (b->numBytes > b->bufferLen) {
      _cbbsa_message(h, BSA_RC_INVALID_DATABLOCK, CBBSA_LONG, static_cast<int>(b->bufferLen),
                     static_cast<long>(reinterpret_cast<intptr_t>(b->bufferPtr)), static_cast<int>(b->numBytes));
      return static_cast<int32_t>(BSA_RC_INVALID_DATABLOCK);
    }
    if (!b->bufferPtr) {
      _cbbsa_message(h, BSA_RC_NULL_BUFFER, CBBSA_LONG);
      return static_cast<int32_t>(BSA_RC_NULL_BUFFER);
    }
    return 0;
  });
}

// Has three outcomes: 0 for a time that converts, BSA_RC_INVALID_TIME for an all-zero record, and
// CBBSA_RC_BAD_PARAMETER for null or a failed conversion. Callers for whom a time is optional must
// turn the second into success, as time_field does.
int32_t _cbbsa_check_struct_tm(BSA_Handle h, BSA_Tm* t) {
  return cbbsa::framed(h, ID__cbbsa_check_struct_tm, t, [&] {
    if (!t) return bad_parameter(h, "struct tm");
    if (cbbsa_tm_is_zero(t)) return static_cast<int32_t>(BSA_RC_INVALID_TIME);  // not given; no line
    // On success this call has already rewritten the caller's record in normalised form, which is
    // why the pointer is not const.
    if (cbbsa_mktime(t) == -1) return bad_parameter(h, "struct tm", cbbsa::text(156, "(value could not be converted)"));
    return 0;
  });
}

// The descriptor is not const because checking createTime may normalise it.
int32_t _cbbsa_check_objectdescriptor(BSA_Handle h, ObjectDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_check_objectdescriptor, d, [&] {
    if (!d) {
      int32_t rc = CBBSA_RC_BAD_PARAMETER;
      _cbbsa_message(h, rc, CBBSA_SHORT);
      _cbbsa_change_result(h, &rc, BSA_RC_NULL_OBJECTDESCRIPTOR, 0);
      return rc;
    }
    int32_t rc = 0;
    // Each step runs only while rc is 0, so the first failing field decides the code. A descriptor
    // with version 5 and an overlong path reports the version alone.
    if (!rc) rc = _cbbsa_check_version(h, d);
    if (!rc) rc = _cbbsa_check_objectowner(h, &d->objectOwner);
    if (!rc) rc = _cbbsa_check_objectname(h, &d->objectName);
    if (!rc) rc = time_field(h, &d->createTime);
    if (!rc) rc = _cbbsa_check_copytype(h, &d->copyType);
    if (!rc) rc = _cbbsa_check_copyid(h, &d->copyId);
    if (!rc) rc = _cbbsa_check_restoreorder(h, &d->restoreOrder);
    if (!rc) rc = _cbbsa_check_lgname(h, d->lGName);
    if (!rc) rc = _cbbsa_check_copygpname(h, d->copyGpName);
    if (!rc) rc = _cbbsa_check_objectsize(h, &d->objectSize);
    if (!rc) rc = _cbbsa_check_resourcetype(h, d->resourceType);
    if (!rc) rc = _cbbsa_check_objecttype(h, &d->objectType);
    if (!rc) rc = _cbbsa_check_objectstatus(h, &d->objectStatus);
    if (!rc) rc = _cbbsa_check_description(h, d->description);
    if (!rc) rc = _cbbsa_check_objectinfo(h, d->objectInfo);
    // The failing field's check has already written the details, so the short form is enough here.
    if (rc) _cbbsa_message(h, rc, CBBSA_SHORT);
    return rc;
  });
}

int32_t _cbbsa_check_querydescriptor(BSA_Handle h, QueryDescriptor* q) {
  return cbbsa::framed(h, ID__cbbsa_check_querydescriptor, q, [&] {
    if (!q) return bad_parameter(h, "QueryDescriptor");  // stays an extension code
    int32_t rc = 0;
    if (!rc) rc = _cbbsa_check_objectowner(h, &q->objectOwner);
    if (!rc) rc = _cbbsa_check_objectname(h, &q->objectName);
    // Each bound is checked by itself and may be all zero, so a range open at one end, say a lower
    // bound without an upper one, is accepted.
    if (!rc) rc = time_field(h, &q->createTimeLB);
    if (!rc) rc = time_field(h, &q->createTimeUB);
    if (!rc) rc = time_field(h, &q->expireTimeLB);
    if (!rc) rc = time_field(h, &q->expireTimeUB);
    if (!rc) rc = _cbbsa_check_copytype(h, &q->copyType);
    if (!rc) rc = _cbbsa_check_lgname(h, q->lGName);
    if (!rc) rc = _cbbsa_check_copygpname(h, q->copyGpName);
    if (!rc) rc = _cbbsa_check_resourcetype(h, q->resourceType);
    if (!rc) rc = _cbbsa_check_objecttype(h, &q->objectType);
    if (!rc) rc = _cbbsa_check_objectstatus(h, &q->objectStatus);
    if (!rc) rc = _cbbsa_check_description(h, q->description);
    if (rc) _cbbsa_message(h, rc, CBBSA_SHORT);
    return rc;
  });
}

// In this wrapper and the four after it, the conditional avoids forming a member address from a
// null record; record_check then reports the null before it touches the magic number.
int32_t _cbbsa_check_cbbsa_index_t(BSA_Handle h, const cbbsa_index_t* r) {
  return record_check(h, ID__cbbsa_check_cbbsa_index_t, r, r ? &r->magic : nullptr, "cbbsa_index_t");
}
int32_t _cbbsa_check_cbbsa_object_t(BSA_Handle h, const cbbsa_object_t* r) {
  return record_check(h, ID__cbbsa_check_cbbsa_object_t, r, r ? &r->magic : nullptr, "cbbsa_object_t");
}
int32_t _cbbsa_check_cbbsa_options_t(BSA_Handle h, const cbbsa_options_t* r) {
  return record_check(h, ID__cbbsa_check_cbbsa_options_t, r, r ? &r->magic : nullptr, "cbbsa_options_t");
}
int32_t _cbbsa_check_cbbsa_restore_t(BSA_Handle h, const cbbsa_restore_t* r) {
  return record_check(h, ID__cbbsa_check_cbbsa_restore_t, r, r ? &r->magic : nullptr, "cbbsa_restore_t");
}
int32_t _cbbsa_check_cbbsa_saveset_t(BSA_Handle h, const cbbsa_saveset_t* r) {
  return record_check(h, ID__cbbsa_check_cbbsa_saveset_t, r, r ? &r->magic : nullptr, "cbbsa_saveset_t");
}

int32_t _cbbsa_check_cbbsa_query_t(BSA_Handle h, cbbsa_query_t* r) {
  return cbbsa::framed(h, ID__cbbsa_check_cbbsa_query_t, r, [&] {
    if (!r) return bad_parameter(h, "cbbsa_query_t");
    // The magic number comes before the query, so the field checks are not run on a record that is
    // not live.
    if (r->magic != CBBSA_MAGIC_LIVE)
      return bad_parameter(h, "cbbsa_query_t", cbbsa::text(154, "(has a bad magic number)"));
    int32_t rc = _cbbsa_check_querydescriptor(h, &r->query);
    // An overlong path name thus leaves one detailed message and two short ones, the first from
    // the descriptor check and the second from here.
    if (rc) _cbbsa_message(h, rc, CBBSA_SHORT);
    return rc;
  });
}
