// The resource-type registry, the calling rules of the handlers, the
// handlers exported for services and the start-up check of a database.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "hostbase/catalog.h"
#include "hostbase/sysdesc.h"
#include "hostbase/timefmt.h"
#include "hostbase/utf8.h"
#include "qev/qevsvc.h"
#include "qev/registry.h"
#include "qev/resdb.h"
#include "qev_internal.h"

namespace {

using qev::qev_err;

// Both the type part and the code part of the number must match, so an error of another library
// with the same code is not mistaken for ours. A null error, meaning success, gives false.
bool is_qev(const errinfo* e, int32_t code) {
  return e != nullptr && ERR_TYPE(e->number) == ERRT_QEV && ERR_CODE(e->number) == code;
}

char* dupz(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// The second argument is the English text used when the message catalogue has no entry for the
// number, so it must carry the same format directives as the catalogue text.
const char* cat(int32_t n, const char* def) { return vdcatgets(Catd, qev::kCatSet, n, def); }

// A private copy of an error (the thread's record is overwritten by later
// calls).
struct Kept {
  int32_t number = 0;
  std::string text;
  // Tells "nothing kept" apart from a kept error; the number alone could not, since it starts at
  // 0.
  bool have = false;
  // By default the first error wins and later ones are ignored; with last set, each new error
  // replaces the one before. Null is ignored in both modes, so a later success does not erase a
  // kept error.
  void keep(const errinfo* e, bool last = false) {
    if (e == nullptr || (have && !last)) return;
    number = e->number;
    text = e->text != nullptr ? e->text : "";
    have = true;
  }
  // Returns null when nothing was kept, so the result can be returned directly as the outcome of a
  // handler. The temporary record only borrows the text of this object, hence the duplicate: the
  // caller's error must outlive the Kept object.
  errinfo* get() const {
    if (!have) return nullptr;
    errinfo tmp{number, const_cast<char*>(text.c_str())};
    return err_dup(&tmp);
  }
};

attrhand_fn afn(const handler* h) { return reinterpret_cast<attrhand_fn>(h->fn); }

// INFO_OWNNAMES decides who owns the kind string. With the flag the old string is freed and a heap
// copy stored; without it the pointer is stored as it is, so callers must pass text that outlives
// the info, such as a literal.
void set_kind(resinfo* info, const char* kind) {
  if ((info->flags & INFO_OWNNAMES) != 0) {
    std::free(info->kind);
    info->kind = strdup(kind);
  } else {
    info->kind = const_cast<char*>(kind);
  }
}

// Fills in help only where none, or an empty text, was given at registration. Handlers can
// therefore call it unconditionally in OP_INIT without losing the help of the registering service.
void set_help(resinfo* info, const char* text) {
  if (info->help == nullptr || *info->help == 0) {
    std::free(info->help);
    info->help = strdup(text);
  }
}

// The new value goes to the front because the first default is the one quoted in messages and the
// one that survives for single-valued attributes. With defaults "b" and text "a" the list becomes
// "a", "b".
void prepend_default(resinfo* info, const char* text) {
  if (text == nullptr) return;
  val* v = val_new(text);
  v->next = info->defaults;
  info->defaults = v;
}

// The query of a reference as one text: "name: v1 v2; name2: ...".
std::string query_text(const attr* q) {
  std::string s;
  for (; q != nullptr; q = q->next) {
    if (!s.empty()) s += "; ";
    s += q->name;
    s += ":";
    for (const val* v = q->values; v != nullptr; v = v->next) {
      s += " ";
      s += v->text;
    }
  }
  return s;
}

// Refreshes the entry of one attribute in the type's description, which is what clients see when
// they query for types. The entry is keyed by the attribute's name, so a repeated call replaces
// the earlier text.
void describe_into(restype* t, resinfo* info) {
  vallist d = resinfo_describe(info);
  attrlist_setlist(&t->description, info->name, d);
  vallist_free(d);
}

restype* type_of(const attr* list) { return restype_lookup(attrlist_type(list)); }

}  // namespace

extern "C" {

// Names are compared with vdstricmp, the same comparison that sorts the list in attrhand_set. Null
// arguments give null, so the result of a failed type lookup can be passed straight in.
QEV_EXPORT handler* attrhand_find(const restype* type, const char* name) {
  if (type == nullptr || name == nullptr) return nullptr;
  for (handler* h = type->handlers; h != nullptr; h = h->next)
    if (h->info != nullptr && h->info->name != nullptr && vdstricmp(h->info->name, name) == 0) return h;
  return nullptr;
}

// Releases the handler and its info but not arg, which stays the property of whoever registered
// it.
QEV_EXPORT void handler_free(handler* h) {
  if (h == nullptr) return;
  resinfo_free(h->info);
  std::free(h);
}

// Frees a whole chain of types with their handlers and descriptions. The name, the class list and
// the database of a type are borrowed pointers and are left alone.
QEV_EXPORT void typelist_free(restype* types) {
  qev_p* p = get_qev_p();
  while (types != nullptr) {
    // The successor is read before the type is released; the handler loop below does the same.
    restype* n = types->next;
    for (handler* h = types->handlers; h != nullptr;) {
      handler* hn = h->next;
      handler_free(h);
      h = hn;
    }
    handler_free(types->reshandler);
    attrlist_free(types->description);
    // The process record caches the type last used. The cache must be cleared before the memory
    // goes, or a later lookup could return a freed type.
    if (p != nullptr && p->last_type == types) p->last_type = nullptr;
    std::free(types);
    types = n;
  }
}

// Registers a type, or returns the existing one when the name is already known; in that case the
// other arguments are ignored and nothing is changed. The name and classes pointers are stored,
// not copied, so they must live as long as the type.
QEV_EXPORT restype* type_init(const char* name, uint32_t flags, const char* help, resdb* db, reshand_fn fn,
                              void* arg, vallist classes) {
  if (name == nullptr) return nullptr;
  if (restype* t = restype_lookup(name)) return t;
  qev_p* p = get_qev_p();
  auto* t = static_cast<restype*>(xcalloc(1, sizeof(restype)));
  t->name = name;
  t->flags = flags;
  t->database = db;
  t->classes = classes;
  // Each type is also readable as a resource. This identifier and the sequence number 1 are what
  // queryhand_types hands out and retrvhand_types later compares, so both must stay fixed once the
  // type is registered.
  resid_set(&t->rid);
  t->rid.seq = 1;
  auto* rh = static_cast<handler*>(xcalloc(1, sizeof(handler)));
  rh->fn = reinterpret_cast<void*>(fn);
  rh->arg = arg;
  rh->db = db;
  t->reshandler = rh;
  // The description is the attribute list of that resource. Its "type" value is the word "type"
  // and not the type's own name; queryhand_types depends on it to answer queries for types.
  attrlist_set(&t->description, "type", "type");
  attrlist_set(&t->description, "type name", name);
  attrlist_set(&t->description, "type attributes", "type");
  attrlist_set(&t->description, "type help",
               help != nullptr ? help : cat(122, "No resource type information is available."));
  attrlist_setlist(&t->description, "type classes", classes);
  // Appending at the tail keeps registration order, which is the order of query answers and of the
  // start-up check.
  restype** tail = &p->types;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = t;
  // Every type gets a "type" attribute whose default is its own name, so a resource created
  // without one still receives it. The list can be freed afterwards because attrhand_set
  // duplicates the defaults.
  vallist def = val_new(name);
  attrhand_set(t, "type", flags, help, def, hand_string, nullptr, "Not_Defined", 0);
  vallist_free(def);
  return t;
}

// Adds one attribute to a type: builds its info, lets the handler complete it through OP_INIT,
// publishes it in the type's description and links it in. Null is returned for missing arguments
// and for a name already registered, so the first registration stands.
QEV_EXPORT handler* attrhand_set(restype* type, const char* name, uint32_t flags, const char* help,
                                 const val* defaults, attrhand_fn fn, void* arg, const char* class_,
                                 int32_t weight) {
  if (type == nullptr || name == nullptr || fn == nullptr) return nullptr;
  if (attrhand_find(type, name) != nullptr) return nullptr;
  resinfo* info = resinfo_new();
  info->flags = flags;
  info->help = dupz(help);
  // The name and the kind are borrowed pointers; the name must outlive the type. Help, defaults
  // and class are private copies.
  info->name = const_cast<char*>(name);
  info->kind = const_cast<char*>("string");
  info->defaults = vallist_dup(defaults);
  info->class_ = dupz(class_ != nullptr ? class_ : "Not_Defined");
  info->weight = weight;
  // OP_INIT needs an attribute to work on, but no resource exists yet. An empty one serves for the
  // call and is dropped afterwards; whatever the handler wants to keep must go into info.
  attr* fresh = attr_new(name, nullptr);
  fn(arg, &type->description, fresh, OP_INIT, type->database, info);
  attrlist_free(fresh);
  // The "type" attribute is left out because describing it would overwrite the "type: type" entry
  // by which a description is recognised. The call comes after OP_INIT so that the handler's kind,
  // help and choices are included.
  if (vdstricmp(name, "type") != 0) describe_into(type, info);
  // This list records names in the order of registration, which the sorted handler list below
  // loses.
  attr* order = attrlist_find(type->description, "type attributes");
  if (order != nullptr) vallist_add(&order->values, name);
  // Only a handler that set a reference during OP_INIT gets here. Each reference adds exactly
  // three values: attribute, query and referenced attribute name. A missing last part is written
  // as an empty string so that readers can keep counting in threes.
  if (info->reference != nullptr) {
    attr* refs = attrlist_add(&type->description, "type references", nullptr);
    vallist_add(&refs->values, name);
    vallist_add(&refs->values, query_text(info->reference->query).c_str());
    vallist_add(&refs->values, info->reference->attrname != nullptr ? info->reference->attrname : "");
  }
  auto* h = static_cast<handler*>(xcalloc(1, sizeof(handler)));
  h->fn = reinterpret_cast<void*>(fn);
  h->arg = arg;
  h->info = info;
  h->db = type->database;
  // The list is kept sorted by name, and reshand_call runs the handlers in this order. In
  // rpcsvc_common "hostname" is registered before "administrator", yet "administrator" ends up
  // first.
  handler** slot = &type->handlers;
  while (*slot != nullptr && vdstricmp((*slot)->info->name, name) < 0) slot = &(*slot)->next;
  h->next = *slot;
  *slot = h;
  return h;
}

// Works like attrhand_set but asks the installed callout for the class and weight of the
// attribute. Without a callout, without a type name, or when the callout declines or gives no
// class, the attribute gets "Not_Defined" with weight 0.
QEV_EXPORT handler* attrhand_setvals(const char* typename_, restype* type, const char* name, uint32_t flags,
                                     const char* help, const val* defaults, attrhand_fn fn, void* arg) {
  qev_p* p = get_qev_p();
  char* cls = nullptr;
  int32_t weight = 0;
  if (p->classweight_callout == nullptr || typename_ == nullptr ||
      p->classweight_callout(typename_, name, &cls, &weight) == 0 || cls == nullptr) {
    // A callout may have set a class and still returned 0; that string is released before it is
    // replaced. The weight is reset too, since it may have been written as well.
    std::free(cls);
    cls = strdup("Not_Defined");
    weight = 0;
  }
  handler* h = attrhand_set(type, name, flags, help, defaults, fn, arg, cls, weight);
  // attrhand_set made its own copy of the class, so this one is released whether or not the
  // registration succeeded.
  std::free(cls);
  return h;
}

namespace {
// The permitted transports, built on first use and then shared by every type registered here. The
// handlers hold the pointer as their arg, so it is never freed.
vallist g_transports = nullptr;
// Registers the standard attributes of an RPC service. With callout set, class and weight come
// from the classweight callout under the name tn; otherwise they are "Protocol" and 1.
void rpcsvc_common(const char* tn, restype* type, uint32_t prog, uint32_t vers, uint32_t mask, bool callout) {
  auto set = [&](const char* name, uint32_t flags, const char* help, const val* defs, attrhand_fn fn, void* arg) {
    if (callout)
      attrhand_setvals(tn, type, name, flags, help, defs, fn, arg);
    else
      attrhand_set(type, name, flags, help, defs, fn, arg, "Protocol", 1);
  };
  set("hostname", 0x16b, nullptr, nullptr, hand_hostname, nullptr);
  set("administrator", 0, nullptr, nullptr, hand_administrator, nullptr);
  const char* onc = cat(119,
                        "The Open Network Computing (sunrpc) identification number for the\nclient to server "
                        "protocol provided by this service.");
  char b[32];
  std::snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(prog));
  // The number is passed twice, as default text and as a handler argument. hand_number replaces
  // the default from a non-null argument, but program number 0 turns into a null pointer, and then
  // the "0" in this list remains as the default. The flags 0x12b contain all bits of 0x121, so
  // attr_typecheck puts a differing value back to the default.
  vallist d = val_new(b);
  set("ONC program number", 0x12b, onc, d, hand_number, reinterpret_cast<void*>(static_cast<uintptr_t>(prog)));
  vallist_free(d);
  std::snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(vers));
  d = val_new(b);
  set("ONC version number", 0x12b, onc, d, hand_number, reinterpret_cast<void*>(static_cast<uintptr_t>(vers)));
  vallist_free(d);
  if (g_transports == nullptr) g_transports = vallist_build("TCP", "SPX", "UDP", "IPX", nullptr);
  // A zero mask means all four transports. Otherwise each bit selects one: a mask of 5 (1 + 4)
  // gives the defaults TCP and SPX. The mask affects only the defaults; the choices remain the
  // full shared list.
  if (mask == 0) mask = 15;
  vallist defs = nullptr;
  if ((mask & 1) != 0) vallist_add(&defs, "TCP");
  if ((mask & 2) != 0) vallist_add(&defs, "UDP");
  if ((mask & 4) != 0) vallist_add(&defs, "SPX");
  if ((mask & 8) != 0) vallist_add(&defs, "IPX");
  set("ONC transport", 0x123,
      cat(120,
          "The Open Network Computing (sunrpc) transport protocols supported are TCP (the\nTransport Control "
          "Protocol) or UDP (the User Datagram Protocol)."),
      defs, hand_choice, g_transports);
  vallist_free(defs);
}
}  // namespace

// The class and weight are fixed here; use rpcsvc_attrs_set where the callout should decide them.
QEV_EXPORT void rpcsvc_attrs(restype* type, uint32_t prog, uint32_t vers, uint32_t mask) {
  if (type == nullptr) return;
  rpcsvc_common(type->name, type, prog, vers, mask, false);
}

QEV_EXPORT void rpcsvc_attrs_set(const char* typename_, restype* type, uint32_t prog, uint32_t vers,
                                 uint32_t mask) {
  if (type == nullptr) return;
  rpcsvc_common(typename_, type, prog, vers, mask, true);
}

namespace {
// Puts a handler at the front of a list, so the newest registration is asked first. The first call
// also places the built-in handler for types, which therefore stays last; its zeroed arg and db
// are fine because the built-in functions ignore both.
void hand_push(handler** list, resdb* db, void* fn, void* arg, void* builtin) {
  if (*list == nullptr) {
    auto* b = static_cast<handler*>(xcalloc(1, sizeof(handler)));
    b->fn = builtin;
    *list = b;
  }
  auto* h = static_cast<handler*>(xcalloc(1, sizeof(handler)));
  h->fn = fn;
  h->arg = arg;
  h->db = db;
  h->next = *list;
  *list = h;
}
}  // namespace

QEV_EXPORT void queryhand_set(resdb* db, queryhand_fn fn, void* arg) {
  hand_push(&get_qev_p()->query_handlers, db, reinterpret_cast<void*>(fn), arg,
            reinterpret_cast<void*>(&queryhand_types));
}

QEV_EXPORT void retrvhand_set(resdb* db, retrvhand_fn fn, void* arg) {
  hand_push(&get_qev_p()->retrieve_handlers, db, reinterpret_cast<void*>(fn), arg,
            reinterpret_cast<void*>(&retrvhand_types));
}

QEV_EXPORT void defhand_init(resdb* db) {
  queryhand_set(db, hand_query, nullptr);
  retrvhand_set(db, hand_retrv, nullptr);
}

// Asks every query handler and joins their identifiers in one list. One failure discards the whole
// answer, so the caller gets either a complete list or an error with *ids null. The limit max goes
// to each handler separately: two handlers with max 10 may return 20 in total.
QEV_EXPORT errinfo* queryhand_call(attrlist query, residlist** ids, int32_t* modtime, int32_t max) {
  if (ids == nullptr) return qev_err(17, 125, "queryhand_call: illegal argument");
  *ids = nullptr;
  int32_t best = 0;
  for (handler* h = get_qev_p()->query_handlers; h != nullptr; h = h->next) {
    residlist* got = nullptr;
    int32_t t = 0;
    errinfo* e = reinterpret_cast<queryhand_fn>(h->fn)(h->arg, query, &got, &t, max, h->db);
    if (e != nullptr) {
      residlist_free(got);
      residlist_free(*ids);
      *ids = nullptr;
      return e;
    }
    // Compared as unsigned so that times past the signed 32-bit range, which look negative, still
    // count as later. A handler that leaves t at 0 does not influence the result.
    if (static_cast<uint32_t>(t) > static_cast<uint32_t>(best)) best = t;
    list_append(ids, got);
  }
  if (modtime != nullptr) *modtime = best;
  return nullptr;
}

// Loads a resource by its identifier from the first handler that knows it, then computes the
// requested dynamic attributes. The old attributes are dropped first, so after a failure the
// caller does not see stale ones.
QEV_EXPORT errinfo* retrvhand_call(resource* res, attrlist wanted) {
  if (res == nullptr) return qev_err(17, 125, "queryhand_call: illegal argument");
  attrlist_free(res->attrs);
  res->attrs = nullptr;
  // Prepared in advance so that an empty handler list also ends in "does not exist" and not in
  // success.
  errinfo* e = qev_err(12, 0, "Resource does not exist");
  Kept last;
  last.keep(e);
  bool ok = false;
  for (handler* h = get_qev_p()->retrieve_handlers; h != nullptr; h = h->next) {
    e = reinterpret_cast<retrvhand_fn>(h->fn)(h->arg, res, h->db);
    if (e == nullptr) {
      ok = true;
      break;
    }
    // Code 12 means that this handler does not hold the resource and the next one should be asked.
    // Any other error is a real failure and ends the search at once.
    if (!is_qev(e, 12)) return e;
    last.keep(e, true);
  }
  if (!ok) return last.get();
  const char* type = attrlist_type(res->attrs);
  if (type == nullptr) return qev_err(17, 126, "No type in internal resource!");
  restype* t = restype_lookup(type);
  // An unregistered type has no attribute handlers to run, so the resource is returned as it was
  // stored.
  if (t == nullptr) return nullptr;
  for (attr* w = wanted; w != nullptr; w = w->next) {
    handler* h = attrhand_find(t, w->name);
    // Only dynamic attributes are computed, and only those named in wanted that the resource
    // already carries. A null wanted list computes nothing, which spares callers the cost of
    // statistics or messages they did not ask for.
    if (h == nullptr || (h->info->flags & INFO_DYNAMIC) == 0) continue;
    attr* a = attrlist_find(res->attrs, w->name);
    if (a == nullptr) continue;
    if (errinfo* x = afn(h)(h->arg, &res->attrs, a, OP_RETRIEVE, h->db, h->info)) return x;
  }
  return nullptr;
}

// Checks the values against the flags of the attribute and repairs them in place, reporting the
// first problem found. An error therefore does not mean that the value is unusable: callers may
// either refuse the request or carry on with the repaired value, as the start-up check does.
QEV_EXPORT errinfo* attr_typecheck(resinfo* info, attr* a) {
  if (info == nullptr || a == nullptr) return nullptr;
  Kept first;
  // All three bits of 0x121 must be set for the value to be pinned to the default. A differing
  // value is replaced, not merely reported, and the message quotes the first default with "..." if
  // there are more.
  if ((info->flags & 0x121) == 0x121 && info->defaults != nullptr && vallist_cmp_exact(a->values, info->defaults) != 0) {
    vallist_free(a->values);
    a->values = vallist_dup(info->defaults);
    first.keep(qev_err(25, 127, "%s must be %s%s", a->name, info->defaults->text,
                       info->defaults->next != nullptr ? "..." : ""));
  }
  // An attribute that may not be empty gets its default. Values removed earlier by hand_choice,
  // hand_number or hand_range also end up here, which is why those handlers prune first and call
  // hand_attr afterwards.
  if (a->values == nullptr && (info->flags & INFO_NULLOK) == 0 && info->defaults != nullptr) {
    a->values = vallist_dup(info->defaults);
    first.keep(qev_err(3, 128, "attribute %s must have a value", a->name));
  }
  // For attributes that may be empty, a single empty string stands for "no value" and is
  // normalised to an empty list. Two values of which one is empty are left as they are.
  if ((info->flags & INFO_NULLOK) != 0 && a->values != nullptr && a->values->next == nullptr &&
      a->values->text[0] == 0) {
    a->values = vallist_free(a->values);
  }
  // Only the first value is kept: "a", "b", "c" becomes "a". This runs last so that a default of
  // several values put in above is shortened too.
  if ((info->flags & INFO_SINGLE) != 0 && a->values != nullptr && a->values->next != nullptr) {
    vallist_free(a->values->next);
    a->values->next = nullptr;
    first.keep(qev_err(24, 129, "%s has too many values", a->name));
  }
  return first.get();
}

// The common base of the attribute handlers, which do their own work and then pass the call on to
// here. It applies the flag rules and rejects calls that lack an info, list or attribute, or whose
// op has none of the five accepted bits.
QEV_EXPORT errinfo* hand_attr(void*, attrlist* list, attr* a, int32_t op, resdb*, resinfo* info) {
  if (info == nullptr || list == nullptr || a == nullptr || (op & (32 | 64 | 128 | 256 | 512)) == 0) {
    const char* n = info != nullptr && info->name != nullptr ? info->name : a != nullptr ? a->name : "";
    const char* t = list != nullptr ? attrlist_type(*list) : nullptr;
    return qev_err(17, 132, "hand_attr: illegal argument for attribute %s, type %s", n, t != nullptr ? t : "");
  }
  if ((op & OP_INIT) != 0) {
    set_help(info, cat(130, "No help information is available for this attribute."));
    return nullptr;
  }
  if ((op & OP_CHANGE) != 0) {
    if ((info->flags & INFO_RO) != 0) return qev_err(25, 133, "%s is a read-only attribute", a->name);
    return nullptr;
  }
  // The type check has to read the values before qev_crypt transforms them in place; in the other
  // order it would compare transformed text with the plain defaults.
  if ((op & OP_CHECK) != 0) {
    errinfo* e = attr_typecheck(info, a);
    if ((info->flags & INFO_ENCRYPT) != 0) qev_crypt(a->values);
    return e;
  }
  if ((op & OP_RETRIEVE) != 0) {
    if (a->values == nullptr) {
      const attr* src = attrlist_find(*list, a->name);
      // Copies the stored values when a is a separate attribute. If a is itself the entry of the
      // list, as in retrvhand_call, there is nothing to copy from.
      if (src != nullptr && src != a) a->values = vallist_dup(src->values);
    }
    return nullptr;
  }
  return nullptr;
}

// In OP_INIT a non-null arg is a text that becomes the first default. Handlers that delegate here
// with their own meaning of arg pass null, so it is not mistaken for a default.
QEV_EXPORT errinfo* hand_string(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_kind(info, "string");
    prepend_default(info, static_cast<const char*>(arg));
  }
  return hand_attr(arg, list, a, op, db, info);
}

QEV_EXPORT errinfo* hand_text(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_kind(info, "text");
    prepend_default(info, static_cast<const char*>(arg));
  }
  return hand_attr(arg, list, a, op, db, info);
}

// The arg is not a pointer but the greatest length in bytes, cast to one. Longer values are cut in
// place: with a limit of 4, "abcdef" is reported and stored as "abcd".
QEV_EXPORT errinfo* hand_limitstring(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) set_kind(info, "string");
  if ((op & OP_CHECK) != 0 && a != nullptr) {
    auto max = static_cast<size_t>(reinterpret_cast<uintptr_t>(arg));
    Kept last;
    for (val* v = a->values; v != nullptr; v = v->next) {
      if (std::strlen(v->text) > max) {
        // The message is built before the cut so that it shows the full value. When several values
        // are too long, the last one is reported.
        last.keep(qev_err(17, 134, "%s is longer than %ld characters", v->text, static_cast<long>(max)), true);
        v->text[max] = 0;
      }
    }
    if (last.have) return last.get();
  }
  return hand_attr(arg, list, a, op, db, info);
}

// The arg is the list of permitted values, copied into info during OP_INIT. Later checks use only
// that copy, which lets hand_boolean, hand_yesno and hand_refchoice share this check with choices
// they set up themselves.
QEV_EXPORT errinfo* hand_choice(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_kind(info, "choice");
    info->flags |= INFO_FIXED;
    if (arg == nullptr)
      return qev_err(17, 135, "hand_choice: illegal initialization for attribute %s", info->name);
    vallist_free(info->choices);
    info->choices = vallist_dup(static_cast<const val*>(arg));
  }
  if ((op & OP_CHECK) != 0 && a != nullptr && info != nullptr && info->choices != nullptr) {
    // A lone empty string on an attribute that may be empty is no choice, but it must not be
    // rejected either; attr_typecheck turns it into an empty list further down.
    bool only_empty_ok = (info->flags & INFO_NULLOK) != 0 && a->values != nullptr && a->values->next == nullptr &&
                         a->values->text[0] == 0;
    Kept first;
    if (!only_empty_ok) {
      // The pointer to the link makes removal the same for the first and for later values. After a
      // removal link stays put, since it already refers to the next value.
      val** link = &a->values;
      while (*link != nullptr) {
        if (vallist_find(info->choices, (*link)->text) != nullptr) {
          link = &(*link)->next;
          continue;
        }
        // The message quotes the rejected text, so it must be made before the value is freed.
        first.keep(qev_err(22, 136, "'%s' invalid choice for '%s'%s%s", (*link)->text, a->name,
                           info->defaults != nullptr ? cat(137, ", try ") : "",
                           info->defaults != nullptr ? info->defaults->text : ""));
        val* dead = *link;
        *link = dead->next;
        val_free(dead);
      }
    }
    // Runs even after a rejection, so that a list pruned to nothing gets its default. With choices
    // TCP and UDP, the value "XYZ" is removed and the default put back; the caller sees code 22
    // for the wrong choice rather than code 3 for the missing value.
    errinfo* e = hand_attr(arg, list, a, op, db, info);
    if (first.have) return first.get();
    return e;
  }
  return hand_attr(arg, list, a, op, db, info);
}

namespace {
// Shared set-up of the two-valued attributes. The arg is used only as a flag: non-null makes the
// first word the default, null the second. Defaults given at registration take precedence.
errinfo* bool_init(void* arg, resinfo* info, const char* helpno_text, int32_t helpno, const char* t, const char* f,
                   bool yesno) {
  set_help(info, cat(helpno, helpno_text));
  vallist_free(info->choices);
  info->choices = vallist_build(t, f, nullptr);
  // A yes/no attribute that is both read-only and marked INFO_NOCREATE gets no default. Both flags
  // are needed for this; with just one of them the default is still set.
  bool skip_default = yesno && (info->flags & (INFO_RO | INFO_NOCREATE)) == (INFO_RO | INFO_NOCREATE);
  if (info->defaults == nullptr && !skip_default) info->defaults = val_new(arg != nullptr ? t : f);
  set_kind(info, "choice");
  // Exactly one of the two words must be present, so emptiness is ruled out and the single-value
  // rule switched on, whatever flags were registered.
  info->flags &= ~static_cast<uint32_t>(INFO_NULLOK);
  info->flags |= INFO_SINGLE | INFO_RADIO;
  return nullptr;
}
}  // namespace

QEV_EXPORT errinfo* hand_boolean(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr)
    return bool_init(arg, info, "A boolean value of 'true' or 'false'.", 109, "True", "False", false);
  // Null is fine as arg here, because hand_choice reads it only in OP_INIT and otherwise takes the
  // choices from info.
  if ((op & OP_CHECK) != 0) return hand_choice(nullptr, list, a, op, db, info);
  return hand_attr(arg, list, a, op, db, info);
}

QEV_EXPORT errinfo* hand_yesno(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr)
    return bool_init(arg, info, "A boolean value of 'yes' or 'no'.", 110, "Yes", "No", true);
  if ((op & OP_CHECK) != 0) return hand_choice(nullptr, list, a, op, db, info);
  return hand_attr(arg, list, a, op, db, info);
}

// Accepts unsigned 32-bit decimal numbers. In OP_INIT a non-null arg is itself the number, cast to
// a pointer, and replaces the registered default; the number 0 cannot be given this way because it
// is the null pointer.
QEV_EXPORT errinfo* hand_number(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_kind(info, "number");
    info->low = info->high = 0;
    if (arg != nullptr) {
      char b[32];
      std::snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg)));
      vallist_free(info->defaults);
      info->defaults = val_new(b);
    }
  }
  if ((op & OP_CHECK) != 0 && a != nullptr) {
    Kept first;
    val** link = &a->values;
    while (*link != nullptr) {
      const char* s = (*link)->text;
      // Only plain digits count, so signs, blanks and the empty string are refused, while "0"
      // passes.
      size_t digits = 0;
      while (std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
      bool ok = digits > 0 && s[digits] == 0 && digits <= 10;
      // Two digit strings of equal length compare as text in the same order as their numbers, so
      // ten digits can be tested without a conversion that might overflow: "4294967295" passes and
      // "4294967296" does not. Shorter numbers always fit.
      if (ok && digits == 10) ok = std::strcmp(s, "4294967295") <= 0;
      if (ok) {
        link = &(*link)->next;
        continue;
      }
      // All digits but too big is told apart from malformed text: "99999999999" is too large,
      // "12a" is not a number. Leading zeros count as digits, so eleven zeros are also reported as
      // too large.
      if (digits >= 10 && s[digits] == 0)
        first.keep(qev_err(23, 138, "%s is too large", a->name));
      else
        first.keep(qev_err(23, 139, "%s is not a positive number", a->name));
      val* dead = *link;
      *link = dead->next;
      val_free(dead);
    }
    errinfo* e = hand_attr(arg, list, a, op, db, info);
    // A format error takes precedence over what hand_attr found, since a missing value there may
    // just be the result of the removal above.
    return first.have ? first.get() : e;
  }
  return hand_attr(arg, list, a, op, db, info);
}

// Accepts signed integers within bounds. The arg is a list whose first two texts are the lower and
// upper bound, for example "1" and "10".
QEV_EXPORT errinfo* hand_range(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_kind(info, "number");
    // Equal bounds mean "no range": without an arg both stay 0 and every integer that can be
    // parsed is accepted.
    info->low = info->high = 0;
    const val* r = static_cast<const val*>(arg);
    if (r != nullptr && r->next != nullptr) {
      // Tests only the first character of each bound, a digit or a minus sign, before strtol
      // converts it.
      auto numstart = [](const char* s) { return std::isdigit(static_cast<unsigned char>(*s)) || *s == '-'; };
      if (!numstart(r->text) || !numstart(r->next->text))
        return qev_err(17, 140, "illegal range for attribute %s", info->name);
      info->low = static_cast<int32_t>(std::strtol(r->text, nullptr, 10));
      info->high = static_cast<int32_t>(std::strtol(r->next->text, nullptr, 10));
    }
  }
  if ((op & OP_CHECK) != 0 && a != nullptr && info != nullptr) {
    Kept last;
    val** link = &a->values;
    while (*link != nullptr) {
      char* end = nullptr;
      // strtol reports overflow only through errno and never clears it, so an old value would make
      // a good number look bad.
      errno = 0;
      long n = std::strtol((*link)->text, &end, 10);
      // The three tests reject text without a number, trailing characters as in "5x", and numbers
      // that overflow a long. With bounds 1 and 10, "11" parses but is removed as out of range.
      bool num = end != (*link)->text && *end == 0 && errno == 0;
      if (num && (info->low == info->high || (n >= info->low && n <= info->high))) {
        link = &(*link)->next;
        continue;
      }
      if (!num)
        last.keep(qev_err(23, 141, "%s is not a number", a->name), true);
      else
        last.keep(qev_err(23, 142, "%s out of range (%d to %d)", a->name, info->low, info->high), true);
      val* dead = *link;
      *link = dead->next;
      val_free(dead);
    }
    errinfo* e = hand_attr(arg, list, a, op, db, info);
    return last.have ? last.get() : e;
  }
  return hand_attr(arg, list, a, op, db, info);
}

// Sets up a default name in this order: a default given at registration, the arg, the type name
// with the host, the host alone. Type name "Web" on host "alpha" gives "Web on alpha".
QEV_EXPORT errinfo* hand_name(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_help(info, cat(117,
                       "The name attribute is used to locate particular resources. A resource can\nhave more than "
                       "one name, and names do not have to be unique.\n"));
    set_kind(info, "string");
    if (info->defaults == nullptr) {
      if (arg != nullptr) {
        info->defaults = val_new(static_cast<const char*>(arg));
      } else {
        // During OP_INIT the list is the type's description, where type_init has already stored
        // "type name".
        const attr* tn = list != nullptr ? attrlist_find(*list, "type name") : nullptr;
        if (tn != nullptr && tn->values != nullptr) {
          char* s = nullptr;
          if (asprintf(&s, cat(118, "%s on %s"), tn->values->text, getlocalhost()) >= 0) {
            info->defaults = val_new(s);
            std::free(s);
          }
        } else {
          info->defaults = val_new(getlocalhost());
        }
      }
    }
    return nullptr;
  }
  return hand_string(nullptr, list, a, op, db, info);
}

// The default is always the local host, even if another was registered. With pinning flags such as
// 0x16b in rpcsvc_common, attr_typecheck then resets a resource that was stored on another machine
// to the present host.
QEV_EXPORT errinfo* hand_hostname(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_help(info, cat(111,
                       "This attribute gives the hostname of the machine on which the service that\ncontrols this "
                       "resource is running. It is used internally and cannot be\nchanged by the administrator."));
    vallist_free(info->defaults);
    info->defaults = val_new(getlocalhost());
  }
  (void)arg;
  return hand_string(nullptr, list, a, op, db, info);
}

// Finds administrators for a resource that has none: first from a resource in the database whose
// "types created" attribute names this type, then from arg, and finally as admin name and host
// joined by "@". The arg serves only as this fallback and does not become a default in OP_INIT.
QEV_EXPORT errinfo* hand_administrator(void* arg, attrlist* list, attr* a, int32_t op, resdb* db,
                                       resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_help(info, cat(107,
                       "A list of user names and netgroups that are allowed to change this\nresource. Netgroup names "
                       "begin with an ampersand ('&') character."));
    // Emptiness is allowed so that attr_typecheck neither reports it nor supplies a value; the
    // search below does that instead.
    info->flags |= INFO_NULLOK;
  }
  // Applies only when there are no values at all. A single empty string is let through and becomes
  // an empty list in attr_typecheck, so a request can clear the list on purpose.
  if ((op & OP_CHECK) != 0 && a != nullptr && a->values == nullptr && list != nullptr) {
    const char* type = attrlist_type(*list);
    if (type == nullptr) return qev_err(17, 108, "hand_admin: no type");
    attrlist q = attrlist_build("types created", type, nullptr, nullptr);
    reslist* found = nullptr;
    // A missing database, a failed query and an empty answer are all treated alike: the fallback
    // values take over and no error is returned.
    if (db != nullptr && resdb_query(db, q, nullptr, 1, &found) == nullptr && found != nullptr) {
      // The values are duplicated because the found resource is freed right after.
      if (const attr* src = attrlist_find(found->attrs, a->name)) a->values = vallist_dup(src->values);
    }
    reslist_free(found);
    attrlist_free(q);
    if (a->values == nullptr) {
      if (arg != nullptr) {
        a->values = val_new(static_cast<const char*>(arg));
      } else {
        char* s = nullptr;
        if (asprintf(&s, "%s@%s", getadminname(), getlocalhost()) >= 0) {
          a->values = val_new(s);
          std::free(s);
        }
      }
    }
  }
  return hand_string(nullptr, list, a, op, db, info);
}

// A choice whose permitted values come from other resources. The arg is the reference describing
// the query, and attrhand_set publishes it after OP_INIT.
QEV_EXPORT errinfo* hand_refchoice(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_kind(info, "choice");
    info->reference = static_cast<resinfo_ref*>(arg);
    // Goes past hand_choice, which would read arg as a list of values.
    return hand_attr(arg, list, a, op, db, info);
  }
  if ((op & OP_CHECK) != 0 && info != nullptr) {
    // The referenced resources may have changed since the last check, so the choices are fetched
    // again each time.
    qev::info_refresh_choices(info);
    vallist copy = vallist_dup(info->choices);
    errinfo* e = hand_choice(copy, list, a, op & ~OP_INIT, db, info);
    vallist_free(copy);
    return e;
  }
  return hand_attr(arg, list, a, op, db, info);
}

// Stores a message in a ring of QEV_MSG_SLOTS entries and, once the ring is full, overwrites the
// oldest. The returned text belongs to the ring and is valid only until its slot is used again.
// The ring must start out zeroed, because the old text of a slot is freed without a further test.
QEV_EXPORT char* qev_add_message(qev_msgring* ring, const char* text) {
  if (ring == nullptr || text == nullptr) return nullptr;
  auto& s = ring->slot[ring->counter % QEV_MSG_SLOTS];
  std::free(s.text);
  s.seq = ring->counter;
  s.time = static_cast<int32_t>(std::time(nullptr));
  s.text = strdup(text);
  ++ring->counter;
  return s.text;
}

QEV_EXPORT errinfo* hand_message(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if ((op & OP_INIT) != 0 && info != nullptr) set_kind(info, "message");
  if ((op & OP_RETRIEVE) != 0 && a != nullptr && arg != nullptr) {
    auto* ring = static_cast<qev_msgring*>(arg);
    // The slot at the counter is the next to be overwritten and so holds the oldest message.
    // Starting there and going once round lists the messages from oldest to newest; slots not yet
    // used are skipped.
    for (uint32_t i = 0; i < QEV_MSG_SLOTS; ++i) {
      auto& s = ring->slot[(ring->counter + i) % QEV_MSG_SLOTS];
      if (s.text == nullptr) continue;
      // Works on a copy so that processing the message identifiers leaves the text in the ring
      // alone.
      char* t = strdup(s.text);
      gather_msg_ids(t);
      char when[64] = {0};
      i18n_day_hm(s.time, when);
      char* line = nullptr;
      // The sequence number is padded with zeros to ten digits: message 42 begins with
      // "0000000042".
      if (asprintf(&line, "%10.10lu %s %s\n", static_cast<unsigned long>(s.seq), when, t) >= 0) {
        vallist_add(&a->values, line);
        std::free(line);
      }
      std::free(t);
    }
    return nullptr;
  }
  return hand_attr(arg, list, a, op, db, info);
}

// Publishes the counters that arg points to. Unlike in the other handlers arg is required for
// every operation, and the structure must live as long as the registration.
QEV_EXPORT errinfo* hand_statistics(void* arg, attrlist* list, attr* a, int32_t op, resdb* db, resinfo* info) {
  if (arg == nullptr) return qev_err(17, 143, "hand_statistics: no arg!");
  auto* st = static_cast<qev_stats*>(arg);
  if ((op & OP_INIT) != 0 && info != nullptr) {
    set_help(info, cat(144,
                       "A list of names and values in the form: name=value. The name 'elapsed'\ngives the number of "
                       "seconds since statistics counting started. A value can\nhave an optional range represented "
                       "by '/number' following the value."));
    // INFO_DYNAMIC makes retrvhand_call compute the values on request; together with INFO_RO it
    // lets an update pass over the attribute when a client sends it back empty.
    info->flags |= INFO_RO | INFO_DYNAMIC;
    set_kind(info, "statistics");
    // The elapsed time is counted from the registration of the attribute.
    st->start = static_cast<int32_t>(std::time(nullptr));
  }
  if ((op & OP_RETRIEVE) != 0 && a != nullptr) {
    // The old values are replaced, not added to, so repeated retrievals do not pile up.
    vallist_free(a->values);
    a->values = svc_stats(st->names, st->values, st->count - 1,
                          static_cast<uint32_t>(std::time(nullptr) - st->start));
    return nullptr;
  }
  return hand_attr(arg, list, a, op, db, info);
}

// The standard resource handler, which keeps the database and the registration in step. A resource
// is stored before it is registered, so one that could not be stored is not announced. Kinds other
// than create, update and delete succeed without doing anything.
QEV_EXPORT errinfo* hand_res(void*, resource* res, int32_t kind, resdb* db) {
  if (res == nullptr || db == nullptr) return nullptr;
  if (kind == RES_CREATE || kind == RES_UPDATE) {
    if (errinfo* e = resdb_set(db, res)) return e;
    return resdb_register(db, res);
  }
  if (kind == RES_DELETE) {
    attrlist_free(res->attrs);
    res->attrs = nullptr;
    errinfo* e = RESDB_DELETE(db, res);
    // A resource already gone from the database may still be registered, so code 12 does not stop
    // the withdrawal below.
    if (e != nullptr && !is_qev(e, 12)) return e;
    // The withdrawal may overwrite the thread's error record, so the result of the delete is
    // copied first and returned afterwards.
    Kept k;
    k.keep(e);
    qev_agent_withdraw(res);
    return k.get();
  }
  return nullptr;
}

// Returns identifiers and modification time together or not at all: if the time cannot be read,
// the list is freed and reset so that the caller has nothing to release.
QEV_EXPORT errinfo* hand_query(void*, attrlist query, residlist** ids, int32_t* modtime, int32_t max, resdb* db) {
  if (ids == nullptr || modtime == nullptr || db == nullptr) return qev_err(17, 131, "hand_query: illegal argument");
  if (errinfo* e = RESDB_GETIDS(db, query, max, ids)) return e;
  if (errinfo* e = RESDB_MODTIME(db, modtime)) {
    residlist_free(*ids);
    *ids = nullptr;
    return e;
  }
  return nullptr;
}

QEV_EXPORT errinfo* hand_retrv(void*, resource* res, resdb* db) {
  // Code 12 tells retrvhand_call to go on to the next handler, so a missing database does not end
  // the search.
  if (db == nullptr) return qev_err(12, 0, "Resource does not exist");
  return RESDB_RETRIEVE(db, res);
}

// Answers queries for the registered types themselves. Only a query that contains "type: type"
// concerns it; for others it returns success without identifiers, so its place in the handler list
// does no harm to ordinary queries.
QEV_EXPORT errinfo* queryhand_types(void*, attrlist query, residlist** ids, int32_t*, int32_t max, resdb*) {
  if (ids == nullptr) return nullptr;
  if (!attrlist_hasattr(query, "type", "type")) return nullptr;
  int32_t n = 0;
  for (restype* t = get_qev_p()->types; t != nullptr && n < max; t = t->next) {
    if (!attrlist_match(query, t->description)) continue;
    residlist_add(ids, t->rid.id, t->rid.seq);
    ++n;
  }
  return nullptr;
}

// Delivers a type's description as a resource. Both the identifier and the sequence number must
// match; otherwise code 12 reports that the resource is not one of the types.
QEV_EXPORT errinfo* retrvhand_types(void*, resource* res, resdb*) {
  for (restype* t = get_qev_p()->types; t != nullptr; t = t->next) {
    if (resnum_cmp(t->rid.id, res->rid.id) != 0 || t->rid.seq != res->rid.seq) continue;
    // Attributes with a reference depend on other resources, so their entries are rebuilt at each
    // retrieval. The "type" entry is spared for the same reason as in attrhand_set.
    for (handler* h = t->handlers; h != nullptr; h = h->next)
      if (h->info != nullptr && h->info->reference != nullptr && vdstricmp(h->info->name, "type") != 0)
        describe_into(t, h->info);
    attrlist_free(res->attrs);
    // The caller gets a duplicate, since it frees or changes the attributes of its resource while
    // the description must last.
    res->attrs = attrlist_dup(t->description);
    res->rid = t->rid;
    return nullptr;
  }
  return qev_err(12, 0, "Resource does not exist");
}

// Only the first value counts, and anything but "False" or "No" is true, the empty string
// included. The default applies only when the attribute or its values are missing.
QEV_EXPORT int32_t attr_to_bool(const attr* a, int32_t def) {
  if (a == nullptr || a->values == nullptr) return def;
  if (vdstricmp(a->values->text, "False") == 0 || vdstricmp(a->values->text, "No") == 0) return 0;
  return 1;
}

// Empties the dynamic attributes, whose values are computed on retrieval, but leaves the
// attributes themselves in the list. Returns 1 when the list was processed, and 0 without touching
// it for an unknown type or one with TYPE_KEEPDYN.
QEV_EXPORT int32_t restype_register(attrlist attrs) {
  restype* t = type_of(attrs);
  if (t == nullptr || (t->flags & TYPE_KEEPDYN) != 0) return 0;
  for (attr* a = attrs; a != nullptr; a = a->next) {
    handler* h = attrhand_find(t, a->name);
    if (h != nullptr && (h->info->flags & INFO_DYNAMIC) != 0) a->values = vallist_free(a->values);
  }
  return 1;
}

// Runs one operation on a resource: the attribute handlers first, then the resource handler of the
// type. The stored list is used only for RES_UPDATE, where it holds the present attributes and
// passes to the resource on success.
QEV_EXPORT errinfo* reshand_call(const char* typename_, resource* res, attrlist* stored, int32_t kind) {
  if (res == nullptr || kind > 31 || kind < 0) return qev_err(17, 123, "reshand_call: illegal argument");
  restype* t = restype_lookup(typename_);
  // Code 11 is relied on by resdb_typecheck, which deletes resources whose type is not registered.
  if (t == nullptr) return qev_err(11, 0, "No such type");
  // A read-only type blocks creating and deleting, while updates are left to the flags of each
  // attribute.
  if ((kind == RES_CREATE || kind == RES_DELETE) && (t->flags & TYPE_RO) != 0)
    return qev_err(25, 124, "Resource type: %s; is read-only.", t->name);
  handler* rh = t->reshandler;
  auto call_res = [&](int32_t k) -> errinfo* {
    // A type without a resource handler counts as success, so the attribute work alone decides the
    // result.
    if (rh == nullptr || rh->fn == nullptr) return nullptr;
    return reinterpret_cast<reshand_fn>(rh->fn)(rh->arg, res, k, rh->db);
  };
  switch (kind) {
    case RES_CREATE: {
      for (handler* h = t->handlers; h != nullptr; h = h->next) {
        attr* a = attrlist_find(res->attrs, h->info->name);
        if (a != nullptr) {
          // A value sent by the client must pass as it is: any report stops the creation, even if
          // the handler has repaired the value.
          if (errinfo* e = afn(h)(h->arg, &res->attrs, a, OP_CHECK, h->db, h->info)) return e;
        } else {
          a = attrlist_setlist(&res->attrs, h->info->name, h->info->defaults);
          // The result is dropped because the value came from the registered defaults and not from
          // the client. The call is still needed, since handlers such as hand_administrator fill
          // in a value here.
          afn(h)(h->arg, &res->attrs, a, OP_CHECK, h->db, h->info);
        }
      }
      // The resource handler can refuse the finished attribute list before anything is stored.
      errinfo* e = call_res(RES_CHECK);
      if (e != nullptr) return e;
      return call_res(RES_CREATE);
    }
    case RES_UPDATE: {
      if (stored == nullptr) return qev_err(17, 123, "reshand_call: illegal argument");
      // The changes, in request order.
      attrlist changes = nullptr;
      attr** ctail = &changes;
      for (attr* a = res->attrs; a != nullptr; a = a->next) {
        handler* h = attrhand_find(t, a->name);
        // Attributes the type does not know are passed over and do not reach the stored list.
        if (h == nullptr) continue;
        uint32_t f = h->info->flags;
        // Computed read-only attributes such as statistics come back empty from a client that just
        // returns what it read; that is no attempt to change them.
        if ((f & (INFO_RO | INFO_DYNAMIC)) == (INFO_RO | INFO_DYNAMIC) && a->values == nullptr) continue;
        attr* s = attrlist_find(*stored, a->name);
        // Only new, dynamic or differing attributes are checked, so an unrelated old value does
        // not block an update. If name "a" and host "h" are stored and the request holds name "b",
        // only the name is processed and the host remains.
        if (s == nullptr || (f & INFO_DYNAMIC) != 0 || vallist_cmp_exact(s->values, a->values) != 0) {
          if (errinfo* e = afn(h)(h->arg, stored, a, OP_CHECK, h->db, h->info)) {
            attrlist_free(changes);
            return e;
          }
          // Copied after the check so that the copy includes any adjustment the handler made to
          // the values.
          attr* c = attr_dup(a);
          *ctail = c;
          ctail = &c->next;
        }
      }
      if (changes == nullptr) return nullptr;  // nothing changed: QEV code 30, which counts as success
      if (errinfo* e = call_res(RES_CHECK)) {
        attrlist_free(changes);
        return e;
      }
      for (attr* c = changes; c != nullptr; c = c->next) {
        handler* h = attrhand_find(t, c->name);
        // OP_CHANGE is where hand_attr refuses read-only attributes. The changes are applied one
        // by one, so after a refusal the stored list, which remains the caller's, may already
        // contain the earlier ones.
        if (errinfo* e = afn(h)(h->arg, stored, c, OP_CHANGE, h->db, h->info)) {
          attrlist_free(changes);
          return e;
        }
        attrlist_setlist(stored, c->name, c->values);
      }
      attrlist_free(changes);
      // The merged list moves into the resource and the caller's pointer is cleared, so that the
      // list has one owner. The resource handler therefore sees the full set of attributes and not
      // just the request.
      attrlist_free(res->attrs);
      res->attrs = *stored;
      *stored = nullptr;
      return call_res(RES_UPDATE);
    }
    case RES_LOADED: {
      // All attribute handlers are called even after a failure, and the first error is reported.
      // The resource handler follows only if none of them failed.
      Kept first;
      for (handler* h = t->handlers; h != nullptr; h = h->next) {
        attr* a = attrlist_find(res->attrs, h->info->name);
        first.keep(afn(h)(h->arg, &res->attrs, a, OP_LOADED, h->db, h->info));
      }
      if (first.have) return first.get();
      return call_res(RES_LOADED);
    }
    case RES_CHECK: {
      // The check builds a new list from the handlers, so unknown attributes vanish, missing ones
      // get defaults and wrong values are replaced by repaired ones. The original stays untouched
      // for the comparison below.
      attrlist fresh = nullptr;
      Kept first;
      for (handler* h = t->handlers; h != nullptr; h = h->next) {
        const attr* a = attrlist_find(res->attrs, h->info->name);
        attr* c = a != nullptr ? attrlist_setlist(&fresh, a->name, a->values)
                               : attrlist_setlist(&fresh, h->info->name, h->info->defaults);
        first.keep(afn(h)(h->arg, &fresh, c, OP_CHECK, h->db, h->info));
      }
      // If nothing had to be altered, the old list is kept and the resource handler gives the
      // final word.
      if (attrlist_equal(fresh, res->attrs)) {
        attrlist_free(fresh);
        if (first.have) return first.get();
        return call_res(RES_CHECK);
      }
      attrlist_free(res->attrs);
      res->attrs = fresh;
      // The new attributes are already in the resource at this point, even when an error is
      // returned. Code 30 stands for "altered, otherwise good"; callers that store resources must
      // write them back in both cases.
      if (first.have) return first.get();
      return qev_err(30, 0, "changed");
    }
    default: return call_res(kind);
  }
}

QEV_EXPORT errinfo* res_typecheck(resource* res) {
  if (res == nullptr) return qev_err(17, 123, "reshand_call: illegal argument");
  return reshand_call(attrlist_type(res->attrs), res, nullptr, RES_CHECK);
}

// Brings a database into line with the registered types at start-up. The first pass settles how
// many resources each type has, the second checks and repairs every resource and announces it as
// loaded. All types must be registered beforehand, since resources of unknown types are deleted.
QEV_EXPORT errinfo* resdb_typecheck(resdb* db) {
  if (db == nullptr) return qev_err(17, 0, "resdb_typecheck: illegal argument");
  for (restype* t = get_qev_p()->types; t != nullptr; t = t->next) {
    if ((t->flags & TYPE_REQUIRED) != 0 && (t->flags & TYPE_SINGLE) == 0) continue;
    attrlist q = attrlist_build("type", t->name, nullptr, nullptr);
    residlist* ids = nullptr;
    errinfo* e = RESDB_GETIDS(db, q, RESDB_MAXANSWERS, &ids);
    attrlist_free(q);
    if (e != nullptr) return e;
    // A type that must have exactly one resource gets it created here with nothing but its type;
    // the second pass then fills in the defaults.
    if (ids == nullptr && (t->flags & (TYPE_SINGLE | TYPE_REQUIRED)) == (TYPE_SINGLE | TYPE_REQUIRED)) {
      resource r{};
      attrlist_set(&r.attrs, "type", t->name);
      e = RESDB_CREATE(db, &r);
      attrlist_free(r.attrs);
      if (e != nullptr) return e;
    } else if (ids != nullptr && ids->next != nullptr && (t->flags & TYPE_SINGLE) != 0) {
      // A single-resource type keeps the first resource returned and loses the others. The result
      // of each delete is not evaluated, so one failure does not stop the start-up.
      for (residlist* x = ids->next; x != nullptr; x = x->next) {
        resource r{};
        r.rid = x->rid;
        RESDB_DELETE(db, &r);
        attrlist_free(r.attrs);
      }
    }
    residlist_free(ids);
  }
  residlist* all = nullptr;
  // A null query selects everything. It is made after the first pass so that created resources are
  // included and deleted ones are not.
  if (errinfo* e = RESDB_GETIDS(db, nullptr, RESDB_MAXANSWERS, &all)) return e;
  Kept fail;
  // The loop ends at the first failure that was kept; resources after it are not checked.
  for (residlist* x = all; x != nullptr && !fail.have; x = x->next) {
    resource r{};
    r.rid = x->rid;
    // A resource that cannot be read is skipped and stays in the database.
    if (RESDB_RETRIEVE(db, &r) != nullptr) continue;
    restype* t = type_of(r.attrs);
    if (t != nullptr) {
      // Encrypted attributes go through qev_crypt before the check, because the OP_CHECK of
      // hand_attr applies it again after testing the values.
      for (attr* a = r.attrs; a != nullptr; a = a->next) {
        handler* h = attrhand_find(t, a->name);
        if (h != nullptr && (h->info->flags & INFO_ENCRYPT) != 0) qev_crypt(a->values);
      }
    }
    bool store = false;
    errinfo* e = res_typecheck(&r);
    // Without a known type no handler can judge the resource, so it is removed and not reported as
    // a failure.
    if (is_qev(e, 11) || attrlist_type(r.attrs) == nullptr) {
      RESDB_DELETE(db, &r);
      attrlist_free(r.attrs);
      continue;
    }
    if (is_qev(e, 30)) {
      store = true;
    } else if (e != nullptr) {
      // Other errors also lead to a store, since the check has put repaired values into the
      // resource by then.
      store = true;
    }
    // A resource has one type; further values are cut off and the first is kept.
    if (attr* ta = attrlist_find(r.attrs, "type"); ta != nullptr && ta->values != nullptr && ta->values->next != nullptr) {
      vallist_free(ta->values->next);
      ta->values->next = nullptr;
      store = true;
    }
    // Stored in memory under its own identifier and number: the file is
    // written at its next change (with number 0 a store would create it a
    // second time).
    if (store) {
      r.rid.seq = 0;
      e = RESDB_UPDATE(db, &r);
    } else {
      e = nullptr;
    }
    // Announced only once the repaired form is stored. A store that failed skips this step and its
    // error ends the loop.
    if (e == nullptr) e = reshand_call(attrlist_type(r.attrs), &r, nullptr, RES_LOADED);
    fail.keep(e);
    attrlist_free(r.attrs);
  }
  residlist_free(all);
  return fail.get();
}

}  // extern "C"
