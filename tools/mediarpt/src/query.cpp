// The query language: parsing comma-separated constraints into the ordered
// constraint list, and the tests of volumes, save sets, clones and fragments.
#include <ctype.h>
#include <errno.h>
#include <hostbase/regex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cbx/idxns.h>
#include <cbx/mmdbclnt.h>
#include <cbx/timeconv.h>
#include <cbx/util.h>
#include <qev/values.h>
#include <string>

#include "mediarpt.h"

namespace {

// Messages built here share one buffer, so a returned pointer is good only until the next message
// is written.
char* const msgbuf = rpt_msgbuf;
constexpr size_t kMsgSize = sizeof rpt_msgbuf;
const char* message(int number, const char* def, const rptattr_t* a) { return rpt_attr_message(number, def, a); }
bool blank(char c) { return rpt_blank(c); }
const char* skip(const char* p) { return rpt_skip(p); }

// Times, levels and signed numbers are stored in unsigned words but must order as negative and
// positive values.
bool signed_type(const rptattr_t* a) {
  return a->type == RT_TIME || a->type == RT_LEVEL || a->type == RT_SIGNED;
}

// Compares two stored numbers by the attribute's signedness.
int cmp32(const rptattr_t* a, uint32_t x, uint32_t y) {
  // The stored word 0xffffffff counts as -1 here and sorts below 0; for an unsigned attribute it
  // is the largest value of all.
  if (signed_type(a)) {
    int32_t sx = static_cast<int32_t>(x), sy = static_cast<int32_t>(y);
    return sx < sy ? -1 : sx > sy;
  }
  return x < y ? -1 : x > y;
}

// Reads a text value (quoted or up to the comma) into out; p moves past it.
// 0 ok, 31 invalid, 331 too long.
int read_text(const char*& p, std::string& out) {
  out.clear();
  if (*p == '"' || *p == '\'') {
    // Either quote character may open the value, and the other one is then ordinary text. A comma
    // inside the quotes does not end the value.
    const char q = *p++;
    for (;;) {
      // Running out of text before the closing quote is an invalid value.
      if (!*p) return 31;
      // A doubled quote stands for one: "a""b" yields a"b. A single one closes the value.
      if (*p == q) {
        if (p[1] == q) {
          out += q;
          p += 2;
          continue;
        }
        ++p;
        break;
      }
      out += *p++;
    }
    p = skip(p);
  } else {
    while (*p && *p != ',') out += *p++;
    while (!out.empty() && blank(out.back())) out.pop_back();
  }
  // The limit applies to the finished text, after quotes are removed and trailing blanks trimmed.
  // An empty value passes.
  if (out.size() > 64) return 331;
  return 0;
}

// Also moves p over blanks, so on success it stands on the comma or the terminator. This is what
// refuses leftovers such as "a" b.
bool at_end(const char*& p) {
  p = skip(p);
  return *p == 0 || *p == ',';
}

// For a text constraint, low is the number of entries in texts and not a bound; text_match and
// free_constraint both walk the array by it. The text is copied, so the caller keeps its own
// string.
void add_text(qconstraint_t* q, const std::string& v) {
  char** t = static_cast<char**>(realloc(q->texts, sizeof(char*) * (q->low + 1)));
  if (!t) {
    fprintf(stderr, "%s\n", rpt_msg(168, "Out of Memory"));
    rpt_exit(1);
  }
  q->texts = t;
  q->texts[q->low++] = strdup(v.c_str());
}

// Keeps constraints with codes of 50 and above at the front in falling order, and appends the rest
// in the order given. Codes 60, 12 and 52 added in turn end up as 60, 52, 12.
void insert(qconstraint_t* q) {
  qconstraint_t** link = &Rpt.query;
  const int code = q->attr->code;
  if (code >= 50) {
    while (*link && (*link)->attr->code >= code) link = &(*link)->next;
  } else {
    while (*link) link = &(*link)->next;
  }
  q->next = *link;
  *link = q;
}

// Reads a decimal number that must fit 32 bits.
bool read_number(const char*& p, bool is_signed, uint32_t* out) {
  // strtol and strtoul report overflow through errno and never clear it, so an old error would
  // otherwise spoil a good number.
  errno = 0;
  char* end = nullptr;
  if (is_signed) {
    long v = strtol(p, &end, 10);
    // A long may be wider than 32 bits, so the range is checked explicitly: 2147483648 is refused
    // for a signed attribute.
    if (end == p || errno || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<uint32_t>(static_cast<int32_t>(v));
  } else {
    const char* s = skip(p);
    // strtoul accepts a minus sign and wraps the result, which would turn -1 into a huge number;
    // the sign is therefore refused first.
    if (*s == '-') return false;
    unsigned long v = strtoul(p, &end, 10);
    if (end == p || errno || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
  }
  p = end;
  return true;
}

// Reads the value of attribute a; 0 or a message number.
int read_value(const rptattr_t* a, const char*& p, uint32_t* value, std::string* text) {
  // The attribute's type picks the syntax. Numbers, times, levels and flags go to value, plain
  // text goes to text, and p must finish at a comma or the end for the constraint to be accepted.
  switch (a->type) {
    case RT_TEXT:
    case RT_TIME: {
      int rc = read_text(p, *text);
      if (rc) return rc;
      if (!at_end(p)) return 31;
      if (a->type == RT_TIME) {
        int32_t t = cbx_getdate(text->c_str());
        // The date parser's failure result is -1, so that moment cannot itself be asked for.
        if (t == -1) return 31;
        *value = static_cast<uint32_t>(t);
      }
      return 0;
    }
    case RT_SIGNED:
    case RT_UNSIGNED:
      // The word full becomes 101, one above the 100 at which pct_used_value stops for other
      // volumes. So %used=full finds just the volumes with flag bit 0x1, and 100 does not include
      // them.
      if (a->code == AC_PCTUSED && strncasecmp(p, "full", 4) == 0) {
        p += 4;
        *value = 101;
      } else if (!read_number(p, a->type == RT_SIGNED, value)) {
        return 31;
      }
      return at_end(p) ? 0 : 31;
    case RT_BYTES:
    case RT_KB: {
      std::string s;
      while (*p && *p != ',') {
        // Blanks are dropped wherever they stand, so "10 G" and "10G" are the same amount.
        if (!blank(*p)) s += *p;
        ++p;
      }
      if (s.empty() || s.size() > 30) return 31;
      const bool unit = s.find_first_of("kKmMgG") != std::string::npos;
      // For attributes kept in kilobytes, a bare number means kilobytes: 500 is read as 500K.
      if (!unit && a->type == RT_KB && isdigit(static_cast<unsigned char>(s.back()))) s += 'K';
      uint32_t kb = 0;
      if (cbx_parse_amount(s.c_str(), &kb)) {
        if (a->type == RT_BYTES) {
          // The result must fit 32 bits after multiplying by 1024. The largest amount accepted is
          // 4194302 kilobytes, or 4294965248 bytes; 4194304 would wrap to 0.
          if (kb >= 4194303) return 31;
          kb *= 1024;
        }
        *value = kb;
      } else {
        const char* q = s.c_str();
        if (!isdigit(static_cast<unsigned char>(*q)) || !read_number(q, false, value)) return 31;
      }
      return 0;
    }
    case RT_FLAGS: {
      p = skip(p);
      int v = -1;
      // Accepts true, false or a lone t or f in either case. The lone letter must be followed by a
      // blank, a comma or the end, and at_end then turns down words such as truex.
      if (strncasecmp(p, "true", 4) == 0) v = 1, p += 4;
      else if (strncasecmp(p, "false", 5) == 0) v = 0, p += 5;
      else if ((*p == 't' || *p == 'T' || *p == 'f' || *p == 'F') && (p[1] == 0 || blank(p[1]) || p[1] == ','))
        v = (*p == 't' || *p == 'T'), ++p;
      if (v < 0 || !at_end(p)) return 31;
      *value = static_cast<uint32_t>(v);
      return 0;
    }
    case RT_LEVEL: {
      std::string w;
      while (*p && *p != ',' && !blank(*p)) w += *p++;
      if (w.empty() || w.size() >= 32) return 31;
      int32_t level = nametolevel(w.c_str());
      // Here -1 means an unknown name. The result -2 is accepted only for a word starting with m
      // or M.
      if (level == -1) return 31;
      if (level == -2 && w[0] != 'm' && w[0] != 'M') return 31;
      while (*p && *p != ',') ++p;
      *value = static_cast<uint32_t>(level);
      return 0;
    }
  }
  return 31;
}

// Tells whether adding one for a strict > would leave the type's range. Levels stop at 10, so >9
// is accepted and >10 is not.
bool is_max(const rptattr_t* a, uint32_t v) {
  switch (a->type) {
    case RT_SIGNED:
    case RT_TIME: return v == 0x7fffffffu;
    case RT_LEVEL: return static_cast<int32_t>(v) >= 10;
    default: return v == 0xffffffffu;
  }
}
// The counterpart for a strict <. Times fall under the default and stop at 0 although they compare
// as signed; levels stop at -3.
bool is_min(const rptattr_t* a, uint32_t v) {
  switch (a->type) {
    case RT_SIGNED: return v == 0x80000000u;
    case RT_LEVEL: return static_cast<int32_t>(v) <= -3;
    default: return v == 0;
  }
}

// One constraint from p to the next comma or the end; null or a message.
const char* parse_one(const char*& p) {
  bool neg = false;
  // Negation is a leading ! or the letters "not" in any case, with or without a blank after them.
  // An attribute whose name began with those letters would be read as a negation.
  if (*p == '!') {
    neg = true;
    p = skip(p + 1);
  } else if (strncasecmp(p, "not", 3) == 0) {
    neg = true;
    p = skip(p + 3);
  }
  // The name runs to the operator or comma and may carry trailing blanks, which are trimmed here
  // only for the error message.
  const char* name = p;
  while (*p && *p != '<' && *p != '=' && *p != '>' && *p != ',') ++p;
  const rptattr_t* a = lookup_attr(name, static_cast<size_t>(p - name));
  if (!a) {
    size_t n = static_cast<size_t>(p - name);
    while (n && blank(name[n - 1])) --n;
    snprintf(msgbuf, kMsgSize, rpt_msg(33, "unknown query constraint: %.*s"), static_cast<int>(n), name);
    return msgbuf;
  }
  uint32_t op = 0;
  if (*p == '<') op = RC_LT, ++p;
  else if (*p == '>') op = RC_GT, ++p;
  else if (*p == '=') op = RC_EQ, ++p;
  // The second = is taken only after < or >. Following a plain = it stays in the text and is read
  // as part of the value.
  if (op && op != RC_EQ && *p == '=') op |= RC_EQ, ++p;
  const bool flagrow = a->comparators == RC_FLAG;
  uint32_t value = 0;
  std::string text;
  bool flagtest = false;
  // A bare name is allowed only for flags: incomplete asks for the bit set, !incomplete for the
  // bit clear. Anything else needs a value.
  if (op == 0) {
    if (!flagrow) return message(34, "need a value for query constraint `%s'", a);
    flagtest = true;
    value = neg ? 0 : 1;
  } else {
    p = skip(p);
    // Each bit of the operator must be among those the attribute allows. Flags are the exception:
    // they also take = with true or false.
    if ((op & a->comparators) != op) {
      if (flagrow && op == RC_EQ) {
        flagtest = true;
      } else if (a->comparators == 0) {
        return message(35, "constraint `%s' is only valid for reports", a);
      } else {
        return message(36, "invalid comparator for query constraint `%s'", a);
      }
    }
    // A negation only means something before a flag.
    if (neg && !flagrow) return message(36, "invalid comparator for query constraint `%s'", a);
    int rc = read_value(a, p, &value, &text);
    if (rc == 331) return message(331, "value of `%s' is too long", a);
    if (rc) return message(31, "invalid value specified for `%s'", a);
    // Negation and value combine, so !incomplete=false means the same as incomplete.
    if (flagtest && neg) value = !value;
  }
  // Strict bounds become inclusive ones, so that num_match needs only one kind: >5 is stored as
  // >=6 and <5 as <=4. The edge tests must come first, because stepping past the end would wrap
  // and match the wrong values.
  if (!flagtest) {
    if (op == RC_GT) {
      if (is_max(a, value)) return message(31, "invalid value specified for `%s'", a);
      ++value;
    } else if (op == RC_LT) {
      if (is_min(a, value)) return message(31, "invalid value specified for `%s'", a);
      --value;
    }
  }
  uint32_t bits = 0;
  if (flagtest) bits = QO_FLAG;
  else if (op & RC_LT) bits = QO_UPPER | QO_EQ;
  else if (op & RC_GT) bits = QO_LOWER | QO_EQ;
  else bits = QO_EQ;
  // For a flag attribute, width holds its bit mask and not a column width.
  const uint32_t mask = static_cast<uint32_t>(a->width);

  qconstraint_t* q = find_constraint(Rpt.query, a->code);
  // The list holds one constraint per code, so a second one on the same attribute is merged or
  // refused.
  if (q) {
    if (flagtest) {
      // Flags sharing a code collect in one constraint: low gathers the bits tested, high the bits
      // wanted set. Asking for 0x1 clear and 0x4 set gives low 5 and high 4. Naming the same bit
      // twice is refused, even with the same value.
      if (q->low & mask) return message(334, "query constraint `%s' specified more than once", a);
      q->low |= mask;
      if (value) q->high |= mask;
      return nullptr;
    }
    // Attributes that allow repetition gather their texts in a list, and matching any one of them
    // is enough.
    if (a->type == RT_TEXT && (a->comparators & RC_REP) && bits == QO_EQ && (q->op & QO_EQ) && q->texts) {
      q->op = QO_LIST | QO_EQ;
      add_text(q, text);
      return nullptr;
    }
    // Only a lower and an upper bound can be joined. Equality with anything else, or two bounds on
    // the same side, is refused.
    const bool q_eq = !(q->op & (QO_UPPER | QO_LOWER));
    const bool n_eq = bits == QO_EQ;
    if (q_eq || n_eq || (q->op & bits & (QO_UPPER | QO_LOWER)))
      return message(333, "query constraint `%s' specified more than once", a);
    // After >=10, an upper bound of 5 is refused, while 10 is accepted and leaves a range of one
    // value.
    if ((bits & QO_UPPER) && cmp32(a, value, q->low) < 0) return message(32, "non-overlapping range specified for `%s'", a);
    if ((bits & QO_LOWER) && cmp32(a, value, q->high) > 0) return message(32, "non-overlapping range specified for `%s'", a);
    if (bits & QO_UPPER) q->high = value;
    else q->low = value;
    q->op |= bits | QO_BOTH;
    return nullptr;
  }
  // The zeroed memory matters: add_text relies on low being 0 and texts being null for the first
  // entry.
  q = static_cast<qconstraint_t*>(calloc(1, sizeof *q));
  if (!q) {
    fprintf(stderr, "%s\n", rpt_msg(168, "Out of Memory"));
    rpt_exit(1);
  }
  q->attr = a;
  q->op = bits;
  if (flagtest) {
    q->low = mask;
    q->high = value ? mask : 0;
  } else if (a->type == RT_TEXT) {
    add_text(q, text);
  } else if (bits & QO_UPPER) {
    q->high = value;
  } else {
    q->low = value;
  }
  insert(q);
  return nullptr;
}

// A null string counts as empty, so a constraint with an empty value finds records that have no
// such text. One match among the entries suffices.
bool text_match(const qconstraint_t* q, const char* have, bool nocase) {
  if (!have) have = "";
  for (uint32_t i = 0; i < q->low; ++i)
    if ((nocase ? strcasecmp(q->texts[i], have) : strcmp(q->texts[i], have)) == 0) return true;
  return false;
}

// Flags compare only the masked bits. Without bounds the value must equal low; otherwise both ends
// are inclusive, and a bound that was not given is not tested.
bool num_match(const qconstraint_t* q, uint32_t v) {
  const rptattr_t* a = q->attr;
  if (q->op & QO_FLAG) return (v & q->low) == q->high;
  if (!(q->op & (QO_UPPER | QO_LOWER))) return cmp32(a, v, q->low) == 0;
  if ((q->op & QO_LOWER) && cmp32(a, v, q->low) < 0) return false;
  if ((q->op & QO_UPPER) && cmp32(a, v, q->high) > 0) return false;
  return true;
}

// Gives whole percents rounded down, where percent_used rounds to the nearest. With capacity 1000
// and 499 written, this yields 499 / 10 = 49, while the column shows 50%. A capacity of 0 counts
// as 100 and is never divided by.
uint32_t pct_used_value(const vol_t* v) {
  if (v->flags & 0x1) return 101;
  uint64_t r;
  if (v->capacity < 1000) r = v->written < v->capacity ? uint64_t{v->written} * 100 / v->capacity : 100;
  else r = v->written / (v->capacity / 100);
  return r > 100 ? 100 : static_cast<uint32_t>(r);
}

// A last access of 0 falls back to time_word, just as the report column does.
uint32_t volaccess(const vol_t* v) { return v->last_access ? v->last_access : v->time_word; }

// Codes of zero or below are neither volume nor save-set attributes, hence the sign test.
bool is_volume_code(int code) { return code > 0 && code % 2 == 0; }
// The copies attribute lies inside this range of odd codes but is tested on the save set itself,
// in match_ss_level.
bool is_clonefrag_code(int code) { return code % 2 == 1 && code >= 11 && code <= 47 && code != AC_COPIES; }

}  // namespace

// Returns the first value only. The pointer refers to memory inside ss, so it must not be freed or
// kept after the save set is gone.
const char* ss_annotation(const ss_t* ss) {
  if (!ss) return nullptr;
  const attr* a = attrlist_find(ss->attrs, "annotation");
  return a && a->values ? a->values->text : nullptr;
}

// Returning the first hit is enough, because parse_one never leaves two constraints with the same
// code in the list.
qconstraint_t* find_constraint(qconstraint_t* query, int code) {
  for (qconstraint_t* q = query; q; q = q->next)
    if (q->attr->code == code) return q;
  return nullptr;
}

// Frees one constraint and does not follow next, so mediarpt_reset saves that pointer first. The
// texts test is needed because low is a text count only when texts is set.
void free_constraint(qconstraint_t* q) {
  if (!q) return;
  for (uint32_t i = 0; q->texts && i < q->low; ++i) free(q->texts[i]);
  free(q->texts);
  free(q);
}

// Adds constraints to Rpt.query one at a time. Those parsed before an error stay in the list, and
// the shown callers end the run on any message. Null or blank text adds nothing, and a trailing
// comma is accepted.
const char* parse_query(const char* text) {
  const char* p = skip(text ? text : "");
  while (*p) {
    const char* m = parse_one(p);
    if (m) return m;
    p = skip(p);
    if (*p == ',') p = skip(p + 1);
    else if (*p) {
      snprintf(msgbuf, kMsgSize, "%s", "");
      return message(31, "invalid value specified for `%s'", &rpt_attrs[0]);
    }
  }
  return nullptr;
}

// All volume constraints must hold. Save-set, clone and fragment constraints are passed over, so
// the full query can be handed in.
bool match_volume(const vol_t* v, qconstraint_t* query) {
  for (qconstraint_t* q = query; q; q = q->next) {
    const int code = q->attr->code;
    if (!is_volume_code(code)) continue;
    bool ok = true;
    switch (code) {
      case AC_CAPACITY: ok = num_match(q, v->capacity); break;
      case AC_WRITTEN: ok = num_match(q, v->written); break;
      case AC_READ: ok = num_match(q, v->read); break;
      case AC_NEXT: ok = num_match(q, v->next_file); break;
      case AC_NREC: ok = num_match(q, v->next_rec); break;
      case AC_VOLEXP: ok = num_match(q, v->expiration); break;
      case AC_VOLACCESS: ok = num_match(q, volaccess(v)); break;
      case AC_OLABEL: ok = num_match(q, v->first_label); break;
      case AC_LABELED: ok = num_match(q, v->label_time); break;
      case AC_MOUNTS: ok = num_match(q, v->mounts); break;
      case AC_RECYCLED: ok = num_match(q, v->recycled); break;
      case AC_AVAIL: ok = num_match(q, v->availability); break;
      case AC_METRIC: ok = num_match(q, v->metric); break;
      case AC_PCTUSED: ok = num_match(q, pct_used_value(v)); break;
      case AC_LOCATION: ok = text_match(q, v->location, false); break;
      case AC_FAMILY: ok = text_match(q, v->family, false); break;
      case AC_TYPE: ok = text_match(q, v->type, false); break;
      case AC_POOL: ok = text_match(q, v->pool, false); break;
      case AC_VOLFLAGS: ok = num_match(q, v->flags); break;
      case AC_VOLUME: ok = text_match(q, v->name, false); break;
      case AC_BARCODE: ok = text_match(q, v->barcode, false); break;
      case AC_VOLID: ok = num_match(q, v->volid); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

// Removes the volumes that fail from the list and frees them; the return value is the number left.
// Pointers into the list taken earlier may be dangling afterwards.
int filter_volumes(vol_lst** list, qconstraint_t* query) {
  const qconstraint_t* st = find_constraint(query, AC_SAVETIME);
  const bool lower = st && (st->op & QO_LOWER);
  int count = 0;
  vol_lst** link = list;
  while (*link) {
    vol_t* v = (*link)->vol;
    bool ok = v != nullptr;
    // With savetime>=1000, a volume last accessed at 900 is dropped without looking at its save
    // sets. A last access of zero or below says nothing about age, so such a volume goes on to the
    // ordinary test.
    if (ok && lower && static_cast<int32_t>(v->last_access) > 0 &&
        static_cast<int32_t>(v->last_access) < static_cast<int32_t>(st->low))
      ok = false;
    if (ok) ok = match_volume(v, query);
    if (ok) {
      ++count;
      link = &(*link)->next;
      continue;
    }
    // After a removal link stays where it is, since it already points at the next entry; this also
    // handles the head of the list.
    vol_lst* dead = *link;
    *link = dead->next;
    if (dead->vol) {
      // xdr_free releases what the structure points to but not the structure, which needs its own
      // free.
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_vol_t), reinterpret_cast<char*>(dead->vol));
      free(dead->vol);
    }
    free(dead);
  }
  return count;
}

// Tests what belongs to the save set as a whole. Volume, clone and fragment constraints fall to
// the default and pass, to be judged by match_fragment.
bool match_ss_level(const ss_t* s, qconstraint_t* query) {
  for (qconstraint_t* q = query; q; q = q->next) {
    bool ok = true;
    switch (q->attr->code) {
      case AC_PSSID: ok = num_match(q, s->prev_ssid); break;
      case AC_SSFLAGS: ok = num_match(q, s->flags); break;
      case AC_TOTALSIZE: ok = num_match(q, s->size); break;
      case AC_NFILES: ok = num_match(q, s->nfiles); break;
      case AC_SSEXP: ok = num_match(q, s->expiration); break;
      case AC_COPIES: ok = num_match(q, s->clones.clones_len); break;
      case AC_SAVETIME:
      case AC_NSAVETIME: ok = num_match(q, s->savetime); break;
      case AC_LEVEL: ok = num_match(q, s->level); break;
      case AC_CLIENT: ok = text_match(q, s->client, true); break;
      // A single name is compared without regard to case; once two or more names are listed, the
      // comparison is exact.
      case AC_NAME: ok = text_match(q, s->name, q->low == 1); break;
      case AC_SSID: ok = num_match(q, s->ssid); break;
      case AC_ANNOTATION: {
        // Starts as a failure: a save set without an annotation never matches. Otherwise any value
        // matching any of the patterns will do, and a pattern that does not compile is skipped.
        ok = false;
        const attr* a = attrlist_find(s->attrs, "annotation");
        for (uint32_t i = 0; a && !ok && i < q->low; ++i) {
          char* prog = regex_cmp(q->texts[i]);
          if (!prog) continue;
          for (const val* v = a->values; v && !ok; v = v->next) ok = regex_exec(prog, v->text) != nullptr;
          regex_done(prog);
        }
        break;
      }
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

// Returns 1 when the fragment, its clone and its volume meet all constraints that concern them.
// Save-set constraints are ignored here and must have been checked by match_ss_level.
int match_fragment(ssclone_t* clone, ssfrag_t* frag, qconstraint_t* query) {
  vol_t* vol = nullptr;
  bool looked = false;
  for (qconstraint_t* q = query; q; q = q->next) {
    const int code = q->attr->code;
    bool ok = true;
    // The volume id is left out because the fragment carries it, which saves fetching the volume.
    if (is_volume_code(code) && code != AC_VOLID) {
      // The volume is looked up at most once per fragment, and only if a volume constraint occurs.
      // If it cannot be found, the fragment fails.
      if (!looked) {
        vol = find_vol(frag->volid);
        looked = true;
      }
      if (!vol) return 0;
      vol_t one = *vol;
      // Cutting next in a copy makes match_volume test this one constraint alone. The copy shares
      // its texts with the original, so it must not be freed.
      qconstraint_t saved = *q;
      saved.next = nullptr;
      ok = match_volume(&one, &saved);
    } else {
      switch (code) {
        case AC_VOLID: ok = num_match(q, frag->volid); break;
        case AC_CLONEID:
        case AC_CLONETIME: ok = num_match(q, clone->cloneid); break;
        case AC_CLFLAGS: ok = num_match(q, clone->flags); break;
        case AC_FIRST: ok = num_match(q, frag->offset); break;
        case AC_MEDIAFILE: ok = num_match(q, frag->mediafile); break;
        case AC_MEDIAREC: ok = num_match(q, frag->mediarec); break;
        case AC_MEDIAMARK: ok = num_match(q, frag->mediamark); break;
        case AC_SSACCESS: ok = num_match(q, frag->last_access); break;
        default: break;
      }
    }
    if (!ok) return 0;
  }
  return 1;
}

// Filters the list in place, frees what fails and returns the number kept. A null vol means the
// list is not tied to one volume. fragtest is set to 1 when fragments still need testing by the
// caller; it is never cleared here, so it must start at 0.
int filter_savesets(vol_t* vol, ss_lst** list, qconstraint_t* query, int full, int* fragtest) {
  bool any_ss = false, clonefrag = false, volcons = false;
  for (qconstraint_t* q = query; q; q = q->next) {
    const int code = q->attr->code;
    if (code > 0 && code % 2 == 1) any_ss = true;
    if (is_clonefrag_code(code)) clonefrag = true;
    if (is_volume_code(code)) volcons = true;
  }
  const bool order_o = Rpt.order && strchr(Rpt.order, 'o');
  int count = 0;
  ss_lst** link = list;
  while (*link) {
    ss_t* s = (*link)->ss;
    bool ok = s != nullptr;
    if (ok && any_ss) {
      ok = match_ss_level(s, query);
      if (ok && vol) {
        ssclone_t* fc = nullptr;
        ssfrag_t* ff = nullptr;
        for (u_int c = 0; c < s->clones.clones_len && !ff; ++c)
          for (u_int f = 0; f < s->clones.clones_val[c].frags.frags_len; ++f)
            if (s->clones.clones_val[c].frags.frags_val[f].volid == vol->volid) {
              fc = &s->clones.clones_val[c];
              ff = &fc->frags.frags_val[f];
              break;
            }
        // A save set that has clones but no fragment on this volume is dropped; one with no clones
        // at all is kept.
        if (s->clones.clones_len && !ff) ok = false;
        else if (clonefrag && ff) {
          // When sorting by position, the fragment constraints are left to the caller through
          // fragtest; otherwise the first fragment on the volume decides.
          if (order_o) *fragtest = 1;
          else ok = match_fragment(fc, ff, query);
        }
      } else if (ok) {
        if (clonefrag || volcons) {
          *fragtest = 1;
          // With full set, a save set survives if at least one fragment of any clone matches.
          // fragtest stays set all the same, because its other fragments may not match.
          if (full && !order_o) {
            bool any = false;
            for (u_int c = 0; c < s->clones.clones_len && !any; ++c)
              for (u_int f = 0; f < s->clones.clones_val[c].frags.frags_len && !any; ++f)
                any = match_fragment(&s->clones.clones_val[c], &s->clones.clones_val[c].frags.frags_val[f], query);
            ok = any;
          }
        }
      }
    } else if (ok && !vol && volcons) {
      *fragtest = 1;
    }
    if (ok) {
      ++count;
      link = &(*link)->next;
      continue;
    }
    ss_lst* dead = *link;
    *link = dead->next;
    if (dead->ss) {
      xdr_free(reinterpret_cast<xdrproc_t>(xdr_ss_t), reinterpret_cast<char*>(dead->ss));
      free(dead->ss);
    }
    free(dead);
  }
  return count;
}
