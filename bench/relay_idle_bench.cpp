// Memory of idle registered hosts in tavmir-relay: opens 10,000 TLS host
// connections (each registered with Hello and answered with Registered)
// and reports the relay process's resident memory per connection. Runs the
// real program built beside this benchmark; raises the descriptor limit for
// itself and the relay.
//
//   build/<dir>/bin/relay_idle_bench
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"
#include "relay_bench_util.h"

namespace {

using namespace tavmir;
using relaybench::RelayProgram;

// readFull reads exactly n bytes.
bool readFull(base::Stream& s, uint8_t* dst, size_t n) {
  for (size_t got = 0; got < n;) {
    auto r = s.Read(dst + got, n - got);
    if (!r) return false;
    got += *r;
  }
  return true;
}

// readFrame reads one frame straight from the stream: a protocol::Conn
// would hold a 64 KiB read buffer for each of the idle connections.
bool readFrame(base::Stream& s, protocol::MsgType& t) {
  uint8_t h[protocol::FrameHeaderSize];
  if (!readFull(s, h, sizeof h)) return false;
  auto d = protocol::DecodeFrameHeader(h);
  if (!d) return false;
  t = d->first;
  Bytes body(d->second);
  return readFull(s, body.data(), body.size());
}

// registerHost opens one host connection and registers device ID
// 100000000 + i.
std::unique_ptr<base::Stream> registerHost(const RelayProgram& relay, const tlsutil::Config& cfg, int i) {
  auto s = relaybench::Dial(relay, cfg);
  if (!s) return nullptr;
  std::string id = base::Sprintf("%09d", 100000000 + i);
  auto hello = protocol::EncodeFrame(protocol::MsgHello,
                                     protocol::Encode(protocol::Hello{"agent", "0.9.0", id, "bench", "", false}));
  if (!hello || !s->Write(*hello)) return nullptr;
  protocol::MsgType t = 0;
  if (!readFrame(*s, t) || t != protocol::MsgRegistered) return nullptr;
  return s;
}

void BM_RelayIdleHosts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(n) + 200) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  RelayProgram relay;
  if (!relay.Start()) {
    state.SkipWithError("relay did not start");
    return;
  }
  auto cfg = tlsutil::ClientConfig(relay.Pin(), false);

  std::vector<std::unique_ptr<base::Stream>> hosts;
  // A few connections first, so one-time costs (thread stacks, TLS
  // library tables) are in the baseline.
  for (int i = 0; i < 20; i++) hosts.push_back(registerHost(relay, cfg, i));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = relay.RssKiB();
  for (auto _ : state) {
    for (int i = 20; i < n + 20; i++) {
      auto h = registerHost(relay, cfg, i);
      if (!h) {
        state.SkipWithError("registration failed");
        break;
      }
      hosts.push_back(std::move(h));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = relay.RssKiB();
  state.counters["hosts"] = n;
  state.counters["relay_rss_MiB"] = double(after) / 1024;
  state.counters["KiB_per_idle_host"] = double(after - before) / n;
  hosts.clear();
}
BENCHMARK(BM_RelayIdleHosts)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
