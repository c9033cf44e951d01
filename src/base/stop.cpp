/*
 * Runs the shutdown on a detached thread, so the caller can give up waiting for it.
 */
#include "base/stop.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace tavmir::base {

void ExitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int FinishWithin(const std::function<void()>& finish, std::chrono::milliseconds limit, int status) {
  // Shared ownership keeps the promise alive if this function returns while the thread is still
  // inside set_value.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([finish, done] {
    finish();
    done->set_value();
  }).detach();
  if (fut.wait_for(limit) != std::future_status::ready) ExitNow(status);
  return status;
}

}  // namespace tavmir::base
