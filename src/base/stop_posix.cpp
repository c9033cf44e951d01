#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/stop.h"

namespace tavmir::base {

namespace {

// The thread that takes the stop signals. Threads that shared libraries
// start before main (WebKitGTK's JavaScript engine does) still accept
// them: there a handler hands the signal on to this thread, instead of the
// default action ending the process on the spot.
std::atomic<bool> waiterReady{false};
pthread_t waiter;

void forwardToWaiter(int sig) {
  if (waiterReady.load()) pthread_kill(waiter, sig);
}

}  // namespace

std::pair<Context, CancelFunc> StopContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = WithCancel(Background());
  // The waiter keeps waiting after the first request, so that a later one
  // forwarded to it finds it (cancelling again changes nothing).
  std::thread t([set, cancel = cancel] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) cancel();
    }
  });
  waiter = t.native_handle();
  waiterReady.store(true);
  t.detach();
  struct sigaction sa {};
  sa.sa_handler = forwardToWaiter;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return {ctx, cancel};
}

}  // namespace tavmir::base
