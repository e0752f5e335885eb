// The -X summary: save sets counted by type and by recent day, week and
// month. Sums are 64-bit so that large media databases do not wrap.
#include <hostbase/output.h>
#include <hostbase/timefmt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <cbx/idxpath.h>
#include <cbx/mmdbclnt.h>
#include <cbx/timeconv.h>
#include <cbx/util.h>
#include <qev/values.h>

#include "mediarpt.h"

namespace {

// Totals behind one printed line. Sizes arrive in KB already rounded up per save set, so kb can
// exceed the rounded sum of the bytes. One save set may be added to several buckets.
struct bucket {
  uint64_t files, count, kb;
};

void add(bucket& b, const ss_t* s, uint64_t kb) {
  b.files += s->nfiles;
  b.count += 1;
  b.kb += kb;
}

// Saturates instead of truncating: a sum of 5000000000 KB is passed on as 4294967295.
uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// The count and label are printed even for an empty bucket; file and size columns appear only when
// their sums are non-zero.
void bucket_line(const bucket& b, const char* label) {
  hb_vdprintf(rpt_msg(164, "%6lu %-12s"), static_cast<unsigned long>(b.count), label);
  // Adding a quarter of the divisor makes the average round up only from a remainder of about
  // three quarters: 11 files in 4 save sets give (11 + 1) / 4 = 3, but 10 give 2.
  if (b.count && b.files)
    hb_vdprintf(rpt_msg(165, "%9lu files%6lu/ss"), static_cast<unsigned long>(b.files),
                static_cast<unsigned long>((b.files + b.count / 4) / b.count));
  // A non-zero kb comes only from add(), which also raises count, so the division by count is
  // defined.
  if (b.kb) {
    char a1[32], a2[32], a3[32];
    cbx_amount(clamp32(b.kb), a1);
    cbx_amount(clamp32((b.kb + b.count / 4) / b.count), a2);
    // With no files the per-file figure is the whole sum.
    cbx_amount(clamp32(b.files ? (b.kb + b.files / 4) / b.files : b.kb), a3);
    hb_vdprintf(rpt_msg(166, "%9s%9s/ss%9s/file"), a1, a2, a3);
  }
  hb_vdprintf("\n");
}

// Matches "bootstrap" as the whole name or "index" anywhere in it, both without regard to case;
// other names are looked up as index paths. The answers are kept in the caller's two lists, so a
// repeated name costs no second lookup. The caller frees both lists.
bool is_index_ss(const ss_t* s, vallist* yes, vallist* no) {
  const char* name = s->name ? s->name : "";
  if (strcasecmp(name, "bootstrap") == 0 || strcasestr(name, "index")) return true;
  if (vallist_find_exact(*yes, name)) return true;
  if (vallist_find_exact(*no, name)) return false;
  char buf[1024];
  const bool known = index_path_to_host(name, buf) != nullptr;
  vallist_add(known ? yes : no, name);
  return known;
}

}  // namespace

// Walks the volumes and adds each selected save set to the type and date buckets, then prints
// them. A null client leaves the index line at zero.
void print_summary(const char* client) {
  free(Rpt.order);
  Rpt.order = strdup("m");
  // Without a savetime constraint the window is the whole signed 32-bit range from 0. An equality
  // closes it to a single second.
  int32_t start = 0, end = 0x7fffffff;
  if (const qconstraint_t* q = find_constraint(Rpt.query, AC_SAVETIME)) {
    if (!(q->op & (QO_LOWER | QO_UPPER))) {
      start = end = static_cast<int32_t>(q->low);
    } else {
      if (q->op & QO_LOWER) start = static_cast<int32_t>(q->low);
      if (q->op & QO_UPPER) end = static_cast<int32_t>(q->high);
    }
  }
  // Midnights in descending order: day[0] is today's, day[6] the oldest.
  int32_t day[7];
  for (int d = 0; d < 7; ++d) {
    char text[64];
    snprintf(text, sizeof text, "%d days ago 00:00", d);
    day[d] = cbx_getdate(text);
  }
  const int32_t month = cbx_getdate("month ago");
  bucket type[11] = {}, daily[7] = {}, week = {}, mon = {};
  enum { ALL, FULL, INCR, INTER, ADHOC, ARCH, MIGR, EMPTY, PURGED, INDEX, INCOMPL };
  vallist yes = nullptr, no = nullptr;
  vol_lst* vols = fetchvol_name(nullptr, 0);
  for (vol_lst* vn = vols; vn; vn = vn->next) {
    vol_t* v0 = vn->vol;
    if (!v0) continue;
    // A volume last accessed before the window opens is passed over without fetching its record. A
    // last_access that is zero, or negative as a signed number, rules nothing out.
    if (start > 0 && static_cast<int32_t>(v0->last_access) > 0 && static_cast<int32_t>(v0->last_access) < start)
      continue;
    vol_t* v = fetchvol_id(v0->volid, 1);
    if (!v) continue;
    ss_lst* sl = v->ssids.ssids_t_len ? fetchss_ids(v->ssids.ssids_t_len, v->ssids.ssids_t_val, 1) : nullptr;
    int fragtest = 0;
    filter_savesets(v, &sl, Rpt.query, 1, &fragtest);
    for (ss_lst* n = sl; n; n = n->next) {
      const ss_t* s = n->ss;
      if (!s) continue;
      // A save set with fragments or clones on several volumes turns up under each of them.
      // Counting it only at the volume of its first clone's first fragment keeps it from being
      // counted twice.
      if (!s->clones.clones_len || !s->clones.clones_val[0].frags.frags_len ||
          s->clones.clones_val[0].frags.frags_val[0].volid != v->volid)
        continue;
      // Sizes up to 4 bytes count as no data, the same limit as for the empty line; others round
      // up, so 5 bytes make 1 KB and 1025 make 2.
      const uint64_t kb = s->size > 4 ? (uint64_t{s->size} + 1023) / 1024 : 0;
      const int32_t level = static_cast<int32_t>(s->level);
      add(type[ALL], s, kb);
      // Exactly one branch is taken, and expiration is tested before level: a level 0 save set
      // with expiration 0x7fffffff counts as archive, not full.
      if (s->expiration == 0x7fffffff && level != -3) add(type[ARCH], s, kb);
      else if (level == 0) add(type[FULL], s, kb);
      else if (level == 10) add(type[INCR], s, kb);
      else if (level == -3) add(type[MIGR], s, kb);
      else if (level == -2) add(type[ADHOC], s, kb);
      else add(type[INTER], s, kb);
      if (s->size <= 4) add(type[EMPTY], s, kb);
      if (client && s->client && strcasecmp(s->client, client) == 0 && is_index_ss(s, &yes, &no))
        add(type[INDEX], s, kb);
      if (s->flags & 0x200) add(type[PURGED], s, kb);
      if (s->flags & 0x10000) add(type[INCOMPL], s, kb);
      const int32_t st = static_cast<int32_t>(s->savetime);
      if (st >= month) add(mon, s, kb);
      if (st >= day[6]) add(week, s, kb);
      // The first midnight not after the save time wins: yesterday 15:00 fails day[0] and lands in
      // daily[1]. Week and month above are cumulative instead.
      for (int d = 0; d < 7; ++d)
        if (day[d] <= st) {
          add(daily[d], s, kb);
          break;
        }
    }
    while (sl) {
      ss_lst* nx = sl->next;
      if (sl->ss) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ss_t), reinterpret_cast<char*>(sl->ss));
        free(sl->ss);
      }
      free(sl);
      sl = nx;
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_vol_t), reinterpret_cast<char*>(v));
    free(v);
  }
  if (vols) {
    vol_lst head = *vols;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_vol_lst), reinterpret_cast<char*>(&head));
    free(vols);
  }
  vallist_free(yes);
  vallist_free(no);

  hb_vdprintf("%s", rpt_msg(149, " Save Set Type Summary:\n"));
  // Must stay in the order of the enum above, since one index selects both bucket and label.
  static const struct {
    int number;
    const char* def;
  } labels[11] = {{84, "save sets"}, {50, "full"},   {150, "incremental"}, {151, "intermediate"},
                  {152, "ad-hoc"},   {153, "archive"}, {154, "migration"}, {155, "empty"},
                  {156, "purged"},   {157, "index"},   {107, "incomplete"}};
  for (int i = 0; i < 11; ++i) bucket_line(type[i], rpt_msg(labels[i].number, labels[i].def));
  const bool pct_full = type[FULL].files && type[INCR].files;
  const bool pct_purged = type[PURGED].files && type[PURGED].files < type[ALL].files;
  if (pct_full || pct_purged) {
    hb_vdprintf("\n");
    if (pct_full) {
      uint64_t avg = type[FULL].files / type[FULL].count;
      if (avg < 1) avg = 1;
      const uint64_t ic = type[INCR].count, ifl = type[INCR].files;
      uint64_t pct;
      // Both branches compute files per incremental as a percentage of avg. With 1000
      // incrementals, 50000 files and avg 1000, this one gives 50000 / 10 / 1000 = 5. The limit of
      // 500 keeps ic / 100 above zero.
      if (ic >= 500 && (avg >= 1000 || ifl >= 0x1000000)) pct = ifl / (ic / 100) / avg;
      else pct = ifl * 100 / ic / avg;
      if (pct < 1) pct = 1;
      if (pct > 100) pct = 100;
      hb_vdprintf(rpt_msg(158, "%4d%% of full files per incremental\n"), static_cast<int>(pct));
    }
    if (pct_purged) {
      const uint64_t all = type[ALL].files, pur = type[PURGED].files;
      uint64_t p = all > 1000 ? pur / (all / 100) : pur * 100 / all;
      // The truncated divisor can overshoot: 1098 purged of 1099 gives 1098 / 10 = 109. The cap
      // leaves at least 1% on-line.
      if (p > 99) p = 99;
      hb_vdprintf(rpt_msg(159, "%4d%% of files are on-line\n"), static_cast<int>(100 - p));
    }
  }
  // Skipped when the window ends before the last seven days or spans a day or less, as with a
  // savetime equality.
  if (end >= day[6] && static_cast<int64_t>(end) - start > 86400) {
    hb_vdprintf("%s", rpt_msg(160, "\n Recent Save Set Usage Summary:\n"));
    for (int d = 0; d < 7 && day[d] >= start; ++d) {
      if (end < day[d]) continue;
      char label[128];
      if (d == 0) snprintf(label, sizeof label, "%s", rpt_msg(161, "today"));
      else short_time(day[d], label);
      bucket_line(daily[d], label);
    }
    // A week holding every counted save set would only repeat the first line of the type summary,
    // so it is left out, and the month with it.
    if (week.count != type[ALL].count) {
      bucket_line(week, rpt_msg(162, "one week"));
      if (mon.count != type[ALL].count) bucket_line(mon, rpt_msg(163, "one month"));
    }
  }
}
