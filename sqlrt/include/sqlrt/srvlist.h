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
/* Tests: the source of srv_random (null restores it); the previous one. */
typedef uint32_t (*srv_random_fn)(void);

/* The next entry of the text form of the table (lines not beginning with
 * '#': server, network type, host, service, then the options): 0, -1 at
 * the end, -2 for a line whose words do not fit. */
struct bfile_t;

/* --- Server resolution -------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* SQLRT_SRVLIST_H */
