// winClipboard: CF_UNICODETEXT on the Windows clipboard.
//
// The clipboard is opened with a window of this module, never with a NULL
// owner: after EmptyClipboard with no owner, SetClipboardData fails. The
// window is message-only and lives on a thread of its own that pumps its
// messages, because whoever empties the clipboard next sends its owner
// WM_DESTROYCLIPBOARD and would wait for ever on a window nobody serves. It
// is made once per process, on first use. Get and Set run on the caller's
// thread: the clipboard is open only between their OpenClipboard and
// CloseClipboard. While another program holds it open they try again for a
// short while, then fail with a clear error.
#include "clipboard/clipboard_win.h"

#include <windows.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/wintext.h"
#include "clipboard/text.h"

namespace tavmir::clipboard {

namespace {

// The largest text taken or given, as on the other platforms.
constexpr size_t kMaxUnits = (size_t{8} << 20) / 2;

// ownerWindow returns the module's message-only window (nullptr when it
// cannot be made).
HWND ownerWindow() {
  static HWND hwnd = [] {
    std::promise<HWND> made;
    std::future<HWND> result = made.get_future();
    std::thread([made = std::move(made)]() mutable {
      WNDCLASSW wc{};
      wc.lpfnWndProc = ::DefWindowProcW;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"TavmirClipboardOwner";
      ::RegisterClassW(&wc);
      HWND w = ::CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                 nullptr);
      made.set_value(w);
      if (w == nullptr) return;
      // The window lives as long as the process.
      MSG msg;
      while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    }).detach();
    return result.get();
  }();
  return hwnd;
}

Error systemError(const char* what) {
  return Error(std::string("clipboard: ") + what + ": " + base::WinErrorText(::GetLastError()));
}

// openClipboard opens the clipboard for the module's window, trying again
// while another program holds it.
Status openClipboard(std::chrono::milliseconds patience) {
  HWND owner = ownerWindow();
  if (owner == nullptr) return tl::unexpected(systemError("cannot create the clipboard window"));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::OpenClipboard(owner)) return OK();
    if (std::chrono::steady_clock::now() >= deadline) {
      return MakeError("clipboard: another program holds the clipboard open");
    }
    ::Sleep(10);
  }
}

struct closeClipboard {
  ~closeClipboard() { ::CloseClipboard(); }
};

class winClipboard final : public Clipboard {
 public:
  explicit winClipboard(std::chrono::milliseconds patience) : patience_(patience) {}

  bool Available() override { return ownerWindow() != nullptr; }

  Result<std::string> Get() override {
    if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::string();
    if (auto st = openClipboard(patience_); !st) return tl::unexpected(st.error());
    closeClipboard closer;
    HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
    if (h == nullptr) return tl::unexpected(systemError("GetClipboardData failed"));
    const auto* units = static_cast<const wchar_t*>(::GlobalLock(h));
    if (units == nullptr) return MakeError("clipboard: GlobalLock failed");
    // The block's size bounds the read: a text without its terminating 0
    // unit ends at the block's end instead of beyond it.
    const size_t cap = ::GlobalSize(h) / sizeof(wchar_t);
    size_t n = 0;
    while (n < cap && n <= kMaxUnits && units[n] != 0) n++;
    std::string text;
    if (n <= kMaxUnits) text = base::Narrow(std::wstring_view(units, n));
    ::GlobalUnlock(h);
    if (n > kMaxUnits) return MakeError("clipboard: text too large");
    return text;
  }

  Status Set(std::string_view text) override {
    std::wstring units = base::Widen(ValidUTF8(text));
    if (units.size() > kMaxUnits) return MakeError("clipboard: text too large");
    if (auto st = openClipboard(patience_); !st) return st;
    closeClipboard closer;
    ::EmptyClipboard();
    const size_t bytes = (units.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == nullptr) return tl::unexpected(systemError("GlobalAlloc failed"));
    auto* dst = static_cast<wchar_t*>(::GlobalLock(block));
    if (dst == nullptr) {
      ::GlobalFree(block);
      return MakeError("clipboard: GlobalLock failed");
    }
    std::copy(units.begin(), units.end(), dst);
    dst[units.size()] = 0;
    ::GlobalUnlock(block);
    if (::SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
      Error e = systemError("SetClipboardData failed");
      ::GlobalFree(block);
      return tl::unexpected(e);
    }
    return OK();  // the system owns the block now
  }

 private:
  std::chrono::milliseconds patience_;
};

}  // namespace

std::unique_ptr<Clipboard> NewWinClipboard(std::chrono::milliseconds patience) {
  return std::make_unique<winClipboard>(patience);
}

std::unique_ptr<Clipboard> NewClipboard() { return NewWinClipboard(WinOpenPatience); }

}  // namespace tavmir::clipboard
