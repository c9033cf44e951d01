// The X11 backend against a private Xvfb with two X screens (one CRTC each).
// The test reads gamma ramps and input devices back with Xlib, injects with
// XTest and captures with the desktop module's X11 capturer.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capturer_x11.h"
#include "desktop/xvfb_test_server.h"
#include "privacy/privacy.h"
#include "privacy/privacy_x11.h"

// Xlib last: its macros (Bool, None, Status) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace tavmir::privacy {
namespace {

using namespace std::chrono_literals;
using desktop::testing::Xvfb;

struct ramp {
  std::vector<unsigned short> r, g, b;
  bool operator==(const ramp&) const = default;
  bool zero() const {
    for (const auto* v : {&r, &g, &b}) {
      for (unsigned short x : *v) {
        if (x != 0) return false;
      }
    }
    return true;
  }
};

struct device {
  int id = 0;
  int use = 0;  // XISlavePointer, XISlaveKeyboard, XIFloatingSlave, ...
  bool enabled = false;
};

class X11PrivacyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Xvfb::Options o;
    o.screen = "640x480x24";
    o.twoMonitors = false;
    o.args = {"-screen", "1", "320x240x24"};
    server_ = new Xvfb(o);
    ASSERT_TRUE(server_->Start()) << "cannot start Xvfb";
    dpy_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(dpy_, nullptr);
    int op = 0, ev = 0, err = 0, major = 2, minor = 2;
    ASSERT_TRUE(XQueryExtension(dpy_, "XInputExtension", &op, &ev, &err));
    ASSERT_EQ(XIQueryVersion(dpy_, &major, &minor), Success);
  }
  static void TearDownTestSuite() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    if (server_ != nullptr) server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(dpy_, nullptr); }

  std::unique_ptr<Controller> newController() {
    return NewWithBackend(log_, NewX11Backend(X11Options{server_->name()}));
  }

  // crtcs lists the CRTCs of every screen.
  static std::vector<RRCrtc> crtcs() {
    std::vector<RRCrtc> out;
    for (int s = 0; s < ScreenCount(dpy_); ++s) {
      XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, RootWindow(dpy_, s));
      out.insert(out.end(), res->crtcs, res->crtcs + res->ncrtc);
      XRRFreeScreenResources(res);
    }
    return out;
  }

  static ramp getRamp(RRCrtc c) {
    XRRCrtcGamma* g = XRRGetCrtcGamma(dpy_, c);
    ramp r{{g->red, g->red + g->size}, {g->green, g->green + g->size}, {g->blue, g->blue + g->size}};
    XRRFreeGamma(g);
    return r;
  }

  static void setRamp(RRCrtc c, const ramp& r) {
    XRRCrtcGamma* g = XRRAllocGamma(static_cast<int>(r.r.size()));
    for (size_t i = 0; i < r.r.size(); ++i) {
      g->red[i] = r.r[i];
      g->green[i] = r.g[i];
      g->blue[i] = r.b[i];
    }
    XRRSetCrtcGamma(dpy_, c, g);
    XRRFreeGamma(g);
    XSync(dpy_, False);
  }

  // distinctRamps gives every CRTC a ramp of its own (no channel all zero)
  // and returns them.
  static std::map<RRCrtc, ramp> distinctRamps() {
    std::map<RRCrtc, ramp> out;
    unsigned short k = 1;
    for (RRCrtc c : crtcs()) {
      const size_t n = static_cast<size_t>(XRRGetCrtcGammaSize(dpy_, c));
      ramp r;
      for (size_t i = 0; i < n; ++i) {
        r.r.push_back(static_cast<unsigned short>(i * 250 + k));
        r.g.push_back(static_cast<unsigned short>(i * 200 + k));
        r.b.push_back(static_cast<unsigned short>(i * 150 + k));
      }
      setRamp(c, r);
      out[c] = r;
      ++k;
    }
    return out;
  }

  static std::map<std::string, device> devices() {
    std::map<std::string, device> out;
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) out[info[i].name] = device{info[i].deviceid, info[i].use, info[i].enabled != 0};
    XIFreeDeviceInfo(info);
    return out;
  }

  static void setEnabled(const std::string& name, bool on) {
    unsigned char v = on ? 1 : 0;
    XIChangeProperty(dpy_, devices().at(name).id, XInternAtom(dpy_, "Device Enabled", False), XA_INTEGER, 8,
                     PropModeReplace, &v, 1);
    XSync(dpy_, False);
  }

  // The physical devices of Xvfb attached and enabled, the XTest ones too.
  static void expectAllEnabled() {
    auto d = devices();
    EXPECT_TRUE(d.at("Xvfb mouse").enabled);
    EXPECT_EQ(d.at("Xvfb mouse").use, XISlavePointer);
    EXPECT_TRUE(d.at("Xvfb keyboard").enabled);
    EXPECT_EQ(d.at("Xvfb keyboard").use, XISlaveKeyboard);
    EXPECT_TRUE(d.at("Virtual core XTEST pointer").enabled);
    EXPECT_TRUE(d.at("Virtual core XTEST keyboard").enabled);
  }

  static std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  static void fillRoot(unsigned long rgb) {
    Window root = DefaultRootWindow(dpy_);
    XSetWindowBackground(dpy_, root, rgb);
    XClearWindow(dpy_, root);
    XSync(dpy_, False);
  }

  static Xvfb* server_;
  static Display* dpy_;
  base::CaptureSink logs_;
  base::Logger log_{logs_.sink()};
};

Xvfb* X11PrivacyTest::server_ = nullptr;
Display* X11PrivacyTest::dpy_ = nullptr;

TEST_F(X11PrivacyTest, BlankZeroesEveryCrtcWhileCaptureSeesTheDesktopAndOffRestoresTheRamps) {
  ASSERT_EQ(crtcs().size(), 2u);  // one per X screen
  const auto before = distinctRamps();
  fillRoot(0x3366cc);
  auto ctl = newController();

  ctl->Set(true, false);
  for (RRCrtc c : crtcs()) EXPECT_TRUE(getRamp(c).zero()) << "crtc " << c;
  auto cap = desktop::NewX11Capturer(desktop::X11Options{server_->name(), true});
  auto frame = cap->Capture(0);
  ASSERT_TRUE(frame) << frame.error().what();
  const uint8_t* p = frame->Row(240) + 320 * 4;
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{0x33, 0x66, 0xcc}));

  ctl->Set(false, false);
  for (const auto& [c, r] : before) EXPECT_EQ(getRamp(c), r) << "crtc " << c;
  EXPECT_EQ(logs_.Messages(), (std::vector<std::string>{"privacy: black screen on", "privacy: black screen off"}));
}

TEST_F(X11PrivacyTest, BlockDisablesThePhysicalDevicesWhileXTestStillMovesThePointer) {
  expectAllEnabled();
  auto ctl = newController();
  ctl->Set(false, true);
  auto d = devices();
  EXPECT_FALSE(d.at("Xvfb mouse").enabled);
  EXPECT_FALSE(d.at("Xvfb keyboard").enabled);
  EXPECT_TRUE(d.at("Virtual core XTEST pointer").enabled);
  EXPECT_TRUE(d.at("Virtual core XTEST keyboard").enabled);

  XTestFakeMotionEvent(dpy_, 0, 123, 321, CurrentTime);
  XSync(dpy_, False);
  EXPECT_EQ(pointer(), std::make_pair(123, 321));

  ctl->Set(false, false);
  expectAllEnabled();
  EXPECT_EQ(logs_.Messages(), (std::vector<std::string>{"privacy: local input blocked=true",
                                                        "privacy: local input blocked=false"}));
}

TEST_F(X11PrivacyTest, ADeviceSwitchedOnAgainWhileBlockedIsSwitchedOff) {
  auto ctl = newController();
  ctl->Set(false, true);
  setEnabled("Xvfb mouse", true);
  bool off = false;
  for (int i = 0; i < 60 && !off; ++i) {
    std::this_thread::sleep_for(50ms);
    off = !devices().at("Xvfb mouse").enabled;
  }
  EXPECT_TRUE(off);
  ctl->Close();
  expectAllEnabled();
}

TEST_F(X11PrivacyTest, ADeviceDisabledBeforeTheBlockStaysDisabled) {
  setEnabled("Xvfb keyboard", false);
  auto ctl = newController();
  ctl->Set(false, true);
  ctl->Set(false, false);
  EXPECT_TRUE(devices().at("Xvfb mouse").enabled);
  EXPECT_FALSE(devices().at("Xvfb keyboard").enabled);
  setEnabled("Xvfb keyboard", true);
  expectAllEnabled();
}

// A session whose thread dies with both switches on leaves gamma and devices
// as they were: unwinding destroys its controller.
TEST_F(X11PrivacyTest, AControllerDestroyedWithBothOnRestoresGammaAndDevices) {
  const auto before = distinctRamps();
  std::thread session([&] {
    try {
      auto ctl = newController();
      ctl->Set(true, true);
      for (RRCrtc c : crtcs()) EXPECT_TRUE(getRamp(c).zero());
      EXPECT_FALSE(devices().at("Xvfb keyboard").enabled);
      throw std::runtime_error("session thread failed");
    } catch (const std::runtime_error&) {
    }
  });
  session.join();
  for (const auto& [c, r] : before) EXPECT_EQ(getRamp(c), r) << "crtc " << c;
  expectAllEnabled();
}

// Two sessions with privacy on: the first one's end must not uncover the
// screen the second still blanks, and the second's end must restore the
// real ramps, not the black ones the first had set.
TEST_F(X11PrivacyTest, SessionsShareTheSavedStateUntilTheLastSwitchesOff) {
  const auto before = distinctRamps();
  auto a = newController();
  auto b = newController();
  a->Set(true, true);
  b->Set(true, true);
  a->Close();
  for (RRCrtc c : crtcs()) EXPECT_TRUE(getRamp(c).zero());
  EXPECT_FALSE(devices().at("Xvfb mouse").enabled);
  b->Close();
  for (const auto& [c, r] : before) EXPECT_EQ(getRamp(c), r) << "crtc " << c;
  expectAllEnabled();
}

// An all-zero ramp found when blanking is a leftover of a blanker that never
// restored: the screen comes back with an identity ramp.
TEST_F(X11PrivacyTest, ALeftOverBlackRampIsRestoredAsIdentity) {
  const RRCrtc c = crtcs().at(0);
  const size_t n = static_cast<size_t>(XRRGetCrtcGammaSize(dpy_, c));
  setRamp(c, ramp{std::vector<unsigned short>(n), std::vector<unsigned short>(n), std::vector<unsigned short>(n)});
  auto ctl = newController();
  ctl->Set(true, false);
  ctl->Set(false, false);
  const ramp r = getRamp(c);
  ASSERT_EQ(r.r.size(), n);
  EXPECT_EQ(r.r.front(), 0);
  EXPECT_EQ(r.r.back(), 65535);
  EXPECT_EQ(r.g, r.r);
  EXPECT_EQ(r.b, r.r);
}

TEST(X11PrivacyUnavailableTest, WithoutRandROrADisplayTheSwitchesStayOff) {
  Xvfb::Options o;
  o.screen = "320x240x24";
  o.twoMonitors = false;
  o.args = {"-extension", "RANDR"};
  Xvfb server(o);
  ASSERT_TRUE(server.Start());
  {
    base::CaptureSink logs;
    base::Logger log(logs.sink());
    auto ctl = NewWithBackend(log, NewX11Backend(X11Options{server.name()}));
    ctl->Set(true, true);
    ctl->Close();
    EXPECT_EQ(logs.Messages(),
              (std::vector<std::string>{"privacy: local input blocked=true", "privacy: black screen unavailable",
                                        "privacy: local input blocked=false"}));
  }
  {
    base::CaptureSink logs;
    base::Logger log(logs.sink());
    auto ctl = NewWithBackend(log, NewX11Backend(X11Options{":64999"}));
    ctl->Set(true, true);
    EXPECT_EQ(logs.Messages(),
              (std::vector<std::string>{"privacy: input block unavailable", "privacy: black screen unavailable"}));
  }
}

}  // namespace
}  // namespace tavmir::privacy
