// A viewer that stops reading, on the real programs: tavmir-relay, a
// tavmir -host-only on a private Xvfb whose picture keeps changing, and two
// viewer sessions of that host in this process. The relay must not stop
// reading the host's connection for the viewer that does not read: that
// viewer is ended, and the other one is answered all along.
// test-modules: viewer codec desktop relay tlsutil secure authn protocol base
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "desktop/xvfb_test_server.h"
#include "programs.h"
#include "viewer/viewer.h"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

using namespace tavmir;
using namespace tavmir::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1280, kHeight = 720;

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Painter keeps the whole screen changing: a noise picture (which does not
// compress, so every frame of a stream is large) drawn at a new offset
// every 50 ms, over a display connection of its own. Should the X server
// go away, it stops painting and says so (Lost) instead of letting Xlib
// end the test program.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    // The default handlers print a line and end the program.
    XSetIOErrorHandler([](Display*) { return 0; });
    XSetIOErrorExitHandler(
        dpy_, [](Display*, void* self) { static_cast<Painter*>(self)->lost_ = true; }, this);
    px_.resize(static_cast<size_t>(2 * kWidth) * kHeight);
    std::mt19937 rng(11);
    for (auto& p : px_) p = rng() & 0xffffff;
    thread_ = std::thread([this] { run(); });
  }
  ~Painter() {
    Stop();
    // A lost display is left as it is: closing it would wait on Xlib's lock.
    if (dpy_ != nullptr && !lost_) XCloseDisplay(dpy_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  bool Lost() const { return lost_; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(px_.data()), 2 * kWidth, kHeight, 32, 0);
    GC gc = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    for (int i = 0; !stop_ && !lost_; i++) {
      XPutImage(dpy_, DefaultRootWindow(dpy_), gc, img, (i * 37) % kWidth, 0, 0, 0, kWidth, kHeight);
      XSync(dpy_, False);
      std::this_thread::sleep_for(50ms);
    }
    if (!lost_) XFreeGC(dpy_, gc);
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
  }

  Display* dpy_;
  std::vector<uint32_t> px_;
  std::atomic<bool> stop_{false}, lost_{false};
  std::thread thread_;
};

// Asker has a session ask for the monitor list over and over (a new request
// 100 ms after each answer) on a thread of its own, and keeps the longest
// time a request took or has been waiting so far.
class Asker {
 public:
  explicit Asker(viewer::Session& s) : s_(s) { thread_ = std::thread([this] { run(); }); }
  ~Asker() { Join(); }
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;

  // Join stops asking after the current request (which ends when the
  // session's connection does).
  void Join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Answered() {
    std::lock_guard lk(mu_);
    return answered_;
  }
  Clock::duration Longest() {
    std::lock_guard lk(mu_);
    auto d = longest_;
    if (pendingSince_ != Clock::time_point{}) d = std::max(d, Clock::now() - pendingSince_);
    return d;
  }
  std::string Error() {
    std::lock_guard lk(mu_);
    return error_;
  }

 private:
  void run() {
    while (!stop_) {
      const auto t0 = Clock::now();
      {
        std::lock_guard lk(mu_);
        pendingSince_ = t0;
      }
      auto m = s_.Monitors();
      {
        std::lock_guard lk(mu_);
        pendingSince_ = {};
        if (!m) {
          if (!stop_) error_ = m.error().message();
          return;
        }
        longest_ = std::max(longest_, Clock::now() - t0);
        answered_++;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  viewer::Session& s_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards everything below
  Clock::time_point pendingSince_{};
  Clock::duration longest_{};
  int answered_ = 0;
  std::string error_;
  std::thread thread_;
};

class RelayStuckViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::Xvfb::Options xo;
    xo.screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    xo.twoMonitors = false;
    x = std::make_unique<desktop::testing::Xvfb>(xo);
    ASSERT_TRUE(x->Start());
    dir = MakeTempDir("stuck-viewer");
    ASSERT_FALSE(dir.empty());
    relay.start(freePort(), dir + "/relay");
    if (HasFatalFailure()) return;
    host.start(relay, dir + "/host", {}, {"DISPLAY=" + x->name()});
  }
  void TearDown() override {
    if (HasFailure()) {
      std::printf("relay log:\n%s\nhost log:\n%s\n", relay.p.Log().c_str(), host.p.Log().c_str());
    }
    // The processes go first: their end closes the sessions' connections,
    // so that nothing below can wait on a relay that holds data back.
    release();
    host.p.Stop();
    relay.p.Stop();
    if (ask) ask->Join();
    if (streamer.joinable()) streamer.join();
    for (auto* s : {a.get(), b.get()}) {
      if (s != nullptr) (void)s->Close();
    }
    painter.reset();
    x.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::unique_ptr<viewer::Session> connect() {
    viewer::Options o;
    o.Server = relay.addr;
    o.Pin = relay.pin;
    o.TargetID = host.deviceId;
    o.Code = host.latestCode();
    o.KnownPeersPath = dir + "/viewer/known_peers.json";
    EXPECT_FALSE(o.Code.empty()) << host.p.Log();
    auto s = viewer::Connect(base::Background(), o);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // xvfbState says whether the X server still runs, or how it ended.
  std::string xvfbState() {
    int status = 0;
    pid_t r = ::waitpid(x->pid(), &status, WNOHANG);
    if (r == 0) return "still running";
    if (r != x->pid()) return "not known";
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }

  // release lets the blocked frame sink of the stream return.
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  std::unique_ptr<desktop::testing::Xvfb> x;
  std::unique_ptr<Painter> painter;
  std::string dir;
  relayProc relay;
  hostProc host;
  std::unique_ptr<viewer::Session> a, b;
  std::unique_ptr<Asker> ask;
  std::thread streamer;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool released = false;
  int64_t frames = 0;
  bool streamDone = false;
  viewer::Session::StreamResult result;
};

TEST_F(RelayStuckViewer, ViewerThatStopsReadingIsEndedAndTheHostsOtherViewerIsStillAnswered) {
  painter = std::make_unique<Painter>(x->name());
  ASSERT_TRUE(painter->ok());
  a = connect();
  ASSERT_TRUE(a);
  b = connect();
  ASSERT_TRUE(b);
  const std::string sidA = a->SessionID;
  ASSERT_FALSE(sidA.empty());

  // Viewer B asks for the monitor list all through the test.
  ask = std::make_unique<Asker>(*b);
  // watch waits up to `limit` for done() (nullptr: for the whole time),
  // while checking that none of B's requests takes a second or more; false
  // with `why` set when B was slow or failed, or done() did not come.
  std::string why;
  auto watch = [&](const std::function<bool()>& done, std::chrono::milliseconds limit, const std::string& what) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (painter->Lost()) {
        why = "the X server went away (" + xvfbState() + ") while waiting for " + what;
        return false;
      }
      if (auto longest = ask->Longest(); longest >= 1s) {
        why = "viewer B's monitor list took " + std::to_string(ms(longest)) + " ms (after " +
              std::to_string(ask->Answered()) + " answers) while waiting for " + what;
        return false;
      }
      if (auto err = ask->Error(); !err.empty()) {
        why = "viewer B's monitor list failed (" + err + ") while waiting for " + what;
        return false;
      }
      if (done && done()) return true;
      if (Clock::now() >= end) {
        if (!done) return true;
        why = "no " + what + " within " + std::to_string(limit.count()) + " ms";
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  ASSERT_TRUE(watch([&] { return ask->Answered() >= 3; }, 10000ms, "viewer B's first answers")) << why;

  // Viewer A asks for a full-size stream of the changing screen and, from
  // its first frame on, reads nothing: its sink does not return.
  streamer = std::thread([&] {
    auto r = a->Stream(0, 10, 0, 1, [&](int64_t, const desktop::Frame&) -> Status {
      std::unique_lock lk(mu);
      frames++;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
      return OK();
    });
    std::lock_guard lk(mu);
    result = r;
    streamDone = true;
    cv.notify_all();
  });
  auto locked = [&](const std::function<bool()>& f) {
    std::lock_guard lk(mu);
    return f();
  };
  ASSERT_TRUE(watch([&] { return locked([&] { return frames > 0 || streamDone; }); }, 15000ms,
                    "viewer A's first frame"))
      << why;
  ASSERT_FALSE(locked([&] { return streamDone; }))
      << "viewer A's stream ended early: " << (result.status ? "ok" : result.status.error().message());

  // The host streams on into A's connection; the relay ends A's session
  // and tells the host, which ends its side.
  const int before = ask->Answered();
  ASSERT_TRUE(watch([&] { return host.p.WaitLog("viewer disconnected (session " + sidA + ")", 0ms); }, 20000ms,
                    "the host's line about the end of viewer A's session"))
      << why;
  // (Two programs' logs, read by two threads: the relay's line may come in
  // after the host's.)
  EXPECT_TRUE(relay.p.WaitLog("ended (session " + sidA + "): its queue ", 5s))
      << "no relay line about ending viewer A's session";

  // B goes on being answered afterwards.
  ASSERT_TRUE(watch(nullptr, 2000ms, "two seconds after the end of viewer A's session")) << why;
  EXPECT_GT(ask->Answered(), before + 5) << "viewer B was hardly answered";

  // A's connection is gone: once its sink returns, its stream ends with an
  // error.
  release();
  ASSERT_TRUE(watch([&] { return locked([&] { return streamDone; }); }, 15000ms, "the end of viewer A's stream"))
      << why;
  EXPECT_FALSE(result.status) << "viewer A's stream ended cleanly after " << result.count << " frames";
  std::printf("viewer B: %d answers, the slowest in %lld ms\n", ask->Answered(), ms(ask->Longest()));
}

}  // namespace
