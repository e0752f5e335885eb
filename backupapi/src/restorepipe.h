// Sections of the restore road read ahead: while the caller takes the data
// of one section, the next ones (at most XBSA_FILTER_SECTIONS) are read
// from the stream by a reader thread of the restore and their filters (CRC
// check, decompression, unscrambling) undone on worker threads. The caller takes them in stream
// order and runs on each the checks it runs on a section read in place;
// what the filters said of a section (its messages, its status) reaches the
// caller only when it takes that section, so a damaged section is reported
// as that section and nothing after it goes out.
#pragma once

#include <stdint.h>

#include "xfer/xfer.h"

struct cbbsa_restore_t;

namespace cbbsa {

struct RestoreAhead;

// The read-ahead of restore `r`, started on first use; null when sections
// are read in place (one in flight, or diagnostics on whose order
// matters).
RestoreAhead* ahead_of(cbbsa_restore_t* r);

// The header of the next section of the stream (read ahead, or read now),
// with more sections read ahead behind it. False when the stream could not
// be read there.
bool ahead_next(RestoreAhead* a, cbbsa_restore_t* r, uint32_t* type, uint32_t* length);

// That section with its filters undone, as asdf_unwrap_section gives it
// (null when a filter consumed or refused it); its status is raised on
// `fh` and its messages are printed now. It stays valid until the next
// ahead_next.
asdf_hdr* ahead_unwrapped(RestoreAhead* a, save_handle* fh);

// Ends the reader thread (after the section it is reading), waits for the
// sections in flight and drops them with the read-ahead.
void ahead_close(cbbsa_restore_t* r);

}  // namespace cbbsa
