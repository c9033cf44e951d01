// The app window's platform side on Windows: Microsoft Edge or Google
// Chrome in app mode with a private profile, the locker that fixes its
// window's size, the work area, and the default browser through the URL
// protocol handler. The notification-area icon is tray_win.cpp's and the
// native WebView2 window webview_win.cpp's.
#include <windows.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/platform.h"
#include "base/paths.h"
#include "base/wintext.h"

namespace tavmir::app {

namespace fs = std::filesystem;

namespace {

constexpr std::wstring_view kBrowserClassPrefix = L"Chrome_WidgetWin";
constexpr std::wstring_view kTitleWord = L"Tavmir";
constexpr LONG_PTR kSizingStyles = WS_THICKFRAME | WS_MAXIMIZEBOX;

std::wstring envVar(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  return v == nullptr ? std::wstring() : std::wstring(v);
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// searchPath finds name on PATH (SearchPathW); empty when it is not there.
std::wstring searchPath(const wchar_t* name) {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = ::SearchPathW(nullptr, name, nullptr, static_cast<DWORD>(std::size(buf)), buf, nullptr);
  if (n == 0 || n >= std::size(buf)) return {};
  return std::wstring(buf, n);
}

// findState is one search of EnumWindows.
struct findState {
  HWND found = nullptr;
};

BOOL CALLBACK findAppWindowProc(HWND hwnd, LPARAM lp) {
  if (!::IsWindowVisible(hwnd)) return TRUE;
  wchar_t cls[64];
  int n = ::GetClassNameW(hwnd, cls, static_cast<int>(std::size(cls)));
  if (n <= 15) return TRUE;
  if (std::wstring_view(cls, static_cast<size_t>(n)).substr(0, kBrowserClassPrefix.size()) != kBrowserClassPrefix) {
    return TRUE;
  }
  wchar_t title[256];
  int t = ::GetWindowTextW(hwnd, title, static_cast<int>(std::size(title)));
  if (t <= 0 || std::wstring_view(title, static_cast<size_t>(t)).find(kTitleWord) == std::wstring_view::npos) {
    return TRUE;
  }
  reinterpret_cast<findState*>(lp)->found = hwnd;
  return FALSE;
}

class winLocker : public WindowLocker {
 public:
  std::optional<uint64_t> FindAppWindow() override {
    findState s;
    ::EnumWindows(findAppWindowProc, reinterpret_cast<LPARAM>(&s));
    if (s.found == nullptr) return std::nullopt;
    return reinterpret_cast<uint64_t>(s.found);
  }

  Result<bool> FixSize(uint64_t window) override {
    HWND hwnd = reinterpret_cast<HWND>(window);
    if (!::IsWindow(hwnd)) return MakeError("app: the browser window is gone");
    LONG_PTR style = ::GetWindowLongPtrW(hwnd, GWL_STYLE);
    LONG_PTR fixed = style & ~kSizingStyles;
    if (fixed == style) return false;
    ::SetWindowLongPtrW(hwnd, GWL_STYLE, fixed);
    ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return true;
  }
};

// quoteArg quotes one argument so that the C runtime's command-line
// parser gives it back unchanged.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// start runs exe with args; the process handle, or null when it did not
// start.
HANDLE start(const std::wstring& exe, const std::vector<std::wstring>& args) {
  std::wstring cmd = quoteArg(exe);
  for (const auto& a : args) cmd += L" " + quoteArg(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

// processWait waits for a started process once; the context's end
// terminates it.
struct processWait {
  HANDLE proc;
  base::Context ctx;
  std::once_flag once;
  void operator()() {
    std::call_once(once, [this] {
      HANDLE p = proc;
      auto reg = ctx.OnCancel([p] { ::TerminateProcess(p, 0); });
      ::WaitForSingleObject(p, INFINITE);
      reg.Release();
    });
  }
  ~processWait() { ::CloseHandle(proc); }
};

}  // namespace

Result<std::function<void()>> StartBrowser(const base::Context& ctx, const std::string& exe,
                                           const std::vector<std::string>& args) {
  std::vector<std::wstring> wargs;
  for (const auto& a : args) wargs.push_back(base::Widen(a));
  HANDLE proc = start(base::Widen(exe), wargs);
  if (proc == nullptr) return MakeError("app: " + exe + " could not be started");
  auto w = std::make_shared<processWait>();
  w->proc = proc;
  w->ctx = ctx;
  return std::function<void()>([w] { (*w)(); });
}

std::unique_ptr<WindowLocker> NewWindowLocker() { return std::make_unique<winLocker>(); }

std::optional<WorkArea> QueryWorkArea() {
  RECT r{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return std::nullopt;
  return WorkArea{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// AppBrowsers lists the installed Chromium-based browsers: Edge, then
// Chrome, under Program Files, Program Files (x86) and the user's local
// application data; then what PATH offers.
std::vector<std::string> AppBrowsers() {
  std::vector<std::string> out;
  for (const wchar_t* var : {L"ProgramFiles", L"ProgramFiles(x86)", L"LocalAppData"}) {
    std::wstring root = envVar(var);
    if (root.empty()) continue;
    for (const wchar_t* rel : {L"Microsoft\\Edge\\Application\\msedge.exe", L"Google\\Chrome\\Application\\chrome.exe"}) {
      fs::path p = fs::path(root) / rel;
      if (isFile(p)) out.push_back(base::PathToUTF8(p));
    }
  }
  for (const wchar_t* name : {L"msedge.exe", L"chrome.exe", L"msedge", L"chrome"}) {
    std::wstring p = searchPath(name);
    if (!p.empty()) out.push_back(base::Narrow(p));
  }
  return out;
}

Status OpenDefaultBrowser(const std::string& url) {
  std::wstring rundll = searchPath(L"rundll32.exe");
  HANDLE proc = rundll.empty() ? nullptr : start(rundll, {L"url.dll,FileProtocolHandler", base::Widen(url)});
  if (proc == nullptr) return MakeError("app: the default browser could not be asked");
  ::CloseHandle(proc);
  return OK();
}

// AppRuntimeDir is Tavmir's folder under the user's local application data
// (a per-user folder that other users cannot enter).
Result<std::string> AppRuntimeDir() {
  std::wstring local = envVar(L"LocalAppData");
  if (local.empty()) return MakeError("app: no private folder (%LocalAppData% is not set)");
  std::string dir = base::PathToUTF8(fs::path(local) / L"Tavmir");
  if (auto st = base::EnsurePrivateDir(dir); !st) {
    return MakeError("app: no private folder (" + std::string(st.error().what()) + ")");
  }
  return dir;
}

}  // namespace tavmir::app
