// The report run: which media-database request to send, filtering what
// comes back, expanding it into rows and printing them.
#include <hostbase/output.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cbx/mmdbclnt.h>
#include <qev/values.h>
#include <set>
#include <vector>

#include "mediarpt.h"

namespace {

// What the save-set request of the planner applied itself, so that
// prune_query drops only those constraints.
struct applied_t {
  // Set by run_report when it sends a save-set request, read by prune_query. A flag left false
  // keeps that constraint in the query, so filter_savesets still checks it.
  bool start, end, level;
} applied;

// Starts at -1 for undecided. The first call of expand_rows without fragment rows sets it to 0 or
// 1, and run_report puts it back to -1.
int volattr_rows = -1;  // whether rows per (save set, volume) are needed at all

// Compared by address, so the marks mean something only while the save-set lists of the current
// run are alive.
std::set<const ss_t*> printed_mark;  // save sets printed as a row
bool header_done;
bool any_printed;

report_needs needs;

// xdr_free releases what the XDR routine allocated inside the structure but not the structure
// itself, hence the separate free. The next pointer is read before the node goes.
void free_sslist(ss_lst* l) {
  while (l) {
    ss_lst* n = l->next;
    if (l->ss) {
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_ss_t), reinterpret_cast<char*>(l->ss));
      free(l->ss);
    }
    free(l);
    l = n;
  }
}

void free_vollist(vol_lst* l) {
  while (l) {
    vol_lst* n = l->next;
    if (l->vol) {
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_vol_t), reinterpret_cast<char*>(l->vol));
      free(l->vol);
    }
    free(l);
    l = n;
  }
}

void free_vol(vol_t* v) {
  if (!v) return;
  xdr_free(reinterpret_cast<xdrproc_t>(xdr_vol_t), reinterpret_cast<char*>(v));
  free(v);
}

// Ends the program with status 1, so code after a call never runs and whatever the caller still
// holds is not freed first.
[[noreturn]] void no_matches() {
  printerr("%s", rpt_msg(28, "no matches found for the query\n"));
  mmdb_server(nullptr);
  rpt_exit(1);
}

// The one place that calls print_line. The header is put off until the first row, so a run that
// matches nothing prints no header. Null stands for a part the row does not have.
void line(vol_t* vol, ss_t* ss, ssclone_t* clone, ssfrag_t* frag, int find) {
  if (!header_done) {
    header_done = true;
    print_header();
  }
  print_line(vol, ss, clone, frag, find);
  any_printed = true;
}

bool has_order(char c) { return Rpt.order && strchr(Rpt.order, c); }

// Gives the text only for an equality with exactly one value. Null means the request cannot use
// the constraint, which then stays for the filter. The pointer belongs to the constraint, so it
// must be used before prune_query can free it.
const char* single_text(int code) {
  qconstraint_t* q = find_constraint(Rpt.query, code);
  return q && q->op == QO_EQ && q->texts && q->low == 1 ? q->texts[0] : nullptr;
}

// Sorts by relinking the existing nodes. Pointers to nodes stay valid, but the head changes, and
// an empty list stays empty.
template <typename T>
void sort_list(T** head, int (*cmp)(const T*, const T*)) {
  std::vector<T*> v;
  for (T* n = *head; n; n = n->next) v.push_back(n);
  // A stable sort leaves entries that compare equal in the order in which they were fetched.
  std::stable_sort(v.begin(), v.end(), [cmp](const T* a, const T* b) { return cmp(a, b) < 0; });
  T** link = head;
  for (T* n : v) {
    *link = n;
    link = &n->next;
  }
  *link = nullptr;
}

int cmp_vol_node(const vol_lst* a, const vol_lst* b) { return compare_volumes(a->vol, b->vol); }
// The volumes of the "m" route: collating order, reversed with "R" so that
// the whole report reverses.
int cmp_volname_node(const vol_lst* a, const vol_lst* b) {
  const int r = compare_volnames(a->vol, b->vol);
  return has_order('R') ? -r : r;
}

// Even positive codes are volume attributes. The volume id does not count, since each fragment
// already carries it.
bool rows_need_volumes() {
  auto named = [](int code) { return code > 0 && code % 2 == 0 && code != AC_VOLID; };
  for (qconstraint_t* q = Rpt.query; q; q = q->next)
    if (named(q->attr->code)) return true;
  for (rptcol_t* c = Rpt.report; c; c = c->next)
    if (named(c->attr->code)) return true;
  return false;
}

// Prints sorted rows and drops repeats by comparing with prev, the last row printed rather than
// the last one seen. This works only if rows of one volume are neighbours, so sort with
// compare_rows first.
void print_rows(rptrow_t* rows, int fragtest) {
  const rptrow_t* prev = nullptr;
  for (rptrow_t* r = rows; r; r = r->next) {
    // Volumes are compared by id, not by address. A row without a volume never counts as a repeat.
    const bool same_vol = prev && prev->vol && r->vol && prev->vol->volid == r->vol->volid;
    if (r->frag) {
      if (fragtest && !match_fragment(r->clone, r->frag, Rpt.query)) continue;
      // With no fragment detail column, further fragments of a save set would give identical
      // lines. Two rows for the same set on the same volume therefore print once.
      if (!needs.FRAGDETAIL && same_vol && printed_mark.count(r->ss)) continue;
      printed_mark.insert(r->ss);
      line(r->vol, r->ss, r->clone, r->frag, 0);
      prev = r;
    } else if (!needs.FRAG && !fragtest) {
      // Without save-set columns one line per volume is enough. With them, only a repeat of the
      // same save set on the same volume is dropped.
      if (same_vol && (!needs.SS || prev->ss == r->ss)) continue;
      line(r->vol, r->ss, nullptr, nullptr, needs.FULL);
      prev = r;
    } else {
      // The row names no fragment although one is needed, so the clones are searched. Each clone
      // gives at most one line, from its first fragment that is on the row's volume and passes the
      // test.
      for (u_int c = 0; c < r->ss->clones.clones_len; ++c) {
        ssclone_t* cl = &r->ss->clones.clones_val[c];
        for (u_int f = 0; f < cl->frags.frags_len; ++f) {
          ssfrag_t* fr = &cl->frags.frags_val[f];
          if (r->vol && fr->volid != r->vol->volid) continue;
          if (fragtest && !match_fragment(cl, fr, Rpt.query)) continue;
          const bool skip = !needs.SS && prev && prev->vol && r->vol && prev->vol->volid == r->vol->volid;
          if (!skip) {
            line(r->vol, r->ss, cl, fr, 0);
            prev = r;
          }
          break;
        }
      }
    }
  }
}

}  // namespace

// Frees the row nodes only. The volume, save set, clone and fragment they point to are borrowed,
// so free the rows before or together with the lists that own those.
void free_rows(rptrow_t* rows) {
  while (rows) {
    rptrow_t* n = rows->next;
    free(rows);
    rows = n;
  }
}

// Removes from the query what the request for primary has already applied, so that the filters
// need not check it again. Call it after the request has been sent, because it frees constraints
// whose texts the request uses. A primary below 50, including 0 for no primary, leaves the query
// whole.
void prune_query(int primary) {
  if (primary < 50) return;
  qconstraint_t** link = &Rpt.query;
  while (*link) {
    qconstraint_t* q = *link;
    const int code = q->attr->code;
    bool drop = false;
    // List constraints stay, since run_report never picks one as primary. A constraint on the
    // primary itself is dropped only if it has none of the QO_BOTH bits, so ranges are checked
    // again by the filter.
    if (q->op & QO_LIST) drop = false;
    else if (code == primary) drop = !(q->op & QO_BOTH);
    else {
      switch (primary) {
        case AC_SAVETIME:
        case AC_LEVEL:
        case AC_CLIENT:
        case AC_NAME:
        case AC_ANNOTATION:
          // Only what the request applied: the start (and the end of a range
          // request), the level limit, one client and one name.
          if (code == AC_SAVETIME) drop = applied.start && (!(q->op & QO_UPPER) || applied.end);
          else if (code == AC_LEVEL) drop = applied.level;
          else drop = code == AC_CLIENT || code == AC_NAME;
          break;
        case AC_FAMILY: drop = code == AC_TYPE || code == AC_VOLFLAGS; break;
        case AC_TYPE: drop = code == AC_FAMILY || code == AC_VOLFLAGS; break;
        case AC_POOL: drop = code == AC_VOLFLAGS; break;
        case AC_VOLFLAGS: drop = code == AC_POOL; break;
        case AC_NSAVETIME: drop = code == AC_CLIENT; break;
        default: break;
      }
    }
    // The primary save-set request keeps its own savetime or level
    // constraint when the request did not apply all of it.
    if (drop && code == primary && (code == AC_SAVETIME || code == AC_LEVEL)) {
      // Can only turn a drop into a keep, never the reverse.
      drop = code == AC_SAVETIME ? applied.start && (!(q->op & QO_UPPER) || applied.end) : applied.level;
    }
    if (drop) {
      *link = q->next;
      free_constraint(q);
    } else {
      // The link moves on only past a kept constraint. After a removal it already points at the
      // successor, which must be looked at next.
      link = &q->next;
    }
  }
}

// Builds one row per fragment, or one per save set and volume. A null result has two meanings,
// told apart by count: 0 means that rows are not needed and the save sets can be printed directly,
// -1 means that no fragment gave a row. Sorting by "o" forces fragment rows whatever the caller
// asked for.
rptrow_t* expand_rows(vol_t* vol, ss_lst* list, int* count, int perfrag) {
  perfrag = perfrag || has_order('o');
  *count = 0;
  if (!perfrag) {
    if (volattr_rows < 0) volattr_rows = rows_need_volumes();
    if (!volattr_rows) return nullptr;
  }
  // Without a given volume, every row keeps a pointer obtained from find_vol. run_report sets the
  // size back to 0 only after print_rows has finished with those pointers.
  if (!vol) mdb_cache_setsize(static_cast<uint32_t>(-1));
  rptrow_t* head = nullptr;
  rptrow_t** tail = &head;
  // Appends at the tail, so rows keep the order of save sets, clones and fragments. Running out of
  // memory ends the program.
  auto add = [&](vol_t* v, ss_t* s, ssclone_t* c, ssfrag_t* f) {
    auto* r = static_cast<rptrow_t*>(calloc(1, sizeof(rptrow_t)));
    if (!r) {
      printerr("%s\n", rpt_msg(168, "Out of Memory"));
      rpt_exit(1);
    }
    r->vol = v;
    r->ss = s;
    r->clone = c;
    r->frag = f;
    *tail = r;
    tail = &r->next;
    ++*count;
  };
  for (ss_lst* n = list; n; n = n->next) {
    ss_t* s = n->ss;
    if (!s) continue;
    volid_t last_row_vol = 0;
    // have_last keeps a first fragment with volume id 0 from looking like a repeat of the initial
    // last_row_vol.
    bool have_last = false, done = false;
    for (u_int c = 0; c < s->clones.clones_len && !done; ++c) {
      ssclone_t* cl = &s->clones.clones_val[c];
      for (u_int f = 0; f < cl->frags.frags_len && !done; ++f) {
        ssfrag_t* fr = &cl->frags.frags_val[f];
        vol_t* v;
        if (vol) {
          if (fr->volid != vol->volid) continue;
          v = vol;
        } else {
          v = find_vol(fr->volid);
          if (!v) continue;
        }
        if (!perfrag) {
          // Only directly following repeats are merged: fragments on volumes 7, 7, 9, 7 give rows
          // for 7, 9 and 7. With a given volume, the first hit ends the save set.
          if (have_last && last_row_vol == fr->volid) continue;
          add(v, s, nullptr, nullptr);
          have_last = true;
          last_row_vol = fr->volid;
          if (vol) done = true;
        } else {
          add(v, s, cl, fr);
          if (vol) {
            if (f + 1 < cl->frags.frags_len) {
              if (cl->frags.frags_val[f + 1].volid != vol->volid) done = true;
            } else {
              break;  // the clone's last fragment: on with the next clone
            }
          }
        }
      }
    }
  }
  // Tells "nothing found" from the 0 of the early return above.
  if (*count == 0) *count = -1;
  return head;
}

// Prints the save sets of one volume, or of no particular volume when vol is null, and tells
// whether a line came out. Lines are per fragment, per clone or per save set, depending on the
// columns and on fragtest.
int print_savesets(vol_t* vol, ss_lst* list, int count, const report_needs& nd, int fragtest) {
  (void)count;
  bool printed = false;
  // Sorting by fragment needs the fragments as separate rows, because one save set's fragments may
  // end up apart from each other.
  if (has_order('o') && vol && nd.FRAG) {
    int n = 0;
    rptrow_t* rows = expand_rows(vol, list, &n, nd.FRAGDETAIL);
    if (!rows) return 0;
    sort_list(&rows, compare_rows);
    for (rptrow_t* r = rows; r; r = r->next) {
      if (fragtest && r->frag && !match_fragment(r->clone, r->frag, Rpt.query)) continue;
      line(r->vol, r->ss, r->clone, r->frag, 1);
      printed = true;
    }
    free_rows(rows);
    return printed;
  }
  std::vector<ss_t*> order;
  for (ss_lst* n = list; n; n = n->next)
    if (n->ss) order.push_back(n->ss);
  std::stable_sort(order.begin(), order.end(), [](const ss_t* a, const ss_t* b) { return compare_savesets(a, b) < 0; });
  for (ss_t* s : order) {
    // No fragment has to be looked at, so the save set gets a single line. Clone columns split it
    // into several only when no volume is given.
    if (!nd.FRAGDETAIL && !fragtest && (vol || !nd.CLONE)) {
      line(vol, s, nullptr, nullptr, nd.FULL);
      printed = true;
      continue;
    }
    for (u_int c = 0; c < s->clones.clones_len; ++c) {
      ssclone_t* cl = &s->clones.clones_val[c];
      if (nd.FRAGDETAIL || fragtest) {
        for (u_int f = 0; f < cl->frags.frags_len; ++f) {
          ssfrag_t* fr = &cl->frags.frags_val[f];
          if (fragtest && !match_fragment(cl, fr, Rpt.query)) continue;
          line(vol, s, cl, fr, 0);
          printed = true;
          // Without detail columns the fragments only decide whether the clone qualifies, so its
          // first match is enough.
          if (!nd.FRAGDETAIL) break;
        }
      } else {
        // Reached only with no volume, clone columns wanted and no fragment test: one line per
        // clone.
        line(vol, s, cl, nullptr, 0);
        printed = true;
      }
    }
  }
  return printed;
}

// Resets the state of the previous run, works out what is needed, picks the primary constraint,
// fetches by save set or by volume, then filters, expands, sorts and prints. It returns only if at
// least one line was printed; otherwise the program ends in no_matches or with the "no data"
// message.
void run_report() {
  needs = report_needs{};
  applied = applied_t{};
  volattr_rows = -1;
  printed_mark.clear();
  header_done = false;
  any_printed = false;
  // 1. What the report needs.
  for (rptcol_t* c = Rpt.report; c; c = c->next) {
    // Even positive codes are volume attributes and odd ones save-set attributes, with sub-ranges
    // for clones and fragments. Code 19 sets SS, FULL, FRAG and FRAGDETAIL; code 35 sets the same
    // except FRAGDETAIL.
    const int code = c->attr->code;
    if (code > 0 && code % 2 == 0) needs.V = true;
    if (code > 0 && code % 2 == 1) needs.SS = true;
    if (code % 2 == 1 && code >= 11 && code <= 49) needs.FULL = true;
    if (code >= 11 && code <= 17 && code % 2) needs.CLONE = true;
    if (code >= 19 && code <= 37 && code % 2) needs.FRAG = true;
    if (code >= 19 && code <= 33 && code % 2) needs.FRAGDETAIL = true;
    if (code == AC_SAVESETS) needs.SAVESETS = true;
  }
  if (Rpt.S) needs.SS = needs.FULL = true;
  if (!needs.V && !needs.SS) {
    printerr("%s", rpt_msg(20, "No data requested, no report generated\n"));
    mmdb_server(nullptr);
    rpt_exit(1);
  }
  // 2. Sort order.
  if (!Rpt.order) Rpt.order = strdup(needs.FRAG ? "mocntl" : needs.SS ? "mcntl" : "m");
  // Must follow the default order above, which itself contains "o" when fragment columns are
  // wanted.
  if (has_order('o')) needs.FULL = true;
  // 3. Primary constraint.
  int primary = 0;
  // The first constraint that is neither a list nor an empty barcode becomes primary. The loop
  // goes on after that, because later constraints can still set QSS and FULL.
  for (qconstraint_t* q = Rpt.query; q; q = q->next) {
    const int code = q->attr->code;
    if (code > 0 && code % 2 == 1) needs.QSS = true;
    if (code % 2 == 1 && code >= 11 && code <= 49) needs.FULL = true;
    if (primary) continue;
    if (q->op & QO_LIST) continue;
    if (code == AC_BARCODE && q->texts && !q->texts[0][0]) continue;
    primary = code;
  }
  // The savesets shortcut of the volume route prints a volume without filtering its save sets, so
  // it must be off once a save-set column or constraint is present.
  if (needs.SAVESETS && (needs.SS || needs.QSS)) needs.SAVESETS = false;
  // 4. A savetime equality asks for that exact save time.
  if (primary != AC_SSID) {
    qconstraint_t* st = find_constraint(Rpt.query, AC_SAVETIME);
    if (st && st->op == QO_EQ) {
      qconstraint_t** link = &Rpt.query;
      while (*link != st) link = &(*link)->next;
      *link = st->next;
      // The constraint is relabelled and moved behind those with a code of at least AC_NSAVETIME,
      // ahead of the lower ones. It then replaces whatever primary was chosen before.
      st->attr = lookup_attr("nsavetime", 9);
      qconstraint_t** at = &Rpt.query;
      while (*at && (*at)->attr->code >= AC_NSAVETIME) at = &(*at)->next;
      st->next = *at;
      *at = st;
      primary = AC_NSAVETIME;
    }
  }
  const int vols = needs.FULL || needs.V;
  ss_lst* sslist = nullptr;
  bool fetched = false;
  // 5. Save-set request by name, client, annotation or time.
  if (primary > 0 && primary % 2 == 1 && primary < 100) {
    const char* name = single_text(AC_NAME);
    const char* client = single_text(AC_CLIENT);
    const char* annot = single_text(AC_ANNOTATION);
    uint32_t start = 0, end = 0;
    int32_t level = 0;
    if (qconstraint_t* q = find_constraint(Rpt.query, AC_SAVETIME)) {
      if (q->op & QO_LOWER) start = q->low;
      if (q->op & QO_UPPER) end = q->high;
    }
    if (qconstraint_t* q = find_constraint(Rpt.query, AC_LEVEL)) {
      // An equality with full asks for the levels below 1 but stays an
      // equality for the filter: manual and migration save sets are below 1
      // too.
      if (q->op == QO_EQ && q->low == 0) {
        // The level passed on is an exclusive upper limit: full becomes 1, and a highest level of
        // 5 becomes 6. The largest 32-bit value is left out because adding 1 would overflow.
        level = 1;
      } else if ((q->op & QO_UPPER) && static_cast<int32_t>(q->high) < 0x7fffffff) {
        level = static_cast<int32_t>(q->high) + 1;
        // With a lower bound as well, the request covers only half of the constraint, so the
        // filter must keep it.
        applied.level = !(q->op & QO_LOWER);
      }
    }
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    // Rates how far the request narrows the search; below 2 the volume route is taken instead.
    // Client and name together reach 2, a client alone gives 1.
    int score = 0;
    if (name) ++score;
    if (client) ++score;
    if (annot) {
      ++score;
      if (strlen(annot) >= 20) ++score;
      if (start || end) {
        if (!end) end = now;
        // The limit is 90 days in seconds. An open end counts as now.
        if (static_cast<int64_t>(end) - start <= 7776000) ++score;
      }
    } else if (start) {
      // A start within the last 2 days is enough by itself, and one within 14 days adds a point.
      // The 64-bit arithmetic keeps the subtraction from wrapping.
      if (static_cast<int64_t>(start) >= static_cast<int64_t>(now) - 172800) score = 2;
      else if (static_cast<int64_t>(start) >= static_cast<int64_t>(now) - 1209600) ++score;
    }
    if (level == 1) ++score;
    int32_t third = 0;
    if (!needs.V && !needs.FRAG && !needs.CLONE) {
      // With no volume, clone or fragment column the score reaches 2 in any case, so such reports
      // never fall back to the volume route here.
      score += 2;
      if (!end) end = now;
      third = 500;
    }
    if (score < 2) {
      primary = 0;
    } else if (annot || third) {
      attrlist al = annot ? attrlist_build("annotation", annot, nullptr, nullptr) : nullptr;
      mmdb_range range = {start, end, third};
      int32_t cont = 0;
      ss_lst** tail = &sslist;
      for (;;) {
        ssr_rslt* r = fetchss_range(client, name, nullptr, &range, level, al, cont, vols);
        if (!r) break;
        ss_lst* page = r->status == MMDB_OK ? r->u.ok.sl : nullptr;
        const int32_t next = r->status == MMDB_OK ? r->u.ok.cont : 0;
        // Detaches the list so that xdr_free does not release the save sets kept in page.
        if (r->status == MMDB_OK) r->u.ok.sl = nullptr;
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ssr_rslt), reinterpret_cast<char*>(r));
        free(r);
        if (!page) break;
        // Taken before filtering, which may remove this save set, since the next request continues
        // from it.
        const ss_t* last = nullptr;
        for (ss_lst* n = page; n; n = n->next)
          if (n->ss) last = n->ss;
        // The result is not needed: the joined list is filtered again after prune_query, and that
        // call sets the fragtest used for printing.
        int fragtest = 0;
        filter_savesets(nullptr, &page, Rpt.query, vols, &fragtest);
        *tail = page;
        while (*tail) tail = &(*tail)->next;
        if (next == 0 || !last) break;
        // Every further page must start past the last one: a server that
        // does not move on cannot loop the report.
        uint32_t low;
        int32_t word;
        // After a last save set with time 1000 and id 77, a value of 2 continues at time 1000 with
        // word 77, within the same second. Any other nonzero value continues at 1001 with word 0.
        // A position that has not advanced ends the loop.
        if (next == 2) {
          low = last->savetime;
          word = static_cast<int32_t>(last->ssid);
          if (low == range.low && word == cont && cont != 0) break;
          if (low < range.low) break;
        } else {
          if (last->savetime >= 0x7fffffffu) break;
          low = last->savetime + 1;
          word = 0;
          if (low <= range.low && cont == 0) break;
        }
        range.low = low;
        cont = word;
      }
      attrlist_free(al);
      applied.start = applied.end = true;
      fetched = true;
    } else {
      // This request takes a start but no end, so applied.end stays false and an upper time bound
      // is left to the filter.
      sslist = fetchss_name(1, client, name, static_cast<int32_t>(start), level, vols);
      applied.start = true;
      fetched = true;
    }
  }
  // 6./7. Route.
  rptrow_t* rows = nullptr;
  int rowcount = 0, fragtest = 0;
  std::vector<ss_lst*> lists;
  vol_lst* vlist = nullptr;
  // Taken when no save sets were fetched and the primary is 0, even or below 50.
  if (!fetched && !(primary >= 50 && primary % 2 == 1)) {
    const char* location = single_text(AC_LOCATION);
    const char* family = single_text(AC_FAMILY);
    const char* type = single_text(AC_TYPE);
    const char* pool = single_text(AC_POOL);
    const char* volume = single_text(AC_VOLUME);
    const char* barcode = single_text(AC_BARCODE);
    int32_t fmask = 0, fbits = 0;
    if (qconstraint_t* q = find_constraint(Rpt.query, AC_VOLFLAGS)) {
      fmask = static_cast<int32_t>(q->low);
      fbits = static_cast<int32_t>(q->high);
    }
    uint32_t volid = 0;
    if (qconstraint_t* q = find_constraint(Rpt.query, AC_VOLID)) volid = q->low;
    bool location_named = find_constraint(Rpt.query, AC_LOCATION) != nullptr;
    for (rptcol_t* c = Rpt.report; c; c = c->next) location_named |= c->attr->code == AC_LOCATION;
    if (primary != AC_LOCATION && location_named) mmdb_control(1, 1, 1);
    const int ssflag = needs.SS;
    switch (primary) {
      case AC_LOCATION: vlist = fetchvol_location(location, 0); break;
      case AC_FAMILY:
      case AC_TYPE: vlist = fetchvol_family(family, type, fmask, fbits, 0); break;
      case AC_POOL:
      case AC_VOLFLAGS: vlist = fetchvol_pool(pool, fmask, fbits, 0); break;
      case AC_VOLUME: vlist = fetchvol_name(volume, ssflag); break;
      case AC_BARCODE: vlist = fetchvol_barcode(barcode, ssflag); break;
      case AC_VOLID: vlist = fetchvol_ids(volid, ssflag); break;
      default:
        // No usable primary: ask without a volume name. Primary 0 makes prune_query keep the whole
        // query, so the filters check every constraint.
        vlist = fetchvol_name(nullptr, 0);
        primary = 0;
        break;
    }
    prune_query(primary);
    if (filter_volumes(&vlist, Rpt.query) == 0) {
      free_vollist(vlist);
      no_matches();
    }
    if (!needs.SS && !needs.QSS && !needs.SAVESETS) {
      sort_list(&vlist, cmp_vol_node);
      for (vol_lst* n = vlist; n; n = n->next) line(n->vol, nullptr, nullptr, nullptr, 0);
      free_vollist(vlist);
      if (!any_printed) no_matches();
      return;
    }
    // Sorting by volume first allows one volume at a time to be fetched, printed and freed, so
    // only one volume's save sets are in memory. Any other order needs all rows before the first
    // line can be printed.
    if (Rpt.order[0] == 'm') {
      sort_list(&vlist, cmp_volname_node);
      for (vol_lst* n = vlist; n; n = n->next) {
        vol_t* v = n->vol;
        // The volume came without save-set ids although it is written, or the savesets column is
        // wanted, so it is fetched again with the flag set.
        if (needs.SAVESETS || (v->written && v->ssids.ssids_t_len == 0)) {
          vol_t* again = fetchvol_id(v->volid, 1);
          if (!again) continue;
          free_vol(v);
          // The node must take the new volume, because free_vollist releases whatever it points
          // to.
          n->vol = v = again;
          if (needs.SAVESETS) {
            line(v, nullptr, nullptr, nullptr, 0);
            continue;
          }
        }
        ss_lst* sl = v->ssids.ssids_t_len ? fetchss_ids(v->ssids.ssids_t_len, v->ssids.ssids_t_val, needs.FULL) : nullptr;
        int ft = 0;
        // Without save-set columns only the count matters: the volume gets its line if at least
        // one of its save sets passed the filter.
        const int count = filter_savesets(needs.SS ? v : nullptr, &sl, Rpt.query, needs.FULL, &ft);
        if (needs.SS) print_savesets(v, sl, count, needs, ft);
        else if (count > 0) line(v, nullptr, nullptr, nullptr, 0);
        free_sslist(sl);
      }
      free_vollist(vlist);
      mdb_cache_setsize(0);
      if (!any_printed) no_matches();
      return;
    }
    rptrow_t** rtail = &rows;
    for (vol_lst* n = vlist; n; n = n->next) {
      vol_t* v = n->vol;
      if (v->ssids.ssids_t_len == 0) {
        vol_t* again = fetchvol_id(v->volid, 1);
        if (again) {
          free_vol(v);
          n->vol = v = again;
        }
      }
      ss_lst* sl = v->ssids.ssids_t_len ? fetchss_ids(v->ssids.ssids_t_len, v->ssids.ssids_t_val, needs.FULL) : nullptr;
      filter_savesets(v, &sl, Rpt.query, needs.FULL, &fragtest);
      int c = 0;
      rptrow_t* r = expand_rows(v, sl, &c, needs.FRAG);
      // The rows point into these save sets, so the lists are kept until printing is done.
      lists.push_back(sl);
      if (c == -1) continue;
      *rtail = r;
      while (*rtail) rtail = &(*rtail)->next;
      rowcount += c;
    }
    if (!rows) rowcount = -1;
  } else {
    // 8. Save-set route.
    if (!fetched) {
      // The value is read before prune_query, which may free this constraint.
      qconstraint_t* q = find_constraint(Rpt.query, primary);
      uint32_t v = q ? q->low : 0;
      if (primary == AC_SSID) sslist = fetchss_ids(1, &v, vols);
      else if (primary == AC_NSAVETIME) sslist = fetchss_times(single_text(AC_CLIENT), 1, &v, vols);
    }
    prune_query(primary);
    const int count = filter_savesets(nullptr, &sslist, Rpt.query, vols, &fragtest);
    if (count > 0) rows = expand_rows(nullptr, sslist, &rowcount, needs.FRAG);
    else rowcount = -1;
    lists.push_back(sslist);
  }
  // 9. Printing.
  if (rows) {
    // print_rows recognises repeats by neighbouring rows, so the sort has to come first.
    sort_list(&rows, compare_rows);
    print_rows(rows, fragtest);
    mdb_cache_setsize(0);
    free_rows(rows);
  } else if (rowcount != -1) {
    // No rows and a count other than -1: the save sets are printed directly. The lists are joined
    // into one so that they sort as a whole, and each old head is cleared so that the nodes have
    // one owner and are freed once.
    ss_lst* all = nullptr;
    ss_lst** t = &all;
    for (ss_lst*& l : lists) {
      *t = l;
      while (*t) t = &(*t)->next;
      l = nullptr;
    }
    lists.clear();
    lists.push_back(all);
    print_savesets(nullptr, all, 0, needs, fragtest);
  }
  // Comes after printing and free_rows, since rows point into these lists and into the volumes.
  for (ss_lst* l : lists) free_sslist(l);
  free_vollist(vlist);
  if (!any_printed) no_matches();
}
