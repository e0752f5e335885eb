// The statement entries of the fixed-length-text binding (ECO_*): status,
// control, connections, databases, transactions, statements by text,
// prepare, execute, describe, system descriptors and diagnostics. Every
// argument is an address; texts are blank-padded fields with a separate
// length argument (ecoframe_internal.h gives the shared conventions).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sqlrt/core.h"
#include "sqlrt/sysdesc.h"

// The status area of the binding: 116 bytes, no padding.
typedef struct eco_sqlca eco_sqlca;
struct eco_sqlca {
  int32_t sqlcode;
  int16_t msglen;     // length of the message, at most 70
  char message[70];   // sqlerrm, blank-padded
  char sqlerrp[8];
  int32_t sqlerrd[6];
  char sqlwarn[8];    // sqlwarn0 .. sqlwarn7
};
SQLRT_STATIC_ASSERT(sizeof(eco_sqlca) == 116);
SQLRT_STATIC_ASSERT(offsetof(eco_sqlca, message) == 6);
SQLRT_STATIC_ASSERT(offsetof(eco_sqlca, sqlerrp) == 76);
SQLRT_STATIC_ASSERT(offsetof(eco_sqlca, sqlerrd) == 84);
SQLRT_STATIC_ASSERT(offsetof(eco_sqlca, sqlwarn) == 108);

extern "C" {

// Copies the thread's sqlca into `area` (any alignment); the message is
// measured within sqlerrm's 72 bytes and cut to 70. When given: SQLCODE
// into *code, 1 or 0 (sqlwarn0 is 'W') into *warn, the first five
// characters of SQLSTATE into state[0..4].
void eco_sqlca_copy(void* area, int32_t* code, int32_t* warn, char* state);

// The calling thread's text buffer and field-request list, for tests:
// the buffer's capacity in bytes, and the list's capacity and next index
// (capacity -1 while it has no array).
size_t eco_textbuf_capacity(void);
void eco_fieldlist_state(int32_t* capacity, int32_t* index, const desc_field_t** array);

// Status and control.
SQLRT_API void* ECO_GST(void* area);
SQLRT_API void* ECO_SQC(void* area, int32_t* code, int32_t* warn, char* state);
SQLRT_API void* ECO_STP(void);
SQLRT_API void* ECO_SQS(void);
SQLRT_API void* ECO_SQE(int32_t* result);
SQLRT_API void* ECO_SQB(void);
SQLRT_API void* ECO_SQD(int32_t* result);
SQLRT_API void* ECO_SQBCB(int32_t* timeout, const char* name, int32_t* len, int32_t* status);
SQLRT_API void* ECO_SIG(int16_t* mode);

// Connections, databases and transactions.
SQLRT_API void* ECO_CONN(int32_t* kind, const char* env, const char* name, const char* user, const char* password,
                         int32_t* option, int32_t* envlen, int32_t* namelen, int32_t* userlen, int32_t* passlen);
SQLRT_API void* ECO_DCON(int32_t* kind, const char* name, int32_t* len);
SQLRT_API void* ECO_SCON(int32_t* kind, const char* name, int32_t* len);
SQLRT_API void* ECO_DB(const char* name, int32_t* mode, int32_t* len);
SQLRT_API void* ECO_CDB(void);
SQLRT_API void* ECO_BWK(void);
SQLRT_API void* ECO_CMT(void);
SQLRT_API void* ECO_RLB(void);

// Statements without cursors.
SQLRT_API void* ECO_STM(const char* text, int32_t* nin, int32_t* len);
SQLRT_API void* ECO_SLC(const char* text, int32_t* nin, int32_t* nout, int32_t* option, int32_t* len);
SQLRT_API void* ECO_XIM(const char* text, int32_t* len);
SQLRT_API void* ECO_PRE(const char* name, const char* text, int32_t* namelen, int32_t* textlen);
SQLRT_API void* ECO_XE(const char* name, int32_t* nin, const char* indesc, int32_t* nout, const char* outdesc,
                       int32_t* namelen, int32_t* inlen, int32_t* outlen, int32_t* option);
SQLRT_API void* ECO_DSC(const char* name, const char* desc, int32_t* namelen, int32_t* desclen);
SQLRT_API void* ECO_CRP(const char* file, int32_t* len);
SQLRT_API void* ECO_EXP(const char* text, int32_t* nin, int32_t* nout, int32_t* option, int32_t* len);

// Cursors.
SQLRT_API void* ECO_DCL(const char* text, const char* cursor, int32_t* nin, int32_t* nout, int32_t* option,
                        int32_t* textlen, int32_t* namelen);
SQLRT_API void* ECO_DYN(const char* cursor, const char* stmt, int32_t* option, int32_t* cursorlen, int32_t* stmtlen);
SQLRT_API void* ECO_COPN(const char* cursor, int32_t* nin, const char* desc, int32_t* option1, int32_t* cursorlen,
                         int32_t* desclen, int32_t* option2);
SQLRT_API void* ECO_NF(const char* cursor, int32_t* nout, int32_t* nin, int32_t* f2, int32_t* f1, int32_t* f3,
                       const char* desc, int32_t* cursorlen, int32_t* desclen);
SQLRT_API void* ECO_ISP(const char* cursor, int32_t* nin, const char* desc, int32_t* cursorlen, int32_t* desclen);
SQLRT_API void* ECO_CLS(const char* cursor, int32_t* len);
SQLRT_API void* ECO_FLS(const char* cursor, int32_t* len);
SQLRT_API void* ECO_FRE(const char* name, int32_t* len);

// Bind lists: the host variable and indicator are the fields themselves.
SQLRT_API void* ECO_IC(int32_t* n);
SQLRT_API void* ECO_OC(int32_t* n);
SQLRT_API void* ECO_IBC(int32_t* type, void* host, int32_t* len, int32_t* indtype, void* ind, int32_t* indlen);
SQLRT_API void* ECO_BIC(int32_t* type, void* host, int32_t* len);
SQLRT_API void* ECO_OBC(int32_t* type, void* host, int32_t* len, int32_t* indtype, void* ind, int32_t* indlen);
SQLRT_API void* ECO_BOC(int32_t* type, void* host, int32_t* len);

// System descriptors and diagnostics.
SQLRT_API void* ECO_ALC(const char* desc, int32_t* count, int32_t* len);
SQLRT_API void* ECO_DLC(const char* desc, int32_t* len);
SQLRT_API void* ECO_CDS(int32_t* n);
SQLRT_API void* ECO_BDS(int32_t* code, int32_t* type, int32_t* qual, void* host, int32_t* hostlen);
SQLRT_API void* ECO_GDS(const char* desc, int32_t* item, int32_t* xopen, int32_t* len);
SQLRT_API void* ECO_SDS(const char* desc, int32_t* item, int32_t* xopen, int32_t* len);
SQLRT_API void* ECO_DIA(int32_t* number);

}  // extern "C"
