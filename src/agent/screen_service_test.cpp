#include "agent/screen_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "codec/codec.h"
#include "desktop/fake_capturer.h"

namespace tavmir::agent {
namespace {

using namespace protocol;
using namespace std::chrono_literals;

// channel collects what the service sends (any thread) and lets the test
// wait for it.
struct channel {
  struct msg {
    AppType type;
    Bytes body;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<msg> all;
  std::function<void(AppType, ByteView)> onSend;  // runs inside the send

  Sender sender() {
    return [this](AppType t, ByteView b) -> Status {
      if (onSend) onSend(t, b);
      std::lock_guard lock(mu);
      all.push_back({t, Bytes(b.begin(), b.end())});
      cv.notify_all();
      return OK();
    };
  }
  // waitFor waits until n messages of type t arrived.
  bool waitFor(AppType t, size_t n = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return count(t) >= n; });
  }
  size_t count(AppType t) {
    size_t c = 0;
    for (auto& m : all) c += m.type == t;
    return c;
  }
  std::vector<AppType> types() {
    std::lock_guard lock(mu);
    std::vector<AppType> out;
    for (auto& m : all) out.push_back(m.type);
    return out;
  }
  std::vector<msg> snapshot() {
    std::lock_guard lock(mu);
    return all;
  }
};

// scriptedCapturer captures a picture the test changes, reports damage the
// test sets, and a cursor the test moves.
class scriptedCapturer : public desktop::DamageCapturer, public desktop::CursorCapturer {
 public:
  scriptedCapturer(int w, int h) : pic_(desktop::NewFrame(w, h)) {}

  Result<desktop::Frame> Capture(int index) override {
    auto d = CaptureDamage(index);
    if (!d) return tl::unexpected(d.error());
    return std::move(d->frame);
  }
  Status Close() override { return OK(); }
  Result<std::vector<desktop::Monitor>> Monitors() override {
    std::lock_guard lock(mu_);
    return std::vector<desktop::Monitor>{{0, "Display 1", 0, 0, pic_.Width, pic_.Height, true}};
  }
  Result<desktop::DamageFrame> CaptureDamage(int index) override {
    std::lock_guard lock(mu_);
    if (index != 0) return MakeError(base::Sprintf("desktop: monitor %d out of range", index));
    captures_++;
    desktop::DamageFrame f;
    f.frame = desktop::Clone(pic_);
    f.key = first_;
    if (first_) f.dirty = {desktop::Rect{0, 0, pic_.Width, pic_.Height}};
    first_ = false;
    if (!f.key) f.dirty = std::move(pending_);
    pending_.clear();
    return f;
  }
  std::optional<desktop::CursorState> Cursor(int) override {
    std::lock_guard lock(mu_);
    return cursor_;
  }

  // paint fills a rectangle with a colour and reports it as damage.
  void paint(desktop::Rect r, uint8_t v) {
    std::lock_guard lock(mu_);
    for (int y = r.Y; y < r.Y + r.H; y++) {
      for (int x = r.X; x < r.X + r.W; x++) {
        uint8_t* p = pic_.Row(y) + x * 4;
        p[0] = v;
        p[1] = static_cast<uint8_t>(v ^ x);
        p[2] = static_cast<uint8_t>(v + y);
        p[3] = 255;
      }
    }
    pending_.push_back(r);
  }
  void moveCursor(int x, int y) {
    std::lock_guard lock(mu_);
    cursor_ = desktop::CursorState{x, y, true};
  }
  desktop::Frame picture() {
    std::lock_guard lock(mu_);
    return desktop::Clone(pic_);
  }
  int captures() {
    std::lock_guard lock(mu_);
    return captures_;
  }

 private:
  std::mutex mu_;
  desktop::Frame pic_;
  std::vector<desktop::Rect> pending_;
  bool first_ = true;
  desktop::CursorState cursor_{5, 6, true};
  int captures_ = 0;
};

struct fixture {
  base::CaptureSink logs;
  base::Logger log{logs.sink()};
  channel ch;
  std::shared_ptr<CaptureProvider> provider;
  std::unique_ptr<ScreenService> svc;

  explicit fixture(CapturerFactory f, ScreenOptions o = {}) {
    provider = std::make_shared<CaptureProvider>(std::move(f));
    svc = std::make_unique<ScreenService>(log, provider, std::move(o));
  }
  Status start(StreamStart req) { return svc->Handle(ch.sender(), nullptr, AppStreamStart, Encode(req)); }
};

bool waitLog(const base::CaptureSink& logs, const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!logs.Contains(text)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

CapturerFactory fakeMonitor(int w = 64, int h = 48) {
  return [w, h] {
    return std::make_unique<desktop::FakeCapturer>(std::vector<desktop::Monitor>{{0, "Display 1", 0, 0, w, h, true}});
  };
}

TEST(ScreenParams, Clamping) {
  struct Case {
    int64_t fps, quality;
    int wantFps;
    bool wantAuto;
    int wantScale;
  } cases[] = {
      {0, 0, 10, true, 1},   {-5, 0, 10, true, 1}, {100, 0, 60, true, 1}, {60, 2, 60, false, 2},
      {12, 9, 12, false, 4}, {1, -3, 1, true, 1},  {int64_t(1) << 40, 1, 60, false, 1},
  };
  for (const auto& c : cases) {
    StreamStart r;
    r.fps = c.fps;
    r.quality = c.quality;
    auto p = StreamParamsFrom(r);
    EXPECT_EQ(p.fps, c.wantFps) << c.fps;
    EXPECT_EQ(p.autoScale, c.wantAuto) << c.quality;
    EXPECT_EQ(p.scale, c.wantScale) << c.quality;
  }
}

TEST(ScreenAdaptation, SendTimeStepsBothWays) {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
  EXPECT_EQ(period.count(), 16'666'666);
  SendTimeScaler s(period);
  std::vector<int> scales;
  int scale = 1;
  for (int i = 0; i < 5; i++) scales.push_back(scale = s.Next(scale, 30ms));
  EXPECT_EQ(scales, (std::vector<int>{2, 3, 4, 4, 4}));
  // Fast sends pull the average below half a period, one step per frame.
  scales.clear();
  for (int i = 0; i < 12; i++) scales.push_back(scale = s.Next(scale, 1ms));
  EXPECT_EQ(scales.back(), 1);
  for (size_t i = 1; i < scales.size(); i++) EXPECT_LE(scales[i - 1] - scales[i], 1);
  // In between (a quarter period to a period) it holds.
  SendTimeScaler hold(period);
  EXPECT_EQ(hold.Next(2, 10ms), 2);
}

TEST(ScreenAdaptation, DirectPathRules) {
  RateController rc;
  auto st = [](int rttMs, uint64_t loss) { return MediaStats{std::chrono::milliseconds(rttMs), loss}; };
  EXPECT_EQ(rc.Next(2, st(100, 7)), 2);  // baseline only, even with old loss
  EXPECT_EQ(rc.Next(2, st(100, 8)), 3);  // new loss
  EXPECT_EQ(rc.Next(3, st(250, 8)), 4);  // round trip over twice the best
  EXPECT_EQ(rc.Next(4, st(180, 8)), 4);  // neither worse nor better
  EXPECT_EQ(rc.Next(4, st(140, 8)), 3);  // 1.4 x best, no new loss
  EXPECT_EQ(rc.Next(1, st(100, 8)), 1);  // at the floor
}

TEST(ScreenCodecChoice, OfferOrderAndEncoders) {
  HardwareEncoders onlyH264{"h264_enc", ""}, both{"h264_enc", "hevc_enc"}, none{};
  std::vector<std::string> offer = {"hevc", "h264"};
  auto c = PickHardwareCodec(offer, onlyH264);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->codec, "h264");
  EXPECT_EQ(c->encoder, "h264_enc");
  EXPECT_EQ(PickHardwareCodec(offer, both)->codec, "hevc");
  EXPECT_EQ(PickHardwareCodec(std::vector<std::string>{"h265"}, both)->encoder, "hevc_enc");
  EXPECT_FALSE(PickHardwareCodec(offer, none));
  EXPECT_FALSE(PickHardwareCodec(std::vector<std::string>{"tiles", "H264"}, both));
  EXPECT_FALSE(OffersHardware(std::vector<std::string>{"tiles"}));
}

// With no working encoder the host answers an H.26x offer with tiles; the
// encoders are probed only for such an offer.
TEST(ScreenCodecChoice, HardwareOnlyWhenOfferedAndAvailable) {
  int probes = 0;
  std::string ranWith;
  HardwareEncoders hw;
  ScreenOptions o;
  o.hardwareEncoders = [&] {
    probes++;
    return hw;
  };
  o.runHardware = [&](const base::Context&, desktop::Capturer&, int, int, int, const std::string& enc,
                      const Sender& media, base::Logger&) {
    ranWith = enc;
    (void)media(AppFrame, AsBytes("au"));
    return HardwareStreamResult{1, OK()};
  };
  fixture fx(fakeMonitor(), o);
  auto info = [&] { return std::string(AsString(fx.ch.snapshot().front().body)); };

  ASSERT_TRUE(fx.start(StreamStart{.frames = 1, .codecs = {"tiles"}}));
  ASSERT_TRUE(fx.ch.waitFor(AppStreamEnd));
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(info(), R"({"codec":"tiles"})");

  fx.ch.all.clear();
  ASSERT_TRUE(fx.start(StreamStart{.frames = 1, .codecs = {"hevc", "h264"}}));
  ASSERT_TRUE(fx.ch.waitFor(AppStreamEnd));
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(info(), R"({"codec":"tiles"})");

  hw.h264 = "h264_enc";
  fx.ch.all.clear();
  ASSERT_TRUE(fx.start(StreamStart{.frames = 1, .codecs = {"hevc", "h264"}}));
  ASSERT_TRUE(fx.ch.waitFor(AppStreamEnd));
  EXPECT_EQ(info(), R"({"codec":"h264"})");
  EXPECT_EQ(ranWith, "h264_enc");
  EXPECT_EQ(fx.ch.types(), (std::vector<AppType>{AppStreamInfo, AppFrame, AppStreamEnd}));
  EXPECT_TRUE(fx.logs.Contains("streamed 1 frame(s) of monitor 0 (h264)"));
}

TEST(ScreenStream, FrameLimitOneAndItsLogLine) {
  fixture fx(fakeMonitor());
  ASSERT_TRUE(fx.start(StreamStart{.monitor = 0, .fps = 30, .frames = 1}));
  ASSERT_TRUE(fx.ch.waitFor(AppStreamEnd));
  fx.svc->Reset();
  EXPECT_EQ(fx.ch.types(), (std::vector<AppType>{AppStreamInfo, AppFrame, AppStreamEnd}));
  EXPECT_TRUE(fx.logs.Contains("streamed 1 frame(s) of monitor 0"));
}

TEST(ScreenStream, ErrorsAreStreamErrors) {
  struct Case {
    const char* name;
    CapturerFactory factory;
    Bytes body;
    std::vector<AppType> want;
    std::string message;
  } cases[] = {
      {"malformed", fakeMonitor(), ToBytes("{"), {AppStreamError}, "malformed stream request"},
      {"no display",
       [] { return std::make_unique<desktop::FakeCapturer>(std::string("desktop: cannot open display")); },
       Encode(StreamStart{}),
       {AppStreamInfo, AppStreamError},
       "desktop: cannot open display"},
      {"bad monitor", fakeMonitor(), Encode(StreamStart{.monitor = 3}), {AppStreamInfo, AppStreamError},
       "desktop: monitor 3 out of range"},
      {"huge monitor", fakeMonitor(), Encode(StreamStart{.monitor = int64_t(1) << 40}),
       {AppStreamInfo, AppStreamError}, "desktop: monitor 1099511627776 out of range"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture fx(c.factory);
    ASSERT_TRUE(fx.svc->Handle(fx.ch.sender(), nullptr, AppStreamStart, c.body));
    ASSERT_TRUE(fx.ch.waitFor(AppStreamError));
    fx.svc->Reset();
    EXPECT_EQ(fx.ch.types(), c.want);
    EXPECT_EQ(AsString(fx.ch.snapshot().back().body), R"({"message":")" + c.message + R"("})");
  }
}

TEST(ScreenStream, SecondStartEndsTheFirstBeforeItsInfo) {
  fixture fx(fakeMonitor());
  ASSERT_TRUE(fx.start(StreamStart{.fps = 30}));
  ASSERT_TRUE(fx.ch.waitFor(AppFrame));
  ASSERT_TRUE(fx.start(StreamStart{.fps = 30}));
  ASSERT_TRUE(fx.ch.waitFor(AppStreamInfo, 2));
  auto types = fx.ch.types();
  auto second = std::find(types.begin() + 1, types.end(), AppStreamInfo);
  ASSERT_NE(second, types.end());
  EXPECT_EQ(*(second - 1), AppStreamEnd);
  // A stop ends the running stream with AppStreamEnd; a reset then has
  // nothing left to stop.
  ASSERT_TRUE(fx.svc->Handle(fx.ch.sender(), nullptr, AppStreamStop, {}));
  EXPECT_EQ(fx.ch.types().back(), AppStreamEnd);
  fx.svc->Reset();
}

// What the viewer rebuilds from the AppFrame packets.
struct decodingViewer {
  std::unique_ptr<codec::Decoder> dec = codec::NewDecoder("tiles");
  desktop::Frame last;
  int frames = 0;
  void take(ByteView pkt) {
    auto f = dec->Decode(pkt);
    ASSERT_TRUE(f) << f.error().what();
    last = desktop::Clone(**f);
    frames++;
  }
};

bool samePixels(const desktop::Frame& a, const desktop::Frame& b) {
  if (a.Width != b.Width || a.Height != b.Height) return false;
  for (int y = 0; y < a.Height; y++) {
    if (std::memcmp(a.Row(y), b.Row(y), static_cast<size_t>(a.Width) * 4) != 0) return false;
  }
  return true;
}

// Damage drives the stream: an idle screen sends no frames (the pointer
// still moves), a change is sent, and the picture the viewer rebuilds
// equals the screen.
TEST(ScreenStream, DamageSkipsIdleFramesAndCursorStillMoves) {
  decodingViewer v;  // outlives the service
  std::mutex vmu;
  auto cap = std::make_shared<scriptedCapturer*>(nullptr);
  fixture fx([cap] {
    auto c = std::make_unique<scriptedCapturer>(300, 200);
    *cap = c.get();
    return c;
  });
  fx.ch.onSend = [&](AppType t, ByteView b) {
    std::lock_guard lock(vmu);
    if (t == AppFrame) v.take(b);
  };
  ASSERT_TRUE(fx.start(StreamStart{.fps = 50, .quality = 1}));
  ASSERT_TRUE(fx.ch.waitFor(AppFrame));
  ASSERT_TRUE(fx.ch.waitFor(AppCursor));
  scriptedCapturer& sc = **cap;
  // Idle for a while: captures go on, frames do not.
  int before = sc.captures();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(sc.captures(), before + 3);
  EXPECT_EQ(fx.ch.count(AppFrame), 1u);
  sc.moveCursor(40, 50);
  ASSERT_TRUE(fx.ch.waitFor(AppCursor, 2));
  EXPECT_EQ(AsString(fx.ch.snapshot().back().body), R"({"x":40,"y":50,"visible":true})");
  EXPECT_EQ(fx.ch.count(AppFrame), 1u);

  sc.paint({10, 20, 100, 30}, 77);
  ASSERT_TRUE(fx.ch.waitFor(AppFrame, 2));
  fx.svc->Reset();
  std::lock_guard lock(vmu);
  EXPECT_TRUE(samePixels(v.last, sc.picture()));
}

// The factor follows a link that turns slow, then fast again; the viewer's
// picture is whole at every size and equals the screen at the end.
TEST(ScreenStream, AdaptiveScaleDownAndBackUpKeepsThePictureWhole) {
  // What the sender below uses outlives the service (declared first). The
  // sender only keeps the packets: its time is the link's, set by the test.
  std::atomic<int> sendDelayMs{40};
  std::mutex pmu;
  std::vector<Bytes> packets;
  auto cap = std::make_shared<scriptedCapturer*>(nullptr);
  fixture fx([cap] {
    auto c = std::make_unique<scriptedCapturer>(320, 240);
    *cap = c.get();
    return c;
  });
  fx.ch.onSend = [&](AppType t, ByteView b) {
    if (t != AppFrame) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(sendDelayMs.load()));
    std::lock_guard lock(pmu);
    packets.emplace_back(b.begin(), b.end());
  };
  // The viewer decodes what arrived so far.
  decodingViewer v;
  std::vector<int> widths;
  size_t decoded = 0;
  auto catchUp = [&] {
    std::vector<Bytes> fresh;
    {
      std::lock_guard lock(pmu);  // never held while decoding: the sender waits on it
      fresh.assign(packets.begin() + static_cast<std::ptrdiff_t>(decoded), packets.end());
      decoded = packets.size();
    }
    for (const auto& p : fresh) {
      v.take(p);
      widths.push_back(v.last.Width);
    }
  };
  ASSERT_TRUE(fx.start(StreamStart{.fps = 50}));
  ASSERT_TRUE(fx.ch.waitFor(AppFrame));
  scriptedCapturer& sc = **cap;
  // Keep the screen changing so that frames keep flowing.
  struct painting {
    std::atomic<bool> stop{false};
    std::thread t;
    ~painting() { end(); }
    void end() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } painter;
  painter.t = std::thread([&] {
    for (uint8_t i = 0; !painter.stop; i++) {
      sc.paint({(i * 13) % 280, (i * 7) % 200, 40, 40}, i);
      std::this_thread::sleep_for(15ms);
    }
  });
  ASSERT_TRUE(waitLog(fx.logs, "stream quality adapted: downscale x4", 30s));
  sendDelayMs = 0;
  ASSERT_TRUE(waitLog(fx.logs, "stream quality adapted: downscale x1", 30s));
  painter.end();
  // One more change at full size: the viewer's picture comes to equal the
  // screen.
  sc.paint({0, 0, 320, 240}, 200);
  bool same = false;
  for (int i = 0; i < 1000 && !same; i++) {
    std::this_thread::sleep_for(10ms);
    catchUp();
    same = samePixels(v.last, sc.picture());
  }
  EXPECT_TRUE(same);
  fx.svc->Reset();
  catchUp();
  EXPECT_NE(std::find(widths.begin(), widths.end(), 80), widths.end());  // a quarter of 320
}

}  // namespace
}  // namespace tavmir::agent
