// The screen stream end to end: a private Xvfb, the real tavmir-relay and
// tavmir -host-only, and a viewer session in this process that decodes the
// stream. The test reads the same screen with its own capturer and compares
// pixels.
// test-modules: viewer codec desktop relay tlsutil secure authn protocol base
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "child_process.h"
#include "desktop/capturer_x11.h"
#include "desktop/xvfb_test_server.h"
#include "programs.h"
#include "codec/codec.h"
#include "viewer/viewer.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

using namespace tavmir;
using namespace tavmir::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool samePixels(const desktop::Frame& a, const desktop::Frame& b) {
  if (a.Width != b.Width || a.Height != b.Height) return false;
  for (int y = 0; y < a.Height; y++) {
    if (std::memcmp(a.Row(y), b.Row(y), static_cast<size_t>(a.Width) * 4) != 0) return false;
  }
  return true;
}

// viewerFrames keeps the newest decoded frame of a running Stream.
struct viewerFrames {
  std::mutex mu;
  std::condition_variable cv;
  desktop::Frame last;
  int64_t count = 0;
  int cursors = 0;

  viewer::Session::FrameSink sink() {
    return [this](int64_t, const desktop::Frame& f) -> Status {
      std::lock_guard lock(mu);
      last = desktop::Clone(f);
      count++;
      cv.notify_all();
      return OK();
    };
  }
  // waitEqual waits until the newest frame equals want().
  template <typename F>
  bool waitEqual(F want, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      desktop::Frame w = want();
      {
        std::unique_lock lock(mu);
        if (samePixels(last, w)) return true;
        cv.wait_for(lock, 100ms);
      }
    }
    return false;
  }
};

class StreamSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::Xvfb::Options xo;
    xo.twoMonitors = false;
    x = std::make_unique<desktop::testing::Xvfb>(xo);
    ASSERT_TRUE(x->Start());
    dpy = XOpenDisplay(x->name().c_str());
    ASSERT_NE(dpy, nullptr);
    paintNoise();
    dir = MakeTempDir("stream");
    relay.start(freePort(), dir + "/relay");
    host.start(relay, dir + "/host", {}, {"DISPLAY=" + x->name()});
    viewer::Options o;
    o.Server = relay.addr;
    o.Pin = relay.pin;
    o.TargetID = host.deviceId;
    o.Code = host.latestCode();
    o.KnownPeersPath = dir + "/viewer/known_peers.json";
    auto s = viewer::Connect(base::Background(), o);
    ASSERT_TRUE(s) << s.error().message();
    session = std::move(*s);
    screen = desktop::NewX11Capturer(desktop::X11Options{x->name(), true});
  }
  void TearDown() override {
    if (session) (void)session->Close();
    host.p.Stop();
    relay.p.Stop();
    if (dpy != nullptr) XCloseDisplay(dpy);
    fs::remove_all(dir);
  }

  // paintNoise covers the screen with a picture in which neighbouring
  // pixels differ, so every tile carries real content.
  void paintNoise() {
    const int w = 1920, h = 1080;
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    std::mt19937 rng(7);
    for (auto& p : px) p = rng() & 0xffffff;
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                               w, h, 32, 0);
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, w, h);
    XFreeGC(dpy, gc);
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    XSync(dpy, False);
  }
  void fill(int x0, int y0, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy, gc);
    XSync(dpy, False);
  }
  desktop::Frame grab() {
    auto f = screen->Capture(0);
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::move(*f) : desktop::Frame{};
  }

  std::unique_ptr<desktop::testing::Xvfb> x;
  Display* dpy = nullptr;
  std::string dir;
  relayProc relay;
  hostProc host;
  std::unique_ptr<viewer::Session> session;
  std::unique_ptr<desktop::Capturer> screen;
};

TEST_F(StreamSystem, FullSizeIsExactChangesArriveAndAnIdleScreenSendsNothing) {
  viewerFrames v;
  session->OnCursor = [&](const protocol::Cursor&) {
    std::lock_guard lock(v.mu);
    v.cursors++;
  };
  viewer::Session::StreamResult result;
  std::thread worker([&] { result = session->Stream(0, 20, 0, 1, v.sink()); });

  EXPECT_TRUE(v.waitEqual([&] { return grab(); })) << "first picture differs from the screen";
  fill(100, 200, 640, 300, 0x3366cc);
  fill(1500, 900, 420, 180, 0xffee00);
  EXPECT_TRUE(v.waitEqual([&] { return grab(); })) << "a change drawn while streaming did not arrive";

  // Idle: no frame follows, while pointer moves still come as cursor updates.
  std::this_thread::sleep_for(500ms);
  int64_t frames;
  int cursors;
  {
    std::lock_guard lock(v.mu);
    frames = v.count;
    cursors = v.cursors;
  }
  for (int i = 0; i < 5; i++) {
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, 300 + 40 * i, 400);
    XSync(dpy, False);
    std::this_thread::sleep_for(150ms);
  }
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lock(v.mu);
    EXPECT_EQ(v.count, frames) << "frames were sent for an idle screen";
    EXPECT_GE(v.cursors, cursors + 3);
  }

  ASSERT_TRUE(session->StopStream());
  worker.join();
  EXPECT_TRUE(result.status) << result.status.error().message();
  EXPECT_TRUE(host.p.WaitLog("streamed ", 5s)) << host.p.Log();
}

// A terminal that scrolls and a window dragged across the screen: the
// picture stays exact both with the viewer's own offer ("tiles2" first) and
// for a viewer that offers only "tiles".
TEST_F(StreamSystem, ScrollAndDragStayExactWithEitherCodec) {
  for (const std::string offer : {"tiles2", "tiles"}) {
    SCOPED_TRACE("offer " + offer);
    paintNoise();
    viewerFrames v;
    viewer::Session::StreamResult result;
    std::string named;
    std::thread worker([&] {
      if (offer == "tiles2") {
        session->OnPacket = [&](std::string_view codec, ByteView) {
          named = codec;
          return false;
        };
        result = session->Stream(0, 30, 0, 1, v.sink());
        session->OnPacket = nullptr;
        return;
      }
      auto dec = codec::NewDecoder(codec::kTiles);
      auto sink = v.sink();
      int64_t n = 0;
      result = session->StreamRaw(
          0, 30, 0, 1, {"tiles"}, [&](const std::string& c) { named = c; },
          [&](Bytes unit) -> Status {
            auto f = dec->Decode(unit);
            if (!f) return tl::unexpected(f.error());
            return sink(n++, **f);
          });
    });
    ASSERT_TRUE(v.waitEqual([&] { return grab(); })) << "first picture differs from the screen";

    ChildProcess term;
    const std::string title = "tavmir-scroll-" + offer;
    ASSERT_TRUE(term.Start({"xterm", "-display", x->name(), "-T", title, "-geometry", "90x30+200+150", "-e", "sh",
                            "-c", "for i in $(seq 1 120); do echo \"line $i of a terminal that scrolls\"; sleep 0.01; done; sleep 600"}));
    std::this_thread::sleep_for(2s);  // the output has scrolled by
    EXPECT_TRUE(v.waitEqual([&] { return grab(); })) << "after the terminal scrolled";

    // The drag: the window moves in steps of 24 pixels right and 16 down.
    ChildProcess find;
    ASSERT_TRUE(find.Start({"xdotool", "search", "--sync", "--name", title}, {"DISPLAY=" + x->name()}));
    const std::string win = find.WaitMatch("^([0-9]+)$", 10s);
    ASSERT_FALSE(win.empty()) << "xdotool found no window named " << title;
    find.WaitFor(5s);
    for (int i = 1; i <= 10; i++) {
      ChildProcess move;
      ASSERT_TRUE(move.Start({"xdotool", "windowmove", win, std::to_string(200 + 24 * i), std::to_string(150 + 16 * i)},
                             {"DISPLAY=" + x->name()}));
      ASSERT_EQ(move.WaitFor(5s), 0) << "xdotool windowmove";
      std::this_thread::sleep_for(40ms);
    }
    EXPECT_TRUE(v.waitEqual([&] { return grab(); })) << "after the window was dragged";
    term.Stop();

    ASSERT_TRUE(session->StopStream());
    worker.join();
    EXPECT_TRUE(result.status) << result.status.error().message();
    EXPECT_EQ(named, offer);
  }
}

TEST_F(StreamSystem, QualityTwoStreamsHalfSize) {
  viewerFrames v;
  auto r = session->Stream(0, 10, 1, 2, v.sink());
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(v.last.Width, 960);
  EXPECT_EQ(v.last.Height, 540);
  EXPECT_TRUE(samePixels(v.last, desktop::Downscale(grab(), 2)));
  // The session goes on: the monitors are listed afterwards.
  auto m = session->Monitors();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)[0].width, 1920);
}

// A host streams to 16 viewers at once, all through one display
// connection; the 17th is refused with a clear reason while they stream.
// Each pairing uses up its code and the host logs the next one.
TEST_F(StreamSystem, SixteenStreamAndTheSeventeenthIsRefused) {
  std::vector<std::unique_ptr<viewer::Session>> sessions;
  sessions.push_back(std::move(session));
  viewer::Options o;
  o.Server = relay.addr;
  o.Pin = relay.pin;
  o.TargetID = host.deviceId;
  o.KnownPeersPath = dir + "/viewer/known_peers.json";
  std::set<std::string> codes;
  while (sessions.size() < 16) {
    o.Code = host.latestCode();
    ASSERT_FALSE(o.Code.empty()) << host.p.Log();
    EXPECT_TRUE(codes.insert(o.Code).second) << "a code was handed out twice";
    auto s = viewer::Connect(base::Background(), o);
    ASSERT_TRUE(s) << s.error().message();
    sessions.push_back(std::move(*s));
  }
  std::vector<viewerFrames> frames(sessions.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < sessions.size(); i++) {
    workers.emplace_back([&, i] { (void)sessions[i]->Stream(0, 5, 0, 2, frames[i].sink()); });
  }
  for (auto& f : frames) {
    EXPECT_TRUE(f.waitEqual([&] { return desktop::Downscale(grab(), 2); }, 30s));
  }

  o.Code = host.latestCode();
  auto extra = viewer::Connect(base::Background(), o);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(), "key exchange failed: host busy: too many sessions");
  EXPECT_TRUE(host.p.WaitLog("viewer refused (session ", 5s)) << host.p.Log();

  for (auto& s : sessions) (void)s->StopStream();
  for (auto& w : workers) w.join();
  for (auto& s : sessions) (void)s->Close();
}

}  // namespace
