// Hooks for the database's backup tool: backup level from the object's
// path, the owner rule of queries, SM_ID and the log and data pools.
#include "cbbsa.h"
#include "cbx/idxns.h"
#include "hostbase/catalog.h"

namespace {
// Everything here turns on two small tests: "daltrix" and "root" count as the same application
// owner, and resource type "L" marks a log. A log object gets level 0 and the log pool; other
// objects take their level from the last character of the path and use the data pool. The
// environment hook acts only when the session test returns 1, while the others judge the
// descriptors or owners they are given, after checking them.
bool owner_alias(const char* s) { return vdstrcmp(s, "daltrix") == 0 || vdstrcmp(s, "root") == 0; }
bool is_log(const ObjectDescriptor* d) { return vdstrcmp(d->resourceType, "L") == 0; }
}  // namespace

int32_t _cbbsa_is_daltrix_session(BSA_Handle h) {
  // An invalid handle is no database session (and has no frame).
  if (_cbbsa_check_bsahandle(h) != 0) return 0;
  return cbbsa::framed(h, ID__cbbsa_is_daltrix_session, nullptr,
                       [&]() -> int32_t { return cbbsa::daltrix_owner(h) ? 1 : 0; });
}

int32_t _cbbsa_daltrix_backup_level(BSA_Handle h, cbbsa_options_t* rec, ObjectDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_daltrix_backup_level, d, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_options_t(h, rec)) return rc;
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
    if (vdstrcmp(d->objectOwner.bsaObjectOwner, "DALTRIX") != 0) {
      _cbbsa_message(h, CBBSA_RC_BAD_PARAMETER, CBBSA_LONG, "bsaObjectOwner", d->objectOwner.bsaObjectOwner);
      return CBBSA_RC_BAD_PARAMETER;
    }
    int32_t level = 0;
    const size_t n = strlen(d->objectName.pathName);
    if (!is_log(d) && n > 0) {
      // nametolevel is given a string of one character, so a path ending in "2" is looked up as
      // "2".
      const char last[2] = {d->objectName.pathName[n - 1], '\0'};
      level = nametolevel(last);
      // A negative answer silently becomes level 0, whereas one above 2 is reported before it is
      // reset.
      if (level < 0) level = 0;
      if (level > 2) {
        _cbbsa_message(h, CBBSA_RC_OUT_OF_RANGE, CBBSA_LONG, "backup_level", 0, level, 2);
        level = 0;
      }
    }
    if (!rec->environment) {
      rec->backup_level = level;
      return 0;
    }
    char* value = nullptr;
    int32_t rc = _cbbsa_get_environ(h, &value, "TYR_BACKUP_LEVEL", rec->environment);
    // Only result 17 stores the level taken from the path; otherwise backup_level is not set here.
    // Results 13 and 17 both end as success.
    if (rc == 17) rec->backup_level = level;
    if (rc == 13 || rc == 17) _cbbsa_change_result(h, &rc, 0, 1);
    return rc;
  });
}

// An empty name in ref matches any owner. With "root" in ref, an application owner "daltrix"
// matches too; the alias does not extend to bsaObjectOwner. A match returns BSA_RC_MATCH_EXISTS,
// so callers must compare with that code and not with 0.
int32_t _cbbsa_daltrix_compare_objectowner(BSA_Handle h, const ObjectOwner* v, const ObjectOwner* ref) {
  return cbbsa::framed(h, ID__cbbsa_daltrix_compare_objectowner, v, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectowner(h, v)) return rc;
    if (int32_t rc = _cbbsa_check_objectowner(h, ref)) return rc;
    const char* va = v->appObjectOwner;
    const char* ra = ref->appObjectOwner;
    if (!(ra[0] == '\0' || vdstrcmp(va, ra) == 0 || (owner_alias(va) && owner_alias(ra)))) {
      _cbbsa_message(h, BSA_RC_NO_MATCH, CBBSA_LONG, "ObjectOwner.appObjectOwner", ra, va);
      return BSA_RC_NO_MATCH;
    }
    if (!(ref->bsaObjectOwner[0] == '\0' || vdstrcmp(v->bsaObjectOwner, ref->bsaObjectOwner) == 0)) {
      _cbbsa_message(h, BSA_RC_NO_MATCH, CBBSA_LONG, "ObjectOwner.bsaObjectOwner", ref->bsaObjectOwner,
                     v->bsaObjectOwner);
      return BSA_RC_NO_MATCH;
    }
    return BSA_RC_MATCH_EXISTS;
  });
}

int32_t _cbbsa_daltrix_get_environ(BSA_Handle h, char*** vector) {
  return cbbsa::framed(h, ID__cbbsa_daltrix_get_environ, vector, [&]() -> int32_t {
    if (_cbbsa_is_daltrix_session(h) != 1) return 0;
    int32_t rc = _cbbsa_set_environ(h, vector, "SM_ID", cbbsa::sess(h)->options.server);
    // A parameter that _cbbsa_set_environ refuses does not fail the call; other errors are passed
    // on.
    if (rc == CBBSA_RC_BAD_PARAMETER) _cbbsa_change_result(h, &rc, 0, 1);
    return rc;
  });
}

int32_t _cbbsa_daltrix_volume_pool(BSA_Handle h, attr** out, attr* pools, ObjectDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_daltrix_volume_pool, d, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
    // Tested after the descriptor, so a bad descriptor decides the code when both are wrong.
    if (!out) return CBBSA_RC_BAD_PARAMETER;
    *out = attrlist_find(pools, is_log(d) ? "TYR_LOG_VOLUME_POOL" : "TYR_DATA_VOLUME_POOL");
    return 0;
  });
}
