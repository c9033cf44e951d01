// The app page's responsiveness under a connection flood: runs the real
// tavmir (app and host, against a real tavmir-relay) and, while 1,000
// connections that never send a byte and 80 that send a request head one
// byte at a time keep coming back, times 200 "/state" requests of the
// page's own (one connection each, with the app's token). Reports the
// latencies' p50 and p95 in milliseconds and how many of them failed; the
// `none` case times the same requests without a flood.
//
//   build/<dir>/bin/app_flood_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app_flood.h"
#include "app_http.h"
#include "base/net.h"
#include "child_process.h"
#include "relay_bench_util.h"

namespace {

using namespace tavmir;
using namespace std::chrono_literals;

void BM_AppStateDuringFlood(benchmark::State& state) {
  const size_t idle = static_cast<size_t>(state.range(0));
  const size_t slow = static_cast<size_t>(state.range(1));
  relaybench::RelayProgram relay;
  if (!relay.Start()) return state.SkipWithError("relay did not start");
  const std::string dir = tavmir::testing::MakeTempDir("app-flood-bench");
  std::string listen;
  {
    auto l = base::ListenTCP("127.0.0.1:0");
    if (!l) return state.SkipWithError("no free port");
    listen = (*l)->Addr();
  }
  tavmir::testing::ChildProcess app;
  if (!app.Start({tavmir::testing::BinDir() + "/tavmir", "-no-window", "-server", relay.Addr(), "-pin", relay.Pin(),
                  "-data", dir, "-listen", listen, "-name", "flood-bench"},
                 {"DISPLAY=", "HOME=" + dir}) ||
      !app.WaitLog("Tavmir app on http://" + listen + "/?token=", 10s)) {
    return state.SkipWithError("the app did not start");
  }
  const std::string token = tavmir::testing::AppToken(dir);
  std::unique_ptr<tavmir::testing::ConnectionFlood> flood;
  if (idle + slow > 0) {
    flood = std::make_unique<tavmir::testing::ConnectionFlood>(listen, idle, slow);
    if (!flood->waitOpen(30s)) return state.SkipWithError("the flood did not open its connections");
    std::this_thread::sleep_for(1s);
  }
  std::vector<double> ms;
  int failed = 0;
  for (auto _ : state) ms = tavmir::testing::RequestLatencies(listen, token, "/state", 200, 20ms, failed);
  state.counters["p50_ms"] = tavmir::testing::Percentile(ms, 0.5);
  state.counters["p95_ms"] = tavmir::testing::Percentile(ms, 0.95);
  state.counters["max_ms"] = tavmir::testing::Percentile(ms, 1);
  state.counters["failed"] = failed;
  if (flood) state.counters["flood_ended"] = static_cast<double>(flood->ended());
  flood.reset();
  app.Stop();
}
BENCHMARK(BM_AppStateDuringFlood)
    ->ArgNames({"idle", "slow"})
    ->Args({0, 0})
    ->Args({1000, 80})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
