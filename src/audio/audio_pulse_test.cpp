// The PulseAudio capturer against a private server with a null sink.
#include "audio/audio_pulse.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "audio/pulse_test_server.h"

using namespace tavmir;
using namespace tavmir::audio;
using namespace std::chrono_literals;

namespace {

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new audio::testing::PulseServer;
    ASSERT_TRUE(server->Start()) << "pulseaudio did not start";
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static audio::testing::PulseServer* server;
};
audio::testing::PulseServer* PulseCapture::server = nullptr;

// record captures every 10 ms for d.
std::vector<int16_t> record(Capturer& c, std::chrono::milliseconds d) {
  std::vector<int16_t> all;
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    auto s = c.Capture();
    EXPECT_TRUE(s);
    if (s) all.insert(all.end(), s->begin(), s->end());
    std::this_thread::sleep_for(10ms);
  }
  return all;
}

// recordLoud captures until n samples followed the first loud one (or 10 s
// passed) and returns those n samples.
std::vector<int16_t> recordLoud(Capturer& c, size_t n) {
  std::vector<int16_t> all;
  std::optional<size_t> first;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    auto s = c.Capture();
    EXPECT_TRUE(s);
    if (!s) break;
    all.insert(all.end(), s->begin(), s->end());
    for (size_t i = all.size() - s->size(); !first && i < all.size(); i++) {
      if (std::abs(int{all[i]}) > 4000) first = i;
    }
    if (first && all.size() >= *first + n) return {all.begin() + static_cast<ptrdiff_t>(*first), all.begin() + static_cast<ptrdiff_t>(*first + n)};
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

}  // namespace

TEST_F(PulseCapture, RecordsTheSinkMonitorAsMonoAtTheDeviceRate) {
  auto c = NewPulseCapturer({.server = server->server()});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Format().SampleRate, 44100);  // the null sink's rate
  EXPECT_EQ((*c)->Format().Channels, 1);

  // An idle sink plays silence; Capture never blocks meanwhile.
  auto t0 = std::chrono::steady_clock::now();
  auto idle = (*c)->Capture();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  ASSERT_TRUE(idle);
  auto quiet = record(**c, 500ms);
  ASSERT_FALSE(quiet.empty());
  for (int16_t s : quiet) ASSERT_EQ(s, 0);

  // Half a second of the tone, from its first loud sample on.
  std::string tone = server->dir() + "/tone.wav";
  ASSERT_TRUE(audio::testing::WriteToneWav(tone, 440, 44100, 20));
  ASSERT_TRUE(server->Play(tone));
  auto sound = recordLoud(**c, 22050);
  server->StopPlaying();
  ASSERT_EQ(sound.size(), 22050u);
  int peak = 0;
  for (int16_t s : sound) peak = std::max(peak, std::abs(int{s}));
  EXPECT_GT(peak, 12000);  // half scale played: about 16383 after the mono mix
  EXPECT_NEAR(audio::testing::PeakFrequency(sound, 44100), 440, 2);

  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());  // twice is fine
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(PulseCapture, CloseRightAfterOpenIsPrompt) {
  auto c = NewPulseCapturer({.server = server->server()});
  ASSERT_TRUE(c) << c.error().message();
  auto t0 = std::chrono::steady_clock::now();
  c->reset();  // the destructor closes
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(PulseCapture, ServerAndSourceErrors) {
  std::string missing = "unix:" + server->dir() + "/no-such-socket";
  auto none = NewPulseCapturer({.server = missing});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "audio: cannot connect to PulseAudio: Connection refused");

  auto noSource = NewPulseCapturer({.server = server->server(), .source = "no_such_source"});
  ASSERT_FALSE(noSource);
  EXPECT_EQ(noSource.error().message(), "audio: no default sink monitor");
}

TEST_F(PulseCapture, ServerThatGoesAwayGivesSilence) {
  audio::testing::PulseServer own;
  ASSERT_TRUE(own.Start());
  auto c = NewPulseCapturer({.server = own.server()});
  ASSERT_TRUE(c) << c.error().message();
  own.Stop();
  // What was recorded before is handed out once; after that, with the
  // recording stalled, every call yields 10 ms of silence.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*c)->Capture());
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; i++) {
    auto s = (*c)->Capture();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, std::vector<int16_t>(441, 0));
  }
  EXPECT_TRUE((*c)->Close());
}
