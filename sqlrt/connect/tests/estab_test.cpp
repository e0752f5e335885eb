// Connection establishment against an independent Python peer: the six-bit
// text against Python's base64, connection packets and the text form byte
// for byte against the peer's encoder both ways, old-form replies, the
// connection header, and the establishment roads over TCP and over the
// pipe transport (accepted, refused with the peer's error, timed out per
// the budget, a reply cut halfway, continuation, old form), our listener
// with the login check against the account store, save and restore of an
// association, information requests, and the asynchronous connect.
#include <gtest/gtest.h>
#include <ntest/peer.h>
#include <ntest/sqlrt_asf.h>

#include "call_helpers.h"
#include "../../../fuzz/sqlrt/tcp_assoc.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ntshim/files.h"
#include "ntshim/hivecfg_accounts.h"
#include "ntshim/registry.h"
#include "ntshim/testroot.h"
#include "sqlrt/asf.h"
#include "sqlrt/asf_drv.h"
#include "sqlrt/conpkt.h"
#include "sqlrt/core.h"
#include "sqlrt/envtab.h"

namespace {

// Runs a command with input and returns its standard output.
std::string run(const std::vector<std::string>& args, const std::string& input = "") {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "write";
  close(in[1]);
  std::string got;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int st;
  waitpid(pid, &st, 0);
  while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
  return got;
}

std::string peer(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> a{"python3", SQLCONN_PEER};
  a.insert(a.end(), args.begin(), args.end());
  return run(a, input);
}

std::string hex(const char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[static_cast<uint8_t>(p[i]) >> 4];
    s += d[static_cast<uint8_t>(p[i]) & 15];
  }
  return s;
}
std::string unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// A running sqlconn peer with its standard output as a pipe.
struct Peer : ntest::PythonScript {
  explicit Peer(std::vector<std::string> args) : ntest::PythonScript(SQLCONN_PEER, std::move(args)) {}
  // One line of the peer's output, waited for with a deadline.
  std::string line(int ms = 15000) {
    std::string s;
    if (!read_line(&s, ms)) ADD_FAILURE() << "no line from the peer in time (so far: " << s << ")";
    return s;
  }
};

using calls::ctx_for;

// A request's records with their texts.
struct Req : ntest::SqlexecRecords {
  std::string host = "clienthost", computer = "CLIENT", cwd = "/home/a";
  std::vector<std::pair<std::string, std::string>> envs{{"DBPATH", "//ol_srv"}, {"CLIENT_LOCALE", "en_us.8859-1"}};
  srv_envlist_t env{};
  std::vector<char*> names, values;
  asf_procid_t id{};
  Req() : ntest::SqlexecRecords("alice", "s3cret", "ol_srv") { fill(); }
  void fill() {
    ntest::SqlexecRecords::fill();
    std::memcpy(svc.layers.name1, "vn", 2);
    svc.layers.level1 = 61;
    std::memcpy(svc.layers.name2, "soctcp", 6);
    svc.layers.level2 = 1;
    names.clear();
    values.clear();
    for (auto& e : envs) {
      names.push_back(e.first.data());
      values.push_back(e.second.data());
    }
    env = srv_envlist_t{static_cast<int32_t>(envs.size()), names.data(), values.data()};
    id = asf_procid_t{0, 4242, 0, host.data(), computer.data(), cwd.data(), 1234, 0};
  }
  std::string json(const std::string& form, bool with_env = true) const {
    std::string e;
    for (auto& p : envs) e += std::string(e.empty() ? "" : ",") + "[\"" + p.first + "\",\"" + p.second + "\"]";
    return "{\"form\":\"" + form + "\",\"level\":61,\"service\":{\"name\":\"sqlexec\",\"version\":\"" + version +
           "\",\"opaque\":\"" + opaque + "\",\"proto\":\"sqli\",\"protonum\":303,\"flag\":1,\"user\":\"" + user +
           "\"" + (pw.empty() ? "" : ",\"password\":\"" + pw + "\"") +
           ",\"name1\":\"vn\",\"level1\":61,\"name2\":\"soctcp\",\"level2\":1},"
           "\"opts\":{\"kind\":2,\"flags\":3,\"server\":\"" + server + "\",\"value\":\"" + value + "\"}," +
           (with_env ? "\"env\":[" + e + "]," : "") +
           "\"ident\":{\"pid\":4242,\"host\":\"" + host + "\",\"computer\":\"" + computer + "\",\"cwd\":\"" + cwd +
           "\",\"uid\":1234,\"gid\":0}}";
  }
};

TEST(SixBit, EqualsBase64WithDotAndUnderscoreUnpadded) {
  char t[8];
  EXPECT_EQ(std::string(t, static_cast<size_t>(sixbit_encode("abc", t, 3))), "YWJj");
  unsigned char ff = 0xFF;
  ASSERT_EQ(sixbit_encode(&ff, t, 1), 2);
  EXPECT_EQ(std::string(t, 2), "_w");
  unsigned char back[4] = {};
  EXPECT_EQ(sixbit_decode("_w", back, 2), 1);
  EXPECT_EQ(back[0], 0xFF);
  EXPECT_EQ(sixbit_decode("A", back, 1), 0);  // one character: nothing
  // Every length from 0 to 40 over bytes that reach both special
  // characters, against Python's base64 in one run.
  std::string lines, expect_in;
  std::vector<std::string> inputs;
  for (int n = 0; n <= 40; ++n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += static_cast<char>((i * 73 + n * 31 + 0xF8) & 0xFF);
    inputs.push_back(b);
    lines += hex(b.data(), b.size()) + "\n";
  }
  std::string py = run({"python3", "-c",
                        "import base64,sys\n"
                        "for l in sys.stdin.read().split('\\n')[:-1]:\n"
                        "  print(base64.b64encode(bytes.fromhex(l), altchars=b'._').rstrip(b'=').decode())\n"},
                       lines);
  std::vector<std::string> want;
  size_t at = 0;
  while (at <= py.size()) {
    size_t nl = py.find('\n', at);
    if (nl == std::string::npos) nl = py.size();
    want.push_back(py.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(want.size(), inputs.size()) << py;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string t2(inputs[i].size() * 4 / 3 + 4, '\0');
    int32_t n = sixbit_encode(inputs[i].data(), t2.data(), static_cast<int32_t>(inputs[i].size()));
    EXPECT_EQ(t2.substr(0, static_cast<size_t>(n)), want[i]) << "length " << i;
    std::string b2(inputs[i].size() + 3, '\0');
    int32_t m = sixbit_decode(want[i].data(), b2.data(), static_cast<int32_t>(want[i].size()));
    EXPECT_EQ(b2.substr(0, static_cast<size_t>(m)), inputs[i]) << "length " << i;
  }
  // A character outside the alphabet counts as 0.
  EXPECT_EQ(sixbit_decode("A!A", back, 3), 2);
  EXPECT_EQ(back[0], 0);
}

// Encodes a request packet of the records.
std::string encode_packet(Req& r, bool env = true) {
  std::vector<char> buf(CONPKT_BUFSIZE);
  conbuf_t b{buf.data(), CONPKT_BUFSIZE};
  int32_t lv = 61;
  srv_service_t* s = &r.svc;
  srv_answer_t a{SRV_ANS_OPTS, &r.opts};
  srv_envlist_t* e = env ? &r.env : nullptr;
  asfctx_t c = ctx_for();
  EXPECT_EQ(conpkt_request_xlate(&c, 1, &b, &lv, &s, &a, &e, &r.id, nullptr), 0) << c.asfcode;
  return std::string(buf.data(), static_cast<size_t>(b.n));
}

TEST(ConnectionPacket, RequestByteForByteAgainstThePeersEncoder) {
  Req r;
  EXPECT_EQ(hex(encode_packet(r).data(), encode_packet(r).size()), peer({"encode", r.json("packet")}));
  // No environment pairs: no `j` field; no password.
  r.envs.clear();
  r.pw.clear();
  r.fill();
  std::string mine = encode_packet(r);
  EXPECT_EQ(hex(mine.data(), mine.size()), peer({"encode", r.json("packet")}));
  // The peer decodes ours to the same records.
  r = Req();
  r.fill();  // the copy's records point at its own texts
  std::string d = peer({"decode", "packet"}, hex(encode_packet(r).data(), encode_packet(r).size()) + "007f");
  EXPECT_NE(d.find("\"user\": \"alice\""), std::string::npos) << d;
  EXPECT_NE(d.find("\"env\": [[\"DBPATH\", \"//ol_srv\"]"), std::string::npos) << d;
  EXPECT_NE(d.find("\"pid\": 4242"), std::string::npos) << d;
}

// A request packet's records as the decoder gives them, freed when it goes.
struct Decoded {
  int32_t lv = 0;
  srv_service_t* s = nullptr;
  srv_answer_t a{};
  srv_envlist_t* e = nullptr;
  asf_procid_t id{};
  Decoded() = default;
  Decoded(const Decoded&) = delete;
  Decoded& operator=(const Decoded&) = delete;
  int32_t decode(asfctx_t* c, conbuf_t* cb, srv_dfmt_t* df) {
    return conpkt_request_xlate(c, 0, cb, &lv, &s, &a, &e, &id, df);
  }
  ~Decoded() {
    asf_free_service(0, s);
    srv_free_answer(&a);
    srv_free_envlist(e);
    srv_free_procid(&id);
  }
};

TEST(ConnectionPacket, PeersEncodingDecodes) {
  std::string js =
      "{\"level\":60,\"fmt\":\"IEEEI\",\"service\":{\"name\":\"sqlexec\",\"version\":\"9.201\","
      "\"name1\":\"vn\",\"level1\":61,\"name2\":\"soctcp\",\"level2\":1,\"protonum\":303,\"w1\":5,\"w2\":-6},"
      "\"status\":{\"carried\":\"010203040506\",\"err\":-951,\"err2\":-1,\"word\":3,"
      "\"msgs\":[[17,\"no such user\"],[18,\"\"]]},"
      "\"env\":[[\"A\",\"1\"]],\"ident\":{\"pid\":77,\"host\":\"h\",\"computer\":\"C\",\"cwd\":\"/\",\"uid\":5,\"gid\":6}}";
  std::string b = unhex(peer({"encode", js})) + std::string("\x00\x7f", 2);
  asfctx_t c = ctx_for();
  conbuf_t cb{b.data(), static_cast<int32_t>(b.size())};
  Decoded d;
  auto& [lv, s, a, e, id] = d;
  srv_dfmt_t df{};
  ASSERT_EQ(d.decode(&c, &cb, &df), 0) << c.asfcode;
  EXPECT_EQ(cb.n, 2);  // the cursor stands on the end word
  EXPECT_EQ(lv, 60);
  EXPECT_EQ(df.ffmt, 0);
  EXPECT_EQ(df.ifmt[0], 16);
  EXPECT_STREQ(s->name, "sqlexec");
  EXPECT_EQ(s->w1, 5);
  EXPECT_EQ(s->w2, -6);
  EXPECT_EQ(s->login.flag, 0);
  ASSERT_EQ(a.kind, SRV_ANS_REPLY);
  auto* st = static_cast<srv_status_t*>(a.p);
  EXPECT_EQ(st->err, -951);
  EXPECT_EQ(st->err2, -1);
  EXPECT_EQ(st->word, 3);
  EXPECT_EQ(std::memcmp(st->carried, "\1\2\3\4\5\6", 6), 0);
  ASSERT_EQ(st->nmsg, 2);
  EXPECT_EQ(std::string(st->msgs[0].bytes, 12), "no such user");
  EXPECT_EQ(st->msgs[1].len, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 1);
  EXPECT_EQ(id.pid, 77);
  EXPECT_EQ(id.uid, 5);
  EXPECT_STREQ(id.host, "h");
  // Our encoding of the same status reply equals the peer's.
  std::vector<char> buf(CONPKT_BUFSIZE);
  conbuf_t w{buf.data(), CONPKT_BUFSIZE};
  EXPECT_EQ(conpkt_request_xlate(&c, 1, &w, &lv, &s, &a, &e, &id, nullptr), 0);
  s->name[11] = 0;
  EXPECT_EQ(hex(buf.data(), static_cast<size_t>(w.n)) + "007f", hex(b.data(), b.size()));
}

// Decodes a packet given as hex of its typed-field part after a minimal
// format and service field; the asfcode.
int32_t decode_with_fields(const std::string& fmt_string_hex, const std::string& fields_hex, srv_dfmt_t* df,
                           asf_procid_t* idout = nullptr) {
  std::string svc = unhex(peer({"encode", "{\"service\":{\"name\":\"x\"}}"})).substr(14);  // after e, level and "IEEEI"
  std::string b = unhex("0065" "0000003d" + fmt_string_hex) + svc + unhex(fields_hex);
  asfctx_t c = ctx_for();
  conbuf_t cb{b.data(), static_cast<int32_t>(b.size())};
  Decoded d;
  int32_t rc = d.decode(&c, &cb, df);
  if (idout) {
    *idout = d.id;  // the caller's now
    d.id = asf_procid_t{};
  }
  return rc == 0 ? 0 : c.asfcode;
}

TEST(ConnectionPacket, DecoderEdgeCases) {
  srv_dfmt_t df{};
  const std::string ieee = "0006" "494545454900";
  struct Case {
    const char* what;
    std::string fmt, fields;
    int32_t code;
    int32_t ffmt;
  } cases[] = {
      {"other format text", "0004" "58595a00", "007f", 0, 16},
      {"empty format text", "0000", "007f", 0, 1},
      {"unknown tag skipped", ieee, "0070" "0003" "414243" "007f", 0, 0},
      {"t of 12 bytes", ieee, "0074" "000c" "00000005" "00000006" "ffffffff" "007f", 0, 0},
      {"t shorter than its ids", ieee, "0074" "0007" "00000005" "00000006" "007f", -408, 0},
      {"t longer than what remains", ieee, "0074" "0040" "00000005" "00000006" "007f", -408, 0},
      {"no end word", ieee, "", -408, 0},
      {"string longer than the data", ieee, "006a" "0001" "0050" "41", -408, 0},
      {"second environment field", ieee, "006a0000" "006a0000" "007f", -408, 0},
      {"second answer field", ieee, "0069000141" "00" "0069000142" "00" "007f", -408, 0},
  };
  for (auto& c : cases) {
    asf_procid_t id{};
    EXPECT_EQ(decode_with_fields(c.fmt, c.fields, &df, &id), c.code) << c.what;
    if (c.code == 0) { EXPECT_EQ(df.ffmt, c.ffmt) << c.what; }
    if (std::string(c.what) == "t of 12 bytes") {
      EXPECT_EQ(id.uid, 5);
      EXPECT_EQ(id.gid, 6);
    }
    srv_free_procid(&id);
  }
}

TEST(ConnectionPacket, EncoderLeavesOneByteFreeAndCutsLists) {
  Req r;
  std::string full = encode_packet(r);
  std::vector<char> buf(full.size() + 1);
  for (size_t cap : {full.size(), full.size() + 1}) {
    conbuf_t b{buf.data(), static_cast<int32_t>(cap)};
    int32_t lv = 61;
    srv_service_t* s = &r.svc;
    srv_answer_t a{SRV_ANS_OPTS, &r.opts};
    srv_envlist_t* e = &r.env;
    asfctx_t c = ctx_for();
    int32_t rc = conpkt_request_xlate(&c, 1, &b, &lv, &s, &a, &e, &r.id, nullptr);
    EXPECT_EQ(rc, cap == full.size() ? -1 : 0) << cap;
  }
  // 130 strings: 120 are written.
  std::vector<std::string> texts(130, "s");
  std::vector<char*> ptrs;
  for (auto& t : texts) ptrs.push_back(t.data());
  srv_strlist_t l{130, ptrs.data()};
  srv_listreply_t lr{SRV_INNER_LIST, &l};
  srv_answer_t a{SRV_ANS_REPLY, &lr};
  std::vector<char> out(CONPKT_BUFSIZE);
  conbuf_t b{out.data(), CONPKT_BUFSIZE};
  asfctx_t c = ctx_for();
  ASSERT_EQ(conpkt_fields_xlate(&c, 1, &b, &a, nullptr, nullptr), 0);
  EXPECT_EQ(hex(out.data(), 4), "00670078");
  EXPECT_EQ(b.p - out.data(), 4 + 120 * 4);
  // An answer kind the encoder does not know.
  srv_answer_t bad{5, &lr};
  conbuf_t b2{out.data(), CONPKT_BUFSIZE};
  EXPECT_EQ(conpkt_fields_xlate(&c, 1, &b2, &bad, nullptr, nullptr), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
}

int32_t old_decode(int32_t kind, const std::string& hexbytes, srv_answer_t* a, int32_t* oserr = nullptr) {
  std::string b = unhex(hexbytes);
  asfctx_t c = ctx_for();
  conbuf_t cb{b.data(), static_cast<int32_t>(b.size())};
  int32_t lv = -5;
  srv_service_t* s = nullptr;
  srv_envlist_t* e = nullptr;
  asf_procid_t id{};
  srv_dfmt_t df{};
  int32_t rc = conpkt_oldreply_xlate(&c, kind, 0, &cb, &lv, &s, a, &e, &id, &df);
  if (s) {
    EXPECT_STREQ(s->name, "srvdltx");
    EXPECT_EQ(lv, 0);
    EXPECT_EQ(df.ffmt, 1);
  }
  asf_free_service(0, s);
  if (oserr) *oserr = c.oserr;
  return rc == 0 ? 0 : c.asfcode;
}

TEST(OldFormReply, BothWaysAgainstThePeer) {
  // Our encodings equal the peer's.
  struct Enc {
    const char* json;
    int32_t err, word;
    const char* msg;
  } encs[] = {
      {"{\"form\":\"old\",\"status\":{\"err\":0,\"word\":7}}", 0, 7, nullptr},
      {"{\"form\":\"old\",\"status\":{\"err\":-951,\"err2\":-2,\"msgs\":[[9,\"old refusal\"]]}}", -951, 0, "old refusal"},
      {"{\"form\":\"old\",\"status\":{\"err\":-951,\"err2\":-2,\"msgs\":[[9,\"even\"]]}}", -951, 0, "even"},
      {"{\"form\":\"old\",\"status\":{\"err\":-25,\"err2\":-2}}", -25, 0, nullptr},
  };
  for (auto& e : encs) {
    srv_msg_t m{9, e.msg ? static_cast<int32_t>(std::strlen(e.msg)) : 0, const_cast<char*>(e.msg)};
    srv_status_t st{};
    st.kind = SRV_INNER_STATUS;
    st.err = e.err;
    st.err2 = -2;
    st.word = e.word;
    st.nmsg = e.msg ? 1 : 0;
    st.msgs = e.msg ? &m : nullptr;
    srv_answer_t a{SRV_ANS_REPLY, &st};
    std::vector<char> out(256);
    conbuf_t b{out.data(), 256};
    asfctx_t c = ctx_for();
    ASSERT_EQ(conpkt_oldreply_xlate(&c, 2, 1, &b, nullptr, nullptr, &a, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(hex(out.data(), static_cast<size_t>(b.n)), peer({"encode", e.json})) << e.json;
  }
  // Decoding.
  srv_answer_t a{};
  EXPECT_EQ(old_decode(2, peer({"encode", encs[0].json}), &a), 0);
  EXPECT_EQ(static_cast<srv_status_t*>(a.p)->word, 7);
  srv_free_answer(&a);
  int32_t oserr = 0;
  EXPECT_EQ(old_decode(2, peer({"encode", encs[1].json}), &a, &oserr), 0);
  EXPECT_EQ(oserr, -951);
  ASSERT_EQ(static_cast<srv_status_t*>(a.p)->nmsg, 1);
  EXPECT_EQ(std::string(static_cast<srv_status_t*>(a.p)->msgs[0].bytes), "old refusal");
  srv_free_answer(&a);
  // Accept ending in 56: refused.
  EXPECT_EQ(old_decode(2, "000f0000" + std::string(24, '0') + "0038", &a), ASF_REFUSED);
  srv_free_answer(&a);
  EXPECT_EQ(old_decode(2, "000f0000" + std::string(24, '0') + "0037" + std::string(16, '0') + "000c", &a), 0);
  srv_free_answer(&a);
  EXPECT_EQ(old_decode(2, "0011", &a), -408);
  srv_free_answer(&a);
  EXPECT_EQ(old_decode(2, "", &a), -408);
  srv_free_answer(&a);
  EXPECT_EQ(old_decode(6, "", &a), 0);
  srv_free_answer(&a);
  // Lists of a kind 7 request: a 13-byte first string is a list; 0xFFFF an
  // empty string; the peer's encoding.
  std::string lst = peer({"encode", "{\"form\":\"old\",\"list\":[\"abcdefghijklm\",\"\",\"xy\"]}"});
  EXPECT_EQ(old_decode(7, lst, &a), ASF_REFUSED);
  ASSERT_EQ(a.kind, SRV_ANS_REPLY);
  auto* l = static_cast<srv_listreply_t*>(a.p)->list;
  ASSERT_EQ(l->count, 3);
  EXPECT_STREQ(l->strs[0], "abcdefghijklm");
  EXPECT_STREQ(l->strs[1], "");
  EXPECT_STREQ(l->strs[2], "xy");
  srv_free_answer(&a);
}

// Writes the text form of the records.
std::string encode_text(Req& r, int32_t cap = CONPKT_BUFSIZE, int32_t* code = nullptr) {
  std::vector<char> buf(static_cast<size_t>(cap));
  conbuf_t b{buf.data(), cap};
  int32_t lv = 61;
  srv_service_t* s = &r.svc;
  srv_answer_t a{SRV_ANS_OPTS, &r.opts};
  srv_envlist_t* e = &r.env;
  asfctx_t c = ctx_for();
  int32_t rc = srvargs_xlate(&c, 1, &b, &lv, &s, &a, &e, &r.id, nullptr);
  if (code) *code = rc == 0 ? 0 : c.asfcode;
  return rc == 0 ? std::string(buf.data(), static_cast<size_t>(b.n)) : std::string();
}

struct Parsed {
  int32_t rc = 0, level = -9;
  srv_service_t* s = nullptr;
  srv_answer_t a{};
  srv_envlist_t* e = nullptr;
  asf_procid_t id{};
  srv_dfmt_t df{};
  srv_opts_t* o() { return static_cast<srv_opts_t*>(a.p); }
  explicit Parsed(std::string line) {
    if (line.empty() || line.back() != '\0') line.push_back('\0');
    asfctx_t c = ctx_for();
    conbuf_t b{line.data(), static_cast<int32_t>(line.size())};
    rc = srvargs_xlate(&c, 0, &b, &level, &s, &a, &e, &id, &df) == 0 ? 0 : c.asfcode;
  }
  ~Parsed() {
    asf_free_service(0, s);
    srv_free_answer(&a);
    srv_free_envlist(e);
    srv_free_procid(&id);
  }
};

TEST(TextForm, LineByteForByteAgainstThePeerAndParsedBack) {
  Req r;
  std::string mine = encode_text(r);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(hex(mine.data(), mine.size()), peer({"encode", r.json("text")}));
  EXPECT_EQ(mine.substr(0, 44), "sqlexec alice -ps3cret 9.201 RDS#R000000 -ds");
  // The peer's line parses into the same records, the record's fields
  // included.
  Parsed p(unhex(peer({"encode", r.json("text")})));
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.level, 61);
  EXPECT_STREQ(p.s->login.user, "alice");
  EXPECT_STREQ(p.s->login.password, "s3cret");
  EXPECT_STREQ(p.s->version, "9.201");
  EXPECT_STREQ(p.s->proto, "sqli");
  EXPECT_EQ(p.s->protonum, 303);
  EXPECT_EQ(std::string(p.s->layers.name2, 6), "soctcp");
  EXPECT_EQ(p.o()->kind, 2);
  EXPECT_STREQ(p.o()->value, "stores");
  EXPECT_STREQ(p.o()->server, "ol_srv");
  ASSERT_NE(p.e, nullptr);
  ASSERT_EQ(p.e->count, 2);
  EXPECT_STREQ(p.e->values[0], "//ol_srv");
  EXPECT_EQ(p.id.pid, 4242);
  EXPECT_STREQ(p.id.cwd, "/home/a");
  EXPECT_EQ(p.df.ffmt, 0);
  // The peer decodes our record.
  std::string d = peer({"decode", "request"}, hex(mine.data(), mine.size()));
  EXPECT_NE(d.find("\"level\": 61"), std::string::npos) << d;
  EXPECT_NE(d.find("\"server\": \"ol_srv\""), std::string::npos) << d;
}

TEST(TextForm, ParserCases) {
  struct Case {
    const char* line;
    int32_t rc, kind, flags;
    const char* value;
    const char* value2;
    const char* g1;
    const char* g2;
  } cases[] = {
      {"sqlexec bob 9.201 opq -dstores", 0, 2, 3, "stores", nullptr, nullptr, nullptr},
      {"sqlexec bob 9.201 opq -dstores -e", 0, 2, 7, "stores", nullptr, nullptr, nullptr},
      {"sqlexec bob -ppw 9.201 opq -cdb /a/b -fIEEEI", 0, 1, 2, "db", nullptr, nullptr, nullptr},
      {"sqlexec bob -ppw 9.201 opq -cdb second -fIEEEI", 0, 1, 1, "db", "second", nullptr, nullptr},
      {"sqlexec bob -ppw 9.201 opq -cdb - -bXX", 0, 1, 0x801, "db", nullptr, nullptr, nullptr},
      {"sqlexec bob 9.201 opq -x", -408, 0, 0, nullptr, nullptr, nullptr, nullptr},
      {"sqlexec bob 9.201 opq -q", -408, 0, 0, nullptr, nullptr, nullptr, nullptr},
      {"sqlexec bob 9.201 opq -p -gr one two", 0, 6, 0x10, nullptr, nullptr, "one", "two"},
      {"sqlexec bob 9.201 opq -t -g one two", 0, 8, 0, nullptr, nullptr, "one", nullptr},
      {"sqlexec bob 9.201 opq -d -g one -fIEEEI", 0, 2, 3, "", nullptr, "one", nullptr},
      {"sqlexec bob 9.201 opq -lsecond", 0, 7, 0, "", "second", nullptr, nullptr},
      {"sqlexec bob 9.201 opq -Xval", 0, 11, 0, "val", nullptr, nullptr, nullptr},
  };
  for (auto& c : cases) {
    Parsed p(c.line);
    ASSERT_EQ(p.rc, c.rc) << c.line;
    if (c.rc) continue;
    EXPECT_EQ(p.level, 0) << c.line;
    EXPECT_EQ(p.s->layers.level1, 50) << c.line;
    EXPECT_EQ(p.s->layers.level2, 1) << c.line;
    EXPECT_STREQ(p.s->name, "sqlexec");
    EXPECT_STREQ(p.s->version, "9.201") << c.line;
    EXPECT_EQ(p.o()->kind, c.kind) << c.line;
    EXPECT_EQ(p.o()->flags, c.flags) << c.line;
    auto eq = [](const char* a, const char* b) { return (!a && !b) || (a && b && std::strcmp(a, b) == 0); };
    EXPECT_TRUE(eq(p.o()->value, c.value)) << c.line;
    EXPECT_TRUE(eq(p.o()->value2, c.value2)) << c.line;
    EXPECT_TRUE(eq(p.o()->g1, c.g1)) << c.line;
    EXPECT_TRUE(eq(p.o()->g2, c.g2)) << c.line;
  }
  Parsed nopw("sqlexec bob 9.201 opq -dstores");
  EXPECT_EQ(nopw.s->login.password, nullptr);
  EXPECT_EQ(nopw.df.ffmt, 1);
  // 51 words are too many; 50 are not.
  std::string many = "sqlexec bob 9.201 opq -dx";
  for (int i = 5; i < 50; ++i) many += " w=" + std::to_string(i);
  EXPECT_EQ(Parsed(many).rc, 0);
  EXPECT_EQ(Parsed(many + " one=more").rc, -408);
  EXPECT_EQ(Parsed("").rc, -408);
  EXPECT_EQ(Parsed("   ").rc, -408);
  // A bad record after ":" fails the line.
  EXPECT_EQ(Parsed("sqlexec bob 9.201 opq -dx :AAAA").rc, -408);
}

TEST(TextForm, WriterCasesAndTheBinaryChoice) {
  Req r;
  for (int32_t k : {8, 9, 12, 0}) {
    r.opts.kind = k;
    int32_t code = 0;
    EXPECT_TRUE(encode_text(r, CONPKT_BUFSIZE, &code).empty());
    EXPECT_EQ(code, ASF_E_ARG) << k;
  }
  r.opts.kind = 2;
  // An environment pair that does not fit.
  int32_t code = 0;
  EXPECT_TRUE(encode_text(r, 100, &code).empty());
  EXPECT_EQ(code, -406);
  // Room for the words but not for the record: the line goes without it.
  std::string noenv = encode_text(r);
  size_t colon = noenv.find(" :");
  ASSERT_NE(colon, std::string::npos);
  std::string cut = encode_text(r, static_cast<int32_t>(colon) + 4);
  EXPECT_EQ(cut, noenv.substr(0, colon) + std::string(1, '\0'));
  EXPECT_EQ(srvargs_need_binary(&r.svc, &r.env), 0);
  r.user = "al ice";
  r.fill();
  EXPECT_EQ(srvargs_need_binary(&r.svc, &r.env), 1);
  r = Req();
  r.fill();
  r.envs.push_back({"A", "x=y"});
  r.fill();
  EXPECT_EQ(srvargs_need_binary(&r.svc, &r.env), 1);
}

TEST(ConnectionHeader, RequestHeaderForms) {
  unsigned char h[6];
  mux_wire_t w{106, 1, 61, 0};
  mux_hdr_pack(&w, h);
  EXPECT_EQ(hex(reinterpret_cast<char*>(h), 6), peer({"encode", "{\"form\":\"header\",\"h\":[106,1,61,0]}"}));
  mux_wire_t got{};
  int32_t off = -1;
  std::string bin(reinterpret_cast<char*>(h), 6);
  EXPECT_EQ(mux_request_header(bin.data(), 6, &got, &off), 0);
  EXPECT_EQ(off, 6);
  EXPECT_EQ(got.len, 106);
  char t[8];
  sixbit_encode(h, t, 6);
  std::string text = "sq" + std::string(t, 8) + "sqlexec";
  EXPECT_EQ(mux_request_header(text.data(), 10, &got, &off), 0);
  EXPECT_EQ(off, 10);
  // A text-form header cut short (its limit ran out mid-header) is a
  // time-out, not a malformed request.
  for (int32_t n = 6; n < 10; ++n) EXPECT_EQ(mux_request_header(text.data(), n, &got, &off), -27001) << n;
  EXPECT_EQ(got.id, 61);
  EXPECT_EQ(got.len, 106);
  EXPECT_EQ(mux_request_header("sqlexec bob", 11, &got, &off), 0);
  EXPECT_EQ(got.type, 1);
  EXPECT_EQ(got.len, 0);
  EXPECT_EQ(off, 0);
  w.type = 6;
  mux_hdr_pack(&w, h);
  EXPECT_EQ(mux_request_header(reinterpret_cast<char*>(h), 6, &got, &off), -408);
  w = {6, 1, 61, 0};
  mux_hdr_pack(&w, h);
  EXPECT_EQ(mux_request_header(reinterpret_cast<char*>(h), 6, &got, &off), -408);
}

// The establishment roads against the peer.
class Establish : public ::testing::Test {
 public:
  ntshim::TempRoot root;
  char status[2] = {};
  void SetUp() override {
    int32_t code = 0;
    ASSERT_EQ(ntest::asf_open_every_driver(&code), 0) << code;
  }
  void TearDown() override {
    accepting.reset();
    int32_t code = 0;
    EXPECT_EQ(ntest::asf_close(&code), 0) << code;
  }
  std::string pipe_path(const std::string& name) {
    char path[512];
    EXPECT_EQ(nmp_socket_path(("\\\\.\\PIPE\\" + name).c_str(), path, sizeof path), 0);
    return path;
  }
  std::string pipe_addr(const std::string& name) {
    const char* cn = os_computername();
    return std::string(cn ? cn : "") + "|" + name + "|ipcnmp";
  }
  // Starts a serving peer over TCP (tcp=true) or the pipe; the address.
  struct Serving {
    std::unique_ptr<Peer> peer;
    std::string addr;
  };
  Serving start(bool tcp, std::vector<std::string> knobs, const std::string& pipe = "estab") {
    std::vector<std::string> a{"serve", tcp ? "tcp" : "unix"};
    if (!tcp) a.push_back(pipe_path(pipe));
    a.insert(a.end(), knobs.begin(), knobs.end());
    auto p = std::make_unique<Peer>(a);
    std::string first = p->line();
    return {std::move(p), tcp ? "127.0.0.1|" + first + "|soctcp" : pipe_addr(pipe)};
  }
  struct Conn {
    asf_assoc_t* a = nullptr;
    int32_t rc = 0;
    asfctx_t c{};
    srv_connreq_t q{};
    asf_procid_t peer{};
    Req r;
    std::string addr;
    srv_entry_t e{};
    ~Conn() {
      asf_free_service(0, q.rsvc);
      srv_free_answer(&q.rans);
      srv_free_envlist(q.renv);
      srv_free_procid(&peer);
      if (a) {
        asfctx_t x = ctx_for(a);
        srv_release(&x, 10, nullptr);
        asf_destroy_assoc(a);
      }
    }
  };
  // Makes k's association and fills its entry and request records for a
  // connect to addr; connect and the asynchronous connect send them.
  void prepare(Conn& k, const std::string& addr, int32_t timeout = -1, bool binary = false) {
    k.c = ctx_for();
    k.a = asf_create_assoc(&k.c, ASF_CLIENT, status);
    ASSERT_NE(k.a, nullptr);
    k.c = ctx_for(k.a, timeout);
    k.addr = addr;
    k.e = srv_entry_t{};
    std::memcpy(k.e.prefix, "vn", 2);
    std::memcpy(k.e.netproto, addr.substr(addr.rfind('|') + 1).c_str(), addr.size() - addr.rfind('|') - 1);
    k.e.server = const_cast<char*>("ol_srv");
    k.e.dbname = const_cast<char*>("stores");
    k.e.addr = k.addr.data();
    if (binary) {
      k.r.user = "al ice";
      k.r.fill();
    }
    std::memset(k.r.svc.layers.name1, 0, 8);
    std::memset(k.r.svc.layers.name2, 0, 8);
    k.r.svc.layers.level1 = k.r.svc.layers.level2 = -1;
    k.q.svc = &k.r.svc;
    k.q.env = &k.r.env;
    k.q.ans = srv_answer_t{SRV_ANS_OPTS, &k.r.opts};
  }
  void connect(Conn& k, const std::string& addr, int32_t timeout = -1, bool binary = false) {
    ASSERT_NO_FATAL_FAILURE(prepare(k, addr, timeout, binary));
    k.rc = srv_connect(&k.c, &k.e, &k.q, srv_self_identity(), &k.peer);
  }
  // A peer over TCP that accepts, and k connected to it. The peer stays
  // until the test body has ended (after k's release).
  std::unique_ptr<Peer> accepting;
  void connect_accepted(Conn& k) {
    Serving s = start(true, {"accept"});
    accepting = std::move(s.peer);
    ASSERT_NO_FATAL_FAILURE(connect(k, s.addr));
    ASSERT_EQ(k.rc, 0) << k.c.asfcode;
  }
  std::string receive(asf_assoc_t* a, size_t want) { return calls::srv_receive_text(a, want); }
  int32_t send(asf_assoc_t* a, const std::string& text) { return calls::srv_send_text(a, text); }
  // A connect through the call interface to the server `spec` names, the
  // request's records without module entries; no retry.
  struct CallConnect {
    Req r;
    srv_answer_t ans{SRV_ANS_OPTS, &r.opts};
    std::string spec;
    asfreq_t q{};
    asfctx_t c{};
    int32_t call(std::string server, char* status, int32_t timeout = 1000) {
      spec = std::move(server);
      std::memset(r.svc.layers.name1, 0, 8);
      std::memset(r.svc.layers.name2, 0, 8);
      r.svc.layers.level1 = r.svc.layers.level2 = -1;
      asf_req_init(ASF_CONNECT, &q);
      q.u.connect.naming = 3;
      q.u.connect.server = spec.data();
      q.u.connect.retries = 0;
      q.u.connect.status = status;
      q.u.connect.service = &r.svc;
      q.u.connect.envlist = &r.env;
      q.u.connect.cred = &ans;
      c = ctx_for(nullptr, timeout);
      return ASF_Call(&c, &q);
    }
  };
  // Send and receive through the call interface.
  int32_t call_send(asf_assoc_t* a, const std::string& text, asfctx_t& c) { return calls::call_send(a, text, &c); }
  std::string call_receive(asf_assoc_t* a, size_t want, asfctx_t& c) { return calls::call_receive(a, want, &c); }
  // Disconnects through the call interface (which also ends the association).
  void disconnect(asf_assoc_t* a) {
    asfreq_t d{};
    asf_req_init(ASF_DISCONNECT, &d);
    asfctx_t c = ctx_for(a);
    EXPECT_EQ(ASF_Call(&c, &d), 0) << c.asfcode;
  }
};

void accepted_road(Establish* t, bool tcp) {
  auto [p, addr] = t->start(tcp, {"accept"});
  Establish::Conn k;
  t->connect(k, addr);
  ASSERT_EQ(k.rc, 0) << k.c.asfcode << " " << k.c.oserr;
  srv_state_t* s = srv_state_of(k.a);
  EXPECT_EQ(s->state, 20);
  EXPECT_EQ(s->peer_level, 61);
  EXPECT_STREQ(k.peer.host, "peerhost");
  int32_t lv = 0, fl = 0;
  EXPECT_EQ(mux_state_of(k.a, &lv, &fl), 20);
  EXPECT_EQ(lv, 61);
  EXPECT_EQ(fl & 0x3, 0);  // the peer did not agree to share: no headers
  // What the peer read: the text form behind "sq" and the header in
  // six-bit characters; the caller's records are as they were.
  std::string req = p->line();
  EXPECT_NE(req.find("\"header\": [" ), std::string::npos) << req;
  EXPECT_NE(req.find(", 1, 61, 0]"), std::string::npos) << req;
  EXPECT_NE(req.find("\"words\": [\"sqlexec\", \"alice\", \"-ps3cret\""), std::string::npos) << req;
  EXPECT_NE(req.find("\"server\": \"ol_srv\""), std::string::npos) << req;
  EXPECT_EQ(k.r.svc.layers.level1, -1);
  EXPECT_EQ(k.r.opts.value, k.r.value.data());
  ASSERT_EQ(k.q.rans.kind, SRV_ANS_REPLY);
  EXPECT_EQ(static_cast<srv_status_t*>(k.q.rans.p)->word, 5);
  ASSERT_EQ(t->send(k.a, "ping-1234"), 0);
  EXPECT_EQ(t->receive(k.a, 9), "ping-1234");
  asfctx_t c = ctx_for(k.a);
  if (tcp) {
    ASSERT_EQ(srv_interrupt(&c), 0) << c.asfcode;
    EXPECT_EQ(t->receive(k.a, 5), "OOB:B");
  }
  c = ctx_for(k.a);
  EXPECT_EQ(srv_release(&c, 0, nullptr), 0) << c.asfcode;
  EXPECT_EQ(srv_state_of(k.a)->state, 50);
  c = ctx_for(k.a);
  EXPECT_EQ(srv_release(&c, 0, nullptr), -1);  // only once in order
}

TEST_F(Establish, AcceptedOverTcp) { accepted_road(this, true); }
TEST_F(Establish, AcceptedOverThePipe) { accepted_road(this, false); }

TEST_F(Establish, RefusedWithThePeersError) {
  for (bool tcp : {true, false}) {
    auto [p, addr] = start(tcp, {"refuse=-951"}, "estabref");
    Conn k;
    connect(k, addr, -1, !tcp);  // the binary request over the pipe
    EXPECT_EQ(k.rc, -1);
    EXPECT_EQ(k.c.asfcode, ASF_REFUSED);
    EXPECT_EQ(k.c.oserr, -951);
    EXPECT_EQ(srv_state_of(k.a)->state, 100);
    EXPECT_EQ(asf_transport_of(k.a), nullptr);  // released at once
    std::string req = p->line();
    if (!tcp) { EXPECT_NE(req.find("\"packet\""), std::string::npos) << req; }
    asfctx_t c = ctx_for(k.a);
    EXPECT_EQ(srv_release(&c, 0, nullptr), -1);
    EXPECT_EQ(c.asfcode, ASF_RELEASED);
  }
}

TEST_F(Establish, SlowPeerTimesOutPerTheBudgetAndACutReplyFails) {
  {
    auto [p, addr] = start(true, {"slow=3000"});
    Conn k;
    auto t0 = std::chrono::steady_clock::now();
    connect(k, addr, 200);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(k.rc, -1);
    EXPECT_EQ(k.c.asfcode, -27001);
    EXPECT_LT(ms, 2500);
  }
  for (bool tcp : {true, false}) {
    auto [p, addr] = start(tcp, {"close"}, "estabcut");
    Conn k;
    connect(k, addr, 5000);
    EXPECT_EQ(k.rc, -1);
    EXPECT_EQ(k.c.asfcode, ASF_E_IO) << tcp;
    EXPECT_EQ(srv_state_of(k.a)->state, 100);
  }
}

TEST_F(Establish, ContinuationThenSecondReply) {
  for (int flag : {0, 1}) {
    auto [p, addr] = start(true, {"continue=" + std::to_string(flag)});
    Conn k;
    connect(k, addr, 5000);
    ASSERT_EQ(k.rc, 0) << k.c.asfcode;
    EXPECT_EQ(srv_state_of(k.a)->state, 11);
    asfctx_t c = ctx_for(k.a, 5000);
    int32_t rc = srv_connect_finish(&c, &k.q, nullptr);
    if (flag == 0) {
      EXPECT_EQ(rc, 0) << c.asfcode;
      EXPECT_EQ(srv_state_of(k.a)->state, 20);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(c.asfcode, ASF_REFUSED);
      EXPECT_EQ(c.oserr, -951);
      EXPECT_EQ(srv_state_of(k.a)->state, 100);
    }
    c = ctx_for(k.a);
    EXPECT_EQ(srv_connect_finish(&c, &k.q, nullptr), -1);
    EXPECT_EQ(c.asfcode, ASF_E_NOASSOC);
  }
}

TEST_F(Establish, OldFormPeer) {
  {
    auto [p, addr] = start(true, {"old-accept"});
    Conn k;
    connect(k, addr, 5000);
    ASSERT_EQ(k.rc, 0) << k.c.asfcode;
    EXPECT_EQ(srv_state_of(k.a)->state, 20);
    EXPECT_EQ(srv_state_of(k.a)->peer_level, 0);
    EXPECT_STREQ(k.q.rsvc->name, "srvdltx");
    EXPECT_EQ(static_cast<srv_status_t*>(k.q.rans.p)->word, 7);
    ASSERT_EQ(send(k.a, "old"), 0);
    EXPECT_EQ(receive(k.a, 3), "old");
  }
  {
    auto [p, addr] = start(true, {"old-error=-387"});
    Conn k;
    connect(k, addr, 5000);
    EXPECT_EQ(k.rc, -1);
    EXPECT_EQ(k.c.asfcode, ASF_REFUSED);
    EXPECT_EQ(k.c.oserr, -387);
    EXPECT_EQ(srv_state_of(k.a)->state, 100);
  }
}

// A peer below level 60 answers in the old form; the data road of the
// call interface (send buffer, send, receive) works on after it.
TEST_F(Establish, OldFormPeerThroughTheCallInterface) {
  auto [p, addr] = start(true, {"old-accept"});
  CallConnect k;
  ASSERT_EQ(k.call(addr.substr(0, addr.rfind('|') + 1) + "vnsoctcp", status), 0) << k.c.asfcode;
  asf_assoc_t* a = k.q.u.connect.assoc;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(srv_state_of(a)->peer_level, 0);
  for (const std::string text : {"old-call-1", "second"}) {
    asfctx_t c;
    ASSERT_EQ(call_send(a, text, c), 0) << c.asfcode;
    EXPECT_EQ(call_receive(a, text.size(), c), text) << c.asfcode;
  }
  disconnect(a);
}

// Time limits hold for the whole exchange, not for each read: a peer that
// answers one byte at a time, a client that sends its request one byte at
// a time, and a listener whose queue is full (its connect never completes)
// all end near the limit.
TEST_F(Establish, TimeLimitsCoverTheWholeExchange) {
  using clock = std::chrono::steady_clock;
  auto since = [](clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
  };
  {
    // srv_connect, one byte of the reply every 100 ms, a 400-ms limit.
    auto [p, addr] = start(true, {"trickle=100"});
    Conn k;
    auto t0 = clock::now();
    connect(k, addr, 400);
    auto ms = since(t0);
    EXPECT_EQ(k.rc, -1);
    EXPECT_EQ(k.c.asfcode, -27001);
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 3000);  // the faults took 15 to 47 s
  }
  {
    // The same through ASF_CONNECT with a 500-ms limit.
    auto [p, addr] = start(true, {"trickle=100"});
    CallConnect k;
    auto t0 = clock::now();
    int32_t rc = k.call(addr.substr(0, addr.rfind('|') + 1) + "vnsoctcp", status, 500);
    auto ms = since(t0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(k.c.asfcode, -27001);
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 3000);  // the faults took 15 to 47 s
  }
  {
    // A listener that never completes a connect: its queue is full.
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(::listen(ls, 0), 0);
    socklen_t sl = sizeof sin;
    ASSERT_EQ(::getsockname(ls, reinterpret_cast<sockaddr*>(&sin), &sl), 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    CallConnect k;
    auto t0 = clock::now();
    int32_t rc = k.call("127.0.0.1|" + std::to_string(ntohs(sin.sin_port)) + "|vnsoctcp", status, 500);
    auto ms = since(t0);
    ::close(filler);
    ::close(ls);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(k.c.asfcode, ASF_E_CONNECT);
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 3000);  // the faults took 15 to 47 s
  }
  {
    // ASF_ACCEPT with a 500-ms limit and a client trickling its request.
    char lstatus[2] = {}, sstatus[2] = {};
    asfctx_t c;
    asf_assoc_t* l = calls::listen("127.0.0.1|0|vnsoctcp", lstatus, &c);
    ASSERT_NE(l, nullptr) << c.asfcode << " " << c.oserr;
    int port = calls::port_of(l);
    Peer p({"client", "tcp", std::to_string(port), "frank", "pw", "trickle:100"});
    asfreq_t q{};
    asf_req_init(ASF_ACCEPT, &q);
    q.u.accept.status = sstatus;
    q.u.accept.negotiated = -1;
    c = ctx_for(l, 500);
    // The limit runs from the transport's accept: the client connects at
    // once, so the call ends near it.
    auto t0 = clock::now();
    EXPECT_EQ(ASF_Call(&c, &q), -1);
    auto ms = since(t0);
    EXPECT_EQ(c.asfcode, -27001);
    EXPECT_LT(ms, 3000);  // the faults took 15 to 47 s
    EXPECT_NE(p.line().find("trickled"), std::string::npos);
    EXPECT_EQ(calls::release(l, 0x8000, &c), 0) << c.asfcode;
  }
}

// A raw transport address carries the database before an '@' and no
// server name; an address without a service is refused.
TEST_F(Establish, RawAddressWithItsDatabase) {
  {
    auto [p, addr] = start(true, {"accept"});
    CallConnect k;
    std::string raw = addr.substr(0, addr.rfind('|') + 1) + "vnsoctcp";
    ASSERT_EQ(k.call("stores@" + raw, status), 0) << k.c.asfcode << " " << k.c.errstr;
    std::string req = p->line();
    EXPECT_NE(req.find("\"option\": \"-dstores\""), std::string::npos) << req;
    EXPECT_NE(req.find("\"server\": \"\""), std::string::npos) << req;
    EXPECT_EQ(req.find("vnsoctcp"), std::string::npos) << req;
    disconnect(k.q.u.connect.assoc);
  }
  for (const char* bad : {"127.0.0.1||vnsoctcp", "stores@127.0.0.1||vnsoctcp"}) {
    CallConnect k;
    EXPECT_EQ(k.call(bad, status), -1) << bad;
    EXPECT_EQ(k.c.asfcode, ASF_E_BADSERV) << bad;
  }
}

TEST_F(Establish, RawEntryAndModuleEntries) {
  // A module chain is never connected without its modules: with no
  // configuration of them, the connect fails before any transport.
  unsetenv("DALTRIXCONCSMCFG");
  Conn k;
  k.c = ctx_for();
  k.a = asf_create_assoc(&k.c, ASF_CLIENT, status);
  k.c = ctx_for(k.a);
  k.addr = "127.0.0.1|1|soctcp";
  k.e.addr = k.addr.data();
  k.e.server = const_cast<char*>("ol_csm");
  k.e.csm = const_cast<char*>("(SPWDCSM)");
  k.q.svc = &k.r.svc;
  k.q.ans = srv_answer_t{SRV_ANS_OPTS, &k.r.opts};
  EXPECT_EQ(srv_connect(&k.c, &k.e, &k.q, srv_self_identity(), nullptr), -1);
  EXPECT_EQ(k.c.asfcode, -14574);
  EXPECT_NE(std::strstr(k.c.errstr, "DALTRIXCONCSMCFG"), nullptr) << k.c.errstr;
  EXPECT_EQ(asf_transport_of(k.a), nullptr);
  // A missing service block.
  k.q.svc = nullptr;
  k.c = ctx_for(k.a);
  EXPECT_EQ(srv_connect(&k.c, &k.e, &k.q, srv_self_identity(), nullptr), -1);
  EXPECT_EQ(k.c.asfcode, ASF_E_ARG);
}

// Our listener with a Python client.
struct Listener {
  asf_assoc_t* l = nullptr;
  asf_assoc_t* s = nullptr;
  std::string addr;
  srv_entry_t e{};
  char lstatus[2] = {}, sstatus[2] = {};
  srv_acceptreq_t q{};
  asf_procid_t peer{};
  int32_t open(const std::string& a, asfctx_t& c) {
    c = ctx_for();
    l = asf_create_assoc(&c, ASF_LISTENER, lstatus);
    c = ctx_for(l);
    addr = a;
    std::memcpy(e.prefix, "vn", 2);
    std::memcpy(e.netproto, a.substr(a.rfind('|') + 1).c_str(), a.size() - a.rfind('|') - 1);
    e.server = const_cast<char*>("ol_srv");
    e.addr = addr.data();
    return srv_listen(&c, &e, 0, nullptr);
  }
  int32_t port() { return ntohs(static_cast<uint16_t>(asf_transport_of(l)->blk.sysaddr.tcp.port)); }
  int32_t accept(asfctx_t& c, uint32_t optword = 0) {
    c = ctx_for();
    s = asf_create_assoc(&c, ASF_SERVER, sstatus);
    q.level = -1;
    c = ctx_for(l, 10000);
    return srv_accept_verified(&c, s, &q, &peer, optword);
  }
  ~Listener() {
    asf_free_service(0, q.svc);
    srv_free_answer(&q.ans);
    srv_free_envlist(q.env);
    srv_free_procid(&peer);
    for (asf_assoc_t* a : {s, l}) {
      if (!a) continue;
      asfctx_t c = ctx_for(a);
      srv_release(&c, 10, nullptr);
      asf_destroy_assoc(a);
    }
  }
};

void listener_road(Establish* t, bool tcp, const std::string& password, int32_t want_err) {
  ASSERT_EQ(hivecfg_account_set("carol", "right-pw", 4321), 0);
  Listener ls;
  asfctx_t c;
  std::string path = t->pipe_path("estabsrv");
  ASSERT_EQ(ls.open(tcp ? "127.0.0.1|0|soctcp" : t->pipe_addr("estabsrv"), c), 0) << c.asfcode << " " << c.oserr;
  Peer p({"client", tcp ? "tcp" : "unix", tcp ? std::to_string(ls.port()) : path, "carol", password});
  int32_t rc = ls.accept(c);
  if (want_err == 0) {
    ASSERT_EQ(rc, 0) << c.asfcode << " " << c.oserr;
    EXPECT_STREQ(ls.q.svc->login.user, "carol");
    EXPECT_EQ(static_cast<srv_opts_t*>(ls.q.ans.p)->kind, 2);
    EXPECT_STREQ(static_cast<srv_opts_t*>(ls.q.ans.p)->value, "stores");
    EXPECT_EQ(srv_state_of(ls.s)->state, 13);
    // The host comes from the transport, not from what the client sent.
    if (tcp) { EXPECT_STREQ(ls.peer.host, "localhost"); }
    srv_status_t ok{};
    ok.kind = SRV_INNER_STATUS;
    srv_replyreq_t rr{0, -1, -1, {SRV_ANS_REPLY, &ok}};
    c = ctx_for(ls.s);
    ASSERT_EQ(srv_reply(&c, &rr, srv_self_identity()), 0) << c.asfcode;
    EXPECT_EQ(p.line(), "{\"type\": 2, \"level\": 61, \"err\": 0}");
    EXPECT_EQ(t->receive(ls.s, 12), "hello server");
    ASSERT_EQ(t->send(ls.s, "hello client"), 0);
    EXPECT_EQ(p.line(), "hello client");
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(c.asfcode, ASF_TRUSTFAIL);
    EXPECT_EQ(c.oserr, want_err);
    EXPECT_EQ(p.line(), "{\"type\": 3, \"level\": 61, \"err\": " + std::to_string(want_err) + "}");
  }
}

TEST_F(Establish, ListenerAdmitsTheRightPasswordOverTcp) { listener_road(this, true, "right-pw", 0); }
TEST_F(Establish, ListenerAdmitsTheRightPasswordOverThePipe) { listener_road(this, false, "right-pw", 0); }
TEST_F(Establish, ListenerRefusesAWrongPassword) {
  listener_road(this, true, "wrong-pw", ASF_E_NOUSER);
  listener_road(this, false, "wrong-pw", ASF_E_NOUSER);
}

TEST_F(Establish, LocalTrustOnlyWhenSetAndProvenByTheTransport) {
  const char* me = getenv("USER");
  std::string user = me && *me ? me : "root";
  // No password: not trusted while the setting is off, over either road.
  {
    Listener ls;
    asfctx_t c;
    std::string path = pipe_path("estabtrust");
    ASSERT_EQ(ls.open(pipe_addr("estabtrust"), c), 0);
    Peer p({"client", "unix", path, user, ""});
    EXPECT_EQ(ls.accept(c), -1);
    EXPECT_EQ(c.asfcode, ASF_TRUSTFAIL);
    EXPECT_EQ(c.oserr, ASF_E_UNTRUSTED);
  }
  setenv("SQLTRUSTLOCAL", "1", 1);
  {
    Listener ls;
    asfctx_t c;
    std::string path = pipe_path("estabtrust");
    ASSERT_EQ(ls.open(pipe_addr("estabtrust"), c), 0);
    Peer p({"client", "unix", path, user, ""});
    EXPECT_EQ(ls.accept(c), 0) << c.asfcode << " " << c.oserr;
  }
  {
    // Over TCP the kernel proves no local peer: still refused.
    Listener ls;
    asfctx_t c;
    ASSERT_EQ(ls.open("127.0.0.1|0|soctcp", c), 0);
    Peer p({"client", "tcp", std::to_string(ls.port()), user, ""});
    EXPECT_EQ(ls.accept(c), -1);
    EXPECT_EQ(c.oserr, ASF_E_UNTRUSTED);
  }
  unsetenv("SQLTRUSTLOCAL");
  // hosts.equiv admits a user without a password from the host the
  // transport reports, only with the entry's first security bit.
  std::string equiv = ntshim::files::windows_dir() + "/system32/drivers/etc";
  ASSERT_TRUE(std::filesystem::create_directories(equiv) || std::filesystem::is_directory(equiv));
  FILE* f = std::fopen((equiv + "/hosts.equiv").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("localhost\n", f);
  std::fclose(f);
  for (uint32_t optword : {1u, 0u}) {
    Listener ls;
    asfctx_t c;
    ASSERT_EQ(ls.open("127.0.0.1|0|soctcp", c), 0);
    Peer p({"client", "tcp", std::to_string(ls.port()), user, ""});
    EXPECT_EQ(ls.accept(c, optword), optword ? 0 : -1) << c.asfcode << " " << c.oserr;
  }
}

TEST(AccountStore, SaltedOwnerOnlyAndFailsClosed) {
  ntshim::TempRoot root;
  EXPECT_EQ(nt_user_verify("dave", 0, "pw", nullptr), -1);  // no store
  ASSERT_EQ(hivecfg_account_set("dave", "pw", 77), 0);
  ASSERT_EQ(hivecfg_account_set("erin", "pw", 78), 0);
  int32_t uid = 0;
  EXPECT_EQ(nt_user_verify("dave", 0, "pw", &uid), 0);
  EXPECT_EQ(uid, 77);
  EXPECT_EQ(nt_user_verify("dave", 0, "pW", nullptr), -1);
  EXPECT_EQ(nt_user_verify("dave", 0, nullptr, nullptr), -1);
  EXPECT_EQ(nt_user_verify("nobody", 0, "pw", nullptr), -1);
  std::string path = ntshim::path("hivecfg/accounts");
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512] = {}, line2[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  ASSERT_NE(std::fgets(line2, sizeof line2, f), nullptr);
  std::fclose(f);
  // Hashes, not passwords; the same password gets different salts.
  EXPECT_EQ(std::string(line).find(":pw:"), std::string::npos);
  EXPECT_EQ(std::strncmp(line, "dave:$6$", 8), 0) << line;
  EXPECT_NE(std::string(line).substr(5, 30), std::string(line2).substr(5, 30));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A store others may read admits nobody.
  chmod(path.c_str(), 0644);
  EXPECT_EQ(nt_user_verify("dave", 0, "pw", nullptr), -1);
  chmod(path.c_str(), 0600);
  EXPECT_EQ(hivecfg_account_remove("dave"), 0);
  EXPECT_EQ(nt_user_verify("dave", 0, "pw", nullptr), -1);
  EXPECT_EQ(nt_user_verify("erin", 0, "pw", nullptr), 0);
  EXPECT_EQ(hivecfg_account_set("bad:name", "pw", 1), -1);
}

}  // namespace

namespace {

// The connect service of ASF_Call runs the establishment for an entry with
// an engine prefix: accepted with the peer's reply in the request's
// targets, refused with the peer's error, and a slow peer within the
// connect's budget.
TEST_F(Establish, ConnectServiceOfTheCallInterface) {
  struct Case {
    std::vector<std::string> knobs;
    int32_t rc, code, oserr;
  } cases[] = {
      {{"accept"}, 0, 0, 0},
      {{"refuse=-387"}, -1, ASF_REFUSED, -387},
      {{"silent"}, -1, -27001, 0},
  };
  for (auto& cs : cases) {
    auto [p, addr] = start(true, cs.knobs);
    CallConnect k;
    asf_set_retry_delay([](uint32_t ms) { return ms; });
    int32_t rc = k.call(addr.substr(0, addr.rfind('|') + 1) + "vnsoctcp", status);
    asf_set_retry_delay(nullptr);
    auto& c = k.c;
    auto& q = k.q;
    EXPECT_EQ(rc, cs.rc) << cs.knobs[0] << " " << c.asfcode;
    EXPECT_EQ(c.asfcode, cs.code) << cs.knobs[0];
    if (cs.oserr) { EXPECT_EQ(c.oserr, cs.oserr); }
    if (rc != 0) continue;
    asf_assoc_t* a = q.u.connect.assoc;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(q.u.connect.reply, nullptr);
    EXPECT_EQ(static_cast<srv_status_t*>(q.u.connect.reply)->word, 5);
    EXPECT_STREQ(static_cast<srv_service_t*>(q.u.connect.replyinfo)->name, "sqlexec");
    EXPECT_EQ(a->rec->peer.pid > 0, true);
    EXPECT_STREQ(a->rec->peer.host, "peerhost");
    disconnect(a);
  }
}

}  // namespace

namespace {

// Listen, accept and respond of ASF_Call with the establishment: a Python
// client with the right password is accepted and answered, one with a
// wrong password gets status 8 with -951 here and the refusal there.
TEST_F(Establish, ListenAcceptRespondOfTheCallInterface) {
  ASSERT_EQ(hivecfg_account_set("frank", "good", 1000), 0);
  for (const char* pw : {"good", "bad"}) {
    char lstatus[2] = {}, sstatus[2] = {};
    asfctx_t c;
    asf_assoc_t* l = calls::listen("127.0.0.1|0|vnsoctcp", lstatus, &c);
    ASSERT_NE(l, nullptr) << c.asfcode << " " << c.oserr;
    int port = calls::port_of(l);
    Peer p({"client", "tcp", std::to_string(port), "frank", pw});
    asfreq_t q{};
    asf_req_init(ASF_ACCEPT, &q);
    q.u.accept.status = sstatus;
    q.u.accept.negotiated = -1;
    c = ctx_for(l);
    int32_t rc = ASF_Call(&c, &q);
    if (std::strcmp(pw, "good") == 0) {
      ASSERT_EQ(rc, 0) << c.asfcode << " " << c.oserr;
      asf_assoc_t* s = q.u.accept.assoc;
      ASSERT_NE(s, nullptr);
      EXPECT_STREQ(static_cast<srv_service_t*>(q.u.accept.service)->login.user, "frank");
      auto* ans = static_cast<srv_answer_t*>(q.u.accept.cred);
      ASSERT_EQ(ans->kind, SRV_ANS_OPTS);
      EXPECT_STREQ(static_cast<srv_opts_t*>(ans->p)->value, "stores");
      asfreq_t rr{};
      asf_req_init(ASF_RESPOND, &rr);
      rr.u.respond.proposed = 61;
      c = ctx_for(s);
      ASSERT_EQ(ASF_Call(&c, &rr), 0) << c.asfcode;
      EXPECT_EQ(p.line(), "{\"type\": 2, \"level\": 61, \"err\": 0}");
      EXPECT_EQ(receive(s, 12), "hello server");
      ASSERT_EQ(send(s, "hello client"), 0);
      EXPECT_EQ(p.line(), "hello client");
      EXPECT_EQ(calls::release(s, 0x8000, &c), 0) << c.asfcode;
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(c.asfcode, ASF_TRUSTFAIL);
      EXPECT_EQ(c.oserr, ASF_E_NOUSER);
      EXPECT_EQ(p.line(), "{\"type\": 3, \"level\": 61, \"err\": -951}");
      ASSERT_NE(q.u.accept.assoc, nullptr);  // kept for the caller to release
      EXPECT_EQ(calls::release(q.u.accept.assoc, 0x8000, &c), 0) << c.asfcode;
    }
    EXPECT_EQ(calls::release(l, 0x8000, &c), 0) << c.asfcode;
  }
}

}  // namespace

namespace {

// The authentication library is loaded from the configured absolute path
// only: the test library accepts; without a configured or installed one
// the call fails (the resolution then fails every connect with -25540).
TEST(AuthLibrary, LoadedFromTheConfiguredPathOnly) {
  char rec[SQ_AUTH_COPY] = "settings";
  setenv("SQLAUTHLIB", SQLRT_TEST_AUTHLIB, 1);
  EXPECT_EQ(sq_auth_call(rec), 1);
  setenv("SQLAUTHLIB", "libvornauth.so", 1);  // a bare name is never searched for
  EXPECT_EQ(sq_auth_call(rec), 0);
  unsetenv("SQLAUTHLIB");
  setenv("DALTRIXDIR", "/nonexistent-daltrix", 1);
  EXPECT_EQ(sq_auth_call(rec), 0);
  unsetenv("DALTRIXDIR");
}

}  // namespace

namespace {

// A client resolves "db@server" through the registry's server-connection
// table and connects to the Python peer over TCP and over the pipe in text
// form: accepted, refused with the peer's error, or timed out per the
// connect's budget.
TEST_F(Establish, ResolvedDatabaseAtServerOverTcpAndThePipe) {
  namespace reg = ntshim::reg;
  env_table_reset();
  for (const char* n : {"DALTRIXSERVER", "DBPATH", "DALTRIXSQLHOSTS", "DALTRIXDIR"}) unsetenv(n);
  setenv("SQLAUTHLIB", SQLRT_TEST_AUTHLIB, 1);
  auto entry = [](const std::string& server, const std::string& nettype, const std::string& host,
                  const std::string& service) {
    reg::Key k;
    ASSERT_EQ(reg::create_key(reg::local_root(reg::Root::LocalMachine), "SOFTWARE\\Daltrix\\SQLHOSTS\\" + server,
                              reg::kAllAccess, "", k),
              reg::kOk);
    ASSERT_EQ(reg::set_string(k, "HOST", host), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "SERVICE", service), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "PROTOCOL", nettype), reg::kOk);
    ASSERT_EQ(reg::set_string(k, "OPTIONS", ""), reg::kOk);
  };
  struct Case {
    bool tcp;
    const char* knob;
    int32_t rc, code, oserr;
  } cases[] = {
      {true, "accept", 0, 0, 0},      {false, "accept", 0, 0, 0},
      {true, "refuse=-951", -1, ASF_REFUSED, -951}, {false, "refuse=-951", -1, ASF_REFUSED, -951},
      {true, "silent", -1, -27001, 0}, {false, "silent", -1, -27001, 0},
  };
  for (auto& cs : cases) {
    auto [p, addr] = start(cs.tcp, {cs.knob}, "estabres");
    const char* cn = os_computername();
    if (cs.tcp) entry("ol_res", "vnsoctcp", "127.0.0.1", addr.substr(10, addr.rfind('|') - 10));
    else entry("ol_res", "vnipcnmp", cn ? cn : "", "estabres");
    CallConnect k;
    int32_t rc = k.call("stores@ol_res", status);
    auto& c = k.c;
    auto& q = k.q;
    std::string what = std::string(cs.tcp ? "tcp " : "pipe ") + cs.knob;
    EXPECT_EQ(rc, cs.rc) << what << " " << c.asfcode << " " << c.errstr;
    EXPECT_EQ(c.asfcode, cs.code) << what;
    if (cs.oserr) { EXPECT_EQ(c.oserr, cs.oserr) << what; }
    // The peer read the text form with the resolved names.
    std::string req = p->line();
    EXPECT_NE(req.find("\"-dstores\""), std::string::npos) << req;
    EXPECT_NE(req.find("\"server\": \"ol_res\""), std::string::npos) << req;
    EXPECT_NE(req.find("\"words\": [\"sqlexec\", \"alice\", \"-ps3cret\""), std::string::npos) << req;
    if (rc != 0) continue;
    asf_assoc_t* a = q.u.connect.assoc;
    ASSERT_EQ(send(a, "resolved"), 0);
    EXPECT_EQ(receive(a, 8), "resolved");
    disconnect(a);
  }
  unsetenv("SQLAUTHLIB");
}

}  // namespace

namespace {

// A client below level 60 sends the bare line (no header, no record): it
// is accepted as a text-form request of level 0 and answered in the old
// form, two words 15 in front of the accept record.
TEST_F(Establish, OldFormClientAtOurListener) {
  ASSERT_EQ(hivecfg_account_set("gina", "pw", 1001), 0);
  Listener ls;
  asfctx_t c;
  ASSERT_EQ(ls.open("127.0.0.1|0|soctcp", c), 0);
  Peer p({"client", "tcp", std::to_string(ls.port()), "gina", "pw", "bare"});
  ASSERT_EQ(ls.accept(c), 0) << c.asfcode << " " << c.oserr;
  srv_state_t* s = srv_state_of(ls.s);
  EXPECT_EQ(s->peer_level, 0);
  EXPECT_EQ(s->state, 13);
  EXPECT_EQ(ls.q.svc->layers.level1, 50);
  EXPECT_STREQ(static_cast<srv_opts_t*>(ls.q.ans.p)->value, "stores");
  srv_status_t ok{};
  ok.kind = SRV_INNER_STATUS;
  ok.word = 9;
  srv_replyreq_t rr{0, -1, -1, {SRV_ANS_REPLY, &ok}};
  c = ctx_for(ls.s);
  ASSERT_EQ(srv_reply(&c, &rr, srv_self_identity()), 0) << c.asfcode;
  EXPECT_EQ(p.line(), "{\"old\": \"000f000f000f0009" + std::string(24, '0') + "000c\"}");
  // A continuation is refused after an accept that allows only a final
  // reply; an old-form reply needs a status or list answer.
  Listener l2;
  ASSERT_EQ(l2.open("127.0.0.1|0|soctcp", c), 0);
  Peer p2({"client", "tcp", std::to_string(l2.port()), "gina", "pw", "bare"});
  l2.q.level = 60;
  c = ctx_for();
  l2.s = asf_create_assoc(&c, ASF_SERVER, l2.sstatus);
  c = ctx_for(l2.l, 10000);
  ASSERT_EQ(srv_accept_verified(&c, l2.s, &l2.q, &l2.peer, 0), 0);
  EXPECT_EQ(srv_state_of(l2.s)->state, 17);
  c = ctx_for(l2.s);
  EXPECT_EQ(srv_reply_continue(&c, &rr, srv_self_identity()), -1);
  EXPECT_EQ(c.asfcode, ASF_E_LISTENMODE);
  srv_replyreq_t bad{0, -1, -1, {SRV_ANS_OPTS, &ok}};
  c = ctx_for(l2.s);
  EXPECT_EQ(srv_reply(&c, &bad, srv_self_identity()), -1);
  EXPECT_EQ(c.asfcode, -25569);
}

}  // namespace

// A saved association rebuilt in another one: the establishment, the
// connection and the transport parts of the area byte for byte, then the
// data road of the restored association against the peer.
TEST_F(Establish, SaveAndRestoreInAnotherAssociation) {
  Conn k;
  ASSERT_NO_FATAL_FAILURE(connect_accepted(k));
  accepting->line();
  ASSERT_EQ(send(k.a, "before"), 0);
  ASSERT_EQ(receive(k.a, 6), "before");
  srv_state_t before = *srv_state_of(k.a);
  before.dfmt.ifmt[1] = 7;  // a data format that differs from the default
  srv_state_of(k.a)->dfmt = before.dfmt;

  char area[256];
  std::memset(area, 0xEE, sizeof area);
  asf_area_msg_t msg{0, area, sizeof area, 0};
  asfctx_t c = ctx_for(k.a);
  ASSERT_EQ(srv_save(&c, &msg), 0) << c.asfcode;
  EXPECT_EQ(msg.pos, 64 + 12 + 28 + 16);
  EXPECT_EQ(srv_state_of(k.a)->state, 60);
  int32_t lv = 0;
  EXPECT_EQ(mux_state_of(k.a, &lv, nullptr), 60);
  auto word = [&](int at) {
    int32_t w;
    std::memcpy(&w, area + at, 4);
    return w;
  };
  EXPECT_EQ(word(0), 20);
  EXPECT_EQ(word(4), 61);
  EXPECT_EQ(word(8), before.answer_kind);
  EXPECT_EQ(std::memcmp(area + 12, &before.layers, 28), 0);
  EXPECT_EQ(std::memcmp(area + 12, "vn\0\0\0\0\0\0", 8), 0);
  EXPECT_EQ(word(20), 61);
  EXPECT_EQ(std::memcmp(area + 24, "soctcp\0\0", 8), 0);
  EXPECT_EQ(word(32), 1);
  EXPECT_EQ(std::memcmp(area + 40, &before.dfmt, 24), 0);
  EXPECT_EQ(word(64), 20);  // the connection: state, level, peer level
  EXPECT_EQ(word(68), 61);
  EXPECT_EQ(word(72), 61);
  EXPECT_EQ(word(76), 0x2);  // the transport: client record, connected
  EXPECT_EQ(word(80), ASF_TP_CONNECTED);
  EXPECT_EQ(word(88 + 4), ASF_NET_TCP);
  EXPECT_GT(word(88 + 8), 0);  // buffer size
  EXPECT_EQ(word(88 + 12), 1);  // a socket record follows
  EXPECT_EQ(static_cast<uint8_t>(area[120]), 0xEE);  // nothing beyond

  // A saved association allows no traffic and no orderly release.
  c = ctx_for(k.a);
  EXPECT_EQ(srv_send(&c, -1, nullptr), -1);
  EXPECT_EQ(c.asfcode, ASF_E_NOASSOC);
  c = ctx_for(k.a);
  EXPECT_EQ(srv_release(&c, 0, nullptr), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);

  c = ctx_for();
  asf_assoc_t* b = asf_create_assoc(&c, ASF_CLIENT, status);
  ASSERT_NE(b, nullptr);
  asf_area_msg_t in{0, area, msg.pos, 0};
  c = ctx_for(b);
  ASSERT_EQ(srv_restore(&c, &in), 0) << c.asfcode << " " << c.oserr;
  EXPECT_EQ(in.pos, msg.pos);
  srv_state_t* s = srv_state_of(b);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, 20);
  EXPECT_EQ(s->peer_level, 61);
  EXPECT_EQ(s->answer_kind, before.answer_kind);
  EXPECT_EQ(std::memcmp(&s->layers, &before.layers, sizeof before.layers), 0);
  EXPECT_EQ(std::memcmp(&s->dfmt, &before.dfmt, sizeof before.dfmt), 0);
  int32_t fl = 0;
  EXPECT_EQ(mux_state_of(b, &lv, &fl), 20);
  EXPECT_EQ(lv, 61);
  EXPECT_EQ(fl, 0x4);  // opened by connect, not shared
  // The old association ends without closing the handed-over socket.
  c = ctx_for(k.a);
  EXPECT_EQ(srv_release(&c, 10, nullptr), 0);
  ASSERT_EQ(send(b, "after-restore"), 0);
  EXPECT_EQ(receive(b, 13), "after-restore");
  c = ctx_for(b);
  ASSERT_EQ(srv_interrupt(&c), 0) << c.asfcode;
  EXPECT_EQ(receive(b, 5), "OOB:B");
  c = ctx_for(b);
  EXPECT_EQ(srv_release(&c, 0, nullptr), 0) << c.asfcode;
  asf_destroy_assoc(b);
}

TEST_F(Establish, SaveAndRestoreErrors) {
  Conn k;
  ASSERT_NO_FATAL_FAILURE(connect_accepted(k));
  char area[256];
  asfctx_t c = ctx_for(k.a);
  EXPECT_EQ(srv_save(&c, nullptr), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
  // No room: the area ends before the establishment part, or before the
  // transport's; the association stays established when nothing was saved.
  asf_area_msg_t small{0, area, 40, 0};
  c = ctx_for(k.a);
  EXPECT_EQ(srv_save(&c, &small), -1);
  EXPECT_EQ(c.asfcode, ASF_E_NOGLOBAL);
  EXPECT_EQ(srv_state_of(k.a)->state, 20);
  ASSERT_EQ(send(k.a, "still"), 0);
  EXPECT_EQ(receive(k.a, 5), "still");
  asf_area_msg_t mid{0, area, 70, 0};
  c = ctx_for(k.a);
  EXPECT_EQ(srv_save(&c, &mid), -1);
  EXPECT_EQ(c.asfcode, ASF_E_NOGLOBAL);
  asf_area_msg_t tp{0, area, 100, 0};
  c = ctx_for(k.a);
  EXPECT_EQ(srv_save(&c, &tp), -1);
  EXPECT_EQ(c.asfcode, -1);  // the transport's own code for a short area

  // An association without blocks; a restore into one that already holds
  // a transport; a truncated area.
  c = ctx_for();
  asf_assoc_t* b = asf_create_assoc(&c, ASF_CLIENT, status);
  ASSERT_NE(b, nullptr);
  asf_area_msg_t full{0, area, sizeof area, 0};
  c = ctx_for(b);
  EXPECT_EQ(srv_save(&c, &full), -1);
  EXPECT_EQ(c.asfcode, ASF_E_NOASSOC);
  c = ctx_for(b);
  EXPECT_EQ(srv_restore(&c, nullptr), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
  asf_area_msg_t cut{0, area, 60, 0};
  c = ctx_for(b);
  EXPECT_EQ(srv_restore(&c, &cut), -1);
  EXPECT_EQ(c.asfcode, ASF_E_NOGLOBAL);
  c = ctx_for(k.a);
  EXPECT_EQ(srv_restore(&c, &full), -1);
  EXPECT_EQ(c.asfcode, ASF_E_NOGLOBAL);
  EXPECT_EQ(srv_state_of(k.a)->state, 20);
  asf_destroy_assoc(b);
}

TEST_F(Establish, InformationRequests) {
  Conn k;
  ASSERT_NO_FATAL_FAILURE(connect_accepted(k));
  asfctx_t c = ctx_for(k.a);
  asf_options_blk q{2, nullptr};
  ASSERT_EQ(srv_info(&c, &q), 0);
  EXPECT_EQ(q.value, &srv_state_of(k.a)->layers);
  EXPECT_EQ(std::memcmp(static_cast<srv_layers_t*>(q.value)->name2, "soctcp", 6), 0);
  int sentinel = 0;
  q = {258, &sentinel};
  EXPECT_EQ(srv_info(&c, &q), 0);
  EXPECT_EQ(q.value, &sentinel);
  // Request 9: the connection's user count and the association's flags.
  mux_usage_t u{};
  q = {9, &u};
  ASSERT_EQ(srv_info(&c, &q), 0);
  ASSERT_NE(u.users, nullptr);
  ASSERT_NE(u.flags, nullptr);
  EXPECT_EQ(*u.users, 1);
  EXPECT_EQ(*u.flags, 0x4);
  q = {9, nullptr};
  EXPECT_EQ(srv_info(&c, &q), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
  // Others go to the transport: 1 answers with nothing, 3 the socket.
  q = {1, &sentinel};
  c = ctx_for(k.a);
  EXPECT_EQ(srv_info(&c, &q), 0);
  EXPECT_EQ(q.value, nullptr);
  int32_t socks[2] = {-1, -1};
  q = {3, socks};
  EXPECT_EQ(srv_info(&c, &q), 0);
  EXPECT_GT(socks[0], 2);
  EXPECT_EQ(socks[0], socks[1]);
  EXPECT_EQ(srv_info(&c, nullptr), -1);
  EXPECT_EQ(c.asfcode, ASF_E_ARG);
  c = ctx_for();
  asf_assoc_t* b = asf_create_assoc(&c, ASF_CLIENT, status);
  c = ctx_for(b);
  q = {2, nullptr};
  EXPECT_EQ(srv_info(&c, &q), -1);
  EXPECT_EQ(c.asfcode, ASF_E_NOASSOC);
  asf_destroy_assoc(b);
}

// The asynchronous connect: the request goes out, the call returns in
// progress, and srv_connect_finish reads the reply and calls the caller's
// completion callback; accepted, refused with the peer's error, timed out.
int g_async_calls = 0;
int32_t g_async_code = 0;
void async_done(asfctx_t* c, asfreq_t*) {
  ++g_async_calls;
  g_async_code = c->asfcode;
}

TEST_F(Establish, AsynchronousConnectFinishedLater) {
  struct Case {
    std::vector<std::string> knobs;
    int32_t timeout, rc, code, oserr, state;
  } cases[] = {
      {{"accept"}, 10000, 0, 0, 0, 20},
      {{"refuse=-951"}, 10000, -1, ASF_REFUSED, -951, 100},
      {{"slow=3000"}, 200, -1, -27001, 0, 100},
      {{"continue=0"}, 10000, 0, 0, 0, 11},  // then the second reply
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.knobs[0]);
    auto [p, addr] = start(true, t.knobs);
    Conn k;
    ASSERT_NO_FATAL_FAILURE(prepare(k, addr, t.timeout));
    g_async_calls = 0;
    k.c.flags = 2;
    k.c.asyncfunc = async_done;
    ASSERT_EQ(srv_connect(&k.c, &k.e, &k.q, srv_self_identity(), &k.peer), 0) << k.c.asfcode;
    EXPECT_EQ(k.c.asfcode, ASF_INPROGRESS);
    EXPECT_EQ(srv_state_of(k.a)->state, 10);
    EXPECT_EQ(k.r.svc.layers.level1, -1);  // the caller's records are put back at once
    EXPECT_EQ(g_async_calls, 0);
    // Nothing travels before the connect is finished.
    asfctx_t x = ctx_for(k.a);
    EXPECT_EQ(srv_send(&x, -1, nullptr), -1);
    EXPECT_EQ(x.asfcode, ASF_E_NOASSOC);
    // The peer has the whole request already (but the slow one, which
    // reads after its pause).
    if (t.knobs[0] != "slow=3000") {
      EXPECT_NE(p->line().find("\"words\": [\"sqlexec\", \"alice\""), std::string::npos);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(srv_connect_finish(&k.c, &k.q, &k.peer), t.rc);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(k.c.asfcode, t.code);
    if (t.oserr) {
      EXPECT_EQ(k.c.oserr, t.oserr);
    }
    EXPECT_EQ(srv_state_of(k.a)->state, t.state);
    EXPECT_EQ(g_async_calls, 1);
    EXPECT_EQ(g_async_code, t.code);
    EXPECT_LT(ms, 2500);
    if (t.state == 11) {
      x = ctx_for(k.a, 10000);
      EXPECT_EQ(srv_connect_finish(&x, &k.q, nullptr), 0) << x.asfcode;
      EXPECT_EQ(srv_state_of(k.a)->state, 20);
    }
    if (t.state == 20) {
      EXPECT_EQ(srv_state_of(k.a)->peer_level, 61);
      EXPECT_STREQ(k.peer.host, "peerhost");
      ASSERT_EQ(k.q.rans.kind, SRV_ANS_REPLY);
      ASSERT_EQ(send(k.a, "async-ping"), 0);
      EXPECT_EQ(receive(k.a, 10), "async-ping");
    }
    // Finishing twice is refused.
    x = ctx_for(k.a);
    EXPECT_EQ(srv_connect_finish(&x, &k.q, nullptr), -1);
    EXPECT_EQ(x.asfcode, ASF_E_NOASSOC);
    EXPECT_EQ(g_async_calls, 1);
  }
}

namespace {

// The asynchronous connect and accept of the call interface: the call
// returns at once and the caller's callback tells the result.
struct AsyncDone {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  int32_t code = 0, oserr = 0;
  bool wait(int ms) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return calls > 0; });
  }
};
AsyncDone* g_done = nullptr;
void call_done(asfctx_t* c, asfreq_t*) {
  std::lock_guard<std::mutex> lk(g_done->m);
  ++g_done->calls;
  g_done->code = c->asfcode;
  g_done->oserr = c->oserr;
  g_done->cv.notify_all();
}

TEST_F(Establish, AsynchronousConnectOfTheCallInterface) {
  struct Case {
    std::vector<std::string> knobs;
    int32_t code, oserr;
    bool release;  // released while the connect runs
  } cases[] = {
      {{"accept"}, 0, 0, false},
      {{"refuse=-387"}, ASF_REFUSED, -387, false},
      {{"silent"}, -27001, 0, false},
      {{"slow=300"}, 0, 0, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.knobs[0]);
    auto [p, addr] = start(true, t.knobs);
    AsyncDone done;
    g_done = &done;
    CallConnect k;
    std::memset(k.r.svc.layers.name1, 0, 8);
    std::memset(k.r.svc.layers.name2, 0, 8);
    k.r.svc.layers.level1 = k.r.svc.layers.level2 = -1;
    k.spec = addr.substr(0, addr.rfind('|') + 1) + "vnsoctcp";
    asf_req_init(ASF_CONNECT, &k.q);
    k.q.u.connect.naming = 3;
    k.q.u.connect.server = k.spec.data();
    k.q.u.connect.status = status;
    k.q.u.connect.service = &k.r.svc;
    k.q.u.connect.envlist = &k.r.env;
    k.q.u.connect.cred = &k.ans;
    k.c = ctx_for(nullptr, 500);
    k.c.flags = 2;
    k.c.asyncfunc = call_done;
    ASSERT_EQ(ASF_Call(&k.c, &k.q), 0);
    // The request is the operation's until the callback: only the release
    // case looks at the association before (the peer's pause keeps the
    // connect running, and the release meets it under its mutex).
    if (t.release) {
      asf_assoc_t* made = k.q.u.connect.assoc;
      ASSERT_NE(made, nullptr);  // set at creation
      asfctx_t c;
      EXPECT_EQ(calls::release(made, 0x8000, &c), 0) << c.asfcode;  // waits in the association
    }
    ASSERT_TRUE(done.wait(10000)) << "no callback in time";
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.code, t.code);
    if (t.oserr) { EXPECT_EQ(done.oserr, t.oserr); }
    if (t.release || t.code < 0) {
      EXPECT_EQ(k.q.u.connect.assoc, nullptr);  // ended at the delivery
      continue;
    }
    if (t.code != 0) {
      asfctx_t c;
      EXPECT_EQ(calls::release(k.q.u.connect.assoc, 0x8000, &c), 0) << c.asfcode;
      continue;
    }
    asf_assoc_t* a = k.q.u.connect.assoc;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(static_cast<srv_status_t*>(k.q.u.connect.reply)->word, 5);
    asfctx_t c;
    ASSERT_EQ(call_send(a, "after-async", c), 0) << c.asfcode;
    EXPECT_EQ(call_receive(a, 11, c), "after-async");
    disconnect(a);
  }
  g_done = nullptr;
}

TEST_F(Establish, AsynchronousAcceptOfTheCallInterface) {
  ASSERT_EQ(hivecfg_account_set("frank", "good", 1000), 0);
  char lstatus[2] = {}, sstatus[2] = {};
  asfctx_t c;
  asf_assoc_t* l = calls::listen("127.0.0.1|0|vnsoctcp", lstatus, &c);
  ASSERT_NE(l, nullptr) << c.asfcode << " " << c.oserr;
  int port = calls::port_of(l);
  AsyncDone done;
  g_done = &done;
  asfreq_t q{};
  asf_req_init(ASF_ACCEPT, &q);
  q.u.accept.status = sstatus;
  q.u.accept.negotiated = -1;
  asfctx_t ac = ctx_for(l, 5000);
  ac.flags = 2;
  ac.asyncfunc = call_done;
  ASSERT_EQ(ASF_Call(&ac, &q), 0);
  // A second accept while the first runs: its slot is taken.
  asfreq_t q2{};
  asf_req_init(ASF_ACCEPT, &q2);
  q2.u.accept.status = sstatus;
  c = ctx_for(l);
  EXPECT_EQ(ASF_Call(&c, &q2), -1);
  EXPECT_EQ(c.asfcode, ASF_E_PENDING);
  Peer p({"client", "tcp", std::to_string(port), "frank", "good"});
  ASSERT_TRUE(done.wait(10000)) << "no callback in time";
  EXPECT_EQ(done.code, 0);
  asf_assoc_t* s = q.u.accept.assoc;
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(static_cast<srv_service_t*>(q.u.accept.service)->login.user, "frank");
  asfreq_t rr{};
  asf_req_init(ASF_RESPOND, &rr);
  rr.u.respond.proposed = 61;
  c = ctx_for(s);
  ASSERT_EQ(ASF_Call(&c, &rr), 0) << c.asfcode;
  EXPECT_EQ(p.line(), "{\"type\": 2, \"level\": 61, \"err\": 0}");
  EXPECT_EQ(call_receive(s, 12, c), "hello server");
  ASSERT_EQ(call_send(s, "hello client", c), 0);
  EXPECT_EQ(p.line(), "hello client");
  for (asf_assoc_t* x : {s, l}) {
    EXPECT_EQ(calls::release(x, 0x8000, &c), 0) << c.asfcode;
  }
  g_done = nullptr;
}

// Framed data (type 6 headers) on a connection that is not shared, against
// a raw socket peer that writes and reads the bytes as the layout gives them.
class FramedData : public ::testing::Test {
 protected:
  void SetUp() override { make(4096); }
  void make(int32_t bufsize) {
    if (a) asf_destroy_assoc(a);
    if (sv[1] >= 0) close(sv[1]);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = fuzz_tcp_assoc(sv[0], 2000, bufsize, &ctx);
    ASSERT_EQ(mux_set_framed(&ctx, 61), 0);
  }
  void TearDown() override {
    if (a) asf_destroy_assoc(a);
    if (sv[1] >= 0) close(sv[1]);
  }
  static std::string pkt(int32_t len, int32_t type, int32_t id, const std::string& body) {
    std::string h{static_cast<char>(len >> 8), static_cast<char>(len & 0xFF), static_cast<char>(type),
                  static_cast<char>(id), 0, 0};
    return h + body;
  }
  static std::string data(const std::string& body) {
    return pkt(static_cast<int32_t>(body.size()) + 6, 6, 0, body);
  }
  void peer_write(const std::string& b) {
    ASSERT_EQ(send(sv[1], b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  std::string peer_read(size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd p{sv[1], POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      char buf[256];
      ssize_t k = recv(sv[1], buf, std::min(sizeof buf, n - got.size()), 0);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }
  // One receive: its piece, or its asfcode in *code.
  int32_t piece(std::string* out) {
    asfctx_t c = calls::ctx_for(a, 5000);
    int32_t fw = 0;
    void* b = nullptr;
    if (srv_receive(&c, &fw, &b) != 0) return c.asfcode;
    auto* rb = static_cast<rscbufctl*>(b);
    out->assign(rb->p, static_cast<size_t>(rb->size));
    return 0;
  }
  asfctx_t ctx{};
  asf_assoc_t* a = nullptr;
  int sv[2] = {-1, -1};
};

TEST_F(FramedData, SendWritesAType6HeaderInFront) {
  ASSERT_EQ(calls::srv_send_text(a, "hello"), 0);
  EXPECT_EQ(peer_read(11), std::string("\x00\x0b\x06\x00\x00\x00hello", 11));
  ASSERT_EQ(calls::srv_send_text(a, std::string(2000, 'x')), 0);
  EXPECT_EQ(peer_read(2006), std::string("\x07\xd6\x06\x00\x00\x00", 6) + std::string(2000, 'x'));
  // The last buffer of an orderly release is framed as well.
  rscbufctl* b = nullptr;
  ASSERT_EQ(asf_buf_take(a, 1, &b), 0);
  asf_buf_reset(b);
  std::memcpy(b->p, "bye", 3);
  b->size = 3;
  asfctx_t c = calls::ctx_for(a, 5000);
  EXPECT_EQ(srv_release(&c, 0, b), 0);
  EXPECT_EQ(peer_read(9), std::string("\x00\x09\x06\x00\x00\x00" "bye", 9));
}

TEST_F(FramedData, PacketsOneAfterAnotherAndAcrossBuffers) {
  peer_write(data("hello") + data("world"));
  std::string got;
  ASSERT_EQ(piece(&got), 0);
  EXPECT_EQ(got, "hello");
  ASSERT_EQ(piece(&got), 0);
  EXPECT_EQ(got, "world");
  // Buffers of 64 bytes: a header split across two of them, a packet
  // longer than one returned in several pieces, none above a buffer.
  make(64);
  std::string first(55, 'a'), second;
  for (int i = 0; i < 300; ++i) second.push_back(static_cast<char>('A' + i % 26));
  peer_write(data(first) + data(second) + data("end"));
  std::string all;
  std::vector<size_t> sizes;
  while (all.size() < first.size() + second.size() + 3) {
    ASSERT_EQ(piece(&got), 0);
    ASSERT_LE(got.size(), 64u);
    sizes.push_back(got.size());
    all += got;
  }
  EXPECT_EQ(all, first + second + "end");
  EXPECT_GT(sizes.size(), 4u);
  EXPECT_EQ(sizes.front(), 55u);
}

TEST_F(FramedData, SubConnectionRequestRefusedWithoutAListener) {
  peer_write(pkt(6 + 20, 10, 1, std::string(20, 'r')) + data("after"));
  std::string got;
  ASSERT_EQ(piece(&got), 0);
  EXPECT_EQ(got, "after");
  EXPECT_EQ(peer_read(22), std::string("\x00\x16\x0c\x80\x00\x00", 6) + std::string(16, '\0'));
}

TEST_F(FramedData, MalformedHeadersFailAndTheAssociationStaysFailed) {
  struct Case {
    const char* what;
    std::string bytes;
    int32_t code;
  } cases[] = {
      {"length 6", pkt(6, 6, 0, ""), -25595},
      {"negative length", pkt(0x8001, 6, 0, "x"), -25595},
      {"a slot without sharing", pkt(7, 6, 1, "x"), -25595},
      {"sub-connection accept without sharing", pkt(7, 11, 1, "x"), -25595},
      {"sub-connection reject", pkt(7, 12, 1, "x"), -408},
      {"a connection reply", pkt(7, 2, 61, "x"), -408},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(4096);
    peer_write(c.bytes + data("never"));
    std::string got;
    EXPECT_EQ(piece(&got), c.code);
    EXPECT_EQ(piece(&got), -25595);
  }
}

}  // namespace
