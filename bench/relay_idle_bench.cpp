// Memory of idle registered hosts in tavmir-relay: opens 10,000 TLS host
// connections (each registered with Hello and answered with Registered)
// and reports the relay process's resident memory per connection. Runs the
// real program built beside this benchmark; raises the descriptor limit for
// itself and the relay.
//
//   build/<dir>/bin/relay_idle_bench
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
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

// Resident memory of a process in KiB (VmRSS).
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One registered host connection: a TCP socket and its TLS state, written
// and read with plain blocking calls.
struct IdleHost {
  std::unique_ptr<base::TcpStream> tcp;
  SSL* ssl = nullptr;
  ~IdleHost() {
    if (ssl) SSL_free(ssl);
  }
};

bool writeFrame(SSL* ssl, protocol::MsgType t, const Bytes& payload) {
  auto f = protocol::EncodeFrame(t, payload);
  return f && SSL_write(ssl, f->data(), static_cast<int>(f->size())) == static_cast<int>(f->size());
}

bool readFrame(SSL* ssl, protocol::MsgType& t) {
  uint8_t h[protocol::FrameHeaderSize];
  size_t got = 0;
  while (got < sizeof h) {
    int r = SSL_read(ssl, h + got, static_cast<int>(sizeof h - got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  auto d = protocol::DecodeFrameHeader(h);
  if (!d) return false;
  t = d->first;
  std::vector<uint8_t> body(d->second);
  got = 0;
  while (got < body.size()) {
    int r = SSL_read(ssl, body.data() + got, static_cast<int>(body.size() - got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::unique_ptr<IdleHost> registerHost(SSL_CTX* ctx, const std::string& addr, int i) {
  auto h = std::make_unique<IdleHost>();
  auto tcp = base::DialTCP(addr, base::Background());
  if (!tcp) return nullptr;
  h->tcp = std::move(*tcp);
  h->ssl = SSL_new(ctx);
  SSL_set_fd(h->ssl, static_cast<int>(h->tcp->NativeHandle()));
  if (SSL_connect(h->ssl) != 1) return nullptr;
  std::string id = base::Sprintf("%09d", 100000000 + i);
  if (!writeFrame(h->ssl, protocol::MsgHello, protocol::Encode(protocol::Hello{"agent", "0.9.0", id, "bench", "", false}))) {
    return nullptr;
  }
  protocol::MsgType t = 0;
  if (!readFrame(h->ssl, t) || t != protocol::MsgRegistered) return nullptr;
  return h;
}

void BM_RelayIdleHosts(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const int n = static_cast<int>(state.range(0));
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(n) + 200) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  RelayProc relay;
  if (!relay.start({})) {
    state.SkipWithError("relay did not start");
    return;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  std::vector<std::unique_ptr<IdleHost>> hosts;
  // A few connections first, so one-time costs (thread stacks, TLS
  // library tables) are in the baseline.
  for (int i = 0; i < 20; i++) hosts.push_back(registerHost(ctx, relay.addr, i));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = rssKiB(relay.pid);
  for (auto _ : state) {
    for (int i = 20; i < n + 20; i++) {
      auto h = registerHost(ctx, relay.addr, i);
      if (!h) {
        state.SkipWithError("registration failed");
        break;
      }
      hosts.push_back(std::move(h));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rssKiB(relay.pid);
  state.counters["hosts"] = n;
  state.counters["relay_rss_MiB"] = double(after) / 1024;
  state.counters["KiB_per_idle_host"] = double(after - before) / n;
  hosts.clear();
  SSL_CTX_free(ctx);
  relay.stop();
}
BENCHMARK(BM_RelayIdleHosts)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
