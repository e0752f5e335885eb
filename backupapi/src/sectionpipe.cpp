// The save road's sections through worker threads. Each section gets a slot
// holding a copy of the caller's data (the caller's buffer is free again
// when its call returns) and a handle of its own; a worker runs the chain
// into a memory stream; the calling thread puts the finished sections on the
// save stream in order, with the save-set cut-off checked before each one as
// a section written in place is.
//
// The one state that links sections is the compressor's: it gives up after
// three sections in a row that did not shrink. Workers always try (unless
// it had given up when the section was taken); the writer replays the rule
// in stream order, and a section compressed by a worker after the rule had
// given up is built again without compression, so the stream is the one a
// single thread writes.
#include "sectionpipe.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "cbx/asdf.h"
#include "cbx/cbxstate.h"
#include "hostbase/killevent.h"
#include "cbbsa.h"
#include "workers.h"

namespace cbbsa {
namespace {

constexpr uint32_t kMaxInFlight = 8;
// Room in front of a section's data for the filters' headers, and behind it
// for what the stream framing adds.
constexpr uint32_t kHeadroom = CBBSA_SECTION_HEADROOM;
constexpr uint32_t kTail = 1024;
// A handle's failure count before a worker runs the chain: after it, 0 means
// the compressor shrank the section, this + 1 that it did not, this that it
// was not asked (the section was too short).
constexpr int32_t kUntried = 100;
// Sections shorter than this are built on the calling thread.
constexpr uint32_t kInline = 4096;

struct Slot;
void build(Slot* s);

struct Slot final : Job {
  std::vector<char> input;  // the caller's bytes
  std::vector<char> work;   // the section built in place, behind the headroom
  std::vector<char> out;    // the framed section as the stream takes it
  uint32_t len = 0;
  uint32_t outlen = 0;
  save_handle h{};
  asdf_chain* chain = nullptr;
  bool ok = false;
  Slot() { runs_anywhere = true; }  // the writer builds sections too
  void run() override { build(this); }
};

// A section built into memory is not on the save stream, so the save set's
// cut-off must not act on it: the writer checks it when the section goes
// out. A worker's session state is its own and never direct; the calling
// thread's (which builds short sections, sections built again and queued
// ones while it waits) is set aside for the build, so a section builds the
// same on either. Otherwise a session past its cut-off would start the
// continued save set on the memory stream and fail the backup.
class OffTheSaveStream {
 public:
  OffTheSaveStream() : t_(cbx_get_t()), direct_(t_ ? t_->direct : 0) {
    if (t_) t_->direct = 0;
  }
  ~OffTheSaveStream() {
    if (t_) t_->direct = direct_;
  }
  OffTheSaveStream(const OffTheSaveStream&) = delete;
  OffTheSaveStream& operator=(const OffTheSaveStream&) = delete;

 private:
  cbx_t* t_;
  int32_t direct_;
};

// Runs a slot's chain into its memory stream (on a worker, or on the
// writer when a section is built again).
void build(Slot* s) {
  const OffTheSaveStream off;
  const uint32_t padded = (s->len + 3) & ~3u;
  if (s->work.size() < kHeadroom + padded + 16) s->work.resize(kHeadroom + padded + 16);
  if (s->out.size() < s->len + kTail) s->out.resize(s->len + kTail);
  char* place = s->work.data() + kHeadroom;
  memset(place + s->len, 0, padded - s->len);
  XDR x;
  xdrmem_create(&x, s->out.data(), static_cast<u_int>(s->out.size()), XDR_ENCODE);
  s->ok = asdf_output_section1(&x, place, s->len, ASDF_XBSA_DATA, &s->h, s->chain, s->input.data()) != 0;
  s->outlen = xdr_getpos(&x);
  xdr_destroy(&x);
}

}  // namespace

struct SectionPipe {
  uint32_t limit = 1;
  std::vector<std::unique_ptr<Slot>> slots;  // ring, oldest at `head`
  uint32_t head = 0, count = 0;
  save_handle* fh = nullptr;  // the object whose sections are in flight
  bool failed = false;
};

namespace {

// The save road's first section of the process is written in place: the
// write chunk size is settled once per process by the first section
// written, on the save stream's thread.
bool g_first_written = false;
// Set when a failed section of a pipe set Quit.
bool g_set_quit = false;

SectionPipe* pipe_of(cbbsa_saveset_t* ss) {
  if (!ss->pipe) {
    ss->pipe = new SectionPipe;
    ss->pipe->limit = sections_in_flight();
  }
  return ss->pipe;
}

// The compressor's rule replayed in stream order on the object's handle;
// false when the section must be built again without compression.
bool replay_compression(save_handle* fh, Slot* s) {
  const int32_t mark = s->h.compress_failures;
  if (s->h.compress_off && mark == kUntried) return true;  // given up when taken
  if (mark == kUntried) return true;                       // not asked
  const bool shrank = mark == 0;
  if (fh->compress_off) return !shrank;
  if (shrank) {
    fh->compress_failures = 0;
  } else if (++fh->compress_failures >= 3) {
    fh->compress_off = 1;
  }
  return true;
}

// Waits for the oldest section and puts it on the stream.
bool write_oldest(cbbsa_saveset_t* ss, SectionPipe* p) {
  Slot* s = p->slots[p->head].get();
  Workers::get().wait(s);
  p->head = (p->head + 1) % p->limit;
  --p->count;
  if (p->failed) return false;
  if (s->ok && !replay_compression(p->fh, s)) {
    s->h.compress_off = 1;
    s->h.compress_failures = kUntried;
    build(s);
  }
  // The cut-off check and the bytes as asdf_write_section gives them.
  if (!s->ok || Quit || !check_ss_cutoff(ss->io.xdrs) ||
      !XDR_PUTBYTES(ss->io.xdrs, s->out.data(), s->outlen)) {
    p->failed = true;
    // The workers read Quit: it is set once none of this pipe's runs.
    for (uint32_t i = 0; i < p->count; ++i) Workers::get().wait(p->slots[(p->head + i) % p->limit].get());
    if (!Quit) {
      Quit = 1;
      g_set_quit = true;
    }
    return false;
  }
  return true;
}

}  // namespace

uint32_t sections_in_flight() {
  if (const char* v = getenv("XBSA_FILTER_SECTIONS")) {
    char* end = nullptr;
    const long n = strtol(v, &end, 10);
    if (end != v && *end == 0 && n >= 1) return n > static_cast<long>(kMaxInFlight) ? kMaxInFlight : static_cast<uint32_t>(n);
  }
  // The processor count once: asking reads a file of the system each time.
  static const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n > kMaxInFlight ? kMaxInFlight : n;
}

bool pipe_wanted(const asdf_chain* chain) {
  if (!chain || !g_first_written) {
    g_first_written = g_first_written || chain;
    return false;
  }
  for (const asdf_chain* c = chain; c; c = c->next)
    if (c->row != &PosixCRC_wrapper && c->row != &Compress_wrapper && c->row != &Xlate_wrapper) return false;
  return sections_in_flight() > 1;
}

bool pipe_submit(cbbsa_saveset_t* ss, save_handle* fh, const char* data, uint32_t n) {
  SectionPipe* p = pipe_of(ss);
  if (p->failed) return false;
  if (p->fh != fh && !pipe_drain(ss)) return false;
  p->fh = fh;
  if (p->slots.size() < p->limit) p->slots.resize(p->limit);
  if (p->count == p->limit && !write_oldest(ss, p)) return false;
  const uint32_t at = (p->head + p->count) % p->limit;
  if (!p->slots[at]) p->slots[at] = std::make_unique<Slot>();
  Slot* s = p->slots[at].get();
  s->input.assign(data, data + n);
  s->len = n;
  s->h = *fh;
  s->h.compress_failures = kUntried;
  s->chain = ss->save_options.chain;
  s->ok = false;
  ++p->count;
  // A short section is built here: handing it over costs more than its
  // chain (the 13-byte rest of a 65535-byte block, for one).
  if (n < kInline) {
    build(s);
    s->done = true;
  } else {
    Workers::get().run(s, p->limit);
  }
  // Sections already done go out now.
  while (p->count > 0 && p->slots[p->head]->done) {
    if (!write_oldest(ss, p)) return false;
  }
  return true;
}

bool pipe_drain(cbbsa_saveset_t* ss) {
  SectionPipe* p = ss->pipe;
  if (!p) return true;
  bool ok = !p->failed;
  while (p->count > 0) ok = write_oldest(ss, p) && ok;
  return ok && !p->failed;
}

bool pipe_took_quit() {
  const bool took = g_set_quit;
  g_set_quit = false;
  return took;
}

void pipe_discard(cbbsa_saveset_t* ss) {
  SectionPipe* p = ss->pipe;
  if (!p) return;
  for (; p->count > 0; --p->count) {
    Workers::get().wait(p->slots[p->head].get());
    p->head = (p->head + 1) % p->limit;
  }
  delete p;
  ss->pipe = nullptr;
}

}  // namespace cbbsa
