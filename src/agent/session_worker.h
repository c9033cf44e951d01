// SessionWorker runs one viewer session on a thread of its own, so that a
// slow or blocked session (a key exchange, a password check, the wait for
// the local user's consent, a listing or a whole download) never holds up
// another viewer or the relay connection.
//
//   relay-reading thread                      session worker thread
//   --------------------                      ---------------------
//   Deliver(frame) --> [frame queue] --------> AgentSession::HandleData
//   End(reason)    --> cancel + close -------> stops; Teardown (services
//                                              reset); hub entry removed
//   hub Kill / deny --> watcher: cancel -----> the same, logged as ended by
//                                              the host, then reported to
//                                              the owner (onEnded)
//
// The queue is bounded in frames and in bytes. Deliver waits at most
// QueueStall for room; a session whose worker makes no room in that time
// is ended (the viewer sends faster than the host can serve it, or it
// floods while its session waits for consent), and the other sessions go
// on.
//
// Ownership: the relay loop owns the workers in its session table. Deliver,
// End and Join are called by the relay-reading thread; the worker thread
// calls onEnded (once, only when the session ended by itself: kill, denial,
// consent time-out) so that the owner can take it out of its table. The
// worker never destroys itself: the owner joins it (Join) and then drops it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/hub.h"
#include "agent/session.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/event.h"
#include "base/log.h"

namespace tavmir::agent {

inline constexpr size_t SessionQueueFrames = 1024;
inline constexpr size_t SessionQueueBytes = 64u << 20;
inline constexpr std::chrono::milliseconds QueueStall{1000};

// FrameQueue is the bounded queue between the relay reader and one session
// worker. Any thread.
class FrameQueue {
 public:
  FrameQueue(size_t maxFrames, size_t maxBytes) : maxFrames_(maxFrames), maxBytes_(maxBytes) {}

  // Push waits up to wait for room. False when the queue is closed or stayed
  // full. A frame larger than the byte bound is taken when the queue is
  // empty, so one big frame never blocks a session for good.
  bool Push(Bytes frame, std::chrono::milliseconds wait);
  // Pop waits for a frame; nothing when the queue is closed and drained, or
  // ctx ended.
  std::optional<Bytes> Pop(const base::Context& ctx);
  // TryPop takes a queued frame without waiting; nothing when empty.
  std::optional<Bytes> TryPop();
  void Close();

 private:
  bool roomFor(size_t n) const;

  const size_t maxFrames_, maxBytes_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<Bytes> q_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

class SessionWorker {
 public:
  // onEnded runs on the worker thread after a kill, a denial or a consent
  // time-out ended the session (its teardown done, its hub entry removed).
  SessionWorker(std::unique_ptr<AgentSession> session, std::shared_ptr<SessionHub> hub, base::Logger& log,
                std::function<void(SessionWorker*)> onEnded);
  ~SessionWorker();
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  // Start registers the hub watcher and starts the thread.
  void Start();
  // Deliver queues one application frame; false when the session had to be
  // ended because its queue stayed full (the caller then drops the worker).
  bool Deliver(Bytes frame);
  // End stops the session: the worker finishes the frame in hand, tears the
  // session down and removes it from the hub. Does not wait (Join does).
  void End();
  // Leave ends the session of a viewer that has left: like End, and the
  // frames it sent before leaving (a chat line, the end of an upload) are
  // still handled, with the session's context already ended so that
  // nothing waits on the departed viewer.
  void Leave();
  // Join waits for the worker thread to finish.
  void Join();
  // Finished: the worker has done its teardown (Join returns at once).
  bool Finished() const { return finished_.IsSet(); }

  AgentSession& session() { return *session_; }
  const std::string& tag() const { return tag_; }

 private:
  void run();

  std::unique_ptr<AgentSession> session_;
  std::shared_ptr<SessionHub> hub_;
  base::Logger& log_;
  std::function<void(SessionWorker*)> onEnded_;
  const std::string tag_;

  FrameQueue queue_{SessionQueueFrames, SessionQueueBytes};
  base::Context ctx_;
  base::CancelFunc cancel_;
  // Ended by the local user (kill, denial). Shared with the hub's watcher,
  // which may still run while the worker is being dropped.
  std::shared_ptr<std::atomic<bool>> killed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> left_{false};  // Leave was called: drain the queue before teardown
  base::Event finished_;
  std::thread thread_;
};

}  // namespace tavmir::agent
