// One-shot event: set once, waited on by any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace tavmir::base {

class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }
  // WaitFor returns true when the event is set within d.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  // Wait returns true when set, false when ctx was cancelled first.
  bool Wait(const Context& ctx) const {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_ || ctx.Done(); });
    return set_;
  }

 private:
  mutable std::mutex mu_;  // guards set_
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace tavmir::base
