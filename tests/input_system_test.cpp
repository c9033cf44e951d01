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
#include <thread>

#include "base/net.h"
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
  ASSERT_TRUE(relay.Start({TAVMIR_RELAY_BIN, "-listen", relayAddr, "-reflect", "127.0.0.1:0", "-data", dir + "/relay"}));
  const std::string pin = relay.WaitMatch("certificate pin: ([0-9a-f]{64})", 10s);
  ASSERT_FALSE(pin.empty()) << relay.Log();
  ASSERT_TRUE(relay.WaitLog("relay listening on", 10s)) << relay.Log();

  ChildProcess host;
  ASSERT_TRUE(host.Start({TAVMIR_BIN, "-host-only", "-server", relayAddr, "-pin", pin, "-data", dir + "/host",
                          "-name", "input-host"},
                         {"HOME=" + dir}));
  std::string id = host.WaitMatch("device id: ([0-9 ]{11})", 10s);
  ASSERT_FALSE(id.empty()) << host.Log();
  id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
  const std::string code = host.WaitMatch("connection code: ([0-9]+)", 15s);
  ASSERT_FALSE(code.empty()) << host.Log();

  viewer::Options o;
  o.Server = relayAddr;
  o.Pin = pin;
  o.TargetID = id;
  o.Code = code;
  o.KnownPeersPath = dir + "/viewer/known_peers.json";
  auto s = viewer::Connect(base::Background(), o);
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
