// tavmir_desk_tool: a Windows program the Windows smoke test runs beside
// tavmir.exe -host-only, to put known things on the desktop and to report
// what reaches them. One command per run; every report is one line on
// standard output, written at once:
//
//   paint X Y [SECONDS]     a topmost window at screen pixel (X, Y) painted
//                           with a grid of 8 x 4 squares of 32 pixels in
//                           distinct colours; reports "rect X Y 32 32 RRGGBB"
//                           per square (screen pixels), then "ready"; ends
//                           after SECONDS (default 60)
//   typewin X Y W H [SECONDS]
//                           a window at that rectangle holding one edit
//                           field, in the foreground with the keyboard
//                           focus; reports "ready", "text: T" whenever the
//                           field's text (read with GetWindowTextW) changes,
//                           "click X Y" (screen pixels) for a left click on
//                           it, and "shift down" / "shift up" when the Shift
//                           key's state changes
//   cliphold MS             opens the clipboard, reports "holding", keeps it
//                           open MS milliseconds, closes it and ends
//   --app=URL ...           a stand-in for a browser in app mode (copied to
//                           a test's Program Files as msedge.exe): appends
//                           to the file named by TAVMIR_FAKE_BROWSER_LOG
//                           "args" and its arguments (tab-separated), then
//                           opens a resizable window of the browser's class
//                           titled "Tavmir" at --window-position and
//                           --window-size and reports "window X Y W H",
//                           "locked" once its sizing border and maximise
//                           box are gone, and "closed" when it is closed
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "base/wintext.h"

namespace {

void say(const std::string& line) {
  std::string s = line + "\n";
  DWORD wrote = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &wrote, nullptr);
}

COLORREF squareColour(int i) {
  // Distinct, non-grey colours so a swapped channel shows.
  const int r = (i * 37 + 20) & 0xFF, g = (i * 91 + 60) & 0xFF, b = (i * 53 + 140) & 0xFF;
  return RGB(r, g, b);
}

LRESULT CALLBACK paintProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(hwnd, &ps);
    for (int i = 0; i < 32; i++) {
      RECT r{(i % 8) * 32, (i / 8) * 32, (i % 8) * 32 + 32, (i / 8) * 32 + 32};
      HBRUSH b = ::CreateSolidBrush(squareColour(i));
      ::FillRect(dc, &r, b);
      ::DeleteObject(b);
    }
    ::EndPaint(hwnd, &ps);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

// pumpFor runs the message loop for ms milliseconds, calling tick every
// 20 ms.
template <typename Tick>
void pumpFor(DWORD ms, Tick tick) {
  const ULONGLONG end = ::GetTickCount64() + ms;
  while (::GetTickCount64() < end) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    tick();
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

int paint(int x, int y, int seconds) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = paintProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TavmirDeskToolPaint";
  ::RegisterClassW(&wc);
  HWND w = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE, x, y,
                             256, 128, nullptr, nullptr, wc.hInstance, nullptr);
  if (w == nullptr) return 1;
  ::UpdateWindow(w);
  pumpFor(300, [] {});
  for (int i = 0; i < 32; i++) {
    const COLORREF c = squareColour(i);
    char line[64];
    std::snprintf(line, sizeof line, "rect %d %d 32 32 %02X%02X%02X", x + (i % 8) * 32, y + (i / 8) * 32, GetRValue(c),
                  GetGValue(c), GetBValue(c));
    say(line);
  }
  say("ready");
  pumpFor(static_cast<DWORD>(seconds) * 1000, [] {});
  return 0;
}

WNDPROC editProc = nullptr;

LRESULT CALLBACK editHook(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_LBUTTONDOWN) {
    POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
    ::ClientToScreen(hwnd, &p);
    say("click " + std::to_string(p.x) + " " + std::to_string(p.y));
  }
  return ::CallWindowProcW(editProc, hwnd, msg, wp, lp);
}

int typewin(int x, int y, int w, int h, int seconds) {
  HWND edit = ::CreateWindowExW(0, L"EDIT", L"", WS_POPUP | WS_VISIBLE | WS_BORDER | ES_MULTILINE | ES_AUTOVSCROLL, x,
                                y, w, h, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (edit == nullptr) return 1;
  editProc = reinterpret_cast<WNDPROC>(
      ::SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(editHook)));
  ::SetForegroundWindow(edit);
  ::SetFocus(edit);
  pumpFor(200, [] {});
  say("ready");
  std::wstring last;
  bool shift = false;
  pumpFor(static_cast<DWORD>(seconds) * 1000, [&] {
    wchar_t buf[4096];
    const int n = ::GetWindowTextW(edit, buf, 4096);
    std::wstring now(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (now != last) {
      last = now;
      say("text: " + tavmir::base::Narrow(now));
    }
    const bool down = (::GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0;
    if (down != shift) {
      shift = down;
      say(down ? "shift down" : "shift up");
    }
  });
  return 0;
}

int cliphold(int ms) {
  HWND w = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  if (!::OpenClipboard(w)) return 1;
  say("holding");
  ::Sleep(static_cast<DWORD>(ms));
  ::CloseClipboard();
  return 0;
}

// browserLog appends one line to the fake browser's report file.
void browserLog(const std::string& line) {
  const wchar_t* path = ::_wgetenv(L"TAVMIR_FAKE_BROWSER_LOG");
  if (path == nullptr) return;
  HANDLE f = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  std::string s = line + "\n";
  DWORD wrote = 0;
  ::WriteFile(f, s.data(), static_cast<DWORD>(s.size()), &wrote, nullptr);
  ::CloseHandle(f);
}

bool browserClosed = false;

LRESULT CALLBACK browserProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    browserClosed = true;
    ::DestroyWindow(hwnd);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

int fakeBrowser(int argc, wchar_t** argv) {
  std::string args = "args";
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT, w = 800, h = 600;
  for (int i = 1; i < argc; i++) {
    const std::wstring a = argv[i];
    args += "\t" + tavmir::base::Narrow(a);
    if (a.rfind(L"--window-position=", 0) == 0) std::swscanf(a.c_str() + 18, L"%d,%d", &x, &y);
    if (a.rfind(L"--window-size=", 0) == 0) std::swscanf(a.c_str() + 14, L"%d,%d", &w, &h);
  }
  browserLog(args);
  WNDCLASSW wc{};
  wc.lpfnWndProc = browserProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"Chrome_WidgetWin_1";
  ::RegisterClassW(&wc);
  HWND win = ::CreateWindowExW(0, wc.lpszClassName, L"Tavmir", WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, w, h, nullptr,
                               nullptr, wc.hInstance, nullptr);
  if (win == nullptr) return 1;
  RECT r{};
  ::GetWindowRect(win, &r);
  browserLog("window " + std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right - r.left) +
             " " + std::to_string(r.bottom - r.top));
  bool locked = false;
  pumpFor(120 * 1000, [&] {
    if (browserClosed) {
      browserLog("closed");
      ::ExitProcess(0);
    }
    const LONG_PTR style = ::GetWindowLongPtrW(win, GWL_STYLE);
    if (!locked && (style & (WS_THICKFRAME | WS_MAXIMIZEBOX)) == 0) {
      locked = true;
      browserLog("locked");
    }
  });
  return 0;
}

// appWindow is the program's native app window, found by its class.
HWND appWindow() { return ::FindWindowW(L"TavmirAppWindow", nullptr); }

// appwin close|state: closes the app window as its close button does, or
// prints "visible 1|0" (or "none" when there is no such window).
int appwin(const std::wstring& what) {
  HWND w = appWindow();
  if (w == nullptr) {
    say("none");
    return 1;
  }
  if (what == L"close") return ::PostMessageW(w, WM_CLOSE, 0, 0) ? 0 : 1;
  say(::IsWindowVisible(w) ? "visible 1" : "visible 0");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  auto arg = [&](int i, int def) { return i < argc ? _wtoi(argv[i]) : def; };
  const std::wstring cmd = argc > 1 ? argv[1] : L"";
  if (cmd.rfind(L"--app=", 0) == 0) return fakeBrowser(argc, argv);
  if (cmd == L"paint" && argc >= 4) return paint(arg(2, 0), arg(3, 0), arg(4, 60));
  if (cmd == L"typewin" && argc >= 6) return typewin(arg(2, 0), arg(3, 0), arg(4, 0), arg(5, 0), arg(6, 60));
  if (cmd == L"cliphold" && argc >= 3) return cliphold(arg(2, 0));
  if (cmd == L"appwin" && argc >= 3) return appwin(argv[2]);
  say("usage: tavmir_desk_tool paint X Y [S] | typewin X Y W H [S] | cliphold MS | appwin close|state");
  return 2;
}
