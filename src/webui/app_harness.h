// Test helper: an app server with its HTTP server on a free loopback port,
// connecting out through a scriptedHost.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/log.h"
#include "webui/http.h"
#include "webui/scripted_host.h"

namespace tavmir::webui::testing {

// The app token of the test servers.
inline const std::string TestToken(64, 'a');
// TokenLine is the header line that carries it, for raw requests.
inline const std::string TokenLine = "X-Tavmir-Token: " + TestToken + "\r\n";

class appHarness {
 public:
  // start builds the server; o's Dial and Logger are filled in when empty,
  // and h's Token is TestToken unless given.
  explicit appHarness(scriptedHost& host, ServerOptions o = {}, HttpOptions h = {}) {
    if (!o.Dial) o.Dial = host.dialer();
    if (!o.Logger) o.Logger = &logger;
    if (h.Token.empty()) h.Token = TestToken;
    srv = Server::New(std::move(o));
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    http = HttpServer::New(*srv, std::move(*l), "127.0.0.1:0", h);
    addr = http->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    serving = std::thread([this] { served = http->Serve(); });
  }
  ~appHarness() { stop(); }

  void stop() {
    if (!http) return;
    http->Shutdown();
    if (serving.joinable()) serving.join();
    http.reset();
    srv.reset();
  }

  // client speaks HTTP to the server with the Host header a browser would
  // send and, unless told otherwise, the app token.
  httplib::Client client(bool withToken = true) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    if (withToken) c.set_default_headers({{"X-Tavmir-Token", TestToken}});
    return c;
  }

  // connect posts "/connect" with the fields as the app page sends them.
  httplib::Result connect(const std::string& id = "123456789", const std::string& code = "424242") {
    auto c = client();
    return c.Post("/connect", httplib::Params{{"id", id}, {"code", code}, {"password", code}});
  }

  base::CaptureSink logs;
  base::Logger logger{logs.sink()};
  std::unique_ptr<Server> srv;
  std::unique_ptr<HttpServer> http;
  std::string addr;
  int port = 0;
  std::thread serving;
  Status served;
};

// tempDir is a fresh folder removed at the end of the test.
class tempDir {
 public:
  tempDir() {
    std::random_device rd;
    for (;;) {
      auto p = std::filesystem::temp_directory_path() / ("tavmir-webui-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        path = p.string();
        return;
      }
    }
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// solidFrame is a w x h frame of one colour.
inline desktop::Frame solidFrame(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  auto f = desktop::NewFrame(w, h);
  for (size_t i = 0; i < f.Pix.size(); i += 4) {
    f.Pix[i] = r;
    f.Pix[i + 1] = g;
    f.Pix[i + 2] = b;
    f.Pix[i + 3] = 255;
  }
  return f;
}

}  // namespace tavmir::webui::testing
