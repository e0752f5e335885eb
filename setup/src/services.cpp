/*
 * Creates, deletes, starts, stops and queries services through ntshim::services, and takes the
 * recorded ones away again. Each operation opens the manager for machine_ itself, so no call has
 * to come before another. CreateNtService replaces or keeps a service of the same name and tells
 * LogCreate which; RemoveAll later walks the log's entries of kind_ and deletes through
 * DeleteNtService.
 */
#include "services.h"

#include "fmt.h"
#include "installlog.h"
#include "ntshim/services.h"
#include "ntshim/ui/backend.h"

namespace dbsetup {

namespace svc = ntshim::services;

CsfwServices::CsfwServices(CsfwInstallLog* log) : CsfwOSObject(log) {
  kind_ = "Services";
  policy = 0;
}

int32_t CsfwServices::CreateNtService(std::string_view name, std::string_view program,
                                      uint32_t start_type, const char* display, const char* account,
                                      const char* password, const char* dependencies) {
  // An empty display name counts as none, and the service name is shown and stored instead.
  const std::string shown = display && *display ? std::string(display) : std::string(name);
  SetStatusText(shown);
  if (NtServiceExists(name)) {
    // Policy 2 leaves an existing service as it is and still succeeds. Otherwise the old one is
    // deleted first, and an error there ends the call before anything is created.
    if (policy == 2) {
      LogCreate(name, false);
      return 0;
    }
    if (int32_t e = DeleteNtService(name)) return e;
  }
  // DeleteNtService has put the plain service name in the status text, so the display name is set
  // again.
  SetStatusText(shown);
  if (uint32_t e = svc::open_manager(machine_)) return static_cast<int32_t>(e);
  svc::ServiceConfig c;
  c.name = std::string(name);
  c.display_name = shown;
  c.service_type = svc::kOwnProcess;
  c.start_type = start_type;
  c.error_control = svc::kErrorNormal;
  c.binary_path = std::string(program);
  c.account = account ? account : "";
  // The manager here keeps no passwords (the launcher switches users itself).
  (void)password;
  // "A\0B\0\0" gives A, then B, and stops at the empty string. Without the second NUL the loop
  // would read past the list.
  for (const char* d = dependencies; d && *d; d += std::char_traits<char>::length(d) + 1)
    c.dependencies.emplace_back(d);
  uint32_t e = svc::create_service(c);
  // A running service that was just deleted goes once its program has
  // stopped: wait for that (bounded) instead of failing the replacement.
  auto& clock = ntshim::ui::clock();
  // Only the marked-for-delete error is retried, so an ordinary creation never sleeps; 30000 ms in
  // steps of 50 allow about 600 tries.
  for (const uint32_t start = clock.tick_ms();
       e == svc::kErrServiceMarkedForDelete && clock.tick_ms() - start < kReplaceWaitMs;) {
    clock.sleep_ms(50);
    e = svc::create_service(c);
  }
  if (e) return static_cast<int32_t>(e);
  LogCreate(name, true);
  return 0;
}

// A missing service counts as deleted and gives 0. After asking for the stop it deletes without
// waiting for the program to end, which is why CreateNtService has to wait.
int32_t CsfwServices::DeleteNtService(std::string_view name) {
  SetStatusText(name);
  if (uint32_t e = svc::open_manager(machine_)) return static_cast<int32_t>(e);
  if (uint32_t e = svc::open_service(name)) return e == svc::kErrServiceDoesNotExist ? 0 : static_cast<int32_t>(e);
  svc::ServiceStatus st;
  if (uint32_t e = svc::query_status(name, st)) return static_cast<int32_t>(e);
  if (st.current_state != svc::kStopped)
    if (uint32_t e = svc::control_service(name, svc::kControlStop, st)) return static_cast<int32_t>(e);
  return static_cast<int32_t>(svc::delete_service(name));
}

// A manager that cannot be opened also reads as "no service"; CreateNtService then meets that
// error in its own open_manager call.
int CsfwServices::NtServiceExists(std::string_view name) {
  if (svc::open_manager(machine_)) return 0;
  return svc::open_service(name) == 0 ? 1 : 0;
}

int32_t CsfwServices::StartNtService(std::string_view name, int argc, const char* const* argv) {
  if (uint32_t e = svc::open_manager(machine_)) return static_cast<int32_t>(e);
  if (uint32_t e = svc::open_service(name)) return static_cast<int32_t>(e);
  std::vector<std::string> args;
  // A null argument becomes an empty string, so the ones after it keep their positions.
  for (int i = 0; i < argc && argv; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  const uint32_t e = svc::start_service(name, args);
  return e == svc::kErrServiceAlreadyRunning ? 0 : static_cast<int32_t>(e);
}

// Returning 0 covers a missing or inactive service too; *stopped is 1 only when this call's stop
// request was accepted. It does not wait for the service to end.
int32_t CsfwServices::StopNtService(std::string_view name, int* stopped) {
  if (stopped) *stopped = 0;
  if (uint32_t e = svc::open_manager(machine_)) return static_cast<int32_t>(e);
  if (uint32_t e = svc::open_service(name)) return e == svc::kErrServiceDoesNotExist ? 0 : static_cast<int32_t>(e);
  svc::ServiceStatus st;
  const uint32_t e = svc::control_service(name, svc::kControlStop, st);
  if (e == svc::kErrServiceNotActive) return 0;
  if (e) return static_cast<int32_t>(e);
  if (stopped) *stopped = 1;
  return 0;
}

// Every failure reads as SERVICE_STOPPED, so callers cannot tell a missing service from a stopped
// one.
uint32_t CsfwServices::QueryNtServiceState(std::string_view name) {
  if (svc::open_manager(machine_) || svc::open_service(name)) return SERVICE_STOPPED;
  svc::ServiceStatus st;
  if (svc::query_status(name, st)) return SERVICE_STOPPED;
  return st.current_state;
}

int32_t CsfwServices::GetNtServiceDisplayName(std::string_view name, std::string& display, size_t size) {
  if (svc::open_manager(machine_)) return 1;
  svc::ServiceConfig c;
  if (uint32_t e = svc::query_config(name, c)) return static_cast<int32_t>(e);
  const std::string& d = c.display_name.empty() ? c.name : c.display_name;
  // The size counts a closing NUL: with 260, a name of 259 characters fits and one of 260 gives
  // 122, leaving display unchanged.
  if (d.size() + 1 > size) return 122;  // ERROR_INSUFFICIENT_BUFFER
  display = d;
  return 0;
}

// Returns 0 without a log or when a deletion failed; entries that were merely kept do not count as
// failure.
int CsfwServices::RemoveAll() {
  if (!log_) return 0;
  bool kept = false, failed = false;
  std::string name;
  for (uint32_t index = 0; log_->EnumEntry(index, name, kind_);) {
    // The walk reads names into a 20-character buffer: a longer name ends
    // it. What was not walked stays recorded, with the kind key.
    if (name.size() > 19) {
      kept = true;
      break;
    }
    if (!ShouldRemove(name)) {
      kept = true;
      ++index;
      continue;
    }
    SetStatusText(name);
    // Below 2, but counted: a service without a count is not set-up's.
    if (const int count = log_->GetRef(name, kind_); count == 1) {
      if (DeleteNtService(name) != 0) {
        std::string display;
        if (GetNtServiceDisplayName(name, display, 260) != 0) display = name;
        const std::array<FmtArg, 1> args{FmtArg(display)};
        Report(FormatChecked(LoadText(88), BuiltinText(88), args), true);
        failed = true;
      }
    }
    // The index normally stays, and the next pass reads the same position again. On -1 it moves
    // on, so the walk cannot stick at one entry.
    if (LogRemove(name) == -1) ++index;
  }
  // Kept entries still need the kind key, so it goes only when none were kept.
  if (!kept) log_->DeleteEntryKey(kind_, 1);
  return failed ? 0 : 1;
}

}  // namespace dbsetup
