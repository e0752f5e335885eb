// Sections of the save road whose filter chains run on worker threads: a
// section's chain (scrambling, compression, CRC) depends on that section
// alone, so several run at once; their results go on the save stream in
// the order the caller gave the data, byte for byte what one thread
// writes.
#pragma once

#include <stdint.h>

#include "xfer/xfer.h"

struct cbbsa_saveset_t;

namespace cbbsa {

// Sections in flight at most: the environment's XBSA_FILTER_SECTIONS (1 to
// 8), by default the number of processors (at most 8). 1 writes every
// section on the calling thread.
uint32_t sections_in_flight();

// True when the sections of `chain` may run on workers (only the rows of
// the save road: CRC, compression, scrambling) and more than one may be in
// flight.
bool pipe_wanted(const asdf_chain* chain);

// Takes one section of `n` bytes (a copy of `data`) of the object whose
// file handle is `fh`; results before it that are ready go on the stream.
// False when a section could not be written (the stream refused it, or a
// filter failed): nothing after it goes out.
bool pipe_submit(cbbsa_saveset_t* ss, save_handle* fh, const char* data, uint32_t n);

// Writes every section still in flight, in order; false as pipe_submit.
bool pipe_drain(cbbsa_saveset_t* ss);

// Drops the sections in flight (an aborted save set) and the pipe.
void pipe_discard(cbbsa_saveset_t* ss);

// True (once) when a section that failed here set Quit: it belongs to the
// save session that failed, as one failed on the calling thread.
bool pipe_took_quit();

}  // namespace cbbsa
