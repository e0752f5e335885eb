// The set-up framework's application class: product texts and folders,
// silent mode and its script, the run's text log, message boxes that log
// themselves and answer themselves in a silent run, the status window,
// context help keys, the wizard run and the exit.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fmt.h"
#include "ntshim/ui/afx.h"
#include "resfile.h"
#include "textlog.h"
#include "wizard.h"

namespace dbsetup {

using namespace ntshim::ui;

class CsfwApp : public CWinApp {
 public:
  CsfwApp(const char* app_name, const char* version, const char* company, const char* product,
          int number);
  ~CsfwApp() override;

  bool InitInstance() override;
  bool ProcessMessageFilter(int code, MSG* msg) override;

  // --- the framework's virtual operations, in slot order ---
  virtual bool QueryCancel(CWnd* parent);
  virtual void AskContinueTextV(std::string_view format, std::span<const FmtArg> args);
  virtual void AskContinueV(int id, std::span<const FmtArg> args);
  virtual void ShowStatusV(int id, std::span<const FmtArg> args);
  virtual void CloseStatus();
  virtual bool ShowStatusCancel(bool show);
  virtual void PlayStatusAnimation(int video, int control);
  virtual int SetupMessageBox(CWnd* owner, std::string_view text, std::string_view caption,
                              uint32_t type);
  [[noreturn]] virtual void ExitSetup(bool complete);
  virtual const std::string& LoadText(int id);
  virtual bool RunWizard();
  virtual bool GetPages(std::vector<std::unique_ptr<CWizardPage>>& pages) = 0;
  virtual bool ReadCommandLine();

  // printf-style front ends; the texts' conversions are checked against
  // the arguments (FormatChecked) with the built-in text as fallback.
  template <class... A> void AskContinueText(std::string_view format, const A&... a) {
    const std::array<FmtArg, sizeof...(A)> args{FmtArg(a)...};
    AskContinueTextV(format, args);
  }
  template <class... A> void AskContinue(int id, const A&... a) {
    const std::array<FmtArg, sizeof...(A)> args{FmtArg(a)...};
    AskContinueV(id, args);
  }
  template <class... A> void ShowStatus(int id, const A&... a) {
    const std::array<FmtArg, sizeof...(A)> args{FmtArg(a)...};
    ShowStatusV(id, args);
  }
  template <class... A> int MessageById(int id, uint32_t type, const A&... a) {
    const std::array<FmtArg, sizeof...(A)> args{FmtArg(a)...};
    return MessageByIdV(id, type, args);
  }
  template <class... A> int MessageText(std::string_view text, uint32_t type, const A&... a) {
    const std::array<FmtArg, sizeof...(A)> args{FmtArg(a)...};
    return MessageTextV(text, type, args);
  }
  template <class... A>
  int MessageWithCaption(CWnd* parent, int caption_id, int text_id, uint32_t type, const A&... a) {
    const std::array<FmtArg, sizeof...(A)> args{FmtArg(a)...};
    return MessageWithCaptionV(parent, caption_id, text_id, type, args);
  }
  int MessageByIdV(int id, uint32_t type, std::span<const FmtArg> args);
  int MessageTextV(std::string_view text, uint32_t type, std::span<const FmtArg> args);
  int MessageWithCaptionV(CWnd* parent, int caption_id, int text_id, uint32_t type,
                          std::span<const FmtArg> args);
  // LoadText(id) formatted with the arguments, checked.
  std::string FormatById(int id, std::span<const FmtArg> args);

  bool IsSilent() const { return silent_ != 0; }
  void AllowSilent(bool allow) { silent_allowed_ = allow; }
  bool SetScriptFile(std::string_view path, bool silent);
  const std::string& GetScriptFile() const { return script_file_; }
  void Enable3dLook() { look_3d_ = true; }
  bool Has3dLook() const { return look_3d_; }
  bool LogLine(const char* text, bool newline = true);
  // A line of the log that also goes to standard error ("dbsetup: text"):
  // errors, and changes to files outside the shim root.
  void Notice(const std::string& text);
  CWnd* GetOwnerWindow(CWnd* window);
  void HoldStatus();
  [[noreturn]] void OutOfMemory();
  static bool IsHelpKey(const MSG* msg);
  static bool IsContextHelpKey(const MSG* msg);

  // Makes a loaded resource file the source of every text and template.
  void SetResourceLibrary(std::unique_ptr<ResourceFile> lib);
  const ResourceFile* ResourceLibrary() const { return resources_.get(); }
  const std::string& ResourceLibraryPath() const { return resource_path_; }

  // Fields the derived application and the tests reach.
  std::string m_appName, m_product, m_version, m_company;
  std::string m_installDir, m_programDir;
  int m_wording = 0;
  int m_statusTemplate = 8;
  CsfwTextLog m_textLog;
  int m_logging = 0;
  std::string m_logPath;
  int m_statusAnimation = -1;
  int m_exitStatus = 255;
  int m_platform = 0;  // 0 Windows NT
  int m_number = 0;

  // The status window's animation state (control 1008).
  int status_video() const { return status_video_; }

 protected:
  int silent_ = 0;
  bool silent_allowed_ = false;
  std::string script_file_;
  CWizard* wizard_ = nullptr;
  std::vector<std::unique_ptr<CWizardPage>> pages_;

 private:
  std::unique_ptr<ResourceFile> resources_;
  std::string resource_path_;
  bool look_3d_ = false;
  uint32_t status_shown_ = 0;
  bool owner_disabled_ = false;
  int status_video_ = -1;
};

// The one application object (the last constructed CsfwApp), or none.
CsfwApp* SfwApp();

}  // namespace dbsetup
