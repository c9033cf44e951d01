/*
 * Exercises the viewer's session against a fake that plays relay and host in a thread of the same
 * process, over loopback TCP. The fixture's connect helper hands a plain TCP stream to
 * ConnectOver, so the handshake, identity check and operations run without TLS; one test goes
 * through Connect to check the dial limit. Scripts run on the fake's thread while the test body
 * acts as the viewer, so the two must send and read in matching order. What a script records may
 * be read only after a later message from it has arrived or after join.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "audio/adpcm.h"
#include "base/paths.h"
#include "codec/codec.h"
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
  // The defaults give a plain successful host: it acknowledges, completes the key exchange and
  // then only drains. A test sets just the hooks for the step it wants to change.
  struct Script {
    std::function<void(Conn&)> beforeAck;                 // may answer instead of the ack
    // When false, run ends after beforeAck, so whatever that hook wrote is the only answer the
    // viewer gets.
    bool ack = true;
    ConnectAck ackRecord{.sessionId = "0123456789abcdef", .deviceName = "box"};
    std::function<void(Conn&)> beforeKeyAuth;             // extra frames before KeyAuth
    std::function<void(Conn&, secure::Session&)> after;   // once keyed
  };

  // Port 0 lets the system pick a free port. The listener is bound before the thread starts, so
  // addr() is valid and a viewer can dial as soon as the constructor returns. The thread comes
  // last because run uses script, identity and listener.
  explicit fakeRelayHost(Script s, secure::Identity id) : script(std::move(s)), identity(std::move(id)) {
    auto l = base::ListenTCP("127.0.0.1:0");
    listener = std::move(*l);
    thread = std::thread([this] { run(); });
  }
  // Waits for the viewer to leave, so a test declares its session after the fake: locals are
  // destroyed in reverse order, and the session's end lets the drain loop finish.
  ~fakeRelayHost() { join(); }
  // join waits until the fake is done with its viewer (the viewer has left).
  void join() {
    // The joinable check lets a test call join itself and the destructor call it again.
    if (thread.joinable()) thread.join();
    listener->Close();
  }

  // Follows the protocol's order for one viewer: hello and connect request, acknowledgement, key
  // offer, KeyAuth, then the sealed part. An early return leaves the viewer without the next
  // answer.
  void run() {
    auto s = listener->Accept();
    if (!s) return;
    Conn c(std::move(*s));
    auto hello = c.Read();
    auto connect = c.Read();
    if (!hello || !connect) return;
    // Kept as raw text, so a test can compare the exact JSON the viewer sent.
    helloPayload = std::string(AsString(hello->payload));
    connectPayload = std::string(AsString(connect->payload));
    if (script.beforeAck) script.beforeAck(c);
    if (!script.ack) return;
    (void)c.Write(MsgConnectAck, Encode(script.ackRecord));
    auto offer = c.Read();
    // The offer is one type byte followed by a 32-byte ephemeral public key, 33 bytes in all and
    // still unsealed.
    if (!offer || offer->payload.size() != 33 || offer->payload[0] != AppKeyOffer) return;
    Bytes viewerEph(offer->payload.begin() + 1, offer->payload.end());
    if (script.beforeKeyAuth) script.beforeKeyAuth(c);
    auto eph = secure::GenerateEphemeral();
    // Made with the identity's private key over both ephemeral public keys, the host's own first.
    auto sig = secure::SignHandshake(identity.privateKey, eph->publicKey, viewerEph);
    Bytes body = Encode(KeyAuth{eph->publicKey, identity.publicKey, *sig});
    (void)c.Write(MsgData, EncodeApp(AppKeyAuth, body));
    // False selects the responder's side, the counterpart of the viewer's initiator half.
    auto sec = secure::Derive(eph->privateKey, viewerEph, false);
    if (!sec) return;
    if (script.after) script.after(c, *sec);
    // Drain until the viewer leaves, remembering what it sent.
    for (;;) {
      // The read fails once the viewer has closed the connection, which is the normal way for this
      // thread to end.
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
  // Written before the acknowledgement goes out, so they are complete once connect has succeeded.
  std::string helloPayload, connectPayload;
  // Filled by the fake's thread without a lock: call join before reading it.
  std::vector<MsgType> framesAfter;
};

// readApp reads the viewer's next sealed message on the fake host.
secure::Message readApp(Conn& c, secure::Session& sec) {
  // Frames other than MsgData are passed over, so a script need not expect them.
  for (;;) {
    auto f = c.Read();
    // 255 reports a failed read and 254, below, a message that did not open. The caller's check of
    // the type then fails instead of the fake crashing.
    if (!f) return {255, {}};
    if (f->type != MsgData) continue;
    auto m = sec.Open(f->payload);
    return m ? *m : secure::Message{254, {}};
  }
}
// Sealing and writing both happen on the fake's thread, so the messages go out in the order they
// were sealed.
void sendApp(Conn& c, secure::Session& sec, AppType t, ByteView body) { (void)c.Write(MsgData, sec.Seal(t, body)); }

// Gives every test its own folder, a default set of options and two host identities. The options
// are shared by all connections of a test, so a change to them lasts until the test ends.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name together keep test processes running side by side out of each
    // other's known-peers file.
    dir = fs::temp_directory_path() / ("tavmir-viewer-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process ID may have left; a stored fingerprint
    // would spoil the first-use checks.
    fs::remove_all(dir);
    fs::create_directories(dir);
    opts.TargetID = "123456789";
    opts.Code = "424242";
    // The cfg folder is deliberately not created above: the first save has to make it, with its
    // private permissions.
    opts.KnownPeersPath = (dir / "cfg" / "known_peers.json").string();
    // A is the host a test meets first or pins; B stands for a different host answering under the
    // same device ID.
    idA = *secure::NewIdentityKey();
    idB = *secure::NewIdentityKey();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Does the dial itself in place of dialRelay, so opts.Server and opts.Pin play no part here.
  Result<std::unique_ptr<viewer::Session>> connect(fakeRelayHost& h) {
    auto s = base::DialTCP(h.addr(), base::Background());
    if (!s) return tl::unexpected(s.error());
    return viewer::ConnectOver(std::move(*s), opts);
  }
  // A missing file reads as an empty string.
  std::string peersFile() {
    std::ifstream in(opts.KnownPeersPath);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path dir;
  viewer::Options opts;
  secure::Identity idA, idB;
};

}  // namespace

// Three connections share one known-peers file: the first stores A, the second matches it, and the
// third presents B and must be refused.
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
  // Compares the exact bytes, including the two-space indent and the absence of a newline at the
  // end.
  EXPECT_EQ(peersFile(), "{\n  \"123456789\": \"" + fpA + "\"\n}");
  EXPECT_TRUE(base::testing::OwnerOnly(opts.KnownPeersPath));
  EXPECT_TRUE(base::testing::OwnerOnly((dir / "cfg").string()));
#ifndef _WIN32
  // The mask keeps only the read, write and execute bits: 0600 for the file and, below, 0700 for
  // the folder.
  EXPECT_EQ(fs::status(opts.KnownPeersPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "cfg").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // An unchanged time after the next connection shows that a matching fingerprint does not rewrite
  // the file.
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
    // The text after the prefix is checkPeer's; the handshake puts "key exchange failed: " in
    // front.
    EXPECT_EQ(s.error().message(), "key exchange failed: agent identity for device 123456789 changed (known " + fpA +
                                       ", got " + fpB +
                                       ") — possible MITM; pass --peer-pin to trust explicitly or remove " +
                                       opts.KnownPeersPath + " to re-learn");
  }
  // The refused fingerprint must not have replaced the stored one.
  EXPECT_EQ(peersFile(), "{\n  \"123456789\": \"" + fpA + "\"\n}");
}

TEST_F(ViewerTest, StoredFingerprintsAreNormalisedAndBadFilesIgnored) {
  std::string fpA = secure::IdentityFingerprint(idA.publicKey);
  std::string upper;
  // Rewrites the fingerprint in another common notation, two digits at a time: "ab12" becomes
  // "AB:12".
  for (size_t i = 0; i < fpA.size(); i += 2) {
    if (i) upper += ':';
    upper += static_cast<char>(std::toupper(fpA[i]));
    upper += static_cast<char>(std::toupper(fpA[i + 1]));
  }
  ASSERT_TRUE(base::EnsurePrivateDir((dir / "cfg").string()));
  // Spaces around the value are part of the test. The temporary stream closes at the end of the
  // statement, so the text is on disk before the viewer loads it.
  std::ofstream(opts.KnownPeersPath) << "{\"123456789\": \" " << upper << " \"}";
  {
    fakeRelayHost h({}, idA);
    auto s = connect(h);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE((*s)->PeerFirstUse);
  }
  // A file that does not parse counts as empty, so the same host is a first use again and the save
  // replaces the whole file.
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
  // Spaces, a colon after the second digit and, from the next line, capitals: the pin matches only
  // if it is normalised before the comparison.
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
    // The message shows the pin in its normalised form, which is why fpA is expected and not the
    // text set above.
    EXPECT_EQ(s.error().message(), "key exchange failed: agent identity pin mismatch: expected " + fpA + ", got " +
                                       secure::IdentityFingerprint(idB.publicKey));
  }
  // A pin is looked at before Insecure, so it has to be cleared for the next connection to reach
  // that branch.
  opts.PeerPin.clear();
  opts.Insecure = true;
  {
    fakeRelayHost h({}, idB);
    auto s = connect(h);
    ASSERT_TRUE(s);
    EXPECT_FALSE((*s)->PeerFirstUse);
  }
  // Neither a pin, matching or not, nor Insecure may create the file.
  EXPECT_FALSE(fs::exists(opts.KnownPeersPath));
}

// The first two cases fail in place of the acknowledgement and carry the bare error; the last two
// fail while the viewer waits for KeyAuth and carry the key exchange prefix.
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
    // The fake serves a single viewer, so each case needs a new one.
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
                         // Blocks until the viewer answers, so KeyAuth is held back and the pong
                         // has to come in the middle of the handshake.
                         auto f = c.Read();
                         // Set before KeyAuth is sent, so the value is settled when connect
                         // returns successfully.
                         gotPong = f && f->type == MsgPong;
                       }},
                  idA);
  auto s = connect(h);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(gotPong);
}

// Runs the challenge that follows the key exchange. With a missing credential the viewer must fail
// locally and send nothing; otherwise the fake records the submission and returns the case's
// verdict.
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
    // The flag in the acknowledgement tells the viewer to expect a challenge.
    script.ackRecord.unattended = true;
    script.after = [&](Conn& conn, secure::Session& sec) {
      sendApp(conn, sec, AppAuthRequired, Encode(c.challenge));
      // Going straight to the drain loop lets framesAfter show whatever the viewer sends after the
      // challenge.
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
    // Replacing the result destroys a successful session and so closes its connection. Without
    // this the join below would wait forever in the accepted case.
    s = tl::unexpected(Error("done"));  // a session closes when dropped
    h.join();
    if (!c.result) {
      // Only MsgClose followed the challenge: no AuthSubmit went out.
      EXPECT_EQ(h.framesAfter, std::vector<MsgType>{MsgClose}) << c.name;
    }
    if (c.result) {
      ASSERT_TRUE(submitted) << c.name;
      // The credentials must arrive as given, also when the TOTP code is empty because the
      // challenge did not ask for one.
      EXPECT_EQ(submitted->password, c.password);
      EXPECT_EQ(submitted->totp, c.totp);
    }
  }
}

// The script and the calls below run in step, on one session: a failed operation must leave it
// usable for the next.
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
                         // AppFileEnd as the very next message proves that no empty chunk was
                         // sent.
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

  // With no chunk from the host the writer is never called, and the name comes from FileMeta
  // alone.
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
  // Reads the candidates frame left in the stream. This error does not close the session, so the
  // next request still goes out.
  EXPECT_EQ(v.nextApp().error().message(), "unexpected frame 11");

  // Cuts the wait from 30 seconds. The time-out closes the connection, so this has to be the last
  // exchange of the test.
  v.SetOperationTimeout(200ms);
  EXPECT_EQ(v.ListDir("/").error().message(), "host did not answer within 200 ms");

  // A payload that does not decode gives the fixed text; a valid one gives the host's message.
  EXPECT_EQ(viewer::appError(AsBytes("not json")).message(), "remote error");
  EXPECT_EQ(viewer::appError(Encode(AppError{"x"})).message(), "x");
}

TEST_F(ViewerTest, DialLimitEndsASilentTlsHandshake) {
  // A server that accepts the connection but never speaks TLS.
  auto l = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  // Keeps the accepted connection open beyond the thread's lambda. If it closed there, the server
  // would end the handshake before the limit did.
  std::unique_ptr<base::TcpStream> held;
  std::thread acc([&] {
    auto s = (*l)->Accept();
    if (s) held = std::move(*s);
  });
  opts.Server = (*l)->Addr();
  // Never compared, since the silent server presents no certificate.
  opts.Pin = std::string(64, 'a');
  opts.Timeout = 300ms;
  // The background context sets no deadline of its own, so the 300 ms in opts are what ends the
  // dial.
  auto s = viewer::Connect(base::Background(), opts);
  ASSERT_FALSE(s);
  // The dial limit, not the server, ended the attempt.
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  // Must happen before the thread object is destroyed, and before held goes away.
  acc.join();
}

namespace {

// Fills the frame with one value, so the first byte of the decoded picture tells which packet it
// came from. A new encoder for each call means no packet builds on an earlier one.
Bytes tilePacket(int w, int h, uint8_t v) {
  auto enc = codec::NewEncoder("tiles");
  desktop::Frame f = desktop::NewFrame(w, h);
  std::fill(f.Pix.begin(), f.Pix.end(), v);
  return *enc->Encode(f);
}

}  // namespace

// Mixes two good frames with records that are broken or unused; only the frames and the one valid
// cursor may show up.
TEST_F(ViewerTest, StreamDecodesAndToleratesWhatItDoesNotUse) {
  StreamStart got;
  fakeRelayHost h({.after =
                       [&](Conn& c, secure::Session& sec) {
                         auto m = readApp(c, sec);
                         ASSERT_EQ(m.type, AppStreamStart);
                         got = *DecodeAs<StreamStart>(m.body);
                         sendApp(c, sec, AppFrame, tilePacket(32, 16, 9));  // before any AppStreamInfo
                         sendApp(c, sec, AppCursor, ToBytes("{not json"));
                         sendApp(c, sec, AppCursor, Encode(Cursor{3, 4, true}));
                         // An empty codec name means tiles, so the next frame must still decode.
                         sendApp(c, sec, AppStreamInfo, Encode(StreamInfo{"", true}));  // no direct path here
                         sendApp(c, sec, AppAudioFormat, ToBytes("{"));
                         sendApp(c, sec, AppAudioFrame, Bytes{1});
                         sendApp(c, sec, AppFrame, tilePacket(32, 16, 200));
                         sendApp(c, sec, AppStreamEnd, {});
                       }},
                  idA);
  auto s = connect(h);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<Cursor> cursors;
  (*s)->OnCursor = [&](const Cursor& c) { cursors.push_back(c); };
  std::vector<uint8_t> firstBytes;
  auto r = (*s)->Stream(1, 25, 0, 2, [&](int64_t i, const desktop::Frame& f) -> Status {
    // The index has to equal the number of frames already delivered: 0, then 1.
    EXPECT_EQ(i, static_cast<int64_t>(firstBytes.size()));
    firstBytes.push_back(f.Pix[0]);
    return OK();
  });
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(firstBytes, (std::vector<uint8_t>{9, 200}));
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_EQ(cursors[0].x, 3);
  EXPECT_EQ(got.monitor, 1);
  EXPECT_EQ(got.fps, 25);
  EXPECT_EQ(got.quality, 2);
  // Checks the codecs Stream offers by itself, in order of offer.
  EXPECT_EQ(got.codecs, (std::vector<std::string>{"tiles2", "tiles"}));
  (void)(*s)->Close();
}

// A viewer that gives up on a stream stops it and reads up to the host's
// end, so the next exchange on the session reads its own answer.
TEST_F(ViewerTest, EarlyEndStopsTheStreamAndKeepsTheSessionUsable) {
  struct Case {
    const char* name;
    Bytes info;
    bool failSink;
    std::string want;
  } cases[] = {
      {"sink error", Encode(StreamInfo{"tiles", false}), true, "page gone"},
      {"unsupported codec", Encode(StreamInfo{"h264", false}), false, "agent chose unsupported codec \"h264\""},
  };
  // The first case gives up at the first decoded frame, the second already at the codec name,
  // before any frame is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool stopped = false;
    fakeRelayHost h({.after =
                         [&](Conn& conn, secure::Session& sec) {
                           ASSERT_EQ(readApp(conn, sec).type, AppStreamStart);
                           sendApp(conn, sec, AppStreamInfo, c.info);
                           // All three are sent before the fake looks for AppStreamStop, so unread
                           // frames are waiting when the viewer gives up.
                           for (int i = 0; i < 3; i++) sendApp(conn, sec, AppFrame, tilePacket(16, 16, 1));
                           stopped = readApp(conn, sec).type == AppStreamStop;
                           // Frames already on their way, then the end.
                           sendApp(conn, sec, AppFrame, tilePacket(16, 16, 2));
                           sendApp(conn, sec, AppStreamEnd, {});
                           ASSERT_EQ(readApp(conn, sec).type, AppFileList);
                           sendApp(conn, sec, AppFileListResp, Encode(FileListResp{"/x", "/", {}}));
                         }},
                    idA);
    auto s = connect(h);
    ASSERT_TRUE(s) << s.error().message();
    auto r = (*s)->Stream(0, 10, 0, 0, [&](int64_t, const desktop::Frame&) -> Status {
      if (c.failSink) return MakeError("page gone");
      return OK();
    });
    ASSERT_FALSE(r.status);
    // The reason for giving up must survive the drain, which has messages of its own to read.
    EXPECT_EQ(r.status.error().message(), c.want);
    // Had the drain stopped short of AppStreamEnd, this call would read a leftover frame and fail
    // as unexpected.
    auto l = (*s)->ListDir("/x");
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->path, "/x");
    (void)(*s)->Close();
    // The flag belongs to the fake's thread until it has ended.
    h.join();
    EXPECT_TRUE(stopped);
  }
}

TEST_F(ViewerTest, StreamRawPassesUnitsAndTheCodecAsSent) {
  StreamStart got;
  fakeRelayHost h({.after =
                       [&](Conn& c, secure::Session& sec) {
                         got = *DecodeAs<StreamStart>(readApp(c, sec).body);
                         // This name is not among those offered below: StreamRaw must pass it on
                         // without checking or translating it.
                         sendApp(c, sec, AppStreamInfo, Encode(StreamInfo{"h265", false}));
                         sendApp(c, sec, AppCursor, Encode(Cursor{1, 1, true}));
                         // Plain text that is no codec's packet, which shows that the units are
                         // not decoded.
                         sendApp(c, sec, AppFrame, ToBytes("unit-1"));
                         sendApp(c, sec, AppFrame, ToBytes("unit-2"));
                         sendApp(c, sec, AppStreamError, Encode(AppError{"encoder died"}));
                       }},
                  idA);
  auto s = connect(h);
  ASSERT_TRUE(s) << s.error().message();
  std::string codecName;
  std::vector<std::string> units;
  auto r = (*s)->StreamRaw(0, 30, 0, 0, {"hevc", "h264"}, [&](const std::string& n) { codecName = n; },
                           [&](Bytes u) -> Status {
                             units.emplace_back(u.begin(), u.end());
                             return OK();
                           });
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "encoder died");
  // Units delivered before the host's error still count.
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(codecName, "h265");
  EXPECT_EQ(units, (std::vector<std::string>{"unit-1", "unit-2"}));
  EXPECT_EQ(got.codecs, (std::vector<std::string>{"hevc", "h264"}));
  (void)(*s)->Close();
}

// The refusal comes unsealed in place of KeyAuth, as no session key exists yet; the viewer must
// report its text and not an unexpected frame.
TEST_F(ViewerTest, AHostThatIsFullSaysSoBeforeTheKeyExchange) {
  fakeRelayHost h({.beforeKeyAuth =
                       [](Conn& c) {
                         (void)c.Write(MsgData, EncodeApp(AppFailure, Encode(AppError{"host busy: too many sessions"})));
                       }},
                  idA);
  auto s = connect(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "key exchange failed: host busy: too many sessions");
}

TEST_F(ViewerTest, StreamHandsAudioBlocksToOnAudio) {
  // Encoded once and sent in both streams, so the second stream's silence is due to the missing
  // listener and not to the data.
  Bytes block = audio::EncodeFrame(std::vector<int16_t>{1000, -1000, 0});
  fakeRelayHost h({.after =
                       [&](Conn& c, secure::Session& sec) {
                         EXPECT_EQ(readApp(c, sec).type, AppAudioStart);
                         EXPECT_EQ(readApp(c, sec).type, AppStreamStart);
                         sendApp(c, sec, AppAudioFormat, AsBytes(R"({"sampleRate":44100,"channels":1})"));
                         sendApp(c, sec, AppAudioFrame, Bytes{0x00});              // no count: dropped
                         sendApp(c, sec, AppAudioFrame, block);
                         // A zero count decodes to no samples, and OnAudio is not called for an
                         // empty block.
                         sendApp(c, sec, AppAudioFrame, Bytes{0x00, 0x00, 0, 0, 0, 0});  // no samples
                         // A format that does not decode must leave the 44100 Hz announced earlier
                         // in place.
                         sendApp(c, sec, AppAudioFormat, AsBytes("not json"));       // skipped
                         sendApp(c, sec, AppStreamEnd, {});
                         // A second stream without a listener drops the blocks.
                         EXPECT_EQ(readApp(c, sec).type, AppStreamStart);
                         sendApp(c, sec, AppAudioFrame, block);
                         sendApp(c, sec, AppStreamEnd, {});
                         EXPECT_EQ(readApp(c, sec).type, AppAudioStop);
                       }},
                  idA);
  auto s = connect(h);
  ASSERT_TRUE(s) << s.error().message();
  auto& v = **s;
  std::vector<std::vector<int16_t>> heard;
  v.OnAudio = [&](const std::vector<int16_t>& pcm) { heard.push_back(pcm); };
  // Gets no answer, so the stream can be started right after it; the script reads the two requests
  // in this order.
  ASSERT_TRUE(v.StartAudio());
  auto r = v.Stream(0, 30, 0, 0, [](int64_t, const desktop::Frame&) { return OK(); });
  ASSERT_TRUE(r.status) << r.status.error().message();
  // ADPCM is lossy and its step starts small. From 0 with step 7, 1000 gets only as far as 7+3+1 =
  // 11; with step 16, -1000 moves down 30 to -19; with step 34, 0 moves up 21 to 2.
  EXPECT_EQ(heard, (std::vector<std::vector<int16_t>>{{11, -19, 2}}));
  EXPECT_EQ(v.audioFmt.sampleRate, 44100);
  EXPECT_EQ(v.audioFmt.channels, 1);

  // An empty callback makes handleAudioFrame drop the block, so the count of blocks heard stays at
  // one.
  v.OnAudio = nullptr;
  r = v.Stream(0, 30, 0, 0, [](int64_t, const desktop::Frame&) { return OK(); });
  EXPECT_TRUE(r.status);
  EXPECT_EQ(heard.size(), 1u);
  ASSERT_TRUE(v.StopAudio());
  (void)v.Close();
  // Lets the script finish its check for AppAudioStop before the test ends.
  h.join();
}
