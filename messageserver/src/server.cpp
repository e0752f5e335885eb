#include "server.h"

#include <chrono>
#include <cstring>
#include <system_error>

#include "sender_check.h"

namespace postora {

namespace pp = ntshim::pipes;
namespace el = ntshim::eventlog;

Server::Server(Config config, el::Handle source) : config_(std::move(config)), source_(source) {}

Server::~Server() { stop(); }

uint32_t Server::start() {
  pp::ListenerOptions lo;
  lo.mode = pp::Mode::message;
  lo.in_buffer = kMessageSize;
  lo.out_buffer = kMessageSize;
  lo.access = 0666;  // every local account; network clients are impossible
  uint32_t err = 0;
  pipe_listener_ = pp::Listener::create(config_.pipe_name, lo, &err);
  if (err) return err;
  refusals_ = std::make_unique<RefusalDesk>(config_.first_message_ms, kSlotCount,
                                            [this](uid_t uid) { release_pending(uid); });
  if (!refusals_->start()) {
    refusals_.reset();
    pipe_listener_.close();
    return 8;
  }
  try {
    starter_ = std::thread(&Server::starter_loop, this);
  } catch (const std::system_error&) {
    refusals_->stop();
    pipe_listener_.close();
    return 8;
  }
  return 0;
}

uint32_t Server::pending_of(uid_t uid) {
  std::lock_guard<std::mutex> g(table_.mu);
  auto it = pending_.find(uid);
  return it == pending_.end() ? 0 : it->second;
}

void Server::release_pending(uid_t uid) {
  std::lock_guard<std::mutex> g(table_.mu);
  auto it = pending_.find(uid);
  if (it == pending_.end()) return;
  if (--it->second == 0) pending_.erase(it);
}

// Takes a free slot (waiting for one when all are busy), waits for the next
// client and hands the connection to a listener thread of its own. At any
// moment either a client is awaited or a free slot is. The sender is
// checked before a slot is given: a refused sender's connection goes to the
// refusal desk, and a user with too many connections that have not
// registered yet (or are held refused) has the new one closed at once.
void Server::starter_loop() {
  for (;;) {
    size_t idx;
    std::thread old;
    {
      std::unique_lock<std::mutex> lk(table_.mu);
      std::optional<size_t> free;
      table_.slot_ended.wait(lk, [&] { return table_.stopping || (free = table_.find_free_slot_locked()); });
      if (table_.stopping) return;
      idx = *free;
      old = std::move(table_.slots[idx].listener);
    }
    if (old.joinable()) old.join();  // the slot's last thread has ended
    pp::Pipe pipe;
    pp::PeerCredentials peer;
    for (;;) {
      uint32_t err = 0;
      pipe = pipe_listener_.accept(&err);
      if (err) return;  // stopping, or the pipe failed: no further listener
      peer = pipe.peer_credentials();
      bool allowed = sender_allowed(peer, config_.sender);
      bool over;
      {
        std::lock_guard<std::mutex> g(table_.mu);
        if (table_.stopping) return;
        uint32_t& n = pending_[peer.uid];
        over = n >= config_.pending_per_uid;
        if (!over) ++n;
      }
      if (over) {
        pipe.close();
        continue;
      }
      if (allowed) break;
      refusals_->adopt(std::move(pipe), peer.uid);
    }
    std::lock_guard<std::mutex> g(table_.mu);
    if (table_.stopping) return;
    ClientSlot& s = table_.slots[idx];
    try {
      s.listener = std::thread(&Server::listener, this, idx, std::move(pipe), peer);
    } catch (const std::system_error&) {
      return;  // nothing stored; no further listener
    }
    s.state = SlotState::busy;
    s.kind = ClientKind::not_registered;
    std::memset(s.name, 0, sizeof s.name);
  }
}

void Server::listener(size_t idx, pp::Pipe pipe, pp::PeerCredentials peer) {
  Connection c;
  c.slot = idx;
  c.peer = std::move(peer);
  c.allowed = true;  // checked before the slot was given
  bool pending = true;  // counted until the registration has come
  auto registered = [&] {
    if (pending) release_pending(c.peer.uid);
    pending = false;
  };
  bool stopping;
  {
    std::lock_guard<std::mutex> g(table_.mu);
    stopping = table_.stopping;
    if (!stopping) table_.slots[idx].pipe = &pipe;  // stop() shuts it down from here
  }
  if (stopping) {
    registered();
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.first_message_ms);
  char buf[kMessageSize];
  for (;;) {
    if (pending) {
      // A connection that sends nothing is closed after the set time.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pipe.wait_readable(static_cast<int>(left.count()))) break;
    }
    // Longer than the buffer: nothing of it is kept (one receive a message).
    pp::ReadResult r = pipe.read_message(std::span<char>(buf));
    bool too_long = false;
    if (r.error == pp::kErrMoreData) {
      too_long = true;
      r.error = pp::kOk;
    }
    if (r.error == pp::kErrBrokenPipe) break;
    bool last = r.error != pp::kOk;  // not connected any more, or failed
    if (table_.stopping.load(std::memory_order_acquire)) break;
    if (r.bytes == 0 && !too_long) {
      if (last) break;
      continue;  // a message of zero bytes: no reply
    }
    std::string reply = handle_message(c, message_text(std::span<const char>(buf, r.bytes)), too_long);
    if (c.registered) registered();
    if (!reply.empty()) {
      if (c.list_requester) {
        send_client_list(pipe);
        hold(config_.list_hold_ms);
        break;
      }
      pipe.write(reply);
    }
    pipe.flush();
    if (last) break;
  }
  registered();
  {
    std::lock_guard<std::mutex> g(table_.mu);
    table_.slots[idx].pipe = nullptr;
  }
  pipe.flush();
  pipe.close();
  table_.set_slot_state(idx, SlotState::ended);
}

std::string Server::handle_message(Connection& c, std::string_view text, bool too_long) {
  if (!c.allowed) return failure_reply(kRefusedSender);
  if (!c.registered) return handle_first_message(c, text, too_long);
  return dispatch_record(c, text, too_long);
}

std::string Server::handle_first_message(Connection& c, std::string_view text, bool too_long) {
  c.registered = true;
  if (too_long) return failure_reply(0);
  switch (classify_registration(text)) {
    case Registration::empty: return failure_reply(0);
    case Registration::list_requester:
      if (!table_.register_client(c.slot, ClientKind::list_requester, {})) return {};
      c.list_requester = true;
      return "LIST";
    case Registration::named:
      if (!table_.register_client(c.slot, ClientKind::named, registration_name(text))) return {};
      c.name = table_.client_name_of(c.slot);
      return std::string(kSuccess);
  }
  return {};
}

std::string Server::dispatch_record(Connection& c, std::string_view text, bool too_long) {
  if (too_long) return failure_reply(0);
  switch (record_kind(text)) {
    case RecordKind::audit: return write_audit_record(c, text);
    case RecordKind::log: return write_log_record(c, text);
    case RecordKind::unknown: return std::string(kUnknown);
  }
  return {};
}

std::string Server::write_audit_record(const Connection& c, std::string_view text) {
  auto rec = parse_audit_record(text);
  if (!rec) return failure_reply(0);
  if (!source_) return failure_reply(el::kErrInvalidHandle);
  auto strings = audit_strings(*rec);
  auto data = std::as_bytes(std::span(rec->data.data(), rec->data.size()));
  uint32_t e = el::report(source_, audit_event_type(*rec), 0, audit_event_id(*rec), c.peer.uid, strings, data);
  return e ? failure_reply(e) : std::string(kSuccess);
}

std::string Server::write_log_record(Connection& c, std::string_view text) {
  LogRecord rec = parse_log_record(text);
  if (!source_) return failure_reply(el::kErrInvalidHandle);
  if (c.name) {
    log_event_string(c.event_text, *c.name, rec.text);
  } else {
    log_event_string(c.event_text, table_.client_name_of(c.slot), rec.text);
  }
  std::string_view strings[] = {c.event_text};
  uint32_t e = el::report(source_, log_event_type(rec.severity), 0, kEventLogRecord, c.peer.uid, strings);
  return e ? failure_reply(e) : std::string(kSuccess);
}

void Server::send_client_list(pp::Pipe& pipe) {
  std::vector<std::string> names = table_.named_clients();
  if (names.empty()) {
    pipe.write(kNoServers);
    return;
  }
  pipe.write(client_list_reply(names));
}

void Server::hold(uint32_t ms) {
  std::unique_lock<std::mutex> lk(table_.mu);
  stop_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return table_.stopping.load(); });
}

void Server::stop() {
  {
    std::lock_guard<std::mutex> g(table_.mu);
    if (stopped_) return;
    stopped_ = true;
    table_.stopping = true;
    // Busy connections end without replies: their sockets are shut down
    // and their threads finish on their own.
    for (auto& s : table_.slots)
      if (s.pipe) s.pipe->shutdown();
  }
  table_.slot_ended.notify_all();
  stop_cv_.notify_all();
  pipe_listener_.shutdown();
  if (starter_.joinable()) starter_.join();
  if (refusals_) refusals_->stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(table_.mu);
    for (auto& s : table_.slots)
      if (s.listener.joinable()) threads.push_back(std::move(s.listener));
  }
  for (auto& t : threads) t.join();
  pipe_listener_.close();
}

}  // namespace postora
