// POSIX sockets behind the declarations of net.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/net.h"

namespace tavmir::base {

namespace {

// Implements streams, listeners, datagram sockets, lookup and dialling on POSIX descriptors.
// Addresses travel as NetAddr and become sockaddr at the system calls through toSockaddr and
// fromSockaddr. Reads and accepts first wait in waitReadable, which turns a set closed flag or a
// passed deadline into an error, and then make the actual call. Close sets the flag before
// shutting the socket down, so a thread that wakes finds it set and reports the close. The
// descriptor is released in the destructor, so an object must outlive the calls running on it.
Error sysError(const char* op, int err) { return Error(std::string(op) + ": " + ErrnoText(err)); }

// The address bytes in NetAddr are already in network order and are copied as they are; the port
// is held in host order and needs htons. len has to match the family, as connect, bind and sendto
// are given it.
void toSockaddr(const NetAddr& a, sockaddr_storage& ss, socklen_t& len) {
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

// A family other than AF_INET6 is read as IPv4. Bytes of ip that aren't written stay zero from
// NetAddr's initialiser; the defaulted operator== relies on that, as it compares all 16 bytes even
// for IPv4.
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

// Converts a deadline for poll, where -1 waits without limit and 0 returns at once. The cast drops
// the fraction, so one millisecond is added to keep poll from returning early: 12.7 ms left
// becomes 12 and then 13. The cap keeps the value in int range; a deadline further off is reached
// by polling again.
int pollTimeoutMs(const Deadline& d) {
  if (!d) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// waitReadable polls fd for input until the deadline; closed reports a
// concurrent Close.
Status waitReadable(int fd, const Deadline& d, const std::atomic<bool>& closed) {
  // The checks run again after each wait, so a poll that ends at the cap goes round once more, and
  // one that reaches the deadline returns the timeout error. A deadline already past fails here
  // even if input is waiting.
  for (;;) {
    if (closed.load()) return MakeError(std::string(kClosed));
    if (d && std::chrono::steady_clock::now() >= *d) return MakeError(std::string(kTimeout));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, pollTimeoutMs(d));
    if (r < 0) {
      if (errno == EINTR) continue;
      return MakeError(sysError("poll", errno));
    }
    // Hang-ups and socket errors also give r > 0; the caller's next call on the socket reports
    // them.
    if (r > 0) return {};
  }
}

class posixTcpStream final : public TcpStream {
 public:
  explicit posixTcpStream(int fd) : fd_(fd) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~posixTcpStream() override { ::close(fd_); }

  Result<size_t> Read(uint8_t* buf, size_t n) override {
    Deadline d;
    {
      // The deadline is copied once per call, so SetReadDeadline affects the next Read, not one
      // already waiting. The lock is dropped before the wait, or SetReadDeadline would block for
      // as long as the Read does.
      std::lock_guard lock(mu_);
      d = deadline_;
    }
    for (;;) {
      if (auto st = waitReadable(fd_, d, closed_); !st) return tl::unexpected(st.error());
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      // Must come before the end-of-stream test: the shutdown in Close makes recv return 0, which
      // would look like a clean end from the peer.
      if (closed_.load()) return MakeError(std::string(kClosed));
      if (r == 0) return MakeError(std::string(kEOF));
      if (errno == EINTR || errno == EAGAIN) continue;
      return MakeError(sysError("read", errno));
    }
  }

  Status Write(ByteView b) override {
    size_t off = 0;
    while (off < b.size()) {
      if (closed_.load()) return MakeError(std::string(kClosed));
      // send may take just part of the buffer, so off moves on by what was accepted. MSG_NOSIGNAL
      // makes a broken connection return an error instead of raising SIGPIPE, which by default
      // ends the process.
      ssize_t r = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (closed_.load()) return MakeError(std::string(kClosed));
        return MakeError(sysError("write", errno));
      }
      off += static_cast<size_t>(r);
    }
    return {};
  }

  void Close() override {
    // exchange lets the first caller alone do the shutdown. The descriptor stays open until the
    // destructor, so its number can't be reused under a thread still in Read or Write.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  void SetReadDeadline(Deadline t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }

  std::string RemoteAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).String();
  }

  std::string LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).String();
  }

  intptr_t NativeHandle() const override { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;  // guards deadline_
  Deadline deadline_;
};

class posixTcpListener final : public TcpListener {
 public:
  explicit posixTcpListener(int fd) : fd_(fd) {}
  ~posixTcpListener() override { ::close(fd_); }

  Result<std::unique_ptr<TcpStream>> Accept() override {
    for (;;) {
      if (auto st = waitReadable(fd_, std::nullopt, closed_); !st) return tl::unexpected(st.error());
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::unique_ptr<TcpStream>(new posixTcpStream(c));
      if (closed_.load()) return MakeError(std::string(kClosed));
      // ECONNABORTED means that one client gave up before being accepted; the listener still
      // works, so the loop goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return MakeError(sysError("accept", errno));
    }
  }

  std::string Addr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss)).String();
  }

  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  intptr_t NativeHandle() const override { return fd_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

class posixUdpSocket final : public UdpSocket {
 public:
  explicit posixUdpSocket(int fd) : fd_(fd) {}
  ~posixUdpSocket() override { ::close(fd_); }

  Result<std::pair<size_t, NetAddr>> ReadFrom(uint8_t* buf, size_t n, Deadline deadline) override {
    for (;;) {
      if (auto st = waitReadable(fd_, deadline, closed_); !st) return tl::unexpected(st.error());
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // poll may report a datagram that the kernel then discards, for instance on a bad checksum.
      // MSG_DONTWAIT turns that into EAGAIN and another wait, where a blocking call could outlast
      // the deadline.
      ssize_t r = ::recvfrom(fd_, buf, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (r >= 0) return std::pair{static_cast<size_t>(r), fromSockaddr(reinterpret_cast<sockaddr*>(&ss))};
      if (closed_.load()) return MakeError(std::string(kClosed));
      // ICMP errors from earlier sends surface here; they say nothing about
      // the next datagram.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
      return MakeError(sysError("read", errno));
    }
  }

  Status WriteTo(ByteView b, const NetAddr& to) override {
    if (closed_.load()) return MakeError(std::string(kClosed));
    sockaddr_storage ss{};
    socklen_t len = 0;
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
      ssize_t r = ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      if (r >= 0) return {};
      if (errno == EINTR) continue;
      return MakeError(sysError("write", errno));
    }
  }

  NetAddr LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }

  void SetReadBuffer(int bytes) override { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  // WriteTo compares this with AF_INET6 to decide on address mapping, so ListenUDP sets it before
  // handing the socket out.
  int family_ = AF_INET;

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::string NetAddr::IPString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  }
  return buf;
}

Result<NetAddr> NetAddr::Parse(std::string_view hostport) {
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
  if (auto a = NetAddr::Parse(hostport)) return a;
  // Parse's error is dropped, so the split and port checks run again and give their own errors;
  // what goes on to the lookup is a well-formed address whose host isn't numeric.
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
    return MakeError("lookup " + hp->first + ": " + (rc != 0 ? ::gai_strerror(rc) : "no such host"));
  }
  // Prefer IPv4, as loopback relays listen there by default.
  const addrinfo* pick = res;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      pick = p;
      break;
    }
  }
  NetAddr a = fromSockaddr(pick->ai_addr);
  ::freeaddrinfo(res);
  a.port = *port;
  return a;
}

Result<std::unique_ptr<TcpStream>> DialTCP(std::string_view address, const Context& ctx) {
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
  int fd = ::socket(addr->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return MakeError(sysError("socket", errno));
  sockaddr_storage ss{};
  socklen_t len = 0;
  toSockaddr(*addr, ss, len);
  // Until posixTcpStream takes over, fd has no owning object, so a failure after socket() has to
  // leave through this lambda to get it closed.
  auto fail = [&](const Error& e) {
    ::close(fd);
    return MakeError("dial tcp " + addr->String() + ": " + e.message());
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return fail(sysError("connect", errno));
    // Wait in short slices so that cancellation is seen promptly.
    for (;;) {
      if (auto err = ctx.Err()) return fail(*err);
      pollfd p{fd, POLLOUT, 0};
      int timeout = 50;
      if (auto dl = ctx.Deadline()) timeout = std::min(timeout, std::max(0, pollTimeoutMs(dl)));
      int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno != EINTR) return fail(sysError("poll", errno));
      if (r > 0) break;
    }
    // Being writable means the attempt is over, not that it worked; SO_ERROR holds the outcome, 0
    // for success.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return fail(sysError("connect", soerr));
  }
  // The stream needs a blocking socket: its Write treats EAGAIN as a failure and would give up as
  // soon as the send buffer filled.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<TcpStream>(new posixTcpStream(fd));
}

Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view address) {
  auto addr = Resolve(address, "tcp");
  if (!addr) return MakeError(Error::Wrap("listen tcp " + std::string(address) + ": ", addr.error()));
  int fd = ::socket(addr->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError(sysError("socket", errno));
  // SO_REUSEADDR lets a restarted program bind its port while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  toSockaddr(*addr, ss, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 512) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return MakeError("listen tcp " + addr->String() + ": " + sysError("bind", e).message());
  }
  return std::unique_ptr<TcpListener>(new posixTcpListener(fd));
}

Result<std::unique_ptr<UdpSocket>> ListenUDP(std::string_view address) {
  auto addr = Resolve(address, "udp");
  if (!addr) return MakeError(Error::Wrap("listen udp " + std::string(address) + ": ", addr.error()));
  int family = addr->v6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError(sysError("socket", errno));
  sockaddr_storage ss{};
  socklen_t len = 0;
  toSockaddr(*addr, ss, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return MakeError("listen udp " + addr->String() + ": " + sysError("bind", e).message());
  }
  auto* s = new posixUdpSocket(fd);
  s->family_ = family;
  return std::unique_ptr<UdpSocket>(s);
}

}  // namespace tavmir::base
