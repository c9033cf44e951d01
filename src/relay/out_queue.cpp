#include "relay/out_queue.h"

#include <algorithm>

namespace tavmir::relay {

namespace {

// Heap bookkeeping per allocation (glibc's chunk header and rounding).
constexpr size_t kAllocOverhead = 16;
// A body is a Buffer made by make_shared (one allocation holding the
// control block and the Buffer) plus, when not empty, its data block.
constexpr size_t kBodyOverhead = sizeof(Buffer) + 2 * sizeof(void*) + 2 * kAllocOverhead;

}  // namespace

size_t OutQueue::Cost(const OutFrame& f) {
  size_t c = sizeof(OutFrame);
  if (f.body) c += kBodyOverhead + f.body->capacity;
  return c;
}

void OutQueue::Push(OutFrame f, size_t limit, Clock::time_point now) {
  bytes_ += Cost(f);
  q_.push_back(std::move(f));
  if (bytes_ >= limit && !Congested()) congestedSince_ = fullSince_ = now;
}

OutFrame OutQueue::Pop() {
  OutFrame f = std::move(q_.front());
  q_.pop_front();
  return f;
}

OutQueue::Waiters OutQueue::Release(size_t cost, size_t limit, Clock::time_point now) {
  bytes_ -= std::min(cost, bytes_);
  Waiters wake;
  if (bytes_ < limit / 2) {
    congestedSince_ = fullSince_ = {};
    wake.swap(waiters_);
  } else if (Congested()) {
    congestedSince_ = now;  // still full, but draining
  }
  return wake;
}

bool OutQueue::AddWaiter(const std::shared_ptr<Peer>& w, size_t limit) {
  if (bytes_ < limit) return false;
  // A connection paused again before it was resumed is registered once:
  // the list stays as long as the number of connections feeding this one.
  for (const auto& have : waiters_) {
    if (!have.owner_before(w) && !w.owner_before(have)) return true;
  }
  waiters_.push_back(w);
  return true;
}

bool OutQueue::Stuck(Clock::time_point now, Clock::duration drainTimeout) const {
  return Congested() && now - congestedSince_ > drainTimeout;
}

bool OutQueue::FullFor(Clock::time_point now, Clock::duration d) const {
  return Congested() && now - fullSince_ > d;
}

OutQueue::Waiters OutQueue::Clear() {
  std::deque<OutFrame>().swap(q_);  // gives the deque's blocks back too
  bytes_ = 0;
  congestedSince_ = fullSince_ = {};
  Waiters wake;
  wake.swap(waiters_);
  return wake;
}

}  // namespace tavmir::relay
