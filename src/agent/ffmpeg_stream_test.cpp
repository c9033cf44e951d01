/*
 * Runs runFFmpegStream between a capturer that draws its own pictures and a sender that can fail
 * from a chosen call on. The fixture settles the encoder program through TAVMIR_FFMPEG, and two
 * tests override it with a missing and a failing program. The tests then compare the returned unit
 * count and status with what the sender kept, what was captured and what was logged.
 */
#include "base/scoped_env.h"
#include "agent/ffmpeg_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/paths.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "base/test_child.h"
#include "base/wait_testing.h"
#include "codec/ffmpeg.h"
#include "desktop/fake_capturer.h"
#include "protocol/types.h"
#ifdef _WIN32
#include <winerror.h>

#include "base/wintext.h"
#endif

using namespace tavmir;
using namespace tavmir::agent;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// movingCapturer captures a changing test picture of one monitor; from
// capture number resizeAt on (counting from 1) the picture is one pixel
// wider, as after a change of resolution.
class movingCapturer : public desktop::Capturer {
 public:
  movingCapturer(int w, int h, int resizeAt = 0) : w_(w), h_(h), resizeAt_(resizeAt) {}

  Result<desktop::Frame> Capture(int index) override {
    if (index != 0) return MakeError("desktop: monitor 1 out of range");
    // Only accepted captures are counted; a wrong index has returned before this.
    int n = ++captures_;
    // With w_ 160 and resizeAt_ 4, captures 1 to 3 are 160 wide and the later ones 162. The
    // default 0 keeps the size fixed.
    int w = resizeAt_ > 0 && n >= resizeAt_ ? w_ + 2 : w_;
    desktop::Frame f = desktop::NewFrame(w, h_);
    for (int y = 0; y < h_; y++) {
      for (int x = 0; x < w; x++) {
        uint8_t* p = f.Row(y) + x * 4;
        // The capture number goes into the first two bytes, so successive frames differ. The casts
        // wrap modulo 256: y 0 in capture 1 gives -3, stored as 253.
        p[0] = static_cast<uint8_t>(x + n * 5);
        p[1] = static_cast<uint8_t>(y - n * 3);
        p[2] = static_cast<uint8_t>(x ^ y);
        p[3] = 255;
      }
    }
    return f;
  }
  Status Close() override { return OK(); }
  Result<std::vector<desktop::Monitor>> Monitors() override {
    return std::vector<desktop::Monitor>{{.Index = 0, .Name = "Display 1", .Width = w_, .Height = h_}};
  }
  int Captures() const { return captures_; }

 private:
  const int w_, h_, resizeAt_;
  std::atomic<int> captures_{0};
};

// collector is a media sender that keeps what it is given and fails from
// its failAt-th call on (0: never).
struct collector {
  // The sender is called on runFFmpegStream's own sender thread while a test may poll count() from
  // another, so both take this lock.
  std::mutex mu;
  std::vector<std::pair<protocol::AppType, Bytes>> msgs;
  int calls = 0;
  int failAt = 0;

  Sender sender() {
    return [this](protocol::AppType t, ByteView b) -> Status {
      std::lock_guard lock(mu);
      // With failAt 2 the first message is kept, and the second and later calls fail without being
      // kept. calls advances only when failAt is set.
      if (failAt > 0 && ++calls >= failAt) return MakeError("relay: connection lost");
      msgs.emplace_back(t, Bytes(b.begin(), b.end()));
      return OK();
    };
  }
  size_t count() {
    std::lock_guard lock(mu);
    return msgs.size();
  }
};

using base::testing::ScopedEnv;

class FFmpegStream : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Wine cannot run the Linux ffmpeg as a child: the stand-in built
    // beside the tests (tests/win/fake_ffmpeg_win.cpp) answers instead.
    auto self = base::ExecutablePath();
    ASSERT_TRUE(self);
    const std::string fake = base::PathToUTF8(base::PathFromUTF8(*self).parent_path() / "tavmir_fake_ffmpeg.exe");
    ASSERT_TRUE(fs::exists(base::PathFromUTF8(fake))) << fake;
    env_.emplace("TAVMIR_FFMPEG", fake);
#else
    if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps installs it)";
    env_.emplace("TAVMIR_FFMPEG", std::nullopt);
#endif
  }

  // Optional because the value to set is known only once SetUp runs.
  std::optional<ScopedEnv> env_;
  base::CaptureSink sink_;
  base::Logger log_{sink_.sink()};
};

}  // namespace

TEST_F(FFmpegStream, RealEncoderSendsOneUnitPerFrameUpToTheLimit) {
  movingCapturer cap(320, 240);
  collector media;
  auto r = runFFmpegStream(base::Background(), cap, 0, 30, 5, "libx264", media.sender(), log_);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.units, 5);
  // The first capture, which fixes the encoder's size, is also the first frame written, so a limit
  // of 5 takes 5 captures and not 6.
  EXPECT_EQ(cap.Captures(), 5);
  // msgs is read without the lock here: the sender thread was joined before runFFmpegStream
  // returned.
  ASSERT_EQ(media.msgs.size(), 5u);
  for (size_t i = 0; i < media.msgs.size(); i++) {
    EXPECT_EQ(media.msgs[i].first, protocol::AppFrame);
    EXPECT_EQ(codec::IsKeyframeAU(media.msgs[i].second, "libx264"), i == 0) << i;
  }
  EXPECT_EQ(sink_.Messages(), std::vector<std::string>{"streamed 5 H.26x access units (libx264) of monitor 0"});
}

TEST_F(FFmpegStream, ResolutionChangeEndsNormallyAfterFlushing) {
  // The wider capture ends the loop without being written. The three frames before it are still in
  // the encoder's hands until Close, and the sender drains them before the join, hence 3 units.
  movingCapturer cap(160, 120, 4);  // the 4th capture is wider
  collector media;
  auto r = runFFmpegStream(base::Background(), cap, 0, 30, 0, "libx264", media.sender(), log_);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.units, 3);  // every frame written reaches the viewer
}

TEST_F(FFmpegStream, StopByTheContextIsNoError) {
  movingCapturer cap(160, 120);
  collector media;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // runFFmpegStream blocks this thread and has no frame limit here, so the cancel must come from
  // another one.
  std::thread stopper([&, cancel = cancel] {
    ASSERT_TRUE(base::testing::WaitUntil([&] { return media.count() >= 3; }, "three access units"));
    cancel();
  });
  auto r = runFFmpegStream(ctx, cap, 0, 30, 0, "libx264", media.sender(), log_);
  stopper.join();
  EXPECT_TRUE(r.status) << r.status.error().message();
  // More units may pass between the third one and the moment the cancel takes effect, so 3 is only
  // the lower bound.
  EXPECT_GE(r.units, 3);
}

TEST_F(FFmpegStream, FailedSendStopsFeedingAndTheStreamEnds) {
  movingCapturer cap(160, 120);
  collector media;
  media.failAt = 2;
  // No frame limit: only the failed send may end this stream; the deadline
  // is a safety net that must not be what ended it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  auto r = runFFmpegStream(ctx, cap, 0, 30, 0, "libx264", media.sender(), log_);
  // This must come before cancel(), which would itself mark the context as done.
  EXPECT_FALSE(ctx.Done());
  cancel();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "relay: connection lost");
  // The first send succeeds and the second fails; units drained after that are neither sent nor
  // counted.
  EXPECT_EQ(r.units, 1);
}

TEST_F(FFmpegStream, FailuresBeforeAndAtTheStart) {
  collector media;
  desktop::FakeCapturer fake({{.Index = 0, .Name = "Display 1", .Width = 64, .Height = 64}});
  // Index 3 fails in the first capture, before an encoder exists.
  auto r = runFFmpegStream(base::Background(), fake, 3, 30, 5, "libx264", media.sender(), log_);
  EXPECT_EQ(r.units, 0);
  EXPECT_EQ(r.status.error().message(), "desktop: monitor 3 out of range");

  // Here the capture works and the empty encoder name is what NewFFmpegEncoder refuses.
  r = runFFmpegStream(base::Background(), fake, 0, 30, 5, "", media.sender(), log_);
  EXPECT_EQ(r.status.error().message(), "codec: no ffmpeg hardware encoder available");

  // Overrides the fixture's setting for the rest of this test, so the process start itself fails.
  ScopedEnv missing("TAVMIR_FFMPEG", "/nonexistent/ffmpeg");
  r = runFFmpegStream(base::Background(), fake, 0, 30, 5, "libx264", media.sender(), log_);
#ifdef _WIN32
  EXPECT_EQ(r.status.error().message(), "process: start /nonexistent/ffmpeg: " + base::WinErrorText(ERROR_PATH_NOT_FOUND));
#else
  EXPECT_EQ(r.status.error().message(), "process: start /nonexistent/ffmpeg: no such file or directory");
#endif
  // The "streamed" line is written only once an encoder has started, so none of the three failures
  // may log anything.
  EXPECT_TRUE(sink_.Messages().empty());
  EXPECT_EQ(media.count(), 0u);
}

TEST_F(FFmpegStream, EncoderThatFailsAtOnceIsLoggedWithItsError) {
  const std::string tmpl = base::testing::MakeTempDir("tavmir-ffstream-");
  ASSERT_FALSE(tmpl.empty());
#ifdef _WIN32
  const std::string bin = base::testing::StandIn(tmpl, "ffmpeg", "err Unknown encoder 'h264_nvenc'\nexit 1\n");
#else
  const std::string bin = tmpl + "/ffmpeg";
  // The script complains on standard error and exits without reading a frame, so the stream ends
  // with no units, the condition for logging that text. The echo's trailing newline is trimmed
  // before it is logged.
  std::ofstream(bin) << "#!/bin/sh\necho \"Unknown encoder 'h264_nvenc'\" >&2\nexit 1\n";
  // The new file needs the execute permission to be started as a program.
  fs::permissions(bin, fs::perms::owner_all);
#endif
  ScopedEnv env("TAVMIR_FFMPEG", bin);

  movingCapturer cap(160, 120);
  collector media;
  auto r = runFFmpegStream(base::Background(), cap, 0, 30, 3, "h264_nvenc", media.sender(), log_);
  EXPECT_EQ(r.units, 0);
  EXPECT_EQ(media.count(), 0u);
  // Whether a write failed depends on when the program ended; the log
  // tells the reason either way.
  EXPECT_EQ(sink_.Messages(), (std::vector<std::string>{"streamed 0 H.26x access units (h264_nvenc) of monitor 0",
                                                         "ffmpeg(h264_nvenc) error: Unknown encoder 'h264_nvenc'"}));
  fs::remove_all(base::PathFromUTF8(tmpl));
}
