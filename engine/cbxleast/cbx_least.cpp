// Least form of the storage client's section framing and buffers.
#include "cbx_least.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hostbase/catalog.h"
#include "hostbase/errinfo.h"
#include "hostbase/output.h"

extern "C" {

// Writes and reads sections, an 8-byte header of type and length followed by data padded to 4
// bytes, over an XDR stream. A section travels whole or cut into pieces that each carry a flag and
// a length. The writer goes through write_bytes and put, which limits the size of single stream
// writes; the reader has alloc_buffer provide a reusable buffer with the header at offset 56 and
// the data at 64. savefile_fini closes the stream with an empty section and a checksum.
uint32_t Cbx_read_size = 65536;
uint32_t Cbx_read_align = 8192;
uint32_t Cbx_ichunk_headersz = 0;

// Makes room for size bytes rounded up to 4, or keeps the present buffer if *sizew already
// suffices. Old contents are not carried over. Passing the same pointer as raw and start asks for
// no alignment; otherwise *raw is the one to free and *start the one to use.
int32_t alloc_buffer(uint32_t size, char** raw, char** start, uint32_t* sizew) {
  uint64_t b = (static_cast<uint64_t>(size) + 3u) & ~uint64_t{3};
  if (*sizew >= b) return 1;
  bool aligned = raw != start;
  std::free(*raw);
  *raw = nullptr;
  uint64_t total = b + (aligned ? Cbx_read_align : 0);
  char* p = total > 0xFFFFFFFFu ? nullptr : static_cast<char*>(std::calloc(1, total));
  if (!p) {
    *start = nullptr;
    *sizew = 0;
    errno = ENOMEM;
    vdperror(getMyname());
    return 0;
  }
  *raw = p;
  if (aligned) {
    // The first position above p whose header slot (56 bytes on) lies on a
    // multiple of the alignment.
    uintptr_t a = Cbx_read_align;
    // With p at 4096 and an alignment of 8192 the slot is 8192 and *start 8136. The shift is
    // always below the alignment, which the extra bytes in total cover.
    uintptr_t slot = (reinterpret_cast<uintptr_t>(p) + 56 + a - 1) / a * a;
    *start = reinterpret_cast<char*>(slot - 56);
  } else {
    *start = p;
  }
  *sizew = static_cast<uint32_t>(b);
  return 1;
}

bool_t xdr_asdf_hdr(XDR* xdrs, asdf_hdr* h) {
  return xdr_u_int(xdrs, &h->type) && xdr_u_int(xdrs, &h->length);
}

int32_t check_ss_cutoff(XDR*) { return 1; }
int32_t is_immediate_save(void) { return 0; }
int32_t get_immediate_buf(char**, uint32_t*, uint32_t, uint32_t) { return 0; }

const char* find_cbxdebugdir(char sep) {
  // Built once: the separator of the first call stays for later ones.
  static std::string dir = std::string(find_appdir("cbx")) + sep + "debug";
  return dir.c_str();
}

namespace {

uint32_t chunk_size() {
  // The environment is read once. A value of 0, or text without a number, turns splitting off in
  // put.
  static const uint32_t size = [] {
    const char* e = std::getenv("CBX_CHUNK_SIZE");
    if (!e) return is_immediate_save() ? 0u : 16384u;
    return static_cast<uint32_t>(std::strtoul(e, nullptr, 10));
  }();
  return size;
}

bool put(XDR* xdrs, const char* p, uint32_t n) {
  uint32_t cs = chunk_size();
  while (cs != 0 && cs < n) {
    if (!xdr_putbytes(xdrs, const_cast<char*>(p), cs)) return false;
    p += cs;
    n -= cs;
  }
  return n == 0 || xdr_putbytes(xdrs, const_cast<char*>(p), n);
}

// Writes count bytes of a section (header included), padded to 4.
bool write_bytes(XDR* xdrs, char* bytes, uint32_t count, const char* data) {
  if (count == 0) return true;
  if (data) {
    if (!put(xdrs, bytes, 8)) return false;
    // A payload of 10 goes out as 8 bytes, then 4 holding the last 2 and two zeros, so the
    // caller's data is never read past its end.
    uint32_t payload = count - 8, whole = payload & ~3u;
    if (whole && !put(xdrs, data, whole)) return false;
    if (payload > whole) {
      char last[4] = {0, 0, 0, 0};
      std::memcpy(last, data + whole, payload - whole);
      if (!put(xdrs, last, 4)) return false;
    }
    return true;
  }
  uint32_t r = (count + 3u) & ~3u;
  // Pads in place, so up to 3 bytes after the section must be writable.
  std::memset(bytes + count, 0, r - count);
  return put(xdrs, bytes, r);
}

}  // namespace

// Returns 1 on success. The header is turned to network order in place and stays so. With a null
// source the data must directly follow the header; with a nonzero piecehdr, 8 writable bytes must
// also precede it.
int32_t asdf_write_section(XDR* xdrs, uint32_t piecehdr, asdf_hdr* sec, const void* source) {
  uint64_t n64 = static_cast<uint64_t>(sec->length) + 8;
  if (n64 > CBX_MAX_SECTION) return 0;
  uint32_t n = static_cast<uint32_t>(n64);
  sec->type = htonl(sec->type);
  sec->length = htonl(sec->length);
  char* bytes = reinterpret_cast<char*>(sec);
  if (source == reinterpret_cast<const void*>(1)) {
    hb_dprintf(0, "failed immediate send of %u bytes\n", (n + 3u) & ~3u);
    return 0;
  }
  if (!check_ss_cutoff(xdrs)) return 0;
  if (piecehdr == 0) return write_bytes(xdrs, bytes, n, static_cast<const char*>(source)) ? 1 : 0;
  if (source) {
    hb_dprintf(0, "internal incompatability format error\n");
    return 0;
  }
  uint32_t sent = 0;
  bool first = true;
  while (sent < n) {
    uint32_t left = n - sent;
    // Only the first piece has room for piecehdr, which must be a multiple of 4 so that padding
    // falls on the last piece alone. With length 20000 and piecehdr 8 the pieces are 8200, 8192
    // and 3616 bytes.
    uint32_t cap = first ? piecehdr + 8192 : 8192;
    uint32_t piece = left < cap ? left : cap;
    char* at = bytes + sent;
    char saved[8];
    // The flag and length briefly overwrite the 8 bytes before the piece, which from the second
    // piece on are section data, so they are put back even when the write fails.
    std::memcpy(saved, at - 8, 8);
    uint32_t w[2] = {htonl(1), htonl(piece)};
    std::memcpy(at - 8, w, 8);
    bool ok = write_bytes(xdrs, at - 8, piece + 8, nullptr);
    std::memcpy(at - 8, saved, 8);
    if (!ok) return 0;
    sent += (piece + 3u) & ~3u;
    first = false;
  }
  return 1;
}

int32_t asdf_read_section(XDR* xdrs, int32_t whole, asdf_hdr** sec, char** raw, char** start, uint32_t* size) {
  asdf_hdr h{};
  uint32_t piece = 0;
  if (whole) {
    if (!xdr_asdf_hdr(xdrs, &h)) return 0;
  } else {
    uint32_t more;
    if (!xdr_u_int(xdrs, &more)) return 0;
    // A zero flag ends the sections: the caller gets type 0 and length 0 with a result of 1.
    if (more == 0) {
      h = {0, 0};
    } else {
      if (!xdr_u_int(xdrs, &piece) || !xdr_asdf_hdr(xdrs, &h)) return 0;
      // The first piece counts the 8 header bytes, hence the lower bound and the subtraction.
      if (piece < 8 || piece - 8 > h.length) return 0;
    }
  }
  if (h.length > CBX_MAX_SECTION) return 0;
  uint32_t want = h.length + 64;
  if (want < Cbx_read_size + 56) want = Cbx_read_size + 56;
  if (*size < h.length + 64u || *start == nullptr) {
    // Without this alloc_buffer could take a stale size as enough and leave *start null.
    if (*start == nullptr) *size = 0;
    if (!alloc_buffer(want, raw, start, size)) return 0;
  }
  asdf_hdr* slot = reinterpret_cast<asdf_hdr*>(*start + 56);
  *slot = h;
  char* data = *start + 64;
  if (h.length != 0) {
    if (whole) {
      if (!xdr_getbytes(xdrs, data, (h.length + 3u) & ~3u)) return 0;
    } else {
      uint32_t got = piece - 8;
      if (!xdr_getbytes(xdrs, data, (got + 3u) & ~3u)) return 0;
      while (got < h.length) {
        uint32_t flag, len;
        if (!xdr_u_int(xdrs, &flag) || !xdr_u_int(xdrs, &len)) return 0;
        // Each piece must bring data and stay within the announced length, which keeps the loop
        // moving and the writes inside the buffer.
        if (flag != 1 || len == 0 || len > h.length - got) return 0;
        if (!xdr_getbytes(xdrs, data + got, (len + 3u) & ~3u)) return 0;
        got += len;
      }
    }
  }
  *sec = slot;
  return 1;
}

int32_t savefile_fini(XDR* xdrs, int32_t writing, uint32_t* checksum) {
  int32_t ok = 1;
  if (writing) {
    char buf[16] = {};
    asdf_hdr* end = reinterpret_cast<asdf_hdr*>(buf + 8);
    *end = {0, 0};
    ok = asdf_write_section(xdrs, 0, end, nullptr);
  } else {
    // The end section is two zero words. A piecewise asdf_read_section has taken the first as its
    // flag, so one is left before the checksum.
    uint32_t len;
    ok = xdr_u_int(xdrs, &len) ? 1 : 0;
  }
  if (ok && !xdr_u_int(xdrs, checksum)) ok = 0;
  if (!ok) hb_dprintf(1, "savefile_fini failed\n");
  return ok;
}

}  // extern "C"
