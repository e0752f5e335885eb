// Section filters: compression, CRC and scrambling on save, their unwrap
// steps on recover, the chunk-stream forms of the compression and
// scrambling modules, the key functions and the stream size estimate.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hostbase/compress.h"
#include "hostbase/errinfo.h"
#include "internal.h"
#include "password_internal.h"

using namespace xfer;

namespace {

// Constants of the program's own scrambling (not encryption): fixed, the
// same on save and recover; a stored stream depends on them.
constexpr unsigned char kXlatePattern[4] = {0x4B, 0x96, 0x2D, 0xE1};
constexpr unsigned char kChunkXor = 0x5C;
constexpr unsigned char kKeyXor = 0xFF;  // never turns a UTF-8 byte into 0

// A source slot can hold null, the marker 1 or a real address. Only a real address means the data
// still lies in the caller's buffer; with null or 1 the filters work on the bytes already behind
// the section header.
const void* const kImmediate = reinterpret_cast<const void*>(1);

bool is_pointer(const void* s) { return s != nullptr && s != kImmediate; }

char* data_of(asdf_hdr* s) { return reinterpret_cast<char*>(s + 1); }

// Moves data held by the caller into the section.
void take_source(asdf_hdr* sec, const void** source) {
  // Clearing the slot after the copy tells the next filter that the section now owns the data.
  // Left set, a second filter in the chain would copy the plain bytes over the result of the
  // first.
  if (source && is_pointer(*source)) {
    std::memcpy(data_of(sec), *source, sec->length);
    *source = nullptr;
  }
}

// XORs the repeating four-byte pattern over n bytes, so a second run over the same range restores
// the data. The pattern is loaded with memcpy, like the data words, which keeps the result
// independent of byte order and alignment.
void xor_pattern(char* p, uint32_t n) {
  uint64_t pat;
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = kXlatePattern[i & 3];
  std::memcpy(&pat, b, 8);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= pat;
    std::memcpy(p + i, &w, 8);
  }
  // The word loop stops at a multiple of 8, so i & 3 continues the pattern in step. For n = 10 one
  // word covers bytes 0 to 7, and bytes 8 and 9 take pattern bytes 0 and 1.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ kXlatePattern[i & 3]);
}

// Inner section of a wrapped section whose data holds `skip` bytes, then the
// inner header; null (bad stream, status 5) when it does not fit.
asdf_hdr* inner_of(asdf_hdr* sec, uint32_t skip, save_handle* h) {
  if (sec->length < skip + 8) {
    raise_status(h, ASM_FATAL);
    return nullptr;
  }
  auto* in = reinterpret_cast<asdf_hdr*>(data_of(sec) + skip);
  // The inner header is still big-endian here and is left that way; each caller converts it once
  // it no longer needs the stored form.
  uint32_t len = hb_get_be32(&in->length);
  // The sum is made in 64 bits so that a huge stored length can't wrap and pass. With skip 4 and
  // an outer length of 112, an inner length of 100 fits exactly and 101 is refused. Spare bytes
  // after the inner section are accepted.
  if (static_cast<uint64_t>(len) + skip + 8 > sec->length) {
    raise_status(h, ASM_FATAL);
    return nullptr;
  }
  return in;
}

const char* name_of(save_handle* h) { return h && h->name ? h->name : ""; }

}  // namespace

extern "C" {

const asdf_wrapper Compress_wrapper = {"compressasm", 0, 100, 128, 55, 8, 512, compress_filter, nullptr, 0};
const asdf_wrapper PosixCRC_wrapper = {"posixcrcasm", 1, 0, 0, 100, 12, 0, crc_filter, nullptr, 0};
const asdf_wrapper Xlate_wrapper = {"xlateasm", 1, 0, 1, 100, 8, 0, xlate_filter, nullptr, 0};
const asdf_wrapper Pw2_wrapper = {"pw2", 1, 0, 1, 100, 8, 0, pw2_scramble, nullptr, 0};

constexpr int32_t kCompressProbe = 4096;

// Returns out when the section was compressed and sec itself when it was not, so the caller must
// go on with the returned pointer. On entry out->length is the room in out, not a data length. A
// source that was not compressed stays in its slot for the next filter to take.
XFER_EXPORT asdf_hdr* compress_filter(asdf_hdr* sec, asdf_hdr* out, save_handle* h, const void** source) {
  if (h->compress_off || !out) return sec;
  // Compresses straight from the caller's buffer when there is one, which saves copying the data
  // into the section first.
  const char* in = (source && is_pointer(*source)) ? static_cast<const char*>(*source) : data_of(sec);
  // Eight bytes of the room are set aside for the original type and length, which go ahead of the
  // compressed bytes. Room of 8 or less gives 0 and counts as a failed attempt below.
  uint32_t cap = out->length > 8 ? out->length - 8 : 0;
  int32_t r = -1;
  // A section that has not shrunk after its first 4 KiB is kept as it is
  // without searching the rest (random pages cost a full search otherwise).
  if (sec->length <= 0x7FFFFFFFu && cap > 0)
    r = cv_compress_early(in, data_of(out) + 8, static_cast<int32_t>(sec->length), static_cast<int32_t>(cap),
                          kCompressProbe);
  // The test compares the compressed bytes alone, without the two leading words. A section of 8192
  // bytes packed into 3000 is stored with length 3008 and carries 8192 as its inner length.
  if (r >= 0 && static_cast<uint32_t>(r) < sec->length) {
    out->type = ASDF_COMPRESSED;
    out->length = static_cast<uint32_t>(r) + 8;
    hb_put_be32(data_of(out), sec->type);
    hb_put_be32(data_of(out) + 4, sec->length);
    h->compress_failures = 0;
    if (source && is_pointer(*source)) *source = nullptr;
    return out;
  }
  // Failures count only in a row, since a success sets the counter back to 0. The third one turns
  // compression off for the handle, and later calls return at the top.
  if (++h->compress_failures >= 3) h->compress_off = 1;
  return sec;
}

// Wraps the section in place, so 12 writable bytes must lie in front of sec: 8 for the outer
// header and 4 for the CRC.
XFER_EXPORT asdf_hdr* crc_filter(asdf_hdr* sec, asdf_hdr*, save_handle*, const void** source) {
  take_source(sec, source);
  uint32_t n = sec->length, type = sec->type;
  // The inner header goes to its stored big-endian form before the CRC is taken, because
  // crc_check_section computes it over the header as read from the stream. Type and length are
  // kept in locals, as the fields no longer hold host values.
  hb_put_be32(&sec->type, type);
  hb_put_be32(&sec->length, n);
  // The stored format covers n bytes from the header: the last 8 data bytes
  // stay outside the CRC.
  uint32_t crc = posix_crc(sec, n);
  auto* outer = reinterpret_cast<asdf_hdr*>(reinterpret_cast<char*>(sec) - 12);
  outer->type = ASDF_CRC;
  // The length counts what follows the outer header: 4 CRC bytes, the 8-byte inner header and n
  // data bytes, so 100 becomes 112. The outer header stays in host order for the next filter.
  outer->length = n + 12;
  hb_put_be32(data_of(outer), crc);
  return outer;
}

XFER_EXPORT asdf_hdr* xlate_filter(asdf_hdr* sec, asdf_hdr*, save_handle*, const void** source) {
  take_source(sec, source);
  uint32_t n = sec->length;
  // Scrambles up to the next multiple of 4, so as many as three bytes after the data are changed
  // too and must be writable. For n = 10 that is 12 bytes.
  xor_pattern(data_of(sec), round4(n));
  hb_put_be32(&sec->type, sec->type);
  hb_put_be32(&sec->length, n);
  // The outer header takes the 8 bytes directly before sec, which the caller must have left free.
  // The inner header is not scrambled, so recover can read its length before undoing the data.
  auto* outer = sec - 1;
  outer->type = ASDF_XLATE;
  outer->length = n + 8;
  return outer;
}

// Uses the same layout as xlate_filter, with 8 free bytes needed before sec, but changes exactly n
// bytes and leaves any padding alone. pw2_unscramble applies the same pw2_xor to undo it.
XFER_EXPORT asdf_hdr* pw2_scramble(asdf_hdr* sec, asdf_hdr*, save_handle*, const void** source) {
  take_source(sec, source);
  uint32_t n = sec->length;
  pw2_xor(data_of(sec), n);
  hb_put_be32(&sec->type, sec->type);
  hb_put_be32(&sec->length, n);
  auto* outer = sec - 1;
  outer->type = ASDF_PW2_SCRAMBLED;
  outer->length = n + 8;
  return outer;
}

namespace {

// Undoes a compression section into out: the inner type and length words
// lead the compressed bytes; the decoder must give exactly that length. The
// older format's decoder is also held to the announced length.
asdf_hdr* undo_compression(asdf_hdr* sec, asdf_hdr* out, save_handle* h, bool old) {
  if (sec->length < 8 || !out) {
    raise_status(h, ASM_FATAL);
    return nullptr;
  }
  uint32_t type = hb_get_be32(data_of(sec)), len = hb_get_be32(data_of(sec) + 4);
  // The decoders take signed 32-bit sizes, so larger room is cut to the greatest int32_t instead
  // of turning negative.
  int32_t cap = out->length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(out->length);
  const char* in = data_of(sec) + 8;
  const auto in_len = static_cast<int32_t>(sec->length - 8);
  int32_t r;
  if (old) {
    // Old data gets no more room than the announced length, and an announced length of 0 skips the
    // decoder and counts as an empty result.
    if (static_cast<uint32_t>(cap) > len) cap = static_cast<int32_t>(len);
    r = len == 0 ? 0 : dcmprss(in, in_len, data_of(out), cap);
  } else {
    r = cv_decompress(in, in_len, data_of(out), cap);
  }
  // A decoder error and a wrong length end the same way: the section is dropped with a warning
  // status, while a section too short for its two words is fatal above.
  if (r < 0 || static_cast<uint32_t>(r) != len) {
    printerr(msg(108, "decompress expected %lu bytes, got %d\n"), static_cast<unsigned long>(len), r);
    raise_status(h, ASM_WARN);
    return nullptr;
  }
  // The original type and length replace the room value in out, in host order, so out can be
  // handled like any other section, including another wrapped one.
  out->type = type;
  out->length = len;
  return out;
}

}  // namespace

XFER_EXPORT asdf_hdr* decompress_section(asdf_hdr* sec, asdf_hdr* out, save_handle* h) {
  return undo_compression(sec, out, h, false);
}

XFER_EXPORT asdf_hdr* decompress_old_section(asdf_hdr* sec, asdf_hdr* out, save_handle* h) {
  return undo_compression(sec, out, h, true);
}

// Checks the CRC over the same range as crc_filter: len bytes counted from the inner header. A
// mismatch is reported and raises the status to at least ASM_WARN, but the inner section is still
// returned and its data recovered.
XFER_EXPORT asdf_hdr* crc_check_section(asdf_hdr* sec, asdf_hdr*, save_handle* h) {
  asdf_hdr* in = inner_of(sec, 4, h);
  if (!in) return nullptr;
  uint32_t len = hb_get_be32(&in->length);
  uint32_t stored = hb_get_be32(data_of(sec));
  uint32_t crc = posix_crc(in, len);
  if (crc != stored) {
    printerr(msg(109, "CRC match failure! Calculated value of %lu != %lu.\n"), static_cast<unsigned long>(crc),
             static_cast<unsigned long>(stored));
    raise_status(h, ASM_WARN);
  }
  // Conversion to host order has to wait until the CRC is done, as it changes bytes that the CRC
  // covers.
  in->type = hb_get_be32(&in->type);
  in->length = len;
  return in;
}

XFER_EXPORT asdf_hdr* unxlate_section(asdf_hdr* sec, asdf_hdr*, save_handle* h) {
  asdf_hdr* in = inner_of(sec, 0, h);
  if (!in) return nullptr;
  // Gives the same rounded count as on save, worked out from the outer length n + 8. For n = 10
  // the outer length is 18, and (18 - 5) / 4 * 4 is 12. inner_of has already refused lengths below
  // 8, so the subtraction can't wrap.
  xor_pattern(data_of(in), (sec->length - 5) / 4 * 4);
  in->type = hb_get_be32(&in->type);
  in->length = hb_get_be32(&in->length);
  return in;
}

XFER_EXPORT asdf_hdr* pw2_unscramble(asdf_hdr* sec, asdf_hdr*, save_handle* h) {
  asdf_hdr* in = inner_of(sec, 0, h);
  if (!in) return nullptr;
  pw2_xor(data_of(in), sec->length - 8);
  in->type = hb_get_be32(&in->type);
  in->length = hb_get_be32(&in->length);
  return in;
}

// Inverts each byte of the key, then reverses their order. Running it again on the result gives
// the first key back. At most 20 bytes are used, and the result lives in the module state's key
// slot, so the next call overwrites it. A null key gives an empty string.
XFER_EXPORT char* encrypt_key(const char* key) {
  char* slot = asm_state()->key;
  size_t n = key ? strnlen(key, 20) : 0;
  for (size_t i = 0; i < n; ++i) slot[i] = static_cast<char>(static_cast<unsigned char>(key[i]) ^ kKeyXor);
  slot[n] = '\0';
  // Swaps pairs from both ends; with an odd count the middle byte stays. The bytes 41 42 become BE
  // BD in the loop above and BD BE here.
  for (size_t i = 0; i < n / 2; ++i) std::swap(slot[i], slot[n - 1 - i]);
  return slot;
}

// XORs the buffer with the key repeated, using at most its first 20 bytes. Each call starts at the
// first key byte, so data must be decoded in the same pieces in which it was encoded. A null or
// empty key leaves the buffer as it is.
XFER_EXPORT void encrypt_data(char* buf, uint32_t len, const char* key) {
  size_t klen = key ? strnlen(key, 20) : 0;
  if (klen == 0) return;
  size_t k = 0;
  for (uint32_t i = 0; i < len; ++i) {
    buf[i] = static_cast<char>(buf[i] ^ key[k]);
    if (++k == klen) k = 0;
  }
}

XFER_EXPORT void decrypt_data(char* buf, uint32_t len, const char* key) { encrypt_data(buf, len, key); }

}  // extern "C"

// ---- Recover-side rows ----------------------------------------------

namespace xfer {

namespace {
// Rows with inplace 1 return a pointer into the section they are given; the two compression rows
// write to a separate output buffer and fail without one.
const unwrap_filter kUnwrap[] = {
    {"compressasm", 1u << 0, ASDF_COMPRESSED, 0, 512, decompress_section},
    {"compressasm", 1u << 1, ASDF_COMPRESSED_OLD, 0, 0, decompress_old_section},
    {"posixcrcasm", 1u << 2, ASDF_CRC, 1, 0, crc_check_section},
    {"xlateasm", 1u << 3, ASDF_XLATE, 1, 0, unxlate_section},
    {"pw2", 1u << 4, ASDF_PW2_SCRAMBLED, 1, 0, pw2_unscramble},
};
}  // namespace

const unwrap_filter* find_unwrap_filter(uint32_t type) {
  for (const auto& u : kUnwrap)
    if (u.type == type) return &u;
  return nullptr;
}

}  // namespace xfer

// ---- Chunk streams ---------------------------------------------------

namespace {

// Writers and readers share this limit: xdr_bytes fails on a longer chunk, so raising it on one
// side alone would make streams the other side can't decode.
constexpr uint32_t kChunkMax = 9000;

// Goes on after a partial write and repeats one interrupted by a signal. A write that returns 0
// counts as failure, which keeps the loop from running forever.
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

// Reads past the rest of a chunk stream; false when it cannot be decoded.
bool skip_chunks(XDR* xdrs) {
  // Passing xdr_bytes a buffer makes it fill that buffer instead of allocating one for each chunk.
  std::vector<char> buf(kChunkMax);
  for (;;) {
    bool_t more;
    if (!xdr_bool(xdrs, &more)) return false;
    if (!more) return true;
    char* p = buf.data();
    u_int len = kChunkMax;
    if (!xdr_bytes(xdrs, &p, &len, kChunkMax)) return false;
  }
}

void ensure_open(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  // The handle may still have no file after this; the chunk loops then read on to the end without
  // writing, which keeps the stream in step.
  if (h->fd < 0) create_for_recover(io, sfh, attr, h);
}

void write_failed(save_handle* h) {
  printerr(msg(13, "write failed to %s: %s\n"), name_of(h), std::strerror(errno));
  file_failed(h);
}

// Decodes one chunk; false at its end or on a stream failure (status 5).
bool next_chunk(XDR* xdrs, save_handle* h, char* buf, u_int* len, bool* end) {
  bool_t more;
  *end = false;
  if (!xdr_bool(xdrs, &more)) {
    printerr("%s", msg(100, "xdr bool failed -- bad save stream\n"));
    h->status = ASM_FATAL;
    return false;
  }
  if (!more) {
    *end = true;
    return false;
  }
  *len = kChunkMax;
  if (!xdr_bytes(xdrs, &buf, len, kChunkMax)) {
    printerr("%s", msg(101, "xdr bytes failed -- bad save stream\n"));
    h->status = ASM_FATAL;
    return false;
  }
  return true;
}

void read_compressed_chunks(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  std::vector<char> chunk(kChunkMax), out(18000);
  ensure_open(io, sfh, attr, h);
  for (;;) {
    u_int len;
    bool end;
    // Returns without skipping: at the normal end the closing flag has been read, and another read
    // would eat into what follows. The breaks below leave the loop in mid-stream and so go through
    // skip_chunks.
    if (!next_chunk(io->xdrs, h, chunk.data(), &len, &end)) return;
    const char* data = nullptr;
    int32_t n = 0;
    // An empty chunk gets the value 0x100, which no byte can have, so it ends as a bad header.
    // Otherwise it could pass for tag 0 with a length of -1.
    unsigned tag = len ? static_cast<unsigned char>(chunk[0]) : 0x100u;
    if (tag == 126) {
      // The form compress_filterdata writes.
      n = cv_decompress(chunk.data() + 1, static_cast<int32_t>(len - 1), out.data(), 18000);
      // The output buffer holds 18000 bytes, but a result above 9000 is refused, since no chunk
      // may stand for more data than that.
      if (n < 0 || n > static_cast<int32_t>(kChunkMax)) {
        printerr(msg(102, "decompress jackpot %d > %d\n"), n, static_cast<int>(len));
        raise_status(h, ASM_WARN);
        break;
      }
      data = out.data();
    } else if (tag == 127) {
      n = dcmprss(chunk.data() + 1, static_cast<int32_t>(len - 1), out.data(), 18000);
      if (n > static_cast<int32_t>(kChunkMax) || n < 0) {
        printerr(msg(102, "decompress jackpot %d > %d\n"), n, static_cast<int>(len));
        raise_status(h, ASM_WARN);
        break;
      }
      data = out.data();
    } else if (tag == 0) {
      data = chunk.data() + 1;
      n = static_cast<int32_t>(len - 1);
    } else {
      printerr(msg(103, "decompress bad header %x\n"), tag);
      raise_status(h, ASM_WARN);
      break;
    }
    if (h->fd < 0) continue;
    if (!write_all(h->fd, data, static_cast<size_t>(n))) {
      write_failed(h);
      break;
    }
    h->offset += n;
  }
  if (!skip_chunks(io->xdrs)) h->status = ASM_FATAL;
}

void read_xlated_chunks(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h) {
  std::vector<char> chunk(kChunkMax);
  ensure_open(io, sfh, attr, h);
  for (;;) {
    u_int len;
    bool end;
    if (!next_chunk(io->xdrs, h, chunk.data(), &len, &end)) return;
    // These chunks have no tag byte, so all len bytes are data.
    for (u_int i = 0; i < len; ++i) chunk[i] = static_cast<char>(chunk[i] ^ kChunkXor);
    if (h->fd < 0) continue;
    if (!write_all(h->fd, chunk.data(), len)) {
      write_failed(h);
      if (!skip_chunks(io->xdrs)) h->status = ASM_FATAL;
      return;
    }
    h->offset += len;
  }
}

}  // namespace

extern "C" {

XFER_EXPORT int32_t compressasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  if (*attr & ASM_ATTR_SECTIONS) {
    if (sfh->sf_rec.sr_catype == 0x11168803u) {
      asm_t* a = io->asmp ? io->asmp : asm_state();
      // The row is linked ahead of the present handlers, so file data goes to old_compressed_data
      // while the rest of the chain stays reachable. It lives on this stack frame, so the old
      // chain must be put back before returning.
      asdf_handler row = {ASDF_FILE_DATA, old_compressed_data, old_compressed_data, a->handlers};
      const asdf_handler* old = a->handlers;
      a->handlers = &row;
      int32_t st = recover_with(io, sfh, attr, asdf_recover_sections);
      a->handlers = old;
      return st;
    }
    return recover_with(io, sfh, attr, asdf_recover_sections);
  }
  return recover_with(io, sfh, attr, read_compressed_chunks);
}

XFER_EXPORT int32_t xlateasm_recover(asm_io* io, sfhead* sfh, uint32_t* attr) {
  return recover_with(io, sfh, attr, read_xlated_chunks);
}

XFER_EXPORT void old_compressed_data(asm_io* io, sfhead* sfh, uint32_t* attr, save_handle* h, asdf_hdr* sec) {
  asm_t* a = asm_state();
  uint32_t len = sec->length;
  // The output is built in the buffer at sec_start. If the section itself lies there, the buffers
  // trade places first, or the result would overwrite its own input.
  if (inside(reinterpret_cast<char*>(sec), 8ull + len, a->sec_start, a->sec_size)) swap_buffers(a);
  // The minimum is the 8-byte header, the 4 uncompressed bytes and the 40948 bytes the decoder may
  // give, together 40960. A longer section raises it, so that a plain payload fits as well.
  uint32_t want = len + 16 > 40960 ? len + 16 : 40960;
  if (a->sec_size < want && !alloc_buffer(want, &a->sec_alloc, &a->sec_start, &a->sec_size)) {
    h->status = ASM_FATAL;
    return;
  }
  // The data needs 4 leading bytes, which are passed on unchanged, and a tag byte. Anything
  // shorter would make plen wrap.
  if (len < 5) {
    printerr(msg(99, "unexpected old ASDF compress tag 0%o for %s\n"), 0u, name_of(h));
    raise_status(h, ASM_WARN);
    return;
  }
  const char* in = data_of(sec);
  auto* out = reinterpret_cast<asdf_hdr*>(a->sec_start);
  std::memcpy(data_of(out), in, 4);
  unsigned tag = static_cast<unsigned char>(in[4]);
  uint32_t plen = len - 5;
  if (tag == 0) {
    std::memcpy(data_of(out) + 4, in + 5, plen);
    out->length = plen + 4;
  } else if (tag == 127) {
    int32_t r = dcmprss(in + 5, static_cast<int32_t>(plen), data_of(out) + 4, 40948);
    if (r <= 0 || r > 40948) {
      printerr(msg(98, "failed to decompress op for %s\n"), name_of(h));
      raise_status(h, ASM_WARN);
      return;
    }
    out->length = static_cast<uint32_t>(r) + 4;
  } else {
    printerr(msg(99, "unexpected old ASDF compress tag 0%o for %s\n"), tag, name_of(h));
    raise_status(h, ASM_WARN);
    return;
  }
  out->type = ASDF_FILE_DATA;
  if (a->mode == 'v') compare_file_data(io, sfh, attr, h, out);
  else recover_file_data(io, sfh, attr, h, out);
}

// Turns one chunk into its other form and writes it to xdrs: in mode 's' it compresses and puts a
// tag in front, in other modes it decodes by the tag and writes plain bytes. A length of 0 marks
// the end of a file; it only allows compression again and writes nothing.
XFER_EXPORT int32_t compress_filterdata(XDR* xdrs, char* data, uint32_t len, sfhead* sfh) {
  asm_t* a = asm_state();
  const char* name = sfh && sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  if (len == 0) {
    a->chunk_compress_off = 0;
    hb_dprintf(3, "end filtering for %s\n", name);
    return ASM_DONE;
  }
  hb_dprintf(2, "filtering %u bytes for %s\n", len, name);
  thread_local std::vector<char> chunk;
  // The extra room covers the tag byte and the 512 spare bytes of the compressor, and also the
  // 9512 bytes that decoding may give for a very short input.
  if (chunk.size() < static_cast<size_t>(len) + 10000) chunk.resize(static_cast<size_t>(len) + 10000);
  uint32_t clen = 0;
  if (a->mode == 's') {
    if (!check_ss_cutoff(xdrs)) {
      printerr(msg(104, "decompress filter failed ss cutoff %x\n"), static_cast<unsigned char>(data[0]));
      return ASM_FATAL;
    }
    int32_t r = -1;
    if (!a->chunk_compress_off && len <= 0x7FFFFFFFu)
      r = cv_compress(data, chunk.data() + 1, static_cast<int32_t>(len), static_cast<int32_t>(len + 512));
    if (r >= 0 && static_cast<uint32_t>(r) < len) {
      chunk[0] = 126;
      clen = static_cast<uint32_t>(r) + 1;
    } else {
      // One chunk that does not shrink turns compression off for the rest of the file, until the
      // call with length 0.
      a->chunk_compress_off = 1;
      chunk[0] = 0;
      std::memcpy(chunk.data() + 1, data, len);
      clen = len + 1;
    }
  } else {
    unsigned tag = static_cast<unsigned char>(data[0]);
    int32_t r;
    if (tag == 126) r = cv_decompress(data + 1, static_cast<int32_t>(len - 1), chunk.data(), 9512);
    else if (tag == 127) r = dcmprss(data + 1, static_cast<int32_t>(len - 1), chunk.data(), 9000);
    else if (tag == 0) {
      std::memcpy(chunk.data(), data + 1, len - 1);
      r = static_cast<int32_t>(len - 1);
    } else {
      r = -1;
    }
    if (r < 0) {
      printerr(msg(105, "decompress filter bad header %x\n"), tag);
      return ASM_FATAL;
    }
    clen = static_cast<uint32_t>(r);
  }
  // The tag byte counts too: a plain chunk of 8999 bytes makes 9000 and passes, while 9000 bytes
  // make 9001 and are refused.
  if (clen > kChunkMax) {
    printerr(msg(106, "compress filter size limit exceeded %u > %u\n"), clen, kChunkMax);
    return ASM_FATAL;
  }
  bool_t t = TRUE;
  char* p = chunk.data();
  if (!xdr_bool(xdrs, &t) || !xdr_bytes(xdrs, &p, &clen, kChunkMax)) {
    printerr(msg(107, "compress filterdata xdr failed for %s\n"), name);
    return ASM_FATAL;
  }
  return ASM_DONE;
}

XFER_EXPORT int32_t xlate_filterdata(XDR* xdrs, char* data, uint32_t len, sfhead* sfh) {
  const char* name = sfh && sfh->sf_rec.sr_name ? sfh->sf_rec.sr_name : "";
  if (len == 0) {
    hb_dprintf(3, "%s: end filtering for %s\n", getMyname(), name);
    return ASM_DONE;
  }
  hb_dprintf(2, "%s: filtering %d bytes for %s\n", getMyname(), static_cast<int>(len), name);
  // Changes the caller's buffer in place. The same XOR serves both directions, so the mode matters
  // only for the cutoff check below.
  for (uint32_t i = 0; i < len; ++i) data[i] = static_cast<char>(data[i] ^ kChunkXor);
  if (asm_state()->mode == 's' && !check_ss_cutoff(xdrs)) return ASM_FATAL;
  bool_t t = TRUE;
  u_int n = len;
  if (!xdr_bool(xdrs, &t) || !xdr_bytes(xdrs, &data, &n, kChunkMax)) {
    hb_dprintf(1, "%s: xorasm filterdata xdr failed for %ss\n", getMyname(), name);
    return ASM_FATAL;
  }
  return ASM_DONE;
}

XFER_EXPORT int64_t estimate_stream_size(save_context* sc, int64_t len, uint32_t unit, uint32_t overhead,
                                         save_handle* h) {
  if (unit == 0) unit = 8192;
  int64_t H = overhead;
  if (len != 0) {
    int64_t l4 = (len + 3) & ~int64_t{3};
    // Overhead is charged for each started unit. With len 20000, unit 8192 and overhead 8 there
    // are 3 units, so H is 24 and T starts at 20024. An empty file is charged once.
    H *= (l4 + unit - 1) / unit;
  }
  int64_t T = len + H;
  int64_t k = 0;
  for (asdf_chain* c = sc && sc->opts ? sc->opts->chain : nullptr; c; c = c->next) {
    const asdf_wrapper* w = c->row;
    // A filter whose minimum exceeds the whole size is passed over and not counted in k, so it
    // adds no header to later estimates.
    if (T < w->minlen) continue;
    ++k;
    int64_t r = T % unit;
    int64_t X = r < w->minlen ? T - r : T;
    int64_t hh = X * w->estpct / 100;
    if (hh == 0) {
      T += w->hdrbytes;
    } else {
      // The filter's output: the expected size of what it takes, one header
      // per section of it, and the remainder it leaves untouched.
      int64_t e = (k - 1) * w->estpct * 8 / 100;
      int64_t h4 = (hh + 3) & ~int64_t{3};
      // Take T 16424, unit 8192, minlen 100, estpct 50, hdrbytes 8 and k 1. The remainder 40 is
      // left out, hh is 8192, the division gives 1 header, and T becomes 8200, then 8240 with the
      // remainder added back.
      T = hh + w->hdrbytes * ((h4 + unit + e + 7) / (unit + e + 8));
      if (r < w->minlen) T += r;
    }
  }
  if (h && !h->whole_sections) {
    T = (T + 3) & ~int64_t{3};
    // Data sent in pieces gets 8 more bytes for each started 8192. 8192 bytes become 8200, while
    // 8193 round up to 8196, count as two pieces and become 8212.
    T += 8 * ((T + 8191) / 8192);
  }
  return T;
}

}  // extern "C"
