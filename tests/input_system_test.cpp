// Input through the real programs: tavmir-relay, tavmir -host-only on a
// private Xvfb, and a viewer session in this process. The viewer's pointer
// moves reach the host's X server, and a key the viewer holds when it leaves
// is released.
// test-modules: viewer relay tlsutil secure authn protocol desktop base
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "base/text.h"
#include "app_http.h"
#include "child_process.h"
#include "desktop/capturer.h"
#include "desktop/capturer_x11.h"
#include "desktop/xvfb_test_server.h"
#include "protocol/records.h"
#include "viewer/viewer.h"

// Xlib last: its macros clash with other headers. (Linked through the
// desktop module's X libraries.)
#include <X11/Xlib.h>
#undef Status

using namespace tavmir;
using namespace std::chrono_literals;
using tavmir::testing::ChildProcess;

namespace {

std::string freeAddr() {
  auto l = base::ListenTCP("127.0.0.1:0");
  return (*l)->Addr();
}

// keysDown counts the keys the X server holds down.
int keysDown(Display* d) {
  char keys[32];
  XQueryKeymap(d, keys);
  int n = 0;
  for (char k : keys) n += __builtin_popcount(static_cast<unsigned char>(k));
  return n;
}

// startRelay runs the relay on addr and returns its certificate pin once it
// listens ("" when it did not start).
std::string startRelay(ChildProcess& relay, const std::string& addr, const std::string& dir) {
  if (!relay.Start({TAVMIR_RELAY_BIN, "-listen", addr, "-reflect", "127.0.0.1:0", "-data", dir + "/relay"})) return "";
  std::string pin = relay.WaitMatch("certificate pin: ([0-9a-f]{64})", 10s);
  if (!relay.WaitLog("relay listening on", 10s)) return "";
  return pin;
}

// connectViewer opens a viewer session to device id through the relay,
// keeping its known-peers file in dir.
Result<std::unique_ptr<viewer::Session>> connectViewer(const std::string& relayAddr, const std::string& pin,
                                                       const std::string& id, const std::string& code,
                                                       const std::string& dir) {
  viewer::Options o;
  o.Server = relayAddr;
  o.Pin = pin;
  o.TargetID = id;
  o.Code = code;
  o.KnownPeersPath = dir + "/known_peers.json";
  return viewer::Connect(base::Background(), o);
}

bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(InputSystem, ViewerMovesThePointerAndKeysHeldAtDisconnectAreReleased) {
  desktop::testing::Xvfb x;  // 1920x1080, two monitors side by side
  ASSERT_TRUE(x.Start());
  // The host inherits this display; never the one the tests run under.
  ::setenv("DISPLAY", x.name().c_str(), 1);
  const std::string dir = tavmir::testing::MakeTempDir("input");

  ChildProcess relay;
  const std::string relayAddr = freeAddr();
  const std::string pin = startRelay(relay, relayAddr, dir);
  ASSERT_FALSE(pin.empty()) << relay.Log();

  ChildProcess host;
  ASSERT_TRUE(host.Start({TAVMIR_BIN, "-host-only", "-server", relayAddr, "-pin", pin, "-data", dir + "/host",
                          "-name", "input-host"},
                         {"HOME=" + dir}));
  std::string id = host.WaitMatch("device id: ([0-9 ]{11})", 10s);
  ASSERT_FALSE(id.empty()) << host.Log();
  id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
  const std::string code = host.WaitMatch("connection code: ([0-9]+)", 15s);
  ASSERT_FALSE(code.empty()) << host.Log();

  auto s = connectViewer(relayAddr, pin, id, code, dir + "/viewer");
  ASSERT_TRUE(s) << s.error().message();

  auto cap = desktop::NewX11Capturer(desktop::X11Options{x.name(), false});
  auto* cursor = dynamic_cast<desktop::CursorCapturer*>(cap.get());
  ASSERT_NE(cursor, nullptr);
  auto pointerAt = [&](int px, int py) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      auto cs = cursor->Cursor(0);
      if (cs && cs->X == px && cs->Y == py) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  protocol::InputEvent ev;
  ev.kind = "move";
  ev.monitor = 1;
  ev.x = 0.5;
  ev.y = 0.5;
  ASSERT_TRUE((*s)->SendInput(ev));
  EXPECT_TRUE(pointerAt(1440, 540)) << host.Log();
  ev.monitor = 0;
  ev.x = 0.25;
  ev.y = 0.75;
  ASSERT_TRUE((*s)->SendInput(ev));
  EXPECT_TRUE(pointerAt(240, 810)) << host.Log();
  EXPECT_FALSE(host.Log().find("input injection failed") != std::string::npos) << host.Log();

  // The viewer leaves while holding Ctrl: the host releases it.
  Display* d = XOpenDisplay(x.name().c_str());
  ASSERT_NE(d, nullptr);
  protocol::InputEvent ctrl;
  ctrl.kind = "key";
  ctrl.vk = 0x11;
  ctrl.down = true;
  ASSERT_TRUE((*s)->SendInput(ctrl));
  EXPECT_TRUE(eventually([&] { return keysDown(d) == 1; })) << host.Log();
  (void)(*s)->Close();
  EXPECT_TRUE(eventually([&] { return keysDown(d) == 0; })) << host.Log();
  XCloseDisplay(d);

  host.Stop();
  relay.Stop();
  ::unsetenv("DISPLAY");
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// keyWatcher is a focused window on the display that counts the key presses
// it receives and remembers when the last one came.
class keyWatcher {
 public:
  explicit keyWatcher(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 400, 300, 0, 0, 0);
    XSelectInput(d_, w_, KeyPressMask);
    XMapRaised(d_, w_);
    XSync(d_, False);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
    reader_ = std::thread([this] {
      while (!stop_) {
        while (XPending(d_) > 0) {
          XEvent ev;
          XNextEvent(d_, &ev);
          if (ev.type == KeyPress) {
            std::lock_guard lock(mu_);
            presses_++;
            last_ = std::chrono::steady_clock::now();
          }
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~keyWatcher() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  int presses() {
    std::lock_guard lock(mu_);
    return presses_;
  }
  std::chrono::steady_clock::time_point last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  int presses_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// output runs a program and returns what it printed.
std::string output(const std::vector<std::string>& args) {
  ChildProcess p;
  if (!p.Start(args)) return "cannot start " + args[0];
  p.Wait();
  return p.Log();
}

}  // namespace

// A long text stops being typed at once when its session ends, whichever
// way: the viewer disconnects, the owner kills the session, or the host is
// asked to stop. Each time the input block of privacy mode is on, and
// afterwards the devices are enabled and the keymap is as before.
TEST(InputSystem, LongTextStopsWhenTheSessionEndsAndTheDeviceIsGivenBack) {
  desktop::testing::Xvfb x;
  ASSERT_TRUE(x.Start());
  ::setenv("DISPLAY", x.name().c_str(), 1);
  const std::string dir = tavmir::testing::MakeTempDir("text-stop");
  ChildProcess relay;
  const std::string relayAddr = freeAddr();
  const std::string pin = startRelay(relay, relayAddr, dir);
  ASSERT_FALSE(pin.empty()) << relay.Log();

  const std::string keymapBefore = output({"xmodmap", "-display", x.name(), "-pke"});
  const std::string devicesBefore = output({"xinput", "--list", "--short"});
  // 30,000 characters the keymap lacks (Cyrillic on a US keymap: each goes
  // on a spare key), 60,000 bytes: under the 64 KiB limit of one message.
  auto cyrillic = [](int n) {
    std::string t;
    for (int i = 0; i < n; i++) base::AppendRune(t, 0x0410 + (i % 64));
    return t;
  };
  const std::string text = cyrillic(30000);

  enum class End { Disconnect, Kill, StopRequest };
  for (End end : {End::Disconnect, End::Kill, End::StopRequest}) {
    SCOPED_TRACE(end == End::Disconnect ? "disconnect" : end == End::Kill ? "kill" : "stop request");
    const std::string data = dir + "/host-" + std::to_string(static_cast<int>(end));
    const std::string listen = freeAddr();
    ChildProcess host;
    ASSERT_TRUE(host.Start({TAVMIR_BIN, "-no-window", "-listen", listen, "-server", relayAddr, "-pin", pin, "-data",
                            data, "-name", "typing-host"},
                           {"HOME=" + dir}));
    std::string id = host.WaitMatch("device id: ([0-9 ]{11})", 10s);
    ASSERT_FALSE(id.empty()) << host.Log();
    id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
    const std::string code = host.WaitMatch("connection code: ([0-9]+)", 15s);
    ASSERT_FALSE(code.empty()) << host.Log();
    const std::string token = tavmir::testing::AppToken(data);

    keyWatcher keys(x.name());
    ASSERT_TRUE(keys.ok());
    auto s = connectViewer(relayAddr, pin, id, code, data);
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->SetPrivacy(false, true));
    ASSERT_TRUE(host.WaitLog("privacy: local input blocked=true", 10s)) << host.Log();
    protocol::InputEvent ev;
    ev.kind = "text";
    if (end == End::Disconnect) {
      // Twice as long is over the limit: refused, nothing typed.
      ev.text = cyrillic(60000);
      ASSERT_TRUE((*s)->SendInput(ev));
      ASSERT_TRUE(host.WaitLog("input injection failed: input: text too long (120000 bytes, at most 65536)", 5s))
          << host.Log();
      EXPECT_EQ(keys.presses(), 0);
    }
    ev.text = text;
    ASSERT_TRUE((*s)->SendInput(ev));
    ASSERT_TRUE(eventually([&] { return keys.presses() >= 5; })) << "no typing started\n" << host.Log();

    const auto t0 = std::chrono::steady_clock::now();
    if (end == End::Disconnect) {
      (void)(*s)->Close();
    } else if (end == End::Kill) {
      const std::string list = tavmir::testing::AppRequest(listen, token, "GET", "/sessions").body;
      const auto at = list.find("\"id\":\"");
      ASSERT_NE(at, std::string::npos) << list;
      const std::string sid = list.substr(at + 6, list.find('"', at + 6) - at - 6);
      EXPECT_EQ(tavmir::testing::AppRequest(listen, token, "POST", "/sessions/kill", "id=" + sid,
                                            "application/x-www-form-urlencoded")
                    .status,
                204);
    } else {
      EXPECT_EQ(host.Stop(), 0) << host.Log();
    }
    // Quiet for 300 ms after the end: the typing has stopped. Bounded by 5 s.
    bool quiet = false;
    for (auto limit = t0 + 5s; std::chrono::steady_clock::now() < limit;) {
      auto now = std::chrono::steady_clock::now();
      if (now - t0 > 300ms && now - keys.last() > 300ms) {
        quiet = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(quiet) << "typing went on for 5 s after the session ended";
    const auto stoppedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(keys.last() - t0).count();
    std::printf("typing stopped %lld ms after the end\n", static_cast<long long>(std::max<int64_t>(stoppedAfter, 0)));
    EXPECT_LT(stoppedAfter, 1000) << "the text went on being typed";
    EXPECT_LT(keys.presses(), 30000) << "the whole text was typed";

    if (end != End::StopRequest) {
      EXPECT_TRUE(host.WaitLog("privacy: local input blocked=false", 5s)) << host.Log();
      EXPECT_TRUE(host.WaitLog("services reset", 5s)) << host.Log();
    }
    EXPECT_TRUE(eventually([&] { return output({"xinput", "--list", "--short"}) == devicesBefore; }))
        << output({"xinput", "--list", "--short"});
    EXPECT_TRUE(eventually([&] { return output({"xmodmap", "-display", x.name(), "-pke"}) == keymapBefore; }))
        << "the spare keys were left mapped";
    if (end != End::StopRequest) {
      EXPECT_EQ(host.Stop(), 0) << host.Log();
    }
  }
  relay.Stop();
  ::unsetenv("DISPLAY");
  std::filesystem::remove_all(dir);
}
