// The message pipe's input: the bytes are cut into messages at every 0xFF
// byte; the first is the registration, the rest are records. Every message
// goes through the parsers and the server's reply logic (no event source,
// so nothing is written).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol.h"
#include "server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace postora;
  static Server server(default_config(), nullptr);
  Server::Connection conn;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  while (true) {
    size_t cut = all.find('\xff');
    std::string_view msg = all.substr(0, cut);
    bool too_long = msg.size() > kMessageSize;
    std::string_view text = message_text(std::span<const char>(msg.data(), too_long ? kMessageSize : msg.size()));
    if (auto a = parse_audit_record(text)) {
      auto s = audit_strings(*a);
      if (s.size() != 4 || (audit_event_id(*a) != kEventAuditSuccess && audit_event_id(*a) != kEventAuditFailure))
        __builtin_trap();
    }
    LogRecord l = parse_log_record(text);
    (void)log_event_string(registration_name(text), l.text);
    std::string reply = server.handle_message(conn, text, too_long);
    if (reply.size() > kReplySize) __builtin_trap();
    if (cut == std::string_view::npos) break;
    all.remove_prefix(cut + 1);
  }
  return 0;
}
