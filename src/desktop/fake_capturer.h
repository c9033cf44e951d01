// Test support: a Capturer without a display. It reports the monitors it
// was given (or a fixed enumeration error) and captures a black frame of the
// monitor's size. Owned by the test; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "desktop/capturer.h"

namespace tavmir::desktop {

class FakeCapturer : public Capturer {
 public:
  explicit FakeCapturer(std::vector<Monitor> monitors) : monitors_(std::move(monitors)) {}
  // A capturer whose monitor enumeration fails with monitorsError.
  explicit FakeCapturer(std::string monitorsError) : error_(std::move(monitorsError)) {}

  Result<Frame> Capture(int monitor) override {
    if (error_) return MakeError(*error_);
    if (monitor < 0 || static_cast<size_t>(monitor) >= monitors_.size()) {
      return MakeError(base::Sprintf("desktop: monitor %d out of range", monitor));
    }
    const Monitor& m = monitors_[static_cast<size_t>(monitor)];
    return NewFrame(m.Width, m.Height);
  }
  Status Close() override { return OK(); }
  Result<std::vector<Monitor>> Monitors() override {
    if (error_) return MakeError(*error_);
    return monitors_;
  }

 private:
  std::vector<Monitor> monitors_;
  std::optional<std::string> error_;
};

}  // namespace tavmir::desktop
