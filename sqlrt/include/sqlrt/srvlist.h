/* Server-connection entries and server resolution: the entry of one
 * server (sqlhosts_t) and its lookup by name (service1), the per-server
 * settings, the expansion of a group, the options of an entry, and the
 * server list that a database or server specification resolves to
 * (asf_get_srvlist). The table itself is kept by the registry library
 * (HKLM\SOFTWARE\Daltrix\SQLHOSTS\<server>). */
#ifndef SQLRT_SRVLIST_H
#define SQLRT_SRVLIST_H

#include <stddef.h>
#include <stdint.h>

#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct asfctx_t;

/* Status codes of lookup and resolution. */
#define SRV_E_NOSERVERENV (-25560)  /* DALTRIXSERVER needed and unset */
#define SRV_E_SERVERLEN (-25554)    /* DALTRIXSERVER longer than 18 */
#define SRV_E_NOTFOUND (-25555)     /* the named server is not in the table */
#define SRV_E_ENVNOTFOUND (-25596)  /* DALTRIXSERVER's server is not in the table */
#define SRV_E_UNUSABLE (-25556)     /* the entry fails the entry check */
#define SRV_E_TABLE (-25553)        /* the table cannot be opened */
#define SRV_E_INTERNAL (-25557)     /* list full, address too long, credentials, ... */
#define SRV_E_DBPATHSRV (-25559)    /* status of a DBPATH server not in the table */
#define SRV_E_ARG (-25563)
#define SRV_E_LOGIN (-25590)        /* the current login name cannot be found */
#define SRV_E_AUTH (-25540)         /* the authentication library refused or is missing */
#define SRV_E_OPTIONS (-27004)      /* an options text is not valid */
#define SRV_E_CSM (-27005)          /* the entry names communication support modules */
#define SRV_E_NOMEM (-406)
#define SRV_E_NAME (-909)           /* a name too long, or not scannable */
#define SRV_E_SLASHNAME (-906)      /* the server name after "//" is too long */
#define SRV_E_DBPATH (-373)         /* a DBPATH element or directory path too long */

#define SQLHOSTS_SERVER_MAX 18
#define SQLHOSTS_NETTYPE_MAX 16
#define SQLHOSTS_ENGINE_MAX 8
#define SQLHOSTS_PROTO_MAX 6
#define SQLHOSTS_HOST_MAX 256
#define SQLHOSTS_SERVICE_MAX 128
#define SQLHOSTS_OPTIONS_MAX 256
#define SRVLIST_MAX 101
#define SRV_DBNAME_MAX 128

/* The parsed options of one entry. */
typedef struct sqlhosts_opts_t {
  uint8_t security;  /* bit 0 hosts.equiv permission, bit 1; both by default (s) */
  uint8_t rflag;     /* bit 0, set by default (r) */
  uint8_t w[2];
  int32_t k;         /* bit 0 keep-alive, set by default (k) */
  int32_t bufsize;   /* 0 when not given (b) */
  uint8_t mux;       /* multiplex flag, never set by a text (m) */
  char group[SQLHOSTS_SERVER_MAX + 1];   /* g */
  char ename[SQLHOSTS_SERVER_MAX + 1];   /* e */
  uint8_t cflag;     /* bit 0: group members from a random start (c) */
  int32_t ident;     /* i */
  char* csm;         /* csm=(...), allocated, or null */
} sqlhosts_opts_t;

/* One server entry; every text is null-terminated in its array. */
typedef struct sqlhosts_t {
  char server[SQLHOSTS_SERVER_MAX + 1];
  char nettype[SQLHOSTS_NETTYPE_MAX + 1];
  char engine[SQLHOSTS_ENGINE_MAX + 1];
  char proto[SQLHOSTS_PROTO_MAX + 1];
  char host[SQLHOSTS_HOST_MAX + 1];
  char service[SQLHOSTS_SERVICE_MAX + 1];
  char options[SQLHOSTS_OPTIONS_MAX + 1];
  struct sqlhosts_t* next;
} sqlhosts_t;

/* Members of a group: the count and the first of the linked entries. */
typedef struct sqlhosts_list_t {
  int32_t count;
  sqlhosts_t* first;
} sqlhosts_list_t;

/* The per-server settings; the authentication library receives the first
 * 136 bytes (everything before the options, and the options' first 20). */
typedef struct srvsettings_t {
  char server[19];
  char host[19];
  char user[19];
  char password[19];
  char askpass[2];
  char service[19];
  char protocol[19];  /* the network type */
  char options[257];
} srvsettings_t;

/* What the caller names. kind 0: the default server, no database; 1: an
 * address (accepted, never resolved); 3: "db@server", "//server/path" or a
 * database name; 7: like 0, entries without a database, DBPATH never read. */
typedef struct asf_srvspec_t {
  int32_t kind;
  const char* text;
} asf_srvspec_t;

/* The user of a connection. kind 0: none; 1: user name given; 16; 17: the
 * current user (set by resolution). */
typedef struct asf_userinfo_t {
  int32_t kind;
  const char* user;
  const char* password;
  int32_t w4;
  int32_t w5;
} asf_userinfo_t;

/* One place to try. */
typedef struct asf_srventry_t {
  char engine[SQLHOSTS_ENGINE_MAX + 1];
  char proto[SQLHOSTS_PROTO_MAX + 1];
  char* server;
  char* dbname;     /* may be empty */
  int32_t addrkind; /* 1 when built */
  char* addr;       /* host|service|protocol */
  int32_t userkind;
  char* user;
  char* password;
  int32_t w4;
  int32_t w5;
  int32_t status;   /* 0, or -25559 (no address, no user) */
  sqlhosts_opts_t opts;
} asf_srventry_t;

typedef struct asf_srvlist_t {
  int32_t count;
  asf_srventry_t entries[SRVLIST_MAX];
} asf_srvlist_t;

/* --- Server-connection entries ------------------------------------------ */

/* Looks one server up (the handle is not used; an empty or null name
 * stands for DALTRIXSERVER). 0, -25560, -25554, -25555, -25596, -25556. */
SQLRT_API int32_t service1(void* table, const char* name, sqlhosts_t* entry);
/* Fills the settings of settings->server: 0 or the registry library's error. */
int32_t srv_get_settings(srvsettings_t* settings);
/* Members of a group entry. `group` is the name the caller looked up (empty
 * when it came from DALTRIXSERVER). 0; 1 when the table cannot be opened
 * (no member); -25555 / -25596 for a group without members; -27004, -406
 * or the registry library's error. */
int32_t sqlhosts_group_members(void* table, const char* group, const sqlhosts_t* entry,
                               sqlhosts_list_t* result);
/* Frees a linked list of entries. */
void sqlhosts_free_list(sqlhosts_t* first);
/* 0 usable, -1 not usable. */
int32_t sqlhosts_check(const sqlhosts_t* entry);
/* Derives engine prefix and interface/protocol from the network type. */
void sqlhosts_split_nettype(sqlhosts_t* entry);
/* 13 when the keep-alive word is 0, else 15. */
int32_t sockopt_mask(int32_t k);
/* Parses entry->options: 0, -27004, -27005 (csm=: communication support
 * modules are not supported), -406. */
int32_t sqlhosts_parse_options(const sqlhosts_t* entry, sqlhosts_opts_t* opts);
void sqlhosts_free_options(sqlhosts_opts_t* opts);
/* Cuts `text` in place into at most `max` name=value items: their number,
 * or -1. */
int32_t opt_split(int32_t max, char** names, char** values, char* text);
/* A decimal number 0..2147483647, or -1. */
int32_t opt_number(const char* text);
/* The start of a group with c=1, in unsigned 32-bit arithmetic. */
uint32_t srv_random(void);
/* Tests: the source of srv_random (null restores it); the previous one. */
typedef uint32_t (*srv_random_fn)(void);
srv_random_fn srv_set_random(srv_random_fn fn);

/* Operations the library itself does not call. The names of the table,
 * each null-terminated, one after another, into an allocation the caller
 * frees (cexp_free); *count names. 0, -406 or the registry library's
 * error. */
int32_t sqlhosts_enum(char** names, int32_t* count);
/* The member entry of some group named `server`: 0 and *entry filled, 1
 * when no group holds it, or an error. */
int32_t sqlhosts_find_in_groups(const char* server, sqlhosts_t* entry);
/* The lookup of service1 through the short record (options of at most 19
 * characters), checked with sqlhosts_check2: 0, -25555, -25556. */
int32_t sqlhosts_lookup_basic(const char* server, sqlhosts_t* entry);
int32_t sqlhosts_check2(const sqlhosts_t* entry);
/* The next entry of the text form of the table (lines not beginning with
 * '#': server, network type, host, service, then the options): 0, -1 at
 * the end, -2 for a line whose words do not fit. */
struct bfile_t;
int32_t sqlhosts_read_entry(struct bfile_t* reader, sqlhosts_t* entry);

/* --- Server resolution -------------------------------------------------- */

/* Builds the server list of a specification. 0 with *out handed over, or -1
 * with the status in ctx->asfcode (and for -25555 the server in errstr). */
int32_t asf_get_srvlist(struct asfctx_t* ctx, int32_t single, const asf_userinfo_t* user,
                        const asf_srvspec_t* spec, asf_srvlist_t** out);
int32_t asf_free_srvlist(asf_srvlist_t* list);
/* Splits a kind-3 text into server and database: 0, -909 or -906. */
int32_t srv_split_spec(const char* text, char* server, size_t ssize, char* dbname,
                       size_t dsize);
/* Appends the entry of one node: 0, -1 (internal), or an error. */
int32_t srvlist_add_entry(asf_srvlist_t* list, const sqlhosts_t* node, const char* dbname,
                          const char* named, int32_t status, const asf_userinfo_t* user);
/* Appends the entries of the DBPATH walk: 0, -1, or an error. */
int32_t srvlist_add_dbpath(asf_srvlist_t* list, const char* dbname, const sqlhosts_t* nodes,
                           const asf_userinfo_t* user);
/* The address of an entry: 0, -1 (a part too long), -406. */
int32_t srv_build_address(asf_srventry_t* entry, const sqlhosts_t* node);
/* The credentials of an entry: 0, -1, -406. */
int32_t srv_set_credentials(asf_srventry_t* entry, const sqlhosts_t* node,
                            const asf_userinfo_t* user);
/* Frees the texts an entry owns and clears it. */
void asf_srventry_clear(asf_srventry_t* entry);
/* A copy of an entry with its own texts (one allocation for the record),
 * freed with asf_srventry_free; null when memory runs out. */
asf_srventry_t* asf_srventry_copy(const asf_srventry_t* entry);
void asf_srventry_free(asf_srventry_t* entry);

#ifdef __cplusplus
}
#endif

#endif /* SQLRT_SRVLIST_H */
