// Stop requests on Windows: console control events (Ctrl+C, Ctrl+Break,
// closing the console, log-off, shut-down) and WM_CLOSE or WM_ENDSESSION to
// a hidden top-level window of the process, which is what "taskkill" (without
// /F) and the session manager send to a GUI program.
#include <windows.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/stop.h"

namespace tavmir::base {

namespace {

std::mutex stopMu;  // guards stopCancel
CancelFunc stopCancel;

void requestStop() {
  CancelFunc cancel;
  {
    std::lock_guard lock(stopMu);
    cancel = stopCancel;
  }
  if (cancel) cancel();
}

BOOL WINAPI onConsoleEvent(DWORD) {
  requestStop();
  // Handled: the program winds down by itself (for a closing console the
  // system ends the process a few seconds later in any case).
  return TRUE;
}

LRESULT CALLBACK stopWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      requestStop();
      return 0;  // the window stays until the process ends
    case WM_QUERYENDSESSION:
      requestStop();
      return TRUE;
    case WM_ENDSESSION:
      if (wp) requestStop();
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// runStopWindow creates the hidden top-level window, tells ready, and
// serves the window's messages for the rest of the process's life.
void runStopWindow(std::promise<void> ready) {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = stopWindowProc;
  wc.hInstance = inst;
  wc.lpszClassName = L"TavmirStopWindow";
  if (::RegisterClassExW(&wc) == 0) {
    ready.set_value();
    return;
  }
  // A top-level window (not message-only), never shown: message-only
  // windows are not told to close.
  HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"Tavmir", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst,
                                nullptr);
  ready.set_value();
  if (hwnd == nullptr) return;
  MSG m;
  while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

}  // namespace

std::pair<Context, CancelFunc> StopContext() {
  auto [ctx, cancel] = WithCancel(Background());
  {
    std::lock_guard lock(stopMu);
    stopCancel = cancel;
  }
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // Wait for the window, so that a stop request right after start-up is
  // not lost.
  std::promise<void> ready;
  auto created = ready.get_future();
  std::thread(runStopWindow, std::move(ready)).detach();
  created.wait();
  return {ctx, cancel};
}

}  // namespace tavmir::base
