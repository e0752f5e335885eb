// Recover sessions against the stand-in cbxd (lookups, version lists,
// volume questions, recover start and retrieve) and the stand-in cbxmmd
// (binding and the media daemon's recover stream), in a private network
// namespace with its own port mapper. The stored save stream comes from the
// Python writer of the save-stream tables; the recovered bytes must equal it.
#include <callnet/clnt.h>
#include <callnet/rpcstate.h>
#include <callnet/xdrfr.h>
#include <cbx/asdf.h>
#include <cbx/cbxstate.h>
#include <cbx/fxclnt.h>
#include <cbx/mmclnt.h>
#include <cbx/recover.h>
#include <cbx/savefile.h>
#include <cbx/session.h>
#include <hostbase/killevent.h>
#include <hostbase/output.h>
#include <ntshim/testroot.h>
#include <poll.h>
#include <qev/vrdnauth.h>
#include <signal.h>
#include <sys/select.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "../../../resadmin/tests/keys_helper.h"
#include "cbx_test_util.h"
#include "netns/standin_peer.h"
#include "cbxdrec.h"

using cbxtest::Bytes;
using cbxtest::oracle;

namespace {

// Returns at once, so waits the library takes through its delay hook cost the tests no time. SetUp
// installs it and TearDown removes it.
uint32_t fake_delay(uint32_t) { return 0; }

// This number ties three things together: the stored stream's file name (4242.ss in the store),
// the session id in the recover lists, and the w2 word that a recover start is expected to give
// back.
constexpr uint32_t kSsid = 4242;
constexpr int32_t kSaveTime = 1700000000;

// Where each file of the stored stream begins and ends.
struct FileSpan {
  std::string name;
  // Counted in bytes from the start of the stream. The length runs from the file's header through
  // its checksum, so off + len is where the next file's header begins.
  uint32_t off, len;
};

// Walks the stream with the library's own decoders and notes the position before each header and
// after each checksum. The walk stops at a header that fails to decode or has sf_more 0, so the
// closing header belongs to no span.
std::vector<FileSpan> spans(const Bytes& stream) {
  cbxtest::Decoder d(stream);
  std::vector<FileSpan> out;
  char* raw = nullptr;
  char* aligned = nullptr;
  uint32_t room = 0;
  for (;;) {
    uint32_t start = d.pos();
    sfhead h{};
    if (!xdr_sfhead(&d.x, &h) || h.sf_more == 0) break;
    for (;;) {
      asdf_hdr* hd = nullptr;
      // A section of type 0 ends the file's data, and a failed read leaves the loop too. The three
      // buffer variables carry over from one call to the next, so raw is freed once, after the
      // last file.
      if (asdf_read_section(&d.x, 1, &hd, &raw, &aligned, &room) != 1 || hd->type == 0) break;
    }
    checksum sum;
    xdr_checksum(&d.x, &sum);
    out.push_back({h.sf_rec.sr_name, start, d.pos() - start});
    // Running a decoded object through __xdr releases what decoding allocated. The span has
    // already copied the name into its own string, so this has to stay behind the push_back.
    xdr_sfhead(&__xdr, &h);
  }
  free(raw);
  return out;
}

class Recover : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip ends SetUp and the test body is not run, but googletest still calls TearDown, which
    // therefore has to cope with thread state that nothing has filled.
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    store = root.dir() + "/store";
    std::filesystem::create_directories(store);
    std::filesystem::create_directories(root.dir() + "/mmd");
    hb_set_delay_func(fake_delay);
    stream = oracle("savestream_3files");
    ASSERT_FALSE(stream.empty());
    std::ofstream(store + "/" + std::to_string(kSsid) + ".ss", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    files = spans(stream);
    // The tests index files[0] to files[2] without further checks and rely on this count.
    ASSERT_EQ(files.size(), 3u);
    // Needs files to be filled, since the records take their offsets, lengths and names from the
    // spans.
    write_recs();
    keys = qevtest::write_keys(root.dir());
    setenv("CBX_VRDN_KEYFILE", keys.c_str(), 1);
    ASSERT_EQ(vrdn_load_keys(keys.c_str()), nullptr);
  }
  void TearDown() override {
    cbx_t* t = cbx_get_t();
    mm_exit(&t->sc.mm);
    if (t->clnt) {
      // Destroying an RPC client does not destroy its credential, so cl_auth is released first,
      // while the handle is still there to reach it.
      auth_destroy(t->clnt->cl_auth);
      clnt_destroy(t->clnt);
      t->clnt = nullptr;
    }
    t->session_id = static_cast<uint32_t>(-1);
    // Forgets what the last server answered about volume questions, so that the next
    // cbx_volumes_supported call asks again.
    t->volumes_ok = 0;
    t->direct = 0;
    hb_set_delay_func(nullptr);
  }

  // The saved versions the stand-in cbxd answers with, through its own
  // (rpcgen) codec; each file's record wrapped by the library.
  void write_recs() {
    std::vector<rc_named> named(files.size());
    std::vector<ssaverec> opq(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      saverec sr{};
      sr.sr_offset = files[i].off;
      sr.sr_length = files[i].len;
      sr.sr_savetime = kSaveTime;
      sr.sr_name = files[i].name.data();
      // Default_ar is the library's shared object and the name belongs to files. Both are only
      // lent to sr for the wrapping below, and sr is never released.
      sr.sr_ar = &Default_ar;
      sr.sr_catype = CATYPE_DOS;
      ASSERT_EQ(sr_clr_to_opq(&sr, &opq[i]), 1);
      named[i].name = files[i].name.data();
      // The pointer to the wrapped bytes is borrowed, not copied. The buffers still belong to opq
      // and must live until xdr_rc_recs has encoded the list.
      named[i].rec = {opq[i].sr_offset, opq[i].sr_length, opq[i].sr_savetime,
                      {opq[i].sr_wrap.wrapclntrec_len, opq[i].sr_wrap.wrapclntrec_val}};
    }
    rc_recs all{{static_cast<u_int>(named.size()), named.data()}};
    recs = root.dir() + "/recs.xdr";
    FILE* f = fopen(recs.c_str(), "wb");
    XDR x;
    xdrstdio_create(&x, f, XDR_ENCODE);
    ASSERT_TRUE(xdr_rc_recs(&x, &all));
    xdr_destroy(&x);
    fclose(f);
    for (auto& o : opq) free(o.sr_wrap.wrapclntrec_val);
  }

  void start_mmd() {
    mmd = std::make_unique<cbxtest::Peer>(CBX_MMD, std::vector<std::string>{"--dir", root.dir() + "/mmd", "--register",
                                                                    "--store", store});
    // Blocks until the daemon prints its port line, so a test goes on only when the daemon has
    // come up. It serves the same store directory that SetUp filled.
    ASSERT_EQ(mmd->line().rfind("port=", 0), 0u) << "stand-in cbxmmd did not start";
  }

  // The stand-in cbxd, and the thread's session on it (session id 9).
  void start_cbxd(std::vector<std::string> extra = {}) {
    // Each start takes a port of its own: 21103, then 21104 and so on. The assignment to cbxd
    // below builds the new process before the old one is destroyed, so a fixed port would make the
    // two collide on a restart.
    static int next_port = 21103;
    int port = next_port++;
    std::vector<std::string> args{"--addr", "127.0.0.1", "--port", std::to_string(port), "--name", "127.0.0.1",
                                  "--keys", keys, "--store", store, "--recs", recs, "--pmap", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    cbxd = std::make_unique<cbxtest::Peer>(CBX_CBXD, args);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CLIENT* c = nullptr;
    // Connecting is the readiness check here. 1000 tries with 10 ms between them allow about 10 s,
    // and sock is set back to -1 for each try so that a new socket is made.
    for (int i = 0; i < 1000 && !c; ++i) {
      int sock = -1;
      c = cn_clnttcp_create(&sin, 390103, 2, &sock, 0, 0);
      if (!c) usleep(10000);
    }
    ASSERT_NE(c, nullptr) << "stand-in cbxd did not start";
    // The session is planted straight into the thread's state, with no cbx_start. The id 9 is what
    // the log lines checked later carry, as in "rstart 9".
    cbx_t* t = cbx_get_t();
    t->clnt = c;
    t->session_id = 9;
  }

  std::vector<std::string> log() { return cbxtest::log_lines(store + "/cbxd.log"); }
  // Counts the log lines that begin with the prefix, which lets a test show that a call went out
  // exactly once or not at all.
  size_t logged(const std::string& prefix) { return cbxtest::lines_starting(log(), prefix); }

  // One file of a recover stream: its name and data bytes.
  static void read_file(XDR* x, const std::string& name, const Bytes& want) {
    sfhead h{};
    ASSERT_TRUE(xdr_sfhead(x, &h));
    ASSERT_EQ(h.sf_more, 1u);
    EXPECT_EQ(std::string(h.sf_rec.sr_name), name);
    Bytes data;
    char* raw = nullptr;
    char* aligned = nullptr;
    uint32_t room = 0;
    for (;;) {
      asdf_hdr* hd = nullptr;
      ASSERT_EQ(asdf_read_section(x, 1, &hd, &raw, &aligned, &room), 1);
      if (hd->type == 0) break;
      // The data lies directly behind the section header in the same buffer, and hd->length counts
      // the data alone. It is copied out at once because the next read uses the buffer again.
      auto* d = reinterpret_cast<uint8_t*>(hd + 1);
      data.insert(data.end(), d, d + hd->length);
    }
    free(raw);
    checksum sum = 0;
    ASSERT_TRUE(xdr_checksum(x, &sum));
    EXPECT_EQ(data, want);
    // Releases the decoded name, so it has to follow the comparison above.
    xdr_sfhead(&__xdr, &h);
  }

  // Members are destroyed in reverse order: the daemons, declared last, go before the directory
  // they work in.
  ntshim::TempRoot root;
  std::string store, recs, keys;
  Bytes stream;
  std::vector<FileSpan> files;
  std::unique_ptr<cbxtest::Peer> mmd, cbxd;
};

// A recover list of one chunk holding the given {ssid, offset, length}.
struct RList {
  // Links the library's structures to each other: head to list, list to chunk, chunk to the
  // pieces' array. The address of the array is taken only after the last push_back, since growing
  // the vector would move it.
  RList(std::initializer_list<std::array<uint32_t, 3>> l) {
    for (auto& w : l) pieces.push_back({{w[0], w[1], w[2]}});
    chunk.pieces = {static_cast<u_int>(pieces.size()), pieces.data()};
    list.chunks = &chunk;
    head = &list;
  }
  std::vector<clist_t> pieces;
  rchnk_t chunk{};
  rlist_t list{};
  // A variable of its own because cbx_rstart takes the address of the list pointer, while
  // cbx_retrieve takes the pointer itself.
  rlistp_t head;
  // A copy would still point into the object it was made from, so copying is ruled out.
  RList(const RList&) = delete;
};

TEST_F(Recover, LookupStartBindAndRetrieveGiveTheSavedBytes) {
  start_mmd();
  start_cbxd();
  // The file's save record, in clear form.
  char name[] = "/data/file1";
  cbx_key key{};
  key.u.name = name;
  cbx_qtime latest{0, 0};
  mlookup_reply lr;
  // lr goes in uninitialised. The test counts on cbx_lookup to fill it, and the checks below read
  // it only after the call has returned without an error.
  errinfo* e = cbx_lookup(&key, &latest, &lr);
  ASSERT_EQ(e, nullptr) << e->text;
  ASSERT_NE(lr.rec, nullptr);
  EXPECT_STREQ(lr.rec->sr_name, "/data/file1");
  EXPECT_EQ(lr.rec->sr_offset, files[1].off);
  EXPECT_EQ(lr.rec->sr_length, files[1].len);
  EXPECT_EQ(lr.rec->sr_savetime, kSaveTime);
  EXPECT_EQ(lr.rec->sr_catype, CATYPE_DOS);

  // The recover start names the media daemon and its session.
  RList rl{{kSsid, lr.rec->sr_offset, lr.rec->sr_length}};
  // Asks for one slice, file1 alone, by the offset and length the lookup gave. The second argument
  // of the start shows up in the log as "word 3".
  rstart_reply rr{};
  ASSERT_EQ(cbx_rstart(&rl.head, 3, &rr), nullptr);
  ASSERT_NE(rr.info, nullptr);
  EXPECT_STREQ(rr.info->name, "127.0.0.1");
  EXPECT_EQ(rr.info->w1, 5);
  EXPECT_EQ(rr.info->w2, static_cast<int32_t>(kSsid));
  EXPECT_EQ(logged("rstart 9 word 3 sid 4242"), 1u);
  xdr_mlookup_reply(&__xdr, &lr);

  // Unauthenticated binding, then the file's bytes off the media stream.
  ASSERT_EQ(cbx_bind_recov_mm(rr.info, 0, "127.0.0.1", "client1", 1), nullptr);
  // A reference to the thread's own pointer, not a copy of it, so mm_rend below works on the
  // handle that TearDown later passes to mm_exit.
  mm_handle*& mm = cbx_getsc()->mm;
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(mm->version, 5u);
  XDR* x = nullptr;
  ASSERT_EQ(mm_retrieve(mm, static_cast<uint32_t>(rr.info->w2), &x), nullptr);
  // file1 is the three-byte file, so this also covers data whose length is not a multiple of XDR's
  // four-byte unit.
  read_file(x, "/data/file1", cbxtest::pattern(3, 1));
  // Only one file was asked for, so the next header must be the closing one with sf_more 0.
  sfhead end{};
  ASSERT_TRUE(xdr_sfhead(x, &end));
  EXPECT_EQ(end.sf_more, 0u);
  rstatus_reply rs{};
  ASSERT_EQ(mm_rend(&mm, static_cast<uint32_t>(rr.info->w2), &rs), nullptr);
  xdr_rstatus_reply(&__xdr, &rs);
  // rr.info is used up to the mm_rend call above, so the reply is released last.
  xdr_rstart_reply(&__xdr, &rr);
}

TEST_F(Recover, AuthenticatedBindingReadsTheWholeSaveSetByteForByte) {
  start_mmd();
  start_cbxd();
  // Offset 0 with length 0 stands for the whole save set, in contrast to the slices of the other
  // tests; the comparison with the full stream bears this out.
  RList rl{{kSsid, 0, 0}};
  rstart_reply rr{};
  ASSERT_EQ(cbx_rstart(&rl.head, 0, &rr), nullptr);
  ASSERT_NE(rr.info, nullptr);
  // The second argument, 1 here and 0 in the test above, asks for the authenticated binding. The
  // daemon's event log is checked for it at the end.
  errinfo* e = cbx_bind_recov_mm(rr.info, 1, "127.0.0.1", "client1", 13);
  ASSERT_EQ(e, nullptr) << e->text;
  mm_handle*& mm = cbx_getsc()->mm;
  ASSERT_NE(mm, nullptr);
  XDR* x = nullptr;
  ASSERT_EQ(mm_retrieve(mm, kSsid, &x), nullptr);
  // The whole stored stream, then the stand-in's closing zero word.
  Bytes got(stream.size());
  // Read as raw bytes, without decoding files or sections, so the comparison covers headers,
  // section framing and checksums as well as data.
  ASSERT_TRUE(xdr_opaque(x, reinterpret_cast<char*>(got.data()), static_cast<u_int>(got.size())));
  EXPECT_EQ(got, stream);
  rstatus_reply rs{};
  ASSERT_EQ(mm_rend(&mm, kSsid, &rs), nullptr);
  xdr_rstatus_reply(&__xdr, &rs);
  xdr_rstart_reply(&__xdr, &rr);
  // The media daemon saw the flavour-30013 credential.
  std::ifstream f(root.dir() + "/mmd/events.log");
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("auth 30013"), std::string::npos);
}

// No media daemon is started: the slices arrive on the connection to cbxd itself, through
// res.xdrs.
TEST_F(Recover, RetrieveThroughTheServerReadsTheSlicesFromTheReply) {
  start_cbxd();
  // file1 is left out on purpose, so the reply has to jump from one slice to another. The files
  // come back in the order of the list.
  RList rl{{kSsid, files[0].off, files[0].len}, {kSsid, files[2].off, files[2].len}};
  retrieve_results res{};
  ASSERT_EQ(cbx_retrieve(rl.head, &res), nullptr);
  EXPECT_EQ(res.status.status, 0);
  ASSERT_NE(res.xdrs, nullptr);
  read_file(res.xdrs, "/data/file0", cbxtest::pattern(20000, 0));
  read_file(res.xdrs, "/data/file2", cbxtest::pattern(70000, 2));
  sfhead end{};
  ASSERT_TRUE(xdr_sfhead(res.xdrs, &end));
  EXPECT_EQ(end.sf_more, 0u);
}

TEST_F(Recover, BindingPrefersTheLocationsHost) {
  start_mmd();
  // Built by hand in place of a recover start's reply. Its name points at a literal, so this
  // object must not be released through __xdr.
  rs_info loc{};
  loc.name = const_cast<char*>("127.0.0.1");
  loc.w1 = 5;
  loc.w2 = static_cast<int32_t>(kSsid);
  // The session's server does not resolve; the location's host is used.
  ASSERT_EQ(cbx_bind_recov_mm(&loc, 0, "no-such-host.invalid", "client1", 1), nullptr);
  ASSERT_NE(cbx_getsc()->mm, nullptr);
  loc.name = const_cast<char*>("");
  // With the location's name replaced, the same call has to fail, which shows that the server
  // argument did not bring about the success above.
  EXPECT_NE(cbx_bind_recov_mm(&loc, 0, "no-such-host.invalid", "client1", 1), nullptr);
}

TEST_F(Recover, IndirectLookupsAndVersionLists) {
  start_cbxd({"--many", "100"});
  // An unknown name: success without a record.
  char unknown[] = "/data/none";
  cbx_key key{};
  key.u.name = unknown;
  cbx_qtime latest{0, 0};
  mlookup_reply lr;
  ASSERT_EQ(cbx_lookup(&key, &latest, &lr), nullptr);
  // A missing name is no error when cbxd is asked. The direct session in a later test answers the
  // same question with an error, so callers have to handle both forms.
  EXPECT_EQ(lr.rec, nullptr);

  // 150 wanted: 100 asked, 99 kept, more set.
  mversions_reply vr;
  char name[] = "/data/file2";
  errinfo* e = cbx_versions(name, kSaveTime, 150, &vr);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(logged("versions 9 /data/file2 count 100"), 1u);
  EXPECT_EQ(vr.versions.versions_len, 99u);
  EXPECT_EQ(vr.more, 1);
  // Index 98 is the last of the 99 kept versions, so the list is checked at both ends.
  ASSERT_NE(vr.versions.versions_val[98].rec, nullptr);
  EXPECT_STREQ(vr.versions.versions_val[98].rec->sr_name, "/data/file2");
  EXPECT_STREQ(vr.versions.versions_val[0].disp.name, "vol1");
  // vr is used again below, so its contents are released first. After the failing call the list
  // length is 0 and there is nothing to release.
  xdr_mversions_reply(&__xdr, &vr);

  // Nothing usable: SYSTEM code 2.
  e = cbx_versions(unknown, kSaveTime, 5, &vr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 1);
  EXPECT_EQ(ERR_CODE(e->number), 2);
  EXPECT_EQ(vr.versions.versions_len, 0u);
}

TEST_F(Recover, VolumeQuestionsAndTheirProbe) {
  start_cbxd();
  EXPECT_EQ(cbx_volumes_supported(), 1);
  EXPECT_EQ(cbx_volumes_supported(), 1);
  // Two calls but one logged question: the first answer is remembered in the thread's state. The
  // probe itself is a volume question with no entries.
  EXPECT_EQ(logged("volumes 9 questions 0"), 1u);

  // Index answers become questions; the dispositions come back in order.
  auto answers = [&] {
    sreca a{};
    a.sreca_len = 2;
    a.sreca_val = static_cast<saverecp*>(calloc(2, sizeof(saverecp)));
    for (int i = 0; i < 2; ++i) {
      auto* sr = static_cast<saverec*>(calloc(1, sizeof(saverec)));
      sr->sr_offset = files[i].off;
      sr->sr_length = files[i].len;
      // Different save times give each record a volume name of its own, so dispositions returned
      // in the wrong order would be noticed.
      sr->sr_savetime = kSaveTime + i;
      sr->sr_name = strdup(files[i].name.c_str());
      a.sreca_val[i] = sr;
    }
    return a;
  };
  sreca a = answers();
  mversions_reply vr{};
  ASSERT_EQ(build_mversions_reply(&a, &vr), nullptr);
  // The record array has moved into the reply. The null pointer shows that the caller no longer
  // owns it.
  EXPECT_EQ(a.sreca_val, nullptr);
  ASSERT_EQ(vr.versions.versions_len, 2u);
  // For the second record the expected name is "vol.1700000001." followed by the offset of file1.
  EXPECT_EQ(std::string(vr.versions.versions_val[1].disp.name),
            "vol." + std::to_string(kSaveTime + 1) + "." + std::to_string(files[1].off));
  EXPECT_STREQ(vr.versions.versions_val[1].rec->sr_name, "/data/file1");
  xdr_mversions_reply(&__xdr, &vr);
  // An empty answer is an error of type 1 with code 22, not a reply with no versions.
  sreca none{};
  errinfo* e = build_mversions_reply(&none, &vr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 1);
  EXPECT_EQ(ERR_CODE(e->number), 22);

  // One disposition short: code 22 and the moved records released.
  TearDown();
  start_cbxd({"--volumes", "short"});
  // The first list was consumed by the earlier call, so a new one has to be made.
  a = answers();
  e = build_mversions_reply(&a, &vr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 1);
  EXPECT_EQ(ERR_CODE(e->number), 22);
  // Two records with one disposition give no partial result: the reply is left empty, with a null
  // array.
  EXPECT_EQ(vr.versions.versions_len, 0u);
  EXPECT_EQ(vr.versions.versions_val, nullptr);

  // A server without procedure 31 is probed once.
  TearDown();
  start_cbxd({"--volumes", "none"});
  EXPECT_EQ(cbx_volumes_supported(), 0);
  // The negative answer has to be remembered as well, which is why the log below may hold only one
  // refusal.
  EXPECT_EQ(cbx_volumes_supported(), 0);
  EXPECT_EQ(logged("volumes unavailable"), 1u);
}

// Direct browsing: lookups and version lists asked of the file index, the
// dispositions of the versions asked of cbxd.
TEST_F(Recover, DirectSessionsAskTheFileIndex) {
  start_cbxd();
  auto fxd = std::make_unique<cbxtest::Peer>(CBX_FXD, std::vector<std::string>{"--dir", root.dir() + "/mmd"});
  std::string line = fxd->line();
  ASSERT_EQ(line.rfind("port=", 0), 0u) << "stand-in cbxindexd did not start";
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is whatever follows the five characters of "port=". This daemon is started without
  // --register, so its printed line is where the port comes from.
  sin.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(5))));
  int sock = RPC_ANYSOCK;
  CLIENT* ic = cn_clnttcp_create(&sin, CBXFXPROG, CBXFXVERS, &sock, 0, 0);
  ASSERT_NE(ic, nullptr);
  // Two entries of file1 and one of file0, committed (the stand-in index
  // matches a query's time exactly: both of file1 share one).
  index_handle* h = nullptr;
  // The fourth argument is 1 for the session that stores entries and 0 for the lookup session
  // opened further down.
  ASSERT_EQ(index_start(ic, const_cast<char*>("client1"), 1, 1, 0, &h), nullptr);
  // The rounds store file0 at kSaveTime, then file1 twice at kSaveTime + 1. The third entry's
  // offset is 4 higher, which keeps the two versions of file1 apart.
  for (int v = 0; v < 3; ++v) {
    saverec sr{};
    sr.sr_offset = files[v ? 1 : 0].off;
    sr.sr_length = files[v ? 1 : 0].len;
    sr.sr_savetime = kSaveTime + (v ? 1 : 0);
    sr.sr_offset += v == 2 ? 4 : 0;
    sr.sr_appid = 1;
    sr.sr_name = files[v ? 1 : 0].name.data();
    sr.sr_ar = &Default_ar;
    sr.sr_catype = CATYPE_DOS;
    ASSERT_EQ(index_store(h, &sr, 1), nullptr);
  }
  // The 1 commits the entries. The handle is finished after this, and h is filled again by the
  // next index_start.
  ASSERT_EQ(index_end(h, 1), nullptr);
  ASSERT_EQ(index_start(ic, const_cast<char*>("client1"), 1, 0, 0, &h), nullptr);
  cbx_t* t = cbx_get_t();
  // Both fields are needed: direct sends lookups to the index, and sc.index is the session they
  // use. With direct set and no index the calls fail, as the WithoutAConnection test shows.
  t->direct = 1;
  t->sc.index = h;

  char name[] = "/data/file0";
  cbx_key key{};
  key.u.name = name;
  cbx_qtime latest{0, 0};
  mlookup_reply lr;
  errinfo* e = cbx_lookup(&key, &latest, &lr);
  ASSERT_EQ(e, nullptr) << e->text;
  ASSERT_NE(lr.rec, nullptr);
  EXPECT_EQ(lr.rec->sr_offset, files[0].off);
  EXPECT_EQ(lr.rec->sr_length, files[0].len);
  xdr_mlookup_reply(&__xdr, &lr);
  EXPECT_EQ(logged("lookup"), 0u);  // not asked of cbxd
  char unknown[] = "/data/none";
  key.u.name = unknown;
  // Unlike the lookup through cbxd, a name missing from the index is reported as an error of type
  // 1, code 2.
  e = cbx_lookup(&key, &latest, &lr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 1);
  EXPECT_EQ(ERR_CODE(e->number), 2);

  // At most one version of file1: the index says that more exist.
  mversions_reply vr;
  char file1[] = "/data/file1";
  // Two versions are stored and one is wanted, so one is returned with more set. The same question
  // with a limit of 10 returns both with more cleared.
  e = cbx_versions(file1, kSaveTime + 1, 1, &vr);
  ASSERT_EQ(e, nullptr) << e->text;
  ASSERT_EQ(vr.versions.versions_len, 1u);
  EXPECT_EQ(vr.more, 1);
  // The offset expected is that of file1 without the added 4, so the first version returned is the
  // entry stored first.
  EXPECT_EQ(std::string(vr.versions.versions_val[0].disp.name),
            "vol." + std::to_string(vr.versions.versions_val[0].rec->sr_savetime) + "." + std::to_string(files[1].off));
  // The index knows nothing of volumes, so cbxd is asked about them, and only for the one version
  // kept.
  EXPECT_EQ(logged("volumes 9 questions 1"), 1u);
  xdr_mversions_reply(&__xdr, &vr);
  e = cbx_versions(file1, kSaveTime + 1, 10, &vr);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(vr.versions.versions_len, 2u);
  EXPECT_EQ(vr.more, 0);
  xdr_mversions_reply(&__xdr, &vr);

  // The index session runs over ic, so it is ended first. The thread's state is then cleared
  // before the client goes, so that nothing later finds the finished handle.
  index_end(h, 0);
  t->sc.index = nullptr;
  t->direct = 0;
  clnt_destroy(ic);
}

// Starts no daemon and relies on the thread's client pointer being null, as each TearDown leaves
// it.
TEST_F(Recover, WithoutAConnection) {
  cbx_t* t = cbx_get_t();
  char name[] = "/x";
  cbx_key key{};
  key.u.name = name;
  cbx_qtime latest{0, 0};
  mlookup_reply lr;
  errinfo* e = cbx_lookup(&key, &latest, &lr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "No current connection");
  t->direct = 1;  // direct browsing without an index session
  e = cbx_lookup(&key, &latest, &lr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "No current connection");
  t->direct = 0;
  rstart_reply rr{};
  EXPECT_NE(cbx_rstart(nullptr, 0, &rr), nullptr);
  retrieve_results res{};
  EXPECT_NE(cbx_retrieve(nullptr, &res), nullptr);
  EXPECT_EQ(cbx_volumes_supported(), 0);
}

// A save session, then a recover session that finds a file in the index,
// starts the recover, binds to the media daemon and reads the file back.
bool_t write_three(XDR* x) {
  const size_t sizes[] = {20000, 3, 70000};
  for (int i = 0; i < 3; ++i) {
    std::string name = "/data/file" + std::to_string(i);
    sfhead h{};
    h.sf_magic = SF_MAGIC_CLEAR;
    h.sf_rec.sr_name = name.data();
    h.sf_rec.sr_ar = &Default_ar;
    h.sf_rec.sr_catype = CATYPE_DOS;
    if (!xdr_sfhead(x, &h)) return FALSE;
    Bytes data = cbxtest::pattern(sizes[i], i);
    // Cuts the data into sections of at most 8192 bytes: 20000 bytes become 8192, 8192 and 3616,
    // and 70000 become eight full sections and one of 4464.
    for (size_t off = 0; off < data.size(); off += 8192) {
      size_t n = std::min<size_t>(8192, data.size() - off);
      // Eight bytes of section header, the data, and four spare zero bytes, which leave room for
      // XDR's padding: the three-byte file needs one pad byte.
      std::vector<char> sec(8 + n + 4);
      // The type must not be 0, which the readers take as the end of the file.
      asdf_hdr hd{0x34, static_cast<uint32_t>(n)};
      memcpy(sec.data(), &hd, 8);
      memcpy(sec.data() + 8, data.data() + off, n);
      if (!asdf_write_section(x, 0, reinterpret_cast<asdf_hdr*>(sec.data()), nullptr)) return FALSE;
    }
    checksum sum = 0x1000u + static_cast<uint32_t>(i);
    if (!savefile_fini(x, 1, &sum)) return FALSE;
    // The books keep a copy of the header: its fields were ours.
    sfhead& kept = cbx_getsc()->sfhead;
    // name dies at the end of this round, so a pointer left in the kept header would dangle and
    // could later be freed. Comparing addresses makes sure that only our own pointers are cleared.
    if (kept.sf_rec.sr_name == name.data()) kept.sf_rec.sr_name = nullptr;
    if (kept.sf_rec.sr_ar == &Default_ar) kept.sf_rec.sr_ar = nullptr;
  }
  return TRUE;
}

TEST_F(Recover, ASavedFileComesBackThroughARecoverSession) {
  if (const char* d = getenv("CBX_TEST_DEBUG")) Debug = atoi(d);
  mmd = std::make_unique<cbxtest::Peer>(CBX_MMD, std::vector<std::string>{"--dir", root.dir() + "/mmd", "--register",
                                                                           "--store", store});
  ASSERT_EQ(mmd->line().rfind("port=", 0), 0u);
  std::filesystem::create_directories(root.dir() + "/fx");
  std::filesystem::create_directories(root.dir() + "/cbxd");
  // The index gets a directory of its own and registers with the port mapper, because the library
  // has to find it by itself here; no port is passed on.
  auto fx = std::make_unique<cbxtest::Peer>(CBX_FXD, std::vector<std::string>{"--dir", root.dir() + "/fx", "--register"});
  ASSERT_EQ(fx->line().rfind("port=", 0), 0u);
  cbxd = std::make_unique<cbxtest::Peer>(
      CBX_CBXD, std::vector<std::string>{"--addr", "127.0.0.1", "--port", "21903", "--name", "127.0.0.1", "--keys",
                                         keys, "--register", "--dir", root.dir() + "/cbxd", "--store", store});
  // This cbxd registers itself and prints a ready line, so there is no connect loop as in
  // start_cbxd.
  ASSERT_EQ(cbxd->line(), "ready\n");
  vrdn_authinit("127.0.0.1", nullptr, -1, nullptr);
  // With the fixture's stream gone, the bytes read back can only come from the save made below.
  std::filesystem::remove(store + "/" + std::to_string(kSsid) + ".ss");  // the fixture's

  // The save.
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  int32_t when = static_cast<int32_t>(time(nullptr));
  uint32_t esize = 0;
  // Preset to -1, so the 1 expected after the call shows that cbx_start wrote it.
  int32_t direct = -1;
  errinfo* e = cbx_start("alpha", "/data", 1, CBX_MODE_SAVE, 0, 0, &when, &esize, 0, nullptr, &direct);
  ASSERT_EQ(e, nullptr) << e->text;
  ASSERT_EQ(direct, 1);
  // Copied now because the recover list needs it after cbx_end has closed the save session.
  const uint32_t ssid = cbx_getsc()->ssid;
  ASSERT_EQ(cbx_save(write_three), nullptr);
  ctxstatus st{};
  e = cbx_end(&st);
  ASSERT_EQ(e, nullptr) << e->text;

  // The recover session, browsing the client's index directly.
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  direct = -1;
  e = cbx_start("alpha", "/data", 1, CBX_MODE_RECOVER, 0, 0, nullptr, nullptr, -2, nullptr, &direct);
  ASSERT_EQ(e, nullptr) << e->text;
  ASSERT_EQ(direct, 1);
  cbx_t* t = cbx_get_t();
  ASSERT_NE(t->sc.index, nullptr);
  ASSERT_NE(t->clnt, nullptr);
  char name[] = "/data/file2";
  cbx_key key{};
  key.u.name = name;
  cbx_qtime latest{0, 0};
  mlookup_reply lr;
  e = cbx_lookup(&key, &latest, &lr);
  ASSERT_EQ(e, nullptr) << e->text;
  ASSERT_NE(lr.rec, nullptr);
  EXPECT_EQ(lr.rec->sr_savetime, when);
  // The list copies the numbers out of the record, so the lookup reply can be released on the next
  // line.
  RList rl{{ssid, lr.rec->sr_offset, lr.rec->sr_length}};
  xdr_mlookup_reply(&__xdr, &lr);
  rstart_reply rr{};
  ASSERT_EQ(cbx_rstart(&rl.head, 0, &rr), nullptr);
  ASSERT_NE(rr.info, nullptr);
  e = cbx_bind_recov_mm(rr.info, 1, "127.0.0.1", "alpha", 1);
  ASSERT_EQ(e, nullptr) << e->text;
  XDR* x = nullptr;
  ASSERT_EQ(mm_retrieve(cbx_getsc()->mm, static_cast<uint32_t>(rr.info->w2), &x), nullptr);
  read_file(x, "/data/file2", cbxtest::pattern(70000, 2));
  sfhead end{};
  ASSERT_TRUE(xdr_sfhead(x, &end));
  EXPECT_EQ(end.sf_more, 0u);
  rstatus_reply rs{};
  ASSERT_EQ(mm_rend(&cbx_getsc()->mm, static_cast<uint32_t>(rr.info->w2), &rs), nullptr);
  xdr_rstatus_reply(&__xdr, &rs);
  xdr_rstart_reply(&__xdr, &rr);
  // Ends the recover session through the library, since this one was opened by cbx_start and not
  // planted by start_cbxd.
  cbx_exit();
}

}  // namespace
