// Clipboard and privacy mode with the real programs: tavmir-relay and
// tavmir -host-only on a private Xvfb, a viewer in this process or as the
// viewer_probe program. The X side is read with xclip, xrandr and xinput.
// test-modules: viewer relay tlsutil secure authn protocol base
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "base/net.h"
#include "child_process.h"
#include "desktop/xvfb_test_server.h"
#include "protocol/records.h"
#include "viewer/viewer.h"

using namespace tavmir;
using namespace tavmir::protocol;
using namespace std::chrono_literals;
using tavmir::testing::ChildProcess;
namespace fs = std::filesystem;

namespace {

const std::string kGreeting = "Привет 😀";

// run runs a shell command line and returns what it printed.
std::string run(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class DeviceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");  // the programs get the private server's, never the caller's
    desktop::testing::Xvfb::Options o;
    o.screen = "640x480x24";
    o.twoMonitors = false;
    x_ = std::make_unique<desktop::testing::Xvfb>(o);
    ASSERT_TRUE(x_->Start());
    // A ramp that is neither black nor the server's initial one.
    ASSERT_EQ(x("xrandr --output screen --gamma 1:1:1 --brightness 0.8"), "");
    ASSERT_DOUBLE_EQ(brightness(), 0.8);

    dir_ = tavmir::testing::MakeTempDir("devctl");
    auto l = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    relayAddr_ = (*l)->Addr();
    (*l).reset();
    ASSERT_TRUE(relay_.Start({TAVMIR_RELAY_BIN, "-listen", relayAddr_, "-reflect", "127.0.0.1:0", "-data",
                              dir_ + "/relay"}));
    pin_ = relay_.WaitMatch("certificate pin: ([0-9a-f]{64})", 10s);
    ASSERT_FALSE(pin_.empty()) << relay_.Log();
    ASSERT_TRUE(relay_.WaitLog("relay listening on", 10s)) << relay_.Log();

    ASSERT_TRUE(host_.Start({TAVMIR_BIN, "-host-only", "-server", relayAddr_, "-pin", pin_, "-data", dir_ + "/host",
                             "-name", "devctl-host"},
                            {"HOME=" + dir_ + "/host", "DISPLAY=" + x_->name()}));
    std::string grouped = host_.WaitMatch("device id: ([0-9 ]{11})", 10s);
    ASSERT_FALSE(grouped.empty()) << host_.Log();
    for (char c : grouped) {
      if (c != ' ') id_ += c;
    }
  }

  void TearDown() override {
    host_.Stop();
    relay_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string x(const std::string& cmd) { return run("DISPLAY=" + x_->name() + " timeout 10 " + cmd); }

  // brightness is what xrandr makes of the CRTC's gamma ramp (0: black;
  // -1: not found).
  double brightness() {
    std::smatch m;
    std::string out = x("xrandr --verbose");
    if (!std::regex_search(out, m, std::regex("Brightness: ([0-9.]+)"))) return -1;
    return std::stod(m[1]);
  }

  // enabled is the "Device Enabled" property of an input device.
  std::string enabled(const std::string& device) {
    std::smatch m;
    std::string out = x("xinput list-props '" + device + "'");
    if (!std::regex_search(out, m, std::regex("Device Enabled \\(\\d+\\):\\s*(\\d)"))) return "";
    return m[1];
  }

  void expectScreenAndInputAsBefore() {
    EXPECT_DOUBLE_EQ(brightness(), 0.8);
    EXPECT_EQ(enabled("Xvfb mouse"), "1");
    EXPECT_EQ(enabled("Xvfb keyboard"), "1");
  }

  std::string code(size_t from = 0) { return host_.WaitMatch("connection code: ([0-9]+)", 15s, from); }

  viewer::Options viewerOptions() {
    viewer::Options o;
    o.Server = relayAddr_;
    o.Pin = pin_;
    o.TargetID = id_;
    o.Code = code();
    o.KnownPeersPath = dir_ + "/viewer/known_peers.json";
    return o;
  }

  // startProbe connects a viewer_probe that turns privacy on and stays.
  void startProbe(ChildProcess& probe) {
    ASSERT_TRUE(probe.Start({tavmir::testing::BinDir() + "/viewer_probe", "-server", relayAddr_, "-pin", pin_, "-id",
                             id_, "-code", code(), "-known-peers", dir_ + "/viewer/known_peers.json", "privacy",
                             "1", "1"}));
    ASSERT_TRUE(probe.WaitLog("privacy set", 10s)) << probe.Log();
    ASSERT_TRUE(host_.WaitLog("privacy: black screen on", 10s)) << host_.Log();
    EXPECT_DOUBLE_EQ(brightness(), 0.0);
    EXPECT_EQ(enabled("Xvfb mouse"), "0");
    EXPECT_EQ(enabled("Xvfb keyboard"), "0");
    EXPECT_EQ(enabled("Virtual core XTEST keyboard"), "1");
  }

  std::unique_ptr<desktop::testing::Xvfb> x_;
  std::string dir_, relayAddr_, pin_, id_;
  ChildProcess relay_, host_;
};

// exchange sends one request and returns the body of the next message of type
// want.
std::string exchange(viewer::Session& v, AppType req, const Bytes& body, AppType want) {
  if (!v.writeApp(req, body)) return "<send failed>";
  for (;;) {
    auto m = v.nextApp();
    if (!m) return "<" + m.error().message() + ">";
    if (m->type == want) return std::string(m->body.begin(), m->body.end());
  }
}

TEST_F(DeviceControl, ClipboardThroughTheRelay) {
  auto s = viewer::Connect(base::Background(), viewerOptions());
  ASSERT_TRUE(s) << s.error().message();
  auto& v = **s;

  // The viewer's text reaches the other X clients.
  EXPECT_EQ(exchange(v, AppClipSet, Encode(ClipSet{kGreeting}), AppClipAck), R"({"ok":true})");
  EXPECT_EQ(x("xclip -o -selection clipboard"), kGreeting);

  // Another X client's text reaches the viewer (xclip owns the selection
  // only after it forked into the background).
  FILE* in = ::popen(("DISPLAY=" + x_->name() + " xclip -i -selection clipboard 2>/dev/null").c_str(), "w");
  std::fputs("от xclip 😀", in);
  ::pclose(in);
  const std::string want = R"({"available":true,"text":"от xclip 😀"})";
  std::string got;
  for (int i = 0; i < 50 && got != want; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    got = exchange(v, AppClipGet, {}, AppClipData);
  }
  EXPECT_EQ(got, want);
  (void)v.Close();
}

// A viewer that vanishes with privacy on leaves neither a black screen nor
// dead local input behind.
TEST_F(DeviceControl, AVanishedViewerLeavesScreenAndInputAsTheyWere) {
  ChildProcess probe;
  startProbe(probe);
  size_t mark = host_.LineCount();
  probe.Kill();
  ASSERT_TRUE(host_.WaitLog("privacy: black screen off", 10s, mark)) << host_.Log();
  expectScreenAndInputAsBefore();
}

TEST_F(DeviceControl, AHostStoppedWithPrivacyOnRestoresBoth) {
  ChildProcess probe;
  startProbe(probe);
  host_.Stop();
  expectScreenAndInputAsBefore();
  probe.Kill();
}

}  // namespace
