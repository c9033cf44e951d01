// The PulseAudio capturer against a private server with a null sink.
#include "audio/audio_pulse.h"

#include <gtest/gtest.h>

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
  ASSERT_GE(quiet.size(), 44100u / 4);
  for (int16_t s : quiet) ASSERT_EQ(s, 0);

  std::string tone = server->dir() + "/tone.wav";
  ASSERT_TRUE(audio::testing::WriteToneWav(tone, 440, 44100, 10));
  ASSERT_TRUE(server->Play(tone));
  auto sound = record(**c, 1500ms);
  server->StopPlaying();
  // The last second holds the tone (the first half second allows for paplay
  // to start).
  ASSERT_GE(sound.size(), 44100u);
  std::vector<int16_t> last(sound.end() - 44100, sound.end());
  int16_t peak = 0;
  for (int16_t s : last) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  EXPECT_GT(peak, 8000);  // half scale played: about 16383 after the mono mix
  EXPECT_NEAR(audio::testing::PeakFrequency(last, 44100), 440, 2);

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
  // Once the recording has stalled, every call yields 10 ms of silence.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; i++) {
    auto s = (*c)->Capture();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, std::vector<int16_t>(441, 0));
  }
  EXPECT_TRUE((*c)->Close());
}
