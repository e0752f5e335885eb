/*
 * Answers message boxes and dialogs, either silently with their defaults or by asking on a
 * terminal, and holds the process-wide backend, clock and key state. A message box turns its type
 * bits into a button list and a default; a dialog turn on the terminal asks for the fields, writes
 * the answers into the controls and returns the id of the chosen button. Terminal questions read
 * through one line buffer, so text typed ahead answers a later question unless pump() discards it
 * first. Until set_backend() and set_clock() install others, the silent backend and the system
 * clock serve.
 */
#include "ntshim/ui/backend.h"

#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "ntshim/ui/afx.h"

namespace ntshim::ui {

// Must stay in step with the order in buttons_of(): MB_DEFBUTTON2 means the second button there.
// MB_YESNOCANCEL with MB_DEFBUTTON2 gives IDNO, with MB_DEFBUTTON3 IDCANCEL. A two-button box with
// MB_DEFBUTTON3 falls back to its first button, an unknown type to IDOK.
int default_answer(uint32_t type) {
  const uint32_t def = type & MB_DEFMASK;
  switch (type & MB_TYPEMASK) {
    case MB_OK: return IDOK;
    case MB_OKCANCEL: return def == MB_DEFBUTTON2 ? IDCANCEL : IDOK;
    case MB_ABORTRETRYIGNORE:
      return def == MB_DEFBUTTON2 ? IDRETRY : def == MB_DEFBUTTON3 ? IDIGNORE : IDABORT;
    case MB_YESNOCANCEL:
      return def == MB_DEFBUTTON2 ? IDNO : def == MB_DEFBUTTON3 ? IDCANCEL : IDYES;
    case MB_YESNO: return def == MB_DEFBUTTON2 ? IDNO : IDYES;
    case MB_RETRYCANCEL: return def == MB_DEFBUTTON2 ? IDCANCEL : IDRETRY;
    default: return IDOK;
  }
}

// The labels are both printed and compared with what the user types. An id added to buttons_of()
// needs a label here, because message_box() reads the first letter of each one.
std::string_view answer_label(int id) {
  switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "Abort";
    case IDRETRY: return "Retry";
    case IDIGNORE: return "Ignore";
    case IDYES: return "Yes";
    case IDNO: return "No";
    default: return "";
  }
}

namespace {

// The list is never empty, since MB_OK and unknown types share the default case, and it contains
// whatever default_answer() gives for the same type.
std::vector<int> buttons_of(uint32_t type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

// Folds ASCII letters only; other bytes, those of UTF-8 texts included, compare unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A carriage return is dropped at the end only, so a line that came in with CR LF still matches a
// label.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Texts shown on a terminal never carry control sequences of their own.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Without the unsigned copy, bytes from 0x80 up could count as negative and be replaced too,
    // which would spoil UTF-8 texts.
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) c = '?';
  }
  return out;
}

// Joins the visible, non-empty text controls in control order, for example "Copying | *Step 2*".
// The result doubles as the status that window_updated() compares.
std::string window_texts(const CWnd& w) {
  std::string s;
  for (const auto& c : w.Controls()) {
    if (c->GetKind() != "text" || !c->IsWindowVisible() || c->GetWindowText().empty()) continue;
    if (!s.empty()) s += " | ";
    // A text in a semi-bold or heavier font of its own is shown between stars.
    LOGFONT lf;
    // A control without a font of its own answers 0 to WM_GETFONT; GetFontObject then fails, and
    // the weight is not looked at.
    const bool heavy = GetFontObject(static_cast<HFONT>(c->SendMessage(WM_GETFONT)), lf) && lf.lfWeight >= FW_SEMIBOLD;
    s += heavy ? "*" + c->GetWindowText() + "*" : c->GetWindowText();
  }
  return s;
}

}  // namespace

Backend::~Backend() = default;
void Backend::window_shown(CWnd&, bool) {}
void Backend::window_updated(CWnd&) {}
bool Backend::input_pending() { return false; }
void Backend::pump() {}
void Backend::set_wait_cursor(bool) {}

// The log gets the filtered line, the transcript the text as given. A failed write gives up on the
// log for this line, yet the transcript entry is still made.
void SilentBackend::note(std::string line) {
  if (log_fd_ >= 0) {
    std::string out = printable(line) + "\n";
    size_t off = 0;
    // write() may take only part of the text, so the offset moves on by what was accepted.
    while (off < out.size()) {
      ssize_t w = write(log_fd_, out.data() + off, out.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  transcript_.push_back(std::move(line));
}

int SilentBackend::message_box(const CWnd*, std::string_view text, std::string_view caption,
                               uint32_t type) {
  int a = default_answer(type);
  note(std::string(caption) + ": " + std::string(text) + " -> " + std::string(answer_label(a)));
  return a;
}

int SilentBackend::dialog_turn(CDialog& dlg) {
  // DefaultControl() answers -1 for a dialog without buttons, and that value is passed on as it
  // is.
  int id = dlg.DefaultControl();
  note("dialog " + std::to_string(dlg.TemplateId()) + " -> " + std::to_string(id));
  return id;
}

void SilentBackend::window_updated(CWnd&) {}

// --- TerminalBackend -------------------------------------------------------

TerminalBackend::TerminalBackend(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}

// Everything shown on the terminal goes through here and so through printable(). An error other
// than an interrupted call drops the rest of the text silently.
void TerminalBackend::put(std::string_view s) {
  std::string p = printable(s);
  size_t off = 0;
  while (off < p.size()) {
    ssize_t w = write(out_, p.data() + off, p.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(w);
  }
}

// Hands out one line without its newline and keeps what follows in pending_ for the next call.
// Reading "a\nb" and then the end gives "a", then "b", then false.
bool TerminalBackend::read_line(std::string& line) {
  line.clear();
  while (true) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    char buf[256];
    ssize_t n = read(in_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of input and a read error are treated alike: an unfinished last line still counts
      // as a line, and only an empty buffer reports false.
      if (pending_.empty()) return false;
      line.swap(pending_);
      pending_.clear();
      return true;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int TerminalBackend::message_box(const CWnd*, std::string_view text, std::string_view caption,
                                 uint32_t type) {
  const std::vector<int> ids = buttons_of(type);
  const int def = default_answer(type);
  put("\n== " + std::string(caption) + " ==\n" + std::string(text) + "\n");
  std::string choices;
  for (int id : ids) {
    if (!choices.empty()) choices += '/';
    choices += answer_label(id);
  }
  while (true) {
    put("[" + choices + "] (Enter: " + std::string(answer_label(def)) + ")? ");
    std::string line;
    // With no more input the default is taken; asking again would loop forever.
    if (!read_line(line)) {
      put("\n");
      return def;
    }
    line = trim(line);
    if (line.empty()) return def;
    for (int id : ids) {
      std::string_view l = answer_label(id);
      // One letter is enough because the labels within each button list start with different
      // letters: "n" picks No in a Yes/No/Cancel box.
      if (same_text(line, l) || (line.size() == 1 && lower(line[0]) == lower(l[0]))) return id;
    }
    put("Please answer " + choices + ".\n");
  }
}

// Runs one turn: prints the title and texts, asks for the fields in control order, then for a
// button. The result is a button's id, or -1 when no button is visible or the input ends; fields
// answered before that keep their new values.
int TerminalBackend::dialog_turn(CDialog& dlg) {
  std::vector<const CWnd*> buttons;
  for (const auto& c : dlg.Controls())
    if ((c->GetKind() == "button" || c->GetKind() == "defbutton") && c->IsWindowVisible())
      buttons.push_back(c.get());
  put("\n== " + dlg.GetWindowText() + " ==\n");
  std::string texts = window_texts(dlg);
  if (!texts.empty()) put(texts + "\n");
  if (buttons.empty()) return -1;
  // Fields first: each visible edit shows its label (the text before it)
  // and its value; a typed line replaces the value, an empty one keeps it.
  // A password edit shows asterisks and is read without echo.
  std::string label;
  const CWnd* group_asked = nullptr;  // the first control of the radio group asked last
  for (const auto& c : dlg.Controls()) {
    if (c->GetKind() == "text") {
      if (c->IsWindowVisible()) label = c->GetWindowText();
      continue;
    }
    if (c->GetKind() == "radio" || c->GetKind() == "listbox") {
      if (!c->IsWindowVisible() || !c->IsWindowEnabled()) continue;
      bool asked = true;
      if (c->GetKind() == "radio") {
        // A group is asked once, at its first radio button.
        const std::vector<CWnd*> group = dlg.GroupOf(c.get());
        // Remembering only the last group is enough, since a group is an unbroken run of controls.
        // Its first control identifies it even when that one is hidden.
        if (!group.empty() && group.front() == group_asked) continue;
        asked = ask_radio_group(group, label, group_asked);
      } else {
        asked = ask_list(static_cast<CListBox&>(*c), label);
      }
      // A label serves one field only; an edit that follows without its own text is prompted as
      // "Value".
      label.clear();
      if (!asked) return -1;
      continue;
    }
    if ((c->GetKind() != "edit" && c->GetKind() != "check") || !c->IsWindowVisible() || !c->IsWindowEnabled())
      continue;
    const bool secret = (c->GetStyle() & kEditPassword) != 0;
    const std::string value = c->GetWindowText();
    std::string shown = secret ? std::string(value.size(), '*') : value;
    if (c->GetKind() == "check") shown = value == "1" ? "yes" : "no";
    put((label.empty() ? std::string("Value") : label) + " [" + shown + "]: ");
    label.clear();
    struct termios old;
    // Echo is switched off only when the old settings could be read, so input from a pipe is
    // simply read as it is.
    const bool noecho = secret && tcgetattr(in_, &old) == 0;
    if (noecho) {
      struct termios t = old;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(in_, TCSANOW, &t);
    }
    std::string line;
    const bool got = read_line(line);
    // The settings go back before the end of input is looked at, otherwise the early return would
    // leave the terminal without echo. The newline stands in for the one the user typed unseen.
    if (noecho) {
      tcsetattr(in_, TCSANOW, &old);
      put("\n");
    }
    if (!got) {
      put("\n");
      return -1;
    }
    // Only the carriage return goes; blanks are kept because they may be part of the value, so a
    // line of one blank replaces the old text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (c->GetKind() == "check") c->SetWindowText(line[0] == 'y' || line[0] == 'Y' || line == "1" ? "1" : "0");
    else c->SetWindowText(line);
  }
  const int def = dlg.DefaultControl();
  std::string menu, def_label;
  for (size_t i = 0; i < buttons.size(); ++i) {
    menu += std::to_string(i + 1) + ") " + buttons[i]->GetWindowText() + "  ";
    if (buttons[i]->GetDlgCtrlID() == def) def_label = buttons[i]->GetWindowText();
  }
  while (true) {
    put(menu + "(Enter: " + def_label + ")? ");
    std::string line;
    if (!read_line(line)) {
      put("\n");
      return -1;
    }
    line = trim(line);
    // Without a default button an empty line has nothing to confirm, and the question is put
    // again.
    if (line.empty() && def >= 0) return def;
    for (size_t i = 0; i < buttons.size(); ++i)
      if (line == std::to_string(i + 1) || same_text(line, buttons[i]->GetWindowText()))
        return buttons[i]->GetDlgCtrlID();
    put("Please choose one of the numbers.\n");
  }
}

// A numbered choice: the label, one line per option (the current one
// marked), then "Choose 1-N [current]: ". A typed number or an option's
// text answers; an empty line keeps the current one. False at end of input.
bool TerminalBackend::ask_choice(const std::vector<std::string>& options, int current,
                                 std::string_view label, int& chosen) {
  std::string shown;
  if (!label.empty()) shown = std::string(label) + "\n";
  for (size_t i = 0; i < options.size(); ++i)
    shown += "  " + std::to_string(i + 1) + ") " + options[i] +
             (static_cast<int>(i) == current ? "  <" : "") + "\n";
  put(shown);
  // Options count from 0 inside and from 1 on screen: current 2 shows as "3", and -1 as "none".
  const std::string now = current >= 0 ? std::to_string(current + 1) : std::string("none");
  while (true) {
    put("Choose 1-" + std::to_string(options.size()) + " [" + now + "]: ");
    std::string line;
    if (!read_line(line)) {
      put("\n");
      return false;
    }
    line = trim(line);
    // Preset on each round, so that an empty line leaves the caller with the current choice, which
    // may be -1.
    chosen = current;
    if (line.empty()) return true;
    for (size_t i = 0; i < options.size(); ++i)
      if (line == std::to_string(i + 1) || same_text(line, options[i])) {
        chosen = static_cast<int>(i);
        return true;
      }
    put("Please choose one of the numbers.\n");
  }
}

bool TerminalBackend::ask_radio_group(const std::vector<CWnd*>& group, std::string_view label,
                                      const CWnd*& asked) {
  // Set before any return, so the caller skips the rest of the group even if nothing in it could
  // be asked.
  asked = group.empty() ? nullptr : group.front();
  std::vector<CButton*> radios;
  std::vector<std::string> options;
  int current = -1;
  for (CWnd* w : group)
    if (w->GetKind() == "radio" && w->IsWindowVisible() && w->IsWindowEnabled()) {
      auto* b = static_cast<CButton*>(w);
      // The index counts only the radio buttons offered, not the position in the group, because
      // ask_choice() numbers the same shortened list.
      if (current < 0 && b->GetCheck() == BST_CHECKED) current = static_cast<int>(radios.size());
      radios.push_back(b);
      options.push_back(b->GetWindowText());
    }
  if (radios.empty()) return true;
  int chosen = current;
  if (!ask_choice(options, current, label, chosen)) return false;
  // Click() notifies the parent, so it is left out when the choice did not change.
  if (chosen >= 0 && chosen != current) radios[static_cast<size_t>(chosen)]->Click();
  return true;
}

bool TerminalBackend::ask_list(CListBox& list, std::string_view label) {
  if (list.GetCount() == 0) return true;  // nothing to choose from
  std::vector<std::string> options(static_cast<size_t>(list.GetCount()));
  for (int i = 0; i < list.GetCount(); ++i) list.GetText(i, options[static_cast<size_t>(i)]);
  int chosen = list.GetCurSel();
  if (!ask_choice(options, list.GetCurSel(), label, chosen)) return false;
  // No comparison with the old selection is needed here: Choose() notifies the parent only on a
  // change.
  if (chosen >= 0) list.Choose(chosen);
  return true;
}

void TerminalBackend::window_shown(CWnd& w, bool visible) {
  if (!visible) {
    // Forgetting the status on hiding lets a window shown later print the same text again.
    last_status_.clear();
    return;
  }
  window_updated(w);
}

void TerminalBackend::window_updated(CWnd& w) {
  std::string t = window_texts(w);
  // Repeated updates with unchanged text print nothing, so a progress window adds a line only when
  // its wording changes.
  if (t.empty() || t == last_status_) return;
  last_status_ = t;
  put("... " + t + "\n");
}

// Never waits: a whole line already buffered counts at once, otherwise poll() runs with a zero
// timeout. A hang-up or error counts as input as well.
bool TerminalBackend::input_pending() {
  if (pending_.find('\n') != std::string::npos) return true;
  // A closed input stays readable for poll() for good; the mark set by pump() keeps it from being
  // reported as pending forever.
  if (at_end_) return false;
  struct pollfd p = {in_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Throws away buffered lines and whatever can be read without waiting, so keys pressed earlier do
// not answer a later question.
void TerminalBackend::pump() {
  pending_.clear();
  while (!at_end_) {
    struct pollfd p = {in_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) break;
    char buf[256];
    ssize_t n = read(in_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) at_end_ = true;
  }
}

// --- process-wide state -----------------------------------------------------

namespace {
Backend* g_backend = nullptr;
Clock* g_clock = nullptr;
// Allocated once and never freed, so the map stays usable while static objects are destroyed at
// exit.
std::map<int, bool>& keys() {
  static auto* m = new std::map<int, bool>();
  return *m;
}
}  // namespace

Backend& backend() {
  static SilentBackend* silent = new SilentBackend();
  return g_backend ? *g_backend : *silent;
}
// Keeps the bare pointer and never deletes it: the backend must outlive its use here. A null
// pointer brings the silent one back.
void set_backend(Backend* b) { g_backend = b; }

Clock::~Clock() = default;

uint32_t Clock::tick_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // 5 s and 250000000 ns give 5250. The result wraps to 0 after 2^32 ms, about 49.7 days, so
  // compare ticks by unsigned subtraction.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void Clock::sleep_ms(uint32_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep() stores the time left in the same struct, so an interrupted sleep goes on with the
  // remainder instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

Clock& clock() {
  static Clock* real = new Clock();
  return g_clock ? *g_clock : *real;
}
void set_clock(Clock* c) { g_clock = c; }

int16_t GetKeyState(int vk) {
  auto it = keys().find(vk);
  // The high bit marks a key that is down, which makes the 16-bit result negative. find() keeps a
  // mere query from adding an entry.
  return it != keys().end() && it->second ? static_cast<int16_t>(0x8000) : 0;
}
void set_key_down(int vk, bool down) { keys()[vk] = down; }

}  // namespace ntshim::ui
