// End-to-end sessions with the real programs: tavmir-relay, tavmir
// -host-only and a viewer, on loopback.
// test-modules: viewer relay tlsutil secure authn protocol desktop base
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "authn/internal.h"
#include "base/json.h"
#include "base/net.h"
#include "child_process.h"
#include "programs.h"
#include "desktop/xvfb_test_server.h"
#include "protocol/framed_conn.h"
#include "relay/server.h"
#include "secure/secure.h"
#include "tlsutil/tlsutil.h"
#include "viewer/viewer.h"

using namespace tavmir;
using namespace tavmir::protocol;
using namespace std::chrono_literals;
using tavmir::testing::ChildProcess;
using namespace tavmir::testing;
namespace fs = std::filesystem;

namespace {

// A missing or unreadable file yields "", so a comparison against expected content fails without
// an exception. Binary mode keeps each byte as stored, which the comparisons of uploaded files
// depend on.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates missing parent directories and replaces an existing file. The stream is a temporary, so
// the data is flushed and the file closed before the function returns; a program started next sees
// it complete.
void writeText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// The relay runs from SetUp on, but each test starts the host itself, because some first prepare
// the host's data directory or need a certain environment.
class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tavmir::testing::MakeTempDir("e2e");
    relay.start(freePort(), dir + "/relay");
  }
  // The directory goes last, after both processes have ended, so neither is still writing into it
  // while it is removed.
  void TearDown() override {
    host.p.Stop();
    relay.p.Stop();
    fs::remove_all(dir);
  }
  // May be called again after host.p.Stop(). The data directory is the same each time, so what one
  // run or a tool stored there (identity, password) is what the next run finds, while the fields
  // of host describe the newest run.
  void startHost(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    host.start(relay, dir + "/host", std::move(extra), std::move(env));
  }

  // Reads host.deviceId, so startHost must come first. Every call names the same known-peers file;
  // a test that wants a separate one overrides the path afterwards.
  viewer::Options options(const std::string& code) {
    viewer::Options o;
    o.Server = relay.addr;
    o.Pin = relay.pin;
    o.TargetID = host.deviceId;
    o.Code = code;
    o.KnownPeersPath = dir + "/viewer/known_peers.json";
    return o;
  }
  Result<std::unique_ptr<viewer::Session>> connect(const viewer::Options& o) {
    return viewer::Connect(base::Background(), o);
  }

  std::string dir;
  relayProc relay;
  hostProc host;
};

// runTool runs a program to completion and returns its output.
std::string runTool(std::vector<std::string> args) {
  // The checks are EXPECT and not ASSERT because a function that returns a value cannot use
  // ASSERT. A program that exits with a non-zero status fails the test, but its output is still
  // returned for the caller's messages.
  ChildProcess p;
  EXPECT_TRUE(p.Start(std::move(args)));
  EXPECT_EQ(p.Wait(), 0);
  return p.Log();
}

}  // namespace

TEST_F(E2E, ConnectWithCodeKnownPeersAndPins) {
  startHost();
  auto o = options(host.code());
  auto s = connect(o);
  ASSERT_TRUE(s) << s.error().message() << "\n" << host.p.Log();
  EXPECT_TRUE((*s)->PeerFirstUse);
  EXPECT_EQ((*s)->PeerFingerprint, host.fingerprint);
  EXPECT_EQ((*s)->DeviceName, "e2e-host");
  auto mons = (*s)->Monitors();
  (void)(*s)->Close();
  std::string peers = readText(o.KnownPeersPath);
  // The whole file is compared, layout included: two-space indent, one entry, no newline at the
  // end. The same text serves at the end of the test to show that a refused host changed nothing.
  EXPECT_EQ(peers, "{\n  \"" + host.deviceId + "\": \"" + host.fingerprint + "\"\n}");
  // Kept to show that meeting a known host again does not rewrite the file, which a comparison of
  // content alone could not tell.
  auto mtime = fs::last_write_time(o.KnownPeersPath);

  o.Code = host.code();
  s = connect(o);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE((*s)->PeerFirstUse);
  (void)(*s)->Close();
  EXPECT_EQ(fs::last_write_time(o.KnownPeersPath), mtime);

  // An explicit host pin replaces the file; a wrong one names both sides.
  auto pinned = o;
  // A path that does not exist yet, so the check further down can tell that connecting with an
  // explicit pin created no file.
  pinned.KnownPeersPath = dir + "/viewer/other.json";
  pinned.PeerPin = host.fingerprint;
  pinned.Code = host.code();
  s = connect(pinned);
  ASSERT_TRUE(s) << s.error().message();
  (void)(*s)->Close();
  pinned.PeerPin = std::string(64, 'a');
  pinned.Code = host.code();
  s = connect(pinned);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "key exchange failed: agent identity pin mismatch: expected " + std::string(64, 'a') +
                                     ", got " + host.fingerprint);
  // Insecure skips the host check and writes nothing.
  auto insecure = o;
  insecure.KnownPeersPath = dir + "/viewer/insecure.json";
  insecure.Insecure = true;
  insecure.Code = host.code();
  s = connect(insecure);
  ASSERT_TRUE(s) << s.error().message();
  (void)(*s)->Close();
  EXPECT_FALSE(fs::exists(pinned.KnownPeersPath));
  EXPECT_FALSE(fs::exists(insecure.KnownPeersPath));

  // A host whose key changes (a damaged seed gets a new key, same ID) is
  // refused and the file keeps the old fingerprint.
  host.p.Stop();
  // The host is down while its identity is edited, and reads the result at its next start.
  // Dropping the last character of the seed damages that field alone; the device ID in the file
  // stays, so the viewer looks up the same entry and finds another fingerprint.
  auto idPath = fs::path(host.dataDir) / "identity.json";
  auto j = base::json::ParseObject(readText(idPath));
  ASSERT_TRUE(j);
  std::string seed = (*j)["signSeed"];
  (*j)["signSeed"] = seed.substr(0, 63);
  writeText(idPath, j->dump(2));
  // Must be saved before startHost, which replaces host.fingerprint with that of the new key.
  std::string oldFp = host.fingerprint;
  startHost();
  ASSERT_NE(host.fingerprint, oldFp);
  s = connect(options(host.code()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "key exchange failed: agent identity for device " + host.deviceId + " changed (known " +
                                     oldFp + ", got " + host.fingerprint +
                                     ") — possible MITM; pass --peer-pin to trust explicitly or remove " +
                                     o.KnownPeersPath + " to re-learn");
  EXPECT_EQ(readText(o.KnownPeersPath), peers);
}

namespace {

// scriptedAuth connects as a viewer by hand and submits the given passwords
// one after another in one session, returning the host's answers.
std::vector<std::string> scriptedAuth(const std::string& relayAddr, const std::string& pin, const std::string& id,
                                      const std::vector<std::string>& passwords) {
  // Failures before the first password come back as a single descriptive entry, so the caller's
  // comparison prints the stage that failed. Passwords go out strictly one at a time, each after
  // the answer to the one before.
  std::vector<std::string> answers;
  auto stream = tlsutil::Dial(relayAddr, tlsutil::ClientConfig(pin, false), base::Background());
  if (!stream) return {"dial: " + stream.error().message()};
  Conn c(std::move(*stream));
  (void)c.Write(MsgHello, Encode(Hello{.role = "viewer", .version = "0.9.0"}));
  (void)c.Write(MsgConnect, Encode(ConnectReq{id, ""}));
  auto ack = c.Read();
  if (!ack || ack->type != MsgConnectAck) return {"no ack"};
  auto eph = secure::GenerateEphemeral();
  (void)c.WriteApp(AppKeyOffer, eph->publicKey);
  // Skips relay frames that carry no session data, so each call gives the host's next message. A
  // failed read is returned as it is and ends the wait.
  auto next = [&]() -> Result<Frame> {
    for (;;) {
      auto f = c.Read();
      if (!f || f->type == MsgData) return f;
    }
  };
  auto ka = next();
  // The record begins after the payload's first byte. This reply is still read in the clear, since
  // its ephemeral key is what the shared keys are derived from; from the challenge on, everything
  // passes through sec.
  auto rec = DecodeAs<KeyAuth>(ByteView(ka->payload).subspan(1));
  auto sec = secure::Derive(eph->privateKey, rec->eph, true);
  auto challenge = next();
  if (!challenge || sec->Open(challenge->payload)->type != AppAuthRequired) return {"no challenge"};
  for (const auto& pw : passwords) {
    (void)c.Write(MsgData, sec->Seal(AppAuthSubmit, Encode(AuthSubmit{.password = pw})));
    auto f = next();
    // When the host ends the session early, the list is shorter than the passwords given, and the
    // caller's comparison shows after which attempt it happened.
    if (!f) break;
    auto m = sec->Open(f->payload);
    auto res = DecodeAs<AuthResult>(m->body);
    answers.push_back(res->ok ? "ok" : res->error);
  }
  (void)c.Write(MsgClose, {});
  return answers;
}

// The counter is the number of whole 30-second steps since the epoch: second 59 gives 1, second 60
// gives 2. The result ages quickly, so call this right before connecting.
std::string totpNow(const std::string& secret) {
  auto key = authn::internal::decodeSecret(secret);
  return authn::internal::hotp(*key, static_cast<uint64_t>(std::time(nullptr)) / 30);
}

}  // namespace

TEST_F(E2E, UnattendedPasswordAndTotp) {
  std::string hostDir = dir + "/host";
  // Writes into the directory the host will use, and before the host starts, so the host comes up
  // with the password already set.
  std::string out = runTool({TAVMIR_BIN, "-data", hostDir, "-set-password", "correct horse"});
  EXPECT_NE(out.find("unattended access enabled"), std::string::npos) << out;
  EXPECT_EQ(out.find("TOTP secret"), std::string::npos) << out;
  startHost();
  EXPECT_TRUE(host.p.WaitLog("unattended access ENABLED (password required)", 1s));

  auto o = options("");
  o.Password = "correct horse";
  auto s = connect(o);
  ASSERT_TRUE(s) << s.error().message() << "\n" << host.p.Log();
  (void)(*s)->Close();
  o.Password = "wrong";
  s = connect(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid credentials");

  // Six tries in one session: five are answered as wrong and the sixth hits the limit. The failed
  // login just above was another session and does not count here, or the limit would show one
  // answer earlier.
  auto answers = scriptedAuth(relay.addr, relay.pin, host.deviceId, std::vector<std::string>(6, "nope"));
  EXPECT_EQ(answers, (std::vector<std::string>{"invalid credentials", "invalid credentials", "invalid credentials",
                                               "invalid credentials", "invalid credentials", "too many attempts"}));

  // With TOTP: the code is demanded before anything is submitted.
  host.p.Stop();
  out = runTool({TAVMIR_BIN, "-data", hostDir, "-set-password", "correct horse", "-with-totp"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("TOTP secret \\(enrol in an authenticator app\\): ([A-Z2-7]+)")))
      << out;
  std::string secret = m[1];
  startHost();
  // Limits the later search to lines logged after this point, so output from the host's start
  // cannot match.
  size_t mark = host.p.LineCount();
  o.Password = "correct horse";
  s = connect(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "target requires a TOTP code (set --totp)");
  // The next check expects the absence of a line and does not wait itself (0 ms), so the host gets
  // time here to log an attempt if there was one.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(host.p.WaitLog("unattended auth", 0ms, mark)) << host.p.Log();
  o.TOTP = totpNow(secret);
  s = connect(o);
  ASSERT_TRUE(s) << s.error().message() << "\n" << host.p.Log();
}

TEST_F(E2E, FilesAndChatThroughTheRelay) {
  startHost();
  fs::path files = fs::path(dir) / "files";
  // Random bytes from a fixed seed: the same on every run, and with zero bytes and line ends among
  // them, so text handling anywhere on the way would show.
  std::string big(150000, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  writeText(files / "big.bin", big);
  writeText(files / "b.txt", "b");
  fs::create_directories(files / "sub");

  auto s = connect(options(host.code()));
  ASSERT_TRUE(s) << s.error().message();
  auto& v = **s;
  auto l = v.ListDir(files.string());
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->path, files.string());
  EXPECT_EQ(l->parent, dir);
  std::vector<std::string> names;
  for (const auto& e : l->entries) names.push_back(e.name + (e.isDir ? "/" : ""));
  // Directories come before files, each group by name: "sub/" leads although it sorts after
  // "big.bin", and "b.txt" precedes "big.bin" because '.' is less than 'i'.
  EXPECT_EQ(names, (std::vector<std::string>{"sub/", "b.txt", "big.bin"}));

  std::string got;
  auto get = v.GetStream((files / "big.bin").string(), [&](ByteView b) -> Result<size_t> {
    got.append(AsString(b));
    return b.size();
  });
  ASSERT_TRUE(get.status) << get.status.error().message();
  EXPECT_EQ(get.name, "big.bin");
  EXPECT_EQ(get.bytes, 150000);
  // Compared inside EXPECT_TRUE so that a failure does not print 150,000 binary bytes twice.
  EXPECT_TRUE(got == big);

  // Neither "new" nor "deeper" exists, so the upload has to create both.
  fs::path dest = files / "new" / "deeper" / "up.bin";
  size_t off = 0;
  // Hands out at most n bytes per call and advances off. Once off reaches the size, take is 0,
  // which signals the end of the data.
  auto put = v.PutStream(dest.string(), static_cast<int64_t>(big.size()), [&](uint8_t* buf, size_t n) -> Result<size_t> {
    size_t take = std::min(n, big.size() - off);
    std::memcpy(buf, big.data() + off, take);
    off += take;
    return take;
  });
  ASSERT_TRUE(put.status) << put.status.error().message();
  EXPECT_TRUE(readText(dest) == big);

  ASSERT_TRUE(v.SendChat("hello from the viewer"));
  EXPECT_TRUE(host.p.WaitLog("message from viewer: \"hello from the viewer\"", 5s)) << host.p.Log();

  // A host that answers nothing (11 bytes after a declared 10 abort the
  // upload silently) fails the operation within the bound.
  v.SetOperationTimeout(1500ms);
  // The first call delivers 11 bytes against a declared size of 10, later ones report the end. The
  // callback ignores the buffer size, so it needs room for at least 11 bytes. The target is an
  // existing file, to show that an aborted upload does not touch it.
  auto bad = v.PutStream((files / "b.txt").string(), 10, [n = 0](uint8_t* buf, size_t) mutable -> Result<size_t> {
    if (n++ > 0) return size_t{0};
    std::memset(buf, 'x', 11);
    return size_t{11};
  });
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "host did not answer within 1500 ms");
  EXPECT_EQ(readText(files / "b.txt"), "b");  // the earlier file is intact
}

TEST_F(E2E, RelayRestartAndKilledViewer) {
  startHost();
  std::string port = relay.addr.substr(relay.addr.rfind(':') + 1);
  size_t mark = host.p.LineCount();
  relay.p.Kill();
  // Two failed attempts (the waits carry jitter around 1 s and 2 s).
  ASSERT_TRUE(host.p.WaitLog("reconnecting in ", 10s, mark)) << host.p.Log();
  // Taken after the first match, so the second wait needs a further line and cannot be met by the
  // same one.
  size_t second = host.p.LineCount();
  ASSERT_TRUE(host.p.WaitLog("reconnecting in ", 10s, second)) << host.p.Log();
  // The host keeps dialling the address and pin it was started with, so the new relay must take
  // over both the port and the data directory.
  relay.start(port, relay.dataDir);
  // Searching from mark skips codes printed before the relay was killed.
  std::string code = host.code(mark);
  ASSERT_FALSE(code.empty()) << host.p.Log();
  auto s = connect(options(code));
  ASSERT_TRUE(s) << s.error().message();
  (void)(*s)->Close();
  code = host.code();

  // A viewer process killed during an upload leaves nothing behind.
  fs::path src = fs::path(dir) / "src.bin";
  writeText(src, std::string(400000, 'u'));
  fs::path target = fs::path(dir) / "incoming";
  fs::create_directories(target);
  ChildProcess probe;
  ASSERT_TRUE(probe.Start({tavmir::testing::BinDir() + "/viewer_probe", "-server", relay.addr, "-pin", relay.pin,
                           "-id", host.deviceId, "-code", code, "-known-peers", dir + "/viewer/known_peers.json",
                           "put", src.string(), (target / "up.bin").string(), "100000"}));
  ASSERT_TRUE(probe.WaitLog("sent ", 10s)) << probe.Log();
  std::this_thread::sleep_for(300ms);
  size_t before = host.p.LineCount();
  probe.Kill();
  ASSERT_TRUE(host.p.WaitLog("viewer disconnected", 10s, before)) << host.p.Log();
  // The partial file may be removed shortly after the disconnect is logged.
  std::this_thread::sleep_for(200ms);
  // The message is evaluated only on failure, when the directory has an entry to name; with an
  // empty one the iterator could not be dereferenced.
  EXPECT_TRUE(fs::is_empty(target)) << fs::directory_iterator(target)->path();
}

TEST(E2ERelayView, RelayLearnsNothingAfterTheHandshake) {
  std::string dir = tavmir::testing::MakeTempDir("e2e-blind");
  std::mutex mu;
  std::vector<std::string> seen;
  relay::Options ro;
  ro.listen = "127.0.0.1:0";
  ro.reflect = "127.0.0.1:0";
  ro.dataDir = dir + "/relay";
  ro.onForward = [&](relay::Direction, MsgType, std::string_view, ByteView payload) {
    std::lock_guard lock(mu);
    // Copies the payload, since the view need not outlive the call.
    seen.emplace_back(AsString(payload));
  };
  relay::Server server(ro);
  ASSERT_TRUE(server.Start());
  const std::string password = "unattended-pass-9481";
  const std::string chat = "chat line that must stay private 5521";
  const std::string fileMarker = "file content that must stay private 7730";
  std::string out = runTool({TAVMIR_BIN, "-data", dir + "/host", "-set-password", password});
  hostProc host;
  // Never started as a process; it carries the in-process server's address and pin to
  // hostProc::start.
  relayProc fake;  // only its address and pin are used
  fake.addr = server.Addr();
  fake.pin = server.Pin();
  host.start(fake, dir + "/host");

  viewer::Options o;
  o.Server = server.Addr();
  o.Pin = server.Pin();
  o.TargetID = host.deviceId;
  o.Password = password;
  o.KnownPeersPath = dir + "/known_peers.json";
  auto s = viewer::Connect(base::Background(), o);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->SendChat(chat));
  std::string content;
  // 2000 copies of 40 characters, 80,000 bytes. The search below uses the first 16 characters, so
  // any readable stretch of 55 bytes or more (40 + 16 - 1) is sure to contain a hit, wherever a
  // frame is cut.
  for (int i = 0; i < 2000; i++) content += fileMarker;
  size_t off = 0;
  auto put = (*s)->PutStream(dir + "/up.txt", static_cast<int64_t>(content.size()),
                             [&](uint8_t* buf, size_t n) -> Result<size_t> {
                               size_t take = std::min(n, content.size() - off);
                               std::memcpy(buf, content.data() + off, take);
                               off += take;
                               return take;
                             });
  ASSERT_TRUE(put.status) << put.status.error().message();
  ASSERT_TRUE(host.p.WaitLog("message from viewer: \"" + chat + "\"", 5s));
  (void)(*s)->Close();
  EXPECT_EQ(readText(dir + "/up.txt"), content);

  // The server is still running and may call the hook, so the list is read under the same lock.
  std::lock_guard lock(mu);
  // Without this, an empty list would pass the loop below unnoticed.
  ASSERT_GT(seen.size(), 5u);  // the hook saw the session's traffic
  for (const auto& p : seen) {
    EXPECT_EQ(p.find(password), std::string::npos);
    EXPECT_EQ(p.find(chat), std::string::npos);
    EXPECT_EQ(p.find(fileMarker.substr(0, 16)), std::string::npos);
  }
  host.p.Stop();
  server.Stop();
  fs::remove_all(dir);
}

TEST(E2EDemo, PrintsWhatAViewerNeedsAndAViewerConnects) {
  // Three levels above the binary directory: /r/a/b/c gives /r, where scripts/demo is expected.
  std::string root = fs::path(tavmir::testing::BinDir()).parent_path().parent_path().parent_path().string();
  std::string dir = tavmir::testing::MakeTempDir("e2e-demo");
  std::string addr = "127.0.0.1:" + freePort();
  ChildProcess demo;
  ASSERT_TRUE(demo.Start({"/bin/bash", root + "/scripts/demo"},
                         {"TAVMIR_RELAY=" + addr, "TAVMIR_LISTEN=127.0.0.1:" + freePort(),
                          "TAVMIR_DEMO_DIR=" + dir, "DISPLAY="}));
  ASSERT_TRUE(demo.WaitLog("Press Ctrl+C", 120s)) << demo.Log();
  std::string pin = demo.WaitMatch("relay pin: +([0-9a-f]{64})", 1s);
  std::string id = demo.WaitMatch("device to reach: +([0-9 ]+[0-9])", 1s);
  std::string code = demo.WaitMatch("its code: +([0-9]+)", 1s);
  EXPECT_NE(demo.Log().find("relay address:  " + addr), std::string::npos) << demo.Log();
  // The ID is printed in groups, and the viewer takes the bare digits: "123 456 789" becomes
  // "123456789".
  id.erase(std::remove(id.begin(), id.end(), ' '), id.end());
  // Designated initializers must follow the order in which viewer::Options declares its fields.
  viewer::Options o{.Server = addr, .TargetID = id, .Code = code, .Pin = pin, .KnownPeersPath = dir + "/kp.json"};
  auto s = viewer::Connect(base::Background(), o);
  ASSERT_TRUE(s) << s.error().message();
  auto mons = (*s)->Monitors();
  ASSERT_TRUE(mons) << mons.error().message();
  EXPECT_FALSE(mons->empty());
  (void)(*s)->Close();
  demo.Stop();
  fs::remove_all(dir);
}

// A stop request ends the host role in order: every session's services are
// reset before the process exits, within the limit; a session stuck in a
// call that never returns (here: an X server that stopped answering) does
// not keep the process alive past it.
TEST_F(E2E, StopRequestResetsEverySessionWithinTheLimit) {
  desktop::testing::Xvfb x;
  ASSERT_TRUE(x.Start());
  auto timedStop = [](ChildProcess& p) {
    auto t0 = std::chrono::steady_clock::now();
    int status = p.Stop();
    return std::make_pair(status, std::chrono::steady_clock::now() - t0);
  };

  const std::vector<std::string> display = {"DISPLAY=" + x.name()};
  startHost({}, display);
  // Keeps both sessions open until the host is stopped, so the resets counted below come from the
  // stop and not from a viewer leaving.
  std::vector<std::unique_ptr<viewer::Session>> live;
  for (int i = 0; i < 2; i++) {
    auto s = connect(options(host.latestCode()));
    ASSERT_TRUE(s) << s.error().message() << host.p.Log();
    auto m = (*s)->Monitors();
    ASSERT_TRUE(m) << m.error().message();
    live.push_back(std::move(*s));
    std::this_thread::sleep_for(200ms);  // a new code may follow the pairing
  }
  auto [status, took] = timedStop(host.p);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 2s);
  std::string log = host.p.Log();
  size_t resets = 0;
  for (size_t at = log.find(": services reset"); at != std::string::npos; at = log.find(": services reset", at + 1)) {
    resets++;
  }
  EXPECT_EQ(resets, 2u) << log;

  // Stuck: the X server stops answering while a session asks it for the
  // monitors, so that session's worker never returns.
  startHost({}, display);
  auto s = connect(options(host.latestCode()));
  ASSERT_TRUE(s) << s.error().message();
  ::kill(x.pid(), SIGSTOP);
  // Monitors blocks while the X server is stopped, so it runs on its own thread. Use no ASSERT
  // before the join: returning early would destroy a joinable thread and terminate the test
  // program.
  std::thread asker([&] { (void)(*s)->Monitors(); });
  // Lets the request reach the host's worker; a stop sent sooner could find the session idle and
  // reset it normally.
  std::this_thread::sleep_for(300ms);
  std::tie(status, took) = timedStop(host.p);
  ::kill(x.pid(), SIGCONT);
  (void)(*s)->Close();
  // Close comes first so that a Monitors call still waiting can end; the thread uses s and must
  // finish before s is destroyed.
  asker.join();
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(host.p.Log().find(": services reset"), std::string::npos) << "the session was not stuck";
}
