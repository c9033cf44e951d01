// The desktop shell's logic: the same on every platform.
#include "app/shell.h"

#include <filesystem>

#include "base/paths.h"

namespace tavmir::app {

namespace {

constexpr int kBrowserWidth = 920;
constexpr int kBrowserHeight = 640;

std::string fileName(const std::string& path) { return base::PathToUTF8(base::PathFromUTF8(path).filename()); }

// withoutQuery is an address without its query: the app's entry address
// carries its secret there, which the log shows only where a person must
// open the address by hand.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

std::vector<std::string> appWindowArgs(const std::string& url, const std::string& profileDir, int left, int top,
                                       int width, int height) {
  std::vector<std::string> args = {"--app=" + url, "--user-data-dir=" + profileDir, "--no-first-run",
                                   "--no-default-browser-check"};
  if (width > 0 && height > 0) {
    int x = left + (width - kBrowserWidth) / 2;
    int y = top + (height - kBrowserHeight) / 2;
    if (x < left) x = left;
    if (y < top) y = top;
    args.push_back("--window-position=" + std::to_string(x) + "," + std::to_string(y));
  }
  args.push_back("--window-size=" + std::to_string(kBrowserWidth) + "," + std::to_string(kBrowserHeight));
  return args;
}

Shell::Shell(Platform p, std::string_view iconPNG) : p_(std::move(p)), icon_(iconPNG) {
  std::tie(life_, endLife_) = base::WithCancel(base::Background());
}

Shell::~Shell() {
  endLife_();
  if (quitThread_.joinable()) quitThread_.join();
  if (tray_) tray_->Remove();
  if (trayThread_.joinable()) trayThread_.join();
  WaitLocks();
  if (serveThread_.joinable()) serveThread_.join();
}

void Shell::RunUIWindow(const base::Context& ctx, const std::function<void()>& stop, const std::string& url,
                        std::function<Status()> serve, base::Logger& log) {
  ctx_ = ctx;
  url_ = url;
  log_ = &log;
  serveThread_ = std::thread([serve = std::move(serve), &log] {
    if (auto st = serve(); !st) log.Printf("app server: %s", st.error().what());
  });
  WaitForUI(url);

  Native n = OpenNativeWindow(ctx, url, log, true);
  if (n == Native::Closed) {
    stop();
    return;
  }
  if (n == Native::Unavailable) log.Log("WebView2 unavailable; falling back to a browser window");
  std::shared_ptr<base::Event> browserEnded = OpenWindow(ctx, url, log, true);
  // Without a tray icon nothing else could bring the app back or quit it:
  // the end of the browser window the program started is its end too.
  while (!ctx.WaitFor(p_.timings.exitPoll)) {
    if (browserEnded && browserEnded->IsSet() && !trayShown_.load()) {
      log.Log("browser window closed with no tray icon shown; stopping");
      break;
    }
  }
  stop();
}

void Shell::OpenOnce(const std::string& url, base::Logger& log) {
  if (OpenNativeWindow(base::Background(), url, log, false) == Native::Closed) return;
  (void)OpenWindow(base::Background(), url, log, false);
  // The process ends after this: give the lock task its time first.
  WaitLocks();
}

Shell::Native Shell::OpenNativeWindow(const base::Context& ctx, const std::string& url, base::Logger& log,
                                      bool withTray) {
  auto view = p_.newWebView(WebViewOptions{
      .title = std::string(kAppTitle),
      .width = kNativeWidth,
      .height = kNativeHeight,
      .fixedSize = true,
      .iconPNG = icon_,
  });
  if (!view) {
    log.Printf("native window unavailable: %s", view.error().what());
    return Native::Unavailable;
  }
  WebView* w = view->get();
  w->SetCloseHandler([this, withTray, &log] { return onWindowClose(withTray, log); });
  w->SetUnsupportedHandler([this, w, &log](const std::string& reason) {
    {
      std::lock_guard lk(mu_);
      if (handedOver_) return;
      handedOver_ = true;
    }
    log.Printf("native window cannot show this page (%s); opening it in a browser window", reason.c_str());
    w->Destroy();
  });
  {
    std::lock_guard lk(mu_);
    window_ = w;
    handedOver_ = false;
  }
  if (withTray) startTrayOnce(ctx_, url, log);
  w->Navigate(url);
  {
    // A stop request closes the window, which ends the program in order.
    auto closeOnStop = ctx.OnCancel([w] { w->Destroy(); });
    w->Run();
  }
  bool handedOver;
  {
    std::lock_guard lk(mu_);
    window_ = nullptr;
    handedOver = handedOver_;
  }
  windowGone_.notify_all();
  view->reset();
  return handedOver ? Native::HandedOver : Native::Closed;
}

bool Shell::onWindowClose(bool withTray, base::Logger& log) {
  if (trayShown_.load()) return true;  // hidden; the tray brings it back
  if (withTray) log.Log("app window closed with no tray icon shown; stopping");
  return false;
}

std::shared_ptr<base::Event> Shell::OpenWindow(const base::Context& ctx, const std::string& url, base::Logger& log,
                                               bool withTray) {
  std::vector<std::string> browsers;
  std::string profile;
  if (auto dir = p_.runtimeDir()) {
    profile = base::PathToUTF8(base::PathFromUTF8(*dir) / "app-window");
    browsers = p_.browsers();
  } else if (!p_.browsers().empty()) {
    // Without a private profile the browser would join the user's own
    // session (and its windows); the default browser gets the address.
    log.Printf("app window: %s; using the default browser", dir.error().what());
  }
  if (!browsers.empty()) {
    WorkArea wa;
    if (auto a = p_.workArea()) wa = *a;
    auto args = appWindowArgs(url, profile, wa.left, wa.top, wa.width, wa.height);
    for (const auto& exe : browsers) {
      // Each browser ends with ctx, or with the tray's "Выход".
      auto [bctx, bcancel] = base::WithCancel(ctx);
      auto wait = p_.startBrowser(bctx, exe, args);
      if (!wait) {
        bcancel();
        continue;
      }
      {
        std::lock_guard lk(mu_);
        browserEnds_.push_back(bcancel);
      }
      log.Printf("app window opened via %s", fileName(exe).c_str());
      {
        std::lock_guard lk(mu_);
        locks_.emplace_back([this, &log] { lockAppWindow(log); });
      }
      if (withTray) startTrayOnce(ctx, url, log);
      auto ended = std::make_shared<base::Event>();
      std::thread([wait = std::move(*wait), ended] {
        wait();
        ended->Set();
      }).detach();
      return ended;
    }
  }
  if (p_.openDefaultBrowser(url)) {
    log.Printf("opened %s in the default browser", withoutQuery(url).c_str());
  } else {
    log.Printf("open %s manually", url.c_str());
  }
  return nullptr;
}

void Shell::WaitForUI(const std::string& url) {
  const auto deadline = std::chrono::steady_clock::now() + p_.timings.uiWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p_.probe(url, p_.timings.uiProbe)) return;
    if (life_.WaitFor(p_.timings.uiPause)) return;
  }
}

void Shell::startTrayOnce(const base::Context& ctx, const std::string& url, base::Logger& log) {
  std::call_once(trayOnce_, [&] {
    // What TrayOpen needs when no native window exists.
    ctx_ = ctx;
    url_ = url;
    log_ = &log;
    tray_ = p_.newTrayHost();
    TrayOptions o{
        .tooltip = std::string(kAppTitle),
        .iconPNG = icon_,
        .menu = {{kTrayCommandOpen, std::string(kTrayOpen)}, {kTrayCommandQuit, std::string(kTrayQuit)}},
        .onActivate = [this] { TrayOpen(); },
        .onCommand =
            [this](int id) {
              if (id == kTrayCommandOpen) TrayOpen();
              if (id == kTrayCommandQuit) TrayQuit();
            },
        .onShown =
            [this, &log](bool shown) {
              // The line goes out before the flag: whoever sees the icon
              // shown also finds it in the log.
              if (shown && !trayAdded_.exchange(true)) log.Log("tray icon added");
              trayShown_.store(shown);
            },
    };
    trayThread_ = std::thread([this, o = std::move(o), &log] {
      if (auto st = tray_->Run(o); !st) log.Log(st.error().what());
      trayShown_.store(false);
    });
  });
}

void Shell::TrayOpen() {
  {
    std::lock_guard lk(mu_);
    if (window_ != nullptr && !handedOver_) {
      window_->Show();
      return;
    }
  }
  if (log_ != nullptr) (void)OpenWindow(ctx_, url_, *log_, true);
}

void Shell::TrayQuit() {
  // The work runs on a thread of its own: closing the native window may
  // need the tray's thread to answer (it owned the foreground for the
  // menu), so that thread must not wait for it.
  if (quitting_.exchange(true)) return;
  quitThread_ = std::thread([this] { quit(); });
}

void Shell::quit() {
  if (log_ != nullptr) log_->Log("quit from the tray");
  {
    // The native window closes its view and lets the web view go before the
    // process ends; the bound keeps a web view that hangs from holding the
    // exit.
    std::unique_lock lk(mu_);
    if (window_ != nullptr && !handedOver_) {
      window_->Destroy();
      windowGone_.wait_for(lk, std::chrono::seconds(5), [&] { return window_ == nullptr; });
    }
  }
  if (tray_) tray_->Remove();
  // The browser windows this process opened would show a dead page.
  std::vector<base::CancelFunc> ends;
  {
    std::lock_guard lk(mu_);
    ends.swap(browserEnds_);
  }
  for (auto& end : ends) end();
  p_.exit(0);
}

void Shell::WaitLocks() {
  std::vector<std::thread> running;
  {
    std::lock_guard lk(mu_);
    running.swap(locks_);
  }
  for (auto& t : running) t.join();
}

void Shell::lockAppWindow(base::Logger& log) {
  auto locker = p_.newLocker();
  const auto deadline = std::chrono::steady_clock::now() + p_.timings.lockSearch;
  while (locker && std::chrono::steady_clock::now() < deadline) {
    if (auto w = locker->FindAppWindow()) {
      for (int i = 0; i < p_.timings.lockFixes; i++) {
        auto changed = locker->FixSize(*w);
        if (i == 0 && changed && *changed) log.Log("app window: compact fixed size, resize/maximize disabled");
        if (life_.WaitFor(p_.timings.lockRepeat)) return;
      }
      return;
    }
    if (life_.WaitFor(p_.timings.lockPause)) return;
  }
  log.Log("app window: Tavmir window not found to lock (staying resizable)");
}

}  // namespace tavmir::app
