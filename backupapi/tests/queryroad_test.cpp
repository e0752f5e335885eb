// The query road against the stand-in file index over loopback: the index
// is filled through libcbx's index client and committed, then queried,
// paged and marked through the XBSA calls.
#include <arpa/inet.h>
#include <signal.h>

#include <ntest/net.h>
#include <ntest/peer.h>

#include "callnet/xdrfr.h"
#include "fixture.h"
#include "savestream.h"

namespace cbbsa_test {
namespace {

const char* const kClient = "dbhost";

// The stand-in daemon, started for one test.
struct IndexPeer {
  explicit IndexPeer(const std::string& dir, std::vector<std::string> args = {})
      : child(XBSA_FXD, with_dir(dir, std::move(args))), port(child.port()) {}
  static std::vector<std::string> with_dir(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir});
    return args;
  }
  CLIENT* client() const {
    sockaddr_in sin = ntest::loopback(static_cast<uint16_t>(port));
    int sock = RPC_ANYSOCK;
    return clnttcp_create(&sin, CBXFXPROG, CBXFXVERS, &sock, 0, 0);
  }
  ntest::Child child;
  int port = 0;
};

class Query : public XbsaSession {
 protected:
  void SetUp() override { start({}); }
  void start(std::vector<std::string> args) {
    XbsaSession::SetUp();
    peer_ = std::make_unique<IndexPeer>(root.dir(), args);
    ASSERT_GT(peer_->port, 0);
    s->options.client = strdup(kClient);
    s->options.no_busy_errors = 1;
    // The session's index client, connected without the credential step.
    s->index.client = peer_->client();
    ASSERT_NE(s->index.client, nullptr);
    initialised();
  }
  void TearDown() override {
    if (_cbbsa_check_bsahandle(h) == 0) {
      _cbbsa_delete_query_results(h, &s->query);
      EXPECT_EQ(_cbbsa_close_index_session(h, &s->index), 0);
    }
    XbsaSession::TearDown();
    peer_.reset();
  }
  // Stores the entries in one index session of their own and commits it.
  void store(const std::vector<StoredObject>& objects) {
    CLIENT* c = peer_->client();
    ASSERT_NE(c, nullptr);
    index_handle* ih = nullptr;
    ASSERT_EQ(index_start(c, const_cast<char*>(kClient), 13, 1, 0, &ih), nullptr);
    for (const auto& o : objects) {
      Entry e(o);
      ASSERT_EQ(index_store(ih, &e.rec, 1), nullptr);
    }
    ASSERT_EQ(index_end(ih, 1), nullptr);
    clnt_destroy(c);
  }
  static StoredObject copy(const char* path, int32_t time, int32_t status = BSAObjectStatus_ACTIVE) {
    StoredObject o;
    o.path = path;
    o.save_time = time;
    o.status = status;
    o.size = 1000;
    return o;
  }
  static QueryDescriptor query(const char* path, ObjectStatus status = BSAObjectStatus_ANY) {
    QueryDescriptor q;
    _cbbsa_init_querydescriptor(&q);
    strcpy(q.objectName.objectSpaceName, "rootdbs");
    strcpy(q.objectName.pathName, path);
    q.objectStatus = status;
    return q;
  }
  // Query, then every following object: the results and the save times seen.
  std::vector<int32_t> walk(QueryDescriptor q, std::vector<uint32_t>* offsets = nullptr) {
    std::vector<int32_t> rcs;
    ObjectDescriptor d;
    int32_t rc = BSAQueryObject(h, &q, &d);
    rcs.push_back(rc);
    while (rc == BSA_RC_MORE_DATA || (rc == BSA_RC_NO_MORE_DATA && d.objectName.objectSpaceName[0])) {
      if (offsets) offsets->push_back(d.copyId.low);
      if (rc == BSA_RC_NO_MORE_DATA) break;
      rc = BSAGetNextQueryObject(h, &d);
      rcs.push_back(rc);
    }
    return rcs;
  }

  std::unique_ptr<IndexPeer> peer_;
};

TEST_F(Query, ActiveAndAnyStatus) {
  auto older = copy("0", 1700000000, BSAObjectStatus_INACTIVE);
  older.offset = 10;
  auto newer = copy("0", 1700000100);
  newer.offset = 20;
  auto unsaved = copy("0", 0);  // save time 0: never a result
  unsaved.offset = 30;
  auto foreign = copy("0", 1700000200);  // not an object of this library
  foreign.catype = CATYPE_DOS;
  foreign.offset = 40;
  store({older, newer, unsaved, foreign});

  std::vector<uint32_t> seen;
  EXPECT_EQ(walk(query("0"), &seen), (std::vector<int32_t>{BSA_RC_MORE_DATA, BSA_RC_NO_MORE_DATA}));
  EXPECT_EQ(seen, (std::vector<uint32_t>{10, 20}));
  // After the last object: 18 with an initialised descriptor.
  ObjectDescriptor d;
  EXPECT_EQ(BSAGetNextQueryObject(h, &d), BSA_RC_NO_MORE_DATA);
  EXPECT_EQ(d.objectName.objectSpaceName[0], '\0');
  EXPECT_EQ(d.objectStatus, BSAObjectStatus_ANY);

  seen.clear();
  EXPECT_EQ(walk(query("0", BSAObjectStatus_ACTIVE), &seen), (std::vector<int32_t>{BSA_RC_NO_MORE_DATA}));
  EXPECT_EQ(seen, (std::vector<uint32_t>{20}));

  // The descriptor as stored, with the copy id and the size word.
  QueryDescriptor q = query("0", BSAObjectStatus_ACTIVE);
  ASSERT_EQ(BSAQueryObject(h, &q, &d), BSA_RC_NO_MORE_DATA);
  EXPECT_STREQ(d.objectOwner.bsaObjectOwner, "DALTRIX");
  EXPECT_STREQ(d.objectOwner.appObjectOwner, "vtyvl");
  EXPECT_STREQ(d.resourceType, "D");
  EXPECT_EQ(d.copyId.high, 7u);
  EXPECT_EQ(d.copyId.low, 20u);
  EXPECT_EQ(d.objectSize.high, 0u);
  EXPECT_EQ(d.objectSize.low, 1000u);
  EXPECT_EQ(d.objectType, BSAObjectType_DATABASE);
  BSA_Tm made = d.createTime;
  EXPECT_EQ(cbbsa_mktime(&made), 1700000100);
}

TEST_F(Query, NoMatchAndTheCallsAfterIt) {
  ObjectDescriptor d;
  // Before any query the query record holds no valid descriptor.
  EXPECT_EQ(BSAGetNextQueryObject(h, &d), BSA_RC_INVALID_COPYTYPE);
  store({copy("0", 1700000000)});
  QueryDescriptor q = query("1");
  EXPECT_EQ(BSAQueryObject(h, &q, &d), BSA_RC_NO_MATCH);
  EXPECT_EQ(d.version, 1u);  // initialised
  EXPECT_EQ(BSAGetNextQueryObject(h, &d), BSA_RC_NO_MORE_DATA);
}

TEST_F(Query, BatchesWithoutMatchesAreSkippedInOneCall) {
  // 150 entries of another resource type, then the one asked for: the
  // lookup of 100 entries finds none, the next batch is fetched at once.
  std::vector<StoredObject> many;
  for (uint32_t i = 0; i < 150; ++i) {
    auto o = copy("0", 1700000000 + static_cast<int32_t>(i));
    o.resource = "L";
    o.offset = i;
    many.push_back(o);
  }
  auto wanted = copy("0", 1700001000);
  wanted.offset = 999;
  many.push_back(wanted);
  store(many);
  QueryDescriptor q = query("0");
  strcpy(q.resourceType, "D");
  std::vector<uint32_t> seen;
  EXPECT_EQ(walk(q, &seen), (std::vector<int32_t>{BSA_RC_NO_MORE_DATA}));
  EXPECT_EQ(seen, (std::vector<uint32_t>{999}));
  // Without the filter every entry comes, batch after batch.
  seen.clear();
  const auto rcs = walk(query("0"), &seen);
  EXPECT_EQ(seen.size(), 151u);
  EXPECT_EQ(rcs.back(), BSA_RC_NO_MORE_DATA);
}

TEST_F(Query, TimeBoundsGoToTheIndexAndTheFilter) {
  store({copy("0", 1700000000), copy("0", 1700000100), copy("0", 1700000200)});
  QueryDescriptor q = query("0");
  auto tm_of = [](int32_t t) {
    time_t tt = t;
    struct tm parts {};
    localtime_r(&tt, &parts);
    return BSA_Tm{parts.tm_sec, parts.tm_min, parts.tm_hour, parts.tm_mday, parts.tm_mon,
                  parts.tm_year, parts.tm_wday, parts.tm_yday, parts.tm_isdst};
  };
  q.createTimeLB = tm_of(1700000050);
  q.createTimeUB = tm_of(1700000150);
  ASSERT_EQ(_cbbsa_copy_querydescriptor(h, &s->query.query, &q), 0);
  ASSERT_EQ(_cbbsa_set_cbxfx_query(h, &s->query, &q, nullptr), 0);
  EXPECT_EQ(s->query.fx_query.time.kind, 5);  // the lower bound replaces the upper
  EXPECT_EQ(s->query.fx_query.time.time, 1700000050);
  EXPECT_STREQ(s->query.fx_query.name, "rootdbs:0");
  EXPECT_EQ(s->query.fx_query.fid, nullptr);
  std::vector<uint32_t> seen;
  EXPECT_EQ(walk(q), (std::vector<int32_t>{BSA_RC_NO_MORE_DATA}));
  // Upper bound only: code 6.
  q.createTimeLB = BSA_Tm{};
  ASSERT_EQ(_cbbsa_set_cbxfx_query(h, &s->query, &q, nullptr), 0);
  EXPECT_EQ(s->query.fx_query.time.kind, 6);
  // No name at all: every name.
  QueryDescriptor all;
  _cbbsa_init_querydescriptor(&all);
  ASSERT_EQ(_cbbsa_set_cbxfx_query(h, &s->query, &all, nullptr), 0);
  EXPECT_EQ(s->query.fx_query.name, nullptr);
  EXPECT_EQ(s->query.fx_query.time.kind, 0);
  EXPECT_EQ(walk(all).size(), 3u);
}

TEST_F(Query, MarkInactiveMarksEveryActiveCopy) {
  auto a = copy("0", 1700000000);
  a.offset = 1;
  auto b = copy("0", 1700000100);
  b.offset = 2;
  auto other = copy("1", 1700000100);
  store({a, b, other});
  ObjectName n{};
  strcpy(n.objectSpaceName, "rootdbs");
  strcpy(n.pathName, "0");
  EXPECT_EQ(BSAMarkObjectInactive(h, &n), 0);
  EXPECT_EQ(walk(query("0", BSAObjectStatus_ACTIVE)), (std::vector<int32_t>{BSA_RC_NO_MATCH}));
  EXPECT_EQ(walk(query("0", BSAObjectStatus_INACTIVE)),
            (std::vector<int32_t>{BSA_RC_MORE_DATA, BSA_RC_NO_MORE_DATA}));
  EXPECT_EQ(walk(query("1", BSAObjectStatus_ACTIVE)), (std::vector<int32_t>{BSA_RC_NO_MORE_DATA}));
  // None left: 2.
  EXPECT_EQ(BSAMarkObjectInactive(h, &n), BSA_RC_ABORT_ACTIVE_NOT_FOUND);
  EXPECT_EQ(BSAMarkObjectInactive(h, nullptr), BSA_RC_NULL_OBJECTNAME);
}

TEST_F(Query, ObjectSearchFindsTheCopyAsked) {
  auto a = copy("0", 1700000000);
  a.offset = 1;
  auto b = copy("0", 1700000000);
  b.offset = 2;
  b.path = "0";
  store({a, b});
  QueryDescriptor q = query("0");
  ObjectDescriptor d;
  ASSERT_EQ(BSAQueryObject(h, &q, &d), BSA_RC_MORE_DATA);
  ASSERT_EQ(BSAGetNextQueryObject(h, &d), BSA_RC_NO_MORE_DATA);
  ASSERT_EQ(d.copyId.low, 2u);
  // The search keeps the copy asked for under the cursor.
  EXPECT_EQ(_cbbsa_find_object(h, &d), BSA_RC_MATCH_EXISTS);
  ASSERT_NE(s->query.cursor, nullptr);
  EXPECT_EQ((*s->query.cursor)->wire_copyid.right, 2u);
  d.copyId.low = 3;
  EXPECT_EQ(_cbbsa_find_object(h, &d), BSA_RC_NO_MATCH);
}

class QueryNoEntry : public Query {
 protected:
  void SetUp() override { start({"--noentry"}); }
};

TEST_F(QueryNoEntry, NoEntryOfTheRecordStoreIsNoMatch) {
  QueryDescriptor q = query("0");
  ObjectDescriptor d;
  EXPECT_EQ(BSAQueryObject(h, &q, &d), BSA_RC_NO_MATCH);
}

TEST_F(Query, LostIndexIsASystemError) {
  store({copy("0", 1700000000)});
  QueryDescriptor q = query("0");
  ObjectDescriptor d;
  ASSERT_EQ(BSAQueryObject(h, &q, &d), BSA_RC_NO_MORE_DATA);
  peer_->child.stop();
  // Writes to the dead connection would raise SIGPIPE (the RPC layer sends
  // without MSG_NOSIGNAL); a caller of the library ignores it as this does.
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(BSAQueryObject(h, &q, &d), BSA_RC_ABORT_SYSTEM_ERROR);
  // Ending the index session fails once and leaves nothing to end again.
  EXPECT_EQ(_cbbsa_close_index_session(h, &s->index), CBBSA_RC_NETWORK_ERROR);
  EXPECT_EQ(s->index.open, 0);
  EXPECT_EQ(s->index.index_handle, nullptr);
  EXPECT_EQ(s->index.client, nullptr);
}

}  // namespace
}  // namespace cbbsa_test
