// libxfer, the save and recover engine: per-thread module state and module
// tables, the typed sections of the save stream, and the section filters
// (compression, CRC, scrambling).
#pragma once

#include <rpc/xdr.h>
#include <stdint.h>

#include "hostbase/dataarea.h"
#include "hostbase/killevent.h"
#include "hostbase/utf8.h"
#include "xfer/cbx.h"

#define XFER_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Statuses of files, modules and runs: combined by maximum.
#define ASM_NOTHING 1
#define ASM_DONE 3
#define ASM_WARN 4
#define ASM_FATAL 5

// Section type words: (type << 8) | version.
#define ASDF_FILE_DATA 0x0100u
#define ASDF_END 0x1200u
#define ASDF_COMPRESSED_OLD 0x1300u
#define ASDF_XLATE 0x1400u
#define ASDF_PW2_SCRAMBLED 0x1500u
#define ASDF_COMPRESSED 0x1600u
#define ASDF_CRC 0x1700u
#define ASDF_NOTARY 0x1800u
#define ASDF_PW1 0x1A00u
#define ASDF_NT_ATTRIBUTES 0x1B00u
#define ASDF_NT_STREAM 0x1C00u
#define ASDF_CASE_NAME 0x1D00u
#define ASDF_PW2 0x1E00u
#define ASDF_TEST_DATA 0x1F00u
#define ASDF_ABS_OFFSET 0x2100u
#define ASDF_XBSA_DATA 0x3400u

// Largest expanded size a compressed section may claim: bounds the growth
// of the secondary buffer before the data is expanded.
#define XFER_MAX_EXPANDED (64u << 20)

// Attribute bits of a save record used by the section layer.
#define ASM_ATTR_NTSTREAM 0x00800000u
#define ASM_ATTR_SECTIONS 0x20000000u

// The stat record of the file layer: the find-data record.
typedef hb_finddata asm_stat;

// File handle (save_handle on save, recover_handle on recover; one layout).
typedef struct save_handle {
  int32_t fd;               // open file, -1 when none
  int64_t offset;           // current byte offset in the file
  int32_t status;           // 3 good, 4 warned or failed, 5 fatal
  int32_t whole_sections;   // sections travel whole, without pieces
  int32_t compress_failures;
  int32_t compress_off;
  char* buffer;             // optional section buffer of the handle's own
  uint32_t buffer_size;
  int32_t keep_reading;     // a short read does not end the data
  int32_t end_seen;
  int32_t skip_rest;
  int32_t differs;
  int32_t data_seen;
  int32_t skipped;
  const char* name;         // file name for messages (may be null)
  uint32_t checksum;        // written after the file's end
  asm_stat* stat;
  char* attr_buffer;        // where the save record's DOS attributes are encoded
  uint32_t attr_size;
  int32_t shared_open;
  int32_t unbuffered;
  void* backup_context;
  // Recover side.
  int32_t keep_times;       // the saved times are not applied
  int32_t compare_mode;     // a compare: nothing is written or applied
  int32_t kind_changed;     // compare: a file became a directory or the reverse
  int32_t time_changed;     // compare: the modification time differs
  int32_t size_changed;     // compare: the size differs
  int32_t case_seen;        // a case-name section arrived
  int32_t times_seen;       // an NT attribute section arrived
  uint32_t times[6];        // last access, last write, creation (low, high each)
  void* security;           // saved self-relative security descriptor
  uint32_t security_size;
  char* case_name;          // last name component in its saved letter case
  char* stream_name;        // name of a backup-stream file (UTF-8)
} save_handle;
typedef save_handle recover_handle;

// Sets up a handle: no file, status 3.
XFER_EXPORT void xfer_handle_init(save_handle* h, int32_t fd, int32_t whole_sections);

// ---- Section filters -------------------------------------------------

// Filter function: (section, output header or null, handle, address of the
// caller's data source) -> resulting section; the input section = declined.
typedef asdf_hdr* (*asdf_filter_fn)(asdf_hdr* sec, asdf_hdr* out, save_handle* h, const void** source);

// One filter row. Rows are process-wide and never change: a save set links
// them through chain nodes of its own (asdf_chain), so `next` stays null.
typedef struct asdf_wrapper {
  const char* name;
  int32_t inplace;
  int32_t outpct;
  int32_t minlen;
  int32_t estpct;
  int32_t hdrbytes;
  int32_t extra;
  asdf_filter_fn filter;
  const struct asdf_wrapper* next;  // unused; kept for the row's layout
  int32_t reserved;
} asdf_wrapper;

// One node of a save set's filter chain, owned by whoever builds the chain
// (the save options of a file, an XBSA save set).
typedef struct asdf_chain {
  const asdf_wrapper* row;
  struct asdf_chain* next;
} asdf_chain;

XFER_EXPORT extern const asdf_wrapper Compress_wrapper;
XFER_EXPORT extern const asdf_wrapper PosixCRC_wrapper;
XFER_EXPORT extern const asdf_wrapper Xlate_wrapper;
// The pw2 module's keyed scrambling row.
XFER_EXPORT extern const asdf_wrapper Pw2_wrapper;

// Links `node` (caller's storage) for `row` at the head of `head` and returns
// the new head; when a node of the chain already has a row with the same
// filter function, nothing is linked and `head` is returned.
XFER_EXPORT asdf_chain* asdf_chain_push(asdf_chain* head, asdf_chain* node, const asdf_wrapper* row);

// Save-side filter functions.
XFER_EXPORT asdf_hdr* compress_filter(asdf_hdr* sec, asdf_hdr* out, save_handle* h, const void** source);
XFER_EXPORT asdf_hdr* crc_filter(asdf_hdr* sec, asdf_hdr* out, save_handle* h, const void** source);
XFER_EXPORT asdf_hdr* xlate_filter(asdf_hdr* sec, asdf_hdr* out, save_handle* h, const void** source);
XFER_EXPORT asdf_hdr* pw2_scramble(asdf_hdr* sec, asdf_hdr* out, save_handle* h, const void** source);

// Recover-side unwrap functions: (outer, output section or null, handle).
XFER_EXPORT asdf_hdr* decompress_section(asdf_hdr* sec, asdf_hdr* out, save_handle* h);
XFER_EXPORT asdf_hdr* decompress_old_section(asdf_hdr* sec, asdf_hdr* out, save_handle* h);
XFER_EXPORT asdf_hdr* crc_check_section(asdf_hdr* sec, asdf_hdr* out, save_handle* h);
XFER_EXPORT asdf_hdr* unxlate_section(asdf_hdr* sec, asdf_hdr* out, save_handle* h);
XFER_EXPORT asdf_hdr* pw2_unscramble(asdf_hdr* sec, asdf_hdr* out, save_handle* h);

// The CRC of POSIX cksum over n bytes.
XFER_EXPORT uint32_t posix_crc(const void* data, uint32_t n);

// Keys of the password modules (scrambling, not encryption).
XFER_EXPORT char* encrypt_key(const char* key);
XFER_EXPORT void encrypt_data(char* buf, uint32_t len, const char* key);
XFER_EXPORT void decrypt_data(char* buf, uint32_t len, const char* key);

// ---- Module state ----------------------------------------------------

typedef struct asm_proto asm_proto;  // directive prototype (directive files)

typedef struct asm_t {
  char* pri_alloc;  // primary section buffer {allocation, start, size}
  char* pri_start;
  uint32_t pri_size;
  char* sec_alloc;  // secondary section buffer
  char* sec_start;
  uint32_t sec_size;
  int32_t pieceform;
  int32_t bflg;
  int32_t nflg;
  int32_t nwarnings;
  int32_t logfd;
  char mode;  // 's', 'r', 'v'; 0 before set-up
  int32_t fatal;
  char* prepend;
  char name[1279];
  char home[1025];
  int32_t ignor;
  int32_t modprog;
  int32_t nprotos;
  int32_t when;
  int32_t xflg;
  int32_t eflg;
  char sufx[12];
  asm_proto* protos[16];
  int32_t resetarchive;
  int32_t migrate_criteria;
  void* override_rec;
  int32_t* recovererrp;
  void* parser;  // directive parser state
  char iflg;
  char* mapto;
  char* mapfrom;
  int32_t mapfromlen;
  int32_t maptolen;
  void* cfp;  // answer stream (FILE*)
  int32_t perm;
  const struct asdf_handler* handlers;
  char key[21];
  int32_t chunk_compress_off;
  uint32_t announced;  // unwrap rows named on the trace for the current file
} asm_t;

// The constructor for T_GetDataAreaPtr: T_GetDataAreaPtr(get_asm_t_init()).
typedef dataarea_dtor asm_dtor;
typedef dataarea_ctor asm_ctor;
XFER_EXPORT asm_ctor get_asm_t_init(void);
XFER_EXPORT void* asm_t_init(asm_dtor* slot);
// The calling thread's module state.
XFER_EXPORT asm_t* asm_state(void);

// Module argument record.
typedef struct asm_args {
  id* args;      // module name first
  void** owned;  // block whose first word is an owned pointer
  int32_t word3;
} asm_args;

// Binding of one running module.
typedef struct asm_io {
  XDR* xdrs;
  asm_args* ar;
  asm_t* asmp;
} asm_io;

// Section function: (module, file header, attribute word, handle, section).
typedef void (*asdf_section_fn)(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec);

typedef struct asdf_handler {
  uint32_t type;
  asdf_section_fn recover;
  asdf_section_fn compare;
  const struct asdf_handler* next;
} asdf_handler;

XFER_EXPORT char* getMode(void);
XFER_EXPORT int32_t* getNflg(void);
XFER_EXPORT int32_t* getBflg(void);
XFER_EXPORT int32_t* getXflg(void);
XFER_EXPORT int32_t* getWhen(void);
XFER_EXPORT int32_t* getEflg(void);
XFER_EXPORT int32_t* getIgnor(void);
XFER_EXPORT char* getSufx(void);
XFER_EXPORT char* getIflg(void);
XFER_EXPORT void** getCfp(void);
XFER_EXPORT int32_t* getPerm(void);
XFER_EXPORT char* getName(void);
XFER_EXPORT char* getHome(void);
XFER_EXPORT char* getEncryptedkey(void);
XFER_EXPORT char** getMapto(void);
XFER_EXPORT int32_t* getMaptolen(void);
XFER_EXPORT char** getMapfrom(void);
XFER_EXPORT int32_t* getMapfromlen(void);
XFER_EXPORT int32_t* getFatal(void);
XFER_EXPORT int32_t* getNwarnings(void);
XFER_EXPORT int32_t* getLogfd(void);
XFER_EXPORT int32_t* getResetArchiveBit(void);
XFER_EXPORT int32_t* getMigrate_criteria(void);
XFER_EXPORT int32_t** getRecovererrp(void);
XFER_EXPORT char* clearEncryptedkey(void);
XFER_EXPORT void assignEncryptedkey(const char* text);
XFER_EXPORT int32_t setHome(void);
XFER_EXPORT char* getpwd(char* buf);
XFER_EXPORT char* asm_myname(void);
XFER_EXPORT asm_args* ar_init(asm_args* rec, char** argv, void** owned);

// ---- Module tables ---------------------------------------------------

typedef int32_t (*asm_recover_fn)(asm_io* io, sfhead* sfh, uint32_t* attr);
typedef int32_t (*asm_filterdata_fn)(XDR* xdrs, char* data, uint32_t len, sfhead* sfh);

typedef struct asm_rrow {
  const struct asm_rrow* next;
  const char* name;
  asm_recover_fn recover;
  asm_recover_fn compare;
  asm_filterdata_fn chunkfilter;
} asm_rrow;

struct save_context;
typedef int32_t (*asm_select_fn)(struct save_context* sc, asm_stat* st);
typedef int32_t (*asm_save_fn)(struct save_context* sc, asm_stat* st);
typedef void (*asm_data_fn)(struct save_context* sc, asm_stat* st, save_handle* h);
typedef int32_t (*asm_read_fn)(save_handle* h, char* buf, uint32_t size);

// Save-table row (19 words).
typedef struct asm_srow {
  const struct asm_srow* next;
  const char* name;
  asm_select_fn select;
  asm_save_fn count;
  asm_save_fn save;
  asm_data_fn data;
  asm_filterdata_fn filterdata;
  int32_t estpct;
  asm_read_fn read;
  const asdf_wrapper* filter;
  int32_t defcompat;
  int32_t sections;
  int32_t when_rule;
  int32_t sparse_rule;
  int32_t sw[4];  // words 15-18
  int32_t walk;
} asm_srow;

// Save options in force for a file (16 words).
typedef struct save_options {
  asm_select_fn select;
  asm_save_fn count;
  asm_save_fn save;
  asm_data_fn data;
  asm_filterdata_fn filterdata;
  int32_t estpct;
  asm_read_fn read;
  asdf_chain* chain;  // word 8: the file's filter chain (nodes owned by the options' owner)
  int32_t sections;
  int32_t when;
  int32_t sparse;
  int32_t defcompat;
  int32_t sw[4];
} save_options;

// Applies a save row to the options; a filter row joins the chain through
// `node` (storage of the caller, living as long as the options use it).
XFER_EXPORT void asm_apply_srow(save_options* o, const asm_srow* row, asdf_chain* node);

// ---- Directives ------------------------------------------------------

// One specification: module list (module name, then its arguments),
// file-name patterns, next.
typedef struct asmspec {
  id* modlist;
  id* patterns;
  struct asmspec* next;
} asmspec;

// Deferred work of a directory: names gathered under one module list.
typedef struct asm_work {
  id* modlist;
  id* names;
  struct asm_work* next;
} asm_work;

// Directives of one directory level. The list has three segments: own
// [specs, inheritable), inheritable [inheritable, inherited), inherited
// [inherited, end).
typedef struct asm_directives {
  struct asm_directives* next;  // chain of a prototype's records
  asmspec* specs;
  asmspec* inheritable;
  asmspec* inherited;
  asm_work* work;
} asm_directives;

// Specifications for a named directory.
struct asm_proto {
  struct asm_proto* next;
  char* dir;   // owned, with a trailing backslash
  char* last;  // its last character
  asm_directives* records;
};

// A text being scanned: line function, source, buffer size, line buffer,
// token buffer, position in the line (null: read a new line).
typedef struct asm_reader {
  char* (*line)(char* buf, int32_t size, void* src);
  void* src;
  int32_t size;
  char* buf;
  char* tok;
  char* pos;
} asm_reader;

// Token codes of the directive scanner.
#define ASMTOK_END 0
#define ASMTOK_TRACE 258
#define ASMTOK_COLON 259
#define ASMTOK_EOL 260
#define ASMTOK_PLUS 261
#define ASMTOK_ILLEGAL 262
#define ASMTOK_WORD 263
#define ASMTOK_DIRSPEC 264

// One save run.
typedef struct save_context {
  asm_io* io;
  save_options* opts;
  int32_t ownstream;
  int64_t hdrbytes, databytes, records;  // counters of the count pass
  struct asm_dirent* entries;            // entry list of the directory being walked
  struct asm_dirent** entry_tail;        // the last link of the list
  asm_directives* da;                    // directives in force
  const char* name;                      // the path as saved (a tail of asm_t::name)
  char* fname;                           // last component, inside asm_t::name
  char* end;                             // last character of the full path
  int32_t pathword;
  intptr_t dirhandle;
  asm_stat* stat;
  int32_t notselected;
  struct asm_dirent** entry_prev;  // the link that holds the last entry
  struct asm_dosattr* cur_attr;    // save attributes of the entry being saved
} save_context;

typedef int32_t (*asm_keyword_fn)(id* modlist, asm_directives* da, int32_t again);
typedef struct asm_keyword {
  const struct asm_keyword* next;
  const char* keyword;
  asm_keyword_fn fn;
} asm_keyword;

XFER_EXPORT int32_t allow(id* modlist, asm_directives* da, int32_t again);
XFER_EXPORT int32_t ignore(id* modlist, asm_directives* da, int32_t again);
XFER_EXPORT int32_t forget(id* modlist, asm_directives* da, int32_t again);
XFER_EXPORT int32_t password(id* modlist, asm_directives* da, int32_t again);
XFER_EXPORT const asm_keyword* find_keyword(const char* name);

XFER_EXPORT int32_t asm_token(asm_reader* r);
XFER_EXPORT int32_t protofile(const char* path);
XFER_EXPORT int32_t protomem(const char* text, const char* label);
XFER_EXPORT int32_t protomem_nochdir(const char* text, const char* label);
// Parses a directive file into `target` (containment check on); 1 when
// the text was accepted.
XFER_EXPORT int32_t asm_parse_stream(void* stream, const char* label, asm_directives* target);
XFER_EXPORT void protoreset(void);
XFER_EXPORT void printprotos(void);
XFER_EXPORT void printda(const asm_directives* da);
XFER_EXPORT asm_proto* find_proto(const char* dir);
XFER_EXPORT void free_directives(asm_directives* da, asmspec* boundary);
XFER_EXPORT int32_t queue_work(asm_directives* da, const char* name, id* modlist);
XFER_EXPORT char* encode_asminherit(const asm_directives* da);
XFER_EXPORT int32_t decode_asminherit(asm_directives* da);
XFER_EXPORT void apply_prototype(save_context* sc, asm_proto* p, int32_t keywords);
XFER_EXPORT void initda(save_context* sc);
XFER_EXPORT void read_directory_directives(save_context* sc);
XFER_EXPORT int32_t find_directive(save_context* sc, const char* name, const asm_srow** row, id** modlist);
XFER_EXPORT int32_t run_work_list(save_context* sc);
// Test hook: every grammar action of the parser, as one text line.
XFER_EXPORT void asm_set_parse_trace(void (*fn)(const char* line));
// The line counter of the thread's directive scanner.
XFER_EXPORT int32_t* asm_parse_line(void);

XFER_EXPORT const asm_rrow** getDefaultrfuncs(void);
XFER_EXPORT const asm_rrow** getAsmrfuncs(void);
XFER_EXPORT const asm_srow** getDefaultsfuncs(void);
XFER_EXPORT const asm_srow** getAsmsfuncs(void);
XFER_EXPORT const asm_keyword* asm_keywords(void);
XFER_EXPORT const asm_rrow* find_recover_row(const char* name);
XFER_EXPORT const asm_srow* find_save_row(const char* name);

// Asmname ("asm") is the storage client library's.
XFER_EXPORT extern const char Compressasmname[];
XFER_EXPORT extern const char Nullname[];
XFER_EXPORT extern const char Passwordname[];
XFER_EXPORT extern const char Pw1name[];
XFER_EXPORT extern const char Pw2name[];
XFER_EXPORT extern const char Registryname[];
XFER_EXPORT extern const char Logfile[];
XFER_EXPORT extern const char Cbx_directive[];

// ---- Section layer ---------------------------------------------------

XFER_EXPORT char* get_read_buf(save_handle* h, uint32_t* size, uint32_t headroom);
XFER_EXPORT int32_t asdf_output_section1(XDR* xdrs, char* data, uint32_t length, uint32_t type, save_handle* h,
                                         asdf_chain* chain, const void* source);
XFER_EXPORT int32_t asdf_output_section(XDR* xdrs, char* data, uint32_t length, uint32_t type, save_handle* h,
                                        asdf_chain* chain);
XFER_EXPORT void asdf_save_data(save_context* sc, asm_stat* st, save_handle* h);
XFER_EXPORT asdf_hdr* asdf_unwrap_section(asdf_hdr* sec, save_handle* h);
XFER_EXPORT void asdf_recover_sections(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h);
XFER_EXPORT asdf_section_fn find_section_handler(uint32_t type);
XFER_EXPORT void find_data_run(save_handle* h, const char* start, uint32_t count, int64_t fileoff,
                               const char** run, uint32_t* runlen);

XFER_EXPORT void recover_file_data(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void compare_file_data(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void recover_abs_offset(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void compare_abs_offset(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void end_section(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void notary_section(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void ignore_section(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void old_compressed_data(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT int32_t verify_hole(save_handle* h, uint32_t count, const char* name);

// Module functions of the filters.
XFER_EXPORT int32_t compressasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t xlateasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t compress_filterdata(XDR* xdrs, char* data, uint32_t len, sfhead* sfh);
XFER_EXPORT int32_t xlate_filterdata(XDR* xdrs, char* data, uint32_t len, sfhead* sfh);
XFER_EXPORT int64_t estimate_stream_size(save_context* sc, int64_t len, uint32_t unit, uint32_t overhead,
                                         save_handle* h);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
// ---- File access layer ------------------------------------------------
XFER_EXPORT int32_t win32_access(const char* path);
XFER_EXPORT int32_t getstats(const char* path, asm_stat* st);
XFER_EXPORT char* abs_statpath(const char* path, char* out);
XFER_EXPORT int32_t root_getstats(const char* path, asm_stat* st);
XFER_EXPORT int32_t drive_getstats(const char* path, asm_stat* st);
XFER_EXPORT int32_t dos_getstats(const char* path, asm_stat* st);
XFER_EXPORT int32_t win32_findfiledata(char* path, asm_stat* st);
typedef int32_t (*asm_statfn)(const char* path, asm_stat* st);
XFER_EXPORT asm_statfn find_getstatfunc(const char* path);
XFER_EXPORT intptr_t dos_findfirstfile(const char* path, int32_t mask, asm_stat* st);
XFER_EXPORT int32_t dos_findnextfile(intptr_t handle, asm_stat* st);
XFER_EXPORT int32_t DOSGetPathChild(const char* path, char* out);
XFER_EXPORT int32_t walk_stat(const char* path, asm_stat* st);
XFER_EXPORT int32_t walk_opendir(const char* path, intptr_t* handle);
XFER_EXPORT int32_t walk_readdir(intptr_t* handle, asm_stat* st);
XFER_EXPORT void walk_rewinddir(intptr_t* handle);
XFER_EXPORT void walk_closedir(intptr_t* handle);
XFER_EXPORT int32_t walk_chdir(const char* path);
XFER_EXPORT int32_t dos_open_for_save(const char* path, save_handle* h);
XFER_EXPORT int32_t nt_open_for_save(const char* path, save_handle* h);

// Wide NT path of a name (flags: low 16 bits attributes, 0x400000 the name
// is UTF-8 already, else 8-bit text); relative names join the home
// directory. 1, or 0 with a message.
XFER_EXPORT int32_t win32_filepathw(const char* path, hb_wchar* out, uint32_t flags);
// Creates (truncating) the file a recover writes; the system handle or -1.
// On the 8-bit road the path buffer may be rewritten with the name used.
XFER_EXPORT intptr_t open_for_recover(char* path, uint32_t flags);
XFER_EXPORT int32_t handle_seek(save_handle* h, int32_t distance, int32_t whence);
XFER_EXPORT int32_t handle_read(save_handle* h, char* buf, uint32_t size);
XFER_EXPORT int32_t handle_write(save_handle* h, const char* buf, uint32_t size);
XFER_EXPORT int32_t dos_unlink(const char* path);
XFER_EXPORT int32_t dos_setfileattr(const char* path, uint32_t attributes);
// Volume lists (vallist of libqev; the caller frees them with vallist_free).
XFER_EXPORT struct val* get_all_volumes(void);
XFER_EXPORT struct val* get_default_volumes(void);
XFER_EXPORT int32_t DriveTypeCanBeBackedUp(const char* path);
// 1 removable, 2 fixed, 3 remote (also a substituted drive), 4 CD-ROM,
// 6 RAM disk, 0 anything else.
XFER_EXPORT int32_t GetDriveTypeEx(const char* root);

// Status and find functions of the pseudo volumes REGISTRY: and
// REPAIRDISK:, and the file a registry name stands for.
XFER_EXPORT int32_t reg_getstats(const char* path, asm_stat* st);
XFER_EXPORT intptr_t reg_findfirstfile(const char* path, asm_stat* st);
XFER_EXPORT int32_t reg_findnextfile(intptr_t handle, asm_stat* st);
XFER_EXPORT int32_t expand_registry_path(const char* path, char* out);
XFER_EXPORT int32_t repairdisk_getstats(const char* path, asm_stat* st);
XFER_EXPORT intptr_t repairdisk_findfirst(const char* path, asm_stat* st);
XFER_EXPORT int32_t repairdisk_filepath(const char* path, char* out);
// Least form of the storage client's query: no direct save session exists.
XFER_EXPORT int32_t xfer_is_magic1(void);

// ---- Save handle, file header and save walk ----------------------------
typedef struct asm_dirent {
  char* name;
  struct asm_dirent* next;
} asm_dirent;

// Per-file DOS attributes (save attributes).
typedef struct asm_dosattr {
  uint32_t flags;
  uint32_t mtime;
  uint32_t size;
  asm_dirent* entries;
  uint32_t atime_lo, atime_hi;
  uint32_t wtime_lo, wtime_hi;
  uint32_t ctime_lo, ctime_hi;
} asm_dosattr;

#define ASM_ATTR_UTF8 0x00400000u
#define ASM_ATTR_COMPRESSED 0x01000000u
#define ASM_ATTR_CONTINUATION 0x08000000u
#define ASM_ATTR_VOLROOT 0x10000000u
#define ASM_ATTR_REGISTRY 0x80000000u

XFER_EXPORT int32_t init_save_handle(save_context* sc, asm_dosattr* da, asm_stat* st, int32_t mode, save_handle* h);
XFER_EXPORT int32_t build_dosattr(save_context* sc, asm_stat* st, asm_dosattr* da);
XFER_EXPORT int32_t output_saverec(save_context* sc, asm_dosattr* da, save_handle* h);
XFER_EXPORT int32_t output_win32attr(save_context* sc, asm_dosattr* da, save_handle* h);
XFER_EXPORT int32_t fini_save_handle(save_context* sc, asm_dosattr* da, save_handle* h);
XFER_EXPORT int32_t createdirentry(save_context* sc, const char* name);
XFER_EXPORT void remove_direntry(save_context* sc, const char* name);
XFER_EXPORT void freedirlist(asm_dirent* list);
XFER_EXPORT void printdir(const char* dir, const asm_dirent* list);
XFER_EXPORT int32_t asm_changetime(save_context* sc, asm_stat* st);
XFER_EXPORT int32_t asm_save(save_context* sc, char** paths);
XFER_EXPORT int32_t walk(save_context* sc);
XFER_EXPORT int32_t save_file(save_context* sc, asm_stat* st);
XFER_EXPORT int32_t default_save(save_context* sc, asm_stat* st);
XFER_EXPORT int32_t default_count(save_context* sc, asm_stat* st);
XFER_EXPORT void non_asdf_save_data(save_context* sc, asm_dosattr* da, save_handle* h);
// The module driver's process settings (read size, avoid-archive,
// immediate reads), read once per process.
XFER_EXPORT void asm_process_settings(void);

// ---- Recover handle, recover and compare loop ---------------------------
// The override record a caller installs with setoverride (nine words):
// word 1 the existing-file callback (address of the target name, proposed
// new name or null, 0) -> the checkfile result; word 4 the password
// callback (buffer, size, file name or null) -> length; word 5 the
// bad-password callback. Words 2 and 6 are not copied.
typedef struct asm_override {
  int32_t (*existing)(char** name, const char* newname, int32_t unused);
  void* w2;
  void* w3;
  int32_t (*password)(char* buf, int32_t size, const char* file);
  void (*bad_password)(const char* file);
  void* w6;
  void* w7;
  void* w8;
  void* w9;
} asm_override;

XFER_EXPORT int32_t createdirs(const char* path);
XFER_EXPORT void init_recover_handle(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h);
XFER_EXPORT void create_for_recover(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h);
XFER_EXPORT void fini_recover_handle(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, int32_t dirs);
XFER_EXPORT void init_compare_handle(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h);
XFER_EXPORT void open_for_compare(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h);
// saved: the attribute record {attribute word, modification time, size}.
XFER_EXPORT void compare_dosattr(const asm_stat* st, const uint32_t* saved, save_handle* h);
XFER_EXPORT int32_t restore_security(const char* name, const void* sd, uint32_t size);
XFER_EXPORT void recover_ntattr(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void recover_casename(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void recover_ntstream(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
XFER_EXPORT void compare_ntstream(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);

XFER_EXPORT int32_t recover_records(asm_io* io, char** paths);
// attrrec: the decoded attribute record (its first word the attribute word).
XFER_EXPORT int32_t recover_sr(asm_io* io, sfhead* sfh, void* attrrec);
XFER_EXPORT int32_t map_name(char** name, int32_t file);
XFER_EXPORT int32_t recover_with(asm_io* io, sfhead* sfh, uint32_t* attr,
                                 void (*fn)(asm_io*, sfhead*, uint32_t*, save_handle*));
XFER_EXPORT int32_t default_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t default_compare(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT void uasm_recover_data(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h);
// whole: 0 the chunk stream, 1 sections read whole, 2 sections in pieces.
XFER_EXPORT int32_t consume_filedata(XDR* xdrs, int32_t checksum_flag, int32_t whole);
// name: address of the target name (may be replaced by a new name).
XFER_EXPORT int32_t checkfile(char** name, uint32_t* attr);
// A new name (malloc) for an existing target, or null when there is none.
XFER_EXPORT char* make_rename_name(const char* name);
XFER_EXPORT char ask_existing_file(const char* name);
XFER_EXPORT int32_t check_response(char* line);
XFER_EXPORT int32_t get_password(char* buf, int32_t size, const char* file);
XFER_EXPORT void report_bad_password(const char* file);
XFER_EXPORT void* setoverride(const asm_override* rec);

// ---- Small built-in modules --------------------------------------------
// Length text of "-L" (digits, last character B/K/M scaling by 512, 1024,
// 1024000): 1 and the byte count, or 0 with a message.
XFER_EXPORT int32_t parse_length(const char* text, uint32_t* out);
XFER_EXPORT void rawasm_length_arg(asm_args* ar, const char* name);
XFER_EXPORT uint32_t rawasm_length(void);
XFER_EXPORT int32_t rawasm_buffer(void);
XFER_EXPORT int32_t rawasm_select(struct save_context* sc, asm_stat* st);
XFER_EXPORT int32_t rawasm_read(save_handle* h, char* buf, uint32_t size);
XFER_EXPORT int32_t rawasm_save(struct save_context* sc, asm_stat* st);
XFER_EXPORT int32_t rawasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t bigasm_verify(const char* data, uint32_t length, uint32_t expected);
XFER_EXPORT uint32_t bigasm_size(asm_io* io, asm_stat* st);
XFER_EXPORT int32_t bigasm_count(struct save_context* sc, asm_stat* st);
XFER_EXPORT int32_t bigasm_save(struct save_context* sc, asm_stat* st);
XFER_EXPORT void bigasm_section(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec);
XFER_EXPORT void bigasm_chunks(asm_io* io, save_handle* h);
XFER_EXPORT int32_t bigasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT void holey_data(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h);
XFER_EXPORT int32_t holey_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t logasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t mail_lock(const char* name, char* buffer, int32_t* waited);
XFER_EXPORT void mail_unlock(const char* lockname, int32_t fd);
XFER_EXPORT int32_t mailasm_save(struct save_context* sc, asm_stat* st);
XFER_EXPORT int32_t mailasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t swapasm_count(struct save_context* sc, asm_stat* st);
XFER_EXPORT int32_t swapasm_save(struct save_context* sc, asm_stat* st);
XFER_EXPORT int32_t swapasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);

// ---- Password modules ---------------------------------------------------
// 1 when the file may be recovered: the stored text (a verifier, or an
// older prepared password of at most 20 characters) matches the key slot
// or a prompted answer.
XFER_EXPORT int32_t check_password(const char* name, const char* stored, int32_t pw1, int32_t* status);
XFER_EXPORT int32_t pw1_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t pw2_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t pw2_filterdata(XDR* xdrs, char* data, uint32_t len, sfhead* sfh);
// The password line of the configuration file (Cbx_directive).
XFER_EXPORT int32_t read_passwd(void);
XFER_EXPORT int32_t new_passwd(void);
// Growing text buffer of mprintf.
typedef struct mprintf_buf {
  char* text;
  int32_t size;
  int32_t length;
  int32_t failed;
} mprintf_buf;
XFER_EXPORT void mprintf(mprintf_buf* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sleeps up to seconds, giving way to a quit request; the seconds not slept.
XFER_EXPORT int32_t isleep(int32_t seconds);

// ---- Registry and user-profile modules -----------------------------------
XFER_EXPORT int32_t registryasm_save(struct save_context* sc, asm_stat* st);
XFER_EXPORT int32_t registryasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t ntuserdatasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
// Skips a registry file's data (never compared); 3.
XFER_EXPORT int32_t registry_verifydata(XDR* xdrs, sfhead* sfh);
// The next registry file of the enumeration (profiles, the hivelist's
// hives, "All Users", "Default User"): 1 with its path in out (1024 bytes;
// may be empty), 0 at the end. key is unused.
XFER_EXPORT int32_t enum_reg_files(int32_t* index, int32_t* hindex, int32_t* stage, void** key, char* out);
// The profiles and config directories (this system's paths, ending in '/').
XFER_EXPORT char* profiles_dir(char* buf);
XFER_EXPORT char* config_dir(char* buf);
XFER_EXPORT int32_t profile_cache_add(const char* dir, const char* sid);
// The SID of the profile whose directory holds the hive file, or null.
XFER_EXPORT const char* profile_cache_sid(const char* path);

// ---- Repair-disk module -------------------------------------------------
// Non-zero for "REPAIRDISK" in any letter case followed by ':'.
XFER_EXPORT int32_t is_repairdisk_path(const char* text);
// The repair directory (this system's path) in buf; 0 when it does not fit.
XFER_EXPORT int32_t repair_dir(char* buf, int32_t size);
XFER_EXPORT int32_t rdiskasm_save(struct save_context* sc, asm_stat* st);
XFER_EXPORT int32_t rdiskasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr);
XFER_EXPORT int32_t rdiskasm_compare(asm_io* io, sfhead* sfh, uint32_t* attr);
// Runs a program (absolute path) with its output appended to outfile (or
// none); 0, or -1 when it was not started.
XFER_EXPORT int32_t run_program(char** argv, const char* outfile);
// 0 when a file can be created on the drive ("A:"), -1 otherwise.
XFER_EXPORT int32_t probe_drive(const char* drive);

// ---- Server finder ------------------------------------------------------
// Adds the names of the client resources of the server's resource database
// not yet in *list; the number added.
XFER_EXPORT int32_t finder(const char* server, struct val** list);
// The names of the storage servers answering a broadcast over IP and IPX
// (the caller owns *list); their number.
XFER_EXPORT int32_t buildserverlist(struct val** list);
XFER_EXPORT int32_t buildfullserverlist(struct val** list);
// The reply handler of both broadcasts: non-zero stops it.
XFER_EXPORT int32_t serverlist_reply(void* results, void* sender);

// ---- Module driver ------------------------------------------------------
XFER_EXPORT int32_t asm_setup(int* argc, char*** argv);
XFER_EXPORT void asm_usage(void);
XFER_EXPORT int32_t asm_run(asm_args* ar, char** paths);

// ---- External modules ---------------------------------------------------
// A module that is a program of its own: "asm" for a built-in row's name,
// else a bare name ending in "asm" in this program's directory. 1 and the
// path in buf (1024 bytes), or 0.
XFER_EXPORT int32_t find_asm_program(const char* name, char* buf, char** result);
// The child's argument vector (free it with free; the texts it points to
// live until the next call), or null.
XFER_EXPORT char** build_asm_args(const id* ids, const id* paths, const char* program, const char* prefix,
                                  int32_t embedded);
// One connection to a recover child.
typedef struct asmport asmport;
XFER_EXPORT asmport* open_asmport(saverec* sr);
XFER_EXPORT int32_t close_asmport(asmport* port);
XFER_EXPORT int32_t external_save(save_context* sc, asm_work* entry, asm_filterdata_fn filterdata);
XFER_EXPORT int32_t external_recover(asm_io* io, sfhead* sfh, asm_filterdata_fn filter);
XFER_EXPORT int32_t free_asmport(int32_t flag);
#ifdef __cplusplus
}
#endif
