// H.264 / HEVC encoding through ffmpeg on the 1920x1080 test frames.
//
//   BM_FFmpegEncode/<frame>/<encoder>
//
// <frame> is office, mixed or video; <encoder> libx264 or libx265, started
// as the host starts it (codec::NewFFmpegEncoder at 30 fps, low-latency
// arguments). Each iteration writes one frame, alternating <frame> and
// <frame>_next (for office, a 4-pixel scroll back and forth), as fast as the
// encoder takes them; a second thread drains the access units. Counters:
//   fps                      frames encoded per second of wall time, from
//                            the first write until the encoder has flushed
//                            and exited (sustained throughput; >= 30 keeps
//                            up with a 30 fps stream)
//   bytes_per_frame          average access-unit size
//   ffmpeg_cpu_ms_per_frame  CPU time of the ffmpeg process per frame
//   host_cpu_ms_per_frame    CPU time of this process per frame (writing
//                            the frames into the pipe, reading the output)
// Skipped when ffmpeg or the encoder is missing. TAVMIR_FFMPEG chooses the
// program as it does for the host.
//
//   BM_GlassToBrowser/<width>x<height>
//
// The H.264 path from end to end on loopback: e2e/latency.js (run by node
// as a child process) starts a relay, a remote device on a private Xvfb of
// that size and an app with -codec h264 -fps 30, opens the H.26x page in
// chromium and paints markers on the remote screen. Counters: median_ms and
// p95_ms from painting a marker to the decoded frame that shows it being
// drawn into the page's canvas, over kLatencySamples markers. The programs
// are the ones beside this benchmark; skipped (with the command to run by
// hand) when node, chromium or e2e/node_modules is missing.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/process.h"
#include "codec/ffmpeg.h"
#include "test_frames.h"

using namespace tavmir;

namespace {

// Frames per case: three seconds of a 30 fps stream.
constexpr int kFrames = 90;

double cpuMs(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void BM_FFmpegEncode(benchmark::State& state, const std::string& frame, const std::string& encoder) {
  const desktop::Frame& a = bench::LoadFrame(frame);
  const desktop::Frame& b = bench::LoadFrame(frame + "_next");
  if (!bench::HaveFrames(state, a, &b)) return;
  if (!codec::FFmpegAvailable() || !codec::ProbeEncoder(encoder)) {
    state.SkipWithError("ffmpeg or the encoder is not available");
    return;
  }

  const double childBefore = cpuMs(RUSAGE_CHILDREN);
  const double selfBefore = cpuMs(RUSAGE_SELF);
  auto enc = codec::NewFFmpegEncoder(base::Background(), a.Width, a.Height, 30, encoder);
  if (!enc) {
    state.SkipWithError(enc.error().what());
    return;
  }
  std::atomic<size_t> bytes{0}, units{0};
  std::thread consumer([&] {
    while (auto au = (*enc)->Packets().Recv()) {
      bytes += au->size();
      units++;
    }
  });

  const auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  for (auto _ : state) {
    if (auto st = (*enc)->WriteFrame(n % 2 == 0 ? a : b); !st) {
      state.SkipWithError(st.error().what());
      break;
    }
    n++;
  }
  auto closed = (*enc)->Close();
  consumer.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!closed) {
    state.SkipWithError(("encoder failed: " + (*enc)->Stderr()).c_str());
    return;
  }
  const double frames = n > 0 ? n : 1;
  state.counters["fps"] = n / wall;
  state.counters["bytes_per_frame"] = units > 0 ? static_cast<double>(bytes) / static_cast<double>(units) : 0;
  state.counters["ffmpeg_cpu_ms_per_frame"] = (cpuMs(RUSAGE_CHILDREN) - childBefore) / frames;
  state.counters["host_cpu_ms_per_frame"] = (cpuMs(RUSAGE_SELF) - selfBefore) / frames;
}

constexpr int kLatencySamples = 60;

// jsonNumber reads the number after "key": in a flat JSON object line.
double jsonNumber(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
}

void BM_GlassToBrowser(benchmark::State& state, const std::string& screen) {
  namespace fs = std::filesystem;
  const fs::path e2e = TAVMIR_E2E_DIR;
  const std::string script = (e2e / "latency.js").string();
  auto self = base::ExecutablePath();
  auto node = base::LookPath("node");
  const std::string howTo = "needs node, chromium and e2e/node_modules (scripts/install-deps); by hand: cd e2e && "
                            "TAVMIR_BIN=... TAVMIR_RELAY_BIN=... TAVMIR_XCLIENT_BIN=... node latency.js";
  if (!self || !node || !fs::exists(e2e / "node_modules" / "playwright-core") || !fs::exists("/usr/bin/chromium")) {
    state.SkipWithError(howTo.c_str());
    return;
  }
  if (!codec::FFmpegAvailable() || !codec::ProbeEncoder("libx264")) {
    state.SkipWithError("ffmpeg or libx264 is not available");
    return;
  }
  const fs::path bin = fs::path(*self).parent_path();
  base::ProcessOptions po;
  po.args = {*node, script, "--json", "--samples", std::to_string(kLatencySamples), "--fps", "30", "--screen", screen};
  po.env = {"TAVMIR_BIN=" + (bin / "tavmir").string(), "TAVMIR_RELAY_BIN=" + (bin / "tavmir-relay").string(),
            "TAVMIR_XCLIENT_BIN=" + (bin / "x_test_client").string()};
  po.stdinMode = base::Stdio::Null;
  po.stderrMode = base::Stdio::ToStdout;

  std::string out;
  for (auto _ : state) {
    auto proc = base::Process::Start(base::Background(), po);
    if (!proc) {
      state.SkipWithError(proc.error().what());
      return;
    }
    uint8_t buf[4096];
    while (auto n = (*proc)->Read(buf, sizeof buf)) out.append(reinterpret_cast<const char*>(buf), *n);
    if (auto st = (*proc)->Wait(); !st) {
      state.SkipWithError(("latency.js failed: " + out).c_str());
      return;
    }
  }
  const auto at = out.rfind("{\"samples\":");
  if (at == std::string::npos) {
    state.SkipWithError(("latency.js printed no result: " + out).c_str());
    return;
  }
  const std::string line = out.substr(at, out.find('\n', at) - at);
  state.counters["median_ms"] = jsonNumber(line, "median_ms");
  state.counters["p95_ms"] = jsonNumber(line, "p95_ms");
  state.counters["samples"] = jsonNumber(line, "samples");
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* frame : {"office", "mixed", "video"}) {
    for (const char* encoder : {"libx264", "libx265"}) {
      benchmark::RegisterBenchmark((std::string("BM_FFmpegEncode/") + frame + "/" + encoder).c_str(),
                                   BM_FFmpegEncode, std::string(frame), std::string(encoder))
          ->Iterations(kFrames)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  for (const char* screen : {"1920x1080", "1280x720"}) {
    benchmark::RegisterBenchmark((std::string("BM_GlassToBrowser/") + screen).c_str(), BM_GlassToBrowser,
                                 std::string(screen))
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
