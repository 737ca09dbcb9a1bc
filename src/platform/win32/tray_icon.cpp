// The notification-area icon through Shell_NotifyIcon: a hidden window owns the icon and receives
// its mouse messages; the menu pops up on a right click. Calls from other threads change the
// kept state and ask the window's thread to apply it.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "platform/tray_icon.hpp"
#include "platform/win32/wide.hpp"

namespace parlevo::platform {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kApplyMessage = WM_APP + 2;  // icon or tooltip changed
constexpr UINT kIconId = 1;
constexpr UINT kFirstCommand = 100;

// The menu, the kept icon and tooltip and the click queue are the headless tray's; this adds the
// window that shows them.
class Win32Tray final : public HeadlessTray {
 public:
  explicit Win32Tray(std::string_view name) : class_name_(L"ParlevoxTray_" + win32::Widen(name)) {}
  ~Win32Tray() override {
    if (icon_handle_ != nullptr) ::DestroyIcon(icon_handle_);
  }

  void Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &Win32Tray::WndProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = class_name_.c_str();
    ::RegisterClassExW(&wc);
    HWND hwnd = ::CreateWindowExW(0, class_name_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (hwnd == nullptr) {
      // Without a window there is no icon; the program still serves the dashboard.
      HeadlessTray::Run(std::move(on_ready), std::move(on_exit));
      return;
    }
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    hwnd_ = hwnd;
    NOTIFYICONDATAW nid = Data(NIF_MESSAGE);
    nid.uCallbackMessage = kTrayMessage;
    ::Shell_NotifyIconW(NIM_ADD, &nid);
    Apply();
    if (on_ready) on_ready();
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    NOTIFYICONDATAW gone = Data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &gone);
    hwnd_ = nullptr;
    HeadlessTray::Quit();
    if (on_exit) on_exit();
  }

  void Quit() override {
    HeadlessTray::Quit();
    if (HWND hwnd = hwnd_.load(); hwnd != nullptr) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
  }
  void SetIcon(const std::string& ico) override {
    HeadlessTray::SetIcon(ico);
    Post();
  }
  void SetTooltip(std::string_view text) override {
    HeadlessTray::SetTooltip(text);
    Post();
  }
  bool Shown() const override { return hwnd_.load() != nullptr; }

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32Tray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      switch (msg) {
        case kApplyMessage: self->Apply(); return 0;
        case kTrayMessage:
          if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) self->ShowMenu();
          if (LOWORD(lp) == WM_LBUTTONDBLCLK) self->Click(0);  // the first item: open the dashboard
          return 0;
        case WM_CLOSE: ::DestroyWindow(hwnd); return 0;
        case WM_DESTROY: ::PostQuitMessage(0); return 0;
        default: break;
      }
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  NOTIFYICONDATAW Data(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = hwnd_.load();
    nid.uID = kIconId;
    nid.uFlags = flags;
    return nid;
  }

  void Post() {
    if (HWND hwnd = hwnd_.load(); hwnd != nullptr) ::PostMessageW(hwnd, kApplyMessage, 0, 0);
  }

  // On the window's thread: the kept icon and tooltip onto the shown icon.
  void Apply() {
    const std::string ico = Icon();
    const std::wstring tip = win32::Widen(Tooltip());
    NOTIFYICONDATAW nid = Data(NIF_TIP);
    lstrcpynW(nid.szTip, tip.c_str(), static_cast<int>(std::size(nid.szTip)));
    // The ICO holds one image after its 22-byte header and entry; Windows reads PNG images too.
    if (ico.size() > 22) {
      HICON icon = ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(ico.data() + 22)),
                                              static_cast<DWORD>(ico.size() - 22), TRUE, 0x00030000, 16, 16,
                                              LR_DEFAULTCOLOR);
      if (icon != nullptr) {
        nid.uFlags |= NIF_ICON;
        nid.hIcon = icon;
        if (icon_handle_ != nullptr) ::DestroyIcon(icon_handle_);
        icon_handle_ = icon;
      }
    }
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void ShowMenu() {
    HMENU menu = ::CreatePopupMenu();
    const std::vector<TrayItem> items = Items();
    for (size_t i = 0; i < items.size(); ++i) {
      const TrayItem& it = items[i];
      if (it.separator) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      UINT flags = MF_STRING;
      if (it.disabled) flags |= MF_GRAYED;
      if (it.checkbox && it.checked) flags |= MF_CHECKED;
      ::AppendMenuW(menu, flags, kFirstCommand + i, win32::Widen(it.title).c_str());
    }
    POINT pt;
    ::GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only if our window is in front.
    ::SetForegroundWindow(hwnd_.load());
    const UINT cmd = static_cast<UINT>(
        ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd_.load(), nullptr));
    ::DestroyMenu(menu);
    if (cmd >= kFirstCommand) Click(static_cast<int>(cmd - kFirstCommand));
  }

  const std::wstring class_name_;
  std::atomic<HWND> hwnd_{nullptr};  // set while the window exists
  HICON icon_handle_ = nullptr;      // used on the window's thread only
};

}  // namespace

std::unique_ptr<TrayIcon> NewTrayIcon(std::string_view app_name) { return std::make_unique<Win32Tray>(app_name); }

}  // namespace parlevo::platform
#endif  // _WIN32
