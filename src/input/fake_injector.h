// Test support: an Injector without a desktop. It records every call as one
// line of text ("move 480 810", "button 0 down", "scroll 0 -2",
// "key 13 up", "text é", "close") and can be told to be unsupported or to
// fail every call with a fixed error. Unknown buttons fail like a real
// injector's. Owned by the test; any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "input/injector.h"

namespace tavmir::input {

class FakeInjector : public Injector {
 public:
  FakeInjector() = default;

  // Unsupported makes Supported false with the given reason.
  void SetUnsupported(std::string reason) {
    std::lock_guard lock(mu_);
    reason_ = std::move(reason);
  }
  // FailWith makes every injection call fail with this error text.
  void FailWith(std::string error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool Supported() override {
    std::lock_guard lock(mu_);
    return !reason_.has_value();
  }
  std::string Reason() override {
    std::lock_guard lock(mu_);
    return reason_.value_or("");
  }
  Status MouseMoveAbs(int x, int y) override { return record(base::Sprintf("move %d %d", x, y)); }
  Status MouseButton(int button, bool down) override {
    if (button < 0 || button > 2) return MakeError(base::Sprintf("input: unknown mouse button %d", button));
    return record(base::Sprintf("button %d %s", button, down ? "down" : "up"));
  }
  Status Scroll(int64_t dx, int64_t dy) override {
    return record(base::Sprintf("scroll %lld %lld", static_cast<long long>(dx), static_cast<long long>(dy)));
  }
  Status Key(int64_t vk, bool down) override {
    return record(base::Sprintf("key %lld %s", static_cast<long long>(vk), down ? "down" : "up"));
  }
  // Text records "text <utf8>" at once; with a typing pace set it types one
  // byte per pace, checking ctx before each, and records what it typed
  // ("text <part>") when stopped.
  Status Text(const std::string& utf8, const base::Context& ctx) override {
    std::chrono::milliseconds pace;
    {
      std::lock_guard lock(mu_);
      pace = pace_;
    }
    if (ctx.Done()) return MakeError(std::string(ErrTypingStopped));
    if (pace.count() == 0) return record("text " + utf8);
    for (size_t i = 0; i < utf8.size(); i++) {
      if (ctx.WaitFor(pace)) {
        (void)record("text " + utf8.substr(0, i));
        return MakeError(std::string(ErrTypingStopped));
      }
    }
    return record("text " + utf8);
  }
  // SetTypingPace makes Text take pace per byte.
  void SetTypingPace(std::chrono::milliseconds pace) {
    std::lock_guard lock(mu_);
    pace_ = pace;
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    calls_.push_back("close");
    return OK();
  }

 private:
  Status record(std::string call) {
    std::lock_guard lock(mu_);
    if (error_) return MakeError(*error_);
    calls_.push_back(std::move(call));
    return OK();
  }

  mutable std::mutex mu_;  // guards the fields below
  std::optional<std::string> reason_;
  std::optional<std::string> error_;
  std::vector<std::string> calls_;
  std::chrono::milliseconds pace_{0};
};

}  // namespace tavmir::input
