// Cancellation tree.
//
// A Context is a cheap, copyable handle to shared cancellation state.
// Background() is never cancelled. WithCancel and WithTimeout derive a child
// that is cancelled when its cancel function is called, its deadline passes,
// or its parent is cancelled. Any thread may use a Context.
//
// OnCancel registers a callback that runs once when the context is cancelled
// (at once, on the calling thread, if it already is); this lets a blocking
// socket read be interrupted by closing or shutting down the socket. The
// returned registration removes the callback when destroyed and, if the
// callback is running on another thread at that moment, waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tavmir::base {

inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

namespace detail {
struct ContextState;
}

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Release(); }
  void Release();

 private:
  std::shared_ptr<detail::ContextState> st_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();  // same as Background()

  bool Done() const;
  // Err is empty while the context is live, then "context canceled" or
  // "context deadline exceeded".
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Wait blocks until the context is cancelled.
  void Wait() const;
  // WaitFor sleeps up to d; returns true when the context was cancelled.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ContextState> st_;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace tavmir::base
