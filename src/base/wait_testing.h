// Test support: a bounded wait for a condition another thread makes true.
// A test that waits fails with what it waited for instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace tavmir::base::testing {

// WaitUntil checks cond every poll until it holds or limit has passed; true
// when it held. When time runs out it adds a test failure that names what.
template <class Cond>
bool WaitUntil(Cond cond, const std::string& what, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) {
      ADD_FAILURE() << "waited " << limit.count() << " ms for " << what;
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tavmir::base::testing
