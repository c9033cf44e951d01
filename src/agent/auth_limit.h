// AuthLimiter bounds unattended password guessing across every session of
// the host: the per-session limit alone scales with the number of sessions
// (and source addresses) an attacker opens.
//
// After DeviceAuthFailures failed attempts within DeviceAuthWindow, from
// any sessions, every attempt is refused ("too many attempts", the
// password is not even checked) for a lock-out of DeviceLockout; each
// lock-out that follows while the failures go on lasts twice as long as the
// one before. A correct password ends it all; a window without failures
// starts the doubling afresh. Each lock-out is logged once.
//
// One per host role (shared by its sessions); any thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include "base/log.h"

namespace tavmir::agent {

inline constexpr size_t DeviceAuthFailures = 10;
inline constexpr std::chrono::minutes DeviceAuthWindow{10};
inline constexpr std::chrono::seconds DeviceLockout{30};

class AuthLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit AuthLimiter(base::Logger& log, Clock clock = nullptr);

  // Allowed: an attempt may be checked now (no lock-out runs).
  bool Allowed();
  // Failed records a failed check; it may start a lock-out.
  void Failed();
  // Succeeded ends every count and lock-out.
  void Succeeded();

 private:
  std::chrono::steady_clock::time_point now() const;
  void expireLocked(std::chrono::steady_clock::time_point now);

  base::Logger& log_;
  Clock clock_;
  std::mutex mu_;  // guards everything below
  std::deque<std::chrono::steady_clock::time_point> fails_;  // within the window
  std::chrono::steady_clock::time_point lockedUntil_{};
  std::chrono::seconds nextLock_ = DeviceLockout;
};

}  // namespace tavmir::agent
