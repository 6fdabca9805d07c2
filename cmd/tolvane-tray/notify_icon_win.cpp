// The notification-area icon: Shell_NotifyIconW on a hidden window whose thread pumps the
// messages. Changes from other threads are kept under a lock and applied by the window when it
// gets WM_APP_APPLY; the menu is a popup menu built afresh each time it is opened.
#include "desktop_win.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "platform/win.h"
#include "tray/ico.h"

namespace tolvane::tray {

using platform::widen;

namespace {

constexpr UINT WM_APP_APPLY = WM_APP + 1;   // pending changes are waiting
constexpr UINT WM_APP_QUIT = WM_APP + 2;    // remove the icon and end the loop
constexpr UINT WM_APP_NOTIFY = WM_APP + 3;  // the icon's own messages
constexpr UINT iconId = 1;
constexpr const wchar_t* windowClass = L"TolvaneTrayIcon";

// A menu title as the system reads it: "&" would mark a mnemonic, so it is doubled.
std::wstring menuTitle(const std::string& title) {
  std::wstring w = widen(title), out;
  for (wchar_t c : w) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

// Copies text into a fixed field, cut to fit with its terminating zero.
template <std::size_t N>
void copyField(wchar_t (&field)[N], const std::wstring& text) {
  std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n * sizeof(wchar_t));
  field[n] = L'\0';
}

}  // namespace

WinNotifyIcon::WinNotifyIcon(HINSTANCE instance) : instance_(instance) {}

WinNotifyIcon::~WinNotifyIcon() {
  for (HICON& h : icons_) {
    if (h) ::DestroyIcon(h);
  }
}

HICON WinNotifyIcon::iconHandle(Icon icon) {
  HICON& slot = icons_[icon == Icon::Online ? 0 : 1];
  if (slot) return slot;
  const wchar_t* name = icon == Icon::Online ? L"ONLINE" : L"OFFLINE";
  HRSRC res = ::FindResourceW(instance_, name, MAKEINTRESOURCEW(10));  // RT_RCDATA
  if (!res) return nullptr;
  HGLOBAL data = ::LoadResource(instance_, res);
  const auto* bytes = data ? static_cast<const std::byte*>(::LockResource(data)) : nullptr;
  if (!bytes) return nullptr;
  auto images = parseIco(std::span<const std::byte>(bytes, ::SizeofResource(instance_, res)));
  if (!images || images->empty()) return nullptr;
  int px = ::GetSystemMetrics(SM_CXSMICON);
  const IcoImage& img = imageFor(*images, px);
  // The image bytes are what an RT_ICON resource holds: a PNG file or a bitmap without its
  // file header. CreateIconFromResourceEx takes either.
  slot = ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<std::byte*>(img.bytes.data())),
                                    DWORD(img.bytes.size()), TRUE, 0x00030000, px, px, LR_DEFAULTCOLOR);
  return slot;
}

int WinNotifyIcon::run(const std::function<void()>& ready) {
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_WIN95_CLASSES};
  ::InitCommonControlsEx(&icc);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance_;
  wc.lpszClassName = windowClass;
  ::RegisterClassExW(&wc);
  // A top-level window that is never shown (a message-only window would miss the shell's
  // TaskbarCreated broadcast).
  hwnd_ = ::CreateWindowExW(0, windowClass, L"Tolvane", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance_, this);
  if (!hwnd_) return -1;
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");

  tip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd_, nullptr, instance_, nullptr);
  if (tip_) {
    TOOLINFOW ti{};
    ti.cbSize = sizeof(ti);
    ti.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    ti.hwnd = hwnd_;
    ti.uId = 1;
    ti.lpszText = const_cast<wchar_t*>(L"");
    ::SendMessageW(tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    ::SendMessageW(tip_, TTM_SETMAXTIPWIDTH, 0, 400);
  }

  addIcon();
  ready();

  MSG msg;
  int r;
  while ((r = ::GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return r == 0 ? int(msg.wParam) : -1;
}

void WinNotifyIcon::addIcon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_;
  nid.uID = iconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = WM_APP_NOTIFY;
  nid.hIcon = iconHandle(icon_);
  copyField(nid.szTip, tooltip_);
  // Without a notification area (some desktops) the icon comes with the next TaskbarCreated.
  ::Shell_NotifyIconW(NIM_ADD, &nid);
}

void WinNotifyIcon::setIcon(Icon icon) {
  {
    std::lock_guard lock(mu_);
    pendingIcon_ = icon;
  }
  ::PostMessageW(hwnd_, WM_APP_APPLY, 0, 0);
}

void WinNotifyIcon::setTooltip(std::string text) {
  {
    std::lock_guard lock(mu_);
    pendingTooltip_ = std::move(text);
  }
  ::PostMessageW(hwnd_, WM_APP_APPLY, 0, 0);
}

void WinNotifyIcon::setMenu(Menu menu) {
  {
    std::lock_guard lock(mu_);
    pendingMenu_ = std::move(menu);
  }
  ::PostMessageW(hwnd_, WM_APP_APPLY, 0, 0);
}

void WinNotifyIcon::quit() { ::PostMessageW(hwnd_, WM_APP_QUIT, 0, 0); }

void WinNotifyIcon::clickOnce(std::string title) { clickOnce_ = std::move(title); }

void WinNotifyIcon::apply() {
  std::optional<Icon> icon;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  {
    std::lock_guard lock(mu_);
    icon.swap(pendingIcon_);
    tooltip.swap(pendingTooltip_);
    menu.swap(pendingMenu_);
  }
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd_;
  nid.uID = iconId;
  if (icon && *icon != icon_) {
    icon_ = *icon;
    nid.uFlags |= NIF_ICON;
    nid.hIcon = iconHandle(icon_);
  }
  if (tooltip) {
    std::wstring w = widen(*tooltip);
    if (w != tooltip_) {
      tooltip_ = std::move(w);
      nid.uFlags |= NIF_TIP;
      copyField(nid.szTip, tooltip_);
    }
  }
  if (nid.uFlags) ::Shell_NotifyIconW(NIM_MODIFY, &nid);

  if (menu) {
    menu_ = std::move(menu);
    if (!clickOnce_.empty()) {
      for (const MenuItem& m : *menu_) {
        if (!m.separator && m.enabled && m.title == clickOnce_ && m.click) {
          clickOnce_.clear();
          auto click = m.click;
          click();
          break;
        }
      }
    }
  }
}

void WinNotifyIcon::showMenu() {
  if (!menu_ || menuOpen_) return;  // no menu until the first poll has been shown; one at a time
  clicks_.clear();
  itemTips_.clear();
  // Items get command ids from 1 in the order they are added; the click functions and
  // tooltips are copied, so a menu replaced while this one is open still works as shown.
  auto fill = [this](auto& self, HMENU into, const Menu& items) -> void {
    for (const MenuItem& m : items) {
      if (m.separator) {
        ::AppendMenuW(into, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING | (m.enabled ? MF_ENABLED : MF_GRAYED);
      if (!m.submenu.empty()) {
        HMENU sub = ::CreatePopupMenu();
        self(self, sub, m.submenu);
        ::AppendMenuW(into, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), menuTitle(m.title).c_str());
        continue;
      }
      clicks_.push_back(m.enabled ? m.click : std::function<void()>{});
      itemTips_.push_back(widen(m.tooltip));
      ::AppendMenuW(into, flags, UINT_PTR(clicks_.size()), menuTitle(m.title).c_str());
    }
  };
  HMENU menu = ::CreatePopupMenu();
  fill(fill, menu, *menu_);

  POINT pt{};
  ::GetCursorPos(&pt);
  // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
  ::SetForegroundWindow(hwnd_);
  menuOpen_ = true;
  UINT id = UINT(::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, hwnd_, nullptr));
  menuOpen_ = false;
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
  hideItemTip();
  ::DestroyMenu(menu);  // with its submenus
  if (id >= 1 && id <= clicks_.size()) {
    auto click = clicks_[id - 1];
    if (click) click();  // returns at once: the action runs on a task of its own
  }
}

void WinNotifyIcon::showItemTip(HMENU menu, UINT item, UINT flags) {
  if (!tip_ || (flags & MF_POPUP) || item == 0 || item > itemTips_.size() || itemTips_[item - 1].empty()) {
    hideItemTip();
    return;
  }
  // Where the item is: its position in the menu that holds it.
  RECT r{};
  int count = ::GetMenuItemCount(menu);
  bool found = false;
  for (int pos = 0; pos < count; ++pos) {
    if (::GetMenuItemID(menu, pos) == item) {
      found = ::GetMenuItemRect(nullptr, menu, UINT(pos), &r) != 0;
      break;
    }
  }
  if (!found) {
    POINT pt{};
    ::GetCursorPos(&pt);
    r = RECT{pt.x, pt.y, pt.x + 16, pt.y};
  }
  tipText_ = itemTips_[item - 1];
  TOOLINFOW ti{};
  ti.cbSize = sizeof(ti);
  ti.hwnd = hwnd_;
  ti.uId = 1;
  ti.lpszText = tipText_.data();
  ::SendMessageW(tip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
  ::SendMessageW(tip_, TTM_TRACKPOSITION, 0, MAKELPARAM(r.right + 4, r.top));
  ::SendMessageW(tip_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
}

void WinNotifyIcon::hideItemTip() {
  if (!tip_) return;
  TOOLINFOW ti{};
  ti.cbSize = sizeof(ti);
  ti.hwnd = hwnd_;
  ti.uId = 1;
  ::SendMessageW(tip_, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
}

LRESULT CALLBACK WinNotifyIcon::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinNotifyIcon*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && self->hwnd_ == hwnd) return self->handle(msg, wp, lp);
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT WinNotifyIcon::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_APP_APPLY:
      apply();
      return 0;
    case WM_APP_NOTIFY:
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu();
          break;
      }
      return 0;
    case WM_MENUSELECT:
      if (HIWORD(wp) == 0xFFFF && lp == 0) {
        hideItemTip();  // the menu closed
      } else {
        showItemTip(reinterpret_cast<HMENU>(lp), LOWORD(wp), HIWORD(wp));
      }
      return 0;
    case WM_APP_QUIT: {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof(nid);
      nid.hWnd = hwnd_;
      nid.uID = iconId;
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
      ::DestroyWindow(hwnd_);
      return 0;
    }
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
    addIcon();  // the shell has restarted
    return 0;
  }
  return ::DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace tolvane::tray
