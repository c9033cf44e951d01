// App window on Windows: Microsoft Edge or Google Chrome in app mode with a
// profile of its own, else the default browser through the URL protocol
// handler. (The native WebView2 window is not built yet: openNativeWindow
// reports that none can be created, which every caller handles.)
#include <windows.h>

#include <filesystem>
#include <thread>

#include "app/window.h"
#include "base/paths.h"
#include "base/wintext.h"

namespace tavmir::app {

namespace fs = std::filesystem;

namespace {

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

// appBrowsers lists the installed Chromium-based browsers: Edge, then
// Chrome, under Program Files, Program Files (x86) and the user's local
// application data; then what PATH offers.
std::vector<std::wstring> appBrowsers() {
  std::vector<std::wstring> out;
  for (const wchar_t* var : {L"ProgramFiles", L"ProgramFiles(x86)", L"LocalAppData"}) {
    std::wstring root = envVar(var);
    if (root.empty()) continue;
    for (const wchar_t* rel : {L"Microsoft\\Edge\\Application\\msedge.exe", L"Google\\Chrome\\Application\\chrome.exe"}) {
      fs::path p = fs::path(root) / rel;
      if (isFile(p)) out.push_back(p.native());
    }
  }
  for (const wchar_t* name : {L"msedge.exe", L"chrome.exe", L"msedge", L"chrome"}) {
    std::wstring p = searchPath(name);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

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
  if (!::CreateProcessW(exe.empty() ? nullptr : exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
    return nullptr;
  }
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

bool workArea(int& left, int& top, int& width, int& height) {
  RECT r{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0)) return false;
  left = r.left;
  top = r.top;
  width = r.right - r.left;
  height = r.bottom - r.top;
  return true;
}

}  // namespace

bool openNativeWindow(const std::string&, base::Logger&) { return false; }

void openWindow(const base::Context& ctx, const std::string& url, base::Logger& log) {
  std::error_code ec;
  fs::path profile = fs::temp_directory_path(ec) / "tavmir-app-window";
  int left = 0, top = 0, width = 0, height = 0;
  if (!workArea(left, top, width, height)) left = top = width = height = 0;
  std::vector<std::wstring> args;
  for (const auto& a : appWindowArgs(url, base::PathToUTF8(profile), left, top, width, height)) {
    args.push_back(base::Widen(a));
  }
  for (const auto& exe : appBrowsers()) {
    HANDLE proc = start(exe, args);
    if (proc == nullptr) continue;
    log.Printf("app window opened via %s", base::PathToUTF8(fs::path(exe).filename()).c_str());
    // The browser lives until the user closes it or the context ends.
    std::thread([ctx, proc] {
      auto reg = ctx.OnCancel([proc] { ::TerminateProcess(proc, 0); });
      ::WaitForSingleObject(proc, INFINITE);
      reg.Release();
      ::CloseHandle(proc);
    }).detach();
    return;
  }
  std::wstring rundll = searchPath(L"rundll32.exe");
  HANDLE proc = rundll.empty() ? nullptr : start(rundll, {L"url.dll,FileProtocolHandler", base::Widen(url)});
  if (proc != nullptr) {
    ::CloseHandle(proc);
    log.Printf("opened %s in the default browser", url.c_str());
    return;
  }
  log.Printf("open %s manually", url.c_str());
}

}  // namespace tavmir::app
