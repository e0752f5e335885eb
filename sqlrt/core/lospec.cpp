// The create specification and status records of the large-object calls
// and their accessors. Both records travel raw, so every byte the client
// sets is defined: int8 fields keep their two padding bytes zero.
#include <cstring>

#include "conn_internal.h"
#include "sqlrt/lo.h"

namespace {

// Builds and edits create specifications and reads status records. A specification starts in
// dlx_lo_def_create_spec, is changed by the set calls, read by the get calls and ended by
// dlx_lo_spec_free. A status record carries a specification inside it, which dlx_lo_stat_cspec
// hands to the same accessors. These accessors check the record's kind mark first and answer a
// null or wrongly marked record with -1, or a null pointer; only the creating call also reports
// through the thread's SQL status.
bool spec_ok(const dlx_lo_create_spec_t* s) { return s && s->ls_kind == DLX_LO_SPEC_KIND; }
bool stat_ok(const dlx_lo_stat_t* s) { return s && s->lst_kind == DLX_LO_STAT_KIND; }

// An int8 copy that leaves the padding bytes of the destination zero.
void put_int8(dlx_int8_t* dst, const dlx_int8_t* src) {
  // The value passes through a zeroed local and is then stored field by field. Assigning the whole
  // struct could carry padding bytes along and undo the memset.
  dlx_int8_t v{};
  dlx_int8copy(src, &v);
  std::memset(dst, 0, sizeof *dst);
  dst->low = v.low;
  dst->high = v.high;
  dst->sign = v.sign;
}

}  // namespace

extern "C" {

int32_t dlx_lo_def_create_spec(dlx_lo_create_spec_t** spec) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  // A nonzero result from clearing the status ends the call before anything is allocated.
  if (int32_t rc = _sqclrca(st)) return rc;
  st->st_sqlca->sqlerrd[2] = 0;
  // On this and the other failures the caller's pointer is not written.
  if (!spec) {
    _iqseterr(-1822);
    return *st->st_sqlcode;
  }
  // Zeroed memory matters because the record is sent raw: it defines the padding and the fields
  // not set below, such as the flags and the space name.
  auto* s = static_cast<dlx_lo_create_spec_t*>(cexp_calloc(1, sizeof(dlx_lo_create_spec_t)));
  if (!s) {
    _iqseterr(-406);
    return *st->st_sqlcode;
  }
  // Without this mark every set and get call would refuse the new record.
  s->ls_kind = DLX_LO_SPEC_KIND;
  dlx_int8_t minus1{};
  // Both sizes and the extent size start at -1, so a get call on an untouched specification yields
  // -1.
  dlx_int8cvlong(-1, &minus1);
  put_int8(&s->ls_estbytes, &minus1);
  put_int8(&s->ls_maxbytes, &minus1);
  s->ls_extsz = -1;
  s->ls_reserved2 = -1;
  s->ls_reserved3 = -1;
  *spec = s;
  sq_diag_record(st);
  // The caller now owns the record and releases it with dlx_lo_spec_free.
  return *st->st_sqlcode;
}

// The pointer must be one that dlx_lo_def_create_spec allocated. The one from dlx_lo_stat_cspec
// lies inside its status record and must not be passed here.
int32_t dlx_lo_spec_free(dlx_lo_create_spec_t* spec) {
  if (!spec) return -1;
  spec->ls_kind = DLX_LO_SPEC_FREED;
  cexp_free(spec);
  return 0;
}

int32_t dlx_lo_specset_flags(dlx_lo_create_spec_t* spec, int32_t flags) {
  if (!spec_ok(spec)) return -1;
  // Replaces the whole word, so a caller adding one flag has to read the old value and combine
  // them first.
  spec->ls_flags = flags;
  return 0;
}

int32_t dlx_lo_specset_def_open_flags(dlx_lo_create_spec_t* spec, int32_t flags) {
  if (!spec_ok(spec)) return -1;
  spec->ls_defopen = flags;
  return 0;
}

int32_t dlx_lo_specset_estbytes(dlx_lo_create_spec_t* spec, const dlx_int8_t* size) {
  if (!spec_ok(spec) || !size) return -1;
  // Going through put_int8 keeps whatever is in the padding of the caller's value out of the
  // record.
  put_int8(&spec->ls_estbytes, size);
  return 0;
}

int32_t dlx_lo_specset_maxbytes(dlx_lo_create_spec_t* spec, const dlx_int8_t* size) {
  if (!spec_ok(spec) || !size) return -1;
  put_int8(&spec->ls_maxbytes, size);
  return 0;
}

int32_t dlx_lo_specset_extsz(dlx_lo_create_spec_t* spec, int32_t size) {
  if (!spec_ok(spec)) return -1;
  // Stored without a range check; -1 restores the starting value.
  spec->ls_extsz = size;
  return 0;
}

int32_t dlx_lo_specset_sbspace(dlx_lo_create_spec_t* spec, const char* name) {
  if (!spec_ok(spec) || !name) return -1;
  // Bounded by the field, so a longer name is cut to fit and leaves no terminator in it.
  size_t n = strnlen(name, sizeof spec->ls_sbspace);
  // Blanks go in first, so a short name leaves nothing of a longer earlier one: "ab" is stored as
  // those two letters and blanks to the end of the field. An empty name leaves only blanks.
  std::memset(spec->ls_sbspace, ' ', sizeof spec->ls_sbspace);
  std::memcpy(spec->ls_sbspace, name, n);
  return 0;
}

// A result of -1 can be a refused record or a stored word of -1; the caller cannot tell them
// apart.
int32_t dlx_lo_specget_flags(const dlx_lo_create_spec_t* spec) { return spec_ok(spec) ? spec->ls_flags : -1; }

int32_t dlx_lo_specget_def_open_flags(const dlx_lo_create_spec_t* spec) {
  return spec_ok(spec) ? spec->ls_defopen : -1;
}

int32_t dlx_lo_specget_estbytes(const dlx_lo_create_spec_t* spec, dlx_int8_t* size) {
  if (!spec_ok(spec) || !size) return -1;
  // The caller's size is written only on success.
  dlx_int8copy(&spec->ls_estbytes, size);
  return 0;
}

int32_t dlx_lo_specget_maxbytes(const dlx_lo_create_spec_t* spec, dlx_int8_t* size) {
  if (!spec_ok(spec) || !size) return -1;
  dlx_int8copy(&spec->ls_maxbytes, size);
  return 0;
}

// A fresh specification also gives -1 here, the same answer as a refused one.
int32_t dlx_lo_specget_extsz(const dlx_lo_create_spec_t* spec) { return spec_ok(spec) ? spec->ls_extsz : -1; }

// The name comes back with its padding blanks; they are not trimmed.
int32_t dlx_lo_specget_sbspace(const dlx_lo_create_spec_t* spec, char* buf, int32_t len) {
  if (len < 1 || !spec_ok(spec) || !buf) return -1;
  const int32_t field = static_cast<int32_t>(sizeof spec->ls_sbspace);
  if (len > field) {
    // Room for the whole name and its terminator.
    std::memcpy(buf, spec->ls_sbspace, static_cast<size_t>(field));
    buf[field] = '\0';
    return 0;
  }
  // The buffer is no longer than the field, so its last copied byte gives way to the terminator:
  // with len 5, "space1" comes back as "spac". The cut is not reported; the result is still 0.
  std::memcpy(buf, spec->ls_sbspace, static_cast<size_t>(len));
  buf[len - 1] = '\0';
  return 0;
}

// The specification inside goes with the record, so a pointer from dlx_lo_stat_cspec ends here
// too.
int32_t dlx_lo_stat_free(dlx_lo_stat_t* stat) {
  if (!stat) return -1;
  stat->lst_kind = DLX_LO_STAT_FREED;
  cexp_free(stat);
  return 0;
}

int32_t dlx_lo_stat_size(const dlx_lo_stat_t* stat, dlx_int8_t* size) {
  if (!stat_ok(stat) || !size) return -1;
  dlx_int8copy(&stat->lst_size, size);
  return 0;
}

// For this and the other integer getters, -1 stands for a refused record as well as for a stored
// -1.
int32_t dlx_lo_stat_uid(const dlx_lo_stat_t* stat) { return stat_ok(stat) ? stat->lst_uid : -1; }
int32_t dlx_lo_stat_atime(const dlx_lo_stat_t* stat) { return stat_ok(stat) ? stat->lst_atime : -1; }
int32_t dlx_lo_stat_mtime_sec(const dlx_lo_stat_t* stat) { return stat_ok(stat) ? stat->lst_mtime_sec : -1; }
int32_t dlx_lo_stat_mtime_usec(const dlx_lo_stat_t* stat) { return stat_ok(stat) ? stat->lst_mtime_usec : -1; }
int32_t dlx_lo_stat_ctime(const dlx_lo_stat_t* stat) { return stat_ok(stat) ? stat->lst_ctime : -1; }
int32_t dlx_lo_stat_refcnt(const dlx_lo_stat_t* stat) { return stat_ok(stat) ? stat->lst_refcnt : -1; }

// Gives a pointer into the status record, not a copy: set calls made through it change the record
// itself.
dlx_lo_create_spec_t* dlx_lo_stat_cspec(dlx_lo_stat_t* stat) { return stat_ok(stat) ? &stat->lst_spec : nullptr; }

}  // extern "C"

// Each alias repeats its function's parameter types, so a changed signature has to be changed here
// as well.
SQLRT_ALIAS(int32_t, _dlx_lo_def_create_spec, dlx_lo_def_create_spec, (dlx_lo_create_spec_t**));
SQLRT_ALIAS(int32_t, _dlx_lo_spec_free, dlx_lo_spec_free, (dlx_lo_create_spec_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_specset_flags, dlx_lo_specset_flags, (dlx_lo_create_spec_t*, int32_t));
SQLRT_ALIAS(int32_t, _dlx_lo_specset_def_open_flags, dlx_lo_specset_def_open_flags, (dlx_lo_create_spec_t*, int32_t));
SQLRT_ALIAS(int32_t, _dlx_lo_specset_estbytes, dlx_lo_specset_estbytes, (dlx_lo_create_spec_t*, const dlx_int8_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_specset_maxbytes, dlx_lo_specset_maxbytes, (dlx_lo_create_spec_t*, const dlx_int8_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_specset_extsz, dlx_lo_specset_extsz, (dlx_lo_create_spec_t*, int32_t));
SQLRT_ALIAS(int32_t, _dlx_lo_specset_sbspace, dlx_lo_specset_sbspace, (dlx_lo_create_spec_t*, const char*));
SQLRT_ALIAS(int32_t, _dlx_lo_specget_flags, dlx_lo_specget_flags, (const dlx_lo_create_spec_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_specget_def_open_flags, dlx_lo_specget_def_open_flags, (const dlx_lo_create_spec_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_specget_estbytes, dlx_lo_specget_estbytes, (const dlx_lo_create_spec_t*, dlx_int8_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_specget_maxbytes, dlx_lo_specget_maxbytes, (const dlx_lo_create_spec_t*, dlx_int8_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_specget_extsz, dlx_lo_specget_extsz, (const dlx_lo_create_spec_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_specget_sbspace, dlx_lo_specget_sbspace, (const dlx_lo_create_spec_t*, char*, int32_t));
SQLRT_ALIAS(int32_t, _dlx_lo_stat_free, dlx_lo_stat_free, (dlx_lo_stat_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_stat_size, dlx_lo_stat_size, (const dlx_lo_stat_t*, dlx_int8_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_stat_uid, dlx_lo_stat_uid, (const dlx_lo_stat_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_stat_atime, dlx_lo_stat_atime, (const dlx_lo_stat_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_stat_mtime_sec, dlx_lo_stat_mtime_sec, (const dlx_lo_stat_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_stat_mtime_usec, dlx_lo_stat_mtime_usec, (const dlx_lo_stat_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_stat_ctime, dlx_lo_stat_ctime, (const dlx_lo_stat_t*));
SQLRT_ALIAS(int32_t, _dlx_lo_stat_refcnt, dlx_lo_stat_refcnt, (const dlx_lo_stat_t*));
SQLRT_ALIAS(dlx_lo_create_spec_t*, _dlx_lo_stat_cspec, dlx_lo_stat_cspec, (dlx_lo_stat_t*));
