// Tile codec and screen capture speed on 1920x1080 frames.
//
//   BM_TileEncodeKey/<frame>        key frame of <frame>
//   BM_TileEncodeDelta/<frame>      <frame>_next after <frame>, refresh off
//   BM_TileEncodeIdentical/<frame>  <frame> again after <frame>
//   BM_TileDecodeKey/<frame>        inflate and blit of <frame>'s key frame
//   BM_CaptureX11                   one capture of a 1920x1080 monitor of
//                                   $DISPLAY (skipped when DISPLAY is unset)
//
// <frame> is office, mixed or video from the shared test data. Each codec case
// reports the packet size in the counter packet_bytes. For medians run with
//   --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "codec/tile_codec.h"
#include "desktop/capturer.h"
#include "test_frames.h"

using namespace tavmir;
using desktop::Frame;

namespace {

using bench::HaveFrames;
using bench::LoadFrame;

// encodeOnce encodes f, keeps the packet size in bytes, and ends the
// benchmark with the error when encoding fails.
bool encodeOnce(benchmark::State& state, codec::tileEncoder& enc, const Frame& f, size_t& bytes) {
  auto pkt = enc.Encode(f);
  if (!pkt) {
    state.SkipWithError(pkt.error().what());
    return false;
  }
  bytes = pkt->size();
  benchmark::DoNotOptimize(pkt->data());
  return true;
}

void BM_TileEncodeKey(benchmark::State& state, const char* name) {
  const Frame& f = LoadFrame(name);
  if (!HaveFrames(state, f)) return;
  codec::tileEncoder enc;
  size_t bytes = 0;
  for (auto _ : state) {
    enc.Reset();
    if (!encodeOnce(state, enc, f, bytes)) return;
  }
  state.counters["packet_bytes"] = static_cast<double>(bytes);
}

void BM_TileEncodeDelta(benchmark::State& state, const char* name) {
  const Frame& f = LoadFrame(name);
  const Frame& next = LoadFrame(std::string(name) + "_next");
  if (!HaveFrames(state, f, &next)) return;
  codec::tileEncoder enc;
  size_t bytes = 0;
  if (!enc.Encode(f)) return;
  for (auto _ : state) {
    if (!encodeOnce(state, enc, next, bytes)) return;
    state.PauseTiming();
    (void)enc.Encode(f);  // back to <frame> as the reference
    state.ResumeTiming();
  }
  state.counters["packet_bytes"] = static_cast<double>(bytes);
}

void BM_TileEncodeIdentical(benchmark::State& state, const char* name) {
  const Frame& f = LoadFrame(name);
  if (!HaveFrames(state, f)) return;
  codec::tileEncoder enc;
  if (!enc.Encode(f)) return;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!encodeOnce(state, enc, f, bytes)) return;
  }
  state.counters["packet_bytes"] = static_cast<double>(bytes);
}

void BM_TileDecodeKey(benchmark::State& state, const char* name) {
  const Frame& f = LoadFrame(name);
  if (!HaveFrames(state, f)) return;
  codec::tileEncoder enc;
  auto pkt = enc.Encode(f);
  if (!pkt) return;
  codec::tileDecoder dec;  // a running viewer: the canvas already exists
  if (!dec.Decode(*pkt)) return;
  for (auto _ : state) {
    auto out = dec.Decode(*pkt);
    if (!out) {
      state.SkipWithError(out.error().what());
      return;
    }
    benchmark::DoNotOptimize((*out)->Pix.data());
  }
  state.counters["packet_bytes"] = static_cast<double>(pkt->size());
}

void BM_CaptureX11(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    state.SkipWithError("DISPLAY is not set");
    return;
  }
  auto cap = desktop::NewCapturer();
  auto monitors = cap->Monitors();
  if (!monitors) {
    state.SkipWithError(monitors.error().what());
    return;
  }
  int index = 0;
  for (const auto& m : *monitors) {
    if (m.Width == 1920 && m.Height == 1080) {
      index = m.Index;
      break;
    }
  }
  for (auto _ : state) {
    auto f = cap->Capture(index);
    if (!f) {
      state.SkipWithError(f.error().what());
      return;
    }
    benchmark::DoNotOptimize(f->Pix.data());
  }
  const auto& m = (*monitors)[static_cast<size_t>(index)];
  state.counters["width"] = m.Width;
  state.counters["height"] = m.Height;
}

}  // namespace

BENCHMARK_CAPTURE(BM_TileEncodeKey, office, "office")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileEncodeKey, mixed, "mixed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileEncodeKey, video, "video")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileEncodeDelta, office, "office")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileEncodeDelta, mixed, "mixed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileEncodeDelta, video, "video")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileEncodeIdentical, office, "office")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileEncodeIdentical, mixed, "mixed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileEncodeIdentical, video, "video")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileDecodeKey, office, "office")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileDecodeKey, mixed, "mixed")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TileDecodeKey, video, "video")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureX11)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
