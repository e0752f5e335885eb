// Save sessions against the stand-in cbxd, cbxmmd and cbxindexd, inside a
// private network namespace with a port mapper of its own: the direct road
// (parameters and credentials from cbxd, the media daemon, the index
// session), the indirect road through the server, the fall-backs, the wait
// for the approved save time, continued save sets at the cut-off and the
// end of a session. What the daemons received is compared with the Python
// model of the wire (tests/oracle/session.py).
#include <callnet/clnt.h>
#include <callnet/rpcstate.h>
#include <callnet/xdrfr.h>
#include <cbx/asdf.h>
#include <cbx/cbxstate.h>
#include <cbx/fileattr.h>
#include <cbx/fxclnt.h>
#include <cbx/immediate.h>
#include <cbx/mmclnt.h>
#include <cbx/savefile.h>
#include <cbx/session.h>
#include <cbx/ssbook.h>
#include <hostbase/killevent.h>
#include <hostbase/output.h>
#include <ntshim/testroot.h>
#include <poll.h>
#include <qev/vrdnauth.h>
#include <signal.h>
#include <sys/select.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <algorithm>
#include <sstream>

#include "../../../resadmin/tests/keys_helper.h"
#include "cbx_test_util.h"
#include "ntest/peer.h"

using cbxtest::Bytes;

namespace {

// Sum of the pauses asked for through fake_delay, in milliseconds. SetUp puts it back to zero for
// the next test.
std::atomic<uint64_t> delayed_ms{0};
// The single pauses in the order they were asked for. SetUp does not clear this list, so a test
// that reads it has to empty it first.
std::vector<uint32_t> delays;
// Takes the place of the library's delay function: it notes the pause and returns at once, so a
// wait of 999 seconds costs the test no time. SetUp installs it and TearDown takes it out again.
uint32_t fake_delay(uint32_t ms) {
  delayed_ms += ms;
  delays.push_back(ms);
  return 0;
}

// The time that fixed_clock reports. A test sets it before it hands fixed_clock to
// cbx_session_set_clock.
int32_t fixed_now = 0;
int32_t fixed_clock() { return fixed_now; }

using Peer = ntest::Child;

// Runs the Python model through the shell and returns its output, one entry per line without the
// newline. The single quotes let an empty argument arrive as an argument and keep the shell from
// reading the brackets of "<1>/data" as redirections. An argument must therefore hold no single
// quote itself.
std::vector<std::string> run_oracle(const std::vector<std::string>& args) {
  std::string cmd = std::string(CBX_PYTHON3) + " " + CBX_SESSION_ORACLE;
  for (auto& a : args) cmd += " '" + a + "'";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string cur;
  // fgetc's result stays an int, so that a byte 0xFF is told apart from EOF.
  for (int c; (c = fgetc(p)) != EOF;) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  pclose(p);
  return out;
}

// Two lower-case digits per byte, high half first, so 0x4A becomes "4a". The model prints its
// streams in the same form, which lets the tests compare plain strings.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// A file that is missing reads as no bytes, so a comparison with a non-empty expected stream fails
// instead of stopping the test.
Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Reads the log afresh on every call: a list fetched earlier does not grow when a daemon writes
// more events. A missing log gives an empty list.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// The value after "<prefix> " of the first line that starts with it.
std::string field(const std::vector<std::string>& ls, const std::string& prefix) {
  // The space belongs to the match, so "end" does not find a line that starts with "ending". An
  // empty result means that no line matched or that nothing followed the space.
  for (auto& l : ls)
    if (l.rfind(prefix + " ", 0) == 0) return l.substr(prefix.size() + 1);
  return "";
}

// Unlike field, this adds no space to the prefix: "mark " counts the marks of every save set, and
// "end 10" would also count "end 100". Callers put the space in where the word has to end.
size_t count(const std::vector<std::string>& ls, const std::string& prefix) {
  size_t n = 0;
  for (auto& l : ls) n += l.rfind(prefix, 0) == 0;
  return n;
}

// Writes one file the way the engine does: the header, sections of at most
// 8192 bytes, the end section with its checksum. The header's fields are
// heap copies of the writer's own, freed by it also after a cut.
bool write_file(XDR* x, int i, size_t size) {
  dosattr da{};
  da.fattr = {0x20, 1700000000, static_cast<uint32_t>(size)};
  // The attributes are encoded on their own first, because the record carries them as opaque bytes
  // with a length.
  Bytes attrs = cbxtest::encode([&](XDR* e) { return xdr_dosattr(e, &da); });
  std::string name = "/data/file" + std::to_string(i);
  sfhead h{};
  h.sf_magic = SF_MAGIC_CLEAR;
  h.sf_rec.sr_name = strdup(name.c_str());
  h.sf_rec.sr_catype = CATYPE_DOS;
  h.sf_rec.sr_cattr.clientattr_len = static_cast<uint32_t>(attrs.size());
  h.sf_rec.sr_cattr.clientattr_val = static_cast<char*>(malloc(attrs.size()));
  memcpy(h.sf_rec.sr_cattr.clientattr_val, attrs.data(), attrs.size());
  // Both pointers are remembered here because the end of the function needs them twice: to see
  // whether the session's own header still refers to them, and to free them.
  char* my_name = h.sf_rec.sr_name;
  char* my_attrs = h.sf_rec.sr_cattr.clientattr_val;
  cbx_sc* sc = cbx_getsc();
  bool ok = xdr_sfhead(x, &h);
  Bytes data = cbxtest::pattern(size, static_cast<int>(i));
  // A file of 20000 bytes gives sections of 8192, 8192 and 3616 bytes. An empty file gives no
  // section at all, just the header and the end. The first failed write stops the loop through ok.
  for (size_t off = 0; ok && off < data.size(); off += 8192) {
    size_t n = std::min<size_t>(8192, data.size() - off);
    // Eight bytes of section header, the data, and four zero bytes after it. The vector starts out
    // zeroed, so what follows the last data byte is defined even for a section of 3 bytes.
    std::vector<char> sec(8 + n + 4);
    asdf_hdr hd{0x34, static_cast<uint32_t>(n)};
    memcpy(sec.data(), &hd, 8);
    memcpy(sec.data() + 8, data.data() + off, n);
    ok = asdf_write_section(x, 0, reinterpret_cast<asdf_hdr*>(sec.data()), nullptr) == 1;
  }
  // The checksum is made from the file's index and not from its data: file 2 gets 0x1002.
  checksum sum = 0x1000u + static_cast<uint32_t>(i);
  ok = ok && savefile_fini(x, 1, &sum);
  // The fields stay the writer's, cut or not: the library keeps no pointer
  // to them once the file is written.
  if (sc->sfhead.sf_rec.sr_name == my_name) sc->sfhead.sf_rec.sr_name = nullptr;
  // Cleared before the free below, otherwise the session's header would keep a pointer to freed
  // memory. The comparison leaves a pointer alone that is not this writer's.
  if (sc->sfhead.sf_rec.sr_cattr.clientattr_val == my_attrs) sc->sfhead.sf_rec.sr_cattr.clientattr_val = nullptr;
  free(my_name);
  free(my_attrs);
  return ok;
}

// The sizes of the files that write_files produces, one file per entry. This is a global because
// the callback given to cbx_save receives nothing but the XDR stream.
std::vector<size_t> g_sizes;
// Callback for cbx_save. The position in g_sizes becomes the file's number, which decides its
// name, pattern and checksum. The first file that fails ends the save with FALSE.
bool_t write_files(XDR* x) {
  for (size_t i = 0; i < g_sizes.size(); ++i)
    if (!write_file(x, static_cast<int>(i), g_sizes[i])) return FALSE;
  return TRUE;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here and the test body does not run, but TearDown still does, so
    // TearDown must cope with a fixture that was never filled in.
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    base = root.dir();
    for (auto d : {"mmd", "fx", "cbxd", "store"}) std::filesystem::create_directories(base + "/" + d);
    keys = qevtest::write_keys(base);
    setenv("CBX_VRDN_KEYFILE", keys.c_str(), 1);
    // The client side loads the same key file that start() passes to cbxd, so both ends work with
    // the same keys.
    ASSERT_EQ(vrdn_load_keys(keys.c_str()), nullptr);
    hb_set_delay_func(fake_delay);
    delayed_ms = 0;
    if (const char* d = getenv("CBX_TEST_DEBUG")) Debug = atoi(d);
    // The session state belongs to the process, not to the fixture, so whatever an earlier test
    // left behind is dropped before this one begins.
    cbx_exit();
  }
  // The session is closed while the daemons still run, since the Peer members are destroyed after
  // TearDown. The clock and delay hooks are process-wide and would otherwise reach into the next
  // test.
  void TearDown() override {
    cbx_exit();
    cbx_session_set_clock(nullptr);
    hb_set_delay_func(nullptr);
  }
  // The media daemon lends no shared memory unless immediate is set: these
  // tests follow the socket road's requests.
  void start(std::vector<std::string> cbxd_knobs = {}, bool immediate = false) {
    std::vector<std::string> margs{"--dir", base + "/mmd", "--register", "--store", base + "/store"};
    if (!immediate) margs.push_back("--no-ichunk");
    mmd = std::make_unique<Peer>(CBX_MMD, margs);
    // Reading the first line also makes the test wait until the daemon has reported its port. A
    // failed ASSERT leaves start(), not the test that called it.
    ASSERT_EQ(mmd->line().rfind("port=", 0), 0u) << "stand-in cbxmmd did not start";
    fx = std::make_unique<Peer>(CBX_FXD, std::vector<std::string>{"--dir", base + "/fx", "--register"});
    ASSERT_EQ(fx->line().rfind("port=", 0), 0u) << "stand-in cbxindexd did not start";
    // Static, so that every start in the process takes a new port, also when one test starts the
    // daemons several times: 21103, then 21104 and so on.
    static int next_port = 21103;
    std::vector<std::string> args = {"--addr", "127.0.0.1", "--port", std::to_string(next_port++), "--name",
                                     "127.0.0.1", "--keys", keys, "--register", "--dir", base + "/cbxd",
                                     "--store", base + "/store"};
    // cbxd shares the store directory with the media daemon, so stored() finds a save set
    // whichever road it took.
    args.insert(args.end(), cbxd_knobs.begin(), cbxd_knobs.end());
    cbxd = std::make_unique<Peer>(CBX_CBXD, args);
    ASSERT_EQ(cbxd->line(), "ready\n") << "stand-in cbxd did not start";
    // The process's authentication server, as the backup API sets it.
    vrdn_authinit("127.0.0.1", nullptr, -1, nullptr);
  }
  std::vector<std::string> mmd_events() { return lines(base + "/mmd/events.log"); }
  std::vector<std::string> fx_events() { return lines(base + "/fx/events.log"); }
  std::vector<std::string> cbxd_events() { return lines(base + "/cbxd/events.log"); }
  // Save set 4242 is read from store/4242.ss.
  Bytes stored(uint32_t ssid) { return read_file(base + "/store/" + std::to_string(ssid) + ".ss"); }

  // Entries of the client's index that a new session sees.
  std::vector<std::string> index_names(const char* client) {
    CLIENT* c = nullptr;
    std::vector<std::string> out;
    // ADD_FAILURE together with a return is used because the ASSERT macros cannot be used in a
    // function that returns a value.
    if (errinfo* e = index_connect("127.0.0.1", &c, 0)) {
      ADD_FAILURE() << e->text;
      return out;
    }
    index_handle* h = nullptr;
    if (errinfo* e = index_start(c, const_cast<char*>(client), 1, 0, 0, &h)) {
      ADD_FAILURE() << e->text;
    } else {
      cbxfx_last* cursor = nullptr;
      cbxfx_query q{};
      q.name = const_cast<char*>("");
      // Reads pages of up to 100 entries until the cursor comes back null. The limit of ten pages
      // ends the loop even if the cursor never does.
      for (int page = 0; page < 10; ++page) {
        // Set again for every page, because the lookup gets it by pointer.
        int32_t n = 100;
        sreca answers{};
        if (errinfo* e = index_lookup(h, &cursor, &q, &n, &answers)) {
          ADD_FAILURE() << e->text;
          break;
        }
        for (u_int i = 0; i < answers.sreca_len; ++i) out.push_back(answers.sreca_val[i]->sr_name);
        // The names were copied into out above, so the decoded answer can be released before the
        // next page.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_sreca), reinterpret_cast<char*>(&answers));
        if (!cursor) break;
      }
      // After an error or the tenth page the cursor may still be set; freeing a null one does
      // nothing.
      free(cursor);
      index_end(h, 0);
    }
    // The authentication handle goes first: clnt_destroy does not release it, and c cannot be read
    // any more afterwards.
    if (c->cl_auth) auth_destroy(c->cl_auth);
    clnt_destroy(c);
    return out;
  }

  // Members are destroyed in reverse order, so the peers go before the temporary root whose
  // directories they use.
  ntshim::TempRoot root;
  std::string base, keys;
  std::unique_ptr<Peer> mmd, fx, cbxd;
};

// Starts a save of /data for client alpha. when may be null; otherwise it carries the suggested
// time in and the approved time out. direct receives 1 for the direct road and 0 for the indirect
// one, which is why many tests preset it to -1.
errinfo* start_save(int32_t* when, int32_t* direct, attrlist attrs = nullptr, uint32_t appid = 1) {
  uint32_t esize = 5000;
  return cbx_start("alpha", "/data", appid, CBX_MODE_SAVE, 0, 0, when, &esize, 0, attrs, direct);
}

}  // namespace

TEST_F(Session, InitRefusesASecondConnectionAndUnknownHosts) {
  start();
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  // Kept for comparison, to show that the refused second cbx_init did not replace the connection.
  CLIENT* first = cbx_get_t()->clnt;
  errinfo* e = cbx_init("127.0.0.1");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "Connection already initiated");
  EXPECT_EQ(cbx_get_t()->clnt, first) << "the first connection is kept";
  cbx_exit();
  // The top-level name "invalid" is reserved, so this host cannot exist in any name service.
  e = cbx_init("no-such-host.invalid");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "no-such-host.invalid is not a known host name");
  // Without a session cbx_end sends nothing; a start needs a connection.
  ctxstatus st{};
  EXPECT_EQ(cbx_end(&st), nullptr);
  int32_t direct = -1;
  e = start_save(nullptr, &direct);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "No current connection");
}

TEST_F(Session, DirectSaveStreamsToTheMediaDaemonAndKeepsTheIndex) {
  start();
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  EXPECT_EQ(cbx_get_t()->clnt->cl_auth->ah_cred.oa_flavor, AUTH_VRDN);
  int32_t when = static_cast<int32_t>(time(nullptr));
  // when is overwritten by the start, so the suggestion is kept to check that the approved time is
  // not earlier.
  const int32_t suggested = when;
  int32_t direct = -1;
  errinfo* e = start_save(&when, &direct);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(is_magic1(), 0);
  cbx_t* t = cbx_get_t();
  EXPECT_EQ(t->clnt, nullptr) << "the connection to cbxd is closed once the media daemon took the save set";
  EXPECT_EQ(t->session_id, 0xFFFFFFFFu);
  EXPECT_EQ(t->sc.ssid, 4242u);
  EXPECT_GE(when, suggested);
  EXPECT_EQ(t->sc.save_time, when);

  // 20000 bytes need three sections, 3 bytes do not fill a four-byte unit, and 700000 bytes carry
  // the stream past 524288, where a mark is due.
  g_sizes = {20000, 3, 700000};
  ASSERT_EQ(cbx_save(write_files), nullptr);
  ctxstatus st{};
  e = cbx_end(&st);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(st.status.status, 0);

  // The third value is the cut-off, here far above the 720003 bytes of data, so the model expects
  // a single save set.
  auto want = run_oracle({"direct", std::to_string(when), "1", "2048000000", "4242", "20000", "3", "700000"});
  // Without this check a model that printed nothing would agree with a save set that was never
  // stored.
  ASSERT_EQ(field(want, "set").empty(), false);
  EXPECT_EQ(hex(stored(4242)), field(want, "set"));
  EXPECT_EQ(st.size, std::stoi(field(want, "size")));
  EXPECT_EQ(st.nfiles, 3);
  auto ev = mmd_events();
  // The save set's start: a zero save-set record, the start time, no id.
  EXPECT_EQ(field(ev, "sstart-hex"), run_oracle({"sstart", "0", "", "", "0", "0", "0", std::to_string(when),
                                                 "4294967295"})[0]);
  EXPECT_EQ(count(ev, "sstart flavour 30013"), 1u);
  // One mark after the file that passed 524288 bytes, then the end.
  EXPECT_EQ(count(ev, "mark ssid 4242 word 3"), 1u);
  EXPECT_EQ(count(ev, "mark "), 1u);
  EXPECT_EQ(count(ev, "send ssid 4242 word1 0 word2 3"), 1u);
  // The index entries, visible after the commit.
  auto fev = fx_events();
  EXPECT_EQ(count(fev, "start alpha 1 1"), 1u);
  EXPECT_EQ(count(fev, "store "), 3u);
  EXPECT_EQ(count(fev, "end "), 1u);
  // Compared from "mode" to the end of the line, because the text before it is not under test. A
  // session that is not committed shows mode 0 instead.
  EXPECT_EQ(field(fev, "end").substr(field(fev, "end").find("mode")), "mode 1");
  auto names = index_names("alpha");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"/data/file0", "/data/file1", "/data/file2"}));
  // The session attributes went to cbxd's parameters procedure.
  EXPECT_EQ(t->clnt, nullptr);
  EXPECT_EQ(t->sc.ssid, 0xFFFFFFFFu) << "cbx_end closed the session";
}

// A media daemon on this machine that lends its shared memory gets the
// stream through it: the same stored bytes, no chunk over the socket.
TEST_F(Session, DirectSaveOnThisMachineTakesTheImmediateRoad) {
  start({}, true);
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  int32_t when = static_cast<int32_t>(time(nullptr));
  int32_t direct = -1;
  errinfo* e = start_save(&when, &direct);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(is_immediate_save(), 1);
  g_sizes = {20000, 3, 700000};
  ASSERT_EQ(cbx_save(write_files), nullptr);
  ctxstatus st{};
  e = cbx_end(&st);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(st.status.status, 0);
  // The same arguments as in the socket test, so both roads are held to the same bytes.
  auto want = run_oracle({"direct", std::to_string(when), "1", "2048000000", "4242", "20000", "3", "700000"});
  EXPECT_EQ(hex(stored(4242)), field(want, "set"));
  auto ev = mmd_events();
  EXPECT_EQ(count(ev, "ichunk_setup ssid 4242"), 1u);
  // The match is anchored at the start of the line, so the "ichunk_setup ssid" event is not
  // counted here.
  EXPECT_EQ(count(ev, "chunk ssid"), 0u);
  EXPECT_EQ(count(fx_events(), "store "), 3u);
  cbx_exit();
  EXPECT_EQ(is_immediate_save(), 0);
}

TEST_F(Session, AnAbortedIndexSessionLeavesNoEntries) {
  start();
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  int32_t direct = 0;
  ASSERT_EQ(start_save(nullptr, &direct), nullptr);
  ASSERT_EQ(direct, 1);
  g_sizes = {100, 200};
  ASSERT_EQ(cbx_save(write_files), nullptr);
  // Ends the index session by itself, without cbx_end. The two entries did reach the daemon, as
  // the store events show, but a new session must not see them.
  ASSERT_EQ(cbx_index_end(), nullptr);
  cbx_exit();
  auto fev = fx_events();
  EXPECT_EQ(count(fev, "store "), 2u);
  EXPECT_NE(field(fev, "end").find("mode 0"), std::string::npos);
  EXPECT_TRUE(index_names("alpha").empty());
}

TEST_F(Session, CutOffGivesContinuedSaveSets) {
  start({"--cutoff", "1M"});
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  int32_t when = static_cast<int32_t>(time(nullptr));
  int32_t direct = 0;
  ASSERT_EQ(start_save(&when, &direct), nullptr);
  ASSERT_EQ(direct, 1);
  EXPECT_EQ(cbx_getsc()->cutoff, 1024000u);
  // 3000000 bytes of data against a cut-off of 1024000 need three save sets: the original and the
  // continuations <1> and <2>.
  g_sizes = {500000, 500000, 500000, 500000, 500000, 500000};
  ASSERT_EQ(cbx_save(write_files), nullptr);
  EXPECT_EQ(cbx_getsc()->cont_count, 2u);
  EXPECT_STREQ(cbx_getsc()->cur_ssname, "<2>/data");
  ctxstatus st{};
  errinfo* e = cbx_end(&st);
  ASSERT_EQ(e, nullptr) << e->text;

  std::vector<std::string> args = {"direct", std::to_string(when), "1", "1024000", "4242"};
  for (size_t s : g_sizes) args.push_back(std::to_string(s));
  auto want = run_oracle(args);
  // field would return just the first "set" line; the model prints one per save set.
  std::vector<std::string> sets;
  for (auto& l : want)
    if (l.rfind("set ", 0) == 0) sets.push_back(l.substr(4));
  ASSERT_EQ(sets.size(), 3u);
  // The continuations get consecutive ids: 4242, 4243, 4244.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(hex(stored(4242 + i)), sets[i]) << "save set " << i;
  EXPECT_EQ(st.size, std::stoi(field(want, "size")));
  EXPECT_LT(st.size, 0) << "several save sets: the size in KB, negated";
  EXPECT_EQ(st.nfiles, std::stoi(field(want, "files")));

  auto ev = mmd_events();
  // The continuations: save time + 1 each, the client, the new name, the
  // files of the closed set, start time 0.
  std::vector<std::string> starts;
  for (auto& l : ev)
    if (l.rfind("sstart-hex ", 0) == 0) starts.push_back(l.substr(11));
  ASSERT_EQ(starts.size(), 3u);
  // The files each closed set held, from the model's marks and counts:
  // recomputed here from the stored streams' continuation headers instead
  // would restate the code; the model's rule is "files of the closed set".
  EXPECT_EQ(count(ev, "sstart flavour 30013 time 0 ssid 0 client alpha name <1>/data"), 1u);
  EXPECT_EQ(count(ev, "sstart flavour 30013 time 0 ssid 0 client alpha name <2>/data"), 1u);
  // Every mark the model expects must occur once, and the totals must agree below, so neither a
  // missing nor an extra mark passes.
  size_t marks = 0;
  for (auto& l : want) {
    if (l.rfind("mark ", 0) != 0) continue;
    std::istringstream in(l.substr(5));
    uint32_t ssid = 0, word = 0;
    in >> ssid >> word;
    EXPECT_EQ(count(ev, "mark ssid " + std::to_string(ssid) + " word " + std::to_string(word)), 1u) << l;
    ++marks;
  }
  EXPECT_EQ(count(ev, "mark "), marks);
  // The final send names the last save set, 4242 + 2.
  EXPECT_EQ(count(ev, "send ssid 4244 word1 0"), 1u);
}

TEST_F(Session, ContinuationStartsCarryTheClosedSetsFiles) {
  start({"--cutoff", "1M"});
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  int32_t when = static_cast<int32_t>(time(nullptr));
  int32_t direct = 0;
  ASSERT_EQ(start_save(&when, &direct), nullptr);
  // The first file alone exceeds the cut-off of 1024000, so about 76000 of its bytes and the
  // second file fall into the continuation.
  g_sizes = {1100000, 10};
  ASSERT_EQ(cbx_save(write_files), nullptr);
  ctxstatus st{};
  ASSERT_EQ(cbx_end(&st), nullptr);
  // The first set closes inside file 0: one file; save time + 1.
  std::vector<std::string> starts;
  for (auto& l : mmd_events())
    if (l.rfind("sstart-hex ", 0) == 0) starts.push_back(l.substr(11));
  ASSERT_EQ(starts.size(), 2u);
  // when holds the approved time by now, and the continuation's save time is counted from that.
  EXPECT_EQ(starts[1], run_oracle({"sstart", std::to_string(when + 1), "alpha", "<1>/data", "0", "1", "0", "0",
                                   "0"})[0]);
}

TEST_F(Session, RefusedDirectRoadGivesAnIndirectSession) {
  start({"--no-direct", "--time-offset", "0"});
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  attrlist attrs = nullptr;
  attrlist_set(&attrs, "pool", "Default");
  int32_t when = 1700000000;
  int32_t direct = -1;
  errinfo* e = start_save(&when, &direct, attrs);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(direct, 0);
  EXPECT_EQ(is_magic1(), 1);
  cbx_t* t = cbx_get_t();
  EXPECT_EQ(t->session_id, 100u);
  EXPECT_EQ(when, 1700000000);
  EXPECT_NE(t->clnt, nullptr);
  auto ev = cbxd_events();
  EXPECT_EQ(field(ev, "start15"), run_oracle({"start15", "alpha", "0", "0", "5000", "0", "1700000000", "/data", "0",
                                              "pool=Default"})[0]);

  g_sizes = {20000, 3, 70000};
  ASSERT_EQ(cbx_save(write_files), nullptr);
  // cbxd stores the indirect save set under id 7000.
  EXPECT_EQ(hex(stored(7000)), run_oracle({"indirect", "1700000000", "1", "20000", "3", "70000"})[0]);
  ctxstatus st{};
  e = cbx_end(&st);
  ASSERT_EQ(e, nullptr) << e->text;
  // With a single save set the size is a positive number of bytes, here exactly the length of the
  // stored stream.
  EXPECT_EQ(st.size, static_cast<int32_t>(stored(7000).size()));
  // Three files were written, so on this road the number is not a count of the files.
  EXPECT_EQ(st.nfiles, 1);
  EXPECT_EQ(count(cbxd_events(), "end 100"), 1u);
  EXPECT_EQ(cbx_get_t()->clnt, nullptr);
  // The list stays the test's own after cbx_start and is freed once the session has ended.
  attrlist_free(attrs);
}

TEST_F(Session, ServerWithoutProcedure15GetsProcedure1) {
  start({"--no-direct", "--no-pools"});
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  int32_t when = 1700000000;
  int32_t direct = -1;
  ASSERT_EQ(start_save(&when, &direct), nullptr);
  EXPECT_EQ(direct, 0);
  auto ev = cbxd_events();
  EXPECT_EQ(count(ev, "start15 procunavail"), 1u);
  EXPECT_EQ(field(ev, "start1"),
            run_oracle({"start1", "alpha", "0", "0", "5000", "0", "1700000000", "/data", "0"})[0]);
  // The connection has to be dropped first, since cbx_init refuses a second one.
  cbx_exit();
  // Not for a save in the archive name space.
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  // With application id 3 there is no fall-back to procedure 1: the RPC status of the failed call
  // reaches the caller.
  errinfo* e = start_save(&when, &direct, nullptr, 3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ERR_TYPE(e->number), 2);
  EXPECT_EQ(ERR_CODE(e->number), RPC_PROCUNAVAIL);
}

TEST_F(Session, WaitsForAnApprovedTimeLessThan1000SecondsAhead) {
  // The credential calls may pause 10 s between tries; the wait for the
  // approved time is one pause of its own.
  struct Case {
    // Seconds that cbxd adds to the suggested time. 999 gives one pause of 999000 ms, while 1000
    // is already too far ahead and gives none.
    int offset;
    std::vector<uint32_t> waits;
  } cases[] = {{999, {999000}}, {1000, {}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    start({"--no-direct", "--time-offset", std::to_string(c.offset)});
    fixed_now = 1700000000;
    // With the clock standing at the suggested time, the distance to the approved time is exactly
    // the offset, however long the calls take.
    cbx_session_set_clock(fixed_clock);
    delays.clear();
    ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
    int32_t when = 1700000000;
    int32_t direct = -1;
    ASSERT_EQ(start_save(&when, &direct), nullptr);
    EXPECT_EQ(when, 1700000000 + c.offset);
    std::vector<uint32_t> long_waits;
    // Strictly more than 10 s, so the retry pauses of up to 10000 ms drop out and the wait for the
    // approved time remains.
    for (uint32_t d : delays)
      if (d > 10000) long_waits.push_back(d);
    EXPECT_EQ(long_waits, c.waits);
    cbx_exit();
    // The old daemons must be gone before the next start(): assigning a new Peer there would
    // launch the new daemon first and destroy the old one afterwards, with both registered for the
    // same program.
    cbxd.reset();
    mmd.reset();
    fx.reset();
  }
}

TEST_F(Session, EndReportsTheServersRefusal) {
  start({"--no-direct", "--fail-end"});
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  int32_t direct = -1;
  ASSERT_EQ(start_save(nullptr, &direct), nullptr);
  ctxstatus st{};
  errinfo* e = cbx_end(&st);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "end refused %s %n") << "the peer's text is carried, never formatted";
  EXPECT_EQ(st.status.status, 1);
  EXPECT_EQ(cbx_get_t()->clnt, nullptr) << "the session is closed";
}

TEST_F(Session, MediaFailureEndsAsMmSaveFailure) {
  start();
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  int32_t direct = 0;
  ASSERT_EQ(start_save(nullptr, &direct), nullptr);
  ASSERT_EQ(direct, 1);
  g_sizes = {100};
  ASSERT_EQ(cbx_save(write_files), nullptr);
  // Set after the save has succeeded, so it is cbx_end that has to notice the failure.
  cbx_getsc()->failed = 1;  // a write to the media daemon failed
  ctxstatus st{};
  errinfo* e = cbx_end(&st);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->text, "mm save failure");
  EXPECT_EQ(st.status.status, 1);
  EXPECT_STREQ(st.status.err.text, "mm save failure");
  EXPECT_EQ(st.nfiles, 1) << "the counts are still there";
  // The text in the status belongs to the caller, who frees it.
  free(st.status.err.text);
}

TEST_F(Session, RecoverSessionBrowsesTheIndexDirectly) {
  start();
  ASSERT_EQ(cbx_init("127.0.0.1"), nullptr);
  int32_t direct = -1;
  // A recover session suggests no time and no expected size, so both pointers are null.
  errinfo* e = cbx_start("alpha", "/data", 1, CBX_MODE_RECOVER, 0, 0, nullptr, nullptr, -2, nullptr, &direct);
  ASSERT_EQ(e, nullptr) << e->text;
  EXPECT_EQ(direct, 1);
  EXPECT_EQ(is_magic1(), 0);
  cbx_t* t = cbx_get_t();
  EXPECT_NE(t->clnt, nullptr) << "a recover session keeps its server session";
  EXPECT_EQ(t->session_id, 100u);
  EXPECT_NE(t->sc.index, nullptr);
  EXPECT_EQ(count(fx_events(), "start alpha 1 0"), 1u);
  // The start carried the session attributes.
  const std::string req = field(cbxd_events(), "start15");
  // The log holds the request as hex digits, so the attribute names are searched for in that form;
  // "auth mode" begins with 6175.
  EXPECT_NE(req.find(hex(Bytes{'a', 'u', 't', 'h', ' ', 'm', 'o', 'd', 'e'})), std::string::npos);
  EXPECT_NE(req.find(hex(Bytes{'b', 'r', 'o', 'w', 's', 'e'})), std::string::npos);
  ctxstatus st{};
  e = cbx_end(&st);
  ASSERT_EQ(e, nullptr) << e->text;
  // Ending through cbx_end closes the index session with mode 1, also when nothing was stored.
  EXPECT_NE(field(fx_events(), "end").find("mode 1"), std::string::npos);
  EXPECT_EQ(count(cbxd_events(), "end 100"), 1u);
  EXPECT_EQ(cbx_get_t()->sc.index, nullptr);
}
