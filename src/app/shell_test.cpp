// The desktop shell's logic over fakes of the platform: the order native
// window -> browser app window -> default browser with their log lines, the
// once-only tray, close-to-tray, the tray's actions and the lock task.
#include "app/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/event.h"
#include "base/log.h"
#include "base/wait_testing.h"

using namespace tavmir;
using namespace tavmir::app;
using namespace std::chrono_literals;

namespace {

// fakeView is a native window: Run blocks until it is destroyed, or until
// the user closes it and the close handler lets it go.
class fakeView : public WebView {
 public:
  struct record {
    std::atomic<int> shows{0};
    std::string url;
    WebViewOptions opts;
    base::Event running, gone;
    std::function<bool()> onClose;
    std::function<void(const std::string&)> onUnsupported;
    fakeView* view = nullptr;
    bool hidden = false;
  };
  explicit fakeView(std::shared_ptr<record> r) : r_(std::move(r)) { r_->view = this; }
  void SetCloseHandler(std::function<bool()> h) override { r_->onClose = std::move(h); }
  void SetUnsupportedHandler(std::function<void(const std::string&)> fn) override { r_->onUnsupported = std::move(fn); }
  void Navigate(const std::string& url) override { r_->url = url; }
  void Run() override {
    r_->running.Set();
    destroyed_.Wait();
    r_->gone.Set();
  }
  void Show() override {
    r_->shows++;
    r_->hidden = false;
  }
  void Hide() override { r_->hidden = true; }
  void Destroy() override { destroyed_.Set(); }
  // userCloses is the close button: hidden when the handler keeps it.
  void userCloses() {
    if (r_->onClose()) r_->hidden = true;
    else destroyed_.Set();
  }

 private:
  std::shared_ptr<record> r_;
  base::Event destroyed_;
};

class fakeTray : public TrayHost {
 public:
  explicit fakeTray(bool shown, TrayOptions* seen) : shown_(shown), seen_(seen) {}
  Status Run(const TrayOptions& o) override {
    *seen_ = o;
    if (!shown_) return MakeError("tray: no display (no tray icon)");
    o.onShown(true);
    removed_.Wait();
    return OK();
  }
  void Remove() override { removed_.Set(); }

 private:
  bool shown_;
  TrayOptions* seen_;
  base::Event removed_;
};

class fakeLocker : public WindowLocker {
 public:
  fakeLocker(int findAfter, std::atomic<int>* fixes) : findAfter_(findAfter), fixes_(fixes) {}
  std::optional<uint64_t> FindAppWindow() override {
    if (findAfter_ < 0 || searches_++ < findAfter_) return std::nullopt;
    return 7;
  }
  Result<bool> FixSize(uint64_t w) override {
    EXPECT_EQ(w, 7u);
    return (*fixes_)++ == 0;
  }

 private:
  int findAfter_, searches_ = 0;
  std::atomic<int>* fixes_;
};

// world is the fake platform and what happened on it.
struct world {
  bool native = true, trayShown = true, runtimeOK = true, browserStarts = true, defaultOK = true;
  int lockFindAfter = 1;  // searches before the browser window appears; -1: never
  std::vector<std::string> browsers = {"/usr/bin/chromium"};

  std::mutex mu;  // guards view_ and started_ (the shell's threads write them)
  std::shared_ptr<fakeView::record> view_;
  std::vector<std::vector<std::string>> started_;
  std::atomic<int> views{0}, trays{0}, fixes{0}, exits{-1};
  TrayOptions tray;
  std::vector<std::string> defaults;
  std::shared_ptr<base::Event> browserEnd = std::make_shared<base::Event>();
  base::CaptureSink logs;
  base::Logger log{logs.sink()};

  Platform platform() {
    Platform p;
    p.newWebView = [this](const WebViewOptions& o) -> Result<std::unique_ptr<WebView>> {
      if (!native) return MakeError("app: no display");
      views++;
      auto r = std::make_shared<fakeView::record>();
      r->opts = o;
      auto v = std::unique_ptr<WebView>(new fakeView(r));
      std::lock_guard lk(mu);
      view_ = r;
      return v;
    };
    p.newTrayHost = [this] {
      trays++;
      return std::make_unique<fakeTray>(trayShown, &tray);
    };
    p.newLocker = [this] { return std::make_unique<fakeLocker>(lockFindAfter, &fixes); };
    p.workArea = [] { return WorkArea{0, 0, 1280, 800}; };
    p.browsers = [this] { return browsers; };
    p.startBrowser = [this](const base::Context&, const std::string& exe,
                            const std::vector<std::string>& args) -> Result<std::function<void()>> {
      if (!browserStarts || exe.find("/none/") != std::string::npos) return MakeError("process: no such file");
      std::vector<std::string> all = {exe};
      all.insert(all.end(), args.begin(), args.end());
      std::lock_guard lk(mu);
      started_.push_back(all);
      return std::function<void()>([end = browserEnd] { end->Wait(); });
    };
    p.openDefaultBrowser = [this](const std::string& url) -> Status {
      if (!defaultOK) return MakeError("process: no xdg-open");
      defaults.push_back(url);
      return OK();
    };
    p.runtimeDir = [this]() -> Result<std::string> {
      if (!runtimeOK) return MakeError("app: no private folder (neither $XDG_RUNTIME_DIR nor $HOME are set)");
      return std::string("/run/user/1000/tavmir");
    };
    p.probe = [](const std::string&, std::chrono::milliseconds) { return true; };
    p.exit = [this](int status) { exits = status; };
    p.timings.lockSearch = 2s;
    p.timings.lockPause = 1ms;
    p.timings.lockRepeat = 1ms;
    p.timings.exitPoll = 5ms;
    return p;
  }
  bool logged(std::string_view s) const { return logs.Contains(s); }
  std::vector<std::vector<std::string>> started() {
    std::lock_guard lk(mu);
    return started_;
  }
  // view waits (at most 10 s) for the native window to run; null when it
  // did not.
  std::shared_ptr<fakeView::record> view() {
    std::shared_ptr<fakeView::record> v;
    base::testing::WaitUntil(
        [&] {
          std::lock_guard lk(mu);
          if (view_ && view_->running.IsSet()) v = view_;
          return v != nullptr;
        },
        "the native window to run");
    return v;
  }
};

constexpr const char* kURL = "http://127.0.0.1:8770";

}  // namespace

TEST(Window, BrowserArguments) {
  auto args = appWindowArgs("http://127.0.0.1:8770", "/tmp/p", 0, 0, 800, 600);
  EXPECT_EQ(args, (std::vector<std::string>{"--app=http://127.0.0.1:8770", "--user-data-dir=/tmp/p",
                                            "--no-first-run", "--no-default-browser-check",
                                            "--window-position=0,0", "--window-size=920,640"}));
  args = appWindowArgs("u", "p", 100, 50, 1920, 1080);
  EXPECT_EQ(args[4], "--window-position=600,270");
  EXPECT_EQ(appWindowArgs("u", "p", 0, 0, 0, 0).size(), 5u);  // no work area: no position
}

// Where the app opens when the native window is not there: a browser app
// window with the private profile (and the tray, and the lock), else the
// default browser (no tray), else only the address in the log.
TEST(Shell, FallbackOrder) {
  struct fallbackCase {
    const char* name;
    bool runtimeOK, browserStarts, defaultOK;
    std::vector<std::string> browsers;
    const char* line;
    bool browser, tray;
  } cases[] = {
      {"browser", true, true, true, {"/usr/bin/chromium", "/usr/bin/google-chrome"}, "app window opened via chromium",
       true, true},
      {"second browser", true, true, true, {"/opt/none/google-chrome", "/usr/bin/chromium"},
       "app window opened via chromium", true, true},
      {"no browser", true, true, true, {}, "opened http://127.0.0.1:8770 in the default browser", false, false},
      {"browsers fail", true, false, true, {"/usr/bin/chromium"}, "opened http://127.0.0.1:8770 in the default browser",
       false, false},
      {"nothing", true, false, false, {"/usr/bin/chromium"}, "open http://127.0.0.1:8770 manually", false, false},
      {"no private folder", false, true, true, {"/usr/bin/chromium"},
       "app window: app: no private folder (neither $XDG_RUNTIME_DIR nor $HOME are set); using the default browser",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world w;
    w.native = false;
    w.runtimeOK = c.runtimeOK;
    w.browserStarts = c.browserStarts;
    w.defaultOK = c.defaultOK;
    w.browsers = c.browsers;
    {
      Shell shell(w.platform(), "png");
      auto [ctx, cancel] = base::WithCancel(base::Background());
      std::thread stopper([&w, cancel = cancel] {
        // The browser path waits for the context; the others too.
        while (!w.logged("manually") && !w.logged("default browser") && !w.logged("opened via")) {
          std::this_thread::sleep_for(1ms);
        }
        cancel();
      });
      bool stopped = false;
      shell.RunUIWindow(ctx, [&] { stopped = true; }, kURL, [] { return OK(); }, w.log);
      stopper.join();
      EXPECT_TRUE(stopped);
      EXPECT_TRUE(w.logged("native window unavailable: app: no display"));
      EXPECT_TRUE(w.logged("WebView2 unavailable; falling back to a browser window"));
      EXPECT_TRUE(w.logged(c.line)) << testing::PrintToString(w.logs.Messages());
      EXPECT_EQ(!w.started().empty(), c.browser);
      EXPECT_EQ(w.trays.load(), c.tray ? 1 : 0);
      if (c.browser) {
        EXPECT_EQ(w.started()[0][1], "--app=http://127.0.0.1:8770");
        // The profile is a folder of the private one, joined with the
        // platform's separator.
#ifdef _WIN32
        EXPECT_EQ(w.started()[0][2], "--user-data-dir=/run/user/1000/tavmir\\app-window");
#else
        EXPECT_EQ(w.started()[0][2], "--user-data-dir=/run/user/1000/tavmir/app-window");
#endif
        EXPECT_EQ(w.started()[0][5], "--window-position=180,80");
        shell.WaitLocks();
        EXPECT_TRUE(w.logged("app window: compact fixed size, resize/maximize disabled"));
        EXPECT_EQ(w.fixes.load(), Timings{}.lockFixes);
      } else {
        EXPECT_TRUE(w.started().empty() || !c.browserStarts);
      }
      w.browserEnd->Set();
    }
  }
}

// The native window: fixed 960x660 with the title and icon, the tray
// started once with its menu; closing hides it while the tray icon shows,
// the tray's open shows it again, and quit ends the process with 0.
TEST(Shell, NativeWindowAndTray) {
  world w;
  Shell shell(w.platform(), "png");
  bool stopped = false;
  std::thread ui([&] { shell.RunUIWindow(base::Background(), [&] { stopped = true; }, kURL, [] { return OK(); }, w.log); });
  auto v = w.view();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return shell.TrayShown(); }, "the tray icon on screen"));
  EXPECT_EQ(v->opts.title, "Tavmir — удалённый доступ");
  EXPECT_EQ(v->opts.width, 960);
  EXPECT_EQ(v->opts.height, 660);
  EXPECT_TRUE(v->opts.fixedSize);
  EXPECT_EQ(v->opts.iconPNG, "png");
  EXPECT_EQ(v->url, kURL);
  EXPECT_TRUE(w.logged("tray icon added"));
  EXPECT_EQ(w.tray.tooltip, "Tavmir — удалённый доступ");
  ASSERT_EQ(w.tray.menu.size(), 2u);
  EXPECT_EQ(w.tray.menu[0].label, "Открыть Tavmir");
  EXPECT_EQ(w.tray.menu[1].label, "Выход");

  v->view->userCloses();
  EXPECT_TRUE(v->hidden);
  EXPECT_FALSE(v->gone.IsSet());
  w.tray.onCommand(kTrayCommandOpen);
  EXPECT_FALSE(v->hidden);
  v->view->userCloses();
  w.tray.onActivate();  // a left click on the icon
  EXPECT_EQ(v->shows.load(), 2);
  EXPECT_TRUE(w.started().empty()) << "no browser while the native window exists";

  // A second window of the process (the open path) starts no second tray.
  EXPECT_EQ(w.trays.load(), 1);

  // Quitting closes the native window before the process ends.
  w.tray.onCommand(kTrayCommandQuit);
  for (int i = 0; i < 500 && w.exits.load() != 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(w.exits.load(), 0) << "no exit within 5 s of quitting from the tray";
  EXPECT_TRUE(v->gone.IsSet()) << "the native window was not closed before the exit";
  EXPECT_TRUE(w.logged("quit from the tray"));
  ui.join();
  EXPECT_TRUE(stopped);
}

// Without a tray icon on screen nothing could bring a hidden window back:
// closing the native window ends it (and the program).
TEST(Shell, NoTrayIconClosingEnds) {
  world w;
  w.trayShown = false;
  Shell shell(w.platform(), "png");
  bool stopped = false;
  std::thread ui([&] { shell.RunUIWindow(base::Background(), [&] { stopped = true; }, kURL, [] { return OK(); }, w.log); });
  auto v = w.view();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.logged("tray: no display (no tray icon)"); }, "the no-tray line"));
  v->view->userCloses();
  ui.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(w.logged("app window closed with no tray icon shown; stopping"));
}

// On the browser path the tray's open starts another browser window, and
// without a tray the end of the browser is the end of the program.
TEST(Shell, BrowserPathTrayAndEnd) {
  for (bool trayShown : {true, false}) {
    SCOPED_TRACE(trayShown ? "tray" : "no tray");
    world w;
    w.native = false;
    w.trayShown = trayShown;
    Shell shell(w.platform(), "png");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    bool stopped = false;
    std::thread ui([&, ctx = ctx] { shell.RunUIWindow(ctx, [&] { stopped = true; }, kURL, [] { return OK(); }, w.log); });
    ASSERT_TRUE(base::testing::WaitUntil([&] { return w.trays.load() != 0; }, "a tray host"));
    if (trayShown) {
      ASSERT_TRUE(base::testing::WaitUntil([&] { return shell.TrayShown(); }, "the tray icon on screen"));
      w.browserEnd->Set();  // the user closed the browser window: the tray remains
      w.tray.onActivate();
      EXPECT_EQ(w.started().size(), 2u);
      EXPECT_EQ(w.trays.load(), 1);
      cancel();
    } else {
      ASSERT_TRUE(base::testing::WaitUntil([&] { return w.logged("tray: no display"); }, "the no-tray line"));
      w.browserEnd->Set();
    }
    ui.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(w.logged("browser window closed with no tray icon shown; stopping"), !trayShown);
    shell.WaitLocks();
  }
}

// A window for a process that ends right after (open, already running):
// no tray icon, and a native window that closes when the user closes it.
TEST(Shell, OpenOnceStartsNoTray) {
  for (bool native : {true, false}) {
    SCOPED_TRACE(native ? "native" : "browser");
    world w;
    w.native = native;
    Shell shell(w.platform(), "png");
    std::thread t([&] { shell.OpenOnce(kURL, w.log); });
    if (native) {
      w.view()->view->userCloses();
    }
    t.join();
    EXPECT_EQ(w.trays.load(), 0);
    EXPECT_EQ(w.started().size(), native ? 0u : 1u);
    if (!native) {
      EXPECT_TRUE(w.logged("app window: compact fixed size, resize/maximize disabled"));
    }
    w.browserEnd->Set();
  }
}

// A page the native window cannot show moves to a browser app window.
TEST(Shell, UnsupportedPageMovesToBrowser) {
  world w;
  Shell shell(w.platform(), "png");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread ui([&, ctx = ctx] { shell.RunUIWindow(ctx, [] {}, kURL, [] { return OK(); }, w.log); });
  auto v = w.view();
  v->onUnsupported("no avc1.640033 video decoder");
  v->onUnsupported("no avc1.640033 video decoder");  // once is enough
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !w.started().empty(); }, "a browser started"));
  EXPECT_TRUE(w.logged(
      "native window cannot show this page (no avc1.640033 video decoder); opening it in a browser window"));
  EXPECT_FALSE(w.logged("WebView2 unavailable"));
  cancel();
  ui.join();
  EXPECT_EQ(w.started().size(), 1u);
  EXPECT_EQ(w.trays.load(), 1);
  shell.WaitLocks();
  w.browserEnd->Set();
}

// The lock task gives up after its time when the browser window never
// shows, leaving it resizable.
TEST(Shell, LockGivesUp) {
  world w;
  w.native = false;
  w.lockFindAfter = -1;
  Platform p = w.platform();
  p.timings.lockSearch = 30ms;
  Shell shell(std::move(p), "png");
  shell.OpenOnce(kURL, w.log);
  EXPECT_TRUE(w.logged("app window: Tavmir window not found to lock (staying resizable)"));
  EXPECT_EQ(w.fixes.load(), 0);
  w.browserEnd->Set();
}

// An app server that never answers holds the window back only for the
// wait's limit.
TEST(Shell, SilentServerDoesNotHoldTheWindow) {
  world w;
  w.native = false;
  Platform p = w.platform();
  std::atomic<int> probes{0};
  p.probe = [&](const std::string&, std::chrono::milliseconds) {
    probes++;
    return false;
  };
  p.timings.uiWait = 50ms;
  p.timings.uiPause = 5ms;
  Shell shell(std::move(p), "png");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread ui([&, ctx = ctx] { shell.RunUIWindow(ctx, [] {}, kURL, [] { return OK(); }, w.log); });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !w.started().empty(); }, "a browser started"));
  EXPECT_GT(probes.load(), 1);
  cancel();
  ui.join();
  shell.WaitLocks();
  w.browserEnd->Set();
}

// A stop request closes the native window; the shell then stops the
// program in order.
TEST(Shell, StopRequestClosesTheNativeWindow) {
  world w;
  Shell shell(w.platform(), "png");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool stopped = false;
  std::thread ui([&, ctx = ctx] { shell.RunUIWindow(ctx, [&] { stopped = true; }, kURL, [] { return OK(); }, w.log); });
  auto v = w.view();
  cancel();
  ui.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(v->gone.IsSet());
  EXPECT_TRUE(w.started().empty());
}
