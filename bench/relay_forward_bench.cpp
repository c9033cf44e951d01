// Forwarding throughput of tavmir-relay: a host sends 1 MiB data frames
// through the relay to one viewer, TLS on both legs. Runs the real program
// (built beside this benchmark in the same bin directory) and reports the
// relay process's own CPU time per GB besides the wall-clock rate.
//
//   build/<dir>/bin/relay_forward_bench
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "protocol/framed_conn.h"
#include "protocol/records.h"
#include "relay_bench_util.h"

namespace {

using namespace tavmir;
using relaybench::RelayProgram;

std::unique_ptr<protocol::Conn> dial(const RelayProgram& relay, const tlsutil::Config& cfg) {
  auto s = relaybench::Dial(relay, cfg);
  return s ? std::make_unique<protocol::Conn>(std::move(s)) : nullptr;
}

// selfCpuSeconds is the CPU time (user + system) of this process, all
// threads: the scripted host and viewer.
double selfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void BM_RelayForwardHostToViewer(benchmark::State& state) {
  RelayProgram relay;
  if (!relay.Start()) {
    state.SkipWithError("relay did not start");
    return;
  }
  auto cfg = tlsutil::ClientConfig(relay.Pin(), false);
  auto host = dial(relay, cfg);
  auto viewer = dial(relay, cfg);
  if (!host || !viewer) {
    state.SkipWithError("dial failed");
    return;
  }
  (void)host->Write(protocol::MsgHello, protocol::Encode(protocol::Hello{"agent", "0.9.0", "123456789", "", "", false}));
  protocol::Registered reg;
  auto f = host->Read();
  if (!f || !protocol::Decode(f->payload, reg)) {
    state.SkipWithError("no registration");
    return;
  }
  (void)viewer->Write(protocol::MsgHello, protocol::Encode(protocol::Hello{"viewer", "0.9.0", "", "", "", false}));
  (void)viewer->Write(protocol::MsgConnect, protocol::Encode(protocol::ConnectReq{"123456789", reg.code}));
  protocol::ConnectAck ack;
  f = viewer->Read();
  if (!f || !protocol::Decode(f->payload, ack) || ack.sessionId.empty()) {
    state.SkipWithError("no connect ack");
    return;
  }
  (void)host->Read();  // the host's ConnectAck

  const size_t kFrame = 1 << 20;
  const int kPerIteration = 256;  // 256 MiB per iteration
  Bytes frame = protocol::EncodeSessionData(ack.sessionId, Bytes(kFrame - 1 - ack.sessionId.size(), 0xAB));
  frame[1 + ack.sessionId.size()] = protocol::SealedMarker;

  double clientCpu0 = selfCpuSeconds();
  double cpu0 = relay.CpuSeconds();
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kPerIteration; i++) (void)host->Write(protocol::MsgData, frame);
    });
    for (int i = 0; i < kPerIteration; i++) {
      auto r = viewer->Read();
      if (!r) {
        state.SkipWithError("viewer read failed");
        break;
      }
      bytes += r->payload.size();
    }
    sender.join();
  }
  double clientCpu = selfCpuSeconds() - clientCpu0;
  double cpu = relay.CpuSeconds() - cpu0;
  double gb = double(bytes) / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["relay_cpu_s_per_GB"] = gb > 0 ? cpu / gb : 0;
  state.counters["relay_MB_per_cpu_s"] = cpu > 0 ? double(bytes) / 1e6 / cpu : 0;
  state.counters["client_cpu_s_per_GB"] = gb > 0 ? clientCpu / gb : 0;
}
BENCHMARK(BM_RelayForwardHostToViewer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
