// ADPCM cost per block of 480 samples (10 ms at 48 kHz): what the host's
// audio worker spends per tick and the viewer per block, and the bytes a
// second of sound takes on the wire.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "audio/adpcm.h"

namespace {

std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; i++) {
    double t = double(i) / 48000;
    out[i] = static_cast<int16_t>(12000 * std::sin(2 * std::numbers::pi * 440 * t) +
                                  4000 * std::sin(2 * std::numbers::pi * 3100 * t));
  }
  return out;
}

void BM_EncodeFrame(benchmark::State& state) {
  auto pcm = tone(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto f = tavmir::audio::EncodeFrame(pcm);
    bytes = f.size();
    benchmark::DoNotOptimize(f.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Payload bytes per second of 48 kHz sound in blocks of this size.
  state.counters["wire_bytes_per_s"] = double(bytes) * 48000 / double(state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Arg(480)->Arg(9600);

void BM_DecodeFrame(benchmark::State& state) {
  auto frame = tavmir::audio::EncodeFrame(tone(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto pcm = tavmir::audio::DecodeFrame(frame);
    benchmark::DoNotOptimize(pcm.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeFrame)->Arg(480)->Arg(9600);

}  // namespace

BENCHMARK_MAIN();
