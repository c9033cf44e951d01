// The app server's socket calls with Winsock and WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "webui/sock.h"

namespace tavmir::webui::sock {

namespace {

// Gives the Winsock calls the same contract as the POSIX ones: Recv, Send and Alive pass their
// return value through result, which sorts the last error into kWouldBlock or kFailed. Handles are
// SOCKET values cast to the signed Handle and back, so INVALID_SOCKET and kNone are the same bits.
// Sockets become non-blocking in a separate step after they are made, in PrepareListener, Accept
// and MakePair.
SOCKET raw(Handle h) { return static_cast<SOCKET>(h); }

void setNonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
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
  ip = buf;
}

// Must directly follow the socket call, since another Winsock call may replace the thread's last
// error. Counts pass through unchanged, including the 0 that Recv gives at the peer's end.
long result(int r) {
  if (r != SOCKET_ERROR) return r;
  int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINTR ? kWouldBlock : kFailed;
}

}  // namespace

bool WaitAll(std::vector<Waiting>& ws, int timeoutMs) {
  std::vector<WSAPOLLFD> ps(ws.size());
  for (size_t i = 0; i < ws.size(); i++) {
    ps[i].fd = raw(ws[i].h);
    ps[i].events = static_cast<short>(((ws[i].want & kIn) ? POLLRDNORM : 0) | ((ws[i].want & kOut) ? POLLWRNORM : 0));
  }
  int r = ::WSAPoll(ps.data(), static_cast<ULONG>(ps.size()), timeoutMs);
  if (r == SOCKET_ERROR) return false;
  for (size_t i = 0; i < ws.size(); i++) {
    ws[i].in = (ps[i].revents & POLLRDNORM) != 0;
    ws[i].out = (ps[i].revents & POLLWRNORM) != 0;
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

void PrepareListener(Handle h) { setNonBlocking(raw(h)); }

Handle Accept(Handle listener) {
  for (;;) {
    SOCKET c = ::accept(raw(listener), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // accept takes no flags here, so the mode is set before the handle leaves this function.
      setNonBlocking(c);
      BOOL one = TRUE;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      return static_cast<Handle>(c);
    }
    // A connection that broke before it was taken is skipped.
    int err = ::WSAGetLastError();
    if (err == WSAECONNRESET || err == WSAEINTR) continue;
    return kNone;
  }
}

long Recv(Handle h, char* buf, size_t n) {
  // Winsock takes an int length, so a larger n is cut to 1 << 30: a request for 3 GiB moves at
  // most 1 GiB, and the returned count tells the caller how much.
  return result(::recv(raw(h), buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n), 0));
}

bool Alive(Handle h) {
  char c;
  // There is no per-call flag against blocking here, so this returns at once only on a
  // non-blocking socket.
  long r = result(::recv(raw(h), &c, 1, MSG_PEEK));
  return r > 0 || r == kWouldBlock;
}

long Send(Handle h, const char* buf, size_t n) {
  return result(::send(raw(h), buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n), 0));
}

void Close(Handle h) { ::closesocket(raw(h)); }

void ShutdownBoth(Handle h) { ::shutdown(raw(h), SD_BOTH); }

void PeerAddress(Handle h, std::string& ip, int& port) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  // A failed lookup is passed on as an unknown family, which address turns into an empty ip and
  // port 0.
  if (::getpeername(raw(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) ss.ss_family = AF_UNSPEC;
  address(ss, ip, port);
}

void LocalAddress(Handle h, std::string& ip, int& port) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(raw(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) ss.ss_family = AF_UNSPEC;
  address(ss, ip, port);
}

bool MakePair(Handle& a, Handle& b) {
  // Winsock has no socket pair: a loopback connection made through a
  // listener that exists only for it.
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  BOOL exclusive = TRUE;
  ::setsockopt(l, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  // The port in addr is still 0, so bind lets the system pick a free one; getsockname then writes
  // the real port into addr for the connect below.
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(l, 1) == 0 &&
      ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The listen backlog completes the connection, so one thread can connect first and accept
    // afterwards.
    if (c != INVALID_SOCKET && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      s = ::accept(l, nullptr, nullptr);
    }
  }
  ::closesocket(l);
  // s is set only when every step worked, so this one test covers all failures; c may exist
  // without a partner and is closed.
  if (s == INVALID_SOCKET) {
    if (c != INVALID_SOCKET) ::closesocket(c);
    return false;
  }
  // Done last, because a non-blocking connect would have returned before the connection was up.
  setNonBlocking(c);
  setNonBlocking(s);
  a = static_cast<Handle>(c);
  b = static_cast<Handle>(s);
  return true;
}

}  // namespace tavmir::webui::sock
