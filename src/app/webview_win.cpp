// The native app window on Windows: a Win32 window of fixed client size
// hosting a WebView2 controller. WebView2Loader.dll is loaded by full path
// from the program's own folder (never from the search path), and the
// runtime is driven through the declarations of webview2_abi.h.
//
// The window, its controller and its message loop live on one thread of
// their own, started by NewWebView; COM is initialised there as a
// single-threaded apartment, as the runtime requires. NewWebView returns
// only once the controller exists (or with the reason there is none), so
// the shell can fall back to a browser window. Run shows the window and
// waits for that thread; Show, Hide, Navigate and Destroy post messages to
// the window and may come from any thread.
//
// The profile (cookies, cache) goes in the user's private folder
// (AppRuntimeDir()\webview2), not beside the program, which may sit in a
// folder the user cannot write.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/platform.h"
#include "app/webview2_abi.h"
#include "base/paths.h"
#include "base/wintext.h"

namespace tavmir::app {

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kClassName[] = L"TavmirAppWindow";
constexpr DWORD kFixedStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kSizableStyle = WS_OVERLAPPEDWINDOW;
constexpr UINT kShowMessage = WM_APP + 10;
constexpr UINT kHideMessage = WM_APP + 11;
constexpr UINT kDestroyMessage = WM_APP + 12;
constexpr UINT kNavigateMessage = WM_APP + 13;
// The runtime's first start on a machine may take several seconds.
constexpr DWORD kCreateTimeoutMs = 30000;

// completion is one completion handler: IUnknown plus Invoke, calling fn.
// The runtime asks it for its own interface, whose identifier is not
// declared here; every interface but the marshalling ones is answered with
// the handler itself (it has that one method), as handlers that are only
// ever called on their own thread do.
template <class Iface, class Arg, class Fn>
class completion final : public Iface {
 public:
  explicit completion(Fn fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IMarshal) || IsEqualIID(iid, IID_INoMarshal)) return E_NOINTERFACE;
    *out = static_cast<Iface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Arg* arg) override {
    fn_(result, arg);
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  Fn fn_;
};

template <class Iface, class Arg, class Fn>
Iface* makeCompletion(Fn fn) {
  return new completion<Iface, Arg, Fn>(std::move(fn));
}

std::string hresultText(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

// programFolder is the folder of the running executable.
fs::path programFolder() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf).parent_path();
    }
    buf.resize(buf.size() * 2);
  }
}

HICON iconFromPNG(std::string_view png, int size) {
  if (png.empty()) return nullptr;
  return ::CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                    static_cast<DWORD>(png.size()), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
}

class winWebView : public WebView {
 public:
  winWebView(const WebViewOptions& o, HMODULE loader, wv2::CreateEnvironmentWithOptionsFn create,
             std::wstring userData)
      : opts_(o), loader_(loader), create_(create), userData_(std::move(userData)) {}

  ~winWebView() override {
    Destroy();
    if (thread_.joinable()) thread_.join();
    ::FreeLibrary(loader_);
  }

  // Start runs the window thread and waits until the controller exists or
  // creation failed.
  Status Start() {
    thread_ = std::thread([this] { threadMain(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return phase_ != phase::creating; });
    if (phase_ == phase::failed) {
      lk.unlock();
      thread_.join();
      return MakeError(failure_);
    }
    return OK();
  }

  void SetCloseHandler(std::function<bool()> hideInstead) override { onClose_ = std::move(hideInstead); }
  // Chromium's web view decodes every codec the page asks for: nothing to
  // hand over.
  void SetUnsupportedHandler(std::function<void(const std::string&)> fn) override { (void)fn; }

  void Navigate(const std::string& url) override {
    {
      std::lock_guard lk(mu_);
      url_ = base::Widen(url);
    }
    post(kNavigateMessage);
  }

  void Run() override {
    post(kShowMessage);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return phase_ == phase::ended; });
  }

  void Show() override { post(kShowMessage); }
  void Hide() override { post(kHideMessage); }
  void Destroy() override { post(kDestroyMessage); }

 private:
  enum class phase { creating, ready, failed, ended };

  void post(UINT msg) {
    std::lock_guard lk(mu_);
    if (hwnd_ != nullptr) ::PostMessageW(hwnd_, msg, 0, 0);
  }

  void setPhase(phase p, std::string failure = {}) {
    std::lock_guard lk(mu_);
    if (p == phase::failed) failure_ = std::move(failure);
    phase_ = p;
    cv_.notify_all();
  }

  void fail(const std::string& why) {
    setPhase(phase::failed, why);
    failed_ = true;
  }

  void threadMain() {
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    HWND hwnd = createWindow();
    if (hwnd == nullptr) {
      fail("app: the native window could not be created");
    } else {
      beginCreate(hwnd);
      loop(hwnd);
    }
    releaseAll();
    if (bigIcon_ != nullptr) ::DestroyIcon(bigIcon_);
    if (smallIcon_ != nullptr) ::DestroyIcon(smallIcon_);
    if (SUCCEEDED(co)) ::CoUninitialize();
    std::lock_guard lk(mu_);
    hwnd_ = nullptr;
    if (phase_ == phase::creating) {
      failure_ = "app: the native window closed before WebView2 was ready";
      phase_ = phase::failed;
    } else if (phase_ == phase::ready) {
      phase_ = phase::ended;
    }
    cv_.notify_all();
  }

  HWND createWindow() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = inst;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kClassName;
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    const DWORD style = opts_.fixedSize ? kFixedStyle : kSizableStyle;
    RECT r{0, 0, opts_.width, opts_.height};
    ::AdjustWindowRectEx(&r, style, FALSE, 0);
    const int w = r.right - r.left, h = r.bottom - r.top;
    RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int x = std::max<int>(area.left, area.left + (area.right - area.left - w) / 2);
    const int y = std::max<int>(area.top, area.top + (area.bottom - area.top - h) / 2);
    HWND hwnd = ::CreateWindowExW(0, kClassName, base::Widen(opts_.title).c_str(), style, x, y, w, h, nullptr,
                                  nullptr, inst, this);
    if (hwnd == nullptr) return nullptr;
    bigIcon_ = iconFromPNG(opts_.iconPNG, ::GetSystemMetrics(SM_CXICON));
    smallIcon_ = iconFromPNG(opts_.iconPNG, ::GetSystemMetrics(SM_CXSMICON));
    if (bigIcon_ != nullptr) ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
    if (smallIcon_ != nullptr) ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
    std::lock_guard lk(mu_);
    hwnd_ = hwnd;
    return hwnd;
  }

  // beginCreate asks the loader for the environment; the controller
  // follows in its completion, both delivered through this thread's loop.
  void beginCreate(HWND hwnd) {
    auto* onEnv = makeCompletion<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                 wv2::ICoreWebView2Environment>(
        [this, hwnd](HRESULT hr, wv2::ICoreWebView2Environment* env) {
          if (FAILED(hr) || env == nullptr) {
            fail("app: no WebView2 runtime (" + hresultText(hr) + ")");
            ::DestroyWindow(hwnd);
            return;
          }
          env->AddRef();
          env_ = env;
          auto* onController = makeCompletion<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                              wv2::ICoreWebView2Controller>(
              [this, hwnd](HRESULT hr2, wv2::ICoreWebView2Controller* c) { controllerCreated(hwnd, hr2, c); });
          HRESULT started = env_->CreateCoreWebView2Controller(hwnd, onController);
          onController->Release();
          if (FAILED(started)) {
            fail("app: WebView2 could not create its view (" + hresultText(started) + ")");
            ::DestroyWindow(hwnd);
          }
        });
    HRESULT hr = create_(nullptr, userData_.empty() ? nullptr : userData_.c_str(), nullptr, onEnv);
    onEnv->Release();
    if (FAILED(hr)) {
      fail("app: no WebView2 runtime (" + hresultText(hr) + ")");
      ::DestroyWindow(hwnd);
      return;
    }
    ::SetTimer(hwnd, 1, kCreateTimeoutMs, nullptr);
  }

  void controllerCreated(HWND hwnd, HRESULT hr, wv2::ICoreWebView2Controller* c) {
    if (FAILED(hr) || c == nullptr) {
      fail("app: WebView2 could not create its view (" + hresultText(hr) + ")");
      ::DestroyWindow(hwnd);
      return;
    }
    ::KillTimer(hwnd, 1);
    c->AddRef();
    controller_ = c;
    if (FAILED(c->get_CoreWebView2(&view_)) || view_ == nullptr) {
      fail("app: WebView2 gave no view");
      ::DestroyWindow(hwnd);
      return;
    }
    wv2::ICoreWebView2Settings* settings = nullptr;
    if (SUCCEEDED(view_->get_Settings(&settings)) && settings != nullptr) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      settings->Release();
    }
    fitController(hwnd);
    controller_->put_IsVisible(TRUE);
    setPhase(phase::ready);
  }

  void fitController(HWND hwnd) {
    if (controller_ == nullptr) return;
    RECT r{};
    ::GetClientRect(hwnd, &r);
    controller_->put_Bounds(r);
  }

  void loop(HWND) {
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
  }

  // releaseAll closes the view and lets go of the runtime's objects, view
  // first, environment last.
  void releaseAll() {
    if (controller_ != nullptr) controller_->Close();
    if (view_ != nullptr) view_->Release();
    if (controller_ != nullptr) controller_->Release();
    if (env_ != nullptr) env_->Release();
    view_ = nullptr;
    controller_ = nullptr;
    env_ = nullptr;
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kShowMessage:
        ::ShowWindow(hwnd, ::IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
        ::SetForegroundWindow(hwnd);
        if (controller_ != nullptr) controller_->put_IsVisible(TRUE);
        return 0;
      case kHideMessage:
        ::ShowWindow(hwnd, SW_HIDE);
        return 0;
      case kDestroyMessage:
        ::DestroyWindow(hwnd);
        return 0;
      case kNavigateMessage: {
        std::wstring url;
        {
          std::lock_guard lk(mu_);
          url = url_;
        }
        if (view_ != nullptr && !url.empty()) view_->Navigate(url.c_str());
        return 0;
      }
      case WM_TIMER:
        if (wp == 1) {
          ::KillTimer(hwnd, 1);
          if (controller_ == nullptr) {
            fail("app: WebView2 did not start within 30 s");
            ::DestroyWindow(hwnd);
          }
          return 0;
        }
        break;
      case WM_SIZE:
        fitController(hwnd);
        return 0;
      case WM_MOVE:
        if (controller_ != nullptr) controller_->NotifyParentWindowPositionChanged();
        return 0;
      case WM_CLOSE:
        if (!failed_ && onClose_ && onClose_()) {
          ::ShowWindow(hwnd, SW_HIDE);
          return 0;
        }
        ::DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<winWebView*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(hwnd, msg, wp, lp);
  }

  const WebViewOptions opts_;
  HMODULE loader_;
  wv2::CreateEnvironmentWithOptionsFn create_;
  const std::wstring userData_;
  std::function<bool()> onClose_;
  std::thread thread_;

  // Window thread only.
  wv2::ICoreWebView2Environment* env_ = nullptr;
  wv2::ICoreWebView2Controller* controller_ = nullptr;
  wv2::ICoreWebView2* view_ = nullptr;
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  bool failed_ = false;

  std::mutex mu_;  // guards hwnd_, url_, phase_, failure_
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;
  std::wstring url_;
  phase phase_ = phase::creating;
  std::string failure_;
};

}  // namespace

Result<std::unique_ptr<WebView>> NewWebView(const WebViewOptions& o) {
  const fs::path folder = programFolder();
  if (folder.empty()) return MakeError("app: the program's folder is unknown");
  const fs::path loaderPath = folder / wv2::kLoaderFile;
  // By full path, and its own dependencies from its folder: a DLL of that
  // name elsewhere on the search path is never taken.
  HMODULE loader = ::LoadLibraryExW(loaderPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (loader == nullptr) return MakeError("app: no WebView2Loader.dll beside the program");
  auto create = reinterpret_cast<wv2::CreateEnvironmentWithOptionsFn>(
      reinterpret_cast<void*>(::GetProcAddress(loader, wv2::kCreateEnvironmentName)));
  if (create == nullptr) {
    ::FreeLibrary(loader);
    return MakeError("app: WebView2Loader.dll has no environment entry point");
  }
  std::wstring userData;
  if (auto dir = AppRuntimeDir()) userData = (fs::path(base::Widen(*dir)) / L"webview2").wstring();
  auto view = std::make_unique<winWebView>(o, loader, create, std::move(userData));
  if (auto st = view->Start(); !st) return tl::unexpected(st.error());
  return std::unique_ptr<WebView>(std::move(view));
}

}  // namespace tavmir::app
