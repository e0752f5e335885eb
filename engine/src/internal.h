// Helpers shared by the engine's sources, and the least forms of what the
// module driver, the recover loop and the recover handle will provide.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "hostbase/catalog.h"
#include "hostbase/output.h"
#include "xfer/xfer.h"
#include <hostbase/byteorder.h>

namespace xfer {

constexpr int32_t kCatSet = 18;

// Catalog text of set 18 with its default.
inline const char* msg(int32_t number, const char* def) { return vdcatgets(Catd, kCatSet, number, def); }

inline void raise_status(save_handle* h, int32_t s) {
  if (h->status < s) h->status = s;
}

// Raises the status to at least 4; the first failure of a file also counts
// in the recover error counter.
void file_failed(save_handle* h);

// The dummy-reader test marker (debug directory), looked for once per
// process: buffers are filled with 'x' instead of being read.
bool dummy_reader();

// The two ways of the cksum CRC, for tests and benchmarks: posix_crc takes
// the multiply-folding one where the processor has it.
enum class CrcPath { table, clmul };
bool crc_has_clmul();
uint32_t crc_by(CrcPath path, const void* data, uint32_t n);

inline uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

inline bool inside(const char* p, uint64_t n, const char* start, uint32_t size) {
  return start && p >= start && p + n <= start + size;
}
void swap_buffers(asm_t* a);

// Recover-side rows.
struct unwrap_filter {
  const char* name;
  uint32_t bit;  // announced mark (per thread, asm_t::announced)
  uint32_t type;
  int32_t inplace;
  int32_t extra;
  asdf_hdr* (*fn)(asdf_hdr* sec, asdf_hdr* out, save_handle* h);
};
const unwrap_filter* find_unwrap_filter(uint32_t type);

// The rest of the sections of the handle's file (no checksum word).
int32_t consume_filedata(asm_io* io, save_handle* h);
// The saved size of the record being recovered; false without an
// attribute record.
bool saved_size(sfhead* sfh, const uint32_t* attr, uint32_t* size);
// One chunk of the chunk form (more flag, then the bytes, at most max):
// 1 a chunk of *n bytes, 0 the end, -1 the flag or -2 the bytes failed to
// decode.
int32_t read_chunk(XDR* xdrs, char* buf, uint32_t max, uint32_t* n);
// Points the handle's attribute area at a 9216-byte area of the thread's,
// for modules that save a header of their own.
inline void own_attr_area(save_handle* h) {
  thread_local char area[9216];
  h->attr_buffer = area;
  h->attr_size = sizeof area;
}
// Skips a file's data and its checksum word as the record's form needs.
int32_t skip_data(asm_io* io, sfhead* sfh, const uint32_t* attr);
void nt_save_data(save_context* sc, save_handle* h, char* buf, uint32_t size, uint32_t headroom);
void pw1_section(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
void pw2_section(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*);
// The status (3, 4 or 5) of the thread's last asm_run.
int32_t last_run_status();
// Reads the checksum word after a file's end section (sections whole, or
// in pieces); false when it cannot be read.
bool read_checksum(XDR* xdrs, int32_t whole, uint32_t* sum);
// The attribute record of the file being recovered (null: none), so the
// recover handle reads its saved time and size without decoding again.
void set_recover_record(const void* fattr);
// True when the name or a directory on its way (below its drive's
// directory) is a symbolic link.
bool path_has_link(const char* name);

extern const asdf_handler kBuiltinHandlers;

// Work-list runs of the save walk: an external module's names (saved by
// that module program) and names walked as directory entries.
int32_t run_external_module(save_context* sc, asm_work* w);
// The running module's argument list (its name first), or none.
inline id* module_args(save_context* sc) { return sc->io && sc->io->ar ? sc->io->ar->args : nullptr; }
int32_t walk_work_names(save_context* sc, asm_work* w);

// Runs argv[0] (an absolute path) in dir (null: here) with its standard
// output appended to outfile (null: to standard error), waiting with the
// repair programs' deadline; 0, or -1 (errno) when it did not start.
int32_t run_program_in(const char* dir, char** argv, const char* outfile);

// The directory of temporary and old hives (null: the installation's tmp
// directory), for tests.
void set_registry_tmpdir(const char* dir);

// Seeks the handle's file to a 64-bit position (the exported handle_seek
// takes 32 bits); the new position, or -1.
int64_t handle_seek64(save_handle* h, int64_t distance, int32_t whence);

// The system path of a name, drives read once per save run.
std::string native_path(const char* path);
// Forgets the drives read so far (each save run starts afresh).
void forget_drives();

// The kind of system (Win32OSVersion), replaceable by tests.
int32_t os_version();
void set_os_version(int32_t v);  // 0: ask the platform again

// The find calls of the system (wide calls, UTF-8 records).
intptr_t find_first(const char* path, asm_stat* st);
int32_t find_next(intptr_t h, asm_stat* st);
void find_close(intptr_t h);

// Unbuffered reads: the process-wide choice (-1 undecided, 0 off, 1 on)
// and the sector size it was decided on.
int32_t unbuffered_choice();
uint32_t unbuffered_sector();
// Process settings of the save walk (asm_process_settings).
bool immediate_reads();
bool avoid_archive();

// Frees the prototypes and parser state of a module state being destroyed.
void directives_free(asm_t* a);

}  // namespace xfer
