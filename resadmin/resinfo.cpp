// Attribute information: the record, the text form of an attribute's
// description and the readers the administration tools call.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostbase/catalog.h"
#include "hostbase/utf8.h"
#include "qev/registry.h"
#include "qev/resdb.h"
#include "qev_internal.h"

namespace {

// Converts attribute descriptions between their stored text and resinfo records, and joins those
// records to a resource's real attributes. The stored form is a value list: kind, then flags with
// weight and class, then help, then defaults; resinfo_read parses it and resinfo_describe writes
// it. info_get fetches a type's definition through restype_get and builds the type's records,
// which resinfo_get copies for one resource and points at its attributes for resinfo_print. A
// record may carry a reference, a query from which refresh_choices reloads its choices, so the
// database behind it must stay open while the record is in use.
struct FlagWord {
  uint32_t bit;
  const char* word;
};
// In the order they are written.
constexpr FlagWord kFlags[] = {
    {INFO_DYNAMIC, "dynamic"}, {INFO_HIDDEN, "hidden"},   {INFO_SINGLE, "single"},     {INFO_NULLOK, "nullok"},
    {INFO_NOCREATE, "nocreate"}, {INFO_KEY, "key"},       {INFO_ENCRYPT, "encrypt"},   {INFO_FIXED, "fixed"},
    {INFO_RADIO, "radio"},       {INFO_TEMPLATE, "template"}, {INFO_TRUNC, "trunc"}, {INFO_DATE, "date"},
    {INFO_RO, "ro"},
};

char* dupz(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// Callers that store this text in a record copy it with strdup, because resinfo_free frees the
// help.
const char* noinfo() {
  return vdcatgets(Catd, qev::kCatSet, 147, "No attribute information is available.\n");
}

// Leaves in *cls a heap string that the record then owns. The callout's answer counts when it
// returns non-zero and has set *cls; otherwise the class becomes "Not_Defined". Both outputs are
// cleared first, so a callout that writes nothing leaves no stale value.
void class_for(const char* type, const char* name, char** cls, int32_t* weight) {
  qev_p* p = get_qev_p();
  *cls = nullptr;
  *weight = 0;
  if (p->classweight_callout != nullptr && type != nullptr &&
      p->classweight_callout(type, name, cls, weight) != 0 && *cls != nullptr)
    return;
  *cls = strdup("Not_Defined");
}

// Choices of a kind text after "choice": quoted, a backslash taking the
// next character; unquoted text counts as one choice.
vallist read_choices(const char* s) {
  // For the text " 'a b' 'it\'s'" this yields the two choices a b and it's. Empty text yields a
  // null list.
  vallist out = nullptr;
  while (*s != 0) {
    while (*s == ' ' || *s == '\t') ++s;
    if (*s == 0) break;
    std::string c;
    if (*s == '\'') {
      ++s;
      while (*s != 0 && *s != '\'') {
        // The backslash is stepped over and the next character taken as it is, so an escaped quote
        // does not end the choice. A backslash at the very end of the text has nothing to escape
        // and is kept.
        if (*s == '\\' && s[1] != 0) ++s;
        c += *s++;
      }
      // A choice with no closing quote runs to the end of the text, and there the terminator must
      // not be stepped over.
      if (*s == '\'') ++s;
    } else {
      while (*s != 0 && *s != '\'') c += *s++;
    }
    vallist_add(&out, c.c_str());
  }
  return out;
}

// Needs a writable kind that begins with "number". For "number 1 10", strtol gives low = 1, the
// scan then passes the first number and the gap, and high becomes 10.
void parse_number(resinfo* r) {
  const char* s = r->kind + 6;
  r->low = static_cast<int32_t>(std::strtol(s, nullptr, 10));
  const char* e = s;
  while (*e == ' ') ++e;
  while (*e != 0 && (std::isdigit(static_cast<unsigned char>(*e)) || *e == '-')) ++e;
  while (*e != 0 && !std::isdigit(static_cast<unsigned char>(*e)) && *e != '-') ++e;
  if (*e != 0) {
    r->high = static_cast<int32_t>(std::strtol(e, nullptr, 10));
  } else {
    // Without a second number there is no range. Equal bounds express that, and resinfo_describe
    // then writes the bare kind.
    r->high = 0;
    r->low = 0;
  }
  // Done last, since both scan pointers run through this string. The bare word is what
  // resinfo_describe compares with strcmp.
  r->kind[6] = 0;
}

// Runs the record's reference query and collects the values of the referenced attribute from the
// answers, through a sorted insert. Does nothing for a record whose reference, database or
// attribute name is null.
void refresh_choices(resinfo* r) {
  if (r->reference == nullptr || r->reference->db == nullptr || r->reference->attrname == nullptr) return;
  attrlist wanted = attrlist_build(r->reference->attrname, nullptr, nullptr);
  reslist* found = nullptr;
  errinfo* e = resdb_query(r->reference->db, r->reference->query, wanted, RESDB_MAXANSWERS, &found);
  attrlist_free(wanted);
  // A failed query keeps the old choices. A successful one replaces them, even when it finds
  // nothing and the new list is null.
  if (e != nullptr) return;
  vallist choices = nullptr;
  for (reslist* x = found; x != nullptr; x = x->next)
    if (const attr* a = attrlist_find(x->attrs, r->reference->attrname))
      for (const val* v = a->values; v != nullptr; v = v->next) vallist_addsort_exact(&choices, v->text);
  reslist_free(found);
  vallist_free(r->choices);
  r->choices = choices;
}

}  // namespace

namespace qev {
void info_refresh_choices(resinfo* r) { refresh_choices(r); }
}  // namespace qev

extern "C" {

QEV_EXPORT resinfo* resinfo_new(void) { return static_cast<resinfo*>(xcalloc(1, sizeof(resinfo))); }

// Frees a whole list. Name, kind and reference go only with INFO_OWNNAMES, so a record without
// that flag may borrow them. The attr pointer is left alone because it points into the caller's
// attribute list, and the reference's db is borrowed too.
QEV_EXPORT void resinfo_free(resinfo* list) {
  while (list != nullptr) {
    resinfo* n = list->next;
    if ((list->flags & INFO_OWNNAMES) != 0) {
      std::free(list->name);
      std::free(list->kind);
    }
    std::free(list->help);
    vallist_free(list->choices);
    vallist_free(list->defaults);
    std::free(list->class_);
    if (list->reference != nullptr && (list->flags & INFO_OWNNAMES) != 0) {
      attrlist_free(list->reference->query);
      std::free(list->reference->attrname);
      std::free(list->reference);
    }
    std::free(list);
    list = n;
  }
}

// The result points into the list itself, so it is valid only as long as the list is.
QEV_EXPORT resinfo* resinfo_find(const resinfo* list, const char* name) {
  if (name == nullptr) return nullptr;
  for (; list != nullptr; list = list->next)
    if (list->name != nullptr && vdstricmp(list->name, name) == 0) return const_cast<resinfo*>(list);
  return nullptr;
}

// Writes the value list that resinfo_read parses, in the same order: kind, flags, help, defaults.
// It may change the record, because one with a reference gets its choices reloaded first. The
// caller owns the result.
QEV_EXPORT vallist resinfo_describe(resinfo* info) {
  if (info == nullptr) return nullptr;
  if (info->reference != nullptr) refresh_choices(info);
  const char* kind = info->kind != nullptr ? info->kind : "string";
  std::string k;
  bool trunc = false;
  if (std::strcmp(kind, "choice") == 0) {
    k = "choice";
    bool any = false;
    for (const val* c = info->choices; c != nullptr; c = c->next) {
      std::string q = " '";
      for (const char* t = c->text; *t != 0; ++t) {
        // Escapes what read_choices unescapes: the choice it's is written as 'it\'s'.
        if (*t == '\'' || *t == '\\') q += '\\';
        q += *t;
      }
      q += '\'';
      // The kind text stays below 1024 characters. Writing stops at the first choice that would
      // reach the limit, so the text never ends inside a quoted choice; 1018 characters plus a
      // choice such as 'abc' with its leading space make 1024, and that choice is left out.
      if (k.size() + q.size() >= 1024) {
        trunc = true;
        break;
      }
      k += q;
      any = true;
    }
    // Reached when the very first choice was too long; the placeholder keeps the list from reading
    // as empty.
    if (!any && trunc) k += " 'none'";
  } else if (std::strcmp(kind, "number") == 0 && info->low != info->high) {
    char b[64];
    std::snprintf(b, sizeof b, "%s %d %d", "number", info->low, info->high);
    k = b;
  } else {
    k = kind;
  }
  std::string f = (info->flags & INFO_RO) != 0 ? "ro" : "rw";
  // The truncation mark describes the text being written now, so the record's own mark is dropped
  // and set again only if choices were left out above.
  uint32_t flags = info->flags & ~static_cast<uint32_t>(INFO_TRUNC);
  if (trunc) flags |= INFO_TRUNC;
  for (const FlagWord& w : kFlags) {
    // Already written as the leading "ro" or "rw".
    if (w.bit == INFO_RO) continue;
    if ((flags & w.bit) != 0) {
      f += ' ';
      f += w.word;
    }
  }
  char b[64];
  std::snprintf(b, sizeof b, " %s%ld", "weight=", static_cast<long>(info->weight));
  f += b;
  // The class must stay last, because resinfo_read takes everything after "class=" to the end of
  // the text.
  f += " class=";
  f += info->class_ != nullptr ? info->class_ : "Not_Defined";
  vallist out = nullptr;
  vallist_add(&out, k.c_str());
  vallist_add(&out, f.c_str());
  vallist_add(&out, info->help != nullptr && *info->help != 0
                        ? info->help
                        : vdcatgets(Catd, qev::kCatSet, 146, "No help information is available."));
  list_append(&out, vallist_dup(info->defaults));
  return out;
}

QEV_EXPORT resinfo* resinfo_read(const char* name, const val* d) {
  resinfo* r = resinfo_new();
  r->flags = INFO_OWNNAMES;
  r->name = strdup(name != nullptr ? name : "");
  // An attribute described without values reads as a plain string.
  r->kind = strdup(d != nullptr ? d->text : "string");
  if (d != nullptr && d->next != nullptr) {
    const char* t = d->next->text;
    // Taken from the whole text and not word by word, so a class name that contains spaces
    // survives.
    if (const char* c = std::strstr(t, "class=")) r->class_ = strdup(c + 6);
    std::string s(t);
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == ' ') ++i;
      size_t j = s.find(' ', i);
      if (j == std::string::npos) j = s.size();
      std::string w = s.substr(i, j - i);
      i = j;
      if (w.empty()) continue;
      if (vdstrnicmp(w.c_str(), "weight=", 7) == 0) {
        r->weight = static_cast<int32_t>(std::strtol(w.c_str() + 7, nullptr, 10));
        continue;
      }
      // Words that match no entry are passed over. That is how "rw" is read: it stands for the
      // absence of INFO_RO.
      for (const FlagWord& f : kFlags)
        if (vdstricmp(w.c_str(), f.word) == 0) r->flags |= f.bit;
    }
  }
  const val* help = d != nullptr && d->next != nullptr ? d->next->next : nullptr;
  r->help = strdup(help != nullptr ? help->text : noinfo());
  if (help != nullptr) r->defaults = vallist_dup(help->next);
  if (std::strncmp(r->kind, "number", 6) == 0 && r->kind[6] != 0) parse_number(r);
  if (std::strncmp(r->kind, "choice", 6) == 0) {
    // The choices must be read before the kind is cut to the bare "choice", as they are part of
    // the same string.
    r->choices = read_choices(r->kind + 6);
    r->kind[6] = 0;
  }
  return r;
}

// Looks up the definition of the type named in attrs and returns its attributes, which the caller
// frees. Returns null when there is no database, no type, a failed query or no match. Classes and
// references the definition lacks are filled in from the process callouts.
QEV_EXPORT attrlist restype_get(resdb* db, attrlist attrs) {
  const char* type = attrlist_type(attrs);
  if (db == nullptr || type == nullptr) return nullptr;
  attrlist q = attrlist_build("type", "type", nullptr, "type name", type, nullptr, nullptr);
  reslist* found = nullptr;
  errinfo* e = resdb_query(db, q, nullptr, 1, &found);
  attrlist_free(q);
  if (e != nullptr || found == nullptr) {
    reslist_free(found);
    return nullptr;
  }
  attrlist d = found->attrs;
  // Detached so that freeing the answer leaves the attributes to be returned.
  found->attrs = nullptr;
  reslist_free(found);
  qev_p* p = get_qev_p();
  if (attrlist_find(d, "type classes") == nullptr) {
    vallist c = p->typeclasses_callout != nullptr ? p->typeclasses_callout(type) : nullptr;
    if (c == nullptr) c = val_new("Not_Defined");
    attrlist_setlist(&d, "type classes", c);
    vallist_free(c);
  }
  if (attrlist_find(d, "type references") == nullptr) {
    vallist c = p->typerefs_callout != nullptr ? p->typerefs_callout(type) : nullptr;
    attrlist_setlist(&d, "type references", c);
    vallist_free(c);
  }
  return d;
}

// Builds the records in the order of the "type attributes" value, except that "type" comes first.
// Returns null if the type has no definition. The result holds copies of the definition's text but
// borrows db in its references.
QEV_EXPORT resinfo* info_get(resdb* db, attrlist attrs) {
  attrlist d = restype_get(db, attrs);
  if (d == nullptr) return nullptr;
  const char* tname = nullptr;
  if (const attr* tn = attrlist_find(d, "type name"); tn != nullptr && tn->values != nullptr)
    tname = tn->values->text;
  std::string type = tname != nullptr ? tname : "";
  const attr* order = attrlist_find(d, "type attributes");
  const attr* thelp = attrlist_find(d, "type help");
  const attr* refs = attrlist_find(d, "type references");
  resinfo* head = nullptr;
  resinfo** tail = &head;
  resinfo* prev = nullptr;
  bool have_type = false;
  auto push = [&](resinfo* r) {
    r->prev = prev;
    *tail = r;
    tail = &r->next;
    prev = r;
  };
  if (order != nullptr) {
    for (const val* n = order->values; n != nullptr; n = n->next) {
      // A name listed twice keeps its first record.
      if (resinfo_find(head, n->text) != nullptr) continue;
      resinfo* r = nullptr;
      // This record is made here, not read from the definition: its help is the type's own help
      // and its default the type's name.
      if (vdstricmp(n->text, "type") == 0) {
        r = resinfo_new();
        r->flags = INFO_RO | INFO_SINGLE | INFO_NOCREATE | INFO_OWNNAMES;
        r->name = strdup("type");
        r->kind = strdup("string");
        r->help = strdup(thelp != nullptr && thelp->values != nullptr
                             ? thelp->values->text
                             : vdcatgets(Catd, qev::kCatSet, 145, "This is the type of this resource."));
        r->defaults = val_new(type.c_str());
        class_for(type.c_str(), "type", &r->class_, &r->weight);
        have_type = true;
        if (head != nullptr) {
          // "type" goes first.
          r->next = head;
          // The tail still points at the last record's next field, so later records are appended
          // correctly after this move.
          head->prev = r;
          head = r;
          continue;
        }
      } else {
        const attr* a = attrlist_find(d, n->text);
        // A listed name without a description in the definition gets no record.
        if (a == nullptr) continue;
        r = resinfo_read(a->name, a->values);
        if (r->class_ == nullptr) class_for(type.c_str(), r->name, &r->class_, &r->weight);
        if (std::strcmp(r->kind, "choice") == 0 && refs != nullptr) {
          // The references are a flat list of triples: attribute name, query text, attribute to
          // read from the answers. The loop moves three values at a time and ignores an incomplete
          // triple at the end.
          for (const val* v = refs->values; v != nullptr && v->next != nullptr && v->next->next != nullptr;
               v = v->next->next->next) {
            if (vdstricmp(v->text, r->name) != 0) continue;
            std::string qt = std::string(v->next->text) + "\n";
            const char* cur = qt.c_str();
            int32_t line = 0;
            int32_t col = 0;
            resource q{};
            if (res_parsebuf(&cur, &line, &col, &q) == nullptr && q.attrs != nullptr) {
              auto* ref = static_cast<resinfo_ref*>(xcalloc(1, sizeof(resinfo_ref)));
              ref->db = db;
              // The parsed attributes now belong to the record, and resinfo_free releases them.
              ref->query = q.attrs;
              ref->attrname = strdup(v->next->next->text);
              r->reference = ref;
            }
            break;
          }
          // INFO_TRUNC says the stored choices were cut short, so the full set is fetched at once.
          // Otherwise the stored choices stand until the next refresh.
          if (r->reference != nullptr && (r->flags & INFO_TRUNC) != 0) refresh_choices(r);
        }
      }
      push(r);
    }
  }
  // The type did not list "type" itself, so the record is added here with the general help text.
  if (!have_type) {
    resinfo* r = resinfo_new();
    r->flags = INFO_RO | INFO_SINGLE | INFO_NOCREATE | INFO_OWNNAMES;
    r->name = strdup("type");
    r->kind = strdup("string");
    r->help = strdup(vdcatgets(Catd, qev::kCatSet, 145, "This is the type of this resource."));
    r->defaults = val_new(type.c_str());
    class_for(type.c_str(), "type", &r->class_, &r->weight);
    r->next = head;
    if (head != nullptr) head->prev = r;
    head = r;
  }
  // Fix the back links after moving "type" to the front.
  resinfo* pv = nullptr;
  for (resinfo* r = head; r != nullptr; r = r->next) {
    r->prev = pv;
    pv = r;
  }
  attrlist_free(d);
  return head;
}

// Makes an independent copy of the type's records for one resource, then adds records for
// attributes the type does not describe. Each attr points into attrs, so attrs must outlive the
// result. An attribute the resource lacks has a null attr, which resinfo_print skips.
QEV_EXPORT resinfo* resinfo_get(const resinfo* type, attrlist attrs) {
  resinfo* head = nullptr;
  resinfo** tail = &head;
  for (const resinfo* t = type; t != nullptr; t = t->next) {
    resinfo* r = resinfo_new();
    r->flags = t->flags | INFO_OWNNAMES;
    r->name = dupz(t->name != nullptr ? t->name : "");
    r->kind = dupz(t->kind != nullptr ? t->kind : "string");
    r->help = dupz(t->help);
    r->low = t->low;
    r->high = t->high;
    r->choices = vallist_dup(t->choices);
    r->defaults = vallist_dup(t->defaults);
    r->class_ = dupz(t->class_);
    r->weight = t->weight;
    if (t->reference != nullptr) {
      auto* ref = static_cast<resinfo_ref*>(xcalloc(1, sizeof(resinfo_ref)));
      ref->db = t->reference->db;
      // The query is duplicated because resinfo_free releases it with each record; the database
      // pointer is shared.
      ref->query = attrlist_dup(t->reference->query);
      ref->attrname = dupz(t->reference->attrname);
      r->reference = ref;
    }
    r->attr = attrlist_find(attrs, r->name);
    *tail = r;
    tail = &r->next;
  }
  for (attr* a = attrs; a != nullptr; a = a->next) {
    if (resinfo_find(head, a->name) != nullptr) continue;
    resinfo* r = resinfo_new();
    r->name = strdup(a->name);
    r->kind = strdup("string");
    r->help = strdup(noinfo());
    r->attr = a;
    if (vdstricmp(a->name, "type") == 0) {
      r->flags = INFO_RO | INFO_SINGLE | INFO_NOCREATE | INFO_OWNNAMES;
      r->defaults = vallist_dup(a->values);
      r->next = head;
      head = r;
      // With an empty list the tail is still &head, and the next append would overwrite this
      // record. For attributes "type" then "name", moving the tail makes "name" follow "type".
      if (tail == &head) tail = &r->next;
      continue;
    }
    // Attributes the type does not describe are shown read-only and cannot be given at creation.
    r->flags = INFO_RO | INFO_NOCREATE | INFO_OWNNAMES;
    if (vdstricmp(a->name, "hostname") == 0 || vdstrnicmp(a->name, "ONC ", 4) == 0)
      r->flags |= INFO_HIDDEN | INFO_SINGLE;
    if (vdstricmp(a->name, "name") == 0) r->flags |= INFO_KEY;
    if (vdstricmp(a->name, "types created") == 0) r->flags |= INFO_HIDDEN;
    *tail = r;
    tail = &r->next;
  }
  const resinfo* ti = resinfo_find(head, "type");
  // Classes are filled in only if the resource itself has a type attribute; a class already copied
  // from the type is kept.
  if (ti != nullptr && ti->attr != nullptr) {
    const char* type = attrlist_type(attrs);
    for (resinfo* r = head; r != nullptr; r = r->next)
      if (r->class_ == nullptr) class_for(type, r->name, &r->class_, &r->weight);
  }
  resinfo* pv = nullptr;
  for (resinfo* r = head; r != nullptr; r = r->next) {
    r->prev = pv;
    pv = r;
  }
  return head;
}

// Prints the attributes the records point at. Hidden ones need RESINFO_PRINT_HIDDEN, and those
// both read-only and dynamic need RESINFO_PRINT_DYNAMIC. One that is all three needs both options.
QEV_EXPORT void resinfo_print(FILE* fp, const resource* res, const resinfo* list, int32_t flags) {
  if (fp == nullptr) return;
  for (const resinfo* r = list; r != nullptr; r = r->next) {
    if (r->attr == nullptr) continue;
    if ((r->flags & INFO_RO) != 0 && (r->flags & INFO_DYNAMIC) != 0 && (flags & RESINFO_PRINT_DYNAMIC) == 0)
      continue;
    if ((r->flags & INFO_HIDDEN) != 0 && (flags & RESINFO_PRINT_HIDDEN) == 0) continue;
    if ((r->flags & INFO_ENCRYPT) != 0) {
      // Values kept secret are never shown.
      attr hidden = *r->attr;
      // Only the local copy loses its values; the resource's attribute keeps them, and the name is
      // still printed.
      hidden.values = nullptr;
      attr_print(fp, &hidden);
      continue;
    }
    attr_print(fp, r->attr);
  }
  if ((flags & RESINFO_PRINT_ID) != 0 && res != nullptr)
    std::fprintf(fp, "%*s: %s;\n", 28, "resource identifier", resid_string(&res->rid));
}

// Builds an attribute list of the default values, one entry per named record. The records keep
// their lists: restype_get frees its own after the same attrlist_setlist call, so ownership does
// not pass.
QEV_EXPORT attrlist info_default(const resinfo* list) {
  attrlist out = nullptr;
  for (; list != nullptr; list = list->next) {
    if (list->name == nullptr) continue;
    attrlist_setlist(&out, list->name, list->defaults);
  }
  return out;
}

}  // extern "C"
