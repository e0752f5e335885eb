// Small pieces of interface and system glue shared by the framework: the
// status and retry dialog class, the status line, the wait cursor, text
// conversion, name splitting, machine and drive probes, window lookup and
// the wait for the database server's start-up event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ntshim/ui/afx.h"

namespace dbsetup {

using namespace ntshim::ui;

// The status window, the retry dialog and other small dialogs; answers
// itself in a silent run.
class CsfwStatusDlg : public CDialog {
 public:
  static constexpr int kFirstText = 1001, kSecondText = 1002;
  static constexpr int kSkip = 1009, kSkipAll = 1010, kRetry = 4;
  static constexpr size_t kMaxText = 260;
  // The dialog's answer to WM_USER that makes a silent run end with the
  // low 16 bits: high 16 bits 21323 (0x534B).
  static constexpr uint32_t kSilentAnswerMark = 21323;

  CsfwStatusDlg(int template_id, CWnd* parent);
  explicit CsfwStatusDlg(int template_id);

  std::string m_text1, m_text2;  // controls 1001 and 1002

  bool OnInitDialog() override;
  void OnCommand(int id) override;
  void OnCancel() override;
  void UpdateData(bool save) override;

 protected:
  void OnDestroy() override;
};

// The one status window of the program (template 8).
CsfwStatusDlg& StatusWindow();

// Puts the text into control 1002 of the status window when it exists.
void SetStatusText(std::string_view text);
void BeginWaitCursor();
void EndWaitCursor();

void ReplaceChar(std::string& text, char c, char replacement);

// Windows-1252 text to wide text and back, into one of five buffers per
// direction (slot 0 to 4), at most 1000 characters; nullptr for no input
// or a bad slot. Wide characters outside the code page become '?'.
const char* ToNarrow(const wchar_t* wide, int slot);
const wchar_t* ToWide(const char* ansi, int slot);

// The text between the last "(" and the last ")", the given text cut at
// that "("; none (text unchanged) when either is missing or out of order.
std::optional<std::string> SplitParenthesis(std::string& text);
// "\\machine\rest": machine := "\\machine", path := "rest", 1; else 0.
int SplitMachinePath(std::string& path, std::string& machine);

// 0 when the machine answers (the registry shim's machine table), else the
// error after showing message 83 (53), 82 (1722) or 84 (others).
int32_t ProbeWorkstation(std::string_view machine);

// The file system under a path: a drive path "X:..." stands for "/" (the
// drive table comes with the file shim). "NTFS" for local file systems
// that keep owners and modes, "FAT" for FAT kinds, else the type number.
std::string FileSystemName(std::string_view path);
int IsNtfsDrive(std::string_view path);
// Free bytes for the caller on that file system, 0 when it cannot be read,
// 4294967295 when the number does not fit 32 bits.
uint32_t GetFreeBytes(std::string_view path);
uint32_t ClampFreeBytes(uint64_t clusters, uint64_t sectors_per_cluster, uint64_t bytes_per_sector);

CWnd* FindWindowByTitle(std::string_view text, bool exact);

// What WaitForServerStart waits with; replaced in tests.
class ServerStartWaiter {
 public:
  enum class Result { Signaled, Timeout, Input, Abandoned, Failed };
  virtual ~ServerStartWaiter() = default;
  virtual bool Open(const std::string& name) = 0;
  virtual void Close() = 0;
  // Waits up to ms for the event or for an input message.
  virtual Result Wait(uint32_t ms) = 0;
  virtual void Sleep(uint32_t ms) = 0;
  virtual void Pump() = 0;
};

// Over the sync shim's named events, the UI clock and the UI backend.
class SystemServerStartWaiter : public ServerStartWaiter {
 public:
  SystemServerStartWaiter();
  ~SystemServerStartWaiter() override;
  bool Open(const std::string& name) override;
  void Close() override;
  Result Wait(uint32_t ms) override;
  void Sleep(uint32_t ms) override;
  void Pump() override;

 private:
  struct Impl;
  Impl* impl_;
};

// "DLTX_VTINIT_COMPLETE_<server>", or "VTINIT_COMPLETE" without a server.
std::string ServerStartEventName(const char* server);
// 0 signalled, 1 time ran out, -1 event not opened or a wait failed.
int WaitForServerStart(const char* server, int seconds, ServerStartWaiter& waiter);
int WaitForServerStart(const char* server, int seconds);

}  // namespace dbsetup
