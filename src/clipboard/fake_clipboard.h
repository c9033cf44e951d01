// Test support: a Clipboard without a system. It stores the text as given
// and can be told to be unavailable or to fail. Owned by the test (usually
// through a shared_ptr it also hands to the code under test); any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/clipboard.h"

namespace tavmir::clipboard {

class FakeClipboard : public Clipboard {
 public:
  bool Available() override {
    std::lock_guard lock(mu_);
    return available_;
  }
  Result<std::string> Get() override {
    std::lock_guard lock(mu_);
    ++gets_;
    if (getError_) return MakeError(*getError_);
    return text_;
  }
  Status Set(std::string_view text) override {
    std::lock_guard lock(mu_);
    ++sets_;
    if (setError_) return MakeError(*setError_);
    text_ = std::string(text);
    return OK();
  }

  void SetAvailable(bool on) {
    std::lock_guard lock(mu_);
    available_ = on;
  }
  // FailGet / FailSet make the next calls fail with the text (nullopt: succeed).
  void FailGet(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    getError_ = std::move(error);
  }
  void FailSet(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    setError_ = std::move(error);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void SetText(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  int Gets() const {
    std::lock_guard lock(mu_);
    return gets_;
  }
  int Sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }

 private:
  mutable std::mutex mu_;  // guards every member below
  bool available_ = true;
  std::string text_;
  std::optional<std::string> getError_, setError_;
  int gets_ = 0, sets_ = 0;
};

}  // namespace tavmir::clipboard
