// Bounded multi-producer, multi-consumer queue with close.
//
// Send and Recv block, but give up when the context is cancelled; TrySend
// never blocks and reports false when the queue is full or closed (the
// "drop when full" policy of media paths). After Close, Send fails and Recv
// drains what is queued, then returns nothing. Any thread may call anything.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tavmir::base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  // Send waits for room; false when closed or ctx was cancelled.
  bool Send(T v, const Context& ctx = Context()) {
    auto reg = ctx.OnCancel([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || q_.size() < cap_ || ctx.Done(); });
    if (closed_ || ctx.Done()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Recv waits for a value; nothing when closed and drained, or cancelled.
  std::optional<T> Recv(const Context& ctx = Context()) {
    auto reg = ctx.OnCancel([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.Done(); });
    return popLocked();
  }

  // RecvFor waits at most d.
  std::optional<T> RecvFor(Context::Clock::duration d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return !q_.empty() || closed_; });
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;  // guards q_ and closed_
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace tavmir::base
