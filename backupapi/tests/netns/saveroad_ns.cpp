// The save and restore roads end to end against the stand-in cbxd, cbxmmd,
// cbxindexd and cbxmmdbd in a private network namespace with a port mapper
// of its own: BSAInit, objects saved with CRC, compression and scrambling,
// commit; the stream the media daemon stored read back by the independent
// reader; a commit that fails at the session end leaves the earlier copy
// active, and the next backup of the session still runs through its whole
// filter chain; save sets continued past the server's cut-off; saves
// through the server (the indirect road); restores of damaged, cut and
// swapped streams; stand-ins restarted and used many times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../../resadmin/tests/keys_helper.h"
#include "cbbsa.h"
#include "hostbase/killevent.h"
#include "ntshim/testroot.h"
#include "qev/vrdnauth.h"
#include "ntest/child.h"
#include "ntest/peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t no_delay(uint32_t) { return 0; }

using Peer = ntest::Child;

Bytes pattern(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 11));
  return b;
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class SaveNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    base = root.dir();
    for (auto d : {"mmd", "fx", "cbxd", "store", "out"}) std::filesystem::create_directories(base + "/" + d);
    keys = qevtest::write_keys(base);
    setenv("CBX_VRDN_KEYFILE", keys.c_str(), 1);
    ASSERT_EQ(vrdn_load_keys(keys.c_str()), nullptr);
    const std::string app = base + "/app.key";
    int fd = open(app.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = qevtest::hex(qevtest::client_key()) + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    setenv("XBSA_APP_KEYFILE", app.c_str(), 1);
    hb_set_delay_func(no_delay);
    start_mmd({});
    fx = std::make_unique<Peer>(XBSA_FXD, std::vector<std::string>{"--dir", base + "/fx", "--register"});
    ASSERT_EQ(fx->line().rfind("port=", 0), 0u) << "stand-in cbxindexd did not start";
    start_mmdb();
    start_cbxd({});
  }
  void TearDown() override {
    hb_set_delay_func(nullptr);
    unsetenv("XBSA_APP_KEYFILE");
  }
  // The media daemon; each one keeps its save sets in a store of its own.
  // (or on the current one, as a restarted daemon: one server's save sets
  // never share an id).
  void start_mmd(std::vector<std::string> knobs, bool new_store = true) {
    mmd.reset();
    if (new_store || store.empty()) store = base + "/store" + std::to_string(++stores);
    std::filesystem::create_directories(store);
    std::vector<std::string> args = {"--dir", base + "/mmd", "--register", "--store", store};
    args.insert(args.end(), knobs.begin(), knobs.end());
    mmd = std::make_unique<Peer>(XBSA_MMD, args);
    ASSERT_EQ(mmd->line().rfind("port=", 0), 0u) << "stand-in cbxmmd did not start";
  }
  // The media database knows the save sets of the current store.
  void start_mmdb() {
    mmdb.reset();
    std::filesystem::create_directories(base + "/mmdb");
    mmdb = std::make_unique<Peer>(XBSA_MMDBD, std::vector<std::string>{"--dir", base + "/mmdb", "--register",
                                                                        "--store", store});
    ASSERT_EQ(mmdb->line().rfind("port=", 0), 0u) << "stand-in cbxmmdbd did not start";
  }
  void start_cbxd(std::vector<std::string> knobs) {
    cbxd.reset();
    static int next_port = 21303;
    std::vector<std::string> args = {"--addr", "127.0.0.1", "--port", std::to_string(next_port++), "--name",
                                     "127.0.0.1", "--keys", keys, "--register", "--dir", base + "/cbxd",
                                     "--store", store};
    args.insert(args.end(), knobs.begin(), knobs.end());
    cbxd = std::make_unique<Peer>(XBSA_CBXD, args);
    ASSERT_EQ(cbxd->line(), "ready\n") << "stand-in cbxd did not start";
  }
  int32_t init(std::vector<std::string> extra) {
    ObjectOwner o{};
    strcpy(o.appObjectOwner, "vtyvl");
    strcpy(o.bsaObjectOwner, "DALTRIX");
    std::vector<std::string> e = extra;
    for (const char* x : {"TYR_SERVER=127.0.0.1", "TYR_DEBUG_LEVEL=9", "TYR_NO_BUSY_ERRORS=true"}) e.push_back(x);
    e.push_back("TYR_DEBUG_FILE=" + base + "/xbsa.messages");
    std::vector<char*> v;
    for (auto& x : e) v.push_back(x.data());
    v.push_back(nullptr);
    return BSAInit(&h, nullptr, &o, v.data());
  }
  void describe(ObjectDescriptor* d, const char* path, const char* type) {
    _cbbsa_init_objectdescriptor(d);
    strcpy(d->objectOwner.bsaObjectOwner, "DALTRIX");
    strcpy(d->objectOwner.appObjectOwner, "daltrix");
    strcpy(d->objectName.objectSpaceName, "/ol_demo");
    strcpy(d->objectName.pathName, path);
    strcpy(d->resourceType, type);
    d->copyType = BSACopyType_BACKUP;
    d->objectType = BSAObjectType_FILE;
    d->objectStatus = BSAObjectStatus_ACTIVE;
  }
  // Saves one object in BSASendData blocks of `block` bytes; its copy id.
  CopyId save(const char* path, const char* type, const Bytes& data, size_t block = 60000) {
    ObjectDescriptor d;
    describe(&d, path, type);
    EXPECT_EQ(BSACreateObject(h, &d, nullptr), 0);
    for (size_t off = 0; off < data.size(); off += block) {
      const size_t n = std::min<size_t>(block, data.size() - off);
      DataBlock b{static_cast<uint16_t>(n), static_cast<uint16_t>(n), const_cast<uint8_t*>(data.data() + off)};
      EXPECT_EQ(BSASendData(h, &b), 0);
    }
    EXPECT_EQ(BSAEndData(h), 0);
    return d.copyId;
  }
  // Saves one object in a transaction of its own, committed; its copy id.
  CopyId save_txn(const char* path, const Bytes& data) {
    EXPECT_EQ(BSABeginTxn(h), 0);
    const CopyId c = save(path, "D", data);
    EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0) << trace();
    return c;
  }
  // The reader's JSON lines for a stored save set; data files in out/.
  std::vector<std::string> read_back(uint32_t ssid) {
    const std::string cmd = std::string("python3 ") + XBSA_READER + " " + store + "/" + std::to_string(ssid) +
                            ".ss " + base + "/out";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    char line[65536];
    while (p && fgets(line, sizeof line, p)) lines.emplace_back(line);
    EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
    return lines;
  }
  // The independent reader on the save set of `b`, which holds two objects
  // saved with CRC and scrambling: their data and b's copy id.
  void expect_read_back(const CopyId& b, const Bytes& first, const Bytes& second) {
    const auto lines = read_back(b.high);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(read_file(base + "/out/0.data"), first);
    EXPECT_EQ(read_file(base + "/out/1.data"), second);
    EXPECT_NE(lines[0].find("[\"1700\", \"1400\", \"3400\"]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("\"copy_id\": [" + std::to_string(b.high) + ", " + std::to_string(b.low) + "]"),
              std::string::npos)
        << lines[1];
  }
  // Copy ids of the active copies of a name in the file index.
  std::vector<std::pair<uint32_t, uint32_t>> active_copies(const char* path) {
    QueryDescriptor q;
    _cbbsa_init_querydescriptor(&q);
    strcpy(q.objectName.objectSpaceName, "/ol_demo");
    strcpy(q.objectName.pathName, path);
    q.objectStatus = BSAObjectStatus_ACTIVE;
    ObjectDescriptor d;
    _cbbsa_init_objectdescriptor(&d);
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    int32_t rc = BSAQueryObject(h, &q, &d);
    while (rc == BSA_RC_MORE_DATA || rc == BSA_RC_NO_MORE_DATA) {
      ids.emplace_back(d.copyId.high, d.copyId.low);
      if (rc == BSA_RC_NO_MORE_DATA) break;
      rc = BSAGetNextQueryObject(h, &d);
    }
    return ids;
  }

  // Restores the active copy of a name (or the copy `want` when given);
  // the last result, the bytes in *out and the copy restored in *got.
  int32_t restore(const char* path, Bytes* out, CopyId* got = nullptr, const CopyId* want = nullptr) {
    QueryDescriptor q;
    _cbbsa_init_querydescriptor(&q);
    strcpy(q.objectName.objectSpaceName, "/ol_demo");
    strcpy(q.objectName.pathName, path);
    q.objectStatus = want ? BSAObjectStatus_ANY : BSAObjectStatus_ACTIVE;
    ObjectDescriptor d;
    _cbbsa_init_objectdescriptor(&d);
    int32_t rc = BSAQueryObject(h, &q, &d);
    while (want && (rc == BSA_RC_MORE_DATA || rc == BSA_RC_NO_MORE_DATA) &&
           (d.copyId.high != want->high || d.copyId.low != want->low)) {
      if (rc == BSA_RC_NO_MORE_DATA) return BSA_RC_NO_MATCH;
      rc = BSAGetNextQueryObject(h, &d);
    }
    if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) return rc;
    if (got) *got = d.copyId;
    if (BSABeginTxn(h) != 0) return -1;
    Bytes buf(60000);
    DataBlock b{static_cast<uint16_t>(buf.size()), 0, buf.data()};
    rc = BSAGetObject(h, &d, &b);
    for (int i = 0; i < 1000000; ++i) {
      if (rc != BSA_RC_MORE_DATA && rc != BSA_RC_NO_MORE_DATA) break;
      out->insert(out->end(), buf.begin(), buf.begin() + b.numBytes);
      if (rc == BSA_RC_NO_MORE_DATA) break;
      b.numBytes = 0;
      rc = BSAGetData(h, &b);
    }
    BSAEndData(h);
    BSAEndTxn(h, BSAVote_COMMIT);
    return rc;
  }
  // Saves of the next case go through the server (a stand-in cbxd that
  // takes no direct save) or straight to the media daemon; the road's name.
  const char* take_road(bool indirect) {
    if (indirect) start_cbxd({"--indirect-saves"});
    return indirect ? "indirect road" : "immediate road";
  }
  void end_session() {
    EXPECT_EQ(BSATerminate(h), 0);
    h = 0;
  }
  std::string trace() {
    std::ifstream f(base + "/xbsa.messages");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  ntshim::TempRoot root;
  std::string base, keys, store;
  int stores = 0;
  std::unique_ptr<Peer> mmd, fx, cbxd, mmdb;
  BSA_Handle h = 0;
};

TEST_F(SaveNet, SavedStreamReadsBackWithItsFilters) {
  ASSERT_EQ(init({"TYR_CHECKSUM=true"}), 0);
  // Scrambling is set on the options record: an entry TYR_ENCRYPTION also
  // names TYR_ENCRYPTION_KEY by the option matching rule, which BSAInit
  // refuses.
  cbbsa::sess(h)->options.encryption = strdup("true");
  const Bytes space = pattern(1 << 20, 7), log = pattern(70001, 3);
  ASSERT_EQ(BSABeginTxn(h), 0);
  const CopyId a = save("/rootdbs/0", "D", space);
  const CopyId b = save("/log/12", "L", log);
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  EXPECT_EQ(a.high, b.high) << "one save set";
  EXPECT_GT(b.low, a.low);
  expect_read_back(b, space, log);
  EXPECT_EQ(BSATerminate(h), 0);
}

TEST_F(SaveNet, FailedCommitKeepsTheEarlierCopyAndTheFilterChain) {
  ASSERT_EQ(init({"TYR_CHECKSUM=true", "TYR_COMPRESSION=true"}), 0);
  const Bytes space = pattern(300000, 1);
  ASSERT_EQ(BSABeginTxn(h), 0);
  const CopyId first = save("/rootdbs/0", "D", space);
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  const std::pair<uint32_t, uint32_t> first_id{first.high, first.low};
  ASSERT_EQ(active_copies("/rootdbs/0"), (std::vector<std::pair<uint32_t, uint32_t>>{first_id}));
  // The media daemon is gone when the next save set ends: cbx_end fails.
  ASSERT_EQ(BSABeginTxn(h), 0);
  save("/rootdbs/0", "D", space);
  mmd.reset();
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), BSA_RC_ABORT_SYSTEM_ERROR);
  const auto after = active_copies("/rootdbs/0");
  EXPECT_NE(std::find(after.begin(), after.end(), first_id), after.end()) << "the earlier copy stays active";
  // The next backup of the session: CRC and compression headers again.
  start_mmd({});
  ASSERT_EQ(BSABeginTxn(h), 0);
  const CopyId c = save("/rootdbs/1", "D", Bytes(200000, 'z'));
  EXPECT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
  const auto lines = read_back(c.high);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[\"1700\", \"1600\", \"3400\"]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"crc_failures\": 0"), std::string::npos) << lines[0];
  EXPECT_EQ(BSATerminate(h), 0);
}

// A save set that reaches the server's cut-off goes on in continued save
// sets <1> and <2>, and the object comes back whole across them: on the
// immediate road (shared memory) and on the direct road (chunks).
TEST_F(SaveNet, ObjectAcrossContinuedSaveSetsRestoresWhole) {
  // Blocks shorter than 4 KiB are built on the calling thread, whose session
  // is past its cut-off once a section went out over it: the cut must still
  // be made on the save set's stream, not on the section being built.
  // The short blocks' framing (20 bytes each) passes a third cut-off.
  struct Road {
    const char* what;
    bool direct;
    size_t block;
    int continued;  // continued save sets
  } roads[] = {{"immediate road", false, 60000, 2}, {"direct road", true, 60000, 2},
               {"direct road, blocks built on the calling thread", true, 3000, 3}};
  for (const Road& road : roads) {
    const bool direct = road.direct;
    SCOPED_TRACE(road.what);
    std::filesystem::remove(base + "/mmd/events.log");
    start_mmd(direct ? std::vector<std::string>{"--no-ichunk"} : std::vector<std::string>{}, false);
    start_mmdb();
    start_cbxd({"--cutoff", "1M"});
    ASSERT_EQ(init({"TYR_CHECKSUM=true"}), 0) << trace();
    const Bytes space = pattern(3 << 20, 5), after = pattern(10000, 6);
    ASSERT_EQ(BSABeginTxn(h), 0);
    const CopyId a = save("/rootdbs/0", "D", space, road.block);
    const CopyId b = save("/log/1", "L", after, road.block);
    ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0);
    const Bytes events = read_file(base + "/mmd/events.log");
    const std::string ev(events.begin(), events.end());
    for (int k = 1; k <= road.continued + 1; ++k) {
      const bool started = ev.find("name <" + std::to_string(k) + ">") != std::string::npos;
      EXPECT_EQ(started, k <= road.continued) << k << "\n" << ev;
    }
    EXPECT_EQ(ev.find("ichunk_setup") != std::string::npos && ev.find("oneway 17") != std::string::npos, !direct);
    Bytes got;
    CopyId which{};
    EXPECT_EQ(restore("/rootdbs/0", &got, &which), BSA_RC_NO_MORE_DATA) << trace();
    EXPECT_EQ(which.high, a.high);
    EXPECT_EQ(got.size(), space.size());
    EXPECT_TRUE(got == space);
    // The object behind it lies in the last continued save set.
    got.clear();
    EXPECT_EQ(restore("/log/1", &got, &which), BSA_RC_NO_MORE_DATA) << trace();
    EXPECT_NE(which.high, a.high);
    EXPECT_EQ(which.high, b.high);
    EXPECT_TRUE(got == after);
    EXPECT_EQ(BSATerminate(h), 0);
    h = 0;
  }
}

// A stored stream damaged or cut short is never a successful restore: on
// the immediate road and through the server (the indirect road).
TEST_F(SaveNet, DamagedOrCutStreamFailsTheRestore) {
  for (bool indirect : {false, true}) {
    SCOPED_TRACE(take_road(indirect));
    ASSERT_EQ(init({"TYR_CHECKSUM=true"}), 0);
    const Bytes space = pattern(400000, 9);
    const CopyId a = save_txn("/rootdbs/0", space);
    const std::string file = store + "/" + std::to_string(a.high) + ".ss";
    const Bytes good = read_file(file);
    Bytes ok;
    ASSERT_EQ(restore("/rootdbs/0", &ok), BSA_RC_NO_MORE_DATA) << trace();
    ASSERT_TRUE(ok == space);
    // Each BSASendData block of 60000 bytes is one section: the CRC header
    // (8), its word (4), the inner header (8) and the data; behind the last
    // comes the end (12), and on the media daemon's stream the end of the
    // stream (4).
    size_t sections = 0;
    for (size_t off = 0; off < space.size(); off += 60000)
      sections += 20 + ((std::min<size_t>(60000, space.size() - off) + 3) & ~size_t{3});
    const size_t header = good.size() - (indirect ? 12 : 16) - sections;
    const size_t section = 20 + 60000;
    struct Case {
      const char* what;
      Bytes stream;
    } cases[] = {
        {"8 zero bytes over the first section header", good},
        {"cut after two sections", Bytes(good.begin(), good.begin() + header + 2 * section)},
        {"cut inside a section", Bytes(good.begin(), good.begin() + header + 70000)},
    };
    std::fill(cases[0].stream.begin() + header, cases[0].stream.begin() + header + 8, 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::ofstream(file, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(c.stream.data()), c.stream.size());
      Bytes got;
      EXPECT_EQ(restore("/rootdbs/0", &got), BSA_RC_ABORT_SYSTEM_ERROR);
      EXPECT_LT(got.size(), space.size());
    }
    EXPECT_NE(trace().find("bytes before its recorded length"), std::string::npos);
    end_session();
  }
}

// A stream that holds another object is refused before any byte goes out,
// on both roads.
TEST_F(SaveNet, AnotherObjectsStreamIsRefused) {
  for (bool indirect : {false, true}) {
    SCOPED_TRACE(take_road(indirect));
    ASSERT_EQ(init({}), 0);
    const std::string n0 = indirect ? "/rootdbs/i0" : "/rootdbs/0", n1 = indirect ? "/rootdbs/i1" : "/rootdbs/1";
    const Bytes one = pattern(200000, 1), two = pattern(200000, 2);
    const CopyId a = save_txn(n0.c_str(), one);
    const CopyId b = save_txn(n1.c_str(), two);
    ASSERT_NE(a.high, b.high);
    const std::string fa = store + "/" + std::to_string(a.high) + ".ss";
    const std::string fb = store + "/" + std::to_string(b.high) + ".ss";
    std::filesystem::rename(fa, base + "/swap");
    std::filesystem::rename(fb, fa);
    std::filesystem::rename(base + "/swap", fb);
    for (const std::string& name : {n0, n1}) {
      SCOPED_TRACE(name);
      Bytes got;
      EXPECT_EQ(restore(name.c_str(), &got), BSA_RC_ABORT_SYSTEM_ERROR);
      EXPECT_TRUE(got.empty()) << got.size();
    }
    end_session();
  }
}

// Saves through the server (the indirect road): the stream goes to cbxd as
// save calls and cbxd records it per save set; the copy ids name the
// server's save set (found at the media database by the approved time),
// the index entries are the server's, and the objects come back whole
// through the media daemon with their filters undone; a second
// transaction is a save set of its own.
TEST_F(SaveNet, IndirectRoadSavesQueriesAndRestores) {
  start_cbxd({"--indirect-saves"});
  ASSERT_EQ(init({"TYR_CHECKSUM=true"}), 0);
  cbbsa::sess(h)->options.encryption = strdup("true");
  const Bytes space = pattern(1 << 20, 7), log = pattern(70001, 3), later = pattern(5000, 4);
  ASSERT_EQ(BSABeginTxn(h), 0);
  const CopyId a = save("/rootdbs/0", "D", space);
  const CopyId b = save("/log/12", "L", log);
  ASSERT_EQ(BSAEndTxn(h, BSAVote_COMMIT), 0) << trace();
  EXPECT_EQ(a.high, b.high) << "one save set";
  EXPECT_EQ(a.low, 0u);
  EXPECT_GT(b.low, a.low);
  const CopyId c = save_txn("/rootdbs/0", later);
  EXPECT_NE(c.high, a.high);
  // No save set was started at the media daemon: the server stored them.
  const Bytes mev = read_file(base + "/mmd/events.log");
  EXPECT_EQ(std::string(mev.begin(), mev.end()).find("sstart"), std::string::npos);
  const Bytes cev = read_file(base + "/cbxd/events.log");
  const std::string ev(cev.begin(), cev.end());
  EXPECT_NE(ev.find("index " + std::to_string(a.high) + " entries 2 committed"), std::string::npos) << ev;
  // The stored stream reads back with its filters and copy ids.
  expect_read_back(b, space, log);
  // The newer copy is the active one (the database tool marked the first
  // inactive at the commit); both come back by their copy ids.
  EXPECT_EQ(active_copies("/rootdbs/0"), (std::vector<std::pair<uint32_t, uint32_t>>{{c.high, c.low}}));
  struct Case {
    const char* name;
    CopyId id;
    const Bytes* data;
  } cases[] = {{"/rootdbs/0", a, &space}, {"/log/12", b, &log}, {"/rootdbs/0", c, &later}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.id.high));
    Bytes got;
    CopyId which{};
    EXPECT_EQ(restore(k.name, &got, &which, &k.id), BSA_RC_NO_MORE_DATA) << trace();
    EXPECT_EQ(which.high, k.id.high);
    EXPECT_EQ(which.low, k.id.low);
    EXPECT_EQ(got.size(), k.data->size());
    EXPECT_TRUE(got == *k.data);
  }
  EXPECT_EQ(BSATerminate(h), 0);
}

// An aborted transaction on the indirect road is never ended at the
// server: nothing of it is indexed, the earlier copy stays the active one.
TEST_F(SaveNet, IndirectRoadAbortLeavesNoEntries) {
  start_cbxd({"--indirect-saves"});
  ASSERT_EQ(init({}), 0);
  const Bytes first = pattern(100000, 1);
  const CopyId a = save_txn("/rootdbs/0", first);
  ASSERT_EQ(BSABeginTxn(h), 0);
  save("/rootdbs/0", "D", pattern(100000, 2));
  ASSERT_EQ(BSAEndTxn(h, BSAVote_ABORT), 0);
  EXPECT_EQ(active_copies("/rootdbs/0"), (std::vector<std::pair<uint32_t, uint32_t>>{{a.high, a.low}}));
  Bytes got;
  EXPECT_EQ(restore("/rootdbs/0", &got), BSA_RC_NO_MORE_DATA) << trace();
  EXPECT_TRUE(got == first);
  EXPECT_EQ(BSATerminate(h), 0);
}

// Save sets started within one second each give back their own data, and
// the stand-in server takes more than 64 sessions in one life.
TEST_F(SaveNet, SaveSetsOfOneSecondAndManySessions) {
  ASSERT_EQ(init({}), 0);
  std::vector<std::pair<CopyId, Bytes>> saved;
  for (int i = 0; i < 40; ++i) {
    Bytes data = pattern(3000 + i, 100 + i);
    saved.emplace_back(save_txn(("/rootdbs/" + std::to_string(i)).c_str(), data), data);
  }
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    Bytes got;
    EXPECT_EQ(restore(("/rootdbs/" + std::to_string(i)).c_str(), &got), BSA_RC_NO_MORE_DATA);
    EXPECT_TRUE(got == saved[i].second) << got.size();
  }
  EXPECT_EQ(BSATerminate(h), 0);
}

// The media daemon restarted on its store numbers on from where it was and
// never adds to a save set it stored before.
TEST_F(SaveNet, MediaDaemonRestartKeepsItsNumbering) {
  ASSERT_EQ(init({}), 0);
  const Bytes one = pattern(100000, 1), two = pattern(120000, 2);
  const CopyId a = save_txn("/rootdbs/0", one);
  const Bytes stored = read_file(store + "/" + std::to_string(a.high) + ".ss");
  // The same store, a new daemon.
  start_mmd({}, false);
  const CopyId b = save_txn("/rootdbs/1", two);
  EXPECT_NE(a.high, b.high);
  EXPECT_TRUE(read_file(store + "/" + std::to_string(a.high) + ".ss") == stored);
  for (auto [name, data] : {std::pair<const char*, const Bytes*>{"/rootdbs/0", &one}, {"/rootdbs/1", &two}}) {
    SCOPED_TRACE(name);
    Bytes got;
    EXPECT_EQ(restore(name, &got), BSA_RC_NO_MORE_DATA);
    EXPECT_TRUE(got == *data);
  }
  // A store that lost its table is not written over either.
  const Bytes stored_b = read_file(store + "/" + std::to_string(b.high) + ".ss");
  std::filesystem::remove(store + "/ss.tab");
  start_mmd({}, false);
  const CopyId c = save_txn("/rootdbs/2", pattern(1000, 3));
  EXPECT_NE(c.high, a.high);
  EXPECT_NE(c.high, b.high);
  EXPECT_TRUE(read_file(store + "/" + std::to_string(a.high) + ".ss") == stored);
  EXPECT_TRUE(read_file(store + "/" + std::to_string(b.high) + ".ss") == stored_b);
  EXPECT_EQ(BSATerminate(h), 0);
}

// The media daemon dies a quarter into a save: the save fails and leaves
// only the earlier copy active, which still restores; on both roads.
TEST_F(SaveNet, SaveFailedAtAQuarterLeavesOnlyTheEarlierCopy) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct road" : "immediate road");
    const std::string name = direct ? "/rootdbs/1" : "/rootdbs/0";
    const std::vector<std::string> road = direct ? std::vector<std::string>{"--no-ichunk"} : std::vector<std::string>{};
    start_mmd(road, false);
    start_mmdb();
    start_cbxd({});
    ASSERT_EQ(init({"TYR_CHECKSUM=true"}), 0);
    const Bytes first = pattern(600000, 1), second = pattern(4 << 20, 2);
    const CopyId a = save_txn(name.c_str(), first);
    ASSERT_EQ(BSABeginTxn(h), 0);
    ObjectDescriptor d;
    describe(&d, name.c_str(), "D");
    ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
    int32_t rc = 0;
    for (size_t off = 0; off < second.size() && rc == 0; off += 60000) {
      if (off >= second.size() / 4 && mmd) mmd.reset();
      const size_t n = std::min<size_t>(60000, second.size() - off);
      DataBlock b{static_cast<uint16_t>(n), static_cast<uint16_t>(n), const_cast<uint8_t*>(second.data() + off)};
      rc = BSASendData(h, &b);
    }
    // A tool that goes on to the end and votes for the commit all the same.
    const int32_t end_rc = BSAEndData(h);
    const int32_t txn_rc = BSAEndTxn(h, BSAVote_COMMIT);
    EXPECT_TRUE(rc != 0 || end_rc != 0);
    EXPECT_NE(txn_rc, 0);
    EXPECT_EQ(active_copies(name.c_str()), (std::vector<std::pair<uint32_t, uint32_t>>{{a.high, a.low}}));
    // The earlier copy comes back from a media daemon on the same store.
    start_mmd(road, false);
    Bytes got;
    EXPECT_EQ(restore(name.c_str(), &got), BSA_RC_NO_MORE_DATA) << trace();
    EXPECT_TRUE(got == first);
    EXPECT_EQ(BSATerminate(h), 0);
    h = 0;
  }
}

// On the socket road a chunk that cannot be sent (the media daemon killed
// a quarter into the object) fails the BSASendData that wrote it, and every
// later block is refused too: no data is taken after the failure.
TEST_F(SaveNet, AFailedChunkFailsSendDataAtOnce) {
  start_mmd({"--no-ichunk"}, false);
  start_mmdb();
  start_cbxd({});
  ASSERT_EQ(init({}), 0);
  const Bytes data = pattern(4 << 20, 4);
  ASSERT_EQ(BSABeginTxn(h), 0);
  ObjectDescriptor d;
  describe(&d, "/rootdbs/0", "D");
  ASSERT_EQ(BSACreateObject(h, &d, nullptr), 0);
  std::vector<int32_t> rcs;
  size_t killed_at = 0;
  for (size_t off = 0; off < data.size(); off += 60000) {
    if (off >= data.size() / 4 && mmd) {
      mmd.reset();
      killed_at = rcs.size();
    }
    const size_t n = std::min<size_t>(60000, data.size() - off);
    DataBlock b{static_cast<uint16_t>(n), static_cast<uint16_t>(n), const_cast<uint8_t*>(data.data() + off)};
    rcs.push_back(BSASendData(h, &b));
  }
  const auto first = std::find_if(rcs.begin(), rcs.end(), [](int32_t rc) { return rc != 0; });
  ASSERT_NE(first, rcs.end()) << "every block was taken";
  const size_t at = static_cast<size_t>(first - rcs.begin());
  // The block whose chunk fails gets the failure itself. Loopback TCP may
  // still buffer one block's chunks before the dead daemon's reset arrives,
  // so that block can be the one after the kill.
  EXPECT_GE(at, killed_at);
  EXPECT_LE(at, killed_at + 1) << "the failure came back late";
  EXPECT_EQ(*first, BSA_RC_ABORT_SYSTEM_ERROR);
  for (size_t i = at; i < rcs.size(); ++i) EXPECT_NE(rcs[i], 0) << "block " << i << " taken after the failure";
  EXPECT_NE(BSAEndData(h), 0);
  EXPECT_NE(BSAEndTxn(h, BSAVote_COMMIT), 0);
  EXPECT_TRUE(active_copies("/rootdbs/0").empty());
  EXPECT_EQ(BSATerminate(h), 0);
}

// With the media daemon down, the first BSACreateObject of a transaction
// retries the busy server (each retry in the trace) until the retry bound,
// then fails: it returns in a bounded time. In a child, so that a call that
// never returns fails the deadline instead of hanging the test.
TEST_F(SaveNet, CreateObjectWithTheMediaDaemonDownEndsAtTheRetryBound) {
  ASSERT_EQ(init({"TYR_NO_BUSY_ERRORS=false"}), 0);
  mmd.reset();
  setenv("XBSA_RETRY_LIMIT_SECS", "120", 1);
  ntest::Forked r = ntest::run_forked(
      [&] {
        if (BSABeginTxn(h) != 0) return 1;
        ObjectDescriptor d;
        describe(&d, "/rootdbs/0", "D");
        return BSACreateObject(h, &d, nullptr) == 0 ? 2 : 0;
      },
      30);
  unsetenv("XBSA_RETRY_LIMIT_SECS");
  ASSERT_TRUE(r.ended) << "BSACreateObject did not return";
  EXPECT_EQ(r.exit_code(), 0);
  const Bytes trace = read_file(base + "/xbsa.messages");
  const std::string t(trace.begin(), trace.end());
  EXPECT_NE(t.find("received a retryable network error"), std::string::npos);
  EXPECT_NE(t.find("retries stopped after 120 seconds"), std::string::npos);
  EXPECT_EQ(BSATerminate(h), 0);
}

// The media daemon killed while the immediate road waits for one of its
// records (the stand-in keeps every record it was given, so the client
// waits, with null calls to the daemon): the save ends with an error once
// the daemon is gone. The whole session runs in a child, so that a save
// that never ends fails the deadline instead of hanging the test; a
// watcher process kills the daemon after its first null call. (A process,
// not a thread: a child forked while another thread allocates can inherit
// a sanitizer runtime lock held and hang.)
TEST_F(SaveNet, AKilledMediaDaemonEndsTheSaveWithAnError) {
  start_mmd({"--shm-recs", "2", "--shm-hold"});
  const pid_t daemon = mmd->pid;
  const std::string events = base + "/mmd/events.log";
  std::fflush(nullptr);
  const pid_t killer = fork();
  ASSERT_GE(killer, 0);
  if (killer == 0) {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream ev(events);
      std::string all((std::istreambuf_iterator<char>(ev)), std::istreambuf_iterator<char>());
      if (all.find("ping") != std::string::npos && all.find("oneway 17") != std::string::npos) break;
      usleep(5000);
    }
    kill(daemon, SIGKILL);
    std::_Exit(0);
  }
  ntest::Forked r = ntest::run_forked(
      [&] {
        if (init({}) != 0 || BSABeginTxn(h) != 0) return 10;
        ObjectDescriptor d;
        describe(&d, "/rootdbs/0", "D");
        if (BSACreateObject(h, &d, nullptr) != 0) return 11;
        Bytes data = pattern(60000, 5);
        DataBlock b{60000, 60000, data.data()};
        int failed = 0;
        for (int i = 0; i < 200 && failed == 0; ++i) failed = BSASendData(h, &b) != 0;
        failed += BSAEndData(h) != 0;
        failed += BSAEndTxn(h, BSAVote_COMMIT) != 0;
        return failed > 0 ? 0 : 1;
      },
      30);
  int st = 0;
  EXPECT_TRUE(ntest::wait_with_deadline(killer, &st, 15000)) << "the watcher did not end";
  ASSERT_TRUE(r.ended) << "the save did not end";
  EXPECT_EQ(r.exit_code(), 0);
}

}  // namespace
