// Attribute information, the resource-type registry and the attribute,
// resource, query and retrieve handlers of a QEV service.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "hostbase/errinfo.h"
#include "qev/export.h"
#include "qev/resource.h"

// Connects resource types to the callbacks that check, change, query and retrieve their resources.
// A type record gathers its description, its database and two chains of handlers; a handler pairs
// a callback with its argument, database and attribute information. Control passes from
// registration, which supplies callback and argument, to the call functions, whose callers name
// only the resource, query or type. The ready-made handlers at the end share the callback
// signatures, so they can be registered like a service's own. Databases and service requests
// appear only as pointers, so forward declarations are enough here.
QEV_BEGIN_DECLS

struct resdb;
struct cn_svc_req;

// Attribute flags (also the flags of a type's "type" attribute).
#define INFO_RO 0x1
// Each attribute flag is a separate bit, so flags combine with OR: INFO_HIDDEN | INFO_SINGLE is
// 0x2 | 0x8 = 0xA.
#define INFO_HIDDEN 0x2
#define INFO_DYNAMIC 0x4
#define INFO_SINGLE 0x8
#define INFO_NULLOK 0x10
#define INFO_NOCREATE 0x20
#define INFO_KEY 0x40
#define INFO_ENCRYPT 0x80
#define INFO_UNSAVED 0x100
#define INFO_FIXED 0x200
#define INFO_RADIO 0x400
#define INFO_TEMPLATE 0x800
#define INFO_DATE 0x1000
#define INFO_TRUNC 0x2000
#define INFO_OWNNAMES 0x4000

// Type flags.
#define TYPE_RO 0x1
// Type flags reuse bit values of the attribute flags with other meanings: 0x10 is TYPE_REQUIRED on
// a type but INFO_NULLOK on an attribute. A flags word therefore has to be read with the family it
// belongs to.
#define TYPE_KEEPDYN 0x4
#define TYPE_SINGLE 0x8
#define TYPE_REQUIRED 0x10

// Attribute handler operations.
#define OP_CHANGE 32
// These values start above the resource handler kinds (32 to 512 against 1 to 16), so the two sets
// have no bit in common.
#define OP_RETRIEVE 64
#define OP_CHECK 128
#define OP_LOADED 256
#define OP_INIT 512

// Resource handler kinds.
#define RES_CREATE 1
#define RES_DELETE 2
#define RES_UPDATE 4
#define RES_LOADED 8
#define RES_CHECK 16

// Print flags of resinfo_print.
#define RESINFO_PRINT_DYNAMIC 0x2
// These bits are not the INFO_ ones. 0x4 means hidden here but dynamic there, and 0x2 the reverse,
// so an attribute's flags cannot be passed on as print flags.
#define RESINFO_PRINT_HIDDEN 0x4
#define RESINFO_PRINT_ID 0x10

// Choices taken from other resources.
typedef struct resinfo_ref {
  struct resdb* db;
  attrlist query;
  char* attrname;
} resinfo_ref;

typedef struct resinfo {
  // Stays the first member: the generic list operations reach a node's link through its address.
  struct resinfo* next;
  // The generic list operations see only the next pointer, so code that relinks a chain through
  // them has to restore this back link itself.
  struct resinfo* prev;
  attr* attr;
  uint32_t flags;
  char* name;
  char* help;
  char* kind;
  int32_t low;
  int32_t high;
  vallist choices;
  vallist defaults;
  // The trailing underscore keeps the header usable from C++, where the bare word is reserved;
  // typename_ below is spelled that way for the same reason.
  char* class_;
  int32_t weight;
  resinfo_ref* reference;
} resinfo;

typedef struct handler {
  struct handler* next;
  void* arg;
  resinfo* info;
  struct resdb* db;
  // Untyped because one record serves four callback signatures. Nothing in the record tells which
  // one applies, so the code that calls it must cast back to the exact type that was registered.
  void* fn;
} handler;
typedef handler qev_handler;

// The list arrives as the address of its head, so a handler can replace or remove even the first
// attribute.
typedef errinfo* (*attrhand_fn)(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
typedef errinfo* (*reshand_fn)(void* arg, resource* res, int32_t kind, struct resdb* db);
// Results leave through ids and modtime; the returned pointer carries only the error.
typedef errinfo* (*queryhand_fn)(void* arg, attrlist query, residlist** ids, int32_t* modtime, int32_t max,
                                 struct resdb* db);
typedef errinfo* (*retrvhand_fn)(void* arg, resource* res, struct resdb* db);

typedef struct restype {
  struct restype* next;
  const char* name;
  uint32_t flags;
  // The description directly followed by the id has the same member order as a resource, as in
  // reslist. Keep the two together and in this order wherever the address of this member is to
  // stand for a resource.
  attrlist description;
  resid rid;
  struct resdb* database;
  handler* handlers;
  handler* reshandler;
  vallist classes;
} restype;

// Statistics record of hand_statistics.
typedef struct qev_stats {
  int32_t start;
  int32_t count;
  // Both tables are only pointed to, so they must stay valid for as long as the record is in use.
  const char** names;
  int32_t* values;
} qev_stats;

// Message ring of hand_message.
#define QEV_MSG_SLOTS 32
typedef struct qev_msgring {
  // Unsigned, so it wraps to 0 after 4294967295. The slot count 32 divides 2^32, so an index taken
  // modulo QEV_MSG_SLOTS goes on from 31 to 0 across the wrap.
  uint32_t counter;
  struct {
    uint32_t seq;
    int32_t time;
    char* text;
  } slot[QEV_MSG_SLOTS];
} qev_msgring;

// Attribute information.
QEV_EXPORT resinfo* info_get(struct resdb* db, attrlist attrs);
QEV_EXPORT resinfo* resinfo_get(const resinfo* type, attrlist attrs);
QEV_EXPORT void resinfo_print(FILE* fp, const resource* res, const resinfo* list, int32_t flags);
QEV_EXPORT attrlist info_default(const resinfo* list);
QEV_EXPORT resinfo* resinfo_find(const resinfo* list, const char* name);
QEV_EXPORT resinfo* resinfo_new(void);
QEV_EXPORT void resinfo_free(resinfo* list);
QEV_EXPORT attrlist restype_get(struct resdb* db, attrlist attrs);
// The description values of one attribute (kind, flags, help, defaults).
QEV_EXPORT vallist resinfo_describe(resinfo* info);
// Reads the description values of one attribute into a new record.
QEV_EXPORT resinfo* resinfo_read(const char* name, const val* description);

// Registration.
QEV_EXPORT restype* type_init(const char* name, uint32_t flags, const char* help, struct resdb* db, reshand_fn fn,
                              void* arg, vallist classes);
QEV_EXPORT handler* attrhand_set(restype* type, const char* name, uint32_t flags, const char* help,
                                 const val* defaults, attrhand_fn fn, void* arg, const char* class_,
                                 int32_t weight);
// Unlike attrhand_set, this takes a type name beside the type record, and neither a class nor a
// weight.
QEV_EXPORT handler* attrhand_setvals(const char* typename_, restype* type, const char* name, uint32_t flags,
                                     const char* help, const val* defaults, attrhand_fn fn, void* arg);
QEV_EXPORT void rpcsvc_attrs(restype* type, uint32_t prog, uint32_t vers, uint32_t mask);
QEV_EXPORT void rpcsvc_attrs_set(const char* typename_, restype* type, uint32_t prog, uint32_t vers,
                                 uint32_t mask);
// Query and retrieve callbacks are registered against a database, not against a type as attribute
// callbacks are.
QEV_EXPORT void queryhand_set(struct resdb* db, queryhand_fn fn, void* arg);
QEV_EXPORT void retrvhand_set(struct resdb* db, retrvhand_fn fn, void* arg);
QEV_EXPORT void defhand_init(struct resdb* db);
QEV_EXPORT void handler_free(handler* h);

// Calls.
QEV_EXPORT errinfo* reshand_call(const char* typename_, resource* res, attrlist* stored, int32_t kind);
// The caller passes neither callback argument nor database, so what the callback needs of these
// has to come from its registration.
QEV_EXPORT errinfo* queryhand_call(attrlist query, residlist** ids, int32_t* modtime, int32_t max);
QEV_EXPORT errinfo* retrvhand_call(resource* res, attrlist wanted);
QEV_EXPORT errinfo* reshand_update(resource* res, struct cn_svc_req* rq);
QEV_EXPORT errinfo* res_typecheck(resource* res);
QEV_EXPORT errinfo* resdb_typecheck(struct resdb* db);
QEV_EXPORT int32_t restype_register(attrlist attrs);
QEV_EXPORT errinfo* attr_typecheck(resinfo* info, attr* a);
QEV_EXPORT int32_t attr_to_bool(const attr* a, int32_t def);
QEV_EXPORT char* qev_add_message(qev_msgring* ring, const char* text);
// The attribute handler registered for a type and name, or NULL.
QEV_EXPORT handler* attrhand_find(const restype* type, const char* name);

// Handlers for services.
QEV_EXPORT errinfo* hand_attr(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
QEV_EXPORT errinfo* hand_string(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
QEV_EXPORT errinfo* hand_text(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
QEV_EXPORT errinfo* hand_limitstring(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db,
                                     resinfo* info);
QEV_EXPORT errinfo* hand_choice(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
QEV_EXPORT errinfo* hand_boolean(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
QEV_EXPORT errinfo* hand_yesno(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
QEV_EXPORT errinfo* hand_number(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
QEV_EXPORT errinfo* hand_range(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
QEV_EXPORT errinfo* hand_name(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db, resinfo* info);
QEV_EXPORT errinfo* hand_hostname(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db,
                                  resinfo* info);
QEV_EXPORT errinfo* hand_administrator(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db,
                                       resinfo* info);
QEV_EXPORT errinfo* hand_refchoice(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db,
                                   resinfo* info);
QEV_EXPORT errinfo* hand_message(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db,
                                 resinfo* info);
QEV_EXPORT errinfo* hand_statistics(void* arg, attrlist* list, attr* a, int32_t op, struct resdb* db,
                                    resinfo* info);
// Has the reshand_fn signature, so it fits type_init but not attrhand_set, whose callbacks take an
// attribute and an operation.
QEV_EXPORT errinfo* hand_res(void* arg, resource* res, int32_t kind, struct resdb* db);
QEV_EXPORT errinfo* hand_query(void* arg, attrlist query, residlist** ids, int32_t* modtime, int32_t max,
                               struct resdb* db);
QEV_EXPORT errinfo* hand_retrv(void* arg, resource* res, struct resdb* db);
QEV_EXPORT errinfo* queryhand_types(void* arg, attrlist query, residlist** ids, int32_t* modtime, int32_t max,
                                    struct resdb* db);
QEV_EXPORT errinfo* retrvhand_types(void* arg, resource* res, struct resdb* db);

QEV_END_DECLS
