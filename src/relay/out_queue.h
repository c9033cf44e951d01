// OutQueue: one connection's outgoing frames, counted in the memory they
// hold, with the back-pressure bookkeeping around its bound.
//
// Owner: a Peer's transport (TlsPeer under its queue lock, MemPeer on its
// single thread). Not thread-safe on its own: the owner serialises every
// call. No errors: a frame is always accepted; the bound only decides who
// waits (the connections feeding the queue, and the connection's own
// reader) and when a connection counts as stuck.
//
// Accounting: Cost(frame) is what a queued frame keeps alive, not only its
// payload bytes: the queue entry itself, and for a frame with a body the
// whole shared buffer (a slice of a received payload keeps all of it) with
// its allocation overheads. So a flood of empty control answers (pongs)
// fills the bound as surely as a few large data frames. A frame taken out
// for writing stays counted (in flight) until Release says it was written.
//
//   limit reached   Push marks the queue congested (time of the crossing);
//                   AddWaiter then registers whoever must stop reading.
//   below limit/2   Release clears the congestion and hands back the
//                   waiters, which the owner resumes.
//   congested for   Stuck reports the connection to drop (it is not
//   drain time-out  draining: its client does not read).
//   congested for   FullFor says so, progress or not: a viewer whose queue
//   a given time    stays full that long while its host serves others is
//                   ended (see Switchboard).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "relay/switchboard.h"

namespace tavmir::relay {

class OutQueue {
 public:
  using Waiters = std::vector<std::weak_ptr<Peer>>;

  // Cost is the memory one queued frame holds (see above).
  static size_t Cost(const OutFrame& f);

  // Push appends f behind everything queued; crossing limit starts the
  // congestion clock at now.
  void Push(OutFrame f, size_t limit, Clock::time_point now);
  bool Empty() const { return q_.empty(); }
  OutFrame& Front() { return q_.front(); }
  // Pop removes the front frame and returns it; its cost stays counted
  // until Release.
  OutFrame Pop();
  // Release: frames costing `cost` in total (as Cost gave for each before
  // Pop) have been written. When the queue is then below half its limit
  // the congestion ends and the waiters are returned for resuming; while
  // it is still at or over it, progress restarts the congestion clock.
  [[nodiscard]] Waiters Release(size_t cost, size_t limit, Clock::time_point now);
  // AddWaiter registers w (once) to be resumed when the queue drains, if
  // the queue is at or over limit; returns whether it did.
  bool AddWaiter(const std::shared_ptr<Peer>& w, size_t limit);
  // Stuck: congested for longer than drainTimeout without progress.
  bool Stuck(Clock::time_point now, Clock::duration drainTimeout) const;
  // FullFor: congested for longer than d, whether or not it made progress
  // meanwhile (it reached its limit and has not drained below half since).
  bool FullFor(Clock::time_point now, Clock::duration d) const;
  // Clear drops every queued frame (the connection is gone) and returns
  // the waiters for resuming.
  [[nodiscard]] Waiters Clear();

  // Bytes is the memory held by queued and in-flight frames.
  size_t Bytes() const { return bytes_; }
  bool Congested() const { return congestedSince_ != Clock::time_point{}; }
  // CongestedSince is when the queue reached its limit, or last made
  // progress while still at it; meaningful while Congested().
  Clock::time_point CongestedSince() const { return congestedSince_; }

 private:
  std::deque<OutFrame> q_;
  size_t bytes_ = 0;
  Clock::time_point congestedSince_{};
  Clock::time_point fullSince_{};  // when the current congestion began
  Waiters waiters_;
};

}  // namespace tavmir::relay
