// The relay's protocol logic without I/O: who is registered, who is joined
// to whom, the brute-force guards, and what each incoming frame causes.
//
// Switchboard owns every live connection (Peer). The asynchronous TLS shell
// (server.cpp) and in-memory drivers (unit tests, the fuzz target) subclass
// Peer with a transport and feed it frames one at a time.
//
// Frames handled per connection:
//
//   state          frame           effect
//   -------------  --------------  ---------------------------------------------
//   pending        MsgHello agent  register the device, send MsgRegistered
//                  MsgHello viewer wait for MsgConnect
//                  anything else   MsgError bad_request, close
//   viewer hello   MsgConnect      MsgConnectAck to both ends, or MsgError;
//                                  a code is good for one viewer: pairing
//                                  with it sends the host a new one
//                                  (MsgRegistered)
//                  MsgPing         MsgPong
//                  anything else   MsgError bad_request, close
//   host           MsgData/Cand.   strip the session tag, forward to the viewer;
//                                  if that viewer's queue is full while the
//                                  host has other sessions too: drop the
//                                  frame and end the viewer (MsgPeerLeft to
//                                  the host, the viewer closed)
//                  MsgPing         MsgPong; other types are ignored
//   viewer         MsgData/Cand.   add the session tag, forward to the host
//                  MsgClose        MsgPeerLeft to the host, close
//                  MsgPing         MsgPong; other types are ignored
//
// Every frame the relay sends (answers included) goes through the
// destination's bounded queue (OutQueue): a connection that feeds a full
// queue pauses, whether the queue is another's (forwarded data) or its own
// (answers to its pings), until that queue drains; a queue that stays full
// past the drain time-out gets its connection dropped.
//
// One exception: a host that serves more than one session is never paused
// for one viewer's full queue, since all its sessions share its connection
// and a viewer that does not read would stall the others. A frame that
// finds that viewer's queue full is dropped instead, and the viewer is
// ended at once: sealed application frames carry implicit counters, so its
// session cannot go on without the lost frame. A viewer whose queue stays
// full for longer than Options.viewerGraceSec while its host serves others
// is ended too (Tick). A host with a single session is still paused for it,
// so that a slow viewer slows its host down (screen streams adapt to that,
// downloads follow it) instead of losing its session.
//
// Threads: Peer::OnFrame is called by the connection's reader, one frame at
// a time per connection, concurrently across connections. Tick is called by
// one timer. All topology (registry, sessions, guards) is guarded by the
// switchboard mutex; a Peer's transport has its own queue lock, taken after
// the switchboard mutex when both are held, never the other way round.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "protocol/framed_conn.h"
#include "protocol/types.h"
#include "relay/options.h"

namespace tavmir::relay {

using Clock = std::chrono::steady_clock;

// A received payload, shared between the reader and the queue of the
// connection it is forwarded to (so it is never copied to be forwarded).
// Large buffers are recycled through a small process-wide cache, so that
// forwarding a stream of big frames does not map and fault in fresh memory
// for every frame.
struct Buffer {
  explicit Buffer(size_t n);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  struct Ptr {  // keeps the data.get() spelling of a unique_ptr
    uint8_t* p = nullptr;
    uint8_t* get() const { return p; }
  };
  Ptr data;  // left uninitialised: the reader fills it
  size_t size;
  size_t capacity;
  ByteView view() const { return {data.get(), size}; }

  // ReleaseIdleCache frees the recycled blocks that no buffer has taken
  // since the previous call, so memory of a burst (or of dropped
  // connections' queues) goes back to the system once the burst is over.
  // Returns the bytes freed. Call about once a second.
  static size_t ReleaseIdleCache();
};
using Payload = std::shared_ptr<const Buffer>;

// One outgoing frame: the 5-byte frame header plus, for frames going to a
// host, the session-tag prefix, followed by a slice of a shared payload.
struct OutFrame {
  static constexpr size_t kMaxHead = protocol::FrameHeaderSize + 1 + 16;
  std::array<uint8_t, kMaxHead> head{};
  uint8_t headLen = 0;
  Payload body;  // may be null for an empty payload
  size_t off = 0, len = 0;

  size_t size() const { return headLen + len; }
  ByteView headView() const { return {head.data(), headLen}; }
  ByteView bodyView() const { return body ? ByteView(body->data.get() + off, len) : ByteView(); }
};

class Switchboard;

// Peer is one client connection: its protocol state (owned by Switchboard,
// guarded by the switchboard mutex) and an abstract transport.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  enum class Action {
    Continue,  // read the next frame
    Pause,     // a destination is full: wait for Resume() before reading on
    Stop,      // the connection is closing; read no more
  };

  virtual ~Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // ---- called by the transport shell ----
  // OnFrame handles one incoming frame. The reader calls it for one frame at
  // a time.
  Action OnFrame(protocol::MsgType type, Payload payload);
  // OnBadFrame reports an incoming frame header that cannot be accepted
  // (over the size limit); the shell closes the connection afterwards.
  void OnBadFrame(std::string_view why);
  // OnClosed must be called exactly once when the transport is gone.
  void OnClosed();

  // IncomingLimit is the largest payload the reader accepts now: small until
  // the connection is admitted, so unauthenticated clients cannot make the
  // relay allocate large buffers.
  size_t IncomingLimit() const {
    return admitted_.load(std::memory_order_relaxed) ? protocol::MaxFrameSize : kPreAuthFrameLimit;
  }
  static constexpr size_t kPreAuthFrameLimit = 64 * 1024;

  // QueueLimit is the bound of this connection's outgoing queue, in bytes
  // of memory (OutQueue::Cost): Options.queueLimit once admitted, at most
  // kPreAuthQueueLimit before, since a client that has not introduced
  // itself is owed nothing but a few short answers.
  size_t QueueLimit() const;
  static constexpr size_t kPreAuthQueueLimit = 64 * 1024;

  const std::string& RemoteAddr() const { return remoteAddr_; }
  const std::string& RemoteIP() const { return remoteIP_; }
  const std::string& LocalIP() const { return localIP_; }

  // ---- transport, implemented by the shell ----
  // Send queues a frame behind everything queued before; never drops while
  // the connection is open, and drops silently once it is closing.
  virtual void Send(OutFrame f) = 0;
  // CloseAfterFlush writes what is queued, then closes.
  virtual void CloseAfterFlush() = 0;
  // Abort closes at once, discarding the queue; OnClosed follows.
  virtual void Abort() = 0;
  // AddWaiter: if the queue is at or over QueueLimit(), remember waiter
  // (to be Resume()d once the queue drains below half the limit or the
  // connection ends) and return true; otherwise return false. The waiter
  // may be this connection itself (see Answered).
  virtual bool AddWaiter(const std::shared_ptr<Peer>& waiter) = 0;
  // Resume restarts reading after OnFrame returned Pause. May be called more
  // than once and from any thread.
  virtual void Resume() = 0;
  // Stuck reports a connection to drop: its full queue has not drained for
  // the drain time-out, or a graceful close is overdue.
  virtual bool Stuck(Clock::time_point now) const = 0;
  // Full: the queue is at or over QueueLimit() (false once the connection
  // is closed: frames for it are discarded anyway).
  virtual bool Full() const = 0;
  // FullFor: the queue reached QueueLimit() more than d ago and has not
  // drained below half of it since, whatever it wrote meanwhile.
  virtual bool FullFor(Clock::time_point now, Clock::duration d) const = 0;

 protected:
  Peer(Switchboard& sb, std::string remoteAddr, std::string remoteIP, std::string localIP);

  Switchboard& sb_;

 private:
  friend class Switchboard;

  // Answered is the action after an answer was queued on this connection:
  // Pause when that left its queue at or over its bound. A client that
  // asks for answers (pings) and does not read them is then not read until
  // its queue drains. Frames it sends on to others are bounded by their
  // queues instead, so a client that is slow to read does not stop its
  // own traffic from flowing.
  Action Answered() { return AddWaiter(shared_from_this()) ? Action::Pause : Action::Continue; }
  enum class Role : uint8_t { Pending, ViewerHello, Host, Viewer, Gone };

  // All below guarded by the switchboard mutex.
  Role role_ = Role::Pending;
  bool unattended_ = false;
  Clock::time_point since_;       // accepted, or Hello for a viewer
  Clock::time_point codeExpiry_;  // host
  std::string deviceId_;          // host: own ID; viewer: target
  std::string name_;              // host
  std::string code_;              // host; empty = none valid
  std::string sessionId_;         // viewer
  std::weak_ptr<Peer> host_;      // viewer
  std::map<std::string, std::weak_ptr<Peer>, std::less<>> sessions_;  // host: by session ID

  // Written by the reader, read by Tick.
  std::atomic<Clock::rep> lastRecv_{0};
  // Set once the connection is a registered host or a joined viewer; until
  // then incoming frames are limited to kPreAuthFrameLimit bytes.
  std::atomic<bool> admitted_{false};

  const std::string remoteAddr_, remoteIP_, localIP_;
};

class Switchboard {
 public:
  using NowFn = std::function<Clock::time_point()>;
  // ReflectFn gives the reflectAddr for a host connection with the given
  // local IP ("" = leave reflectAddr out).
  using ReflectFn = std::function<std::string(const std::string& localIP)>;

  Switchboard(const Options& opts, base::Logger& log, NowFn now = nullptr);
  ~Switchboard();

  void SetReflect(ReflectFn fn) { reflect_ = std::move(fn); }

  // Add takes ownership of a new connection (before its first frame).
  void Add(const std::shared_ptr<Peer>& p);
  // Tick runs the timers: Hello time-outs, silent hosts, code expiry, stuck
  // queues, and forgets stale guard entries. Call about once a second.
  void Tick();
  // AbortAll closes every connection (server stop).
  void AbortAll();
  // Clear drops every connection without callbacks (after the I/O threads
  // have stopped).
  void Clear();

  size_t PeerCount() const;
  size_t HostCount() const;
  // ClosedCount counts the connections that have ended so far.
  uint64_t ClosedCount() const { return closedCount_.load(std::memory_order_relaxed); }
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  const Options& options() const { return opts_; }
  base::Logger& log() { return log_; }

 private:
  friend class Peer;

  struct DeviceGuard {
    std::deque<Clock::time_point> fails;  // wrong codes within the window
    Clock::time_point lockedUntil{};
    Clock::duration lastLock{};            // length of the last lockout
  };
  struct SourceGuard {
    std::deque<Clock::time_point> fails;       // failed connects, last minute
    std::deque<Clock::time_point> unattended;  // connects to unattended hosts, last minute
    Clock::time_point blockedUntil{};
  };

  Peer::Action hello(Peer& p, protocol::MsgType type, const Payload& payload);
  Peer::Action connect(Peer& p, const Payload& payload);
  Peer::Action fromHost(Peer& p, protocol::MsgType type, const Payload& payload);
  Peer::Action fromViewer(Peer& p, protocol::MsgType type, const Payload& payload);
  void closed(Peer& p);

  // The helpers below expect mu_ held.
  void sendRegistered(Peer& host);
  bool newCode(Peer& host);
  void dropHostLocked(Peer& host);
  void leaveLocked(Peer& viewer);
  // endViewerLocked ends a joined viewer that cannot keep up with its host,
  // as if it had left: MsgPeerLeft to the host, then MsgClose to the viewer
  // if its queue can still take it, else the connection is closed at once.
  // False when it is no longer joined.
  bool endViewerLocked(Peer& viewer, std::string_view why);
  bool refuse(Peer& p, std::string_view code, std::string_view message, bool countFail, Clock::time_point now);
  void prune(std::deque<Clock::time_point>& q, Clock::time_point cutoff);

  const Options opts_;
  base::Logger& log_;
  NowFn now_;
  ReflectFn reflect_;

  mutable std::mutex mu_;  // guards everything below and every Peer's protocol state
  std::unordered_set<std::shared_ptr<Peer>> peers_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> hosts_;  // by device ID
  std::unordered_map<std::string, DeviceGuard> deviceGuards_;
  std::unordered_map<std::string, SourceGuard> sourceGuards_;
  std::atomic<uint64_t> closedCount_{0};
};

// Helpers for building outgoing frames.
OutFrame MakeFrame(protocol::MsgType type, Bytes payload);
OutFrame MakeFrame(protocol::MsgType type, Payload body, size_t off, size_t len, std::string_view tag = {});

}  // namespace tavmir::relay
