// H.264 and HEVC screen streams end to end: a private Xvfb showing four
// coloured quarters, the real tavmir-relay and tavmir -host-only (which
// encodes through ffmpeg), and a viewer session in this process that takes
// the access units undecoded. ffmpeg decodes them again here, so the test
// sees what a browser would show.
// test-modules: viewer codec desktop relay tlsutil secure authn protocol base
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "child_process.h"
#include "codec/ffmpeg.h"
#include "desktop/xvfb_test_server.h"
#include "programs.h"
#include "viewer/viewer.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#undef Status

using namespace tavmir;
using namespace tavmir::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Decoded pictures are scaled down to this size for comparison.
constexpr int kSmallW = 64, kSmallH = 36;

struct rgb {
  int r, g, b;
};

// decodeSmall decodes an elementary stream with ffmpeg and returns every
// picture scaled to kSmallW x kSmallH, RGBA.
std::vector<Bytes> decodeSmall(const Bytes& stream, const std::string& format) {
  auto p = base::Process::Start(base::Background(),
                                {.args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", format, "-i",
                                          "pipe:0", "-s", std::to_string(kSmallW) + "x" + std::to_string(kSmallH),
                                          "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"}});
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return {};
  std::thread writer([&] {
    (void)(*p)->Write(stream);
    (*p)->CloseStdin();
  });
  Bytes out;
  uint8_t buf[65536];
  while (auto n = (*p)->Read(buf, sizeof buf)) out.insert(out.end(), buf, buf + *n);
  writer.join();
  EXPECT_TRUE((*p)->Wait());
  const size_t frame = static_cast<size_t>(kSmallW) * kSmallH * 4;
  std::vector<Bytes> pictures;
  for (size_t off = 0; off + frame <= out.size(); off += frame) {
    pictures.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(off),
                          out.begin() + static_cast<std::ptrdiff_t>(off + frame));
  }
  return pictures;
}

// near reports whether the pixel at (x, y) of a small picture is within a
// lossy codec's reach of want.
::testing::AssertionResult near(const Bytes& pic, int x, int y, rgb want) {
  const uint8_t* p = pic.data() + (static_cast<size_t>(y) * kSmallW + static_cast<size_t>(x)) * 4;
  if (std::abs(p[0] - want.r) <= 40 && std::abs(p[1] - want.g) <= 40 && std::abs(p[2] - want.b) <= 40) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(p[0]) << "," << int(p[1])
                                       << "," << int(p[2]) << ", want " << want.r << "," << want.g << "," << want.b;
}

class VideoSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps installs it)";
    desktop::testing::Xvfb::Options xo;
    xo.twoMonitors = false;
    x = std::make_unique<desktop::testing::Xvfb>(xo);
    ASSERT_TRUE(x->Start());
    dpy = XOpenDisplay(x->name().c_str());
    ASSERT_NE(dpy, nullptr);
    // Red, green / blue, white quarters.
    fill(0, 0, 960, 540, 0xff0000);
    fill(960, 0, 960, 540, 0x00ff00);
    fill(0, 540, 960, 540, 0x0000ff);
    fill(960, 540, 960, 540, 0xffffff);
    dir = MakeTempDir("video");
  }
  void TearDown() override {
    if (session) (void)session->Close();
    host.p.Stop();
    relay.p.Stop();
    if (dpy != nullptr) XCloseDisplay(dpy);
    if (!dir.empty()) fs::remove_all(dir);
  }

  // connect starts relay and host (with extra environment entries for the
  // host) and a viewer session to it.
  void connect(std::vector<std::string> hostEnv = {}) {
    relay.start(freePort(), dir + "/relay");
    hostEnv.push_back("DISPLAY=" + x->name());
    host.start(relay, dir + "/host", {}, hostEnv);
    viewer::Options o;
    o.Server = relay.addr;
    o.Pin = relay.pin;
    o.TargetID = host.deviceId;
    o.Code = host.latestCode();
    o.KnownPeersPath = dir + "/viewer/known_peers.json";
    auto s = viewer::Connect(base::Background(), o);
    ASSERT_TRUE(s) << s.error().message();
    session = std::move(*s);
  }

  void fill(int x0, int y0, int w, int h, unsigned long color) {
    GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
    XSetForeground(dpy, gc, color);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, x0, y0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy, gc);
    XSync(dpy, False);
  }

  // units collects a raw stream's codec name and access units.
  struct units {
    std::mutex mu;
    std::string codec;
    std::vector<Bytes> list;

    size_t count() {
      std::lock_guard lock(mu);
      return list.size();
    }
    Bytes joined() {
      std::lock_guard lock(mu);
      Bytes all;
      for (const auto& u : list) all.insert(all.end(), u.begin(), u.end());
      return all;
    }
  };
  viewer::Session::StreamResult streamRaw(units& u, int fps, int frames, const std::vector<std::string>& offer) {
    return session->StreamRaw(
        0, fps, frames, 0, offer,
        [&](const std::string& c) {
          std::lock_guard lock(u.mu);
          u.codec = c;
        },
        [&](Bytes au) -> Status {
          std::lock_guard lock(u.mu);
          u.list.push_back(std::move(au));
          return OK();
        });
  }

  std::unique_ptr<desktop::testing::Xvfb> x;
  Display* dpy = nullptr;
  std::string dir;
  relayProc relay;
  hostProc host;
  std::unique_ptr<viewer::Session> session;
};

TEST_F(VideoSystem, H264ShowsTheScreenAndFollowsAChange) {
  connect();
  units u;
  viewer::Session::StreamResult r;
  std::thread worker([&] { r = streamRaw(u, 10, 30, {"h264", "tiles"}); });
  // Paint a change once the stream is under way.
  for (int i = 0; i < 600 && u.count() < 5; i++) std::this_thread::sleep_for(50ms);
  fill(0, 0, 960, 540, 0xffff00);
  worker.join();
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << host.p.Log();

  EXPECT_EQ(u.codec, "h264");
  ASSERT_EQ(u.list.size(), 30u);  // one access unit per frame
  EXPECT_EQ(r.count, 30);
  EXPECT_TRUE(codec::IsKeyframeAU(u.list[0], "h264"));
  auto pictures = decodeSmall(u.joined(), "h264");
  ASSERT_EQ(pictures.size(), 30u);
  const Bytes& first = pictures.front();
  EXPECT_TRUE(near(first, 16, 9, {255, 0, 0}));
  EXPECT_TRUE(near(first, 48, 9, {0, 255, 0}));
  EXPECT_TRUE(near(first, 16, 27, {0, 0, 255}));
  EXPECT_TRUE(near(first, 48, 27, {255, 255, 255}));
  EXPECT_TRUE(near(pictures.back(), 16, 9, {255, 255, 0}));  // the change arrived
  EXPECT_TRUE(near(pictures.back(), 48, 27, {255, 255, 255}));
  EXPECT_TRUE(host.p.WaitLog("streamed 30 H.26x access units (libx264) of monitor 0", 5s)) << host.p.Log();
  EXPECT_TRUE(host.p.WaitLog("streamed 30 frame(s) of monitor 0 (h264)", 5s)) << host.p.Log();
}

TEST_F(VideoSystem, HevcIsChosenFirstWhenOffered) {
  connect();
  units u;
  auto r = streamRaw(u, 10, 3, {"hevc", "h264"});
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << host.p.Log();
  EXPECT_EQ(u.codec, "hevc");
  ASSERT_EQ(u.list.size(), 3u);
  EXPECT_TRUE(codec::IsKeyframeAU(u.list[0], "hevc"));
  auto pictures = decodeSmall(u.joined(), "hevc");
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_TRUE(near(pictures[0], 48, 9, {0, 255, 0}));
}

TEST_F(VideoSystem, HostWithoutEncoderAnswersWithTiles) {
  connect({"TAVMIR_FFMPEG=" + dir + "/no-such-ffmpeg"});
  units u;
  auto r = streamRaw(u, 10, 1, {"h264"});
  ASSERT_TRUE(r.status) << r.status.error().message() << "\n" << host.p.Log();
  EXPECT_EQ(u.codec, "tiles");
  EXPECT_EQ(u.list.size(), 1u);
  EXPECT_TRUE(host.p.WaitLog("streamed 1 frame(s) of monitor 0", 5s)) << host.p.Log();
  EXPECT_EQ(host.p.Log().find("H.26x"), std::string::npos) << host.p.Log();
}

}  // namespace
