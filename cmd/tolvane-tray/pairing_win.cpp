// The pairing window: the invite as a QR code drawn with GDI, the instructions and a countdown
// redrawn every second, on a thread of its own so the icon's menu stays usable. At most one
// window is current; a newer one closes it. The arithmetic lives in tray/pair_layout.h.
#include "desktop_win.h"

#include <shellscalingapi.h>

#include <future>
#include <memory>
#include <thread>

#include "platform/win.h"
#include "tray/pair_layout.h"

namespace tolvane::tray {

using platform::widen;

namespace {

constexpr const wchar_t* className = L"TolvanePairing";
constexpr DWORD windowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // 0xCA0000: fixed size
constexpr UINT_PTR tickTimer = 1;

class WinPairWindow;

std::mutex currentMu;  // guards current and the first setting of a window's handle
std::shared_ptr<WinPairWindow> current;
std::once_flag classOnce;

// The class background and the fill of every repaint; kept for the life of the process.
HBRUSH white() {
  static HBRUSH brush = ::CreateSolidBrush(RGB(255, 255, 255));
  return brush;
}

// "Segoe UI" at this DPI, for all the window's text.
HFONT bodyFont(int dpi, int points, int weight) {
  return ::CreateFontW(fontHeight(dpi, points), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       L"Segoe UI");
}

// Where the window goes: centred on the work area of the monitor under the mouse pointer,
// sized for a client area of 380 × 500 at that monitor's DPI.
RECT windowPlacement(DWORD style) {
  POINT pt{};
  ::GetCursorPos(&pt);
  HMONITOR monitor = ::MonitorFromPoint(pt, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  ::GetMonitorInfoW(monitor, &info);
  UINT dpiX = 0, dpiY = 0;
  if (FAILED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) || dpiX == 0) dpiX = 96;
  int dpi = int(dpiX);
  RECT frame{0, 0, scale(pairClientWidth, dpi), scale(pairClientHeight, dpi)};
  ::AdjustWindowRectExForDpi(&frame, style, FALSE, 0, UINT(dpi));
  Rect work{int(info.rcWork.left), int(info.rcWork.top), int(info.rcWork.right), int(info.rcWork.bottom)};
  Rect r = placement(work, frame.right - frame.left, frame.bottom - frame.top);
  return RECT{r.left, r.top, r.right, r.bottom};
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

class WinPairWindow : public PairingWindow, public std::enable_shared_from_this<WinPairWindow> {
 public:
  WinPairWindow(std::string computer, QrModules code, base::Time expires)
      : computer_(std::move(computer)), code_(std::move(code)), expires_(expires) {}

  void close() override {
    if (HWND h = hwnd_.load()) ::PostMessageW(h, WM_CLOSE, 0, 0);
  }
  const Signal& closed() const override { return closed_; }
  void markClosed() { closed_.fire(); }
  HWND hwnd() const { return hwnd_.load(); }

  // The window thread: makes, shows and pumps the window; ready is set once the handle is
  // known (or the window could not be made).
  void run(HINSTANCE instance, std::promise<void>& ready) {
    std::call_once(classOnce, [instance] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = wndProc;
      wc.hInstance = instance;
      wc.hIcon = ::LoadIconW(instance, L"APP");
      wc.hIconSm = wc.hIcon;
      wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
      wc.hbrBackground = white();
      wc.lpszClassName = className;
      ::RegisterClassExW(&wc);  // a failure shows as a failure to make the window
    });
    RECT r = windowPlacement(windowStyle);
    std::wstring title = widen("Pair a phone with " + computer_);
    HWND h = ::CreateWindowExW(0, className, title.c_str(), windowStyle, r.left, r.top, r.right - r.left,
                               r.bottom - r.top, nullptr, nullptr, instance, nullptr);
    {
      std::lock_guard lock(currentMu);
      hwnd_.store(h);
      current = shared_from_this();
    }
    ready.set_value();
    if (!h) return;
    ::ShowWindow(h, SW_SHOW);
    ::SetForegroundWindow(h);
    ::SetTimer(h, tickTimer, 1000, nullptr);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  // Draws the whole client area into a bitmap first, so the countdown does not flicker.
  void paint(HWND h) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(h, &ps);
    RECT client{};
    ::GetClientRect(h, &client);
    int width = client.right, height = client.bottom;
    if (dc && width > 0 && height > 0) {
      HDC mem = ::CreateCompatibleDC(dc);
      HBITMAP bitmap = ::CreateCompatibleBitmap(dc, width, height);
      HGDIOBJ oldBitmap = ::SelectObject(mem, bitmap);
      int dpi = int(::GetDpiForWindow(h));
      if (dpi <= 0) dpi = 96;
      ::FillRect(mem, &client, white());

      PairFrame f = pairFrame(width, height, dpi, code_.size, expires_ - base::Time::clock::now());
      if (f.code) {
        HBRUSH black = ::CreateSolidBrush(RGB(0, 0, 0));
        for (int y = 0; y < code_.size; ++y) {
          for (int x = 0; x < code_.size; ++x) {
            if (!code_.dark[y][x]) continue;
            int left = f.originX + (x + pairQuietZone) * f.cell, top = f.originY + (y + pairQuietZone) * f.cell;
            RECT cell{left, top, left + f.cell, top + f.cell};
            ::FillRect(mem, &cell, black);
          }
        }
        ::DeleteObject(black);
      }

      ::SetBkMode(mem, TRANSPARENT);
      HFONT font = bodyFont(dpi, pairFontPoints, FW_NORMAL);
      HGDIOBJ oldFont = ::SelectObject(mem, font);
      ::SetTextColor(mem, COLORREF(f.colour));  // a grey: the same in either byte order
      std::wstring body = widen(f.body);
      RECT text{f.text.left, f.text.top, f.text.right, f.text.bottom};
      ::DrawTextW(mem, body.c_str(), int(body.size()), &text, DT_CENTER | DT_WORDBREAK);
      ::SelectObject(mem, oldFont);
      ::DeleteObject(font);

      ::BitBlt(dc, 0, 0, width, height, mem, 0, 0, SRCCOPY);
      ::SelectObject(mem, oldBitmap);
      ::DeleteObject(bitmap);
      ::DeleteDC(mem);
    }
    ::EndPaint(h, &ps);
  }

 private:
  std::string computer_;
  QrModules code_;
  base::Time expires_;
  std::atomic<HWND> hwnd_{nullptr};  // set once, before show() returns
  Signal closed_;
};

// The current window, if it has this handle.
std::shared_ptr<WinPairWindow> windowFor(HWND h) {
  std::lock_guard lock(currentMu);
  if (current && current->hwnd() == h) return current;
  return nullptr;
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY: {
      ::KillTimer(hwnd, tickTimer);
      std::shared_ptr<WinPairWindow> gone;
      {
        std::lock_guard lock(currentMu);
        // A newer window may be current already; it stays.
        if (current && current->hwnd() == hwnd) gone = std::move(current);
      }
      ::PostQuitMessage(0);
      return 0;
    }
    case WM_PAINT:
      if (auto w = windowFor(hwnd)) {
        w->paint(hwnd);
        return 0;
      }
      break;
    case WM_CLOSE:
      ::DestroyWindow(hwnd);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // paint fills the background
    case WM_TIMER:
      ::InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_DPICHANGED: {
      const auto* r = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// A window that was never made: closed from the start.
class NoWindow : public PairingWindow {
 public:
  NoWindow() { closed_.fire(); }
  void close() override {}
  const Signal& closed() const override { return closed_; }

 private:
  Signal closed_;
};

}  // namespace

std::shared_ptr<PairingWindow> WinPairingWindows::show(std::string computer, std::string invite, base::Time expires) {
  {
    std::lock_guard lock(currentMu);
    if (current) current->close();  // it closes on its own thread
  }
  auto code = encodeQR(invite);
  if (!code) {
    dialogs_.messageBox("Couldn't make the QR code: " + code.error().text(), BoxIcon::Error);
    return std::make_shared<NoWindow>();
  }
  auto window = std::make_shared<WinPairWindow>(std::move(computer), std::move(*code), expires);
  std::promise<void> ready;
  auto made = ready.get_future();
  std::thread([window, instance = instance_, ready = std::move(ready)]() mutable {
    window->run(instance, ready);
    window->markClosed();
  }).detach();
  made.wait();
  return window;
}

}  // namespace tolvane::tray
