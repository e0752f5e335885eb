// postora as a service: start, the stop control, and the status reports.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "ntshim/eventlog.h"
#include "ntshim/services.h"
#include "server.h"
#include "settings.h"

namespace postora {

class PostoraService {
 public:
  // Where status reports go (the service manager, or nowhere in the
  // foreground).
  using Reporter = std::function<void(const ntshim::services::ServiceStatus&)>;

  PostoraService(Config config, Reporter reporter);
  ~PostoraService();

  // Start pending, register the event source "Vantor" (failure: stopped),
  // running, then the first listener. Returns the error of the event
  // source (0 when it opened); a pipe that cannot be created leaves the
  // service running without it (pipe_error() tells).
  uint32_t start();

  // The control handler: stop ends everything and reports stopped; any
  // other control reports running.
  void control(uint32_t control);

  bool stopped() const;
  uint32_t pipe_error() const { return pipe_error_; }
  // Why the start failed, naming the path and the cause; empty when it
  // did not.
  const std::string& failure() const { return failure_; }
  Server* server() { return server_.get(); }

  // Fills the status record (controls accepted: stop) and reports it.
  // Always succeeds.
  bool report_service_status(uint32_t state, uint32_t exit_code, uint32_t check_point, uint32_t wait_hint);

 private:
  Config config_;
  Reporter reporter_;
  ntshim::eventlog::Handle source_ = nullptr;
  std::unique_ptr<Server> server_;
  uint32_t pipe_error_ = 0;
  std::string failure_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  bool stopped_ = false;
};

// The entries the service dispatcher runs.
void service_main(std::vector<std::string> args);
void service_ctrl_handler(uint32_t control);

// Runs postora in the foreground until SIGINT or SIGTERM; the exit status.
int run_foreground(const Config& config);

}  // namespace postora
