// Descriptor copies, comparisons of an object with a reference, and the
// names built from a descriptor.
#include <stdlib.h>
#include <time.h>

#include <string>

#include "cbbsa.h"
#include "hostbase/catalog.h"

namespace {

// Copies and compares the fields of object and query descriptors and builds the names derived from
// them. The public functions run inside cbbsa::framed and check their source or compared values
// first, so a bad input is reported before a null destination. Small helpers do the work per kind
// of field (string, enum, number pair), and the descriptor functions chain the field functions
// until one fails or differs. In a comparison the second argument is the reference: its empty,
// zero or wildcard fields match, while the same content in the first argument gives no such
// freedom.
int32_t null_dest(BSA_Handle h, const char* name) {
  _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, name, "NULL");
  return CBBSA_RC_BAD_PARAMETER;
}

// Serves the types that have a null code of their own, where null_dest would answer the general
// CBBSA_RC_BAD_PARAMETER.
int32_t null_code(BSA_Handle h, int32_t code) {
  _cbbsa_message(h, code, CBBSA_LONG);
  return code;
}

// Copies a string whose length the check already bounded by the field size.
template <size_t N>
void copy_field(char (&dst)[N], const char (&src)[N]) {
  // The search stops at N - 1, which leaves room for the terminator: a field of 64 bytes takes at
  // most 63 characters.
  const size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// Does the same as copy_field for strings passed as plain pointers, whose array size is lost. The
// caller vouches that dst has size bytes and that size is at least 1.
void copy_text(char* dst, const char* src, size_t size) {
  const size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// The reference is reported before the value, the reverse of the order in which the comparison
// functions take them.
int32_t no_match(BSA_Handle h, const char* predicate, const char* ref, const char* value) {
  _cbbsa_message(h, BSA_RC_NO_MATCH, CBBSA_LONG, predicate, ref, value);
  return BSA_RC_NO_MATCH;
}

// An empty reference matches whatever v holds. The reverse does not follow: an empty v against the
// reference "db1" is left to vdstrcmp.
int32_t string_match(BSA_Handle h, const char* predicate, const char* v, const char* ref) {
  if (ref[0] == '\0' || vdstrcmp(v, ref) == 0) return BSA_RC_MATCH_EXISTS;
  return no_match(h, predicate, ref, v);
}

using check_fn = int32_t (*)(BSA_Handle, const char*);

// Shared body of the single-string copies. size must be the full size of the destination field,
// terminator included, since dst carries no length.
int32_t copy_string(BSA_Handle h, int32_t id, char* dst, const char* src, size_t size, check_fn check,
                    const char* name) {
  return cbbsa::framed(h, id, src, [&]() -> int32_t {
    if (int32_t rc = check(h, src)) return rc;
    if (!dst) return null_dest(h, name);
    copy_text(dst, src, size);
    return 0;
  });
}

// Both strings go through the same check, and a failed check returns its own code, so callers must
// tell that apart from BSA_RC_NO_MATCH.
int32_t compare_string(BSA_Handle h, int32_t id, const char* v, const char* ref, check_fn check,
                       const char* predicate) {
  return cbbsa::framed(h, id, v, [&]() -> int32_t {
    if (int32_t rc = check(h, v)) return rc;
    if (int32_t rc = check(h, ref)) return rc;
    return string_match(h, predicate, v, ref);
  });
}

// Pointer types for the checkers and name lookups of an enum, so that one template can serve
// CopyType, ObjectType and ObjectStatus.
template <class E>
using enum_check = int32_t (*)(BSA_Handle, const E*);
template <class E>
using enum_name = int32_t (*)(BSA_Handle, const char**, const E*);

// Shared body of the enum copies. The source value is checked before it is stored, so an invalid
// one leaves the destination untouched.
template <class E>
int32_t copy_enum(BSA_Handle h, int32_t id, E* dst, const E* src, enum_check<E> check, const char* name) {
  return cbbsa::framed(h, id, src, [&]() -> int32_t {
    if (int32_t rc = check(h, src)) return rc;
    if (!dst) return null_dest(h, name);
    *dst = *src;
    return 0;
  });
}

// Shared body of the enum comparisons; names is used just for the text of a mismatch.
template <class E>
int32_t compare_enum(BSA_Handle h, int32_t id, const E* v, const E* ref, enum_check<E> check, enum_name<E> names,
                     const char* predicate) {
  return cbbsa::framed(h, id, v, [&]() -> int32_t {
    if (int32_t rc = check(h, v)) return rc;
    if (int32_t rc = check(h, ref)) return rc;
    // A reference of 1 acts as the wildcard. The test is one-sided: value 1 against reference 2 is
    // a mismatch, while value 2 against reference 1 matches.
    if (static_cast<int32_t>(*ref) == 1 || *ref == *v) return BSA_RC_MATCH_EXISTS;
    const char* rn = nullptr;
    const char* vn = nullptr;
    // A failed name lookup must not turn a mismatch into an error or pass a null string to the
    // message, so a fixed word stands in.
    if (names(h, &rn, ref) != 0 || !rn) rn = "unknown";
    if (names(h, &vn, v) != 0 || !vn) vn = "unknown";
    return no_match(h, predicate, rn, vn);
  });
}

using pair_check = int32_t (*)(BSA_Handle, const BSA_UInt64*);

// Copies the fields made of a high and a low half; the destination is written after both the check
// and the null test have passed.
int32_t copy_pair(BSA_Handle h, int32_t id, BSA_UInt64* dst, const BSA_UInt64* src, pair_check check,
                  const char* name) {
  return cbbsa::framed(h, id, src, [&]() -> int32_t {
    if (int32_t rc = check(h, src)) return rc;
    if (!dst) return null_dest(h, name);
    *dst = *src;
    return 0;
  });
}

// Compares two number pairs half by half, with no ordering between them.
int32_t compare_pair(BSA_Handle h, int32_t id, const BSA_UInt64* v, const BSA_UInt64* ref, pair_check check,
                     const char* predicate) {
  return cbbsa::framed(h, id, v, [&]() -> int32_t {
    if (int32_t rc = check(h, v)) return rc;
    if (int32_t rc = check(h, ref)) return rc;
    // A reference of {0, 0} matches any pair. A reference of {0, 5} matches {0, 5} but neither {0,
    // 0} nor {1, 5}.
    if ((ref->high == 0 && ref->low == 0) || (ref->high == v->high && ref->low == v->low))
      return BSA_RC_MATCH_EXISTS;
    char r[32], w[32];
    // The halves are printed side by side and not joined into one number, so {0, 5} reads "0.5" in
    // the message. snprintf cuts an overlong text to the buffer.
    snprintf(r, sizeof r, "%ld.%ld", static_cast<long>(ref->high), static_cast<long>(ref->low));
    snprintf(w, sizeof w, "%ld.%ld", static_cast<long>(v->high), static_cast<long>(v->low));
    return no_match(h, predicate, r, w);
  });
}

// These three wrappers give the pair checks one common signature, so that copy_pair and
// compare_pair can take any of them as a pair_check.
int32_t check_copyid(BSA_Handle h, const BSA_UInt64* v) { return _cbbsa_check_copyid(h, v); }
int32_t check_restoreorder(BSA_Handle h, const BSA_UInt64* v) { return _cbbsa_check_restoreorder(h, v); }
int32_t check_objectsize(BSA_Handle h, const BSA_UInt64* v) { return _cbbsa_check_objectsize(h, v); }

// Out pointer of a builder: given and still empty.
int32_t out_pointer(BSA_Handle h, char** out, const char* name, const char* deref) {
  if (!out) return null_dest(h, name);
  // A pointer already set is refused, as overwriting it would lose the string it holds. Callers
  // free and null it first, as _cbbsa_set_cbxfx_query does with the query name.
  if (*out) {
    _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, deref, "not NULL");
    return CBBSA_RC_BAD_PARAMETER;
  }
  return 0;
}

// Builds "a:b" in malloc'd memory that the caller must release with free. *out is set on success
// alone, so after a failure it keeps the null it came with.
int32_t joined(BSA_Handle h, char** out, const char* a, const char* b, const char* what) {
  // The two extra bytes are the colon and the terminator: "ab" and "cde" need 2 + 3 + 2 = 7 bytes
  // for "ab:cde".
  const size_t size = strlen(a) + strlen(b) + 2;
  char* s = static_cast<char*>(malloc(size));
  if (!s) {
    _cbbsa_message(h, CBBSA_RC_ALLOCATION_FAILURE, CBBSA_LONG, static_cast<long>(size), what);
    return CBBSA_RC_ALLOCATION_FAILURE;
  }
  snprintf(s, size, "%s:%s", a, b);
  *out = s;
  return 0;
}

}  // namespace

// Tests both pointers but not the number itself, so whatever version the source holds is taken
// over.
int32_t _cbbsa_copy_version(BSA_Handle h, uint32_t* dst, const uint32_t* src) {
  return cbbsa::framed(h, ID__cbbsa_copy_version, src, [&]() -> int32_t {
    if (!src) return null_dest(h, "version");
    if (!dst) return null_dest(h, "version");
    *dst = *src;
    return 0;
  });
}

// Copies both owner strings, each bounded by its own array size, after the whole owner has passed
// its check.
int32_t _cbbsa_copy_objectowner(BSA_Handle h, ObjectOwner* dst, const ObjectOwner* src) {
  return cbbsa::framed(h, ID__cbbsa_copy_objectowner, src, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectowner(h, src)) return rc;
    if (!dst) return null_code(h, BSA_RC_NULL_OBJECTOWNER);
    copy_field(dst->appObjectOwner, src->appObjectOwner);
    copy_field(dst->bsaObjectOwner, src->bsaObjectOwner);
    return 0;
  });
}

// Copies the space name and the path name as a pair. BSAMarkObjectInactive uses it to put the
// caller's name into its own query.
int32_t _cbbsa_copy_objectname(BSA_Handle h, ObjectName* dst, const ObjectName* src) {
  return cbbsa::framed(h, ID__cbbsa_copy_objectname, src, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectname(h, src)) return rc;
    if (!dst) return null_code(h, BSA_RC_NULL_OBJECTNAME);
    copy_field(dst->objectSpaceName, src->objectSpaceName);
    copy_field(dst->pathName, src->pathName);
    return 0;
  });
}

// The frame is given a null pointer where the other copies pass their source, so the token itself
// is not handed to it.
int32_t _cbbsa_copy_securitytoken(BSA_Handle h, char* dst, const char* src) {
  return cbbsa::framed(h, ID__cbbsa_copy_securitytoken, nullptr, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_securitytoken(h, src)) return rc;
    if (!dst) return null_code(h, BSA_RC_NULL_SECURITYTOKEN);
    copy_text(dst, src, BSA_MAX_SECURITYTOKEN);
    return 0;
  });
}

int32_t _cbbsa_copy_struct_tm(BSA_Handle h, BSA_Tm* dst, BSA_Tm* src) {
  return cbbsa::framed(h, ID__cbbsa_copy_struct_tm, src, [&]() -> int32_t {
    int32_t rc = _cbbsa_check_struct_tm(h, src);
    // An all-zero time means "not set" and has to be copyable, so its check failure is turned into
    // success. Other invalid times keep their code, and src is tested for null before its fields
    // are read.
    if (rc == BSA_RC_INVALID_TIME && src && cbbsa_tm_is_zero(src)) _cbbsa_change_result(h, &rc, 0, 1);
    if (rc != 0) return rc;
    if (!dst) return null_dest(h, cbbsa::text(168, "destination struct tm pointer"));
    *dst = *src;
    return 0;
  });
}

// This and the next two functions fix the type, check and message name for copy_enum.
int32_t _cbbsa_copy_copytype(BSA_Handle h, CopyType* dst, const CopyType* src) {
  return copy_enum<CopyType>(h, ID__cbbsa_copy_copytype, dst, src, _cbbsa_check_copytype, "CopyType");
}
int32_t _cbbsa_copy_objecttype(BSA_Handle h, ObjectType* dst, const ObjectType* src) {
  return copy_enum<ObjectType>(h, ID__cbbsa_copy_objecttype, dst, src, _cbbsa_check_objecttype, "ObjectType");
}
int32_t _cbbsa_copy_objectstatus(BSA_Handle h, ObjectStatus* dst, const ObjectStatus* src) {
  return copy_enum<ObjectStatus>(h, ID__cbbsa_copy_objectstatus, dst, src, _cbbsa_check_objectstatus,
                                 "ObjectStatus");
}
// The three pair copies differ in the check they apply; the value is transferred as a whole by
// copy_pair.
int32_t _cbbsa_copy_copyid(BSA_Handle h, CopyId* dst, const CopyId* src) {
  return copy_pair(h, ID__cbbsa_copy_copyid, dst, src, check_copyid, "copyid");
}
int32_t _cbbsa_copy_restoreorder(BSA_Handle h, RestoreOrder* dst, const RestoreOrder* src) {
  return copy_pair(h, ID__cbbsa_copy_restoreorder, dst, src, check_restoreorder, "RestoreOrder");
}
int32_t _cbbsa_copy_objectsize(BSA_Handle h, ObjectSize* dst, const ObjectSize* src) {
  return copy_pair(h, ID__cbbsa_copy_objectsize, dst, src, check_objectsize, "ObjectSize");
}
// In the five string copies from here on, the BSA_MAX constant must match the destination array,
// because the char pointer no longer tells its size.
int32_t _cbbsa_copy_lgname(BSA_Handle h, char* dst, const char* src) {
  return copy_string(h, ID__cbbsa_copy_lgname, dst, src, BSA_MAX_LGNAME, _cbbsa_check_lgname, "LGName");
}
int32_t _cbbsa_copy_copygpname(BSA_Handle h, char* dst, const char* src) {
  return copy_string(h, ID__cbbsa_copy_copygpname, dst, src, BSA_MAX_COPYGPNAME, _cbbsa_check_copygpname,
                     "CopyGpName");
}
int32_t _cbbsa_copy_resourcetype(BSA_Handle h, char* dst, const char* src) {
  return copy_string(h, ID__cbbsa_copy_resourcetype, dst, src, BSA_MAX_RESOURCETYPE, _cbbsa_check_resourcetype,
                     "ResourceType");
}
int32_t _cbbsa_copy_description(BSA_Handle h, char* dst, const char* src) {
  return copy_string(h, ID__cbbsa_copy_description, dst, src, BSA_MAX_DESCRIPTION, _cbbsa_check_description,
                     "Description");
}
int32_t _cbbsa_copy_objectinfo(BSA_Handle h, char* dst, const char* src) {
  return copy_string(h, ID__cbbsa_copy_objectinfo, dst, src, BSA_MAX_OBJECTINFO, _cbbsa_check_objectinfo,
                     "ObjectInfo");
}

// Copies a descriptor field by field, so that each field passes its own check. A failure part way
// returns that field's code and leaves dst with the fields copied so far and the initial values in
// the rest.
int32_t _cbbsa_copy_objectdescriptor(BSA_Handle h, ObjectDescriptor* dst, ObjectDescriptor* src) {
  return cbbsa::framed(h, ID__cbbsa_copy_objectdescriptor, src, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, src)) return rc;
    if (!dst) return null_dest(h, "ObjectDescriptor");
    // The destination is initialised before the first field is written, so nothing of its former
    // content survives a copy that stops early.
    int32_t rc = _cbbsa_init_objectdescriptor(dst);
    if (!rc) rc = _cbbsa_copy_version(h, &dst->version, &src->version);
    if (!rc) rc = _cbbsa_copy_objectowner(h, &dst->objectOwner, &src->objectOwner);
    if (!rc) rc = _cbbsa_copy_objectname(h, &dst->objectName, &src->objectName);
    // An unset creation time passes, since _cbbsa_copy_struct_tm accepts all zeros.
    if (!rc) rc = _cbbsa_copy_struct_tm(h, &dst->createTime, &src->createTime);
    if (!rc) rc = _cbbsa_copy_copytype(h, &dst->copyType, &src->copyType);
    if (!rc) rc = _cbbsa_copy_copyid(h, &dst->copyId, &src->copyId);
    if (!rc) rc = _cbbsa_copy_lgname(h, dst->lGName, src->lGName);
    if (!rc) rc = _cbbsa_copy_copygpname(h, dst->copyGpName, src->copyGpName);
    if (!rc) rc = _cbbsa_copy_objectsize(h, &dst->objectSize, &src->objectSize);
    if (!rc) rc = _cbbsa_copy_resourcetype(h, dst->resourceType, src->resourceType);
    if (!rc) rc = _cbbsa_copy_objecttype(h, &dst->objectType, &src->objectType);
    if (!rc) rc = _cbbsa_copy_objectstatus(h, &dst->objectStatus, &src->objectStatus);
    if (!rc) rc = _cbbsa_copy_description(h, dst->description, src->description);
    if (!rc) rc = _cbbsa_copy_objectinfo(h, dst->objectInfo, src->objectInfo);
    return rc;
  });
}

// The same chain for a query. BSAQueryObject and _cbbsa_find_object use it to keep the criteria in
// the session, where they serve for later pages.
int32_t _cbbsa_copy_querydescriptor(BSA_Handle h, QueryDescriptor* dst, QueryDescriptor* src) {
  return cbbsa::framed(h, ID__cbbsa_copy_querydescriptor, src, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_querydescriptor(h, src)) return rc;
    int32_t rc = _cbbsa_init_querydescriptor(dst);
    if (!rc) rc = _cbbsa_copy_objectowner(h, &dst->objectOwner, &src->objectOwner);
    if (!rc) rc = _cbbsa_copy_objectname(h, &dst->objectName, &src->objectName);
    // Each of the four bounds may be all zero on its own, which leaves that side of the range
    // open.
    if (!rc) rc = _cbbsa_copy_struct_tm(h, &dst->createTimeLB, &src->createTimeLB);
    if (!rc) rc = _cbbsa_copy_struct_tm(h, &dst->createTimeUB, &src->createTimeUB);
    if (!rc) rc = _cbbsa_copy_struct_tm(h, &dst->expireTimeLB, &src->expireTimeLB);
    if (!rc) rc = _cbbsa_copy_struct_tm(h, &dst->expireTimeUB, &src->expireTimeUB);
    if (!rc) rc = _cbbsa_copy_copytype(h, &dst->copyType, &src->copyType);
    if (!rc) rc = _cbbsa_copy_lgname(h, dst->lGName, src->lGName);
    if (!rc) rc = _cbbsa_copy_copygpname(h, dst->copyGpName, src->copyGpName);
    if (!rc) rc = _cbbsa_copy_resourcetype(h, dst->resourceType, src->resourceType);
    if (!rc) rc = _cbbsa_copy_objecttype(h, &dst->objectType, &src->objectType);
    if (!rc) rc = _cbbsa_copy_objectstatus(h, &dst->objectStatus, &src->objectStatus);
    if (!rc) rc = _cbbsa_copy_description(h, dst->description, src->description);
    return rc;
  });
}

// Compares both parts of the owner, and both have to match. The check of v and ref comes before
// the choice of the comparison rule.
int32_t _cbbsa_compare_objectowner(BSA_Handle h, const ObjectOwner* v, const ObjectOwner* ref) {
  return cbbsa::framed(h, ID__cbbsa_compare_objectowner, v, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectowner(h, v)) return rc;
    if (int32_t rc = _cbbsa_check_objectowner(h, ref)) return rc;
    // Sessions of this kind have their own owner rule, whose answer is returned as it is; the
    // string comparison below is not reached.
    if (_cbbsa_is_daltrix_session(h) == 1) return _cbbsa_daltrix_compare_objectowner(h, v, ref);
    // Each part is a separate wildcard: a reference with an empty appObjectOwner still has its
    // bsaObjectOwner compared.
    int32_t rc = string_match(h, "ObjectOwner.appObjectOwner", v->appObjectOwner, ref->appObjectOwner);
    if (rc != BSA_RC_MATCH_EXISTS) return rc;
    return string_match(h, "ObjectOwner.bsaObjectOwner", v->bsaObjectOwner, ref->bsaObjectOwner);
  });
}

// A reference with a space name and an empty path name matches the paths of that space: {"db", ""}
// accepts {"db", "/a"}.
int32_t _cbbsa_compare_objectname(BSA_Handle h, const ObjectName* v, const ObjectName* ref) {
  return cbbsa::framed(h, ID__cbbsa_compare_objectname, v, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectname(h, v)) return rc;
    if (int32_t rc = _cbbsa_check_objectname(h, ref)) return rc;
    int32_t rc = string_match(h, "ObjectName.objectSpaceName", v->objectSpaceName, ref->objectSpaceName);
    if (rc != BSA_RC_MATCH_EXISTS) return rc;
    return string_match(h, "ObjectName.pathName", v->pathName, ref->pathName);
  });
}

// In the five string comparisons from here on, the last argument is merely the label shown in the
// mismatch message.
int32_t _cbbsa_compare_lgname(BSA_Handle h, const char* v, const char* ref) {
  return compare_string(h, ID__cbbsa_compare_lgname, v, ref, _cbbsa_check_lgname, "LGName");
}
int32_t _cbbsa_compare_copygpname(BSA_Handle h, const char* v, const char* ref) {
  return compare_string(h, ID__cbbsa_compare_copygpname, v, ref, _cbbsa_check_copygpname, "CopyGpName");
}
int32_t _cbbsa_compare_resourcetype(BSA_Handle h, const char* v, const char* ref) {
  return compare_string(h, ID__cbbsa_compare_resourcetype, v, ref, _cbbsa_check_resourcetype, "ResourceType");
}
int32_t _cbbsa_compare_description(BSA_Handle h, const char* v, const char* ref) {
  return compare_string(h, ID__cbbsa_compare_description, v, ref, _cbbsa_check_description, "Description");
}
int32_t _cbbsa_compare_objectinfo(BSA_Handle h, const char* v, const char* ref) {
  return compare_string(h, ID__cbbsa_compare_objectinfo, v, ref, _cbbsa_check_objectinfo, "ObjectInfo");
}
// The three enum comparisons add a function that turns the value into text, so a mismatch is
// reported by name and not by number.
int32_t _cbbsa_compare_copytype(BSA_Handle h, const CopyType* v, const CopyType* ref) {
  return compare_enum<CopyType>(h, ID__cbbsa_compare_copytype, v, ref, _cbbsa_check_copytype,
                                _cbbsa_get_copytype_str, "CopyType");
}
int32_t _cbbsa_compare_objecttype(BSA_Handle h, const ObjectType* v, const ObjectType* ref) {
  return compare_enum<ObjectType>(h, ID__cbbsa_compare_objecttype, v, ref, _cbbsa_check_objecttype,
                                  _cbbsa_get_objecttype_str, "ObjectType");
}
int32_t _cbbsa_compare_objectstatus(BSA_Handle h, const ObjectStatus* v, const ObjectStatus* ref) {
  return compare_enum<ObjectStatus>(h, ID__cbbsa_compare_objectstatus, v, ref, _cbbsa_check_objectstatus,
                                    _cbbsa_get_objectstatus_str, "ObjectStatus");
}
// The pair comparisons treat a zero reference as "not given", which is how a descriptor without a
// copy id finds whichever copy fits the rest.
int32_t _cbbsa_compare_copyid(BSA_Handle h, const CopyId* v, const CopyId* ref) {
  return compare_pair(h, ID__cbbsa_compare_copyid, v, ref, check_copyid, "CopyId");
}
int32_t _cbbsa_compare_objectsize(BSA_Handle h, const ObjectSize* v, const ObjectSize* ref) {
  return compare_pair(h, ID__cbbsa_compare_objectsize, v, ref, check_objectsize, "ObjectSize");
}

// Compares two times as seconds, not field by field, so two structs that convert to the same
// moment match even if their fields are written differently.
int32_t _cbbsa_compare_struct_tm(BSA_Handle h, BSA_Tm* v, BSA_Tm* ref) {
  return cbbsa::framed(h, ID__cbbsa_compare_struct_tm, v, [&]() -> int32_t {
    // All-zero times pass their checks here: they are wildcards or "no time".
    for (BSA_Tm* t : {v, ref}) {
      int32_t rc = _cbbsa_check_struct_tm(h, t);
      // The null test on t comes before its fields are read. Failures other than an all-zero time
      // end the comparison with the code of the check.
      if (rc != 0 && !(rc == BSA_RC_INVALID_TIME && t && cbbsa_tm_is_zero(t))) return rc;
    }
    // The reference is looked at first: if it is unset, even an unset v matches.
    if (cbbsa_tm_is_zero(ref)) return BSA_RC_MATCH_EXISTS;
    // The conversion gets copies, so the times in the caller's descriptors keep their fields.
    BSA_Tm vc = *v, rc_tm = *ref;
    // An unset v becomes -1 and so does not match a reference that has a time. The test below
    // catches it together with conversions that give -1.
    const int64_t vt = cbbsa_tm_is_zero(v) ? -1 : cbbsa_mktime(&vc);
    const int64_t rt = cbbsa_mktime(&rc_tm);
    if (vt == -1 || rt == -1) {
      _cbbsa_message(h, BSA_RC_NO_MATCH, CBBSA_SHORT);
      return BSA_RC_NO_MATCH;
    }
    if (vt == rt) return BSA_RC_MATCH_EXISTS;
    // Shows the seconds followed by the local time, with the newline that asctime_r appends cut
    // off.
    auto show = [](int64_t t) {
      time_t tt = static_cast<time_t>(t);
      struct tm parts {};
      char when[32] = "";
      if (localtime_r(&tt, &parts)) asctime_r(&parts, when);
      when[strcspn(when, "\n")] = '\0';
      return std::to_string(t) + " " + when;
    };
    return no_match(h, "struct tm", show(rt).c_str(), show(vt).c_str());
  });
}

// Compares the descriptors field by field and stops at the first result that is not a match, be it
// a mismatch or the code of a failed check. The version takes no part. _cbbsa_find_object relies
// on this for the fields its query could not express.
int32_t _cbbsa_compare_objectdescriptor(BSA_Handle h, ObjectDescriptor* v, ObjectDescriptor* ref) {
  return cbbsa::framed(h, ID__cbbsa_compare_objectdescriptor, v, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, v)) return rc;
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, ref)) return rc;
    constexpr int32_t M = BSA_RC_MATCH_EXISTS;
    int32_t rc = _cbbsa_compare_objectowner(h, &v->objectOwner, &ref->objectOwner);
    if (rc == M) rc = _cbbsa_compare_objectname(h, &v->objectName, &ref->objectName);
    if (rc == M) rc = _cbbsa_compare_struct_tm(h, &v->createTime, &ref->createTime);
    if (rc == M) rc = _cbbsa_compare_copytype(h, &v->copyType, &ref->copyType);
    // The copy id is tested here because a QueryDescriptor has no place for it in the copies
    // above; the same goes for the object size and the object info.
    if (rc == M) rc = _cbbsa_compare_copyid(h, &v->copyId, &ref->copyId);
    if (rc == M) rc = _cbbsa_compare_lgname(h, v->lGName, ref->lGName);
    if (rc == M) rc = _cbbsa_compare_copygpname(h, v->copyGpName, ref->copyGpName);
    if (rc == M) rc = _cbbsa_compare_objectsize(h, &v->objectSize, &ref->objectSize);
    if (rc == M) rc = _cbbsa_compare_resourcetype(h, v->resourceType, ref->resourceType);
    if (rc == M) rc = _cbbsa_compare_objecttype(h, &v->objectType, &ref->objectType);
    if (rc == M) rc = _cbbsa_compare_objectstatus(h, &v->objectStatus, &ref->objectStatus);
    if (rc == M) rc = _cbbsa_compare_description(h, v->description, ref->description);
    if (rc == M) rc = _cbbsa_compare_objectinfo(h, v->objectInfo, ref->objectInfo);
    return rc;
  });
}

// Derives the query that finds a given object. The result is wider than the object: copy id, size
// and object info are not carried over, so the caller has to compare the candidates with the
// descriptor itself.
int32_t _cbbsa_set_querydescriptor(BSA_Handle h, QueryDescriptor* q, ObjectDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_set_querydescriptor, d, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
    int32_t rc = _cbbsa_init_querydescriptor(q);
    if (!rc) rc = _cbbsa_copy_objectowner(h, &q->objectOwner, &d->objectOwner);
    if (!rc) rc = _cbbsa_copy_objectname(h, &q->objectName, &d->objectName);
    // The creation time becomes the lower bound alone, and createTimeUB keeps its initial value.
    // Later saves can therefore come back too and have to be sorted out by the full comparison.
    if (!rc) rc = _cbbsa_copy_struct_tm(h, &q->createTimeLB, &d->createTime);
    if (!rc) rc = _cbbsa_copy_copytype(h, &q->copyType, &d->copyType);
    if (!rc) rc = _cbbsa_copy_lgname(h, q->lGName, d->lGName);
    if (!rc) rc = _cbbsa_copy_copygpname(h, q->copyGpName, d->copyGpName);
    if (!rc) rc = _cbbsa_copy_resourcetype(h, q->resourceType, d->resourceType);
    if (!rc) rc = _cbbsa_copy_objecttype(h, &q->objectType, &d->objectType);
    if (!rc) rc = _cbbsa_copy_objectstatus(h, &q->objectStatus, &d->objectStatus);
    if (!rc) rc = _cbbsa_copy_description(h, q->description, d->description);
    return rc;
  });
}

// Builds the name "space:path" under which an object is looked up in the index. The caller owns
// the string.
int32_t _cbbsa_create_filename(BSA_Handle h, char** out, const ObjectName* n) {
  return cbbsa::framed(h, ID__cbbsa_create_filename, n, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectname(h, n)) return rc;
    if (int32_t rc = out_pointer(h, out, "filename_pp", "*filename_pp")) return rc;
    // With both parts empty there is no name to build: the code is returned without a message and
    // *out stays null, which _cbbsa_set_cbxfx_query takes as a query for any name. One part is
    // enough to go on, so "db" with an empty path gives "db:".
    if (!n->objectSpaceName[0] && !n->pathName[0]) return BSA_RC_NULL_OBJECTNAME;
    return joined(h, out, n->objectSpaceName, n->pathName, "object file name");
  });
}

// Joins the bsaObjectOwner and the object space name, not the path, so objects of one owner in one
// space share the result. Unlike _cbbsa_create_filename it accepts two empty parts and then yields
// ":".
int32_t _cbbsa_create_saveset_name(BSA_Handle h, char** out, ObjectDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_create_saveset_name, d, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
    if (int32_t rc = out_pointer(h, out, "saveset_name_pp", "*saveset_name_pp")) return rc;
    return joined(h, out, d->objectOwner.bsaObjectOwner, d->objectName.objectSpaceName, "saveset name");
  });
}
