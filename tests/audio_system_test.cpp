// Host audio with the real programs: tavmir-relay, tavmir -host-only
// recording a private PulseAudio server's null sink, and a viewer session.
// test-modules: viewer tlsutil secure protocol desktop codec audio base
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/pulse_test_server.h"
#include "base/net.h"
#include "child_process.h"
#include "desktop/xvfb_test_server.h"
#include "viewer/viewer.h"

using namespace tavmir;
using namespace std::chrono_literals;
using tavmir::testing::ChildProcess;
namespace fs = std::filesystem;

namespace {

// Listening on port 0 makes the system pick a free port, and Addr gives the number it picked.
std::string freeAddr() {
  auto l = base::ListenTCP("127.0.0.1:0");
  return (*l)->Addr();
}

// The relay starts in SetUp, but the host only in startHostAndConnect, because each test gives it
// a different environment.
class AudioSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tavmir::testing::MakeTempDir("audio");
    relayAddr = freeAddr();
    ASSERT_TRUE(relay.Start({TAVMIR_RELAY_BIN, "-listen", relayAddr, "-reflect", "127.0.0.1:0", "-data",
                             dir + "/relay"}));
    // The host and the viewer are both given this pin. WaitMatch returns an empty string on a
    // timeout, which the next line turns into a failure.
    pin = relay.WaitMatch("certificate pin: ([0-9a-f]{64})", 10s);
    ASSERT_FALSE(pin.empty()) << relay.Log();
    ASSERT_TRUE(relay.WaitLog("relay listening on", 10s)) << relay.Log();
  }
  void TearDown() override {
    // Both programs keep their data under dir, so they end before it is removed. Stop does nothing
    // for a host that a failed test never started.
    host.Stop();
    relay.Stop();
    fs::remove_all(dir);
  }

  // startHost runs tavmir -host-only with extra environment entries and
  // returns a viewer session connected to it.
  std::unique_ptr<viewer::Session> startHostAndConnect(std::vector<std::string> env) {
    env.push_back("HOME=" + dir + "/home");
    // EXPECT is used here because ASSERT cannot return from a function with a result; a failure
    // ends in the nullptr below, which the callers assert on.
    EXPECT_TRUE(host.Start({TAVMIR_BIN, "-host-only", "-server", relayAddr, "-pin", pin, "-data", dir + "/host",
                            "-name", "audio-host"},
                           env));
    std::string grouped = host.WaitMatch("device id: ([0-9 ]{11})", 10s);
    std::string code = host.WaitMatch("connection code: ([0-9]+)", 15s);
    EXPECT_FALSE(code.empty()) << host.Log();
    viewer::Options o;
    o.Server = relayAddr;
    o.Pin = pin;
    // The log shows the ID with spaces between its digits: "123 456 789" becomes "123456789".
    for (char c : grouped)
      if (c != ' ') o.TargetID += c;
    o.Code = code;
    o.KnownPeersPath = dir + "/viewer/known_peers.json";
    auto s = viewer::Connect(base::Background(), o);
    EXPECT_TRUE(s) << (s ? "" : s.error().message()) << host.Log();
    return s ? std::move(*s) : nullptr;
  }

  std::string dir, relayAddr, pin;
  ChildProcess relay, host;
};

}  // namespace

TEST_F(AudioSystem, ToneInTheSinkReachesTheViewerAt440Hz) {
  audio::testing::PulseServer pa;
  ASSERT_TRUE(pa.Start()) << "pulseaudio did not start";
  desktop::testing::Xvfb x({.screen = "640x480x24", .twoMonitors = false});
  ASSERT_TRUE(x.Start());
  std::string tone = pa.dir() + "/tone.wav";
  ASSERT_TRUE(audio::testing::WriteToneWav(tone, 440, 44100, 30));

  auto v = startHostAndConnect({pa.env(), "DISPLAY=" + x.name()});
  ASSERT_TRUE(v);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int16_t> heard;
  std::optional<size_t> firstLoud;  // index of the first sample of the tone
  v->OnAudio = [&](const std::vector<int16_t>& pcm) {
    std::lock_guard lock(mu);
    // This runs before the block is appended, so heard.size() is still the index of the block's
    // first sample: with 1000 samples heard, a loud sample 20 gives 1020. Once set, firstLoud
    // stays.
    for (size_t i = 0; i < pcm.size() && !firstLoud; i++) {
      if (std::abs(int{pcm[i]}) > 4000) firstLoud = heard.size() + i;
    }
    heard.insert(heard.end(), pcm.begin(), pcm.end());
    cv.notify_all();
  };
  ASSERT_TRUE(pa.Play(tone));
  ASSERT_TRUE(v->StartAudio());
  // Audio blocks arrive while a stream reads the session.
  std::thread reader([&] { (void)v->Stream(0, 5, 0, 0, [](int64_t, const desktop::Frame&) { return OK(); }); });
  {
    // The lock ends with this block, so OnAudio can still take mu while the audio is being
    // stopped.
    std::unique_lock lock(mu);
    // A second of the tone, counted from its first loud sample.
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return firstLoud && heard.size() >= *firstLoud + 44100; }))
        << host.Log();
  }
  // The checks are EXPECT until the join: an ASSERT would leave the test with the thread still
  // joinable, which terminates the program.
  EXPECT_TRUE(v->StopAudio());
  (void)v->Close();
  // The frame callback always returns OK, so the stream is ended by the Close above and the join
  // must follow it.
  reader.join();
  pa.StopPlaying();

  EXPECT_EQ(v->audioFmt.sampleRate, 44100);
  EXPECT_EQ(v->audioFmt.channels, 1);
  ASSERT_TRUE(firstLoud);
  // This guards the copy below: a tone starting at 1020 needs 45120 samples.
  ASSERT_GE(heard.size(), *firstLoud + 44100);
  auto from = heard.begin() + static_cast<ptrdiff_t>(*firstLoud);
  std::vector<int16_t> tone1s(from, from + 44100);
  int peak = 0;
  for (int16_t s : tone1s) peak = std::max(peak, std::abs(int{s}));
  EXPECT_GT(peak, 12000);  // half scale played
  // 430 to 450 Hz passes. Interleaved stereo taken for mono would come out near 220 Hz.
  EXPECT_NEAR(audio::testing::PeakFrequency(tone1s, 44100), 440, 10);
}

TEST_F(AudioSystem, NoSoundServerIsLoggedAndTheSessionGoesOn) {
  auto v = startHostAndConnect({"PULSE_SERVER=unix:" + dir + "/no-pulse/native"});
  ASSERT_TRUE(v);
  // Later waits count from here, so only lines logged after the connection can match.
  size_t from = host.LineCount();
  // The request itself succeeds without a sound server; the failure shows in the host's log.
  ASSERT_TRUE(v->StartAudio());
  EXPECT_TRUE(host.WaitLog("audio unavailable: audio: cannot connect to PulseAudio: Connection refused", 10s, from))
      << host.Log();
  ASSERT_TRUE(v->SendChat("still here"));
  EXPECT_TRUE(host.WaitLog("message from viewer: \"still here\"", 10s, from)) << host.Log();
  auto l = v->ListDir(dir);
  EXPECT_TRUE(l) << l.error().message();
}
