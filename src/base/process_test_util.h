// Test support shared by the process tests of every platform: reading a
// child's stream to its end, starting one, and a watchdog that turns a hung
// child into a failed test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/event.h"
#include "base/process.h"

namespace tavmir::base::testing {

// ReadAll reads standard output (or standard error) of p to its end.
inline std::string ReadAll(Process& p, bool stderrStream = false) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = stderrStream ? p.ReadStderr(buf, sizeof buf) : p.Read(buf, sizeof buf);
    if (!n) {
      EXPECT_EQ(n.error().message(), kEOF);
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// StartChild starts a program and fails the test when it cannot.
inline std::unique_ptr<Process> StartChild(ProcessOptions opts, const Context& ctx = Background()) {
  auto p = Process::Start(ctx, std::move(opts));
  EXPECT_TRUE(p) << p.error().message();
  return p ? std::move(*p) : nullptr;
}

// Watchdog kills a program that has not ended within a generous time, so a
// fault shows as a wrong exit instead of a hung test.
class Watchdog {
 public:
  explicit Watchdog(Process& p) : t_([this, &p] {
    if (!done_.WaitFor(std::chrono::seconds(20))) p.Kill();
  }) {}
  ~Watchdog() {
    done_.Set();
    t_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  Event done_;
  std::thread t_;
};

}  // namespace tavmir::base::testing
