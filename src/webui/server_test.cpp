// App server routes: connect, pages, favicon, state, cursor, input, chat,
// privacy, the device book, the local host's sessions and status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "webui/app_harness.h"
#include "webui/pages.h"

using namespace tavmir;
using namespace tavmir::webui;
using namespace tavmir::webui::testing;
using namespace std::chrono_literals;
using protocol::AppType;

namespace {

// waitUntil polls cond for up to timeout.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  // The deadline is on the steady clock, so a change of the system time neither cuts the wait
  // short nor stretches it.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

}  // namespace

// Follows the form fields to two points: the request the relay received shows the target and code,
// and the options recorded at the dial show the password.
TEST(AppServer, ConnectFieldsReachRelayAndHost) {
  struct tc {
    std::string name, id, code, password;
    std::string wantTarget, wantCode, wantPassword;
  };
  // The page sends its one field as both code and password: only text
  // shaped like a connection code is offered to the relay.
  std::vector<tc> cases = {
      {"grouped id, padded code", " 123 456 789 ", " 424242 ", " 424242 ", "123456789", "424242", " 424242 "},
      {"password only", "123456789", "", "secret pw ", "123456789", "", "secret pw "},
      {"password in both fields", "123456789", "correct horse", "correct horse", "123456789", "", "correct horse"},
      {"seven digits are no code", "123456789", "1234567", "1234567", "123456789", "", "1234567"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh host and app: a server that is connected answers OK before it dials,
    // so a shared one would record nothing for the second case.
    scriptedHost host;
    appHarness app(host);
    auto cl = app.client();
    auto r = cl.Post("/connect", httplib::Params{{"id", c.id}, {"code", c.code}, {"password", c.password}});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 204) << c.name << ": " << r->body;
    // Fatal, because the lines below index element 0.
    ASSERT_EQ(host.connects().size(), 1u) << c.name;
    EXPECT_EQ(host.connects()[0].targetId, c.wantTarget) << c.name;
    // The padded case shows that blanks go before the shape check: " 424242 " is eight characters
    // long, and codeShaped would have turned it into an empty code. The password keeps its blanks.
    EXPECT_EQ(host.connects()[0].code, c.wantCode) << c.name;
    ASSERT_EQ(host.dialed().size(), 1u);
    EXPECT_EQ(host.dialed()[0].Password, c.wantPassword) << c.name;
    EXPECT_TRUE(app.srv->isConnected());
  }
}

TEST(AppServer, ConnectRefusals) {
  // Only code 000000 is refused, so the same host can still accept the connect at the end of the
  // test.
  scriptedHost host({.refuse = [](const protocol::ConnectReq& r) -> std::optional<protocol::ErrorMsg> {
    if (r.code == "000000") return protocol::ErrorMsg{"bad-code", "wrong connection code"};
    return std::nullopt;
  }});
  appHarness app(host);
  auto cl = app.client();
  struct tc {
    std::string name;
    httplib::Params form;
    int status;
    std::string body;
  };
  std::vector<tc> cases = {
      {"no id", {{"id", " "}, {"code", "424242"}}, 400, "укажите ID и код или пароль\n"},
      {"neither code nor password", {{"id", "123456789"}, {"code", "  "}}, 400, "укажите ID и код или пароль\n"},
      {"relay refuses", {{"id", "123456789"}, {"code", "000000"}, {"password", "000000"}}, 502,
       "bad-code: wrong connection code\n"},
  };
  // The cases share one server, which works because none of them connects; a success would make
  // every later post return 204.
  for (const auto& c : cases) {
    auto r = cl.Post("/connect", c.form);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  auto get = cl.Get("/connect");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST only\n");
  // A failed attempt keeps nothing: the next one connects.
  EXPECT_FALSE(app.srv->isConnected());
  // connect stores sess and sets connected only after the dial has succeeded, so a refusal leaves
  // both untouched and this attempt dials again.
  auto ok = app.connect();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204) << ok->body;
}

TEST(AppServer, ConnectFormsFromQueryUrlEncodedAndMultipart) {
  // Kind 0 carries the fields in the query with "+" for a blank, kind 1 in a URL-encoded body with
  // "%20", kind 2 as multipart parts. All three must end as target 123456789 and code 424242.
  for (int kind = 0; kind < 3; kind++) {
    scriptedHost host;
    appHarness app(host);
    auto cl = app.client();
    cl.set_url_encode(false);  // the query is sent as written
    httplib::MultipartFormDataItems items = {{"id", "123 456 789", "", ""}, {"code", "424242", "", ""}};
    auto r = kind == 0   ? cl.Post("/connect?id=123+456+789&code=424242", "", "text/plain")
             : kind == 1 ? cl.Post("/connect", "id=123%20456%20789&code=424242&password=a%26b",
                                   "application/x-www-form-urlencoded")
                         : cl.Post("/connect", items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << kind << ": " << r->body;
    ASSERT_EQ(host.connects().size(), 1u);
    EXPECT_EQ(host.connects()[0].targetId, "123456789");
    EXPECT_EQ(host.connects()[0].code, "424242");
  }
}

TEST(AppServer, OneSessionForRepeatedAndOverlappingConnects) {
  // The delayed monitor list keeps the first attempt inside connect, holding connectMu, long
  // enough for the other posts to overlap with it.
  scriptedHost host({.monitorsDelay = 300ms});
  appHarness app(host);
  std::vector<std::thread> posts;
  // Sized before the threads start: each one writes only its own element, so no lock is needed,
  // and the values are read after the joins.
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; i++) {
    posts.emplace_back([&, i] {
      auto r = app.connect();
      // A post without any answer becomes -1, which fails the comparison with 204 below.
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : posts) t.join();
  for (int s : statuses) EXPECT_EQ(s, 204);
  // Another ID still gets 204, because connect checks connected before it looks at its arguments.
  // The counts below show that no second session was opened.
  auto again = app.connect("987654321");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
  EXPECT_EQ(host.sessions(), 1);
  EXPECT_EQ(host.connects().size(), 1u);
  EXPECT_EQ(host.countOf(protocol::AppMonitorsReq), 1u);
}

TEST(AppServer, PagesBeforeAndAfterConnecting) {
  // The name holds the five characters that HTML escaping has to replace: the two angle brackets,
  // the apostrophe, the double quote and the ampersand.
  scriptedHost host({.deviceName = "<b>Ann's \"PC\" & co</b>"});
  appHarness app(host, {.Monitor = 1});
  auto cl = app.client();
  // The last three paths are real routes only with a device book, a session hub or ShowHost. None
  // is set here, so they give the app page like an unknown path.
  for (const char* path : {"/", "/no/such/page", "/devices", "/sessions", "/hoststatus"}) {
    auto r = cl.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body, appPage()) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  }
  auto st = cl.Get("/state");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->body, "{\"connected\":false}\n");
  EXPECT_EQ(st->get_header_value("Content-Type"), "application/json");

  ASSERT_EQ(app.connect()->status, 204);
  EXPECT_EQ(cl.Get("/state")->body, "{\"connected\":true}\n");
  auto page = cl.Get("/anything");
  ASSERT_TRUE(page);
  // The expected page is built from the name already escaped and the monitor index 1 from the
  // options, then compared as a whole.
  auto want = fillTemplate(tileViewerPage(), "&lt;b&gt;Ann&#39;s &#34;PC&#34; &amp; co&lt;/b&gt;", 1);
  ASSERT_TRUE(want);
  EXPECT_EQ(page->body, *want);
  EXPECT_EQ(page->body.find("<b>Ann"), std::string::npos);
  // The log uses quoteText instead of HTML escaping: inner double quotes get a backslash, while
  // the angle brackets and the ampersand stay as they are.
  EXPECT_TRUE(app.logs.Contains("connected to \"<b>Ann's \\\"PC\\\" & co</b>\" (session s1)"));
}

TEST(AppServer, FaviconIsPng) {
  scriptedHost host;
  appHarness app(host);
  auto cl = app.client();
  // Browsers ask for /favicon.ico on their own, so that path serves the same PNG, with the PNG
  // content type despite its ending.
  for (const char* path : {"/favicon.png", "/favicon.ico"}) {
    auto r = cl.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(r->get_header_value("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(r->body, faviconPNG());
  }
}

TEST(AppServer, SessionRoutesNeedAConnection) {
  scriptedHost host;
  appHarness app(host);
  auto cl = app.client();
  for (const char* path : {"/input", "/message", "/privacy"}) {
    // This body has no text field, which "/message" rejects with 400 once connected. Getting 409
    // here shows that the connection is checked before the body.
    auto r = cl.Post(path, "{\"kind\":\"move\"}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << path;
    EXPECT_EQ(r->body, "not connected\n");
    // Still not connected, yet the answer is 405 and not 409: the method is checked first.
    auto g = cl.Get(path);
    EXPECT_EQ(g->status, 405) << path;
    EXPECT_EQ(g->body, "POST only\n");
  }
}

TEST(AppServer, InputChatAndPrivacyReachTheHost) {
  scriptedHost host;
  appHarness app(host, {.Monitor = 0});
  ASSERT_EQ(app.connect()->status, 204);
  auto cl = app.client();

  // The monitor is always the one being viewed.
  auto r = cl.Post("/input", R"({"kind":"move","monitor":3,"x":0.25,"y":0.5,"extra":1})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204) << r->body;
  // Empty, not JSON, not an object, and a field of the wrong type. None of these may reach the
  // host, which the exact list at the end confirms.
  for (const char* bad : {"", "not json", "[1]", R"({"kind":5})"}) {
    auto b = cl.Post("/input", bad, "application/json");
    EXPECT_EQ(b->status, 400) << bad;
    EXPECT_EQ(b->body, "bad request\n");
  }
  EXPECT_EQ(cl.Post("/message", R"({"text":"hello"})", "application/json")->status, 204);
  for (const char* bad : {R"({"text":""})", "{}", "nope"}) EXPECT_EQ(cl.Post("/message", bad, "text/plain")->status, 400);

  // Only "1" turns a privacy flag on.
  EXPECT_EQ(cl.Post("/privacy", httplib::Params{{"blank", "true"}, {"block", "1"}})->status, 204);
  // A flag that is missing counts as off, so this post turns blanking on and also sends blockInput
  // as false, undoing the post before it.
  EXPECT_EQ(cl.Post("/privacy?blank=1", "", "text/plain")->status, 204);

  // The privacy messages are posted last, so waiting for the second one gives the earlier input
  // and chat time to arrive as well.
  ASSERT_TRUE(host.waitFor(protocol::AppPrivacySet, 2));
  std::vector<std::string> bodies;
  for (auto& m : host.received()) {
    // The host also receives the monitor list request and other session traffic, which is left out
    // of the comparison.
    if (m.type == protocol::AppInputEvent || m.type == protocol::AppChat || m.type == protocol::AppPrivacySet) {
      bodies.emplace_back(AsString(m.body));
    }
  }
  // Compares order and count too. The move event has lost the unknown field and its monitor 3: the
  // viewed monitor is 0, which the encoded event leaves out.
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"kind":"move","x":0.25,"y":0.5})", R"({"text":"hello"})",
                                              R"({"blank":false,"blockInput":true})",
                                              R"({"blank":true,"blockInput":false})"}));
}

TEST(AppServer, SendFailureIs502) {
  scriptedHost host;
  appHarness app(host);
  ASSERT_EQ(app.connect()->status, 204);
  host.stop();  // the host and relay are gone
  auto cl = app.client();
  // A send may still succeed just after the stop, so the post is repeated until the failure shows.
  ASSERT_TRUE(waitUntil([&] {
    auto r = cl.Post("/input", R"({"kind":"move"})", "application/json");
    return r && r->status == 502;
  }));
  // Still connected: the viewer page keeps being served.
  EXPECT_TRUE(app.srv->isConnected());
}

TEST(AppServer, CursorIsAFractionOfTheViewedMonitor) {
  scriptedHost::Options ho;
  ho.monitors = {{0, "Display 1", 800, 600, true}, {1, "Display 2", 1000, 500, false}};
  struct tc {
    std::string name;
    int monitor;
    std::string want;
  };
  // The report is x 250, y 600. On monitor 1 (1000 by 500) that gives 250/1000 = 0.25 and 600/500
  // = 1.2, so values past the edge are not clamped. Monitor 7 matches no entry, so connect leaves
  // width and height at 0 and the position is reported as 0.
  std::vector<tc> cases = {
      {"viewed monitor known", 1, "{\"visible\":true,\"x\":0.25,\"y\":1.2}\n"},
      {"viewed monitor not listed", 7, "{\"visible\":true,\"x\":0,\"y\":0}\n"},
  };
  for (const auto& c : cases) {
    scriptedHost host(ho);
    appHarness app(host, {.Monitor = c.monitor});
    auto cl = app.client();
    // Before any report, and before the monitor list is known.
    EXPECT_EQ(cl.Get("/cursor")->body, "{\"visible\":false,\"x\":0,\"y\":0}\n");
    ASSERT_EQ(app.connect()->status, 204);
    // connect sets OnCursor before it starts the stream, so a report sent once streaming is on
    // finds its handler in place.
    ASSERT_TRUE(host.waitStreaming(true));
    host.send(protocol::AppCursor, protocol::Encode(protocol::Cursor{250, 600, true}));
    // The report arrives on another thread, hence the polling. setCursor stores the whole report
    // under one lock, so once visible is true the position belongs to it as well.
    ASSERT_TRUE(waitUntil([&] { return cl.Get("/cursor")->body.find("true") != std::string::npos; })) << c.name;
    EXPECT_EQ(cl.Get("/cursor")->body, c.want) << c.name;
  }
}

TEST(AppServer, DevicesWithoutABookFallToThePage) {
  scriptedHost host;
  appHarness app(host);
  auto cl = app.client();
  auto r = cl.Get("/devices");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Without a book even this POST falls through to the page, so it gives 200 and not the 204 of
  // the real route.
  EXPECT_EQ(cl.Post("/devices/remove", httplib::Params{{"id", "1"}})->status, 200);
}

TEST(AppServer, DeviceBookRoutes) {
  tempDir dir;
  std::string book = dir.path + "/devices.json";
  scriptedHost host;
  appHarness app(host, {.BookPath = book});
  auto cl = app.client();
  struct tc {
    std::string name;
    std::string method, path;
    httplib::Params form;
    int status;
    std::string body;
  };
  // The cases share one book and run in order: the two adds must come first, because the later
  // favourite cases refer to their entries.
  std::vector<tc> cases = {
      {"add with blanks", "POST", "/devices", {{"id", " 123 456 789 "}, {"alias", "  <Office>  "}}, 204, ""},
      {"add second", "POST", "/devices", {{"id", "555000111"}}, 204, ""},
      {"no id", "POST", "/devices", {{"id", "   "}}, 400, "id required\n"},
      {"fav word is not 1", "POST", "/devices/fav", {{"id", "555 000 111"}, {"fav", "true"}}, 204, ""},
      {"fav", "POST", "/devices/fav", {{"id", "123 456 789"}, {"fav", "1"}}, 204, ""},
      {"fav unknown", "POST", "/devices/fav", {{"id", "999"}, {"fav", "1"}}, 204, ""},
      {"fav no id", "POST", "/devices/fav", {}, 400, "id required\n"},
      {"remove no id", "POST", "/devices/remove", {}, 400, "id required\n"},
      {"devices wrong method", "PUT", "/devices", {}, 405, "GET or POST\n"},
      {"fav wrong method", "GET", "/devices/fav", {}, 405, "POST only\n"},
      {"remove wrong method", "GET", "/devices/remove", {}, 405, "POST only\n"},
  };
  for (const auto& c : cases) {
    auto r = c.method == "POST" ? cl.Post(c.path, c.form) : c.method == "PUT" ? cl.Put(c.path, c.form) : cl.Get(c.path);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
  }
  auto list = cl.Get("/devices");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(list->body,
            "[{\"id\":\"555000111\"},{\"id\":\"123456789\",\"alias\":\"\\u003cOffice\\u003e\",\"fav\":true}]\n");

  // A successful connect marks the entry as used, and it sorts first.
  ASSERT_EQ(app.connect("555 000 111")->status, 204);
  auto after = cl.Get("/devices")->body;
  // The value of lastUsed depends on the clock, so only the start of the list is compared; rfind
  // with position 0 matches nowhere but at the beginning.
  EXPECT_EQ(after.rfind("[{\"id\":\"555000111\",\"lastUsed\":", 0), 0u) << after;

  EXPECT_EQ(cl.Post("/devices/remove", httplib::Params{{"id", "123456789"}})->status, 204);
  EXPECT_EQ(cl.Get("/devices")->body.find("123456789"), std::string::npos);
}

TEST(AppServer, DeviceBookSaveFailureIs500) {
  tempDir dir;
  // The book's folder is a file, so nothing can be saved.
  std::ofstream(dir.path + "/blocker") << "x";
  scriptedHost host;
  // The unusable path does not stop the server from starting; the error appears only when an entry
  // has to be saved.
  appHarness app(host, {.BookPath = dir.path + "/blocker/devices.json"});
  auto r = app.client().Post("/devices", httplib::Params{{"id", "123456789"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->body.empty());
}

TEST(AppServer, SessionRoutesDriveTheHub) {
  auto hub = std::make_shared<agent::SessionHub>(true, agent::Permissions{});
  // The inner blank matters: session IDs are trimmed at the ends only, while device IDs lose all
  // their blanks. Treated like a device ID, "s a" would become "sa" and not be found.
  hub->add("s a");
  hub->add("s-b");
  scriptedHost host;
  appHarness app(host, {.Sessions = hub});
  auto cl = app.client();
  auto list = cl.Get("/sessions");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(list->body, agent::EncodeSessionList(hub->List()) + "\n");

  // Session IDs keep inner blanks; only "1" grants.
  EXPECT_EQ(cl.Post("/sessions/decide", httplib::Params{{"id", " s a "}, {"allow", "1"}, {"files", "1"}, {"audio", "yes"}})
                ->status,
            204);
  auto d = hub->decisionFor("s a");
  EXPECT_TRUE(d.decided);
  EXPECT_TRUE(d.allow);
  // Only files was sent as "1". The "yes" for audio counts as no, and permissions missing from the
  // form stay off.
  EXPECT_EQ(d.perms, (agent::Permissions{false, false, true, false}));
  EXPECT_EQ(cl.Post("/sessions/kill", httplib::Params{{"id", "s-b"}})->status, 204);
  // Killing a session is recorded as a decision that refuses it.
  EXPECT_TRUE(hub->decisionFor("s-b").decided);
  EXPECT_FALSE(hub->decisionFor("s-b").allow);
  // IDs the hub does not list are refused and leave nothing behind.
  for (const char* path : {"/sessions/decide", "/sessions/kill"}) {
    auto r = cl.Post(path, httplib::Params{{"id", "unknown"}});
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "unknown session\n") << path;
  }
  EXPECT_FALSE(hub->decisionFor("unknown").decided);

  for (const char* path : {"/sessions/decide", "/sessions/kill"}) {
    // A blank ID is rejected before the hub is asked, so the answer is "id required" and not
    // "unknown session".
    EXPECT_EQ(cl.Post(path, httplib::Params{{"id", "  "}})->body, "id required\n");
    EXPECT_EQ(cl.Get(path)->status, 405);
  }
}

TEST(AppServer, HostStatus) {
  scriptedHost host;
  appHarness app(host, {.ShowHost = true});
  auto cl = app.client();
  // Before the first SetHostStatus the route already answers, with a default status in which every
  // key is present.
  auto r = cl.Get("/hoststatus");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            "{\"deviceId\":\"\",\"name\":\"\",\"fingerprint\":\"\",\"unattended\":false,\"online\":false,\"code\":\"\","
            "\"codeTtlSec\":0}\n");
  // The status changes while the window is open, and a cached copy would hide an update such as
  // the one below.
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  app.srv->SetHostStatus({"123 456 789", "Desk <1>", "ab", true, false, "", 600});
  EXPECT_EQ(cl.Get("/hoststatus")->body,
            "{\"deviceId\":\"123 456 789\",\"name\":\"Desk \\u003c1\\u003e\",\"fingerprint\":\"ab\",\"unattended\":true,"
            "\"online\":false,\"code\":\"\",\"codeTtlSec\":600}\n");
}

TEST(AppServer, MonitorListWaitIsBoundedAndClosesTheSession) {
  // A host that never lists its monitors: the attempt ends when the server
  // closes, instead of holding the connect request for ever.
  scriptedHost host({.answerMonitors = false});
  appHarness app(host);
  // connect blocks its caller while it waits for the monitor list, so Close has to come from a
  // second thread. Waiting for the request first makes sure that Close lands during that wait and
  // not before the dial.
  std::thread closer([&] {
    ASSERT_TRUE(host.waitFor(protocol::AppMonitorsReq));
    // sess is still null at this point, so closeSession cannot close the session directly. Its
    // cancelAll ends ctx, the OnCancel hook in connect closes the session, Monitors returns, and
    // the ended ctx selects the "server closed" text over the timeout one.
    app.srv->Close();
  });
  auto r = app.connect();
  // Joined before the first ASSERT, since leaving the test with a joinable std::thread would
  // terminate the whole test program.
  closer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "webui: server closed\n");
  EXPECT_FALSE(app.srv->isConnected());
}
