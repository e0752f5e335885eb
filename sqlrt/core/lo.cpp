// Smart large objects. Every operation but reading and writing calls one
// of thirteen server routines through the fast path (their handles kept in
// the thread's routine cache); reading and writing use request 97, which
// carries the data in pieces of at most 32000 bytes.
#include <fcntl.h>
#include <limits.h>

#include <cstring>

#include "fastpath_internal.h"
#include "sqlrt/int8.h"
#include "sqlrt/lo.h"
#include "sqlrt/strhash.h"

namespace {

// Sent as a short in request 97, so it has to stay below 32768. It is also the buffer size of
// dlx_lo_copy_to_lo, so each block read from the file goes out as a single piece.
constexpr int32_t kPiece = 32000;
// Reported when ending a request fails and SQLCODE is still 0, so that a failed call does not
// leave a code of 0 behind.
constexpr int32_t kProto = -408;

// Each text is both what the server is asked to look up and the last part of the cache key. Two
// spellings of one routine would be looked up and cached separately.
const char kColInfo[] = "function daltrix.dlx_lo_col_sbinfo(lvarchar,dlx_lo_spec)";
const char kCreate[] = "function daltrix.dlx_lo_create(dlx_lo_spec,integer,blob)";
const char kRelease[] = "function daltrix.dlx_lo_release(blob)";
const char kOpen[] = "function daltrix.dlx_lo_open(blob,integer)";
const char kClose[] = "function daltrix.dlx_lo_close(integer)";
const char kSeek[] = "function daltrix.dlx_lo_seek(integer,int8,integer,int8)";
const char kTell[] = "function daltrix.dlx_lo_tell(int,int8)";
const char kTruncate[] = "function daltrix.dlx_lo_truncate(integer,int8)";
const char kFilename[] = "function daltrix.dlx_lo_filename(blob,lvarchar)";
const char kAlter[] = "function daltrix.dlx_lo_alter(blob,dlx_lo_spec)";
const char kStat[] = "function daltrix.dlx_lo_stat(int,dlx_lo_stat)";
const char kToFile[] = "function daltrix.dlx_lo_to_file(blob,lvarchar,int,int)";
const char kFromFile[] = "function daltrix.dlx_lo_from_file(int,lvarchar,int,int,int)";

// A missing stream counts as broken. A stream without an ss_os field counts as sound, as there is
// no status word to read.
bool broken(sqlstream_t* s) { return !s || (s->ss_os && *static_cast<int32_t*>(s->ss_os) != 0); }

int32_t code_of(sqlthread_t* st) { return *st->st_sqlcode; }

// Hands the code back so that a caller can report and return it in one statement.
int32_t fail(int32_t code) {
  _iqseterr(code);
  return code;
}

}  // namespace

// One entry of the routine cache, in this order: the key (its own copy:
// the server, the connection and the routine text, so that a handle is
// only ever called where it was looked up), the handle, the server name
// and the connection name current when it was made.
struct lo_routine_entry {
  // Owned by the entry once strhash_add has succeeded; sq_lo_cache_free releases it just before
  // the entry.
  char* re_key;
  int32_t re_handle;
  char re_server[256];
  char re_conn[256];
};

namespace {

// The key of a routine on the thread's current connection.
char* routine_key(const char* text, sqlthread_t* st) {
  // The names are measured within the bounds of their arrays, so a name that fills its array
  // without a terminator is not read past the end.
  size_t a = strnlen(st->st_server, sizeof st->st_server);
  size_t b = strnlen(st->st_connname, sizeof st->st_connname);
  size_t c = std::strlen(text);
  // The 3 extra bytes are two separators and the terminator. With lengths 3, 2 and 10 the key
  // takes 18 bytes: server at 0, separator at 3, connection at 4, separator at 6, text at 7 to 16
  // and the terminator at 17.
  auto* k = static_cast<char*>(cexp_malloc(a + b + c + 3));
  if (!k) return nullptr;
  std::memcpy(k, st->st_server, a);
  // Without a separator, server "ab" with connection "c" and server "a" with connection "bc" would
  // give the same key, and a handle could be used on the wrong connection.
  k[a] = '\x1f';
  std::memcpy(k + a + 1, st->st_connname, b);
  k[a + b + 1] = '\x1f';
  std::memcpy(k + a + b + 2, text, c + 1);
  return k;
}

// Argument and result items: zeroed entries with the fields of their kind.
struct Items {
  sqlda_entry* e = nullptr;
  int32_t n = 0;
  // Only the array goes, not what the data pointers lead to. Those are variables of the caller,
  // except for the area the decoder makes in dlx_lo_copy_to_file_sz, which is freed there by hand.
  ~Items() { cexp_free(e); }
};

// The statement's record of three opaque values shared between argument
// and result items.
struct Opaque {
  // The item points at this descriptor and the descriptor at the caller's bytes; neither copies
  // anything. An Opaque must therefore stay in place until the routine has been called.
  dlx_var_t var{};
  void set(void* data, int32_t n) {
    var.dv_flags = 0;
    var.dv_len = n;
    var.dv_size = n;
    var.dv_data = static_cast<char*>(data);
  }
};

// Keeps the address, not the value. The variable must live until the call is over, and for a
// result item it is where the value arrives.
void item_int(sqlda_entry* e, int32_t* v) {
  e->type = 2;
  e->length = 4;
  e->data = reinterpret_cast<char*>(v);
}

void item_int8(sqlda_entry* e, dlx_int8_t* v) {
  e->type = 17;
  // A fixed length, not taken from sizeof, so it has to be kept in step with dlx_int8_t.
  e->length = 12;
  e->data = reinterpret_cast<char*>(v);
}

// What len counts is up to the caller: dlx_lo_col_info includes the terminator, the file name
// arguments leave it out, and for a result it is the room in the buffer.
void item_lvarchar(sqlda_entry* e, const char* text, int32_t len) {
  // Static because the item keeps the pointer after this function returns, and not const because
  // ext_name is a plain char pointer. The length 8 below belongs to this word.
  static char name[] = "lvarchar";
  e->type = 43;
  e->length = len;
  e->data = const_cast<char*>(text);
  e->ext_name = name;
  e->ext_name_len = 8;
}

void item_opaque(sqlda_entry* e, Opaque* o, const char* name, int32_t len) {
  e->type = 121;
  e->length = len;
  // The item leads to the descriptor, while its length is that of the value behind it.
  e->data = reinterpret_cast<char*>(&o->var);
  e->ext_name = const_cast<char*>(name);
  e->ext_name_len = static_cast<int16_t>(std::strlen(name));
}

const char kSpecName[] = "dlx_lo_spec";
const char kHandleName[] = "blob";
const char kStatName[] = "dlx_lo_stat";

// The common start of an operation: the thread's SQL state, the status
// cleared, sqlerrd[2] 0. 0, or the code to return (*st null: -1).
int32_t op_begin(sqlthread_t** st) {
  *st = CheckGlobInit();
  // Without a thread state there is no SQLCODE to read, so callers must return this -1 directly
  // and not go through code_of.
  if (!*st) return -1;
  if (int32_t rc = _sqclrca(*st)) return rc;
  (*st)->st_sqlca->sqlerrd[2] = 0;
  return 0;
}

}  // namespace

extern "C" {

// Entries and keys are freed first, while the chains can still be walked; the table follows. The
// pointer is then cleared, so a second call does nothing and the next lookup starts a new table.
void sq_lo_cache_free(sqlthread_t* st) {
  if (!st || !st->st_routines) return;
  strhash_t* t = st->st_routines;
  for (int32_t b = 0; b < t->nbuckets; ++b)
    for (strhash_node_t* n = t->buckets[b]; n; n = n->next) {
      auto* e = static_cast<lo_routine_entry*>(n->entry);
      cexp_free(e->re_key);
      cexp_free(e);
    }
  strhash_free(t);
  st->st_routines = nullptr;
}

// The handle of a routine on the current connection: from the cache, else
// looked up and entered. 0, or the error (reported).
int32_t sq_lo_routine(const char* text, int32_t* handle, sqlthread_t* st) {
  // The check comes before the key is built, because both the key and the lookup depend on a
  // current connection.
  if (!st->st_curconn) return fail(-1803);
  char* key = routine_key(text, st);
  if (!key) return fail(-406);
  if (st->st_routines) {
    if (auto* e = static_cast<lo_routine_entry*>(strhash_find(st->st_routines, key))) {
      // The key was built only for the search; the entry found has its own.
      cexp_free(key);
      *handle = e->re_handle;
      return 0;
    }
  }
  int32_t h = 0;
  // A failed lookup leaves nothing in the cache, so the next call asks the server again.
  if (int32_t rc = _sqgetroutine(text, nullptr, &h, st)) {
    cexp_free(key);
    return rc;
  }
  // The table is made on the first successful lookup, so a thread that does not use large objects
  // has none.
  if (!st->st_routines && !(st->st_routines = strhash_new(13))) {
    cexp_free(key);
    return fail(-406);
  }
  auto* e = static_cast<lo_routine_entry*>(cexp_calloc(1, sizeof(lo_routine_entry)));
  if (!e) {
    cexp_free(key);
    return fail(-406);
  }
  // The entry takes over the key here, without a copy. If strhash_add then fails, key and entry
  // are both still ours and are freed one by one.
  e->re_key = key;
  e->re_handle = h;
  // Copies the full 256 bytes whatever the name's length, so the fields in the thread state must
  // be at least that large. The last byte is then forced to zero to end a name that fills the
  // field.
  std::memcpy(e->re_server, st->st_server, sizeof e->re_server);
  std::memcpy(e->re_conn, st->st_connname, sizeof e->re_conn);
  e->re_server[255] = e->re_conn[255] = '\0';
  if (!strhash_add(st->st_routines, e)) {
    cexp_free(key);
    cexp_free(e);
    return fail(-406);
  }
  *handle = h;
  return 0;
}

// n zeroed items; null (and -406 reported) when memory is short.
sqlda_entry* sq_lo_items_alloc(int32_t n) {
  // A count of 0 still allocates one item, since a zero-sized allocation may give null and would
  // be taken for a shortage of memory.
  auto* e = static_cast<sqlda_entry*>(cexp_calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(sqlda_entry)));
  if (!e) _iqseterr(-406);
  return e;
}

}  // extern "C"

namespace {

// Calls a routine with the argument and result items; SQLCODE.
int32_t call_routine(const char* text, sqlda_entry* args, int32_t nargs, sqlda_entry* res, int32_t nres,
                     sqlthread_t* st) {
  int32_t h = 0;
  // On a cache miss this makes a lookup of its own, so it has to be finished before the call
  // itself begins.
  if (int32_t rc = sq_lo_routine(text, &h, st)) return rc;
  sqlda in{};
  in.count = static_cast<int16_t>(nargs);
  in.items = args;
  sqlda out{};
  out.count = static_cast<int16_t>(nres);
  out.items = res;
  _sqfastpath(h, &in, &out, nullptr, st);
  // SQLCODE is read again after sq_diag_record, so the caller gets the code as it stands at the
  // very end.
  if (code_of(st) == 0) sq_diag_record(st);
  return code_of(st);
}

// Both item arrays of an operation.
struct Call {
  // Freed when the Call goes out of scope, also when make got only the first array. An Opaque
  // declared after the Call is gone by then, which does no harm because the items are not
  // followed.
  Items a, r;
  bool make(int32_t na, int32_t nr) {
    a.n = na;
    r.n = nr;
    a.e = sq_lo_items_alloc(na);
    if (!a.e) return false;
    r.e = sq_lo_items_alloc(nr);
    return r.e != nullptr;
  }
  int32_t run(const char* text, sqlthread_t* st) { return call_routine(text, a.e, a.n, r.e, r.n, st); }
};

// The data request 97 up to its pieces.
void put_request(sqlstream_t* s, int32_t op, int32_t fd, int32_t nbytes, const dlx_int8_t* offset,
                 int32_t whence) {
  // The op is 0 for a read, 1 for a read with seek, 2 for a write and 3 for a write with seek.
  // Only 1 and 3 carry an offset and whence, so the test below must match what lo_read and
  // lo_write are given.
  sqs_put_short(97, s);
  sqs_put_short(op, s);
  sqs_put_short(fd, s);
  sqs_put_long(nbytes, s);
  sqs_put_short(kPiece, s);
  if (op == 1 || op == 3) {
    sqs_put_int8(offset, s);
    sqs_put_short(whence, s);
  }
}

// A reply that does not have the form it should: -408 and the link
// dropped (the stream is out of step with the server).
int32_t proto(sqlthread_t* st) {
  // The result is -1, not the error code, so that lo_read and lo_write can return it as their byte
  // count; the code itself is in SQLCODE.
  sq_protocol_error(st);
  return -1;
}

}  // namespace

extern "C" {

// The pieces of a write: at most 32000 bytes each, a byte count of 0 one
// empty piece.
void sq_lo_writedata(sqlstream_t* s, const char* buf, int32_t nbytes) {
  if (nbytes == 0) {
    sqs_put_short(0, s);
    return;
  }
  for (int32_t done = 0; done < nbytes;) {
    // A write of 70000 bytes goes out as pieces of 32000, 32000 and 6000, each with its own length
    // in front.
    int32_t k = nbytes - done < kPiece ? nbytes - done : kPiece;
    sqs_put_short(k, s);
    sqs_put_padded(buf + done, k, s);
    done += k;
  }
}

// The read reply: at most `want` bytes into buf, the rest of what the
// server announced read and dropped, then the end code. The bytes read or
// -1 (error set).
int32_t sq_lo_readreply(char* buf, int32_t nbytes, sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  sqs_skip_shorts(2, s);
  int32_t total = sqs_get_long(s);
  if (broken(s)) return proto(st);
  int32_t result = 0;
  // A negative total means the read failed. No pieces are read, but the end code below still is,
  // so the stream stays in step for the next request.
  if (total < 0) {
    sqs_skip_shorts(1, s);
    _iqseterr(-463);
    result = -1;
  } else {
    // With nbytes 100 and 151 bytes announced, want is 100. Pieces of 80 and 71 then give 80 and
    // 20 bytes to the buffer, and the remaining 51 and a pad byte are skipped; the result is 100.
    const int32_t want = nbytes < total ? nbytes : total;
    int32_t got = 0, kept = 0;
    for (;;) {
      int32_t c = sqs_get_short(s);
      if (broken(s)) return proto(st);
      // A negative length ends the pieces as a failed read, not as a broken protocol: the link is
      // kept and the end code is still read.
      if (c < 0) {
        _iqseterr(-463);
        result = -1;
        break;
      }
      // An empty piece ends the data early. This is also how a total of 0 ends, since the loop
      // reads one length before it compares got with total.
      if (c == 0) break;
      // The sum is taken in 64 bits so that a total near the int32 limit cannot make it overflow.
      if (got + static_cast<int64_t>(c) > total) return proto(st);  // more than announced
      int32_t keep = want - kept < c ? want - kept : c;
      if (keep > 0) {
        sqs_get_bytes(buf + kept, keep, s);
        kept += keep;
      }
      // Skips what did not fit and the pad byte that follows a piece of odd length. Once the
      // buffer is full, keep is 0 and whole pieces are dropped here.
      sq_skip_exact(c - keep + (c & 1), s);
      got += c;
      if (broken(s)) return proto(st);
      if (got >= total) break;
    }
    if (result == 0) result = kept;
  }
  if (result >= 0) sq_diag_record(st);
  // Read after success and failure alike. Anything but 12 means the position in the stream is
  // lost, and even a good read is then reported as -1.
  int32_t end = sqs_get_short(s);
  if (broken(s) || end != 12) return proto(st);
  return result;
}

}  // extern "C"

namespace {

int32_t lo_read(int32_t op, int32_t fd, char* buf, int32_t nbytes, dlx_int8_t* offset, int32_t whence,
                int32_t* error) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) {
    // The arguments have not been checked yet, so error may still be null here.
    if (error) *error = rc;
    return -1;
  }
  if (op == 0 && error) *error = 0;
  // The offset is required only for op 1; the plain read passes null for it.
  if (!buf || !error || fd < 0 || nbytes < 0 || (op == 1 && !offset)) {
    _iqseterr(-1822);
    if (error) *error = code_of(st);
    return -1;
  }
  if (!st->st_curconn) {
    *error = fail(-1803);
    return -1;
  }
  sqlstream_t* s = st->st_curconn->cn_stream;
  put_request(s, op, fd, nbytes, offset, whence);
  int32_t result = -1;
  if (sq_end_request(st) == 0) result = sq_lo_readreply(buf, nbytes, st);
  else if (code_of(st) == 0) _iqseterr(kProto);
  st->st_inrequest = 0;
  *error = code_of(st);
  return result;
}

int32_t lo_write(int32_t op, int32_t fd, const char* buf, int32_t nbytes, dlx_int8_t* offset, int32_t whence,
                 int32_t* error) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) {
    if (error) *error = rc;
    return -1;
  }
  if (!buf || !error || fd < 0 || nbytes < 0 || (op == 3 && !offset)) {
    _iqseterr(-1822);
    if (error) *error = code_of(st);
    return -1;
  }
  if (!st->st_curconn) {
    *error = fail(-1803);
    return -1;
  }
  sqlstream_t* s = st->st_curconn->cn_stream;
  put_request(s, op, fd, nbytes, offset, whence);
  // The pieces follow the request header directly and must be complete before sq_end_request,
  // after which the reply is read.
  sq_lo_writedata(s, buf, nbytes);
  int32_t result = -1;
  if (sq_end_request(st) == 0) {
    // The reply is the short 97, one short that is passed over, the byte count as a long, and the
    // end code 12.
    int32_t code = sqs_get_short(s);
    if (broken(s) || code != 97) {
      proto(st);
    } else {
      sqs_skip_shorts(1, s);
      result = sqs_get_long(s);
      // A negative count is itself the error code and goes into SQLCODE, while the caller sees -1.
      // On a broken stream the number means nothing, so it is left to the check below to report.
      if (result < 0) {
        if (!broken(s)) _iqseterr(result);
        result = -1;
      }
      int32_t end = sqs_get_short(s);
      if (broken(s) || end != 12) result = proto(st);
    }
  } else if (code_of(st) == 0) {
    _iqseterr(kProto);
  }
  st->st_inrequest = 0;
  *error = code_of(st);
  return result;
}

}  // namespace

extern "C" {

int32_t dlx_lo_col_info(const char* column, dlx_lo_create_spec_t* spec) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!column || !spec) return fail(-1822);
  Call c;
  if (!c.make(2, 2)) return code_of(st);
  Opaque o;
  o.set(spec, sizeof *spec);
  // The routine returns a second value that is not used here, but the result list must still have
  // an item for it. The other operations use a variable of this name in the same way.
  int32_t dropped = 0;
  item_lvarchar(&c.a.e[0], column, static_cast<int32_t>(std::strlen(column)) + 1);
  item_opaque(&c.a.e[1], &o, kSpecName, sizeof *spec);
  // The same Opaque serves as argument and result, so the specification that comes back replaces
  // the caller's in place.
  item_opaque(&c.r.e[0], &o, kSpecName, sizeof *spec);
  item_int(&c.r.e[1], &dropped);
  return c.run(kColInfo, st);
}

int32_t dlx_lo_create(dlx_lo_create_spec_t* spec, int32_t flags, lo_handle* handle, int32_t* error) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) {
    if (error) *error = rc;
    return -1;
  }
  if (!spec || !handle || !error) {
    _iqseterr(-1822);
    if (error) *error = code_of(st);
    return -1;
  }
  // The handle is sent as an argument as well as received, so it is cleared first and no old bytes
  // of the caller's reach the server.
  std::memset(handle, 0, sizeof *handle);
  // Changes the caller's own structure; the bit is still set after the call.
  spec->ls_defopen |= 0x10000;
  int32_t fd = -1;
  Call c;
  if (c.make(3, 2)) {
    Opaque os, oh;
    os.set(spec, sizeof *spec);
    oh.set(handle, sizeof *handle);
    item_opaque(&c.a.e[0], &os, kSpecName, sizeof *spec);
    item_int(&c.a.e[1], &flags);
    item_opaque(&c.a.e[2], &oh, kHandleName, sizeof *handle);
    item_opaque(&c.r.e[0], &oh, kHandleName, sizeof *handle);
    item_int(&c.r.e[1], &fd);
    if (c.run(kCreate, st) != 0) fd = -1;
  }
  *error = code_of(st);
  // Covers a failed allocation too: make leaves -406 in SQLCODE, the call is skipped and the
  // result is -1.
  return code_of(st) == 0 ? fd : -1;
}

int32_t dlx_lo_release(lo_handle* handle) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!handle) return fail(-1822);
  Call c;
  if (!c.make(1, 1)) return code_of(st);
  Opaque oh;
  oh.set(handle, sizeof *handle);
  int32_t dropped = 0;
  item_opaque(&c.a.e[0], &oh, kHandleName, sizeof *handle);
  item_int(&c.r.e[0], &dropped);
  return c.run(kRelease, st);
}

int32_t dlx_lo_open(lo_handle* handle, int32_t mode, int32_t* error) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) {
    if (error) *error = rc;
    return -1;
  }
  if (!handle || !error) {
    _iqseterr(-1822);
    if (error) *error = code_of(st);
    return -1;
  }
  int32_t fd = -1;
  Call c;
  if (c.make(2, 1)) {
    Opaque oh;
    oh.set(handle, sizeof *handle);
    item_opaque(&c.a.e[0], &oh, kHandleName, sizeof *handle);
    item_int(&c.a.e[1], &mode);
    item_int(&c.r.e[0], &fd);
    // A descriptor is handed out only if the call succeeded, whatever the result item may have
    // received.
    if (c.run(kOpen, st) != 0) fd = -1;
  }
  *error = code_of(st);
  return code_of(st) == 0 ? fd : -1;
}

int32_t dlx_lo_close(int32_t fd) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  Call c;
  if (!c.make(1, 1)) return code_of(st);
  int32_t dropped = 0;
  item_int(&c.a.e[0], &fd);
  item_int(&c.r.e[0], &dropped);
  return c.run(kClose, st);
}

int32_t dlx_lo_seek(int32_t fd, dlx_int8_t* offset, int32_t whence, dlx_int8_t* newpos) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!offset || !newpos) return fail(-1822);
  // newpos is sent as the fourth argument and also receives the first result, so it needs a
  // defined value before the call.
  dlx_int8cvint(0, newpos);
  Call c;
  if (!c.make(4, 2)) return code_of(st);
  int32_t dropped = 0;
  item_int(&c.a.e[0], &fd);
  item_int8(&c.a.e[1], offset);
  item_int(&c.a.e[2], &whence);
  item_int8(&c.a.e[3], newpos);
  item_int8(&c.r.e[0], newpos);
  item_int(&c.r.e[1], &dropped);
  return c.run(kSeek, st);
}

int32_t dlx_lo_tell(int32_t fd, dlx_int8_t* pos) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!pos) return fail(-1822);
  // As in dlx_lo_seek, the position is both argument and result and is set to 0 before it is sent.
  dlx_int8cvint(0, pos);
  Call c;
  if (!c.make(2, 2)) return code_of(st);
  int32_t dropped = 0;
  item_int(&c.a.e[0], &fd);
  item_int8(&c.a.e[1], pos);
  item_int8(&c.r.e[0], pos);
  item_int(&c.r.e[1], &dropped);
  return c.run(kTell, st);
}

int32_t dlx_lo_truncate(int32_t fd, dlx_int8_t* offset) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!offset) return fail(-1822);
  Call c;
  if (!c.make(2, 1)) return code_of(st);
  int32_t dropped = 0;
  item_int(&c.a.e[0], &fd);
  item_int8(&c.a.e[1], offset);
  item_int(&c.r.e[0], &dropped);
  return c.run(kTruncate, st);
}

int32_t dlx_lo_filename(lo_handle* handle, const char* fname, char* result, int32_t reslen) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!handle || !fname || !result || reslen <= 0) return fail(-1822);
  Call c;
  if (!c.make(2, 1)) return code_of(st);
  Opaque oh;
  oh.set(handle, sizeof *handle);
  item_opaque(&c.a.e[0], &oh, kHandleName, sizeof *handle);
  item_lvarchar(&c.a.e[1], fname, static_cast<int32_t>(std::strlen(fname)));
  // The name is received straight into the caller's buffer, with reslen as its size.
  item_lvarchar(&c.r.e[0], result, reslen);
  return c.run(kFilename, st);
}

int32_t dlx_lo_alter(lo_handle* handle, dlx_lo_create_spec_t* spec) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!handle || !spec) return fail(-1822);
  Call c;
  if (!c.make(2, 1)) return code_of(st);
  // Two values travel in this call, so each needs its own descriptor; sharing one would make both
  // items point at the specification.
  Opaque oh, os;
  oh.set(handle, sizeof *handle);
  os.set(spec, sizeof *spec);
  int32_t dropped = 0;
  item_opaque(&c.a.e[0], &oh, kHandleName, sizeof *handle);
  item_opaque(&c.a.e[1], &os, kSpecName, sizeof *spec);
  item_int(&c.r.e[0], &dropped);
  return c.run(kAlter, st);
}

int32_t dlx_lo_stat(int32_t fd, dlx_lo_stat_t** stat) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!stat) return fail(-1822);
  // The record is allocated here and belongs to the caller on success. On failure it is freed and
  // *stat is left as it was.
  auto* rec = static_cast<dlx_lo_stat_t*>(cexp_calloc(1, sizeof(dlx_lo_stat_t)));
  if (!rec) return fail(-406);
  Call c;
  if (c.make(2, 2)) {
    Opaque o;
    o.set(rec, sizeof *rec);
    int32_t dropped = 0;
    item_int(&c.a.e[0], &fd);
    item_opaque(&c.a.e[1], &o, kStatName, sizeof *rec);
    item_opaque(&c.r.e[0], &o, kStatName, sizeof *rec);
    item_int(&c.r.e[1], &dropped);
    // The result can be ignored because SQLCODE, tested next, covers both a failed call and a
    // failed allocation in make.
    c.run(kStat, st);
  }
  if (code_of(st) != 0) {
    cexp_free(rec);
    return code_of(st);
  }
  *stat = rec;
  return 0;
}

int32_t dlx_lo_read(int32_t fd, char* buf, int32_t nbytes, int32_t* error) {
  // Ops 0 and 2 use the object's current position, so they pass no offset; put_request does not
  // send one for them.
  return lo_read(0, fd, buf, nbytes, nullptr, 0, error);
}

int32_t dlx_lo_readwithseek(int32_t fd, char* buf, int32_t nbytes, dlx_int8_t* offset, int32_t whence,
                            int32_t* error) {
  return lo_read(1, fd, buf, nbytes, offset, whence, error);
}

int32_t dlx_lo_write(int32_t fd, const char* buf, int32_t nbytes, int32_t* error) {
  return lo_write(2, fd, buf, nbytes, nullptr, 0, error);
}

int32_t dlx_lo_writewithseek(int32_t fd, const char* buf, int32_t nbytes, dlx_int8_t* offset, int32_t whence,
                             int32_t* error) {
  return lo_write(3, fd, buf, nbytes, offset, whence, error);
}

int32_t dlx_lo_copywithoffset_from_file(int32_t fd, const char* fname, int32_t flags, int32_t offset,
                                        int32_t nbytes) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!fname) return fail(-1822);
  Call c;
  if (!c.make(5, 1)) return code_of(st);
  int32_t dropped = 0;
  item_int(&c.a.e[0], &fd);
  item_lvarchar(&c.a.e[1], fname, static_cast<int32_t>(std::strlen(fname)));
  item_int(&c.a.e[2], &flags);
  item_int(&c.a.e[3], &offset);
  item_int(&c.a.e[4], &nbytes);
  item_int(&c.r.e[0], &dropped);
  return c.run(kFromFile, st);
}

int32_t dlx_lo_copy_to_lo(int32_t fd, const char* fname, int32_t flags) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  if (!fname) return fail(-1822);
  // With this flag the server routine does the whole copy and the file is not opened here. Without
  // it the file is read on this side and sent through dlx_lo_write.
  if (flags & 0x10000000) return dlx_lo_copywithoffset_from_file(fd, fname, flags, 0, -1);
  int f = cexp_open(fname, O_RDONLY | O_BINARY, 0);
  if (f < 0) return fail(-461);
  auto rd = reinterpret_cast<int (*)(int, void*, unsigned)>(cexp_table.slot[CEXP_READ]);
  auto cl = reinterpret_cast<int (*)(int)>(cexp_table.slot[CEXP_CLOSE]);
  auto* buf = static_cast<char*>(cexp_malloc(kPiece));
  if (!buf) {
    cl(f);
    return fail(-406);
  }
  int32_t rc = 0;
  for (;;) {
    int n = rd(f, buf, kPiece);
    if (n < 0) {
      rc = fail(-463);  // the file could not be read
      break;
    }
    if (n == 0) break;
    int32_t err = 0;
    int32_t w = dlx_lo_write(fd, buf, n, &err);
    if (w < 0 || err < 0) {
      // err is preferred; if the write failed without a negative err, SQLCODE is used instead.
      rc = err < 0 ? err : code_of(st);
      break;
    }
    // A short write ends the copy with an error. Going on with the next block would leave a gap in
    // the data, as the rest of this one is not sent again.
    if (w < n) {
      rc = fail(-464);  // the object took fewer bytes than were read
      break;
    }
  }
  cexp_free(buf);
  cl(f);
  // For an empty file no write takes place, and SQLCODE is still what op_begin left. The
  // descriptor stays open in every case; closing it is up to the caller.
  return rc ? rc : code_of(st);
}

char* dlx_lo_copy_to_file_sz(lo_handle* handle, const char* fname, int32_t flags, int32_t* size) {
  sqlthread_t* st = nullptr;
  if (op_begin(&st) != 0) return nullptr;
  if (!handle || !fname) {
    _iqseterr(-1822);
    return nullptr;
  }
  // The size goes both ways: the caller's value is sent as the fourth argument and the same
  // variable receives the first result. Without a size pointer, 0 is sent.
  int32_t sizev = size ? *size : 0;
  Call c;
  if (!c.make(4, 2)) return nullptr;
  Opaque oh;
  oh.set(handle, sizeof *handle);
  item_opaque(&c.a.e[0], &oh, kHandleName, sizeof *handle);
  item_lvarchar(&c.a.e[1], fname, static_cast<int32_t>(std::strlen(fname)));
  item_int(&c.a.e[2], &flags);
  item_int(&c.a.e[3], &sizev);
  item_int(&c.r.e[0], &sizev);
  item_lvarchar(&c.r.e[1], nullptr, 0);  // the decoder makes the area
  c.run(kToFile, st);
  // Taken out of the item because Items frees only the array. The area is freed below whether the
  // call succeeded or not.
  char* made = c.r.e[1].data;
  char* copy = nullptr;
  if (code_of(st) == 0) {
    if (size) *size = sizev;
    // When the server gives no name the caller gets an empty string, so null means failure only.
    // The string returned is the caller's to free.
    size_t n = made ? std::strlen(made) : 0;
    copy = static_cast<char*>(cexp_malloc(n + 1));
    if (!copy) _iqseterr(-406);
    else {
      if (n) std::memcpy(copy, made, n);
      copy[n] = '\0';
    }
  }
  cexp_free(made);
  return copy;
}

int32_t dlx_lo_copy_to_file(lo_handle* handle, const char* fname, int32_t flags, char* result) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) return rc;
  // Only result is checked here; handle and fname are checked by dlx_lo_copy_to_file_sz, which
  // returns null with the code set.
  if (!result) return fail(-1822);
  int32_t size = 0;
  char* name = dlx_lo_copy_to_file_sz(handle, fname, flags, &size);
  if (!name) return code_of(st);
  size_t n = std::strlen(name);
  int32_t rc = 0;
  // The caller's buffer must hold PATH_MAX bytes. A name of PATH_MAX - 1 characters just fits with
  // its terminator. The server routine has already run when a longer one is refused.
  if (n >= PATH_MAX) {
    rc = fail(-1823);  // no room for it within PATH_MAX bytes
  } else {
    std::memcpy(result, name, n + 1);
  }
  cexp_free(name);
  return rc ? rc : code_of(st);
}

int32_t dlx_lo_to_buffer(lo_handle* handle, int32_t size, char** buffer, int32_t* error) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) {
    if (error) *error = rc;
    return -1;
  }
  if (size <= 0 || !buffer || !error) {
    _iqseterr(-1822);
    if (error) *error = -1;
    return -1;
  }
  // Also checks the handle, which was not tested above. Until the open succeeds, the caller's
  // *buffer is not touched.
  int32_t fd = dlx_lo_open(handle, 4, error);
  if (fd < 0 || *error < 0) {
    *error = code_of(st);
    return -1;
  }
  // The old buffer is released, so on entry *buffer must be null or memory from the same
  // allocator, not an uninitialized pointer.
  cexp_free(*buffer);
  *buffer = nullptr;
  // Zeroed because the number of bytes read is not passed on: if the object is shorter than size,
  // the rest of the buffer is zeros and the call still succeeds.
  auto* buf = static_cast<char*>(cexp_calloc(1, static_cast<size_t>(size)));
  if (!buf) {
    dlx_lo_close(fd);
    _iqseterr(-406);
    *error = -1;
    return -1;
  }
  dlx_int8_t zero{};
  dlx_int8cvint(0, &zero);
  int32_t err = 0;
  int32_t n = dlx_lo_readwithseek(fd, buf, size, &zero, 0, &err);
  if (n >= 0 && err >= 0) {
    // The buffer is handed over only after a good close. If the close fails, the data is freed and
    // the close's error reported.
    if (dlx_lo_close(fd) == 0) {
      *buffer = buf;
      return 0;
    }
    *error = code_of(st);
  } else {
    // Closed on every failure too; the read's error is the one reported.
    int32_t saved = code_of(st);
    // Closing clears SQLCODE at its start, which is why the read's code was saved and is put back
    // afterwards. If the link was dropped there is no connection left to close on.
    if (st->st_curconn) dlx_lo_close(fd);
    if (saved != 0) _iqseterr(saved);
    *error = saved;
  }
  cexp_free(buf);
  *buffer = nullptr;
  return -1;
}

int32_t dlx_lo_from_buffer(lo_handle* handle, int32_t size, const char* buffer, int32_t* error) {
  sqlthread_t* st = nullptr;
  if (int32_t rc = op_begin(&st)) {
    if (error) *error = rc;
    return -1;
  }
  if (!error) return -1;
  dlx_lo_create_spec_t* spec = nullptr;
  if (dlx_lo_def_create_spec(&spec) != 0) {
    *error = code_of(st);
    return -1;
  }
  int32_t fd = dlx_lo_create(spec, 8, handle, error);
  if (fd >= 0 && *error >= 0) {
    int32_t err = 0;
    int32_t n = dlx_lo_write(fd, buffer, size, &err);
    // Writing fewer bytes than size counts as failure, even when the write itself reported no
    // error.
    if (err >= 0 && n == size) {
      int32_t rc = dlx_lo_close(fd);
      dlx_lo_spec_free(spec);
      *error = rc;
      return rc == 0 ? 0 : -1;
    }
    // A short write can leave SQLCODE at 0, so -1 stands in for it. The code is saved before the
    // close, which would clear it.
    int32_t saved = code_of(st) ? code_of(st) : -1;
    if (st->st_curconn) dlx_lo_close(fd);
    _iqseterr(saved);
  }
  dlx_lo_spec_free(spec);
  *error = code_of(st);
  return -1;
}

}  // extern "C"

// Pastes an underscore in front of the name, so dlx_lo_open is passed on together with
// _dlx_lo_open. The return type and parameters are repeated by hand in each line below and must
// change with the definition.
#define LO_ALIAS(ret, name, params) SQLRT_ALIAS(ret, _##name, name, params)
LO_ALIAS(int32_t, dlx_lo_col_info, (const char*, dlx_lo_create_spec_t*));
LO_ALIAS(int32_t, dlx_lo_create, (dlx_lo_create_spec_t*, int32_t, lo_handle*, int32_t*));
LO_ALIAS(int32_t, dlx_lo_release, (lo_handle*));
LO_ALIAS(int32_t, dlx_lo_open, (lo_handle*, int32_t, int32_t*));
LO_ALIAS(int32_t, dlx_lo_close, (int32_t));
LO_ALIAS(int32_t, dlx_lo_seek, (int32_t, dlx_int8_t*, int32_t, dlx_int8_t*));
LO_ALIAS(int32_t, dlx_lo_tell, (int32_t, dlx_int8_t*));
LO_ALIAS(int32_t, dlx_lo_truncate, (int32_t, dlx_int8_t*));
LO_ALIAS(int32_t, dlx_lo_filename, (lo_handle*, const char*, char*, int32_t));
LO_ALIAS(int32_t, dlx_lo_alter, (lo_handle*, dlx_lo_create_spec_t*));
LO_ALIAS(int32_t, dlx_lo_stat, (int32_t, dlx_lo_stat_t**));
LO_ALIAS(int32_t, dlx_lo_read, (int32_t, char*, int32_t, int32_t*));
LO_ALIAS(int32_t, dlx_lo_readwithseek, (int32_t, char*, int32_t, dlx_int8_t*, int32_t, int32_t*));
LO_ALIAS(int32_t, dlx_lo_write, (int32_t, const char*, int32_t, int32_t*));
LO_ALIAS(int32_t, dlx_lo_writewithseek, (int32_t, const char*, int32_t, dlx_int8_t*, int32_t, int32_t*));
LO_ALIAS(int32_t, dlx_lo_copy_to_lo, (int32_t, const char*, int32_t));
LO_ALIAS(char*, dlx_lo_copy_to_file_sz, (lo_handle*, const char*, int32_t, int32_t*));
LO_ALIAS(int32_t, dlx_lo_copy_to_file, (lo_handle*, const char*, int32_t, char*));
LO_ALIAS(int32_t, dlx_lo_copywithoffset_from_file, (int32_t, const char*, int32_t, int32_t, int32_t));
LO_ALIAS(int32_t, dlx_lo_to_buffer, (lo_handle*, int32_t, char**, int32_t*));
LO_ALIAS(int32_t, dlx_lo_from_buffer, (lo_handle*, int32_t, const char*, int32_t*));
