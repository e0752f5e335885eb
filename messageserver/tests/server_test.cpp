#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <thread>

#include "ntshim/eventlog.h"
#include "ntshim/testroot.h"
#include "raw_client.h"
#include "server.h"
#include "ntshim/testwait.h"

using namespace postora;
namespace el = ntshim::eventlog;

namespace {

struct ServerTest : ::testing::Test {
  ntshim::TempRoot root;
  el::Handle source = nullptr;
  std::unique_ptr<Server> server;
  std::string path;

  void SetUp() override {
    setenv("NTSHIM_SYSLOG", "0", 1);
    source = el::register_source(kEventSource);
    ASSERT_NE(source, nullptr);
  }
  void start(uint32_t hold_ms = 20, std::optional<uid_t> service_uid = std::nullopt,
             uint32_t first_message_ms = kDefaultFirstMessageMs, uint32_t pending_per_uid = kDefaultPendingPerUid) {
    Config c = default_config();
    c.list_hold_ms = hold_ms;
    c.first_message_ms = first_message_ms;
    c.pending_per_uid = pending_per_uid;
    if (service_uid) c.sender.service_uid = *service_uid;
    server = std::make_unique<Server>(c, source);
    ASSERT_EQ(server->start(), 0u);
    path = ntshim::pipes::socket_path(kPipeName);
  }
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    el::deregister_source(source);
    unsetenv("NTSHIM_SYSLOG");
    unsetenv("NTSHIM_EVENTLOG_FAIL_REPORT");
  }
  std::unique_ptr<RawClient> client(const std::string& name = {}) {
    auto c = std::make_unique<RawClient>(path);
    EXPECT_TRUE(c->ok());
    if (!name.empty()) {
      EXPECT_EQ(c->ask(name), "SUC");
    }
    return c;
  }
  std::vector<el::Event> events() { return el::read_events(el::kApplicationLog, 0, "Vantor"); }
  // Waits for what the server's threads do on their own, failing after a
  // bound that only a hang passes.
  template <class Pred>
  void wait_until(Pred done, const char* what = "the server's threads") {
    ntshim::test::wait_until(done, what);
  }
  SlotState slot_state(size_t i) {
    std::lock_guard<std::mutex> g(server->slots().mu);
    return server->slots().slots[i].state;
  }
  size_t busy_slot_named(const std::string& name) {
    std::lock_guard<std::mutex> g(server->slots().mu);
    for (size_t i = 0; i < kSlotCount; ++i) {
      const ClientSlot& s = server->slots().slots[i];
      if (s.state == SlotState::busy && s.kind == ClientKind::named && name == s.name) return i;
    }
    return kSlotCount;
  }
  size_t busy_slots() {
    std::lock_guard<std::mutex> g(server->slots().mu);
    size_t n = 0;
    for (const auto& s : server->slots().slots) n += s.state == SlotState::busy;
    return n;
  }
};

// Runs fn as user nobody in a child process that stays until the test
// closes the returned descriptor; its first byte written tells it is ready.
struct AsNobody {
  pid_t pid = -1;
  int ready = -1, hold = -1;
  template <class Fn>
  explicit AsNobody(Fn fn) {
    int r[2], h[2];
    if (pipe(r) != 0 || pipe(h) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(r[0]);
      close(h[1]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      fn();
      (void)!write(r[1], "r", 1);
      char c;
      (void)!read(h[0], &c, 1);  // until the test lets go
      _exit(0);
    }
    close(r[1]);
    close(h[0]);
    ready = r[0];
    hold = h[1];
  }
  bool wait_ready() {
    char c;
    return ntshim::test::read_within(ready, &c, 1, "the child running as nobody") == 1;
  }
  ~AsNobody() {
    if (hold >= 0) close(hold);
    if (ready >= 0) close(ready);
    if (pid > 0) ntshim::test::wait_child(pid, "the child running as nobody");
  }
};

}  // namespace

TEST_F(ServerTest, ListOfNamedClientsInTableOrderThenTheConnectionEnds) {
  start();
  auto a = client("srv1");
  auto b = client("srv2");
  auto unnamed = client();
  EXPECT_EQ(unnamed->ask(std::string("\0", 1)), "FAL:0");
  auto lower = client("dltx_req_servers");
  auto longname = client("abcdefghijklmnopqrstuvwxyz");
  // A list requester is never listed. It comes after the named clients: its
  // slot ends after the hold and could be taken by a later client, which
  // would change the table order.
  auto other_list = client();
  other_list->send("DLTX_REQ_SERVERS");
  EXPECT_TRUE(other_list->reply());
  auto l = client();
  EXPECT_EQ(l->ask("DLTX_REQ_SERVERS"),
            std::string("srv1\0srv2\0dltx_req_servers\0abcdefghijklmnopqr\0", 46));
  EXPECT_EQ(l->reply(), "<closed>");  // after the hold
}

TEST_F(ServerTest, NoServersRunningAndEndedSlotsDropOut) {
  start();
  {
    auto l = client();
    EXPECT_EQ(l->ask("DLTX_REQ_SERVERS"), "NO_SERVERS_RUNNING");
  }
  wait_until([&] { return slot_state(0) != SlotState::busy; });  // the hold is over
  auto a = client("srv1");
  size_t a_slot = busy_slot_named("srv1");
  ASSERT_LT(a_slot, kSlotCount);
  a->close();
  wait_until([&] { return server->slots().count_named_clients() == 0; });
  // The slot of srv1 has ended. The slot for a client is chosen when the
  // client before it connects, so a filler takes the slot chosen before and
  // the client after it the lowest free one: srv1's.
  auto filler = client();
  auto quiet = client();
  wait_until([&] { return slot_state(a_slot) == SlotState::busy; });
  auto l = client();
  EXPECT_EQ(l->ask("DLTX_REQ_SERVERS"), "NO_SERVERS_RUNNING");
  EXPECT_EQ(quiet->ask("srv3"), "SUC");
  EXPECT_EQ(busy_slot_named("srv3"), a_slot);
  auto l2 = client();
  EXPECT_EQ(l2->ask("DLTX_REQ_SERVERS"), std::string("srv3\0", 5));
}

TEST_F(ServerTest, AuditRecordsWriteEventsWithThePeersUid) {
  start();
  auto c = client("srv1");
  EXPECT_EQ(c->ask("A|u|d|0:granted"), "SUC");
  EXPECT_EQ(c->ask("A|u|d|5:refused:no grant|raw"), "SUC");
  EXPECT_EQ(c->ask("A||u|d|0:x"), "SUC");
  EXPECT_EQ(c->ask("A|u|d"), "FAL:0");
  EXPECT_EQ(c->ask("A|u|d|7"), "FAL:0");
  EXPECT_EQ(c->ask("A|a|b|x:y"), "FAL:0");  // a code that is not a number
  EXPECT_EQ(c->ask("Xanything"), "UNK");
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, el::Type::audit_success);
  EXPECT_EQ(ev[0].event_id, 0x40020001u);
  EXPECT_EQ(ev[0].category, 0);
  EXPECT_EQ(ev[0].strings, (std::vector<std::string>{"granted", "d", "u", "<None>"}));
  EXPECT_TRUE(ev[0].data.empty());
  EXPECT_EQ(ev[0].uid, geteuid());
  EXPECT_EQ(ev[1].type, el::Type::audit_failure);
  EXPECT_EQ(ev[1].event_id, 0x40020002u);
  EXPECT_EQ(ev[1].strings, (std::vector<std::string>{"refused", "d", "u", "no grant"}));
  ASSERT_EQ(ev[1].data.size(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev[1].data.data()), 3), "raw");
  EXPECT_EQ(ev[2].strings[2], "u");
}

TEST_F(ServerTest, LogRecordsCarryTheClientsName) {
  start();
  auto c = client("srv1");
  EXPECT_EQ(c->ask("S|W|disk\r\nfull"), "SUC");
  EXPECT_EQ(c->ask("S|E|bad"), "SUC");
  EXPECT_EQ(c->ask("S|I|fine"), "SUC");
  EXPECT_EQ(c->ask("S|Q|odd"), "SUC");
  EXPECT_EQ(c->ask("S|W"), "SUC");
  EXPECT_EQ(c->ask(std::string("S|I|cut\0hidden", 14)), "SUC");
  auto unnamed = client();
  EXPECT_EQ(unnamed->ask(std::string("\0", 1)), "FAL:0");
  EXPECT_EQ(unnamed->ask("S|I|hello"), "SUC");
  auto ev = events();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[0].type, el::Type::warning);
  EXPECT_EQ(ev[0].event_id, 0x40020003u);
  EXPECT_EQ(ev[0].strings, std::vector<std::string>{"srv1 : disk  full"});
  EXPECT_EQ(ev[1].type, el::Type::error);
  EXPECT_EQ(ev[2].type, el::Type::information);
  EXPECT_EQ(ev[3].type, el::Type::information);
  EXPECT_EQ(ev[3].strings[0], "srv1 : odd");
  EXPECT_EQ(ev[4].strings[0], "srv1 : ");
  EXPECT_EQ(ev[5].strings[0], "srv1 : cut");
  EXPECT_EQ(ev[6].strings[0], " : hello");
  for (const auto& e : ev) EXPECT_TRUE(e.data.empty());
}

TEST_F(ServerTest, EmptyMessagesAreIgnoredAndOversizedOnesRefused) {
  start();
  auto c = client();
  c->send("");
  EXPECT_FALSE(c->reply(50));  // no reply to an empty message
  EXPECT_EQ(c->ask(std::string(5000, 'n')), "FAL:0");  // the registration is used up
  EXPECT_EQ(c->ask("S|I|after"), "SUC");
  EXPECT_EQ(c->ask("S|I|" + std::string(6000, 'x')), "FAL:0");
  std::string exact = "S|I|" + std::string(kMessageSize - 4, 'y');  // 4096 bytes, no NUL
  EXPECT_EQ(c->ask(exact), "SUC");
  EXPECT_EQ(c->ask("S|I|next"), "SUC");
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].strings[0], " : after");
  EXPECT_EQ(ev[1].strings[0], " : " + std::string(kMessageSize - 4, 'y'));
  EXPECT_EQ(ev[2].strings[0], " : next");
}

TEST_F(ServerTest, RecordsSentBeforeTheClientLeftAreAllWritten) {
  start();
  auto c = client("srv1");
  // Sent without waiting for the replies, an empty message among them.
  ASSERT_TRUE(c->send("S|I|one"));
  ASSERT_TRUE(c->send(""));
  ASSERT_TRUE(c->send("S|I|two"));
  c->close();
  wait_until([&] { return server->slots().count_named_clients() == 0; });  // the connection is over
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].strings[0], "srv1 : one");
  EXPECT_EQ(ev[1].strings[0], "srv1 : two");
}

// A client that sends records without waiting for the replies gets them
// in the order of its records, the events' replies (sent once the events
// are written) among the immediate ones.
TEST_F(ServerTest, RepliesOfRecordsSentAheadComeInTheirOrder) {
  start();
  auto c = client("srv1");
  const struct {
    std::string record, reply;
  } seq[] = {
      {"S|I|one", "SUC"}, {"X|what", "UNK"},  {"S|W|two", "SUC"},   {"A|u|d", "FAL:0"},
      {"A|u|d|0:ok", "SUC"}, {"S|E|" + std::string(5000, 'z'), "FAL:0"}, {"S|I|three", "SUC"},
  };
  for (int round = 0; round < 20; ++round)
    for (const auto& s : seq) ASSERT_TRUE(c->send(s.record));
  for (int round = 0; round < 20; ++round)
    for (const auto& s : seq) ASSERT_EQ(c->reply().value_or("<no reply>"), s.reply) << round << " " << s.record;
  auto ev = events();
  ASSERT_EQ(ev.size(), 20u * 4);
  EXPECT_EQ(ev[0].strings[0], "srv1 : one");
  EXPECT_EQ(ev[1].strings[0], "srv1 : two");
  EXPECT_EQ(ev[2].strings[0], "ok");
  EXPECT_EQ(ev[3].strings[0], "srv1 : three");
}

// Many connections at once, each waiting for its replies: every record is
// answered "SUC" on its own connection after its event is stored, each
// client's events keep their order, and the connections end cleanly.
TEST_F(ServerTest, ManyConnectionsAtOnceEachGetTheirOwnReplies) {
  start();
  constexpr int kClients = 24, kEach = 40;
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < kClients; ++t)
    ts.emplace_back([&, t] {
      RawClient c(path);
      std::string name = "c" + std::to_string(t);
      if (c.ask(name) != "SUC") ++bad;
      for (int i = 0; i < kEach; ++i) {
        std::string rec = "S|I|" + std::to_string(i);
        if (i % 10 == 9) {
          if (c.ask("Q") != "UNK") ++bad;
        }
        if (c.ask(rec) != "SUC") ++bad;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  wait_until([&] { return busy_slots() == 0; });
  auto ev = events();
  ASSERT_EQ(ev.size(), size_t(kClients * kEach));
  std::map<std::string, int> next;
  for (const auto& e : ev) {
    const std::string& s = e.strings.at(0);  // "c7 : 12"
    std::string who = s.substr(0, s.find(' '));
    EXPECT_EQ(std::stoi(s.substr(s.find(':') + 2)), next[who]++) << s;
  }
  EXPECT_EQ(next.size(), size_t(kClients));
}

// A record whose line the store cannot take whole (the disk is full, here
// a file-size limit) is answered with the failure and leaves nothing in
// the log; the records around it are written and answered "SUC". In a
// child process, which alone has the limit.
TEST_F(ServerTest, ARecordTheFullStoreCannotTakeIsAnsweredWithTheFailure) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    signal(SIGXFSZ, SIG_IGN);
    start();
    std::string got;
    {
      RawClient c(path);
      got += c.ask("srv1") + "\n";
      got += c.ask("S|I|before") + "\n";
      struct stat st;
      stat(el::log_path().c_str(), &st);
      rlimit lim{};
      getrlimit(RLIMIT_FSIZE, &lim);
      rlimit cut = lim;
      cut.rlim_cur = static_cast<rlim_t>(st.st_size) + 20;  // less than a line
      if (setrlimit(RLIMIT_FSIZE, &cut) != 0) _exit(3);
      got += c.ask("S|I|cut") + "\n";
      got += c.ask("A|u|d|1:cut too") + "\n";
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(4);
      got += c.ask("S|I|after") + "\n";
    }
    server->stop();
    (void)!write(out[1], got.data(), got.size());
    _exit(0);
  }
  close(out[1]);
  std::string got = ntshim::test::read_to_end(out[0], "the server process");
  close(out[0]);
  ASSERT_EQ(ntshim::test::child_exit_code(pid, "the server process"), 0);
  EXPECT_EQ(got, "SUC\nSUC\nFAL:" + std::to_string(el::kErrWriteFault) + "\nFAL:" +
                     std::to_string(el::kErrWriteFault) + "\nSUC\n");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].strings[0], "srv1 : before");
  EXPECT_EQ(ev[1].strings[0], "srv1 : after");
}

TEST_F(ServerTest, EventLogFailureIsReportedWithItsNumber) {
  start();
  auto c = client("srv1");
  setenv("NTSHIM_EVENTLOG_FAIL_REPORT", "1502", 1);
  EXPECT_EQ(c->ask("S|W|x"), "FAL:1502");
  EXPECT_EQ(c->ask("A|u|d|0:x"), "FAL:1502");
  unsetenv("NTSHIM_EVENTLOG_FAIL_REPORT");
  EXPECT_EQ(c->ask("S|W|x"), "SUC");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ServerTest, OtherSendersAreRefused) {
  if (geteuid() == 0) {
    start();
    // The shim root must be passable for other accounts (as /var/lib is).
    ASSERT_EQ(chmod(root.dir().c_str(), 0711), 0);
    // A child under another uid is neither root nor the service's user.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      RawClient c(path);
      std::string r = c.ask("srv9") + "," + c.ask("S|W|x") + "," + c.ask("DLTX_REQ_SERVERS");
      ssize_t w = write(fds[1], r.data(), r.size());
      _exit(w > 0 ? 0 : 3);
    }
    close(fds[1]);
    char buf[64] = {};
    ssize_t n = ntshim::test::read_within(fds[0], buf, sizeof buf - 1, "the refused child");
    close(fds[0]);
    ASSERT_EQ(ntshim::test::child_exit_code(pid), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "FAL:5,FAL:5,FAL:5");
  } else {
    start(20, geteuid() + 1);  // this process is not the service's user
    auto c = client();
    EXPECT_EQ(c->ask("srv9"), "FAL:5");
    EXPECT_EQ(c->ask("S|W|x"), "FAL:5");
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(server->slots().count_named_clients(), 0u);
}

TEST_F(ServerTest, TheClientAfter256WaitsForAFreeSlot) {
  start();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (size_t i = 0; i < kSlotCount; ++i) clients.push_back(client("c" + std::to_string(i)));
  auto last = client();
  ASSERT_TRUE(last->send("late"));
  EXPECT_FALSE(last->reply(100));  // every slot is busy
  clients[17]->close();
  EXPECT_EQ(last->reply(), "SUC");
  EXPECT_EQ(last->ask("S|I|in"), "SUC");
  EXPECT_EQ(server->slots().count_named_clients(), kSlotCount);
}

TEST_F(ServerTest, StopEndsBusyConnectionsWithoutReplies) {
  start(600000);  // a list requester would hold for ten minutes
  auto named = client("srv1");
  auto idle = client();
  auto lister = client("srv2");
  auto l = client();
  EXPECT_NE(l->ask("DLTX_REQ_SERVERS"), "<no reply>");  // now in its hold
  server->stop();
  EXPECT_EQ(named->reply(), "<closed>");
  EXPECT_EQ(idle->reply(), "<closed>");
  EXPECT_EQ(l->reply(), "<closed>");
  named->send("S|W|late");
  EXPECT_TRUE(events().empty());
  RawClient after(path);
  EXPECT_FALSE(after.ok());  // the pipe is gone
}

TEST_F(ServerTest, StopEndsAConnectionWhoseClientReadsNoReplies) {
  start();
  auto c = client("srv1");
  // Records whose replies are never read, until neither side can send: the
  // server's thread then hangs in a write.
  std::string rec = "X" + std::string(1000, 'x');
  size_t sent = 0;
  for (; sent < 100000; ++sent) {
    if (!c->send_nowait(rec)) break;
  }
  ASSERT_LT(sent, 100000u);  // the queues filled up
  server->stop();            // returns: the blocked write ends with the shutdown
  EXPECT_EQ(server->slots().count_named_clients(), 1u);  // nothing changes after the stop began
}

// Connections of a sender that may not write never take a slot: however
// many it opens and keeps silent, only a few per user are held (the rest
// are closed at once), and a sender that may write is served meanwhile.
TEST_F(ServerTest, RefusedSendersTakeNoSlotAndAreHeldOnlyAFewPerUser) {
  constexpr uint32_t kHeld = 4;
  constexpr int kConnections = 300;
  if (geteuid() == 0) {
    start(20, std::nullopt, 600000, kHeld);
    ASSERT_EQ(chmod(root.dir().c_str(), 0711), 0);
    std::string p = path;
    AsNobody squatter([p] {
      static std::vector<std::unique_ptr<RawClient>> conns;  // kept open
      for (int i = 0; i < kConnections; ++i) conns.push_back(std::make_unique<RawClient>(p));
    });
    ASSERT_TRUE(squatter.wait_ready());
    wait_until([&] { return server->refused_held() == kHeld; }, "the refused connections held");
    EXPECT_EQ(busy_slots(), 0u);
    auto c = std::make_unique<RawClient>(path);
    ASSERT_TRUE(c->send("srv1"));
    EXPECT_EQ(c->reply(10000).value_or("<no reply within 10 s>"), "SUC");
  } else {
    start(20, geteuid() + 1, 600000, kHeld);  // this process is refused
    std::vector<std::unique_ptr<RawClient>> conns;
    for (int i = 0; i < kConnections; ++i) conns.push_back(std::make_unique<RawClient>(path));
    wait_until([&] { return server->pending_of(geteuid()) == kHeld && server->refused_held() == kHeld; },
               "the refused connections held");
    EXPECT_EQ(busy_slots(), 0u);
    // The held ones are answered; the others were closed.
    size_t answered = 0, closed = 0;
    for (auto& c : conns) {
      if (!c->send("srv9")) {
        ++closed;
        continue;
      }
      std::string r = c->reply(10000).value_or("<no reply within 10 s>");
      if (r == "FAL:5") ++answered;
      else if (r == "<closed>") ++closed;
      else ADD_FAILURE() << r;
    }
    EXPECT_EQ(answered, kHeld);
    EXPECT_EQ(closed, kConnections - kHeld);
  }
  EXPECT_TRUE(events().empty());
}

// A connection that sends nothing is closed after the set time, whether
// its sender may write or not; registered clients stay however quiet.
TEST_F(ServerTest, SilentConnectionsAreClosedAfterTheFirstMessageTime) {
  start(20, std::nullopt, 150);
  auto named = client("srv1");
  auto silent = client();
  auto empty_only = client();
  ASSERT_TRUE(empty_only->send(""));  // an empty message is no registration
  EXPECT_EQ(silent->reply(10000).value_or("<still open after 10 s>"), "<closed>");
  EXPECT_EQ(empty_only->reply(10000).value_or("<still open after 10 s>"), "<closed>");
  wait_until([&] { return busy_slots() == 1 && server->pending_of(geteuid()) == 0; }, "the silent slots ended");
  usleep(300000);  // longer than the first-message time
  EXPECT_EQ(named->ask("S|I|still here"), "SUC");
  server->stop();
  server.reset();
  // A refused sender: a child under another uid when this process runs as
  // root (root may always send), else this process with another service uid.
  auto refused_client = [&]() -> int {
    RawClient c(path);
    if (c.ask("srv9") != "FAL:5") return 1;
    return c.reply(10000).value_or("<still open after 10 s>") == "<closed>" ? 0 : 2;
  };
  if (geteuid() == 0) {
    start(20, std::nullopt, 150);
    ASSERT_EQ(chmod(root.dir().c_str(), 0711), 0);
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      _exit(refused_client());
    }
    EXPECT_EQ(ntshim::test::child_exit_code(pid, "the refused child"), 0)
        << "1: not refused, 2: not closed after the first-message time";
  } else {
    start(20, geteuid() + 1, 150);
    EXPECT_EQ(refused_client(), 0) << "1: not refused, 2: not closed after the first-message time";
  }
  wait_until([&] { return server->refused_held() == 0; }, "the refused connection released");
}

// One user's connections waiting for their registration are bounded: the
// one past the limit is closed at once, and a place frees when one of them
// registers or goes.
TEST_F(ServerTest, UnregisteredConnectionsOfOneUserAreBounded) {
  start(20, std::nullopt, 600000, 3);
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(client());
  wait_until([&] { return server->pending_of(geteuid()) == 3; }, "three connections waiting");
  auto over = client();
  EXPECT_EQ(over->reply(10000).value_or("<still open after 10 s>"), "<closed>");
  EXPECT_EQ(waiting[0]->ask("srv1"), "SUC");
  wait_until([&] { return server->pending_of(geteuid()) == 2; }, "a registration frees a place");
  auto next = client("srv2");
  waiting[1]->close();
  wait_until([&] { return server->pending_of(geteuid()) == 1; }, "a closed connection frees a place");
  auto last = client("srv3");
  EXPECT_EQ(server->slots().count_named_clients(), 3u);
}
