// MemPeer: a Peer whose transport is memory, for driving the Switchboard
// without sockets (unit tests, the fuzz targets).
//
// Owned through shared_ptr by the Switchboard once Add()ed, and by the test
// that made it. Single-threaded use only. It keeps the same bounded
// outgoing queue as the server's connections (OutQueue, with the
// switchboard's clock), so back-pressure and the drop of stuck connections
// behave as they do there:
//   - Feed is the shell's reader: it refuses to read while the connection
//     is paused (OnFrame said Pause, until Resume) and leaves the frame
//     unread.
//   - Take is the client reading everything queued; a connection that
//     never calls it is a client that never reads.
//   - Abort (the switchboard dropping the connection) discards the queue;
//     Reap then delivers the OnClosed the server would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "relay/out_queue.h"
#include "relay/switchboard.h"

namespace tavmir::relay {

// MakePayload copies b into a received-payload buffer (null when empty,
// as the server's reader passes an empty payload).
inline Payload MakePayload(ByteView b) {
  if (b.empty()) return nullptr;
  auto p = std::make_shared<Buffer>(b.size());
  std::copy(b.begin(), b.end(), p->data.get());
  return p;
}

class MemPeer final : public Peer {
 public:
  // keepFrames = false discards what Take reads (fuzzing: nothing to look at).
  MemPeer(Switchboard& sb, std::string remoteIP, bool keepFrames = true)
      : Peer(sb, remoteIP + ":40000", remoteIP, "127.0.0.1"), keep_(keepFrames) {}

  struct Sent {
    protocol::MsgType type;
    Bytes payload;  // with the session tag for frames to a host
  };

  // ---- transport ----
  void Send(OutFrame f) override {
    if (closed_ || closing_) return;
    sentCount_++;
    q_.Push(std::move(f), QueueLimit(), sb_.Now());
  }
  void CloseAfterFlush() override { closing_ = true; }
  void Abort() override {
    if (closed_) return;
    closed_ = true;
    resume(q_.Clear());
  }
  bool AddWaiter(const std::shared_ptr<Peer>& waiter) override {
    return !closed_ && q_.AddWaiter(waiter, QueueLimit());
  }
  void Resume() override {
    paused_ = false;
    resumes_++;
  }
  bool Stuck(Clock::time_point now) const override {
    return !closed_ && q_.Stuck(now, std::chrono::seconds(sb_.options().drainTimeoutSec));
  }
  bool Full() const override { return !closed_ && q_.Bytes() >= QueueLimit(); }
  bool FullFor(Clock::time_point now, Clock::duration d) const override { return !closed_ && q_.FullFor(now, d); }

  // ---- client side ----
  // Feed hands one incoming frame to the switchboard, as the reader would.
  // A paused, closing or closed connection is not read: the result is then
  // Pause or Stop, and the frame stays unread.
  Action Feed(protocol::MsgType type, ByteView payload) {
    if (closed_ || closing_ || stopped_) return Action::Stop;
    if (paused_) return Action::Pause;
    const size_t before = resumes_;
    Action a = OnFrame(type, MakePayload(payload));
    // A Resume during OnFrame would run after it in the server (posted to
    // the same strand) and restart reading.
    if (a == Action::Pause && resumes_ == before) paused_ = true;
    if (a == Action::Stop) stopped_ = true;
    return a;
  }
  // Take reads everything queued, or the first maxFrames frames: the frames
  // (when kept), their memory freed, and the connections waiting on the
  // queue resumed once it has drained below half its bound.
  std::vector<Sent> Take(size_t maxFrames = SIZE_MAX) {
    size_t cost = 0, n = 0;
    std::vector<Sent> out;
    for (; !q_.Empty() && n < maxFrames; n++) {
      cost += OutQueue::Cost(q_.Front());
      OutFrame f = q_.Pop();
      if (!keep_) continue;
      Sent s{f.head[0], {}};
      auto h = f.headView().subspan(protocol::FrameHeaderSize);
      s.payload.assign(h.begin(), h.end());
      auto b = f.bodyView();
      s.payload.insert(s.payload.end(), b.begin(), b.end());
      out.push_back(std::move(s));
    }
    resume(q_.Release(cost, QueueLimit(), sb_.Now()));
    return out;
  }
  // Reap calls OnClosed once when the connection was aborted, or closed
  // after its queue was flushed (taken); returns whether it did.
  bool Reap() {
    if (reaped_ || !(closed_ || (closing_ && q_.Empty()))) return false;
    reaped_ = closed_ = true;
    OnClosed();
    return true;
  }

  bool closing() const { return closing_ || closed_; }
  bool aborted() const { return closed_; }
  bool paused() const { return paused_; }
  size_t sentCount() const { return sentCount_; }
  const OutQueue& queue() const { return q_; }

 private:
  static void resume(const OutQueue::Waiters& ws) {
    for (const auto& w : ws) {
      if (auto p = w.lock()) p->Resume();
    }
  }

  bool keep_;
  bool closing_ = false, closed_ = false, stopped_ = false, reaped_ = false, paused_ = false;
  size_t sentCount_ = 0, resumes_ = 0;
  OutQueue q_;
};

}  // namespace tavmir::relay
