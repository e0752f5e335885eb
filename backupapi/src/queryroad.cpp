// The query road: the file-index session of a session record, the lookup of
// objects matching a QueryDescriptor page by page, the client-side filter of
// each answer, marking copies inactive, and the object search of
// BSAGetObject.
#include <stdlib.h>

#include <string>

#include "callnet/xdrfr.h"
#include "cbbsa.h"
#include "retry.h"
#include "hostbase/killevent.h"
#include "qev/vrdnauth.h"

namespace {

using cbbsa::bad_param;
using cbbsa::network_error;
using cbbsa::with_retry;

// Finds backup copies by querying a remote file index and narrowing its answers on the client. A
// query is turned into a name and time key, pages are fetched under a continuation token, and the
// entries that pass the full comparison become a list that a cursor walks. BSAQueryObject starts
// such a walk and BSAGetNextQueryObject continues it, both on the one query record of the session,
// so a new query replaces a walk in progress. Marking copies inactive and finding one object are
// built on those two calls and read the object under the cursor.
constexpr uint32_t COPYID_BUFSIZE = 9216;

// The time of a bound, or -1 when it is all zero (no bound); a bound that
// fails its check answers its code in *rc.
int64_t bound_time(BSA_Handle h, BSA_Tm* t, int32_t* rc) {
  *rc = 0;
  // An unset bound is not an error for the caller: the code goes into the local c, *rc stays 0,
  // and -1 tells the caller to apply no limit.
  if (cbbsa_tm_is_zero(t)) {
    int32_t c = BSA_RC_INVALID_TIME;
    _cbbsa_change_result(h, &c, 0, 1);  // no time: skipped
    return -1;
  }
  if (int32_t c = _cbbsa_check_struct_tm(h, t)) {
    *rc = c;
    return -1;
  }
  // The conversion works on a copy, so the caller's descriptor keeps its fields as given. A result
  // of zero or below also counts as no bound.
  BSA_Tm copy = *t;
  const int64_t v = cbbsa_mktime(&copy);
  return v > 0 ? v : -1;
}

// Formats a time for messages in the local zone. asctime_r needs 26 bytes and ends its text with a
// newline, which is cut here; if localtime_r fails, the text stays empty.
std::string time_text(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm parts {};
  char when[32] = "";
  if (localtime_r(&tt, &parts)) asctime_r(&parts, when);
  when[strcspn(when, "\n")] = '\0';
  return when;
}

}  // namespace

// Gets a credential for the index service and connects with it, leaving the connection in
// rec->client. It sets that field without looking at an earlier value, so callers come here with
// rec->client null, as _cbbsa_open_index_session does.
int32_t _cbbsa_auth_index_session(BSA_Handle h, cbbsa_index_t* rec) {
  return cbbsa::framed(h, ID__cbbsa_auth_index_session, rec, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_index_t(h, rec)) return rc;
    cbbsa_session_t* s = cbbsa::sess(h);
    if (!s->options.server || !s->options.server[0]) {
      _cbbsa_message(h, BSA_RC_AUTHENTICATION_FAILURE, CBBSA_SHORT);
      return BSA_RC_AUTHENTICATION_FAILURE;  // no storage server to ask
    }
    // The attribute list is rebuilt from the session's own on each call, so nothing set by a
    // failed earlier attempt is carried into this one.
    attrlist_free(rec->attributes);
    rec->attributes = attrlist_dup(s->options.client_attributes);
    attrlist_set(&rec->attributes, "auth mode", "browse");
    attrlist_set(&rec->attributes, "auth index", s->options.client ? s->options.client : "");
    char* bytes = nullptr;
    uint32_t len = 0;
    vrdnsvc_parms* svc = nullptr;
    // The body can run more than once. Each run first wipes and frees what the run before left in
    // bytes and svc; without that, a repeat would leak them and leave an old credential in memory.
    const int32_t rc = with_retry(h, [&] {
      if (bytes) explicit_bzero(bytes, len);
      free(bytes);
      bytes = nullptr;
      if (svc) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
      svc = nullptr;
      return vrdn_auth(s->options.server, nullptr, "cbxindexd", rec->attributes, -1, nullptr, s->auth_parms, &bytes,
                       &len, &svc);
    });
    int32_t result = 0;
    // A zero code without service parameters is treated as a failure too, because index_pconn has
    // to be given svc.
    if (rc != 0 || !svc) {
      _cbbsa_message(h, BSA_RC_AUTHENTICATION_FAILURE, CBBSA_SHORT);
      result = BSA_RC_AUTHENTICATION_FAILURE;
    } else {
      // cred merely points at bytes, so the connection has to be made before the buffer is wiped
      // and freed below.
      vrdnauth_ocred cred{len, bytes};
      CLIENT* c = nullptr;
      if (errinfo* e = index_pconn(svc, &cred, &c)) {
        network_error(h, e);
        result = CBBSA_RC_NETWORK_ERROR;
      } else {
        rec->client = c;
      }
    }
    // The credential is not kept.
    if (bytes) explicit_bzero(bytes, len);
    free(bytes);
    if (svc) xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
    return result;
  });
}

// Brings the record to the open state from wherever it stands: open already returns 0 at once,
// connected but not started skips the authentication, and otherwise both steps run.
int32_t _cbbsa_open_index_session(BSA_Handle h, cbbsa_index_t* rec) {
  return cbbsa::framed(h, ID__cbbsa_open_index_session, rec, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_index_t(h, rec)) return rc;
    if (rec->open == 1) return 0;
    cbbsa_session_t* s = cbbsa::sess(h);
    if (!rec->client) {
      if (int32_t rc = _cbbsa_auth_index_session(h, rec)) return rc;
    }
    index_handle* ih = nullptr;
    const int32_t rc = with_retry(h, [&] {
      return index_start(static_cast<CLIENT*>(rec->client), s->options.client, rec->name_space, 1,
                         s->options.no_busy_errors, &ih);
    });
    // A failed start throws away the connection and the attributes as well, so the next open
    // authenticates afresh. The auth handle goes first, because clnt_destroy does not free it and
    // c can't be read afterwards.
    if (rc != 0) {
      CLIENT* c = static_cast<CLIENT*>(rec->client);
      if (c) {
        if (c->cl_auth) auth_destroy(c->cl_auth);
        clnt_destroy(c);
      }
      rec->client = nullptr;
      attrlist_free(rec->attributes);
      rec->attributes = nullptr;
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    // The handle is stored together with the flag, so open == 1 implies that index_handle came
    // from a successful index_start.
    rec->index_handle = ih;
    rec->open = 1;
    return 0;
  });
}

// Undoes the open in reverse order: index handle first, while its connection still exists, then
// the connection, then the attributes. It may be called on a record that is not open.
int32_t _cbbsa_close_index_session(BSA_Handle h, cbbsa_index_t* rec) {
  return cbbsa::framed(h, ID__cbbsa_close_index_session, rec, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_index_t(h, rec)) return rc;
    if (rec->open != 1 && !rec->client) {
      // A failed authentication leaves its attributes behind.
      attrlist_free(rec->attributes);
      rec->attributes = nullptr;
      return 0;
    }
    int32_t result = 0;
    if (rec->open == 1) {
      // index_end waits out a busy index itself and always releases the
      // handle: it is called once, and a failure leaves nothing to end later.
      auto* ih = static_cast<index_handle*>(rec->index_handle);
      rec->index_handle = nullptr;
      rec->open = 0;
      if (errinfo* e = index_end(ih, 1)) {
        network_error(h, e);
        result = CBBSA_RC_NETWORK_ERROR;
      }
    }
    // The connection is torn down even when index_end failed; result still carries that failure to
    // the caller.
    if (CLIENT* c = static_cast<CLIENT*>(rec->client)) {
      if (c->cl_auth) auth_destroy(c->cl_auth);
      clnt_destroy(c);
    }
    attrlist_free(rec->attributes);
    rec->open = 0;
    rec->client = nullptr;
    rec->index_handle = nullptr;
    rec->attributes = nullptr;
    return result;
  });
}

// Translates a QueryDescriptor into the key sent to the index. The key carries just a name and one
// time; the other criteria are applied later by _cbbsa_compare_query_result.
int32_t _cbbsa_set_cbxfx_query(BSA_Handle h, cbbsa_query_t* q, QueryDescriptor* d, CopyId* copy_id) {
  return cbbsa::framed(h, ID__cbbsa_set_cbxfx_query, q, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_query_t(h, q)) return rc;
    if (int32_t rc = _cbbsa_check_querydescriptor(h, d)) return rc;
    if (!copy_id) bad_param(h, "copyid_p", "NULL");  // treated as no copy id
    // The old name has to be freed and nulled first, because _cbbsa_create_filename refuses an
    // output pointer that is already set.
    free(q->fx_query.name);
    q->fx_query.name = nullptr;
    int32_t rc = _cbbsa_create_filename(h, &q->fx_query.name, &d->objectName);
    if (rc == BSA_RC_NULL_OBJECTNAME) {
      _cbbsa_change_result(h, &rc, 0, 1);  // no name: every name matches
    } else if (rc != 0) {
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    q->copy_id = {0, 0};
    // A copy id of 0,0 means none was asked for. Otherwise it is kept both as numbers and in its
    // XDR form, with copyid_len holding the encoded length rather than the size of the buffer.
    if (copy_id && (copy_id->high || copy_id->low)) {
      q->copy_id = *copy_id;
      free(q->copyid_buf);
      q->copyid_buf = static_cast<char*>(calloc(1, COPYID_BUFSIZE));
      if (!q->copyid_buf) return BSA_RC_ABORT_SYSTEM_ERROR;
      cbbsa_copyid_t w{copy_id->high, copy_id->low};
      XDR x;
      xdrmem_create(&x, q->copyid_buf, COPYID_BUFSIZE, XDR_ENCODE);
      const bool ok = xdr_cbbsa_copyid_t(&x, &w);
      // The position must be read before xdr_destroy, as the stream can't be asked for it
      // afterwards.
      q->copyid_len = ok ? xdr_getpos(&x) : 0;
      xdr_destroy(&x);
      if (!ok) {
        _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, "xdr_cbbsa_objectdescriptor_t");
        return BSA_RC_ABORT_SYSTEM_ERROR;
      }
    }
    // The file id stays empty: the copy is selected on this side.
    q->fx_query.time = {0, 0};
    // The key has room for one time, and the lower bound is set last, so it wins. With an upper
    // bound of 2000 and a lower bound of 1000 the key becomes {5, 1000}; an entry saved at 3000 is
    // then dropped by _cbbsa_compare_query_result, which tests both bounds.
    int32_t c = 0;
    int64_t t = bound_time(h, &d->createTimeUB, &c);
    if (c) return c;
    if (t > 0) q->fx_query.time = {6, static_cast<int32_t>(t)};
    t = bound_time(h, &d->createTimeLB, &c);
    if (c) return c;
    if (t > 0) q->fx_query.time = {5, static_cast<int32_t>(t)};
    return 0;
  });
}

// Decides whether one decoded entry satisfies the descriptor. The tests run in sequence and stop
// at the first result other than BSA_RC_MATCH_EXISTS, so the caller gets either a match, a
// mismatch or the code of a failed check.
int32_t _cbbsa_compare_query_result(BSA_Handle h, cbbsa_object_t* obj, QueryDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_compare_query_result, obj, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_querydescriptor(h, d)) return rc;
    ObjectDescriptor od;
    if (int32_t rc = _cbbsa_set_objectdescriptor(h, &od, obj)) return rc;
    int32_t rc = _cbbsa_compare_objectowner(h, &od.objectOwner, &d->objectOwner);
    if (rc == BSA_RC_MATCH_EXISTS) rc = _cbbsa_compare_objectname(h, &od.objectName, &d->objectName);
    // The time bounds are held against the save time of the index record, not against the
    // createTime inside the object descriptor.
    const int64_t saved = obj->save_record.sr_savetime;
    struct Bound {
      BSA_Tm* tm;
      const char* name;
      bool lower;
    };
    for (const Bound& b : {Bound{&d->createTimeLB, "createTimeLB", true}, Bound{&d->createTimeUB, "createTimeUB", false}}) {
      if (rc != BSA_RC_MATCH_EXISTS) break;
      int32_t c = 0;
      const int64_t t = bound_time(h, b.tm, &c);
      if (c) return c;
      if (t <= 0) continue;
      // Both limits are inclusive. With bounds 1000 and 2000, saves at 1000 and 2000 pass, while
      // 999 and 2001 do not match.
      if (b.lower ? saved < t : saved > t) {
        const std::string ref = std::to_string(t) + " " + time_text(t);
        const std::string val = std::to_string(saved) + " " + time_text(saved);
        _cbbsa_message(h, BSA_RC_NO_MATCH, CBBSA_LONG, b.name, ref.c_str(), val.c_str());
        rc = BSA_RC_NO_MATCH;
      }
    }
    if (rc == BSA_RC_MATCH_EXISTS) rc = _cbbsa_compare_copytype(h, &od.copyType, &d->copyType);
    if (rc == BSA_RC_MATCH_EXISTS) rc = _cbbsa_compare_lgname(h, od.lGName, d->lGName);
    if (rc == BSA_RC_MATCH_EXISTS) rc = _cbbsa_compare_copygpname(h, od.copyGpName, d->copyGpName);
    if (rc == BSA_RC_MATCH_EXISTS) rc = _cbbsa_compare_resourcetype(h, od.resourceType, d->resourceType);
    if (rc == BSA_RC_MATCH_EXISTS) rc = _cbbsa_compare_objecttype(h, &od.objectType, &d->objectType);
    if (rc == BSA_RC_MATCH_EXISTS) rc = _cbbsa_compare_objectstatus(h, &od.objectStatus, &d->objectStatus);
    if (rc == BSA_RC_MATCH_EXISTS) rc = _cbbsa_compare_description(h, od.description, d->description);
    return rc;
  });
}

// Turns the raw page in q->answer into the list q->results and consumes the page on the way,
// whatever the outcome once the arguments have passed their checks.
int32_t _cbbsa_filter_query_results(BSA_Handle h, cbbsa_query_t* q, QueryDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_filter_query_results, q, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_querydescriptor(h, d)) return rc;
    if (int32_t rc = _cbbsa_check_cbbsa_query_t(h, q)) return rc;
    // The cursor points into the old vector, so it is cleared before that vector is deleted.
    q->cursor = nullptr;
    _cbbsa_delete_cbbsa_object_t_vector(h, q->results);
    q->results = nullptr;
    q->match_count = 0;
    // The vector is sized for the case that the whole page matches. Readers of the list stop at a
    // null slot, so the slots after the last match have to stay null.
    if (int32_t rc = _cbbsa_create_cbbsa_object_t_vector(h, &q->results, q->answer.sreca_len)) {
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_sreca), reinterpret_cast<char*>(&q->answer));
      q->answer = sreca{};
      return rc;
    }
    cbbsa_object_t** cur = q->results;
    for (u_int i = 0; i < q->answer.sreca_len; ++i) {
      saverec* sr = q->answer.sreca_val[i];
      if (!sr || sr->sr_savetime == 0) continue;
      // A record that can't be decoded is skipped, so one unreadable entry does not fail the rest
      // of the page.
      if (_cbbsa_decode_saverec(h, cur, sr) != 0) {
        _cbbsa_delete_cbbsa_object_t(h, *cur);
        *cur = nullptr;
        continue;
      }
      // The slot pointer advances on a match alone, which keeps the list packed: if the first and
      // third of three records match, they land in slots 0 and 1 and match_count is 2. An error
      // code from the comparison drops the entry just like a mismatch.
      if (_cbbsa_compare_query_result(h, *cur, d) == BSA_RC_MATCH_EXISTS) {
        ++cur;
        ++q->match_count;
      } else {
        _cbbsa_delete_cbbsa_object_t(h, *cur);
        *cur = nullptr;
      }
    }
    // xdr_free releases what the answer points to, not the struct itself. Zeroing it afterwards
    // lets _cbbsa_perform_query call xdr_free on it again before the next lookup.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_sreca), reinterpret_cast<char*>(&q->answer));
    q->answer = sreca{};
    q->lookup_count = 0;
    if (q->match_count > 0) {
      q->cursor = q->results;
      return BSA_RC_MATCH_EXISTS;
    }
    // Without a match no vector is kept; BSAGetNextQueryObject takes a null q->results as a query
    // that found nothing.
    _cbbsa_delete_cbbsa_object_t_vector(h, q->results);
    q->results = nullptr;
    q->cursor = nullptr;
    return BSA_RC_NO_MATCH;
  });
}

// Fetches pages until one contains a match, an error occurs or the token runs out. On success the
// cursor stands on the first match of the page.
int32_t _cbbsa_perform_query(BSA_Handle h, cbbsa_query_t* q, cbbsa_index_t* idx) {
  return cbbsa::framed(h, ID__cbbsa_perform_query, q, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_open_index_session(h, idx)) return rc;
    int32_t result = BSA_RC_NO_MATCH;
    do {
      // count goes in as the page size wanted and comes back as the number reported by the lookup.
      int32_t count = static_cast<int32_t>(CBBSA_LOOKUP_COUNT);
      q->lookup_count = CBBSA_LOOKUP_COUNT;
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_sreca), reinterpret_cast<char*>(&q->answer));
      q->answer = sreca{};
      errinfo* e = index_lookup(static_cast<index_handle*>(idx->index_handle), &q->token, &q->fx_query, &count,
                                &q->answer);
      if (e) {
        q->lookup_count = 0;
        // The record store behind the index has no entry: nothing matches.
        if (ERR_TYPE(e->number) == 4) return BSA_RC_NO_MATCH;
        network_error(h, e);
        return CBBSA_RC_NETWORK_ERROR;
      }
      q->lookup_count = static_cast<uint32_t>(count);
      if (!q->answer.sreca_val) q->lookup_count = 0;
      result = _cbbsa_filter_query_results(h, q, &q->query);
      if (result != BSA_RC_NO_MATCH) break;
      if (q->fx_query.name)
        _cbbsa_message(h, BSA_RC_NO_MATCH, CBBSA_LONG, "object name", "", q->fx_query.name);
      if (q->fx_query.time.kind != 0) {
        char text[96];
        snprintf(text, sizeof text, "%lu(%s)", static_cast<unsigned long>(static_cast<uint32_t>(q->fx_query.time.time)),
                 time_text(q->fx_query.time.time).c_str());
        _cbbsa_message(h, BSA_RC_NO_MATCH, CBBSA_LONG, "time", "", text);
      }
    } while (result == BSA_RC_NO_MATCH && q->token);
    // The code tells the caller whether to ask again, not whether there is an object: one match
    // with a zero token gives BSA_RC_NO_MORE_DATA, although that object is valid. Two matches, or
    // one with a nonzero token, give BSA_RC_MORE_DATA.
    if (result == BSA_RC_MATCH_EXISTS)
      result = (q->match_count > 1 || q->token) ? BSA_RC_MORE_DATA : BSA_RC_NO_MORE_DATA;
    return result;
  });
}

// Starts a new walk and hands out its first object. The handle is checked before _cbbsa_enter;
// once entered, the function leaves through _cbbsa_return.
int32_t BSAQueryObject(BSA_Handle h, QueryDescriptor* qd, ObjectDescriptor* d) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  int32_t rc = _cbbsa_enter(h, ID_BSAQueryObject, qd, d);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  cbbsa_session_t* s = cbbsa::sess(h);
  rc = _cbbsa_check_querydescriptor(h, qd);
  if (rc == 0 && !d) {
    _cbbsa_message(h, BSA_RC_NULL_OBJECTDESCRIPTOR, CBBSA_SHORT);
    rc = BSA_RC_NULL_OBJECTDESCRIPTOR;
  }
  if (rc == 0) {
    _cbbsa_init_objectdescriptor(d);
    // Old results are dropped before the new key is built. The caller's descriptor is copied into
    // the session because BSAGetNextQueryObject filters later pages against that copy.
    rc = _cbbsa_delete_query_results(h, &s->query);
    if (rc == 0) rc = _cbbsa_open_index_session(h, &s->index);
    if (rc == 0) rc = _cbbsa_copy_querydescriptor(h, &s->query.query, qd);
    if (rc == 0) rc = _cbbsa_set_cbxfx_query(h, &s->query, qd, nullptr);
    if (rc == 0) {
      rc = _cbbsa_perform_query(h, &s->query, &s->index);
      if ((rc == BSA_RC_MORE_DATA || rc == BSA_RC_NO_MORE_DATA) &&
          _cbbsa_set_objectdescriptor(h, d, *s->query.cursor) != 0)
        rc = BSA_RC_ABORT_SYSTEM_ERROR;
    }
  }
  // These three codes are normal answers of a query and are passed on as they are.
  if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA && rc != BSA_RC_NO_MATCH)
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  return _cbbsa_return(h, rc, qd, d);
}

// Advances the walk begun by BSAQueryObject, first within the current page and then, while the
// token is nonzero, over further pages.
int32_t BSAGetNextQueryObject(BSA_Handle h, ObjectDescriptor* d) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  int32_t rc = _cbbsa_enter(h, ID_BSAGetNextQueryObject, d);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  cbbsa_session_t* s = cbbsa::sess(h);
  cbbsa_query_t* q = &s->query;
  if (!d) {
    _cbbsa_message(h, BSA_RC_NULL_OBJECTDESCRIPTOR, CBBSA_SHORT);
    rc = BSA_RC_NULL_OBJECTDESCRIPTOR;
  } else {
    _cbbsa_init_objectdescriptor(d);
    rc = _cbbsa_check_cbbsa_index_t(h, &s->index);
    if (rc == 0) rc = _cbbsa_check_cbbsa_query_t(h, q);
  }
  if (rc == 0 && !q->results) rc = BSA_RC_NO_MORE_DATA;  // the last query found nothing
  if (rc == 0) {
    auto entry = [q] { return q->cursor && *q->cursor; };
    // The cursor still stands on the object handed out by the previous call, so it moves on before
    // anything is read.
    if (entry()) ++q->cursor;
    do {
      if (entry()) {
        if (_cbbsa_set_objectdescriptor(h, d, *q->cursor) != 0) {
          rc = BSA_RC_ABORT_SYSTEM_ERROR;
          break;
        }
      } else if (q->token) {
        // The next batch of the file index.
        const int32_t r = _cbbsa_perform_query(h, q, &s->index);
        // A new page replaces the list and sets the cursor to its first match, so the cursor must
        // not be advanced again here.
        if (r == BSA_RC_MORE_DATA || r == BSA_RC_NO_MORE_DATA) {
          if (_cbbsa_set_objectdescriptor(h, d, *q->cursor) != 0) {
            rc = BSA_RC_ABORT_SYSTEM_ERROR;
            break;
          }
        } else if (r != BSA_RC_NO_MATCH) {
          rc = BSA_RC_ABORT_SYSTEM_ERROR;
          break;
        }
      }
      // With two matches and a zero token, BSAQueryObject gives the first with BSA_RC_MORE_DATA
      // and the next call gives the second with BSA_RC_NO_MORE_DATA. A third call returns the same
      // code with the cursor on the null slot, which is how callers in this file tell the end from
      // a last object.
      if (entry())
        rc = (q->cursor[1] || q->token) ? BSA_RC_MORE_DATA : BSA_RC_NO_MORE_DATA;
      else
        rc = q->token ? BSA_RC_NO_MATCH : BSA_RC_NO_MORE_DATA;
    } while (rc == BSA_RC_NO_MATCH && q->token);
    if (rc == BSA_RC_NO_MATCH) _cbbsa_change_result(h, &rc, BSA_RC_NO_MORE_DATA, 1);
  }
  if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  return _cbbsa_return(h, rc, d);
}

// Writes a changed object back to the index. The caller alters wire_descriptor in memory first,
// and the index session must be open.
int32_t _cbbsa_update_object(BSA_Handle h, cbbsa_object_t* obj, cbbsa_index_t* idx) {
  return cbbsa::framed(h, ID__cbbsa_update_object, obj, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_cbbsa_object_t(h, obj)) return rc;
    saverec& sr = obj->save_record;
    // Both encodings are redone in place over the entry's own byte arrays:
    // the descriptor's length does not change with its status word.
    XDR x;
    // The stream is limited to the current length of the array, so an encoding that needs more
    // room fails instead of running past it.
    xdrmem_create(&x, sr.sr_cattr.clientattr_val, sr.sr_cattr.clientattr_len, XDR_ENCODE);
    bool ok = sr.sr_cattr.clientattr_val && xdr_cbbsa_objectdescriptor_t(&x, &obj->wire_descriptor);
    if (ok) sr.sr_cattr.clientattr_len = xdr_getpos(&x);
    xdr_destroy(&x);
    if (ok) {
      xdrmem_create(&x, sr.sr_fid.fileid_val, sr.sr_fid.fileid_len, XDR_ENCODE);
      ok = sr.sr_fid.fileid_val && xdr_cbbsa_copyid_t(&x, &obj->wire_copyid);
      xdr_destroy(&x);
    }
    if (!ok) {
      _cbbsa_message(h, BSA_RC_ABORT_SYSTEM_ERROR, CBBSA_LONG, "xdr_cbbsa_objectdescriptor_t");
      return BSA_RC_ABORT_SYSTEM_ERROR;
    }
    fileid key_id{sr.sr_fid.fileid_len, sr.sr_fid.fileid_val};
    // The key borrows the name and file id from the record itself, so obj has to stay alive and
    // unchanged until the update returns.
    cbxfx_query key{sr.sr_name, &key_id, {1, sr.sr_savetime}};
    const int32_t rc = with_retry(h, [&] {
      return index_update(static_cast<index_handle*>(idx->index_handle), &key, &sr);
    });
    return rc == 0 ? 0 : CBBSA_RC_NETWORK_ERROR;
  });
}

// Queries the active objects of the given name and rewrites each one found as inactive, stopping
// at the first failure. Objects updated before that failure stay inactive.
int32_t BSAMarkObjectInactive(BSA_Handle h, ObjectName* n) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  int32_t rc = _cbbsa_enter(h, ID_BSAMarkObjectInactive, n);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  cbbsa_session_t* s = cbbsa::sess(h);
  ObjectDescriptor d;
  QueryDescriptor q;
  _cbbsa_init_objectdescriptor(&d);
  _cbbsa_init_querydescriptor(&q);
  rc = _cbbsa_copy_objectname(h, &q.objectName, n);
  if (rc == 0) {
    q.objectStatus = BSAObjectStatus_ACTIVE;
    rc = BSAQueryObject(h, &q, &d);
    if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) {
      _cbbsa_change_result(h, &rc, BSA_RC_ABORT_ACTIVE_NOT_FOUND, 1);
    } else {
      for (;;) {
        // The object is taken from the cursor and not from d, because the update needs the save
        // record and the encoded copy id that the public descriptor does not hold.
        cbbsa_object_t* o = s->query.cursor ? *s->query.cursor : nullptr;
        // The copies of the transaction being committed stay active.
        if (o && o->wire_descriptor.objectStatus == BSAObjectStatus_ACTIVE &&
            !cbbsa_is_own_copy(s, o->wire_copyid.left, o->wire_copyid.right)) {
          o->wire_descriptor.objectStatus = BSAObjectStatus_INACTIVE;
          if (int32_t u = _cbbsa_update_object(h, o, &s->index)) {
            rc = u;
            break;
          }
        }
        // rc still belongs to the fetch that delivered this object, so BSA_RC_NO_MORE_DATA means
        // the last one has just been handled.
        if (rc == BSA_RC_NO_MORE_DATA) {
          rc = 0;
          break;
        }
        rc = BSAGetNextQueryObject(h, &d);
        if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) break;
        // The token promised more, but the remaining pages held no match: the cursor is empty,
        // nothing is left to update, and the walk ends as a success.
        if (rc == BSA_RC_NO_MORE_DATA && !(s->query.cursor && *s->query.cursor)) {
          rc = 0;
          break;
        }
      }
    }
  }
  _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
  return _cbbsa_return(h, rc, n);
}

// Looks up the object that fits a full descriptor. A query narrows the candidates, then each is
// compared field by field; on a match the session's cursor is left on the object for the caller.
int32_t _cbbsa_find_object(BSA_Handle h, ObjectDescriptor* d) {
  return cbbsa::framed(h, ID__cbbsa_find_object, d, [&]() -> int32_t {
    if (int32_t rc = _cbbsa_check_objectdescriptor(h, d)) return rc;
    cbbsa_session_t* s = cbbsa::sess(h);
    cbbsa_query_t* q = &s->query;
    _cbbsa_delete_query_results(h, q);
    QueryDescriptor qd;
    if (int32_t rc = _cbbsa_set_querydescriptor(h, &qd, d)) return rc;
    if (int32_t rc = _cbbsa_copy_querydescriptor(h, &q->query, &qd)) return rc;
    ObjectDescriptor ref = *d;
    if (int32_t rc = _cbbsa_set_cbxfx_query(h, q, &qd, &ref.copyId)) return rc;
    int32_t rc = _cbbsa_perform_query(h, q, &s->index);
    if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) return rc;
    ObjectDescriptor cand;
    if (_cbbsa_set_objectdescriptor(h, &cand, *q->cursor) != 0) return BSA_RC_ABORT_SYSTEM_ERROR;
    for (;;) {
      // The argument order matters: the reference comes second, and its empty fields match
      // whatever the candidate holds.
      if (_cbbsa_compare_objectdescriptor(h, &cand, &ref) == BSA_RC_MATCH_EXISTS) return BSA_RC_MATCH_EXISTS;
      if (rc == BSA_RC_NO_MORE_DATA) return BSA_RC_NO_MATCH;
      rc = BSAGetNextQueryObject(h, &cand);
      if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) return rc;
      // An empty cursor means cand was merely reinitialised and describes no object, so it must
      // not reach the comparison.
      if (!(q->cursor && *q->cursor)) return BSA_RC_NO_MATCH;
    }
  });
}
