#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ntshim/root.h"
#include "ntshim/testroot.h"
#include "protocol.h"
#include "sender_check.h"
#include "settings.h"

using namespace postora;
namespace el = ntshim::eventlog;

TEST(PostoraProtocol, MessageTextEndsAtTheFirstNulOrTheMessage) {
  std::string with_nul("srv1\0junk", 9);
  EXPECT_EQ(message_text(with_nul), "srv1");
  EXPECT_EQ(message_text(std::string("\0x", 2)), "");
  std::string full(kMessageSize, 'x');
  EXPECT_EQ(message_text(full).size(), kMessageSize);
}

TEST(PostoraProtocol, Registrations) {
  EXPECT_EQ(classify_registration("DLTX_REQ_SERVERS"), Registration::list_requester);
  EXPECT_EQ(classify_registration("dltx_req_servers"), Registration::named);
  EXPECT_EQ(classify_registration("DLTX_REQ_SERVERS2"), Registration::named);
  EXPECT_EQ(classify_registration(""), Registration::empty);
  EXPECT_EQ(registration_name("srv1"), "srv1");
  EXPECT_EQ(registration_name("abcdefghijklmnopqrstuvwxyz"), "abcdefghijklmnopqr");
  EXPECT_EQ(registration_name("abcdefghijklmnopqr").size(), 18u);
}

TEST(PostoraProtocol, RecordKinds) {
  EXPECT_EQ(record_kind("A|u|d|0:x"), RecordKind::audit);
  EXPECT_EQ(record_kind("S|W|x"), RecordKind::log);
  EXPECT_EQ(record_kind("X|W|x"), RecordKind::unknown);
  EXPECT_EQ(record_kind("a|u|d|0:x"), RecordKind::unknown);
  EXPECT_EQ(record_kind(""), RecordKind::unknown);
}

TEST(PostoraProtocol, AuditRecords) {
  struct Case {
    const char* msg;
    bool ok;
    std::vector<std::string> strings;  // text, field 2, field 1, detail
    el::Type type;
    uint32_t id;
    std::string data;
  } cases[] = {
      {"A|u|d|0:granted", true, {"granted", "d", "u", "<None>"}, el::Type::audit_success, kEventAuditSuccess, ""},
      {"A|u|d|5:refused:no grant|raw", true, {"refused", "d", "u", "no grant"}, el::Type::audit_failure,
       kEventAuditFailure, "raw"},
      {"A||u|d|0:x", true, {"x", "d", "u", "<None>"}, el::Type::audit_success, kEventAuditSuccess, ""},
      {"A|u|d|0:x||raw", true, {"x", "d", "u", "<None>"}, el::Type::audit_success, kEventAuditSuccess, "|raw"},
      {"A|u|d|0:x:", true, {"x", "d", "u", ""}, el::Type::audit_success, kEventAuditSuccess, ""},
      {"A|u|d|0:x:a:b", true, {"x", "d", "u", "a:b"}, el::Type::audit_success, kEventAuditSuccess, ""},
      {"A|u|d|  -3:x", true, {"x", "d", "u", "<None>"}, el::Type::audit_failure, kEventAuditFailure, ""},
      {"A|u|d|ok:x", true, {"x", "d", "u", "<None>"}, el::Type::audit_success, kEventAuditSuccess, ""},
      {"A|u|d|::0::x", true, {"x", "d", "u", "<None>"}, el::Type::audit_success, kEventAuditSuccess, ""},
      {"A|u|d|99999999999999999999:x", true, {"x", "d", "u", "<None>"}, el::Type::audit_failure,
       kEventAuditFailure, ""},
      {"A|u|d", false, {}, {}, 0, ""},
      {"A|u|d|7", false, {}, {}, 0, ""},
      {"A|u|d|7:", false, {}, {}, 0, ""},
      {"A|u|d|", false, {}, {}, 0, ""},
      {"A|u", false, {}, {}, 0, ""},
      {"A", false, {}, {}, 0, ""},
      {"A|", false, {}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_audit_record(c.msg);
    ASSERT_EQ(r.has_value(), c.ok) << c.msg;
    if (!r) continue;
    auto s = audit_strings(*r);
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), c.strings) << c.msg;
    EXPECT_EQ(audit_event_type(*r), c.type) << c.msg;
    EXPECT_EQ(audit_event_id(*r), c.id) << c.msg;
    EXPECT_EQ(r->data, c.data) << c.msg;
  }
}

TEST(PostoraProtocol, CodeReadsLikeAtol) {
  struct {
    const char* s;
    long v;
  } cases[] = {{"0", 0}, {"5", 5}, {"  42x", 42}, {"-7", -7}, {"+8", 8}, {"x1", 0}, {"", 0}, {"- 1", 0},
               {"99999999999999999999", LONG_MAX}, {"-99999999999999999999", LONG_MIN}};
  for (const auto& c : cases) EXPECT_EQ(parse_code(c.s), c.v) << c.s;
}

TEST(PostoraProtocol, LogRecords) {
  struct Case {
    std::string msg;
    char sev;
    std::string text;
    el::Type type;
  } cases[] = {
      {"S|W|disk\r\nfull", 'W', "disk\r\nfull", el::Type::warning},
      {"S|E|bad", 'E', "bad", el::Type::error},
      {"S|I|fine", 'I', "fine", el::Type::information},
      {"S|Q|odd", 'Q', "odd", el::Type::information},
      {"SxWyrest", 'W', "rest", el::Type::warning},
      {"S|W|", 'W', "", el::Type::warning},
      {"S|W", 'W', "", el::Type::warning},
      {"S|", 0, "", el::Type::information},
      {"S", 0, "", el::Type::information},
  };
  for (const auto& c : cases) {
    LogRecord r = parse_log_record(c.msg);
    EXPECT_EQ(r.severity, c.sev) << c.msg;
    EXPECT_EQ(r.text, c.text) << c.msg;
    EXPECT_EQ(log_event_type(r.severity), c.type) << c.msg;
  }
  EXPECT_EQ(log_event_string("srv1", "disk\r\nfull"), "srv1 : disk  full");
  EXPECT_EQ(log_event_string("", "x"), " : x");
  EXPECT_EQ(blank_line_breaks("\r\n\ra\n"), "   a ");
}

TEST(PostoraProtocol, RepliesByteForByte) {
  EXPECT_EQ(failure_reply(0), "FAL:0");
  EXPECT_EQ(failure_reply(1502), "FAL:1502");
  std::vector<std::string> names = {"srv1", "srv2"};
  EXPECT_EQ(client_list_reply(names), std::string("srv1\0srv2\0", 10));
  EXPECT_EQ(client_list_reply({}), "");
  EXPECT_EQ(kNoServers.size(), 18u);
}

TEST(PostoraSender, RootOwnUserOrGroupMember) {
  SenderPolicy p;
  p.service_uid = 500;
  auto peer = [](uid_t u, gid_t g, std::vector<gid_t> groups = {}) {
    ntshim::pipes::PeerCredentials c;
    c.uid = u;
    c.gid = g;
    c.groups = std::move(groups);
    return c;
  };
  EXPECT_TRUE(sender_allowed(peer(0, 0), p));
  EXPECT_TRUE(sender_allowed(peer(500, 500), p));
  EXPECT_FALSE(sender_allowed(peer(3999001, 3999001), p));
  EXPECT_FALSE(sender_allowed(peer(static_cast<uid_t>(-1), 0), p));
  p.group = 3999777;
  EXPECT_TRUE(sender_allowed(peer(3999001, 3999777), p));
  EXPECT_TRUE(sender_allowed(peer(3999001, 3999001, {12, 3999777}), p));
  EXPECT_FALSE(sender_allowed(peer(3999001, 3999001, {12}), p));
}

TEST(PostoraSettings, SenderGroupAndListHold) {
  struct Case {
    const char* env_group;   // null: unset
    const char* file_group;  // null: no file
    const char* hold;        // null: unset
    std::optional<gid_t> group;
    uint32_t hold_ms;
    bool warns;
  } cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt, 60000, false},
      {"3999777", nullptr, nullptr, 3999777, 60000, false},
      {nullptr, "3999123  \r\n", nullptr, 3999123, 60000, false},
      {"3999777", "3999123\n", nullptr, 3999777, 60000, false},  // the environment wins
      {"", "3999123\n", nullptr, 3999123, 60000, false},
      {"no-such-group-zz", nullptr, nullptr, std::nullopt, 60000, true},
      {nullptr, nullptr, "250", std::nullopt, 250, false},
      {nullptr, nullptr, "0", std::nullopt, 0, false},
      {nullptr, nullptr, "abc", std::nullopt, 60000, true},
      {nullptr, nullptr, "99999999", std::nullopt, 60000, true},
      {nullptr, nullptr, "-1", std::nullopt, 60000, true},
  };
  for (const auto& c : cases) {
    ntshim::TempRoot root;
    if (c.env_group) setenv("POSTORA_SENDER_GROUP", c.env_group, 1);
    if (c.hold) setenv("POSTORA_LIST_HOLD_MS", c.hold, 1);
    if (c.file_group) {
      ASSERT_TRUE(ntshim::make_dirs(root.dir() + "/postora"));
      std::ofstream(root.dir() + "/postora/sender_group") << c.file_group;
    }
    std::string warning;
    Config cfg = load_config(&warning);
    std::string what = std::string(c.env_group ? c.env_group : "-") + "/" + (c.file_group ? c.file_group : "-") +
                       "/" + (c.hold ? c.hold : "-");
    EXPECT_EQ(cfg.sender.group, c.group) << what;
    EXPECT_EQ(cfg.list_hold_ms, c.hold_ms) << what;
    EXPECT_EQ(cfg.sender.service_uid, geteuid()) << what;
    EXPECT_EQ(cfg.pipe_name, kPipeName) << what;
    EXPECT_EQ(!warning.empty(), c.warns) << what << ": " << warning;
    unsetenv("POSTORA_SENDER_GROUP");
    unsetenv("POSTORA_LIST_HOLD_MS");
  }
}
