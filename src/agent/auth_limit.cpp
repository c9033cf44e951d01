/*
 * Keeps failure times oldest first under one mutex and derives the lock-out from them; Allowed and
 * Failed first drop what has left the window, while Succeeded clears everything.
 */
#include "agent/auth_limit.h"

namespace tavmir::agent {

AuthLimiter::AuthLimiter(base::Logger& log, Clock clock) : log_(log), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point AuthLimiter::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void AuthLimiter::expireLocked(std::chrono::steady_clock::time_point t) {
  while (!fails_.empty() && t - fails_.front() >= DeviceAuthWindow) fails_.pop_front();
  if (fails_.empty()) nextLock_ = DeviceLockout;
}

bool AuthLimiter::Allowed() {
  std::lock_guard lock(mu_);
  auto t = now();
  expireLocked(t);
  return t >= lockedUntil_;
}

void AuthLimiter::Failed() {
  std::lock_guard lock(mu_);
  auto t = now();
  expireLocked(t);
  fails_.push_back(t);
  // Ten failures by 0 s lock for 30 s; one more at 30 s locks for 60 s. A failure during a
  // lock-out is counted but does not extend it.
  if (fails_.size() < DeviceAuthFailures || t < lockedUntil_) return;
  lockedUntil_ = t + nextLock_;
  log_.Printf("unattended access locked for %llds after %zu failed attempts",
              static_cast<long long>(nextLock_.count()), fails_.size());
  nextLock_ *= 2;
}

void AuthLimiter::Succeeded() {
  std::lock_guard lock(mu_);
  fails_.clear();
  lockedUntil_ = {};
  nextLock_ = DeviceLockout;
}

}  // namespace tavmir::agent
