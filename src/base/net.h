// Networking for the blocking clients (host agent, viewer, direct path).
//
// Stream is a connected byte stream (TCP, or TLS over TCP from tlsutil).
// One thread reads, any thread writes whole buffers, and Close may be
// called from any thread to wake a blocked Read. Errors carry Go-like texts:
// "EOF" at a clean end, "i/o timeout" when a read deadline passes,
// "use of closed network connection" after Close.
//
// The POSIX implementation lives in net_posix.cpp; a Windows one joins as
// net_win.cpp behind the same declarations.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace tavmir::base {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Read returns 1..n bytes, or an error ("EOF" at the end of the stream).
  [[nodiscard]] virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  // Write writes all of b or fails.
  [[nodiscard]] virtual Status Write(ByteView b) = 0;
  virtual void Close() = 0;
  // SetReadDeadline makes reads fail with "i/o timeout" after t; nullopt
  // clears it.
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual std::string RemoteAddr() const = 0;
};

// ReadFull reads exactly n bytes; a short read at the end gives
// "unexpected EOF" (or "EOF" when nothing at all was read).
[[nodiscard]] Status ReadFull(Stream& s, uint8_t* buf, size_t n);

// --- addresses ---

// SplitHostPort splits "host:port" or "[v6]:port".
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// JoinHostPort brackets hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);
[[nodiscard]] Result<uint16_t> ParsePort(std::string_view port);

// An IP address and port, held without platform types.
struct NetAddr {
  std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes
  bool v6 = false;
  uint16_t port = 0;

  std::string IPString() const;
  std::string String() const;  // "1.2.3.4:5" or "[::1]:5"
  bool IsLoopback() const;
  bool IsUnspecified() const;
  friend bool operator==(const NetAddr&, const NetAddr&) = default;

  // Parse takes a numeric "ip:port" (no name lookup).
  [[nodiscard]] static Result<NetAddr> Parse(std::string_view hostport);
};

// Resolve looks host names up (numeric hosts need no lookup); an empty host
// means the unspecified IPv4 address. kind is "tcp" or "udp".
[[nodiscard]] Result<NetAddr> Resolve(std::string_view hostport, std::string_view kind);

// --- TCP ---

class TcpStream : public Stream {
 public:
  // NativeHandle is the socket, for layering TLS over it.
  virtual intptr_t NativeHandle() const = 0;
  virtual std::string LocalAddr() const = 0;
};

// DialTCP connects to "host:port"; the attempt ends with the context's error
// when it is cancelled or its deadline passes.
[[nodiscard]] Result<std::unique_ptr<TcpStream>> DialTCP(std::string_view address, const Context& ctx);

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<TcpStream>> Accept() = 0;
  virtual std::string Addr() const = 0;  // the bound address, with the real port
  virtual void Close() = 0;              // wakes a blocked Accept
  virtual intptr_t NativeHandle() const = 0;
};

// ListenTCP binds "host:port" (":port" or "0.0.0.0:port" for every IPv4
// interface, port 0 for any free port).
[[nodiscard]] Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view address);

// --- UDP ---

class UdpSocket {
 public:
  virtual ~UdpSocket() = default;
  // ReadFrom waits for one datagram until the deadline ("i/o timeout").
  [[nodiscard]] virtual Result<std::pair<size_t, NetAddr>> ReadFrom(uint8_t* buf, size_t n, Deadline deadline) = 0;
  [[nodiscard]] virtual Status WriteTo(ByteView b, const NetAddr& to) = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual void SetReadBuffer(int bytes) = 0;
  virtual void Close() = 0;  // wakes a blocked ReadFrom
};

[[nodiscard]] Result<std::unique_ptr<UdpSocket>> ListenUDP(std::string_view address);

}  // namespace tavmir::base
