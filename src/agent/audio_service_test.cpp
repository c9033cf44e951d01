/*
 * Runs AudioService against fake capturers and recording senders, so its real worker thread is
 * exercised without a sound device. The Fixture holds the log lines, the capturer counters and two
 * collectors, one for the relay and one for the direct path. The service is declared after
 * everything its worker refers to, so its destructor joins the worker while those objects still
 * exist. Where a test needs the stream to make progress, it waits for a number of messages; once a
 * stop has returned, counters and messages no longer change.
 */
#include "agent/audio_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "agent/services.h"
#include "audio/adpcm.h"
#include "audio/fake_capturer.h"
#include "protocol/records.h"

namespace tavmir::agent {
namespace {

using namespace protocol;
using namespace std::chrono_literals;

// collector is a Sender that keeps what the worker sends and lets the test
// wait for it.
class collector {
 public:
  struct msg {
    AppType type;
    Bytes body;
  };
  Sender sender(std::atomic<bool>* fail = nullptr) {
    return [this, fail](AppType t, ByteView b) -> Status {
      // A send told to fail returns before recording, so the collected list holds accepted
      // messages only.
      if (fail && *fail) return MakeError("agent: write failed");
      std::lock_guard lock(mu_);
      // The body is copied because the view covers the service's temporary encode buffer, which is
      // gone after the call.
      got_.push_back({t, Bytes(b.begin(), b.end())});
      cv_.notify_all();
      return OK();
    };
  }
  // waitFor waits until n messages arrived (false after 5 s).
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return got_.size() >= n; });
  }
  // Returns a copy, so a test can walk the list while a worker goes on appending.
  std::vector<msg> all() {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<msg> got_;
};

// recorders opens fake capturers and counts what happens to them.
struct recorders {
  std::atomic<int> opened{0}, closed{0}, captures{0};
  int rate = 44100;
  // Each capture gives `samples` (by default 480 samples of 1000).
  std::function<std::vector<int16_t>()> samples = [] { return std::vector<int16_t>(480, 1000); };
  // Read by the opener inside Handle, on the test's own thread, so it needs no atomic, unlike
  // captures, which the worker changes.
  std::optional<std::string> openError;

  AudioOpener opener() {
    return [this]() -> Result<std::unique_ptr<audio::Capturer>> {
      if (openError) return MakeError(*openError);
      opened++;
      return std::make_unique<audio::FakeCapturer>(
          rate,
          [this]() -> Result<std::vector<int16_t>> {
            captures++;
            return samples();
          },
          [this] { closed++; });
    };
  }
};

struct Fixture {
  base::CaptureSink logs;
  base::Logger log{logs.sink()};
  recorders rec;
  collector relay, media;
};

TEST(AudioServiceTest, FormatThenFramesUntilStopReleasesTheRecorder) {
  Fixture f;
  AudioService svc(f.log, f.rec.opener());
  ASSERT_TRUE(svc.Handle(f.relay.sender(), nullptr, AppAudioStart, {}));
  // Four messages are the format and three frames, enough to show that the stream repeats.
  ASSERT_TRUE(f.relay.waitFor(4));
  ASSERT_TRUE(svc.Handle(f.relay.sender(), nullptr, AppAudioStop, {}));
  // The stop waited for the worker, which released its recorder.
  EXPECT_EQ(f.rec.opened, 1);
  EXPECT_EQ(f.rec.closed, 1);
  // A worker still running would add about four frames in the 50 ms, at one tick per 10.9 ms.
  size_t after = f.relay.size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.relay.size(), after);

  auto got = f.relay.all();
  EXPECT_EQ(got[0].type, AppAudioFormat);
  EXPECT_EQ(AsString(got[0].body), R"({"sampleRate":44100,"channels":1})");
  for (size_t i = 1; i < got.size(); i++) {
    ASSERT_EQ(got[i].type, AppAudioFrame);
    // The two extra bytes are the 16-bit sample count in front of the ADPCM block.
    ASSERT_EQ(got[i].body.size(), 2 + audio::BlockSize(480));
    EXPECT_EQ(base::GetU16(got[i].body.data()), 480);
    auto pcm = audio::DecodeFrame(got[i].body);
    ASSERT_EQ(pcm.size(), 480u);
    // ADPCM is lossy, so the level is compared within 50 and not exactly.
    EXPECT_NEAR(pcm.back(), 1000, 50);
  }
  EXPECT_TRUE(f.logs.Lines().empty());
}

TEST(AudioServiceTest, FramesTakeTheMediaChannelAndTheFormatTheRelay) {
  Fixture f;
  AudioService svc(f.log, f.rec.opener());
  MediaChannel ch{.send = f.media.sender(), .stats = nullptr};
  ASSERT_TRUE(svc.Handle(f.relay.sender(), &ch, AppAudioStart, {}));
  // The same worker sends the format before its first frame, so once frames are here the relay
  // already has its one message.
  ASSERT_TRUE(f.media.waitFor(2));
  svc.Reset();
  auto relay = f.relay.all();
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0].type, AppAudioFormat);
  for (const auto& m : f.media.all()) EXPECT_EQ(m.type, AppAudioFrame);
  EXPECT_EQ(f.rec.closed, 1);
}

TEST(AudioServiceTest, OpeningFailureIsLoggedAndKeepsARunningStream) {
  Fixture f;
  AudioService svc(f.log, f.rec.opener());
  f.rec.openError = "audio: no audio capture on this platform";
  ASSERT_TRUE(svc.Handle(f.relay.sender(), nullptr, AppAudioStart, {}));
  EXPECT_EQ(f.logs.Messages(), std::vector<std::string>{"audio unavailable: audio: no audio capture on this platform"});
  EXPECT_EQ(f.relay.size(), 0u);  // the viewer hears nothing

  f.rec.openError.reset();
  ASSERT_TRUE(svc.Handle(f.relay.sender(), nullptr, AppAudioStart, {}));
  ASSERT_TRUE(f.relay.waitFor(2));
  f.rec.openError = "audio: bad mix format";
  ASSERT_TRUE(svc.Handle(f.relay.sender(), nullptr, AppAudioStart, {}));
  // The opener runs before the old stream is stopped; its failure therefore leaves the running
  // recorder open.
  EXPECT_EQ(f.rec.closed, 0);
  size_t before = f.relay.size();
  EXPECT_TRUE(f.relay.waitFor(before + 2));  // still streaming
  svc.Reset();
  EXPECT_EQ(f.rec.closed, 1);
}

TEST(AudioServiceTest, ANewStartReplacesTheStream) {
  Fixture f;
  AudioService svc(f.log, f.rec.opener());
  ASSERT_TRUE(svc.Handle(f.relay.sender(), nullptr, AppAudioStart, {}));
  ASSERT_TRUE(f.relay.waitFor(2));
  // The second recorder is opened while the first still runs; the first worker is then joined
  // inside Handle, so the counts below need no waiting.
  ASSERT_TRUE(svc.Handle(f.relay.sender(), nullptr, AppAudioStart, {}));
  EXPECT_EQ(f.rec.opened, 2);
  EXPECT_EQ(f.rec.closed, 1);  // the first recorder is gone, the second runs
  // Whatever follows the first stream comes from the second worker, which sends its format first;
  // one more message therefore guarantees that format is in the list.
  ASSERT_TRUE(f.relay.waitFor(f.relay.size() + 1));
  int formats = 0;
  for (const auto& m : f.relay.all()) formats += m.type == AppAudioFormat;
  EXPECT_EQ(formats, 2);
}

TEST(AudioServiceTest, SendErrorEndsTheStreamAndReleasesTheRecorder) {
  Fixture f;
  std::atomic<bool> fail{true};
  AudioService svc(f.log, f.rec.opener());
  ASSERT_TRUE(svc.Handle(f.relay.sender(&fail), nullptr, AppAudioStart, {}));
  // Polls for up to 5 s, because a failed send leaves no message to wait for.
  for (int i = 0; i < 500 && f.rec.closed == 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.rec.closed, 1);
  // The worker ignores the result of the format send, so it is the first frame's failure that ends
  // the stream, after a single capture.
  EXPECT_EQ(f.rec.captures, 1);
  svc.Reset();  // nothing left to stop
  EXPECT_EQ(f.rec.closed, 1);
}

TEST(AudioServiceTest, BlockSizesFollowTheCapture) {
  // One long capture (a stall) is cut at the payload's 16-bit count; an
  // empty one sends nothing; 10 ms of silence is one 441-sample block.
  Fixture f;
  // Lives outside the lambda and before the service, because the worker counts its captures
  // through this reference until it is joined.
  std::atomic<int> call{0};
  f.rec.samples = [&] {
    switch (call++) {
      case 0:
        return std::vector<int16_t>(70000, 5);
      case 1:
        return std::vector<int16_t>{};
      default:
        return std::vector<int16_t>(static_cast<size_t>(audio::SilenceSamples(44100)), 0);
    }
  };
  AudioService svc(f.log, f.rec.opener());
  ASSERT_TRUE(svc.Handle(f.relay.sender(), nullptr, AppAudioStart, {}));
  // The four messages are the format, 65535 samples, the remaining 4465 and 441 of silence; the
  // empty second capture adds none.
  ASSERT_TRUE(f.relay.waitFor(4));
  svc.Reset();
  auto got = f.relay.all();
  std::vector<size_t> counts;
  for (size_t i = 1; i < got.size(); i++) counts.push_back(audio::DecodeFrame(got[i].body).size());
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(counts[0], 65535u);
  EXPECT_EQ(counts[1], 70000u - 65535u);
  EXPECT_EQ(counts[2], 441u);
}

TEST(AudioServiceTest, TickIs480SamplesLong) {
  EXPECT_EQ(AudioTick(48000), 10ms);
  // 480 samples at 44100 Hz last 10,884,353.7 ns; the integer division drops the fraction.
  EXPECT_EQ(AudioTick(44100), 10'884'353ns);
  EXPECT_EQ(AudioTick(8000), 60ms);
}

TEST(AudioServiceTest, AudioPermissionGatesTheService) {
  for (bool allowed : {false, true}) {
    Fixture f;
    ServiceFactories fac;
    fac.audio = [&](base::Logger& l) -> std::unique_ptr<Service> {
      return std::make_unique<AudioService>(l, f.rec.opener());
    };
    Permissions perms{.Control = true, .Clipboard = true, .Files = true, .Audio = allowed};
    Services svc(f.log, perms, fac);
    ASSERT_TRUE(svc.Handle(f.relay.sender(), nullptr, AppAudioStart, {}));
    if (allowed) {
      EXPECT_TRUE(f.relay.waitFor(1));
    }
    EXPECT_EQ(f.rec.opened, allowed ? 1 : 0) << "allowed " << allowed;
    // The session's reset releases the recorder before the session ends.
    svc.Reset();
    // Covers both cases: one opened and one closed when allowed, none of either when refused.
    EXPECT_EQ(f.rec.closed, f.rec.opened.load());
    if (!allowed) {
      EXPECT_EQ(f.relay.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace tavmir::agent
