// X11 capturer against a private Xvfb with two side-by-side monitors.
// The test starts its own server (never an existing $DISPLAY), draws with
// Xlib, moves the pointer with XTest and stops the server at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capturer.h"
#include "desktop/capturer_x11.h"
#include "desktop/xvfb_test_server.h"

// Xlib last: its macros (Bool, None, Status) clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

using namespace tavmir;
using namespace tavmir::desktop;
using namespace std::chrono_literals;

namespace {

using desktop::testing::Xvfb;

// One Xvfb server and one drawing connection, dpy_, serve the whole suite, while SetUp gives each
// test a new capturer that opens its own connection on first use. Tests draw or move the pointer
// through dpy_, wait for the server with XSync, then read the result back through the capturer.
// What is painted stays on the server from one test to the next, so a test paints what it later
// checks.
class X11CapturerTest : public ::testing::Test {
 protected:
  // A failing ASSERT only leaves this function, so dpy_ may still be null afterwards; SetUp checks
  // it again for each test.
  static void SetUpTestSuite() {
    server_ = new Xvfb();
    ASSERT_TRUE(server_->Start()) << "cannot start Xvfb";
    dpy_ = XOpenDisplay(server_->name().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  static void TearDownTestSuite() {
    // The connection has to close before the server stops. dpy_ is not among the displays the
    // capturer tracks, so an I/O error on it would go to the previous handler and Xlib would end
    // the process.
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    if (server_ != nullptr) server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(dpy_, nullptr);
    cap_ = NewX11Capturer(X11Options{server_->name(), true});
  }

  // fill paints a rectangle of the root window (virtual-screen coordinates).
  static void fill(int x, int y, int w, int h, unsigned long rgb) {
    Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    // The default mode clips drawing where child windows cover the root; IncludeInferiors paints
    // through them, so the captured pixels change in any case.
    XSetSubwindowMode(dpy_, gc, IncludeInferiors);
    // The colour is passed as a raw pixel value, not looked up, so 0xRRGGBB relies on a visual
    // with red in the top byte, green in the middle and blue in the low one.
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy_, gc);
    // The capturer reads over another connection, so the drawing must have been processed by the
    // server before this returns, not merely queued here.
    XSync(dpy_, False);
  }

  static std::vector<uint8_t> pixel(const Frame& f, int x, int y) {
    const uint8_t* p = f.Row(y) + x * 4;
    return {p[0], p[1], p[2], p[3]};
  }

  static bool covered(const std::vector<Rect>& dirty, const Rect& r) {
    // Every pixel of r lies in some dirty rectangle (checked on a grid that
    // includes r's corners).
    for (int y = r.Y; y < r.Y + r.H; y += std::max(1, r.H / 4)) {
      // For widths below 4 the division gives 0, and the max keeps the step at 1 so the loop still
      // advances. A width of 30 is walked in steps of 7.
      for (int x = r.X; x < r.X + r.W; x += std::max(1, r.W / 4)) {
        bool in = false;
        // The probe is a single pixel, so several dirty rectangles may cover r between them; none
        // has to contain it whole.
        for (const Rect& d : dirty) in = in || Intersects(d, Rect{x, y, 1, 1});
        if (!in) return false;
      }
    }
    return true;
  }

  static Xvfb* server_;
  static Display* dpy_;
  std::unique_ptr<Capturer> cap_;
};

Xvfb* X11CapturerTest::server_ = nullptr;
Display* X11CapturerTest::dpy_ = nullptr;

TEST_F(X11CapturerTest, ListsTwoMonitors) {
  auto list = cap_->Monitors();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (Monitor{0, "Display 1", 0, 0, 960, 1080, false}));
  EXPECT_EQ((*list)[1], (Monitor{1, "Display 2", 960, 0, 960, 1080, false}));
}

TEST_F(X11CapturerTest, CapturesEachMonitorAtItsPosition) {
  // Clears both monitors first, because earlier drawings would still be there and the black checks
  // below depend on the background.
  fill(0, 0, 1920, 1080, 0x000000);
  // Covers x 10 to 39 and y 20 to 59, which makes (39, 59) the last red pixel and (40, 60) the
  // first one outside.
  fill(10, 20, 30, 40, 0xff0000);    // red on monitor 1
  fill(1000, 100, 50, 60, 0x00ff00); // green on monitor 2 at (40, 100)
  // Root x 1100 is x 140 on the second monitor, which starts at 960. Three different channel
  // values expose a swapped channel order.
  fill(1100, 300, 5, 5, 0x123456);

  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    auto cap = NewX11Capturer(X11Options{server_->name(), shm});
    for (int round = 0; round < 2; ++round) {  // the second reuses the shared image
      auto a = cap->Capture(0);
      ASSERT_TRUE(a) << a.error().message();
      ASSERT_EQ(a->Width, 960);
      ASSERT_EQ(a->Height, 1080);
      EXPECT_EQ(a->Stride, 960 * 4);
      EXPECT_EQ(a->Pix.size(), size_t{960} * 1080 * 4);
      EXPECT_EQ(pixel(*a, 10, 20), (std::vector<uint8_t>{255, 0, 0, 255}));
      EXPECT_EQ(pixel(*a, 39, 59), (std::vector<uint8_t>{255, 0, 0, 255}));
      EXPECT_EQ(pixel(*a, 40, 60), (std::vector<uint8_t>{0, 0, 0, 255}));

      auto b = cap->Capture(1);
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(pixel(*b, 40, 100), (std::vector<uint8_t>{0, 255, 0, 255}));
      EXPECT_EQ(pixel(*b, 140, 300), (std::vector<uint8_t>{0x12, 0x34, 0x56, 255}));
      // This is root pixel (970, 20), which is black. Red here would mean that the monitor's
      // offset was ignored and the first monitor was copied.
      EXPECT_EQ(pixel(*b, 10, 20), (std::vector<uint8_t>{0, 0, 0, 255}));
      bool opaque = true;
      for (size_t i = 3; i < b->Pix.size(); i += 4) opaque = opaque && b->Pix[i] == 255;
      EXPECT_TRUE(opaque);
    }
    EXPECT_TRUE(cap->Close());
  }
}

// A picture in which every pixel differs from its neighbours, so a wrong
// row, column, stripe or channel order shows up; both copy paths must return
// it exactly.
TEST_F(X11CapturerTest, EveryPixelMatchesTheScreen) {
  // For example, rgb(1, 2) has red 7 + 26 = 33, green 1 ^ 2 = 3 and blue 1 + 6 = 7, so 0x210307.
  // At 32 bits per pixel a 960x1080 monitor is 4147200 bytes, which the shared-memory path splits
  // into 3 stripes of 360 rows; a stripe off by 360 rows shifts red by 4680 mod 256 = 72 and is
  // noticed.
  auto rgb = [](int x, int y) -> unsigned long {
    return (static_cast<unsigned long>((x * 7 + y * 13) & 0xff) << 16) |
           (static_cast<unsigned long>((x ^ y) & 0xff) << 8) |
           static_cast<unsigned long>((x + y * 3) & 0xff);
  };
  Window root = DefaultRootWindow(dpy_);
  const int screen = DefaultScreen(dpy_);
  XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, screen),
                             static_cast<unsigned>(DefaultDepth(dpy_, screen)), ZPixmap, 0,
                             nullptr, 1920, 1080, 32, 0);
  ASSERT_NE(img, nullptr);
  // The image is created without data so that Xlib works out bytes_per_line first. The buffer must
  // come from malloc because XDestroyImage frees it along with the image.
  img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * 1080));
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) XPutPixel(img, x, y, rgb(x, y));
  }
  GC gc = XCreateGC(dpy_, root, 0, nullptr);
  XSetSubwindowMode(dpy_, gc, IncludeInferiors);
  XPutImage(dpy_, root, gc, img, 0, 0, 0, 0, 1920, 1080);
  XFreeGC(dpy_, gc);
  XSync(dpy_, False);
  XDestroyImage(img);

  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    auto cap = NewX11Capturer(X11Options{server_->name(), shm});
    for (int index : {0, 1}) {
      auto f = cap->Capture(index);
      ASSERT_TRUE(f) << f.error().message();
      const int left = index * 960;
      int wrong = 0;
      for (int y = 0; y < f->Height; ++y) {
        for (int x = 0; x < f->Width; ++x) {
          const unsigned long want = rgb(left + x, y);
          const uint8_t* p = f->Row(y) + x * 4;
          if (p[0] != ((want >> 16) & 0xff) || p[1] != ((want >> 8) & 0xff) ||
              p[2] != (want & 0xff) || p[3] != 255) {
            // Only the first mismatch is reported in detail while the count goes on; a fully wrong
            // frame would otherwise log 1036800 failures.
            if (wrong++ == 0) ADD_FAILURE() << "first wrong pixel at " << x << "," << y;
          }
        }
      }
      EXPECT_EQ(wrong, 0) << "monitor " << index;
    }
  }
}

TEST_F(X11CapturerTest, RejectsIndexOutOfRange) {
  // 2 is the first index past the two monitors, and -1 must be refused before the index is cast to
  // an unsigned type.
  for (int index : {2, -1}) {
    auto f = cap_->Capture(index);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "desktop: monitor " + std::to_string(index) + " out of range");
    auto* dc = dynamic_cast<DamageCapturer*>(cap_.get());
    ASSERT_NE(dc, nullptr);
    auto d = dc->CaptureDamage(index);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "desktop: monitor " + std::to_string(index) + " out of range");
    EXPECT_FALSE(dynamic_cast<CursorCapturer*>(cap_.get())->Cursor(index));
  }
}

TEST_F(X11CapturerTest, ReportsDamage) {
  auto* dc = dynamic_cast<DamageCapturer*>(cap_.get());
  ASSERT_NE(dc, nullptr);

  auto first = dc->CaptureDamage(0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->key);
  EXPECT_EQ(first->dirty, (std::vector<Rect>{{0, 0, 960, 1080}}));

  // The first call emptied the server's damage region and stored the monitor's rectangle, so with
  // nothing drawn since, no damage is pending and the frame is no longer a key frame.
  auto idle = dc->CaptureDamage(0);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->key);
  EXPECT_TRUE(idle->dirty.empty()) << idle->dirty.size();

  fill(100, 200, 30, 20, 0x0000ff);
  auto changed = dc->CaptureDamage(0);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->key);
  EXPECT_TRUE(covered(changed->dirty, Rect{100, 200, 30, 20}));
  for (const Rect& r : changed->dirty) EXPECT_TRUE(Intersects(r, Rect{100, 200, 30, 20}));
  EXPECT_EQ(pixel(changed->frame, 100, 200), (std::vector<uint8_t>{0, 0, 255, 255}));

  // Monitor 2: first capture is a key frame, then damage in its own pixels.
  auto b0 = dc->CaptureDamage(1);
  ASSERT_TRUE(b0);
  EXPECT_TRUE(b0->key);
  fill(1500, 500, 10, 10, 0xffffff);
  auto b1 = dc->CaptureDamage(1);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(b1->key);
  // Damage arrives in root coordinates and is shifted by the monitor's origin: 1500 - 960 = 540.
  EXPECT_TRUE(covered(b1->dirty, Rect{540, 500, 10, 10}));
  // ... and monitor 1 did not see it.
  auto a2 = dc->CaptureDamage(0);
  ASSERT_TRUE(a2);
  // The white square at root x 1500 does not intersect the first monitor's 0 to 959, so nothing
  // was queued for it.
  EXPECT_TRUE(a2->dirty.empty());

  // Drawing inside a client window damages the screen as well.
  Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 200, 300, 80, 60, 0, 0, 0x808080);
  XSetWindowAttributes attrs;
  // Keeps a window manager from redirecting the map request, so the window appears at exactly the
  // requested position.
  attrs.override_redirect = True;
  XChangeWindowAttributes(dpy_, w, CWOverrideRedirect, &attrs);
  XMapRaised(dpy_, w);
  XSync(dpy_, False);
  auto mapped = dc->CaptureDamage(0);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(covered(mapped->dirty, Rect{200, 300, 80, 60}));
  EXPECT_EQ(pixel(mapped->frame, 210, 310), (std::vector<uint8_t>{0x80, 0x80, 0x80, 255}));
  XDestroyWindow(dpy_, w);
  XSync(dpy_, False);
}

// Streams sharing one capturer each see every change: one view's capture
// does not take damage another view has not seen.
TEST_F(X11CapturerTest, DamageViewsKeepTheirOwnDamage) {
  auto* views = dynamic_cast<DamageViews*>(cap_.get());
  ASSERT_NE(views, nullptr);
  // A view holds a reference to its capturer and must not outlive it. Here the views are locals
  // and cap_ belongs to the fixture, so they are destroyed first.
  auto v1 = views->NewDamageView();
  auto v2 = views->NewDamageView();
  auto* d1 = dynamic_cast<DamageCapturer*>(v1.get());
  auto* d2 = dynamic_cast<DamageCapturer*>(v2.get());
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d2, nullptr);
  ASSERT_NE(dynamic_cast<CursorCapturer*>(v1.get()), nullptr);
  EXPECT_TRUE(d1->CaptureDamage(0)->key);
  EXPECT_TRUE(d2->CaptureDamage(0)->key);  // a view's first capture is its own key frame

  fill(300, 400, 20, 20, 0x00ff00);
  auto a = d1->CaptureDamage(0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(covered(a->dirty, Rect{300, 400, 20, 20}));
  // The first view's call already emptied the server's damage region, so this result can only come
  // from the pending list that call filled for the second view.
  auto b = d2->CaptureDamage(0);
  ASSERT_TRUE(b);
  EXPECT_TRUE(covered(b->dirty, Rect{300, 400, 20, 20})) << "the first view took the second one's damage";
  EXPECT_TRUE(d1->CaptureDamage(0)->dirty.empty());
  v1.reset();  // a dropped view leaves the others working
  fill(10, 10, 5, 5, 0x123456);
  EXPECT_TRUE(covered(d2->CaptureDamage(0)->dirty, Rect{10, 10, 5, 5}));
  EXPECT_EQ(v2->Monitors()->size(), 2u);
}

TEST_F(X11CapturerTest, CursorFollowsPointer) {
  auto* cc = dynamic_cast<CursorCapturer*>(cap_.get());
  ASSERT_NE(cc, nullptr);
  struct Case {
    int x, y;
    CursorState on0, on1;
  } cases[] = {
      {1200, 300, {1200, 300, false}, {240, 300, true}},
      {15, 700, {15, 700, true}, {-945, 700, false}},
  };
  for (const auto& c : cases) {
    // Screen -1 means the screen the pointer is already on, and the delay of 0 moves it at once.
    XTestFakeMotionEvent(dpy_, -1, c.x, c.y, 0);
    XSync(dpy_, False);
    EXPECT_EQ(cc->Cursor(0), c.on0) << c.x;
    EXPECT_EQ(cc->Cursor(1), c.on1) << c.x;
  }
}

TEST_F(X11CapturerTest, ParallelCapturesShareOneCapturer) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. Two threads
    // use each monitor, and 4 threads with 5 captures each give the expected 20.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (cap_->Capture(t % 2)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

// The X server going away is an error value, not the end of the process.
TEST(X11CapturerLostServer, FailsAsValue) {
  // This test has its own server, since stopping the shared one would break the rest of the suite.
  Xvfb server;
  ASSERT_TRUE(server.Start());
  auto cap = NewX11Capturer(X11Options{server.name(), true});
  auto* dc = dynamic_cast<DamageCapturer*>(cap.get());
  // Both calls must succeed before the stop, so that the connection, shared-memory images and
  // damage state exist when the server goes away.
  ASSERT_TRUE(cap->Capture(0));
  ASSERT_TRUE(dc->CaptureDamage(1));
  server.Stop();
  auto f = cap->Capture(0);
  ASSERT_FALSE(f);
  // The failed capture dropped the connection, so this call and the next try to open the display
  // again and fail there.
  EXPECT_FALSE(dc->CaptureDamage(1));
  EXPECT_FALSE(dynamic_cast<CursorCapturer*>(cap.get())->Cursor(0));
  // With no connection left, Close has nothing to release and still reports success.
  EXPECT_TRUE(cap->Close());
}

TEST(X11CapturerNoServer, FailsAsValue) {
  auto cap = NewX11Capturer(X11Options{":119.7", true});  // no such screen
  auto m = cap->Monitors();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "desktop: cannot open display");
  EXPECT_FALSE(cap->Capture(0));
  EXPECT_FALSE(dynamic_cast<CursorCapturer*>(cap.get())->Cursor(0));
  EXPECT_TRUE(cap->Close());
}

}  // namespace
