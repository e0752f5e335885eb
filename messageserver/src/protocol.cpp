/*
 * Takes apart the text of client messages and builds the event strings and replies that go with
 * them. The first letter of a record tells audit from log, and the parser for that kind splits the
 * rest; the event type, id and strings of an audit record are then derived from the parsed result.
 * The functions share no state. Tokens are views cut from the message without copying, so its
 * buffer must outlive them.
 */
#include "protocol.h"

#include <climits>
#include <cstring>

namespace postora {

namespace el = ntshim::eventlog;

// The text ends at the first NUL, or at the end of the span when there is none, so an unterminated
// message is not read past its end.
std::string_view message_text(std::span<const char> msg) {
  const void* z = std::memchr(msg.data(), '\0', msg.size());
  size_t n = z ? static_cast<size_t>(static_cast<const char*>(z) - msg.data()) : msg.size();
  return std::string_view(msg.data(), n);
}

Registration classify_registration(std::string_view text) {
  if (text.empty()) return Registration::empty;
  if (text == kListRequest) return Registration::list_requester;
  return Registration::named;
}

std::string_view registration_name(std::string_view text) { return text.substr(0, kNameMax); }

RecordKind record_kind(std::string_view text) {
  if (text.empty()) return RecordKind::unknown;
  if (text[0] == 'A') return RecordKind::audit;
  if (text[0] == 'S') return RecordKind::log;
  return RecordKind::unknown;
}

namespace {

// strtok-like cutting: skips separators, then takes up to the next one.
// `ended_by_sep` tells whether a separator ended the token.
std::optional<std::string_view> next_token(std::string_view& rest, char sep, bool& ended_by_sep) {
  size_t i = 0;
  while (i < rest.size() && rest[i] == sep) ++i;
  if (i == rest.size()) {
    rest = {};
    return std::nullopt;
  }
  // Leading separators are already skipped, so empty fields vanish: "||a|b" gives "a" and leaves
  // "b".
  size_t j = rest.find(sep, i);
  std::string_view tok = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
  ended_by_sep = j != std::string_view::npos;
  rest = ended_by_sep ? rest.substr(j + 1) : std::string_view();
  return tok;
}

}  // namespace

// Accepts blanks around a signed decimal number and nothing else: " -12 " gives -12, while "12x",
// "-" and empty text give no value.
std::optional<long> parse_code(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t first = i;
  long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // The limit is tested before multiplying, so a long number sticks at LONG_MAX or LONG_MIN
    // instead of overflowing. Negative values are built downwards, which lets LONG_MIN itself be
    // reached.
    if (!neg) v = v > (LONG_MAX - d) / 10 ? LONG_MAX : v * 10 + d;
    else v = v < (LONG_MIN + d) / 10 ? LONG_MIN : v * 10 - d;
  }
  if (i == first) return std::nullopt;
  while (i < s.size() && blank(s[i])) ++i;
  if (i != s.size()) return std::nullopt;
  return v;
}

// Skips two characters, then cuts three '|' fields, the third being code:text with an optional
// detail. "A|x|y|0:ok:more|rest" gives fields x and y, code 0, text "ok", detail "more" and data
// "rest".
std::optional<AuditRecord> parse_audit_record(std::string_view text) {
  std::string_view rest = text.size() > 2 ? text.substr(2) : std::string_view();
  bool sep = false;
  auto f1 = next_token(rest, '|', sep);
  auto f2 = f1 ? next_token(rest, '|', sep) : std::nullopt;
  auto f3 = f2 ? next_token(rest, '|', sep) : std::nullopt;
  if (!f3) return std::nullopt;
  AuditRecord r;
  r.field1 = *f1;
  r.field2 = *f2;
  // What follows the third field is kept uncut, so the data may itself contain '|'.
  r.data = sep ? rest : std::string_view();
  std::string_view f = *f3;
  bool csep = false;
  auto code = next_token(f, ':', csep);
  auto txt = code ? next_token(f, ':', csep) : std::nullopt;
  if (!txt) return std::nullopt;
  // A code that is not a number would read as 0, a success: refused.
  auto number = parse_code(*code);
  if (!number) return std::nullopt;
  r.code = *number;
  r.text = *txt;
  // A colon after the text sets the detail even if nothing follows, so "0:ok:" has an empty detail
  // and "0:ok" has none.
  if (csep) r.detail = f;
  return r;
}

el::Type audit_event_type(const AuditRecord& r) {
  return r.code == 0 ? el::Type::audit_success : el::Type::audit_failure;
}

uint32_t audit_event_id(const AuditRecord& r) { return r.code == 0 ? kEventAuditSuccess : kEventAuditFailure; }

std::vector<std::string_view> audit_strings(const AuditRecord& r) {
  return {r.text, r.field2, r.field1, r.detail ? *r.detail : kNone};
}

// Reads by position: "S|E|disk full" gives severity E and text "disk full". Shorter text leaves
// the record's defaults.
LogRecord parse_log_record(std::string_view text) {
  LogRecord r;
  if (text.size() > 2) r.severity = text[2];
  if (text.size() > 4) r.text = text.substr(4);
  return r;
}

el::Type log_event_type(char severity) {
  switch (severity) {
    case 'E': return el::Type::error;
    case 'W': return el::Type::warning;
    default: return el::Type::information;
  }
}

std::string blank_line_breaks(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

// Writes into the caller's string so its storage can be reused. The text must not be a view into
// that string, which is overwritten first. Line breaks are blanked only in the text, not in the
// client name.
void log_event_string(std::string& out, std::string_view client_name, std::string_view text) {
  out.assign(client_name);
  out += " : ";
  size_t at = out.size();
  out += text;
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

std::string log_event_string(std::string_view client_name, std::string_view text) {
  std::string s;
  log_event_string(s, client_name, text);
  return s;
}

std::string failure_reply(uint32_t code) { return "FAL:" + std::to_string(code); }

// Each name is cut to kNameMax and followed by a NUL, so "a" and "bc" give five bytes; no names
// give an empty reply.
std::string client_list_reply(std::span<const std::string> names) {
  std::string out;
  out.reserve(names.size() * kListEntry + 2);
  for (const auto& n : names) {
    out += std::string_view(n).substr(0, kNameMax);
    out += '\0';
  }
  return out;
}

}  // namespace postora
