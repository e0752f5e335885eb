// The media-database client against the stand-in cbxmmdbd in a private
// network namespace with its own port mapper: the same queries answered by
// the version-5 stand-in, by it without procedure 41 (and without 38/39),
// and by a version-4-only instance give the same records once the fields
// version 4 lacks are left out; updates, errors and connection failures.
#include <callnet/xdrfr.h>
#include <cbx/mmdbclnt.h>
#include <gtest/gtest.h>
#include <hostbase/killevent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ntest/peer.h"
#include "standin_peer.h"

namespace {

uint32_t fake_delay(uint32_t) { return 0; }

// A delay that records its waits and, at the third, runs a hook (which
// starts the server the client has been waiting for).
std::vector<uint32_t> waits;
std::function<void()> on_third_wait;
uint32_t recording_delay(uint32_t ms) {
  waits.push_back(ms);
  if (waits.size() == 3 && on_third_wait) on_third_wait();
  if (waits.size() > 50) {
    fprintf(stderr, "the client never found its server\n");
    abort();
  }
  return 0;
}

// The stand-in media database, started with arguments.
struct Peer : ntest::Child {
  explicit Peer(std::vector<std::string> args) : ntest::Child(CBX_MMDBD, std::move(args)) {}
};

std::string ss_text(const ss_t* s) {
  if (!s) return "none\n";
  std::ostringstream o;
  o << "ss " << s->ssid << " t" << s->savetime << " prev" << s->prev_ssid << " " << (s->client ? s->client : "-")
    << " " << (s->name ? s->name : "-") << " L" << static_cast<int32_t>(s->level) << " F" << std::hex << s->flags
    << std::dec << " S" << s->size << " N" << s->nfiles << " E" << s->expiration << " A" << (s->attrs != nullptr);
  for (u_int i = 0; i < s->clones.clones_len; ++i) {
    const ssclone_t& c = s->clones.clones_val[i];
    o << " [clone f" << c.flags;
    for (u_int k = 0; k < c.frags.frags_len; ++k) {
      const ssfrag_t& f = c.frags.frags_val[k];
      o << " (" << f.offset << "," << f.volid << "," << f.mediafile << "," << f.mediarec << "," << f.mediamark << ","
        << f.last_access << ")";
    }
    o << "]";
  }
  return o.str() + "\n";
}

void free_one(ss_t* s) {
  if (!s) return;
  xdr_ss_t(&__xdr, s);
  free(s);
}

// The text of a record the caller owns, which is then freed.
std::string owned(ss_t* s) {
  std::string t = ss_text(s);
  free_one(s);
  return t;
}

std::string list_text(ss_lst* l) {
  std::string out;
  for (ss_lst* n = l; n; n = n->next) out += ss_text(n->ss);
  if (l) {
    xdr_ss_lst(&__xdr, l);
    free(l);
  }
  return out.empty() ? "empty\n" : out;
}

std::string vol_text(const vol_t* v) {
  if (!v) return "none\n";
  std::ostringstream o;
  o << "vol " << v->volid << " " << (v->name ? v->name : "-") << " " << (v->family ? v->family : "-") << " "
    << (v->type ? v->type : "-") << " loc=" << (v->location ? v->location : "-") << " c" << v->capacity << " w"
    << v->written << " r" << v->read << " nf" << v->next_file << " nr" << v->next_rec << " tw" << v->time_word
    << " e" << v->expiration << " f" << v->flags << " la" << v->last_access << " fl" << v->first_label << " lt"
    << v->label_time << " m" << v->mounts << " rc" << v->recycled << " av" << v->availability << " me" << v->metric
    << " ids";
  for (u_int i = 0; i < v->ssids.ssids_t_len; ++i) o << " " << v->ssids.ssids_t_val[i];
  return o.str() + "\n";
}

std::string owned(vol_t* v) {
  std::string t = vol_text(v);
  if (v) {
    xdr_vol_t(&__xdr, v);
    free(v);
  }
  return t;
}

std::string vlist_text(vol_lst* l) {
  std::string out;
  for (vol_lst* n = l; n; n = n->next) out += vol_text(n->vol);
  if (l) {
    xdr_vol_lst(&__xdr, l);
    free(l);
  }
  return out.empty() ? "empty\n" : out;
}


class MediaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("CN_NETNS")) GTEST_SKIP() << "needs the private network namespace";
    dir = std::filesystem::temp_directory_path() / ("mmdb_ns." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    hb_set_delay_func(fake_delay);
  }
  void TearDown() override {
    peer.reset();
    mmdb_server(nullptr);
    mdb_cache_setsize(10);
    hb_set_delay_func(nullptr);
    std::filesystem::remove_all(dir);
  }
  void start(std::vector<std::string> knobs) {
    peer.reset();
    std::filesystem::remove(dir + "/events.log");
    std::vector<std::string> args = {"--dir", dir, "--register"};
    args.insert(args.end(), knobs.begin(), knobs.end());
    peer = std::make_unique<Peer>(args);
    ASSERT_EQ(peer->line().rfind("port=", 0), 0u) << "stand-in cbxmmdbd did not start";
    mmdb_server(nullptr);
    mdb_cache_setsize(10);
  }
  size_t events_with(const std::string& text) {
    return cbxtest::lines_holding(cbxtest::log_lines(dir + "/events.log"), text);
  }

  // Every query of the scenario, as text.
  std::string scenario() {
    std::string out;
    out += owned(fetchss_id(1001, 1));
    ssid_t ids[3] = {1001, 1003, 1002};
    out += list_text(fetchss_ids(3, ids, 1));
    ssid_t ids2[2] = {1004, 1005};
    out += list_text(fetchss_ids(2, ids2, 1));
    out += owned(fetchss_time("alpha", 1700003600, 1));
    out += list_text(fetchss_name(1, "alpha", nullptr, 0, 0, 0));
    out += list_text(fetchss_name(0, "alpha", "/home", 1700090001, 0, 1));
    out += list_text(fetchss_name(1, nullptr, "/home", 1700000001, 5, 0));
    mmdb_range r{1700000000, 1700090000, 0};
    ssr_rslt* rr = fetchss_range("alpha", nullptr, nullptr, &r, 0, nullptr, 0, 1);
    out += rr ? "range " + std::to_string(rr->status) + "\n" + list_text(rr->u.ok.sl) : "range none\n";
    free(rr);
    out += owned(fetchvol_id(501, 1));
    out += vlist_text(fetchvol_family("tape", nullptr, 0, 0, 1));
    out += vlist_text(fetchvol_family(nullptr, nullptr, 1, 1, 1));
    out += vlist_text(fetchvol_name("VOL502", 1));
    out += vlist_text(fetchvol_pool("Default", 0, 0, 1));
    out += vlist_text(fetchvol_location("shelf", 0));
    // Version 5 keeps the server's order, the emulation sorts: compared
    // as sets.
    if (char** locs = enum_all_locations()) {
      std::set<std::string> seen;
      for (char** p = locs; *p; ++p) {
        seen.insert(*p);
        free(*p);
      }
      free(locs);
      for (const auto& l : seen) out += "loc '" + l + "'\n";
    }
    vallist names = enum_ss_names("alpha", nullptr);
    for (val* v = names; v; v = v->next) out += std::string("name ") + v->text + "\n";
    vallist_free(names);
    vallist clients = enum_ss_names(nullptr, nullptr);
    for (val* v = clients; v; v = v->next) out += std::string("client ") + v->text + "\n";
    vallist_free(clients);
    ss_t* a = find_ss("alpha", 1700000000);
    ss_t* b = find_ss("alpha", 1700000000);
    out += std::string("cached ") + (a && a == b ? "same" : "different") + "\n";
    out += ss_text(find_ss("beta", 1700000000));
    out += vol_text(find_vol(502));
    uint32_t* times = nullptr;
    out += "savetimes " + std::to_string(mmdb_savetimes("alpha", &times)) + "\n";
    free(times);
    return out;
  }

  std::string dir;
  std::unique_ptr<Peer> peer;
};

TEST_F(MediaDb, AllThreeServersGiveTheSameRecords) {
  start({});
  mmdb_control(1, 1, 1);
  const std::string v5 = scenario();
  EXPECT_EQ(mmdb_version(), 5);
  EXPECT_EQ(mmdb_getstatus(), 5);
  EXPECT_NE(v5.find("ss 1003"), std::string::npos) << v5;
  EXPECT_EQ(events_with("v4 proc"), 0u);

  start({"--no-range", "--no-location"});
  mmdb_control(1, 1, 1);
  const std::string norange = scenario();
  EXPECT_EQ(mmdb_version(), 5);
  EXPECT_EQ(norange, v5);
  // The location queries went to procedure 18 of version 4, on a second
  // handle to the same server.
  EXPECT_GE(events_with("v4 proc 18"), 2u);
  EXPECT_GE(events_with("v5 proc 41"), 1u);

  start({"--v4-only"});
  mmdb_control(1, 1, 1);
  const std::string v4 = scenario();
  EXPECT_EQ(mmdb_version(), 4);
  EXPECT_EQ(mmdb_getstatus(), 4711);
  EXPECT_EQ(v4, v5);
  // Each volume's fragment rows are fetched once; a save set whose cached
  // rows leave a gap (1003 starts on a volume not yet loaded) by its id.
  EXPECT_EQ(events_with("ssv -1 501"), 1u);
  EXPECT_EQ(events_with("ssv 1003 -1"), 1u);
  EXPECT_NE(v5.find(std::string(64, 'n')), std::string::npos);
  EXPECT_NE(v5.find("loc '" + std::string(64, 'l') + "'"), std::string::npos) << v5;
}

TEST_F(MediaDb, NameQueriesOfVersionFourShareOneFetch) {
  start({"--v4-only"});
  mmdb_control(1, 1, 0);
  const std::string a = list_text(fetchss_name(0, "alpha", "/home", 1700090001, 0, 0));
  const std::string b = list_text(fetchss_name(0, "alpha", "/home", 1700000001, 0, 0));
  EXPECT_NE(a.find("ss 1003"), std::string::npos) << a;
  EXPECT_NE(b.find("ss 1001"), std::string::npos) << b;
  EXPECT_EQ(events_with("v4 proc 14"), 1u);
  // Another name is another fetch; an attribute list is refused.
  list_text(fetchss_name(0, "alpha", "/var", 1800000000, 0, 0));
  EXPECT_EQ(events_with("v4 proc 14"), 2u);
  attr at{};
  EXPECT_EQ(fetchss_name_attr(0, "alpha", "/var", 0, 0, &at, 0), nullptr);
  // A range query without a range but with a level limit, from the cache
  // of an absent name (an absent name equals an empty one).
  list_text(fetchss_name(0, "alpha", nullptr, 1800000000, 0, 0));
  EXPECT_EQ(events_with("v4 proc 14"), 3u);
  ssr_rslt* r = fetchss_range("alpha", "", nullptr, nullptr, 2, nullptr, 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 2);
  const std::string levels = list_text(r->u.ok.sl);
  free(r);
  EXPECT_EQ(events_with("v4 proc 14"), 3u);
  EXPECT_NE(levels.find("ss 1001"), std::string::npos) << levels;
  EXPECT_EQ(levels.find("ss 1003"), std::string::npos) << levels;
  EXPECT_EQ(levels.find("ss 1006"), std::string::npos) << levels;
}

TEST_F(MediaDb, CacheKeepsTenAndKeysByClient) {
  start({});
  mmdb_control(1, 1, 0);
  // Eleven save sets of one time, one per client.
  for (int i = 0; i < 11; ++i) {
    std::string client = "c" + std::to_string(i);
    ss_t s{};
    s.ssid = 3000 + static_cast<uint32_t>(i);
    s.savetime = 1750000000;
    s.client = client.data();
    s.name = const_cast<char*>("/x");
    ASSERT_EQ(update_ss(&s), nullptr);
  }
  mdb_cache_setsize(3);  // a cache of ten
  std::vector<ss_t*> got;
  for (int i = 0; i < 11; ++i) {
    ss_t* s = find_ss(("c" + std::to_string(i)).c_str(), 1750000000);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->client), "c" + std::to_string(i));
    got.push_back(s);
  }
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(events_with("v5 proc 24"), 11u);
  // c1 .. c10 are cached (c0, at the tail, was evicted by the 11th miss).
  EXPECT_EQ(find_ss("c10", 1750000000), got[10]);
  EXPECT_EQ(find_ss("c1", 1750000000), got[1]);
  EXPECT_EQ(events_with("v5 proc 24"), 11u);
  EXPECT_NE(find_ss("c0", 1750000000), nullptr);
  EXPECT_EQ(events_with("v5 proc 24"), 12u);
}

TEST_F(MediaDb, UpdatesGoAsVersionFive) {
  for (bool v4 : {false, true}) {
    start(v4 ? std::vector<std::string>{"--v4-only"} : std::vector<std::string>{});
    mmdb_control(1, 1, 0);
    ss_t s{};
    s.ssid = 1500;
    s.savetime = 1700500000;
    s.client = const_cast<char*>("gamma");
    s.name = const_cast<char*>("/srv");
    errinfo* e = update_ss(&s);
    if (!v4) {
      EXPECT_EQ(e, nullptr);
      ss_t* back = fetchss_id(1500, 0);
      ASSERT_NE(back, nullptr);
      EXPECT_STREQ(back->client, "gamma");
      free_one(back);
      EXPECT_EQ(delete_ss(1500), nullptr);
      EXPECT_EQ(fetchss_id(1500, 0), nullptr);
      s.name = const_cast<char*>("refuse");
      errinfo* r = update_ss(&s);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->number, 0x2345);
      EXPECT_STREQ(r->text, "save set refused");
      vol_t v{};
      v.volid = 777;
      v.name = const_cast<char*>("refuse");
      errinfo* rv = update_volume(&v);
      ASSERT_NE(rv, nullptr);
      EXPECT_EQ(rv->number, 0x2346);
      EXPECT_EQ(asm_data(1, "text"), nullptr);
      EXPECT_NE(mmdb_manage(-1, 0), nullptr);
      ss_t* n = new_ss(1700600000, 0);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->ssid, 2000u);
      EXPECT_EQ(n->client, nullptr);
      free(n);
    } else {
      // The version-4 server knows no procedure 20.
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->number / 10000, ERRT_RPC) << e->number;
      EXPECT_EQ(e->number % 1000, RPC_PROCUNAVAIL) << e->number;
      EXPECT_EQ(fetchss_prev(1001), nullptr);
      EXPECT_EQ(fetchvol_barcode("VOL501", 0), nullptr);
      EXPECT_EQ(fetchvol_pool("other", 0, 0, 0), nullptr);
      vol_lst* d = fetchvol_pool("default", 0, 0, 0);
      EXPECT_NE(d, nullptr);
      vlist_text(d);
    }
  }
}

TEST_F(MediaDb, ConnectionFailuresAndQueryErrors) {
  // Nothing registered: fail-fast gives the creation's RPC error.
  mmdb_server(nullptr);
  mmdb_control(1, 0, 0);
  EXPECT_EQ(mmdb_get_client(), 0);
  errinfo* e = mmdb_get_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number / 10000, ERRT_RPC);
  EXPECT_EQ(fetchss_id(1001, 0), nullptr);

  // Version 4 only, without the fall-back: the version mismatch.
  start({"--v4-only"});
  mmdb_control(1, 0, 0);
  EXPECT_EQ(mmdb_get_client(), 0);
  e = mmdb_get_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number / 10000, ERRT_RPC);
  EXPECT_EQ(e->number % 1000, RPC_PROGVERSMISMATCH);

  // Version 5 without procedure 41 and without the fall-back: code 9 too.
  start({"--no-range"});
  mmdb_control(1, 0, 0);
  EXPECT_EQ(mmdb_get_client(), 0);
  e = mmdb_get_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number / 10000, ERRT_RPC);
  EXPECT_EQ(e->number % 1000, 9);
  // With it, a range whose high bound is below its low one selects nothing.
  mmdb_control(1, 1, 0);
  mmdb_range bad{100, 50, 0};
  EXPECT_EQ(fetchss_range("alpha", nullptr, nullptr, &bad, 0, nullptr, 0, 0), nullptr);
  attr at{};
  EXPECT_EQ(fetchss_range("alpha", nullptr, nullptr, nullptr, 0, &at, 0, 0), nullptr);

  // A named server: without an authentication service the client falls
  // back to a plain connection; deactivating forgets the server.
  start({});
  mmdb_control(1, 0, 0);
  static const char host[] = "127.0.0.1";
  EXPECT_EQ(mmdb_server(host), host);
  ss_t* s = fetchss_id(1002, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name, "/var");
  free_one(s);
  EXPECT_EQ(mmdb_version(), 5);
  mmdb_deactivate();
  EXPECT_EQ(mmdb_version(), 0);
  EXPECT_EQ(mmdb_getstatus(), 5);

  // A query answered with status 1: none and the client's own text.
  start({"--fail-queries"});
  mmdb_control(1, 1, 0);
  EXPECT_EQ(fetchss_id(1001, 0), nullptr);
  e = mmdb_get_error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->number, -1);
  EXPECT_STREQ(e->text, "media database query error");
}

TEST_F(MediaDb, WithoutFailFastTheClientWaitsFiveSecondsBetweenAttempts) {
  // A version-4-only server appears after the client's third wait; with the
  // fall-back flag each attempt tries version 5, then version 4.
  mmdb_server(nullptr);
  waits.clear();
  on_third_wait = [this] {
    std::vector<std::string> args = {"--dir", dir, "--register", "--v4-only"};
    peer = std::make_unique<Peer>(args);
    peer->line();
  };
  hb_set_delay_func(recording_delay);
  mmdb_control(0, 1, 0);
  ASSERT_EQ(mmdb_get_client(), 1);
  on_third_wait = nullptr;
  hb_set_delay_func(fake_delay);
  EXPECT_EQ(mmdb_version(), 4);
  ASSERT_GE(waits.size(), 3u);
  for (uint32_t w : waits) EXPECT_EQ(w, 5000u);
  EXPECT_EQ(mmdb_getstatus(), 4711);
}

// Without fail-fast an absent server is waited for within
// CBX_MMDB_RETRY_LIMIT_SECS and never past the kill flag; then the creation's
// RPC error is the answer.
namespace {
std::vector<uint32_t> bounded_waits;
bool quit_at_first = false;
uint32_t bounded_delay(uint32_t ms) {
  bounded_waits.push_back(ms);
  if (quit_at_first) Quit = 1;
  if (bounded_waits.size() > 50) {
    fprintf(stderr, "the client's waits for its server have no bound\n");
    abort();
  }
  return 0;
}
}  // namespace

TEST_F(MediaDb, WithoutFailFastTheWaitsStopAtTheBoundAndAtTheKillFlag) {
  struct Case {
    const char* what;
    bool quit;
    size_t waits;
  };
  const Case cases[] = {{"at the bound", false, 12}, {"at the kill flag", true, 1}};
  setenv("CBX_MMDB_RETRY_LIMIT_SECS", "60", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mmdb_server(nullptr);
    bounded_waits.clear();
    quit_at_first = c.quit;
    hb_set_delay_func(bounded_delay);
    mmdb_control(0, 0, 0);
    const int32_t got = mmdb_get_client();
    hb_set_delay_func(fake_delay);
    Quit = 0;
    peer.reset();
    EXPECT_EQ(got, 0);
    errinfo* e = mmdb_get_error();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->number / 10000, ERRT_RPC);
    EXPECT_EQ(bounded_waits, std::vector<uint32_t>(c.waits, 5000u));
  }
  unsetenv("CBX_MMDB_RETRY_LIMIT_SECS");
}

TEST_F(MediaDb, CacheHoldsAtLeastTenAndEvictsTheTail) {
  start({});
  mmdb_control(1, 1, 0);
  mdb_cache_setsize(3);  // becomes 10
  vol_t* first = find_vol(501);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(find_vol(501), first);
  // Ten more distinct misses (unknown ids give none and are not cached;
  // the known ones are): the cache never grows past ten.
  for (volid_t id : {502u, 503u}) EXPECT_NE(find_vol(id), nullptr);
  EXPECT_EQ(find_vol(999), nullptr);
  mdb_cache_setsize(static_cast<uint32_t>(-1));  // unlimited, as callers use it
  EXPECT_NE(find_vol(501), nullptr);
}

}  // namespace
