// The restore road's read-ahead. A ring of limit + 1 slots: at most `limit`
// sections read ahead, and the one the caller is handing out (its data
// stays where the filters left it until the caller's next section).
//
// Reading ahead stops where the caller must look at the stream itself: at
// the end of the recorded length of the current save set's part (the
// continuation header comes next), at the end section, at a section that
// runs past the recorded length, and where the stream could not be read.
#include "restorepipe.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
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
  uint32_t head = 0, count = 0;              // read ahead: from head on
  bool stopped = false;                      // nothing more is read
  uint64_t queued_bytes = 0;                 // stream bytes of the slots read ahead

  // Reads sections ahead until `limit` are in flight or a stop.
  void fill(cbbsa_restore_t* r) {
    save_handle* fh = &r->object->file_handle;
    const bool counted = r->checked && r->counted;
    while (!stopped && count < limit && r->retrieve_stream) {
      if (counted && r->piece_left <= queued_bytes) break;  // the caller reads the continuation
      Slot* s = slots[(head + count) % slots.size()].get();
      s->read_messages.clear();
      s->messages.clear();
      s->result = nullptr;
      hb_set_thread_sink(keep_message, &s->read_messages);
      s->read_ok = asdf_read_section(r->retrieve_stream, fh->whole_sections, &s->sec, &s->raw_alloc, &s->raw_start,
                                     &s->raw_size) != 0;
      hb_set_thread_sink(nullptr, nullptr);
      ++count;
      if (!s->read_ok) {
        stopped = true;
        s->done.store(true);
        break;
      }
      s->type = s->sec->type;
      s->length = s->sec->length;
      const uint64_t used = 8 + ((uint64_t{s->length} + 3) & ~uint64_t{3});
      queued_bytes += used;
      if ((s->type & ~0xFFu) == 0 || (counted && queued_bytes > r->piece_left)) {
        // The end, or a section the caller refuses: looked at in order.
        stopped = true;
        s->done.store(true);
        break;
      }
      s->h = *fh;
      if (plain_data(s->type)) {
        s->result = s->sec;  // no filter to undo
        s->done.store(true);
      } else if (s->length < kInline) {
        s->run();
        s->done.store(true);
      } else {
        Workers::get().run(s, limit);
      }
    }
  }
};

RestoreAhead* ahead_of(cbbsa_restore_t* r) {
  if (r->ahead) return r->ahead;
  // The filters' diagnostics name sections as they are undone.
  if (Vflag >= 2 || Debug >= 1) return nullptr;
  const uint32_t n = sections_in_flight();
  if (n <= 1) return nullptr;
  auto* a = new RestoreAhead;
  a->limit = n;
  a->slots.resize(n + 1);
  for (auto& s : a->slots) s = std::make_unique<Slot>();
  r->ahead = a;
  return a;
}

bool ahead_next(RestoreAhead* a, cbbsa_restore_t* r, uint32_t* type, uint32_t* length) {
  a->fill(r);
  if (a->count == 0) return false;
  Slot* s = a->slots[a->head].get();
  for (const std::string& m : s->read_messages) printerr("%s", m.c_str());
  s->read_messages.clear();
  if (!s->read_ok) return false;
  *type = s->type;
  *length = s->length;
  return true;
}

asdf_hdr* ahead_unwrapped(RestoreAhead* a, save_handle* fh) {
  Slot* s = a->slots[a->head].get();
  Workers::get().wait(s);
  a->head = (a->head + 1) % a->slots.size();
  --a->count;
  a->queued_bytes -= 8 + ((uint64_t{s->length} + 3) & ~uint64_t{3});
  for (const std::string& m : s->messages) printerr("%s", m.c_str());
  s->messages.clear();
  if (s->h.status > fh->status) fh->status = s->h.status;
  return s->result;
}

void ahead_close(cbbsa_restore_t* r) {
  RestoreAhead* a = r->ahead;
  if (!a) return;
  for (; a->count > 0; --a->count) {
    Workers::get().wait(a->slots[a->head].get());
    a->head = (a->head + 1) % a->slots.size();
  }
  delete a;
  r->ahead = nullptr;
}

}  // namespace cbbsa
