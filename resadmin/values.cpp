// Generic lists, values and attributes.
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/catalog.h"
#include "hostbase/dataarea.h"
#include "hostbase/regex.h"
#include "hostbase/utf8.h"
#include "qev_internal.h"

namespace {

// Lets the generic list code treat each element, and also the address of a list's head pointer, as
// a qev_node. That works only while next sits at offset 0 in val, attr and qev_node: a head
// pointer's address then acts as a node in front of the first element, so inserting or removing at
// the front needs no special case.
qev_node* N(void* p) { return static_cast<qev_node*>(p); }
const qev_node* N(const void* p) { return static_cast<const qev_node*>(p); }

// Node and text share one block sized from the text's offset plus len + 1, so a single free
// releases both. The text need not end at len, which is why the terminator is set by hand.
val* make_val(const char* text, size_t len) {
  auto* v = static_cast<val*>(xmalloc(offsetof(val, text) + len + 1));
  v->next = nullptr;
  std::memcpy(v->text, text, len);
  v->text[len] = 0;
  return v;
}

attr* make_attr(const char* name) {
  size_t len = std::strlen(name);
  auto* a = static_cast<attr*>(xmalloc(offsetof(attr, name) + len + 1));
  a->next = nullptr;
  a->values = nullptr;
  std::memcpy(a->name, name, len + 1);
  return a;
}

int cmp_val_icase(const void* a, const void* b) {
  return vdstricmp(static_cast<const val*>(a)->text, static_cast<const val*>(b)->text);
}
int cmp_val_exact(const void* a, const void* b) {
  return vdstrcmp(static_cast<const val*>(a)->text, static_cast<const val*>(b)->text);
}
int cmp_attr_name(const void* a, const void* b) {
  return vdstricmp(static_cast<const attr*>(a)->name, static_cast<const attr*>(b)->name);
}
int cmp_attr(const void* a, const void* b) {
  return attr_cmp(static_cast<const attr*>(a), static_cast<const attr*>(b));
}
void* dup_val(const void* v) { return val_dup(static_cast<const val*>(v)); }
void* dup_attr(const void* a) { return attr_dup(static_cast<const attr*>(a)); }
// The values go first, since the pointer to them lives in the attribute's own block.
void free_attr(void* a) {
  vallist_free(static_cast<attr*>(a)->values);
  std::free(a);
}

// The position of an attribute named `name` in a sorted list: the link
// whose next is the attribute (found) or where it would be inserted.
attr** find_slot(attrlist* link, const char* name, bool* found) {
  // Returning a link instead of an attribute lets callers read, replace or insert through the same
  // pointer, even at the head.
  attr** p = link;
  *found = false;
  while (*p != nullptr) {
    int c = vdstricmp((*p)->name, name);
    if (c == 0) {
      *found = true;
      break;
    }
    // A greater name ends the search because the list ascends by name. In a list out of that
    // order, an attribute further on would be missed and added a second time.
    if (c > 0) break;
    p = &(*p)->next;
  }
  return p;
}

attr* insert_new(attr** slot, const char* name, const char* text) {
  attr* a = attr_new(name, text);
  a->next = *slot;
  *slot = a;
  return a;
}

// Returns 1 when the text was inserted and 0 when an equal value was already there. The new node
// is built before the search and freed again on a duplicate. The list must already be in the order
// of the same cmp.
int32_t addsort(vallist* link, const char* text, qev_cmp_fn cmp) {
  val* v = val_new(text);
  void* found = nullptr;
  list_addelem(v, link, &found, cmp);
  if (found != nullptr) {
    val_free(v);
    return 0;
  }
  return 1;
}

// Orders by the collation rules of the current locale, so values that strcoll finds equal count as
// duplicates in addsort. The buffers are kept per thread to spare two allocations per comparison,
// and their last byte is forced to zero, so at most 12287 converted bytes are compared.
int i18n_cmp(const void* a, const void* b) {
  static thread_local std::vector<char> x(12288), y(12288);
  ansi_mbs(x.data(), static_cast<const val*>(a)->text, x.size());
  ansi_mbs(y.data(), static_cast<const val*>(b)->text, y.size());
  x.back() = 0;
  y.back() = 0;
  return std::strcoll(x.data(), y.data());
}

std::string lowered(const char* s) {
  std::string r(s);
  for (char& c : r)
    if (std::isupper(static_cast<unsigned char>(c))) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The match walk of attrlist_match / query_match.
int32_t match_walk(const attr* q, const attr* l, bool strict) {
  // Both lists must ascend by name, as l only moves forward. It stays put after a match, so a
  // repeated query name is tested against the same attribute. An empty query matches everything.
  while (q != nullptr) {
    while (l != nullptr && vdstricmp(l->name, q->name) < 0) l = l->next;
    if (l == nullptr || vdstricmp(l->name, q->name) != 0) return 0;
    if (strict) {
      // vallist_match accepts an empty list on either side. The strict walk therefore rejects an
      // attribute without values itself when the query asks for some: color=red fails against a
      // bare color here but passes in the loose walk.
      if (q->values != nullptr && (l->values == nullptr || !vallist_match(q->values, l->values))) return 0;
    } else if (!vallist_match(q->values, l->values)) {
      return 0;
    }
    q = q->next;
  }
  return 1;
}

// Breaks a long quoted value into lines of at most width - 2 characters.
std::string break_long(const std::string& q, int32_t width) {
  // Columns are counted as a terminal shows them: a tab at column 3 moves to 8, and a newline in
  // the value restarts at 0. With width 80, a backslash and newline are inserted once 78 columns
  // are filled.
  std::string out;
  int32_t count = 0;
  for (char ch : q) {
    out += ch;
    if (ch == '\t')
      count = (count / 8 + 1) * 8;
    else if (ch == '\n')
      count = 0;
    else
      ++count;
    if (count >= width - 2) {
      out += "\\\n";
      count = 0;
    }
  }
  return out;
}

// Newlines take up no column, so they are left out of the count.
int32_t printed_len(const std::string& q) {
  int32_t n = 0;
  for (char c : q)
    if (c != '\n') ++n;
  return n;
}

// Builds the printed form "name: value, value;" with names right-aligned so that values start at
// column 30. A null attribute or an empty name gives an empty string, without even the closing
// semicolon.
std::string display(const attr* a, int32_t width, int32_t force) {
  std::string s;
  if (a == nullptr || a->name[0] == 0) return s;
  char head[128];
  size_t nl = std::strlen(a->name);
  if (nl < 28) {
    // Right-aligns the name in 28 columns; with the colon and blank, values start at 30. "type"
    // gets 24 blanks in front.
    std::snprintf(head, sizeof head, "%*s: ", 28, a->name);
    s = head;
  } else {
    s = a->name;
    s += ": ";
  }
  int32_t col = 30;
  bool first = true;
  for (const val* v = a->values; v != nullptr; v = v->next) {
    // Copied into a string at once, because val_str returns a shared buffer that the next value
    // overwrites.
    std::string q = val_str(v->text, force);
    if (!first) {
      s += ", ";
      col += 2;
    }
    int32_t ql = printed_len(q);
    // With width 80, a quoted value of up to 47 characters stays whole; from 48 on it is broken
    // across lines.
    if (static_cast<int32_t>(q.size()) + 32 < width) {
      col += ql;
      // Keeps two columns free for the separator or the final semicolon. At width 80, a first
      // value of 40 reaches column 70; a second of 10 would reach 82, so it moves to a new line
      // and ends at 40. A first value never wraps here, as 30 + 47 + 2 is still below 80.
      if (col + 2 >= width) {
        s += "\n";
        s.append(30, ' ');
        col = 30 + ql;
      }
      s += q;
    } else {
      if (first) {
        // A long first value starts on its own line after a continuation backslash, unless its
        // text begins with a newline and so breaks the line already.
        if (!(q.size() >= 2 && q[0] == '"' && q[1] == '\n')) s += "\\\n";
      } else {
        s += "\n";
      }
      s += break_long(q, width);
      // Marks the line as full, so that a short value coming next starts a new line.
      col = width;
    }
    first = false;
  }
  s += ";\n";
  return s;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Generic lists.

QEV_EXPORT void list_addelem(void* node, void* link, void** found, qev_cmp_fn cmp) {
  qev_node* p = N(link);
  if (found != nullptr) *found = nullptr;
  while (p->next != nullptr) {
    int c = cmp(p->next, node);
    if (c == 0) {
      if (found != nullptr) *found = p->next;
      return;
    }
    if (c > 0) break;
    p = p->next;
  }
  N(node)->next = p->next;
  p->next = N(node);
}

// Moves every node of the source into the destination and leaves the source empty. Where keys are
// equal the source node takes the old one's place, and the old one is appended to replaced: a, b
// into a', c gives a, b, c with a' replaced. Both lists must be sorted by cmp.
QEV_EXPORT void list_addlist(void* srclink, void* dstlink, void** replaced, qev_cmp_fn cmp) {
  qev_node* src = N(srclink);
  qev_node* d = N(dstlink);
  qev_node** rtail = reinterpret_cast<qev_node**>(replaced);
  // New entries go after those already in the chain, so *replaced must be null or a valid list on
  // entry.
  if (rtail != nullptr)
    while (*rtail != nullptr) rtail = &(*rtail)->next;
  while (src->next != nullptr) {
    qev_node* n = src->next;
    src->next = n->next;
    n->next = nullptr;
    while (d->next != nullptr && cmp(d->next, n) < 0) d = d->next;
    if (d->next != nullptr && cmp(d->next, n) == 0) {
      qev_node* old = d->next;
      n->next = old->next;
      d->next = n;
      old->next = nullptr;
      if (rtail != nullptr) {
        *rtail = old;
        rtail = &old->next;
      }
    } else {
      n->next = d->next;
      d->next = n;
    }
    // The next search starts at the node just placed, which makes this a single pass but relies on
    // the source being sorted.
    d = n;
  }
}

// Takes out at most one element per key and hands it over through removed, still allocated. Both
// lists must be sorted. Unlike in list_addlist, removed itself may not be null.
QEV_EXPORT void list_remove(void* keylink, void* link, void** removed, qev_cmp_fn cmp) {
  qev_node* p = N(link);
  qev_node** rtail = reinterpret_cast<qev_node**>(removed);
  while (*rtail != nullptr) rtail = &(*rtail)->next;
  for (qev_node* k = N(keylink)->next; k != nullptr; k = k->next) {
    while (p->next != nullptr && cmp(p->next, k) < 0) p = p->next;
    if (p->next != nullptr && cmp(p->next, k) == 0) {
      qev_node* n = p->next;
      p->next = n->next;
      n->next = nullptr;
      *rtail = n;
      rtail = &n->next;
    }
  }
}

// Keeps the elements that have an equal key and moves the rest to removed. The key does not
// advance on a match, so duplicates in the list are all kept; with no keys, everything is moved.
QEV_EXPORT void list_intersect(void* keylink, void* link, void** removed, qev_cmp_fn cmp) {
  qev_node* p = N(link);
  qev_node* k = N(keylink)->next;
  qev_node** rtail = reinterpret_cast<qev_node**>(removed);
  while (*rtail != nullptr) rtail = &(*rtail)->next;
  while (p->next != nullptr) {
    qev_node* n = p->next;
    while (k != nullptr && cmp(n, k) > 0) k = k->next;
    if (k != nullptr && cmp(n, k) == 0) {
      p = n;
      continue;
    }
    p->next = n->next;
    n->next = nullptr;
    *rtail = n;
    rtail = &n->next;
  }
}

// Compares pairwise in list order; when one list is a prefix of the other, the longer one is
// greater.
QEV_EXPORT int list_cmp(const void* a, const void* b, qev_cmp_fn cmp) {
  const qev_node* x = N(a);
  const qev_node* y = N(b);
  for (; x != nullptr && y != nullptr; x = x->next, y = y->next) {
    int c = cmp(x, y);
    if (c != 0) return c;
  }
  if (x != nullptr) return 1;
  if (y != nullptr) return -1;
  return 0;
}

// Needs both lists sorted by cmp. y stays on its element after a match, so several equal elements
// in a are covered by one in b. An empty a is a subset of anything.
QEV_EXPORT int list_subset(const void* a, const void* b, qev_cmp_fn cmp) {
  const qev_node* y = N(b);
  for (const qev_node* x = N(a); x != nullptr; x = x->next) {
    while (y != nullptr && cmp(y, x) < 0) y = y->next;
    if (y == nullptr || cmp(y, x) != 0) return 0;
  }
  return 1;
}

QEV_EXPORT void* list_dup(const void* list, qev_dup_fn dup) {
  qev_node* head = nullptr;
  qev_node** tail = &head;
  for (const qev_node* n = N(list); n != nullptr; n = n->next) {
    qev_node* c = N(dup(n));
    c->next = nullptr;
    *tail = c;
    tail = &c->next;
  }
  return head;
}

QEV_EXPORT void list_free(void* list, qev_free_fn fn) {
  qev_node* n = N(list);
  while (n != nullptr) {
    // Read before fn runs, as fn releases the node.
    qev_node* next = n->next;
    fn(n);
    n = next;
  }
}

QEV_EXPORT void list_print(FILE* fp, const void* list, qev_print_fn fn) {
  for (const qev_node* n = N(list); n != nullptr; n = n->next) fn(fp, n);
}

// Walks to the end on each call. The chain is linked, not copied, so its nodes belong to this list
// afterwards; a null chain changes nothing.
QEV_EXPORT void list_append(void* link, void* chain) {
  qev_node* p = N(link);
  while (p->next != nullptr) p = p->next;
  p->next = N(chain);
}

// Sorts the first count nodes, or all of them when count is zero or less, and returns the new
// head, which the caller must store in place of the old one.
QEV_EXPORT void* list_sort(void* list, int32_t count, qev_cmp_fn cmp) {
  qev_node* head = N(list);
  if (head == nullptr || head->next == nullptr) return head;
  if (count <= 0) {
    count = 0;
    for (qev_node* n = head; n != nullptr; n = n->next) ++count;
  }
  std::vector<qev_node*> v;
  v.reserve(static_cast<size_t>(count));
  for (qev_node* n = head; n != nullptr && static_cast<int32_t>(v.size()) < count; n = n->next) v.push_back(n);
  // Saved before relinking, so nodes beyond count stay attached, unsorted, behind the sorted part.
  qev_node* rest = v.back()->next;
  // qsort passes cmp the addresses of array slots, so here it receives pointers to node pointers,
  // whereas the other list functions pass the nodes themselves. The order of equal elements is
  // unspecified.
  std::qsort(v.data(), v.size(), sizeof(qev_node*), cmp);
  for (size_t i = 0; i + 1 < v.size(); ++i) v[i]->next = v[i + 1];
  v.back()->next = rest;
  return v.front();
}

// ---------------------------------------------------------------------------
// Values.

QEV_EXPORT val* val_new(const char* text) {
  if (text == nullptr) text = "";
  return make_val(text, std::strlen(text));
}

// Strips whitespace at both ends but keeps it inside, so "  a b " becomes "a b". Returns null for
// null or blank text, unlike val_new, which then makes an empty value.
QEV_EXPORT val* val_new_nosp(char* text) {
  if (text == nullptr) return nullptr;
  const char* b = text;
  while (*b != 0 && std::isspace(static_cast<unsigned char>(*b))) ++b;
  const char* e = b + std::strlen(b);
  while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  if (e == b) return nullptr;
  return make_val(b, static_cast<size_t>(e - b));
}

QEV_EXPORT val* val_dup(const val* v) { return make_val(v->text, std::strlen(v->text)); }
QEV_EXPORT void val_free(val* v) { std::free(v); }
QEV_EXPORT void val_print(FILE* fp, const val* v) { std::fprintf(fp, "%s ", v->text); }

// Returns the text ready for printing, quoted if force is set or if it holds special characters or
// outer blanks. The result lives in a buffer that later calls reuse and may free, so copy it
// before calling again.
QEV_EXPORT char* val_str(const char* text, int32_t force) {
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  qev_t* t = get_qev_t();
  // Worst case: every character escaped, two quotes and the terminator.
  size_t need = 2 * n + 3;
  if (need < 2048) need = 2048;
  if (t->textbuf_size < need) {
    std::free(t->textbuf);
    t->textbuf = static_cast<char*>(xmalloc(need));
    t->textbuf_size = need;
  }
  char* out = t->textbuf;
  if (n == 0) {
    std::strcpy(out, "\"\"");
    return out;
  }
  bool quote = force != 0 || std::strpbrk(text, ":,;\\\n\"#") != nullptr || text[0] == ' ' || text[0] == '\t' ||
               text[n - 1] == ' ' || text[n - 1] == '\t';
  char* o = out;
  if (quote) *o++ = '"';
  for (const char* c = text; *c != 0; ++c) {
    // Both characters are also in the set that triggers quoting, so escapes appear only inside
    // quotes: a"b becomes "a\"b".
    if (*c == '"' || *c == '\\') *o++ = '\\';
    *o++ = *c;
  }
  if (quote) *o++ = '"';
  *o = 0;
  return out;
}

QEV_EXPORT val* vallist_add(vallist* link, const char* text) {
  val* v = val_new(text);
  list_append(link, v);
  return v;
}

QEV_EXPORT int32_t vallist_addsort(vallist* link, const char* text) { return addsort(link, text, cmp_val_icase); }
QEV_EXPORT int32_t vallist_addsort_exact(vallist* link, const char* text) {
  return addsort(link, text, cmp_val_exact);
}
// This order can differ from that of vallist_addsort, so a list should be filled by only one of
// the two.
QEV_EXPORT int32_t i18n_vallist_addsort(vallist* link, const char* text) { return addsort(link, text, i18n_cmp); }

// The arguments must end with a null pointer; values keep the order of the call, and duplicates
// stay.
QEV_EXPORT vallist vallist_build(const char* first, ...) {
  vallist list = nullptr;
  val** tail = &list;
  va_list ap;
  va_start(ap, first);
  for (const char* t = first; t != nullptr; t = va_arg(ap, const char*)) {
    *tail = val_new(t);
    tail = &(*tail)->next;
  }
  va_end(ap);
  return list;
}

QEV_EXPORT vallist vallist_dup(const val* list) { return static_cast<val*>(list_dup(list, dup_val)); }

// Returns null so that callers can free a list and clear their pointer in one assignment.
QEV_EXPORT vallist vallist_free(vallist list) {
  list_free(list, [](void* v) { std::free(v); });
  return nullptr;
}

// Scans to the end without relying on order, so it also suits lists filled by vallist_add. The
// result points into the list and is not a copy.
QEV_EXPORT val* vallist_find(const val* list, const char* text) {
  for (; list != nullptr; list = list->next)
    if (vdstricmp(list->text, text) == 0) return const_cast<val*>(list);
  return nullptr;
}

QEV_EXPORT val* vallist_find_exact(const val* list, const char* text) {
  for (; list != nullptr; list = list->next)
    if (vdstrcmp(list->text, text) == 0) return const_cast<val*>(list);
  return nullptr;
}

// Compares with vdstrcmp, as vallist_find_exact does, and removes only the first match.
QEV_EXPORT void vallist_remove(vallist* link, const char* text) {
  for (val** p = link; *p != nullptr; p = &(*p)->next) {
    if (vdstrcmp((*p)->text, text) == 0) {
      val* v = *p;
      *p = v->next;
      val_free(v);
      return;
    }
  }
}

QEV_EXPORT int vallist_cmp(const val* a, const val* b) { return list_cmp(a, b, cmp_val_icase); }
QEV_EXPORT int vallist_cmp_exact(const val* a, const val* b) { return list_cmp(a, b, cmp_val_exact); }

// True as soon as the lists share one value. An empty list on either side counts as no restriction
// and also matches.
QEV_EXPORT int32_t vallist_match(const val* a, const val* b) {
  if (a == nullptr || b == nullptr) return 1;
  for (; a != nullptr; a = a->next)
    if (vallist_find(b, a->text) != nullptr) return 1;
  return 0;
}

QEV_EXPORT int32_t vallist_patmatch(const val* patterns, const val* values) {
  if (patterns == nullptr || values == nullptr) return 1;
  // "*" is a wildcard of its own, handled before any regular expression is compiled, and only as
  // the first pattern.
  if (std::strcmp(patterns->text, "*") == 0) return 1;
  for (const val* p = patterns; p != nullptr; p = p->next) {
    // Pattern and value are both lowered, which makes the match ignore case.
    std::string lp = lowered(p->text);
    char* prog = regex_cmp(lp.c_str());
    // A pattern that does not compile ends the search with no match, even if later patterns
    // remain.
    if (prog == nullptr) return 0;
    bool hit = false;
    for (const val* v = values; v != nullptr && !hit; v = v->next) {
      std::string lv = lowered(v->text);
      hit = regex_exec(prog, lv.c_str()) != nullptr;
    }
    regex_done(prog);
    if (hit) return 1;
  }
  return 0;
}

QEV_EXPORT void vallist_print(FILE* fp, const val* list) {
  for (; list != nullptr; list = list->next) std::fprintf(fp, "%s ", list->text);
  std::fputc('\n', fp);
}

// ---------------------------------------------------------------------------
// Attributes.

QEV_EXPORT attr* attr_new(const char* name, const char* text) {
  attr* a = make_attr(name != nullptr ? name : "");
  if (text != nullptr && *text != 0) a->values = val_new(text);
  return a;
}

QEV_EXPORT attr* attr_dup(const attr* a) {
  attr* c = make_attr(a->name);
  c->values = vallist_dup(a->values);
  return c;
}

// Names decide first, then the values in list order, so red, blue and blue, red are different.
QEV_EXPORT int attr_cmp(const attr* a, const attr* b) {
  int c = vdstricmp(a->name, b->name);
  return c != 0 ? c : vallist_cmp(a->values, b->values);
}

QEV_EXPORT int32_t attr_hasval(const attr* a, const char* text) {
  return a != nullptr && vallist_find(a->values, text) != nullptr ? 1 : 0;
}

// Returns the full length without the terminator, even when the output was cut, so callers can
// size a buffer from it. With measure set, nothing is written. A size of 10 stores at most 9
// characters.
QEV_EXPORT int32_t attr_sprintf(char* buf, int32_t size, int32_t width, const attr* a, int32_t force,
                                int32_t measure) {
  std::string s = display(a, width, force);
  if (measure == 0 && buf != nullptr && size > 0) {
    size_t n = s.size() < static_cast<size_t>(size) ? s.size() : static_cast<size_t>(size) - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  return static_cast<int32_t>(s.size());
}

// Measures first, then formats: up to 159 characters fit the stack buffer with their terminator,
// and longer text gets a block of n + 1.
QEV_EXPORT void attr_print(FILE* fp, const attr* a) {
  char small[160];
  int32_t n = attr_sprintf(nullptr, 0, 80, a, 0, 1);
  if (n < static_cast<int32_t>(sizeof small)) {
    attr_sprintf(small, sizeof small, 80, a, 0, 0);
    std::fputs(small, fp);
    return;
  }
  char* big = static_cast<char*>(xmalloc(static_cast<size_t>(n) + 1));
  attr_sprintf(big, n + 1, 80, a, 0, 0);
  std::fputs(big, fp);
  std::free(big);
}

QEV_EXPORT attr* attrlist_set(attrlist* link, const char* name, const char* text) {
  bool found = false;
  attr** slot = find_slot(link, name, &found);
  if (!found) return insert_new(slot, name, text);
  attr* a = *slot;
  // The old values are freed before text is copied, so text must not point into them.
  a->values = vallist_free(a->values);
  if (text != nullptr && *text != 0) a->values = val_new(text);
  return a;
}

QEV_EXPORT attr* attrlist_setlist(attrlist* link, const char* name, const val* values) {
  bool found = false;
  attr** slot = find_slot(link, name, &found);
  attr* a = found ? *slot : insert_new(slot, name, nullptr);
  // Frees before copying as well, so values must not be this attribute's own list. The caller
  // keeps ownership of values.
  a->values = vallist_free(a->values);
  a->values = vallist_dup(values);
  return a;
}

QEV_EXPORT attr* attrlist_add(attrlist* link, const char* name, const char* text) {
  bool found = false;
  attr** slot = find_slot(link, name, &found);
  if (!found) return insert_new(slot, name, text);
  // On an existing attribute, empty text is added as an empty value; on a new one, attr_new leaves
  // the values empty.
  if (text != nullptr) vallist_add(&(*slot)->values, text);
  return *slot;
}

QEV_EXPORT attr* attrlist_addlist(attrlist* link, const char* name, const val* values) {
  bool found = false;
  attr** slot = find_slot(link, name, &found);
  attr* a = found ? *slot : insert_new(slot, name, nullptr);
  // The copy is complete before anything is linked, so values may even be this attribute's own
  // list.
  list_append(&a->values, vallist_dup(values));
  return a;
}

// Adds the text only if the attribute is absent or has no values; existing values win.
QEV_EXPORT attr* attrlist_default(attrlist* link, const char* name, const char* text) {
  attr* a = attrlist_find(*link, name);
  if (a != nullptr && a->values != nullptr) return a;
  return attrlist_add(link, name, text);
}

// Each name is followed by its values and a null, and one more null ends the list: "color", "red",
// "blue", null, "size", null, null gives color with two values and size with none. Attributes end
// up sorted by name, and a repeated name collects further values.
QEV_EXPORT attrlist attrlist_build(const char* name, ...) {
  attrlist list = nullptr;
  va_list ap;
  va_start(ap, name);
  while (name != nullptr) {
    attrlist_add(&list, name, nullptr);
    for (const char* t = va_arg(ap, const char*); t != nullptr; t = va_arg(ap, const char*)) {
      attr* a = attrlist_find(list, name);
      vallist_add(&a->values, t);
    }
    name = va_arg(ap, const char*);
  }
  va_end(ap);
  return list;
}

QEV_EXPORT attr* attrlist_find(const attr* list, const char* name) {
  if (name == nullptr) return nullptr;
  for (; list != nullptr; list = list->next)
    if (vdstricmp(list->name, name) == 0) return const_cast<attr*>(list);
  return nullptr;
}

QEV_EXPORT int32_t attrlist_hasattr(const attr* list, const char* name, const char* text) {
  const attr* a = attrlist_find(list, name);
  return a != nullptr ? attr_hasval(a, text) : 0;
}

// The result points into the list and lasts only as long as that value.
QEV_EXPORT char* attrlist_type(const attr* list) {
  const attr* a = attrlist_find(list, "type");
  return a != nullptr && a->values != nullptr ? const_cast<char*>(a->values->text) : nullptr;
}

QEV_EXPORT int32_t attrlist_match(const attr* query, const attr* list) { return match_walk(query, list, false); }
QEV_EXPORT int32_t query_match(const attr* query, const attr* list) { return match_walk(query, list, true); }
QEV_EXPORT int32_t attrlist_equal(const attr* a, const attr* b) { return list_cmp(a, b, cmp_attr) == 0 ? 1 : 0; }
// Compares whole attributes, so color=red is not a subset of color=red, blue.
QEV_EXPORT int32_t attrlist_subset(const attr* a, const attr* b) { return list_subset(a, b, cmp_attr); }

// Works on a copy, so from is left as it was. An attribute in both lists takes its values from
// from; the two value lists are not combined. Both lists must be sorted by name.
QEV_EXPORT void attrlist_merge(attrlist* from, attrlist* into) {
  attrlist copy = attrlist_dup(*from);
  void* replaced = nullptr;
  list_addlist(&copy, into, &replaced, cmp_attr_name);
  attrlist_free(static_cast<attr*>(replaced));
}

// Matches by name only. If something was removed, *keys is freed and then holds the removed
// attributes with their values; otherwise it keeps the original keys.
QEV_EXPORT void attrlist_remove(attrlist* keys, attrlist* link) {
  void* removed = nullptr;
  list_remove(keys, link, &removed, cmp_attr_name);
  if (removed != nullptr) {
    attrlist_free(*keys);
    *keys = static_cast<attr*>(removed);
  }
}

// Only names count: kept attributes retain their own values, the others are freed, and keys is
// unchanged.
QEV_EXPORT void attrlist_intersect(attrlist* keys, attrlist* link) {
  void* removed = nullptr;
  list_intersect(keys, link, &removed, cmp_attr_name);
  attrlist_free(static_cast<attr*>(removed));
}

// Moves the named attributes to the front in the given order; the others follow in their old
// order. Order c, a turns a, b, c into c, a, b. Afterwards the list may no longer ascend by name,
// which find_slot and the merging functions need.
QEV_EXPORT void attrlist_order(const attr* order, attrlist* link) {
  attr** front = link;  // the link after the last attribute moved
  for (const attr* o = order; o != nullptr; o = o->next) {
    // Starting at front skips the attributes already placed.
    for (attr** p = front; *p != nullptr; p = &(*p)->next) {
      if (vdstricmp((*p)->name, o->name) != 0) continue;
      attr* a = *p;
      *p = a->next;
      a->next = *front;
      *front = a;
      front = &a->next;
      break;
    }
  }
}

// Returns the first violation, or null if there is none. Lengths equal to the limits are refused
// too, leaving room for a terminator.
QEV_EXPORT errinfo* attrlist_legal(const attr* list) {
  for (; list != nullptr; list = list->next) {
    if (std::strlen(list->name) >= QEV_NAME_MAX)
      return qev::qev_err(21, 2, "Attribute '%s' has a name that is too long", list->name);
    for (const val* v = list->values; v != nullptr; v = v->next)
      if (std::strlen(v->text) >= QEV_VALUE_MAX)
        return qev::qev_err(21, 4, "Attribute '%s', value is too long", list->name);
  }
  return nullptr;
}

QEV_EXPORT attrlist attrlist_dup(const attr* list) { return static_cast<attr*>(list_dup(list, dup_attr)); }
QEV_EXPORT void attrlist_free(attrlist list) { list_free(list, free_attr); }
QEV_EXPORT void attrlist_print(FILE* fp, const attr* list) {
  for (; list != nullptr; list = list->next) attr_print(fp, list);
}

}  // extern "C"
