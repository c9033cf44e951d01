// The capturer of a platform without a capture backend (the Windows build
// until its GDI capturer lands): every call fails with one clear error, so
// the host still serves sessions (files, chat) and a viewer sees why there
// is no picture.
#include "desktop/capturer.h"

namespace tavmir::desktop {

namespace {

constexpr const char* kUnsupported = "desktop: screen capture is not supported on this platform";

class noneCapturer final : public Capturer {
 public:
  Result<Frame> Capture(int) override { return MakeError(kUnsupported); }
  Status Close() override { return OK(); }
  Result<std::vector<Monitor>> Monitors() override { return MakeError(kUnsupported); }
};

}  // namespace

std::unique_ptr<Capturer> NewCapturer() { return std::make_unique<noneCapturer>(); }

}  // namespace tavmir::desktop
