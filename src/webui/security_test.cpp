// What every request passes before routing: the Host and peer check, the
// Origin and Sec-Fetch-Site check, and the bound on request bodies.
#include <gtest/gtest.h>

#include "webui/app_harness.h"

using namespace tavmir;
using namespace tavmir::webui;
using namespace tavmir::webui::testing;
using namespace std::chrono_literals;

namespace {

// roundTrip writes request bytes and reads the answer until the server
// closes or goes quiet.
std::string roundTrip(const std::string& addr, const std::string& request, std::chrono::milliseconds quiet = 1s) {
  auto s = base::DialTCP(addr, base::Background());
  EXPECT_TRUE(s) << addr;
  if (!s) return "";
  EXPECT_TRUE((*s)->Write(AsBytes(request)));
  std::string out;
  for (;;) {
    (*s)->SetReadDeadline(std::chrono::steady_clock::now() + quiet);
    uint8_t b[4096];
    auto r = (*s)->Read(b, sizeof b);
    if (!r) break;
    out.append(reinterpret_cast<char*>(b), *r);
  }
  return out;
}

int statusOf(const std::string& answer) { return answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : -1; }
std::string bodyOf(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

}  // namespace

TEST(RequestChecks, HostOriginAndFetchSiteTable) {
  scriptedHost host;
  auto hub = std::make_shared<agent::SessionHub>(false, agent::Permissions{});
  appHarness app(host, {.ShowHost = true, .Sessions = hub});
  const std::string P = std::to_string(app.port);

  struct route {
    std::string method, path;
    bool page;       // the pages and the favicon: any origin may load them
    int usualStatus;  // the answer when nothing is refused
  };
  std::vector<route> routes = {
      {"GET", "/", true, 200},
      {"GET", "/favicon.ico", true, 200},
      {"GET", "/state", false, 200},
      {"GET", "/hoststatus", false, 200},
      {"GET", "/stream", false, 409},
      {"GET", "/tiles", false, 409},
      {"POST", "/connect", false, 400},
      {"POST", "/sessions/kill", false, 400},
  };
  auto request = [&](const route& r, const std::string& hostHeader, const std::string& origin,
                     const std::string& site) {
    std::string req = r.method + " " + r.path + " HTTP/1.1\r\nConnection: close\r\n" + TokenLine;
    if (!hostHeader.empty()) req += "Host: " + hostHeader + "\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    if (!site.empty()) req += "Sec-Fetch-Site: " + site + "\r\n";
    if (r.method == "POST") req += "Content-Length: 0\r\n";
    return roundTrip(app.addr, req + "\r\n");
  };

  struct hostCase {
    std::string host;
    bool ok;
  };
  std::vector<hostCase> hosts = {
      {"127.0.0.1:" + P, true},  {"localhost:" + P, true},   {"LocalHost:" + P, true},
      {"[::1]:" + P, true},      {"", false},                {"127.0.0.1", false},
      {"evil.example:" + P, false}, {"127.0.0.1:1", false},  {"127.0.0.1:" + P + ".evil.example", false},
  };
  for (const auto& r : routes) {
    for (const auto& h : hosts) {
      std::string got = request(r, h.host, "", "");
      std::string what = r.method + " " + r.path + " Host=" + h.host;
      if (h.ok) {
        EXPECT_EQ(statusOf(got), r.usualStatus) << what;
      } else {
        EXPECT_EQ(statusOf(got), 403) << what;
        EXPECT_EQ(bodyOf(got), "forbidden host\n") << what;
      }
    }
  }

  struct originCase {
    std::string origin, site;
    bool ok;
  };
  std::vector<originCase> origins = {
      {"", "", true},
      {"http://127.0.0.1:" + P, "same-origin", true},
      {"http://localhost:" + P, "", true},
      {"", "none", true},  // typed into the address bar
      {"http://evil.example", "", false},
      {"null", "", false},
      {"https://127.0.0.1:" + P, "", false},
      {"http://127.0.0.1:" + P, "cross-site", false},
      {"", "same-site", false},
      {"", "cross-site", false},
  };
  for (const auto& r : routes) {
    for (const auto& o : origins) {
      std::string got = request(r, "127.0.0.1:" + P, o.origin, o.site);
      std::string what = r.method + " " + r.path + " Origin=" + o.origin + " Sec-Fetch-Site=" + o.site;
      if (o.ok || r.page) {
        EXPECT_EQ(statusOf(got), r.usualStatus) << what;
      } else {
        EXPECT_EQ(statusOf(got), 403) << what;
        EXPECT_EQ(bodyOf(got), "forbidden origin\n") << what;
      }
    }
  }
  EXPECT_TRUE(hub->List().empty());
}

TEST(RequestChecks, BodiesAreBoundedBeforeTheyAreRead) {
  scriptedHost host;
  appHarness app(host);
  const std::string H = "Host: " + app.addr + "\r\n" + TokenLine;

  // A declared size above the bound: refused before a byte of the body.
  std::string got = roundTrip(app.addr, "POST /connect HTTP/1.1\r\n" + H + "Content-Length: 3145728\r\n\r\n");
  EXPECT_EQ(statusOf(got), 413) << got;
  EXPECT_EQ(bodyOf(got), "request body too large\n");

  // With Expect, the refusal comes instead of "100 Continue".
  got = roundTrip(app.addr, "POST /input HTTP/1.1\r\n" + H + "Content-Length: 3145728\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(statusOf(got), 413) << got;

  // A 3 MiB chunked body: the answer comes while most of it is unsent, and
  // the connection ends.
  auto s = base::DialTCP(app.addr, base::Background());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write(AsBytes("POST /message HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n")));
  std::string piece(64 * 1024, 'x');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  size_t sent = 0;
  while (sent < (1 << 20) + piece.size()) {
    ASSERT_TRUE((*s)->Write(AsBytes(size + piece + "\r\n")));
    sent += piece.size();
  }
  std::string answer;
  for (;;) {
    (*s)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
    uint8_t b[4096];
    auto r = (*s)->Read(b, sizeof b);
    if (!r) {
      EXPECT_FALSE(r.error().Is(kTimeout)) << "the connection stayed open";
      break;
    }
    answer.append(reinterpret_cast<char*>(b), *r);
  }
  EXPECT_LT(sent, 3u << 20);
  EXPECT_EQ(statusOf(answer), 413) << answer;
  EXPECT_EQ(bodyOf(answer), "request body too large\n");

  // A chunked multipart body of empty parts counts its delimiters and part
  // headers too: refused once past the bound, not read to its end.
  {
    auto m = base::DialTCP(app.addr, base::Background());
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->Write(AsBytes("POST /message HTTP/1.1\r\n" + H +
                                    "Content-Type: multipart/form-data; boundary=B\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n")));
    std::string parts;
    for (int i = 0; i < 1000; i++) parts += "--B\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n\r\n";
    char head[16];
    std::snprintf(head, sizeof head, "%zx\r\n", parts.size());
    size_t partsSent = 0;
    std::string reply;
    while (partsSent < (8u << 20)) {
      if (!(*m)->Write(AsBytes(head + parts + "\r\n"))) break;  // the server ended the connection
      partsSent += parts.size();
    }
    for (;;) {
      (*m)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
      uint8_t b[4096];
      auto r = (*m)->Read(b, sizeof b);
      if (!r) break;
      reply.append(reinterpret_cast<char*>(b), *r);
    }
    // Without them counted, the parts would add nothing and the body (never
    // ended here) would run into the read time-out instead: 400.
    EXPECT_EQ(statusOf(reply), 413) << reply;
  }

  // A body on a method whose body no route reads is refused, and never
  // becomes a request of its own.
  std::string smuggled = "GET /favicon.ico HTTP/1.1\r\n" + H + "\r\n";
  got = roundTrip(app.addr, "GET /state HTTP/1.1\r\n" + H + "Content-Length: " + std::to_string(smuggled.size()) +
                                "\r\n\r\n" + smuggled);
  EXPECT_EQ(statusOf(got), 400);
  EXPECT_EQ(got.find("image/png"), std::string::npos) << got;

  // A declared size that is not a number.
  got = roundTrip(app.addr, "POST /connect HTTP/1.1\r\n" + H + "Content-Length: 12abc\r\n\r\n");
  EXPECT_EQ(statusOf(got), 400) << got;
}

TEST(RequestChecks, UnusualMethodsAreRouted) {
  scriptedHost host;
  appHarness app(host);
  const std::string H = "Host: " + app.addr + "\r\nConnection: close\r\n" + TokenLine;
  EXPECT_EQ(bodyOf(roundTrip(app.addr, "TRACE /connect HTTP/1.1\r\n" + H + "\r\n")), "POST only\n");
  EXPECT_EQ(statusOf(roundTrip(app.addr, "DELETE /state HTTP/1.1\r\n" + H + "\r\n")), 200);
  EXPECT_EQ(statusOf(roundTrip(app.addr, "OPTIONS /favicon.png HTTP/1.1\r\n" + H + "\r\n")), 200);
}

// The app token: without it nothing is served; the entry address sets the
// cookie and sends the browser on without the token in the address.
TEST(RequestChecks, AppTokenTable) {
  scriptedHost host;
  auto hub = std::make_shared<agent::SessionHub>(true, agent::Permissions{});
  hub->add("s1");
  appHarness app(host, {.ShowHost = true, .Sessions = hub});
  const std::string H = "Host: " + app.addr + "\r\nConnection: close\r\n";
  const std::string cookie = "tavmir_token_" + std::to_string(app.port);
  const std::string wrong(64, 'b');
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // expected body, or a part of it for pages
  };
  const Case cases[] = {
      {"no token, api", "GET /hoststatus HTTP/1.1\r\n" + H + "\r\n", 403, "forbidden\n"},
      {"no token, decide", "POST /sessions/decide HTTP/1.1\r\n" + H + "Content-Length: 13\r\n\r\nid=s1&allow=1", 403,
       "forbidden\n"},
      {"no token, page", "GET / HTTP/1.1\r\n" + H + "\r\n", 403, "Доступ только из приложения"},
      {"wrong header", "GET /state HTTP/1.1\r\n" + H + "X-Tavmir-Token: " + wrong + "\r\n\r\n", 403, "forbidden\n"},
      {"short header", "GET /state HTTP/1.1\r\n" + H + "X-Tavmir-Token: aaaa\r\n\r\n", 403, "forbidden\n"},
      {"wrong token in the address", "GET /?token=" + wrong + " HTTP/1.1\r\n" + H + "\r\n", 403,
       "Доступ только из приложения"},
      {"cookie of another port", "GET /state HTTP/1.1\r\n" + H + "Cookie: tavmir_token_1=" + TestToken + "\r\n\r\n",
       403, "forbidden\n"},
      {"right cookie among others",
       "GET /state HTTP/1.1\r\n" + H + "Cookie: a=b; " + cookie + "=" + TestToken + "; c=d\r\n\r\n", 200,
       "{\"connected\":false}\n"},
      {"right header", "GET /state HTTP/1.1\r\n" + H + TokenLine + "\r\n", 200, "{\"connected\":false}\n"},
      {"entry address by POST", "POST /?token=" + TestToken + " HTTP/1.1\r\n" + H + "Content-Length: 0\r\n\r\n", 403,
       "Доступ только из приложения"},
      {"foreign host with the token", "GET /state HTTP/1.1\r\nHost: evil.example:80\r\n" + TokenLine + "\r\n", 403,
       "forbidden host\n"},
  };
  for (const auto& c : cases) {
    auto got = roundTrip(app.addr, c.request);
    EXPECT_EQ(statusOf(got), c.status) << c.name << "\n" << got;
    EXPECT_NE(bodyOf(got).find(c.body), std::string::npos) << c.name << "\n" << got;
  }
  EXPECT_FALSE(hub->decisionFor("s1").decided) << "a request without the token decided a session";

  // The entry address: cookie and a redirect to the path alone.
  auto entry = roundTrip(app.addr, "GET /?token=" + TestToken + " HTTP/1.1\r\n" + H + "\r\n");
  EXPECT_EQ(statusOf(entry), 303) << entry;
  EXPECT_NE(entry.find("Location: /\r\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Set-Cookie: " + cookie + "=" + TestToken + "; HttpOnly; SameSite=Strict; Path=/\r\n"),
            std::string::npos)
      << entry;
  // A path that is not a route of the app never leads elsewhere.
  auto away = roundTrip(app.addr, "GET //evil.example/x?token=" + TestToken + " HTTP/1.1\r\n" + H + "\r\n");
  EXPECT_EQ(statusOf(away), 303) << away;
  EXPECT_NE(away.find("Location: /\r\n"), std::string::npos) << away;
  auto state = roundTrip(app.addr, "GET /state?token=" + TestToken + " HTTP/1.1\r\n" + H + "\r\n");
  EXPECT_NE(state.find("Location: /state\r\n"), std::string::npos) << state;
  EXPECT_FALSE(app.logs.Contains(TestToken)) << "the token reached the log";
}

// Headers that the checks read may come once only; a POST without any
// length has an empty body instead of waiting for the connection's end.
TEST(RequestChecks, DuplicateHeadersAndBodilessPosts) {
  scriptedHost host;
  appHarness app(host);
  const std::string H = "Host: " + app.addr + "\r\nConnection: close\r\n" + TokenLine;
  const std::string origin = "Origin: http://" + app.addr + "\r\n";
  struct Case {
    std::string name, extra;
  };
  for (const auto& c : {Case{"Host", "Host: " + app.addr + "\r\n"}, Case{"Origin", origin + origin},
                        Case{"Sec-Fetch-Site", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n"},
                        Case{"Content-Length", "Content-Length: 0\r\nContent-Length: 5\r\n"}}) {
    auto got = roundTrip(app.addr, "GET /state HTTP/1.1\r\n" + H + c.extra + "\r\n");
    EXPECT_EQ(statusOf(got), 400) << c.name << "\n" << got;
  }
  // No length at all: the route sees an empty body and answers at once.
  // (Waiting for a body up to the connection's end would time out as 400.)
  auto got = roundTrip(app.addr, "POST /message HTTP/1.1\r\n" + H + "\r\n", 5s);
  EXPECT_EQ(statusOf(got), 409) << got;
  EXPECT_EQ(bodyOf(got), "not connected\n") << got;
}
