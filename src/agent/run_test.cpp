#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/agent.h"
#include "base/event.h"
#include "agent/identity.h"
#include "protocol/device_id.h"
#include "desktop/fake_capturer.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"

namespace tavmir::agent {
namespace {

namespace fs = std::filesystem;
using namespace protocol;
using namespace std::chrono_literals;


// The test plays the relay on a loopback listener; Run dials it in plain TCP
// (or, for the TLS refusal, through the real TLS dialer).
struct RunFixture : ::testing::Test {
  base::CaptureSink logs;
  base::Logger log{logs.sink()};
  fs::path dir;
  std::unique_ptr<base::TcpListener> listener;
  Options o;
  std::mutex mu;  // guards statuses, waits
  std::vector<HostStatus> statuses;
  std::vector<std::chrono::milliseconds> waits;
  base::Context ctx;
  base::CancelFunc cancel;
  std::future<Status> run;

  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavmir-run-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    auto l = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    listener = std::move(*l);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    o.Server = listener->Addr();
    o.Name = "box";
    o.DataDir = dir.string();
    o.Heartbeat = 1h;
    o.Logger = &log;
    o.Sessions = std::make_shared<SessionHub>(false, Permissions{});
    o.OnStatus = [this](const HostStatus& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
    };
    o.Services.capturer = [] {
      return std::make_unique<desktop::FakeCapturer>(std::vector<desktop::Monitor>{{0, "Display 1", 0, 0, 640, 480, true}});
    };
    o.Dial = [](const base::Context& c, const std::string& server) -> Result<std::unique_ptr<base::Stream>> {
      auto s = base::DialTCP(server, c);
      if (!s) return tl::unexpected(s.error());
      return std::unique_ptr<base::Stream>(std::move(*s));
    };
    o.Wait = [this](const base::Context& c, std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return c.Done();
    };
    o.Jitter = [] { return 1.0; };  // exact delays; one test checks the jitter itself
  }
  void TearDown() override {
    if (cancel) cancel();
    if (run.valid()) {
      ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    }
    if (listener) listener->Close();
    fs::remove_all(dir);
  }

  void start() {
    run = std::async(std::launch::async, [this] { return agent::Run(ctx, o); });
  }

  std::unique_ptr<Conn> accept() {
    auto s = listener->Accept();
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    return std::make_unique<Conn>(std::move(*s));
  }

  // waitFor polls until pred holds (the test fails on a long stall).
  template <typename F>
  bool waitFor(F pred) {
    for (int i = 0; i < 1000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool waitLog(const std::string& s) {
    return waitFor([&] { return logs.Contains(s); });
  }
  size_t statusCount() {
    std::lock_guard lock(mu);
    return statuses.size();
  }
  HostStatus lastStatus() {
    std::lock_guard lock(mu);
    return statuses.back();
  }
  // nextNonPing reads the next frame that is not a keepalive.
  static Frame nextNonPing(Conn& c) {
    for (;;) {
      auto f = c.Read();
      EXPECT_TRUE(f);
      if (!f) return {};
      if (f->type != MsgPing) return std::move(*f);
    }
  }
  static Bytes tagged(const std::string& tag, ByteView frame) { return EncodeSessionData(tag, frame); }
};

// viewerSide does the viewer's half of the handshake through the fake relay.
struct viewerSide {
  secure::KeyPair key = *secure::GenerateEphemeral();
  std::optional<secure::Session> s;
  KeyAuth ka;

  void handshake(Conn& relay, const std::string& tag) {
    Bytes offer{AppKeyOffer};
    offer.insert(offer.end(), key.publicKey.begin(), key.publicKey.end());
    ASSERT_TRUE(relay.Write(MsgData, EncodeSessionData(tag, offer)));
    Frame f = RunFixture::nextNonPing(relay);
    ASSERT_EQ(f.type, MsgData);
    auto sd = DecodeSessionData(f.payload);
    ASSERT_TRUE(sd);
    ASSERT_EQ(sd->tag, tag);
    auto app = DecodeApp(sd->frame);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->first, AppKeyAuth);
    ka = *DecodeAs<KeyAuth>(app->second);
    ASSERT_TRUE(secure::VerifyHandshake(ka.id, ka.eph, key.publicKey, ka.sig));
    s.emplace(*secure::Derive(key.privateKey, ka.eph, true));
  }
  Status send(Conn& relay, const std::string& tag, AppType t, ByteView body = {}) {
    return relay.Write(MsgData, EncodeSessionData(tag, s->Seal(t, body)));
  }
  secure::Message receive(Conn& relay) {
    Frame f = RunFixture::nextNonPing(relay);
    EXPECT_EQ(f.type, MsgData);
    auto sd = DecodeSessionData(f.payload);
    EXPECT_TRUE(sd);
    auto m = s->Open(sd->frame);
    EXPECT_TRUE(m);
    return m ? *m : secure::Message{};
  }
};

// openSessions announces sessions "s0", "s1", ... and runs each viewer's
// key exchange.
void openSessions(Conn& relay, std::vector<viewerSide>& viewers) {
  for (size_t i = 0; i < viewers.size(); i++) {
    const std::string tag = "s" + std::to_string(i);
    ASSERT_TRUE(relay.Write(MsgConnectAck, Encode(ConnectAck{tag, "", "", "", false})));
    viewers[i].handshake(relay, tag);
  }
}

// demux reads the host's frames for several viewers at once and keeps each
// session's messages apart (decrypted with that viewer's keys).
struct demux {
  Conn& relay;
  std::map<std::string, viewerSide*> viewers;
  std::map<std::string, std::deque<secure::Message>> queued;

  // next returns the next message of tag; messages of other sessions that
  // arrive first are queued for them (or passed to other, when set).
  secure::Message next(const std::string& tag,
                       const std::function<bool(const std::string&, const secure::Message&)>& other = nullptr) {
    for (;;) {
      if (auto& q = queued[tag]; !q.empty()) {
        secure::Message m = std::move(q.front());
        q.pop_front();
        return m;
      }
      Frame f = RunFixture::nextNonPing(relay);
      if (f.type != MsgData) {
        ADD_FAILURE() << "frame type " << int(f.type);
        return {};
      }
      auto sd = DecodeSessionData(f.payload);
      if (!sd || viewers.count(sd->tag) == 0) {
        ADD_FAILURE() << "frame for an unknown session";
        return {};
      }
      auto m = viewers[sd->tag]->s->Open(sd->frame);
      if (!m) {
        ADD_FAILURE() << m.error().what();
        return {};
      }
      if (sd->tag == tag) return std::move(*m);
      if (other && other(sd->tag, *m)) continue;
      queued[sd->tag].push_back(std::move(*m));
    }
  }
};

Permissions filesOnly() { return Permissions{false, false, true, false}; }

TEST_F(RunFixture, ConsentWaitHoldsOnlyItsOwnSession) {
  o.Sessions = std::make_shared<SessionHub>(true, Permissions{});
  fs::create_directories(dir / "files");
  std::string mb(1 << 20, 'm');
  std::ofstream(dir / "files" / "one.bin", std::ios::binary) << mb;
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Read());  // Hello

  viewerSide waiting, busy;
  demux dm{*relay, {{"w1", &waiting}, {"b2", &busy}}, {}};
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"w1", "", "", "", false})));
  waiting.handshake(*relay, "w1");
  ASSERT_TRUE(waiting.send(*relay, "w1", AppMonitorsReq));  // held until the local user decides

  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"b2", "", "", "", false})));
  busy.handshake(*relay, "b2");
  EXPECT_TRUE(o.Sessions->Decide("b2", true, filesOnly()));
  ASSERT_TRUE(busy.send(*relay, "b2", AppFileList, Encode(FileListReq{(dir / "files").string()})));
  auto listing = dm.next("b2");
  ASSERT_EQ(listing.type, AppFileListResp);
  EXPECT_NE(AsString(listing.body).find("\"one.bin\""), std::string::npos);
  ASSERT_TRUE(busy.send(*relay, "b2", AppFileGet, Encode(FileGetReq{(dir / "files" / "one.bin").string()})));
  ASSERT_EQ(dm.next("b2").type, AppFileMeta);
  size_t got = 0;
  for (;;) {
    auto m = dm.next("b2");
    if (m.type != AppFileChunk) {
      EXPECT_EQ(m.type, AppFileEnd);
      break;
    }
    got += m.body.size();
  }
  EXPECT_EQ(got, mb.size());
  EXPECT_TRUE(dm.queued["w1"].empty());  // the first viewer is still waiting
  EXPECT_EQ(o.Sessions->List()[0].ID, "w1");
  EXPECT_EQ(o.Sessions->List()[0].State, "pending");

  EXPECT_TRUE(o.Sessions->Decide("w1", true, Permissions{}));
  EXPECT_EQ(dm.next("w1").type, AppMonitors);
  ASSERT_TRUE(waitLog("session w1 approved by host (control:true clipboard:true files:true audio:true)"));
}

TEST_F(RunFixture, ALongDownloadHoldsUpNoOtherViewer) {
  fs::create_directories(dir);
  const uintmax_t size = 200u << 20;
  { std::ofstream(dir / "big.bin", std::ios::binary); }
  fs::resize_file(dir / "big.bin", size);
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Read());  // Hello

  viewerSide loader, chatter;
  demux dm{*relay, {{"d1", &loader}, {"c2", &chatter}}, {}};
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"d1", "", "", "", false})));
  loader.handshake(*relay, "d1");
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"c2", "", "", "", false})));
  chatter.handshake(*relay, "c2");

  ASSERT_TRUE(loader.send(*relay, "d1", AppFileGet, Encode(FileGetReq{(dir / "big.bin").string()})));
  ASSERT_EQ(dm.next("d1").type, AppFileMeta);
  ASSERT_EQ(dm.next("d1").type, AppFileChunk);
  ASSERT_TRUE(chatter.send(*relay, "c2", AppChat, Encode(ChatMessage{"still here"})));
  ASSERT_TRUE(chatter.send(*relay, "c2", AppMonitorsReq));
  uintmax_t loaded = 0;
  bool loadEnded = false;
  auto onLoader = [&](const std::string& tag, const secure::Message& m) {
    if (tag != "d1") return false;
    if (m.type == AppFileChunk) loaded += m.body.size();
    if (m.type == AppFileEnd) loadEnded = true;
    return true;  // counted, not kept
  };
  EXPECT_EQ(dm.next("c2", onLoader).type, AppMonitors);
  EXPECT_FALSE(loadEnded);
  EXPECT_LT(loaded, size / 2);
  EXPECT_TRUE(logs.Contains("message from viewer: \"still here\""));

  // The downloading viewer sends a last chat line and leaves: the host stops
  // reading the file at once (the relay meanwhile keeps taking what was
  // already sent), and the line, queued behind the download, is still
  // handled.
  std::thread drain([&] {
    while (relay->Read()) {
    }
  });
  ASSERT_TRUE(loader.send(*relay, "d1", AppChat, Encode(ChatMessage{"sent before leaving"})));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay->Write(MsgPeerLeft, AsBytes("d1")));
  EXPECT_TRUE(waitLog("session d1: services reset"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // a second is the aim; slack for a loaded machine
  EXPECT_TRUE(logs.Contains("message from viewer: \"sent before leaving\""));
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  drain.join();
}

TEST_F(RunFixture, KillOrDenialEndsASilentViewerAtOnce) {
  o.Sessions = std::make_shared<SessionHub>(true, Permissions{});
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Read());  // Hello
  viewerSide quiet, pending;
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"q1", "", "", "", false})));
  quiet.handshake(*relay, "q1");
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"p2", "", "", "", false})));
  pending.handshake(*relay, "p2");
  ASSERT_TRUE(pending.send(*relay, "p2", AppMonitorsReq));  // waits for the decision
  EXPECT_TRUE(o.Sessions->Decide("q1", true, Permissions{}));
  ASSERT_TRUE(waitFor([&] { return o.Sessions->List().size() == 2; }));

  // Neither viewer sends anything more; the local user ends both.
  auto within = [&](const std::string& line) {
    auto t0 = std::chrono::steady_clock::now();
    bool seen = waitLog(line);
    // A second is the aim; a loaded machine gets a few seconds of slack.
    return seen && std::chrono::steady_clock::now() - t0 < 3s;
  };
  EXPECT_TRUE(o.Sessions->Kill("q1"));
  EXPECT_TRUE(within("session q1 ended by host (deny/kill)"));
  EXPECT_TRUE(logs.Contains("session q1: services reset"));
  EXPECT_TRUE(o.Sessions->Decide("p2", false, Permissions{}));
  EXPECT_TRUE(within("session p2 ended by host (deny/kill)"));
  EXPECT_TRUE(waitFor([&] { return o.Sessions->List().empty(); }));
}

TEST_F(RunFixture, RelayFramesSessionsAndCancellation) {
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  auto hello = relay->Read();
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->type, MsgHello);
  auto h = DecodeAs<Hello>(hello->payload);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->role, "agent");
  EXPECT_EQ(h->version, "0.9.0");
  EXPECT_EQ(h->deviceId.size(), 9u);
  EXPECT_EQ(AsString(hello->payload),
            R"({"role":"agent","version":"0.9.0","deviceId":")" + h->deviceId + R"(","name":"box"})");

  // Start-up lines and the first status.
  auto msgs = logs.Messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "device id: " + FormatDeviceID(h->deviceId) + "  name: \"box\"");
  EXPECT_EQ(msgs[1].rfind("identity fingerprint: ", 0), 0u);
  EXPECT_NE(msgs[1].find(" (pin on the viewer with --peer-pin)"), std::string::npos);
  ASSERT_EQ(statusCount(), 1u);
  EXPECT_FALSE(lastStatus().Online);
  EXPECT_EQ(lastStatus().DeviceID, FormatDeviceID(h->deviceId));

  // A Registered that does not decode changes nothing; a good one goes online.
  ASSERT_TRUE(relay->Write(MsgRegistered, AsBytes("{bad")));
  ASSERT_TRUE(relay->Write(MsgRegistered, Encode(Registered{h->deviceId, "4711", 600})));
  ASSERT_TRUE(waitLog("online \u2014 connection code: 4711 (valid 600s)"));
  ASSERT_EQ(statusCount(), 2u);
  EXPECT_TRUE(lastStatus().Online);
  EXPECT_EQ(lastStatus().Code, "4711");

  // A ping is answered.
  ASSERT_TRUE(relay->Write(MsgPing, {}));
  auto pong = relay->Read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, MsgPong);

  // A viewer joins; data for an unknown session and garbage are dropped.
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"", "", "", "", false})));
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"s1", "", "", "1.2.3.4:5", false})));
  ASSERT_TRUE(relay->Write(MsgData, tagged("ghost", Bytes{AppKeyOffer, 1, 2})));
  ASSERT_TRUE(relay->Write(MsgData, Bytes{9}));  // malformed tag
  ASSERT_TRUE(relay->Write(42, {}));             // unknown frame type
  viewerSide v;
  v.handshake(*relay, "s1");
  ASSERT_TRUE(waitLog("viewer connected (session s1) \u2014 negotiating encrypted session"));
  EXPECT_EQ(o.Sessions->List().size(), 1u);
  ASSERT_TRUE(v.send(*relay, "s1", AppMonitorsReq));
  auto m = v.receive(*relay);
  EXPECT_EQ(m.type, AppMonitors);
  // An empty application frame is a data-channel error; the session stays.
  ASSERT_TRUE(relay->Write(MsgData, tagged("s1", {})));
  ASSERT_TRUE(waitLog("data channel error (session s1): tavmir: empty application frame"));

  // Candidates reach the session's queue (and the direct-path hook once).
  ASSERT_TRUE(relay->Write(MsgCandidates, tagged("s1", AsBytes("{}"))));
  ASSERT_TRUE(relay->Write(MsgCandidates, tagged("ghost", AsBytes("{}"))));

  // The viewer leaves; an unknown departure does nothing.
  ASSERT_TRUE(relay->Write(MsgPeerLeft, AsBytes("nobody")));
  ASSERT_TRUE(relay->Write(MsgPeerLeft, AsBytes("s1")));
  ASSERT_TRUE(waitLog("viewer disconnected (session s1) \u2014 session ended"));
  EXPECT_TRUE(o.Sessions->List().empty());

  // MsgClose ends every session but not the registration.
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"s2", "", "", "", false})));
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"s3", "", "", "", false})));
  ASSERT_TRUE(relay->Write(MsgClose, {}));
  ASSERT_TRUE(waitLog("relay closed the connection \u2014 all sessions ended"));
  EXPECT_TRUE(o.Sessions->List().empty());
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"s4", "", "", "", false})));
  viewerSide v4;
  v4.handshake(*relay, "s4");
  ASSERT_TRUE(v4.send(*relay, "s4", AppPing, AsBytes("x")));
  EXPECT_EQ(v4.receive(*relay).type, AppPong);

  // A relay error ends the connection: sessions gone, offline, back-off.
  ASSERT_TRUE(relay->Write(MsgError, Encode(ErrorMsg{"bad_token", "nope"})));
  ASSERT_TRUE(waitLog("disconnected: relay error: bad_token: nope \u2014 reconnecting in 1s"));
  EXPECT_TRUE(o.Sessions->List().empty());
  EXPECT_FALSE(lastStatus().Online);
  EXPECT_EQ(lastStatus().Code, "");
  EXPECT_EQ(lastStatus().CodeTTLSec, 600);
  auto eof = relay->Read();
  EXPECT_FALSE(eof);

  // The agent comes back; cancelling closes the live connection at once.
  auto second = accept();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Read());  // Hello
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  auto closed = second->Read();
  EXPECT_FALSE(closed);
}

TEST_F(RunFixture, KeepaliveAndReplacedSession) {
  // Short, but long enough that this relay (which answers no ping) is not
  // taken as gone while the test talks to the host: that takes three periods.
  o.Heartbeat = 200ms;
  std::atomic<int> directStarts{0};
  o.StartDirect = [&](AgentSession&, base::Logger&) { directStarts++; };
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Read());  // Hello
  auto ping = relay->Read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->type, MsgPing);
  EXPECT_TRUE(ping->payload.empty());

  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"s1", "", "", "", false})));
  viewerSide first;
  first.handshake(*relay, "s1");
  ASSERT_TRUE(relay->Write(MsgCandidates, tagged("s1", AsBytes("{}"))));
  ASSERT_TRUE(relay->Write(MsgCandidates, tagged("s1", AsBytes("{}"))));
  // The same ID again replaces the old session: a new key exchange is needed.
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"s1", "", "", "", false})));
  viewerSide second;
  second.handshake(*relay, "s1");
  EXPECT_NE(second.ka.eph, first.ka.eph);
  EXPECT_EQ(second.ka.id, first.ka.id);
  ASSERT_TRUE(second.send(*relay, "s1", AppMonitorsReq));
  EXPECT_EQ(second.receive(*relay).type, AppMonitors);
  EXPECT_EQ(o.Sessions->List().size(), 1u);
  EXPECT_EQ(directStarts, 1);
}

// floodService starts a worker that sends large frames until a send fails;
// Reset waits for it, as a screen stream's stop does.
struct floodService : Service {
  std::thread worker;
  Status Handle(const Sender& send, const MediaChannel*, AppType t, ByteView) override {
    if (t != AppStreamStart || worker.joinable()) return OK();
    worker = std::thread([send] {
      Bytes big(1 << 20, 7);
      while (send(AppFrame, big)) {
      }
    });
    return OK();
  }
  void Reset() override {
    if (worker.joinable()) worker.join();
  }
  ~floodService() override { Reset(); }
};

TEST_F(RunFixture, EndingConnectionReleasesAWriterBlockedOnTheRelay) {
  o.Services.stream = [](base::Logger&, std::shared_ptr<CaptureProvider>) {
    return std::make_unique<floodService>();
  };
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Read());  // Hello
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"s1", "", "", "", false})));
  viewerSide v;
  v.handshake(*relay, "s1");
  ASSERT_TRUE(v.send(*relay, "s1", AppStreamStart, AsBytes("{}")));
  // The relay stops reading: the worker soon blocks in a write. The relay's
  // error must still end the connection and its session.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(relay->Write(MsgError, Encode(ErrorMsg{"gone", "bye"})));
  EXPECT_TRUE(waitLog("disconnected: relay error: gone: bye \u2014 reconnecting in 1s"));
  EXPECT_TRUE(o.Sessions->List().empty());
}

TEST_F(RunFixture, DenialThroughTheHubEndsTheSession) {
  o.Sessions = std::make_shared<SessionHub>(true, Permissions{});
  o.Perms = Permissions{true, false, true, true};
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Read());
  ASSERT_TRUE(waitLog("access restricted \u2014 control:true clipboard:false files:true audio:true"));
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"s1", "", "", "", false})));
  viewerSide v;
  v.handshake(*relay, "s1");
  auto list = o.Sessions->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].State, "pending");
  EXPECT_TRUE(o.Sessions->Decide("s1", false, Permissions{}));
  ASSERT_TRUE(v.send(*relay, "s1", AppMonitorsReq));
  ASSERT_TRUE(waitLog("session s1 ended by host (deny/kill)"));
  EXPECT_TRUE(o.Sessions->List().empty());
  // Later frames of that tag are unknown and dropped.
  ASSERT_TRUE(v.send(*relay, "s1", AppMonitorsReq));
  ASSERT_TRUE(relay->Write(MsgPing, {}));
  EXPECT_EQ(nextNonPing(*relay).type, MsgPong);
}

TEST_F(RunFixture, BackoffAgainstAServerThatRefusesTLS) {
  o.Dial = nullptr;  // the real TCP + TLS dialer
  o.Insecure = true;
  std::atomic<int> accepted{0};
  std::thread server([&] {
    for (;;) {
      auto s = listener->Accept();
      if (!s) return;
      accepted++;
      (void)(*s)->Write(AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n"));
      (*s)->Close();
    }
  });
  o.Wait = [this](const base::Context&, std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (waits.size() == 7) cancel();
    return waits.size() == 7;
  };
  EXPECT_TRUE(agent::Run(ctx, o));
  listener->Close();
  server.join();

  using std::chrono::seconds;
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                           seconds(16), seconds(30), seconds(30)}));
  std::vector<std::string> suffixes;
  for (const auto& m : logs.Messages()) {
    if (m.rfind("disconnected: tlsutil: ", 0) == 0) suffixes.push_back(m.substr(m.rfind(" in ") + 4));
  }
  EXPECT_EQ(suffixes, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
  EXPECT_EQ(accepted, 7);
  // One initial snapshot and one offline snapshot per failed connection.
  EXPECT_EQ(statusCount(), 8u);
}

// The back-off starts again at 1 s after a connection on which the device
// was registered for 30 s or more; a relay that says nothing for three
// keepalive periods counts as gone.
TEST_F(RunFixture, BackoffResetsAfterAHealthyConnectionAndSilenceEndsIt) {
  std::atomic<int64_t> fakeSeconds{0};
  o.Now = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(fakeSeconds.load())); };
  o.Heartbeat = 100ms;
  start();
  auto helloThenDrop = [&](bool registerFor31s) {
    auto relay = accept();
    ASSERT_TRUE(relay);
    auto hello = relay->Read();
    ASSERT_TRUE(hello);
    if (registerFor31s) {
      ASSERT_TRUE(relay->Write(MsgRegistered, Encode(Registered{"x", "1234", 600})));
      ASSERT_TRUE(waitLog("online"));
      fakeSeconds += 31;
    }
    relay->Close();
  };
  helloThenDrop(false);
  ASSERT_TRUE(waitLog("reconnecting in 1s"));
  helloThenDrop(false);
  ASSERT_TRUE(waitLog("reconnecting in 2s"));
  helloThenDrop(true);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return waits.size() == 3;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(waits[2], 1s);  // not 4 s
  }

  // Silence: the relay reads the pings but answers none of them.
  auto silent = accept();
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->Read());  // Hello
  std::thread reader([&] {
    while (silent->Read()) {
    }
  });
  EXPECT_TRUE(waitLog("disconnected: relay silent for 300ms \u2014 reconnecting in 2s"));
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  silent->Close();
  reader.join();
}

TEST_F(RunFixture, BackoffWaitsCarryJitter) {
  o.Jitter = nullptr;  // the real one
  listener->Close();   // every dial is refused
  o.Wait = [this](const base::Context&, std::chrono::milliseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (waits.size() == 20) cancel();
    return waits.size() == 20;
  };
  EXPECT_TRUE(agent::Run(ctx, o));
  std::set<int64_t> distinct;
  for (size_t i = 6; i < waits.size(); i++) {  // the 30 s plateau
    EXPECT_GE(waits[i], 24s);
    EXPECT_LE(waits[i], 36s);
    distinct.insert(waits[i].count());
  }
  EXPECT_GT(distinct.size(), 1u);
}

// At most 16 sessions at once; one more is refused in clear before any key
// exchange, and a place that frees up is taken again. All sessions share
// one capturer (one display connection).
TEST_F(RunFixture, SixteenSessionsAtOnceShareOneCapturer) {
  std::atomic<int> capturers{0};
  o.Services.capturer = [&] {
    capturers++;
    return std::make_unique<desktop::FakeCapturer>(std::vector<desktop::Monitor>{{0, "Display 1", 0, 0, 640, 480, true}});
  };
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Read());  // Hello
  std::vector<viewerSide> viewers(MaxSessions);
  openSessions(*relay, viewers);
  for (size_t i = 0; i < MaxSessions; i++) {
    ASSERT_TRUE(viewers[i].send(*relay, "s" + std::to_string(i), AppMonitorsReq));
    EXPECT_EQ(viewers[i].receive(*relay).type, AppMonitors);
  }
  EXPECT_EQ(capturers, 1);

  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"extra", "", "", "", false})));
  Frame f = nextNonPing(*relay);
  ASSERT_EQ(f.type, MsgData);
  auto sd = DecodeSessionData(f.payload);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->tag, "extra");
  auto app = DecodeApp(sd->frame);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->first, AppFailure);
  EXPECT_EQ(AsString(app->second), R"({"message":"host busy: too many sessions"})");
  EXPECT_TRUE(waitLog("viewer refused (session extra): 16 sessions already"));
  EXPECT_EQ(o.Sessions->List().size(), MaxSessions);

  ASSERT_TRUE(relay->Write(MsgPeerLeft, AsBytes("s3")));
  ASSERT_TRUE(waitLog("viewer disconnected (session s3)"));
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"again", "", "", "", false})));
  viewerSide again;
  again.handshake(*relay, "again");
}

// heldReset is a service whose teardown waits until the test lets it go, as
// a session does while it stops typing or awaits a stream.
struct heldReset : Service {
  std::shared_ptr<base::Event> release;
  explicit heldReset(std::shared_ptr<base::Event> r) : release(std::move(r)) {}
  Status Handle(const Sender&, const MediaChannel*, AppType, ByteView) override { return OK(); }
  void Reset() override { (void)release->WaitFor(std::chrono::seconds(10)); }
};

// A session that has left still counts against the limit until its worker
// has finished tearing down.
TEST_F(RunFixture, ADepartingSessionCountsUntilItsTeardownEnds) {
  auto release = std::make_shared<base::Event>();
  o.Services.clipboard = [release](base::Logger&) { return std::make_unique<heldReset>(release); };
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  ASSERT_TRUE(relay->Read());  // Hello
  std::vector<viewerSide> viewers(MaxSessions);
  openSessions(*relay, viewers);
  ASSERT_TRUE(relay->Write(MsgPeerLeft, AsBytes("s3")));
  ASSERT_TRUE(waitLog("viewer disconnected (session s3)"));
  ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{"early", "", "", "", false})));
  EXPECT_TRUE(waitLog("viewer refused (session early): 16 sessions already")) << "s3 is still tearing down";

  release->Set();
  ASSERT_TRUE(waitLog("session s3: services reset"));
  // The worker sets its end just after that line: a place frees up then.
  bool accepted = false;
  for (int i = 0; i < 100 && !accepted; i++) {
    const std::string tag = "later" + std::to_string(i);
    ASSERT_TRUE(relay->Write(MsgConnectAck, Encode(ConnectAck{tag, "", "", "", false})));
    viewerSide v;
    Bytes offer{AppKeyOffer};
    offer.insert(offer.end(), v.key.publicKey.begin(), v.key.publicKey.end());
    ASSERT_TRUE(relay->Write(MsgData, EncodeSessionData(tag, offer)));
    Frame f = nextNonPing(*relay);
    auto sd = DecodeSessionData(f.payload);
    ASSERT_TRUE(sd);
    auto app = DecodeApp(sd->frame);
    ASSERT_TRUE(app);
    accepted = app->first == AppKeyAuth;
    if (!accepted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(accepted) << "no place freed after the teardown ended";
}

TEST_F(RunFixture, CancellationDuringTheWaitReturnsAtOnce) {
  listener->Close();  // nothing listens: every dial is refused
  // A cancellable wait far longer than the test may take.
  o.Wait = [](const base::Context& c, std::chrono::milliseconds) { return c.WaitFor(1h); };
  o.Heartbeat = 0ms;
  start();
  ASSERT_TRUE(waitLog("reconnecting in 1s"));
  cancel();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_FALSE(logs.Contains("reconnecting in 2s"));
}

TEST_F(RunFixture, IdentityFailureReturnsAtOnce) {
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  o.DataDir = (dir / "file" / "sub").string();
  int dials = 0;
  o.Dial = [&](const base::Context&, const std::string&) -> Result<std::unique_ptr<base::Stream>> {
    dials++;
    return MakeError("no");
  };
  EXPECT_FALSE(agent::Run(ctx, o));
  EXPECT_EQ(dials, 0);
  EXPECT_EQ(statusCount(), 0u);
}

TEST_F(RunFixture, UnattendedIsAnnounced) {
  ASSERT_TRUE(EnableUnattended(dir.string(), "pw", true));
  start();
  auto relay = accept();
  ASSERT_TRUE(relay);
  auto hello = relay->Read();
  ASSERT_TRUE(hello);
  EXPECT_TRUE(DecodeAs<Hello>(hello->payload)->unattended);
  EXPECT_TRUE(logs.Contains("unattended access ENABLED (password required) + TOTP"));
  EXPECT_TRUE(lastStatus().Unattended);
}

TEST(FormatTest, Durations) {
  EXPECT_EQ(FormatDuration(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace tavmir::agent
