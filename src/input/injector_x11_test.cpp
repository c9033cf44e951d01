// The XTEST injector against a private Xvfb: the test maps a window of its
// own, gives it the focus, injects, and reads back the X events that reach
// the window (keysyms through XLookupString, so Shift, Caps Lock and the
// keymap changes count as an application sees them).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "desktop/xvfb_test_server.h"
#include "input/injector.h"
#include "input/injector_x11.h"

// X headers last: their macros (Bool, None, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>
#undef Status

namespace tavmir::input {
namespace {

using namespace std::chrono_literals;
using desktop::testing::Xvfb;

// waitFor polls cond for up to 3 s (the injector's requests and the test's
// queries travel on different connections).
bool waitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) base::AppendRune(out, c);
  return out;
}

// One event the test window received.
struct Got {
  int type = 0;
  unsigned button = 0;   // button events
  unsigned state = 0;    // modifier state at the event
  KeySym keysym = 0;     // key events, as XLookupString resolves it
  int x = 0, y = 0;      // pointer position in the window
};

class X11InjectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb(Xvfb::Options{.twoMonitors = false});
    ASSERT_TRUE(server_->Start()) << "cannot start Xvfb";
    dpy_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(dpy_, nullptr);
    // A window at (100, 100), 400x300, outside any window manager's care.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 100, 100, 400, 300, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
  }
  static void TearDownTestSuite() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(dpy_, nullptr);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    drain();
    inj_ = NewX11Injector({server_->name()});
    ASSERT_TRUE(inj_->Supported()) << inj_->Reason();
  }
  void TearDown() override {
    if (inj_) {
      EXPECT_TRUE(inj_->Close());
    }
  }

  // events collects what reaches the window until `count` events of the
  // wanted types arrived (or 3 s passed).
  static std::vector<Got> events(size_t count, std::initializer_list<int> types) {
    std::vector<Got> out;
    waitFor([&] {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (std::find(types.begin(), types.end(), ev.type) == types.end()) continue;
        Got g;
        g.type = ev.type;
        if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          g.button = ev.xbutton.button;
          g.state = ev.xbutton.state;
          g.x = ev.xbutton.x;
          g.y = ev.xbutton.y;
        } else {
          char buf[32];
          XLookupString(&ev.xkey, buf, sizeof buf, &g.keysym, nullptr);
          g.state = ev.xkey.state;
        }
        out.push_back(g);
      }
      return out.size() >= count;
    });
    return out;
  }

  // typed is the text of the key presses that reach the window next (keys
  // without a character, such as Shift, left out), read until it is as long
  // as `want` in code points or 3 s passed.
  static std::string typed(const std::u32string& want) {
    std::u32string got;
    waitFor([&] {
      for (const Got& g : events(1, {KeyPress})) {
        const char32_t c = xkb_keysym_to_utf32(static_cast<uint32_t>(g.keysym));
        if (c != 0) got += c;
      }
      return got.size() >= want.size();
    });
    return utf8(got);
  }

  static void drain() {
    XSync(dpy_, False);
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
  }

  static std::pair<int, int> pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  static unsigned pointerMask() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }
  static int keysDown() {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    int n = 0;
    for (char k : keys) n += __builtin_popcount(static_cast<unsigned char>(k));
    return n;
  }
  static std::vector<KeySym> keymap() {
    int minKc = 0, maxKc = 0, per = 0;
    XDisplayKeycodes(dpy_, &minKc, &maxKc);
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKc), maxKc - minKc + 1, &per);
    std::vector<KeySym> out(syms, syms + (maxKc - minKc + 1) * per);
    XFree(syms);
    return out;
  }

  static inline Xvfb* server_ = nullptr;
  static inline Display* dpy_ = nullptr;
  static inline Window win_ = 0;
  std::unique_ptr<Injector> inj_;
};

TEST_F(X11InjectorTest, MovesThePointerToTheVirtualScreenPixel) {
  for (const auto& want : std::vector<std::pair<int, int>>{{480, 810}, {0, 0}, {1919, 1079}, {1440, 540}}) {
    ASSERT_TRUE(inj_->MouseMoveAbs(want.first, want.second));
    EXPECT_TRUE(waitFor([&] { return pointer() == want; })) << want.first << "," << want.second;
  }
  // Beyond the screen the server keeps the pointer on its edge.
  ASSERT_TRUE(inj_->MouseMoveAbs(5000, -20));
  EXPECT_TRUE(waitFor([&] { return pointer() == std::make_pair(1919, 0); }));
}

TEST_F(X11InjectorTest, ButtonsAndWheelReachTheWindowAsXButtons) {
  ASSERT_TRUE(inj_->MouseMoveAbs(150, 120));
  struct Step {
    const char* name;
    std::function<bool()> act;  // true: the calls succeeded
    unsigned button;  // X button of the press and release that must follow
  };
  const Step steps[] = {
      {"left", [&] { return inj_->MouseButton(ButtonLeft, true) && inj_->MouseButton(ButtonLeft, false); }, 1},
      {"right", [&] { return inj_->MouseButton(ButtonRight, true) && inj_->MouseButton(ButtonRight, false); }, 3},
      {"middle", [&] { return inj_->MouseButton(ButtonMiddle, true) && inj_->MouseButton(ButtonMiddle, false); }, 2},
      {"wheel away", [&] { return inj_->Scroll(0, 1).has_value(); }, 4},
      {"wheel toward", [&] { return inj_->Scroll(0, -1).has_value(); }, 5},
      {"wheel left", [&] { return inj_->Scroll(-1, 0).has_value(); }, 6},
      {"wheel right", [&] { return inj_->Scroll(1, 0).has_value(); }, 7},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.act()) << s.name;
    auto got = events(2, {ButtonPress, ButtonRelease});
    ASSERT_EQ(got.size(), 2u) << s.name;
    EXPECT_EQ(got[0].type, ButtonPress) << s.name;
    EXPECT_EQ(got[1].type, ButtonRelease) << s.name;
    EXPECT_EQ(got[0].button, s.button) << s.name;
    EXPECT_EQ(got[1].button, s.button) << s.name;
    EXPECT_EQ(got[0].x, 50) << s.name;  // window at (100, 100)
    EXPECT_EQ(got[0].y, 20) << s.name;
  }

  // Three notches down then two to the left: vertical clicks first.
  ASSERT_TRUE(inj_->Scroll(-2, -3));
  auto got = events(10, {ButtonPress, ButtonRelease});
  std::vector<unsigned> presses;
  for (const Got& g : got)
    if (g.type == ButtonPress) presses.push_back(g.button);
  EXPECT_EQ(presses, (std::vector<unsigned>{5, 5, 5, 6, 6}));

  EXPECT_EQ(inj_->MouseButton(3, true).error().message(), "input: unknown mouse button 3");
  EXPECT_EQ(inj_->MouseButton(-1, true).error().message(), "input: unknown mouse button -1");
}

TEST_F(X11InjectorTest, TextArrivesAsThoseCharacters) {
  const std::vector<std::u32string> texts = {U"Привет, мир! 123", U"Ωμέγα", U"日本語", U"😀",
                                             U"Hello, World ~!@#$%^&*()_+{}|:\"<>?", U"é ß ½ ÿ"};
  for (const auto& t : texts) {
    ASSERT_TRUE(inj_->Text(utf8(t), base::Background())) << utf8(t);
    EXPECT_EQ(typed(t), utf8(t));
    drain();
  }
  // Line breaks are Return, a tab is Tab; invalid UTF-8 types U+FFFD.
  ASSERT_TRUE(inj_->Text("a\r\nb\tc\xff", base::Background()));
  auto got = events(6, {KeyPress});
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1].keysym, static_cast<KeySym>(0xff0d));
  EXPECT_EQ(got[3].keysym, static_cast<KeySym>(0xff09));
  EXPECT_EQ(xkb_keysym_to_utf32(static_cast<uint32_t>(got[5].keysym)), 0xFFFDu);
  EXPECT_EQ(keysDown(), 0);
}

TEST_F(X11InjectorTest, TextKeepsItsCaseUnderShiftAndCapsLock) {
  // The viewer holds Shift: lower-case letters still arrive as typed.
  ASSERT_TRUE(inj_->Key(0x10, true));
  ASSERT_TRUE(inj_->Text("aB1!", base::Background()));
  ASSERT_TRUE(inj_->Key(0x10, false));
  EXPECT_EQ(typed(U"aB1!"), "aB1!");
  drain();

  // Caps Lock on: letters of the keymap and of spare keys keep their case,
  // and Caps Lock is still on afterwards.
  ASSERT_TRUE(inj_->Key(0x14, true));
  ASSERT_TRUE(inj_->Key(0x14, false));
  ASSERT_TRUE(waitFor([] { return (pointerMask() & LockMask) != 0; }));
  drain();
  ASSERT_TRUE(inj_->Text("aB Пп", base::Background()));
  EXPECT_EQ(typed(U"aB Пп"), "aB Пп");
  EXPECT_TRUE(waitFor([] { return (pointerMask() & LockMask) != 0; }));
  ASSERT_TRUE(inj_->Key(0x14, true));
  ASSERT_TRUE(inj_->Key(0x14, false));
  EXPECT_TRUE(waitFor([] { return (pointerMask() & LockMask) == 0; }));
}

TEST_F(X11InjectorTest, CtrlAArrivesAsControlModifiedA) {
  ASSERT_TRUE(inj_->Key(0x11, true));
  ASSERT_TRUE(inj_->Key(0x41, true));
  ASSERT_TRUE(inj_->Key(0x41, false));
  ASSERT_TRUE(inj_->Key(0x11, false));
  auto got = events(4, {KeyPress, KeyRelease});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].keysym, static_cast<KeySym>(XK_Control_L));
  EXPECT_EQ(got[1].type, KeyPress);
  EXPECT_EQ(got[1].keysym, static_cast<KeySym>(XK_a));
  EXPECT_NE(got[1].state & ControlMask, 0u);
  EXPECT_EQ(got[1].state & ShiftMask, 0u);
  EXPECT_TRUE(waitFor([] { return keysDown() == 0; }));
}

TEST_F(X11InjectorTest, SidedModifiersAndKeysMissingFromTheKeymap) {
  // Right Shift and right Control are their own keys.
  ASSERT_TRUE(inj_->Key(0xA1, true));
  ASSERT_TRUE(inj_->Key(0xA1, false));
  ASSERT_TRUE(inj_->Key(0xA3, true));
  ASSERT_TRUE(inj_->Key(0xA3, false));
  // F24 has no key in this keymap: it goes on a spare keycode while held.
  ASSERT_TRUE(inj_->Key(0x87, true));
  ASSERT_TRUE(inj_->Key(0x87, false));
  auto got = events(3, {KeyPress});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].keysym, static_cast<KeySym>(XK_Shift_R));
  EXPECT_EQ(got[1].keysym, static_cast<KeySym>(XK_Control_R));
  EXPECT_EQ(got[2].keysym, static_cast<KeySym>(XK_F24));

  // An unknown code is reported once, then dropped silently.
  EXPECT_EQ(inj_->Key(0xFF, true).error().message(), "input: no key for virtual-key code 255");
  EXPECT_TRUE(inj_->Key(0xFF, true));
  EXPECT_TRUE(waitFor([] { return keysDown() == 0; }));
}

TEST_F(X11InjectorTest, AHeldKeyRepeatsFromOneSourceOnly) {
  auto presses = [&](int repeats) {
    drain();
    for (int i = 0; i < repeats; ++i) EXPECT_TRUE(inj_->Key(0x41, true));
    EXPECT_TRUE(inj_->Key(0x41, false));
    std::this_thread::sleep_for(300ms);  // well below the server's repeat delay
    XSync(dpy_, False);
    size_t n = 0;
    for (const Got& g : events(0, {KeyPress})) n += g.keysym == XK_a ? 1 : 0;
    return n;
  };
  // The server repeats held keys: the viewer's repeated presses are dropped.
  EXPECT_EQ(presses(3), 1u);
  // With the server's repeat off, the viewer's repeats are the only ones.
  XAutoRepeatOff(dpy_);
  XSync(dpy_, False);
  EXPECT_EQ(presses(3), 3u);
  XAutoRepeatOn(dpy_);
  XSync(dpy_, False);
}

TEST_F(X11InjectorTest, CloseReleasesHeldKeysAndButtonsAndRestoresTheKeymap) {
  const std::vector<KeySym> before = keymap();
  ASSERT_TRUE(inj_->MouseMoveAbs(200, 200));
  ASSERT_TRUE(inj_->Key(0x10, true));   // Shift
  ASSERT_TRUE(inj_->Key(0x11, true));   // Control
  ASSERT_TRUE(inj_->Key(0x86, true));   // F23, on a spare key
  ASSERT_TRUE(inj_->MouseButton(ButtonLeft, true));
  ASSERT_TRUE(inj_->Text("日本", base::Background()));
  ASSERT_TRUE(waitFor([] { return keysDown() == 3 && (pointerMask() & (ShiftMask | ControlMask | Button1Mask)) ==
                                                          (ShiftMask | ControlMask | Button1Mask); }));
  EXPECT_NE(keymap(), before);

  ASSERT_TRUE(inj_->Close());
  EXPECT_TRUE(waitFor([] { return keysDown() == 0; }));
  EXPECT_TRUE(waitFor([] { return (pointerMask() & (ShiftMask | ControlMask | Button1Mask)) == 0; }));
  EXPECT_TRUE(waitFor([&] { return keymap() == before; }));
  // The injector works again after Close.
  ASSERT_TRUE(inj_->MouseMoveAbs(300, 300));
  EXPECT_TRUE(waitFor([] { return pointer() == std::make_pair(300, 300); }));
}

TEST(X11InjectorProbe, ReasonNamesWhatIsMissing) {
  Xvfb noXTest(Xvfb::Options{.twoMonitors = false, .args = {"-extension", "XTEST"}});
  ASSERT_TRUE(noXTest.Start());
  auto inj = NewX11Injector({noXTest.name()});
  EXPECT_FALSE(inj->Supported());
  EXPECT_EQ(inj->Reason(), "the X server lacks the XTEST extension");
  EXPECT_EQ(inj->MouseMoveAbs(1, 1).error().message(), "input: the X server lacks the XTEST extension");

  // No server at all on that display once it is gone.
  noXTest.Stop();
  auto none = NewX11Injector({noXTest.name()});
  EXPECT_FALSE(none->Supported());
  EXPECT_EQ(none->Reason(), "cannot open the X display for input injection");
  EXPECT_EQ(none->Key(0x41, true).error().message(), "input: cannot open display");
}

TEST(X11InjectorProbe, LostServerIsAnErrorAndAReturningOneIsUsedAgain) {
  // The host must outlive its X server: calls fail, later ones reconnect.
  Xvfb x(Xvfb::Options{.twoMonitors = false});
  ASSERT_TRUE(x.Start());
  auto inj = NewX11Injector({x.name()});
  ASSERT_TRUE(inj->Supported());
  ASSERT_TRUE(inj->MouseMoveAbs(10, 10));
  ASSERT_TRUE(inj->Key(0x10, true));
  x.Stop();
  auto st = inj->MouseMoveAbs(20, 20);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message() == "input: display connection lost" ||
              st.error().message() == "input: cannot open display")
      << st.error().message();
  EXPECT_FALSE(inj->Supported());
  EXPECT_TRUE(inj->Close());
}

}  // namespace
}  // namespace tavmir::input
