// Save-stream section layer: building sections through the filter chain,
// writing a file's data as file-data sections without its zero runs, and
// reading, unwrapping and dispatching the sections of a file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "hostbase/errinfo.h"
#include "hostbase/killevent.h"
#include "hostbase/osfacts.h"
#include "hostbase/utf8.h"
#include "internal.h"

using namespace xfer;

namespace xfer {

// Exchanges the allocation, start and size of the two buffers as one set. No bytes move, so
// pointers into either buffer stay valid and only the roles change.
void swap_buffers(asm_t* a) {
  std::swap(a->pri_alloc, a->sec_alloc);
  std::swap(a->pri_start, a->sec_start);
  std::swap(a->pri_size, a->sec_size);
}

// The dummy_reader marker of the debug directory, looked for once.
bool dummy_reader() {
  static const bool on = [] {
    std::string path = std::string(find_cbxdebugdir()) + "\\dummy_reader";
    return utf8_access(path.c_str(), 0) == 0;
  }();
  return on;
}

// The count is taken before raise_status because it depends on the status still being ASM_DONE. A
// handle that already carries a warning or worse is not counted again.
void file_failed(save_handle* h) {
  if (h->status == ASM_DONE) {
    int32_t* counter = asm_state()->recovererrp;
    if (counter) ++*counter;
  }
  raise_status(h, ASM_WARN);
}

}  // namespace xfer

namespace {

// A marker, not an address to read from: asdf_save_data passes it as source when the data sits in
// an immediate buffer. Filters get a pointer to it and can replace it before the write.
const void* const kImmediate = reinterpret_cast<const void*>(1);
// Deepest nesting of filter wrappings a section may carry.
constexpr int kMaxUnwrap = 16;

char* data_of(asdf_hdr* s) { return reinterpret_cast<char*>(s + 1); }
// The 8 covers the section header in front of the data. It is a 64-bit constant so that a length
// near the 32-bit limit cannot wrap the sum.
bool inside_sec(const asdf_hdr* s, const char* start, uint32_t size) {
  return inside(reinterpret_cast<const char*>(s), 8ull + s->length, start, size);
}
const char* file_name(sfhead* sfh, save_handle* h) {
  if (sfh && sfh->sf_rec.sr_name) return sfh->sf_rec.sr_name;
  return h && h->name ? h->name : "";
}


// Short writes are continued and interrupted ones repeated. A write that returns 0 counts as
// failure, otherwise the loop could spin forever; n of 0 succeeds without a call.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Repeats only interrupted reads. A short count goes back as it is, so callers that need a full
// block loop themselves.
ssize_t read_some(int fd, char* p, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

extern "C" {

// The whole handle is zeroed first, so the status must be set after the memset. A buffer pointer
// already in the handle is dropped, not freed.
XFER_EXPORT void xfer_handle_init(save_handle* h, int32_t fd, int32_t whole_sections) {
  std::memset(h, 0, sizeof *h);
  h->fd = fd;
  h->status = ASM_DONE;
  h->whole_sections = whole_sections;
}

// Prefers the handle's own buffer when it holds the headroom plus 1024 bytes, else uses the
// primary buffer, growing it if needed. The returned size includes the headroom; null means
// allocation failed and the status is ASM_FATAL.
XFER_EXPORT char* get_read_buf(save_handle* h, uint32_t* size, uint32_t headroom) {
  char* buf;
  uint32_t n;
  if (h->buffer && h->buffer_size >= headroom + 1024u) {
    buf = h->buffer;
    n = h->buffer_size;
  } else {
    asm_t* a = asm_state();
    if (a->pri_size < Cbx_read_size + 56 || !a->pri_start) {
      if (!a->pri_start) a->pri_size = 0;
      if (!alloc_buffer(Cbx_read_size + 56, &a->pri_alloc, &a->pri_start, &a->pri_size)) {
        h->status = ASM_FATAL;
        return nullptr;
      }
    }
    buf = a->pri_start;
    n = a->pri_size;
  }
  // Trims the part behind the headroom to whole 8192-byte blocks. With headroom 56 and n 20000,
  // 19944 bytes hold two blocks, so n becomes 56 + 16384 = 16440.
  if (n > headroom && n - headroom > 8192 && (n - headroom) % 8192 != 0)
    n = headroom + (n - headroom) / 8192 * 8192;
  *size = n;
  return buf;
}

// Builds the header in the 8 bytes before data, so the caller must own that space. Each filter
// returns either the section it was given, meaning unchanged, or a new one that feeds the next
// filter. Returns 1 when written; on 0 Quit is set.
XFER_EXPORT int32_t asdf_output_section1(XDR* xdrs, char* data, uint32_t length, uint32_t type, save_handle* h,
                                         asdf_chain* chain, const void* source) {
  asm_t* a = asm_state();
  auto* cur = reinterpret_cast<asdf_hdr*>(data - 8);
  cur->type = type;
  cur->length = length;
  uint32_t count = 8;
  const void* src = source;
  // Filters that are not in place write into the secondary buffer, so the input must not lie
  // there. Swaps during an earlier call can have left the caller's buffer in that role.
  if (chain && inside_sec(cur, a->sec_start, a->sec_size)) swap_buffers(a);
  for (asdf_chain* c = chain; c; c = c->next) {
    const asdf_wrapper* w = c->row;
    // Tests the current length, which earlier filters may have changed, not the length the caller
    // passed.
    if (cur->length < static_cast<uint32_t>(w->minlen)) continue;
    asdf_hdr* r;
    if (w->inplace) {
      r = w->filter(cur, nullptr, h, &src);
    } else {
      // Worst-case output size, computed in 64 bits so the multiplication cannot overflow. For
      // length 1000, outpct 110 and extra 20 it gives 20 + 1100 + 16 = 1136.
      uint64_t need = static_cast<uint64_t>(w->extra) + static_cast<uint64_t>(cur->length) * w->outpct / 100 + 16;
      // The limit is tested first, so an oversized need never reaches the narrowing cast or the
      // allocation.
      if (need + 56 > ASDF_MAX_SECTION + 1024u ||
          (a->sec_size < need + 56 &&
           !alloc_buffer(static_cast<uint32_t>(need + 56), &a->sec_alloc, &a->sec_start, &a->sec_size))) {
        Quit = 1;
        return 0;
      }
      // The output header starts 56 bytes in, which leaves free space in front of the result. Its
      // length field is preset from the computed size before the filter runs.
      auto* out = reinterpret_cast<asdf_hdr*>(a->sec_start + 56);
      out->type = 0;
      out->length = need > 64 ? static_cast<uint32_t>(need - 64) : 0;
      r = w->filter(cur, out, h, &src);
      // When another filter follows, the result's buffer becomes primary and the other one is free
      // for the next output. After the last filter no swap is needed, as the section is only
      // written out.
      if (r != cur && c->next && inside_sec(r, a->sec_start, a->sec_size)) {
        cur = r;
        count += static_cast<uint32_t>(w->hdrbytes);
        swap_buffers(a);
        continue;
      }
    }
    if (r != cur) {
      cur = r;
      count += static_cast<uint32_t>(w->hdrbytes);
    }
  }
  // Counts the header, the hdrbytes of each filter that took effect, and the offset word of file
  // data: one filter adding 8 gives 8 + 8 + 4 = 20. The test uses the original type because a
  // wrapped section carries another one.
  uint32_t piecehdr = h->whole_sections ? 0 : count + (type == ASDF_FILE_DATA ? 4 : 0);
  // Quit may have been raised while the filters ran; nothing is written then.
  if (Quit) return 0;
  if (asdf_write_section(xdrs, piecehdr, cur, src)) return 1;
  Quit = 1;
  return 0;
}

XFER_EXPORT int32_t asdf_output_section(XDR* xdrs, char* data, uint32_t length, uint32_t type, save_handle* h,
                                        asdf_chain* chain) {
  return asdf_output_section1(xdrs, data, length, type, h, chain, nullptr);
}

XFER_EXPORT void find_data_run(save_handle*, const char* start, uint32_t count, int64_t fileoff, const char** run,
                               uint32_t* runlen) {
  // Zero stretches shorter than this are left inside a run instead of splitting it.
  const uint32_t window = Cbx_ichunk_headersz + 72;
  // Rounds up to whole words, so up to three bytes past count are read. The caller must have
  // zeroed them, as asdf_save_data does.
  const uint32_t words = (count + 3) / 4;
  auto word_zero = [&](uint32_t byteoff) {
    uint32_t w;
    std::memcpy(&w, start + byteoff, 4);
    return w == 0;
  };
  uint32_t i = 0;
  while (i < words && word_zero(i * 4)) ++i;
  if (i == words) {
    *run = start + count;
    *runlen = 0;
    return;
  }
  // A short zero prefix stays in the run. If the window were 100 bytes, 80 leading zeros would be
  // kept and 100 skipped.
  uint32_t rs = i * 4 < window ? 0 : i * 4;
  uint64_t roff = static_cast<uint64_t>(fileoff) + rs;
  // Distance to the next 8192-byte boundary of the file, not of the buffer, rounded down to whole
  // words. At file offset 10000 it is 8192 - 1808 = 6384. Fewer than 4 bytes round to 0, which
  // would give an empty run, so a full block is used.
  uint64_t dist = (8192 - roff % 8192) & ~uint64_t{3};
  if (dist == 0) dist = 8192;
  uint64_t end = rs + dist;
  const uint64_t look = window & ~3u;
  // The run stops at a boundary only if the words after it are zero for the window's length or up
  // to the end of the buffer. Otherwise it grows by another block and the test repeats.
  while (end < count) {
    bool zeros = true;
    for (uint64_t p = end; p <= end + look && p < count; p += 4)
      if (!word_zero(static_cast<uint32_t>(p))) {
        zeros = false;
        break;
      }
    if (zeros) break;
    end += 8192;
  }
  uint64_t len = end - rs;
  // The last extension can pass the end of the buffer, so the length is cut to what is there.
  if (len > count - rs) len = count - rs;
  *run = start + rs;
  *runlen = static_cast<uint32_t>(len);
}

}  // extern "C"

namespace {

// Writes the 5-byte section that carries `skip` zero bytes and one more.
bool write_zero_tail(save_context* sc, save_handle* h, uint32_t skip) {
  alignas(8) char buf[128] = {};
  // Leaves room in front for the 8-byte header that asdf_output_section1 stores and for filters
  // that work in place.
  char* data = buf + 64;
  hb_put_be32(data, skip);
  data[4] = 0;
  return asdf_output_section1(sc->io->xdrs, data, 5, ASDF_FILE_DATA, h, sc->opts ? sc->opts->chain : nullptr,
                              nullptr) != 0;
}

// An empty chain counts as in place.
bool chain_in_place(const asdf_chain* c) {
  for (; c; c = c->next)
    if (!c->row->inplace) return false;
  return true;
}

}  // namespace

// Repeatedly reads a block, splits it into data runs when sparse handling is on, and sends each
// run with the count of zero bytes skipped before it. Results are reported through h->status: a
// read error gives a warning, a failed buffer or output gives ASM_FATAL.
extern "C" XFER_EXPORT void asdf_save_data(save_context* sc, asm_stat* st, save_handle* h) {
  save_options* o = sc->opts;
  asdf_chain* chain = o ? o->chain : nullptr;
  XDR* xdrs = sc->io->xdrs;
  const char* name = sc->name ? sc->name : (h->name ? h->name : "");
  // A filter that writes elsewhere would move the data out of the immediate buffer, so one such
  // filter in the chain rules this mode out.
  const bool immediate = is_immediate_save() && h->whole_sections && chain_in_place(chain);
  uint32_t imm_headroom = 0;
  if (immediate) {
    imm_headroom = 2 * Cbx_ichunk_headersz;
    // Every filter in the chain may need its own space in front of the data, so the amounts add
    // up. The last part is the 8-byte section header, plus 4 for the offset word of file data.
    for (const asdf_chain* c = chain; c; c = c->next)
      imm_headroom += static_cast<uint32_t>(c->row->hdrbytes + c->row->extra);
    imm_headroom += (st->attributes & ASM_ATTR_NTSTREAM) ? 8 : 12;
  }
  char* buf = nullptr;
  uint32_t size = 0, headroom = 56;
  if (!immediate) {
    buf = get_read_buf(h, &size, headroom);
    if (!buf) {
      h->status = ASM_FATAL;
      return;
    }
  }
  const bool dummy = dummy_reader();
  int64_t dummy_left = (static_cast<int64_t>(st->size_high) << 32) | st->size_low;

  // Saved because the item's own -v arguments raise the level for this save only; both ways out
  // below the argument scan restore it.
  int32_t old_vflag = Vflag;
  if (sc->io->ar && sc->io->ar->args)
    for (id* a = sc->io->ar->args->next; a; a = a->next) {
      const char* s = a->name;
      if (!s || s[0] != '-' || s[1] != 'v') continue;
      size_t k = 1;
      while (s[k] == 'v') ++k;
      // Only arguments made up entirely of v's count, one level per letter: -vv adds 2, while
      // -verbose adds nothing.
      if (s[k] == '\0') Vflag += static_cast<int32_t>(k - 1);
    }

  if (st->attributes & ASM_ATTR_NTSTREAM) {
    // In immediate mode no buffer has been fetched yet, so this call gets a null buf and size 0.
    nt_save_data(sc, h, buf, size, headroom);
    Vflag = old_vflag;
    return;
  }

  // Zero bytes skipped but not yet described in the stream. The count carries over from one read
  // to the next, so a hole can span many buffers.
  uint64_t pending = 0;
  bool last = false, reuse = false;
  while (!last) {
    // An immediate buffer that was sent is not filled again; a new one is fetched unless the last
    // block was all zeros and never left.
    if (immediate && !reuse) {
      size = h->buffer_size ? h->buffer_size : Cbx_read_size;
      if (!get_immediate_buf(&buf, &size, imm_headroom, 512)) {
        h->status = ASM_FATAL;
        break;
      }
      headroom = imm_headroom;
    }
    reuse = false;
    char* data = buf + headroom;
    // A whole number of words, so the zero padding after a short read still fits in the buffer.
    uint32_t usable = (size - headroom) & ~3u;
    int64_t n;
    if (dummy) {
      // A dummy read stands for the file's bytes, so it ends where the file does.
      n = dummy_left < usable ? dummy_left : usable;
      std::memset(data, 'x', static_cast<size_t>(n));
      dummy_left -= n;
      if (n < usable) last = true;
    } else if (o && o->read) {
      n = o->read(h, data, usable);
    } else {
      n = handle_read(h, data, usable);
      // A short read is taken as the end of the file, unless keep_reading or one of the masked
      // attribute bits is set; then only a read of 0 ends the loop.
      if (n >= 0 && n < usable && !(st->attributes & 0x10000010u) && !h->keep_reading) last = true;
    }
    if (n < 0) {
      vdperror(name);
      raise_status(h, ASM_WARN);
      break;
    }
    if (n == 0) break;
    uint32_t len = static_cast<uint32_t>(n);
    // find_data_run tests whole words, so stale bytes after the data would make a zero tail look
    // like data.
    std::memset(data + len, 0, round4(len) - len);
    // File offset of the block's first byte, taken before the offset advances, because runs are
    // aligned to file positions.
    int64_t blockoff = h->offset;
    h->offset += len;

    const char* pos = data;
    uint32_t left = len;
    bool failed = false;
    while (left > 0) {
      const char* rs = pos;
      uint32_t rl = left;
      if (o && o->sparse >= 1) {
        find_data_run(h, pos, left, blockoff + (pos - data), &rs, &rl);
        // Nothing but zeros is left in this block; they join pending and the next read goes on
        // from there.
        if (rl == 0) {
          pending += left;
          hb_dprintf(5, "skipped all %lu bytes, reloff now at %lu\n", static_cast<unsigned long>(left),
                     static_cast<unsigned long>(pending));
          // Only a block from which no run was sent can be reused.
          if (immediate && pos == data) {
            hb_dprintf(5, "reusing buffer of size %u at 0x%lx\n", size, reinterpret_cast<unsigned long>(buf));
            reuse = true;
          }
          break;
        }
        pending += static_cast<uint64_t>(rs - pos);
      }
      // A skip beyond what one offset word holds goes out in 5-byte steps.
      while (pending > 0xFFFFFFFFull) {
        if (!write_zero_tail(sc, h, 0xFFFFFFFEu)) {
          failed = true;
          break;
        }
        // Each step covers the skip plus its one zero byte, 0xFFFFFFFF in all. A pending of
        // 0x100000005 needs one step and leaves 6.
        pending -= 0xFFFFFFFFull;
      }
      if (failed) break;
      if (pending)
        hb_dprintf(3, "%lu bytes at relative offset %lu ending at offset %lu\n", static_cast<unsigned long>(rl),
                   static_cast<unsigned long>(pending),
                   static_cast<unsigned long>(blockoff + (rs - data) + rl));
      // The offset word goes into the 4 bytes before the run, and the header into the 8 before
      // that. These bytes are headroom or data already handled, never part of this run.
      hb_put_be32(const_cast<char*>(rs) - 4, static_cast<uint32_t>(pending));
      pending = 0;
      if (!asdf_output_section1(xdrs, const_cast<char*>(rs) - 4, rl + 4, ASDF_FILE_DATA, h, chain,
                                immediate ? kImmediate : nullptr)) {
        failed = true;
        break;
      }
      // Both the skipped gap and the run itself are consumed.
      left -= static_cast<uint32_t>(rs + rl - pos);
      pos = rs + rl;
    }
    if (failed) {
      hb_dprintf(1, "output of file data failed for `%s'\n", name);
      h->status = ASM_FATAL;
      break;
    }
  }
  // Seeking alone does not lengthen a file, so trailing zeros end in one real zero byte. A pending
  // of 5000 becomes a skip of 4999 plus that byte.
  if (pending && h->status != ASM_FATAL) {
    hb_dprintf(3, "final 0 byte at relative offset %lu ending at offset %lu\n",
               static_cast<unsigned long>(pending - 1), static_cast<unsigned long>(h->offset));
    bool ok = true;
    // The final section covers up to 0xFFFFFFFF skipped bytes plus one, so exactly 0x100000000
    // still fits without an extra step.
    while (ok && pending > 0x100000000ull) {
      ok = write_zero_tail(sc, h, 0xFFFFFFFEu);
      pending -= 0xFFFFFFFFull;
    }
    if (!ok || !write_zero_tail(sc, h, static_cast<uint32_t>(pending - 1))) {
      hb_dprintf(1, "final output file data failed for `%s'\n", name);
      h->status = ASM_FATAL;
    }
  }
  Vflag = old_vflag;
}

// ---- Recover side ----------------------------------------------------

extern "C" {

// Peels one wrapping per round until the type has no unwrap filter, then returns that inner
// section. Null means failure.
XFER_EXPORT asdf_hdr* asdf_unwrap_section(asdf_hdr* sec, save_handle* h) {
  asm_t* a = asm_state();
  for (int depth = 0;; ++depth) {
    // Keeps the input out of the secondary buffer, which the next filter may overwrite or which
    // may be reallocated.
    if (inside_sec(sec, a->sec_start, a->sec_size)) swap_buffers(a);
    const unwrap_filter* u = find_unwrap_filter(sec->type);
    if (!u) return sec;
    // Stops a stream that nests wrappings endlessly: 16 are removed, a 17th is fatal.
    if (depth >= kMaxUnwrap) {
      raise_status(h, ASM_FATAL);
      return nullptr;
    }
    // The bit in announced limits the message to once per filter until asdf_recover_sections
    // clears it for the next file.
    if ((Vflag >= 2 || Debug >= 1) && !(a->announced & u->bit) && a->name[0]) {
      vdfprintf(stderr, "[%s -r %s]\n", u->name, a->name);
      a->announced |= u->bit;
    }
    asdf_hdr* r;
    if (u->inplace) {
      r = u->fn(sec, nullptr, h);
    } else {
      // The inner length is read from the second data word, so both words must be present.
      if (sec->length < 8) {
        raise_status(h, ASM_FATAL);
        return nullptr;
      }
      // The inner length is the expanded size: bounded before the buffer grows.
      uint64_t inner = hb_get_be32(data_of(sec) + 4);
      // Summed in 64 bits, so a huge length from the stream cannot wrap to a small size. The 8 is
      // for the output header.
      uint64_t need = inner + static_cast<uint64_t>(u->extra) + 8;
      if (inner > XFER_MAX_EXPANDED) {
        raise_status(h, ASM_FATAL);
        return nullptr;
      }
      if (a->sec_size < need || !a->sec_start) {
        if (!a->sec_start) a->sec_size = 0;
        if (!alloc_buffer(static_cast<uint32_t>(need), &a->sec_alloc, &a->sec_start, &a->sec_size)) {
          h->status = ASM_FATAL;
          return nullptr;
        }
      }
      auto* out = reinterpret_cast<asdf_hdr*>(a->sec_start);
      out->type = 0;
      // Tells the filter how much room follows the header, which may exceed the size asked for.
      out->length = a->sec_size - 8;
      r = u->fn(sec, out, h);
      // The result becomes primary, leaving the other buffer free for a further wrapping. After a
      // failure the roles stay as they were.
      if (r) swap_buffers(a);
    }
    if (!r) return nullptr;
    sec = r;
  }
}

// The first entry with the type wins, so one placed earlier in the list hides later ones. Any mode
// other than 'r' selects the compare function.
XFER_EXPORT asdf_section_fn find_section_handler(uint32_t type) {
  asm_t* a = asm_state();
  for (const asdf_handler* r = a->handlers; r; r = r->next)
    if (r->type == type) return a->mode == 'r' ? r->recover : r->compare;
  return nullptr;
}

// Reads, unwraps and dispatches sections until a type below 256 ends the file. Handlers return
// nothing; they steer the loop through skip_rest and status in the handle.
XFER_EXPORT void asdf_recover_sections(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  asm_t* a = io->asmp ? io->asmp : asm_state();
  if (Vflag >= 2 || Debug >= 1) a->announced = 0;
  bool bad = false;
  for (;;) {
    // A compare handler sets this once the outcome is known. The rest of the file's data must
    // still be consumed to move the stream past it.
    if (h->skip_rest) {
      if (!consume_filedata(io, h)) bad = true;
      break;
    }
    asdf_hdr* sec = nullptr;
    if (!asdf_read_section(io->xdrs, h->whole_sections, &sec, &a->pri_alloc, &a->pri_start, &a->pri_size)) {
      hb_dprintf(1, "error decoding ASDF section\n");
      bad = true;
      break;
    }
    // The low byte of a type is its version and the rest its number, so a value below 256 has
    // number 0 and marks the end.
    if (sec->type < 256) break;
    if (Vflag >= 2 || Debug >= 1) {
      std::strncpy(a->name, file_name(sfh, h), sizeof a->name - 1);
      // strncpy leaves no terminator when the name fills the field.
      a->name[sizeof a->name - 1] = '\0';
    }
    asdf_hdr* in = asdf_unwrap_section(sec, h);
    if (!in) {
      consume_filedata(io, h);
      bad = true;
      break;
    }
    asdf_section_fn fn = find_section_handler(in->type);
    if (fn) {
      fn(io, sfh, attr, h, in);
    } else {
      // An unknown type costs only a warning and its section is passed over; the loop goes on with
      // the next one.
      printerr(msg(27, "Warning: ASDF type 0x%lx version %lu not recognized\n"),
               static_cast<unsigned long>(in->type >> 8), static_cast<unsigned long>(in->type & 0xFFu));
      raise_status(h, ASM_WARN);
    }
    if (h->status >= ASM_FATAL) break;
  }
  if (bad) {
    hb_dprintf(1, "bad save stream\n");
    h->status = ASM_FATAL;
  }
}

// ---- Built-in section functions ----------------------------------------

XFER_EXPORT int32_t verify_hole(save_handle* h, uint32_t count, const char* name) {
  char* buf = static_cast<char*>(std::malloc(65536));
  if (!buf) {
    printerr(msg(22, "out of memory verifying hole: %s\n"), name);
    h->differs = h->skip_rest = 1;
    raise_status(h, ASM_WARN);
    return 0;
  }
  int32_t ok = 1;
  while (count > 0) {
    size_t k = count < 65536 ? count : 65536;
    // A handle without an open file is treated as a read error.
    ssize_t r = h->fd >= 0 ? read_some(h->fd, buf, k) : -1;
    if (r < 0) {
      printerr(msg(23, "Error reading from %s: %s"), name, std::strerror(errno));
      raise_status(h, ASM_WARN);
    }
    // End of file gives r of 0 and so counts as a difference: the hole must really exist in the
    // file, not lie beyond its end.
    bool zeros = r > 0;
    for (ssize_t i = 0; zeros && i < r; ++i)
      if (buf[i]) zeros = false;
    if (!zeros) {
      h->differs = h->skip_rest = 1;
      ok = 0;
      break;
    }
    // Advances by what was read, so short reads simply take more rounds.
    h->offset += r;
    count -= static_cast<uint32_t>(r);
  }
  std::free(buf);
  return ok;
}

XFER_EXPORT void recover_file_data(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec) {
  const char* name = file_name(sfh, h);
  // Checked before the offset word is read; without it the subtraction of 4 below would wrap to a
  // huge length.
  if (sec->length < 4) {
    printerr(msg(19, "internal error: expected %lu bytes, but got %lu\n"), 4ul,
             static_cast<unsigned long>(sec->length));
    raise_status(h, ASM_WARN);
    return;
  }
  h->data_seen = 1;
  if (h->fd < 0) {
    *attr &= ~0x46000000u;
    // The file is created only when its first data arrives. If that leaves no descriptor, the
    // section is dropped here.
    create_for_recover(io, sfh, attr, h);
    if (h->fd < 0) return;
  }
  uint32_t rel = hb_get_be32(data_of(sec));
  uint32_t len = sec->length - 4;
  if (rel) {
    // On this system the gap is filled with written zeros, in pieces of up to 1024 bytes, instead
    // of being left to a seek.
    if (Win32OSVersion() == HB_OS_WIN95) {
      char zeros[1024] = {};
      for (uint32_t left = rel; left > 0;) {
        uint32_t k = left < 1024 ? left : 1024;
        if (!write_all(h->fd, zeros, k)) {
          printerr(msg(13, "write failed to %s: %s\n"), name, std::strerror(errno));
          file_failed(h);
          return;
        }
        left -= k;
      }
    } else if (lseek(h->fd, rel, SEEK_CUR) < 0) {
      printerr(msg(14, "lseek failed on file %s: %s\n"), name, std::strerror(errno));
      file_failed(h);
      return;
    }
    // Counted only after the gap succeeded, so the offset follows the real file position.
    h->offset += rel;
    hb_dprintf(3, "rel offset %lu before data block of %lu bytes ending at offset %lu\n",
               static_cast<unsigned long>(rel), static_cast<unsigned long>(len),
               static_cast<unsigned long>(h->offset + len));
  }
  if (!write_all(h->fd, data_of(sec) + 4, len)) {
    printerr(msg(13, "write failed to %s: %s\n"), name, std::strerror(errno));
    file_failed(h);
    return;
  }
  h->offset += len;
}

XFER_EXPORT void compare_file_data(asm_io*, sfhead* sfh, uint32_t*, save_handle* h, asdf_hdr* sec) {
  const char* name = file_name(sfh, h);
  if (sec->length < 4) {
    h->differs = h->skip_rest = 1;
    return;
  }
  h->data_seen = 1;
  uint32_t rel = hb_get_be32(data_of(sec));
  uint32_t len = sec->length - 4;
  if (rel) {
    // verify_hole has already set the flags when it fails, and it leaves the file positioned at
    // the data when it succeeds.
    if (!verify_hole(h, rel, name)) return;
    hb_dprintf(3, "rel offset %lu before data block of %lu bytes ending at offset %lu\n",
               static_cast<unsigned long>(rel), static_cast<unsigned long>(len),
               static_cast<unsigned long>(h->offset + len));
  }
  char* buf = static_cast<char*>(std::malloc(Cbx_read_size));
  if (!buf) {
    printerr(msg(16, "out of memory: %s\n"), name);
    return;
  }
  const char* p = data_of(sec) + 4;
  while (len > 0) {
    size_t k = len < Cbx_read_size ? len : Cbx_read_size;
    // With no open file this acts like end of file, so the data counts as different.
    ssize_t r = h->fd >= 0 ? read_some(h->fd, buf, k) : 0;
    if (r < 0) {
      printerr(msg(17, "read failed from %s: %s\n"), name, std::strerror(errno));
      raise_status(h, ASM_WARN);
      h->skip_rest = 1;
      break;
    }
    // Only the r bytes just read are compared; a short read continues from there in the next
    // round.
    if (r == 0 || std::memcmp(buf, p, static_cast<size_t>(r)) != 0) {
      h->differs = h->skip_rest = 1;
      break;
    }
    h->offset += r;
    p += r;
    len -= static_cast<uint32_t>(r);
  }
  std::free(buf);
}

}  // extern "C"

namespace {

// Checks of a position section; the low word, or false.
bool position_of(sfhead* sfh, save_handle* h, asdf_hdr* sec, uint32_t* low) {
  const char* name = file_name(sfh, h);
  if (h->fd < 0) {
    printerr(msg(18, "`%s' not open, skipping seek operation\n"), name);
    raise_status(h, ASM_WARN);
    return false;
  }
  // The section holds two 32-bit words, high then low, and only offsets whose high word is 0 are
  // accepted.
  if (sec->length != 8) {
    printerr(msg(19, "internal error: expected %lu bytes, but got %lu\n"), 8ul,
             static_cast<unsigned long>(sec->length));
    raise_status(h, ASM_WARN);
    return false;
  }
  if (hb_get_be32(data_of(sec)) != 0) {
    printerr(msg(20, "cannot handle files larger than 32 bits on this system,\nskipping position operation for `%s'\n"),
             name);
    raise_status(h, ASM_WARN);
    return false;
  }
  *low = hb_get_be32(data_of(sec) + 4);
  hb_dprintf(3, "got absolute seek offset of %lu\n", static_cast<unsigned long>(*low));
  return true;
}

}  // namespace

extern "C" {

XFER_EXPORT void recover_abs_offset(asm_io*, sfhead* sfh, uint32_t*, save_handle* h, asdf_hdr* sec) {
  uint32_t low;
  if (!position_of(sfh, h, sec, &low)) return;
  if (lseek(h->fd, low, SEEK_SET) < 0) {
    vdperror(file_name(sfh, h));
    raise_status(h, ASM_WARN);
    return;
  }
  h->offset = low;
}

XFER_EXPORT void compare_abs_offset(asm_io*, sfhead* sfh, uint32_t*, save_handle* h, asdf_hdr* sec) {
  uint32_t low;
  if (!position_of(sfh, h, sec, &low)) return;
  // The gap up to the new position must read as zeros: from offset 4096 to 12288, 8192 bytes are
  // checked. A position behind the current one cannot be checked by reading on, so it counts as a
  // difference.
  if (low >= h->offset) {
    verify_hole(h, static_cast<uint32_t>(low - h->offset), file_name(sfh, h));
  } else {
    h->differs = h->skip_rest = 1;
  }
}

// Only records that the section came; the loop in asdf_recover_sections runs on until a type below
// 256.
XFER_EXPORT void end_section(asm_io*, sfhead*, uint32_t*, save_handle* h, asdf_hdr*) { h->end_seen = 1; }

XFER_EXPORT void notary_section(asm_io*, sfhead* sfh, uint32_t*, save_handle* h, asdf_hdr*) {
  printerr(msg(776, "Warning: no support to recover notary info for `%s', ignored\n"), file_name(sfh, h));
  raise_status(h, ASM_WARN);
}

// Fills a table slot so that the type counts as known and raises no warning.
XFER_EXPORT void ignore_section(asm_io*, sfhead*, uint32_t*, save_handle*, asdf_hdr*) {}

}  // extern "C"

namespace xfer {

namespace {
// Each entry points to the one defined before it, so the list is built from its tail. A new entry
// must be linked into this chain to be found.
const asdf_handler h_pw1 = {ASDF_PW1, pw1_section, ignore_section, nullptr};
const asdf_handler h_pw2 = {ASDF_PW2, pw2_section, pw2_section, &h_pw1};
const asdf_handler h_abs = {ASDF_ABS_OFFSET, recover_abs_offset, compare_abs_offset, &h_pw2};
const asdf_handler h_end = {ASDF_END, end_section, end_section, &h_abs};
const asdf_handler h_notary = {ASDF_NOTARY, notary_section, notary_section, &h_end};
const asdf_handler h_case = {ASDF_CASE_NAME, recover_casename, ignore_section, &h_notary};
const asdf_handler h_attr = {ASDF_NT_ATTRIBUTES, recover_ntattr, ignore_section, &h_case};
const asdf_handler h_stream = {ASDF_NT_STREAM, recover_ntstream, compare_ntstream, &h_attr};
}  // namespace

// Head of the list, so file data is matched first in a walk that starts here.
const asdf_handler kBuiltinHandlers = {ASDF_FILE_DATA, recover_file_data, compare_file_data, &h_stream};

}  // namespace xfer
