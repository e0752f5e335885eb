// Where boxes, dialogs and status windows are shown: a backend interface
// with a silent implementation (answers everything itself) and a terminal
// implementation (an operator at a console), plus the clock that waits on
// the interface thread go through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ntshim/ui/types.h"

namespace ntshim::ui {

class CWnd;
class CDialog;
class CListBox;

// The default button of a message box type: the answer a silent run takes.
NTSHIM_UI_EXPORT int default_answer(uint32_t type);
// "OK", "Cancel", "Abort", "Retry", "Ignore", "Yes", "No"; "" otherwise.
NTSHIM_UI_EXPORT std::string_view answer_label(int id);

class NTSHIM_UI_EXPORT Backend {
 public:
  virtual ~Backend();
  // A modal message box; the answer (IDOK ... IDNO).
  virtual int message_box(const CWnd* owner, std::string_view text, std::string_view caption,
                          uint32_t type) = 0;
  // One turn of a modal dialog: the id of the control the user chose, or
  // -1 when no answer can be had (the dialog then ends with IDCANCEL).
  virtual int dialog_turn(CDialog& dlg) = 0;
  // A modeless window became visible or hidden, or its texts changed.
  virtual void window_shown(CWnd& w, bool visible);
  virtual void window_updated(CWnd& w);
  // Whether an input message waits, and dispatching what waits.
  virtual bool input_pending();
  virtual void pump();
  virtual void set_wait_cursor(bool on);
};

// Answers every box with its default button and every dialog with its
// default control, and keeps a transcript of what it answered; each line
// is also written to log_fd when one is given.
class NTSHIM_UI_EXPORT SilentBackend : public Backend {
 public:
  explicit SilentBackend(int log_fd = -1) : log_fd_(log_fd) {}
  int message_box(const CWnd* owner, std::string_view text, std::string_view caption,
                  uint32_t type) override;
  int dialog_turn(CDialog& dlg) override;
  void window_updated(CWnd& w) override;
  // One line per box: "<caption>: <text> -> <answer>".
  const std::vector<std::string>& transcript() const { return transcript_; }

 private:
  void note(std::string line);
  int log_fd_;
  std::vector<std::string> transcript_;
};

// The style bit of an edit whose characters show as asterisks.
inline constexpr uint32_t kEditPassword = 0x0020;

// Shows boxes and dialogs as text on out_fd and reads the answers typed on
// in_fd; status windows are written as status lines. Control characters of
// shown texts are written as '?'. A dialog first asks for its visible edits
// (a typed line replaces the text, an empty one keeps it; password edits
// show asterisks and are read without echo), check fields (yes or no), each
// radio group and each list box that has items (a numbered choice: the
// number or the option's text chooses, an empty line keeps the current
// one; a choice clicks the radio button or selects the item as a user does,
// notifying the dialog). At end of input a box takes its default
// button and a dialog ends with IDCANCEL.
class NTSHIM_UI_EXPORT TerminalBackend : public Backend {
 public:
  TerminalBackend(int in_fd, int out_fd);
  int message_box(const CWnd* owner, std::string_view text, std::string_view caption,
                  uint32_t type) override;
  int dialog_turn(CDialog& dlg) override;
  void window_shown(CWnd& w, bool visible) override;
  void window_updated(CWnd& w) override;
  bool input_pending() override;
  // Takes away what was typed while no box asked for it (the status
  // window's keys); notes the end of input, which is then not pending.
  void pump() override;

 private:
  void put(std::string_view s);
  bool read_line(std::string& line);
  bool ask_choice(const std::vector<std::string>& options, int current, std::string_view label,
                  int& chosen);
  bool ask_radio_group(const std::vector<CWnd*>& group, std::string_view label, const CWnd*& asked);
  bool ask_list(CListBox& list, std::string_view label);
  int in_, out_;
  bool at_end_ = false;
  std::string pending_;
  std::string last_status_;
};

// The backend in use (a SilentBackend until one is set). Not owned.
NTSHIM_UI_EXPORT Backend& backend();
NTSHIM_UI_EXPORT void set_backend(Backend* b);

// Millisecond tick counter and sleep of the interface thread.
class NTSHIM_UI_EXPORT Clock {
 public:
  virtual ~Clock();
  virtual uint32_t tick_ms();  // like GetTickCount: wraps after 49.7 days
  virtual void sleep_ms(uint32_t ms);
};
NTSHIM_UI_EXPORT Clock& clock();
NTSHIM_UI_EXPORT void set_clock(Clock* c);

// Key state for the message filter (GetKeyState: high bit set when down).
NTSHIM_UI_EXPORT int16_t GetKeyState(int vk);
NTSHIM_UI_EXPORT void set_key_down(int vk, bool down);

}  // namespace ntshim::ui
