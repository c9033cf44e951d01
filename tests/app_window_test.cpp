// The default mode's app window and tray icon, and the open command, with
// the real tavmir on a private Xvfb desktop: openbox as the window manager,
// trayer as the tray (an XEmbed host) and a session bus of the test's own,
// on which the tray menu is read and driven as a StatusNotifier host does
// (com.canonical.dbusmenu) and through the icon itself (left and right
// clicks with xdotool). Windows are found and closed with xdotool,
// their size hints read with xprop. Screenshots of the native window go to
// <build>/test-output/app_window/.
// test-modules: base
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <set>
#include <thread>

#include "base/bytes.h"
#include "base/net.h"
#include "base/process.h"
#include "child_process.h"
#include "desktop/xvfb_test_server.h"
#include "programs.h"

using namespace tavmir;
using namespace std::chrono_literals;
using tavmir::testing::ChildProcess;
using tavmir::testing::MakeTempDir;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "Tavmir — удалённый доступ";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/tavmir/Menu";

bool onPath(const char* name) { return static_cast<bool>(base::LookPath(name)); }

// output runs args with env and returns its standard output ("" when it
// could not run).
std::string output(std::vector<std::string> args, std::vector<std::string> env) {
  auto p = base::Process::Start(base::Background(), {.args = std::move(args),
                                                     .env = std::move(env),
                                                     .stdinMode = base::Stdio::Null,
                                                     .stdoutMode = base::Stdio::Pipe,
                                                     .stderrMode = base::Stdio::Null});
  if (!p) return "";
  std::string out;
  uint8_t buf[4096];
  while (auto n = (*p)->Read(buf, sizeof buf)) out.append(reinterpret_cast<char*>(buf), *n);
  (void)(*p)->WaitExitCode();
  return out;
}

// eventually polls check every 100 ms for up to limit.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// spawned is a helper program of the desktop, ended with the fixture.
struct spawned {
  pid_t pid = -1;
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    pid = desktop::testing::SpawnQuiet(argv, env);
  }
  // stop asks the program to end and gives it 5 s; then it is killed (an
  // openbox that took SIGTERM while busy once never ended, and the test
  // hung in its teardown).
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid = -1;
  }
  ~spawned() { stop(); }
};

struct geometry {
  int width = 0, height = 0;
};

// desktop is a private X desktop: Xvfb, openbox, a session bus, and a tray
// when asked for.
class desktopEnv {
 public:
  explicit desktopEnv(bool withTray) {
    x_ = std::make_unique<desktop::testing::Xvfb>(
        desktop::testing::Xvfb::Options{.screen = "1280x800x24", .twoMonitors = false});
    if (!x_->Start()) return;
    dir_ = MakeTempDir("app-window");
    ::mkdir((dir_ + "/run").c_str(), 0700);
    ::mkdir((dir_ + "/home").c_str(), 0700);
    bus_ = "unix:path=" + dir_ + "/bus";
    dbus_.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_}, {});
    wm_.start({"openbox"}, {"DISPLAY=" + x_->name()});
    if (withTray) {
      tray_.start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height",
                   "24", "--SetDockType", "true"},
                  {"DISPLAY=" + x_->name()});
    }
    ready_ = eventually([&] { return fs::exists(dir_ + "/bus"); }, 5s) &&
             eventually([&] { return !run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).empty(); }, 5s);
    // trayer owns the tray selection once its panel exists.
    if (withTray) ready_ = ready_ && eventually([&] { return !run({"xdotool", "search", "--class", "trayer"}).empty(); });
  }
  ~desktopEnv() {
    tray_.stop();
    wm_.stop();
    dbus_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool ready() const { return ready_; }
  const std::string& dir() const { return dir_; }
  std::string display() const { return x_->name(); }

  // env is what a tavmir on this desktop gets.
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> e = {"DISPLAY=" + x_->name(), "DBUS_SESSION_BUS_ADDRESS=" + bus_,
                                  "XDG_RUNTIME_DIR=" + dir_ + "/run", "HOME=" + dir_ + "/home"};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

  std::string run(std::vector<std::string> args) const { return output(std::move(args), env()); }

  // appWindows lists the visible windows titled exactly as the app window
  // (not the tray icon, which carries the same title as its tooltip).
  std::vector<std::string> appWindows(const std::string& title = kTitle) const {
    std::vector<std::string> out;
    std::istringstream ids(run({"xdotool", "search", "--onlyvisible", "--name", title}));
    for (std::string id; std::getline(ids, id);) {
      if (run({"xdotool", "getwindowname", id}) != title + "\n") continue;
      if (size(id).width < 200) continue;
      out.push_back(id);
    }
    return out;
  }
  geometry size(const std::string& id) const {
    std::smatch m;
    std::string g = run({"xdotool", "getwindowgeometry", id});
    geometry r;
    if (std::regex_search(g, m, std::regex("Geometry: (\\d+)x(\\d+)"))) {
      r.width = std::stoi(m[1]);
      r.height = std::stoi(m[2]);
    }
    return r;
  }
  // fixedTo reports whether the window's size hints hold it to w x h.
  bool fixedTo(const std::string& id, int w, int h) const {
    std::string hints = run({"xprop", "-id", id, "WM_NORMAL_HINTS"});
    std::string size = std::to_string(w) + " by " + std::to_string(h);
    return hints.find("minimum size: " + size) != std::string::npos &&
           hints.find("maximum size: " + size) != std::string::npos;
  }
  // close asks the window manager to close the window, as Alt+F4 does.
  // close asks the window manager to close window id (Alt+F4 to the active
  // window). The keys are pressed only while id is the active window, and
  // again when a press did not take it off the screen within 3 s (a busy
  // machine may lose the activation or the keys); at most 15 s.
  void close(const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    do {
      (void)run({"timeout", "5", "xdotool", "windowactivate", "--sync", id});
      if (run({"xdotool", "getactivewindow"}) != id + "\n") {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      (void)run({"xdotool", "key", "alt+F4"});
      for (int i = 0; i < 30; i++) {
        if (!visible(id)) return;
        std::this_thread::sleep_for(100ms);
      }
    } while (std::chrono::steady_clock::now() < deadline);
  }
  bool visible(const std::string& id) const {
    std::istringstream ids(run({"xdotool", "search", "--onlyvisible", "--name", kTitle}));
    for (std::string line; std::getline(ids, line);) {
      if (line == id) return true;
    }
    return false;
  }
  // trayIcon is the icon window inside trayer's panel.
  std::string trayIcon() const {
    std::istringstream ids(run({"xdotool", "search", "--onlyvisible", "--name", kTitle}));
    for (std::string id; std::getline(ids, id);) {
      if (size(id).width > 0 && size(id).width < 64) return id;
    }
    return "";
  }
  void click(const std::string& id) const { (void)run({"xdotool", "mousemove", "--window", id, "4", "4", "click", "1"}); }

  // menu reads the tray menu's items (label -> id) from the tavmir whose
  // bus connection exports it.
  std::map<std::string, std::string> menu(std::string* owner) const {
    std::istringstream names(run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                  "org.freedesktop.DBus.ListNames"}));
    const std::regex unique("\"(:[0-9.]+)\"");
    const std::regex item("int32 (\\d+)\\s+array \\[\\s+dict entry\\(\\s+string \"label\"\\s+variant\\s+string \"([^\"]*)\"");
    for (std::string line; std::getline(names, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, unique)) continue;
      std::string name = m[1];
      std::string layout = run({"dbus-send", "--session", "--print-reply", "--reply-timeout=2000", "--dest=" + name,
                                kMenuPath, "com.canonical.dbusmenu.GetLayout", "int32:0", "int32:-1",
                                "array:string:label"});
      std::map<std::string, std::string> items;
      for (std::sregex_iterator it(layout.begin(), layout.end(), item), end; it != end; ++it) {
        if ((*it)[1] != "0") items[(*it)[2]] = (*it)[1];  // 0 is the menu itself
      }
      if (!items.empty()) {
        if (owner != nullptr) *owner = name;
        return items;
      }
    }
    return {};
  }
  // choose clicks a tray menu item as a StatusNotifier host does.
  bool choose(const std::string& label) const {
    std::string owner;
    auto items = menu(&owner);
    if (items.count(label) == 0) return false;
    (void)run({"dbus-send", "--session", "--print-reply", "--dest=" + owner, kMenuPath, "com.canonical.dbusmenu.Event",
               "int32:" + items[label], "string:clicked", "variant:int32:0", "uint32:0"});
    return true;
  }

  // chooseByRightClick opens the XEmbed icon's menu with a right click and
  // clicks the item in the given row (0: first) of rows; false when no
  // menu appeared.
  bool chooseByRightClick(int row, int rows) const {
    auto visible = [&] {
      std::istringstream ids(run({"xdotool", "search", "--onlyvisible", "--classname", "tavmir"}));
      std::set<std::string> out;
      for (std::string id; std::getline(ids, id);) out.insert(id);
      return out;
    };
    std::set<std::string> before = visible();
    (void)run({"xdotool", "mousemove", "--window", trayIcon(), "4", "4", "click", "3"});
    std::string popup;
    if (!eventually([&] {
          for (const auto& id : visible())
            if (before.count(id) == 0) popup = id;
          return !popup.empty();
        }, 5s)) {
      return false;
    }
    std::smatch m;
    std::string g = run({"xdotool", "getwindowgeometry", popup});
    if (!std::regex_search(g, m, std::regex("Position: (\\d+),(\\d+)[\\s\\S]*Geometry: (\\d+)x(\\d+)"))) return false;
    int x = std::stoi(m[1]) + std::stoi(m[3]) / 2;
    int y = std::stoi(m[2]) + std::stoi(m[4]) * (2 * row + 1) / (2 * rows);
    // The menu selects the item under the pointer on a motion.
    (void)run({"xdotool", "mousemove", std::to_string(x), std::to_string(y - 2)});
    std::this_thread::sleep_for(300ms);
    (void)run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    return true;
  }

  // screenshot keeps the screen as test-output/app_window/<name>.png.
  void screenshot(const std::string& name) const {
    fs::path outDir = fs::path(tavmir::testing::BinDir()).parent_path() / "test-output" / "app_window";
    fs::create_directories(outDir);
    (void)output({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i", display(),
                  "-frames:v", "1", (outDir / (name + ".png")).string()},
                 {});
    EXPECT_TRUE(fs::exists(outDir / (name + ".png"))) << name;
  }

 private:
  std::unique_ptr<desktop::testing::Xvfb> x_;
  std::string dir_, bus_;
  spawned dbus_, wm_, tray_;
  bool ready_ = false;
};

std::string freeAddr() {
  auto l = base::ListenTCP("127.0.0.1:0");
  return (*l)->Addr();
}

// A relay address where nothing answers: the host role keeps retrying, which
// the window does not care about.
std::string deadRelay() { return freeAddr(); }

bool haveDesktopTools() {
  for (const char* p : {"openbox", "trayer", "dbus-daemon", "dbus-send", "xdotool", "xprop", "ffmpeg"}) {
    if (!onPath(p)) return false;
  }
  return true;
}

// startApp starts tavmir in its default mode on desk; it skips the test
// when this build has no native window.
void startApp(ChildProcess& app, const desktopEnv& desk, const std::string& listen, std::vector<std::string> extra = {},
              std::vector<std::string> env = {}) {
  std::vector<std::string> args = {TAVMIR_BIN, "-listen", listen, "-server", deadRelay(), "-data",
                                   desk.dir() + "/data"};
  args.insert(args.end(), extra.begin(), extra.end());
  ASSERT_TRUE(app.Start(args, desk.env(std::move(env))));
  ASSERT_TRUE(app.WaitLog("Tavmir app on", 10s)) << app.Log();
}

// rootChromium: chromium refuses to run as root without --no-sandbox; as
// root the test puts a chromium of its own first on PATH that adds it. The
// environment entry to give tavmir.
std::vector<std::string> rootChromium(const desktopEnv& desk) {
  fs::create_directories(desk.dir() + "/bin");
  std::ofstream(desk.dir() + "/bin/chromium")
      << "#!/bin/sh\nexec " << *base::LookPath("chromium") << " --no-sandbox \"$@\"\n";
  fs::permissions(desk.dir() + "/bin/chromium", fs::perms::owner_all);
  return {"PATH=" + desk.dir() + "/bin:" + std::getenv("PATH")};
}

#define REQUIRE_DESKTOP(desk)                                                       \
  if (!haveDesktopTools()) GTEST_SKIP() << "openbox, trayer, dbus or xdotool missing"; \
  ASSERT_TRUE((desk).ready())

}  // namespace

// The whole life of the native window with a tray: one fixed 960x660
// window, the tray icon and its menu, close-to-tray and back (by the menu
// and by a click on the icon), a second start and the open command showing
// windows onto the running app, and "Выход" ending it with status 0.
TEST(AppWindow, NativeWindowWithTray) {
  desktopEnv desk(true);
  REQUIRE_DESKTOP(desk);
  std::string listen = freeAddr();
  ChildProcess app;
  startApp(app, desk, listen);
  if (!eventually([&] { return !desk.appWindows().empty() || app.Log().find("native window unavailable") != std::string::npos; })) {
    FAIL() << app.Log();
  }
  if (app.Log().find("native window unavailable") != std::string::npos) GTEST_SKIP() << "no native window: " << app.Log();

  auto wins = desk.appWindows();
  ASSERT_EQ(wins.size(), 1u) << app.Log();
  std::string win = wins[0];
  EXPECT_EQ(desk.size(win).width, 960);
  EXPECT_EQ(desk.size(win).height, 660);
  EXPECT_TRUE(desk.fixedTo(win, 960, 660)) << desk.run({"xprop", "-id", win, "WM_NORMAL_HINTS"});

  ASSERT_TRUE(app.WaitLog("tray icon added", 15s)) << app.Log();
  EXPECT_FALSE(desk.trayIcon().empty());
  std::map<std::string, std::string> items;
  ASSERT_TRUE(eventually([&] { return (items = desk.menu(nullptr)).size() == 2; }))
      << app.Log() << desk.run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                               "org.freedesktop.DBus.ListNames"});
  EXPECT_EQ(items.count("Открыть Tavmir"), 1u);
  EXPECT_EQ(items.count("Выход"), 1u);
  EXPECT_LT(std::stoi(items["Открыть Tavmir"]), std::stoi(items["Выход"])) << "open comes first";

  // The app page, once it has drawn.
  std::this_thread::sleep_for(1500ms);
  desk.screenshot("native-app-page");

  // Closing hides it; the app keeps running; the menu brings it back.
  desk.close(win);
  ASSERT_TRUE(eventually([&] { return desk.appWindows().empty(); })) << app.Log();
  EXPECT_TRUE(base::DialTCP(listen, base::Background()));
  ASSERT_TRUE(desk.choose("Открыть Tavmir"));
  ASSERT_TRUE(eventually([&] { return desk.appWindows() == std::vector<std::string>{win}; }))
      << app.Log() << win << "\n" << desk.run({"xdotool", "search", "--onlyvisible", "--name", "Tavmir"});
  // And a click on the icon does too.
  desk.close(win);
  ASSERT_TRUE(eventually([&] { return desk.appWindows().empty(); })) << app.Log();
  desk.click(desk.trayIcon());
  ASSERT_TRUE(eventually([&] { return desk.appWindows() == std::vector<std::string>{win}; })) << app.Log();

  // A second start on the same address and the open command each show a
  // window onto the running app (without a tray of their own) and end with
  // it.
  for (bool openCommand : {false, true}) {
    SCOPED_TRACE(openCommand ? "open" : "second start");
    ChildProcess other;
    std::vector<std::string> args = openCommand
                                        ? std::vector<std::string>{TAVMIR_BIN, "open", listen}
                                        : std::vector<std::string>{TAVMIR_BIN, "-listen", listen, "-server",
                                                                   deadRelay(), "-data", desk.dir() + "/data2"};
    ASSERT_TRUE(other.Start(args, desk.env()));
    if (!openCommand) {
      EXPECT_TRUE(other.WaitLog("Tavmir is already running; opening its window", 10s)) << other.Log();
    }
    ASSERT_TRUE(eventually([&] { return desk.appWindows().size() == 2; })) << other.Log();
    std::string second;
    for (const auto& w : desk.appWindows())
      if (w != win) second = w;
    EXPECT_EQ(desk.size(second).width, 960);
    desk.close(second);
    EXPECT_EQ(other.WaitFor(20s), 0) << other.Log();
    EXPECT_EQ(other.Log().find("device id:"), std::string::npos) << "no host role: " << other.Log();
    EXPECT_EQ(other.Log().find("tray icon added"), std::string::npos) << other.Log();
  }
  EXPECT_EQ(desk.appWindows(), std::vector<std::string>{win});

  // "Выход" from the icon's own menu (a right click).
  ASSERT_TRUE(desk.chooseByRightClick(1, 2));
  EXPECT_EQ(app.WaitFor(20s), 0) << app.Log();
  EXPECT_TRUE(eventually([&] { return desk.appWindows().empty() && desk.trayIcon().empty(); }));
}

// Without a tray nothing could bring a hidden window back: closing it ends
// the program (status 0). A stop request closes the window and ends the
// program in order too, tray or not.
TEST(AppWindow, ClosingWithoutTrayOrAStopRequestEnds) {
  for (bool stopRequest : {false, true}) {
    SCOPED_TRACE(stopRequest ? "stop request" : "closed without a tray");
    desktopEnv desk(stopRequest);
    REQUIRE_DESKTOP(desk);
    ChildProcess app;
    startApp(app, desk, freeAddr());
    // The window found here is the one closed below: a second search may
    // briefly miss it while it is mapped or resized.
    std::string window;
    ASSERT_TRUE(eventually([&] {
      auto ws = desk.appWindows();
      if (ws.size() == 1) window = ws[0];
      return !window.empty() || app.Log().find("native window unavailable") != std::string::npos;
    })) << app.Log();
    if (app.Log().find("native window unavailable") != std::string::npos) GTEST_SKIP() << "no native window";
    if (stopRequest) {
      ASSERT_TRUE(app.WaitLog("tray icon added", 15s)) << app.Log();
      EXPECT_EQ(app.Stop(), 0) << app.Log();
      continue;
    }
    desk.close(window);
    EXPECT_EQ(app.WaitFor(20s), 0) << app.Log();
    EXPECT_NE(app.Log().find("app window closed with no tray icon shown; stopping"), std::string::npos) << app.Log();
  }
}

// With the native window switched off: chromium in app mode with the
// private profile, its window locked to its size, the tray; "Выход" ends
// the program and the browser it started.
TEST(AppWindow, BrowserAppWindow) {
  desktopEnv desk(true);
  REQUIRE_DESKTOP(desk);
  if (!onPath("chromium")) GTEST_SKIP() << "chromium missing";
  std::string listen = freeAddr();
  ChildProcess app;
  std::vector<std::string> env = {"TAVMIR_NATIVE_WINDOW=0"};
  if (::geteuid() == 0) {
    auto more = rootChromium(desk);
    env.insert(env.end(), more.begin(), more.end());
  }
  startApp(app, desk, listen, {}, env);
  ASSERT_TRUE(app.WaitLog("WebView2 unavailable; falling back to a browser window", 15s)) << app.Log();
  ASSERT_TRUE(app.WaitLog("app window opened via chromium", 15s)) << app.Log();
  ASSERT_TRUE(app.WaitLog("app window: compact fixed size, resize/maximize disabled", 30s)) << app.Log();
  std::string profile = desk.dir() + "/run/tavmir/app-window";
  EXPECT_TRUE(fs::is_directory(profile));
  struct stat sb{};
  ASSERT_EQ(::stat((desk.dir() + "/run/tavmir").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  // Its window: found by its title, which holds "Tavmir", and fixed.
  std::vector<std::string> wins;
  ASSERT_TRUE(eventually([&] {
    wins.clear();
    std::istringstream ids(desk.run({"xdotool", "search", "--onlyvisible", "--class", "[Cc]hromium"}));
    for (std::string id; std::getline(ids, id);)
      if (desk.run({"xdotool", "getwindowname", id}).find("Tavmir") != std::string::npos) wins.push_back(id);
    return !wins.empty();
  }));
  geometry g = desk.size(wins[0]);
  EXPECT_TRUE(desk.fixedTo(wins[0], g.width, g.height)) << desk.run({"xprop", "-id", wins[0], "WM_NORMAL_HINTS"});
  desk.screenshot("browser-app-window");

  ASSERT_TRUE(app.WaitLog("tray icon added", 15s)) << app.Log();
  ASSERT_TRUE(eventually([&] { return desk.choose("Выход"); })) << app.Log();
  EXPECT_EQ(app.WaitFor(20s), 0) << app.Log();
  EXPECT_TRUE(eventually([&] { return desk.run({"xdotool", "search", "--onlyvisible", "--class", "[Cc]hromium"}).empty(); }));
}

// The viewer pages in the native window: a relay, a host on a screen of
// its own, and the app connecting to it; the window follows to the viewer
// page. The Motion-JPEG viewer shows in the native window. The H.264
// viewer needs a WebCodecs decoder for the stream's codec: where WebKitGTK
// has none (no GStreamer decoder for it), the page moves to a browser app
// window, which the tray then serves.
TEST(AppWindow, NativeWindowShowsTheViewerPages) {
  if (!haveDesktopTools()) GTEST_SKIP() << "openbox, trayer, dbus or xdotool missing";
  std::string dir = MakeTempDir("app-window-viewer");
  tavmir::testing::relayProc relay;
  relay.start(tavmir::testing::freePort(), dir + "/relay");
  desktop::testing::Xvfb hostScreen(desktop::testing::Xvfb::Options{.screen = "1024x768x24", .twoMonitors = false});
  ASSERT_TRUE(hostScreen.Start());
  spawned term;
  term.start({"xterm", "-geometry", "80x24+40+40", "-e", "bash", "-c", "echo Tavmir viewer page; sleep 600"},
             {"DISPLAY=" + hostScreen.name()});
  tavmir::testing::hostProc host;
  host.start(relay, dir + "/host", {}, {"DISPLAY=" + hostScreen.name()});

  // GStreamer's own switch ranks its H.264 decoder out, as on a machine
  // without it.
  struct viewerCase {
    std::string codec;
    std::vector<std::string> env;
    bool native;  // the page stays in the native window
    std::string picture;
  } cases[] = {
      {"tiles", {}, true, "native-viewer-page"},
      {"h264", {}, true, "native-h264-viewer-page"},
      {"h264", {"GST_PLUGIN_FEATURE_RANK=avdec_h264:NONE"}, false, "h264-viewer-page-in-browser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    desktopEnv desk(true);
    ASSERT_TRUE(desk.ready());
    std::string code = host.latestCode();
    ASSERT_FALSE(code.empty());
    std::string listen = freeAddr();
    ChildProcess app;
    std::vector<std::string> env = c.env;
    if (::geteuid() == 0) {
      auto more = rootChromium(desk);
      env.insert(env.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(app.Start({TAVMIR_BIN, "-listen", listen, "-server", relay.addr, "-pin", relay.pin, "-data",
                           desk.dir() + "/data", "-codec", c.codec},
                          desk.env(env)));
    ASSERT_TRUE(eventually([&] {
      return desk.appWindows().size() == 1 || app.Log().find("native window unavailable") != std::string::npos;
    })) << app.Log();
    if (app.Log().find("native window unavailable") != std::string::npos) GTEST_SKIP() << "no native window";

    auto s = base::DialTCP(listen, base::Background());
    ASSERT_TRUE(s);
    std::string body = "id=" + host.deviceId + "&code=" + code + "&password=" + code;
    std::string token;
    std::getline(std::ifstream(desk.dir() + "/data/app-token"), token);
    std::string req = "POST /connect HTTP/1.1\r\nHost: " + listen + "\r\nX-Tavmir-Token: " + token +
                      "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_TRUE((*s)->Write(AsBytes(req)));
    ASSERT_TRUE(app.WaitLog("connected to", 20s)) << app.Log();
    if (c.native) {
      // The app page polls the session state and reloads into the viewer
      // page, which then shows the host's screen: time for that before the
      // picture.
      std::this_thread::sleep_for(5s);
      EXPECT_EQ(desk.appWindows().size(), 1u);
      EXPECT_EQ(app.Log().find("native window cannot show this page"), std::string::npos) << app.Log();
    } else {
      EXPECT_TRUE(app.WaitLog("native window cannot show this page (no avc1.640033 video decoder); opening it in a "
                              "browser window",
                              20s))
          << app.Log();
      EXPECT_TRUE(app.WaitLog("app window opened via chromium", 10s)) << app.Log();
      EXPECT_TRUE(eventually([&] { return desk.appWindows().empty(); })) << app.Log();
      std::this_thread::sleep_for(5s);
    }
    desk.screenshot(c.picture);
    ASSERT_TRUE(desk.choose("Выход"));
    EXPECT_EQ(app.WaitFor(20s), 0) << app.Log();
  }
  host.p.Stop();
  relay.p.Stop();
  term.stop();
  fs::remove_all(dir);
}
