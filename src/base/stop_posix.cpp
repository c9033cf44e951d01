#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/stop.h"

namespace tavmir::base {

std::pair<Context, CancelFunc> StopContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread([set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();
  return {ctx, cancel};
}

}  // namespace tavmir::base
