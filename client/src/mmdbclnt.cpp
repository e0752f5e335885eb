// Client of the media database: per-thread connection with the fall-back
// to version 4, whose rows are dressed up as version-5 records, and the
// per-thread save-set and volume caches.
#include "cbx/mmdbclnt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <callnet/rpcstate.h>
#include <callnet/xdrfr.h>
#include <hostbase/dataarea.h>
#include <hostbase/output.h>
#include <hostbase/retrybound.h>
#include <qev/qevproto.h>
#include <qev/vrdnauth.h>

#include "cbx/mmconv.h"
#include "cbx/timeconv.h"
#include "cbx/util.h"
#include "cbx_internal.h"

namespace {

// Used for the null call that tests a new connection; later calls get their own limit in connect.
constexpr timeval kCall = {25, 0};
constexpr uint32_t kMinCache = 10;

// One thread's whole state: connection, last error and caches. mif() creates it on first use and
// mif_free is registered to destroy it, so no locking is done in this code.
struct Mif {
  // Protocol in use: connect starts with 5 and may settle on 4. It can hold a value without a
  // connection, so test clnt as well.
  int32_t version = 0;
  // Set when the version-5 server answered the range query; fetchss_range chooses its route by it.
  int32_t range = 0;
  int32_t fail_fast = 0;
  int32_t allow_v4 = 0;
  int32_t locations = 0;
  CLIENT* clnt = nullptr;
  // Number 0 means no error; the text is owned here.
  errinfo last{0, nullptr};
  // The caller's pointer, not a copy, so the string must live as long as it is set here.
  const char* server = nullptr;
  ssvdb_list* frags = nullptr;          // version-4 fragment cache
  std::set<int32_t> frag_vols;          // volumes whose rows are in it
  ssidb_list* table = nullptr;          // every version-4 save set, by id
  bool table_loaded = false;
  // Points into table and owns nothing. It must be reset whenever the table is freed.
  ssidb_list* cursor = nullptr;
  ss_lst* nq = nullptr;                 // name-query cache
  std::string nq_client, nq_name;
  int32_t nq_time = 0;
  // Owned by the cache: find_ss hands out these records without giving them away.
  ss_lst* ss_cache = nullptr;
  vol_lst* vol_cache = nullptr;
  // Zero until find_ss, find_vol or mdb_cache_setsize first sets it.
  uint32_t cache_size = 0;
};

// The codec releases what hangs from the head node, later nodes included; the head block is freed
// here.
void free_ss_lst(ss_lst* l) {
  if (!l) return;
  xdr_ss_lst(&__xdr, l);
  free(l);
}
void free_vol_lst(vol_lst* l) {
  if (!l) return;
  xdr_vol_lst(&__xdr, l);
  free(l);
}
void free_ss(ss_t* s) {
  if (!s) return;
  xdr_ss_t(&__xdr, s);
  free(s);
}
// For version-4 rows, which keep their text inside the row, so freeing the node is enough.
template <typename Node>
void free_rows(Node* n) {
  while (n) {
    Node* next = n->next;
    free(n);
    n = next;
  }
}

void clear_last(Mif* m) {
  m->last.number = 0;
  free(m->last.text);
  m->last.text = nullptr;
}

void drop_name_cache(Mif* m) {
  free_ss_lst(m->nq);
  m->nq = nullptr;
  m->nq_client.clear();
  m->nq_name.clear();
}

// Invalidates the records that find_ss and find_vol have returned on this thread.
void empty_caches(Mif* m) {
  free_ss_lst(m->ss_cache);
  free_vol_lst(m->vol_cache);
  m->ss_cache = nullptr;
  m->vol_cache = nullptr;
}

// The cursor and the server name are left alone: one points into the table, the other belongs to
// the caller.
void mif_free(void* area) {
  auto* m = static_cast<Mif*>(area);
  cbx::destroy_client(m->clnt);
  empty_caches(m);
  clear_last(m);
  drop_name_cache(m);
  free_rows(m->frags);
  free_rows(m->table);
  delete m;
}

// Null when memory is short, which is why the entry points test what mif() or ready() returns.
void* mif_init(dataarea_dtor* slot) {
  auto* m = new (std::nothrow) Mif;
  if (!m) return nullptr;
  *slot = mif_free;
  return m;
}

Mif* mif() { return static_cast<Mif*>(T_GetDataAreaPtr(mif_init)); }

// Keeps its own copy of the text, so the given error may go away afterwards.
void set_last(Mif* m, const errinfo* e) {
  clear_last(m);
  m->last.number = e ? e->number : 0;
  m->last.text = e && e->text ? strdup(e->text) : nullptr;
}

void rpc_failed(Mif* m, enum clnt_stat st) { set_last(m, err_setall(ERRT_RPC, 0, static_cast<int32_t>(st), nullptr)); }

// The handle holds the outcome of its latest call, so this has to be asked before the handle is
// used again.
enum clnt_stat status_of(CLIENT* c) {
  rpc_err e{};
  clnt_geterr(c, &e);
  return e.re_status;
}

void query_error(Mif* m) {
  clear_last(m);
  // Any number but 0 makes mmdb_get_error report it.
  m->last.number = -1;
  m->last.text = strdup(cbx::cat(131, "media database query error"));
}

// Only whether the call gets through matters: a server that does not know the procedure fails it.
// The content of the answer is released unread.
bool probe_range(CLIENT* c) {
  mmdb_range r{2, 1, 0};
  ssr_rslt res;
  if (!clntmmdb_fetchss_range_5(nullptr, nullptr, nullptr, &r, 0, nullptr, 0, 0, c, &res)) return false;
  xdr_ssr_rslt(&__xdr, &res);
  return true;
}

// A client with a flavour-30013 credential from the server's
// authentication service; none (with the reason as the last error) when
// either step fails.
CLIENT* auth_client(Mif* m) {
  char* bytes = nullptr;
  uint32_t len = 0;
  vrdnsvc_parms* svc = nullptr;
  errinfo* e = vrdn_auth(m->server, nullptr, "cbxmmdbd", nullptr, -1, nullptr, nullptr, &bytes, &len, &svc);
  CLIENT* c = nullptr;
  if (e) {
    hb_dprintf(1, "vrdn_mmdb_auth auth failed: %s\n", e->text ? e->text : "");
  } else {
    // The authentication service may name the host, program and version to use; where it returns
    // none, the configured server and the standard program are taken.
    const vrdn_target target = {svc ? svc->text1 : m->server, svc ? static_cast<uint32_t>(svc->word1) : MMDBPROG,
                                svc ? static_cast<uint32_t>(svc->word2) : static_cast<uint32_t>(m->version),
                                svc ? svc->text2 : nullptr};
    const vrdnauth_ocred cred = {len, bytes};
    e = clnt_authvrdn_create(&target, &cred, 0, 0, 3, &c);
    if (e)
      hb_dprintf(1, "connect to mmdb prog %lu vers %lu on `%s' failed: %s\n",
                 static_cast<unsigned long>(target.program), static_cast<unsigned long>(target.version),
                 target.host ? target.host : "", e->text ? e->text : "");
  }
  // The credential and the target point into these two blocks, so they may go only after the
  // client has been created and the failure message printed.
  free(bytes);
  if (svc) {
    xdr_vrdnsvc_parms(&__xdr, svc);
    free(svc);
  }
  if (e) {
    hb_dprintf(1, "vrdn_mmdb_auth failed: %s\n", e->text ? e->text : "");
    set_last(m, e);
    return nullptr;
  }
  return c;
}

// Each round tries version 5 and then, if allowed, version 4; between rounds it waits unless
// fail-fast is set. Returns 1 with clnt set, or 0 with the failure recorded. With the server down
// and version 4 allowed the sequence is 5, 4, wait, 5, 4 and so on until the bound ends it.
int32_t connect(Mif* m) {
  m->version = 5;
  m->range = 0;
  clear_last(m);
  bool auth_failed = false;
  // Without fail-fast an absent media database is tried again every 5 s,
  // for at most CBX_MMDB_RETRY_LIMIT_SECS (30 minutes by default) and never
  // once the process is told to stop; then the last failure is the answer.
  hb::RetryBound bound("CBX_MMDB_RETRY_LIMIT_SECS", 1800);
  for (;;) {
    CLIENT* c = nullptr;
    if (m->server && !auth_failed) {
      c = auth_client(m);
      // Once per connection attempt; then a plain client.
      if (!c) {
        // Stays set for the remaining rounds, so waiting for an absent server does not repeat the
        // authentication.
        auth_failed = true;
        continue;
      }
    } else {
      c = cn_clnt_create(m->server, MMDBPROG, static_cast<uint32_t>(m->version), nullptr);
    }
    if (!c) {
      // The version test lets this step down happen once per round; without it the loop would spin
      // on version 4.
      if (m->allow_v4 && m->version != 4) {
        m->version = 4;
        continue;
      }
      if (!m->fail_fast && bound.another(5000, "media database")) {
        // The server may come back with version 5, so the next round starts there again.
        m->version = 5;
        continue;
      }
      rpc_failed(m, cn_rpc_createerr.cf_stat);
      return 0;
    }
    // Having a handle does not prove that this version is served; the null procedure carries no
    // data and finds out.
    enum clnt_stat st = clnt_call(c, MMDBPROC_NULL, cbx::xp(cbx::void_codec), nullptr, cbx::xp(cbx::void_codec),
                                  nullptr, kCall);
    if (st != RPC_SUCCESS) {
      cbx::destroy_client(c);
      // Here only a version mismatch leads to version 4. Other failures say nothing about the
      // version and go to the timed retry.
      if (m->allow_v4 && st == RPC_PROGVERSMISMATCH && m->version != 4) {
        m->version = 4;
        continue;
      }
      if (!m->fail_fast && bound.another(5000, "media database")) {
        m->version = 5;
        continue;
      }
      rpc_failed(m, st);
      return 0;
    }
    // Each later call's whole exchange is bounded (CBX_MMDB_TIMEOUT_MS,
    // 5 minutes): a stalled media database does not hold its caller.
    cn_clnt_timeout_setting(c, "CBX_MMDB_TIMEOUT_MS", 300000);
    if (m->version == 5 && probe_range(c)) m->range = 1;
    // A version-5 server without the range query is accepted only where version 4 is allowed. A
    // version-4 connection has range 0 too and passes, since it implies allow_v4.
    if (!m->range && !m->allow_v4) {
      rpc_failed(m, RPC_PROGVERSMISMATCH);
      cbx::destroy_client(c);
      return 0;
    }
    // An authentication failure on the way may have left an error, which must not outlast a good
    // connection.
    clear_last(m);
    m->clnt = c;
    return 1;
  }
}

// Connects on first need. A non-null result means that clnt is usable; on null, mmdb_get_error
// tells why if the thread's state exists.
Mif* ready() {
  Mif* m = mif();
  if (!m) return nullptr;
  if (!m->clnt && !connect(m)) return nullptr;
  return m;
}

// Result checks of version-5 queries: the call's failure or a status
// other than 2 is recorded; the result is then already released.
template <typename R>
bool checked(Mif* m, R* got, R* res, bool_t (*codec)(XDR*, R*)) {
  // Null from the call stub means there is no result to look at, so the reason comes from the
  // handle and nothing is released.
  if (!got) {
    rpc_failed(m, status_of(m->clnt));
    return false;
  }
  if (res->status != MMDB_OK) {
    codec(&__xdr, res);
    query_error(m);
    return false;
  }
  return true;
}

// Detaches the list from the result and passes it to the caller. A first node without a record
// stands for an empty list and becomes null, so callers may use the first record untested.
ss_lst* take(ss_rslt* r) {
  ss_lst* l = r->u.sl;
  r->u.sl = nullptr;
  if (l && !l->ss) {
    free_ss_lst(l);
    l = nullptr;
  }
  return l;
}

// The volume counterpart, with the same rule for a first node without a record.
vol_lst* take(vol_rslt* r) {
  vol_lst* l = r->u.vl;
  r->u.vl = nullptr;
  if (l && !l->vol) {
    free_vol_lst(l);
    l = nullptr;
  }
  return l;
}

// An update's answer: none for success, else the server's record made the
// thread's current error (literal text) or a copy of it.
errinfo* update_answer(Mif* m, errinfo* got, errinfo* res, bool literal) {
  // The failure is recorded first, so mmdb_get_error returns a copy of this very failure.
  if (!got) {
    rpc_failed(m, status_of(m->clnt));
    return mmdb_get_error();
  }
  errinfo* out = nullptr;
  if (res->number != 0) {
    // The server's text goes in as an argument, not as the format, so a percent sign in it does no
    // harm.
    out = literal ? err_setstr(0, res->number, "%s", res->text ? res->text : "") : err_dup(res);
  }
  // Both ways of building the answer have used the text by now, and it belongs to the decoded
  // result.
  free(res->text);
  return out;
}

char* opt(const char* s) { return const_cast<char*>(s); }

// A version-5 list query: `call(client, &result)` makes it; the result's
// list, or null with the failure recorded (the result then released).
template <typename R, typename Call>
auto query5(Mif* m, bool_t (*codec)(XDR*, R*), Call call) -> decltype(take(static_cast<R*>(nullptr))) {
  // The overload of take fixes the return type: a save-set result gives ss_lst, a volume result
  // vol_lst. r is filled by the call and read only if the call succeeded.
  R r;
  if (!checked(m, call(m->clnt, &r), &r, codec)) return nullptr;
  return take(&r);
}

// The first record of a list (or null), the rest of the list released.
ss_t* first_of(ss_lst* l) {
  if (!l) return nullptr;
  ss_t* s = l->ss;
  // Unhooking the record first keeps it out of the release of the list.
  l->ss = nullptr;
  free_ss_lst(l);
  return s;
}

vol_t* first_of(vol_lst* l) {
  if (!l) return nullptr;
  vol_t* v = l->vol;
  l->vol = nullptr;
  free_vol_lst(l);
  return v;
}

// Version-4 helpers.

// A short-lived version-4 handle on a version-5 connection's server, for
// the queries that the version-5 server does not answer.
struct V4 {
  // On a version-4 connection the thread's own client is borrowed; otherwise a new one is opened.
  // c is null when that fails, so callers test it before use.
  explicit V4(Mif* m) : m_(m) {
    if (m->version == 4) {
      c = m->clnt;
    } else {
      c = cn_clnt_create(m->server, MMDBPROG, MMDBVERS_OLD, nullptr);
      own_ = true;
    }
  }
  ~V4() {
    // A borrowed client must survive, because the thread goes on using it.
    if (own_) cbx::destroy_client(c);
  }
  CLIENT* c = nullptr;

 private:
  Mif* m_;
  bool own_ = false;
};

// Returns raw rows that the caller frees. Null alone is ambiguous, since a query may find nothing,
// so ok tells failure from an empty answer. Null names are sent as empty strings.
ssidb_list* fetch_ssi(Mif* m, CLIENT* c, const char* client, const char* name, int32_t low, bool* ok) {
  ssi_result r;
  *ok = false;
  if (!clntmmdb_fetch_ssi_4(opt(client ? client : ""), opt(name ? name : ""), low, -1, c, &r)) {
    rpc_failed(m, status_of(c));
    return nullptr;
  }
  if (r.status != MMDB_OK) {
    query_error(m);
    return nullptr;
  }
  *ok = true;
  return r.list;
}

// Callers give one key and -1 for the other: a volume's rows with ssid -1, a save set's rows with
// volid -1. It uses the thread's own client, so the connection must be version 4.
ssvdb_list* fetch_ssv(Mif* m, int32_t ssid, int32_t volid, bool* ok) {
  ssv_result r;
  *ok = false;
  if (!clntmmdb_fetch_ssv_4(ssid, volid, m->clnt, &r)) {
    rpc_failed(m, status_of(m->clnt));
    return nullptr;
  }
  if (r.status != MMDB_OK) {
    query_error(m);
    return nullptr;
  }
  *ok = true;
  return r.list;
}

// Relinks the existing nodes in ascending key order without copying rows; equal keys keep their
// order. Callers cast ids to unsigned, so ids with the top bit set sort last.
template <typename Node, typename Key>
Node* sort_rows(Node* head, Key key) {
  std::vector<Node*> v;
  for (Node* n = head; n; n = n->next) v.push_back(n);
  std::stable_sort(v.begin(), v.end(), [&](Node* a, Node* b) { return key(a) < key(b); });
  for (size_t i = 0; i < v.size(); ++i) v[i]->next = i + 1 < v.size() ? v[i + 1] : nullptr;
  return v.empty() ? nullptr : v[0];
}

// Fetches a volume's rows once per connection. A volume without rows is remembered too, while a
// failed fetch is not and will be tried again.
void load_volume_frags(Mif* m, int32_t volid) {
  if (m->frag_vols.count(volid)) return;
  bool ok;
  ssvdb_list* rows = fetch_ssv(m, -1, volid, &ok);
  if (!ok) return;
  m->frag_vols.insert(volid);
  rows = sort_rows(rows, [](ssvdb_list* n) { return static_cast<uint32_t>(n->rec.ssid); });
  if (!rows) return;
  ssvdb_list* tail = rows;
  while (tail->next) tail = tail->next;
  // The new rows go in front, so the cache is sorted within each volume's batch but not as a
  // whole.
  tail->next = m->frags;
  m->frags = rows;
}

// Merges rows of this save set into its clone; false on a gap.
bool merge_rows(ss_t* ss, ssvdb_list* rows, bool all) {
  // A fragment stores only its start, so the end offsets are kept aside here for the coverage
  // check below.
  std::vector<std::pair<uint32_t, uint32_t>> notes;  // first offset, last offset
  for (ssvdb_list* r = rows; r; r = r->next) {
    if (!all && r->rec.ssid != static_cast<int32_t>(ss->ssid)) continue;
    if (!old_ssv_new(&r->rec, ss)) return false;
    notes.emplace_back(static_cast<uint32_t>(r->rec.first), static_cast<uint32_t>(r->rec.last));
  }
  if (ss->clones.clones_len == 0) return false;
  const ssclone_t& c = ss->clones.clones_val[0];
  // The fragments must also start the save set: a missing first piece is
  // a gap as well.
  if (c.frags.frags_len == 0 || c.frags.frags_val[0].offset != 0) return false;
  // Each fragment must reach the start of the next one, and the last must reach the end of the
  // save set. With size 2500 and fragments at 0 and 1000, rows 0-999 and 1000-2499 pass; if the
  // second ended at 1999, 1999 is below 2499 and the result is false.
  for (u_int i = 0; i < c.frags.frags_len; ++i) {
    uint32_t last = 0;
    bool have = false;
    // Several rows may start at the same offset; the one reaching furthest counts.
    for (auto& n : notes)
      if (n.first == c.frags.frags_val[i].offset && (!have || n.second > last)) last = n.second, have = true;
    const uint32_t need = i + 1 < c.frags.frags_len ? c.frags.frags_val[i + 1].offset - 1
                                                    : (ss->size ? ss->size - 1 : 0);
    if (!have || last < need) return false;
  }
  return true;
}

// Gives a converted record its single clone, from the cached rows if they cover it fully and
// otherwise from a query of its own. The record must come without clones, as old_ss_new and
// copy_ss leave it.
void attach_clones(Mif* m, ss_t* ss) {
  // Added before any row is merged so that the clone's id is the save time; old_ssv_new would
  // otherwise use the current time.
  const ssclone_t first{ss->savetime, 0, {0, nullptr}};
  if (!add_clone(ss, &first)) return;
  if (merge_rows(ss, m->frags, false)) return;
  // A gap, or nothing cached: this save set's own rows.
  free(ss->clones.clones_val[0].frags.frags_val);
  // The partial fragments are thrown away, since the query returns the full set of rows. The clone
  // itself stays and keeps its id.
  ss->clones.clones_val[0].frags = {0, nullptr};
  bool ok;
  ssvdb_list* rows = fetch_ssv(m, static_cast<int32_t>(ss->ssid), -1, &ok);
  for (ssvdb_list* r = rows; r; r = r->next) {
    if (!old_ssv_new(&r->rec, ss)) {
      // Out of memory: a half-built clone would look complete, so the record is left with none.
      for (u_int i = 0; i < ss->clones.clones_len; ++i) free(ss->clones.clones_val[i].frags.frags_val);
      free(ss->clones.clones_val);
      ss->clones = {0, nullptr};
      break;
    }
  }
  // No row at all: the save set has no copy to show.
  if (!rows && ss->clones.clones_len) {
    free(ss->clones.clones_val[0].frags.frags_val);
    free(ss->clones.clones_val);
    ss->clones = {0, nullptr};
  }
  free_rows(rows);
}

// Takes over the record in either case: without memory for a node it is freed and the list goes on
// without it.
void append(ss_lst**& tail, ss_t* ss) {
  auto* n = static_cast<ss_lst*>(calloc(1, sizeof(ss_lst)));
  if (!n) {
    free_ss(ss);
    return;
  }
  n->ss = ss;
  *tail = n;
  tail = &n->next;
}

// Answers id queries from the server's whole save-set table, loaded once per connection and sorted
// by id. Ids not in the table are skipped, so the result may be shorter than the request. With
// vols, clones are attached afterwards.
ss_lst* v4_ids(Mif* m, u_int count, const ssid_t* ids, int32_t vols) {
  if (!m->table_loaded) {
    bool ok;
    ssidb_list* t = fetch_ssi(m, m->clnt, "", "", 0, &ok);
    if (!ok) return nullptr;
    m->table = sort_rows(t, [](ssidb_list* n) { return static_cast<uint32_t>(n->rec.ssid); });
    m->table_loaded = true;
    m->cursor = nullptr;
  }
  ss_lst* head = nullptr;
  ss_lst** tail = &head;
  for (u_int i = 0; i < count; ++i) {
    const uint32_t want = ids[i];
    // Ascending requests resume where the last one stopped. With table ids 10, 20 and 30, asking
    // for 10 leaves the cursor at 20, and 30 is searched from there. A smaller or repeated id lies
    // before the cursor and starts again at the head.
    ssidb_list* n = m->cursor && static_cast<uint32_t>(m->cursor->rec.ssid) <= want ? m->cursor : m->table;
    while (n && static_cast<uint32_t>(n->rec.ssid) < want) n = n->next;
    if (!n || static_cast<uint32_t>(n->rec.ssid) != want) continue;
    auto* ss = static_cast<ss_t*>(calloc(1, sizeof(ss_t)));
    if (!ss || !old_ss_new(&n->rec, ss)) {
      free(ss);
      // vdperror reports through errno, which the failed conversion need not have set.
      errno = ENOMEM;
      vdperror(getMyname());
      free_ss_lst(head);
      return nullptr;
    }
    m->cursor = n->next;
    append(tail, ss);
  }
  if (vols) {
    bool first = true;
    for (ss_lst* l = head; l; l = l->next) {
      attach_clones(m, l->ss);
      // The first save set shows which volume is in play. Loading all rows of that volume now lets
      // later save sets on it be completed from the cache instead of by one query each.
      if (first) {
        first = false;
        if (l->ss->clones.clones_len && l->ss->clones.clones_val[0].frags.frags_len)
          load_volume_frags(m, static_cast<int32_t>(l->ss->clones.clones_val[0].frags.frags_val[0].volid));
      }
    }
  }
  return head;
}

bool same_name(const std::string& cached, const char* given) { return cached == (given ? given : ""); }

// An independent record for the caller, without attributes and clones; attach_clones supplies the
// clones if wanted.
ss_t* copy_ss(const ss_t* s) {
  auto* c = static_cast<ss_t*>(calloc(1, sizeof(ss_t)));
  if (!c) return nullptr;
  *c = *s;
  // After the plain copy these still point into the cached record. They have to be replaced before
  // free_ss can run on the copy, or the cache would lose its data.
  c->attrs = nullptr;
  c->clones = {0, nullptr};
  c->client = strdup(s->client ? s->client : "");
  c->name = strdup(s->name ? s->name : "");
  if (!c->client || !c->name) {
    free_ss(c);
    return nullptr;
  }
  return c;
}

// The save sets of a client and name from procedure 14, converted; the
// order of the server's table.
ss_lst* v4_source(Mif* m, CLIENT* c, const char* client, const char* name, int32_t low, bool* ok) {
  // The conversion takes over the rows, even when it fails, so they are not freed here.
  ssidb_list* rows = fetch_ssi(m, c, client, name, low, ok);
  if (!*ok) return nullptr;
  ss_lst* l = nullptr;
  if (!old_sl_new(rows, &l)) {
    *ok = false;
    return nullptr;
  }
  // The conversion reverses the rows: restore the server's order.
  ss_lst* rev = nullptr;
  while (l) {
    ss_lst* n = l->next;
    l->next = rev;
    rev = l;
    l = n;
  }
  return rev;
}

// Range filters by a low and a high save time, Name by a single time and a mode.
enum class Kind { Range, Name };

// The name fetch emulation of version 4: filters a source list.
ss_lst* emulate_name(Mif* m, Kind kind, int32_t mode, const char* client, const char* name, int32_t time,
                     const mmdb_range* range, int32_t level, int32_t vols) {
  // With nothing to filter, a freshly fetched list is handed straight to the caller and so must
  // not go into the cache.
  const bool no_filter = kind == Kind::Range ? (!range && !level) : (mode && !time && !level);
  // A name query with a non-zero mode goes to the server each time, though its rows may still
  // refresh the cache.
  const bool use_cache = kind == Kind::Range || mode == 0;
  // A second pass happens only when a cached list, less than 5 seconds old, gave no match: the
  // save set may have been added since.
  for (int fresh = 0; fresh < 2; ++fresh) {
    bool from_cache = false;
    ss_lst* src = nullptr;
    if (use_cache && !fresh && m->nq && ::time(nullptr) - m->nq_time < 5 && same_name(m->nq_client, client) &&
        same_name(m->nq_name, name)) {
      src = m->nq;
      from_cache = true;
    } else {
      bool ok;
      src = v4_source(m, m->clnt, client, name, 0, &ok);
      if (!ok) return nullptr;
      if (no_filter) {
        if (vols)
          for (ss_lst* l = src; l; l = l->next) attach_clones(m, l->ss);
        return src;
      }
      // From here the cache owns the source list, so the loop below hands out copies.
      drop_name_cache(m);
      m->nq = src;
      m->nq_client = client ? client : "";
      m->nq_name = name ? name : "";
      m->nq_time = static_cast<int32_t>(::time(nullptr));
    }
    ss_lst* head = nullptr;
    ss_lst** tail = &head;
    const ss_t* best = nullptr;
    for (ss_lst* l = src; l; l = l->next) {
      const ss_t* s = l->ss;
      if (!s) continue;
      // A level of 0 means no level filter; otherwise only save sets with a lower level pass.
      if (level && !(static_cast<int32_t>(s->level) < level)) continue;
      bool keep;
      if (kind == Kind::Range) {
        // A bound of 0 is open, and both bounds are inclusive.
        keep = !range || ((!range->low || s->savetime >= range->low) && (!range->high || s->savetime <= range->high));
      } else if (mode) {
        keep = s->savetime >= static_cast<uint32_t>(time);
      } else {
        // Mode 0 wants just the latest save set strictly before the time: with saves at 100, 200
        // and 300 and time 300, the one at 200. On equal save times the first one stays.
        if (s->savetime < static_cast<uint32_t>(time) && (!best || s->savetime > best->savetime)) best = s;
        keep = false;
      }
      if (keep) {
        ss_t* c = copy_ss(s);
        if (!c) {
          free_ss_lst(head);
          return nullptr;
        }
        append(tail, c);
      }
    }
    if (best) {
      ss_t* c = copy_ss(best);
      if (!c) return nullptr;
      append(tail, c);
    }
    if (!head && from_cache) continue;  // one fresh fetch
    // Done after filtering, since each attachment may cost a query.
    if (vols)
      for (ss_lst* l = head; l; l = l->next) attach_clones(m, l->ss);
    return head;
  }
  return nullptr;
}

// Takes over the list, and frees it if no result can be made. A null list is a valid empty answer
// with status MMDB_OK.
ssr_rslt* wrap(ss_lst* l) {
  auto* r = static_cast<ssr_rslt*>(calloc(1, sizeof(ssr_rslt)));
  if (!r) {
    free_ss_lst(l);
    return nullptr;
  }
  r->status = MMDB_OK;
  r->u.ok.sl = l;
  r->u.ok.cont = 0;
  return r;
}

// Returns an allocated string, or null when the call fails or has no row for the volume; no error
// is recorded, so the volume is simply shown without a location.
char* location_of(Mif* m, CLIENT* c, int32_t volid) {
  vollocdb_result r;
  if (!clntmmdb_fetch_location_4(opt(""), volid, c, &r)) return nullptr;
  char* out = nullptr;
  if (r.status == MMDB_OK)
    for (vollocdb_list* n = r.list; n && !out; n = n->next)
      if (n->rec.volid == volid) out = strndup(n->rec.location, MMDB_NAMELEN);
  xdr_vollocdb_result(&__xdr, &r);
  (void)m;
  return out;
}

// Shared by the version-4 volume queries: volid -1 and null names leave that key open, and a mask
// and value of 0 let every row through.
vol_lst* v4_volumes(Mif* m, int32_t volid, const char* family, const char* type, const char* name, int32_t mask,
                    int32_t value, int32_t ssids) {
  vol_result r;
  if (!clntmmdb_fetch_vol_4(volid, opt(family ? family : ""), opt(type ? type : ""), opt(name ? name : ""), m->clnt,
                            &r)) {
    rpc_failed(m, status_of(m->clnt));
    return nullptr;
  }
  if (r.status != MMDB_OK) {
    query_error(m);
    return nullptr;
  }
  vol_lst* head = nullptr;
  vol_lst** tail = &head;
  for (voldb_list* n = r.list; n; n = n->next) {
    // Tests the raw flags, before old_vol_new clears bits 0x4 and 0x8. Mask 0x4 with value 0 keeps
    // the volumes whose 0x4 bit is clear.
    if ((n->rec.flags & mask) != value) continue;
    auto* v = static_cast<vol_t*>(calloc(1, sizeof(vol_t)));
    if (!v || !old_vol_new(&n->rec, v)) {
      free(v);
      break;
    }
    auto* node = static_cast<vol_lst*>(calloc(1, sizeof(vol_lst)));
    if (!node) {
      xdr_vol_t(&__xdr, v);
      free(v);
      free_vol_lst(head);
      head = nullptr;
      break;
    }
    v->barcode = strdup("");
    // Costs one call per volume, hence only on request, either through ssids or mmdb_control.
    if (ssids || m->locations) v->location = location_of(m, m->clnt, n->rec.volid);
    if (ssids) {
      // The cache holds rows of other volumes too, so the loop filters by volume. A save set with
      // several fragments here has several rows; add_ssid keeps its id once.
      load_volume_frags(m, n->rec.volid);
      for (ssvdb_list* f = m->frags; f; f = f->next)
        if (f->rec.volid == n->rec.volid) add_ssid(v, static_cast<ssid_t>(f->rec.ssid));
    }
    node->vol = v;
    *tail = node;
    tail = &node->next;
  }
  xdr_vol_result(&__xdr, &r);
  return head;
}

// Finds the volume ids with the version-4 location query and then fetches each volume over the
// thread's own connection, whichever version that has.
vol_lst* v4_by_location(Mif* m, const char* location, int32_t ssids) {
  V4 h(m);
  if (!h.c) {
    rpc_failed(m, cn_rpc_createerr.cf_stat);
    return nullptr;
  }
  vollocdb_result r;
  if (!clntmmdb_fetch_location_4(opt(location ? location : ""), -1, h.c, &r)) {
    rpc_failed(m, status_of(h.c));
    return nullptr;
  }
  if (r.status != MMDB_OK) {
    query_error(m);
    return nullptr;
  }
  vol_lst* head = nullptr;
  // Without a location the server is asked for everything, and only volumes whose location is
  // empty are kept.
  const bool all = !location || !*location;
  for (vollocdb_list* n = r.list; n; n = n->next) {
    const std::string loc(n->rec.location, strnlen(n->rec.location, MMDB_NAMELEN));
    if (all && !loc.empty()) continue;
    vol_t* v = fetchvol_id(static_cast<volid_t>(n->rec.volid), ssids);
    // One volume that cannot be fetched voids the whole answer.
    if (!v) {
      free_vol_lst(head);
      head = nullptr;
      break;
    }
    // The volume record may lack the location; the location row fills it in.
    if (!v->location || !*v->location) {
      free(v->location);
      v->location = strdup(loc.c_str());
    }
    auto* node = static_cast<vol_lst*>(calloc(1, sizeof(vol_lst)));
    if (!node) {
      free_vol_lst(head);
      head = nullptr;
      break;
    }
    node->vol = v;
    // Nodes go in front, so the list runs opposite to the server's order.
    node->next = head;
    head = node;
  }
  xdr_vollocdb_result(&__xdr, &r);
  return head;
}

// Takes over the strings and returns them in a null-terminated array that the caller frees with
// its strings. Duplicates are not removed but turned into empty strings.
char** sorted_locations(std::vector<char*> v) {
  auto cmp = [](const char* a, const char* b) {
    if (!a || !b) return a && !b;  // absent entries last
    return strcoll(a, b) < 0;
  };
  std::sort(v.begin(), v.end(), cmp);
  // Sorting has put equal strings side by side, and the earlier one is blanked. "B", "A", "A"
  // sorts to "A", "A", "B" and becomes "", "A", "B". The second sort brings the blanks to the
  // front.
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if (v[i] && v[i + 1] && strcmp(v[i], v[i + 1]) == 0) v[i][0] = '\0';
  std::sort(v.begin(), v.end(), cmp);
  // One zeroed slot more than needed ends the array. Absent entries were sorted last, so they
  // merge with that end.
  auto** out = static_cast<char**>(calloc(v.size() + 1, sizeof(char*)));
  if (!out) {
    for (char* s : v) free(s);
    return nullptr;
  }
  std::copy(v.begin(), v.end(), out);
  return out;
}

}  // namespace

extern "C" {

CBX_EXPORT mif_ctor get_mif_t_init(void) { return reinterpret_cast<mif_ctor>(mif_init); }

// Fail-fast and allow_v4 are read while connecting, so they do not alter an open connection; the
// location switch acts on the next version-4 volume query.
CBX_EXPORT void mmdb_control(int32_t fail_fast, int32_t allow_v4, int32_t fetch_locations) {
  Mif* m = mif();
  if (!m) return;
  m->fail_fast = fail_fast;
  m->allow_v4 = allow_v4;
  m->locations = fetch_locations;
}

// Changes the server for the next connection, which ready() opens on demand. The version-4 rows
// and name cache belong to the old server and go with its connection.
CBX_EXPORT const char* mmdb_server(const char* name) {
  Mif* m = mif();
  if (!m) return name;
  if (m->clnt) {
    cbx::destroy_client(m->clnt);
    free_rows(m->frags);
    m->frags = nullptr;
    // Has to be cleared with the rows, or load_volume_frags would take the volumes as loaded and
    // never fetch them again.
    m->frag_vols.clear();
    free_rows(m->table);
    m->table = nullptr;
    m->table_loaded = false;
    drop_name_cache(m);
    m->cursor = nullptr;
  }
  m->server = name;
  return name;
}

CBX_EXPORT void mmdb_deactivate(void) {
  Mif* m = mif();
  if (m && m->clnt) mmdb_server(nullptr);
}

// Replaces the connection even when one is open, whereas ready() keeps an open one.
CBX_EXPORT int32_t mmdb_get_client(void) {
  Mif* m = mif();
  if (!m) return 0;
  cbx::destroy_client(m->clnt);
  return connect(m) ? 1 : 0;
}

// Returns a copy for the caller, or null when nothing is recorded. A successful query leaves an
// older error in place; a new connection clears it.
CBX_EXPORT errinfo* mmdb_get_error(void) {
  Mif* m = mif();
  if (!m || m->last.number == 0) return nullptr;
  return err_dup(&m->last);
}

// Does not connect: 0 means that there is no connection at present.
CBX_EXPORT int32_t mmdb_version(void) {
  Mif* m = mif();
  return m && m->clnt ? m->version : 0;
}

// Connects if needed. A version-5 connection answers 5 without a call; on version 4 the server's
// own status is returned, and -1 stands for failure.
CBX_EXPORT int32_t mmdb_getstatus(void) {
  Mif* m = ready();
  if (!m) return -1;
  if (m->version == 5) return 5;
  int32_t res;
  if (!clntmmdb_status_4(0, m->clnt, &res)) {
    rpc_failed(m, status_of(m->clnt));
    return -1;
  }
  return res;
}

// The record's block passes to the caller, but what it pointed to has been released.
CBX_EXPORT ss_t* new_ss(int32_t w1, int32_t w2) {
  Mif* m = ready();
  if (!m) return nullptr;
  ss_t* s = first_of(query5(m, xdr_ss_rslt, [&](CLIENT* c, ss_rslt* r) { return clntmmdb_new_ss_5(w1, w2, c, r); }));
  if (!s) return nullptr;
  // Only the scalar fields are meaningful.
  xdr_ss_t(&__xdr, s);
  return s;
}

CBX_EXPORT errinfo* update_ss(ss_t* ss) {
  Mif* m = ready();
  if (!m) return mmdb_get_error();
  errinfo res;
  return update_answer(m, clntmmdb_update_ss_5(ss, m->clnt, &res), &res, true);
}

CBX_EXPORT errinfo* delete_ss(ssid_t ssid) {
  // The delete call sends the stored record's recword beside the id, so the record is fetched
  // first. That fetch also made the connection used below.
  ss_t* s = fetchss_id(ssid, 1);
  if (!s) return nullptr;
  Mif* m = mif();
  errinfo res;
  errinfo* e = update_answer(
      m, clntmmdb_delete_ss_5(static_cast<int32_t>(s->ssid), static_cast<int32_t>(s->recword), m->clnt, &res), &res,
      true);
  free_ss(s);
  return e;
}

CBX_EXPORT ss_lst* fetchss_ids(u_int count, ssid_t* ids, int32_t vols) {
  Mif* m = ready();
  if (!m) {
    hb_dprintf(1, "fetchss_ids failed ssid %lu len %u Client 0x%lx & mmdb_get_client() = %d\n",
               static_cast<unsigned long>(count ? ids[0] : 0), count, 0ul, 0);
    return nullptr;
  }
  if (m->version == 4) return v4_ids(m, count, ids, vols);
  return query5(m, xdr_ss_rslt, [&](CLIENT* c, ss_rslt* r) { return clntmmdb_fetchss_id_5(count, ids, vols, c, r); });
}

CBX_EXPORT ss_t* fetchss_id(ssid_t ssid, int32_t vols) {
  return first_of(fetchss_ids(1, &ssid, vols));
}

// Takes one of three routes: the server's range query, a version-5 name query trimmed here, or the
// version-4 emulation. The first returns the server's result as it came, so the caller must check
// its status.
CBX_EXPORT ssr_rslt* fetchss_range(const char* client, const char* name, attrlist attrs, mmdb_range* range,
                                   int32_t level, attrlist attrs2, int32_t word, int32_t vols) {
  Mif* m = ready();
  if (!m) return nullptr;
  if (m->version == 5 && m->range) {
    auto* r = static_cast<ssr_rslt*>(calloc(1, sizeof(ssr_rslt)));
    if (!r) return nullptr;
    if (!clntmmdb_fetchss_range_5(opt(client), opt(name), attrs, range, level, attrs2, word, vols, m->clnt, r)) {
      rpc_failed(m, status_of(m->clnt));
      free(r);
      return nullptr;
    }
    return r;
  }
  if (m->version == 5) {
    // The name query has no place for a second attribute list.
    if (attrs2 || (range && range->high && range->high < range->low)) return nullptr;
    ss_rslt r;
    // Mode 1 asks for everything saved from the given time on, so the low bound is met by the
    // server and only the high one is left to do here.
    if (!checked(m,
                 clntmmdb_fetchss_name_5(1, opt(client), opt(name), attrs,
                                         range ? static_cast<int32_t>(range->low) : 0, level, vols, m->clnt, &r),
                 &r, xdr_ss_rslt))
      return nullptr;
    ss_lst* l = take(&r);
    // Drop what was saved after the range's highest time.
    ss_lst** link = &l;
    // Walking the links instead of the nodes lets the head be removed like any other node. With
    // high 200, save times 100, 250 and 150 leave 100 and 150.
    while (*link) {
      if (range && range->high && (*link)->ss->savetime > range->high) {
        ss_lst* dead = *link;
        *link = dead->next;
        free_ss(dead->ss);
        free(dead);
      } else {
        link = &(*link)->next;
      }
    }
    return wrap(l);
  }
  // Version-4 save sets have no attributes to match, so such a request gets null, not an empty
  // result.
  if (attrs || attrs2) return nullptr;
  if (range && range->high && range->high < range->low) return wrap(nullptr);
  return wrap(emulate_name(m, Kind::Range, 0, client, name, 0, range, level, vols));
}

// Mode 0 gives the latest save set before the time, another mode those from the time on, as
// emulate_name does it. Version 4 cannot filter by attributes and returns null for them.
CBX_EXPORT ss_lst* fetchss_name_attr(int32_t mode, const char* client, const char* name, int32_t time, int32_t level,
                                     attrlist attrs, int32_t vols) {
  Mif* m = ready();
  if (!m) return nullptr;
  if (m->version == 4) {
    if (attrs) return nullptr;
    return emulate_name(m, Kind::Name, mode, client, name, time, nullptr, level, vols);
  }
  return query5(m, xdr_ss_rslt, [&](CLIENT* c, ss_rslt* r) {
    return clntmmdb_fetchss_name_5(mode, opt(client), opt(name), attrs, time, level, vols, c, r);
  });
}

CBX_EXPORT ss_lst* fetchss_name(int32_t mode, const char* client, const char* name, int32_t time, int32_t level,
                                int32_t vols) {
  return fetchss_name_attr(mode, client, name, time, level, nullptr, vols);
}

// On version 4 the client's save sets are fetched and picked by exact save time; the result
// follows the order of the times given.
CBX_EXPORT ss_lst* fetchss_times(const char* client, u_int count, uint32_t* times, int32_t vols) {
  Mif* m = ready();
  if (!m) return nullptr;
  if (m->version == 5) {
    return query5(m, xdr_ss_rslt, [&](CLIENT* c, ss_rslt* r) {
      return clntmmdb_fetchss_time_5(opt(client), count, times, vols, c, r);
    });
  }
  bool ok;
  // A single time can be passed as the lower limit to shorten the answer; several times need the
  // full list.
  ss_lst* src = v4_source(m, m->clnt, client, nullptr, count == 1 ? static_cast<int32_t>(times[0]) : 0, &ok);
  if (!ok) return nullptr;
  ss_lst* head = nullptr;
  ss_lst** tail = &head;
  for (u_int i = 0; i < count; ++i) {
    ss_lst** link = &src;
    while (*link) {
      ss_lst* n = *link;
      // The node moves from the source to the result without a copy. Save sets sharing a time are
      // all taken, and a time listed twice finds nothing the second time.
      if (n->ss && n->ss->savetime == times[i]) {
        *link = n->next;
        n->next = nullptr;
        if (vols) attach_clones(m, n->ss);
        *tail = n;
        tail = &n->next;
      } else {
        link = &n->next;
      }
    }
  }
  // What was not picked is still owned here.
  free_ss_lst(src);
  return head;
}

CBX_EXPORT ss_t* fetchss_time(const char* client, uint32_t time, int32_t vols) {
  return first_of(fetchss_times(client, 1, &time, vols));
}

CBX_EXPORT ss_t* fetchss_prev(ssid_t ssid) {
  Mif* m = ready();
  if (!m || m->version == 4) return nullptr;
  return first_of(query5(m, xdr_ss_rslt, [&](CLIENT* c, ss_rslt* r) { return clntmmdb_fetchss_prev_5(ssid, c, r); }));
}

// With a client it lists that client's save-set names, without one the client names. Names go
// through the exact insertion, clients through the plain one.
CBX_EXPORT vallist enum_ss_names(const char* client, const char* name) {
  Mif* m = ready();
  if (!m) return nullptr;
  vallist out = nullptr;
  const bool by_client = client && *client;
  if (m->version == 5) {
    // A failed query gives no list, and so no names.
    ss_lst* l = query5(m, xdr_ss_rslt,
                       [&](CLIENT* c, ss_rslt* r) { return clntmmdb_enumss_name_5(opt(client), opt(name), c, r); });
    for (ss_lst* n = l; n; n = n->next) {
      if (!n->ss) continue;
      if (by_client) vallist_addsort_exact(&out, n->ss->name ? n->ss->name : "");
      else vallist_addsort(&out, n->ss->client ? n->ss->client : "");
    }
    free_ss_lst(l);
    return out;
  }
  bool ok;
  ssidb_list* rows = fetch_ssi(m, m->clnt, client, name, 0, &ok);
  if (!ok) return nullptr;
  for (ssidb_list* n = rows; n; n = n->next) {
    // Each name field holds at most 64 characters: 65 bytes with the NUL.
    char text[MMDB_NAMELEN + 1];
    const char* field = by_client ? n->rec.name : n->rec.client;
    const size_t len = strnlen(field, MMDB_NAMELEN);
    memcpy(text, field, len);
    text[len] = '\0';
    if (by_client) vallist_addsort_exact(&out, text);
    else vallist_addsort(&out, text);
  }
  free_rows(rows);
  return out;
}

CBX_EXPORT vol_t* new_volume(volid_t volid) {
  Mif* m = ready();
  if (!m) return nullptr;
  vol_t* v =
      first_of(query5(m, xdr_vol_rslt, [&](CLIENT* c, vol_rslt* r) { return clntmmdb_new_volume_5(volid, c, r); }));
  if (!v) return nullptr;
  xdr_vol_t(&__xdr, v);
  return v;
}

CBX_EXPORT errinfo* update_volume(vol_t* vol) {
  Mif* m = ready();
  if (!m) return mmdb_get_error();
  errinfo res;
  return update_answer(m, clntmmdb_update_volume_5(vol, m->clnt, &res), &res, false);
}

CBX_EXPORT errinfo* delete_volume(volid_t volid) {
  // As in delete_ss, the stored recword has to go with the id.
  vol_t* v = fetchvol_id(volid, 1);
  if (!v) return nullptr;
  Mif* m = mif();
  errinfo res;
  errinfo* e = update_answer(
      m, clntmmdb_delete_volume_5(static_cast<int32_t>(v->volid), static_cast<int32_t>(v->recword), m->clnt, &res),
      &res, false);
  xdr_vol_t(&__xdr, v);
  free(v);
  return e;
}

CBX_EXPORT vol_lst* fetchvol_ids(volid_t volid, int32_t ssids) {
  Mif* m = ready();
  if (!m) return nullptr;
  if (m->version == 4) {
    // On version 4 a volid of -1 leaves the id open and would return every volume.
    if (volid == static_cast<volid_t>(-1)) return nullptr;
    return v4_volumes(m, static_cast<int32_t>(volid), nullptr, nullptr, nullptr, 0, 0, ssids);
  }
  return query5(m, xdr_vol_rslt, [&](CLIENT* c, vol_rslt* r) {
    return clntmmdb_fetchvol_id_5(static_cast<int32_t>(volid), ssids, c, r);
  });
}

CBX_EXPORT vol_t* fetchvol_id(volid_t volid, int32_t ssids) {
  return first_of(fetchvol_ids(volid, ssids));
}

CBX_EXPORT vol_lst* fetchvol_family(const char* family, const char* type, int32_t mask, int32_t value,
                                    int32_t ssids) {
  Mif* m = ready();
  if (!m) return nullptr;
  if (m->version == 4) return v4_volumes(m, -1, family, type, nullptr, mask, value, ssids);
  return query5(m, xdr_vol_rslt, [&](CLIENT* c, vol_rslt* r) {
    return clntmmdb_fetchvol_family_5(opt(family), opt(type), mask, value, ssids, c, r);
  });
}

CBX_EXPORT vol_lst* fetchvol_name(const char* name, int32_t ssids) {
  Mif* m = ready();
  if (!m) return nullptr;
  if (m->version == 4) return v4_volumes(m, -1, nullptr, nullptr, name, 0, 0, ssids);
  return query5(m, xdr_vol_rslt,
                [&](CLIENT* c, vol_rslt* r) { return clntmmdb_fetchvol_name_5(opt(name), ssids, c, r); });
}

CBX_EXPORT vol_lst* fetchvol_pool(const char* pool, int32_t w1, int32_t w2, int32_t ssids) {
  Mif* m = ready();
  if (!m) return nullptr;
  // Converted volumes all carry the pool "Default", so that name, in any case, or null selects all
  // of them and another pool none.
  if (m->version == 4) {
    if (pool && strcasecmp(pool, "Default") != 0) return nullptr;
    return v4_volumes(m, -1, nullptr, nullptr, nullptr, 0, 0, ssids);
  }
  return query5(m, xdr_vol_rslt,
                [&](CLIENT* c, vol_rslt* r) { return clntmmdb_fetchvol_pool_5(opt(pool), w1, w2, ssids, c, r); });
}

// Version-4 rows carry no barcode, so there is nothing to search on such a connection.
CBX_EXPORT vol_lst* fetchvol_barcode(const char* barcode, int32_t ssids) {
  Mif* m = ready();
  if (!m || m->version == 4) return nullptr;
  return query5(m, xdr_vol_rslt,
                [&](CLIENT* c, vol_rslt* r) { return clntmmdb_fetchvol_barcode_5(opt(barcode), ssids, c, r); });
}

CBX_EXPORT vol_lst* fetchvol_location(const char* location, int32_t ssids) {
  Mif* m = ready();
  if (!m) return nullptr;
  if (m->version == 5) {
    mmdb_range zero{};
    vol_rslt r;
    // Not done through checked, because a missing procedure is no error here: the version-4 query
    // takes over. Other call failures are recorded and end the search.
    if (clntmmdb_fetchvol_location_5(opt(location), &zero, ssids, m->clnt, &r)) {
      if (r.status != MMDB_OK) {
        xdr_vol_rslt(&__xdr, &r);
        query_error(m);
        return nullptr;
      }
      return take(&r);
    }
    const enum clnt_stat st = status_of(m->clnt);
    if (st != RPC_PROCUNAVAIL) {
      rpc_failed(m, st);
      return nullptr;
    }
  }
  return v4_by_location(m, location, ssids);
}

// The caller frees the null-terminated array and its strings. The version-5 answer has one entry
// per volume with repeats; the version-4 answer is sorted with repeats blanked.
CBX_EXPORT char** enum_all_locations(void) {
  Mif* m = ready();
  if (!m) return nullptr;
  std::vector<char*> v;
  if (m->version == 5) {
    vol_rslt r;
    if (clntmmdb_enum_all_locations_5(m->clnt, &r)) {
      if (r.status != MMDB_OK) {
        xdr_vol_rslt(&__xdr, &r);
        query_error(m);
        return nullptr;
      }
      // Every volume's location in the server's order.
      vol_lst* l = take(&r);
      // Nodes without a record are left out of both the count and the copy, so the two loops must
      // use the same test. The extra slot ends the array.
      size_t count = 0;
      for (vol_lst* n = l; n; n = n->next) count += n->vol != nullptr;
      auto** out = static_cast<char**>(calloc(count + 1, sizeof(char*)));
      size_t k = 0;
      for (vol_lst* n = l; n && out; n = n->next)
        if (n->vol) out[k++] = strdup(n->vol->location ? n->vol->location : "");
      free_vol_lst(l);
      return out;
    }
    const enum clnt_stat st = status_of(m->clnt);
    if (st != RPC_PROCUNAVAIL) {
      rpc_failed(m, st);
      return nullptr;
    }
  }
  V4 h(m);
  if (!h.c) {
    rpc_failed(m, cn_rpc_createerr.cf_stat);
    return nullptr;
  }
  vollocdb_result r;
  if (!clntmmdb_fetch_location_4(opt(""), -1, h.c, &r)) {
    rpc_failed(m, status_of(h.c));
    return nullptr;
  }
  if (r.status != MMDB_OK) {
    query_error(m);
    return nullptr;
  }
  // The field may fill all 64 bytes without a NUL, hence the bounded copy.
  for (vollocdb_list* n = r.list; n; n = n->next) v.push_back(strndup(n->rec.location, MMDB_NAMELEN));
  xdr_vollocdb_result(&__xdr, &r);
  return sorted_locations(std::move(v));
}

// On version 4 every volume of the pool "Default" is returned and other selection criteria are not
// applied. On version 5 the result comes back unexamined, so its status is the caller's to check.
CBX_EXPORT volr_rslt* select_vol(select_vol_info* info, int32_t ssids) {
  Mif* m = ready();
  if (!m) return nullptr;
  if (m->version == 4) {
    if (info && info->pool && strcasecmp(info->pool, "Default") != 0) return nullptr;
    auto* r = static_cast<volr_rslt*>(calloc(1, sizeof(volr_rslt)));
    if (!r) return nullptr;
    r->status = MMDB_OK;
    r->u.ok.vl = v4_volumes(m, -1, nullptr, nullptr, nullptr, 0, 0, ssids);
    return r;
  }
  auto* r = static_cast<volr_rslt*>(calloc(1, sizeof(volr_rslt)));
  if (!r) return nullptr;
  if (!clntmmdb_select_vol_5(info, ssids, m->clnt, r)) {
    rpc_failed(m, status_of(m->clnt));
    free(r);
    return nullptr;
  }
  return r;
}

CBX_EXPORT errinfo* asm_data(int32_t action, const char* text) {
  Mif* m = ready();
  if (!m) return mmdb_get_error();
  errinfo res;
  return update_answer(m, clntmmdb_asm_data_5(action, opt(text), m->clnt, &res), &res, true);
}

CBX_EXPORT errinfo* mmdb_manage(int32_t action, int32_t word) {
  Mif* m = ready();
  if (!m) return mmdb_get_error();
  errinfo res;
  return update_answer(m, clntmmdb_manage_5(action, word, m->clnt, &res), &res, false);
}

// Sizes below 10 are raised to 10, which also guarantees the two nodes that the eviction in
// find_ss and find_vol relies on. Both caches are emptied, so records obtained earlier become
// invalid.
CBX_EXPORT void mdb_cache_setsize(uint32_t size) {
  Mif* m = mif();
  if (!m) return;
  m->cache_size = std::max(size, kMinCache);
  empty_caches(m);
}

// Returns a record that the cache owns: the caller must not free it, and it lasts until it is
// evicted or the cache is emptied. A miss fetches the save set with its clones and puts it in
// front.
CBX_EXPORT ss_t* find_ss(const char* client, uint32_t savetime) {
  Mif* m = mif();
  if (!m) return nullptr;
  if (m->cache_size == 0) mdb_cache_setsize(kMinCache);
  const char* want = client ? client : "";
  ss_lst* prev = nullptr;
  uint32_t count = 0;
  for (ss_lst* n = m->ss_cache; n; prev = n, n = n->next, ++count) {
    // Keyed by client as well: two clients may share a save time.
    if (n->ss->savetime != savetime || strcmp(n->ss->client ? n->ss->client : "", want) != 0) continue;
    if (!prev) return n->ss;
    // A hit swaps records with the node before, moving one place forward: in A, B, C a search for
    // C leaves A, C, B. Records in frequent use drift away from the end where eviction happens.
    std::swap(prev->ss, n->ss);
    return prev->ss;
  }
  ss_t* s = fetchss_time(client, savetime, 1);
  if (!s) return nullptr;
  auto* node = static_cast<ss_lst*>(calloc(1, sizeof(ss_lst)));
  if (!node) {
    free_ss(s);
    return nullptr;
  }
  node->ss = s;
  node->next = m->ss_cache;
  m->ss_cache = node;
  // The loop ran to the end, so count is the length before the insertion. At size 10, a count of
  // 10 means eleven nodes now, and the last one goes.
  if (count >= m->cache_size) {
    ss_lst* p = m->ss_cache;
    while (p->next && p->next->next) p = p->next;
    ss_lst* tail = p->next;
    p->next = nullptr;
    free_ss(tail->ss);
    free(tail);
  }
  return s;
}

// Works like find_ss, with the volume id as key; the volume is fetched without its save-set ids.
// The record stays the cache's property.
CBX_EXPORT vol_t* find_vol(volid_t volid) {
  Mif* m = mif();
  if (!m) return nullptr;
  if (m->cache_size == 0) mdb_cache_setsize(kMinCache);
  vol_lst* prev = nullptr;
  uint32_t count = 0;
  for (vol_lst* n = m->vol_cache; n; prev = n, n = n->next, ++count) {
    if (n->vol->volid != volid) continue;
    if (!prev) return n->vol;
    std::swap(prev->vol, n->vol);
    return prev->vol;
  }
  vol_t* v = fetchvol_id(volid, 0);
  if (!v) return nullptr;
  auto* node = static_cast<vol_lst*>(calloc(1, sizeof(vol_lst)));
  if (!node) {
    xdr_vol_t(&__xdr, v);
    free(v);
    return nullptr;
  }
  node->vol = v;
  node->next = m->vol_cache;
  m->vol_cache = node;
  if (count >= m->cache_size) {
    vol_lst* p = m->vol_cache;
    while (p->next && p->next->next) p = p->next;
    vol_lst* tail = p->next;
    p->next = nullptr;
    xdr_vol_t(&__xdr, tail->vol);
    free(tail->vol);
    free(tail);
  }
  return v;
}

// Returns how many entries the array holds, one of them an extra 0, so a client without save sets
// gives 1. A null client gives 0 and no array. The caller owns the array.
CBX_EXPORT int32_t mmdb_savetimes(const char* client, uint32_t** out) {
  *out = nullptr;
  if (!client) return 0;
  ss_lst* l = fetchss_name(1, client, nullptr, 0, 0, 0);
  int32_t n = 1;
  for (ss_lst* p = l; p; p = p->next)
    if (p->ss && (p->ss->flags & 0x300u) != 0x300u) ++n;
  auto* a = static_cast<uint32_t*>(xmalloc(sizeof(uint32_t) * static_cast<size_t>(n)));
  a[0] = 0;
  int32_t k = 1;
  for (ss_lst* p = l; p; p = p->next)
    if (p->ss && (p->ss->flags & 0x300u) != 0x300u) a[k++] = p->ss->savetime;
  free_ss_lst(l);
  if (n > 1) qsort(a, static_cast<size_t>(n), sizeof *a, comp_u_time);
  *out = a;
  return n;
}

}  // extern "C"
