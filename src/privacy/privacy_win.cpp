// The Windows privacy backend.
//
// Blank: one black window over the whole virtual screen (every monitor),
// topmost, a tool window that never takes the focus, layered at full
// opacity and transparent to the pointer, so the viewer's injected clicks go
// to the windows beneath it. SetWindowDisplayAffinity(WDA_EXCLUDEFROMCAPTURE)
// keeps it out of screen capture, so the viewer still sees the desktop; when
// the system refuses (older Windows), that is logged. The window lives on a
// thread of its own with a message loop and follows changes of the
// monitors' layout.
//
// Block: low-level keyboard and mouse hooks on a thread of their own with a
// message loop (the system calls them on that thread); they swallow every
// event the hardware made and pass every injected one.
//
// BlankOff and BlockOff post their thread the message that ends it and wait
// for it, so after Close nothing of the mode is left. A process that ends
// without them loses the window and the hooks with it.
#include <windows.h>

#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "base/wintext.h"
#include "privacy/privacy.h"

namespace tavmir::privacy {

namespace {

constexpr const wchar_t* kOverlayClass = L"TavmirPrivacyOverlay";
// WDA_EXCLUDEFROMCAPTURE (Windows 10 2004 and later); older headers lack it.
constexpr DWORD kExcludeFromCapture = 0x11;

RECT virtualScreen() {
  const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN), y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  return RECT{x, y, x + ::GetSystemMetrics(SM_CXVIRTUALSCREEN), y + ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

LRESULT CALLBACK overlayWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DISPLAYCHANGE: {
      const RECT r = virtualScreen();
      ::SetWindowPos(hwnd, HWND_TOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE);
      return 0;
    }
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

ATOM overlayClass() {
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = overlayWndProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kOverlayClass;
    return ::RegisterClassExW(&wc);
  }();
  return atom;
}

LRESULT CALLBACK mouseHookProc(int code, WPARAM wp, LPARAM lp) {
  if (code >= 0 && (reinterpret_cast<const MSLLHOOKSTRUCT*>(lp)->flags & LLMHF_INJECTED) == 0) return 1;
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK keyboardHookProc(int code, WPARAM wp, LPARAM lp) {
  if (code >= 0 && (reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp)->flags & LLKHF_INJECTED) == 0) return 1;
  return ::CallNextHookEx(nullptr, code, wp, lp);
}

void pumpMessages() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

class winBackend final : public Backend {
 public:
  ~winBackend() override {
    BlockOff();
    BlankOff();
  }

  void Attach(base::Logger& log) override { log_ = &log; }

  Status BlankOn() override {
    if (overlayClass() == 0) return MakeError("privacy: cannot register the overlay class");
    // The thread owns the promise (so its shared state outlives the
    // set_value call) and reports the window and, when the system refused
    // to keep it out of capture, why.
    std::promise<std::pair<HWND, std::string>> made;
    auto result = made.get_future();
    overlayThread_ = std::thread([made = std::move(made)]() mutable {
      const RECT r = virtualScreen();
      HWND w = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE | WS_EX_TRANSPARENT,
                                 kOverlayClass, L"", WS_POPUP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                 nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
      if (w == nullptr) {
        made.set_value({nullptr, ""});
        return;
      }
      // Fully opaque; a layered window without attributes would not show.
      ::SetLayeredWindowAttributes(w, 0, 255, LWA_ALPHA);
      std::string affinityError;
      if (!::SetWindowDisplayAffinity(w, kExcludeFromCapture)) affinityError = base::WinErrorText(::GetLastError());
      ::ShowWindow(w, SW_SHOWNOACTIVATE);
      ::UpdateWindow(w);
      made.set_value({w, std::move(affinityError)});
      pumpMessages();
    });
    auto [window, affinityError] = result.get();
    overlay_ = window;
    if (overlay_ == nullptr) {
      overlayThread_.join();
      return MakeError("privacy: cannot create the overlay window");
    }
    if (!affinityError.empty() && log_ != nullptr) {
      log_->Printf("privacy: SetWindowDisplayAffinity failed: %s; the viewer's picture shows the black screen",
                   affinityError.c_str());
    }
    return OK();
  }

  void BlankOff() override {
    if (overlay_ != nullptr) ::PostMessageW(overlay_, WM_CLOSE, 0, 0);
    if (overlayThread_.joinable()) overlayThread_.join();
    overlay_ = nullptr;
  }

  Status BlockOn() override {
    std::promise<DWORD> started;
    auto result = started.get_future();
    hookThread_ = std::thread([started = std::move(started)]() mutable {
      HHOOK mouse = ::SetWindowsHookExW(WH_MOUSE_LL, mouseHookProc, ::GetModuleHandleW(nullptr), 0);
      HHOOK keyboard = ::SetWindowsHookExW(WH_KEYBOARD_LL, keyboardHookProc, ::GetModuleHandleW(nullptr), 0);
      if (mouse == nullptr || keyboard == nullptr) {
        if (keyboard != nullptr) ::UnhookWindowsHookEx(keyboard);
        if (mouse != nullptr) ::UnhookWindowsHookEx(mouse);
        started.set_value(0);
        return;
      }
      // Make sure the thread has a message queue before anyone posts to it.
      MSG msg;
      ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      started.set_value(::GetCurrentThreadId());
      pumpMessages();
      ::UnhookWindowsHookEx(keyboard);
      ::UnhookWindowsHookEx(mouse);
    });
    hookTID_ = result.get();
    if (hookTID_ == 0) {
      hookThread_.join();
      return MakeError("privacy: cannot install the input hooks");
    }
    return OK();
  }

  void BlockOff() override {
    if (hookTID_ != 0) ::PostThreadMessageW(hookTID_, WM_QUIT, 0, 0);
    if (hookThread_.joinable()) hookThread_.join();
    hookTID_ = 0;
  }

 private:
  base::Logger* log_ = nullptr;
  // Both pairs are touched only under the controller's mutex.
  HWND overlay_ = nullptr;
  std::thread overlayThread_;
  DWORD hookTID_ = 0;
  std::thread hookThread_;
};

}  // namespace

std::unique_ptr<Backend> NewBackend() { return std::make_unique<winBackend>(); }

}  // namespace tavmir::privacy
