// The real programs for system tests: a tavmir-relay and a tavmir
// -host-only on loopback, with what their logs tell (address, pin, device
// ID, fingerprint, connection codes).
#pragma once

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "child_process.h"

namespace tavmir::testing {

using namespace std::chrono_literals;

inline std::string freePort() {
  auto l = base::ListenTCP("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  return addr.substr(addr.rfind(':') + 1);
}

// A relay program on a fixed loopback port, so that it can be restarted at
// the same address.
struct relayProc {
  ChildProcess p;
  std::string addr, pin, dataDir;
  void start(const std::string& port, const std::string& dir) {
    addr = "127.0.0.1:" + port;
    dataDir = dir;
    ASSERT_TRUE(p.Start({TAVMIR_RELAY_BIN, "-listen", addr, "-reflect", "127.0.0.1:0", "-data", dir}));
    pin = p.WaitMatch("certificate pin: ([0-9a-f]{64})", 10s);
    ASSERT_FALSE(pin.empty()) << p.Log();
    ASSERT_TRUE(p.WaitLog("relay listening on", 10s)) << p.Log();
  }
};

// A host program (tavmir -host-only).
struct hostProc {
  ChildProcess p;
  std::string dataDir, deviceId, fingerprint;
  void start(const relayProc& r, const std::string& dir, std::vector<std::string> extra = {},
             std::vector<std::string> env = {}) {
    dataDir = dir;
    std::vector<std::string> args = {TAVMIR_BIN, "-host-only", "-server", r.addr, "-pin", r.pin, "-data", dir,
                                     "-name", "e2e-host"};
    args.insert(args.end(), extra.begin(), extra.end());
    env.push_back("HOME=" + dir);
    ASSERT_TRUE(p.Start(args, env));
    std::string grouped = p.WaitMatch("device id: ([0-9 ]{11})", 10s);
    ASSERT_FALSE(grouped.empty()) << p.Log();
    deviceId.clear();
    for (char c : grouped)
      if (c != ' ') deviceId += c;
    fingerprint = p.WaitMatch("identity fingerprint: ([0-9a-f]{64})", 10s);
    handedOut = 0;
    ASSERT_FALSE(p.WaitMatch("connection code: ([0-9]+)", 15s).empty()) << p.Log();
  }
  // code waits for a connection code that the host logged after line
  // `from` and that code() or latestCode() has not handed out before, and
  // returns the newest such ("" after 15 s without one). A code admits one
  // viewer; the relay sends the host the next one once a viewer used it.
  std::string code(size_t from = 0) {
    const std::regex re("connection code: ([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      std::vector<std::string> lines;
      std::istringstream log(p.Log());
      for (std::string line; std::getline(log, line);) lines.push_back(line);
      for (size_t i = lines.size(); i-- > std::max(from, handedOut);) {
        std::smatch m;
        if (std::regex_search(lines[i], m, re)) {
          handedOut = i + 1;
          return m[1].str();
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !p.WaitLog("connection code: ", left, lines.size())) return "";
    }
  }
  // latestCode is the newest code not handed out before (waiting for one).
  std::string latestCode() { return code(); }
  size_t handedOut = 0;  // log lines up to the last code handed out
};

}  // namespace tavmir::testing
