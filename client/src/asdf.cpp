// ASDF sections: framing on a save stream, writing (cut-off check, pieces,
// write chunk size, immediate sections) and reading into aligned buffers.
#include "cbx/asdf.h"

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <mutex>

#include <hostbase/errinfo.h>
#include <hostbase/output.h>

#include "cbx_internal.h"
#include "pending.h"

namespace {

// Writes and reads sections made of an 8-byte header (type, length) and data padded to a multiple
// of 4. On the way out asdf_write_section checks the save set's cut-off, then sends the section
// plain, in length-prefixed pieces, or through the immediate buffer; stream bytes pass through
// put, which splits them by the process-wide chunk size. On the way in asdf_read_section joins the
// pieces again in a buffer that alloc_buffer grows and aligns. The caller owns that buffer and
// passes it again for the next section.
constexpr uint32_t kDefaultChunk = 16384;
constexpr uint32_t kSlot = ASDF_HEADER_ROOM;

std::once_flag chunk_once;
uint32_t chunk_size = kDefaultChunk;

void settle_chunk_size() {
  // Runs once per process, so the first section written settles the size for all threads. The
  // environment variable wins over the immediate-session rule, and 0 turns splitting off.
  std::call_once(chunk_once, [] {
    if (const char* v = getenv("CBX_CHUNK_SIZE")) {
      chunk_size = static_cast<uint32_t>(strtoul(v, nullptr, 10));
      if (chunk_size != 0 && (Vflag > 1 || Debug > 0)) hb_dprintf(0, "write chunk size %u\n", chunk_size);
      return;
    }
    cbx_sc* sc = cbx_getsc();
    if (sc && sc->immediate) chunk_size = 0;
  });
}

uint64_t round4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

bool put(XDR* xdrs, const char* p, uint64_t n) {
  // With a chunk size of 16384, 40000 bytes go out as 16384, 16384 and 7232; exactly 16384 bytes
  // go out in one write.
  while (chunk_size != 0 && chunk_size < n) {
    if (!XDR_PUTBYTES(xdrs, p, chunk_size)) return false;
    p += chunk_size;
    n -= chunk_size;
  }
  return n == 0 || XDR_PUTBYTES(xdrs, p, static_cast<u_int>(n));
}

// Writes count bytes of header and data: the data from `data` when given,
// else following the header in `bytes` (padded with zeros in place).
bool section_write(XDR* xdrs, char* bytes, uint64_t count, const char* data) {
  settle_chunk_size();
  if (count == 0) return true;
  if (data) {
    if (!put(xdrs, bytes, 8)) return false;
    uint64_t payload = count - 8;
    // Whole words go straight from the caller's data, the rest through a zeroed word, so nothing
    // past the data is read. A count of 21 means 13 data bytes: 12 sent directly, then 1 byte with
    // 3 zeros.
    uint64_t whole = payload & ~uint64_t{3};
    if (!put(xdrs, data, whole)) return false;
    if (uint64_t rest = payload - whole) {
      char last[4] = {0, 0, 0, 0};
      memcpy(last, data + whole, rest);
      if (!put(xdrs, last, 4)) return false;
    }
    return true;
  }
  uint64_t rounded = round4(count);
  // Writes up to 3 bytes behind the section, so the buffer needs that much room there.
  memset(bytes + count, 0, rounded - count);
  return put(xdrs, bytes, rounded);
}

void put_be(char* at, uint32_t a, uint32_t b) {
  uint32_t w[2] = {htonl(a), htonl(b)};
  memcpy(at, w, 8);
}

}  // namespace

extern "C" {

CBX_EXPORT bool_t xdr_asdf_hdr(XDR* xdrs, asdf_hdr* h) {
  if (xdrs->x_op == XDR_FREE) return TRUE;
  if (xdrs->x_op == XDR_DECODE) {
    // Takes both words straight from the stream's buffer; when they do not lie there in one piece,
    // XDR_INLINE gives NULL and the word-by-word path below is used.
    if (int32_t* buf = XDR_INLINE(xdrs, 8)) {
      h->type = IXDR_GET_U_INT32(buf);
      h->length = IXDR_GET_U_INT32(buf);
      return TRUE;
    }
  }
  return xdr_u_int(xdrs, &h->type) && xdr_u_int(xdrs, &h->length);
}

CBX_EXPORT int32_t check_ss_cutoff(XDR* xdrs) {
  cbx_t* t = cbx::state();
  if (!t) return 0;
  cbx_sc* sc = &t->sc;
  if (sc->failed) return 0;
  // Only a direct save has a cut-off to watch; reaching it exactly already starts a continued save
  // set.
  if (!t->direct || sc->nbytes < sc->cutoff) return 1;
  char err[1024] = "";
  if (!cbx::sscont(xdrs, 1, err)) {
    hb_dprintf(0, "continued save failed: %s\n", err);
    return 0;
  }
  return 1;
}

CBX_EXPORT int32_t asdf_write_section(XDR* xdrs, uint32_t allowance, asdf_hdr* section, const void* data) {
  // Taken before the length is converted, since the header is put into network order in place.
  // Callers must not read type or length from it afterwards.
  const uint64_t n = uint64_t{section->length} + 8;
  section->type = htonl(section->type);
  section->length = htonl(section->length);
  if (data == ASDF_IMMEDIATE) {
    uint64_t r = round4(n);
    if (r > UINT32_MAX || !cbx::set_immediate_buf(section, static_cast<uint32_t>(r))) {
      hb_dprintf(0, "failed immediate send of %u bytes\n", static_cast<unsigned>(r));
      return 0;
    }
    return check_ss_cutoff(xdrs);
  }
  if (!check_ss_cutoff(xdrs)) return 0;
  char* bytes = reinterpret_cast<char*>(section);
  if (allowance == 0) return section_write(xdrs, bytes, n, static_cast<const char*>(data)) ? 1 : 0;
  // Pieces are framed inside the section's own memory, so the data must follow the header. A first
  // piece whose length is not a multiple of 4 would have its zero padding written over data still
  // to be sent.
  if (data || allowance % 4 != 0) {
    hb_dprintf(0, "internal incompatability format error\n");
    return 0;
  }
  const uint64_t first_max = uint64_t{allowance} + ASDF_PIECE_SIZE;
  uint64_t sent = 0;
  char* p = bytes;
  bool first = true;
  while (sent < n) {
    uint64_t piece = std::min(n - sent, first ? first_max : uint64_t{ASDF_PIECE_SIZE});
    // The frame (1, length) overwrites the 8 bytes before the piece. For the first piece the
    // caller must have left that room; for later ones it is the end of a piece already sent, so
    // each must be written out before the next is framed.
    put_be(p - 8, 1, static_cast<uint32_t>(piece));
    if (!section_write(xdrs, p - 8, piece + 8, nullptr)) return 0;
    sent += piece;
    p += round4(piece);
    first = false;
  }
  return 1;
}

}  // extern "C"

namespace {

// n data bytes and their XDR padding. The padding goes into a buffer of our
// own: xdr_opaque would read it into the RPC library's one process-wide
// scratch area, which threads decoding at the same time share.
bool get_padded(XDR* xdrs, char* dst, uint32_t n) {
  if (n == 0) return true;
  if (!XDR_GETBYTES(xdrs, dst, n)) return false;
  char pad[4];
  // The outer remainder turns 4 into 0: 5 bytes take 3 bytes of padding, 8 take none.
  const uint32_t extra = (4 - n % 4) % 4;
  return extra == 0 || XDR_GETBYTES(xdrs, pad, extra);
}

}  // namespace

extern "C" {

// Ensures room for size bytes. A buffer that is large enough is kept; otherwise it is freed and
// replaced by a zeroed one, so old contents and pointers into it are lost. Passing the same
// pointer for raw and aligned asks for no alignment.
CBX_EXPORT int32_t alloc_buffer(uint32_t size, char** raw, char** aligned, uint32_t* sizep) {
  const uint64_t b = round4(size);
  if (*sizep >= b && *aligned) return 1;
  const bool align = static_cast<void*>(raw) != static_cast<void*>(aligned);
  free(*raw);
  *raw = nullptr;
  char* mem = nullptr;
  const uint64_t total = b + (align ? Cbx_read_align : 0);
  // Sizes above 4294967292 round up to 2^32, which *sizep could not hold.
  if (b <= UINT32_MAX && total <= SIZE_MAX) mem = static_cast<char*>(calloc(1, static_cast<size_t>(total)));
  if (!mem) {
    *aligned = nullptr;
    *sizep = 0;
    errno = ENOMEM;
    vdperror(getMyname());
    return 0;
  }
  *raw = mem;
  if (align) {
    // The header slot (56 bytes in) sits on the first boundary that leaves
    // room for it inside the allocation.
    auto base = reinterpret_cast<uintptr_t>(mem) + kSlot;
    // The mask works only for a power of two. With an alignment of 512 and mem at 1008, base is
    // 1064, m is 1536 and *aligned is 1480, which is 472 bytes in and within the extra room.
    uintptr_t m = (base + Cbx_read_align - 1) & ~static_cast<uintptr_t>(Cbx_read_align - 1);
    *aligned = reinterpret_cast<char*>(m - kSlot);
  }
  *sizep = static_cast<uint32_t>(b);
  return 1;
}

CBX_EXPORT int32_t asdf_read_section(XDR* xdrs, int32_t plain, asdf_hdr** hdr, char** raw, char** aligned,
                                     uint32_t* size) {
  asdf_hdr local{};
  // 64 bytes are the 56-byte slot plus the header; a smaller buffer cannot take the header yet, so
  // it is read into a local first.
  asdf_hdr* h = (*aligned && *size >= 64) ? reinterpret_cast<asdf_hdr*>(*aligned + kSlot) : &local;
  uint32_t piece = 0;
  if (plain) {
    if (!xdr_asdf_hdr(xdrs, h)) return 0;
  } else {
    uint32_t more;
    if (!xdr_u_int(xdrs, &more)) return 0;
    // A zero word in place of a piece ends the sections and is reported as type 0, length 0.
    if (more == 0) {
      h->type = 0;
      h->length = 0;
    } else {
      if (!xdr_u_int(xdrs, &piece) || !xdr_asdf_hdr(xdrs, h)) return 0;
      // The first piece holds the 8 header bytes and at most the data.
      if (piece < 8 || uint64_t{piece} - 8 > h->length) return 0;
    }
  }
  if (h->length > ASDF_MAX_SECTION) return 0;
  const size_t need = size_t{h->length} + 64;
  if (!*aligned || *size < need) {
    // h may point into the buffer that alloc_buffer is about to free, so the header is carried
    // over by value.
    asdf_hdr saved = *h;
    size_t want = std::max(need, size_t{Cbx_read_size} + kSlot);
    if (want > UINT32_MAX - 3 || !alloc_buffer(static_cast<uint32_t>(want), raw, aligned, size)) return 0;
    h = reinterpret_cast<asdf_hdr*>(*aligned + kSlot);
    *h = saved;
  }
  char* data = *aligned + kSlot + 8;
  const uint32_t len = h->length;
  if (len != 0) {
    if (plain) {
      if (!get_padded(xdrs, data, len)) return 0;
    } else {
      uint32_t got = piece - 8;
      if (!get_padded(xdrs, data, got)) return 0;
      while (got < len) {
        uint32_t flag, pl;
        if (!xdr_u_int(xdrs, &flag) || !xdr_u_int(xdrs, &pl)) return 0;
        // Keeps a piece from running past the announced length, for which the buffer was sized.
        if (pl > len - got) return 0;
        if (!get_padded(xdrs, data + got, pl)) return 0;
        got += pl;
      }
    }
  }
  *hdr = h;
  return 1;
}

}  // extern "C"
