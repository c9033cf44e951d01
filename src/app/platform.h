// The platform parts of the app window and the tray icon: small interfaces
// with one factory per platform file. The logic that uses them (shell.h)
// is the same on every platform.
//
//   interface      Linux                                Windows
//   WebView        webview_webkit.cpp (WebKitGTK 4.1)   window_win.cpp
//                  or webview_none.cpp (not built)
//   TrayHost       tray_gtk.cpp (StatusNotifierItem,    tray_win.cpp
//                  else an XEmbed GtkStatusIcon)
//                  or tray_none.cpp (not built)
//   WindowLocker,  window_lock_x11.cpp                  window_win.cpp
//   QueryWorkArea
//   AppBrowsers, StartBrowser, OpenDefaultBrowser,      window_linux.cpp / window_win.cpp
//   AppRuntimeDir
//
// On Linux every GTK call runs on one GTK thread of the process
// (gtk_loop.h); the other threads reach it through its main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavmir::app {

// WebViewOptions describe the native window: its title, the client size,
// whether that size is fixed (no sizing border, no maximise), and the icon
// (PNG bytes; empty: none). The web view gets no context menu and no
// developer tools.
struct WebViewOptions {
  std::string title;
  int width = 0;
  int height = 0;
  bool fixedSize = true;
  std::string_view iconPNG;
};

// WebView is one native window hosting a web view. The creator owns it and
// calls Run on one thread (it blocks there until the window is gone);
// Show, Hide and Destroy may be called from any thread. The handlers are
// set before Run and called on the window's thread: they must not block.
class WebView {
 public:
  virtual ~WebView() = default;

  // SetCloseHandler: the user asked to close the window. The handler
  // returns true to keep the window (it is then hidden), false to let it
  // close, which ends Run.
  virtual void SetCloseHandler(std::function<bool()> hideInstead) = 0;
  // SetUnsupportedHandler: the page needs something this web view cannot
  // do (reason names it, e.g. a video decoder); the caller shows the page
  // elsewhere.
  virtual void SetUnsupportedHandler(std::function<void(const std::string& reason)> fn) = 0;
  // Navigate loads url.
  virtual void Navigate(const std::string& url) = 0;
  // Run shows the window and returns once it has been destroyed (closed by
  // the user without being kept, or Destroy).
  virtual void Run() = 0;
  // Show restores, raises and focuses the window.
  virtual void Show() = 0;
  // Hide takes the window off the screen; it keeps its page.
  virtual void Hide() = 0;
  // Destroy closes the window for good; Run returns.
  virtual void Destroy() = 0;
};

// NewWebView creates the native window (not shown until Run). Errors say
// why there is none: "app: native window disabled", "app: no display",
// "app: this build has no native web view".
[[nodiscard]] Result<std::unique_ptr<WebView>> NewWebView(const WebViewOptions& o);

// TrayMenuItem is one entry of the tray icon's menu; id is handed to
// TrayOptions::onCommand.
struct TrayMenuItem {
  int id = 0;
  std::string label;
};

// TrayOptions describe the icon: its tooltip, picture (PNG bytes), menu
// (in order) and callbacks. onActivate is the primary click (a left click
// where the tray tells clicks apart); onShown reports whether the icon is
// on screen now (a tray host took it) and may repeat when that changes.
// The callbacks run on the tray's thread and must not block for long.
struct TrayOptions {
  std::string tooltip;
  std::string_view iconPNG;
  std::vector<TrayMenuItem> menu;
  std::function<void()> onActivate;
  std::function<void(int id)> onCommand;
  std::function<void(bool shown)> onShown;
};

// TrayHost shows one tray icon. Owner: the shell; Run is called once, on
// the thread started for the tray, and blocks; Remove may be called from
// any thread.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Run creates the icon and serves it until Remove. It returns an error at
  // once when no icon can be created at all; the text is the log line
  // ("tray: no display (no tray icon)", ...).
  [[nodiscard]] virtual Status Run(const TrayOptions& o) = 0;
  // Remove takes the icon off the tray; Run returns.
  virtual void Remove() = 0;
};

std::unique_ptr<TrayHost> NewTrayHost();

// WorkArea is the part of the screen that windows may use.
struct WorkArea {
  int left = 0, top = 0, width = 0, height = 0;
};

// WindowLocker finds the browser's app window and fixes its size. Owner:
// the lock task; one thread at a time.
class WindowLocker {
 public:
  virtual ~WindowLocker() = default;
  // FindAppWindow looks for a visible top-level window of a Chromium-based
  // browser whose title contains "Tavmir"; its handle, or nothing.
  virtual std::optional<uint64_t> FindAppWindow() = 0;
  // FixSize makes the window keep its size (no sizing border, no
  // maximise). True when that changed something; false when the window
  // already was so. Error: the window is gone or cannot be changed.
  [[nodiscard]] virtual Result<bool> FixSize(uint64_t window) = 0;
};

std::unique_ptr<WindowLocker> NewWindowLocker();

// QueryWorkArea is the primary work area; nothing when it cannot be told.
std::optional<WorkArea> QueryWorkArea();

// AppBrowsers lists the Chromium-based browsers to start in app mode, in
// the order to try them (full paths).
std::vector<std::string> AppBrowsers();

// StartBrowser starts exe with args, tied to ctx (the browser, and what it
// started, ends with it), and returns a function that blocks until the
// browser has ended. Error: it could not be started.
[[nodiscard]] Result<std::function<void()>> StartBrowser(const base::Context& ctx, const std::string& exe,
                                                         const std::vector<std::string>& args);

// OpenDefaultBrowser asks the desktop to open url in the user's default
// browser (Linux: xdg-open; Windows: the URL protocol handler). Error: the
// opener could not be started.
[[nodiscard]] Status OpenDefaultBrowser(const std::string& url);

// AppRuntimeDir is this user's private folder for the browser profile and
// the icon file (created when missing, owner only). Linux:
// $XDG_RUNTIME_DIR/tavmir, else $XDG_CACHE_HOME/tavmir or ~/.cache/tavmir;
// an existing folder must be a real folder (not a link) owned by the user.
// Errors: "app: no private folder (...)", "app: <folder> is not a private
// folder of this user".
[[nodiscard]] Result<std::string> AppRuntimeDir();

}  // namespace tavmir::app
