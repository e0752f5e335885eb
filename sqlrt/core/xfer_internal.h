// Server-driven file transfer, TEXT and BYTE locators and the transfer of
// TEXT and BYTE values: the operations the library's other units call (not
// installed; the exported entries are in sqlrt/blob.h).
#pragma once

#include <stdint.h>

#include "conn_internal.h"
#include "sqlrt/blob.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Server-driven file transfer (sqlrt/core/filexfer.cpp).

// Client file flags of a transfer or a large-object copy into open(2)
// flags: 0x20 without 0x10 write-only and create, 0x2 create and append,
// 0x4 create and truncate, 0x1 create and exclusive, 0x80 text mode; the
// modes add up (0x10 alone reads).
int32_t sq_file_openmode(int32_t flags);
// The size of an open file, measured by seeking to its end and back to
// where it was; -1 (errno set) when it cannot be measured.
int64_t sq_file_size(int32_t fd);
// The transfer file of a connection is closed when the connection goes
// and when the thread that last used it ends.
void sq_xfer_conn_gone(sqlconn_t* c);
void sq_xfer_thread_end(sqlthread_t* st);
// The open transfer file of a connection (-1 none): for tests.
int32_t sq_xfer_fd(sqlconn_t* c);

// ---------------------------------------------------------------------------
// Locators (sqlrt/core/locator.cpp). The transfer routines call these on a
// locator: mode 1 reads a value to send, 2 writes a value received.
int32_t blob_open(loc_t* loc, int32_t mode, int32_t length);
int32_t blob_read(loc_t* loc, char* buf, int32_t len, int32_t* count);
int32_t blob_write(loc_t* loc, const char* data, int32_t len);
int32_t blob_close(loc_t* loc);
// File host variables: a name of 1 to 128 bytes (trailing blanks cut).
int32_t blob_fopen(const char* name, int32_t reading);
int32_t blob_fclose(int32_t fd);
int32_t blob_fread(int32_t fd, char* buf, int32_t len, int32_t* count);
int32_t blob_fwrite(int32_t fd, const char* data, int32_t len);
// The run-time table's file calls.
int32_t sq_rt_open(const char* path, int32_t flags, int32_t mode);
int32_t sq_rt_close(int32_t fd);
int64_t sq_rt_read(int32_t fd, void* buf, int64_t n);
int64_t sq_rt_write(int32_t fd, const void* buf, int64_t n);
int64_t sq_rt_lseek(int32_t fd, int64_t off, int32_t whence);
int32_t sq_rt_unlink(const char* path);
// The length of a file name without its trailing blanks, within `max` + 1
// bytes (so that a name longer than `max` shows as such).
int32_t sq_fname_len(const char* name, int32_t max);

// ---------------------------------------------------------------------------
// TEXT and BYTE value transfer (sqlrt/core/blobxfer.cpp).

// The thread's chunk and conversion buffers, made on first use; 0 or -406.
int32_t sq_blob_bufs(sqlthread_t* st);
// The value-list branch of a locator (113) or file (116) host value: the
// wire type, the null words or the 56-byte descriptor; counts the value
// for request 41. 0 or an error.
int32_t sq_blob_put_hostvalue(sqlthread_t* st, const struct sqlda_entry* e, int32_t hosttype, int32_t wire,
                              int32_t null);
// The 56-byte descriptor of a locator's value in a value list (flags 16
// when its open flags have 0x20), counted for request 41.
int32_t sq_blob_put_desc(const loc_t* loc, sqlthread_t* st);
// Request 41 and the data of every non-null locator or file value of the
// host values (or value records), in order; 0 or an error.
int32_t sq_blob_send_all(const struct sqlda_entry* hv, const valrec_t* vals, int32_t count, sqlthread_t* st);
// The data of a row's non-null locator and file values, without request 41.
int32_t sq_blob_send_values(int32_t count, const struct sqlda_entry* hv, sqlthread_t* st);
int32_t sq_blob_send_loc(loc_t* loc, sqlthread_t* st);
int32_t sq_blob_send_file(const char* name, int32_t len, sqlthread_t* st);
// Converts `n` bytes of a TEXT piece (after `*carry` bytes carried in front
// of it in `in`) from `dir` (0 client to database, 1 database to client)
// into `out` (room `cap`); the bytes of a character cut at the end (at most
// 4) move to the front of `in` for the next piece and their count into
// *carry. The converted length, or -1.
int32_t sq_blob_cv_chunk(char* in, int32_t n, int32_t* carry, char* out, int32_t cap, int32_t dir);
// Fetch of one value of statement `c` into a locator or a named file.
int32_t sq_blob_get_file(sqlcurs_t* c, const char* coldata, int32_t collen, const char* name, int32_t namelen,
                         int32_t* ind, sqlthread_t* st);
// Receives one chunk stream into an open locator and closes it: 0, 1 when
// the locator refused with -451 (the rest was read and dropped), -1 on a
// local error (the stream read to its end), -3 when the server answered
// with an error and 12 (the replies ended), -2 on a protocol error (the
// connection dropped).
int32_t sq_blob_recv_loc(loc_t* loc, sqlthread_t* st);
// Reads the closing replies of a chunk exchange (10, 12, 13); 0 or -1.
int32_t sq_blob_end_replies(sqlcurs_t* c, sqlthread_t* st);
// Sequential fetch of several rows: null flags of the rows' TEXT/BYTE
// values, request 38 for each non-null one, then their streams.
int32_t sq_blob_rows_nullmap(sqlcurs_t* c, int32_t nrows, int32_t nout, struct sqlda_entry* out,
                             sqlthread_t* st);
int32_t sq_blob_request_row(sqlcurs_t* c, int32_t row, int32_t nout, struct sqlda_entry* out, sqlthread_t* st);
int32_t sq_blob_recv_row(sqlcurs_t* c, int32_t row, int32_t nout, struct sqlda_entry* out, sqlthread_t* st);

// The same for the rows a FETCH delivers from buffered row `first` on
// (element i of the host arrays is buffered row first + i). A null value
// without an indicator gives -467 only with `nullerr`, after the row's
// other values were read.
int32_t sq_blob_rows_nullmap_at(sqlcurs_t* c, int32_t first, int32_t nrows, int32_t nout, struct sqlda_entry* out,
                                sqlthread_t* st);
int32_t sq_blob_request_row_at(sqlcurs_t* c, int32_t first, int32_t row, int32_t nout, struct sqlda_entry* out,
                               sqlthread_t* st);
int32_t sq_blob_recv_row_at(sqlcurs_t* c, int32_t first, int32_t row, int32_t nout, struct sqlda_entry* out,
                            int32_t nullerr, sqlthread_t* st);
// The host values of TEXT and BYTE columns in a fetch of several rows:
// 0, -402 (no data), -999 (a file host variable), -608 (another type).
int32_t sq_blob_check_hosts(sqlcurs_t* c, int32_t nout, const struct sqlda_entry* out);

#ifdef __cplusplus
}  // extern "C"
#endif
