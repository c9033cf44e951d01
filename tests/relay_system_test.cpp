// System tests of tavmir-relay: the real program on loopback, scripted
// hosts and viewers over TLS.
// test-modules: relay tlsutil protocol base
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <set>

#include "base/net.h"
#include "relay/server.h"
#include "relay_harness.h"

namespace tavmir::relaytest {
namespace {

namespace proto = protocol;

constexpr const char* kDevice = "123456789";

struct Host {
  std::unique_ptr<Client> c;
  proto::Registered reg;
};

Host RegisterHost(RelayProcess& r, const std::string& id = kDevice, bool unattended = false,
                  const std::string& token = "", const std::string& name = "desk") {
  Host h;
  h.c = std::make_unique<Client>(r);
  proto::Hello hello{"agent", "0.9.0", id, name, token, unattended};
  h.c->SendRecord(proto::MsgHello, hello);
  auto f = h.c->Expect(proto::MsgRegistered);
  EXPECT_TRUE(proto::Decode(f.payload, h.reg));
  return h;
}

// Viewer sends Hello and ConnectReq and returns the relay's one answer.
std::pair<std::unique_ptr<Client>, proto::Frame> Viewer(RelayProcess& r, const std::string& target,
                                                        const std::string& code) {
  auto c = std::make_unique<Client>(r);
  c->SendRecord(proto::MsgHello, proto::Hello{"viewer", "0.9.0", "", "", "", false});
  c->SendRecord(proto::MsgConnect, proto::ConnectReq{target, code});
  auto f = c->Next();
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  return {std::move(c), f ? *f : proto::Frame{}};
}

proto::ErrorMsg ErrorOf(const proto::Frame& f) {
  EXPECT_EQ(int(f.type), int(proto::MsgError)) << AsString(f.payload);
  proto::ErrorMsg e;
  EXPECT_TRUE(proto::Decode(f.payload, e));
  return e;
}

std::string WrongCode(const std::string& right) { return right == "000000" ? "000001" : "000000"; }

// Joined is a host and a viewer paired through the relay.
struct Joined {
  Host host;
  std::unique_ptr<Client> viewer;
  std::string sid;
};

Joined Join(RelayProcess& r) {
  Joined j;
  j.host = RegisterHost(r);
  auto [v, f] = Viewer(r, kDevice, j.host.reg.code);
  j.viewer = std::move(v);
  EXPECT_EQ(int(f.type), int(proto::MsgConnectAck));
  proto::ConnectAck va;
  EXPECT_TRUE(proto::Decode(f.payload, va));
  j.sid = va.sessionId;
  auto hf = j.host.c->Expect(proto::MsgConnectAck);
  proto::ConnectAck ha;
  EXPECT_TRUE(proto::Decode(hf.payload, ha));
  EXPECT_EQ(ha.sessionId, j.sid);
  // The code is used up; the host gets the next one.
  EXPECT_TRUE(proto::Decode(j.host.c->Expect(proto::MsgRegistered).payload, j.host.reg));
  return j;
}

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

class RelaySystem : public ::testing::Test {
 protected:
  RelayProcess relay;
};

// ---------------------------------------------------------------------------

TEST_F(RelaySystem, RegistersAndPairsWithTheRightCode) {
  ASSERT_TRUE(relay.Start());
  auto host = RegisterHost(relay);
  EXPECT_EQ(host.reg.deviceId, kDevice);
  EXPECT_TRUE(std::regex_match(host.reg.code, std::regex("[0-9]{6}")));
  EXPECT_EQ(host.reg.codeTtlSec, 600);
  // The relay presents the certificate whose pin it logged: the host's
  // pinned dial succeeded, and a dial expecting another pin is refused
  // naming the certificate it saw.
  EXPECT_TRUE(host.c->ok());
  auto stranger = Dial(relay.Addr(), std::string(64, '0'));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "tlsutil: certificate pin mismatch (got " + relay.Pin() + ")");

  auto [viewer, f] = Viewer(relay, "123 456 789", host.reg.code);
  ASSERT_EQ(int(f.type), int(proto::MsgConnectAck)) << AsString(f.payload);
  proto::ConnectAck va;
  ASSERT_TRUE(proto::Decode(f.payload, va));
  EXPECT_TRUE(std::regex_match(va.sessionId, std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(va.deviceName, "desk");
  EXPECT_FALSE(va.unattended);
  EXPECT_EQ(AsString(f.payload).find("reflectAddr"), std::string::npos);

  auto hf = host.c->Expect(proto::MsgConnectAck);
  proto::ConnectAck ha;
  ASSERT_TRUE(proto::Decode(hf.payload, ha));
  EXPECT_EQ(ha.sessionId, va.sessionId);
  // The relay's address on the host's connection with the reflector's port.
  auto [rhost, rport] = *base::SplitHostPort(relay.Reflect());
  EXPECT_EQ(ha.reflectAddr, "127.0.0.1:" + rport);
  EXPECT_EQ(ha.deviceName, "");
}

TEST_F(RelaySystem, ForwardsDataAndCandidatesWithTheTagRules) {
  ASSERT_TRUE(relay.Start());
  auto j = Join(relay);
  auto& h = *j.host.c;
  auto& v = *j.viewer;

  // Viewer -> host: the relay adds the session tag.
  Bytes offer = proto::EncodeApp(proto::AppKeyOffer, Pattern(32, 1));
  v.Send(proto::MsgData, offer);
  auto f = h.Expect(proto::MsgData);
  EXPECT_EQ(f.payload, proto::EncodeSessionData(j.sid, offer));

  // Host -> viewer: the relay removes it. Frames for other tags, malformed
  // tags and unknown types are dropped; the next good one still arrives.
  h.Send(proto::MsgData, proto::EncodeSessionData("ffffffffffffffff", Bytes{200, 1, 2}));
  h.Send(proto::MsgData, Bytes{5, 'a'});
  h.Send(proto::MsgData, Bytes{});
  h.Send(99, Bytes{1, 2, 3});
  Bytes reply{200, 9, 8, 7};
  h.Send(proto::MsgData, proto::EncodeSessionData(j.sid, reply));
  f = v.Expect(proto::MsgData);
  EXPECT_EQ(f.payload, reply);

  // Candidates travel like data, in both directions.
  std::string cand = R"({"Token":18446744073709551615,"Addrs":["10.0.0.2:4000"]})";
  v.Send(proto::MsgCandidates, cand);
  f = h.Expect(proto::MsgCandidates);
  EXPECT_EQ(f.payload, proto::EncodeSessionData(j.sid, AsBytes(cand)));
  h.Send(proto::MsgCandidates, proto::EncodeSessionData(j.sid, AsBytes(cand)));
  f = v.Expect(proto::MsgCandidates);
  EXPECT_EQ(AsString(f.payload), cand);

  // Pings are answered on both connections.
  h.Send(proto::MsgPing, Bytes{});
  h.Expect(proto::MsgPong);
  v.Send(proto::MsgPing, Bytes{});
  v.Expect(proto::MsgPong);

  // A volume of frames of mixed sizes (up to 1 MiB) arrives unchanged and
  // in order in both directions at once.
  const int kFrames = 60;
  auto size = [](int i) { return static_cast<size_t>(i % 3 == 0 ? (1 << 20) : (i * 977) % 70000 + 1); };
  std::thread hostSend([&] {
    for (int i = 0; i < kFrames; i++) h.Send(proto::MsgData, proto::EncodeSessionData(j.sid, Pattern(size(i), i)));
  });
  std::thread viewerSend([&] {
    for (int i = 0; i < kFrames; i++) v.Send(proto::MsgData, Pattern(size(i), 1000 + i));
  });
  for (int i = 0; i < kFrames; i++) {
    auto got = v.Expect(proto::MsgData);
    ASSERT_EQ(got.payload, Pattern(size(i), i)) << "host frame " << i;
  }
  for (int i = 0; i < kFrames; i++) {
    auto got = h.Expect(proto::MsgData);
    ASSERT_EQ(got.payload, proto::EncodeSessionData(j.sid, Pattern(size(i), 1000 + i))) << "viewer frame " << i;
  }
  hostSend.join();
  viewerSend.join();
}

TEST_F(RelaySystem, PeerLeftOnViewerCloseAndDropCloseOnHostLeave) {
  ASSERT_TRUE(relay.Start());
  auto host = RegisterHost(relay);
  auto join = [&](proto::ConnectAck* ack) {
    auto [v, f] = Viewer(relay, kDevice, host.reg.code);
    EXPECT_TRUE(proto::Decode(f.payload, *ack));
    host.c->Expect(proto::MsgConnectAck);
    EXPECT_TRUE(proto::Decode(host.c->Expect(proto::MsgRegistered).payload, host.reg));
    return std::move(v);
  };
  proto::ConnectAck a1, a2, a3;
  auto v1 = join(&a1);
  auto v2 = join(&a2);
  auto v3 = join(&a3);
  std::set<std::string> ids{a1.sessionId, a2.sessionId, a3.sessionId};
  EXPECT_EQ(ids.size(), 3u);

  // Viewer 1 leaves politely.
  v1->Send(proto::MsgClose, Bytes{});
  auto f = host.c->Expect(proto::MsgPeerLeft);
  EXPECT_EQ(AsString(f.payload), a1.sessionId);
  EXPECT_TRUE(v1->Closed());

  // Viewer 2 just drops its connection.
  v2->Close();
  f = host.c->Expect(proto::MsgPeerLeft);
  EXPECT_EQ(AsString(f.payload), a2.sessionId);

  // The host leaves: viewer 3 gets MsgClose (never MsgPeerLeft) and is closed.
  host.c->Close();
  v3->Expect(proto::MsgClose);
  EXPECT_TRUE(v3->Closed());
}

TEST_F(RelaySystem, ErrorAnswers) {
  ASSERT_TRUE(relay.Start({"-source-fail-limit", "100"}));
  auto host = RegisterHost(relay);
  struct Case {
    const char* name;
    std::string target, code, payload, wantCode;
  } cases[] = {
      {"unknown device", "987654321", "123456", "", "not_found"},
      {"malformed request", "", "", "{\"targetId\":5}", "bad_request"},
      {"not a device id", "12345", "123456", "", "bad_request"},
      {"wrong code", kDevice, WrongCode(host.reg.code), "", "bad_code"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(relay);
    c.SendRecord(proto::MsgHello, proto::Hello{"viewer", "0.9.0", "", "", "", false});
    if (tc.payload.empty()) {
      c.SendRecord(proto::MsgConnect, proto::ConnectReq{tc.target, tc.code});
    } else {
      c.Send(proto::MsgConnect, tc.payload);
    }
    auto f = c.Expect(proto::MsgError);
    EXPECT_EQ(ErrorOf(f).code, tc.wantCode);
    EXPECT_FALSE(ErrorOf(f).message.empty());
    EXPECT_TRUE(c.Closed());
  }
  // A first frame that is not Hello, a viewer that sends data before
  // connecting, a host without a valid device ID.
  {
    Client c(relay);
    c.Send(proto::MsgData, Bytes{0, 1});
    EXPECT_EQ(ErrorOf(c.Expect(proto::MsgError)).code, "bad_request");
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(relay);
    c.SendRecord(proto::MsgHello, proto::Hello{"viewer", "0.9.0", "", "", "", false});
    c.Send(proto::MsgData, Bytes{0, 1});
    EXPECT_EQ(ErrorOf(c.Expect(proto::MsgError)).code, "bad_request");
  }
  {
    Client c(relay);
    c.SendRecord(proto::MsgHello, proto::Hello{"agent", "0.9.0", "023456789", "", "", false});
    EXPECT_EQ(ErrorOf(c.Expect(proto::MsgError)).code, "bad_request");
  }
  // The host was not disturbed by any of it.
  host.c->Send(proto::MsgPing, Bytes{});
  host.c->Expect(proto::MsgPong);
}

TEST_F(RelaySystem, WrongCodesRotateTheCodeAndLockTheDevice) {
  ASSERT_TRUE(relay.Start({"-lockout", "2"}));
  auto host = RegisterHost(relay);
  std::vector<std::string> secrets{host.reg.code};
  std::string wrong = WrongCode(host.reg.code);
  secrets.push_back(wrong);
  for (int i = 0; i < 5; i++) {
    auto [v, f] = Viewer(relay, kDevice, wrong);
    EXPECT_EQ(ErrorOf(f).code, "bad_code") << i;
  }
  // The fifth failure rotates the code.
  auto f = host.c->Expect(proto::MsgRegistered);
  proto::Registered fresh;
  ASSERT_TRUE(proto::Decode(f.payload, fresh));
  EXPECT_NE(fresh.code, host.reg.code);
  secrets.push_back(fresh.code);

  // Even the new code is refused during the lockout ...
  {
    auto [v, f2] = Viewer(relay, kDevice, fresh.code);
    EXPECT_EQ(ErrorOf(f2).code, "rate_limited");
  }
  // ... and admitted after it; the old code is dead.
  std::this_thread::sleep_for(2200ms);
  {
    auto [v, f2] = Viewer(relay, kDevice, host.reg.code);
    EXPECT_EQ(ErrorOf(f2).code, "bad_code");
  }
  {
    auto [v, f2] = Viewer(relay, kDevice, fresh.code);
    EXPECT_EQ(int(f2.type), int(proto::MsgConnectAck));
  }
  // Another series soon after locks for twice as long.
  for (int i = 0; i < 4; i++) {
    auto [v, f2] = Viewer(relay, kDevice, WrongCode(fresh.code));
    EXPECT_EQ(ErrorOf(f2).code, "bad_code");
  }
  EXPECT_TRUE(relay.WaitLog("connects refused for 4s", 5s));

  relay.Stop();
  auto log = relay.Log();
  for (auto& s : secrets) EXPECT_EQ(log.find(s), std::string::npos) << "secret " << s << " in log:\n" << log;
}

TEST_F(RelaySystem, CodeIsReplacedWhenItExpires) {
  ASSERT_TRUE(relay.Start({"-code-ttl", "1"}));
  auto host = RegisterHost(relay);
  EXPECT_EQ(host.reg.codeTtlSec, 1);
  auto f = host.c->Expect(proto::MsgRegistered, 4s);
  proto::Registered next;
  ASSERT_TRUE(proto::Decode(f.payload, next));
  EXPECT_EQ(next.deviceId, kDevice);
  EXPECT_TRUE(std::regex_match(next.code, std::regex("[0-9]{6}")));
}

TEST_F(RelaySystem, CodeAdmitsOneViewerAndTheHostGetsTheNext) {
  ASSERT_TRUE(relay.Start());
  auto host = RegisterHost(relay);
  const std::string used = host.reg.code;
  auto [v1, f1] = Viewer(relay, kDevice, used);
  ASSERT_EQ(int(f1.type), int(proto::MsgConnectAck)) << AsString(f1.payload);
  host.c->Expect(proto::MsgConnectAck);
  proto::Registered next;
  ASSERT_TRUE(proto::Decode(host.c->Expect(proto::MsgRegistered).payload, next));
  EXPECT_EQ(next.deviceId, kDevice);
  EXPECT_TRUE(std::regex_match(next.code, std::regex("[0-9]{6}")));
  EXPECT_NE(next.code, used);

  auto [v2, f2] = Viewer(relay, kDevice, used);
  EXPECT_EQ(ErrorOf(f2).code, "bad_code");
  EXPECT_TRUE(v2->Closed());
  auto [v3, f3] = Viewer(relay, kDevice, next.code);
  EXPECT_EQ(int(f3.type), int(proto::MsgConnectAck));
  // The first viewer's session is untouched by the change of code.
  v1->Send(proto::MsgPing, Bytes{});
  v1->Expect(proto::MsgPong);
}

TEST_F(RelaySystem, SourceWithTooManyFailuresIsRefused) {
  ASSERT_TRUE(relay.Start({"-source-fail-limit", "3"}));
  auto host = RegisterHost(relay, "555555555");
  for (int i = 0; i < 4; i++) {
    auto [v, f] = Viewer(relay, "987654321", "111111");
    EXPECT_EQ(ErrorOf(f).code, "not_found") << i;
  }
  auto [v, f] = Viewer(relay, "555555555", host.reg.code);
  EXPECT_EQ(ErrorOf(f).code, "rate_limited");
}

TEST_F(RelaySystem, UnattendedHostAdmitsAnyCodeAtALimitedPace) {
  ASSERT_TRUE(relay.Start({"-unattended-limit", "2"}));
  auto host = RegisterHost(relay, kDevice, /*unattended=*/true);
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < 2; i++) {
    auto [v, f] = Viewer(relay, kDevice, "987612");
    viewers.push_back(std::move(v));
    ASSERT_EQ(int(f.type), int(proto::MsgConnectAck)) << AsString(f.payload);
    proto::ConnectAck a;
    ASSERT_TRUE(proto::Decode(f.payload, a));
    EXPECT_TRUE(a.unattended);
    host.c->Expect(proto::MsgConnectAck);
  }
  auto [v, f] = Viewer(relay, kDevice, "987612");
  EXPECT_EQ(ErrorOf(f).code, "rate_limited");
  relay.Stop();
  EXPECT_EQ(relay.Log().find("987612"), std::string::npos);
}

TEST_F(RelaySystem, TokenAdmitsHosts) {
  const std::string token = "tok-5f2a-relay-secret";
  ASSERT_TRUE(relay.Start({"-token", token}));
  {
    Client c(relay);
    c.SendRecord(proto::MsgHello, proto::Hello{"agent", "0.9.0", kDevice, "", "", false});
    EXPECT_EQ(ErrorOf(c.Expect(proto::MsgError)).code, "unauthorized");
    EXPECT_TRUE(c.Closed());
  }
  {
    Client c(relay);
    c.SendRecord(proto::MsgHello, proto::Hello{"agent", "0.9.0", kDevice, "", "tok-wrong-guess", false});
    EXPECT_EQ(ErrorOf(c.Expect(proto::MsgError)).code, "unauthorized");
  }
  auto host = RegisterHost(relay, kDevice, false, token);
  auto [v, f] = Viewer(relay, kDevice, host.reg.code);
  EXPECT_EQ(int(f.type), int(proto::MsgConnectAck));
  relay.Stop();
  auto log = relay.Log();
  for (std::string s : {token, std::string("tok-wrong-guess"), host.reg.code}) {
    EXPECT_EQ(log.find(s), std::string::npos) << s << " in log:\n" << log;
  }
}

TEST_F(RelaySystem, NewerRegistrationReplacesTheOlder) {
  ASSERT_TRUE(relay.Start());
  auto j = Join(relay);
  auto second = RegisterHost(relay);
  auto e = ErrorOf(j.host.c->Expect(proto::MsgError));
  EXPECT_EQ(e.code, "replaced");
  EXPECT_TRUE(j.host.c->Closed());
  j.viewer->Expect(proto::MsgClose);
  // Viewers now reach the newer connection.
  auto [v, f] = Viewer(relay, kDevice, second.reg.code);
  EXPECT_EQ(int(f.type), int(proto::MsgConnectAck));
  second.c->Expect(proto::MsgConnectAck);
}

TEST_F(RelaySystem, SilentConnectionsAreClosed) {
  ASSERT_TRUE(relay.Start({"-hello-timeout", "1", "-host-idle", "2"}));
  Client nothing(relay);
  Client viewerNoConnect(relay);
  viewerNoConnect.SendRecord(proto::MsgHello, proto::Hello{"viewer", "0.9.0", "", "", "", false});
  EXPECT_TRUE(nothing.Closed(4s));
  EXPECT_TRUE(viewerNoConnect.Closed(4s));
  auto host = RegisterHost(relay);
  // The host stays while it pings, and is dropped once it stops.
  for (int i = 0; i < 3; i++) {
    std::this_thread::sleep_for(1s);
    host.c->Send(proto::MsgPing, Bytes{});
    host.c->Expect(proto::MsgPong);
  }
  EXPECT_TRUE(host.c->Closed(5s));
}

TEST_F(RelaySystem, OversizeFrameClosesOnlyItsConnection) {
  ASSERT_TRUE(relay.Start());
  auto j = Join(relay);
  // A stranger announcing 16 MiB + 1 before Hello, and a joined viewer doing
  // the same: each loses its own connection only.
  Client stranger(relay);
  stranger.SendRaw(Bytes{proto::MsgHello, 0x01, 0x00, 0x00, 0x01});
  EXPECT_TRUE(stranger.Closed());

  auto [v2, f] = Viewer(relay, kDevice, j.host.reg.code);
  proto::ConnectAck a2;
  ASSERT_TRUE(proto::Decode(f.payload, a2));
  j.host.c->Expect(proto::MsgConnectAck);
  j.host.c->Expect(proto::MsgRegistered);
  v2->SendRaw(Bytes{proto::MsgData, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(v2->Closed());
  auto left = j.host.c->Expect(proto::MsgPeerLeft);
  EXPECT_EQ(AsString(left.payload), a2.sessionId);

  // The first pair still works.
  j.viewer->Send(proto::MsgData, Bytes{200, 1});
  EXPECT_EQ(j.host.c->Expect(proto::MsgData).payload, proto::EncodeSessionData(j.sid, Bytes{200, 1}));
}

TEST_F(RelaySystem, SlowViewerHoldsTheHostBackAndAStalledOneIsDropped) {
  ASSERT_TRUE(relay.Start({"-drain-timeout", "2"}));
  auto j = Join(relay);
  auto& h = *j.host.c;
  // The viewer reads nothing while the host writes 1 MiB frames; the relay
  // stops reading from the host, then drops the viewer after the drain
  // time-out and tells the host.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Bytes frame = proto::EncodeSessionData(j.sid, Pattern(1 << 20, 7));
    while (!stop) {
      h.Send(proto::MsgData, frame);
      if (::testing::Test::HasFatalFailure()) break;
    }
  });
  auto f = h.Expect(proto::MsgPeerLeft, 30s);
  EXPECT_EQ(AsString(f.payload), j.sid);
  stop = true;
  writer.join();
  EXPECT_TRUE(relay.WaitLog("not draining", 1s));
}

TEST_F(RelaySystem, ReflectorAnswersWithTheSourceAddress) {
  ASSERT_TRUE(relay.Start());
  auto sock = base::ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(sock);
  auto to = base::NetAddr::Parse(relay.Reflect());
  ASSERT_TRUE(to);
  uint8_t buf[1500];
  // Other datagrams are ignored.
  ASSERT_TRUE((*sock)->WriteTo(Bytes{0xF1, 3, 0, 0, 0, 0, 0, 0, 0, 1}, *to));
  ASSERT_TRUE((*sock)->WriteTo(Bytes{0xF1, 1}, *to));
  auto r = (*sock)->ReadFrom(buf, sizeof buf, std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(r);
  std::string want = (*sock)->LocalAddr().String();
  Bytes expected{0xF1, 2};
  expected.insert(expected.end(), want.begin(), want.end());
  EXPECT_EQ(Bytes(buf, buf + r->first), expected);
}

TEST_F(RelaySystem, SamePinAfterRestartWithTheSameData) {
  ASSERT_TRUE(relay.Start());
  std::string pin = relay.Pin();
  std::string dir = relay.DataDir();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  relay.Stop();

  RelayProcess again;
  ASSERT_TRUE(again.Start({}, dir));
  EXPECT_EQ(again.Pin(), pin);
  // The restarted relay presents the same certificate: a dial pinned to
  // the old pin succeeds.
  Client c(again.Addr(), pin);
  EXPECT_TRUE(c.ok());

  RelayProcess other;
  ASSERT_TRUE(other.Start());
  EXPECT_NE(other.Pin(), pin);
  EXPECT_FALSE(Dial(other.Addr(), pin));
}

// Flooder is a client that sends pings as fast as it can and never reads
// what the relay sends back. introduce is the frame it starts with (a
// Hello, or nothing); when the relay drops it, it connects again and goes
// on, until Stop.
class Flooder {
 public:
  Flooder(RelayProcess& relay, Bytes introduce) : relay_(relay), intro_(std::move(introduce)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flooder() { Stop(); }

  void Stop() {
    stop_ = true;
    {
      std::lock_guard lk(mu_);
      if (c_) c_->Close();  // wakes a blocked write
    }
    if (thread_.joinable()) thread_.join();
  }
  int Connections() const { return connections_; }

 private:
  void run() {
    Bytes batch;
    for (int i = 0; i < 1000; i++) batch.insert(batch.end(), {proto::MsgPing, 0, 0, 0, 0});
    while (!stop_) {
      auto s = Dial(relay_.Addr(), relay_.Pin());
      if (!s) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      {
        std::lock_guard lk(mu_);
        c_ = std::move(*s);
        if (stop_) break;
      }
      connections_++;
      bool ok = intro_.empty() || c_->Write(intro_).has_value();
      while (ok && !stop_) ok = c_->Write(batch).has_value();
      std::lock_guard lk(mu_);
      c_->Close();
    }
  }

  RelayProcess& relay_;
  const Bytes intro_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards c_ (the flooding thread writes, Stop closes)
  std::unique_ptr<base::Stream> c_;
  std::thread thread_;
};

Bytes HelloFrame(const proto::Hello& h) { return *proto::EncodeFrame(proto::MsgHello, proto::Encode(h)); }

// RssSampler records the relay's largest resident size while it runs.
class RssSampler {
 public:
  explicit RssSampler(RelayProcess& relay) : relay_(relay) {
    thread_ = std::thread([this] {
      while (!stop_) {
        long kib = relay_.RssKiB();
        long prev = max_.load();
        while (kib > prev && !max_.compare_exchange_weak(prev, kib)) {
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~RssSampler() { Stop(); }
  // Stop ends the sampling and returns the largest size seen, in KiB.
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return max_;
  }

 private:
  RelayProcess& relay_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_{0};
  std::thread thread_;
};

TEST_F(RelaySystem, ClientsFloodingPingsWithoutReadingStayBounded) {
  // Hello time-out raised so that the viewers that never connect stay for
  // the whole flood; the drain time-out (30 s) does not end it either: what
  // keeps the relay small is the bound on each queue.
  ASSERT_TRUE(relay.Start({"-hello-timeout", "60"}));
  RssSampler rss(relay);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Flooder>> flood;
  flood.push_back(std::make_unique<Flooder>(relay, HelloFrame({"agent", "0.9.0", "111111111", "", "", false})));
  for (int i = 0; i < 2; i++) {
    flood.push_back(std::make_unique<Flooder>(relay, HelloFrame({"viewer", "0.9.0", "", "", "", false})));
  }

  // A normal host and viewer are served in the middle of it.
  std::this_thread::sleep_for(5s);
  auto j = Join(relay);
  for (int i = 0; i < 8; i++) {
    Bytes up = Pattern(64 * 1024, 100 + i), down = Pattern(64 * 1024, 200 + i);
    j.viewer->Send(proto::MsgData, up);
    ASSERT_EQ(j.host.c->Expect(proto::MsgData).payload, proto::EncodeSessionData(j.sid, up)) << i;
    j.host.c->Send(proto::MsgData, proto::EncodeSessionData(j.sid, down));
    ASSERT_EQ(j.viewer->Expect(proto::MsgData).payload, down) << i;
  }
  j.host.c->Send(proto::MsgPing, Bytes{});
  j.host.c->Expect(proto::MsgPong);

  std::this_thread::sleep_for(15s - (std::chrono::steady_clock::now() - start));
  const long maxKiB = rss.Stop();
  for (auto& f : flood) f->Stop();
  std::printf("relay resident memory during the flood: at most %.1f MiB\n", double(maxKiB) / 1024);
  EXPECT_GT(maxKiB, 0);
  EXPECT_LT(maxKiB, 64 * 1024);
  for (auto& f : flood) EXPECT_EQ(f->Connections(), 1) << "a flooder was dropped early";
}

TEST_F(RelaySystem, MemoryOfDroppedConnectionsIsGivenBack) {
  ASSERT_TRUE(relay.Start({"-drain-timeout", "2"}));
  std::this_thread::sleep_for(1500ms);
  const long baseline = relay.RssKiB();
  RssSampler rss(relay);

  // Hosts send 1 MiB frames to viewers that never read: each viewer's queue
  // fills to its bound, the viewers are dropped, and the hosts' remaining
  // frames go nowhere.
  constexpr int kPairs = 6;
  std::vector<Joined> pairs;
  for (int i = 0; i < kPairs; i++) {
    Joined j;
    j.host = RegisterHost(relay, std::to_string(200000000 + i));
    auto [v, f] = Viewer(relay, j.host.reg.deviceId, j.host.reg.code);
    ASSERT_EQ(int(f.type), int(proto::MsgConnectAck));
    proto::ConnectAck ack;
    ASSERT_TRUE(proto::Decode(f.payload, ack));
    j.viewer = std::move(v);
    j.sid = ack.sessionId;
    pairs.push_back(std::move(j));
  }
  std::vector<std::thread> writers;
  for (auto& j : pairs) {
    writers.emplace_back([&j] {
      Bytes frame = proto::EncodeSessionData(j.sid, Pattern(1 << 20, 3));
      for (int k = 0; k < 16; k++) {
        if (!j.host.c->Stream().Write(*proto::EncodeFrame(proto::MsgData, frame))) break;
      }
    });
  }
  for (auto& w : writers) w.join();
  for (auto& j : pairs) {
    // The host hears that its viewer was dropped.
    for (;;) {
      auto f = j.host.c->Next(15s);
      ASSERT_TRUE(f) << f.error().message();
      if (f->type == proto::MsgPeerLeft) break;
    }
  }
  const long peak = rss.Stop();

  // Within a few seconds the relay is back near where it started.
  long now = 0;
  for (int i = 0; i < 50; i++) {
    now = relay.RssKiB();
    if (now < baseline + 8 * 1024) break;
    std::this_thread::sleep_for(200ms);
  }
  std::printf("relay resident memory: %.1f MiB idle, %.1f MiB with full queues, %.1f MiB after the drops\n",
              double(baseline) / 1024, double(peak) / 1024, double(now) / 1024);
  EXPECT_GT(peak, baseline + 16 * 1024) << "the queues never filled: the test shows nothing";
  EXPECT_LT(now, baseline + 8 * 1024);
}

TEST_F(RelaySystem, StopRequestEndsPromptlyWithLiveConnections) {
  ASSERT_TRUE(relay.Start());
  // A host that never reads, with a viewer pushing 1 MiB frames at it until
  // the relay holds the viewer back; an ordinary pair; a ping flooder.
  auto stuck = RegisterHost(relay, "222222222");
  auto [pusher, f] = Viewer(relay, "222222222", stuck.reg.code);
  ASSERT_EQ(int(f.type), int(proto::MsgConnectAck));
  std::atomic<int> pushed{0};
  std::thread push([&pushed, c = pusher.get()] {
    Bytes frame = *proto::EncodeFrame(proto::MsgData, Pattern(1 << 20, 9));
    while (c->Stream().Write(frame)) pushed++;
  });
  auto j = Join(relay);
  Flooder flooder(relay, HelloFrame({"viewer", "0.9.0", "", "", "", false}));
  for (int i = 0; i < 100 && pushed < 8; i++) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(1s);
  ASSERT_GE(pushed, 4);

  const auto t0 = std::chrono::steady_clock::now();
  const int status = relay.Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  std::printf("relay stopped in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(status, 0) << relay.Log();
  // The relay bounds its own shutdown at 2 s; the rest is room for a
  // loaded machine to deliver the signal and reap the process.
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(relay.WaitLog("stopped", 0ms)) << relay.Log();
  flooder.Stop();
  push.join();
}

// The forwarding hook sees exactly the end-to-end payloads, without tags.
TEST(RelayInProcess, ForwardHookSeesUntaggedPayloads) {
  std::mutex mu;
  std::vector<std::tuple<relay::Direction, int, std::string, Bytes>> seen;
  relay::Options o;
  o.listen = "127.0.0.1:0";
  o.reflect = "127.0.0.1:0";
  o.dataDir = MakeTempDir("relay-inproc");
  o.threads = 2;
  o.onForward = [&](relay::Direction d, proto::MsgType t, std::string_view sid, ByteView p) {
    std::lock_guard lk(mu);
    seen.emplace_back(d, t, std::string(sid), Bytes(p.begin(), p.end()));
  };
  // The relay program ignores SIGPIPE; the server hosted here gets the same.
  ::signal(SIGPIPE, SIG_IGN);
  relay::Server srv(o);
  ASSERT_TRUE(srv.Start());

  Client host(srv.Addr(), srv.Pin());
  host.SendRecord(proto::MsgHello, proto::Hello{"agent", "0.9.0", kDevice, "", "", false});
  proto::Registered reg;
  ASSERT_TRUE(proto::Decode(host.Expect(proto::MsgRegistered).payload, reg));
  Client viewer(srv.Addr(), srv.Pin());
  viewer.SendRecord(proto::MsgHello, proto::Hello{"viewer", "0.9.0", "", "", "", false});
  viewer.SendRecord(proto::MsgConnect, proto::ConnectReq{kDevice, reg.code});
  proto::ConnectAck ack;
  ASSERT_TRUE(proto::Decode(viewer.Expect(proto::MsgConnectAck).payload, ack));
  host.Expect(proto::MsgConnectAck);
  host.Expect(proto::MsgRegistered);

  viewer.Send(proto::MsgData, Bytes{200, 1, 2});
  host.Expect(proto::MsgData);
  host.Send(proto::MsgData, proto::EncodeSessionData(ack.sessionId, Bytes{200, 3}));
  viewer.Expect(proto::MsgData);
  srv.Stop();
  std::error_code ec;
  std::filesystem::remove_all(o.dataDir, ec);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_tuple(relay::Direction::ViewerToHost, int(proto::MsgData), ack.sessionId,
                                     Bytes{200, 1, 2}));
  EXPECT_EQ(seen[1], std::make_tuple(relay::Direction::HostToViewer, int(proto::MsgData), ack.sessionId,
                                     Bytes{200, 3}));
}

}  // namespace
}  // namespace tavmir::relaytest
