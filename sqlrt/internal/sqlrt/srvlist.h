// Inner operations of dlsqlrt beside the installed sqlrt/srvlist.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/srvlist.h"

#ifdef __cplusplus
extern "C" {
#endif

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

int32_t sqlhosts_read_entry(struct bfile_t* reader, sqlhosts_t* entry);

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
}  // extern "C"
#endif
