/*
 * Creates and removes Program Manager groups by sending it bracketed DDE command texts. Connect
 * has to succeed first, since Execute and Request fail without a conversation; Disconnect ends it
 * and puts the windows back as they were. ShowGroup selects a group and remembers it in current_,
 * under which AddItem then logs its icons. RemoveAll later walks that log, shows each recorded
 * group, deletes the items that are due and then, where the reference count allows, the group
 * itself.
 */
#include "progman.h"

#include <cstdlib>

#include "fmt.h"
#include "installlog.h"
#include "winhelpers.h"

namespace dbsetup {

namespace dde = ntshim::ui::dde;

namespace {

// An argument of a command: quoted when it holds what the command grammar
// reads as structure. A name with a double quote cannot be given at all.
bool quote_arg(std::string_view s, std::string& out) {
  if (s.find('"') != std::string_view::npos) return false;
  const bool needs = s.find_first_of(",()[]") != std::string_view::npos ||
                     (!s.empty() && (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t'));
  // "Ed, new" goes out in quotes, because its comma would otherwise start another argument; "Ed"
  // goes out bare.
  out = needs ? "\"" + std::string(s) + "\"" : std::string(s);
  return true;
}

}  // namespace

CsfwProgramGroups::CsfwProgramGroups(CsfwInstallLog* log) : CsfwOSObject(log) {
  kind_ = "Program Manager Groups";
  key_entry_ = 1;
  policy = 0;
}

CsfwProgramGroups::~CsfwProgramGroups() {
  if (instance_) Disconnect();
}

uint32_t CsfwProgramGroups::Connect() {
  if (uint32_t e = dde::initialize(instance_)) {
    instance_ = 0;
    return e;
  }
  service_name_ = true;
  // When this fails, instance_ stays set, and the destructor relies on that to call Disconnect and
  // release it.
  if (uint32_t e = dde::connect(instance_, "PROGMAN", "PROGMAN", conv_)) {
    conv_ = 0;
    return e;
  }
  previous_ = CWnd::GetActiveWindow();
  progman_ = FindWindowByTitle(LoadText(78), false);
  if (progman_ && (progman_->GetStyle() & WS_MINIMIZE)) {
    progman_->ModifyStyle(WS_MINIMIZE, 0);
    // Remembered so that Disconnect minimises the window again only if it was minimised before.
    restored_ = true;
  }
  return 0;
}

void CsfwProgramGroups::Disconnect() {
  service_name_ = false;
  // The conversation belongs to the instance, so it is closed before the instance is released.
  if (conv_) dde::disconnect(conv_);
  conv_ = 0;
  if (instance_) dde::uninitialize(instance_);
  instance_ = 0;
  // The window may have gone meanwhile: only a window that still exists is touched.
  auto alive = [](CWnd* w) {
    // Only pointer values are compared; w itself is not dereferenced, as its window may be
    // destroyed already.
    for (CWnd* t : CWnd::TopLevelWindows())
      if (t == w) return true;
    return false;
  };
  if (progman_ && restored_ && alive(progman_)) progman_->ModifyStyle(0, WS_MINIMIZE);
  restored_ = false;
  progman_ = nullptr;
  if (previous_ && alive(previous_)) {
    CWnd::SetActiveWindow(previous_);
    previous_->UpdateWindow();
  }
  previous_ = nullptr;
}

uint32_t CsfwProgramGroups::Execute(std::string_view command) {
  if (!conv_) return dde::kErrNoConvEstablished;
  std::string data(command);
  // The command is sent as a C string, so its ending NUL is part of the data.
  data.push_back('\0');
  return dde::execute(conv_, data, timeout);
}

std::optional<std::string> CsfwProgramGroups::Request(std::string_view item) {
  if (!conv_) return std::nullopt;
  std::string reply;
  if (dde::request(conv_, item, reply, timeout)) return std::nullopt;
  return reply;
}

uint32_t CsfwProgramGroups::ShowGroup(std::string_view group, int common) {
  SetStatusText(group);
  std::string g;
  if (!quote_arg(group, g)) return dde::kErrInvalidParameter;
  if (uint32_t e = Execute("[ShowGroup(" + g + ", 1, " + std::to_string(common ? 1 : 0) + ")]")) return e;
  // Set only after the command succeeded, so a failed ShowGroup leaves the former group current.
  // "Tools" with common 0 becomes "Tools(Personal)"; RemoveAll takes the suffix apart again.
  current_ = Clip(std::string(group) + (common ? "(Common)" : "(Personal)"), 64);
  LogCreate(current_, false);
  return 0;
}

uint32_t CsfwProgramGroups::DeleteGroup(std::string_view group, int common) {
  SetStatusText(group);
  std::string g;
  if (!quote_arg(group, g)) return dde::kErrInvalidParameter;
  return Execute("[DeleteGroup(" + g + ", " + std::to_string(common ? 1 : 0) + ")]");
}

uint32_t CsfwProgramGroups::AddItem(std::string_view item, std::string_view command, const char* icon,
                                    int icon_index, const char* folder, int minimise, int replace) {
  SetStatusText(item);
  std::string i, c, ic, f;
  if (!quote_arg(item, i) || !quote_arg(command, c) || !quote_arg(icon ? icon : "", ic) ||
      !quote_arg(folder ? folder : "", f))
    return dde::kErrInvalidParameter;
  // The result is ignored: on a first installation there is no old item to delete.
  if (replace) Execute("[DeleteItem(" + i + ")]");
  // The empty places are the x and y position and the hot key. Command ed.exe, item Ed, icon
  // ed.ico, index 0 and folder C:\Ed give "[AddItem(ed.exe, Ed, ed.ico, 0,,, C:\Ed,, 0)]".
  if (uint32_t e = Execute("[AddItem(" + c + ", " + i + ", " + ic + ", " + std::to_string(icon_index) + ",,, " +
                           f + ",, " + std::to_string(minimise) + ")]"))
    return e;
  LogSubEntry(current_, "Icons", item, "");
  return 0;
}

uint32_t CsfwProgramGroups::DeleteItem(std::string_view item) {
  SetStatusText(item);
  std::string i;
  if (!quote_arg(item, i)) return dde::kErrInvalidParameter;
  return Execute("[DeleteItem(" + i + ")]");
}

int CsfwProgramGroups::IsGroupEmpty(std::string_view group) {
  // The count is the last comma field of the reply's first line: "Tools,C:\T.GRP,3" gives 3, so
  // not empty. No reply, no comma or no count also answers 0, which keeps RemoveAll from deleting
  // a group it knows nothing about.
  auto reply = Request(group);
  if (!reply) return 0;
  std::string line = reply->substr(0, reply->find('\n'));
  if (size_t cr = line.find('\r'); cr != std::string::npos) line.resize(cr);
  size_t comma = line.rfind(',');
  if (comma == std::string::npos) return 0;
  std::string_view count = std::string_view(line).substr(comma + 1);
  while (!count.empty() && (count.front() == ' ' || count.front() == '\t')) count.remove_prefix(1);
  if (count.empty()) return 0;
  return std::strtol(std::string(count).c_str(), nullptr, 10) == 0 ? 1 : 0;
}

int CsfwProgramGroups::RemoveAll() {
  if (!log_) return 0;
  bool kept_any = false;
  std::string logged;
  for (uint32_t index = 0; log_->EnumSubEntry(index, logged, kind_);) {
    // Names are read into a buffer of 49 characters: a longer one ends the
    // walk (and what was not walked stays recorded).
    if (logged.size() > 49) {
      kept_any = true;
      break;
    }
    SetStatusText(logged);
    std::string group = logged;
    const auto inside = SplitParenthesis(group);
    const bool common = inside && *inside == "Common";
    bool all_due = true;
    // DeleteItem names no group, so the group must be shown first. If it cannot be shown, all_due
    // stays true and the record is still dropped below.
    if (ShowGroup(group, common) == 0) {
      const std::string icons = GetLogKey(logged) + "^Icons";
      std::string item;
      for (uint32_t k = 0; log_->EnumEntry(k, item, icons); ++k) {
        if (!ShouldRemove(item)) {
          // One item that has to stay keeps the whole group and its log record.
          all_due = false;
          continue;
        }
        if (DeleteItem(item) != 0) {
          const std::array<FmtArg, 1> args{FmtArg(item)};
          Report(FormatChecked(LoadText(73), BuiltinText(73), args), true);
        }
      }
    }
    if (all_due) {
      const int count = log_->GetRef(logged, kind_);
      // Below 2, but counted: a group without a count is not set-up's.
      if (count == 1 && IsGroupEmpty(group) && DeleteGroup(group, common) != 0) {
        const std::array<FmtArg, 1> args{FmtArg(group)};
        Report(FormatChecked(LoadText(72), BuiltinText(72), args), true);
      }
      // A removed record moves the next one to this index, so index advances only when the removal
      // failed; otherwise the loop would meet the same record forever.
      if (LogRemove(logged) == -1) ++index;
    } else {
      kept_any = true;
      ++index;
    }
  }
  // The key of the whole kind goes only when no group was held back, as the remaining records lie
  // below it.
  if (!kept_any) log_->DeleteEntryKey(kind_, 1);
  return 1;
}

}  // namespace dbsetup
