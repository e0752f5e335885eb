// The message server's pipe side: one listener thread per connected client
// (at most 256), records written to the event log.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "ntshim/eventlog.h"
#include "ntshim/pipes.h"
#include "refusals.h"
#include "settings.h"
#include "slot_table.h"

namespace postora {

class Server {
 public:
  // source: the open event source "Vantor" (not owned), or null.
  Server(Config config, ntshim::eventlog::Handle source);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the pipe and starts taking clients. A pipe that cannot be
  // created gives its error number and no listener runs.
  uint32_t start();

  // Ends every connection (their sockets are shut down, no replies), waits
  // for every thread, and closes the pipe. Safe to call more than once.
  void stop();

  SlotTable& slots() { return table_; }

  // Connections of one user waiting for their registration or held refused.
  uint32_t pending_of(uid_t uid);
  // Refused senders' connections being held.
  size_t refused_held() { return refusals_ ? refusals_->held() : 0; }

  // The reply to one message of a connection (exposed for the tests and
  // the fuzz target). Empty: no reply.
  struct Connection {
    size_t slot = 0;
    bool registered = false;
    bool list_requester = false;
    bool allowed = true;
    ntshim::pipes::PeerCredentials peer;
    // The name the registration stored in the slot (the slot's name does
    // not change while its connection lasts).
    std::optional<std::string> name;
    std::string event_text;  // a log record's event string, its storage kept between messages
  };
  std::string handle_message(Connection& c, std::string_view text, bool too_long);

 private:
  void starter_loop();
  void listener(size_t slot, ntshim::pipes::Pipe pipe, ntshim::pipes::PeerCredentials peer);
  void release_pending(uid_t uid);
  std::string handle_first_message(Connection& c, std::string_view text, bool too_long);
  std::string dispatch_record(Connection& c, std::string_view text, bool too_long);
  std::string write_audit_record(const Connection& c, std::string_view text);
  std::string write_log_record(Connection& c, std::string_view text);
  void send_client_list(ntshim::pipes::Pipe& pipe);
  void hold(uint32_t ms);

  Config config_;
  ntshim::eventlog::Handle source_;
  SlotTable table_;
  ntshim::pipes::Listener pipe_listener_;
  std::thread starter_;
  std::condition_variable stop_cv_;  // wakes a list requester's hold
  bool stopped_ = false;
  std::map<uid_t, uint32_t> pending_;  // under table_.mu
  std::unique_ptr<RefusalDesk> refusals_;
};

}  // namespace postora
