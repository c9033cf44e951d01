// Forwarding throughput of tavmir-relay: a host sends 1 MiB data frames
// through the relay to one viewer, TLS on both legs. Runs the real program
// (built beside this benchmark in the same bin directory) and reports the
// relay process's own CPU time per GB besides the wall-clock rate.
//
//   build/<dir>/bin/relay_forward_bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"

extern char** environ;

namespace {

using namespace tavmir;

// ---- the relay process ----

struct RelayProc {
  pid_t pid = -1;
  std::string addr;
  std::string dataDir;

  bool start(const std::vector<std::string>& extra) {
    auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavmir-relay";
    char tmpl[] = "/tmp/tavmir-relay-bench-XXXXXX";
    dataDir = ::mkdtemp(tmpl);
    std::vector<std::string> args = {bin.string(), "-listen", "127.0.0.1:0", "-reflect", "127.0.0.1:0", "-data",
                                     dataDir};
    args.insert(args.end(), extra.begin(), extra.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      std::fprintf(stderr, "cannot start %s (build the tavmir-relay target)\n", argv[0]);
      return false;
    }
    FILE* f = ::fdopen(fds[0], "r");
    char line[512];
    std::regex re("relay listening on (\\S+),");
    while (std::fgets(line, sizeof line, f)) {
      std::cmatch m;
      if (std::regex_search(line, m, re)) {
        addr = m[1];
        break;
      }
    }
    // Keep draining the log so the relay never blocks on a full pipe.
    std::thread([f] {
      char l[512];
      while (std::fgets(l, sizeof l, f)) {
      }
      std::fclose(f);
    }).detach();
    return !addr.empty();
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dataDir, ec);
  }
  // CPU seconds (user + system) the relay used so far.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto rp = s.rfind(')');
    std::istringstream rest(s.substr(rp + 2));
    std::string tok;
    long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> tok; i++) {
      if (i == 14) ut = std::stoll(tok);
      if (i == 15) st = std::stoll(tok);
    }
    return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
  }
};

// ---- a blocking TLS client ----

class TlsClient : public base::Stream {
 public:
  static std::unique_ptr<TlsClient> Dial(const std::string& addr) {
    auto tcp = base::DialTCP(addr, base::Background());
    if (!tcp) return nullptr;
    auto c = std::unique_ptr<TlsClient>(new TlsClient);
    c->tcp_ = std::move(*tcp);
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c->ctx_, TLS1_3_VERSION);
    c->ssl_ = SSL_new(c->ctx_);
    SSL_set_fd(c->ssl_, static_cast<int>(c->tcp_->NativeHandle()));
    if (SSL_connect(c->ssl_) != 1) return nullptr;
    return c;
  }
  ~TlsClient() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  Result<size_t> Read(uint8_t* b, size_t n) override {
    int r = SSL_read(ssl_, b, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (r <= 0) return MakeError(std::string(kEOF));
    return static_cast<size_t>(r);
  }
  Status Write(ByteView b) override {
    size_t off = 0;
    while (off < b.size()) {
      int r = SSL_write(ssl_, b.data() + off, static_cast<int>(b.size() - off));
      if (r <= 0) return MakeError("write failed");
      off += static_cast<size_t>(r);
    }
    return OK();
  }
  void Close() override { tcp_->Close(); }
  void SetReadDeadline(base::Deadline) override {}
  std::string RemoteAddr() const override { return tcp_->RemoteAddr(); }

 private:
  TlsClient() = default;
  std::unique_ptr<base::TcpStream> tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

std::unique_ptr<protocol::Conn> dial(const std::string& addr) {
  auto s = TlsClient::Dial(addr);
  return s ? std::make_unique<protocol::Conn>(std::move(s)) : nullptr;
}

void BM_RelayForwardHostToViewer(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  RelayProc relay;
  if (!relay.start({})) {
    state.SkipWithError("relay did not start");
    return;
  }
  auto host = dial(relay.addr);
  auto viewer = dial(relay.addr);
  if (!host || !viewer) {
    state.SkipWithError("dial failed");
    relay.stop();
    return;
  }
  (void)host->Write(protocol::MsgHello, protocol::Encode(protocol::Hello{"agent", "0.9.0", "123456789", "", "", false}));
  protocol::Registered reg;
  auto f = host->Read();
  if (!f || !protocol::Decode(f->payload, reg)) {
    state.SkipWithError("no registration");
    relay.stop();
    return;
  }
  (void)viewer->Write(protocol::MsgHello, protocol::Encode(protocol::Hello{"viewer", "0.9.0", "", "", "", false}));
  (void)viewer->Write(protocol::MsgConnect, protocol::Encode(protocol::ConnectReq{"123456789", reg.code}));
  protocol::ConnectAck ack;
  f = viewer->Read();
  if (!f || !protocol::Decode(f->payload, ack) || ack.sessionId.empty()) {
    state.SkipWithError("no connect ack");
    relay.stop();
    return;
  }
  (void)host->Read();  // the host's ConnectAck

  const size_t kFrame = 1 << 20;
  const int kPerIteration = 256;  // 256 MiB per iteration
  Bytes frame = protocol::EncodeSessionData(ack.sessionId, Bytes(kFrame - 1 - ack.sessionId.size(), 0xAB));
  frame[1 + ack.sessionId.size()] = protocol::SealedMarker;

  double cpu0 = relay.cpuSeconds();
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
  double cpu = relay.cpuSeconds() - cpu0;
  double gb = double(bytes) / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["relay_cpu_s_per_GB"] = gb > 0 ? cpu / gb : 0;
  state.counters["relay_MB_per_cpu_s"] = cpu > 0 ? double(bytes) / 1e6 / cpu : 0;
  relay.stop();
}
BENCHMARK(BM_RelayForwardHostToViewer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
