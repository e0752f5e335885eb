// Private declarations shared by the units of libkesp.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "hostbase/hostbase.h"
#include "kesp/errors.h"
#include "kesp/kesp.h"
#include "platform_glue.h"

namespace kesp {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "on-disk integers are little-endian");

constexpr int32_t kPage = 8192;
constexpr int32_t kCatSet = 30;
constexpr int32_t kMaxName = 40;  // names and titles hold at most 39 characters
constexpr int32_t kEntries = 56;
constexpr int32_t kSegments = 512;
constexpr int32_t kVolMagic = 199703;
constexpr int32_t kVolSeal = 263415;


// Catalog text of the store's set.
inline char* cat(int32_t number, const char* def) { return vdcatgets(Catd, kCatSet, number, def); }

// ---- Limits (read once each) ---------------------------------------------
struct Limits {
  uint32_t maxvols, maxfiles, maxscans, maxsessions, maxbufs, segsize;
};
const Limits& limits();              // read at kesp_init
void read_limits(int32_t nbufs);     // kesp_init
uint32_t segtabsize();               // read at the first segment set
uint32_t vfdmaxfiles();              // read at the first VFD open

// ---- On-disk volume header ---------------------------------------------
struct kesp_file_entry {
  char name[40];
  uint32_t segmap[16];  // 512 bits: segment n given to the file
  int32_t bitmap_dirty;
  int32_t userword;
  int32_t openkey;
  int32_t kind;  // -1 free, 0 data, 1 index, 2 scratch, 3 transaction
  int32_t first;
  int32_t last;
  int32_t index;
  int32_t pages;
  int32_t records;
  int32_t keys;
};
static_assert(sizeof(kesp_file_entry) == 144);
static_assert(offsetof(kesp_file_entry, segmap) == 40);
static_assert(offsetof(kesp_file_entry, bitmap_dirty) == 104);
static_assert(offsetof(kesp_file_entry, openkey) == 112);
static_assert(offsetof(kesp_file_entry, kind) == 116);
static_assert(offsetof(kesp_file_entry, keys) == 140);

struct VolHdr {
  char title[40];
  int32_t magic;
  int32_t dirty;
  int32_t flags;
  int32_t seal;
  int32_t filehwm;
  int32_t filelwm;
  int32_t pps;  // pages per segment
  kesp_file_entry entries[kEntries];
  char zero[60];
};
static_assert(sizeof(VolHdr) == kPage);
static_assert(offsetof(VolHdr, magic) == 40);
static_assert(offsetof(VolHdr, seal) == 52);
static_assert(offsetof(VolHdr, pps) == 64);
static_assert(offsetof(VolHdr, entries) == 68);
static_assert(offsetof(VolHdr, zero) == 8132);

void entry_reset(kesp_file_entry* e);
// Checks magic and seal of a header image read from disk.
bool volhdr_valid(const VolHdr* h);
// Checks the fields that the store relies on when it uses an entry
// (kind, counts, chain ends), so a damaged header cannot send it astray.
bool volhdr_sane(const VolHdr* h);

// ---- Virtual file descriptors (vfd.cpp) ----------------------------------
typedef int (*kesp_openfn)(const char* path, int flags, int mode);
constexpr int32_t VFD_CLOSED = 1, VFD_PINNED = 2;

struct kesp_vfdspec {
  kesp_openfn open;
  const char* path;
  int flags;
  int mode;
  int vflags;
};

struct kesp_vfd {
  kesp_vfd* next;
  kesp_vfd* prev;
  int fd;
  off_t offset;
  kesp_openfn open;
  char* path;
  int flags;
  int mode;
  int vflags;
  int32_t unsynced;  // written since the last vfd_sync
};

errinfo* vfd_open(const kesp_vfdspec& spec, kesp_vfd** out);
errinfo* vfd_close(kesp_vfd* v);
errinfo* vfd_read(kesp_vfd* v, void* buf, size_t n, ssize_t* got);
errinfo* vfd_write(kesp_vfd* v, const void* buf, size_t n, ssize_t* done);
errinfo* vfd_seek(kesp_vfd* v, off_t off, int whence, off_t* pos);
errinfo* vfd_readx(kesp_vfd* v, void* buf, size_t n);
errinfo* vfd_writex(kesp_vfd* v, const void* buf, size_t n);
errinfo* vfd_preadx(kesp_vfd* v, void* buf, size_t n, off_t off);
errinfo* vfd_pwritex(kesp_vfd* v, const void* buf, size_t n, off_t off);
errinfo* vfd_lock(kesp_vfd* v, int32_t nowait);
// Makes what was written through the VFD durable (fdatasync); nothing when
// nothing was written since the last sync. A VFD the cache closed is opened
// again for it.
errinfo* vfd_sync(kesp_vfd* v);
// Descriptor of an open VFD (reopened when the cache closed it), -1 if none.
int vfd_fd(kesp_vfd* v);
// Descriptors held by VFDs (for tests and limits).
int32_t vfd_open_count();

// Files by name, through their link files.
errinfo* lnk_remove(const char* path);
errinfo* lnk_rename(const char* oldpath, const char* newpath);
errinfo* lnk_stat(const char* path, struct stat* st);
// The path that a link file names, or the path itself.
void lnk_resolve(const char* path, char* out, size_t room);

// Error record -> store number.
int32_t kesp_errcode(errinfo* e);
errinfo* sys_error(int e, const char* what);

// ---- Segment sets (segset.cpp) --------------------------------------------
struct SegNode {
  SegNode* next;
  SegNode* prev;
  kesp_vfd* vfd;
  int32_t first_page;
};

struct kesp_segset {
  kesp_vfdspec spec;  // path = base path
  int32_t pagesize;
  int32_t pps;
  kesp_vfd** table;  // segtabsize() entries
  uint32_t tabsize;
  SegNode head;      // segments >= tabsize, ascending
};

// Base-36 suffix of a segment or auxiliary number ("0", "Z", "10", "E7").
void base36(uint32_t n, char out[8]);
void segment_name(const char* base, uint32_t seg, char* out, size_t room);
kesp_segset* segset_build(const kesp_vfdspec& spec, int32_t pagesize, int32_t pps);
errinfo* segset_free(kesp_segset* s);
errinfo* segset_read(kesp_segset* s, void* buf, uint32_t page);
errinfo* segset_write(kesp_segset* s, const void* buf, uint32_t page);
// count consecutive pages from buf (count x page size bytes).
errinfo* segset_write_run(kesp_segset* s, const void* buf, uint32_t page, uint32_t count);
// fdatasync of every segment file written since its last sync.
errinfo* segset_sync(kesp_segset* s);
errinfo* segs_remove(const char* base, const uint32_t* segmap);
errinfo* segs_rename(const char* oldbase, const char* newbase, const uint32_t* segmap);
errinfo* segs_size(const char* base, const uint32_t* segmap, int32_t* pages);

// ---- Volumes (volume.cpp) -----------------------------------------------
struct kesp_vol {
  int32_t state;  // 2 free, 0 in use
  int32_t uses;
  char* path;
  int32_t index;
  VolHdr* hdr;
  kesp_vfd* hdrfd;
  int32_t writable;  // mounted with flags bit 0: the header may be written
  int32_t stale;     // the header in memory changed since its last write
};

void vol_table_init();
void vol_table_free();
kesp_vol* vol_get(int32_t vol);
kesp_vol* vol_bypath(const char* path);
int32_t vol_hdr_write(kesp_vol* v);
// Header write, then fdatasync of the header file (what a flush promises).
int32_t vol_hdr_sync(kesp_vol* v);
// The header in memory changed in what may lag behind on disk (counts, end
// pages that the chain already reaches): it is written with the next header
// write, at the latest by the flush, close or dismount.
void vol_hdr_touch(int32_t vol);
// The header is written now (errors are printed).
void vol_hdr_now(int32_t vol);
// Writes the header of every mounted volume whose header is stale.
void vol_hdr_write_stale();
// "<volume path>/<name>".
void vol_path(const kesp_vol* v, const char* name, char* out, size_t room);
constexpr size_t kPathMax = 1600;

// ---- Buffer pool (bufpool.cpp) -----------------------------------------
struct kesp_bufdesc {
  int32_t ofn;
  int32_t vol;
  int32_t entry;
  int32_t page;
  int16_t fix;
  int32_t flags;
};
constexpr int32_t BUF_DIRTY = 1, BUF_REF = 2, BUF_VALID = 4;
// An index page whose layout was checked since it was read or last written
// by its own writer (kesp_buf_dirty and every new read clear it).
constexpr int32_t BUF_CHECKED = 8;

int32_t pool_start(int32_t n);
void pool_end();
bool pool_exists();
// Fix a page: *out is the buffer, result 0 or an error.
int32_t kesp_buf_fix(int32_t ofn, int32_t page, char** out);
// The same for a caller that holds ofn's open file f (ofile_get(ofn)), or null.
struct kesp_ofile;
int32_t kesp_buf_fix_of(const kesp_ofile* f, int32_t ofn, int32_t page, char** out);
// The buffer that holds a page of ofn's open file f, or null; nothing is
// fixed, so the buffer may hold another page by the next pool call: for
// prefetch hints only.
const char* kesp_buf_peek(const kesp_ofile* f, int32_t ofn, int32_t page);
// kesp_buf_fix_of that first tries hint, a buffer that held the page
// before: when it still does, no table look-up is needed.
int32_t kesp_buf_fix_hint(const kesp_ofile* f, int32_t ofn, int32_t page, const char* hint, char** out);
// kesp_buf_fix for the page that a handle's every operation fixes first (a
// data file's index directory, an index's root): the buffer that held it
// the last time is remembered by handle and tried first.
int32_t kesp_buf_fix_kept(int32_t ofn, int32_t page, char** out);
int32_t kesp_buf_fixnew(int32_t ofn, int32_t page, char** out);
void kesp_buf_unfix(char* buf);
void kesp_buf_discard(char* buf);
void kesp_buf_dirty(char* buf);
bool kesp_buf_checked(const char* buf);
void kesp_buf_setchecked(char* buf);
int32_t kesp_buf_write(char* buf);
// Writes a buffer now and leaves its dirty state as it is (for a page about
// to change again, whose clean state would last only until then).
int32_t kesp_buf_writethrough(char* buf);
int32_t kesp_buf_flushfile(int32_t ofn);
void kesp_buf_droplist(int32_t ofn, int32_t count, const int32_t* pages);
int32_t kesp_buf_scratch(char** out);
int32_t pool_flushvol(int32_t vol);
int32_t pool_dropvol(int32_t vol, int32_t flush);
// Lets go of the buffers still kept under a handle of a closed file, unwritten,
// before the handle is given out again.
void pool_forget_handle(int32_t ofn);
// Introspection for tests.
int32_t pool_size();
int32_t pool_free_count();
const kesp_bufdesc* pool_desc(const char* buf);

// ---- Stored files (storedfile.cpp) ---------------------------------------
struct kesp_ofile {
  int32_t state;  // 2 free, 0 open, 1 entry change not yet written
  int32_t opens;
  int32_t vol;
  kesp_file_entry* entry;
  int32_t entryno;
  int32_t lastins;
  int32_t mode;
  kesp_vfd* bmfd;
  kesp_segset* segs;
  vdbitmap* segmap;
  vdbitmap* pagemap;
  int32_t lastalloc;  // search start of the next page allocation
  int32_t hdr_marked;  // a header naming this open was written since the open
  int32_t addlists;    // open add transactions on this data file
};

void ofile_table_init();
void ofile_table_free();
kesp_ofile* ofile_get(int32_t ofn);
int32_t ofile_count_open();
// Closes every file still open on a volume (written when flush is set).
int32_t ofile_close_volume(int32_t vol, int32_t flush);
// fdatasync of what was written to an open file's segment and page-bitmap
// files (of every open file of a volume).
int32_t ofile_sync(int32_t ofn);
int32_t ofile_sync_volume(int32_t vol);
// A header write of the volume reached its file: its open files are named
// open on disk.
void ofile_hdr_written(int32_t vol);
void fill_fstat(kesp_vol* v, int32_t entry, kesp_fstat* st);

// Opens a stored file (kesp_openfile without finishing leftover
// transactions of a data file).
int32_t ofile_open(int32_t* out, int32_t vol, const char* name, int32_t mode);
int32_t kesp_file_create(int32_t vol, const char* name, int32_t kind);
int32_t kesp_file_close(int32_t ofn);
int32_t kesp_file_remove(int32_t vol, const char* name);
int32_t kesp_tmpfile_create(int32_t* out, int32_t ofn);
int32_t kesp_tmpfile_remove(int32_t ofn);
int32_t kesp_transfile_create(int32_t* out, int32_t ofn);
int32_t kesp_file_name(int32_t ofn, char* buf);
int32_t kesp_file_getword(int32_t ofn, int32_t* word);
int32_t kesp_file_setword(int32_t ofn, int32_t word);
int32_t kesp_file_flush(int32_t ofn);
int32_t kesp_page_alloc(int32_t ofn, int32_t count, int32_t* pages);
int32_t kesp_page_free(int32_t ofn, int32_t page);
// Gives back pages that were taken and never written or named by anything
// (one bitmap write, no header write first).
int32_t kesp_page_free_unused(int32_t ofn, int32_t count, const int32_t* pages);
// Tests: an error that page allocations of a file return (0: none), as a
// full volume would.
extern int32_t (*g_alloc_fault)(int32_t ofn);
// Tests: called before every page write (a crash test ends the process there).
extern void (*g_write_hook)();
// Writes (sync: and makes durable) the lists of the open add transactions
// of a data file (trans.cpp).
int32_t trans_lists_first(int32_t ofn, bool sync);
int32_t IO_ReadPage(int32_t ofn, int32_t page, void* buf);
int32_t IO_WritePage(int32_t ofn, int32_t page, const void* buf);
void set_handlers(kesp_diskfull_fn d, kesp_writeerr_fn w);
// Name of an auxiliary file: base up to its first '_', then "_<letter><n>".
void aux_name(const char* base, char letter, uint32_t n, char* out, size_t room);

// ---- Records (recpage.cpp, record.cpp) ----------------------------------
constexpr int32_t kSlotBase = 8174;     // slot i at 8174 - 2i
constexpr int32_t kOffFree = 8176;
constexpr int32_t kOffSlots = 8178;
constexpr int32_t kOffOwn = 8180;
constexpr int32_t kOffPrev = 8184;
constexpr int32_t kOffNext = 8188;
constexpr int32_t kSliceCap = 8170;     // capacity of a full-page slice
constexpr int32_t kPlainMax = 8168;     // largest record whose footprint fits an empty page
constexpr int32_t kSmallMax = 4085;     // largest small slice
constexpr int32_t kMaxSlices = 680;

struct RecHdr {
  uint8_t placement;  // 0 stub, 1 home, 2 moved copy
  uint8_t kind;       // 0 plain, 1 full-page slice, 2 small slice, 3 directory
  int16_t length;
};
static_assert(sizeof(RecHdr) == 4);

struct kesp_longdir {
  int32_t total;
  int32_t count;
  struct Slice {
    int32_t page;
    int32_t slot;
    int32_t used;
  } slices[1];
};

// Page accessors.
inline int16_t pg_i16(const char* p, int off) { int16_t v; __builtin_memcpy(&v, p + off, 2); return v; }
inline int32_t pg_i32(const char* p, int off) { int32_t v; __builtin_memcpy(&v, p + off, 4); return v; }
inline void pg_set16(char* p, int off, int16_t v) { __builtin_memcpy(p + off, &v, 2); }
inline void pg_set32(char* p, int off, int32_t v) { __builtin_memcpy(p + off, &v, 4); }
inline int32_t pg_nslots(const char* p) { return pg_i16(p, kOffSlots); }
inline int32_t pg_free(const char* p) { return pg_i16(p, kOffFree); }
inline int32_t pg_slot(const char* p, int32_t i) { return pg_i16(p, kSlotBase - 2 * i); }
inline void pg_setslot(char* p, int32_t i, int16_t v) { pg_set16(p, kSlotBase - 2 * i, v); }
inline int32_t footprint(int32_t len) { return 4 + ((len + 3) & ~3); }
// Free bytes: 8176 - 2n - free offset; a page without slots has 8174.
int32_t pg_space(const char* p);
void pg_init(char* p, int32_t own, int32_t prev, int32_t next);
// Page-level operations on a fixed page.
int32_t pg_insert(char* p, const void* data, int32_t len, bool append, int32_t* slot);
int32_t pg_resize(char* p, int32_t slot, int32_t newlen);  // newlen < 0: delete
// Validation of a data page read from disk; 0 or -610.
int32_t pg_check(const char* p, int32_t own);

int32_t kesp_rec_insert(int32_t ofn, int32_t mode, const void* data, int32_t len, const RID* near, RID* out);
// Inserts data as a long record (a directory and its slices) whatever its
// length.
int32_t kesp_rec_insert_long(int32_t ofn, int32_t mode, const void* data, int32_t len, const RID* near, RID* out);
int32_t kesp_rec_delete(int32_t ofn, const RID* rid, void* copy, int32_t copylen);
int32_t kesp_rec_read(int32_t ofn, const RID* rid, int32_t offset, void* buf, int32_t len);
// kesp_rec_read with a buffer that may still hold the record's page (see
// kesp_buf_fix_hint).
int32_t kesp_rec_read_hint(int32_t ofn, const RID* rid, int32_t offset, void* buf, int32_t len, const char* hint);
int32_t kesp_rec_write(int32_t ofn, const RID* rid, int32_t offset, const void* buf, int32_t len);
int32_t kesp_rec_replace(int32_t ofn, const RID* rid, const void* data, int32_t len, void* old, int32_t oldlen);
int32_t kesp_rec_length(int32_t ofn, const RID* rid);
int32_t kesp_rec_get(int32_t ofn, const RID* rid, void* buf, int32_t len);
// Hints for a reader about to read the record rid of ofn. The first has
// the processor start fetching the trailer and slot of the record's page and
// gives that page's buffer (null when the pool does not hold it); the
// second, given that buffer, starts fetching the record bytes the slot
// names (best once the slot has arrived). Nothing is fixed, read or checked:
// the buffer may hold another page by then, which costs only a wasted fetch.
const char* kesp_rec_prefetch_page(int32_t ofn, const RID& rid);
void kesp_rec_prefetch_bytes(const char* page, const RID& rid);
int32_t kesp_rec_first(int32_t ofn, RID* out);
int32_t kesp_rec_next(int32_t ofn, const RID* rid, RID* out);
int32_t kesp_rec_last(int32_t ofn, RID* out);
int32_t kesp_rec_prev(int32_t ofn, const RID* rid, RID* out);

}  // namespace kesp
