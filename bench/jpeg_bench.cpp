// JPEG compression of the Motion-JPEG stream on 1920x1080 frames.
//
//   BM_JpegEncode/<frame>   one frame at quality 70 (YCbCr 4:2:0), the
//                           app server's default
//
// <frame> is office, mixed or video from the shared test data; the counter
// jpeg_bytes is the size of one JPEG. For medians run with
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <png.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>

#include "webui/jpeg.h"

using namespace tavmir;

namespace {

const desktop::Frame& loadFrame(const std::string& name) {
  static std::map<std::string, desktop::Frame> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  desktop::Frame f;
  const std::string path = std::string(TAVMIR_SHARED_DIR) + "/testdata/frames/" + name + ".png";
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&img, path.c_str())) {
    img.format = PNG_FORMAT_RGBA;
    f = desktop::NewFrame(static_cast<int>(img.width), static_cast<int>(img.height));
    if (!png_image_finish_read(&img, nullptr, f.Pix.data(), f.Stride, nullptr)) f = desktop::Frame{};
  }
  return cache.emplace(name, std::move(f)).first->second;
}

void BM_JpegEncode(benchmark::State& state, const char* name) {
  const desktop::Frame& f = loadFrame(name);
  if (f.Pix.empty()) {
    state.SkipWithError("cannot read the test frames");
    return;
  }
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
