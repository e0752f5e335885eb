/* Trust files and the local host name: this machine's name (rhostname),
 * the trust check of an accepting association with the hosts.equiv rules,
 * the .netrc reader, the password-entry wrappers, and the buffered reader
 * of text files that the trust files and the text form of the
 * server-connection table use. */
#ifndef SQLRT_TRUST_H
#define SQLRT_TRUST_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "sqlrt/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TRUST_E_NOHOST (-954)
#define TRUST_E_PASSWORD (-951)
#define TRUST_E_REFUSED (-956)

/* The buffered reader: 4096 bytes, filled with 255 before each read so a
 * byte 255 (like the end of the data) ends reading. */
#define BFILE_BUFSIZE 4096
typedef struct bfile_t {
  unsigned char buf[BFILE_BUFSIZE];
  int32_t size;  /* bytes in buf */
  int32_t pos;   /* read position, -1 before the first fill */
  int32_t cur;   /* current character, 255 at the end */
  FILE* file;
} bfile_t;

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

/* This machine's host name (completed with the domain when it has none),
 * cut to size - 1 characters: 0, or -1 with errno set (size below 1). */
SQLRT_API int32_t rhostname(char* buf, int32_t size);
SQLRT_API int32_t _rhostname(char* buf, int32_t size);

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
/* The user verification of the trust check: 0 when the password is right
 * for the user (may set *uid). Without a verifier every verification fails
 * (the check then rests on the host rules). Null restores that. */
typedef int32_t (*trust_verify_fn)(const char* user, const char* password, int32_t* uid);
trust_verify_fn trust_set_verifier(trust_verify_fn fn);
/* Whether "localhost" and this machine's own name are trusted (off by
 * default); the previous setting. */
int32_t trust_set_local_trust(int32_t on);

/* Login and password (buffers of at least 41 bytes) for a host from the
 * file ".netrc", read only when it is a regular file owned by the user that
 * group and others can neither read nor write: 0 found, -1 not found, no
 * file or a refused file. */
#define NETRC_WORD_MAX 40
int32_t netrc_lookup(const char* host, const char* deflogin, char* login, char* password);

/* A flat copy of a password entry. */
typedef struct pwent_t {
  char name[32];
  char passwd[32];
  int32_t uid;
  int32_t gid;
  char home[64];
  char* shell;  /* allocated */
} pwent_t;

struct os_passwd;
struct os_passwd* pw_by_name(const char* name);
struct os_passwd* pw_by_id(int32_t uid);
int32_t pw_copy_by_name(const char* name, pwent_t* out);
int32_t pw_copy_by_id(int32_t uid, pwent_t* out);
int32_t pw_fill_by_name(pwent_t* ent);
int32_t pw_name_exists(const char* name);
void pw_free(pwent_t* ent);

#ifdef __cplusplus
}
#endif

#endif /* SQLRT_TRUST_H */
