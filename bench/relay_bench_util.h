// Shared by the relay benchmarks: runs the real tavmir-relay program (built
// beside the benchmark in the same bin directory) on loopback ports with a
// temporary data directory, reads the relay process's own CPU time and
// resident memory, and dials it over TLS pinned to its certificate.
//
// Used from the benchmark's thread only (a dialled connection follows
// base::Stream: one reader, writers on other threads).
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "child_process.h"
#include "tlsutil/tlsutil.h"

namespace tavmir::relaybench {

class RelayProgram {
 public:
  RelayProgram() = default;
  RelayProgram(const RelayProgram&) = delete;
  RelayProgram& operator=(const RelayProgram&) = delete;
  ~RelayProgram() { Stop(); }

  // Start runs the relay with extra arguments and waits for its listening
  // address and certificate pin; false when it did not come up.
  bool Start(const std::vector<std::string>& extra = {}) {
    std::string bin = testing::BinDir() + "/tavmir-relay";
    dataDir_ = testing::MakeTempDir("relay-bench");
    std::vector<std::string> args = {bin, "-listen", "127.0.0.1:0", "-reflect", "127.0.0.1:0", "-data", dataDir_};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!proc_.Start(std::move(args))) {
      std::fprintf(stderr, "cannot start %s (build the tavmir-relay target)\n", bin.c_str());
      return false;
    }
    // The pin is logged before the listening line.
    addr_ = proc_.WaitMatch("relay listening on (\\S+),", std::chrono::seconds(10));
    pin_ = proc_.WaitMatch("certificate pin: ([0-9a-f]{64})", std::chrono::seconds(1));
    if (addr_.empty() || pin_.empty()) {
      std::fprintf(stderr, "tavmir-relay did not come up:\n%s", proc_.Log().c_str());
      return false;
    }
    return true;
  }

  // Stop ends the relay (SIGTERM) and removes its data directory.
  void Stop() {
    proc_.Stop();
    if (!dataDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dataDir_, ec);
      dataDir_.clear();
    }
  }

  const std::string& Addr() const { return addr_; }
  const std::string& Pin() const { return pin_; }

  // CpuSeconds is the CPU time (user + system) the relay used so far.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(proc_.Pid()) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto rp = s.rfind(')');
    if (rp == std::string::npos) return 0;
    std::istringstream rest(s.substr(rp + 2));
    std::string tok;
    long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> tok; i++) {
      if (i == 14) ut = std::stoll(tok);
      if (i == 15) st = std::stoll(tok);
    }
    return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
  }

  // RssKiB is the relay's resident memory in KiB (VmRSS), -1 when unknown.
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(proc_.Pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

 private:
  testing::ChildProcess proc_;
  std::string dataDir_, addr_, pin_;
};

// Dial opens a TLS connection to the relay, pinned to its certificate;
// nullptr when that fails (the reason goes to standard error).
inline std::unique_ptr<base::Stream> Dial(const RelayProgram& relay, const tlsutil::Config& cfg) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  auto s = tlsutil::Dial(relay.Addr(), cfg, ctx);
  cancel();
  if (!s) {
    std::fprintf(stderr, "dial %s: %s\n", relay.Addr().c_str(), s.error().message().c_str());
    return nullptr;
  }
  return std::move(*s);
}

}  // namespace tavmir::relaybench
