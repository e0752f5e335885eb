/*
 * Checks the protocol's text functions by direct calls, without a server or a connection. The
 * tests follow a message's way through them: cutting the text at a NUL, classifying the
 * registration, telling record kinds apart, and splitting an audit record into event strings,
 * type, id and raw data. The last test covers the number parsing that decides which audit codes
 * are well formed.
 */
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
  // The explicit length 9 (4 + 1 + 4 characters) keeps the NUL and what follows it; built from the
  // bare literal, the string would end at "srv1" and the test would prove nothing.
  std::string with_nul("srv1\0junk", 9);
  EXPECT_EQ(message_text(with_nul), "srv1");
  EXPECT_EQ(message_text(std::string("\0x", 2)), "");
  std::string full(kMessageSize, 'x');
  EXPECT_EQ(message_text(full).size(), kMessageSize);
}

// The list request must match exactly: another case or one extra character makes it an ordinary
// client name. Names are cut to 18 characters, so the 26 letters end at "r".
TEST(PostoraProtocol, Registrations) {
  EXPECT_EQ(classify_registration("DLTX_REQ_SERVERS"), Registration::list_requester);
  EXPECT_EQ(classify_registration("dltx_req_servers"), Registration::named);
  EXPECT_EQ(classify_registration("DLTX_REQ_SERVERS2"), Registration::named);
  EXPECT_EQ(classify_registration(""), Registration::empty);
  EXPECT_EQ(registration_name("srv1"), "srv1");
  EXPECT_EQ(registration_name("abcdefghijklmnopqrstuvwxyz"), "abcdefghijklmnopqr");
  EXPECT_EQ(registration_name("abcdefghijklmnopqr").size(), 18u);
}

// The first letter decides the kind, and its case matters: "A" is an audit record, "a" is unknown.
TEST(PostoraProtocol, RecordKinds) {
  EXPECT_EQ(record_kind("A|u|d|0:x"), RecordKind::audit);
  EXPECT_EQ(record_kind("S|W|x"), RecordKind::log);
  EXPECT_EQ(record_kind("X|W|x"), RecordKind::unknown);
  EXPECT_EQ(record_kind("a|u|d|0:x"), RecordKind::unknown);
  EXPECT_EQ(record_kind(""), RecordKind::unknown);
}

// In "A|u|d|5:refused:no grant|raw" the code 5 is not zero, so the event is a failure with text
// "refused", detail "no grant" and data "raw". Repeated separators before a field are skipped, but
// just one ends the text, so "x||raw" leaves "|raw" as data. A missing detail becomes "<None>",
// while "x:" gives an empty one.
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
      {"A|u|d|5 :x", true, {"x", "d", "u", "<None>"}, el::Type::audit_failure, kEventAuditFailure, ""},
      // A code that is not a number is a malformed record, not a success.
      {"A|u|d|ok:x", false, {}, {}, 0, ""},
      {"A|a|b|x:y", false, {}, {}, 0, ""},
      {"A|u|d|5x:y", false, {}, {}, 0, ""},
      {"A|u|d|-:y", false, {}, {}, 0, ""},
      {"A|u|d|+ 1:y", false, {}, {}, 0, ""},
      {"A|u|d| :y", false, {}, {}, 0, ""},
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
    // Rejected records have no fields to compare; reading *r for them would be undefined.
    if (!r) continue;
    auto s = audit_strings(*r);
    EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), c.strings) << c.msg;
    EXPECT_EQ(audit_event_type(*r), c.type) << c.msg;
    EXPECT_EQ(audit_event_id(*r), c.id) << c.msg;
    EXPECT_EQ(r->data, c.data) << c.msg;
  }
}

// Blanks around the number are accepted, but not between sign and digits, and other trailing
// characters make it no number. Values out of range are clamped to LONG_MAX or LONG_MIN, so a huge
// audit code stays nonzero and still counts as a failure.
TEST(PostoraProtocol, CodeIsADecimalNumber) {
  struct {
    const char* s;
    std::optional<long> v;
  } cases[] = {{"0", 0},        {"5", 5},          {"  42", 42},      {"42 ", 42},
               {"-7", -7},      {"+8", 8},         {"  42x", {}},     {"x1", {}},
               {"", {}},        {"- 1", {}},       {"-", {}},         {"ok", {}},
               {"99999999999999999999", LONG_MAX}, {"-99999999999999999999", LONG_MIN}};
  for (const auto& c : cases) EXPECT_EQ(parse_code(c.s), c.v) << c.s;
}
