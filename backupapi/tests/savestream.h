// Builds what the save road puts on the stream for one object (save-file
// header with the encoded descriptor and copy id, data sections through a
// filter chain, end of the file), and the index entry of such an object.
#pragma once

#include <rpc/xdr.h>

#include <string>
#include <vector>

#include "cbbsa.h"

namespace cbbsa_test {

using Bytes = std::vector<unsigned char>;

struct StoredObject {
  std::string space = "rootdbs";
  std::string path = "0";
  std::string owner = "DALTRIX";
  std::string app = "vtyvl";
  std::string resource = "D";
  int32_t status = BSAObjectStatus_ACTIVE;
  int32_t save_time = 1700000000;
  uint32_t ssid = 7;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t catype = CATYPE_BSA;
  std::string description;
};

inline Bytes encode_descriptor(const StoredObject& o) {
  cbbsa_objectdescriptor_t w{};
  w.version = 1;
  w.bsaObjectOwner = const_cast<char*>(o.owner.c_str());
  w.appObjectOwner = const_cast<char*>(o.app.c_str());
  w.objectSpaceName = const_cast<char*>(o.space.c_str());
  w.pathName = const_cast<char*>(o.path.c_str());
  w.createTime = o.save_time;
  w.copyType = BSACopyType_BACKUP;
  w.copyId = {o.ssid, o.offset};
  w.lGName = const_cast<char*>("");
  w.copyGpName = const_cast<char*>("");
  w.resourceType = const_cast<char*>(o.resource.c_str());
  w.objectType = BSAObjectType_DATABASE;
  w.objectStatus = o.status;
  w.description = const_cast<char*>(o.description.c_str());
  w.objectInfo = const_cast<char*>("");
  Bytes out(8192);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), out.size(), XDR_ENCODE);
  EXPECT_TRUE(xdr_cbbsa_objectdescriptor_t(&x, &w));
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

inline Bytes encode_copyid(uint32_t ssid, uint32_t offset) {
  Bytes out(8);
  cbbsa_copyid_t c{ssid, offset};
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), out.size(), XDR_ENCODE);
  EXPECT_TRUE(xdr_cbbsa_copyid_t(&x, &c));
  xdr_destroy(&x);
  return out;
}

// A save record pointing into the given byte arrays (kept by the caller).
struct Entry {
  explicit Entry(const StoredObject& o)
      : name(o.space + ":" + o.path), desc(encode_descriptor(o)), copy(encode_copyid(o.ssid, o.offset)) {
    rec.sr_offset = o.offset;
    rec.sr_length = o.size;
    rec.sr_savetime = o.save_time;
    rec.sr_appid = 13;
    rec.sr_name = name.data();
    rec.sr_fid = {static_cast<uint32_t>(copy.size()), reinterpret_cast<char*>(copy.data())};
    rec.sr_catype = o.catype;
    rec.sr_cattr = {static_cast<uint32_t>(desc.size()), reinterpret_cast<char*>(desc.data())};
  }
  std::string name;
  Bytes desc, copy;
  saverec rec{};
};

// The chain of the save road for the three switches: scrambling, then
// compression, then the CRC.
struct Filters {
  Filters(bool crc, bool compress, bool scramble) {
    if (crc) head = asdf_chain_push(head, &nodes[0], &PosixCRC_wrapper);
    if (compress) head = asdf_chain_push(head, &nodes[1], &Compress_wrapper);
    if (scramble) head = asdf_chain_push(head, &nodes[2], &Xlate_wrapper);
  }
  asdf_chain nodes[3]{};
  asdf_chain* head = nullptr;
};

// Writes one object: header, the data in sections of at most `piece`
// bytes of the given type word, the end of the file.
inline Bytes save_stream(const StoredObject& o, const Bytes& data, asdf_chain* chain, uint32_t piece = 65522,
                         uint32_t type = 0x3400) {
  Bytes out(data.size() * 2 + 65536);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(out.data()), out.size(), XDR_ENCODE);
  Entry e(o);
  sfhead head{};
  head.sf_more = 1;
  head.sf_magic = SF_MAGIC_CLEAR;
  head.sf_rec = e.rec;
  EXPECT_TRUE(xdr_sfhead(&x, &head));
  save_handle h;
  xfer_handle_init(&h, -1, 1);
  uint32_t size = 0;
  char* buf = get_read_buf(&h, &size, 56);
  EXPECT_NE(buf, nullptr);
  for (size_t at = 0; at < data.size(); at += piece) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(piece, data.size() - at));
    memcpy(buf + 56, data.data() + at, n);
    EXPECT_EQ(asdf_output_section1(&x, buf + 56, n, type, &h, chain, nullptr), 1);
  }
  checksum sum = 0;
  EXPECT_EQ(savefile_fini(&x, 1, &sum), 1);
  out.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

inline Bytes pattern(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  uint32_t v = seed;
  for (size_t i = 0; i < n; ++i) {
    v = v * 1103515245u + 12345u;
    // Half text-like, half noise: compression has work and cannot shrink all.
    b[i] = (i / 4096) % 2 ? static_cast<unsigned char>(v >> 16) : static_cast<unsigned char>('a' + (i % 7));
  }
  return b;
}

}  // namespace cbbsa_test
