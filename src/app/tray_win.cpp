// The notification-area icon on Windows: a message-only window on the
// tray's thread receives the icon's mouse messages (Shell_NotifyIconW). A
// left click activates the app; a right click opens the menu at the
// pointer. The picture is the app's PNG (icons may hold PNG images), else
// the program's icon resource 1, else the system's application icon.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>

#include "app/platform.h"
#include "base/wintext.h"

namespace tavmir::app {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse messages
constexpr UINT kRemoveMessage = WM_APP + 2;
constexpr UINT kIconId = 1;
constexpr wchar_t kClassName[] = L"TavmirTrayWindow";

// loadIcon makes the icon's picture at the small-icon size.
HICON loadIcon(std::string_view png, bool& owned) {
  const int cx = ::GetSystemMetrics(SM_CXSMICON), cy = ::GetSystemMetrics(SM_CYSMICON);
  owned = true;
  if (!png.empty()) {
    HICON h = ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                         static_cast<DWORD>(png.size()), TRUE, 0x00030000, cx, cy, LR_DEFAULTCOLOR);
    if (h != nullptr) return h;
  }
  HICON h = static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, cx, cy, 0));
  if (h != nullptr) return h;
  owned = false;
  return ::LoadIconW(nullptr, IDI_APPLICATION);
}

class winTrayHost : public TrayHost {
 public:
  ~winTrayHost() override { Remove(); }

  Status Run(const TrayOptions& o) override {
    opts_ = &o;
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = inst;
    wc.lpszClassName = kClassName;
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return MakeError("tray: no window for the icon");
    }
    HWND hwnd = ::CreateWindowExW(0, kClassName, L"Tavmir", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, this);
    if (hwnd == nullptr) return MakeError("tray: no window for the icon");
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
      if (removed_) ::PostMessageW(hwnd, kRemoveMessage, 0, 0);
    }
    bool owned = false;
    HICON icon = loadIcon(o.iconPNG, owned);
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon;
    std::wstring tip = base::Widen(o.tooltip);
    tip.resize(std::min(tip.size(), std::size(nid.szTip) - 1));
    std::copy(tip.begin(), tip.end(), nid.szTip);
    if (!::Shell_NotifyIconW(NIM_ADD, &nid)) {
      ::DestroyWindow(hwnd);
      if (owned) ::DestroyIcon(icon);
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
      return MakeError("tray: the notification area did not take the icon");
    }
    if (o.onShown) o.onShown(true);
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
    // Removed: the icon goes before the window that owns it.
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    if (o.onShown) o.onShown(false);
    ::DestroyWindow(hwnd);
    if (owned) ::DestroyIcon(icon);
    std::lock_guard lock(mu_);
    hwnd_ = nullptr;
    return OK();
  }

  void Remove() override {
    std::lock_guard lock(mu_);
    removed_ = true;
    if (hwnd_ != nullptr) ::PostMessageW(hwnd_, kRemoveMessage, 0, 0);
  }

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<winTrayHost*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case kRemoveMessage:
        ::PostQuitMessage(0);
        return 0;
      case kIconMessage:
        switch (LOWORD(lp)) {
          case WM_LBUTTONUP:
            if (self->opts_->onActivate) self->opts_->onActivate();
            return 0;
          case WM_RBUTTONUP:
          case WM_CONTEXTMENU:
            self->showMenu(hwnd);
            return 0;
          default:
            return 0;
        }
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  // showMenu opens the menu at the pointer and runs the chosen command.
  void showMenu(HWND hwnd) {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    for (const auto& item : opts_->menu) {
      ::AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(item.id), base::Widen(item.label).c_str());
    }
    POINT pt{};
    ::GetCursorPos(&pt);
    // The menu closes when the user clicks elsewhere only while its owner
    // is the foreground window.
    ::SetForegroundWindow(hwnd);
    int id = ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd, nullptr);
    ::PostMessageW(hwnd, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
    if (id != 0 && opts_->onCommand) opts_->onCommand(id);
  }

  const TrayOptions* opts_ = nullptr;
  std::mutex mu_;  // guards hwnd_ and removed_
  HWND hwnd_ = nullptr;
  bool removed_ = false;
};

}  // namespace

std::unique_ptr<TrayHost> NewTrayHost() { return std::make_unique<winTrayHost>(); }

}  // namespace tavmir::app
