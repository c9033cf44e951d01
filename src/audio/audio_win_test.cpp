// The WASAPI capturer against whatever devices this machine (or wine) has:
// it opens with a mono format and never blocks, or fails with one of its
// texts; the capture-device seam behaves the same.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "audio/audio_win.h"

using namespace tavmir;
using namespace std::chrono_literals;

TEST(WasapiCapturer, OpensMonoOrFailsWithItsText) {
  for (auto source : {audio::WasapiSource::Loopback, audio::WasapiSource::CaptureDevice}) {
    SCOPED_TRACE(source == audio::WasapiSource::Loopback ? "loopback" : "capture device");
    auto c = audio::NewWasapiCapturer(source);
    std::printf("%s\n", c ? "opened" : c.error().what());
    if (!c) {
      EXPECT_EQ(c.error().message().rfind("audio: ", 0), 0u) << c.error().message();
      continue;
    }
    auto f = (*c)->Format();
    EXPECT_GT(f.SampleRate, 0);
    EXPECT_EQ(f.Channels, 1);
    // Capture never waits for sound; after 50 ms it has sound or silence.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE((*c)->Capture());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "Capture waited for sound";
    std::this_thread::sleep_for(50ms);
    auto s = (*c)->Capture();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->empty());
    EXPECT_TRUE((*c)->Close());
    EXPECT_TRUE((*c)->Close());  // a second Close is harmless
    std::this_thread::sleep_for(50ms);
    auto after = (*c)->Capture();  // closed: silence, no crash
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), static_cast<size_t>(audio::SilenceSamples(f.SampleRate)));
  }
}
