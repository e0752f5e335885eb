// Report columns: specifications, the heading and data lines, column
// values, the sort comparisons, the long save-set form and the summary.
#include <ctype.h>
#include <hostbase/output.h>
#include <hostbase/timefmt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cbx/fxclnt.h>
#include <cbx/idxns.h>
#include <cbx/idxpath.h>
#include <cbx/mmdbclnt.h>
#include <cbx/timeconv.h>
#include <cbx/util.h>
#include <qev/values.h>
#include <string>

#include "mediarpt.h"

namespace {

char* const msgbuf = rpt_msgbuf;
constexpr size_t kMsgSize = sizeof rpt_msgbuf;
const char* message(int number, const char* def, const rptattr_t* a) { return rpt_attr_message(number, def, a); }
bool blank(char c) { return rpt_blank(c); }
const char* skip(const char* p) { return rpt_skip(p); }

// Adds at the end, since list order is print order. The column only points at its attribute, so
// freeing the column leaves the attribute alone.
void append_column(const rptattr_t* a, int32_t width) {
  auto* c = static_cast<rptcol_t*>(calloc(1, sizeof(rptcol_t)));
  if (!c) {
    printerr("%s\n", rpt_msg(168, "Out of Memory"));
    rpt_exit(1);
  }
  c->attr = a;
  c->width = width;
  rptcol_t** link = &Rpt.report;
  while (*link) link = &(*link)->next;
  *link = c;
}

void out(const std::string& s) { fwrite(s.data(), 1, s.size(), stdout); }

template <typename T>
int cmp3(T a, T b) {
  return a < b ? -1 : a > b;
}
// Reads both words as signed, so 0xffffffff sorts before 0.
int cmps(uint32_t a, uint32_t b) { return cmp3(static_cast<int32_t>(a), static_cast<int32_t>(b)); }
int cmpnocase(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

// Only the presence of R counts, not its place in the order string.
bool has_R() { return Rpt.order && strchr(Rpt.order, 'R'); }

// The first fragment of the save set on the volume.
bool first_on(const ss_t* ss, volid_t volid, ssclone_t** clone, ssfrag_t** frag) {
  // Clones and fragments are searched in stored order. The two outputs are written only on
  // success.
  for (u_int c = 0; c < ss->clones.clones_len; ++c)
    for (u_int f = 0; f < ss->clones.clones_val[c].frags.frags_len; ++f)
      if (ss->clones.clones_val[c].frags.frags_val[f].volid == volid) {
        *clone = &ss->clones.clones_val[c];
        *frag = &(*clone)->frags.frags_val[f];
        return true;
      }
  return false;
}

}  // namespace

// Appends columns to Rpt.report, so repeated calls build one report. Columns read before an error
// stay in the list. Unlike parse_query, it refuses empty text.
const char* parse_report(const char* text) {
  const char* p = skip(text ? text : "");
  if (!*p) {
    snprintf(msgbuf, kMsgSize, rpt_msg(37, "unknown report constraint: %.*s"), 0, "");
    return msgbuf;
  }
  while (*p) {
    const char* name = p;
    while (*p && *p != '(' && *p != ',') ++p;
    const rptattr_t* a = lookup_attr(name, static_cast<size_t>(p - name));
    if (!a) {
      size_t n = static_cast<size_t>(p - name);
      while (n && blank(name[n - 1])) --n;
      snprintf(msgbuf, kMsgSize, rpt_msg(37, "unknown report constraint: %.*s"), static_cast<int>(n), name);
      return msgbuf;
    }
    // An attribute without a short heading can be queried but not printed.
    if (!a->sheading) return message(38, "constraint `%s' is only valid for queries", a);
    int32_t width = a->width;
    if (*p == '(') {
      ++p;
      p = skip(p);
      long w = 0;
      bool digits = false;
      while (isdigit(static_cast<unsigned char>(*p))) {
        // The number stops growing once it reaches 1000, so a long run of digits cannot overflow;
        // 99999 stops at 9999 and is refused below as more than 255.
        if (w < 1000) w = w * 10 + (*p - '0');
        ++p;
        digits = true;
      }
      if (!digits || w == 0 || w > 255) return message(39, "column width of `%s' is invalid", a);
      p = skip(p);
      if (*p != ')') return message(40, "missing close parenthesis after report constraint `%s'", a);
      p = skip(p + 1);
      if (*p && *p != ',') return message(41, "missing comma after report constraint `%s'", a);
      width = static_cast<int32_t>(w);
    }
    append_column(a, width);
    if (*p == ',') p = skip(p + 1);
  }
  return nullptr;
}

// print_line ends a line only at a newline column, so a report without one at the end would run
// its rows together. An empty report stays empty.
void end_report_with_newline() {
  if (!Rpt.report) return;
  rptcol_t* last = Rpt.report;
  while (last->next) last = last->next;
  if (last->attr->code != AC_NEWLINE) append_column(lookup_attr("newline", 7), 1);
}

// Writes the heading with the same carry scheme as print_line, so that titles stand over their
// data. It can also widen columns, so it has to run before the data lines for both to agree.
void print_header() {
  int ncols = 0;
  for (rptcol_t* c = Rpt.report; c; c = c->next) ++ncols;
  // Space and newline columns count too: a lone volume column with its added newline makes two,
  // and no heading is printed.
  if (ncols < 3) return;
  std::string line;
  // Blanks still due to the next column. It goes negative when a title has run over its column,
  // and later padding is then reduced to catch up.
  int32_t carry = 0;
  for (rptcol_t* c = Rpt.report; c; c = c->next) {
    const rptattr_t* a = c->attr;
    if (a->code == AC_NEWLINE) {
      line += '\n';
      out(line);
      line.clear();
      carry = 0;
      continue;
    }
    if (a->code == AC_SPACE) {
      carry += c->width;
      continue;
    }
    const char *lh = a->heading, *ls = a->sheading;
    localize_attr(a, &lh, &ls, nullptr);
    // The full heading is used only when it fits the column and no earlier title has overrun. Fit
    // and padding are measured on the built-in text even when a translated one is printed.
    const bool use_full = static_cast<int32_t>(strlen(a->heading)) <= c->width && carry >= 0;
    const char* builtin = use_full ? a->heading : a->sheading;
    const char* shown = use_full ? lh : ls;
    const int32_t len = static_cast<int32_t>(strlen(builtin));
    const bool fits = len <= c->width;
    int32_t pad;
    // Titles line up like their data: times are centred, text and flags start at the left, the
    // rest end at the right. A title of 4 over a time column of 17 gets (17 - 4) / 2 = 6 blanks.
    if (fits && a->type == RT_TIME) pad = (c->width - len) / 2;
    else if (fits && (a->type == RT_TEXT || a->type == RT_FLAGS)) pad = 0;
    else pad = c->width - len;
    pad += carry;
    int32_t blanks = 0;
    if (pad > 0) blanks = pad;
    else if (builtin[0] != ' ') blanks = 1;
    line.append(static_cast<size_t>(blanks), ' ');
    line += shown;
    // Whatever the column did not use passes to the next one. A text title of 4 in a column of 10
    // takes one separating blank and leaves 10 - 4 - 1 = 5.
    carry = carry - len + c->width - blanks;
    // Doubles the column's width while the overrun is at least that wide. With width 3 and carry
    // -5, one round gives width 6 and carry -2. The change is made in Rpt.report, so the data
    // lines use it as well.
    while (-carry >= c->width && c->width < 128) {
      carry += c->width;
      c->width *= 2;
    }
  }
  out(line);
}

// The bit 0x200 prints as the caller's letter: r for save sets, a for clones. At most eight
// letters are written, so o needs room for nine characters.
void flag_letters(uint32_t w, char letter, char* o) {
  if (w & 0x800000) *o++ = 'C';
  if (w & 0x100) *o++ = 'v';
  if (w & 0x200) *o++ = letter;
  if (w & 0x400) *o++ = 'S';
  if (w & 0x1000) *o++ = 'E';
  if (w & 0x10000) *o++ = 'i';
  if (w & 0x20000) *o++ = 's';
  // The low four bits are read as one number, not as separate flags; 2 and everything from 8 up
  // print as a question mark.
  switch (w & 0xf) {
    case 0: break;
    case 1:
    case 3: *o++ = 'I'; break;
    case 4:
    case 5:
    case 6:
    case 7: *o++ = 'F'; break;
    default: *o++ = '?'; break;
  }
  *o = 0;
}

// The result is worked out in tenths of a percent. A volume with flag bit 0x1 prints as full
// whatever the amounts say, and one with nothing written prints empty.
void percent_used(const vol_t* v, char* o) {
  if (v->flags & 0x1) {
    strcpy(o, "full");
    return;
  }
  if (v->written == 0) {
    *o = 0;
    return;
  }
  uint64_t a;
  const uint64_t c = v->capacity, w = v->written;
  // Small capacities multiply first to keep precision. In the other branch c / 1000 is rounded
  // down, which can push the result past 1000, so it is capped at 100% next. A capacity of 0 takes
  // the first branch and is never divided by.
  if (c < 100000) a = w >= c ? 1000 : w * 1000 / c;
  else a = w / (c / 1000);
  if (a > 1000) a = 1000;
  // Below one percent a tenth is shown, and never less than 0.1%: 15 of 2000 gives 7 tenths, or
  // 0.7%, while 1 of 2000 gives 0 and prints 0.1%. From 10 tenths up, adding 5 rounds to whole
  // percents.
  if (a < 10) sprintf(o, "0.%lu%%", static_cast<unsigned long>(a ? a : 1));
  else sprintf(o, "%lu%%", static_cast<unsigned long>((a + 5) / 10));
}

namespace {

// The order of the tests sets the priority, since several bits may be on at once. The mask leaves
// out 0x100 and the low four bits, so those alone do not produce a question mark.
char second_letter(uint32_t w) {
  const uint32_t m = w & 0x3ffef0;
  if (m & 0x400) return 'S';
  if (m & 0x1000) return 'E';
  if (!(w & 0x4)) return 'i';
  if (m & 0x10000) return 'a';
  if (m & 0x200) return 'r';
  if (m) return '?';
  return 'b';
}

void time_text(uint32_t t, int32_t width, char* o) {
  if (static_cast<int32_t>(t) > 0) i18n_long_time(static_cast<int32_t>(t), o);
  else strcpy(o, rpt_msg(30, "undefined"));
  // The short form replaces the long one when the column is too narrow. It is not measured again;
  // if it still overruns, the carry in print_line absorbs it. Times of zero or below print as
  // undefined.
  if (static_cast<int32_t>(strlen(o)) > width) {
    if (static_cast<int32_t>(t) > 0) i18n_short_time(static_cast<int32_t>(t), o);
    else strcpy(o, rpt_msg(29, "undef"));
  }
}

// Exact bytes only where the column holds them with room to spare: the
// default width 11 shows amounts.
void size_text(uint32_t bytes, int32_t width, char* o) {
  if (width >= 12) sprintf(o, "%lu", static_cast<unsigned long>(bytes));
  else cbx_amount_bytes(bytes, o);
}

void attrs_text(const attr* list, char* o) {
  // Text such as a:x, y; b:z is limited to 255 characters, well within the 1024 bytes that
  // format_value provides. A plus sign at the end shows that something was left out.
  const size_t room = 255;
  std::string s;
  bool cut = false;
  for (const attr* a = list; a && !cut; a = a->next) {
    if (a != list) {
      // A separator goes in only if text can still follow it, so the line does not end in a bare
      // semicolon.
      if (room - s.size() >= 4) s += "; ";
      else {
        cut = true;
        break;
      }
    }
    const size_t left = room - s.size();
    const size_t n = strlen(a->name);
    s.append(a->name, n < left ? n : left);
    if (n >= left) {
      // Filling the room exactly is no cut by itself; it counts as one only if part of the name, a
      // value or another attribute is still to come.
      cut = n > left || a->values || a->next;
      break;
    }
    if (room - s.size() >= 3) s += ':';
    else {
      cut = true;
      break;
    }
    for (const val* v = a->values; v; v = v->next) {
      if (v != a->values) {
        if (room - s.size() >= 4) s += ", ";
        else {
          cut = true;
          break;
        }
      }
      const size_t l2 = room - s.size();
      const size_t vn = strlen(v->text);
      s.append(v->text, vn < l2 ? vn : l2);
      if (vn >= l2 && (vn > l2 || v->next || a->next)) {
        cut = true;
        break;
      }
    }
  }
  if (cut) {
    // At full length the last character gives way to the plus sign, which keeps the text within
    // the limit.
    if (s.size() >= room) s.back() = '+';
    else s += '+';
  }
  strcpy(o, s.c_str());
}

// Index into the clone's fragments, or -1.
long frag_index(const ssclone_t* c, const ssfrag_t* f) {
  // Callers may pass a fragment that is null or not in this clone; the range test then gives -1,
  // and the columns that need a neighbouring fragment stay empty.
  if (!c || !f || f < c->frags.frags_val || f >= c->frags.frags_val + c->frags.frags_len) return -1;
  return f - c->frags.frags_val;
}

// Works out how much of the save set lies on one volume from the fragments' starting offsets. With
// offsets 0, 100 and 250 on volumes 1, 2 and 2 and a size of 400, volume 1 holds 100 and volume 2
// holds 300. A volume that is not found gives 0.
uint32_t sumsize(const ss_t* ss, const ssclone_t* c, volid_t volid) {
  const u_int n = c->frags.frags_len;
  if (n == 0) return 0;
  // If the clone begins and ends on the same volume, the whole size is reported without looking at
  // the fragments between.
  if (c->frags.frags_val[0].volid == c->frags.frags_val[n - 1].volid) return ss->size;
  u_int i = 0;
  while (i < n && c->frags.frags_val[i].volid != volid) ++i;
  if (i == n) return 0;
  const uint32_t start = c->frags.frags_val[i].offset;
  u_int j = i;
  while (j < n && c->frags.frags_val[j].volid == volid) ++j;
  const uint32_t end = j == n ? ss->size : c->frags.frags_val[j].offset;
  return end - start;
}

}  // namespace

// Turns one column into text and returns its length in buf. Any of the objects may be null; a
// column whose object is missing gives an empty text, and the line keeps its layout.
int format_value(const rptcol_t* col, const vol_t* vol, const ss_t* ss, const ssclone_t* clone,
                 const ssfrag_t* frag, const ssfrag_t* lastfrag, char* buf, size_t size) {
  char o[1024];
  o[0] = 0;
  const int code = col->attr->code;
  auto U = [&](uint32_t v) { sprintf(o, "%lu", static_cast<unsigned long>(v)); };
  auto S = [&](const char* s) { snprintf(o, sizeof o, "%s", s ? s : ""); };
  const long fi = frag_index(clone, frag);
  switch (code) {
    case AC_VOLUME: if (vol) S(vol->name); break;
    case AC_BARCODE: if (vol) S(vol->barcode); break;
    case AC_FAMILY: if (vol) S(vol->family); break;
    case AC_TYPE: if (vol) S(vol->type); break;
    case AC_LOCATION: if (vol) S(vol->location); break;
    case AC_POOL: if (vol) S(vol->pool); break;
    case AC_CLIENT: if (ss) S(ss->client); break;
    case AC_NAME: if (ss) S(ss->name); break;
    case AC_ANNOTATION: S(ss_annotation(ss)); break;
    case AC_ATTRS: if (ss) attrs_text(ss->attrs, o); break;
    case AC_VOLID:
      // The fragment's own volume id comes before that of the volume record.
      if (frag) U(frag->volid);
      else if (vol) U(vol->volid);
      break;
    case AC_SSID: if (ss) U(ss->ssid); break;
    case AC_PSSID: if (ss) U(ss->prev_ssid); break;
    case AC_NSAVETIME: if (ss) U(ss->savetime); break;
    case AC_NEXT: if (vol) U(vol->next_file); break;
    case AC_NREC: if (vol) U(vol->next_rec); break;
    case AC_MOUNTS: if (vol) U(vol->mounts); break;
    case AC_RECYCLED: if (vol) U(vol->recycled); break;
    case AC_METRIC: if (vol) U(vol->metric); break;
    case AC_SAVESETS: if (vol) U(vol->ssids.ssids_t_len); break;
    case AC_NFILES: if (ss) U(ss->nfiles); break;
    case AC_COPIES: if (ss) U(ss->clones.clones_len); break;
    case AC_CLONEID: if (clone) U(clone->cloneid); break;
    case AC_FIRST: if (frag) U(frag->offset); break;
    case AC_MEDIAREC: if (frag) U(frag->mediarec); break;
    case AC_MEDIAMARK: if (frag) U(frag->mediamark); break;
    case AC_MEDIAFILE: if (frag) sprintf(o, "%ld", static_cast<long>(static_cast<int32_t>(frag->mediafile))); break;
    case AC_LAST:
      if (frag && ss && clone && fi >= 0) {
        // Offsets are inclusive, so a fragment ends one byte before the next begins: a following
        // offset of 100 gives 99. The last one ends at size - 1, and an empty save set shows 0
        // instead of wrapping.
        if (frag == lastfrag || static_cast<u_int>(fi + 1) >= clone->frags.frags_len) U(ss->size ? ss->size - 1 : 0);
        else U(clone->frags.frags_val[fi + 1].offset - 1);
      }
      break;
    case AC_CAPACITY: if (vol) cbx_amount(vol->capacity, o); break;
    case AC_WRITTEN: if (vol) cbx_amount(vol->written, o); break;
    case AC_READ: if (vol) cbx_amount(vol->read, o); break;
    case AC_TOTALSIZE: if (ss) size_text(ss->size, col->width, o); break;
    case AC_FRAGSIZE:
      if (frag && ss && clone && fi >= 0) {
        const bool last = static_cast<u_int>(fi + 1) >= clone->frags.frags_len;
        const uint32_t end = last ? ss->size : clone->frags.frags_val[fi + 1].offset;
        // If the end lies below the start, the unsigned difference would wrap to a huge number, so
        // the end itself is shown.
        size_text(end < frag->offset ? end : end - frag->offset, col->width, o);
      }
      break;
    case AC_SUMSIZE:
      if (ss && clone && (vol || frag)) size_text(sumsize(ss, clone, vol ? vol->volid : frag->volid), col->width, o);
      break;
    case AC_SAVETIME: if (ss) time_text(ss->savetime, col->width, o); break;
    case AC_SSEXP: if (ss) time_text(ss->expiration, col->width, o); break;
    case AC_CLONETIME: if (clone) time_text(clone->cloneid, col->width, o); break;
    case AC_SSACCESS: if (frag) time_text(frag->last_access, col->width, o); break;
    case AC_VOLEXP: if (vol) time_text(vol->expiration, col->width, o); break;
    case AC_VOLACCESS: if (vol) time_text(vol->last_access ? vol->last_access : vol->time_word, col->width, o); break;
    case AC_OLABEL: if (vol) time_text(vol->first_label, col->width, o); break;
    case AC_LABELED: if (vol) time_text(vol->label_time, col->width, o); break;
    case AC_LEVEL: if (ss) S(leveltoname(static_cast<int32_t>(ss->level))); break;
    case AC_PCTUSED: if (vol) percent_used(vol, o); break;
    case AC_VOLFLAGS:
      if (vol) {
        char* p = o;
        if (vol->flags & 0x2) *p++ = 'd';
        if (vol->flags & 0x20) *p++ = 'r';
        *p = 0;
      }
      break;
    case AC_AVAIL:
      if (vol) S(vol->availability & 0x1 ? "n" : vol->availability & 0x2 ? "ov" : "");
      break;
    case AC_STATE:
      if (vol) {
        // X needs both bits, so it is tested before M and E, which stand for one bit each. The
        // second character marks an expiration at the largest signed time.
        o[0] = (vol->flags & 0x210) == 0x210 ? 'X' : vol->flags & 0x200 ? 'M' : vol->flags & 0x10 ? 'E' : ' ';
        o[1] = vol->expiration == 0x7fffffff ? 'A' : ' ';
        o[2] = 0;
      }
      break;
    case AC_SSFLAGS: if (ss) flag_letters(ss->flags, 'r', o); break;
    case AC_CLFLAGS: if (clone) flag_letters(clone->flags, 'a', o); break;
    case AC_FRAGFLAGS:
      if (ss && clone && fi >= 0) {
        const u_int n = clone->frags.frags_len;
        // Position by index: c for the only fragment, h for the first, t for the last, m for one
        // between.
        o[0] = n == 1 ? 'c' : fi == 0 ? 'h' : static_cast<u_int>(fi) + 1 == n ? 't' : 'm';
        o[1] = second_letter(ss->flags);
        o[2] = 0;
      }
      break;
    case AC_SUMFLAGS:
      if (ss && clone && clone->frags.frags_len && (vol || frag)) {
        const u_int n = clone->frags.frags_len;
        const volid_t here = vol ? vol->volid : frag->volid;
        const volid_t first = clone->frags.frags_val[0].volid, last = clone->frags.frags_val[n - 1].volid;
        // The same letters as for fragments, but judged by volume: a clone of several fragments
        // that starts and ends on one volume is still c.
        o[0] = first == last ? 'c' : first == here ? 'h' : last == here ? 't' : 'm';
        o[1] = second_letter(ss->flags);
        o[2] = 0;
      }
      break;
    default: break;
  }
  snprintf(buf, size, "%s", o);
  return static_cast<int>(strlen(buf));
}

void print_line(vol_t* vol, ss_t* ss, ssclone_t* clone, ssfrag_t* frag, int findfrag) {
  if (Rpt.S) {
    if (ss) print_ss_long(ss);
    return;
  }
  // With findfrag set, a bare volume and save set are completed with the first fragment found
  // there. If there is none, no line is printed.
  if (vol && ss && !clone && !frag && findfrag) {
    if (!first_on(ss, vol->volid, &clone, &frag)) return;
  }
  const ssfrag_t* lastfrag =
      clone && clone->frags.frags_len ? &clone->frags.frags_val[clone->frags.frags_len - 1] : nullptr;
  std::string line;
  int32_t carry = 0;
  bool first = true;
  char value[1024];
  for (rptcol_t* c = Rpt.report; c; c = c->next) {
    const rptattr_t* a = c->attr;
    if (a->code == AC_NEWLINE) {
      // The width of a newline column is the number of line breaks, so newline(2) leaves an empty
      // line.
      line.append(static_cast<size_t>(c->width), '\n');
      out(line);
      line.clear();
      carry = 0;
      first = true;
      continue;
    }
    if (a->code == AC_SPACE) {
      carry += c->width;
      continue;
    }
    const int32_t len = format_value(c, vol, ss, clone, frag, lastfrag, value, sizeof value);
    int32_t pad = (a->type == RT_TEXT || a->type == RT_FLAGS) ? 0 : c->width - len;
    pad += carry;
    int32_t blanks = 0;
    // A value that fills its column still gets one blank before it, except at the start of a line
    // or when it begins with a blank itself.
    if (pad > 0) blanks = pad;
    else if (!first && value[0] != ' ') blanks = 1;
    line.append(static_cast<size_t>(blanks), ' ');
    line += value;
    first = false;
    // Room left over widens the next gap, and an overrun narrows it. A number of 7 characters in a
    // column of 5, after one blank, leaves -3; the next column, 10 wide with 4 characters, then
    // pads by 3 instead of 6 and ends in its usual place.
    carry = carry - blanks + c->width - len;
  }
  out(line);
}

// The order letters are keys in turn, and the first difference decides. R matches no case and
// reverses the whole result at the end. A missing save set or volume compares as empty text or 0;
// under o, two rows compare equal unless both have a fragment.
int compare_rows(const rptrow_t* a, const rptrow_t* b) {
  int r = 0;
  for (const char* o = Rpt.order ? Rpt.order : ""; *o && r == 0; ++o) {
    switch (*o) {
      case 'c': r = cmpnocase(a->ss ? a->ss->client : "", b->ss ? b->ss->client : ""); break;
      case 'e': r = cmps(a->ss ? a->ss->expiration : 0, b->ss ? b->ss->expiration : 0); break;
      case 'l': r = cmps(a->ss ? a->ss->level : 0, b->ss ? b->ss->level : 0); break;
      case 'm': r = cmpnocase(a->vol ? a->vol->name : "", b->vol ? b->vol->name : ""); break;
      case 'n': r = cmpnocase(a->ss ? a->ss->name : "", b->ss ? b->ss->name : ""); break;
      case 'o':
        if (a->frag && b->frag) {
          r = cmps(a->frag->mediafile, b->frag->mediafile);
          if (!r) r = cmp3(a->frag->mediarec, b->frag->mediarec);
        }
        break;
      case 't': r = cmps(a->ss ? a->ss->savetime : 0, b->ss ? b->ss->savetime : 0); break;
      default: break;
    }
  }
  return has_R() ? -r : r;
}

// Uses only the keys a save set can answer by itself; e, m, o and R pass through the loop without
// effect, and R reverses the result.
int compare_savesets(const ss_t* a, const ss_t* b) {
  int r = 0;
  for (const char* o = Rpt.order ? Rpt.order : ""; *o && r == 0; ++o) {
    switch (*o) {
      case 'c': r = cmpnocase(a->client, b->client); break;
      case 'l': r = cmps(a->level, b->level); break;
      case 'n': r = cmpnocase(a->name, b->name); break;
      case 't': r = cmps(a->savetime, b->savetime); break;
      default: break;
    }
  }
  return has_R() ? -r : r;
}

// Follows the locale's collation, unlike the m key in compare_rows, which only ignores case. The
// result is reduced to -1, 0 or 1, so compare_volumes can negate it.
int compare_volnames(const vol_t* a, const vol_t* b) {
  const int r = strcoll(a->name ? a->name : "", b->name ? b->name : "");
  return r < 0 ? -1 : r > 0;
}

int compare_volumes(const vol_t* a, const vol_t* b) {
  int r = 0;
  for (const char* o = Rpt.order ? Rpt.order : ""; *o && r == 0; ++o) {
    switch (*o) {
      case 'e': r = cmps(a->expiration, b->expiration); break;
      // For volumes, l orders by the amount written, compared as unsigned; for save sets the same
      // letter means the level.
      case 'l': r = cmp3(a->written, b->written); break;
      case 'm': r = compare_volnames(a, b); break;
      case 't':
        // time_word is consulted only when neither volume has an access time. If just one is 0, it
        // sorts as the older of the two against any positive time.
        if (a->last_access == 0 && b->last_access == 0) r = cmps(a->time_word, b->time_word);
        else r = cmps(a->last_access, b->last_access);
        break;
      default: break;
    }
  }
  return has_R() ? -r : r;
}

// Prints the -S form straight from the record, without columns: the save set first, then each
// clone followed by its fragments.
void print_ss_long(const ss_t* ss) {
  char t1[128], t2[128];
  i18n_long_time(static_cast<int32_t>(ss->savetime), t1);
  hb_vdprintf(rpt_msg(22, "ssid=%10lu savetime=%-17s (%10lu) %s:%s\n"), static_cast<unsigned long>(ss->ssid), t1,
              static_cast<unsigned long>(ss->savetime), ss->client ? ss->client : "", ss->name ? ss->name : "");
  if (ss->flags & 0x800000)
    hb_vdprintf(rpt_msg(23, "  continued from previous ssid=%11lu\n"), static_cast<unsigned long>(ss->prev_ssid));
  char fl[32];
  flag_letters(ss->flags, 'r', fl);
  if (static_cast<int32_t>(ss->expiration) > 0) i18n_short_time(static_cast<int32_t>(ss->expiration), t2);
  else strcpy(t2, rpt_msg(29, "undef"));
  hb_vdprintf(rpt_msg(24, "  level=%-5ssflags=%-8s size=%-11lu files=%-11lu exp=%s\n"),
              leveltoname(static_cast<int32_t>(ss->level)), fl, static_cast<unsigned long>(ss->size),
              static_cast<unsigned long>(ss->nfiles), t2);
  if (ss->attrs) {
    fflush(stdout);
    attrlist_print(stdout, ss->attrs);
  }
  for (u_int c = 0; c < ss->clones.clones_len; ++c) {
    const ssclone_t& cl = ss->clones.clones_val[c];
    // The clone id doubles as the clone's time, which is why one number is printed both ways; the
    // clonetime column does the same.
    i18n_long_time(static_cast<int32_t>(cl.cloneid), t1);
    hb_vdprintf(rpt_msg(25, "  Clone #%u: cloneid=%-10lu  time=%-17s  "), c + 1, static_cast<unsigned long>(cl.cloneid),
                t1);
    flag_letters(cl.flags, 'a', fl);
    hb_vdprintf(rpt_msg(26, "flags=%s\n"), fl);
    for (u_int f = 0; f < cl.frags.frags_len; ++f) {
      const ssfrag_t& fr = cl.frags.frags_val[f];
      if (static_cast<int32_t>(fr.last_access) > 0) i18n_short_time(static_cast<int32_t>(fr.last_access), t2);
      else strcpy(t2, rpt_msg(29, "undef"));
      hb_vdprintf(rpt_msg(27, "    frag@%10lu volid=%10lu file/rec=%8ld/%-5lu rn=%ld last=%s\n"),
                  static_cast<unsigned long>(fr.offset), static_cast<unsigned long>(fr.volid),
                  static_cast<long>(static_cast<int32_t>(fr.mediafile)), static_cast<unsigned long>(fr.mediarec),
                  static_cast<long>(static_cast<int32_t>(fr.mediamark)), t2);
    }
  }
}
