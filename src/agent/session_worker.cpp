#include "agent/session_worker.h"

namespace tavmir::agent {

bool FrameQueue::roomFor(size_t n) const {
  if (q_.empty()) return true;
  return q_.size() < maxFrames_ && bytes_ + n <= maxBytes_;
}

bool FrameQueue::Push(Bytes frame, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  size_t n = frame.size();
  if (!cv_.wait_for(lock, wait, [&] { return closed_ || roomFor(n); })) return false;
  if (closed_) return false;
  bytes_ += n;
  q_.push_back(std::move(frame));
  cv_.notify_all();
  return true;
}

std::optional<Bytes> FrameQueue::Pop(const base::Context& ctx) {
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.Done(); });
  if (q_.empty() || ctx.Done()) return std::nullopt;
  Bytes f = std::move(q_.front());
  q_.pop_front();
  bytes_ -= f.size();
  cv_.notify_all();
  return f;
}

std::optional<Bytes> FrameQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  Bytes f = std::move(q_.front());
  q_.pop_front();
  bytes_ -= f.size();
  cv_.notify_all();
  return f;
}

void FrameQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

SessionWorker::SessionWorker(std::unique_ptr<AgentSession> session, std::shared_ptr<SessionHub> hub,
                             base::Logger& log, std::function<void(SessionWorker*)> onEnded)
    : session_(std::move(session)),
      hub_(std::move(hub)),
      log_(log),
      onEnded_(std::move(onEnded)),
      tag_(session_->tag()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

SessionWorker::~SessionWorker() {
  End();
  Join();
}

void SessionWorker::Start() {
  // A kill or a denial from the local user stops the worker at once, even
  // when the viewer sends nothing.
  hub_->watch(tag_, [killed = killed_, cancel = cancel_] {
    *killed = true;
    cancel();
  });
  thread_ = std::thread([this] { run(); });
}

bool SessionWorker::Deliver(Bytes frame) {
  if (queue_.Push(std::move(frame), QueueStall)) return true;
  if (!ctx_.Done()) {
    log_.Printf("session %s ended: its viewer sends faster than the host can serve it", tag_.c_str());
  }
  End();
  return false;
}

void SessionWorker::End() {
  cancel_();
  queue_.Close();
}

void SessionWorker::Leave() {
  left_ = true;
  End();
}

void SessionWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

void SessionWorker::run() {
  for (;;) {
    auto frame = queue_.Pop(ctx_);
    if (!frame) break;
    auto st = session_->HandleData(*frame, ctx_);
    if (st) continue;
    if (st.error().Is(ErrSessionDenied)) {
      // Denied, killed or not decided in time; a wait cut short by the
      // session's own end is none of these.
      if (!ctx_.Done()) *killed_ = true;
      break;
    }
    if (ctx_.Done()) break;  // the stop itself made the operation fail
    log_.Printf("data channel error (session %s): %s", tag_.c_str(), st.error().what());
  }
  cancel_();
  queue_.Close();
  if (left_ && !*killed_) {
    // What the viewer sent before it left is handled in order; an error
    // (a wait cut short, a write to the departed viewer) ends the draining.
    while (auto frame = queue_.TryPop()) {
      if (!session_->HandleData(*frame, ctx_)) break;
    }
  }
  session_->Teardown();
  hub_->remove(tag_);
  log_.Printf("session %s: services reset", tag_.c_str());
  if (*killed_) {
    log_.Printf("session %s ended by host (deny/kill)", tag_.c_str());
    if (onEnded_) onEnded_(this);
  }
  finished_.Set();
}

}  // namespace tavmir::agent
