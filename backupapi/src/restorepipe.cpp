// The restore road's read-ahead. A ring of limit + 1 slots: at most `limit`
// sections read ahead, and the one the caller is handing out (its data
// stays where the filters left it until the caller's next section). A
// reader thread of the restore drains the stream into the free slots while
// the caller copies data out; it ends with the restore's close, which lets
// it finish the section it is reading, so the stream stays whole for the
// calls that end the session.
//
// Reading ahead stops where the caller must look at the stream itself: at
// the end of the recorded length of the current save set's part (the
// caller reads the continuation header while the reader stands still), at
// the end section, at a section that runs past the recorded length, and
// where the stream could not be read. What stopped it reaches the caller
// in stream order, after every section read before it.
#include "restorepipe.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cbbsa.h"
#include "cbx/asdf.h"
#include "hostbase/output.h"
#include "sectionpipe.h"
#include "workers.h"

namespace cbbsa {
namespace {

constexpr uint32_t ASDF_FILE_DATA_V25 = 0x2500u;
// Sections shorter than this are undone on the calling thread.
constexpr uint32_t kInline = 4096;

void keep_message(void* ctx, const char* text) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(text);
}

bool inside(const asdf_hdr* p, const char* start, uint32_t size) {
  const char* c = reinterpret_cast<const char*>(p);
  return start && c >= start && c < start + size;
}

struct Slot final : Job {
  ~Slot() { free(raw_alloc); }
  // The section as read (its buffer the slot's own).
  char* raw_alloc = nullptr;
  char* raw_start = nullptr;
  uint32_t raw_size = 0;
  asdf_hdr* sec = nullptr;
  bool read_ok = false;
  uint32_t type = 0, length = 0;
  // What undoing the filters gave.
  save_handle h{};
  std::vector<char> out;
  asdf_hdr* result = nullptr;
  // Messages of the read (the calling thread's) and of the filters (the
  // worker's, read only once it is done).
  std::vector<std::string> read_messages, messages;

  void run() override {
    hb_set_thread_sink(keep_message, &messages);
    asdf_hdr* in = asdf_unwrap_section(sec, &h);
    hb_set_thread_sink(nullptr, nullptr);
    if (!in || inside(in, raw_start, raw_size)) {
      result = in;
      return;
    }
    // In this thread's section buffers: kept with the slot.
    const size_t n = size_t{8} + in->length;
    if (out.size() < n) out.resize(n);
    memcpy(out.data(), in, n);
    result = reinterpret_cast<asdf_hdr*>(out.data());
  }
};

bool plain_data(uint32_t type) {
  return type == ASDF_XBSA_DATA || type == ASDF_FILE_DATA || type == ASDF_FILE_DATA_V25;
}

}  // namespace

struct RestoreAhead {
  uint32_t limit = 1;
  std::vector<std::unique_ptr<Slot>> slots;  // limit + 1
  uint32_t head = 0;                         // the caller's next slot
  uint32_t tail = 0;                         // the reader's next slot
  bool counted = false;                      // the reader keeps to the recorded length
  uint32_t pieces = 0;                       // the save-set parts whose length the reader was given
  save_handle base{};                        // the object's handle as the sections start

  // Between the reader thread and the caller.
  std::mutex m;
  std::condition_variable reader_cv, caller_cv;
  uint32_t count = 0;      // slots read and not yet released by the caller, from head on
  int64_t remaining = 0;   // stream bytes of the current part the reader may still read
  bool stopped = false;    // nothing more is read
  bool closing = false;
  bool reader_waits = false, caller_waits = false;
  uint32_t batch = 1;      // slots a sleeping side is woken for
  std::thread reader;

  bool may_read() const { return !stopped && !closing && count < limit && (!counted || remaining > 0); }

  // Reads one section into the tail slot (outside the lock: the slot is
  // the reader's until it is counted); false when reading stops there.
  bool read_one(cbbsa_restore_t* r) {
    Slot* s = slots[tail].get();
    s->read_messages.clear();
    s->messages.clear();
    s->result = nullptr;
    hb_set_thread_sink(keep_message, &s->read_messages);
    s->read_ok = asdf_read_section(r->retrieve_stream, base.whole_sections, &s->sec, &s->raw_alloc, &s->raw_start,
                                   &s->raw_size) != 0;
    hb_set_thread_sink(nullptr, nullptr);
    tail = (tail + 1) % static_cast<uint32_t>(slots.size());
    if (!s->read_ok) {
      s->done.store(true);
      return false;
    }
    s->type = s->sec->type;
    s->length = s->sec->length;
    remaining -= static_cast<int64_t>(8 + ((uint64_t{s->length} + 3) & ~uint64_t{3}));
    if ((s->type & ~0xFFu) == 0 || (counted && remaining < 0)) {
      // The end, or a section the caller refuses: looked at in order.
      s->done.store(true);
      return false;
    }
    s->h = base;
    if (plain_data(s->type)) {
      s->result = s->sec;  // no filter to undo
      s->done.store(true);
    } else if (s->length < kInline) {
      s->run();
      s->done.store(true);
    } else {
      Workers::get().run(s, limit);
    }
    return true;
  }

  // The reader thread: drains the stream into free slots while the caller
  // hands out the ones read, until a stop or the close. A side asleep is
  // woken only once `batch` slots wait for it (or when the other side stops
  // or stands still): one wake-up per batch of sections, not per section.
  void loop(cbbsa_restore_t* r) {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      // Stopped, it stays until the close: the thread lives as long as
      // the restore.
      while (!may_read() && !closing) {
        reader_waits = true;
        const bool wake = caller_waits && count > 0;
        l.unlock();
        if (wake) caller_cv.notify_one();
        l.lock();
        while (!may_read() && !closing && reader_waits) reader_cv.wait(l);
        reader_waits = false;
      }
      if (closing) return;
      l.unlock();
      const bool more = read_one(r);
      l.lock();
      ++count;
      if (!more) stopped = true;
      if (caller_waits && (count >= batch || stopped)) {
        caller_waits = false;
        l.unlock();
        caller_cv.notify_one();
        l.lock();
      }
    }
  }

  // The caller's side of a hand-over: the reader is started on first use;
  // a new save-set part (read by the caller while the reader stood still at
  // the end of the last) widens what it may read.
  void start(cbbsa_restore_t* r) {
    const bool part = counted && r->pieces != pieces;
    if (reader.joinable() && !part) return;
    std::lock_guard<std::mutex> g(m);
    if (part) {
      remaining += r->piece_left;
      pieces = r->pieces;
    }
    if (reader.joinable()) {
      if (reader_waits) {
        reader_waits = false;
        reader_cv.notify_one();
      }
      return;
    }
    try {
      reader = std::thread([this, r] { loop(r); });
    } catch (...) {
      // No thread: read in place, one section at a time.
      limit = 1;
    }
  }
};

RestoreAhead* ahead_of(cbbsa_restore_t* r) {
  if (r->ahead) return r->ahead;
  // The filters' diagnostics name sections as they are undone.
  if (Vflag >= 2 || Debug >= 1) return nullptr;
  const uint32_t n = sections_in_flight();
  if (n <= 1 || !r->retrieve_stream) return nullptr;
  auto* a = new RestoreAhead;
  a->limit = n;
  a->batch = n / 2 > 0 ? n / 2 : 1;
  a->slots.resize(n + 1);
  for (auto& s : a->slots) s = std::make_unique<Slot>();
  a->counted = r->checked && r->counted;
  a->base = r->object->file_handle;
  r->ahead = a;
  return a;
}

bool ahead_next(RestoreAhead* a, cbbsa_restore_t* r, uint32_t* type, uint32_t* length) {
  a->start(r);
  {
    std::unique_lock<std::mutex> l(a->m);
    if (!a->reader.joinable()) {
      // Without a reader thread the section is read here.
      if (a->count == 0 && a->may_read()) {
        if (!a->read_one(r)) a->stopped = true;
        ++a->count;
      }
    }
    while (a->count == 0 && !a->stopped && a->reader.joinable()) {
      a->caller_waits = true;
      if (a->reader_waits) {
        // The reader stands still with nothing read (the end of a part):
        // it is told to look again.
        a->reader_waits = false;
        a->reader_cv.notify_one();
      }
      // Woken for a batch, or after a short while for what is there: a
      // daemon that sends slowly does not hold back the sections read.
      if (a->caller_cv.wait_for(l, std::chrono::milliseconds(2)) == std::cv_status::timeout && a->count > 0) break;
    }
    a->caller_waits = false;
    if (a->count == 0) return false;
  }
  Slot* s = a->slots[a->head].get();
  for (const std::string& msg : s->read_messages) printerr("%s", msg.c_str());
  s->read_messages.clear();
  if (!s->read_ok) return false;
  *type = s->type;
  *length = s->length;
  return true;
}

asdf_hdr* ahead_unwrapped(RestoreAhead* a, save_handle* fh) {
  Slot* s = a->slots[a->head].get();
  Workers::get().wait(s);
  a->head = (a->head + 1) % static_cast<uint32_t>(a->slots.size());
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(a->m);
    --a->count;
    if (a->reader_waits && a->count + a->batch <= a->limit) {
      a->reader_waits = false;
      wake = true;
    }
  }
  if (wake) a->reader_cv.notify_one();
  for (const std::string& m : s->messages) printerr("%s", m.c_str());
  s->messages.clear();
  if (s->h.status > fh->status) fh->status = s->h.status;
  return s->result;
}

void ahead_close(cbbsa_restore_t* r) {
  RestoreAhead* a = r->ahead;
  if (!a) return;
  {
    std::lock_guard<std::mutex> g(a->m);
    a->closing = true;
    a->reader_waits = false;
  }
  a->reader_cv.notify_one();
  // A section being read is finished first: the stream is left whole for
  // the calls that end the session.
  if (a->reader.joinable()) a->reader.join();
  for (; a->count > 0; --a->count) {
    Workers::get().wait(a->slots[a->head].get());
    a->head = (a->head + 1) % static_cast<uint32_t>(a->slots.size());
  }
  delete a;
  r->ahead = nullptr;
}

}  // namespace cbbsa
