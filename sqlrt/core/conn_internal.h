// Connections, the connect exchange, server capabilities, the request
// writers and the reply loop of the runtime core: the records and the
// operations the library shares between its units (not installed; the
// exported entries are in sqlrt/conn.h).
#pragma once

#include <stdint.h>

#include "sqlrt/conn.h"
#include "sqlrt/core.h"
#include "sqlrt/stream.h"
#include "sqlrt/valrec.h"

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

// Row length table of variable-length rows: the index of the current row
// (-1 before the first), the byte total, the capacity, then one length a row.
typedef struct sq_rowlens_t sq_rowlens_t;
struct sq_rowlens_t {
  int32_t rl_index;
  int32_t rl_total;
  int32_t rl_cap;
  int32_t* rl_lens;
};

// Row-warning map of a named record: one bit a buffered row.
typedef struct sq_rowwarn_t sq_rowwarn_t;
struct sq_rowwarn_t {
  unsigned char* rw_bits;
  int16_t rw_valid;
  int32_t rw_rows;      // capacity in rows
  int32_t rw_next;      // next row to report
};

struct sqlda_entry;

// The statement record of a prepared statement or a cursor.
typedef struct sqlcurs_t sqlcurs_t;
struct sqlcurs_t {
  sqlcurs_t* cs_linked;     // cursor <-> the prepared statement it is declared on
  int16_t cs_type;          // statement type; -1 none, 0 never set up
  int16_t cs_id;            // server statement id; -1 none
  int16_t cs_ncols;         // described columns
  int16_t cs_nin;           // input values given at DECLARE
  int16_t cs_nout;          // output variables given at DECLARE
  int16_t cs_ntypes;        // entries of the output type list
  int16_t cs_nrows;         // buffered rows (insert cursor: free places or rows counted)
  int16_t cs_rowsize;
  int32_t cs_bufsize;
  uint32_t cs_flags;        // SQ_CS_* below
  int32_t cs_firstrow, cs_lastrow;  // scroll cursors: rows held in the buffer
  struct sqlda_entry* cs_invals;
  struct sqlda_entry* cs_outvars;
  struct sqlda_entry* cs_typelist;  // host types wanted for the columns
  sq_coldesc_t* cs_cols;
  int32_t cs_carried;       // kept for the older layout, not interpreted
  char** cs_text;           // null-terminated array of allocated text pieces
  char* cs_names;           // description bytes
  char* cs_buf;             // fetch or insert buffer
  char* cs_bufpos;
  char* cs_name;            // the record's name (allocated)
  void* cs_convdesc;        // description mapped for fixed-length binding
  int32_t cs_collword;
  int32_t cs_collstmt;      // 1: a statement on a collection variable
  int32_t cs_pending;       // rows acknowledged one by one on an insert cursor
  void* cs_coll;
  unsigned char cs_collcursor[32];
  sq_rowlens_t* cs_rowlens;
  void* cs_collbind;
  void* cs_collscratch;
  void* cs_collhostvar;
  int16_t cs_varcount;      // variable-length columns
  int16_t cs_defopen;       // deferred-open state 0..3
  char* cs_saveddesc;       // system descriptor name of a deferred OPEN
  void* cs_savedin;         // input values of a deferred OPEN
  void* cs_routine;         // fast-path routine state
  void* cs_oldcopy;         // older-layout copy
  // Not seen by callers: the length of the description bytes.
  int32_t cs_nameslen;
};

#define SQ_CS_CURSOR 0x1
#define SQ_CS_OPEN 0x2
#define SQ_CS_END 0x4
#define SQ_CS_PREPARED 0x8
#define SQ_CS_SCROLL 0x20
#define SQ_CS_USEID 0x40
#define SQ_CS_SCROLLFAIL 0x80
#define SQ_CS_LINKED 0x100
#define SQ_CS_NODESC 0x200
#define SQ_CS_2000 0x2000
#define SQ_CS_TEXTANNOUNCED 0x4000
#define SQ_CS_8000 0x8000
#define SQ_CS_TYPESTATE 0xe000
#define SQ_CS_CLOSED 0x10000
#define SQ_CS_BYPREPARE 0x20000
#define SQ_CS_SRVFREE 0x40000
#define SQ_CS_DEFERRED 0x80000
#define SQ_CS_REOPT 0x100000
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
// The mode is changed under the mutex but read without it by every
// statement's connection check: both go through these.
static inline int32_t sq_conn_mode(const sq_connstate_t* g) { return __atomic_load_n(&g->mode, __ATOMIC_RELAXED); }
static inline void sq_conn_setmode(sq_connstate_t* g, int32_t m) { __atomic_store_n(&g->mode, m, __ATOMIC_RELAXED); }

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

// Statement records and names (sqlrt/core/curs.cpp).
//
// A named record lives in a node of its connection's list (cn_stmts), most
// recently located first. Kind 0 a cursor, 1 a statement.
typedef struct sqlcurs_node_t sqlcurs_node_t;
struct sqlcurs_node_t {
  int32_t cn_kind;
  sqlcurs_t cn_curs;
  sq_rowwarn_t cn_rowwarn;
  sqlcurs_node_t* cn_next;
};
// Releases the client side of a described statement (a linked record only
// cuts the pairing: the buffers are its statement's).
void sq_curs_freebufs(sqlcurs_t* c, sqlthread_t* st);
// Releases the server statement (requests 4 and 11) and the client side.
void sq_stmt_release(sqlcurs_t* c, sqlthread_t* st);
// Unlinks a named record from the current connection's list and frees it.
void sq_curs_remove(sqlcurs_t* c, sqlthread_t* st);
// Removes a named record and the record linked to it.
void sq_curs_drop(sqlthread_t* st, sqlcurs_t* c);
// Frees every node of a connection's list (database opened or closed,
// disconnect, the record freed).
void sq_curs_freeall(sqlconn_t* c);
// Closes the open cursors of the current connection (no cursors yet:
// clears their open flags).
void sq_curs_closeall(sqlthread_t* st);
// End of a transaction: cursors not WITH HOLD are closed (no cursors yet).
void sq_curs_txend(sqlconn_t* c, int32_t rollback);
// Shares the description of `src` with `dst` (a cursor and its statement).
void sq_curs_copydesc(sqlcurs_t* dst, sqlcurs_t* src);
// The row-warning map of the node holding `c` in the current connection's
// list, or null for a record without a node.
sq_rowwarn_t* sq_curs_rowwarn(sqlcurs_t* c, sqlthread_t* st);
// 0 and the cleaned name (at most 18 bytes and NUL) in `out`, or -1.
int32_t sq_ident_check(const char* name, int32_t delimident, char* out);
// Compares up to n characters, letters without case.
int32_t sq_name_cmp(const char* a, const char* b, int32_t n);
// 1 when a byte has its high bit set.
int32_t sq_has_8bit(const char* text);
// Placeholders of a null-terminated array of text pieces.
int32_t sq_text_paramcount(char* const* pieces);
// Named descriptors of the thread: 1 entered (0 no memory); the sqlda or null.
int32_t sq_desc_register(const char* name, int32_t len, void* sqlda, sqlthread_t* st);
void* sq_desc_find(const char* name, sqlthread_t* st);
void* sq_desc_unregister(const char* name, sqlthread_t* st);
void sq_desc_freeall(sqlthread_t* st);

// Statements without a cursor (sqlrt/core/stmtexec.cpp): while the
// connection's sqlwarn2 copy is set, a character input value must end
// within its declared length (-766).
int32_t sq_check_terminators(sqlthread_t* st, int32_t count, const struct sqlda_entry* hv,
                             const valrec_t* vals);

// Host variables (sqlrt/core/hostval.cpp).
struct sqlda_entry;
// Reads a typed indicator variable as 16 bits; a length of 0 leaves *out.
int32_t sq_hostind_get(int32_t type, char* addr, int32_t len, int16_t* out);
// The 16-bit indicator of an item: its pointer, its typed variable, or 0.
int32_t sq_hostind_of(const struct sqlda_entry* hv, int16_t* ind);
// Host value into the packed column form of `type` and `dlen`.
int32_t sq_hostvar_convert(void* src, int32_t ctype, int32_t len, char* dst, int32_t type, int32_t dlen);
// Between two typed locations (through a value record); -486 for types
// that cannot be converted.
int32_t sq_value_copy(void* src, int32_t stype, int32_t slen, void* dst, int32_t dtype, int32_t dlen);

// Frees a var record's data (the runtime's only), length and size 0;
// -1822 without a record. The status is left alone.
struct dlx_var_t;
int32_t dlx_var_freedata(struct dlx_var_t** var);

int32_t sq_buf_growvar(sqlcurs_t* c, int32_t len);
void sq_curs_clear(sqlcurs_t* c);  // frees what the reply handlers allocated
void sq_coldesc_free(sqlcurs_t* c);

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
// One value from a value record (sq_send_valrec0: the connection's
// float-as-decimal flag) or from a host variable (the indicator pointer or
// null); 0, or the SQLCODE that stops the value list.
int32_t sq_send_valrec(sqlthread_t* st, const valrec_t* v, int32_t fltdec);
// A text in the database code set: padded string (16-bit length, bytes,
// pad); with `prefix` a 16-bit (32-bit with `islong`) length and the
// bytes. 0 or the error (an unconvertible text or a 16-bit length over
// 65535 is refused, not sent).
int32_t sq_send_string(const char* text, int32_t len, int32_t prefix, int32_t islong, sqlthread_t* st);
// A var record's 32-bit length and its bytes.
int32_t sq_send_varbytes(const dlx_var_t* v, sqlthread_t* st);
int32_t sq_send_valrec0(sqlthread_t* st, const void* vrec);
int32_t sq_send_hostvalue(sqlthread_t* st, const struct sqlda_entry* e, int32_t hosttype, const int16_t* ind);
int32_t sq_send_typeinfo(sqlthread_t* st, sqlcurs_t* c, int32_t header);
int32_t sq_send_valblock(sqlthread_t* st, int32_t number, const void* vrecs, int32_t count);
// The SQL type of a host type (-1 unknown); the wire type in *result,
// written as a word with `write`.
int32_t sq_wire_type(int32_t hosttype, const void* value, int32_t* result, int32_t write, int32_t xid,
                     sqlthread_t* st);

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

// The first step of an entry that clears the status: the thread's SQL
// block with sqlerrd[2] 0, or null with the result in *rc (-1 without a
// block, else the clear's SQLCODE).
sqlthread_t* sq_entry_begin(int32_t* rc);

#ifdef __cplusplus
}  // extern "C"
#endif
