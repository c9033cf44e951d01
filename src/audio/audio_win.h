// Private: the WASAPI capturer's choice of device, for tests.
//
// NewCapturer records the default playback device in loopback mode. Wine
// has no loopback recording, so the Windows tests record the default
// capture device instead (PulseAudio's default source, set to a sink's
// monitor); the program does so when TAVMIR_AUDIO_CAPTURE_DEVICE=1 is in
// its environment (a test setting, never needed on Windows).
#pragma once

#include <memory>

#include "audio/capturer.h"

namespace tavmir::audio {

enum class WasapiSource { Loopback, CaptureDevice };

[[nodiscard]] Result<std::unique_ptr<Capturer>> NewWasapiCapturer(WasapiSource source);

}  // namespace tavmir::audio
