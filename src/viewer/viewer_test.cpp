#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/paths.h"
#include "base/private_access_testing.h"
#include "viewer/viewer.h"

using namespace tavmir;
using namespace tavmir::protocol;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// fakeRelayHost plays the relay and the host at once on a loopback socket:
// it accepts one viewer, answers Hello/Connect, runs the responder's half of
// the key exchange with its identity, then runs the test's script.
struct fakeRelayHost {
  struct Script {
    std::function<void(Conn&)> beforeAck;                 // may answer instead of the ack
    bool ack = true;
    ConnectAck ackRecord{.sessionId = "0123456789abcdef", .deviceName = "box"};
    std::function<void(Conn&)> beforeKeyAuth;             // extra frames before KeyAuth
    std::function<void(Conn&, secure::Session&)> after;   // once keyed
  };

  explicit fakeRelayHost(Script s, secure::Identity id) : script(std::move(s)), identity(std::move(id)) {
    auto l = base::ListenTCP("127.0.0.1:0");
    listener = std::move(*l);
    thread = std::thread([this] { run(); });
  }
  ~fakeRelayHost() { join(); }
  // join waits until the fake is done with its viewer (the viewer has left).
  void join() {
    if (thread.joinable()) thread.join();
    listener->Close();
  }

  void run() {
    auto s = listener->Accept();
    if (!s) return;
    Conn c(std::move(*s));
    auto hello = c.Read();
    auto connect = c.Read();
    if (!hello || !connect) return;
    helloPayload = std::string(AsString(hello->payload));
    connectPayload = std::string(AsString(connect->payload));
    if (script.beforeAck) script.beforeAck(c);
    if (!script.ack) return;
    (void)c.Write(MsgConnectAck, Encode(script.ackRecord));
    auto offer = c.Read();
    if (!offer || offer->payload.size() != 33 || offer->payload[0] != AppKeyOffer) return;
    Bytes viewerEph(offer->payload.begin() + 1, offer->payload.end());
    if (script.beforeKeyAuth) script.beforeKeyAuth(c);
    auto eph = secure::GenerateEphemeral();
    auto sig = secure::SignHandshake(identity.privateKey, eph->publicKey, viewerEph);
    Bytes body = Encode(KeyAuth{eph->publicKey, identity.publicKey, *sig});
    (void)c.Write(MsgData, EncodeApp(AppKeyAuth, body));
    auto sec = secure::Derive(eph->privateKey, viewerEph, false);
    if (!sec) return;
    if (script.after) script.after(c, *sec);
    // Drain until the viewer leaves, remembering what it sent.
    for (;;) {
      auto f = c.Read();
      if (!f) return;
      framesAfter.push_back(f->type);
    }
  }

  std::string addr() const { return listener->Addr(); }

  Script script;
  secure::Identity identity;
  std::unique_ptr<base::TcpListener> listener;
  std::thread thread;
  std::string helloPayload, connectPayload;
  std::vector<MsgType> framesAfter;
};

// readApp reads the viewer's next sealed message on the fake host.
secure::Message readApp(Conn& c, secure::Session& sec) {
  for (;;) {
    auto f = c.Read();
    if (!f) return {255, {}};
    if (f->type != MsgData) continue;
    auto m = sec.Open(f->payload);
    return m ? *m : secure::Message{254, {}};
  }
}
void sendApp(Conn& c, secure::Session& sec, AppType t, ByteView body) { (void)c.Write(MsgData, sec.Seal(t, body)); }

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavmir-viewer-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    opts.TargetID = "123456789";
    opts.Code = "424242";
    opts.KnownPeersPath = (dir / "cfg" / "known_peers.json").string();
    idA = *secure::NewIdentityKey();
    idB = *secure::NewIdentityKey();
  }
  void TearDown() override { fs::remove_all(dir); }

  Result<std::unique_ptr<viewer::Session>> connect(fakeRelayHost& h) {
    auto s = base::DialTCP(h.addr(), base::Background());
    if (!s) return tl::unexpected(s.error());
    return viewer::ConnectOver(std::move(*s), opts);
  }
  std::string peersFile() {
    std::ifstream in(opts.KnownPeersPath);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir;
  viewer::Options opts;
  secure::Identity idA, idB;
};

}  // namespace

TEST_F(ViewerTest, TrustOnFirstUseThenMismatch) {
  std::string fpA = secure::IdentityFingerprint(idA.publicKey);
  std::string fpB = secure::IdentityFingerprint(idB.publicKey);
  {
    fakeRelayHost h({}, idA);
    auto s = connect(h);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->PeerFirstUse);
    EXPECT_EQ((*s)->PeerFingerprint, fpA);
    EXPECT_EQ((*s)->DeviceName, "box");
    EXPECT_EQ((*s)->SessionID, "0123456789abcdef");
    (void)(*s)->Close();
    EXPECT_EQ(h.helloPayload, R"({"role":"viewer","version":"0.9.0"})");
    EXPECT_EQ(h.connectPayload, R"({"targetId":"123456789","code":"424242"})");
  }
  EXPECT_EQ(peersFile(), "{\n  \"123456789\": \"" + fpA + "\"\n}");
  EXPECT_TRUE(base::testing::OwnerOnly(opts.KnownPeersPath));
  EXPECT_TRUE(base::testing::OwnerOnly((dir / "cfg").string()));
#ifndef _WIN32
  EXPECT_EQ(fs::status(opts.KnownPeersPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "cfg").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  auto mtime = fs::last_write_time(opts.KnownPeersPath);
  {
    fakeRelayHost h({}, idA);
    auto s = connect(h);
    ASSERT_TRUE(s);
    EXPECT_FALSE((*s)->PeerFirstUse);
  }
  EXPECT_EQ(fs::last_write_time(opts.KnownPeersPath), mtime);
  {
    fakeRelayHost h({}, idB);
    auto s = connect(h);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "key exchange failed: agent identity for device 123456789 changed (known " + fpA +
                                       ", got " + fpB +
                                       ") — possible MITM; pass --peer-pin to trust explicitly or remove " +
                                       opts.KnownPeersPath + " to re-learn");
  }
  EXPECT_EQ(peersFile(), "{\n  \"123456789\": \"" + fpA + "\"\n}");
}

TEST_F(ViewerTest, StoredFingerprintsAreNormalisedAndBadFilesIgnored) {
  std::string fpA = secure::IdentityFingerprint(idA.publicKey);
  std::string upper;
  for (size_t i = 0; i < fpA.size(); i += 2) {
    if (i) upper += ':';
    upper += static_cast<char>(std::toupper(fpA[i]));
    upper += static_cast<char>(std::toupper(fpA[i + 1]));
  }
  ASSERT_TRUE(base::EnsurePrivateDir((dir / "cfg").string()));
  std::ofstream(opts.KnownPeersPath) << "{\"123456789\": \" " << upper << " \"}";
  {
    fakeRelayHost h({}, idA);
    auto s = connect(h);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE((*s)->PeerFirstUse);
  }
  std::ofstream(opts.KnownPeersPath) << "not json";
  {
    fakeRelayHost h({}, idA);
    auto s = connect(h);
    ASSERT_TRUE(s);
    EXPECT_TRUE((*s)->PeerFirstUse);
  }
  EXPECT_EQ(peersFile(), "{\n  \"123456789\": \"" + fpA + "\"\n}");
}

TEST_F(ViewerTest, PeerPinAndInsecureSkipTheFile) {
  std::string fpA = secure::IdentityFingerprint(idA.publicKey);
  opts.PeerPin = " " + fpA.substr(0, 2) + ":" + fpA.substr(2) + " ";
  for (auto& c : opts.PeerPin) c = static_cast<char>(std::toupper(c));
  {
    fakeRelayHost h({}, idA);
    auto s = connect(h);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE((*s)->PeerFirstUse);
  }
  {
    fakeRelayHost h({}, idB);
    auto s = connect(h);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "key exchange failed: agent identity pin mismatch: expected " + fpA + ", got " +
                                       secure::IdentityFingerprint(idB.publicKey));
  }
  opts.PeerPin.clear();
  opts.Insecure = true;
  {
    fakeRelayHost h({}, idB);
    auto s = connect(h);
    ASSERT_TRUE(s);
    EXPECT_FALSE((*s)->PeerFirstUse);
  }
  EXPECT_FALSE(fs::exists(opts.KnownPeersPath));
}

TEST_F(ViewerTest, RelayAndHandshakeFailures) {
  struct Case {
    const char* name;
    fakeRelayHost::Script script;
    std::string want;
  } cases[] = {
      {"relay error",
       {.beforeAck = [](Conn& c) { (void)c.Write(MsgError, Encode(ErrorMsg{"bad_code", "wrong code"})); },
        .ack = false},
       "bad_code: wrong code"},
      {"unexpected answer", {.beforeAck = [](Conn& c) { (void)c.Write(MsgPong, {}); }, .ack = false},
       "unexpected response frame 7"},
      {"empty data", {.beforeKeyAuth = [](Conn& c) { (void)c.Write(MsgData, {}); }},
       "key exchange failed: tavmir: empty application frame"},
      {"closed", {.beforeKeyAuth = [](Conn& c) { (void)c.Write(MsgClose, {}); }},
       "key exchange failed: session closed during handshake"},
  };
  for (auto& c : cases) {
    fakeRelayHost h(c.script, idA);
    auto s = connect(h);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
}

TEST_F(ViewerTest, PingDuringHandshakeIsAnswered) {
  bool gotPong = false;
  fakeRelayHost h({.beforeKeyAuth =
                       [&](Conn& c) {
                         (void)c.Write(MsgPing, {});
                         (void)c.Write(MsgData, Bytes{AppPong, 1});  // other clear frames are skipped
                         auto f = c.Read();
                         gotPong = f && f->type == MsgPong;
                       }},
                  idA);
  auto s = connect(h);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(gotPong);
}

TEST_F(ViewerTest, UnattendedExchange) {
  struct Case {
    const char* name;
    std::string password, totp;
    AuthRequired challenge;
    std::optional<AuthResult> result;  // nothing: the viewer must not submit
    std::string want;                  // empty: success
  } cases[] = {
      {"totp missing", "pw", "", {true, true}, std::nullopt, "target requires a TOTP code (set --totp)"},
      {"password missing", "", "", {true, true}, std::nullopt,
       "target requires an unattended password (set --password)"},
      {"refused", "pw", "", {true, false}, AuthResult{false, "invalid credentials"}, "invalid credentials"},
      {"refused silently", "pw", "", {true, false}, AuthResult{false, ""}, "unattended access denied"},
      {"accepted", "pw", "123456", {true, true}, AuthResult{true, ""}, ""},
  };
  for (auto& c : cases) {
    std::optional<AuthSubmit> submitted;
    fakeRelayHost::Script script;
    script.ackRecord.unattended = true;
    script.after = [&](Conn& conn, secure::Session& sec) {
      sendApp(conn, sec, AppAuthRequired, Encode(c.challenge));
      if (!c.result) return;
      auto m = readApp(conn, sec);
      if (m.type == AppAuthSubmit) submitted = *DecodeAs<AuthSubmit>(m.body);
      sendApp(conn, sec, AppAuthResult, Encode(*c.result));
    };
    opts.Password = c.password;
    opts.TOTP = c.totp;
    fakeRelayHost h(script, idA);
    auto s = connect(h);
    if (c.want.empty()) {
      ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
    s = tl::unexpected(Error("done"));  // a session closes when dropped
    h.join();
    if (!c.result) {
      // Only MsgClose followed the challenge: no AuthSubmit went out.
      EXPECT_EQ(h.framesAfter, std::vector<MsgType>{MsgClose}) << c.name;
    }
    if (c.result) {
      ASSERT_TRUE(submitted) << c.name;
      EXPECT_EQ(submitted->password, c.password);
      EXPECT_EQ(submitted->totp, c.totp);
    }
  }
}

TEST_F(ViewerTest, OperationsAndTheirErrors) {
  fakeRelayHost h({.after =
                       [](Conn& c, secure::Session& sec) {
                         // ListDir answered with a failure.
                         EXPECT_EQ(readApp(c, sec).type, AppFileList);
                         sendApp(c, sec, AppFailure, Encode(AppError{"permission denied"}));
                         // GetStream of an empty file.
                         EXPECT_EQ(readApp(c, sec).type, AppFileGet);
                         sendApp(c, sec, AppFileMeta, Encode(FileMeta{"empty.txt", 0}));
                         sendApp(c, sec, AppFileEnd, {});
                         // PutStream of an empty input: no chunk, then the end.
                         EXPECT_EQ(readApp(c, sec).type, AppFilePut);
                         sendApp(c, sec, AppFilePutReady, {});
                         EXPECT_EQ(readApp(c, sec).type, AppFileEnd);
                         sendApp(c, sec, AppFilePutDone, {});
                         // Monitors, then a candidates frame the viewer refuses.
                         EXPECT_EQ(readApp(c, sec).type, AppMonitorsReq);
                         sendApp(c, sec, AppMonitors, EncodeMonitors({{0, "Display 1", 800, 600, true}}));
                         (void)c.Write(MsgCandidates, Bytes{0});
                         // The next request is never answered.
                         EXPECT_EQ(readApp(c, sec).type, AppFileList);
                       }},
                  idA);
  auto s = connect(h);
  ASSERT_TRUE(s) << s.error().message();
  auto& v = **s;
  EXPECT_EQ(v.ListDir("/root").error().message(), "permission denied");

  auto get = v.GetStream("/tmp/empty.txt", [](ByteView b) -> Result<size_t> { return b.size(); });
  ASSERT_TRUE(get.status) << get.status.error().message();
  EXPECT_EQ(get.name, "empty.txt");
  EXPECT_EQ(get.bytes, 0);

  auto put = v.PutStream("/tmp/x", 0, [](uint8_t*, size_t) -> Result<size_t> { return 0; });
  ASSERT_TRUE(put.status) << put.status.error().message();
  EXPECT_EQ(put.bytes, 0);

  auto mons = v.Monitors();
  ASSERT_TRUE(mons);
  ASSERT_EQ(mons->size(), 1u);
  EXPECT_EQ((*mons)[0].name, "Display 1");
  EXPECT_EQ(v.nextApp().error().message(), "unexpected frame 11");

  v.SetOperationTimeout(200ms);
  EXPECT_EQ(v.ListDir("/").error().message(), "host did not answer within 200 ms");

  EXPECT_EQ(viewer::appError(AsBytes("not json")).message(), "remote error");
  EXPECT_EQ(viewer::appError(Encode(AppError{"x"})).message(), "x");
}

TEST_F(ViewerTest, DialLimitEndsASilentTlsHandshake) {
  // A server that accepts the connection but never speaks TLS.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::unique_ptr<base::TcpStream> held;
  std::thread acc([&] {
    auto s = (*l)->Accept();
    if (s) held = std::move(*s);
  });
  opts.Server = (*l)->Addr();
  opts.Pin = std::string(64, 'a');
  opts.Timeout = 300ms;
  auto s = viewer::Connect(base::Background(), opts);
  ASSERT_FALSE(s);
  // The dial limit, not the server, ended the attempt.
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  acc.join();
}
