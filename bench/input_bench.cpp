// Input injection speed: bursts of 1,000 pointer moves through the host's
// input service into a private Xvfb (1920x1080, two side-by-side monitors).
//
//   BM_MoveBurst           1,000 "move" events through InputService: decode,
//                          monitor list from the X11 capturer (RandR, kept
//                          for MonitorListTTL), toPixels, XTEST motion
//   BM_MoveBurstInjector   the same 1,000 moves straight into the injector
//   BM_TextBurst           a text of about 100 bytes (ASCII, Cyrillic, CJK)
//
// The time of one iteration is the time of one whole burst (target: 1,000
// moves within 100 ms). The server is started by the benchmark; $DISPLAY is
// never used.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/input_service.h"
#include "desktop/capturer_x11.h"
#include "desktop/xvfb_test_server.h"
#include "input/injector_x11.h"
#include "protocol/records.h"

using namespace tavmir;

namespace {

constexpr int kBurst = 1000;

desktop::testing::Xvfb* server() {
  static desktop::testing::Xvfb* x = [] {
    auto* s = new desktop::testing::Xvfb();
    if (!s->Start()) {
      delete s;
      return static_cast<desktop::testing::Xvfb*>(nullptr);
    }
    return s;
  }();
  return x;
}

void BM_MoveBurst(benchmark::State& state) {
  if (server() == nullptr) {
    state.SkipWithError("cannot start Xvfb");
    return;
  }
  const std::string display = server()->name();
  base::Logger& log = base::DiscardLogger();
  auto provider = std::make_shared<agent::CaptureProvider>(
      [display] { return desktop::NewX11Capturer(desktop::X11Options{display, false}); });
  agent::InputService svc(log, provider, input::NewX11Injector({display}));
  std::vector<Bytes> bodies;
  for (int i = 0; i < kBurst; ++i) {
    protocol::InputEvent ev;
    ev.kind = "move";
    ev.monitor = i % 2;
    ev.x = (i % 100) / 100.0;
    ev.y = (i % 37) / 37.0;
    bodies.push_back(protocol::Encode(ev));
  }
  agent::Sender none = [](protocol::AppType, ByteView) -> Status { return OK(); };
  for (auto _ : state) {
    for (const Bytes& b : bodies) {
      if (!svc.Handle(none, nullptr, protocol::AppInputEvent, b)) state.SkipWithError("event refused");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  svc.Reset();
}
BENCHMARK(BM_MoveBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MoveBurstInjector(benchmark::State& state) {
  if (server() == nullptr) {
    state.SkipWithError("cannot start Xvfb");
    return;
  }
  auto inj = input::NewX11Injector({server()->name()});
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (!inj->MouseMoveAbs(i % 1920, i % 1080)) state.SkipWithError("move refused");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  (void)inj->Close();
}
BENCHMARK(BM_MoveBurstInjector)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TextBurst(benchmark::State& state) {
  if (server() == nullptr) {
    state.SkipWithError("cannot start Xvfb");
    return;
  }
  auto inj = input::NewX11Injector({server()->name()});
  std::string text;
  while (text.size() < 100) text += "Hello, мир! 日本 ";  // mixed: keymap, Shift and spare keys
  for (auto _ : state) {
    if (!inj->Text(text, base::Background())) state.SkipWithError("text refused");
  }
  (void)inj->Close();
}
BENCHMARK(BM_TextBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
