// The app server's connection handling with a plain answer in place of the
// routes: head limits, time limits, keep-alive, the connection bound and
// the workers kept for requests that carry the token.
#include "webui/front.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/net.h"

using namespace tavmir;
using namespace tavmir::webui;
using namespace std::chrono_literals;

namespace {

// frontFixture serves with a FrontDoor on a loopback listener: each
// request's head is read and answered "ok"; a head that names "/hold"
// waits until release() before it is answered.
class frontFixture {
 public:
  explicit frontFixture(FrontOptions o) {
    listener_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    addr = listener_->Addr();
    door_ = std::make_unique<FrontDoor>(
        static_cast<sock::Handle>(listener_->NativeHandle()), o, [this](conn& c) { return serve(c); },
        [](std::string_view head) { return head.find("X-Token: yes") != std::string_view::npos; });
    thread_ = std::thread([this] { (void)door_->Run(); });
  }
  ~frontFixture() {
    release();
    door_->Stop();
    thread_.join();
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int running() const { return running_.load(); }
  int maxRunning() const { return maxRunning_.load(); }
  size_t open() const { return door_->open(); }

  std::string addr;

 private:
  bool serve(conn& c) {
    std::string head;
    char ch;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (c.read(&ch, 1) != 1) return false;
      head += ch;
    }
    int now = ++running_;
    int seen = maxRunning_.load();
    while (now > seen && !maxRunning_.compare_exchange_weak(seen, now)) {
    }
    if (head.find(" /hold ") != std::string::npos) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 10s, [&] { return released_; });
    }
    running_--;
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return c.write(answer.data(), answer.size()) == static_cast<long>(answer.size());
  }

  std::unique_ptr<base::TcpListener> listener_;
  std::unique_ptr<FrontDoor> door_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<int> running_{0}, maxRunning_{0};
};

std::unique_ptr<base::TcpStream> dial(const std::string& addr) {
  auto s = base::DialTCP(addr, base::Background());
  EXPECT_TRUE(s) << addr;
  return s ? std::move(*s) : nullptr;
}

// readFor reads what comes within quiet of the last byte; ended reports
// whether the server ended the connection.
std::string readFor(base::Stream& s, std::chrono::milliseconds quiet, bool* ended = nullptr) {
  std::string out;
  if (ended) *ended = false;
  for (;;) {
    s.SetReadDeadline(std::chrono::steady_clock::now() + quiet);
    uint8_t b[4096];
    auto r = s.Read(b, sizeof b);
    if (!r) {
      if (ended) *ended = r.error().message() != "i/o timeout";
      return out;
    }
    out.append(reinterpret_cast<char*>(b), *r);
  }
}

// readN reads n bytes, waiting at most 5 s for them (what came by then).
std::string readN(base::Stream& s, size_t n) {
  std::string out;
  s.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  while (out.size() < n) {
    uint8_t b[4096];
    auto r = s.Read(b, std::min(sizeof b, n - out.size()));
    if (!r) break;
    out.append(reinterpret_cast<char*>(b), *r);
  }
  return out;
}

// waitFor polls cond for at most limit.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

}  // namespace

TEST(FrontDoor, HeadLimitsTable) {
  FrontOptions o;
  o.MaxHeadLines = 5;
  o.MaxHeadBytes = 1024;
  frontFixture f(o);
  struct Case {
    std::string name, request;
    bool served;
  };
  const std::string line = "X-A: 1\r\n";
  const Case cases[] = {
      {"five header lines", "GET / HTTP/1.1\r\n" + line + line + line + line + line + "\r\n", true},
      {"six header lines", "GET / HTTP/1.1\r\n" + line + line + line + line + line + line + "\r\n", false},
      {"bare line feeds count too", "GET / HTTP/1.1\n" + line + line + line + line + line + "X-B: 2\n\n", false},
      {"a head of 1 KiB and one byte", "GET / HTTP/1.1\r\nX-A: " + std::string(1024 - 24, 'a') + "\r\n\r\n", false},
      {"a head of exactly 1 KiB", "GET / HTTP/1.1\r\nX-A: " + std::string(1024 - 25, 'a') + "\r\n\r\n", true},
      {"one line without end", "GET / HTTP/1.1\r\nX-A: " + std::string(4096, 'a'), false},
  };
  for (const auto& c : cases) {
    auto s = dial(f.addr);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Write(AsBytes(c.request))) << c.name;
    bool ended = false;
    if (c.served) {
      EXPECT_EQ(readN(*s, kOk.size()), kOk) << c.name;
    } else {
      std::string got = readFor(*s, 3s, &ended);
      EXPECT_EQ(got.substr(0, 13), "HTTP/1.1 431 ") << c.name << ": " << got;
      EXPECT_NE(got.find("\r\n\r\nrequest header fields too large\n"), std::string::npos) << c.name;
      EXPECT_TRUE(ended) << c.name;
    }
  }
}

TEST(FrontDoor, KeepAlivePipeliningAndTimeLimits) {
  FrontOptions o;
  o.HeadTimeout = 300ms;
  o.KeepAlive = 200ms;
  frontFixture f(o);
  // Two requests in one write: two answers, in order, on one connection,
  // which stays open for a third.
  auto s = dial(f.addr);
  ASSERT_TRUE(s->Write(AsBytes("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(readN(*s, 2 * kOk.size()), kOk + kOk);
  ASSERT_TRUE(s->Write(AsBytes("GET /3 HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(readN(*s, kOk.size()), kOk);
  // Idle after an answer: ended after the keep-alive time.
  bool ended = false;
  EXPECT_EQ(readFor(*s, 2s, &ended), "");
  EXPECT_TRUE(ended) << "an idle keep-alive connection was not ended";

  // A head that never ends, and a connection that never sends: both ended
  // once the head's time is up, whatever trickles in meanwhile.
  auto slow = dial(f.addr);
  auto silent = dial(f.addr);
  for (int i = 0; i < 10; i++) {
    if (!slow->Write(AsBytes("X"))) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(readFor(*slow, 2s, &ended), "");
  EXPECT_TRUE(ended) << "a head that never ended kept its connection";
  EXPECT_EQ(readFor(*silent, 2s, &ended), "");
  EXPECT_TRUE(ended) << "a silent connection was kept";
  EXPECT_TRUE(waitFor([&] { return f.open() == 0; }, 2s)) << "connections still counted: " << f.open();
}

TEST(FrontDoor, TheBoundEndsTheConnectionIdleLongestWithoutTheTokenFirst) {
  FrontOptions o;
  o.MaxConnections = 3;
  o.KeepAlive = 10s;
  frontFixture f(o);
  // One that carried the token, then two that never sent anything.
  auto trusted = dial(f.addr);
  ASSERT_TRUE(trusted->Write(AsBytes("GET / HTTP/1.1\r\nX-Token: yes\r\n\r\n")));
  EXPECT_EQ(readN(*trusted, kOk.size()), kOk);
  auto idle1 = dial(f.addr);
  ASSERT_TRUE(waitFor([&] { return f.open() == 2; }, 2s));
  auto idle2 = dial(f.addr);
  ASSERT_TRUE(waitFor([&] { return f.open() == 3; }, 2s));
  // A fourth: the oldest without the token goes, the trusted one stays.
  auto fourth = dial(f.addr);
  ASSERT_TRUE(fourth->Write(AsBytes("GET / HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(readN(*fourth, kOk.size()), kOk);
  bool ended = false;
  readFor(*idle1, 2s, &ended);
  EXPECT_TRUE(ended) << "the connection idle longest without the token stayed";
  ASSERT_TRUE(trusted->Write(AsBytes("GET / HTTP/1.1\r\nX-Token: yes\r\n\r\n")));
  EXPECT_EQ(readN(*trusted, kOk.size()), kOk);
  EXPECT_LE(f.open(), 3u);
}

TEST(FrontDoor, RequestsWithoutTheTokenLeaveTheReserveFree) {
  FrontOptions o;
  o.Threads = 3;
  o.Reserve = 1;
  frontFixture f(o);
  // Three held requests without the token: two run, the third waits.
  std::vector<std::unique_ptr<base::TcpStream>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(dial(f.addr));
    ASSERT_TRUE(held.back()->Write(AsBytes("GET /hold HTTP/1.1\r\n\r\n")));
  }
  ASSERT_TRUE(waitFor([&] { return f.running() == 2; }, 2s)) << f.running();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.running(), 2) << "requests without the token took the reserved worker";
  // One with the token is served at once.
  auto own = dial(f.addr);
  ASSERT_TRUE(own->Write(AsBytes("GET / HTTP/1.1\r\nX-Token: yes\r\n\r\n")));
  EXPECT_EQ(readN(*own, kOk.size()), kOk);
  f.release();
  for (auto& s : held) EXPECT_EQ(readN(*s, kOk.size()), kOk);
  EXPECT_EQ(f.maxRunning(), 3);  // two held and the token's one
}
