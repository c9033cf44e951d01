// NewCapturer for platforms without an audio backend.
#include "audio/capturer.h"

namespace tavmir::audio {

Result<std::unique_ptr<Capturer>> NewCapturer() { return MakeError("audio: no audio capture on this platform"); }

}  // namespace tavmir::audio
