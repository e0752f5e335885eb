/*
 * Runs one Server as a service or in the foreground. start() opens the event source and hands it
 * to the server it creates, and control() takes both down in the reverse order; stopping_ and
 * stopped_, under mu_, let one stop through. service_main() keeps its object in g_service, where
 * service_ctrl_handler() finds it, while run_foreground() owns a local one and turns a signal into
 * the same stop control.
 */
#include "service.h"

#include <signal.h>

#include <cstdio>
#include <string>

namespace postora {

namespace svc = ntshim::services;
namespace el = ntshim::eventlog;

PostoraService::PostoraService(Config config, Reporter reporter)
    : config_(std::move(config)), reporter_(std::move(reporter)) {}

// The server's threads report through source_, so they must have ended before it is deregistered.
PostoraService::~PostoraService() {
  if (server_) server_->stop();
  if (source_) el::deregister_source(source_);
}

bool PostoraService::report_service_status(uint32_t state, uint32_t exit_code, uint32_t check_point,
                                           uint32_t wait_hint) {
  svc::ServiceStatus s;
  s.service_type = svc::kOwnProcess;
  s.current_state = state;
  s.controls_accepted = svc::kAcceptStop;
  s.win32_exit_code = exit_code;
  s.service_specific_exit_code = 0;
  s.check_point = check_point;
  s.wait_hint = wait_hint;
  if (reporter_) reporter_(s);
  return true;
}

uint32_t PostoraService::start() {
  // A stop that arrives meanwhile waits until the start is complete.
  std::lock_guard<std::mutex> g(mu_);
  report_service_status(svc::kStartPending, 0, 1, 3000);
  uint32_t err = 0;
  source_ = el::register_source(kEventSource, &err);
  if (!source_) {
    failure_ = "cannot open the event source \"" + std::string(kEventSource) + "\": " + el::last_failure();
    // A later stop control finds this set and returns without a second report.
    stopped_ = true;
    report_service_status(svc::kStopped, 0, 0, 0);
    return err ? err : el::kErrInvalidHandle;
  }
  report_service_status(svc::kRunning, 0, 0, 0);
  server_ = std::make_unique<Server>(config_, source_);
  pipe_error_ = server_->start();
  // Not returned as an error: the caller gets 0 and has to ask pipe_error(). The text falls back
  // to, say, "error 8" when last_failure() is empty.
  if (pipe_error_) {
    std::string why = ntshim::pipes::last_failure();
    failure_ = "cannot create the pipe " + config_.pipe_name + ": " +
               (why.empty() ? "error " + std::to_string(pipe_error_) : why);
  }
  return 0;
}

void PostoraService::control(uint32_t control) {
  if (control != svc::kControlStop) {
    report_service_status(svc::kRunning, 0, 0, 0);
    return;
  }
  {
    // Released before the server is stopped, since that waits for its threads and stopped() needs
    // the same lock meanwhile.
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ || stopped_) return;
    stopping_ = true;
  }
  report_service_status(svc::kStopPending, 0, 0, 4000);
  if (server_) server_->stop();
  if (source_) {
    el::deregister_source(source_);
    source_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    stopped_ = true;
  }
  report_service_status(svc::kStopped, 0, 0, 0);
}

bool PostoraService::stopped() const {
  std::lock_guard<std::mutex> g(mu_);
  return stopped_;
}

// ---- the service entries --------------------------------------------------

namespace {
std::mutex g_mu;
std::unique_ptr<PostoraService> g_service;
}  // namespace

void service_main(std::vector<std::string>) {
  uint32_t err = 0;
  svc::StatusHandle h = svc::register_control_handler(kServiceName, service_ctrl_handler, &err);
  if (!h) return;
  std::string warning;
  Config cfg = load_config(&warning);
  if (!warning.empty()) std::fprintf(stderr, "postora: %s\n", warning.c_str());
  PostoraService* service;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // h is copied because the control handler goes on using the reporter after service_main() has
    // returned.
    g_service = std::make_unique<PostoraService>(cfg, [h](const svc::ServiceStatus& s) { svc::set_status(h, s); });
    service = g_service.get();
  }
  // Called without g_mu, so a stop arriving now can still get the pointer; it then waits on the
  // service's own lock.
  service->start();
  // The service's output goes to its log in the service manager's record.
  if (!service->failure().empty()) std::fprintf(stderr, "postora: %s\n", service->failure().c_str());
}

void service_ctrl_handler(uint32_t control) {
  PostoraService* service;
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Null until service_main() has stored the service; a control before that is dropped.
    service = g_service.get();
  }
  if (service) service->control(control);
}

int run_foreground(const Config& config) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Block the signals in every thread; this one waits for them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Started after the mask is set because new threads inherit it; a thread with SIGTERM unblocked
  // could take the signal and end the process before sigwait() sees it.
  PostoraService service(config, nullptr);
  if (uint32_t e = service.start()) {
    std::fprintf(stderr, "postora: %s (error %u)\n", service.failure().c_str(), e);
    return 1;
  }
  if (service.pipe_error()) {
    std::fprintf(stderr, "postora: %s (error %u)\n", service.failure().c_str(), service.pipe_error());
    service.control(svc::kControlStop);
    return 1;
  }
  std::fprintf(stderr, "postora: serving %s at %s; stop with Ctrl-C\n", config.pipe_name.c_str(),
               ntshim::pipes::socket_path(config.pipe_name).c_str());
  int sig = 0;
  sigwait(&set, &sig);
  service.control(svc::kControlStop);
  std::fprintf(stderr, "postora: stopped\n");
  return 0;
}

}  // namespace postora
