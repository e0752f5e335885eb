// libqev's process and thread records, the value scrambling of "encrypt"
// attributes, the type look-up cache, the agent registration handle and
// issock.
#pragma once

#include <rpc/rpc.h>
#include <stdint.h>

#include "hostbase/dataarea.h"
#include "hostbase/errinfo.h"
#include "qev/export.h"
#include "qev/resource.h"
#include "qev/vrdnauth.h"

QEV_BEGIN_DECLS

// A registered resource type (the registry fills in the rest).
typedef struct restype {
  struct restype* next;
  const char* name;
  void* handlers;
  attrlist description;
} restype;

// Query and retrieve handlers of the registry.
typedef struct qev_handler {
  struct qev_handler* next;
  void* fn;
  void* arg;
} qev_handler;

typedef void (*qev_classweight_fn)(restype* type);
typedef void (*qev_typeclasses_fn)(restype* type);
typedef void (*qev_typerefs_fn)(restype* type);

typedef struct qev_p {
  char valkey[8];
  qev_handler* query_handlers;
  qev_handler* retrieve_handlers;
  restype* last_type;
  restype* types;
  vrdn_auth_callout_fn auth_callout;
  vrdn_reauth_callout_fn reauth_callout;
  vrdn_parms_callout_fn parms_callout;
  char* auth_server;
  int32_t application;
  unsigned char client_key[VRDN_KEYLEN];
  unsigned char server_key[VRDN_KEYLEN];
  int32_t client_key_set;  // 1 once a client key was loaded or given
  int32_t server_key_set;
  qev_classweight_fn classweight_callout;
  qev_typeclasses_fn typeclasses_callout;
  qev_typerefs_fn typerefs_callout;
  CLIENT* agent_reg;  // the agent registration handle
} qev_p;

typedef struct qev_t {
  int32_t sort_dir;
  const char* sort_name;
  qev_attrcmp_fn sort_cmp;
  CLIENT* agent;
  int32_t agent_uses;
  int32_t agent_kind;
  char* textbuf;  // val_str / resid_string, sized on demand
  size_t textbuf_size;
  char* service;
} qev_t;

QEV_EXPORT dataarea_ctor get_qev_p_init(void);
QEV_EXPORT dataarea_ctor get_qev_t_init(void);
QEV_EXPORT void* qev_p_init(dataarea_dtor* slot);
QEV_EXPORT void* qev_t_init(dataarea_dtor* slot);
QEV_EXPORT void qev_p_clean(void* record);
QEV_EXPORT void qev_t_clean(void* record);
// The calling process's / thread's record.
QEV_EXPORT qev_p* get_qev_p(void);
QEV_EXPORT qev_t* get_qev_t(void);

QEV_EXPORT void set_callouts(qev_classweight_fn cw, qev_typeclasses_fn tc, qev_typerefs_fn tr);
QEV_EXPORT void setqevcryptkey(const char* key);
QEV_EXPORT char* qev_crypt(vallist values);
QEV_EXPORT restype* restype_lookup(const char* name);
// Least form of the registry's release of a type chain.
QEV_EXPORT void typelist_free(restype* types);
QEV_EXPORT CLIENT* qev_agent_client(int32_t keep);
QEV_EXPORT errinfo* qev_agent_withdraw(resource* res);
QEV_EXPORT void qev_agent_purge(reslist* resources, attrlist query);
QEV_EXPORT int32_t issock(int fd);

QEV_END_DECLS
