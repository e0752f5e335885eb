// Constants, messages and the geometry of the small window model that the
// set-up program is written against.
#pragma once

#include <cstdint>

#define NTSHIM_UI_EXPORT __attribute__((visibility("default")))

namespace ntshim::ui {

// Message box types, icons, default buttons.
inline constexpr uint32_t MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_ABORTRETRYIGNORE = 0x2,
                          MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4, MB_RETRYCANCEL = 0x5,
                          MB_TYPEMASK = 0xF;
inline constexpr uint32_t MB_ICONSTOP = 0x10, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20,
                          MB_ICONEXCLAMATION = 0x30, MB_ICONINFORMATION = 0x40,
                          MB_ICONMASK = 0xF0;
inline constexpr uint32_t MB_DEFBUTTON1 = 0x000, MB_DEFBUTTON2 = 0x100, MB_DEFBUTTON3 = 0x200,
                          MB_DEFMASK = 0xF00;

// Dialog answers and standard control ids.
inline constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6,
                     IDNO = 7;

// Messages.
inline constexpr uint32_t WM_DESTROY = 0x0002, WM_PAINT = 0x000F, WM_KEYDOWN = 0x0100,
                          WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111,
                          WM_SYSCOMMAND = 0x0112, WM_HELP = 0x0053, WM_USER = 0x0400,
                          WM_SETFONT = 0x0030, WM_GETFONT = 0x0031;
// Control messages: buttons (check state, click) and list boxes.
inline constexpr uint32_t BM_GETCHECK = 0x00F0, BM_SETCHECK = 0x00F1, BM_CLICK = 0x00F5;
inline constexpr uintptr_t BST_UNCHECKED = 0, BST_CHECKED = 1;
inline constexpr uint32_t LB_ADDSTRING = 0x0180, LB_INSERTSTRING = 0x0181,
                          LB_DELETESTRING = 0x0182, LB_RESETCONTENT = 0x0184,
                          LB_SETCURSEL = 0x0186, LB_GETCURSEL = 0x0188, LB_GETTEXT = 0x0189,
                          LB_GETTEXTLEN = 0x018A, LB_GETCOUNT = 0x018B,
                          LB_GETITEMDATA = 0x0199, LB_SETITEMDATA = 0x019A;
inline constexpr intptr_t LB_OKAY = 0, LB_ERR = -1;
// Notification codes in the high word of WM_COMMAND's wParam (the control's
// id in the low word, the control in lParam).
inline constexpr uint16_t BN_CLICKED = 0, LBN_SELCHANGE = 1;
inline constexpr uintptr_t MAKEWPARAM(int lo, int hi) {
  return (static_cast<uintptr_t>(static_cast<uint16_t>(hi)) << 16) | static_cast<uint16_t>(lo);
}
inline constexpr int LOWORD(uintptr_t v) { return static_cast<int>(v & 0xFFFF); }
inline constexpr int HIWORD(uintptr_t v) { return static_cast<int>((v >> 16) & 0xFFFF); }

// Window style: the first control of a group (radio buttons after it, up to
// the next control with this style, form one group).
inline constexpr uint32_t WS_GROUP = 0x00020000;

inline constexpr int32_t FW_NORMAL = 400, FW_SEMIBOLD = 600, FW_BOLD = 700;
inline constexpr uintptr_t SC_CONTEXTHELP = 0xF180;

// Virtual keys.
inline constexpr int VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_F1 = 0x70;

// Static-control style bit drawn as a sunken frame.
inline constexpr uint32_t SS_SUNKEN = 0x1000;

struct Point {
  int x = 0, y = 0;
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

class CWnd;

struct MSG {
  CWnd* hwnd = nullptr;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  Point pt;
};

}  // namespace ntshim::ui
