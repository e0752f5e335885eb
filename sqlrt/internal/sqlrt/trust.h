// Inner operations of dlsqlrt beside the installed sqlrt/trust.h, for the
// library's own sources and its tests: not exported, not installed. The
// installed header comes first.
#pragma once

#include_next "sqlrt/trust.h"

#ifdef __cplusplus
extern "C" {
#endif

bfile_t* bfile_open(const char* path, const char* mode);
void bfile_close(bfile_t* b);
int32_t bfile_rewind(bfile_t* b);
/* Skip white space (empty lines too), store at most max characters of the
 * line in buf (max + 1 bytes) and drop the rest: the line's full length,
 * or -1 when the file ends first. */
int32_t bfile_read_line(bfile_t* b, char* buf, int32_t max);
/* The same for the next word. */
int32_t bfile_read_word(bfile_t* b, char* buf, int32_t max);
/* The next word of a string, moving *cursor past it; -1 when only white
 * space is left. */
int32_t text_next_word(const char** cursor, char* buf, int32_t max);

/* The trust check of a client on an accepting association. `host` must be
 * the name the transport derived for the peer, never a name the peer sent.
 * 0 allowed; -954 no host; -951 the password is refused; -956 refused. */
int32_t trust_check_user(const char* user, const char* password, const char* host,
                         uint32_t optword, int32_t* uid, int32_t* gid, char* home);
/* 1 when hosts.equiv allows the user from the host, else 0. */
int32_t hosts_equiv_check(const char* user, int32_t uid, const char* home, const char* host,
                          uint32_t optword);
/* The hosts.equiv rules over an open reader; `host` loses its trailing
 * white space in place. 1 allowed, 0 refused. */
int32_t hosts_equiv_match(bfile_t* b, char* host, const char* user);

trust_verify_fn trust_set_verifier(trust_verify_fn fn);
/* Whether "localhost" and this machine's own name are trusted (off by
 * default); the previous setting. */
int32_t trust_set_local_trust(int32_t on);

int32_t netrc_lookup(const char* host, const char* deflogin, char* login, char* password);

struct os_passwd* pw_by_name(const char* name);
struct os_passwd* pw_by_id(int32_t uid);
int32_t pw_copy_by_name(const char* name, pwent_t* out);
int32_t pw_copy_by_id(int32_t uid, pwent_t* out);
int32_t pw_fill_by_name(pwent_t* ent);
int32_t pw_name_exists(const char* name);
void pw_free(pwent_t* ent);

#ifdef __cplusplus
}  // extern "C"
#endif
