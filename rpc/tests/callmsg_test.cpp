// Call-message codec: bytes against the call layout and against libtirpc's
// codec, decoding of libtirpc-made messages, and the body limits on the
// fast and the generic path.
#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cstdlib>
#include <vector>

#include "callnet/callmsg.h"
#include "ntest/callnet/framed_io.h"

using namespace cntest;

namespace {

constexpr enum_t kFlavour30013 = 30013;

// The auth fields of m point into this object's own cred and verf, so a Msg has to outlive each
// use of m, and a member-wise copy would still point at the source's bytes.
struct Msg {
  rpc_msg m{};
  Bytes cred, verf;
  Msg(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, enum_t cf, Bytes c, enum_t vf, Bytes v)
      : cred(std::move(c)), verf(std::move(v)) {
    m.rm_xid = xid;
    m.rm_direction = CALL;
    m.rm_call.cb_rpcvers = 2;
    m.rm_call.cb_prog = prog;
    m.rm_call.cb_vers = vers;
    m.rm_call.cb_proc = proc;
    m.rm_call.cb_cred = {cf, reinterpret_cast<caddr_t>(cred.data()), static_cast<u_int>(cred.size())};
    m.rm_call.cb_verf = {vf, reinterpret_cast<caddr_t>(verf.data()), static_cast<u_int>(verf.size())};
  }
};

// Rounds the size up to a multiple of four and fills with zero bytes: 13 becomes 16, while 0 and
// 400 stay as they are.
Bytes padded(const Bytes& b) {
  Bytes r = b;
  r.resize((b.size() + 3) & ~size_t{3}, 0);
  return r;
}

// The call layout, word by word.
Bytes layout(const Msg& g) {
  // Direction 0 (CALL) and RPC version 2 are written as constants whatever g.m holds; tests that
  // need other values patch the finished bytes. The length words carry the unpadded sizes, so a
  // 13-byte body is announced as 13 but takes 16 bytes.
  const auto& c = g.m.rm_call;
  return cat({be(g.m.rm_xid), be(0), be(2), be(c.cb_prog), be(c.cb_vers), be(c.cb_proc),
              be(static_cast<uint32_t>(c.cb_cred.oa_flavor)), be(c.cb_cred.oa_length), padded(g.cred),
              be(static_cast<uint32_t>(c.cb_verf.oa_flavor)), be(c.cb_verf.oa_length), padded(g.verf)});
}

using Codec = bool_t (*)(XDR*, rpc_msg*);

// Encodes into a zero-filled memory stream (inline areas available).
Bytes encode_mem(Codec codec, Msg& g, bool* ok) {
  Bytes buf(70000, 0);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), static_cast<u_int>(buf.size()), XDR_ENCODE);
  *ok = codec(&x, &g.m);
  // Trims the buffer to what the codec wrote, and must run before the stream is destroyed. After a
  // refused message the result may be a partial encoding, so callers look at *ok first.
  buf.resize(XDR_GETPOS(&x));
  XDR_DESTROY(&x);
  return buf;
}

// Encodes through a framed stream with 8-byte buffers (no inline areas).
Bytes encode_generic(Codec codec, Msg& g, bool* ok) {
  FramedOut out(8);
  *ok = codec(&out.x, &g.m);
  return out.flushed();
}

// Sample messages shared by the encode and decode tests. Credential sizes 1, 3 and 399 need 3, 1
// and 1 pad bytes, 100 and 400 need none, and 400 is the largest body the encoder accepts.
std::vector<Msg> messages() {
  std::vector<Msg> v;
  v.emplace_back(1, 100000, 2, 3, AUTH_NONE, Bytes{}, AUTH_NONE, Bytes{});
  v.emplace_back(0xDEADBEEF, 390103, 2, 120, AUTH_UNIX, fill(20), AUTH_NONE, Bytes{});
  for (size_t n : {1u, 3u, 100u, 399u, 400u})
    v.emplace_back(static_cast<uint32_t>(n), 390104, 105, 7, kFlavour30013, fill(n, 9), AUTH_NONE, Bytes{});
  v.emplace_back(77, 390107, 5, 1, kFlavour30013, fill(400), 5, fill(400, 3));
  v.emplace_back(78, 390107, 5, 1, AUTH_NONE, Bytes{}, 5, fill(13, 3));
  return v;
}

// Two independent references are used: the hand-built layout and libtirpc's encoder. The framed
// stream must then give the same bytes, so neither path can drift from the other unnoticed.
TEST(CallmsgEncode, BytesEqualTheLayoutAndLibtirpc) {
  for (auto& g : messages()) {
    bool ok_ours = false, ok_tirpc = false;
    Bytes ours = encode_mem(cn_xdr_callmsg, g, &ok_ours);
    Bytes theirs = encode_mem(xdr_callmsg, g, &ok_tirpc);
    ASSERT_TRUE(ok_ours) << g.cred.size();
    ASSERT_TRUE(ok_tirpc);
    EXPECT_EQ(ours, layout(g)) << g.cred.size();
    EXPECT_EQ(ours, theirs) << g.cred.size();
    Bytes generic = encode_generic(cn_xdr_callmsg, g, &ok_ours);
    ASSERT_TRUE(ok_ours);
    EXPECT_EQ(generic, theirs) << "generic path, cred " << g.cred.size();
  }
}

// 401 is one byte past the accepted size, tried separately for credential and verifier so that
// each check has to exist. The reply is tried on the memory stream and version 3 on the framed
// one.
TEST(CallmsgEncode, RefusesLongBodiesRepliesAndOtherVersions) {
  Msg cred401(1, 2, 3, 4, kFlavour30013, fill(401), AUTH_NONE, Bytes{});
  Msg verf401(1, 2, 3, 4, AUTH_NONE, Bytes{}, 5, fill(401));
  bool ok = true;
  encode_mem(cn_xdr_callmsg, cred401, &ok);
  EXPECT_FALSE(ok);
  encode_mem(cn_xdr_callmsg, verf401, &ok);
  EXPECT_FALSE(ok);
  encode_generic(cn_xdr_callmsg, cred401, &ok);
  EXPECT_FALSE(ok);
  Msg reply(1, 2, 3, 4, AUTH_NONE, Bytes{}, AUTH_NONE, Bytes{});
  reply.m.rm_direction = REPLY;
  encode_mem(cn_xdr_callmsg, reply, &ok);
  EXPECT_FALSE(ok);
  Msg v3(1, 2, 3, 4, AUTH_NONE, Bytes{}, AUTH_NONE, Bytes{});
  v3.m.rm_call.cb_rpcvers = 3;
  encode_generic(cn_xdr_callmsg, v3, &ok);
  EXPECT_FALSE(ok);
}

// Decodes `wire` with our codec, on the fast path (memory stream) or the
// generic path (framed input of 8-byte pieces); bodies are allocated.
bool decode(const Bytes& wire, bool fast, rpc_msg* m) {
  *m = rpc_msg{};
  bool ok;
  if (fast) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(const_cast<uint8_t*>(wire.data())), static_cast<u_int>(wire.size()),
                  XDR_DECODE);
    ok = cn_xdr_callmsg(&x, m);
  } else {
    FramedIn in(wire, 8);
    ok = cn_xdr_callmsg(&in.x, m);
  }
  return ok;
}

// Usable after a failed decode too, because decode() starts from a zeroed message and free()
// ignores null. It must not be used on a message whose bodies were placed in caller-supplied
// buffers.
void free_bodies(rpc_msg* m) {
  free(m->rm_call.cb_cred.oa_base);
  free(m->rm_call.cb_verf.oa_base);
}

TEST(CallmsgDecode, ReadsLibtirpcMessagesOnBothPaths) {
  for (auto& g : messages()) {
    bool ok = false;
    Bytes wire = encode_mem(xdr_callmsg, g, &ok);
    ASSERT_TRUE(ok);
    for (bool fast : {true, false}) {
      rpc_msg m;
      ASSERT_TRUE(decode(wire, fast, &m)) << g.cred.size() << (fast ? " fast" : " generic");
      EXPECT_EQ(m.rm_xid, g.m.rm_xid);
      EXPECT_EQ(m.rm_call.cb_prog, g.m.rm_call.cb_prog);
      EXPECT_EQ(m.rm_call.cb_vers, g.m.rm_call.cb_vers);
      EXPECT_EQ(m.rm_call.cb_proc, g.m.rm_call.cb_proc);
      EXPECT_EQ(m.rm_call.cb_cred.oa_flavor, g.m.rm_call.cb_cred.oa_flavor);
      // Stops the test on a wrong length, since the next line reads g.cred.size() bytes from the
      // decoded body and would otherwise run past its end.
      ASSERT_EQ(m.rm_call.cb_cred.oa_length, g.cred.size());
      EXPECT_EQ(Bytes(m.rm_call.cb_cred.oa_base, m.rm_call.cb_cred.oa_base + g.cred.size()), g.cred);
      EXPECT_EQ(m.rm_call.cb_verf.oa_flavor, g.m.rm_call.cb_verf.oa_flavor);
      ASSERT_EQ(m.rm_call.cb_verf.oa_length, g.verf.size());
      EXPECT_EQ(Bytes(m.rm_call.cb_verf.oa_base, m.rm_call.cb_verf.oa_base + g.verf.size()), g.verf);
      free_bodies(&m);
    }
  }
}

// Decoding is wider than encoding for credentials: up to 32744 bytes are taken, while verifiers
// stay at 400. The pairs sit on both sides of each limit, and {1000, 401} shows that a good long
// credential does not excuse a long verifier.
TEST(CallmsgDecode, LongCredentialsOnBothPaths) {
  struct Case {
    size_t cred, verf;
    bool ok;
  };
  const Case cases[] = {
      {1000, 0, true}, {32744, 0, true}, {32745, 0, false}, {0, 400, true}, {0, 401, false}, {1000, 401, false},
  };
  for (const auto& c : cases) {
    Msg g(5, 390103, 2, 1, kFlavour30013, fill(c.cred), 5, fill(c.verf));
    // The wire bytes come from layout() because the encoder refuses credentials above 400 bytes.
    Bytes wire = layout(g);
    for (bool fast : {true, false}) {
      rpc_msg m;
      EXPECT_EQ(decode(wire, fast, &m), c.ok) << c.cred << "/" << c.verf << (fast ? " fast" : " generic");
      if (c.ok) {
        ASSERT_EQ(m.rm_call.cb_cred.oa_length, c.cred);
        EXPECT_EQ(Bytes(m.rm_call.cb_cred.oa_base, m.rm_call.cb_cred.oa_base + c.cred), g.cred);
      }
      free_bodies(&m);
    }
  }
}

TEST(CallmsgDecode, RefusesRepliesOtherVersionsAndShortStreams) {
  Msg g(5, 1, 2, 3, AUTH_UNIX, fill(8), AUTH_NONE, Bytes{});
  Bytes wire = layout(g);
  Bytes reply = wire;
  // Bytes 4 to 7 hold the big-endian direction word, so setting byte 7 to 1 turns the call into a
  // reply. Byte 11 is likewise the low byte of the RPC version.
  reply[7] = 1;
  Bytes v3 = wire;
  v3[11] = 3;
  // Cuts off the last word, the length of the empty verifier.
  Bytes shortw(wire.begin(), wire.end() - 4);
  for (bool fast : {true, false}) {
    rpc_msg m;
    EXPECT_FALSE(decode(reply, fast, &m));
    free_bodies(&m);
    EXPECT_FALSE(decode(v3, fast, &m));
    free_bodies(&m);
    EXPECT_FALSE(decode(shortw, fast, &m));
    free_bodies(&m);
    // Twenty bytes are five words, so the stream ends just before the procedure number.
    EXPECT_FALSE(decode(Bytes(wire.begin(), wire.begin() + 20), fast, &m));
    free_bodies(&m);
  }
}

// A direction word that names neither a call nor a reply is refused as a
// word, before it could be read as an enumeration value.
TEST(CallmsgDecode, DirectionWordsOutsideTheEnumeration) {
  Msg g(5, 1, 2, 3, AUTH_UNIX, fill(8), AUTH_NONE, Bytes{});
  for (uint32_t dir : {2u, 5u, 0x80000000u, 0xFFFFFFFFu}) {
    Bytes wire = layout(g);
    // Overwrites the direction word, high byte first: 0x80000000 gives 0x80, 0, 0, 0.
    for (int i = 0; i < 4; ++i) wire[4 + i] = static_cast<uint8_t>(dir >> (24 - 8 * i));
    for (bool fast : {true, false}) {
      rpc_msg m;
      EXPECT_FALSE(decode(wire, fast, &m)) << dir << (fast ? " fast" : " generic");
      free_bodies(&m);
    }
  }
}

TEST(CallmsgDecode, GivenBodyBuffersAreUsedAndFreeModeReleasesAllocatedOnes) {
  Msg g(5, 1, 2, 3, AUTH_UNIX, fill(12), 7, fill(4));
  Bytes wire = layout(g);
  // A non-null oa_base tells the decoder where to put the body. These arrays are on the stack, so
  // this message is not passed to free_bodies().
  char cred[400], verf[400];
  rpc_msg m{};
  m.rm_call.cb_cred.oa_base = cred;
  m.rm_call.cb_verf.oa_base = verf;
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
  ASSERT_TRUE(cn_xdr_callmsg(&x, &m));
  EXPECT_EQ(m.rm_call.cb_cred.oa_base, cred);
  EXPECT_EQ(std::memcmp(cred, g.cred.data(), 12), 0);
  EXPECT_EQ(m.rm_call.cb_verf.oa_base, verf);

  rpc_msg d;
  ASSERT_TRUE(decode(wire, false, &d));
  // Free mode works on the message alone, so a zeroed XDR with just the operation set is enough.
  // The bases must be null afterwards, which keeps a later release from freeing them twice.
  XDR f{};
  f.x_op = XDR_FREE;
  EXPECT_TRUE(cn_xdr_callmsg(&f, &d));
  EXPECT_EQ(d.rm_call.cb_cred.oa_base, nullptr);
  EXPECT_EQ(d.rm_call.cb_verf.oa_base, nullptr);
}

}  // namespace
