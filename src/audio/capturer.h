// Audio capture: what the host's speakers play, as mono 16-bit samples.
//
// Capturer is what the host's audio service programs against. NewCapturer
// opens this platform's loopback recorder: on Linux the PulseAudio backend
// (pulseCapturer, audio_pulse.cpp), which records the monitor of the default
// sink; a platform without a backend gets an error.
//
// Capturer: owned by the audio service. It is opened on the session's
// worker thread and from then on used by one thread at a time (the audio
// stream's thread); implementations guard what their own threads share.
//
// Opening errors (all start with "audio: "):
//   "audio: cannot connect to PulseAudio: <reason>"  no server, refused, ...
//   "audio: no default sink monitor"                 the server has no sink
//   "audio: bad mix format"                          rate or channels are 0
//   "audio: cannot record from PulseAudio: <reason>" the record stream failed
//   "audio: no audio capture on this platform"       no backend built in
// Capture itself never fails once opened: device trouble (a server that
// went away) shows as silence.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace tavmir::audio {

// Format of the captured stream: samples per second and channels (always 1:
// captures are mixed down to mono).
struct Format {
  int SampleRate = 0;
  int Channels = 0;
};

class Capturer {
 public:
  virtual ~Capturer() = default;

  // Capture returns the samples recorded since the previous call and never
  // waits for sound. When nothing was recorded for a while (the device
  // stalled or went away) it returns SilenceSamples(rate) zero samples, so
  // that a listener keeps receiving a continuous stream; right after a
  // recording the result may be empty.
  [[nodiscard]] virtual Result<std::vector<int16_t>> Capture() = 0;

  // Format is the device's sample rate with Channels = 1.
  virtual audio::Format Format() const = 0;

  // Close stops recording and releases the device; always succeeds and may
  // be called more than once. The destructor closes too.
  [[nodiscard]] virtual Status Close() = 0;
};

// SilenceSamples is the 10 ms of silence a starved Capture returns.
constexpr int SilenceSamples(int rate) { return rate / 100; }

// NewCapturer opens this platform's loopback capturer.
[[nodiscard]] Result<std::unique_ptr<Capturer>> NewCapturer();

}  // namespace tavmir::audio
