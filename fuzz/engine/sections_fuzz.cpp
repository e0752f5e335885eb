// The recover side of the section layer on arbitrary save streams: reading
// in both framings, every filter unwrap (compression, old LZW compression,
// CRC, scrambling, keyed scrambling), the handlers, and the chunk-stream
// readers of the compression and scrambling modules.
//
// First byte: bit 0 whole sections, bit 1 build a valid stream from the
// input first (through a chain chosen by bits 4-7) and then damage it at
// places named by the input's last bytes, bit 2 compare instead of
// recover, bit 3 the chunk-stream readers instead of sections.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hostbase/killevent.h"
#include "ntshim/backupstream.h"
#include "xfer/xfer.h"

namespace {

int sink() {
  static int fd = open("/dev/null", O_RDWR);
  return fd;
}

std::vector<unsigned char> build(const uint8_t* data, size_t size, unsigned sel, int32_t whole) {
  const asdf_wrapper* rows[] = {&Xlate_wrapper, &Compress_wrapper, &PosixCRC_wrapper, &Pw2_wrapper};
  asdf_chain nodes[4]{};
  asdf_chain* head = nullptr;
  for (int i = 3; i >= 0; --i)
    if (sel & (1u << i)) {
      nodes[i] = {rows[i], head};
      head = &nodes[i];
    }
  std::vector<unsigned char> out(size * 2 + 65536);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), static_cast<u_int>(out.size()), XDR_ENCODE);
  save_handle h;
  xfer_handle_init(&h, -1, whole);
  uint32_t bufsize;
  char* buf = get_read_buf(&h, &bufsize, 56);
  uint32_t usable = buf ? (bufsize - 56) & ~3u : 0;
  for (size_t off = 0; buf && off < size; off += usable) {
    uint32_t n = static_cast<uint32_t>(size - off < usable ? size - off : usable);
    std::memcpy(buf + 56 + 4, data + off, n);
    std::memset(buf + 56, 0, 4);
    if (!asdf_output_section1(&x, buf + 56, n + 4, ASDF_FILE_DATA, &h, head, nullptr)) break;
  }
  uint32_t ck = 0;
  savefile_fini(&x, 1, &ck);
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Quit = 0;
  unsigned mode = data[0];
  int32_t whole = mode & 1;
  std::vector<unsigned char> stream;
  if (mode & 2) {
    size_t body = size - 1, damage = body / 8;
    stream = build(data + 1, body - damage, mode >> 4, whole);
    const uint8_t* d = data + 1 + body - damage;
    for (size_t i = 0; i + 4 <= damage && !stream.empty(); i += 4) {
      size_t at = (static_cast<size_t>(d[i]) << 16 | static_cast<size_t>(d[i + 1]) << 8 | d[i + 2]) % stream.size();
      stream[at] ^= d[i + 3];
    }
  } else {
    stream.assign(data + 1, data + size);
  }
  stream.push_back(0);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(stream.data()), static_cast<u_int>(stream.size() - 1), XDR_DECODE);
  asm_io io{&x, nullptr, nullptr};
  sfhead sfh{};
  sfh.sf_more = 1;
  sfh.sf_magic = whole ? SF_MAGIC_CLEAR : SF_MAGIC_WRAPPED;
  char name[] = "/dev/null";
  sfh.sf_rec.sr_name = name;
  uint32_t attr = ASM_ATTR_SECTIONS;
  *getMode() = (mode & 4) ? 'v' : 'r';
  assignEncryptedkey("fuzzkey");
  if (mode & 8) {
    attr = 0;
    if (mode & 0x10) compressasm_recover(&io, &sfh, &attr);
    else xlateasm_recover(&io, &sfh, &attr);
  } else {
    save_handle h;
    xfer_handle_init(&h, sink(), whole);
    h.name = name;
    asdf_recover_sections(&io, &sfh, &attr, &h);
    // What the handle's finishing step gives back (the target is the sink,
    // so nothing of the file is applied).
    if (h.backup_context) {
      // A compare reads the file's backup stream, a recover writes it.
      uint32_t n = 0;
      if (*getMode() == 'v') BackupRead(h.fd, nullptr, 0, &n, 1, 0, &h.backup_context);
      else BackupWrite(h.fd, nullptr, 0, &n, 1, 0, &h.backup_context);
    }
    std::free(h.security);
    std::free(h.case_name);
    std::free(h.stream_name);
  }
  xdr_destroy(&x);
  Quit = 0;
  return 0;
}
