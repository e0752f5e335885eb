// Private records, codes and routines of libbackapi: the session record,
// the call frame, the call-sequence stack, the trace and the argument checks.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "backapi/xbsa.h"
#include "cbx/fxclnt.h"
#include "cbx/fxproto.h"
#include "cbx/savefile.h"
#include "cbx/saveproto.h"
#include "qev/values.h"
#include "xfer/xfer.h"

// Live and dead markers of the library's records.
constexpr uint32_t CBBSA_MAGIC_LIVE = 0x07271930u;
constexpr uint32_t CBBSA_MAGIC_DEAD = 0xF8D8E6CFu;

// Trace message kinds (never results).
enum : int32_t {
  CBBSA_CHANGE_RESULT = 0x400,
  CBBSA_ENTER = 0x401,
  CBBSA_LEAVE = 0x402,
  CBBSA_INFORMATION = 0x403,
  CBBSA_ENUM_PARAM = 0x410,
  CBBSA_OBJECTNAME_PARAM = 0x411,
  CBBSA_OBJECTOWNER_PARAM = 0x412,
  CBBSA_PARAM_INFO = 0x414,
  CBBSA_POINTER_PARAM = 0x415,
  CBBSA_STRING_PARAM = 0x416,
  CBBSA_TIME_PARAM = 0x417,
  CBBSA_UINT16_PARAM = 0x418,
  CBBSA_UINT32_PARAM = 0x419,
  CBBSA_UINT64_PARAM = 0x41A,
};

// Extension codes: passed between the library's routines, turned into
// standard codes before an API call returns.
enum : int32_t {
  CBBSA_RC_ABORT_SEQUENCE = 0x430,
  CBBSA_RC_ALLOCATION_FAILURE = 0x431,
  CBBSA_RC_BAD_PARAMETER = 0x432,
  CBBSA_RC_INVALID_OPTION = 0x433,
  CBBSA_RC_NETWORK_ERROR = 0x434,
  CBBSA_RC_NETWORK_RETRY = 0x435,
  CBBSA_RC_NOT_IMPLEMENTED = 0x436,
  CBBSA_RC_OUT_OF_RANGE = 0x437,
  CBBSA_RC_SEQUENCE_STACK_OVERFLOW = 0x438,
  CBBSA_RC_SEQUENCE_STACK_UNDERFLOW = 0x439,
};

// Message forms of _cbbsa_message.
constexpr int32_t CBBSA_LONG = 2;
constexpr int32_t CBBSA_SHORT = 1;

// Function ids: 0x500 and 0x5BF are sentinels, 0x501..0x513 the API calls in
// alphabetical order, 0x514..0x5BE the internal routines of functions.def.
enum : int32_t {
  CBBSA_FN_MIN = 0x500,
  ID_BSABeginTxn = 0x501,
  ID_BSAChangeToken,
  ID_BSACreateObject,
  ID_BSACreateObjectF,
  ID_BSADeleteObject,
  ID_BSAEndData,
  ID_BSAEndTxn,
  ID_BSAGetData,
  ID_BSAGetEnvironment,
  ID_BSAGetNextQueryObject,
  ID_BSAGetObject,
  ID_BSAGetObjectF,
  ID_BSAInit,
  ID_BSAMarkObjectInactive,
  ID_BSAQueryApiVersion,
  ID_BSAQueryObject,
  ID_BSASendData,
  ID_BSASetEnvironment,
  ID_BSATerminate,
#define X(name) ID_##name,
#include "functions.def"
#undef X
  CBBSA_FN_MAX
};
static_assert(ID_BSATerminate == 0x513);
static_assert(ID__cbbsa_auth_index_session == 0x514);
static_assert(ID__cbbsa_auth_session == 0x515);
static_assert(ID__cbbsa_close_saveset_session == 0x539);
static_assert(ID__cbbsa_identify_session == 0x585);
static_assert(ID__cbbsa_is_retryable_error == 0x598);
static_assert(CBBSA_FN_MAX == 0x5BF);

// One queued trace line; the list's head is the newest line.
struct message_node {
  int32_t code;
  int32_t level;
  char* text;
  message_node* next;
};

constexpr int32_t CBBSA_STACK_SIZE = 100;

struct cbbsa_sequence_entry {
  int32_t depth;
  int32_t function;
};

// Call-sequence stack; grows towards index 0, `top` is 100 when empty.
struct cbbsa_sequence_t {
  int32_t top;
  cbbsa_sequence_entry entries[CBBSA_STACK_SIZE];
  uint32_t magic;
};
static_assert(sizeof(cbbsa_sequence_t) == 808);

// Records of the resource and RPC libraries, held by pointer only here.
struct reslist;
struct vrdnauth_parms;

// Session options. Processing of the option table fills most of them; the
// frame reads the trace fields (debug_*, tmpdir, product_release).
struct cbbsa_options_t {
  int32_t backup_level;
  char* client;
  char* save_client;
  int32_t checksum;
  char* compression;
  char* debug_file;
  FILE* debug_fp;
  int32_t debug_level;
  char* encryption;
  char* group;
  char* tmpdir;
  int32_t no_busy_errors;
  int32_t process_environ;
  char* product_name;
  char* product_release;
  uint32_t read_size;
  char* saveset_name;
  char* server;
  attr* volume_pools;
  uint32_t magic;
  attr* client_attributes;
  reslist* product_info;
  char** environment;
};

// File-index session (client and handle belong to the storage client).
struct cbbsa_index_t {
  int32_t open;
  int32_t name_space;
  void* client;
  void* index_handle;
  attr* attributes;
  uint32_t magic;
};

// Object record of one backup object on the save, query and restore roads.
constexpr uint32_t CBBSA_OBJECT_BUFSIZE = 9216;
struct cbbsa_object_t {
  saverec save_record;                   // file entry in the stream and the index
  save_handle file_handle;               // state of the object's section stream
  ObjectDescriptor descriptor;           // as the caller described it, or as restored
  cbbsa_objectdescriptor_t wire_descriptor;
  cbbsa_copyid_t wire_copyid;            // save-set id, offset in the save set's stream
  uint32_t byte_count;
  uint32_t magic;
  char data_buffer[CBBSA_OBJECT_BUFSIZE];
  uint32_t buffer_size;
  cbbsa_object_t* next;
  // 1 once the object's save-file header is on the stream (save road): only
  // then does ending the object write the end of its save file.
  int32_t header_written;
};

// Entries asked of the file index per lookup.
constexpr uint32_t CBBSA_LOOKUP_COUNT = 100;

// The current query and its results.
struct cbbsa_query_t {
  QueryDescriptor query;
  cbxfx_query fx_query;          // name (owned), file id (owned), time match
  BSA_UInt64 copy_id;            // the copy an object search is restricted to
  uint32_t copyid_len;           // the copy id in XDR form
  char* copyid_buf;
  uint32_t lookup_count;
  sreca answer;                  // the last answer of the file index
  cbxfx_last* token;             // where the next lookup continues; null: no more
  uint32_t magic;
  uint32_t match_count;
  cbbsa_object_t** results;      // null-terminated, in answer order
  cbbsa_object_t** cursor;       // the entry returned last
};

// A restore under way.
namespace cbbsa {
struct RestoreAhead;
}

struct cbbsa_restore_t {
  int32_t open;
  uint32_t recover_session;
  rstart_reply start_reply;
  int32_t start_mode;
  uint32_t magic;
  rlist_t* recover_list;
  struct ss_t* saveset;
  cbbsa_object_t* object;
  // The data of the current section where the filters left it, in the
  // engine's section buffers of this thread: it stays there until the next
  // section is read (only after this one was handed out whole).
  char* section_copy;
  char* read_position;
  uint32_t section_size;
  int32_t end;
  attr* attributes;
  XDR* retrieve_stream;
  struct mm_handle* media_handle;
  // The object the query found, against which the stream is checked
  // (cbbsa_expect_object): its header before any byte goes out, its length
  // piece by piece, its end.
  int32_t checked;
  char* want_name;
  cbbsa_copyid_t want_copyid;
  int32_t want_savetime;
  uint32_t want_length;
  // 1 while the stream's bytes are counted (sections in whole form): the
  // bytes of the current piece (the object's part in one save set) not yet
  // read, the first save set's id, the current one's time, and the pieces
  // begun.
  int32_t counted;
  uint32_t piece_left;
  uint32_t piece_ssid;
  int32_t piece_time;
  uint32_t pieces;
  // The sections read ahead (restorepipe.h); null while read in place.
  struct cbbsa::RestoreAhead* ahead;
};

// The save set of a transaction and the save road's routines (saveset.h).
#include "saveset.h"

// All state of one caller; the caller's handle is its address.
struct cbbsa_session_t {
  int32_t application_id;
  const uint8_t* application_credential;
  int32_t authenticated;
  vrdnauth_parms* auth_parms;
  char security_token[BSA_MAX_SECURITYTOKEN];
  ObjectOwner object_owner;
  cbbsa_options_t options;
  message_node* message_list;
  cbbsa_sequence_t sequence;
  cbbsa_index_t index;
  cbbsa_query_t query;
  cbbsa_restore_t* restore;
  cbbsa_saveset_t* saveset;
  uint32_t magic;
};

namespace cbbsa {
// The session behind a handle that passed _cbbsa_check_bsahandle.
inline cbbsa_session_t* sess(BSA_Handle h) { return reinterpret_cast<cbbsa_session_t*>(h); }
inline BSA_Handle handle_of(cbbsa_session_t* s) { return reinterpret_cast<BSA_Handle>(s); }
// Releases a session record that is no longer on any caller's hands: frees
// its queued lines, forgets the handle, writes the dead marker, frees it.
void destroy_session(cbbsa_session_t* s);
// 1 when the id names an API call (0x500 < id < 0x514).
inline bool is_api(int32_t id) { return id > CBBSA_FN_MIN && id < ID__cbbsa_auth_index_session; }
// Name of a function id without tracing: "unknown function" outside the table.
const char* function_name(int32_t id);
// Text of catalog set 20 (loaded once), for the argument texts of lines.
const char* text(int32_t number, const char* def);
// Value of an option as it may appear in a trace line: masked when the
// option's name contains KEY or PASS.
const char* shown_value(const char* name, const char* value);
// Masks, in place, the value of every NAME=value in the line whose name
// contains KEY or PASS (up to the end of the line).
void mask_secrets(char* line, size_t size);
// Length of a caller's string bounded by its field size.
inline size_t field_len(const char* s, size_t size) { return strnlen(s, size); }
}  // namespace cbbsa

// Session record and handle (session.cpp).
int32_t _cbbsa_check_bsahandle(BSA_Handle h);
int32_t _cbbsa_create_cbbsa_session_t(BSA_Handle* out);
int32_t _cbbsa_init_cbbsa_options_t(BSA_Handle h, cbbsa_options_t* rec);
int32_t _cbbsa_init_cbbsa_index_t(BSA_Handle h, cbbsa_index_t* rec);
int32_t _cbbsa_init_cbbsa_query_t(BSA_Handle h, cbbsa_query_t* rec);
int32_t _cbbsa_close_options_session(BSA_Handle h, cbbsa_options_t* rec);
// The installation's applogs directory (the storage client's; tests give
// their own), and the default trace path in it as a new string.
extern const char* (*cbbsa_applogs_dir)(void);
char* cbbsa_default_trace_path(void);

// Call frame (frame.cpp).
int32_t _cbbsa_enter(BSA_Handle h, int32_t id, ...);
int32_t _cbbsa_do_enter(BSA_Handle h, cbbsa_sequence_t* seq, int32_t id);
int32_t _cbbsa_return(BSA_Handle h, int32_t result, ...);
void _cbbsa_change_result(BSA_Handle h, int32_t* result, int32_t code, int32_t force);

// Call-sequence stack (sequence.cpp).
int32_t _cbbsa_init_cbbsa_sequence_t(BSA_Handle h, cbbsa_sequence_t* seq);
int32_t _cbbsa_check_cbbsa_sequence_t(BSA_Handle h, cbbsa_sequence_t* seq);
int32_t _cbbsa_is_xbsa_function(BSA_Handle h, int32_t id);
int32_t _cbbsa_check_xbsa_sequence(BSA_Handle h, cbbsa_sequence_t* seq, int32_t id);
int32_t _cbbsa_push_function(BSA_Handle h, cbbsa_sequence_t* seq, int32_t id);
int32_t _cbbsa_pop_function(BSA_Handle h, int32_t* id, cbbsa_sequence_t* seq);
int32_t _cbbsa_do_pop(BSA_Handle h, cbbsa_sequence_t* seq, int32_t result);
int32_t _cbbsa_find_function(BSA_Handle h, int32_t* index, cbbsa_sequence_t* seq, int32_t id);
int32_t _cbbsa_get_current_function(BSA_Handle h, int32_t* id);
// Database-tool session test: framed (daltrix.cpp), and without the frame
// for the call-sequence check, which writes nothing for a refused call.
int32_t _cbbsa_is_daltrix_session(BSA_Handle h);
namespace cbbsa {
bool daltrix_owner(BSA_Handle h);
}

// Messages and trace (messages.cpp, printargs.cpp, tracefile.cpp).
struct message_row {
  int32_t code;
  int32_t level;
  const char* long_text;
  const char* short_text;
  const char* name;
};
void _cbbsa_message(BSA_Handle h, int32_t code, int32_t form, ...);
void _cbbsa_vmessage(BSA_Handle h, int32_t code, int32_t level, const char* text, const char* name,
                     va_list ap);
int32_t _cbbsa_flush_message_list(BSA_Handle h, message_node** list);
int32_t _cbbsa_find_message(BSA_Handle h, const message_row** row, int32_t code);
const char* _cbbsa_find_result_string(BSA_Handle h, const char** name, int32_t code);
int32_t _cbbsa_get_function_name(BSA_Handle h, const char** name, int32_t id);
int32_t _cbbsa_get_copytype_str(BSA_Handle h, const char** name, const CopyType* v);
int32_t _cbbsa_get_objectstatus_str(BSA_Handle h, const char** name, const ObjectStatus* v);
int32_t _cbbsa_get_objecttype_str(BSA_Handle h, const char** name, const ObjectType* v);
const char* cbbsa_vote_str(int32_t vote);
void _cbbsa_print_args(BSA_Handle h, int32_t id, va_list ap);
void _cbbsa_print_datablock(BSA_Handle h, const DataBlock* block);
void _cbbsa_print_objectdescriptor(BSA_Handle h, ObjectDescriptor* desc);
void _cbbsa_print_querydescriptor(BSA_Handle h, QueryDescriptor* desc);
void _cbbsa_print_char_vector(BSA_Handle h, char** vector, const char* name);
int32_t _cbbsa_open_file(BSA_Handle h, FILE** fp, const char* path);
int32_t _cbbsa_open_message_file(BSA_Handle h, cbbsa_options_t* rec);
int32_t _cbbsa_close_file(BSA_Handle h, cbbsa_options_t* rec);

// Argument and record checks (checks.cpp).
int32_t _cbbsa_check_copygpname(BSA_Handle h, const char* s);
int32_t _cbbsa_check_lgname(BSA_Handle h, const char* s);
int32_t _cbbsa_check_resourcetype(BSA_Handle h, const char* s);
int32_t _cbbsa_check_description(BSA_Handle h, const char* s);
int32_t _cbbsa_check_objectinfo(BSA_Handle h, const char* s);
int32_t _cbbsa_check_securitytoken(BSA_Handle h, const char* s);
int32_t _cbbsa_check_objectname(BSA_Handle h, const ObjectName* n);
int32_t _cbbsa_check_objectowner(BSA_Handle h, const ObjectOwner* o);
int32_t _cbbsa_check_copyid(BSA_Handle h, const CopyId* v);
int32_t _cbbsa_check_restoreorder(BSA_Handle h, const RestoreOrder* v);
int32_t _cbbsa_check_objectsize(BSA_Handle h, const ObjectSize* v);
int32_t _cbbsa_check_streamhandle(BSA_Handle h, StreamHandle v);
int32_t _cbbsa_check_copytype(BSA_Handle h, const CopyType* v);
int32_t _cbbsa_check_objecttype(BSA_Handle h, const ObjectType* v);
int32_t _cbbsa_check_objectstatus(BSA_Handle h, const ObjectStatus* v);
int32_t _cbbsa_check_version(BSA_Handle h, const ObjectDescriptor* d);
int32_t _cbbsa_check_datablock(BSA_Handle h, const DataBlock* b);
int32_t _cbbsa_check_struct_tm(BSA_Handle h, BSA_Tm* t);
int32_t _cbbsa_check_objectdescriptor(BSA_Handle h, ObjectDescriptor* d);
int32_t _cbbsa_check_querydescriptor(BSA_Handle h, QueryDescriptor* q);
int32_t _cbbsa_check_cbbsa_index_t(BSA_Handle h, const cbbsa_index_t* r);
int32_t _cbbsa_check_cbbsa_object_t(BSA_Handle h, const cbbsa_object_t* r);
int32_t _cbbsa_check_cbbsa_options_t(BSA_Handle h, const cbbsa_options_t* r);
int32_t _cbbsa_check_cbbsa_query_t(BSA_Handle h, cbbsa_query_t* r);
int32_t _cbbsa_check_cbbsa_restore_t(BSA_Handle h, const cbbsa_restore_t* r);
int32_t _cbbsa_check_cbbsa_saveset_t(BSA_Handle h, const cbbsa_saveset_t* r);

// Conversion of the interface's time record (all zero: no time).
bool cbbsa_tm_is_zero(const BSA_Tm* t);
// mktime of the record, normalising it in place; -1 when it cannot convert.
int64_t cbbsa_mktime(BSA_Tm* t);

namespace cbbsa {
// Frame of a traced internal routine: handle, entry step under `id` with
// `arg`, the body, return step. A failing entry gives its code (extension
// codes as BSA_RC_ABORT_SYSTEM_ERROR).
template <class Body>
int32_t framed(BSA_Handle h, int32_t id, const void* arg, Body&& body) {
  if (_cbbsa_check_bsahandle(h) != 0) return BSA_RC_BAD_HANDLE;
  int32_t rc = _cbbsa_enter(h, id, arg);
  if (rc != 0) {
    _cbbsa_change_result(h, &rc, BSA_RC_ABORT_SYSTEM_ERROR, 0);
    return rc;
  }
  rc = body();
  return _cbbsa_return(h, rc, arg);
}
}  // namespace cbbsa

// Options and environment (options.cpp).
struct cbbsa_option_row {
  int32_t id;
  const char* name;
  int32_t resettable;
};
int32_t _cbbsa_get_environ(BSA_Handle h, char** value, const char* name, char** vector);
int32_t _cbbsa_set_environ(BSA_Handle h, char*** vector, const char* name, const char* value);
int32_t _cbbsa_set_option(BSA_Handle h, cbbsa_options_t* rec, const cbbsa_option_row* row, const char* value);
void _cbbsa_set_boolean_option(BSA_Handle h, int32_t* flag, const char* name, char** vector);
int32_t _cbbsa_process_env_vector(BSA_Handle h, cbbsa_options_t* rec, char** vector);
int32_t _cbbsa_set_options(BSA_Handle h, cbbsa_options_t* rec, char** vector);
int32_t _cbbsa_is_resettable_option(const char* entry);
int32_t _cbbsa_create_resettable_env_vector(BSA_Handle h, char*** out, char** vector);
char** _cbbsa_duplicate_char_vector(char** v);
void _cbbsa_delete_char_vector(char** v);
int32_t _cbbsa_replace_char_pointer(char** field, const char* value);
// Chain null: the value is only validated, no filter row is touched.
int32_t _cbbsa_find_compression(BSA_Handle h, void** chain, const char* value);
int32_t _cbbsa_find_encryption(BSA_Handle h, void** chain, const char* value);
int32_t _cbbsa_get_options_environment(BSA_Handle h, cbbsa_options_t* rec, char*** out);

// Copies, comparisons and names of descriptors (records.cpp). Comparisons
// answer BSA_RC_MATCH_EXISTS (13) or BSA_RC_NO_MATCH (17).
int32_t _cbbsa_copy_version(BSA_Handle h, uint32_t* dst, const uint32_t* src);
int32_t _cbbsa_copy_objectowner(BSA_Handle h, ObjectOwner* dst, const ObjectOwner* src);
int32_t _cbbsa_copy_objectname(BSA_Handle h, ObjectName* dst, const ObjectName* src);
int32_t _cbbsa_copy_securitytoken(BSA_Handle h, char* dst, const char* src);
int32_t _cbbsa_copy_struct_tm(BSA_Handle h, BSA_Tm* dst, BSA_Tm* src);
int32_t _cbbsa_copy_copytype(BSA_Handle h, CopyType* dst, const CopyType* src);
int32_t _cbbsa_copy_objecttype(BSA_Handle h, ObjectType* dst, const ObjectType* src);
int32_t _cbbsa_copy_objectstatus(BSA_Handle h, ObjectStatus* dst, const ObjectStatus* src);
int32_t _cbbsa_copy_copyid(BSA_Handle h, CopyId* dst, const CopyId* src);
int32_t _cbbsa_copy_restoreorder(BSA_Handle h, RestoreOrder* dst, const RestoreOrder* src);
int32_t _cbbsa_copy_objectsize(BSA_Handle h, ObjectSize* dst, const ObjectSize* src);
int32_t _cbbsa_copy_lgname(BSA_Handle h, char* dst, const char* src);
int32_t _cbbsa_copy_copygpname(BSA_Handle h, char* dst, const char* src);
int32_t _cbbsa_copy_resourcetype(BSA_Handle h, char* dst, const char* src);
int32_t _cbbsa_copy_description(BSA_Handle h, char* dst, const char* src);
int32_t _cbbsa_copy_objectinfo(BSA_Handle h, char* dst, const char* src);
int32_t _cbbsa_copy_objectdescriptor(BSA_Handle h, ObjectDescriptor* dst, ObjectDescriptor* src);
int32_t _cbbsa_copy_querydescriptor(BSA_Handle h, QueryDescriptor* dst, QueryDescriptor* src);
int32_t _cbbsa_compare_objectowner(BSA_Handle h, const ObjectOwner* v, const ObjectOwner* ref);
int32_t _cbbsa_compare_objectname(BSA_Handle h, const ObjectName* v, const ObjectName* ref);
int32_t _cbbsa_compare_lgname(BSA_Handle h, const char* v, const char* ref);
int32_t _cbbsa_compare_copygpname(BSA_Handle h, const char* v, const char* ref);
int32_t _cbbsa_compare_resourcetype(BSA_Handle h, const char* v, const char* ref);
int32_t _cbbsa_compare_description(BSA_Handle h, const char* v, const char* ref);
int32_t _cbbsa_compare_objectinfo(BSA_Handle h, const char* v, const char* ref);
int32_t _cbbsa_compare_copytype(BSA_Handle h, const CopyType* v, const CopyType* ref);
int32_t _cbbsa_compare_objecttype(BSA_Handle h, const ObjectType* v, const ObjectType* ref);
int32_t _cbbsa_compare_objectstatus(BSA_Handle h, const ObjectStatus* v, const ObjectStatus* ref);
int32_t _cbbsa_compare_copyid(BSA_Handle h, const CopyId* v, const CopyId* ref);
int32_t _cbbsa_compare_objectsize(BSA_Handle h, const ObjectSize* v, const ObjectSize* ref);
int32_t _cbbsa_compare_struct_tm(BSA_Handle h, BSA_Tm* v, BSA_Tm* ref);
int32_t _cbbsa_compare_objectdescriptor(BSA_Handle h, ObjectDescriptor* v, ObjectDescriptor* ref);
int32_t _cbbsa_set_querydescriptor(BSA_Handle h, QueryDescriptor* q, ObjectDescriptor* d);
int32_t _cbbsa_create_filename(BSA_Handle h, char** out, const ObjectName* n);
int32_t _cbbsa_create_saveset_name(BSA_Handle h, char** out, ObjectDescriptor* d);

// Database-tool hooks (daltrix.cpp).
int32_t _cbbsa_daltrix_backup_level(BSA_Handle h, cbbsa_options_t* rec, ObjectDescriptor* d);
int32_t _cbbsa_daltrix_compare_objectowner(BSA_Handle h, const ObjectOwner* v, const ObjectOwner* ref);
int32_t _cbbsa_daltrix_get_environ(BSA_Handle h, char*** vector);
int32_t _cbbsa_daltrix_volume_pool(BSA_Handle h, attr** out, attr* pools, ObjectDescriptor* d);

// Client attributes and product information (product.cpp).
struct errinfo;
int32_t _cbbsa_get_client_attributes(BSA_Handle h, cbbsa_options_t* rec);
int32_t _cbbsa_read_resource_file(BSA_Handle h, cbbsa_options_t* rec);
// Least forms of the storage client's product information calls: the
// resources of type "product information" with that name in the file
// product.res of `dir` (null: the installation directory); a copy of the
// "product release" or "product name" of the first resource.

// Teardown of BSATerminate (teardown.cpp; the roads define the real
// closing routines of their records).
int32_t cbbsa_terminate_saveset(BSA_Handle h);
int32_t _cbbsa_delete_cbbsa_restore_t(BSA_Handle h);
int32_t _cbbsa_delete_query_results(BSA_Handle h, cbbsa_query_t* q);
int32_t _cbbsa_close_index_session(BSA_Handle h, cbbsa_index_t* rec);
// cbx_exit of the storage client: closes the calling thread's connections.
void cbbsa_close_connections();

// Session start (init.cpp).
// The application key of the database tool from the owner-only file that
// XBSA_APP_KEYFILE names; its text: 64 hex digits and line ends only.
int32_t cbbsa_read_application_key(unsigned char* key);
int32_t cbbsa_parse_application_key(const char* text, size_t n, unsigned char* key);
int32_t _cbbsa_is_retryable_error(BSA_Handle h, const errinfo* e, uint32_t seconds, int32_t allowed);
int32_t _cbbsa_open_options_session(BSA_Handle h, cbbsa_options_t* rec, char** vector);
int32_t _cbbsa_identify_session(BSA_Handle h, ObjectOwner* owner);
int32_t _cbbsa_auth_session(BSA_Handle h, cbbsa_session_t* s);

// Object records (objects.cpp).
int32_t _cbbsa_create_cbbsa_object_t(BSA_Handle h, cbbsa_object_t** out);
int32_t _cbbsa_create_cbbsa_object_t_vector(BSA_Handle h, cbbsa_object_t*** out, uint32_t count);
int32_t _cbbsa_delete_cbbsa_object_t(BSA_Handle h, cbbsa_object_t* rec);
int32_t _cbbsa_delete_cbbsa_object_t_vector(BSA_Handle h, cbbsa_object_t** vector);
int32_t _cbbsa_delete_query_results(BSA_Handle h, cbbsa_query_t* q);
int32_t _cbbsa_decode_saverec(BSA_Handle h, cbbsa_object_t** slot, saverec* sr);
int32_t _cbbsa_set_objectdescriptor(BSA_Handle h, ObjectDescriptor* d, cbbsa_object_t* obj);

// Query road and index session (queryroad.cpp).
int32_t _cbbsa_open_index_session(BSA_Handle h, cbbsa_index_t* rec);
int32_t _cbbsa_auth_index_session(BSA_Handle h, cbbsa_index_t* rec);
int32_t _cbbsa_close_index_session(BSA_Handle h, cbbsa_index_t* rec);
int32_t _cbbsa_set_cbxfx_query(BSA_Handle h, cbbsa_query_t* q, QueryDescriptor* d, CopyId* copy_id);
int32_t _cbbsa_perform_query(BSA_Handle h, cbbsa_query_t* q, cbbsa_index_t* idx);
int32_t _cbbsa_filter_query_results(BSA_Handle h, cbbsa_query_t* q, QueryDescriptor* d);
int32_t _cbbsa_compare_query_result(BSA_Handle h, cbbsa_object_t* obj, QueryDescriptor* d);
int32_t _cbbsa_find_object(BSA_Handle h, ObjectDescriptor* d);
int32_t _cbbsa_update_object(BSA_Handle h, cbbsa_object_t* obj, cbbsa_index_t* idx);

// Restore road (restoreroad.cpp).
int32_t _cbbsa_create_cbbsa_restore_t(BSA_Handle h);
int32_t _cbbsa_create_rlist_t(BSA_Handle h, rlist_t** out, cbbsa_object_t* obj);
int32_t _cbbsa_open_restore_session(BSA_Handle h, cbbsa_restore_t* r, cbbsa_object_t* obj);
int32_t _cbbsa_read_xdr_objectdescriptor(BSA_Handle h, cbbsa_object_t** out, XDR* xdrs);
int32_t _cbbsa_read_asdf_section(BSA_Handle h, cbbsa_restore_t* r);
int32_t _cbbsa_write_datablock(BSA_Handle h, DataBlock* b, const char* src, uint32_t n);
int32_t _cbbsa_close_restore_session(BSA_Handle h, cbbsa_restore_t* r);
// Records the object the query found as the one the stream must hold.
int32_t cbbsa_expect_object(BSA_Handle h, cbbsa_restore_t* r, const cbbsa_object_t* obj);
int32_t _cbbsa_delete_cbbsa_restore_t(BSA_Handle h);
// The restore side of BSAEndData, BSAEndTxn and BSATerminate: closes and
// deletes a restore record when there is one; 0 or 3.
int32_t cbbsa_end_restore(BSA_Handle h);
