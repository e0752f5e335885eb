// Connections of the SQL runtime: CONNECT, DISCONNECT, SET CONNECTION, the
// implicit connection, interrupts, the convenience entries over them, the
// server's capabilities and information, and the process-wide settings of
// the reply loop. C and C++.
#pragma once

#include <stdint.h>

#include "sqlrt/export.h"

typedef struct sqlconn_t sqlconn_t;
typedef struct sqlthread_t sqlthread_t;

// Capability bits of a server, from its version.
#define SQ_CAP_BASE 0x01    // dormancy, exit, session environment, information
#define SQ_CAP_OLD7 0x02
#define SQ_CAP_OBJREL 0x04  // object-relational server
#define SQ_CAP_08 0x08
#define SQ_CAP_10 0x10
#define SQ_CAP_20 0x20
#define SQ_CAP_40 0x40
#define SQ_CAP_80 0x80
#define SQ_CAP_100 0x100

// The server-information record of _iqsrvinfo.
typedef struct sq_srvinfo_t sq_srvinfo_t;
struct sq_srvinfo_t {
  int32_t si_version;
  int32_t si_flags1;
  int32_t si_flags2;
  char si_reserved[12];
  char si_text[84];
};
SQLRT_STATIC_ASSERT(sizeof(sq_srvinfo_t) == 108);

// A user record of CONNECT ... USER.
typedef struct dlx_conn_user_t dlx_conn_user_t;
struct dlx_conn_user_t {
  int32_t kind;  // 1 user name and password, 2 a credential
  void* value;   // kind 1: pointer to {user name, password}; kind 2: the credential
};

#ifdef __cplusplus
extern "C" {
#endif

// CONNECT (kind 0 named or not, 1 DEFAULT, 4 implicit, 5 the tape
// utility's), DISCONNECT (0 named, 1 DEFAULT, 2 ALL, 3 CURRENT, 4 implicit
// default, 5 tape; mode 0 orderly, 1 abortive, 2 release) and SET
// CONNECTION (0 named, 1 DEFAULT, 3 CURRENT; dormant non-zero makes the
// current connection dormant). Their outcome is SQLCODE.
SQLRT_API int32_t sqli_connect_open(void* ignored, int32_t kind, const char* spec, const char* name,
                                    const dlx_conn_user_t* user, int32_t concurrent);
SQLRT_API int32_t sqli_connect_close(int32_t kind, const char* name, int32_t mode, int32_t keep);
SQLRT_API int32_t sqli_connect_set(int32_t kind, const char* name, int32_t dormant);

SQLRT_API int32_t sqlstart(void);
SQLRT_API int32_t sqlbreak(void);
SQLRT_API int32_t sqlbreakcallback(int32_t timeout, void (*callback)(int32_t state));
SQLRT_API int32_t sqldetach(void);
SQLRT_API int32_t sqlexit(void);
SQLRT_API int32_t sqldone(void);
SQLRT_API int32_t _sqs_(void* ignored, sqlthread_t* st);
SQLRT_API char* GetConnect(void);
SQLRT_API char* SetConnect(const char* name);
SQLRT_API char* ReleaseConnect(const char* name);
SQLRT_API char* dlx_getcur_conn_name(void);
SQLRT_API sqlconn_t* service13(void);
SQLRT_API int32_t _iqftodflag(sqlthread_t* st);
SQLRT_API int32_t dlx_xactevent(int16_t* event);
SQLRT_API int32_t dlx_lvar_alloc(int32_t mode);
SQLRT_API dlx_conn_user_t* dlx_alloc_conn_user(char* user, char* password);
SQLRT_API void dlx_free_conn_user(dlx_conn_user_t** rec);
SQLRT_API dlx_conn_user_t* dlx_alloc_conn_cred(void* credential);
SQLRT_API void dlx_free_conn_cred(dlx_conn_user_t** rec);

// Server information and capabilities.
SQLRT_API int32_t _iqsrvinfo(sq_srvinfo_t* rec);
SQLRT_API int32_t dlx_isovs(void);
SQLRT_API int32_t dlx_getserowner(char* owner);
SQLRT_API int32_t sqgetdbs(int32_t* count, char** names, int32_t size, char* buf, int32_t bufsize);
// The last SERIAL8 value the server reported, as 10 packed bytes.
SQLRT_API int32_t dlx_getserial8(void* packed);

// Process-wide words of the reply loop: fetch buffer size (4096), fetch
// array size (0) and the program's OPTMSG word (0).
SQLRT_API int16_t* fnFetBufSize(void);
SQLRT_API int16_t* fnFetArrSize(void);
SQLRT_API int16_t* fnOptMsg(void);

// Exports whose body is one request writer.
SQLRT_API void _sqs_id(int32_t id);
SQLRT_API void _sqs_fetch(int32_t bufsize, int32_t arrsize);
SQLRT_API void _sqs_sfetch(int32_t dir, int32_t pos, int32_t bufsize);

#ifdef __cplusplus
}  // extern "C"
#endif
