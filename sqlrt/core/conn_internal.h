// Connections, the connect exchange, server capabilities, the request
// writers and the reply loop of the runtime core: the records and the
// operations the library shares between its units (not installed; the
// exported entries are in sqlrt/conn.h).
#pragma once

#include <stdint.h>

#include "sqlrt/conn.h"
#include "sqlrt/core.h"
#include "sqlrt/stream.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// The statement record as the reply handlers fill it. The statement and
// cursor operations own the record; these are the fields the request
// writers and the reply loop read and write.

typedef struct sq_coldesc_t sq_coldesc_t;
struct sq_coldesc_t {
  uint16_t cd_nameoff;  // start of the terminated name in the description bytes
  int16_t cd_type;      // low byte of the type word, or 40 for a distinct type
  int32_t cd_valoff;    // start of the value in a row
  int32_t cd_xid;       // extended type id (servers with bit 4)
  char* cd_typename;    // owned
  char* cd_owner;       // owned
  int16_t cd_v1, cd_v2;
  int32_t cd_v3;        // for a distinct type: its built-in source type
  int32_t cd_len;
  int32_t cd_baselen;
  int16_t cd_flags;     // SQ_CD_* below
  int16_t cd_typeword;  // the type word as received
};
#define SQ_CD_NULLABLE 0x1
#define SQ_CD_DISTINCT 0x10

typedef struct sq_rowlens_t sq_rowlens_t;
struct sq_rowlens_t {
  int32_t rl_index;  // current entry, -1 when none
  int32_t rl_total;  // byte total
  int32_t rl_cap;
  int32_t* rl_lens;
};

typedef struct sq_rowwarn_t sq_rowwarn_t;
struct sq_rowwarn_t {
  int32_t rw_valid;
  int32_t rw_rows;      // capacity in rows
  unsigned char* rw_bits;
  int32_t rw_next;
};

typedef struct sqlcurs_t sqlcurs_t;
struct sqlcurs_t {
  uint32_t cs_flags;    // SQ_CS_* below
  int16_t cs_type;      // statement type from the describe reply
  int16_t cs_id;        // statement id
  int32_t cs_rowsize;
  int32_t cs_ncols;
  sq_coldesc_t* cs_cols;
  char* cs_names;       // description bytes
  int32_t cs_nameslen;
  char* cs_buf;         // fetch buffer
  int32_t cs_bufsize;
  char* cs_bufpos;
  int32_t cs_nrows;     // buffered rows
  int32_t cs_varcount;  // variable-length columns
  sq_rowlens_t cs_rowlens;
  int32_t cs_pending;   // pending rows of an insert with variable-length columns
  int32_t cs_firstrow, cs_lastrow;
  int32_t cs_freerows;  // free row places of an insert cursor
  sqlcurs_t* cs_linked; // the prepared statement a cursor is declared on
  int32_t cs_deferred;  // the prepare is still deferred
  sq_rowwarn_t* cs_rowwarn;
  char* cs_name;
};
#define SQ_CS_END 0x4
#define SQ_CS_SCROLLFAIL 0x80
#define SQ_CS_LINKED 0x100
#define SQ_CS_NODESC 0x200
#define SQ_CS_2000 0x2000
#define SQ_CS_TEXTANNOUNCED 0x4000
#define SQ_CS_8000 0x8000
#define SQ_CS_SRVCLOSED 0x200000

// ---------------------------------------------------------------------------
// The connection record, process-wide.

struct sqlconn_t {
  char* cn_dbspec;
  char* cn_name;
  int16_t cn_userkind;     // 0 none, 1 user and password, 16 credential
  char* cn_user;
  char* cn_password;
  void* cn_cred;           // not owned
  int32_t cn_concurrent;
  int32_t cn_caps;         // SQ_CAP_* of sqlrt/conn.h
  int32_t cn_protonum;
  int32_t cn_dbopen;
  int16_t cn_warn[6];      // sqlwarn1, 2, 3, 4, 6, 7 at activation; [3] float-as-decimal
  int16_t cn_optofc, cn_optmsg;
  void* cn_stmts;          // statement records (the statement operations' list)
  int32_t cn_savedreq;     // the request flag while the connection is not current
  int32_t cn_stmtrelease;  // 1
  int16_t cn_sharing;      // 1
  sqlstream_t* cn_stream;
  int32_t cn_tpword;       // the transport's word
  char* cn_server;
  int32_t cn_breaktimeout; // -1
  void (*cn_breakcb)(int32_t state);
  char* cn_delimident;     // copy of DELIMIDENT at connect, or null
  sqlconn_t* cn_next;
  int32_t cn_claimed;
  int16_t cn_xact[3];      // [0] -1 when no event is pending
};
#define SQ_TAPE_NAME "__NULL_KQTAPE__"

// Process-wide connection state (under the connection-list mutex).
typedef struct sq_connstate_t sq_connstate_t;
struct sq_connstate_t {
  sqlconn_t* list;
  sqlconn_t* defconn;
  int32_t defkind;  // 1 implicit, 2 made by CONNECT
  int32_t mode;     // 0, 1 implicit, 2 explicit
};
sq_connstate_t* sq_conn_state(void);
int32_t sq_conn_lock(void);    // 0 or -1
int32_t sq_conn_unlock(void);  // 0 or -1

// Record (sqlrt/core/connrec.cpp).
char* sq_strdup(const char* s);  // through the run-time table; null for null
sqlconn_t* sq_conn_new(const char* spec, const char* name, const void* user, int32_t concurrent,
                       sqlthread_t* st);
void sq_conn_free(sqlconn_t* c);
int32_t sq_conn_unlink(sqlconn_t* c);  // 0, or -1 when not in the list

// Connections (sqlrt/core/conn.cpp).
int32_t sq_conn_claim(sqlconn_t* c, sqlthread_t* st);  // under the list mutex; 0 or -1802
void sq_conn_unclaim(sqlconn_t* c);
void sq_conn_make_current(sqlconn_t* c, sqlthread_t* st);
int32_t sq_conn_activate(sqlconn_t* c, sqlthread_t* st);
int32_t sq_conn_dormant_check(sqlconn_t* c, int32_t code);
int32_t sq_conn_close_one(sqlconn_t* c, int32_t mode);
int32_t sq_conn_disconnect(sqlconn_t* c, int32_t mode);
int32_t sq_conn_close_all(int32_t mode);
int32_t sq_conn_is_implicit(sqlthread_t* st);
int32_t sq_conn_is_default(sqlthread_t* st);
int32_t sq_implicit_connect(sqlthread_t* st);
void sq_conn_thread_end(sqlthread_t* st);
// The bound of the waits for the replies to 56 and 84 (ms; the setting
// SQ_EXIT_WAIT, default 10000).
int32_t sq_exit_wait_ms(void);

// Statement records of a connection (the statement operations' entries,
// in least form until those land).
void sq_curs_freeall(sqlconn_t* c);
void sq_curs_txend(sqlconn_t* c, int32_t rollback);
void sq_curs_copydesc(sqlcurs_t* dst, sqlcurs_t* src);
sq_rowwarn_t* sq_curs_rowwarn(sqlcurs_t* c);
int32_t sq_buf_growvar(sqlcurs_t* c, int32_t len);
void sq_curs_clear(sqlcurs_t* c);  // frees what the reply handlers allocated

// Capabilities (sqlrt/core/caps.cpp).
int32_t sq_srv_caps(sqlthread_t* st, int32_t* caps, int32_t protonum);
int32_t sq_caps_of_version(const char* v);

// Connect exchange (sqlrt/core/connx.cpp).
int32_t sq_xport_init(sqlthread_t* st);
void sq_xport_term(void);
int32_t sq_conn_request(sqlconn_t* c, const sq_redirect_t* rd, int32_t implicit, sqlthread_t* st,
                        int32_t tape);
int32_t sq_conn_reply_check(const void* status);
int32_t sq_conn_release(sqlconn_t* c, int32_t mode);
char* sq_srvlist_text(void);
int32_t sq_conn_serverinfo(void* assoc, char** server);
int32_t sq_conn_senv(sqlconn_t* c);
int32_t dbapicode_load(void);
int32_t dbapicode_in(const char* src, char* dst, int32_t n);
int32_t dbapicode_out(const char* src, char* dst, int32_t n);
int32_t sq_dbapicode_mode(void);  // the DBAPICODE mark
void sq_dbapicode_reset(void);    // forgets the map (tests)
int32_t sq_redirect(sqlthread_t* st);
int32_t sq_redirect_read(sqlthread_t* st);
char* sq_dbspec_join(const char* db, const char* server);
int32_t sq_srvnames(const char* text, char*** names, int32_t* count);
int32_t gpdbenv(const char* spec, char* server, char* database, int32_t* is_path, int32_t* form);
struct dlx_envlist_t;
int32_t oscpevlist(struct dlx_envlist_t* list, const char* text, int32_t unused);
int32_t oscsevlist(struct dlx_envlist_t* list);
void osfreevlist(struct dlx_envlist_t* list);

// Request writers (sqlrt/core/reqmsg.cpp). Each writes into the current
// connection's stream.
int32_t sq_send_command(sqlthread_t* st, int32_t nvalues, const char* const* pieces);
int32_t sq_send_textfile(sqlthread_t* st, const char* filename);
int32_t sq_send_prepare(sqlthread_t* st, const char* text);
int32_t sq_send_cursname(sqlthread_t* st, const sqlcurs_t* c);
void sq_send_stmtid(sqlthread_t* st, int32_t id);
int32_t sq_send_values(sqlthread_t* st, int32_t withcode, const void* vrecs, int32_t count);
void sq_send_open(sqlthread_t* st);
void sq_send_execute(sqlthread_t* st);
void sq_send_fetch(sqlthread_t* st, int32_t bufsize, int32_t arrsize);
void sq_send_close(sqlthread_t* st);
void sq_send_release(sqlthread_t* st);
void sq_send_execrow(sqlthread_t* st);
int32_t sq_send_rows(sqlthread_t* st, sqlcurs_t* c, int32_t buffered);
int32_t sq_send_rows_var(sqlthread_t* st, sqlcurs_t* c);
void sq_send_commit(sqlthread_t* st);
void sq_send_rollback(sqlthread_t* st);
void sq_send_describe(sqlthread_t* st);
void sq_send_sfetch(sqlthread_t* st, int32_t dir, int32_t pos, int32_t bufsize);
void sq_send_scroll(sqlthread_t* st);
void sq_send_dblist(sqlthread_t* st);
void sq_send_begin(sqlthread_t* st);
int32_t sq_send_dbopen(sqlthread_t* st, const char* name, int32_t mode);
void sq_send_dbclose(sqlthread_t* st);
void sq_send_hold(sqlthread_t* st);
void sq_send_prepare_end(sqlthread_t* st);
void sq_send_procexec(sqlthread_t* st);
void sq_send_open_alt(sqlthread_t* st);
void sq_send_collfree(sqlthread_t* st, int32_t id);
void sq_send_autofree(sqlthread_t* st);
void sq_send_describe_deferred(sqlthread_t* st);
int32_t sq_send_strlist(sqlthread_t* st, int32_t number, const char* const* strs);
int32_t sq_send_joined(sqlthread_t* st, const char* const* strs);
// Value encoders of the input-value operations (least forms).
int32_t sq_send_valrec0(sqlthread_t* st, const void* vrec);
int32_t sq_send_hostvalue(sqlthread_t* st, const void* entry, const int16_t* ind);
int32_t sq_send_typeinfo(sqlthread_t* st, sqlcurs_t* c, int32_t header);
int32_t sq_send_valblock(sqlthread_t* st, int32_t number, const void* vrecs, int32_t count);
int32_t sq_wire_type(int32_t hosttype);

// Reply loop (sqlrt/core/replies.cpp).
// Forgets the association and the buffers of a stream whose association
// was released.
void sq_stream_detach(sqlstream_t* s);
// Reads and drops exactly n bytes (no rounding).
void sq_skip_exact(int32_t n, sqlstream_t* s);
int32_t sq_getreplies(sqlcurs_t* c, int32_t defer, sqlthread_t* st);
int32_t sq_rd_endseq(int32_t code, sqlthread_t* st);
int32_t sq_rd_endreq(sqlthread_t* st);
int32_t sq_rd_doneseq(sqlthread_t* st);
int32_t sq_rd_namelist(int32_t* count, char** ptrs, int32_t cap, char** cursor, int32_t* left,
                       const char* suffix, sqlthread_t* st);
int32_t sq_rd_names(int32_t* count, char** ptrs, int32_t cap, char** cursor, int32_t* left,
                    const char* suffix, sqlthread_t* st);
void sq_protocol_error(sqlthread_t* st);
int32_t sq_rd_describe(sqlcurs_t* c, sqlthread_t* st);
int32_t sq_rd_error(sqlthread_t* st);
int32_t sq_rd_row(sqlcurs_t* c, sqlthread_t* st);
int32_t sq_rd_done(sqlcurs_t* c, sqlthread_t* st);
int32_t sq_rd_rows_error(sqlcurs_t* c, sqlthread_t* st);
int32_t sq_rd_position(sqlcurs_t* c, sqlthread_t* st);
int32_t sq_rd_counts(sqlthread_t* st);
int32_t sq_rd_serial8(sqlthread_t* st);
int32_t sq_rd_xactevent(sqlthread_t* st);
int32_t sq_rd_filexfer(sqlthread_t* st);
void sq_stmt_mark_closed(sqlcurs_t* c);
void sq_rd_warnings(int32_t flags, sqlthread_t* st);
int32_t sq_coldesc_alloc(sqlcurs_t* c, int32_t n);
int32_t sq_names_convert(sqlcurs_t* c);
void sq_status_restore(sqlthread_t* st);
// Drains requests that OPTMSG left in the current connection's buffer
// (the error setter calls it); 0, or the SQLCODE the drain left.
int32_t sq_optmsg_drain(sqlthread_t* st);

#ifdef __cplusplus
}  // extern "C"
#endif
