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
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
