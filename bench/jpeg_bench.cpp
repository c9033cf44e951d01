// JPEG compression of the Motion-JPEG stream on 1920x1080 frames.
//
//   BM_JpegEncode/<frame>   one frame at quality 70 (YCbCr 4:2:0), the
//                           app server's default
//
// <frame> is office, mixed or video from the shared test data; the counter
// jpeg_bytes is the size of one JPEG. For medians run with
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "test_frames.h"
#include "webui/jpeg.h"

using namespace tavmir;

namespace {

void BM_JpegEncode(benchmark::State& state, const char* name) {
  const desktop::Frame& f = bench::LoadFrame(name);
  if (!bench::HaveFrames(state, f)) return;
  webui::JpegEncoder enc;
  size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = enc.Encode(f, 70);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().what());
      return;
    }
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg->data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK_CAPTURE(BM_JpegEncode, office, "office")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_JpegEncode, mixed, "mixed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_JpegEncode, video, "video")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
