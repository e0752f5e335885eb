// The save road on a session record, with the server calls replaced by a
// recording stand-in: the save-file header and the data sections byte for
// byte against their layouts, the filter chain, the votes, the commit and
// its failure, terminate during a transaction, Quit, opaque data.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cbx/asdf.h"
#include "cbx/cbxstate.h"
#include "fixture.h"
#include "hostbase/killevent.h"
#include "serverlink.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSsid = 0x00A1B2C3;
constexpr int32_t kApproved = 1700000000;

// The media stream of the stand-in: every byte put is kept, and the storage
// client's stream offset follows it.
struct Stream {
  Stream() {
    static const struct XDR::xdr_ops ops = [] {
      XDR::xdr_ops o{};
      o.x_putlong = [](XDR* x, const long* v) -> bool_t {
        uint32_t w = htonl(static_cast<uint32_t>(*v));
        return self(x)->put(reinterpret_cast<const char*>(&w), 4);
      };
      o.x_putbytes = [](XDR* x, const char* p, u_int n) -> bool_t { return self(x)->put(p, n); };
      o.x_getpostn = [](XDR* x) -> u_int { return static_cast<u_int>(self(x)->bytes.size()); };
      o.x_inline = [](XDR*, u_int) -> int32_t* { return nullptr; };
      o.x_destroy = [](XDR*) {};
      return o;
    }();
    x.x_op = XDR_ENCODE;
    x.x_ops = &ops;
    x.x_private = reinterpret_cast<char*>(this);
  }
  static Stream* self(XDR* x) { return reinterpret_cast<Stream*>(x->x_private); }
  bool_t put(const char* p, u_int n) {
    if (refuse) return FALSE;
    bytes.insert(bytes.end(), p, p + n);
    cbx_getsc()->nbytes += n;
    return TRUE;
  }
  XDR x{};
  Bytes bytes;
  bool refuse = false;
};

// The recording stand-in of the storage client's session calls.
struct Server {
  static Server* me;
  Stream stream;
  int inits = 0, starts = 0, ends = 0, exits = 0;
  int busy_starts = 0;  // starts answered busy first
  bool end_fails = false;
  std::vector<std::string> calls;
  errinfo* start(int32_t* t, attr* attrs) {
    ++starts;
    calls.push_back("start");
    if (busy_starts > 0) {
      --busy_starts;
      return err_setstr(ERRT_CORBELIN, 3001, "%s", "server busy");
    }
    cbx_sc* sc = cbx_getsc();
    sc->ssid = kSsid;
    sc->save_time = *t = kApproved;
    sc->appid = 13;
    sc->nbytes = 0;
    sc->xdrs = stream.x;
    stream.bytes.clear();
    pool = attrs && attrlist_find(attrs, "volume pool") ? attrlist_find(attrs, "volume pool")->values->text : "";
    return nullptr;
  }
  std::string pool;
  static const cbbsa_server_ops ops;
};
Server* Server::me = nullptr;
const cbbsa_server_ops Server::ops = {
    [](const char*) -> errinfo* {
      ++me->inits;
      return nullptr;
    },
    [](const char*, const char*, int32_t, int32_t, int32_t, int32_t, int32_t* t, int32_t, attr* a, int32_t*) {
      return me->start(t, a);
    },
    []() -> errinfo* {
      ++me->ends;
      me->calls.push_back("end");
      return me->end_fails ? err_setstr(ERRT_RPC, 1005, "%s", "end refused") : nullptr;
    },
    [] {
      ++me->exits;
      me->calls.push_back("exit");
      cbx_getsc()->save_time = 0;
    },
    nullptr,
};

std::vector<uint32_t> g_delays;
uint32_t record_delay(uint32_t ms) {
  g_delays.push_back(ms);
  return 0;
}

// Big-endian builders of the expected bytes.
void u32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void opaque(Bytes& b, const void* p, size_t n) {
  u32(b, static_cast<uint32_t>(n));
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
  while (b.size() % 4) b.push_back(0);
}
void str(Bytes& b, const std::string& s) { opaque(b, s.data(), s.size()); }

Bytes pattern(size_t n, int seed = 5) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 9));
  return b;
}

class SaveRoad : public cbbsa_test::XbsaSession {
 protected:
  void SetUp() override {
    XbsaSession::SetUp();
    Server::me = &server;
    old_ = cbbsa_set_server(&Server::ops);
    hb_set_delay_func(record_delay);
    g_delays.clear();
    Quit = 0;
    initialised();
    ASSERT_EQ(BSABeginTxn(h), 0);
    _cbbsa_init_objectdescriptor(&d);
    strcpy(d.objectOwner.bsaObjectOwner, "SM");
    strcpy(d.objectOwner.appObjectOwner, "vtyvl");
    strcpy(d.objectName.objectSpaceName, "/space");
    strcpy(d.objectName.pathName, "/rootdbs/0");
    d.copyType = BSACopyType_BACKUP;
    d.objectType = BSAObjectType_DATABASE;
    d.objectStatus = BSAObjectStatus_ACTIVE;
    strcpy(d.resourceType, "D");
    strcpy(d.description, "chunk");
  }
  void TearDown() override {
    if (_cbbsa_check_bsahandle(h) == 0 && s->saveset) {
      s->saveset->open = 0;
      _cbbsa_delete_cbbsa_saveset_t(h, s->saveset);
      s->saveset = nullptr;
    }
    if (_cbbsa_check_bsahandle(h) == 0) {
      // What marking earlier copies opened of the query road.
      _cbbsa_delete_query_results(h, &s->query);
      _cbbsa_close_index_session(h, &s->index);
    }
    cbbsa_set_server(old_);
    hb_set_delay_func(nullptr);
    Quit = 0;
    XbsaSession::TearDown();
  }
  // The encoded descriptor as the layout gives it, for this test's values.
  Bytes descriptor_bytes(uint32_t ssid, uint32_t offset, const Bytes& opaque_data = {}) const {
    Bytes b;
    u32(b, 1);
    str(b, "SM");
    str(b, "vtyvl");
    str(b, "/space");
    str(b, "/rootdbs/0");
    u32(b, static_cast<uint32_t>(kApproved));  // createTime: the save set's time
    u32(b, 3);
    u32(b, ssid), u32(b, offset);  // restoreOrder
    str(b, ""), str(b, "");
    u32(b, 0), u32(b, 0);
    str(b, "D");
    u32(b, 4), u32(b, 2);
    str(b, "chunk");
    str(b, "");
    opaque(b, opaque_data.data(), opaque_data.size());
    return b;
  }
  Bytes header_bytes(uint32_t offset, const Bytes& opaque_data = {}) const {
    Bytes b;
    u32(b, 1);
    u32(b, 0x03175800);
    u32(b, 0);
    u32(b, offset), u32(b, 0), u32(b, static_cast<uint32_t>(kApproved)), u32(b, 13);
    str(b, "/space:/rootdbs/0");
    Bytes id;
    u32(id, kSsid), u32(id, offset);
    opaque(b, id.data(), id.size());
    u32(b, 0);  // no module records
    u32(b, 0x08061966);
    const Bytes desc = descriptor_bytes(kSsid, offset, opaque_data);
    opaque(b, desc.data(), desc.size());
    return b;
  }
  // Sections of type 0x3400 holding `data`, cut at `cut` bytes.
  static Bytes sections(const Bytes& data, size_t cut) {
    Bytes b;
    for (size_t off = 0; off < data.size(); off += cut) {
      const size_t n = std::min(cut, data.size() - off);
      u32(b, 0x3400);
      u32(b, static_cast<uint32_t>(n));
      b.insert(b.end(), data.begin() + off, data.begin() + off + n);
      while (b.size() % 4) b.push_back(0);
    }
    return b;
  }
  static Bytes end_bytes() {
    Bytes b;
    u32(b, 0), u32(b, 0), u32(b, 0);  // end section, checksum 0
    return b;
  }
  const Bytes& stream() const { return server.stream.bytes; }

  Server server;
  const cbbsa_server_ops* old_ = nullptr;
  ObjectDescriptor d;
};

TEST_F(SaveRoad, HeaderAndNoSectionForANullBlock) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(stream(), header_bytes(0));
  // The caller's descriptor holds the copy id, restore order and create time.
  EXPECT_EQ(d.copyId.high, kSsid);
  EXPECT_EQ(d.copyId.low, 0u);
  EXPECT_EQ(d.restoreOrder.high, kSsid);
  EXPECT_EQ(cbbsa_mktime(&d.createTime), kApproved);
  ASSERT_EQ(BSAEndData(h), 0);
  Bytes want = header_bytes(0);
  const Bytes end = end_bytes();
  want.insert(want.end(), end.begin(), end.end());
  EXPECT_EQ(stream(), want);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn}));
  EXPECT_EQ(s->options.saveset_name, std::string("SM:/space"));
}

TEST_F(SaveRoad, SectionsAreCutAtTheUsableSize) {
  // Default read size 65535: buffer 65592, usable 65592 - 56 - 14 = 65522.
  struct Case {
    size_t n;
    bool wide;
  };
  for (const Case c : {Case{65535, false}, Case{65522, false}, Case{10, false}, Case{200000, true}}) {
    SCOPED_TRACE(c.n);
    const Bytes data = pattern(c.n);
    ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
    const size_t start = stream().size();
    if (c.wide) {
      DataBlock32 b{static_cast<uint32_t>(c.n), static_cast<uint32_t>(c.n), const_cast<uint8_t*>(data.data())};
      ASSERT_EQ(_cbbsa_senddata32(h, &b), 0);
    } else {
      DataBlock b{static_cast<uint16_t>(c.n), static_cast<uint16_t>(c.n), const_cast<uint8_t*>(data.data())};
      ASSERT_EQ(BSASendData(h, &b), 0);
    }
    EXPECT_EQ(Bytes(stream().begin() + start, stream().end()), sections(data, 65522));
    EXPECT_EQ(s->saveset->object->byte_count, c.n);
    ASSERT_EQ(BSAEndData(h), 0);
  }
  // Four objects of one transaction: one save set, offsets rising.
  std::vector<uint32_t> offsets;
  for (cbbsa_object_t* o = s->saveset->done; o; o = o->next) {
    EXPECT_EQ(o->wire_copyid.left, kSsid);
    EXPECT_EQ(o->save_record.sr_savetime, kApproved);
    offsets.insert(offsets.begin(), o->wire_copyid.right);
  }
  ASSERT_EQ(offsets.size(), 4u);
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_GT(offsets[i], offsets[i - 1]);
  EXPECT_EQ(server.starts, 1);
}

TEST_F(SaveRoad, DataBlockEdges) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  const size_t start = stream().size();
  char buf[10] = {};
  DataBlock bad{5, 6, buf};
  EXPECT_EQ(BSASendData(h, &bad), BSA_RC_INVALID_DATABLOCK);
  DataBlock none{10, 0, buf};
  EXPECT_EQ(BSASendData(h, &none), 0);
  EXPECT_EQ(BSASendData(h, nullptr), BSA_RC_NULL_DATABLOCK);
  DataBlock nobuf{10, 4, nullptr};
  EXPECT_EQ(BSASendData(h, &nobuf), BSA_RC_NULL_BUFFER);
  EXPECT_EQ(stream().size(), start);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn, ID_BSACreateObject}));
}

TEST_F(SaveRoad, OpaqueDataTravelsInTheDescriptor) {
  uint8_t block[4 + 5] = {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
  DataBlock b{0, 0, block};
  ASSERT_EQ(BSACreateObject(h, &d, &b), 0);
  EXPECT_EQ(stream(), header_bytes(0, Bytes{'a', 'b', 'c', 'd', 'e'}));
  uint32_t n = 0;
  void* copy = nullptr;
  ASSERT_EQ(_cbbsa_get_opaque_data(h, &n, &copy), 0);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(memcmp(copy, "abcde", 5), 0);
  free(copy);
  EXPECT_EQ(_cbbsa_get_opaque_data(h, nullptr, &copy), CBBSA_RC_BAD_PARAMETER);
}

TEST_F(SaveRoad, FiltersWrapEachSection) {
  s->options.checksum = 1;
  s->options.compression = strdup("True");
  s->options.encryption = strdup("true");
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  const size_t start = stream().size();
  Bytes zeros(70000, 0);  // compressible: 0x1700 around 0x1600 around 0x1400 around 0x3400
  DataBlock32 b{70000, 70000, zeros.data()};
  ASSERT_EQ(_cbbsa_senddata32(h, &b), 0);
  Bytes got(stream().begin() + start, stream().end());
  ASSERT_GE(got.size(), 32u);
  auto be = [&](size_t off) { return uint32_t{got[off]} << 24 | got[off + 1] << 16 | got[off + 2] << 8 | got[off + 3]; };
  EXPECT_EQ(be(0), 0x1700u);
  EXPECT_EQ(be(12), 0x1600u);
  EXPECT_EQ(be(20), 0x1400u);  // inner header of the compressed section
  EXPECT_EQ(be(24), 65522u + 8);
  // The CRC covers the wrapped section from its header, length-of-data bytes.
  const uint32_t len = be(4) - 12;
  EXPECT_EQ(be(8), posix_crc(got.data() + 12, len));
  // Read back through the engine: the same bytes.
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(got.data()), static_cast<u_int>(got.size()), XDR_DECODE);
  Bytes back;
  save_handle fh;
  xfer_handle_init(&fh, -1, 1);
  asm_t* a = asm_state();
  while (back.size() < zeros.size()) {
    asdf_hdr* sec = nullptr;
    ASSERT_EQ(asdf_read_section(&x, 1, &sec, &a->pri_alloc, &a->pri_start, &a->pri_size), 1);
    asdf_hdr* in = asdf_unwrap_section(sec, &fh);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(in->type, 0x3400u);
    const auto* p = reinterpret_cast<const uint8_t*>(in + 1);
    back.insert(back.end(), p, p + in->length);
  }
  xdr_destroy(&x);
  EXPECT_EQ(back, zeros);
  EXPECT_EQ(fh.status, ASM_DONE);
}

TEST_F(SaveRoad, InvalidVoteKeepsTheTransaction) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  EXPECT_EQ(BSAEndTxn(h, static_cast<Vote>(7)), BSA_RC_INVALID_VOTE);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn}));
  EXPECT_EQ(server.ends, 0);
  ASSERT_NE(s->saveset, nullptr);
  EXPECT_EQ(s->saveset->open, 1);
  // With an object open, too.
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(BSAEndTxn(h, static_cast<Vote>(7)), BSA_RC_INVALID_VOTE);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn, ID_BSACreateObject}));
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), BSA_RC_BAD_CALL_SEQUENCE);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn, ID_BSACreateObject}));
  // Abort with the object open: no end of the session, the record goes.
  EXPECT_EQ(BSAEndTxn(h, BSAVote_ABORT), 0);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit}));
  EXPECT_EQ(server.ends, 0);
  EXPECT_EQ(s->saveset, nullptr);
}

TEST_F(SaveRoad, OutsideAnObjectTheExtraSendsAnswer5) {
  char buf[8] = {};
  DataBlock32 b{8, 8, buf};
  EXPECT_EQ(_cbbsa_senddata32(h, &b), BSA_RC_BAD_CALL_SEQUENCE);
  const int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(_cbbsa_save_bsa_data(h, fd), BSA_RC_BAD_CALL_SEQUENCE);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  EXPECT_EQ(_cbbsa_senddata32(h, &b), BSA_RC_BAD_CALL_SEQUENCE);  // between objects
  EXPECT_EQ(_cbbsa_save_bsa_data(h, fd), BSA_RC_BAD_CALL_SEQUENCE);
  close(fd);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit, ID_BSABeginTxn}));
}

TEST_F(SaveRoad, FileDataOfAnOpenFile) {
  const std::string path = root.dir() + "/data.bin";
  const Bytes data = pattern(100000);
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    fclose(f);
  }
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  const size_t start = stream().size();
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(_cbbsa_save_bsa_data(h, fd), 0);
  close(fd);
  // File-data sections: a relative offset word, then the bytes.
  Bytes got(stream().begin() + start, stream().end());
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(got[2], 0x01);  // type word 0x0100
  ASSERT_EQ(BSAEndData(h), 0);
}

TEST_F(SaveRoad, CommitEndsTheSessionAndTheRecord) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  EXPECT_EQ(server.ends, 1);
  EXPECT_EQ(s->saveset, nullptr);
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit}));
}

TEST_F(SaveRoad, FailedCommitStartsTheNextFromAFreshRecord) {
  trace(9);
  s->options.checksum = 1;
  server.end_fails = true;
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(server.ends, 1);  // not retryable: one attempt
  ASSERT_NE(s->saveset, nullptr);
  EXPECT_EQ(s->saveset->save_options.chain, nullptr);
  server.end_fails = false;
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_NE(s->saveset->save_options.chain, nullptr);
  EXPECT_EQ(s->saveset->done, nullptr);
  const size_t start = stream().size();
  char buf[16] = "abcdefghijklmno";
  DataBlock b{16, 16, buf};
  ASSERT_EQ(BSASendData(h, &b), 0);
  EXPECT_EQ(stream()[start + 2], 0x17);  // the CRC wrapper is there
  ASSERT_EQ(BSAEndData(h), 0);
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
}

TEST_F(SaveRoad, EarlierCopiesAreMarkedOnlyAfterTheEnd) {
  trace(9);
  strcpy(s->object_owner.bsaObjectOwner, "DALTRIX");
  strcpy(d.objectOwner.bsaObjectOwner, "DALTRIX");
  s->options.no_busy_errors = 1;  // no file index here: its failure is final
  server.end_fails = true;
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_FALSE(mentions("entering routine BSAMarkObjectInactive"));
  server.end_fails = false;
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  // The mark walk runs after the end (a query that finds nothing is "no
  // earlier copy").
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  EXPECT_EQ(server.ends, 2);
  EXPECT_EQ(server.calls.back(), "exit");
  EXPECT_TRUE(mentions("entering routine BSAMarkObjectInactive"));
  EXPECT_EQ(api_stack(), (std::vector<int32_t>{ID_BSAInit}));
}

TEST_F(SaveRoad, TerminateAbortsWithAnObjectOpenAndCommitsOtherwise) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(cbbsa_terminate_saveset(h), 0);
  EXPECT_EQ(server.ends, 0);
  EXPECT_EQ(s->saveset, nullptr);
  ASSERT_EQ(BSAEndData(h), 0);  // the stack as a new object needs it
  // Between objects: committed.
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  ASSERT_EQ(cbbsa_terminate_saveset(h), 0);
  EXPECT_EQ(server.ends, 1);
  EXPECT_EQ(s->saveset, nullptr);
}

TEST_F(SaveRoad, BusyStartIsRetriedEvery30Seconds) {
  server.busy_starts = 2;
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(server.starts, 3);
  EXPECT_EQ(g_delays, (std::vector<uint32_t>{30000, 30000}));
  EXPECT_EQ(s->saveset->save_time, kApproved);
}

TEST_F(SaveRoad, QuitOfAFailedSectionEndsWithItsSession) {
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  server.stream.refuse = true;
  char buf[16] = {};
  DataBlock b{16, 16, buf};
  EXPECT_EQ(BSASendData(h, &b), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(Quit, 1);
  server.stream.refuse = false;
  EXPECT_EQ(BSAEndTxn(h, BSAVote_ABORT), 0);
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(Quit, 0);
  EXPECT_EQ(BSASendData(h, &b), 0);
  EXPECT_EQ(BSAEndTxn(h, BSAVote_ABORT), 0);
  // A Quit the save road did not set (the kill event) stays.
  Quit = 1;
  ASSERT_EQ(BSABeginTxn(h), 0);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(Quit, 1);
  EXPECT_EQ(BSASendData(h, &b), BSA_RC_ABORT_SYSTEM_ERROR);
}

TEST_F(SaveRoad, VolumePoolByResourceType) {
  attrlist_set(&s->options.volume_pools, "TYR_LOG_VOLUME_POOL", "logs");
  attrlist_set(&s->options.volume_pools, "TYR_DATA_VOLUME_POOL", "data");
  strcpy(d.resourceType, "l");
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  EXPECT_EQ(server.pool, "logs");
}

TEST_F(SaveRoad, HeaderFailureWritesNoEndOfFile) {
  // A descriptor encoding over 8192 bytes: opaque data of 8150 bytes.
  std::vector<uint8_t> block(4 + 8150, 'o');
  const uint32_t n = 8150;
  memcpy(block.data(), &n, 4);
  DataBlock b{0, 0, block.data()};
  EXPECT_EQ(BSACreateObject(h, &d, &b), BSA_RC_ABORT_SYSTEM_ERROR);
  const size_t after = stream().size();
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(BSAEndData(h), BSA_RC_ABORT_SYSTEM_ERROR);
  EXPECT_EQ(stream().size(), after);
  EXPECT_EQ(s->saveset->object, nullptr);
  EXPECT_EQ(s->saveset->done, nullptr);
}

}  // namespace

namespace {

// The stream the save road wrote, read by the independent reader.
class SaveRoadReader : public SaveRoad {
 protected:
  std::vector<std::string> read_back(const std::string& out) {
    const std::string file = root.dir() + "/stream.ss";
    FILE* f = fopen(file.c_str(), "wb");
    EXPECT_EQ(fwrite(stream().data(), 1, stream().size(), f), stream().size());
    fclose(f);
    mkdir(out.c_str(), 0700);
    const std::string cmd = std::string("python3 ") + XBSA_READER + " " + file + " " + out;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    char line[65536];
    while (p && fgets(line, sizeof line, p)) lines.emplace_back(line);
    EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
    return lines;
  }
  static Bytes file_bytes(const std::string& path) {
    Bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return b;
    for (int c; (c = fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
    fclose(f);
    return b;
  }
};

TEST_F(SaveRoadReader, CrcAndScramblingYieldTheSavedBytes) {
  s->options.checksum = 1;
  s->options.encryption = strdup("true");
  const Bytes data = pattern(300000, 11);
  const Bytes log = pattern(777, 2);
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  DataBlock32 b{static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                const_cast<uint8_t*>(data.data())};
  ASSERT_EQ(_cbbsa_senddata32(h, &b), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  strcpy(d.resourceType, "L");
  strcpy(d.objectName.pathName, "/log/17");
  DataBlock lb{static_cast<uint16_t>(log.size()), static_cast<uint16_t>(log.size()), const_cast<uint8_t*>(log.data())};
  ASSERT_EQ(BSACreateObject(h, &d, &lb), 0);  // data given with the object
  ASSERT_EQ(BSAEndData(h), 0);
  const std::string out = root.dir() + "/out";
  const auto lines = read_back(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(file_bytes(out + "/0.data"), data);
  EXPECT_EQ(file_bytes(out + "/1.data"), log);
  EXPECT_NE(lines[0].find("\"chains\": [[\"1700\", \"1400\", \"3400\"]]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"copy_id\": [" + std::to_string(kSsid) + ", 0]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"name\": \"/space:/log/17\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"resourceType\": \"L\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"catype\": 134617446"), std::string::npos) << lines[1];
}

TEST_F(SaveRoadReader, CompressedSectionsKeepTheirFramingAndCrc) {
  s->options.checksum = 1;
  s->options.compression = strdup("true");
  s->options.encryption = strdup("true");
  Bytes data(150000, 'a');
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  DataBlock32 b{static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), data.data()};
  ASSERT_EQ(_cbbsa_senddata32(h, &b), 0);
  ASSERT_EQ(BSAEndData(h), 0);
  const auto lines = read_back(root.dir() + "/out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[\"1700\", \"1600\", \"1400\"]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"crc_failures\": 0"), std::string::npos) << lines[0];
  // Each compressed section names the scrambled section inside: data + 8.
  EXPECT_NE(lines[0].find("\"compressed_bytes\": " + std::to_string(150000 + 3 * 8)), std::string::npos)
      << lines[0];
}

}  // namespace
