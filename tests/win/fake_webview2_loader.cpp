// A stand-in WebView2Loader.dll for the Windows smoke test: wine has no
// WebView2 runtime. It implements the loader's entry point and the part of
// the interfaces the app window uses, delivers both completions later
// through the caller's message loop (as the runtime does), draws a plain
// child window where the page would be, and writes what the program asked
// of it to the file named by TAVMIR_FAKE_WEBVIEW_LOG, one line each:
//
//   environment <user data folder>
//   controller
//   settings devtools=<0|1> menus=<0|1>
//   bounds <left> <top> <right> <bottom>
//   parent <client width> <client height> <fixed|sizable>
//   navigate <url>
//   close
//   release controller|view|environment
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/webview2_abi.h"

namespace wv2 = tavmir::app::wv2;

namespace {

// Held across the whole open, append and close in logLine, so lines logged from different threads
// of this process can't interleave. The pending queue further down has no such lock.
std::mutex logMu;

// Opens and closes the log anew for each line, so what was logged is already in the file if the
// process later dies. Without the environment variable, or if the file can't be opened, the line
// is dropped silently and the caller carries on.
void logLine(const std::wstring& line) {
  wchar_t path[MAX_PATH];
  if (::GetEnvironmentVariableW(L"TAVMIR_FAKE_WEBVIEW_LOG", path, MAX_PATH) == 0) return;
  std::lock_guard lk(logMu);
  // Append keeps earlier lines; binary mode keeps the "\n" below from becoming "\r\n".
  FILE* f = ::_wfopen(path, L"ab");
  if (f == nullptr) return;
  // First pass only measures. The length is passed explicitly, so no terminating zero is counted:
  // "close" gives n = 5, and 6 bytes are written once the newline is added.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), s.data(), n, nullptr, nullptr);
  s += "\n";
  std::fwrite(s.data(), 1, s.size(), f);
  std::fclose(f);
}

// Later: work queued for the caller's thread, run from its message loop by
// a timer (a thread timer's callback is dispatched like a window message).
std::vector<std::function<void()>> pending;

// Windows timers repeat until killed, hence the KillTimer first. One firing runs everything queued
// so far; a timer set for an item already run finds the list empty and does nothing more.
void CALLBACK runPending(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  // Moved out before running, because work may queue more: an environment handler that asks for a
  // controller calls later() from inside this loop. Pushing to the vector being iterated could
  // invalidate its iterators; the new item waits for its own timer instead.
  auto work = std::move(pending);
  pending.clear();
  for (auto& w : work) w();
}

// Must be called on a thread that pumps messages. The timer has no window, so it belongs to the
// calling thread, and fn runs only when that thread dispatches messages, about 20 ms later at the
// earliest.
void later(std::function<void()> fn) {
  pending.push_back(std::move(fn));
  ::SetTimer(nullptr, 0, 20, runPending);
}

// Shared COM reference counting for the fake objects. They must be created with new, since the
// last Release deletes them.
template <class Iface>
class refCounted : public Iface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = static_cast<Iface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      // The name has to be read before the delete: name() is pure virtual here, so a destructor of
      // this base could no longer reach the derived answer.
      if (const wchar_t* n = name()) logLine(std::wstring(L"release ") + n);
      delete this;
    }
    // Returns the local copy, as the object may be gone by now.
    return n;
  }
  // Virtual because Release deletes through this base, and the destructors of settings and
  // controller have work to do.
  virtual ~refCounted() = default;

 protected:
  // Text for the "release" log line; null means no such line is written.
  virtual const wchar_t* name() const = 0;

 private:
  // Starts at 1: whoever calls new owns that reference and must release it or hand it on.
  std::atomic<ULONG> refs_{1};
};

class settings final : public refCounted<wv2::ICoreWebView2Settings> {
 public:
  // Logged at the last Release rather than in the setters, so one line shows the final values.
  // Turning off both gives "settings devtools=0 menus=0", and the line appears only once the
  // caller lets go of the object.
  ~settings() override {
    logLine(L"settings devtools=" + std::to_wstring(devtools_) + L" menus=" + std::to_wstring(menus_));
  }
  HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* v) override { *v = TRUE; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* v) override { *v = TRUE; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* v) override { *v = TRUE; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* v) override { *v = TRUE; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* v) override { *v = devtools_; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { devtools_ = v; return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* v) override { *v = menus_; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { menus_ = v; return S_OK; }

 protected:
  const wchar_t* name() const override { return nullptr; }  // logs its values instead

 private:
  BOOL devtools_ = TRUE, menus_ = TRUE;
};

class view final : public refCounted<wv2::ICoreWebView2> {
 public:
  // Each call makes a fresh object with both values TRUE; its initial reference passes to the
  // caller.
  HRESULT STDMETHODCALLTYPE get_Settings(wv2::ICoreWebView2Settings** out) override {
    *out = new settings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    logLine(std::wstring(L"navigate ") + uri);
    return S_OK;
  }

 protected:
  const wchar_t* name() const override { return L"view"; }
};

class controller final : public refCounted<wv2::ICoreWebView2Controller> {
 public:
  explicit controller(HWND parent) : parent_(parent) {
    // Starts at zero size, so nothing shows until put_Bounds gives it an area.
    child_ = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    logLine(L"controller");
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* v) override { *v = visible_; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible_ = v;
    if (child_ != nullptr) ::ShowWindow(child_, v ? SW_SHOW : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* r) override { *r = bounds_; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    if (closed_) return E_UNEXPECTED;
    bounds_ = r;
    // MoveWindow wants a size, not edges: a rectangle of 10, 20, 810, 620 becomes 800 by 600 at
    // 10, 20.
    if (child_ != nullptr) ::MoveWindow(child_, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    RECT client{};
    ::GetClientRect(parent_, &client);
    const LONG_PTR style = ::GetWindowLongPtrW(parent_, GWL_STYLE);
    logLine(L"bounds " + std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " + std::to_wstring(r.right) +
            L" " + std::to_wstring(r.bottom));
    // A client rectangle starts at 0, 0, so right and bottom are its width and height. Either
    // style bit alone is enough for "sizable"; "fixed" needs both absent.
    logLine(L"parent " + std::to_wstring(client.right) + L" " + std::to_wstring(client.bottom) +
            ((style & (WS_THICKFRAME | WS_MAXIMIZEBOX)) == 0 ? L" fixed" : L" sizable"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* f) override { *f = 1; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, wv2::EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(wv2::EventRegistrationToken) override { return E_NOTIMPL; }
  // Goes through put_Bounds, so the closed check and both log lines apply here too; the zoom is
  // ignored.
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT r, double) override { return put_Bounds(r); }
  HRESULT STDMETHODCALLTYPE MoveFocus(int) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, wv2::EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(wv2::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, wv2::EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GotFocus(wv2::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, wv2::EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_LostFocus(wv2::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, wv2::EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(wv2::EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* p) override { *p = parent_; return S_OK; }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND p) override { parent_ = p; return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    if (closed_) return E_UNEXPECTED;
    closed_ = true;
    // Destroying a parent window destroys its children as well, so the handle may already be dead
    // when Close comes.
    if (child_ != nullptr && ::IsWindow(child_)) ::DestroyWindow(child_);
    child_ = nullptr;
    logLine(L"close");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** out) override {
    if (closed_) return E_UNEXPECTED;
    // This reference is the caller's, so the view can outlive the controller.
    view_->AddRef();
    *out = view_;
    return S_OK;
  }
  // Gives up only the controller's own reference. As Release logs before deleting, "release
  // controller" precedes "release view" even when this is the view's last one.
  ~controller() override { view_->Release(); }

 protected:
  const wchar_t* name() const override { return L"controller"; }

 private:
  HWND parent_;
  HWND child_ = nullptr;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  bool closed_ = false;
  view* view_ = new view();
};

class environment final : public refCounted<wv2::ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    if (!::IsWindow(parent) || handler == nullptr) return E_INVALIDARG;
    // The queued lambda holds a bare pointer, so this keeps the handler alive until it has run;
    // the Release after Invoke balances it.
    handler->AddRef();
    later([parent, handler] {
      auto* c = new controller(parent);
      handler->Invoke(S_OK, c);
      // Drops the creation reference. A handler that wants to keep the controller must have called
      // AddRef during Invoke, or it is deleted here.
      c->Release();
      handler->Release();
    });
    return S_OK;
  }

 protected:
  const wchar_t* name() const override { return L"environment"; }
};

}  // namespace

// S_OK means only that the completion is queued; the environment arrives through the handler,
// never before this call returns. The "environment" line is logged at once, ahead of that.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR, LPCWSTR userDataFolder, IUnknown*, wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  logLine(std::wstring(L"environment ") + (userDataFolder != nullptr ? userDataFolder : L"(default)"));
  handler->AddRef();
  later([handler] {
    auto* env = new environment();
    handler->Invoke(S_OK, env);
    env->Release();
    handler->Release();
  });
  return S_OK;
}
