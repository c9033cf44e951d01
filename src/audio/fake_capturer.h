// Test support: an audio Capturer without a sound server. Each Capture
// returns what the test's function gives (by default SilenceSamples(rate)
// zeros); Close runs the test's hook once, so a test sees when the recorder
// is released. Owned by the service under test; one thread at a time.
#pragma once

#include <functional>
#include <utility>

#include "audio/capturer.h"

namespace tavmir::audio {

class FakeCapturer : public Capturer {
 public:
  using CaptureFunc = std::function<Result<std::vector<int16_t>>()>;

  explicit FakeCapturer(int rate, CaptureFunc capture = nullptr, std::function<void()> onClose = nullptr)
      : rate_(rate), capture_(std::move(capture)), onClose_(std::move(onClose)) {}
  ~FakeCapturer() override { (void)Close(); }

  Result<std::vector<int16_t>> Capture() override {
    if (capture_) return capture_();
    return std::vector<int16_t>(static_cast<size_t>(SilenceSamples(rate_)), 0);
  }
  audio::Format Format() const override { return {rate_, 1}; }
  Status Close() override {
    if (auto hook = std::exchange(onClose_, nullptr)) hook();
    return OK();
  }

 private:
  int rate_;
  CaptureFunc capture_;
  std::function<void()> onClose_;
};

}  // namespace tavmir::audio
