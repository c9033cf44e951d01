// The app modes with the real programs: tavmir-relay and two tavmir
// -no-window processes on loopback, one viewing the other's Xvfb screen
// through its app server.
// test-modules: webui viewer agent relay tlsutil secure authn protocol desktop codec base
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "base/net.h"
#include "app_flood.h"
#include "app_http.h"
#include "child_process.h"
#include "desktop/xvfb_test_server.h"
#include "relay_harness.h"

using namespace tavmir;
using namespace std::chrono_literals;
using tavmir::testing::ChildProcess;
using tavmir::testing::MakeTempDir;
namespace fs = std::filesystem;

namespace {

std::string freeAddr() {
  auto l = base::ListenTCP("127.0.0.1:0");
  return (*l)->Addr();
}

using httpAnswer = tavmir::testing::HttpAnswer;

// appTokens holds each app's token (from its data folder) by its listen
// address; request and mjpeg send it.
std::map<std::string, std::string> appTokens;

// rememberToken reads the token of the app on listen from its data folder.
void rememberToken(const std::string& listen, const std::string& dataDir) {
  appTokens[listen] = tavmir::testing::AppToken(dataDir);
}

std::string tokenLine(const std::string& addr) {
  auto it = appTokens.find(addr);
  return it == appTokens.end() ? "" : "X-Tavmir-Token: " + it->second + "\r\n";
}

// request sends one request to the app on addr with its token.
httpAnswer request(const std::string& addr, const std::string& method, const std::string& path,
                   const std::string& body = "", const std::string& type = "") {
  auto it = appTokens.find(addr);
  return tavmir::testing::AppRequest(addr, it == appTokens.end() ? "" : it->second, method, path, body, type);
}

// mjpeg reads JPEG parts from a "/stream" answer.
class mjpeg {
 public:
  explicit mjpeg(const std::string& addr) {
    auto s = base::DialTCP(addr, base::Background());
    EXPECT_TRUE(s);
    s_ = std::move(*s);
    EXPECT_TRUE(s_->Write(AsBytes("GET /stream HTTP/1.1\r\nHost: " + addr + "\r\n" + tokenLine(addr) + "\r\n")));
    while (raw_.find("\r\n\r\n") == std::string::npos)
      if (!more()) return;
    status = std::stoi(raw_.substr(9, 3));
    raw_.erase(0, raw_.find("\r\n\r\n") + 4);
  }
  // next returns the next JPEG, or "" when none came in time.
  std::string next() {
    for (;;) {
      auto len = body_.find("Content-Length: ");
      auto head = body_.find("\r\n\r\n");
      if (len != std::string::npos && head != std::string::npos) {
        size_t n = std::stoul(body_.substr(len + 16));
        if (body_.size() >= head + 4 + n) {
          std::string jpeg = body_.substr(head + 4, n);
          body_.erase(0, head + 4 + n);
          return jpeg;
        }
      }
      if (!chunk()) return "";
    }
  }
  int status = 0;

 private:
  bool more() {
    s_->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    uint8_t b[65536];
    auto r = s_->Read(b, sizeof b);
    if (!r) return false;
    raw_.append(reinterpret_cast<char*>(b), *r);
    return true;
  }
  bool chunk() {
    while (raw_.find("\r\n") == std::string::npos)
      if (!more()) return false;
    size_t n = std::stoul(raw_.substr(0, raw_.find("\r\n")), nullptr, 16);
    size_t start = raw_.find("\r\n") + 2;
    while (raw_.size() < start + n + 2)
      if (!more()) return false;
    body_ += raw_.substr(start, n);
    raw_.erase(0, start + n + 2);
    return n != 0;
  }
  std::unique_ptr<base::TcpStream> s_;
  std::string raw_, body_;
};

struct picture {
  int width = 0, height = 0;
  std::array<int, 3> centre{};
};

picture decode(const std::string& jpeg) {
  picture p;
  tjhandle h = tjInitDecompress();
  int ss = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, src, jpeg.size(), &p.width, &p.height, &ss, &cs) == 0) {
    std::vector<unsigned char> rgb(static_cast<size_t>(p.width) * p.height * 3);
    if (tjDecompress2(h, src, jpeg.size(), rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) == 0) {
      size_t at = (static_cast<size_t>(p.height / 2) * p.width + p.width / 2) * 3;
      p.centre = {rgb[at], rgb[at + 1], rgb[at + 2]};
    }
  }
  tjDestroy(h);
  return p;
}

// appProc is one tavmir -no-window process.
struct appProc {
  ChildProcess p;
  std::string dir, listen;
  // prepare (may be empty) runs on the fresh data folder before the start.
  void start(const relaytest::RelayProcess& relay, const std::string& display, const std::string& name,
             std::vector<std::string> extra = {}, const std::function<void(const std::string&)>& prepare = nullptr) {
    dir = MakeTempDir("app");
    if (prepare) prepare(dir);
    listen = freeAddr();
    std::vector<std::string> args = {TAVMIR_BIN, "-no-window", "-server", relay.Addr(), "-pin", relay.Pin(),
                                     "-data", dir, "-listen", listen, "-name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(p.Start(args, {"DISPLAY=" + display, "HOME=" + dir}));
    ASSERT_TRUE(p.WaitLog("Tavmir app on http://" + listen + "/?token=", 10s)) << p.Log();
    rememberToken(listen, dir);
  }
  ~appProc() {
    p.Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(WebuiSystem, ViewAnotherDeviceThroughTheAppServer) {
  desktop::testing::Xvfb x;
  ASSERT_TRUE(x.Start());
  ASSERT_EQ(desktop::testing::RunQuiet({"xsetroot", "-display", x.name(), "-solid", "#20c040"}), 0);
  relaytest::RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  appProc viewer, target;
  target.start(relay, x.name(), "target-box");
  viewer.start(relay, x.name(), "viewer-box");

  // The target's own app server shows its ID and code.
  std::string id, code;
  for (int i = 0; i < 100 && code.empty(); i++) {
    auto st = request(target.listen, "GET", "/hoststatus");
    ASSERT_EQ(st.status, 200);
    auto field = [&](const std::string& key) {
      auto p = st.body.find("\"" + key + "\":\"");
      if (p == std::string::npos) return std::string();
      p += key.size() + 4;
      return st.body.substr(p, st.body.find('"', p) - p);
    };
    if (st.body.find("\"online\":true") != std::string::npos) {
      id = field("deviceId");
      code = field("code");
    }
    if (code.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(code.empty()) << target.p.Log();

  auto c = request(viewer.listen, "POST", "/connect", "id=" + id + "&code=" + code + "&password=" + code,
                   "application/x-www-form-urlencoded");
  ASSERT_EQ(c.status, 204) << c.body << viewer.p.Log();
  EXPECT_TRUE(viewer.p.WaitLog("connected to \"target-box\"", 5s));
  EXPECT_EQ(request(viewer.listen, "GET", "/state").body, "{\"connected\":true}\n");

  mjpeg stream(viewer.listen);
  ASSERT_EQ(stream.status, 200);
  std::string jpeg = stream.next();
  ASSERT_FALSE(jpeg.empty()) << viewer.p.Log() << target.p.Log();
  auto pic = decode(jpeg);
  EXPECT_EQ(pic.width, 960);  // monitor 0: the left half of the Xvfb screen
  EXPECT_EQ(pic.height, 1080);
  EXPECT_NEAR(pic.centre[0], 0x20, 8);
  EXPECT_NEAR(pic.centre[1], 0xc0, 8);
  EXPECT_NEAR(pic.centre[2], 0x40, 8);

  for (double v : {0.25, 0.5, 0.75}) {
    std::string ev = "{\"kind\":\"move\",\"x\":" + std::to_string(v) + ",\"y\":" + std::to_string(v) + "}";
    EXPECT_EQ(request(viewer.listen, "POST", "/input", ev, "application/json").status, 204);
  }

  for (auto* app : {&viewer, &target}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(app->p.Stop(), 0);
    EXPECT_LE(std::chrono::steady_clock::now() - t0, 2500ms);
  }
}

TEST(WebuiSystem, SecondInstanceOnTheSameAddressFails) {
  desktop::testing::Xvfb x;
  ASSERT_TRUE(x.Start());
  relaytest::RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  appProc first;
  first.start(relay, x.name(), "first");
  ASSERT_TRUE(relay.WaitLog("registered from", 10s));

  std::string dir = MakeTempDir("second");
  ChildProcess second;
  ASSERT_TRUE(second.Start({TAVMIR_BIN, "-no-window", "-server", relay.Addr(), "-pin", relay.Pin(), "-data", dir,
                            "-listen", first.listen},
                           {"DISPLAY=" + x.name(), "HOME=" + dir}));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Log().find("app server: listen tcp " + first.listen + ": bind: address already in use"),
            std::string::npos)
      << second.Log();
  // Its host role never started: no identity, no registration.
  EXPECT_FALSE(fs::exists(fs::path(dir) / "identity.json"));
  std::string log = relay.Log();
  size_t registrations = 0;
  for (size_t p = log.find("registered from"); p != std::string::npos; p = log.find("registered from", p + 1))
    registrations++;
  EXPECT_EQ(registrations, 1u) << log;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(WebuiSystem, StopRequestEndsTheProgramWhileARequestWaits) {
  // A relay that accepts connections and never answers: the host role's
  // dial and the connect request both wait on it.
  auto silent = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(silent);
  std::vector<std::unique_ptr<base::TcpStream>> held;
  std::thread acceptor([&] {
    for (;;) {
      auto s = (*silent)->Accept();
      if (!s) return;
      held.push_back(std::move(*s));
    }
  });
  std::string dir = MakeTempDir("stop");
  std::string listen = freeAddr();
  ChildProcess app;
  ASSERT_TRUE(app.Start({TAVMIR_BIN, "-no-window", "-server", (*silent)->Addr(), "-pin", std::string(64, 'a'), "-data",
                         dir, "-listen", listen},
                        {"HOME=" + dir}));
  ASSERT_TRUE(app.WaitLog("Tavmir app on", 10s)) << app.Log();
  rememberToken(listen, dir);
  httpAnswer connect;
  std::thread post([&] {
    connect = request(listen, "POST", "/connect", "id=123456789&code=123456", "application/x-www-form-urlencoded");
  });
  std::this_thread::sleep_for(500ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(app.Stop(), 0) << app.Log();
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 2500ms);
  post.join();
  EXPECT_NE(connect.status, 204);
  (*silent)->Close();
  acceptor.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

namespace {

// asNobody runs a shell command as the user nobody (setpriv, root only)
// and returns what it printed.
std::string asNobody(const std::string& script) {
  ChildProcess p;
  if (!p.Start({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "bash", "-c", script})) return "";
  p.Wait();
  return p.Log();
}

}  // namespace

// Another local user reaches the app's port but not its token: every route
// answers 403, nothing is decided, the token and identity files stay
// unreadable; the owner's own requests still work.
TEST(WebuiSystem, AnotherLocalUserIsRefusedEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run requests as another user (setpriv)";
  desktop::testing::Xvfb x;
  ASSERT_TRUE(x.Start());
  relaytest::RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  appProc owner, viewer;
  owner.start(relay, x.name(), "owner-box", {"-ask"});
  viewer.start(relay, x.name(), "viewer-box");
  // nobody may walk to the data folder (as on a machine where the folder's
  // parents are ordinary), but not into what the app keeps private.
  fs::permissions(fs::path(owner.dir).parent_path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(owner.dir, fs::perms::others_exec, fs::perm_options::add);
  ASSERT_EQ(fs::status(fs::path(owner.dir) / "app-token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::string id, code;
  for (int i = 0; i < 100 && code.empty(); i++) {
    auto st = request(owner.listen, "GET", "/hoststatus");
    ASSERT_EQ(st.status, 200) << st.body;
    auto at = st.body.find("\"code\":\"");
    auto idAt = st.body.find("\"deviceId\":\"");
    if (st.body.find("\"online\":true") != std::string::npos && at != std::string::npos) {
      code = st.body.substr(at + 8, st.body.find('"', at + 8) - at - 8);
      id = st.body.substr(idAt + 12, st.body.find('"', idAt + 12) - idAt - 12);
    }
    if (code.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(code.empty()) << owner.p.Log();
  // A viewer waits for the owner's consent.
  std::thread connecting([&] {
    (void)request(viewer.listen, "POST", "/connect", "id=" + id + "&code=" + code, "application/x-www-form-urlencoded");
  });
  std::string sessionId;
  for (int i = 0; i < 100 && sessionId.empty(); i++) {
    auto list = request(owner.listen, "GET", "/sessions").body;
    auto at = list.find("\"id\":\"");
    if (at != std::string::npos) sessionId = list.substr(at + 6, list.find('"', at + 6) - at - 6);
    if (sessionId.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(sessionId.empty()) << owner.p.Log();

  const auto [host, port] = *base::SplitHostPort(owner.listen);
  // Each line: METHOD PATH [BODY]; the answer's status line is printed.
  std::string script = "ask() { exec 3<>/dev/tcp/" + host + "/" + port +
                       "; printf '%s %s HTTP/1.1\\r\\nHost: " + owner.listen +
                       "\\r\\nConnection: close\\r\\nContent-Type: application/x-www-form-urlencoded\\r\\n"
                       "Content-Length: %d\\r\\n\\r\\n%s' \"$1\" \"$2\" \"${#3}\" \"$3\" >&3; "
                       "echo \"$1 $2 $(head -1 <&3 | tr -d '\\r')\"; exec 3>&-; }; ";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/"},           {"GET", "/hoststatus"}, {"GET", "/sessions"},
      {"POST", "/sessions/decide"}, {"POST", "/sessions/kill"}, {"GET", "/state"},
      {"GET", "/devices"},    {"POST", "/connect"},   {"GET", "/fs/list"},
  };
  for (const auto& [method, path] : routes) {
    script += "ask " + method + " " + path + " 'id=" + sessionId + "&allow=1&files=1'; ";
  }
  script += "cat " + owner.dir + "/app-token >/dev/null 2>&1 && echo TOKEN-READ; ";
  script += "cat " + owner.dir + "/identity.json >/dev/null 2>&1 && echo IDENTITY-READ; true";
  const std::string out = asNobody(script);
  for (const auto& [method, path] : routes) {
    EXPECT_NE(out.find(method + " " + path + " HTTP/1.1 403 Forbidden"), std::string::npos)
        << method << " " << path << "\n" << out;
  }
  EXPECT_EQ(out.find("TOKEN-READ"), std::string::npos) << out;
  EXPECT_EQ(out.find("IDENTITY-READ"), std::string::npos) << out;

  // Nothing was decided: the session still waits, and the owner decides.
  auto list = request(owner.listen, "GET", "/sessions").body;
  EXPECT_NE(list.find("\"state\":\"pending\""), std::string::npos) << list;
  EXPECT_EQ(request(owner.listen, "POST", "/sessions/decide", "id=" + sessionId + "&allow=1&files=1",
                    "application/x-www-form-urlencoded")
                .status,
            204);
  connecting.join();
  EXPECT_TRUE(viewer.p.WaitLog("connected to \"owner-box\"", 10s)) << viewer.p.Log();
}

namespace {

// rssKiB reads a process's resident set size.
long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// sendRaw writes a request's head and then body pieces from next() until it
// returns empty or the server stops reading; returns the answer's status.
int sendRaw(const std::string& addr, const std::string& head, const std::function<std::string()>& next) {
  auto s = base::DialTCP(addr, base::Background());
  if (!s) return -1;
  if (!(*s)->Write(AsBytes(head))) return -1;
  for (std::string piece; !(piece = next()).empty();) {
    if (!(*s)->Write(AsBytes(piece))) break;
  }
  const std::string raw = tavmir::testing::ReadToEnd(**s, 10s);
  return raw.size() >= 12 ? std::stoi(raw.substr(9, 3)) : -1;
}

}  // namespace

// What a page may send the app cannot make it grow: endless header lines,
// a body of endless empty multipart parts, decisions and kills for sessions
// that do not exist, and a device book filled to its limits. Each case of
// the table is run against the live app; its memory afterwards stays within
// 20 MB of before.
TEST(WebuiSystem, HeaderBodyHubAndBookLimitsKeepTheAppsMemoryBounded) {
  relaytest::RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  appProc app;
  // A book near its limits already (950 devices with 1 KiB aliases), so
  // that a few requests reach them.
  app.start(relay, "", "limits-box", {}, [](const std::string& dir) {
    std::string book = "[";
    for (int i = 0; i < 950; i++) {
      book += std::string(i ? "," : "") + "{\"id\":\"" + std::to_string(200000000 + i) + "\",\"alias\":\"" +
              std::string(1024, 'q') + "\"}";
    }
    std::ofstream(fs::path(dir) / "devices.json") << book << "]";
  });
  const std::string H = "Host: " + app.listen + "\r\nConnection: close\r\n" + tokenLine(app.listen);
  std::this_thread::sleep_for(500ms);  // the app settles after its start
  const long before = rssKiB(app.p.Pid());
  ASSERT_GT(before, 0);

  struct Case {
    std::string name;
    std::function<void()> run;
  };
  // headerLines sends a request with n more header lines of the given
  // length after the usual ones (streamed: the app may stop reading early).
  auto headerLines = [&](size_t n, size_t length) {
    const std::string line = "X-Pad: " + std::string(length, 'p') + "\r\n";
    size_t sent = 0;
    return sendRaw(app.listen, "GET /state HTTP/1.1\r\n" + H, [&] {
      if (sent > n) return std::string();
      std::string piece;
      for (; sent < n && piece.size() < 65536; sent++) piece += line;
      if (sent == n) {
        piece += "\r\n";
        sent++;
      }
      return piece;
    });
  };
  const Case cases[] = {
      // H has three lines (Host, Connection and the token).
      {"100 header lines are served", [&] { EXPECT_EQ(headerLines(100 - 3, 8), 200); }},
      {"101 header lines", [&] { EXPECT_EQ(headerLines(101 - 3, 8), 431); }},
      {"one header line of 70 KiB", [&] { EXPECT_EQ(headerLines(1, 70 << 10), 431); }},
      {"60 MiB of header lines",
       [&] {
         const int status = headerLines(60 << 10, 1000);
         // The app answers once 64 KiB are in; a peer that goes on sending
         // may find the connection reset before it reads the answer.
         EXPECT_TRUE(status == 431 || status == -1) << status;
       }},
      {"chunked multipart of empty parts",
       [&] {
         std::string parts;
         for (int i = 0; i < 1000; i++) parts += "--B\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n\r\n";
         char size[16];
         std::snprintf(size, sizeof size, "%zx\r\n", parts.size());
         size_t sent = 0;
         const int status = sendRaw(app.listen,
                                    "POST /message HTTP/1.1\r\n" + H +
                                        "Content-Type: multipart/form-data; boundary=B\r\nTransfer-Encoding: chunked\r\n\r\n",
                                    [&] {
                                      if (sent >= (100u << 20)) return std::string();
                                      sent += parts.size();
                                      return size + parts + "\r\n";
                                    });
         EXPECT_EQ(status, 413);
       }},
      {"decisions and kills for unknown sessions",
       [&] {
         for (int i = 0; i < 2000; i++) {
           const std::string id(1000, static_cast<char>('a' + i % 26));
           EXPECT_EQ(request(app.listen, "POST", "/sessions/decide", "id=" + id + std::to_string(i) + "&allow=1",
                             "application/x-www-form-urlencoded")
                         .status,
                     404);
         }
       }},
      {"a device book at its limits",
       [&] {
         int refused = 0;
         for (int i = 0; i < 100 && refused < 5; i++) {
           auto r = request(app.listen, "POST", "/devices",
                            "id=" + std::to_string(100000000 + i) + "&alias=" + std::string(1024, 'x'),
                            "application/x-www-form-urlencoded");
           if (r.status == 400) refused++;
         }
         EXPECT_EQ(refused, 5) << "the book never refused";
         EXPECT_EQ(request(app.listen, "POST", "/devices", "id=1&alias=" + std::string(2000, 'x'),
                           "application/x-www-form-urlencoded")
                       .body,
                   "addressbook: alias too long\n");
       }},
  };
  for (const auto& c : cases) {
    c.run();
    const long after = rssKiB(app.p.Pid());
    std::printf("%s: RSS %ld KiB before, %ld KiB after\n", c.name.c_str(), before, after);
    EXPECT_LT(after - before, 20 * 1024) << c.name;
  }
  EXPECT_LE(fs::file_size(fs::path(app.dir) / "devices.json"), 1u << 20);
}

// A flood of connections that never send a request (1,000) or send its head
// one byte at a time (80), opened again whenever the app ends them, leaves
// the app's own requests served, and the app ends the flood's connections. The figures are printed
// (the latency target is measured by bench/app_flood_bench).
TEST(WebuiSystem, ConnectionFloodLeavesTheAppsOwnRequestsServed) {
  relaytest::RelayProcess relay;
  ASSERT_TRUE(relay.Start());
  appProc app;
  app.start(relay, "", "flood-box");
  const std::string token = tavmir::testing::AppToken(app.dir);
  const long before = rssKiB(app.p.Pid());
  {
    tavmir::testing::ConnectionFlood flood(app.listen, 1000, 80);
    ASSERT_TRUE(flood.waitOpen(30s)) << "the flood's connections were not all opened";
    int failed = 0;
    auto ms = tavmir::testing::RequestLatencies(app.listen, token, "/state", 150, 40ms, failed);
    // A request whose connection stays silent while hundreds of new ones
    // arrive (its sender not scheduled on a loaded machine) may be taken
    // for one of the flood's and ended; nineteen of twenty are answered.
    EXPECT_LE(failed, 150 / 20) << "requests of the app's own page went unanswered during the flood";
    std::printf(
        "/state during the flood: p50 %.1f ms, p95 %.1f ms, max %.1f ms, %d unanswered; %zu flood connections ended\n",
        tavmir::testing::Percentile(ms, 0.5), tavmir::testing::Percentile(ms, 0.95), tavmir::testing::Percentile(ms, 1),
        failed, flood.ended());
    EXPECT_GT(flood.ended(), 0u) << "the app ended none of the flood's connections";
  }
  const long after = rssKiB(app.p.Pid());
  std::printf("RSS %ld KiB before the flood, %ld KiB after\n", before, after);
  EXPECT_LT(after - before, 20 * 1024);
  EXPECT_EQ(request(app.listen, "GET", "/state").status, 200);
}
