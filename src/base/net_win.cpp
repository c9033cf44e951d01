// Winsock behind the declarations of net.h.
//
// Every socket is non-blocking; blocking calls wait with WSAPoll (select
// for a connect in progress) in slices of 50 ms and look at the closed flag
// and the deadline between slices. So Close also releases a writer blocked
// on a peer that stopped reading, which a blocking send would not notice. Waking a waiting thread by shutting the
// socket down, as on POSIX, is not reliable here (under wine shutdown()
// from another thread does not wake WSAPoll), and the slice keeps Close
// prompt everywhere.
//
// A listener's Close really closes the socket: a shut-down listening socket
// on Windows keeps completing new connections in its backlog. Accept holds
// the listener's mutex while it touches the socket, and Close takes it
// before closing, so no thread uses a closed (and possibly reused) handle.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/net.h"
#include "base/wintext.h"

namespace tavmir::base {

namespace {

// Provides the Winsock versions of the stream, listener, datagram socket, lookup and dialling
// code. An entry point starts Winsock, resolves the text to a NetAddr, converts it with toSockaddr
// and hands the finished handle to an object that closes it. The read calls wait in waitReady
// first, while Write and WriteTo try to send and wait after a would-block error. Accept does its
// own waiting under a mutex, since the listener's handle can go away before its destructor runs.
// kSliceMs bounds a single wait, and so how late a close or cancellation is noticed.
constexpr int kSliceMs = 50;

void ensureWinsock() {
  // The static local runs WSAStartup once per process, even when several threads arrive together,
  // since C++ makes its initialisation thread-safe. The result isn't passed on; after a failed
  // start the socket calls return errors of their own.
  static const bool started = [] {
    WSADATA d;
    return ::WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

Error sockError(const char* op, int err) { return Error(std::string(op) + ": " + WinErrorText(static_cast<unsigned long>(err))); }

// Winsock takes the address length as int. The memset also clears the fields not set below, such
// as the IPv6 scope id and flow label.
void toSockaddr(const NetAddr& a, sockaddr_storage& ss, int& len) {
  std::memset(&ss, 0, sizeof ss);
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.ip.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.ip.data(), 4);
    len = sizeof(sockaddr_in);
  }
}

NetAddr fromSockaddr(const sockaddr* sa) {
  NetAddr a;
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const uint8_t* b = s6->sin6_addr.s6_addr;
    // Present IPv4-mapped addresses as IPv4.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      std::memcpy(a.ip.data(), b + 12, 4);
    } else {
      a.v6 = true;
      std::memcpy(a.ip.data(), b, 16);
    }
    a.port = ntohs(s6->sin6_port);
  } else {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(a.ip.data(), &s4->sin_addr, 4);
    a.port = ntohs(s4->sin_port);
  }
  return a;
}

std::string sockName(SOCKET s, bool peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  int r = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  // An empty string stands for a name that can't be had, for instance when getpeername finds no
  // connection.
  if (r != 0) return "";
  return fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).String();
}

// sliceMs is the next wait: one slice, or less when the deadline is nearer.
int sliceMs(const Deadline& d) {
  if (!d) return kSliceMs;
  // The cast cuts off the fraction and 1 ms is added back, so a wait doesn't end just short of the
  // deadline: 12.7 ms left gives 13, 80 ms gives 50. With less than 1 ms left the result is 0, and
  // waitReady polls without sleeping until the deadline has passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, kSliceMs));
}

// waitReady waits until s is ready for events (POLLRDNORM or POLLWRNORM),
// the deadline passes or closed becomes true. Errors and hang-ups count as
// ready: the next call on the socket reports them.
Status waitReady(SOCKET s, short events, const Deadline& d, const std::atomic<bool>& closed) {
  // The order of the checks counts: a close wins over a timeout, and both win over data already
  // waiting. A WSAPoll result of 0 means that a slice is over, so the loop looks at both again.
  for (;;) {
    if (closed.load()) return MakeError(std::string(kClosed));
    if (d && std::chrono::steady_clock::now() >= *d) return MakeError(std::string(kTimeout));
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    int r = ::WSAPoll(&p, 1, sliceMs(d));
    if (r == SOCKET_ERROR) {
      if (closed.load()) return MakeError(std::string(kClosed));
      return MakeError(sockError("poll", ::WSAGetLastError()));
    }
    if (r > 0) return {};
  }
}

bool setNonBlocking(SOCKET s, bool on) {
  u_long v = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &v) == 0;
}

class winTcpStream final : public TcpStream {
 public:
  // Takes ownership of s. Non-blocking mode is set here because handles come from accept as well
  // as from DialTCP; Read and Write depend on it to get WSAEWOULDBLOCK instead of hanging inside
  // the call.
  explicit winTcpStream(SOCKET s) : s_(s) {
    setNonBlocking(s_, true);
    BOOL one = TRUE;
    ::setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  ~winTcpStream() override { ::closesocket(s_); }

  Result<size_t> Read(uint8_t* buf, size_t n) override {
    Deadline d;
    {
      // Copied under the lock and used without it; a deadline set while this call waits applies
      // from the next Read on.
      std::lock_guard lock(mu_);
      d = deadline_;
    }
    // recv takes an int length, so a larger n is clipped. The contract allows that, as Read may
    // return fewer than n bytes.
    int want = static_cast<int>(std::min<size_t>(n, INT_MAX));
    for (;;) {
      if (auto st = waitReady(s_, POLLRDNORM, d, closed_); !st) return tl::unexpected(st.error());
      int r = ::recv(s_, reinterpret_cast<char*>(buf), want, 0);
      if (r > 0) return static_cast<size_t>(r);
      // After a Close, recv can give 0 or an error, so the flag is tested before either is
      // interpreted.
      if (closed_.load()) return MakeError(std::string(kClosed));
      if (r == 0) return MakeError(std::string(kEOF));
      int err = ::WSAGetLastError();
      if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
      return MakeError(sockError("read", err));
    }
  }

  Status Write(ByteView b) override {
    size_t off = 0;
    while (off < b.size()) {
      if (closed_.load()) return MakeError(std::string(kClosed));
      int chunk = static_cast<int>(std::min<size_t>(b.size() - off, INT_MAX));
      int r = ::send(s_, reinterpret_cast<const char*>(b.data() + off), chunk, 0);
      if (r == SOCKET_ERROR) {
        int err = ::WSAGetLastError();
        if (closed_.load()) return MakeError(std::string(kClosed));
        if (err == WSAEWOULDBLOCK || err == WSAEINTR) {
          // The send buffer is full, so wait for room and retry from the same offset. Writes have
          // no deadline: this wait ends with room, an error or Close.
          if (auto st = waitReady(s_, POLLWRNORM, std::nullopt, closed_); !st) return st;
          continue;
        }
        return MakeError(sockError("write", err));
      }
      off += static_cast<size_t>(r);
    }
    return {};
  }

  void Close() override {
    // Waiting threads notice the flag at their next slice; the shutdown is what tells the peer.
    // The handle stays allocated until the destructor, so those threads can't end up using a
    // reused one.
    if (!closed_.exchange(true)) ::shutdown(s_, SD_BOTH);
  }

  void SetReadDeadline(Deadline t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }

  std::string RemoteAddr() const override { return sockName(s_, true); }
  std::string LocalAddr() const override { return sockName(s_, false); }
  intptr_t NativeHandle() const override { return static_cast<intptr_t>(s_); }

 private:
  const SOCKET s_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards deadline_
  Deadline deadline_;
};

class winTcpListener final : public TcpListener {
 public:
  // The address is read once while the socket is open, so Addr still works after Close. ListenTCP
  // has already bound the socket, so a requested port 0 shows up as the port really assigned.
  explicit winTcpListener(SOCKET s) : s_(s), addr_(sockName(s, false)) { setNonBlocking(s_, true); }
  ~winTcpListener() override { Close(); }

  Result<std::unique_ptr<TcpStream>> Accept() override {
    for (;;) {
      // The lock lasts for one pass of the loop and is released at each continue, which lets Close
      // and NativeHandle in between slices. closed_ has to be read under it, since s_ may have
      // been closed after the previous pass.
      std::lock_guard lock(mu_);
      if (closed_.load()) return MakeError(std::string(kClosed));
      WSAPOLLFD p{};
      p.fd = s_;
      p.events = POLLRDNORM;
      int r = ::WSAPoll(&p, 1, kSliceMs);
      if (r == SOCKET_ERROR) return MakeError(sockError("poll", ::WSAGetLastError()));
      if (r == 0) continue;
      SOCKET c = ::accept(s_, nullptr, nullptr);
      if (c != INVALID_SOCKET) return std::unique_ptr<TcpStream>(new winTcpStream(c));
      int err = ::WSAGetLastError();
      // WSAECONNRESET concerns a client that left before it was accepted, not the listener, so
      // Accept goes on waiting.
      if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET) continue;
      return MakeError(sockError("accept", err));
    }
  }

  std::string Addr() const override { return addr_; }

  void Close() override {
    // The flag is set before the mutex is taken, so Accept gives up on its next pass and Close
    // waits about one slice at most. A second call returns at once, which keeps the destructor
    // from closing s_ twice.
    if (closed_.exchange(true)) return;
    std::lock_guard lock(mu_);
    ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

  // Shares the mutex with Accept, so it can wait up to about a slice; after Close it gives
  // INVALID_SOCKET.
  intptr_t NativeHandle() const override {
    std::lock_guard lock(mu_);
    return static_cast<intptr_t>(s_);
  }

 private:
  mutable std::mutex mu_;  // guards s_ (held while Accept uses it)
  SOCKET s_;
  const std::string addr_;
  std::atomic<bool> closed_{false};
};

class winUdpSocket final : public UdpSocket {
 public:
  winUdpSocket(SOCKET s, int family) : s_(s), family_(family) {
    setNonBlocking(s_, true);
    // An ICMP "port unreachable" for an earlier send would otherwise fail
    // the next receive with WSAECONNRESET.
    BOOL off = FALSE;
    // WSAIoctl requires a place for the byte count when no overlapped structure is passed, though
    // the count isn't used.
    DWORD ret = 0;
    ::WSAIoctl(s_, _WSAIOW(IOC_VENDOR, 12), &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  }
  ~winUdpSocket() override { ::closesocket(s_); }

  Result<std::pair<size_t, NetAddr>> ReadFrom(uint8_t* buf, size_t n, Deadline deadline) override {
    int want = static_cast<int>(std::min<size_t>(n, INT_MAX));
    for (;;) {
      if (auto st = waitReady(s_, POLLRDNORM, deadline, closed_); !st) return tl::unexpected(st.error());
      sockaddr_storage ss{};
      int len = sizeof ss;
      int r = ::recvfrom(s_, reinterpret_cast<char*>(buf), want, 0, reinterpret_cast<sockaddr*>(&ss), &len);
      // r may be 0: an empty datagram is a valid result, not an end of stream.
      if (r >= 0) return std::pair{static_cast<size_t>(r), fromSockaddr(reinterpret_cast<sockaddr*>(&ss))};
      if (closed_.load()) return MakeError(std::string(kClosed));
      int err = ::WSAGetLastError();
      // A datagram larger than the buffer arrives cut, as on POSIX.
      if (err == WSAEMSGSIZE) return std::pair{n, fromSockaddr(reinterpret_cast<sockaddr*>(&ss))};
      if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET) continue;
      return MakeError(sockError("read", err));
    }
  }

  Status WriteTo(ByteView b, const NetAddr& to) override {
    if (closed_.load()) return MakeError(std::string(kClosed));
    sockaddr_storage ss{};
    int len = 0;
    NetAddr target = to;
    if (family_ == AF_INET6 && !to.v6) {
      // A dual-stack socket reaches IPv4 peers through mapped addresses.
      target.v6 = true;
      target.ip = {};
      target.ip[10] = target.ip[11] = 0xff;
      std::memcpy(target.ip.data() + 12, to.ip.data(), 4);
    }
    toSockaddr(target, ss, len);
    for (;;) {
      int r = ::sendto(s_, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                       reinterpret_cast<sockaddr*>(&ss), len);
      // A datagram is sent as one unit, so there is no offset to advance as in the stream's Write.
      if (r != SOCKET_ERROR) return {};
      int err = ::WSAGetLastError();
      if (err == WSAEWOULDBLOCK || err == WSAEINTR) {
        if (auto st = waitReady(s_, POLLWRNORM, std::nullopt, closed_); !st) return st;
        continue;
      }
      return MakeError(sockError("write", err));
    }
  }

  NetAddr LocalAddr() const override {
    sockaddr_storage ss{};
    int len = sizeof ss;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&ss), &len);
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }

  void SetReadBuffer(int bytes) override {
    ::setsockopt(s_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  }

  // The flag is enough here: ReadFrom and a waiting WriteTo look at it between slices. The handle
  // itself is closed in the destructor.
  void Close() override { closed_.store(true); }

 private:
  const SOCKET s_;
  const int family_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string NetAddr::IPString() const {
  // An address may be formatted or parsed before a socket exists, so Winsock is started here too.
  ensureWinsock();
  // Large enough for the longest IPv6 text, and zeroed so that a failed conversion gives an empty
  // string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

Result<NetAddr> NetAddr::Parse(std::string_view hostport) {
  ensureWinsock();
  auto hp = SplitHostPort(hostport);
  if (!hp) return tl::unexpected(hp.error());
  auto port = ParsePort(hp->second);
  if (!port) return tl::unexpected(port.error());
  NetAddr a;
  a.port = *port;
  const std::string& host = hp->first;
  if (host.empty()) return a;
  if (::inet_pton(AF_INET, host.c_str(), a.ip.data()) == 1) return a;
  if (::inet_pton(AF_INET6, host.c_str(), a.ip.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return MakeError("address " + std::string(hostport) + ": not an IP address");
}

Result<NetAddr> Resolve(std::string_view hostport, std::string_view kind) {
  // Numeric and empty hosts are settled here without a lookup, so the name given to getaddrinfo
  // below is not empty.
  if (auto a = NetAddr::Parse(hostport)) return a;
  auto hp = SplitHostPort(hostport);
  if (!hp) return tl::unexpected(hp.error());
  auto port = ParsePort(hp->second);
  if (!port) return tl::unexpected(port.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = kind == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->first.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return MakeError("lookup " + hp->first + ": " + (rc != 0 ? WinErrorText(static_cast<unsigned long>(rc)) : "no such host"));
  }
  // Prefer IPv4, as loopback relays listen there by default.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  // Copied out before freeaddrinfo releases the list that pick points into. The lookup was given
  // no service, so the port is then filled in from the text.
  NetAddr a = fromSockaddr(pick->ai_addr);
  ::freeaddrinfo(res);
  a.port = *port;
  return a;
}

Result<std::unique_ptr<TcpStream>> DialTCP(std::string_view address, const Context& ctx) {
  ensureWinsock();
  // A context that is already over ends the call before a lookup or a socket is started.
  if (ctx.Done()) return MakeError(ctx.Err()->message());
  auto addr = Resolve(address, "tcp");
  if (!addr) return MakeError(Error::Wrap("dial tcp " + std::string(address) + ": ", addr.error()));
  if (addr->IsUnspecified()) {
    // Dialling ":port" means this machine.
    addr->ip = {};
    if (addr->v6) {
      addr->ip[15] = 1;
    } else {
      addr->ip[0] = 127;
      addr->ip[3] = 1;
    }
  }
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket and holding the
  // connection open after it is closed here.
  SOCKET s = ::WSASocketW(addr->v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return MakeError(sockError("socket", ::WSAGetLastError()));
  setNonBlocking(s, true);
  sockaddr_storage ss{};
  int len = 0;
  toSockaddr(*addr, ss, len);
  // Closes s, which has no owning object until winTcpStream is built; failures after this point
  // have to return through it. The message shows the resolved address, not the text passed in.
  auto fail = [&](const Error& e) {
    ::closesocket(s);
    return MakeError("dial tcp " + addr->String() + ": " + e.message());
  };
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(sockError("connect", err));
    // Wait in short slices so that cancellation is seen promptly. select
    // reports a failed connect in the exception set.
    for (;;) {
      if (auto e = ctx.Err()) return fail(*e);
      int timeout = kSliceMs;
      if (auto dl = ctx.Deadline()) timeout = std::max(0, std::min(timeout, sliceMs(dl)));
      // select overwrites both sets with its results, so they are built anew on each pass. A
      // Winsock fd_set is a list of handles, so a large SOCKET value fits.
      fd_set wr, ex;
      FD_ZERO(&wr);
      FD_ZERO(&ex);
      FD_SET(s, &wr);
      FD_SET(s, &ex);
      // tv_sec can stay 0, because timeout is at most 50 ms, or 50000 microseconds.
      timeval tv{0, timeout * 1000};
      int r = ::select(0, nullptr, &wr, &ex, &tv);
      if (r == SOCKET_ERROR) return fail(sockError("select", ::WSAGetLastError()));
      if (r > 0) break;
    }
    // Either set ends the wait, so SO_ERROR decides: 0 means connected, another value is the
    // reason for the failure.
    int soerr = 0;
    int sl = sizeof soerr;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
    if (soerr != 0) return fail(sockError("connect", soerr));
  }
  return std::unique_ptr<TcpStream>(new winTcpStream(s));
}

Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view address) {
  ensureWinsock();
  auto addr = Resolve(address, "tcp");
  if (!addr) return MakeError(Error::Wrap("listen tcp " + std::string(address) + ": ", addr.error()));
  SOCKET s = ::WSASocketW(addr->v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return MakeError(sockError("socket", ::WSAGetLastError()));
  // Windows lets SO_REUSEADDR take over a port another program listens on;
  // exclusive use makes a second bind fail, which the single-instance check
  // relies on.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_storage ss{};
  int len = 0;
  toSockaddr(*addr, ss, len);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 512) != 0) {
    // Read before closesocket, which may replace the thread's last error.
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return MakeError("listen tcp " + addr->String() + ": " + sockError("bind", e).message());
  }
  return std::unique_ptr<TcpListener>(new winTcpListener(s));
}

Result<std::unique_ptr<UdpSocket>> ListenUDP(std::string_view address) {
  ensureWinsock();
  auto addr = Resolve(address, "udp");
  if (!addr) return MakeError(Error::Wrap("listen udp " + std::string(address) + ": ", addr.error()));
  int family = addr->v6 ? AF_INET6 : AF_INET;
  SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return MakeError(sockError("socket", ::WSAGetLastError()));
  sockaddr_storage ss{};
  int len = 0;
  toSockaddr(*addr, ss, len);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return MakeError("listen udp " + addr->String() + ": " + sockError("bind", e).message());
  }
  // The family goes along with the handle, because WriteTo needs it to decide whether an IPv4
  // target must be mapped.
  return std::unique_ptr<UdpSocket>(new winUdpSocket(s, family));
}

}  // namespace tavmir::base
