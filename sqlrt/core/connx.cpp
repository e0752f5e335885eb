// The exchange with the communication layer that opens a connection: the
// transport's once-per-process start, the connect request with its
// service block, options and environment, the check of the server's
// answer, the server list text, the server's entry, the session
// environment and the DBAPICODE map; reconnection at a server's request,
// the database list of servers and the server's owner name.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "conn_internal.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/connect.h"
#include "sqlrt/dbname.h"
#include "sqlrt/locglue.h"
#include "sqlrt/money.h"
#include "sqlrt/msgfile.h"
#include "sqlrt/oslayer.h"
#include "sqlrt/srvlist.h"
#include "sqlrt/trace.h"

namespace {

// Becomes 1 only after the transport's start call and the trace start have both succeeded, and
// goes back to 0 in sq_xport_term. The acquire load in sq_xport_init lets a thread that sees 1
// skip the mutex.
std::atomic<int16_t> g_tpinit{0};

// The DBAPICODE map: loaded once per process under its lock.
std::mutex g_api_lock;
// Makes the first outcome stick, good or bad: later calls don't read the file again until
// sq_dbapicode_reset clears this.
bool g_api_tried = false;
// 0, or the code load_map_locked returned; dbapicode_load posts it again for each later caller.
int32_t g_api_error = 0;
unsigned char g_api_in[256], g_api_out[256];
// Says whether DBAPICODE was set at the last connect request, not whether the tables loaded. While
// it is 1, sq_conn_request sends its texts without the locale conversion.
std::atomic<int32_t> g_api_mode{0};

// Takes the context after the failed call, since the codes and text are read from it; an empty
// text is passed as null.
void transport_error(const asfctx_t& x) {
  sq_seterr_text(x.asfcode, x.oserr, x.errstr[0] ? x.errstr : nullptr);
}

// The default serves only an unset or empty variable. Text with no leading number gives 0, and
// values outside 32 bits are clamped: "3000000000" gives 2147483647.
int32_t env_int(const char* name, int32_t dflt) {
  const char* v = dlx_getenv(name);
  if (!v || !*v) return dflt;
  long long n = std::strtoll(v, nullptr, 10);
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  return static_cast<int32_t>(n);
}

// DALTRIXCONTIME in seconds as milliseconds; -1 when unset, 0 or below -1.
int32_t connect_timeout() {
  const char* v = dlx_getenv("DALTRIXCONTIME");
  if (!v || !*v) return -1;
  long long n = std::strtoll(v, nullptr, 10);
  if (n <= 0) return -1;
  long long ms = n * 1000;
  // A setting of 30 gives 30000. 2147484 seconds would be 2147484000 ms, above INT_MAX, and is
  // held at INT_MAX.
  return ms > INT_MAX ? INT_MAX : static_cast<int32_t>(ms);
}

// The caller holds g_api_lock. Returns 0, -461 when the variable is empty or its file isn't found,
// -33501 when the file can't be opened, or -33502 when its content doesn't fit.
int32_t load_map_locked() {
  const char* name = dlx_getenv("DBAPICODE");
  if (!name || !*name) return -461;
  char* path = rmsgfname(name);
  if (!path) return -461;
  int fd = cexp_open(path, O_RDONLY | O_BINARY, 0);  // the path is the search's own
  if (fd < 0) return -33501;
  // A six-byte tag followed by the inbound and the outbound table, 518 bytes in all; bytes beyond
  // that are never read.
  unsigned char buf[6 + 512];
  size_t got = 0;
  // read may return less than was asked, so it is repeated until the buffer is full. End of file
  // and a read error both end the loop and are told apart from success by the length check.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A file too short for both tables is as unusable as one of another kind.
  if (got < sizeof buf || std::memcmp(buf, "crtc00", 6) != 0) return -33502;
  // The tables are written only after the checks, so a failed load leaves their earlier contents
  // as they were.
  std::memcpy(g_api_in, buf + 6, 256);
  std::memcpy(g_api_out, buf + 6 + 256, 256);
  return 0;
}

// Replaces bytes one for one, so dst needs n + 1 bytes with the terminator. The tables load on
// first use; if that fails, dst is untouched and the error is already posted.
int32_t map_bytes(const unsigned char* table, const char* src, char* dst, int32_t n) {
  if (dbapicode_load() != 0) return -1;
  // The index goes through unsigned char, so that bytes from 0x80 up reach entries 128 to 255
  // instead of a negative index.
  for (int32_t i = 0; i < n; ++i) dst[i] = static_cast<char>(table[static_cast<unsigned char>(src[i])]);
  dst[n] = '\0';
  return 0;
}

// qsort hands over the addresses of two char* elements, which go on unchanged; the order is
// therefore that of loc_dbname_cmp.
int32_t cmp_names(const void* a, const void* b) { return loc_dbname_cmp(a, b); }

// The texts of the thread's redirect record: freed with the next record,
// after the reconnection, or when the thread ends.
struct RedirectTexts {
  // These own the texts; the pointers in the thread's redirect record only refer to them once take
  // has run.
  char* server = nullptr;
  char* database = nullptr;
  // Compares the pointers before freeing, so taking a record whose texts are already held doesn't
  // free what it still points to.
  void take(sq_redirect_t& rd) {
    if (server != rd.rd_server) cexp_free(server);
    if (database != rd.rd_database) cexp_free(database);
    server = rd.rd_server;
    database = rd.rd_database;
  }
  // Clears both the holder and the record, so neither keeps a pointer to freed text and a second
  // drop does nothing harmful.
  void drop(sq_redirect_t& rd) {
    cexp_free(server);
    cexp_free(database);
    server = database = nullptr;
    rd.rd_server = rd.rd_database = nullptr;
  }
  ~RedirectTexts() {
    cexp_free(server);
    cexp_free(database);
  }
};
thread_local RedirectTexts t_redirect;

}  // namespace

extern "C" {

// Fixes the buffer sizes the callers must provide: 19 bytes for the server and 129 for the
// database, terminators included.
int32_t gpdbenv(const char* spec, char* server, char* database, int32_t* is_path, int32_t* form) {
  return _gpdbenv(spec, server, 19, database, 129, is_path, form);
}

int32_t oscpevlist(dlx_envlist_t* list, const char* text, int32_t) {
  return _oscpevlist(list, text);
}

int32_t oscsevlist(dlx_envlist_t* list) { return _oscsevlist(list); }

void osfreevlist(dlx_envlist_t* list) { _osfreevlist(list); }

// Starts the transport at most once: a check without the lock, then the process mutex, then a
// second check. Returns 0 when it is running and -1 with the error posted; a failed start leaves
// the flag at 0, so the next call tries again.
int32_t sq_xport_init(sqlthread_t* st) {
  if (g_tpinit.load(std::memory_order_acquire)) return 0;
  void* m = sq_process_mutex(SQ_MX_TPINIT);
  if (!m || os_mutex_lock(m) != 0) {
    _iqseterr(-1812);
    return -1;
  }
  // Another thread may have finished the start while this one waited for the mutex; without this
  // check it would be started twice.
  if (g_tpinit.load()) {
    os_mutex_unlock(m);
    return 0;
  }
  // Static storage keeps the pointer in the request valid after this function returns. The entries
  // are refilled on each attempt, under the mutex.
  static asf_tpentry_t layers[2];
  std::memset(layers, 0, sizeof layers);
  layers[0].w0 = layers[1].w0 = -1;
  asfreq_t r;
  asf_req_init(ASF_GLOBINIT, &r);
  // The mode is the thread's options with bits 0x10 and 0x01 forced on, while w[0] carries them
  // unchanged: options 0x20 give mode 0x31 and w[0] 0x20.
  r.u.globinit.mode = st->st_tpopts | 0x11;
  r.u.globinit.w[0] = st->st_tpopts;
  r.u.globinit.w[1] = 0;  // the process's signal word
  r.u.globinit.carried[0] = 10;
  r.u.globinit.carried[1] = 0;
  r.u.globinit.carried[2] = 100;
  r.u.globinit.count = 1;
  r.u.globinit.entries = layers;
  asfctx_t x{};
  x.flags = 1;
  x.timeout = -1;
  if (sq_asf_call(&x, &r) != 0) {
    transport_error(x);
    os_mutex_unlock(m);
    return -1;
  }
  sqtrace_init();
  // Stored after the start call and the trace start, because from here on other threads return
  // early without taking the mutex.
  g_tpinit.store(1);
  sq_set_transport_initialised(1);
  os_mutex_unlock(m);
  return 0;
}

// The exchange lets just one caller go on to the termination call, and a call without a prior
// start does nothing. With the flag at 0, sq_xport_init can start the transport again.
void sq_xport_term(void) {
  if (!g_tpinit.exchange(0)) return;
  sq_set_transport_initialised(0);
  asfreq_t r;
  asf_req_init(ASF_GLOBTERM, &r);
  asfctx_t x{};
  x.flags = 1;
  sq_asf_call(&x, &r);
}

// Returns 0 once the tables are loaded. Concurrent first callers wait on the lock while one reads
// the file, and after a failure each call posts the stored error and returns -1.
int32_t dbapicode_load(void) {
  std::lock_guard<std::mutex> lk(g_api_lock);
  if (!g_api_tried) {
    g_api_tried = true;
    g_api_error = load_map_locked();
  }
  if (g_api_error) {
    _iqseterr(g_api_error);
    return -1;
  }
  return 0;
}

// Makes the next dbapicode_load look at the variable and the file again. The table bytes stay
// until that load succeeds, and the mode stays 0 until the next connect request sets it.
void sq_dbapicode_reset(void) {
  std::lock_guard<std::mutex> lk(g_api_lock);
  g_api_tried = false;
  g_api_error = 0;
  g_api_mode.store(0);
}

int32_t sq_dbapicode_mode(void) { return g_api_mode.load(); }

int32_t dbapicode_in(const char* src, char* dst, int32_t n) { return map_bytes(g_api_in, src, dst, n); }
int32_t dbapicode_out(const char* src, char* dst, int32_t n) { return map_bytes(g_api_out, src, dst, n); }

// Works in two passes, one to add up the lengths and one to write. The caller frees the result
// with cexp_free; no servers gives an empty string, and null means an error is posted.
char* sq_srvlist_text(void) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return nullptr;
  // Stays 1 while the list is being fetched and turned into text; each return below has to put it
  // back to 0.
  st->st_srvenum = 1;
  // Laid over the request's union, so the order and sizes of these fields are the argument layout
  // and must not change on their own.
  struct Blk {
    int32_t mode;
    int32_t naming;
    char* name;
    int32_t w1, w2;
    asf_srvlist_t* out;
  };
  asfreq_t r;
  asf_req_init(ASF_SRVLIST, &r);
  auto* b = reinterpret_cast<Blk*>(&r.u);
  b->mode = 0;
  b->naming = 0;
  b->name = nullptr;
  b->out = nullptr;
  asfctx_t x{};
  x.flags = 1;
  x.timeout = -1;
  if (sq_asf_call(&x, &r) != 0) {
    st->st_srvenum = 0;
    transport_error(x);
    return nullptr;
  }
  asf_srvlist_t* list = b->out;
  size_t need = 1;
  int32_t n = list ? list->count : 0;
  for (int32_t i = 0; i < n && i < SRVLIST_MAX; ++i) {
    const asf_srventry_t& e = list->entries[i];
    // The 4 covers "//", a joining "/" and ":"; the 1 that need starts with is for the terminator.
    // The unbounded sprintf below relies on this sum and on both loops having the same limits.
    need += 4 + (e.server ? std::strlen(e.server) : 0) + (e.dbname ? std::strlen(e.dbname) : 0);
  }
  auto* text = static_cast<char*>(cexp_malloc(need));
  if (!text) {
    asf_free_srvlist(list);
    st->st_srvenum = 0;
    _iqseterr(-406);
    return nullptr;
  }
  char* p = text;
  for (int32_t i = 0; i < n && i < SRVLIST_MAX; ++i) {
    const asf_srventry_t& e = list->entries[i];
    const char* db = e.dbname ? e.dbname : "";
    // Server alpha with database stores gives "//alpha/stores:". A database that already begins
    // with a slash, such as /data/x, gets no second one: "//alpha/data/x:".
    p += std::sprintf(p, "//%s%s%s:", e.server ? e.server : "", db[0] == '/' ? "" : "/", db);
  }
  if (p > text) --p;  // the last ':' becomes the terminator
  *p = '\0';
  asf_free_srvlist(list);
  st->st_srvenum = 0;
  return text;
}

// Turns the server's status block into the thread's SQLCA. A missing block or one of another kind
// is a protocol error; a non-zero err gives -1 with the first message's number and text; success
// goes on to the warnings.
int32_t sq_conn_reply_check(const void* status) {
  sqlthread_t* st = CheckGlobInit();
  auto* s = static_cast<const srv_status_t*>(status);
  if (!st) return -1;
  if (!s || s->kind != SRV_INNER_STATUS) {
    sq_protocol_error(st);
    return -1;
  }
  if (s->err != 0) {
    sq_seterr_text(s->err, s->err2, nullptr);
    if (s->nmsg > 0 && s->msgs) {
      sqlca_t* ca = st->st_sqlca;
      ca->sqlerrd[4] = s->msgs[0].number;
      int32_t n = s->msgs[0].len;
      // The message is copied without its own terminator, so the length is held to 0 through 71
      // and the NUL lands at index 71 at the latest.
      if (n < 0) n = 0;
      if (n > 71) n = 71;
      if (s->msgs[0].bytes) cexp_memcpy(ca->sqlerrm, s->msgs[0].bytes, static_cast<size_t>(n));
      ca->sqlerrm[n] = '\0';
    }
    return -1;
  }
  sq_diag_record(st);
  sq_rd_warnings(s->word, st);
  return 0;
}

// Does nothing when the stream has no association, so error paths can call it however far the
// connect got. Otherwise the stream is detached whether or not the release call succeeds.
int32_t sq_conn_release(sqlconn_t* c, int32_t mode) {
  if (!c->cn_stream->ss_ctx.ascid) return 0;
  asfreq_t r;
  asf_req_init(ASF_RELEASE, &r);
  r.u.release.mode = mode == 2 ? 0 : 0x8000;
  // Works on a copy, so the error fields of the call can still be read after the stream is
  // detached.
  asfctx_t x = c->cn_stream->ss_ctx;
  x.timeout = -1;
  int32_t rc = sq_asf_call(&x, &r);
  sq_stream_detach(c->cn_stream);
  if (rc != 0) {
    transport_error(x);
    return -1;
  }
  return 0;
}

// Sends the connect request for c and checks the answer. With a redirect record, the service
// options come from it; otherwise they come from the connection's own spec. Returns 0 with the
// association id on the stream, or -1 with the error posted.
int32_t sq_conn_request(sqlconn_t* c, const sq_redirect_t* rd, int32_t implicit, sqlthread_t* st,
                        int32_t tape) {
  rmoninit();
  int32_t lrc = loc_ensure_init();
  if (lrc != 0) {
    _iqseterr(lrc);
    return -1;
  }
  // The server list is needed before anything else, since it is parsed below into the environment
  // list that travels with the request; without it no connect is tried.
  char* text = sq_srvlist_text();
  if (!text) return -1;
  // Evaluated at each request, so a change of the variable takes effect with the next connection.
  const char* api = dlx_getenv("DBAPICODE");
  g_api_mode.store(api && *api ? 1 : 0);
  char server[19] = {}, db[129] = {};
  int32_t is_path = 0, form = 0;
  // A connection without a spec skips the parsing and keeps both names empty; a spec that fails to
  // parse or has form 1 ends with -1804.
  if (c->cn_dbspec && (gpdbenv(c->cn_dbspec, server, db, &is_path, &form) != 0 || form == 1)) {
    cexp_free(text);
    _iqseterr(-1804);
    return -1;
  }
  // Texts for the server in its code set.
  char* spec_cv = nullptr;
  char* db_cv = nullptr;
  // Converted copies exist only when there is a converter and no DBAPICODE mapping. Otherwise both
  // stay null, and the original texts are used where the request is filled in.
  if (cv_client_to_db && !g_api_mode.load()) {
    if (c->cn_dbspec) loc_cv_alloc(cv_client_to_db, c->cn_dbspec, nullptr, &spec_cv);
    if (db[0]) loc_cv_alloc(cv_client_to_db, db, nullptr, &db_cv);
  }
  dlx_envlist_t env{};
  env.count = DLX_CONNECT_LIST_CAP;
  if (oscpevlist(&env, text, 0) != 0) {
    cexp_free(text);
    cexp_free(spec_cv);
    cexp_free(db_cv);
    _iqseterr(-406);
    return -1;
  }
  srv_opts_t opts{};
  if (rd) {
    // For kind 1 the SQLCA is left as it stands; other kinds start from a cleared one.
    if (rd->rd_kind != 1) _sqclrca(st);
    opts.kind = rd->rd_kind;
    opts.flags = rd->rd_flags;
    // Borrowed from the record, whose texts have to live until the call below has returned.
    opts.server = rd->rd_server;
    opts.value = rd->rd_database;
  } else {
    // An implicit connection gets kind 2 with a database and 6 without; an explicit one gets 11.
    // The flags depend on a slash in the name: stores gives 3, /data/stores gives 2.
    opts.kind = implicit ? (db[0] ? 2 : 6) : 11;
    opts.flags = std::strchr(db, '/') ? 2 : 3;
    opts.server = server;
    opts.value = db_cv ? db_cv : db[0] ? db : nullptr;
  }
  srv_answer_t login{SRV_ANS_OPTS, &opts};
  srv_service_t svc{};
  std::strcpy(svc.name, tape ? "vttape" : "sqlexec");
  char version[] = "9.201", opaque[] = "RDS#R000000", proto[] = "sqli";
  svc.version = version;
  svc.opaque = opaque;
  svc.proto = proto;
  svc.protonum = 303;
  svc.login.flag = c->cn_userkind;
  svc.login.user = c->cn_user;
  svc.login.password = c->cn_password;
  svc.held[0] = 0;
  svc.held[1] = 0;
  svc.layers.level1 = svc.layers.level2 = -1;
  asfreq_t r;
  asf_req_init(ASF_CONNECT, &r);
  asf_connect_blk& cb = r.u.connect;
  cb.mode = 0;
  cb.naming = c->cn_dbspec ? 3 : 7;
  cb.server = spec_cv ? spec_cv : c->cn_dbspec;
  // At least one try is asked for: unset, "0", "-5" and "abc" all end up as 1.
  cb.retries = env_int("DALTRIXCONRETRY", 1);
  if (cb.retries <= 0) cb.retries = 1;
  cb.status = reinterpret_cast<char*>(&c->cn_tpword);
  cb.parent = nullptr;
  cb.service = &svc;
  cb.envlist = &env;
  cb.cred = &login;
  sqlstream_t* s = c->cn_stream;
  s->ss_ctx.flags = 1;
  // Cleared first, so after a failed connect sq_conn_release doesn't act on an old id.
  s->ss_ctx.ascid = nullptr;
  // The connect timeout is set on the copy only and doesn't stay behind in the stream's context.
  asfctx_t x = s->ss_ctx;
  x.timeout = connect_timeout();
  int32_t rc = sq_asf_call(&x, &r);
  // Freed right after the call, before its result is looked at, so that success and the failures
  // below need no cleanup of their own.
  osfreevlist(&env);
  cexp_free(text);
  cexp_free(spec_cv);
  cexp_free(db_cv);
  if (rc != 0) {
    // A refusal can still bring a status, which then supplies the error; without one the system
    // error becomes the main code. If an association came with it, the id goes on the stream just
    // so that sq_conn_release can give it up.
    if (x.asfcode == ASF_REFUSED) {
      if (cb.reply) sq_conn_reply_check(cb.reply);
      else sq_seterr_text(x.oserr, 0, x.errstr[0] ? x.errstr : nullptr);
      if (cb.assoc) {
        s->ss_ctx.ascid = cb.assoc;
        sq_conn_release(c, 1);
      }
    } else {
      transport_error(x);
    }
    return -1;
  }
  // Stored before the reply is checked, so after a bad status the caller can still release the
  // association.
  s->ss_ctx.ascid = cb.assoc;
  if (sq_conn_reply_check(cb.reply) != 0) return -1;
  c->cn_protonum = cb.replyinfo ? static_cast<srv_service_t*>(cb.replyinfo)->protonum : 0;
  return 0;
}

// Asks the association for its server entry and replaces *server with a copy of the name. *server
// must be null or come from cexp_malloc; it keeps its old text if the query fails, but is null
// after running out of memory.
int32_t sq_conn_serverinfo(void* assoc, char** server) {
  asfreq_t r;
  asf_req_init(ASF_OPTIONS, &r);
  r.u.options.code = 7;
  r.u.options.value = nullptr;
  asfctx_t x{};
  x.flags = 1;
  x.timeout = -1;
  x.ascid = assoc;
  if (sq_asf_call(&x, &r) != 0) {
    transport_error(x);
    return -1;
  }
  // The answer is a pointer to a pointer to the entry, and either level may be null.
  auto** slot = static_cast<asf_srventry_t**>(r.u.options.value);
  const asf_srventry_t* e = slot ? *slot : nullptr;
  if (!e || e->addrkind != 1) {
    _iqseterr(-1812);
    return -1;
  }
  cexp_free(*server);
  *server = sq_strdup(e->server ? e->server : "");
  if (!*server) {
    _iqseterr(-406);
    return -1;
  }
  return 0;
}

// Sends the session's environment variables to the server. It is skipped with 0 while an error is
// pending or when the server lacks SQ_CAP_BASE, so cn_caps must be filled in before the call.
int32_t sq_conn_senv(sqlconn_t* c) {
  sqlthread_t* st = CheckGlobInit();
  if (!st || *st->st_sqlcode != 0 || !(c->cn_caps & SQ_CAP_BASE)) return 0;
  dlx_envlist_t env{};
  // Goes in as the list's capacity and comes back as the number of entries.
  env.count = DLX_SESSION_LIST_CAP;
  if (oscsevlist(&env) != 0) {
    _iqseterr(-406);
    return -1;
  }
  if (env.count == 0) {
    osfreevlist(&env);
    return 0;
  }
  auto even = [](size_t n) { return static_cast<int64_t>(n + (n & 1)); };
  // Sizes count rounded up to even, with four more bytes for each pair. A one-byte name (2) with a
  // three-byte value (4) adds 10, which makes the total 16.
  int64_t total = 6, maxn = 0, maxv = 0;
  for (int32_t i = 0; i < env.count; ++i) {
    int64_t ln = even(std::strlen(env.names[i])), lv = even(std::strlen(env.values[i]));
    total += ln + lv + 4;
    if (ln > maxn) maxn = ln;
    if (lv > maxv) maxv = lv;
  }
  if (total > 65535) {
    // The length travels in 16 bits: a longer environment cannot be sent.
    osfreevlist(&env);
    _iqseterr(-460);
    return -1;
  }
  sqlstream_t* s = c->cn_stream;
  // The total and the longest name and value precede the pairs, which is why the list is measured
  // in full before the first byte is written.
  sqs_put_short(81, s);
  sqs_put_short(6, s);
  sqs_put_short(static_cast<int32_t>(total), s);
  sqs_put_short(static_cast<int32_t>(maxn), s);
  sqs_put_short(static_cast<int32_t>(maxv), s);
  for (int32_t i = 0; i < env.count; ++i) {
    sqs_put_string(env.names[i], static_cast<int32_t>(std::strlen(env.names[i])), s);
    sqs_put_string(env.values[i], static_cast<int32_t>(std::strlen(env.values[i])), s);
  }
  sqs_put_short(0, s);
  sqs_put_short(0, s);
  osfreevlist(&env);
  return sq_rd_endreq(st);
}

// Null counts as empty: stores and alpha give "stores@alpha", an empty database gives "@alpha".
// The caller frees the result; null means no memory.
char* sq_dbspec_join(const char* db, const char* server) {
  size_t n = (db ? std::strlen(db) : 0) + 1 + (server ? std::strlen(server) : 0) + 1;
  auto* t = static_cast<char*>(cexp_malloc(n));
  if (t) std::snprintf(t, n, "%s@%s", db ? db : "", server ? server : "");
  return t;
}

// Reads a redirect from the current stream in the order it arrives: server, database, kind, flags
// and two texts that are thrown away. It only records the request; sq_redirect acts on it later.
int32_t sq_redirect_read(sqlthread_t* st) {
  sqlstream_t* s = sq_current_stream(st);
  if (!s) return -1;
  auto text = [&](char** out) {
    int32_t n = sqs_get_ushort(s);
    *out = nullptr;
    // A zero length leaves the pointer null, which redirect_now reads as "no server" or "no
    // database".
    if (n == 0) return;
    auto* p = static_cast<char*>(cexp_malloc(static_cast<size_t>(n) + 1));
    if (!p) {
      // The text's bytes are consumed even without memory for them, since further fields follow on
      // the stream.
      sqs_skip(n, s);
      _iqseterr(-406);
      return;
    }
    sqs_get_padded(p, n, s);
    p[n] = '\0';
    *out = p;
  };
  sq_redirect_t& rd = st->st_redirect;
  // The reads below overwrite the record's pointers without freeing them, so the earlier texts
  // have to go first.
  t_redirect.drop(rd);
  text(&rd.rd_server);
  text(&rd.rd_database);
  if (rd.rd_database && cv_db_to_client) {
    char* cv = nullptr;
    // The converted name replaces the original only on a positive result; otherwise the original
    // is kept and any output is freed.
    if (loc_cv_alloc(cv_db_to_client, rd.rd_database, nullptr, &cv) > 0) {
      cexp_free(rd.rd_database);
      rd.rd_database = cv;
    } else {
      cexp_free(cv);
    }
  }
  rd.rd_kind = sqs_get_short(s);
  rd.rd_flags = sqs_get_long(s);
  char* drop = nullptr;
  text(&drop);
  cexp_free(drop);
  drop = nullptr;
  text(&drop);
  cexp_free(drop);
  rd.rd_second = rd.rd_extra = 0;
  // The holder takes over only now, because the conversion may have replaced the database pointer.
  t_redirect.take(rd);
  st->st_redirpending = 1;
  return 0;
}

// Carries out a pending redirect, or returns the present sqlcode if there is none. Depending on
// the connection mode and on whether the connection is implicit, it refuses, connects briefly and
// lets go, or replaces the thread's connection with a new one.
static int32_t redirect_now(sqlthread_t* st) {
  if (!st->st_redirpending) return *st->st_sqlcode;
  // Cleared before connecting, so a redirect recorded on the way sets it again and sq_redirect can
  // tell that the texts are still needed.
  st->st_redirpending = 0;
  sq_redirect_t& rd = st->st_redirect;
  sq_connstate_t& g = *sq_conn_state();
  bool implicit = sq_conn_is_implicit(st);
  char* spec = rd.rd_server ? sq_dbspec_join(rd.rd_database, rd.rd_server)
                            : sq_strdup(rd.rd_database ? rd.rd_database : "");
  if (!spec) {
    _iqseterr(-406);
    return -1;
  }
  // An explicit connection outside mode 1 isn't moved to another server: the caller gets -1808
  // with the target in sqlerrm, for example "@alpha".
  if (rd.rd_server && sq_conn_mode(&g) != 1 && !implicit) {
    char* shown = sq_dbspec_join("", rd.rd_server);
    _iqseterr(-1808);
    if (shown) {
      std::snprintf(st->st_sqlca->sqlerrm, sizeof st->st_sqlca->sqlerrm, "%s", shown);
      cexp_free(shown);
    }
    cexp_free(spec);
    return *st->st_sqlcode;
  }
  sqlconn_t* c = sq_conn_new(spec, nullptr, nullptr, 0, st);
  cexp_free(spec);
  if (!c) {
    _iqseterr(-406);
    return -1;
  }
  // Here the connection is opened and released at once, and the thread's present connection stays
  // as it is.
  if (implicit && rd.rd_kind == 5) {
    if (sq_conn_request(c, &rd, 0, st, 0) == 0) sq_conn_release(c, 2);
    sq_conn_free(c);
    return *st->st_sqlcode;
  }
  // The new server is reached and identified before the old connection is closed, so a failure up
  // to that point discards only the new one.
  if (sq_conn_mode(&g) == 1 || implicit) {
    if (sq_conn_request(c, &rd, 0, st, 0) != 0 ||
        sq_conn_serverinfo(c->cn_stream->ss_ctx.ascid, &c->cn_server) != 0) {
      sq_conn_release(c, 1);
      sq_conn_free(c);
      return *st->st_sqlcode;
    }
    // Closing the old connection can overwrite the SQLCA, so the new connect's result is saved
    // around it and restored, the separate sqlcode included.
    sqlca_t keep = *st->st_sqlca;
    sqli_connect_close(4, nullptr, 2, 1);
    *st->st_sqlca = keep;
    *st->st_sqlcode = keep.sqlcode;
    c->cn_claimed = 1;  // not yet registered: no other thread can see it
    const char* v = dlx_getenv("OPTOFC");
    c->cn_optofc = v && cexp_strcmp(v, "1") == 0;
    // Activated and asked for its version outside the list mutex: a
    // protocol error there closes the current connection under it.
    int32_t rc = sq_conn_activate(c, st);
    int32_t caps = 0;
    if (rc == 0) rc = sq_srv_caps(st, &caps, c->cn_protonum);
    if (rc == 0 && sq_conn_lock() != 0) {
      _iqseterr(-1812);
      rc = -1;
    }
    if (rc != 0) {
      // The thread must not keep a record that is about to be freed as its current connection.
      if (st->st_curconn == c) sq_conn_make_current(nullptr, st);
      sq_conn_release(c, 1);
      sq_conn_free(c);
      return -1;
    }
    c->cn_caps = caps;
    if (!(caps & SQ_CAP_BASE)) {
      c->cn_warn[3] = 1;
      st->st_sqlca->sqlwarn.sqlwarn4 = 'W';
    }
    c->cn_dbopen = 1;
    // The record becomes the default connection under the list mutex, after its capabilities and
    // open state are filled in.
    g.defconn = c;
    g.defkind = 1;
    sq_conn_setmode(&g, 1);
    os_set_forkflag(1);
    sq_set_names(c->cn_server, nullptr, st);
    sq_conn_unlock();
    sq_diag_record(st);
    // Runs after the unlock because it waits for the server's answer.
    sq_conn_senv(c);
    return *st->st_sqlcode;
  }
  // Reached only by an explicit connection outside mode 1 when the redirect names no server. Kind
  // is changed in a copy, leaving the thread's record alone; a connect that succeeds is
  // disconnected again and reported as -1808.
  sq_redirect_t copy = rd;
  copy.rd_kind = 2;
  if (sq_conn_request(c, &copy, 0, st, 0) == 0) {
    asfreq_t r;
    asf_req_init(ASF_DISCONNECT, &r);
    asfctx_t x = c->cn_stream->ss_ctx;
    if (sq_asf_call(&x, &r) == 0) {
      _iqseterr(-1808);
      std::snprintf(st->st_sqlca->sqlerrm, sizeof st->st_sqlca->sqlerrm, "%s",
                    rd.rd_server ? rd.rd_server : "");
    } else {
      transport_error(x);
    }
    sq_stream_detach(c->cn_stream);
  }
  sq_conn_free(c);
  return *st->st_sqlcode;
}

int32_t sq_redirect(sqlthread_t* st) {
  int32_t rc = redirect_now(st);
  // The texts are kept if another redirect became pending during this one, since the record then
  // belongs to that one.
  if (!st->st_redirpending) t_redirect.drop(st->st_redirect);
  return rc;
}

int32_t sq_srvnames(const char* text, char*** names, int32_t* count) {
  *names = nullptr;
  *count = 0;
  if (!text) return 0;
  int32_t cap = 0;
  // Each name follows a "//", so this count is enough room for the names before duplicates go.
  for (const char* p = text; (p = std::strstr(p, "//")); p += 2) ++cap;
  if (cap == 0) return 0;
  auto** v = static_cast<char**>(cexp_calloc(static_cast<size_t>(cap), sizeof(char*)));
  if (!v) return -1;
  int32_t n = 0;
  for (const char* p = text; (p = std::strstr(p, "//")); ) {
    p += 2;
    size_t len = std::strcspn(p, "/:");
    auto* name = static_cast<char*>(cexp_malloc(len + 1));
    if (!name) break;
    cexp_memcpy(name, p, len);
    name[len] = '\0';
    v[n++] = name;
    p += len;
  }
  // Sorting brings equal names together, so the loop below only compares each with the last one
  // kept.
  std::qsort(v, static_cast<size_t>(n), sizeof(char*), cmp_names);
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (k > 0 && std::strcmp(v[k - 1], v[i]) == 0) {
      cexp_free(v[i]);
      continue;
    }
    v[k++] = v[i];
  }
  *names = v;
  *count = k;
  return 0;
}

// Lists databases from the current connection's server or, without a connection, from each server
// in the list in turn. Names go into names and buf, and count is 0 on error.
int32_t sqgetdbs(int32_t* count, char** names, int32_t size, char* buf, int32_t bufsize) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (_sqclrca(st) != 0) return *st->st_sqlcode;
  if (!count) return -1;
  *count = 0;
  // cursor and left carry on from server to server, so each one's texts follow the last one's in
  // buf.
  char* cursor = buf;
  int32_t left = bufsize;
  if (st->st_curconn) {
    sq_send_dblist(st);
    sq_rd_namelist(count, names, size, &cursor, &left, nullptr, st);
    if (*st->st_sqlcode == 0) std::qsort(names, static_cast<size_t>(*count), sizeof(char*), cmp_names);
    else *count = 0;
    return st->st_sqlca->sqlcode;
  }
  if (sq_xport_init(st) != 0) return *st->st_sqlcode;
  char* text = sq_srvlist_text();
  char** servers = nullptr;
  int32_t nserv = 0;
  if (sq_srvnames(text, &servers, &nserv) != 0) _iqseterr(-406);
  cexp_free(text);
  bool unreachable = false;
  char failed[72] = {};
  for (int32_t i = 0; i < nserv && *st->st_sqlcode == 0; ++i) {
    char* spec = sq_dbspec_join("", servers[i]);
    sqlconn_t* c = spec ? sq_conn_new(spec, spec, nullptr, 0, st) : nullptr;
    cexp_free(spec);
    if (!c) {
      _iqseterr(-406);
      break;
    }
    // Marks where this server's names begin, so that reading and sorting leave those of earlier
    // servers alone.
    int32_t first = *count;
    if (sq_conn_request(c, nullptr, 0, st, 0) != 0) {
      sq_conn_free(c);
      // Code -908 lets the loop go on to the next server; another connect error stays in the SQLCA
      // and ends it.
      if (*st->st_sqlcode == -908) {
        unreachable = true;
      } else {
        break;
      }
    } else {
      c->cn_claimed = 1;
      int32_t caps = 0;
      if (sq_conn_activate(c, st) == 0 && sq_srv_caps(st, &caps, c->cn_protonum) == 0) {
        c->cn_caps = caps;
        int32_t got = 0;
        sq_send_dblist(st);
        sq_rd_namelist(&got, names + first, size - first, &cursor, &left, nullptr, st);
        std::qsort(names + first, static_cast<size_t>(got), sizeof(char*), cmp_names);
        *count = first + got;
      }
      if (c->cn_stream->ss_ctx.ascid) {
        asfreq_t r;
        asf_req_init(ASF_DISCONNECT, &r);
        asfctx_t x = c->cn_stream->ss_ctx;
        // A disconnect that fails is followed by a release, so the association isn't simply
        // dropped.
        if (sq_asf_call(&x, &r) != 0) sq_conn_release(c, 1);
        sq_stream_detach(c->cn_stream);
      }
      sq_conn_make_current(nullptr, st);
      sq_conn_free(c);
    }
    if (*st->st_sqlcode != 0) {
      *st->st_sqlcode = 0;
      st->st_sqlca->sqlcode = 0;
      // Names are joined with commas as long as they fit in 72 bytes. With 60 used, a name of 10
      // would make 60 + 10 + 2 = 72 and is left out whole.
      size_t fl = std::strlen(failed), nl = std::strlen(servers[i]);
      if (fl == 0) std::snprintf(failed, sizeof failed, "%s", servers[i]);
      else if (fl + nl + 2 < 72) std::snprintf(failed + fl, sizeof failed - fl, ",%s", servers[i]);
    }
  }
  for (int32_t i = 0; i < nserv; ++i) cexp_free(servers[i]);
  cexp_free(servers);
  // One server with -908 decides the code of the whole call. A server that connected and failed
  // later doesn't set it, though its name may stand in the text.
  if (unreachable) {
    _iqseterr(-908);
    std::snprintf(st->st_sqlca->sqlerrm, sizeof st->st_sqlca->sqlerrm, "%s", failed);
  }
  if (st->st_sqlca->sqlcode == 0) *count = loc_dbname_uniq(names, *count);
  else *count = 0;
  return st->st_sqlca->sqlcode;
}

// owner needs 19 bytes, for a name of up to 18 and its terminator. A server without SQ_CAP_OBJREL
// isn't asked, and the fixed name is returned.
int32_t dlx_getserowner(char* owner) {
  sqlthread_t* st = CheckGlobInit();
  if (!st) return -1;
  if (_sqclrca(st) != 0 || _sqs_(nullptr, st) != 0) return *st->st_sqlcode;
  if (!owner) return -1;
  std::memset(owner, 0, 19);
  sqlconn_t* c = st->st_curconn;
  if (!(c->cn_caps & SQ_CAP_OBJREL)) {
    std::strcpy(owner, "daltrix");
    return 0;
  }
  sqlstream_t* s = c->cn_stream;
  sqs_put_short(109, s);
  sqs_put_short(12, s);
  if (sqs_flush(s) != 0) return *st->st_sqlcode;
  st->st_inrequest = 1;
  int32_t code = sqs_get_short(s);
  st->st_inrequest = 0;
  if (code != 109) {
    sq_protocol_error(st);
    return -1;
  }
  int32_t n = sqs_get_ushort(s);
  int32_t keep = n < 18 ? n : 18;
  sqs_get_bytes(owner, keep, s);
  owner[keep] = '\0';
  // Consumes what didn't fit plus the pad byte of an odd length, so that the closing code is read
  // next: length 25 keeps 18 and skips 8, length 5 skips 1.
  sq_skip_exact(n + (n & 1) - keep, s);
  if (sqs_get_short(s) != 12) {
    sq_protocol_error(st);
    return -1;
  }
  return 0;
}

}  // extern "C"
