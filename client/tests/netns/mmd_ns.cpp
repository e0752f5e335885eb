// The media-daemon client against the stand-in cbxmmd (and the stand-in
// cbxd for the credential), inside a private network namespace with a port
// mapper of its own: a save set streamed and read back byte for byte, and
// the daemon's busy, stall and status-2 answers.
#include <callnet/clnt.h>
#include <callnet/rpcstate.h>
#include <callnet/xdrfr.h>
#include <cbx/asdf.h>
#include <cbx/cbxstate.h>
#include <cbx/mmclnt.h>
#include <cbx/savefile.h>
#include <cbx/util.h>
#include <fcntl.h>
#include <hostbase/killevent.h>
#include <ntshim/testroot.h>
#include <poll.h>
#include <qev/vrdnauth.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "../../../resadmin/tests/keys_helper.h"
#include "cbx_test_util.h"
#include "ntest/net.h"
#include "ntest/peer.h"
#include "standin_peer.h"

using cbxtest::Bytes;
using cbxtest::oracle;

namespace {

// Sum of the milliseconds the client has asked to wait since SetUp, or since a test last zeroed
// it. Tests turn it into a retry count, for example 4000 for two waits of 2000.
std::atomic<uint64_t> delayed_ms{0};
// Takes the place of the library's delay: it records the request and returns at once, so retry
// pauses cost no real time but can still be checked.
uint32_t fake_delay(uint32_t ms) {
  delayed_ms += ms;
  return 0;
}

// Every select of the RPC library waits at most 500 ms, so a daemon that
// does not answer times a call out in half a second whatever its time-out.
int short_wait(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* limit) {
  // The wait is the smaller of the caller's limit and half a second: a limit of 0.2 s is kept,
  // while 25 s or a null limit becomes 0.5 s. Passing the local copy also keeps select, which on
  // Linux writes back the time left, from changing the caller's value.
  struct timeval t = {0, 500000};
  if (limit && (limit->tv_sec < t.tv_sec || (limit->tv_sec == 0 && limit->tv_usec < t.tv_usec))) t = *limit;
  return select(n, r, w, e, &t);
}

using Peer = ntest::Child;

// Fixture for the daemon tests. SetUp installs the delay and wait hooks but starts no process; a
// test calls start_mmd, and credential if it needs to authenticate, and then works through a
// handle. The daemon's side is checked through the files it writes in dir, events.log and
// stream.bin.
class MediaDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves before the hooks are installed. The test body is not run, but TearDown
    // still is.
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    dir = root.dir() + "/mmd";
    std::filesystem::create_directories(dir);
    hb_set_delay_func(fake_delay);
    // Setting CBX_NO_SHORT_WAIT keeps the library's own wait, so that time-outs last their full
    // length.
    if (!getenv("CBX_NO_SHORT_WAIT")) cn_set_wait(short_wait);
    delayed_ms = 0;
  }
  void TearDown() override {
    // Both hooks are process-wide, so they are cleared here to keep them from reaching the next
    // test.
    cn_set_wait(nullptr);
    hb_set_delay_func(nullptr);
  }
  // Starts a daemon and returns once it has printed its port line. The assertion at the end is
  // fatal to this helper alone: the calling test goes on after a failed start.
  void start_mmd(std::vector<std::string> extra = {}, uint32_t vers = 5) {
    std::vector<std::string> args = {"--dir", dir, "--register", "--vers", std::to_string(vers)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new child is built before the assignment releases the old one, so on a second start the
    // two overlap briefly. A test that needs the old daemon gone first resets mmd itself.
    mmd = std::make_unique<Peer>(CBX_MMD, args);
    ASSERT_EQ(mmd->line().rfind("port=", 0), 0u) << "stand-in cbxmmd did not start";
  }
  std::vector<std::string> events() { return cbxtest::log_lines(dir + "/events.log"); }
  size_t count(const std::string& prefix) { return cbxtest::lines_starting(events(), prefix); }
  // Waits (deadline 10 s) until the log holds `n` lines starting with prefix.
  bool wait_for(const std::string& prefix, size_t n) {
    // The log is read afresh in each round, up to 1000 rounds of 10 ms. usleep is a real pause,
    // unlike the client's delays, because another process has to make progress.
    for (int i = 0; i < 1000; ++i) {
      if (count(prefix) >= n) return true;
      usleep(10000);
    }
    return false;
  }
  // The bytes the daemon has saved so far. If the file does not exist the result is empty, not an
  // error.
  Bytes stored() {
    std::ifstream f(dir + "/stream.bin", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // A handle on the local daemon 0, connected (the waiting form).
  mm_handle* local_handle(uint32_t vers = 5) {
    // mm_version creates the handle because it is given a null one. The caller owns the result and
    // ends it with mm_exit, which also nulls the pointer.
    mm_handle* h = nullptr;
    mm_version(&h, vers);
    return h;
  }

  // A credential for "cbxmmd" from the stand-in cbxd, with the service
  // parameters that name the media daemon.
  bool credential(char** bytes, uint32_t* len, vrdnsvc_parms** svc) {
    // A fresh port for each call in this process (20103, 20104 and so on), so that a new cbxd does
    // not meet an earlier one's address.
    static int next_port = 20103;
    int port = next_port++;
    // Client and daemon must share one key file, so it is written and loaded here before cbxd is
    // started with the same path.
    std::string keys = qevtest::write_keys(root.dir());
    setenv("CBX_VRDN_KEYFILE", keys.c_str(), 1);
    if (vrdn_load_keys(keys.c_str()) != nullptr) return false;
    cbxd = std::make_unique<Peer>(CBX_CBXD, std::vector<std::string>{"--addr", "127.0.0.1", "--port",
                                                                     std::to_string(port), "--name", "127.0.0.1",
                                                                     "--keys", keys});
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CLIENT* c = nullptr;
    // The stand-in cbxd prints nothing: wait (10 s) until it answers.
    for (int i = 0; i < 1000 && !c; ++i) {
      // Reset for each attempt: -1 asks the library to open a socket of its own, and the call
      // stores the descriptor here.
      int sock = -1;
      c = cn_clnttcp_create(&sin, 390103, 2, &sock, 0, 0);
      if (!c) usleep(10000);
    }
    if (!c) {
      ADD_FAILURE() << "stand-in cbxd did not start";
      return false;
    }
    // On success bytes and svc belong to the caller, which releases them with free and
    // xdr_free_pointer.
    errinfo* e = vrdn_auth("127.0.0.1", c, "cbxmmd", nullptr, 1, nullptr, nullptr, bytes, len, svc);
    // clnt_destroy does not release the authentication object, and the pointer to it lives in the
    // client, so it has to go first.
    if (c->cl_auth) auth_destroy(c->cl_auth);
    clnt_destroy(c);
    if (e) ADD_FAILURE() << e->text;
    return e == nullptr && *svc != nullptr;
  }

  // Members are destroyed in reverse order, so both child processes are released before the
  // temporary directory they work in. Keep root declared first.
  ntshim::TempRoot root;
  std::string dir;
  std::unique_ptr<Peer> mmd;
  std::unique_ptr<Peer> cbxd;
};

// The save stream of the oracle's "savestream_3files" case.
Bytes build_stream() {
  // One mebibyte is ample for about 90000 bytes of file data plus headers; the encoder cannot grow
  // the buffer and would fail at its end.
  std::vector<char> buf(1 << 20);
  XDR x;
  xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
  const size_t sizes[] = {20000, 3, 70000};
  for (int i = 0; i < 3; ++i) {
    dosattr da{};
    da.fattr = {0x20, 1700000000, static_cast<uint32_t>(sizes[i])};
    // The attributes travel as opaque bytes inside the header, so they are encoded on their own
    // first. The header merely points at attrs and name, and both must live until xdr_sfhead has
    // run.
    Bytes attrs = cbxtest::encode([&](XDR* e) { return xdr_dosattr(e, &da); });
    std::string name = "/data/file" + std::to_string(i);
    sfhead h{};
    h.sf_magic = SF_MAGIC_CLEAR;
    h.sf_rec.sr_offset = static_cast<uint32_t>(i * 1000);
    h.sf_rec.sr_savetime = 1700000000;
    h.sf_rec.sr_appid = 1;
    h.sf_rec.sr_name = name.data();
    h.sf_rec.sr_ar = &Default_ar;
    h.sf_rec.sr_catype = CATYPE_DOS;
    h.sf_rec.sr_cattr = {static_cast<uint32_t>(attrs.size()), reinterpret_cast<char*>(attrs.data())};
    // A failed encoding step yields an empty result, which the test then reports as a mismatch
    // with the oracle.
    if (!xdr_sfhead(&x, &h)) return {};
    Bytes data = cbxtest::pattern(sizes[i], i);
    // File data is cut into sections of at most 8192 bytes: 20000 bytes give 8192, 8192 and 3616,
    // the 3-byte file gives one section, and 70000 bytes give eight full ones and 4464.
    for (size_t off = 0; off < data.size(); off += 8192) {
      size_t n = std::min<size_t>(8192, data.size() - off);
      // An 8-byte section header, the data, then four zero bytes, which leave room to round a
      // length such as 3 up to a 4-byte XDR unit.
      std::vector<char> sec(8 + n + 4);
      asdf_hdr hd{0x34, static_cast<uint32_t>(n)};
      memcpy(sec.data(), &hd, 8);
      memcpy(sec.data() + 8, data.data() + off, n);
      if (!asdf_write_section(&x, 0, reinterpret_cast<asdf_hdr*>(sec.data()), nullptr)) return {};
    }
    // A recognisable number per file (0x1000, 0x1001, 0x1002), not a sum over the data. The
    // reading side checks for the same numbers.
    checksum sum = 0x1000u + static_cast<uint32_t>(i);
    if (!savefile_fini(&x, 1, &sum)) return {};
  }
  // A zero word where the next header would start ends the stream; the reader sees it as sf_more
  // equal to 0.
  u_int end = 0;
  xdr_u_int(&x, &end);
  // The encoded length has to be taken before xdr_destroy; the rest of the buffer is unused.
  Bytes out(buf.begin(), buf.begin() + xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

TEST_F(MediaDaemon, SaveSetStreamsWithACredentialAndReadsBackIdentically) {
  char* bytes = nullptr;
  uint32_t len = 0;
  vrdnsvc_parms* svc = nullptr;
  start_mmd();
  ASSERT_TRUE(credential(&bytes, &len, &svc));
  EXPECT_STREQ(svc->text1, "127.0.0.1");
  EXPECT_EQ(svc->word1, 390104);
  EXPECT_EQ(svc->word2, 5);

  // The credential points at bytes without copying them here, so bytes is freed at the very end of
  // the test.
  vrdnauth_ocred cred{len, bytes};
  mm_handle* h = nullptr;
  errinfo* e = mm_pconn(&h, svc, &cred, 1);
  // The text after the assertion is evaluated only if it fails, so a null e is not dereferenced on
  // success.
  ASSERT_EQ(e, nullptr) << e->text;
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->host, "127.0.0.1");
  EXPECT_EQ(h->version, 5u);

  ss_t ss{};
  ss.client = const_cast<char*>("client1");
  ss.name = const_cast<char*>("set1");
  // The id goes out as -1, which the daemon logs as 4294967295, and the reply replaces it with the
  // assigned one. mm_sstart also fills in ss.ssid and ss.savetime.
  ssid_t ssid = static_cast<ssid_t>(-1);
  ASSERT_EQ(mm_sstart(h, &ss, 1700000000, &ssid), nullptr);
  EXPECT_EQ(ssid, 4242u);
  EXPECT_EQ(ss.ssid, 4242u);
  EXPECT_EQ(ss.savetime, 1700000000u);

  // Chunks of 16384 bytes: one through mm_chunk, the next through
  // mm_chunk2 as two areas (pieces of 8192), and so on; then a mark.
  Bytes stream = build_stream();
  Bytes want = oracle("savestream_3files");
  // Checked before sending, so that a later difference in the stored file points at the transfer
  // and not at the encoder.
  ASSERT_EQ(stream, want);
  size_t chunks = 0;
  for (size_t off = 0; off < stream.size(); off += 16384, ++chunks) {
    size_t n = std::min<size_t>(16384, stream.size() - off);
    char* p = reinterpret_cast<char*>(stream.data() + off);
    if (chunks % 2 == 0) {
      chunk_t c{static_cast<u_int>(n), p};
      ASSERT_EQ(mm_chunk(h, ssid, &c), nullptr);
    } else {
      // The first area takes up to 8192 bytes and the second the remainder. A last chunk of 5000
      // bytes would give areas of 5000 and 0.
      uint32_t a = static_cast<uint32_t>(std::min<size_t>(8192, n));
      mm_chunkbuf b{ssid, p, a, p + a, static_cast<uint32_t>(n - a)};
      ASSERT_EQ(mm_chunk2(h, &b), nullptr);
    }
  }
  ASSERT_EQ(mm_mark(h, ssid, 3), nullptr);
  ASSERT_EQ(mm_send(h, ssid, 0, 0), nullptr);
  EXPECT_EQ(stored(), want);
  // A two-area chunk is logged as one of 16384 bytes, so the last, shorter chunk is the sole one
  // not counted here.
  EXPECT_EQ(count("chunk ssid 4242 len 16384"), chunks - 1);
  EXPECT_EQ(count("mark ssid 4242 word 3"), 1u);
  EXPECT_GE(count("auth 30013 kind 0"), 1u);
  EXPECT_EQ(count("sstart flavour 30013 time 1700000000 ssid 4294967295 client client1 name set1"), 1u);

  // The recover stream through procedures 6 to 8.
  rstart_reply rr{};
  ASSERT_EQ(mm_rstart(h, const_cast<char*>("client1"), nullptr, 0, &rr), nullptr);
  ASSERT_NE(rr.info, nullptr);
  uint32_t sid = static_cast<uint32_t>(rr.info->w2);
  EXPECT_EQ(sid, 77u);
  // Running the XDR routine on __xdr releases what decoding allocated. The session id was copied
  // out above because rr.info is gone after this.
  xdr_rstart_reply(&__xdr, &rr);
  XDR* rx = nullptr;
  ASSERT_EQ(mm_retrieve(h, sid, &rx), nullptr);
  ASSERT_NE(rx, nullptr);
  // Read file by file as the engine does, keeping the bytes read.
  const size_t sizes[] = {20000, 3, 70000};
  // asdf_read_section keeps its buffer in these three variables from one section to the next. They
  // therefore live outside both loops, and raw is freed once at the end.
  char* raw = nullptr;
  char* aligned = nullptr;
  uint32_t room = 0;
  for (int i = 0;; ++i) {
    sfhead fh{};
    ASSERT_TRUE(xdr_sfhead(rx, &fh));
    if (fh.sf_more == 0) {
      EXPECT_EQ(i, 3);
      break;
    }
    // Stops a stream with too many files before sizes[i] would be read past its end.
    ASSERT_LT(i, 3);
    EXPECT_EQ(std::string(fh.sf_rec.sr_name), "/data/file" + std::to_string(i));
    Bytes data;
    for (;;) {
      asdf_hdr* hd = nullptr;
      ASSERT_EQ(asdf_read_section(rx, 1, &hd, &raw, &aligned, &room), 1);
      // A section of type 0 ends the file's data; its checksum follows directly in the stream.
      if (hd->type == 0) break;
      // The data starts right behind the section header. It is copied out because the next read
      // uses the same buffer.
      auto* d = reinterpret_cast<uint8_t*>(hd + 1);
      data.insert(data.end(), d, d + hd->length);
    }
    checksum sum = 0;
    ASSERT_TRUE(xdr_checksum(rx, &sum));
    EXPECT_EQ(sum, 0x1000u + static_cast<uint32_t>(i));
    EXPECT_EQ(data, cbxtest::pattern(sizes[i], i));
    xdr_sfhead(&__xdr, &fh);
  }
  free(raw);
  rstatus_reply rs{};
  // Ending the recover session also ends the handle and nulls h, so no mm_exit follows and rx must
  // not be used any more.
  ASSERT_EQ(mm_rend(&h, sid, &rs), nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(rs.err.number, 0);
  xdr_rstatus_reply(&__xdr, &rs);
  EXPECT_EQ(count("retrieve 77"), 1u);
  EXPECT_EQ(count("rend 77"), 1u);
  free(bytes);
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
}

TEST_F(MediaDaemon, BusySaveSetStartsBecomeTheBusyError) {
  // The daemon refuses the first two starts; the third, after the loop, succeeds on the same
  // handle.
  start_mmd({"--busy", "2"});
  mm_handle* h = local_handle();
  ss_t ss{};
  for (int i = 0; i < 2; ++i) {
    ssid_t ssid = static_cast<ssid_t>(-1);
    errinfo* e = mm_sstart(h, &ss, 0, &ssid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number, -13);
    EXPECT_STREQ(e->text, "media daemon busy %s");  // the daemon's text, as it is
    // A refused start must leave the caller's id untouched.
    EXPECT_EQ(ssid, static_cast<ssid_t>(-1));
  }
  ssid_t ssid = static_cast<ssid_t>(-1);
  EXPECT_EQ(mm_sstart(h, &ss, 0, &ssid), nullptr);
  EXPECT_EQ(ssid, 4242u);
  mm_exit(&h);
  EXPECT_EQ(h, nullptr);
}

TEST_F(MediaDaemon, BusyEndsAreRetriedAndFlaggedFromTheNinthAttempt) {
  // Nine busy answers make ten sends in one mm_send call, with nine waits of 2000 ms, 18000 in
  // total.
  start_mmd({"--send-busy", "9"});
  mm_handle* h = local_handle();
  ss_t ss{};
  ssid_t ssid = static_cast<ssid_t>(-1);
  ASSERT_EQ(mm_sstart(h, &ss, 0, &ssid), nullptr);
  ASSERT_EQ(mm_send(h, ssid, 0, 5), nullptr);
  std::vector<std::string> sends;
  for (auto& l : events())
    if (l.rfind("send ", 0) == 0) sends.push_back(l);
  ASSERT_EQ(sends.size(), 10u);
  // Attempts one to eight carry word1 0; the ninth and tenth (i of 8 and 9) carry 1.
  for (size_t i = 0; i < sends.size(); ++i)
    EXPECT_EQ(sends[i], "send ssid 4242 word1 " + std::string(i < 8 ? "0" : "1") + " word2 5 discarded 0") << i;
  EXPECT_EQ(delayed_ms.load(), 9u * 2000u);
  // With the clone flag a busy end is reported at once.
  start_mmd({"--send-busy", "1"}, 105);
  mm_handle* c = local_handle(105);
  // The flag is set by hand here; mm_clonestart would normally set it.
  c->clone = 1;
  ASSERT_EQ(mm_null_old(c), nullptr);
  errinfo* e = mm_send(c, 1, 0, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, 2);
  mm_exit(&c);
  mm_exit(&h);
}

TEST_F(MediaDaemon, PingsThatTimeOutAreRetriedAndOtherFailuresGiveUp) {
  char* bytes = nullptr;
  uint32_t len = 0;
  vrdnsvc_parms* svc = nullptr;
  ASSERT_TRUE(credential(&bytes, &len, &svc));
  // A shallow copy: its strings still belong to svc, which therefore has to outlive parms.
  vrdnsvc_parms parms = *svc;
  vrdnauth_ocred cred{len, bytes};
  // The first two pings are logged but not answered and the third succeeds, hence three log lines
  // and two waits.
  start_mmd({"--ping-drop", "2"});
  mm_handle* h = nullptr;
  errinfo* pe = mm_pconn(&h, &parms, &cred, 1);
  ASSERT_EQ(pe, nullptr) << pe->text;
  EXPECT_EQ(count("ping"), 3u);
  EXPECT_EQ(delayed_ms.load(), 2u * 2000u);
  mm_exit(&h);

  // The daemon is stopped before its log is removed, and the delay sum is zeroed, so that the
  // counts below belong to the second half alone.
  mmd.reset();
  std::filesystem::remove(dir + "/events.log");
  delayed_ms = 0;
  // Ten refusals are more than the client will sit through: it pings five times with four waits
  // between, then returns the error and leaves h null.
  start_mmd({"--ping-refuse", "10"});
  errinfo* e = mm_pconn(&h, &parms, &cred, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 2);
  EXPECT_EQ(ERR_CODE(e->number), RPC_SYSTEMERROR);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(count("ping"), 5u);
  EXPECT_EQ(delayed_ms.load(), 4u * 2000u);
  free(bytes);
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
}

// The time in seconds that the client sees while fake_clock is installed.
int32_t fake_now;
int32_t fake_clock() { return fake_now; }

TEST_F(MediaDaemon, CheckingCallsPingAnOldConnectionAndOneWayCallsArrive) {
  start_mmd();
  mm_handle* h = local_handle();
  mm_set_clock(fake_clock);
  fake_now = 10000;
  ASSERT_EQ(mm_check(h, const_cast<char*>("a"), const_cast<char*>("b")), nullptr);  // connects
  ASSERT_EQ(mm_null(h), nullptr);
  EXPECT_EQ(h->last_ping, 10000);
  size_t pings = count("ping");
  // Exactly 60 seconds after the last ping no new one is sent; at 61 one is. The limit is thus
  // "more than 60".
  fake_now = 10060;
  ASSERT_EQ(mm_check(h, nullptr, nullptr), nullptr);
  EXPECT_EQ(count("ping"), pings);
  fake_now = 10061;
  ASSERT_EQ(mm_check(h, nullptr, nullptr), nullptr);
  EXPECT_EQ(count("ping"), pings + 1);
  // TearDown does not touch the clock, so the test puts the real one back itself.
  mm_set_clock(nullptr);

  char n[] = "dev";
  vol_t vol{};
  ichunk_t pieces[2] = {{-1, 0, 0, 100}, {3, 1, 0, 16}};
  attrlist none = nullptr;
  ASSERT_EQ(mm_deactivate(h, n, n, n, n, 1), nullptr);
  ASSERT_EQ(mm_read_label(h, n, &vol, 0), nullptr);
  ASSERT_EQ(mm_write_label(h, n, nullptr), nullptr);
  ASSERT_EQ(mm_monitor_device(h, n, n, n, n), nullptr);
  ASSERT_EQ(mm_setup_save_session(h, n, 2), nullptr);
  ASSERT_EQ(mm_setup_recover_session(h, n), nullptr);
  ASSERT_EQ(mm_setup_clone_save_session(h, &none), nullptr);
  ASSERT_EQ(mm_setup_clone_recover_session(h, nullptr), nullptr);
  ASSERT_EQ(mm_ichunk_send(h, 7, 2, pieces), nullptr);
  ASSERT_EQ(mm_recover_space(h, n, nullptr), nullptr);
  // One-way calls have no reply, so their log lines may appear after the calls return and must be
  // waited for. Three lines for procedure 10 match the three mm_check calls above.
  for (int p : {9, 10, 11, 12, 15, 18, 19, 20, 21, 22})
    EXPECT_TRUE(wait_for("oneway " + std::to_string(p), p == 10 ? 3 : 1)) << p;
  EXPECT_TRUE(wait_for("oneway 17 count 2", 1));
  mm_exit(&h);
}

TEST_F(MediaDaemon, CloneStreamsAndImmediateSetUp) {
  start_mmd();
  mm_handle* h = local_handle();
  ssid_t id = 0;
  ASSERT_EQ(mm_clonestart(h, nullptr, &id), nullptr);
  EXPECT_EQ(id, 5151u);
  EXPECT_EQ(h->clone, 1);
  ASSERT_EQ(mm_cloneend(h, id), nullptr);
  EXPECT_EQ(h->clone, 0);
  // A null pointer and a pointer to an empty list are different arguments, and the daemon must see
  // them as absent and empty.
  attrlist empty = nullptr;
  ASSERT_EQ(mm_clonestart(h, &empty, &id), nullptr);
  EXPECT_EQ(count("clonestart attrs absent"), 1u);
  EXPECT_EQ(count("clonestart attrs empty"), 1u);
  mm_cloneend(h, id);

  ichunk_setup_results r{};
  ASSERT_EQ(mm_ichunk_setup(h, 4242, &r), nullptr);
  EXPECT_EQ(count("ichunk_setup ssid 4242 version 0x6148006"), 1u);
  ASSERT_NE(r.name, nullptr);
  ASSERT_EQ(std::string(r.name).rfind("nt:cbxsm", 0), 0u);
  // Skips the three characters "nt:" and puts a slash in front, which gives the POSIX shared
  // memory name. The string is a copy, so it stays valid after r is released.
  std::string shm = std::string("/") + (r.name + 3);
  EXPECT_EQ(r.ctl_offset, 0);
  EXPECT_EQ(r.note_size, 16);
  int fd = shm_open(shm.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner-only
  EXPECT_EQ(st.st_size, r.size);
  // Maps 50 words of 4 bytes, of which words 1 to 4 are checked.
  void* m = mmap(nullptr, 4 * 50, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  // The control block in native words, as the client reads it.
  const auto* w = static_cast<const int32_t*>(m);
  EXPECT_EQ(w[1], 1);
  EXPECT_EQ(w[2], 4096);
  EXPECT_EQ(w[3], 65536);
  EXPECT_EQ(w[4], 8);
  // The size follows from the words above: 4096 for the control block plus 8 buffers of 65536
  // gives 528384.
  EXPECT_EQ(r.size, 4096 + 8 * 65536);
  munmap(m, 4 * 50);
  close(fd);
  // A POSIX shared memory name outlives the processes that use it, so the test removes it.
  shm_unlink(shm.c_str());
  xdr_ichunk_setup_results(&__xdr, &r);
  mm_exit(&h);

  start_mmd({"--no-ichunk"}, 205);
  mm_handle* f = local_handle(205);
  ASSERT_EQ(mm_null_old(f), nullptr);
  errinfo* e = mm_ichunk_setup(f, 1, &r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 2);
  EXPECT_EQ(ERR_CODE(e->number), 10);
  mm_exit(&f);
}

TEST_F(MediaDaemon, CloneRecoverStartKeepsItsStream) {
  start_mmd();
  mm_handle* h = local_handle();
  crstart_reply r{};
  ASSERT_EQ(mm_crstart(h, nullptr, const_cast<char*>("pool"), &r), nullptr);
  ASSERT_NE(r.info, nullptr);
  EXPECT_EQ(r.info->w2, 78);
  EXPECT_EQ(count("crstart pool"), 1u);
  // The stream is fetched separately from the reply, which can be released while the handle is
  // still open.
  XDR* x = get_clone_xdrs();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->x_op, XDR_DECODE);
  xdr_crstart_reply(&__xdr, &r);
  mm_exit(&h);
}

// Global because the callback is a plain function; the test zeroes it before use.
int polls;
int32_t count_polls(const struct timeval*, void*) {
  ++polls;
  return 0;
}

TEST_F(MediaDaemon, CallbacksAndHandleChecks) {
  start_mmd();
  mm_handle* h = local_handle();
  polls = 0;
  ASSERT_EQ(mm_set_callback(h, count_polls, nullptr), nullptr);
  ssid_t ssid = static_cast<ssid_t>(-1);
  ss_t ss{};
  ASSERT_EQ(mm_sstart(h, &ss, 0, &ssid), nullptr);
  EXPECT_GT(polls, 0);
  // The same version keeps the handle; another replaces it.
  mm_handle* same = h;
  // After this call same serves for comparison only, since the version change below replaces the
  // handle it points to.
  mm_version(&h, 5);
  EXPECT_EQ(h, same);
  EXPECT_NE(h->clnt, nullptr);
  mm_version(&h, 105);
  EXPECT_EQ(h->clnt, nullptr);
  EXPECT_EQ(h->version, 105u);
  mm_exit(&h);

  // A credential's parameters without a host name: no handle.
  char* bytes = nullptr;
  uint32_t len = 0;
  vrdnsvc_parms* svc = nullptr;
  ASSERT_TRUE(credential(&bytes, &len, &svc));
  vrdnsvc_parms parms = *svc;
  // Only the copy loses its host name; svc keeps the original pointer, which is put back below to
  // show that the same credential then works.
  parms.text1 = const_cast<char*>("");
  vrdnauth_ocred cred{len, bytes};
  mm_handle* none = nullptr;
  EXPECT_NE(mm_pconn(&none, &parms, &cred, 0), nullptr);
  EXPECT_EQ(none, nullptr);
  parms.text1 = svc->text1;
  ASSERT_EQ(mm_pconn(&none, &parms, &cred, 0), nullptr);
  mm_exit(&none);
  free(bytes);
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
}

// Every way the client connects to the daemon (the waiting form, the
// checking form, the authenticated connection) has its 18432-byte buffers
// in force before the connection is made, so the window offered in the
// handshake stays within them. Sized only afterwards, the daemon kept
// sending segments the buffer could not take, and Linux held it on its
// zero-window probe timer: restores stalled for up to minutes.
TEST_F(MediaDaemon, TheDaemonsConnectionIsSizedBeforeItIsMade) {
  start_mmd();
  char* bytes = nullptr;
  uint32_t len = 0;
  vrdnsvc_parms* svc = nullptr;
  ASSERT_TRUE(credential(&bytes, &len, &svc));
  vrdnauth_ocred cred{len, bytes};
  // Linux reports a different figure from the one asked for, so the sockets are compared with what
  // it grants for 18432 and not with 18432 itself.
  const int rcv = ntest::granted_buffer(SO_RCVBUF, 18432);
  const int snd = ntest::granted_buffer(SO_SNDBUF, 18432);
  // Without this gap a connection left at the system's size would look the same as a sized one,
  // and the checks below would prove nothing.
  ASSERT_LT(rcv, ntest::granted_buffer(SO_RCVBUF, 0));
  struct Case {
    const char* how;
    std::function<errinfo*(mm_handle**)> open;
  };
  const Case cases[] = {
      {"waiting form",
       [](mm_handle** h) {
         mm_version(h, 5);
         // Setting a null callback serves here just to make the handle connect.
         return mm_set_callback(*h, nullptr, nullptr);
       }},
      {"checking form",
       [](mm_handle** h) {
         mm_version(h, 5);
         return mm_check(*h, const_cast<char*>("a"), const_cast<char*>("b"));
       }},
      {"authenticated", [&](mm_handle** h) { return mm_pconn(h, svc, &cred, 1); }},
  };
  for (const Case& k : cases) {
    mm_handle* h = nullptr;
    errinfo* e = k.open(&h);
    ASSERT_EQ(e, nullptr) << k.how << ": " << e->text;
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h->clnt, nullptr) << k.how;
    int fd = -1;
    // The descriptor still belongs to the client and must not be closed here.
    clnt_control(h->clnt, CLGET_FD, reinterpret_cast<char*>(&fd));
    const ntest::SockWindow w = ntest::sock_window(fd);
    EXPECT_EQ(w.rcvbuf, rcv) << k.how;
    EXPECT_EQ(w.sndbuf, snd) << k.how;
    EXPECT_LE(w.clamp, rcv) << k.how;
    // TCP fixes the window scale in the handshake. A scale of 0 therefore shows that the small
    // buffer was in force before connecting; shrinking it later could not change this.
    EXPECT_EQ(w.rcv_wscale, 0) << k.how;
    mm_exit(&h);
  }
  // Clients the thread makes afterwards for others keep the system's own.
  CLIENT* c = clnt_buf_create(nullptr, MMPROG, 5, "tcp", 0, 0);
  ASSERT_NE(c, nullptr);
  int fd = -1;
  clnt_control(c, CLGET_FD, reinterpret_cast<char*>(&fd));
  EXPECT_GT(ntest::sock_window(fd).clamp, rcv);
  clnt_destroy(c);
  free(bytes);
  xdr_free_pointer(reinterpret_cast<xdrproc_t>(xdr_vrdnsvc_parms), svc);
}

TEST_F(MediaDaemon, HostsAndMissingHandles) {
  // No daemon is started in this test: the handle exists but has no connection, which is what the
  // errors below rely on.
  mm_handle* h = local_handle();
  EXPECT_EQ(mm_server(h, "localhost"), nullptr);
  // The local machine is kept as a null host name.
  EXPECT_EQ(h->host, nullptr);
  errinfo* e = mm_server(h, "no-such-host.invalid");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 5);
  e = mm_null(h);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "No mm_handle for cbxmmd 0");
  // The hundreds of the version select the daemon named in the message: version 5 gives cbxmmd 0
  // and version 205 gives cbxmmd 2.
  mm_version(&h, 205);
  EXPECT_EQ(h->version, 205u);
  e = mm_null(h);
  EXPECT_STREQ(e->text, "No mm_handle for cbxmmd 2");
  mm_exit(&h);
  // The first call nulled h, so this one checks that ending a null handle is accepted.
  mm_exit(&h);
}

}  // namespace
