/*
 * Tests the session through HandleData and its frame writer, with no sockets: Harness builds an
 * AgentSession with a real hub and services, collects what it writes, and plays the viewer with
 * the real cipher. handshake must come before send, auth or replies, since these need the viewer's
 * keys. Frames are handled inside the call, so replies can be read as soon as send returns. Two
 * further tests drive AuthLimiter, one directly with a hand-moved clock and one through several
 * sessions.
 */
#include "agent/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "authn/internal.h"
#include "base/encoding.h"
#include "protocol/framed_conn.h"
#include "desktop/fake_capturer.h"
#include "protocol/records.h"

namespace tavmir::agent {
namespace {

using namespace protocol;
using namespace std::chrono_literals;


std::string hashOf(const std::string& password) {
  // Few iterations keep the tests fast; verification uses the stored count.
  auto h = authn::internal::hashPassword(password, AsBytes("0123456789abcdef"), 1000);
  EXPECT_TRUE(h);
  return *h;
}

// Harness drives one agent session as the relay loop would, and plays the
// viewer's side of the handshake with the real ciphers.
struct Harness {
  base::CaptureSink logs;
  base::Logger log{logs.sink()};
  std::shared_ptr<SessionHub> hub;
  secure::Identity identity;
  std::vector<Frame> written;  // frames the session wrote to the relay
  // Index in written of the first frame not yet read; handshake moves it by one and replies to the
  // end.
  size_t readUpTo = 0;
  std::unique_ptr<AgentSession> session;
  secure::KeyPair viewer;
  std::optional<secure::Session> vs;
  KeyAuth keyAuth;
  std::mutex mu;  // guards written

  explicit Harness(std::string hash = "", std::string totp = "", bool consent = false,
                   std::chrono::milliseconds consentTimeout = 5s, std::function<std::chrono::system_clock::time_point()> now = nullptr,
                   std::shared_ptr<AuthLimiter> limiter = nullptr) {
    hub = std::make_shared<SessionHub>(consent, Permissions{});
    identity = *secure::NewIdentityKey();
    auto eph = secure::GenerateEphemeral();
    EXPECT_TRUE(eph);
    SessionConfig cfg;
    cfg.tag = "t1";
    cfg.ephemeral = std::move(*eph);
    cfg.identityPrivate = identity.privateKey;
    cfg.passwordHash = std::move(hash);
    cfg.totpSecret = std::move(totp);
    cfg.needConsent = consent;
    cfg.hub = hub;
    cfg.consentTimeout = consentTimeout;
    cfg.now = std::move(now);
    cfg.limiter = std::move(limiter);
    ServiceFactories f;
    f.capturer = [] {
      return std::make_unique<desktop::FakeCapturer>(std::vector<desktop::Monitor>{{0, "Display 1", 0, 0, 800, 600, true}});
    };
    // With consent on, the services start with no permissions, so anything later allowed must come
    // from the decision applied by HandleData.
    auto svc = std::make_unique<Services>(log, consent ? Permissions::None() : Permissions{}, f);
    FrameWriter w = [this](MsgType t, ByteView p) -> Status {
      std::lock_guard lock(mu);
      // The payload is copied because the view refers to a temporary that is gone once the writer
      // returns.
      written.push_back({t, Bytes(p.begin(), p.end())});
      return OK();
    };
    session = std::make_unique<AgentSession>(std::move(cfg), std::move(svc), w, log);
    hub->add("t1");
    viewer = *secure::GenerateEphemeral();
  }

  Status offer(ByteView key) {
    Bytes frame{AppKeyOffer};
    frame.insert(frame.end(), key.begin(), key.end());
    return session->HandleData(frame);
  }

  void handshake() {
    ASSERT_TRUE(offer(viewer.publicKey));
    ASSERT_FALSE(session->awaitingKey());
    std::lock_guard lock(mu);
    ASSERT_GE(written.size(), 1u);
    // Takes just the one clear reply. In a password session a sealed AuthRequired follows it and
    // is left for replies, so those tests call replies before looking for an auth result.
    const Frame& f = written[readUpTo++];
    ASSERT_EQ(f.type, MsgData);
    auto sd = DecodeSessionData(f.payload);
    ASSERT_TRUE(sd);
    ASSERT_EQ(sd->tag, "t1");
    auto app = DecodeApp(sd->frame);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->first, AppKeyAuth);
    auto ka = DecodeAs<KeyAuth>(app->second);
    ASSERT_TRUE(ka);
    keyAuth = *ka;
    ASSERT_TRUE(secure::VerifyHandshake(ka->id, ka->eph, viewer.publicKey, ka->sig));
    auto s = secure::Derive(viewer.privateKey, ka->eph, true);
    ASSERT_TRUE(s);
    vs.emplace(std::move(*s));
  }

  Status send(AppType t, ByteView body = {}) { return session->HandleData(vs->Seal(t, body)); }

  // replies opens every frame written since the last call.
  std::vector<secure::Message> replies() {
    std::lock_guard lock(mu);
    std::vector<secure::Message> out;
    // Frames are opened in the order written, so frames sealed in one order and written in another
    // show up here as a failed open.
    for (; readUpTo < written.size(); readUpTo++) {
      auto sd = DecodeSessionData(written[readUpTo].payload);
      EXPECT_TRUE(sd);
      EXPECT_EQ(sd->tag, "t1");
      auto m = vs->Open(sd->frame);
      EXPECT_TRUE(m) << m.error().message();
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }

  Status auth(const std::string& password, const std::string& code = "") {
    return send(AppAuthSubmit, Encode(AuthSubmit{password, code}));
  }
  // Expects exactly one unread frame, so earlier replies must have been drained. An empty list
  // returns a marker text, since back on an empty vector is undefined.
  std::string lastAuthResult() {
    auto r = replies();
    EXPECT_EQ(r.size(), 1u);
    if (r.empty()) return "<none>";
    EXPECT_EQ(r.back().type, AppAuthResult);
    return std::string(AsString(r.back().body));
  }
};

TEST(SessionTest, FramesBeforeTheKeyExchange) {
  Harness h;
  auto empty = h.session->HandleData({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "tavmir: empty application frame");
  // A sealed-looking frame and any other clear type are dropped silently.
  EXPECT_TRUE(h.session->HandleData(Bytes{SealedMarker, 1, 2, 3}));
  EXPECT_TRUE(h.session->HandleData(Bytes{AppMonitorsReq}));
  EXPECT_TRUE(h.session->awaitingKey());
  // A monitor request gets a reply once the session serves, so an empty list here shows it was
  // dropped.
  EXPECT_TRUE(h.written.empty());
  auto st = h.session->Send(AppChat, {});
  ASSERT_FALSE(st);
}

TEST(SessionTest, WrongKeyLengthKeepsAwaitingThenAGoodOfferWorks) {
  Harness h;
  Bytes shortKey(31, 7);
  EXPECT_FALSE(h.offer(shortKey));
  EXPECT_TRUE(h.session->awaitingKey());
  // handshake reads the first frame written and checks its signature against the good key, so it
  // also proves that the 31-byte offer drew no reply.
  h.handshake();
  EXPECT_EQ(secure::IdentityFingerprint(h.keyAuth.id), secure::IdentityFingerprint(h.identity.publicKey));
  EXPECT_TRUE(h.logs.Contains("session t1 encrypted (X25519 + AES-256-GCM, identity-authenticated)"));
}

TEST(SessionTest, WithoutPasswordRequestsAreServedAtOnce) {
  Harness h;
  h.handshake();
  ASSERT_TRUE(h.send(AppMonitorsReq));
  auto r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, AppMonitors);
  // A frame that does not open is an error; the session stays usable.
  EXPECT_FALSE(h.session->HandleData(Bytes{SealedMarker, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
  // The viewer's cipher did not seal the bad frame, so its own counter has not moved; this request
  // opens only if the failed open left the host's receiving state usable.
  ASSERT_TRUE(h.send(AppMonitorsReq));
  EXPECT_EQ(h.replies().size(), 1u);
}

TEST(SessionTest, OnlyAuthSubmitBeforeAuthentication) {
  Harness h(hashOf("right"));
  h.handshake();
  auto r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, AppAuthRequired);
  EXPECT_EQ(AsString(r[0].body), R"({"password":true,"totp":false})");

  ASSERT_TRUE(h.send(AppMonitorsReq));
  // The request returns success yet gets no reply: before authentication it is dropped, not
  // refused.
  EXPECT_TRUE(h.replies().empty());

  ASSERT_TRUE(h.send(AppAuthSubmit, AsBytes("{broken")));
  EXPECT_EQ(h.lastAuthResult(), R"({"ok":false,"error":"malformed credentials"})");
  // Input that does not decode is answered before evalAuth runs, so it is not counted as a
  // failure.
  EXPECT_EQ(h.session->authFails(), 0);

  ASSERT_TRUE(h.auth("right"));
  EXPECT_EQ(h.lastAuthResult(), R"({"ok":true})");
  EXPECT_TRUE(h.logs.Contains("session t1: unattended access granted"));
  ASSERT_TRUE(h.send(AppMonitorsReq));
  r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, AppMonitors);
}

TEST(SessionTest, FiveFailuresThenTooManyAttempts) {
  Harness h(hashOf("right"));
  h.handshake();
  h.replies();
  for (int i = 1; i <= 5; i++) {
    ASSERT_TRUE(h.auth("wrong"));
    EXPECT_EQ(h.lastAuthResult(), R"({"ok":false,"error":"invalid credentials"})");
    EXPECT_TRUE(h.logs.Contains("session t1: unattended auth: invalid credentials (" + std::to_string(i) + "/5)"));
  }
  // The sixth attempt has the right password but is refused, because the count is checked before
  // the password. A refused attempt adds nothing, so the log still says 5/5.
  ASSERT_TRUE(h.auth("right"));
  EXPECT_EQ(h.lastAuthResult(), R"({"ok":false,"error":"too many attempts"})");
  EXPECT_TRUE(h.logs.Contains("session t1: unattended auth: too many attempts (5/5)"));
  EXPECT_FALSE(h.session->authed());
}

// The device-wide limit: ten failures from any sessions lock every attempt
// out (even the right password) for 30 s, then twice as long while the
// failures go on; a success ends it.
TEST(AuthLimitTest, LockOutDoublesAndASuccessResets) {
  base::CaptureSink logs;
  base::Logger log{logs.sink()};
  auto t = std::chrono::steady_clock::time_point(1h);
  // The clock reads t by reference, so adding to t below moves the limiter's time without waiting.
  AuthLimiter lim(log, [&] { return t; });
  for (int i = 0; i < 9; i++) {
    ASSERT_TRUE(lim.Allowed());
    lim.Failed();
  }
  EXPECT_TRUE(lim.Allowed());
  lim.Failed();  // the tenth
  EXPECT_FALSE(lim.Allowed());
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"unattended access locked for 30s after 10 failed attempts"});
  t += 29s;
  EXPECT_FALSE(lim.Allowed());
  // The lock ends at exactly 30 s: refused at 29, allowed at 30.
  t += 1s;
  ASSERT_TRUE(lim.Allowed());
  lim.Failed();  // failures go on: twice as long
  EXPECT_FALSE(lim.Allowed());
  t += 59s;
  EXPECT_FALSE(lim.Allowed());
  t += 1s;
  ASSERT_TRUE(lim.Allowed());
  // The twelfth failure: the lock-outs after failures 10, 11 and 12 last 30, 60 and 120 s, and
  // each logs one message.
  lim.Failed();
  EXPECT_TRUE(logs.Contains("unattended access locked for 120s after 12 failed attempts"));
  EXPECT_EQ(logs.Messages().size(), 3u);  // once per lock-out
  t += 120s;
  lim.Succeeded();
  for (int i = 0; i < 9; i++) lim.Failed();
  EXPECT_TRUE(lim.Allowed());  // counting starts afresh after a success

  // Failures older than the window no longer count, and the doubling
  // starts again.
  t += 11min;
  // If the nine failures above still counted, this would be the tenth and would lock; being
  // allowed shows that they have expired after 11 minutes.
  lim.Failed();
  EXPECT_TRUE(lim.Allowed());
}

TEST(AuthLimitTest, SharedAcrossSessions) {
  auto limiter = std::make_shared<AuthLimiter>(base::DiscardLogger());
  std::string hash = hashOf("right");
  // Two sessions of five failures each lock the device.
  for (int s = 0; s < 2; s++) {
    Harness h(hash, "", false, 5s, nullptr, limiter);
    h.handshake();
    h.replies();
    for (int i = 0; i < 5; i++) {
      ASSERT_TRUE(h.auth("wrong"));
      h.replies();
    }
  }
  // This session has no failures of its own, so the refusal of the right password can only come
  // from the shared limiter, which outlived the two earlier sessions with 2 x 5 = 10 failures.
  Harness third(hash, "", false, 5s, nullptr, limiter);
  third.handshake();
  third.replies();
  ASSERT_TRUE(third.auth("right"));
  EXPECT_EQ(third.lastAuthResult(), R"({"ok":false,"error":"too many attempts"})");
  EXPECT_FALSE(third.session->authed());
}

TEST(SessionTest, TOTPWrongCodeCountsAsOneFailure) {
  const std::string secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto key = authn::internal::decodeSecret(secret);
  ASSERT_TRUE(key);
  // The code belongs to a 30-second step: 1,700,000,000 / 30 in whole numbers is step 56,666,666,
  // and the fixed clock sits 20 s into it.
  std::string code = authn::internal::hotp(*key, 1'700'000'000 / 30);
  std::string wrong = code == "000000" ? "111111" : "000000";

  Harness h(hashOf("right"), secret, false, 5s, [now] { return now; });
  h.handshake();
  auto r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(AsString(r[0].body), R"({"password":true,"totp":true})");
  ASSERT_TRUE(h.auth("right", wrong));
  EXPECT_EQ(h.lastAuthResult(), R"({"ok":false,"error":"invalid credentials"})");
  EXPECT_EQ(h.session->authFails(), 1);
  ASSERT_TRUE(h.auth("right", code));
  EXPECT_EQ(h.lastAuthResult(), R"({"ok":true})");
}

TEST(SessionTest, ConsentWaitServesWithDecidedPermissions) {
  Harness h("", "", true);
  h.handshake();
  std::thread user([&] {
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard lock(h.mu);
      EXPECT_EQ(h.written.size(), 1u);  // nothing answered while waiting
    }
    // The four flags are control, clipboard, files and audio in that order, so only files is
    // allowed, as the log line below shows.
    EXPECT_TRUE(h.hub->Decide("t1", true, Permissions{false, false, true, false}));
  });
  // send blocks inside HandleData until the hub has a decision, so the decision has to come from
  // the second thread.
  ASSERT_TRUE(h.send(AppMonitorsReq));  // waits for the decision
  user.join();
  auto r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].type, AppMonitors);
  EXPECT_TRUE(h.session->consentApplied());
  EXPECT_TRUE(h.logs.Contains("session t1 approved by host (control:false clipboard:false files:true audio:false)"));
  auto list = h.hub->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].State, "active");
  EXPECT_EQ(list[0].Perms, (Permissions{false, false, true, false}));
  // Decided permissions are in force: Files yes, Control no.
  ASSERT_TRUE(h.send(AppPing, AsBytes("p")));
  ASSERT_TRUE(h.send(AppInputProbe));
  r = h.replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, AppPong);
  EXPECT_EQ(r[1].type, AppInputSupport);
}

TEST(SessionTest, ConsentAfterAuthentication) {
  Harness h(hashOf("right"), "", true, 200ms);
  h.handshake();
  h.replies();
  // The submission is not subject to consent; it does not wait.
  ASSERT_TRUE(h.auth("right"));
  // Nobody decides here, so a submission that waited for consent would fail with the denial error
  // after 200 ms.
  EXPECT_EQ(h.lastAuthResult(), R"({"ok":true})");
  EXPECT_FALSE(h.session->consentApplied());
}

TEST(SessionTest, DenialKillAndTimeoutEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(SessionHub&)> act;
  };
  const Case cases[] = {
      {"deny", [](SessionHub& hub) { EXPECT_TRUE(hub.Decide("t1", false, Permissions{})); }},
      {"kill", [](SessionHub& hub) { EXPECT_TRUE(hub.Kill("t1")); }},
      {"timeout", [](SessionHub&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new Harness, so that a decision or kill from one cannot reach the next. In
    // the timeout case the request itself waits out the 300 ms.
    Harness h("", "", true, 300ms);
    h.handshake();
    c.act(*h.hub);
    auto st = h.send(AppMonitorsReq);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "tavmir: session denied by host");
    EXPECT_TRUE(h.replies().empty());
  }
}

TEST(SessionTest, KillWhileIdleTakesEffectAtTheNextFrame) {
  Harness h;
  h.handshake();
  ASSERT_TRUE(h.send(AppMonitorsReq));
  h.replies();
  // Consent is off here, which shows that the kill check does not depend on it.
  EXPECT_TRUE(h.hub->Kill("t1"));
  auto st = h.send(AppChat, Encode(ChatMessage{"hello"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tavmir: session denied by host");
  EXPECT_FALSE(h.logs.Contains("message from viewer"));
}

TEST(SessionTest, TeardownRunsDirectHooksAndResetsServices) {
  Harness h;
  h.handshake();
  int cancelled = 0, closed = 0;
  h.session->setCancelDirect([&] { cancelled++; });
  h.session->setDirect(MediaChannel{}, [&] { closed++; });
  EXPECT_TRUE(h.session->media().has_value());
  EXPECT_TRUE(h.session->startDirectOnce());
  EXPECT_FALSE(h.session->startDirectOnce());
  h.session->Teardown();
  // The second call returns at once on tornDown_, so both counters stay at 1. The destructor's
  // call does the same, after the counters have gone out of scope.
  h.session->Teardown();
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(h.session->media().has_value());
  EXPECT_TRUE(h.session->candidates().Closed());
}

TEST(SessionTest, DirectPathArrivingAfterTeardownIsClosedAtOnce) {
  Harness h;
  h.handshake();
  h.session->Teardown();
  int cancelled = 0, closed = 0;
  h.session->setCancelDirect([&] { cancelled++; });
  h.session->setDirect(MediaChannel{}, [&] { closed++; });
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(h.session->media().has_value());
}

TEST(SessionTest, SendsFromManyThreadsOpenInOrder) {
  Harness h;
  h.handshake();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&] {
      // Each thread takes its own sender, but all of them share one Peer and so one send lock and
      // one cipher session.
      auto send = h.session->sender();
      for (int k = 0; k < 50; k++) ASSERT_TRUE(send(AppFrame, AsBytes("frame")));
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(h.replies().size(), 200u);  // every frame opens: counter order kept
}

}  // namespace
}  // namespace tavmir::agent
