// The desktop shell of the app: the app window and the tray icon, as logic
// over the platform interfaces of platform.h (which a test replaces with
// fakes through Platform).
//
// Order of the app window (RunUIWindow):
//   1. serve the app on a thread of its own; wait until it answers (at most
//      6 s; a server that stays silent does not hold the window back);
//   2. the native web-view window (fixed 960x660, centred, the app icon),
//      with the tray icon started once per process;
//   3. else ("WebView2 unavailable; falling back to a browser window") a
//      Chromium-based browser in app mode with a private profile, a lock
//      task that fixes its window's size, and the tray icon;
//   4. else the default browser ("opened %s in the default browser"), or
//      only the log line "open %s manually". No tray, no lock.
//
// Close and quit:
//   - closing the native window hides it while a tray icon is on screen
//     (the tray's "Открыть Tavmir" or a click on the icon shows it again);
//     with no icon shown, closing it ends the program;
//   - on the browser path without a tray icon the program ends when the
//     browser it started ends;
//   - the tray's "Выход" closes the native window (its view closed and
//     released; waited for at most 5 s), removes the icon, ends the browsers it started
//     and ends the process at once with status 0 (Platform::exit: the log is flushed, no static
//     destructors run under the live threads);
//   - a page the native window cannot show (the H.26x viewer without a
//     decoder for its codec) hands over to the browser path.
//
// Threads: RunUIWindow and OpenOnce run on the main thread, which owns the
// native window while it exists (WebView::Run). The tray runs on a thread
// of its own (started at most once); its callbacks (TrayOpen, TrayQuit)
// come from that thread. Each browser start adds a lock task and a thread
// that waits for the browser's end. The native window pointer is guarded
// by mu_; the remembered context, URL and logger are written before the
// tray thread starts and only read after.
//
// Owner: the program keeps one Shell for its whole life (window.h), never
// destroyed; a test owns its own, whose destructor stops the tray and
// awaits the threads it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform.h"
#include "base/context.h"
#include "base/event.h"
#include "base/log.h"

namespace tavmir::app {

// The texts of the window and the tray.
inline constexpr std::string_view kAppTitle = "Tavmir — удалённый доступ";
inline constexpr std::string_view kTrayOpen = "Открыть Tavmir";
inline constexpr std::string_view kTrayQuit = "Выход";
inline constexpr int kTrayCommandOpen = 1;
inline constexpr int kTrayCommandQuit = 2;
inline constexpr int kNativeWidth = 960;
inline constexpr int kNativeHeight = 660;

// Timings of the shell; tests shorten them.
struct Timings {
  std::chrono::milliseconds uiWait{6000};   // waitForUI gives up after this
  std::chrono::milliseconds uiProbe{400};   // one request of waitForUI
  std::chrono::milliseconds uiPause{120};   // between two failed requests
  std::chrono::milliseconds lockSearch{12000};
  std::chrono::milliseconds lockPause{400};   // between two searches
  std::chrono::milliseconds lockRepeat{300};  // between two size fixes
  int lockFixes = 12;                          // the browser may restore its frame while loading
  std::chrono::milliseconds exitPoll{200};    // how often the browser path looks at its browser
};

// Platform is every platform call the shell makes.
struct Platform {
  std::function<Result<std::unique_ptr<WebView>>(const WebViewOptions&)> newWebView;
  std::function<std::unique_ptr<TrayHost>()> newTrayHost;
  std::function<std::unique_ptr<WindowLocker>()> newLocker;
  std::function<std::optional<WorkArea>()> workArea;
  std::function<std::vector<std::string>()> browsers;
  // startBrowser starts exe with args, tied to ctx (the browser ends with
  // it), and returns a function that blocks until the browser has ended.
  std::function<Result<std::function<void()>>(const base::Context& ctx, const std::string& exe,
                                              const std::vector<std::string>& args)>
      startBrowser;
  std::function<Status(const std::string& url)> openDefaultBrowser;
  std::function<Result<std::string>()> runtimeDir;
  // probe makes one GET request of url; true when any answer came within
  // timeout.
  std::function<bool(const std::string& url, std::chrono::milliseconds timeout)> probe;
  // exit ends the process with status at once.
  std::function<void(int status)> exit;
  Timings timings;
};

// DefaultPlatform is this platform's real one.
Platform DefaultPlatform();

class Shell {
 public:
  // How a native window ended.
  enum class Native {
    Unavailable,  // none could be created
    Closed,       // it was shown and has been closed
    HandedOver,   // it could not show the page, which went to the browser path
  };

  // iconPNG is the app's picture (window and tray); it must outlive the
  // shell (the embedded logo does).
  Shell(Platform p, std::string_view iconPNG);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // RunUIWindow runs the app window and calls stop when it ends (see the
  // order above). serve serves the app's HTTP server on the listener
  // start-up bound and returns its error; it runs on a thread of its own.
  void RunUIWindow(const base::Context& ctx, const std::function<void()>& stop, const std::string& url,
                   std::function<Status()> serve, base::Logger& log);

  // OpenOnce shows url for a process that ends right after (the open
  // command, another instance already running): the native window until
  // it is closed, else a browser window (whose size fix it awaits), else
  // the default browser. No tray icon.
  void OpenOnce(const std::string& url, base::Logger& log);

  // OpenNativeWindow shows url in the native window and returns when that
  // has ended: closed by the user, or destroyed when ctx ends. withTray:
  // start the tray icon (once per process).
  Native OpenNativeWindow(const base::Context& ctx, const std::string& url, base::Logger& log, bool withTray);

  // OpenWindow starts a browser app window onto url, tied to ctx, and
  // returns at once: an event set when that browser has ended, or null
  // when none was started (the default browser was asked, or nobody).
  std::shared_ptr<base::Event> OpenWindow(const base::Context& ctx, const std::string& url, base::Logger& log,
                                          bool withTray);

  // WaitForUI waits until url answers, at most Timings::uiWait.
  void WaitForUI(const std::string& url);

  // The tray's actions: show the app window again (the native one when it
  // exists, else a new browser window), and quit.
  void TrayOpen();
  void TrayQuit();
  // TrayShown reports whether the tray icon is on screen now.
  bool TrayShown() const { return trayShown_.load(); }

  // WaitLocks waits until every lock task started so far has ended.
  void WaitLocks();

 private:
  void startTrayOnce(const base::Context& ctx, const std::string& url, base::Logger& log);
  void lockAppWindow(base::Logger& log);
  // quit is TrayQuit's work: the icon removed, the native window closed, the
  // browsers ended, the process ended.
  void quit();
  bool onWindowClose(bool withTray, base::Logger& log);

  Platform p_;
  std::string_view icon_;
  base::Context life_;              // cancelled by the destructor: ends the waits of lock tasks
  base::CancelFunc endLife_;

  // Remembered for the tray (written before its thread starts).
  base::Context ctx_;
  std::string url_;
  base::Logger* log_ = nullptr;

  std::once_flag trayOnce_;
  std::unique_ptr<TrayHost> tray_;
  std::thread trayThread_;
  std::thread quitThread_;  // TrayQuit's work, off the tray's thread
  std::atomic<bool> quitting_{false};
  std::atomic<bool> trayShown_{false};
  std::atomic<bool> trayAdded_{false};  // "tray icon added" is logged once

  std::mutex mu_;                 // guards window_, handedOver_, locks_, browserEnds_
  WebView* window_ = nullptr;     // the native window while it exists
  std::condition_variable windowGone_;  // window_ went back to null
  bool handedOver_ = false;
  std::vector<std::thread> locks_;
  std::vector<base::CancelFunc> browserEnds_;  // end the browsers started

  std::thread serveThread_;
};

// appWindowArgs are the browser arguments for url: app mode, a private
// profile folder, no first-run pages, and a 920x640 window centred in the
// work area when one is known (width/height > 0).
std::vector<std::string> appWindowArgs(const std::string& url, const std::string& profileDir, int left, int top,
                                       int width, int height);

}  // namespace tavmir::app
