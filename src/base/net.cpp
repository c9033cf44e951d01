// Portable parts of the network layer: address text and ReadFull.
#include "base/net.h"

#include <cstdio>

namespace tavmir::base {

// Fills buffers from a Stream and turns address text into its parts and back. ReadFull keeps
// calling Read until n bytes are in; a timeout or close error passes through unchanged, even after
// a partial read. SplitHostPort yields host and port as text, ParsePort turns the port into a
// number, and JoinHostPort puts a pair together again, which NetAddr::String builds on. Nothing
// here touches a socket directly.
Status ReadFull(Stream& s, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = s.Read(buf + got, n - got);
    if (!r) {
      if (r.error().message() == kEOF && got > 0) return MakeError(std::string(kUnexpectedEOF));
      return tl::unexpected(r.error());
    }
    got += *r;
  }
  return {};
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return MakeError("address " + std::string(hp) + ": " + why); };
  if (hp.empty()) return fail("missing port in address");
  if (hp.front() == '[') {
    // For "[::1]:80", end is 4, the host is the 3 characters from index 1, and the port starts at
    // index 6.
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 >= hp.size() || hp[end + 1] != ':') return fail("missing port in address");
    std::string_view host = hp.substr(1, end - 1);
    std::string_view port = hp.substr(end + 2);
    if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
    return std::pair{std::string(host), std::string(port)};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = hp.substr(0, colon);
  // rfind took the last colon, so a bare "::1:80" leaves "::1" here and is refused: an IPv6 host
  // needs brackets.
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' or ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

Result<uint16_t> ParsePort(std::string_view port) {
  // Five digits at most keep v at 99999 or less, so it can't overflow before the range check;
  // "70000" gets through the loop and fails there.
  if (port.empty() || port.size() > 5) return MakeError("invalid port \"" + std::string(port) + "\"");
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return MakeError("invalid port \"" + std::string(port) + "\"");
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return MakeError("invalid port \"" + std::string(port) + "\"");
  return static_cast<uint16_t>(v);
}

std::string NetAddr::String() const { return JoinHostPort(IPString(), port); }

bool NetAddr::IsLoopback() const {
  if (!v6) return ip[0] == 127;
  for (int i = 0; i < 15; i++)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

bool NetAddr::IsUnspecified() const {
  size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; i++)
    if (ip[i] != 0) return false;
  return true;
}

}  // namespace tavmir::base
