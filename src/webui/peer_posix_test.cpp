// Requests from another machine: found through an address of this machine
// that is not loopback (POSIX interface listing).
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "webui/app_harness.h"

using namespace tavmir;
using namespace tavmir::webui;
using namespace tavmir::webui::testing;
using namespace std::chrono_literals;

namespace {

// Sends one request and collects the reply until a read fails; each read gets a fresh one-second
// limit. The request should ask for the connection to be closed, or the helper waits out that
// limit.
std::string roundTrip(const std::string& addr, const std::string& request) {
  auto s = base::DialTCP(addr, base::Background());
  EXPECT_TRUE(s) << addr;
  if (!s) return "";
  EXPECT_TRUE((*s)->Write(AsBytes(request)));
  std::string out;
  for (;;) {
    (*s)->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
    uint8_t b[4096];
    auto r = (*s)->Read(b, sizeof b);
    if (!r) break;
    out.append(reinterpret_cast<char*>(b), *r);
  }
  return out;
}

}  // namespace

TEST(RequestChecks, OtherMachinesAreRefused) {
  // Find an address of this machine that is not loopback.
  std::string ip;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (auto* i = ifs; i; i = i->ifa_next) {
      // ifa_addr may be null for an interface without an address.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      uint8_t first = static_cast<uint8_t>(ntohl(a->sin_addr.s_addr) >> 24);
      if (first == 127) continue;
      char buf[32];
      uint32_t v = ntohl(a->sin_addr.s_addr);
      std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
      ip = buf;
      break;
    }
    ::freeifaddrs(ifs);
  }
  if (ip.empty()) GTEST_SKIP() << "no address other than loopback";

  scriptedHost host;
  base::CaptureSink logs;
  base::Logger logger(logs.sink());
  auto srv = Server::New({.Logger = &logger, .Dial = host.dialer()});
  // Listening on all interfaces makes the address found above reachable; port 0 lets the system
  // choose a free port, read back from Addr below.
  auto l = base::ListenTCP("0.0.0.0:0");
  ASSERT_TRUE(l);
  auto http = HttpServer::New(*srv, std::move(*l), "0.0.0.0:0", {.Token = TestToken});
  std::string port = http->Addr().substr(http->Addr().rfind(':') + 1);
  std::thread serving([&] { (void)http->Serve(); });
  std::string got =
      roundTrip(ip + ":" + port, "GET /state HTTP/1.1\r\nHost: 0.0.0.0:" + port + "\r\nConnection: close\r\n\r\n");
  // EXPECT and not ASSERT from here on: returning early would destroy a joinable thread, which
  // ends the process.
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 403") << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "forbidden host\n");
  // Shutdown comes before join, because the thread ends only once Serve returns.
  http->Shutdown();
  serving.join();
}

