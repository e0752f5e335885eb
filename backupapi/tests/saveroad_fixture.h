// The save road's test fixture: a session record whose server calls go to a
// recording stand-in with a media stream of its own, and builders of the
// bytes the layouts give.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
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
    // The byte-level cases look at the stream while an object is open: its
    // sections are written by the calling thread, one at a time (the
    // spread road is compared with this one below).
    setenv("XBSA_FILTER_SECTIONS", "1", 1);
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
    unsetenv("XBSA_FILTER_SECTIONS");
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

}  // namespace
