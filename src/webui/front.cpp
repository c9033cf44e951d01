// The app server's connection handling: one poller thread that accepts and
// reads request heads, and a pool of workers that serve complete requests.
#include "webui/front.h"

#include <algorithm>
#include <cstring>

namespace tavmir::webui {

namespace {

using clock = std::chrono::steady_clock;

// kSliceMs bounds a worker's single wait, so that a stop is seen promptly
// on every platform (closing a socket does not wake a wait on it everywhere).
constexpr int kSliceMs = 100;
// A refused connection's late bytes are dropped for this long (or this
// much) so that its answer reaches the peer before the connection ends.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainBytes = 1 << 20;
// Connections taken per wake-up, so that the waiting ones are read between.
constexpr int kAcceptBurst = 64;

constexpr std::string_view kTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Length: 32\r\n"
    "Connection: close\r\n"
    "\r\n"
    "request header fields too large\n";

int msUntil(clock::time_point t, clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return ms > 1000 ? 1000 : static_cast<int>(ms);
}

}  // namespace

// ---- conn ----

conn::~conn() {
  if (h_ != sock::kNone) sock::Close(h_);
}

bool conn::wait(short want) {
  const auto until = clock::now() + front_.options().IoTimeout;
  for (;;) {
    if (front_.stopping()) return false;
    auto now = clock::now();
    if (now >= until) return false;
    if (sock::WaitOne(h_, want, std::min(kSliceMs, msUntil(until, now)))) return true;
  }
}

long conn::read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (at_ < buf_.size()) {
    size_t k = std::min(n, buf_.size() - at_);
    std::memcpy(buf, buf_.data() + at_, k);
    at_ += k;
    return static_cast<long>(k);
  }
  for (;;) {
    long r = sock::Recv(h_, buf, n);
    if (r >= 0) return r;
    if (r == sock::kFailed || !wait(sock::kIn)) return -1;
  }
}

long conn::write(const char* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    long r = sock::Send(h_, buf + off, n - off);
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    if (r == sock::kFailed || !wait(sock::kOut)) return -1;
  }
  return static_cast<long>(n);
}

bool conn::readable() { return at_ < buf_.size() || wait(sock::kIn); }

bool conn::writable() { return wait(sock::kOut) && sock::Alive(h_); }

// ---- FrontDoor ----

FrontDoor::FrontDoor(sock::Handle listener, FrontOptions o, ServeFn serve, TrustedFn trusted)
    : listener_(listener), o_(o), serve_(std::move(serve)), trusted_(std::move(trusted)) {
  sock::PrepareListener(listener_);
  if (!sock::MakePair(wakeRead_, wakeWrite_)) wakeRead_ = wakeWrite_ = sock::kNone;
}

FrontDoor::~FrontDoor() {
  Stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (wakeRead_ != sock::kNone) sock::Close(wakeRead_);
  if (wakeWrite_ != sock::kNone) sock::Close(wakeWrite_);
}

void FrontDoor::Stop() {
  if (stopping_.exchange(true)) return;
  if (wakeWrite_ != sock::kNone) (void)sock::Send(wakeWrite_, "x", 1);
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

FrontDoor::head FrontDoor::scan(conn& c) const {
  // Lines end with LF (CR LF in practice); the first empty line ends the head.
  size_t lineStart = c.scanned_;
  while (lineStart < c.buf_.size()) {
    size_t nl = c.buf_.find('\n', lineStart);
    if (nl == std::string::npos) break;
    size_t len = nl - lineStart;
    if (len > 0 && c.buf_[nl - 1] == '\r') len--;
    lineStart = nl + 1;
    if (len == 0) {
      c.scanned_ = lineStart;
      if (lineStart > o_.MaxHeadBytes) return head::tooLarge;
      c.headEnd_ = lineStart;
      return head::complete;
    }
    // The request line and then the header lines.
    if (++c.lines_ > o_.MaxHeadLines + 1) return head::tooLarge;
  }
  c.scanned_ = lineStart;
  return c.buf_.size() >= o_.MaxHeadBytes ? head::tooLarge : head::incomplete;
}

bool FrontDoor::take(conn& c) {
  char chunk[16 * 1024];
  if (c.draining_) {
    long r = sock::Recv(c.h_, chunk, sizeof chunk);
    if (r == sock::kWouldBlock) return true;
    if (r <= 0) return false;
    c.drained_ += static_cast<size_t>(r);
    return c.drained_ < kDrainBytes;
  }
  // No more than a head's limit is held; a head that does not end within
  // it is refused.
  size_t room = o_.MaxHeadBytes - std::min(o_.MaxHeadBytes, c.buf_.size());
  long r = sock::Recv(c.h_, chunk, std::min(sizeof chunk, std::max<size_t>(room, 1)));
  if (r == sock::kWouldBlock) return true;
  if (r <= 0) return false;
  if (!c.started_) {
    c.started_ = true;
    c.deadline_ = clock::now() + o_.HeadTimeout;
  }
  c.buf_.append(chunk, static_cast<size_t>(r));
  return true;
}

void FrontDoor::refuse(conn& c) {
  // Best effort: the answer is small and the socket's buffer empty.
  (void)sock::Send(c.h_, kTooLarge.data(), kTooLarge.size());
  c.draining_ = true;
  c.buf_.clear();
  c.buf_.shrink_to_fit();
  c.deadline_ = clock::now() + kDrainTime;
}

void FrontDoor::closeConn(std::unique_ptr<conn> c) {
  c.reset();
  open_.fetch_sub(1);
}

void FrontDoor::queue(std::unique_ptr<conn> c) {
  const bool trusted = trusted_(std::string_view(c->buf_).substr(0, c->headEnd_));
  if (trusted) c->trusted_ = true;
  std::lock_guard lock(mu_);
  (trusted ? trustedQ_ : otherQ_).push_back(std::move(c));
  cv_.notify_one();
}

void FrontDoor::handBack(std::unique_ptr<conn> c) {
  {
    std::lock_guard lock(mu_);
    back_.push_back(std::move(c));
  }
  if (wakeWrite_ != sock::kNone) (void)sock::Send(wakeWrite_, "x", 1);
}

// settle looks at a waiting connection's head after new bytes (or after it
// came back from a worker): it is queued when complete, refused when too
// large, and otherwise stays.
void FrontDoor::settle(std::unique_ptr<conn>& c) {
  switch (scan(*c)) {
    case head::incomplete:
      return;
    case head::tooLarge:
      refuse(*c);
      return;
    case head::complete:
      queue(std::move(c));
      return;
  }
}

void FrontDoor::acceptAll() {
  for (int i = 0; i < kAcceptBurst; i++) {
    sock::Handle h = sock::Accept(listener_);
    if (h == sock::kNone) return;
    if (open_.load() >= o_.MaxConnections) {
      // Push out the connection idle longest: a refused one first, then one
      // that never carried the token, then any.
      auto rank = [](const std::unique_ptr<conn>& c) { return c->draining_ ? 0 : c->trusted_ ? 2 : 1; };
      auto oldest = std::min_element(waiting_.begin(), waiting_.end(), [&](const auto& a, const auto& b) {
        if (rank(a) != rank(b)) return rank(a) < rank(b);
        return a->idleSince_ < b->idleSince_;
      });
      if (oldest == waiting_.end()) {
        sock::Close(h);
        continue;
      }
      std::unique_ptr<conn> gone = std::move(*oldest);
      waiting_.erase(oldest);
      closeConn(std::move(gone));
    }
    open_.fetch_add(1);
    std::unique_ptr<conn> c(new conn(*this, h));
    auto now = clock::now();
    c->idleSince_ = now;
    // A new connection is there to send a request: its head is due now.
    c->deadline_ = now + o_.HeadTimeout;
    waiting_.push_back(std::move(c));
  }
}

bool FrontDoor::Run() {
  for (int i = 0; i < std::max(o_.Threads, 1); i++) workers_.emplace_back([this] { work(); });
  bool ok = true;
  std::vector<sock::Waiting> ws;
  while (!stopping_.load()) {
    auto now = clock::now();
    ws.clear();
    ws.push_back({wakeRead_, sock::kIn});
    ws.push_back({listener_, sock::kIn});
    int timeout = 1000;
    for (const auto& c : waiting_) {
      ws.push_back({c->h_, sock::kIn});
      timeout = std::min(timeout, msUntil(c->deadline_, now));
    }
    if (wakeRead_ == sock::kNone) timeout = std::min(timeout, 20);
    if (!sock::WaitAll(ws, timeout)) {
      ok = false;
      break;
    }
    if (stopping_.load()) break;
    // The connections that were waited on: read what came.
    const size_t polled = ws.size() - 2;
    for (size_t i = 0; i < polled; i++) {
      auto& c = waiting_[i];
      if (!ws[i + 2].in && !ws[i + 2].failed) continue;
      if (!take(*c)) {
        closeConn(std::move(c));
        continue;
      }
      if (!c->draining_) settle(c);
    }
    // Connections whose time ran out end.
    now = clock::now();
    for (auto& c : waiting_) {
      if (c && c->deadline_ <= now) closeConn(std::move(c));
    }
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), nullptr), waiting_.end());
    // Connections the workers are done with wait for their next request.
    if (ws[0].in) {
      char drain[256];
      while (sock::Recv(wakeRead_, drain, sizeof drain) > 0) {
      }
    }
    std::vector<std::unique_ptr<conn>> back;
    {
      std::lock_guard lock(mu_);
      back.swap(back_);
    }
    now = clock::now();
    for (auto& c : back) {
      c->buf_.erase(0, c->at_);
      c->at_ = c->scanned_ = c->lines_ = c->headEnd_ = 0;
      c->started_ = !c->buf_.empty();
      c->deadline_ = now + (c->started_ ? o_.HeadTimeout : o_.KeepAlive);
      c->idleSince_ = now;
      settle(c);
      if (c) waiting_.push_back(std::move(c));
    }
    if (ws[1].in || ws[1].failed) acceptAll();
  }
  for (auto& c : waiting_) closeConn(std::move(c));
  waiting_.clear();
  // The workers end too (also when waiting failed rather than Stop).
  stopping_ = true;
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  // Whatever was queued or handed back after the workers left.
  std::lock_guard lock(mu_);
  for (auto* q : {&trustedQ_, &otherQ_}) {
    for (auto& c : *q) closeConn(std::move(c));
    q->clear();
  }
  for (auto& c : back_) closeConn(std::move(c));
  back_.clear();
  return ok;
}

void FrontDoor::work() {
  const int otherCap = std::max(1, o_.Threads - o_.Reserve);
  for (;;) {
    std::unique_ptr<conn> c;
    bool other = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        return stopping_.load() || !trustedQ_.empty() || (!otherQ_.empty() && otherRunning_ < otherCap);
      });
      if (stopping_.load()) return;
      if (!trustedQ_.empty()) {
        c = std::move(trustedQ_.front());
        trustedQ_.pop_front();
      } else {
        c = std::move(otherQ_.front());
        otherQ_.pop_front();
        other = true;
        otherRunning_++;
      }
    }
    bool keep = serve_(*c);
    if (other) {
      std::lock_guard lock(mu_);
      otherRunning_--;
      cv_.notify_all();
    }
    if (keep && !stopping_.load()) {
      handBack(std::move(c));
    } else {
      closeConn(std::move(c));
    }
  }
}

}  // namespace tavmir::webui
