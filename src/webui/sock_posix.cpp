// The app server's socket calls with POSIX sockets and poll.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "webui/sock.h"

namespace tavmir::webui::sock {

namespace {

// Wraps the BSD socket calls so that callers see one contract: Accept, Recv and Send turn errno
// into kNone, kWouldBlock or kFailed and retry a call broken by a signal. A listener goes through
// PrepareListener first; Accept then hands out sockets that are already non-blocking, which Recv
// and Send rely on to return at once. No state is kept here, as a handle is the plain descriptor.
void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void address(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    port = ntohs(s4->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    port = ntohs(s6->sin6_port);
  } else {
    port = 0;
  }
  // buf starts zeroed, so a family other than IPv4 or IPv6 gives an empty ip with port 0.
  ip = buf;
}

}  // namespace

bool WaitAll(std::vector<Waiting>& ws, int timeoutMs) {
  std::vector<pollfd> ps(ws.size());
  for (size_t i = 0; i < ws.size(); i++) {
    ps[i].fd = static_cast<int>(ws[i].h);
    ps[i].events = static_cast<short>(((ws[i].want & kIn) ? POLLIN : 0) | ((ws[i].want & kOut) ? POLLOUT : 0));
  }
  int r = ::poll(ps.data(), ps.size(), timeoutMs);
  // An interrupted wait is not a failure, but the results in ws stay as they came in; WaitOne
  // starts them at false and so reports a timeout.
  if (r < 0) return errno == EINTR;
  for (size_t i = 0; i < ws.size(); i++) {
    ws[i].in = (ps[i].revents & POLLIN) != 0;
    ws[i].out = (ps[i].revents & POLLOUT) != 0;
    // poll reports these three without being asked, so failed can be set even when want is 0.
    ws[i].failed = (ps[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }
  return true;
}

bool WaitOne(Handle h, short want, int timeoutMs, bool* failed) {
  std::vector<Waiting> ws{{h, want}};
  if (!WaitAll(ws, timeoutMs)) return false;
  if (failed) *failed = ws[0].failed;
  return ws[0].in || ws[0].out || ws[0].failed;
}

void PrepareListener(Handle h) { setNonBlocking(static_cast<int>(h)); }

Handle Accept(Handle listener) {
  for (;;) {
    // The flags take effect as the socket is made, so a child started at that moment by another
    // thread cannot keep it open across exec.
    int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return c;
    }
    // A connection that broke before it was taken is skipped.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return kNone;
  }
}

long Recv(Handle h, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(h), buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

bool Alive(Handle h) {
  char c;
  for (;;) {
    // MSG_PEEK leaves the byte for the next Recv; an empty queue only means that the peer is
    // silent, so it counts as alive.
    ssize_t r = ::recv(static_cast<int>(h), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

long Send(Handle h, const char* buf, size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed raises SIGPIPE, which by
    // default ends the process.
    ssize_t r = ::send(static_cast<int>(h), buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
  }
}

void Close(Handle h) { ::close(static_cast<int>(h)); }

void ShutdownBoth(Handle h) { ::shutdown(static_cast<int>(h), SHUT_RDWR); }

void PeerAddress(Handle h, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) ss.ss_family = AF_UNSPEC;
  address(ss, ip, port);
}

void LocalAddress(Handle h, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(static_cast<int>(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) ss.ss_family = AF_UNSPEC;
  address(ss, ip, port);
}

bool MakePair(Handle& a, Handle& b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return false;
  a = fds[0];
  b = fds[1];
  return true;
}

}  // namespace tavmir::webui::sock
