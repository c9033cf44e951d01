// Private: the PulseAudio capturer's factory with options, for NewCapturer
// and for tests that name their own server. Does not include libpulse.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "audio/capturer.h"

namespace tavmir::audio {

struct PulseOptions {
  std::string server;  // e.g. "unix:/run/user/0/pulse/native"; empty: $PULSE_SERVER or the default
  std::string source = "@DEFAULT_MONITOR@";  // the source recorded
  // Bound on connecting and asking the server for the source's format.
  std::chrono::milliseconds connectTimeout{5000};
};

// NewPulseCapturer connects to the server, reads the source's native rate
// and channel count, and starts recording it as 32-bit floats in 10 ms
// fragments, mixed down to mono by downmixMono. Errors: see capturer.h.
[[nodiscard]] Result<std::unique_ptr<Capturer>> NewPulseCapturer(const PulseOptions& options);

}  // namespace tavmir::audio
