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

/* This machine's host name (completed with the domain when it has none),
 * cut to size - 1 characters: 0, or -1 with errno set (size below 1). */
SQLRT_API int32_t rhostname(char* buf, int32_t size);
SQLRT_API int32_t _rhostname(char* buf, int32_t size);

/* The user verification of the trust check: 0 when the password is right
 * for the user (may set *uid). Without a verifier every verification fails
 * (the check then rests on the host rules). Null restores that. */
typedef int32_t (*trust_verify_fn)(const char* user, const char* password, int32_t* uid);

/* Login and password (buffers of at least 41 bytes) for a host from the
 * file ".netrc", read only when it is a regular file owned by the user that
 * group and others can neither read nor write: 0 found, -1 not found, no
 * file or a refused file. */
#define NETRC_WORD_MAX 40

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

#ifdef __cplusplus
}
#endif

#endif /* SQLRT_TRUST_H */
