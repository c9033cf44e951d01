// The screen stream end to end, as a person would feel it: a private 1920x1080
// Xvfb, the real tavmir-relay and tavmir -host-only, and a viewer session in
// this process that decodes every frame.
//
// The benchmark changes the screen step by step (server-side copies from
// pixmaps of the shared test frames), each step with a 16x16 marker block
// whose colour is a sequence number, and streams at a requested 30 fps:
//
//   office    office <-> office_next (a 4-pixel scroll), one step per
//             capture period, full size
//   video     video <-> video_next, each step also scrolled 2 pixels further
//             up (every tile changes), a step every few milliseconds, full
//             size
//   video_x2  the same at half size
//   idle      nothing changes after the first frame
//
// Every frame the host sends must carry the case's change. Two pictures
// shown in turn faster than the captures do not ensure that: a capture that
// falls after an even number of steps sees the picture the frame before it
// had, so that frame carries only the marker, and frames per second and the
// host's CPU per frame would count cheap frames. So the office painter steps
// once per capture period, shortly before each capture (it finds them on
// their 30 Hz grid first), and the video painter never shows the same
// picture twice within a case (a host that falls behind takes whichever
// capture is newest).
//
// One JSON object per case and codec ("tiles2", then "tiles") on its own
// line, the codec in "codec":
//   fps                    frames decoded per second
//   host_cpu_ms_per_frame  CPU time of the host process (capture, encode,
//                          seal, send) per frame
//   bytes_per_frame        AppFrame payload bytes per frame
//   latency_ms_p50/p95     from the moment the marked picture is on the
//                          screen to the moment the viewer has decoded it
//                          (this includes the wait for the next capture)
//   bytes_per_s            (idle) AppFrame bytes per second after the first
//   (browser)              the lossless page in chromium (e2e/latency.js
//                          --codec tiles): latency_ms_p50/p95 from the
//                          marker on the screen to the page's canvas
//                          showing it, and app_cpu_ms_per_frame, the app
//                          server's CPU time per frame it passed on while
//                          the screen changes all the time; left out, with
//                          the reason on standard error, when node,
//                          chromium or e2e/node_modules is missing
//   steal_pct              share of the machine's CPU time that its
//                          hypervisor gave elsewhere during the case; the
//                          other figures mean little when it is high
//
//   stream_bench [--seconds N]     (default 5 seconds per case)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "child_process.h"
#include "codec/codec.h"
#include "desktop/xvfb_test_server.h"
#include "test_frames.h"
#include "viewer/viewer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

using namespace tavmir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// cpuMillis is the CPU time (user + system) of a process, in milliseconds.
double cpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// cpuTicks reads the machine's CPU time from /proc/stat: all of it, and the
// part a hypervisor gave to other guests (steal).
struct cpuTicks {
  unsigned long long total = 0, steal = 0;
};
cpuTicks machineTicks() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  cpuTicks t;
  unsigned long long v = 0;
  for (int i = 1; i <= 8 && in >> v; i++) {
    t.total += v;
    if (i == 8) t.steal = v;
  }
  return t;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// scene is what the painter shows: pictures a and b in turn, each step
// scrolled up by step pixels more than the one before (wrapping round), and
// either paced (one step per capture period, shortly before the capture) or
// a step every few milliseconds.
struct scene {
  std::string a, b;
  int step = 0;
  bool paced = false;
};

// The frame rate every case asks for; the host captures on this grid.
constexpr int kFps = 30;

const scene kOfficeScene{"office", "office_next", 0, true};
const scene kVideoScene{"video", "video_next", 2, false};

// screen paints onto the Xvfb root window: the scenes' pictures from
// pixmaps and the marker block.
class screen {
 public:
  explicit screen(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~screen() {
    if (dpy_ == nullptr) return;
    for (auto& [name, pm] : pixmaps_) XFreePixmap(dpy_, pm);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  bool upload(const std::string& name) {
    desktop::Frame f = desktop::Clone(bench::LoadFrame(name, true));
    if (f.Pix.empty()) return false;
    Window root = DefaultRootWindow(dpy_);
    Pixmap pm = XCreatePixmap(dpy_, root, static_cast<unsigned>(f.Width), static_cast<unsigned>(f.Height), 24);
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(f.Pix.data()),
                               static_cast<unsigned>(f.Width), static_cast<unsigned>(f.Height), 32, f.Stride);
    GC gc = XCreateGC(dpy_, pm, 0, nullptr);
    XPutImage(dpy_, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(f.Width), static_cast<unsigned>(f.Height));
    XFreeGC(dpy_, gc);
    img->data = nullptr;
    XDestroyImage(img);
    XSync(dpy_, False);
    pixmaps_[name] = pm;
    return true;
  }

  // show draws step seq of scene sc and the marker seq; returns when the
  // server has done it.
  void show(const scene& sc, uint32_t seq) {
    const Pixmap pm = pixmaps_[seq % 2 != 0 ? sc.a : sc.b];
    const int off = static_cast<int>((static_cast<uint64_t>(sc.step) * seq) % 1080);
    Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    // Picture and marker change together: no capture may fall between.
    XGrabServer(dpy_);
    XCopyArea(dpy_, pm, root, gc, 0, off, 1920, static_cast<unsigned>(1080 - off), 0, 0);
    if (off > 0) XCopyArea(dpy_, pm, root, gc, 0, 0, 1920, static_cast<unsigned>(off), 0, 1080 - off);
    XSetForeground(dpy_, gc, seq & 0xffffff);
    XFillRectangle(dpy_, root, gc, 0, 0, 16, 16);
    XUngrabServer(dpy_);
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  std::map<std::string, Pixmap> pixmaps_;
};

struct caseResult {
  double fps = 0, cpuPerFrame = 0, bytesPerFrame = 0, p50 = 0, p95 = 0, bytesPerSec = 0, stealPct = 0;
};

// capturePhase finds where, after start and modulo period, the captures
// fall: each decoded marker s was captured after step s was shown and before
// step s + 1 was; the answer is the earliest offset that the most of these
// windows hold.
std::chrono::nanoseconds capturePhase(Clock::time_point start, std::chrono::nanoseconds period, std::mutex& mu,
                                      const std::map<uint32_t, Clock::time_point>& shown,
                                      const std::vector<uint32_t>& decoded) {
  using std::chrono::nanoseconds;
  const nanoseconds bin = std::chrono::microseconds(500);
  std::vector<int> count(static_cast<size_t>(period / bin), 0);
  std::lock_guard lock(mu);
  for (uint32_t s : decoded) {
    auto a = shown.find(s), b = shown.find(s + 1);
    if (a == shown.end() || b == shown.end()) continue;
    const nanoseconds lo = (a->second - start) % period;
    const nanoseconds len = b->second - a->second;
    for (size_t j = 0; j < count.size(); j++) {
      nanoseconds t = bin * static_cast<int64_t>(j) - lo;
      if (t < nanoseconds(0)) t += period;
      if (t < len) count[j]++;
    }
  }
  size_t best = 0;
  for (size_t j = 1; j < count.size(); j++)
    if (count[j] > count[best]) best = j;
  // The window of the best count can wrap round the end of the period.
  while (best > 0 && count[best - 1] == count[best]) best--;
  if (best == 0 && count.back() == count[0]) {
    size_t j = count.size() - 1;
    while (j > 0 && count[j - 1] == count[0]) j--;
    best = j;
  }
  return bin * static_cast<int64_t>(best);
}

class streamBench {
 public:
  bool start(std::string& why) {
    desktop::testing::Xvfb::Options xo;
    xo.twoMonitors = false;
    xvfb_ = std::make_unique<desktop::testing::Xvfb>(xo);
    if (!xvfb_->Start()) return fail(why, "cannot start Xvfb");
    scr_ = std::make_unique<screen>(xvfb_->name());
    if (!scr_->ok()) return fail(why, "cannot open the display");
    for (const char* n : {"office", "office_next", "video", "video_next"}) {
      if (!scr_->upload(n)) return fail(why, std::string("cannot read test frame ") + n);
    }
    scr_->show(kOfficeScene, 1);
    dir_ = tavmir::testing::MakeTempDir("stream-bench");
    std::string bin = tavmir::testing::BinDir();
    if (!relay_.Start({bin + "/tavmir-relay", "-listen", "127.0.0.1:0", "-reflect", "127.0.0.1:0", "-data",
                       dir_ + "/relay"})) {
      return fail(why, "cannot start tavmir-relay");
    }
    std::string addr = relay_.WaitMatch("relay listening on ([0-9.:]+)", std::chrono::seconds(10));
    std::string pin = relay_.WaitMatch("certificate pin: ([0-9a-f]{64})", std::chrono::seconds(10));
    if (addr.empty() || pin.empty()) return fail(why, "relay did not come up: " + relay_.Log());
    if (!host_.Start({bin + "/tavmir", "-host-only", "-server", addr, "-pin", pin, "-data", dir_ + "/host"},
                     {"DISPLAY=" + xvfb_->name(), "HOME=" + dir_})) {
      return fail(why, "cannot start tavmir");
    }
    std::string grouped = host_.WaitMatch("device id: ([0-9 ]{11})", std::chrono::seconds(10));
    std::string code = host_.WaitMatch("connection code: ([0-9]+)", std::chrono::seconds(15));
    if (grouped.empty() || code.empty()) return fail(why, "host did not register: " + host_.Log());
    std::string id;
    for (char c : grouped)
      if (c != ' ') id += c;
    viewer::Options o;
    o.Server = addr;
    o.Pin = pin;
    o.TargetID = id;
    o.Code = code;
    o.KnownPeersPath = dir_ + "/known_peers.json";
    auto s = viewer::Connect(base::Background(), o);
    if (!s) return fail(why, "connect: " + s.error().message());
    session_ = std::move(*s);
    return true;
  }

  ~streamBench() {
    if (session_) (void)session_->Close();
    host_.Stop();
    relay_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // run streams for seconds with the painter showing sc step by step (none:
  // the screen stays as it is).
  caseResult run(const scene* sc, int quality, double seconds, const std::string& codecName) {
    std::mutex mu;
    std::map<uint32_t, Clock::time_point> shown;
    std::vector<double> latencies;
    int64_t frames = 0, bytes = 0;
    bool measuring = false;
    // The markers decoded so far, in order, and how many decoded frames were
    // more than one step past the one before (a paced painter is then too
    // close to the captures).
    std::vector<uint32_t> decoded;
    std::atomic<int> skips{0};
    auto dec = codec::NewDecoder(codecName);

    auto onUnit = [&](Bytes unit) -> Status {
      auto f = dec->Decode(unit);
      if (!f) return tl::unexpected(f.error());
      auto now = Clock::now();
      const uint8_t* p = (*f)->Row(0);  // RGBA of the marker's first pixel
      uint32_t seq = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
      std::lock_guard lock(mu);
      if (!decoded.empty() && seq > decoded.back() + 1 && shown.count(seq) != 0) skips++;
      decoded.push_back(seq);
      if (!measuring) return OK();
      frames++;
      bytes += static_cast<int64_t>(unit.size());
      if (auto it = shown.find(seq); it != shown.end()) {
        latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      }
      return OK();
    };
    viewer::Session::StreamResult result;
    std::thread worker([&] { result = session_->StreamRaw(0, kFps, 0, quality, {codecName}, nullptr, onUnit); });

    std::atomic<bool> stop{false};
    std::thread painter;
    if (sc != nullptr) {
      painter = std::thread([&] {
        const auto start = Clock::now();
        auto step = [&](uint32_t seq) {
          scr_->show(*sc, seq);
          auto now = Clock::now();
          std::lock_guard lock(mu);
          shown[seq] = now;
          return now;
        };
        uint32_t seq = nextSeq_;
        // A step every few milliseconds; paced scenes do so only for 700 ms,
        // to find where the host's captures fall on their grid.
        while (!stop && (!sc->paced || Clock::now() - start < std::chrono::milliseconds(700))) {
          step(seq++);
          nextSeq_ = seq;
          std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        if (!stop) {
          // Paced: one step per period, 6 ms before the capture, so that the
          // latency is mostly the host's and the viewer's. Two steps between
          // two captures (jitter, a host that fell behind) move the steps by
          // half a period.
          const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
          auto next = start + capturePhase(start, period, mu, shown, decoded) - std::chrono::milliseconds(6);
          while (next < Clock::now()) next += period;
          int seen = skips.load();
          auto settled = next + 10 * period;
          for (; !stop; seq++) {
            std::this_thread::sleep_until(next);
            const auto now = step(seq);
            nextSeq_ = seq + 1;
            next += period;
            if (int k = skips.load(); k != seen) {
              seen = k;
              if (now >= settled) {
                next += period / 2;
                settled = next + 10 * period;
              }
            }
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // warm up; idle: the first frame passes
    double cpu0 = cpuMillis(host_.Pid());
    const cpuTicks m0 = machineTicks();
    auto t0 = Clock::now();
    {
      std::lock_guard lock(mu);
      measuring = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpu1 = cpuMillis(host_.Pid());
    const cpuTicks m1 = machineTicks();
    auto t1 = Clock::now();
    {
      std::lock_guard lock(mu);
      measuring = false;
    }
    stop = true;
    if (painter.joinable()) painter.join();
    (void)session_->StopStream();
    worker.join();

    caseResult r;
    double secs = std::chrono::duration<double>(t1 - t0).count();
    std::lock_guard lock(mu);
    r.fps = static_cast<double>(frames) / secs;
    r.cpuPerFrame = frames > 0 ? (cpu1 - cpu0) / static_cast<double>(frames) : 0;
    r.bytesPerFrame = frames > 0 ? static_cast<double>(bytes) / static_cast<double>(frames) : 0;
    r.p50 = percentile(latencies, 0.5);
    r.p95 = percentile(latencies, 0.95);
    r.bytesPerSec = static_cast<double>(bytes) / secs;
    if (m1.total > m0.total) {
      r.stealPct = 100.0 * static_cast<double>(m1.steal - m0.steal) / static_cast<double>(m1.total - m0.total);
    }
    return r;
  }

 private:
  static bool fail(std::string& why, std::string msg) {
    why = std::move(msg);
    return false;
  }

  std::unique_ptr<desktop::testing::Xvfb> xvfb_;
  std::unique_ptr<screen> scr_;
  std::string dir_;
  tavmir::testing::ChildProcess relay_, host_;
  std::unique_ptr<viewer::Session> session_;
  std::atomic<uint32_t> nextSeq_{2};
};

}  // namespace

// browserCase runs e2e/latency.js for the lossless page; its JSON line, or
// an empty string (why says why).
std::string browserCase(std::string& why) {
  namespace fs = std::filesystem;
  const fs::path e2e = TAVMIR_E2E_DIR;
  auto self = base::ExecutablePath();
  auto node = base::LookPath("node");
  if (!self || !node || !fs::exists(e2e / "node_modules" / "playwright-core") || !fs::exists("/usr/bin/chromium")) {
    why = "the browser case needs node, chromium and e2e/node_modules (scripts/install-deps)";
    return "";
  }
  const fs::path bin = fs::path(*self).parent_path();
  base::ProcessOptions po;
  po.args = {*node, (e2e / "latency.js").string(), "--json", "--codec", "tiles", "--samples", "60", "--fps", "30"};
  po.env = {"TAVMIR_BIN=" + (bin / "tavmir").string(), "TAVMIR_RELAY_BIN=" + (bin / "tavmir-relay").string(),
            "TAVMIR_XCLIENT_BIN=" + (bin / "x_test_client").string()};
  po.stdinMode = base::Stdio::Null;
  po.stderrMode = base::Stdio::ToStdout;
  auto proc = base::Process::Start(base::Background(), po);
  if (!proc) {
    why = proc.error().what();
    return "";
  }
  std::string out;
  uint8_t buf[4096];
  while (auto n = (*proc)->Read(buf, sizeof buf)) out.append(reinterpret_cast<const char*>(buf), *n);
  const auto st = (*proc)->Wait();
  const auto at = out.rfind("{\"samples\":");
  if (!st || at == std::string::npos) {
    why = "latency.js failed: " + out;
    return "";
  }
  return out.substr(at, out.find('\n', at) - at);
}

// jsonField is the text of one value in a flat JSON object line.
std::string jsonField(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return "null";
  at += key.size() + 3;
  return line.substr(at, line.find_first_of(",}", at) - at);
}

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::atof(a.c_str() + 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  if (seconds <= 0) seconds = 5;
  streamBench b;
  std::string why;
  if (!b.start(why)) {
    std::fprintf(stderr, "stream_bench: %s\n", why.c_str());
    return 1;
  }
  struct one {
    const char* name;
    const scene* sc;
    int quality;
  } cases[] = {{"office", &kOfficeScene, 1}, {"video", &kVideoScene, 1}, {"video_x2", &kVideoScene, 2}};
  // Every case with each lossless codec.
  for (const char* codecName : {"tiles2", "tiles"}) {
    for (const auto& c : cases) {
      caseResult r = b.run(c.sc, c.quality, seconds, codecName);
      std::printf(
          "{\"case\":\"%s\",\"codec\":\"%s\",\"fps\":%.1f,\"host_cpu_ms_per_frame\":%.1f,"
          "\"bytes_per_frame\":%.0f,\"latency_ms_p50\":%.0f,\"latency_ms_p95\":%.0f,\"steal_pct\":%.0f}\n",
          c.name, codecName, r.fps, r.cpuPerFrame, r.bytesPerFrame, r.p50, r.p95, r.stealPct);
      std::fflush(stdout);
    }
    caseResult idle = b.run(nullptr, 1, seconds, codecName);
    std::printf("{\"case\":\"idle\",\"codec\":\"%s\",\"bytes_per_s\":%.0f,\"steal_pct\":%.0f}\n", codecName,
                idle.bytesPerSec, idle.stealPct);
  }
  std::fflush(stdout);
  why.clear();
  const std::string line = browserCase(why);
  if (line.empty()) {
    std::fprintf(stderr, "stream_bench: %s\n", why.c_str());
  } else {
    std::printf("{\"case\":\"browser\",\"codec\":\"tiles2\",\"latency_ms_p50\":%s,\"latency_ms_p95\":%s,"
                "\"app_cpu_ms_per_frame\":%s}\n",
                jsonField(line, "median_ms").c_str(), jsonField(line, "p95_ms").c_str(),
                jsonField(line, "app_cpu_ms_per_frame").c_str());
  }
  return 0;
}
