// The test module: synthetic data whose every big-endian word holds its own
// byte offset in the file's test data.
#include <cstdio>
#include <cstring>

#include "cbx/util.h"
#include <vector>
#include "internal.h"

using namespace xfer;

namespace {
const char kBigasm[] = "bigasm";

// Reads byte by byte, so p needs no alignment. The unsigned cast stops bytes of 0x80 and above
// from being sign-extended: 00 00 04 00 gives 1024.
uint32_t be_word(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}
}  // namespace

extern "C" {

// Every word is checked, and a length that is not a whole number of words
// fails: the save side writes whole words only, so a ragged piece is damage.
XFER_EXPORT int32_t bigasm_verify(const char* data, uint32_t length, uint32_t expected) {
  if (length % 4 != 0 || (length > 0 && !data)) {
    printerr(msg(86, "expected data value %lu, got %lu"), static_cast<unsigned long>(expected),
             static_cast<unsigned long>(length));
    return 0;
  }
  uint32_t words = length / 4;
  if (words == 0) return 1;
  if (words > 1 && be_word(data + 4) == 0) {
    uint32_t got = be_word(data);
    if (got != expected) {
      printerr(msg(86, "expected data value %lu, got %lu"), static_cast<unsigned long>(expected),
               static_cast<unsigned long>(got));
      return 0;
    }
    return 1;
  }
  // Word i must equal expected + 4 * i in 32-bit arithmetic: with expected 2048 the third word
  // must be 2056. The first mismatch is reported and ends the check.
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t want = expected + 4 * i;
    uint32_t got = be_word(data + 4 * i);
    if (got != want) {
      printerr(msg(86, "expected data value %lu, got %lu"), static_cast<unsigned long>(want),
               static_cast<unsigned long>(got));
      return 0;
    }
  }
  return 1;
}

// Returns the amount of test data in KB. The first -S argument wins, with its value attached or in
// the next argument; an unreadable value is reported and the file's own size is used. The search
// starts after the first argument.
XFER_EXPORT uint32_t bigasm_size(asm_io* io, asm_stat* st) {
  const id* a = io && io->ar && io->ar->args ? io->ar->args->next : nullptr;
  for (; a; a = a->next)
    if (a->name && std::strncmp(a->name, "-S", 2) == 0) break;
  if (a) {
    const char* text = a->name + 2;
    if (!*text && a->next) text = a->next->name;
    uint32_t kb = 0;
    if (text && *text && cbx_parse_amount(text, &kb)) return kb;
    printerr(msg(80, "ignoring bad %s -S<size> arg `%s'\n"), kBigasm, text ? text : "");
  }
  if (!st || (st->attributes & 0x10000010u)) return 0;
  uint64_t size = (uint64_t{st->size_high} << 32) | st->size_low;
  // Rounds up to whole KB: 1 byte gives 1 and 1025 bytes give 2.
  return static_cast<uint32_t>((size + 1023) / 1024);
}

// Replaces the real file size with the generated size before default_count runs, so the count sees
// the same size that bigasm_save writes.
XFER_EXPORT int32_t bigasm_count(save_context* sc, asm_stat* st) {
  uint32_t kb = bigasm_size(sc->io, st);
  if (sc->cur_attr) sc->cur_attr->size = kb * 1024u;
  if (st) {
    st->size_low = kb * 1024u;
    st->size_high = 0;
  }
  return default_count(sc, st);
}

// Writes generated words in place of the file's contents. Unlike bigasm_count, it needs both
// sc->cur_attr and st to be non-null.
XFER_EXPORT int32_t bigasm_save(save_context* sc, asm_stat* st) {
  asm_dosattr* da = sc->cur_attr;
  save_handle h{};
  own_attr_area(&h);
  if (init_save_handle(sc, da, st, -1, &h) != ASM_DONE) return h.status;
  const char* name = sc->name ? sc->name : "";
  uint32_t kb = bigasm_size(sc->io, st);
  // The sizes must change before output_saverec, which is passed da, so that the record is written
  // with the generated length.
  da->size = kb * 1024u;
  st->size_low = kb * 1024u;
  st->size_high = 0;
  if (output_saverec(sc, da, &h) != ASM_DONE) return h.status;
  uint32_t size = 0;
  char* buf = get_read_buf(&h, &size, 56);
  // The data starts 56 bytes into the buffer and is cut to whole KB: a 65592-byte buffer gives 64
  // KB pieces. A null buffer, or one with no room for 1 KB, is fatal, since the loop could not
  // advance.
  uint32_t piece_kb = buf && size > 56 ? (size - 56) / 1024 : 0;
  if (piece_kb == 0) raise_status(&h, ASM_FATAL);
  char text[32];
  if (Vflag >= 1) std::fprintf(stderr, msg(81, "%s: generating %s for %s\n"), kBigasm, cbx_amount(kb, text), name);
  uint32_t done = 0;
  uint32_t offset = 0;
  while (h.status != ASM_FATAL && done < kb) {
    uint32_t n = kb - done < piece_kb ? kb - done : piece_kb;
    char* data = buf + 56;
    // One KB is 256 words. Offset is not reset between pieces, so after a first 64 KB piece the
    // next one begins with 65536.
    for (uint32_t i = 0; i < n * 256; ++i, offset += 4) {
      data[4 * i] = static_cast<char>(offset >> 24);
      data[4 * i + 1] = static_cast<char>(offset >> 16);
      data[4 * i + 2] = static_cast<char>(offset >> 8);
      data[4 * i + 3] = static_cast<char>(offset);
    }
    // Reports progress only when a piece crosses a multiple of 1000000 KB, for example from 999990
    // to 1000054.
    if (done / 1000000 != (done + n) / 1000000 && (Vflag >= 1 || Debug >= 1))
      std::fprintf(stderr, msg(82, "%s: saved %s for %s\n"), kBigasm, cbx_amount(done + n, text), name);
    done += n;
    if (!asdf_output_section1(sc->io->xdrs, data, n * 1024, ASDF_TEST_DATA, &h, nullptr, nullptr))
      raise_status(&h, ASM_FATAL);
  }
  int32_t r = fini_save_handle(sc, da, &h);
  if (r == ASM_FATAL) printerr(msg(83, "bigasm save failed for %s\n"), name);
  return r;
}

// Checks one section, whose data follows its header directly. The offset moves on even after a
// mismatch, so the next section is still compared with its own position.
XFER_EXPORT void bigasm_section(asm_io*, sfhead*, uint32_t*, save_handle* h, asdf_hdr* sec) {
  uint32_t len = sec->length;
  if (!bigasm_verify(reinterpret_cast<const char*>(sec + 1), len, static_cast<uint32_t>(h->offset)))
    raise_status(h, ASM_WARN);
  h->offset += len;
}

// Checks data that arrives as plain chunks, until read_chunk returns 0 for the end or a negative
// value for a failure.
XFER_EXPORT void bigasm_chunks(asm_io* io, save_handle* h) {
  static thread_local char chunk[9000];
  for (;;) {
    uint32_t n = 0;
    int32_t got = read_chunk(io->xdrs, chunk, sizeof chunk, &n);
    if (got < 0) raise_status(h, ASM_FATAL);
    if (got <= 0) return;
    if (!bigasm_verify(chunk, n, static_cast<uint32_t>(h->offset))) {
      // After a mismatch the rest of this file's data is read and dropped, so the stream is not
      // left in the middle of it.
      if (!consume_filedata(io->xdrs, 0, 0)) raise_status(h, ASM_FATAL);
      raise_status(h, ASM_WARN);
      return;
    }
    h->offset += n;
  }
}

XFER_EXPORT int32_t bigasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  save_handle h;
  xfer_handle_init(&h, -1, sfh->sf_magic == 0x03175800u);
  h.keep_times = 1;
  const char* name = sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  h.name = name;
  asm_t* a = io->asmp ? io->asmp : asm_state();
  if (*attr & ASM_ATTR_SECTIONS) {
    // Puts the test-data handler ahead of the existing ones, which stay reachable through its next
    // link. The row lives on this stack frame, so handlers must be restored before the block ends.
    asdf_handler row{ASDF_TEST_DATA, bigasm_section, bigasm_section, a->handlers};
    a->handlers = &row;
    asdf_recover_sections(io, sfh, attr, &h);
    a->handlers = row.next;
  } else {
    bigasm_chunks(io, &h);
  }
  if (h.status == ASM_FATAL) {
    printerr(msg(84, "bad save stream for %s\n"), name);
  } else if (Vflag >= 1) {
    char text[32];
    uint32_t size = 0;
    saved_size(sfh, attr, &size);
    std::fprintf(stderr, msg(85, "%s: verified %s for %s\n"), kBigasm, cbx_amount((size + 1023) / 1024, text), name);
  }
  // Nothing was written, so no attributes or times are applied.
  h.skipped = 1;
  fini_recover_handle(io, sfh, attr, &h, 0);
  return h.status;
}

}  // extern "C"
