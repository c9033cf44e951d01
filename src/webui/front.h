// The app server's connection handling (private header): who gets a
// thread, for how long, and what a connection may cost before it does.
//
// One thread (Run's) accepts connections and reads each request's head
// while it arrives, without a thread per connection: a head must end within
// HeadTimeout of its first byte (or of the connection's start), have at most
// MaxHeadLines header lines and MaxHeadBytes bytes (else 431, answered
// before anything more is taken in), and an idle keep-alive connection ends
// after KeepAlive. Only a request whose head is complete goes to one of
// Threads worker threads, which serves it (Serve) and hands the connection
// back for the next request. Open connections are bounded
// (MaxConnections): a new one pushes out the connection that has been idle
// longest, one that never carried the app's token first. Requests that do
// not carry the token (Trusted) get at most Threads - Reserve workers, so
// the page's own requests always find one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "webui/sock.h"

namespace tavmir::webui {

struct FrontOptions {
  int Threads = 64;
  int Reserve = 8;
  size_t MaxConnections = 256;
  std::chrono::milliseconds HeadTimeout{5000};
  std::chrono::milliseconds KeepAlive{1000};
  // A worker's read or write waits at most this long for the peer.
  std::chrono::milliseconds IoTimeout{5000};
  size_t MaxHeadBytes = 64 * 1024;
  size_t MaxHeadLines = 100;
};

class FrontDoor;

// conn is one accepted connection while a worker serves a request on it.
// Reads take the bytes read with the head first, then wait on the socket.
class conn {
 public:
  // read returns 1..n bytes, 0 at the peer's end, -1 after IoTimeout, on a
  // failure or when the server stops.
  long read(char* buf, size_t n);
  // write writes all n bytes (n), or -1 as read.
  long write(const char* buf, size_t n);
  // readable: bytes can be read now or within IoTimeout; writable: the
  // socket takes bytes within IoTimeout and the peer has not ended its side.
  bool readable();
  bool writable();
  sock::Handle handle() const { return h_; }

  ~conn();

 private:
  friend class FrontDoor;
  conn(FrontDoor& fd, sock::Handle h) : front_(fd), h_(h) {}
  // wait waits for want in short slices (so that a stop is seen) until
  // IoTimeout; false on a timeout, a failure or a stop.
  bool wait(short want);

  FrontDoor& front_;
  sock::Handle h_;
  std::string buf_;   // read ahead of the worker: the head, maybe more
  size_t at_ = 0;     // what of buf_ the worker has taken
  size_t scanned_ = 0;  // how far the head scan got
  size_t lines_ = 0;    // complete lines of the head seen
  size_t headEnd_ = 0;  // where the complete head ends
  bool started_ = false;   // a head's first byte arrived
  bool trusted_ = false;   // a request on it carried the token
  bool draining_ = false;  // refused: its answer is out, what comes is dropped
  size_t drained_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point idleSince_;
};

class FrontDoor {
 public:
  // serve answers the request whose head c holds; true keeps the
  // connection for another one. trusted says whether a head carries the
  // app's token.
  using ServeFn = std::function<bool(conn& c)>;
  using TrustedFn = std::function<bool(std::string_view head)>;

  FrontDoor(sock::Handle listener, FrontOptions o, ServeFn serve, TrustedFn trusted);
  ~FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  // Run accepts and serves until Stop, then ends the idle connections and
  // waits for the requests still running. False when waiting on the
  // sockets failed.
  bool Run();
  // Stop makes Run end; safe from any thread, more than once, and before Run.
  void Stop();
  bool stopping() const { return stopping_.load(); }
  const FrontOptions& options() const { return o_; }
  // open is the number of open connections.
  size_t open() const { return open_.load(); }

 private:
  enum class head { incomplete, complete, tooLarge };

  head scan(conn& c) const;
  // take moves bytes from c's socket into its head; false when the
  // connection is to end.
  bool take(conn& c);
  void refuse(conn& c);
  void queue(std::unique_ptr<conn> c);
  void handBack(std::unique_ptr<conn> c);
  void closeConn(std::unique_ptr<conn> c);
  void acceptAll();
  void settle(std::unique_ptr<conn>& c);
  void work();

  const sock::Handle listener_;
  const FrontOptions o_;
  ServeFn serve_;
  TrustedFn trusted_;
  sock::Handle wakeRead_ = sock::kNone, wakeWrite_ = sock::kNone;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};

  // The poller's own: connections waiting for a request head.
  std::vector<std::unique_ptr<conn>> waiting_;

  std::mutex mu_;  // guards the queues, the running count and back_
  std::condition_variable cv_;
  std::deque<std::unique_ptr<conn>> trustedQ_, otherQ_;
  int otherRunning_ = 0;
  std::vector<std::unique_ptr<conn>> back_;  // handed back by workers
  std::vector<std::thread> workers_;
};

}  // namespace tavmir::webui
