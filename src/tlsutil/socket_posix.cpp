// POSIX side of the TLS stream: non-blocking mode and readiness waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tlsutil/internal.h"

namespace tavmir::tlsutil::sock {

// Gives the TLS stream its socket operations on POSIX: switching the blocking mode, waiting with
// poll, and sending without SIGPIPE. The stream tries a TLS call first, and calls wait only when
// that call reports it needs the socket, then tries again. Failures are passed on through errno,
// so it must be read before another call changes it.
Status setNonBlocking(intptr_t fd) {
  int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK) != 0) {
    return MakeError(std::string("tlsutil: set non-blocking: ") + std::strerror(errno));
  }
  return OK();
}

Status setBlocking(intptr_t fd) {
  int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return MakeError(std::string("tlsutil: set blocking: ") + std::strerror(errno));
  }
  return OK();
}

// Without a deadline poll waits indefinitely, so closing has to set closed and also shut the
// socket down to wake it.
Status wait(intptr_t fd, bool forWrite, const base::Deadline& deadline, const std::atomic<bool>& closed) {
  for (;;) {
    if (closed.load()) return MakeError(std::string(kClosed));
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return MakeError(std::string(kTimeout));
      // The cast drops fractions of a millisecond, so one is added to avoid waking early: 5.7 ms
      // left becomes 6. Longer waits are cut at 1000000 ms, and the loop then works out the rest.
      timeout = left.count() > 1000000 ? 1000000 : static_cast<int>(left.count()) + 1;
    }
    pollfd p{static_cast<int>(fd), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      // A signal restarts the loop, which checks closed and the remaining time again.
      if (errno == EINTR) continue;
      return MakeError(std::string("tlsutil: poll: ") + std::strerror(errno));
    }
    // Readiness includes errors and hang-ups: the next TLS call reports them.
    if (r > 0) return OK();
  }
}

long sendSome(intptr_t fd, const char* data, size_t len, bool& retry) {
  retry = false;
  ssize_t r = ::send(static_cast<int>(fd), data, len, MSG_NOSIGNAL);
  if (r < 0) {
    // An interrupted send counts as retryable, like a full send buffer.
    retry = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    return -1;
  }
  return static_cast<long>(r);
}

bool loadSystemRoots(ssl_ctx_st* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

std::string lastError() { return std::strerror(errno); }

bool isIP(std::string_view host) {
  // inet_pton needs a terminating NUL, which a string_view does not guarantee.
  std::string h(host);
  uint8_t buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace tavmir::tlsutil::sock
