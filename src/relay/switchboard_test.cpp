// The Switchboard driven through in-memory connections and a hand-set
// clock: the brute-force guards, codes, replacement of a registration, and
// the bound on what the relay queues for a client that does not read.
#include "relay/switchboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "protocol/records.h"
#include "relay/mem_peer.h"

namespace tavmir::relay {
namespace {

namespace proto = protocol;
using namespace std::chrono_literals;
using Sent = MemPeer::Sent;

constexpr const char* kDevice = "123456789";

class SwitchboardTest : public ::testing::Test {
 protected:
  // board makes the switchboard on first use, so a test can set opts first.
  Switchboard& board() {
    if (!sb_) sb_ = std::make_unique<Switchboard>(opts, log_, [this] { return now; });
    return *sb_;
  }

  std::shared_ptr<MemPeer> conn(const std::string& ip) {
    auto p = std::make_shared<MemPeer>(board(), ip);
    board().Add(p);
    all_.push_back(p);
    return p;
  }

  struct Host {
    std::shared_ptr<MemPeer> p;
    std::string code;
    std::string id;
  };
  Host host(const std::string& id = kDevice, bool unattended = false, const std::string& ip = "10.0.0.1") {
    Host h{conn(ip), "", id};
    EXPECT_EQ(h.p->Feed(proto::MsgHello, proto::Encode(proto::Hello{"agent", "0.9.0", id, "desk", "", unattended})),
              Peer::Action::Continue);
    auto got = h.p->Take();
    EXPECT_EQ(got.size(), 1u);
    proto::Registered reg;
    if (!got.empty()) {
      EXPECT_TRUE(proto::Decode(got[0].payload, reg));
    }
    h.code = reg.code;
    return h;
  }

  // viewer connects from ip and returns the connection with the relay's
  // one answer (type 0 when there was none).
  std::pair<std::shared_ptr<MemPeer>, Sent> viewer(const std::string& target, const std::string& code,
                                                   const std::string& ip = "10.0.1.1") {
    auto v = conn(ip);
    (void)v->Feed(proto::MsgHello, proto::Encode(proto::Hello{"viewer", "0.9.0", "", "", "", false}));
    (void)v->Feed(proto::MsgConnect, proto::Encode(proto::ConnectReq{target, code}));
    auto got = v->Take();
    EXPECT_EQ(got.size(), 1u);
    return {v, got.empty() ? Sent{0, {}} : got[0]};
  }

  // answer is the relay's answer to a viewer: "ok" for MsgConnectAck, else
  // the error code.
  std::string answer(const std::string& target, const std::string& code, const std::string& ip = "10.0.1.1") {
    auto [v, f] = viewer(target, code, ip);
    if (f.type == proto::MsgConnectAck) return "ok";
    proto::ErrorMsg e;
    EXPECT_EQ(int(f.type), int(proto::MsgError));
    EXPECT_TRUE(proto::Decode(f.payload, e));
    return e.code;
  }

  // types lists the types of the frames a connection's client reads now.
  static std::vector<int> types(MemPeer& p) {
    std::vector<int> out;
    for (auto& f : p.Take()) out.push_back(f.type);
    return out;
  }

  // newCode reads what the host was sent and returns the code of its last
  // MsgRegistered ("" when none came).
  static std::string newCode(Host& h) {
    std::string code;
    for (auto& f : h.p->Take()) {
      proto::Registered reg;
      if (f.type == proto::MsgRegistered && proto::Decode(f.payload, reg)) code = reg.code;
    }
    if (!code.empty()) h.code = code;
    return code;
  }

  // advance moves the clock, runs the timers and delivers the closes of the
  // connections they dropped.
  void advance(Clock::duration d) {
    now += d;
    board().Tick();
    for (auto& p : all_) (void)p->Reap();
  }

  static std::string wrong(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

  struct Joined {
    std::shared_ptr<MemPeer> p;
    std::string sid;
  };
  // join pairs a viewer from ip with host h and reads what the host was
  // sent for it (the session, the next code).
  Joined join(Host& h, const std::string& ip) {
    auto [v, f] = viewer(h.id, h.code, ip);
    EXPECT_EQ(int(f.type), int(proto::MsgConnectAck));
    auto ack = proto::DecodeAs<proto::ConnectAck>(f.payload);
    EXPECT_TRUE(ack);
    (void)newCode(h);
    return {v, ack ? ack->sessionId : ""};
  }

  // peerLefts lists the sessions a host was told have ended, reading all
  // it was sent.
  static std::vector<std::string> peerLefts(MemPeer& host) {
    std::vector<std::string> out;
    for (auto& f : host.Take()) {
      if (f.type == proto::MsgPeerLeft) out.emplace_back(f.payload.begin(), f.payload.end());
    }
    return out;
  }

  Options opts;
  Clock::time_point now{std::chrono::hours(1000)};
  base::CaptureSink logs;

 private:
  base::Logger log_{logs.sink()};
  std::unique_ptr<Switchboard> sb_;
  std::vector<std::shared_ptr<MemPeer>> all_;
};

// ---------------------------------------------------------------------------
// Codes

TEST_F(SwitchboardTest, CodeAdmitsOneViewerThenIsReplaced) {
  auto h = host();
  const std::string first = h.code;
  EXPECT_EQ(answer(kDevice, first), "ok");
  // The host hears of the viewer, then gets its next code.
  auto got = h.p->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(int(got[0].type), int(proto::MsgConnectAck));
  ASSERT_EQ(int(got[1].type), int(proto::MsgRegistered));
  proto::Registered reg;
  ASSERT_TRUE(proto::Decode(got[1].payload, reg));
  EXPECT_EQ(reg.deviceId, kDevice);
  EXPECT_EQ(reg.codeTtlSec, opts.codeTtlSec);
  EXPECT_NE(reg.code, first);

  // The used code admits nobody else; the new one admits one viewer.
  EXPECT_EQ(answer(kDevice, first, "10.0.1.2"), "bad_code");
  EXPECT_EQ(answer(kDevice, reg.code, "10.0.1.3"), "ok");
  EXPECT_EQ(answer(kDevice, reg.code, "10.0.1.4"), "bad_code");
  h.code = reg.code;
  EXPECT_NE(newCode(h), reg.code);
  for (auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(first), std::string::npos) << line;
    EXPECT_EQ(line.find(reg.code), std::string::npos) << line;
  }
}

TEST_F(SwitchboardTest, CodeExpiresAfterItsLifetime) {
  opts.codeTtlSec = 60;
  auto h = host();
  const std::string first = h.code;
  // The host pings now and then, as a live host does.
  auto ping = [&] { ASSERT_EQ(h.p->Feed(proto::MsgPing, {}), Peer::Action::Continue); };
  advance(59s);
  EXPECT_EQ(newCode(h), "");
  ping();
  advance(1s);
  std::string next = newCode(h);
  ASSERT_NE(next, "");
  EXPECT_NE(next, first);
  EXPECT_EQ(answer(kDevice, first), "bad_code");
  EXPECT_EQ(answer(kDevice, next, "10.0.1.2"), "ok");
  // The replacement after pairing has a full lifetime of its own.
  std::string third = newCode(h);
  ping();
  advance(59s);
  EXPECT_EQ(newCode(h), "");
  EXPECT_EQ(answer(kDevice, third, "10.0.1.3"), "ok");
}

TEST_F(SwitchboardTest, UnattendedHostAdmitsAnyCodeWithoutRotation) {
  auto h = host(kDevice, /*unattended=*/true);
  auto [v, f] = viewer(kDevice, "anything");
  ASSERT_EQ(int(f.type), int(proto::MsgConnectAck));
  proto::ConnectAck ack;
  ASSERT_TRUE(proto::Decode(f.payload, ack));
  EXPECT_TRUE(ack.unattended);
  EXPECT_EQ(types(*h.p), std::vector<int>{proto::MsgConnectAck});
}

// ---------------------------------------------------------------------------
// Guards

TEST_F(SwitchboardTest, FiveWrongCodesLockTheDeviceForDoublingTimes) {
  auto h = host();
  // Every try comes from an address of its own: the device guard counts
  // guesses wherever they come from.
  int tries = 0;
  auto tryCode = [&](const std::string& code) {
    tries++;
    return answer(kDevice, code, base::Sprintf("10.1.%d.%d", tries / 250, tries % 250 + 1));
  };
  // lockout is the length in seconds that the last rotation logged (-1:
  // none yet).
  auto lockout = [&]() -> long long {
    const std::string text = "device 123456789: too many wrong codes — code rotated, connects refused for ";
    auto msgs = logs.Messages();
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if (it->rfind(text, 0) == 0) return std::stoll(it->substr(text.size()));
    }
    return -1;
  };

  for (int i = 0; i < 4; i++) EXPECT_EQ(tryCode(wrong(h.code)), "bad_code");
  EXPECT_EQ(newCode(h), "") << "no rotation before the fifth wrong code";
  EXPECT_EQ(lockout(), -1);
  const std::string before = h.code;
  EXPECT_EQ(tryCode(wrong(before)), "bad_code");
  ASSERT_NE(newCode(h), "") << "the fifth wrong code rotates the code";
  EXPECT_NE(h.code, before);
  EXPECT_EQ(lockout(), 30);

  // Locked: even the new code is refused until the lockout ends.
  now += 29s;
  EXPECT_EQ(tryCode(h.code), "rate_limited");
  now += 2s;
  EXPECT_EQ(tryCode(h.code), "ok");
  (void)newCode(h);

  // Attacks that go on double the lockout each time, up to an hour.
  for (long long want : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    for (int i = 0; i < 5; i++) EXPECT_EQ(tryCode(wrong(h.code)), "bad_code") << want << " #" << i;
    (void)newCode(h);
    EXPECT_EQ(lockout(), want);
    now += std::chrono::seconds(want - 1);
    EXPECT_EQ(tryCode(h.code), "rate_limited") << want;
    now += 2s;
  }
  // A device left alone for the counting window starts again at 30 s.
  now += std::chrono::seconds(opts.codeFailWindowSec);
  for (int i = 0; i < 5; i++) EXPECT_EQ(tryCode(wrong(h.code)), "bad_code");
  EXPECT_EQ(lockout(), 30);
}

TEST_F(SwitchboardTest, WrongCodesOutsideTheWindowDoNotAddUp) {
  auto h = host();
  for (int i = 0; i < 4; i++) EXPECT_EQ(answer(kDevice, wrong(h.code), "10.0.1.1"), "bad_code");
  now += std::chrono::seconds(opts.codeFailWindowSec) + 1s;
  EXPECT_EQ(answer(kDevice, wrong(h.code), "10.0.1.2"), "bad_code");
  EXPECT_EQ(newCode(h), "");
  EXPECT_EQ(answer(kDevice, h.code, "10.0.1.3"), "ok");
}

TEST_F(SwitchboardTest, AddressWithTooManyFailuresIsRefusedForAWhile) {
  opts.sourceFailLimit = 3;
  opts.sourceBlockSec = 60;
  auto h = host();
  const std::string attacker = "10.9.9.9";
  // Failures of every kind count: unknown device, bad ID, wrong code.
  EXPECT_EQ(answer("987654321", "111111", attacker), "not_found");
  EXPECT_EQ(answer("12345", "111111", attacker), "bad_request");
  EXPECT_EQ(answer(kDevice, wrong(h.code), attacker), "bad_code");
  EXPECT_EQ(answer("987654321", "111111", attacker), "not_found");  // the fourth within a minute
  EXPECT_TRUE(logs.Contains("address 10.9.9.9 refused for 60s after too many failed connects"));
  EXPECT_EQ(answer(kDevice, h.code, attacker), "rate_limited");
  now += 59s;
  EXPECT_EQ(answer(kDevice, h.code, attacker), "rate_limited");
  // Another address is not affected.
  EXPECT_EQ(answer(kDevice, h.code, "10.9.9.10"), "ok");
  (void)newCode(h);
  now += 2s;
  EXPECT_EQ(answer(kDevice, h.code, attacker), "ok");

  // Failures spread beyond a minute do not add up.
  (void)newCode(h);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(answer("987654321", "111111", "10.8.8.8"), "not_found") << i;
    now += 20s;
  }
}

TEST_F(SwitchboardTest, ConnectsToUnattendedHostsArePacedPerAddress) {
  opts.unattendedPerMin = 2;
  auto h = host(kDevice, /*unattended=*/true);
  EXPECT_EQ(answer(kDevice, "", "10.0.1.1"), "ok");
  now += 30s;
  EXPECT_EQ(answer(kDevice, "", "10.0.1.1"), "ok");
  EXPECT_EQ(answer(kDevice, "", "10.0.1.1"), "rate_limited");
  EXPECT_EQ(answer(kDevice, "", "10.0.1.2"), "ok");
  now += 31s;  // the first connect left the minute
  EXPECT_EQ(answer(kDevice, "", "10.0.1.1"), "ok");
  EXPECT_EQ(answer(kDevice, "", "10.0.1.1"), "rate_limited");
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(SwitchboardTest, NewerRegistrationReplacesTheOlder) {
  auto first = host();
  auto [v, f] = viewer(kDevice, first.code);
  ASSERT_EQ(int(f.type), int(proto::MsgConnectAck));
  (void)first.p->Take();

  auto second = host(kDevice, false, "10.0.0.2");
  auto got = first.p->Take();
  ASSERT_EQ(got.size(), 1u);
  proto::ErrorMsg e;
  ASSERT_TRUE(proto::Decode(got[0].payload, e));
  EXPECT_EQ(e.code, "replaced");
  EXPECT_TRUE(first.p->closing());
  EXPECT_EQ(types(*v), std::vector<int>{proto::MsgClose});
  EXPECT_TRUE(v->closing());

  // The old connection's end does not unregister the newer one.
  EXPECT_TRUE(first.p->Reap());
  EXPECT_TRUE(v->Reap());
  EXPECT_EQ(board().HostCount(), 1u);
  EXPECT_EQ(answer(kDevice, first.code, "10.0.1.2"), "bad_code");
  EXPECT_EQ(answer(kDevice, second.code, "10.0.1.3"), "ok");
  EXPECT_EQ(types(*second.p), (std::vector<int>{proto::MsgConnectAck, proto::MsgRegistered}));
}

// ---------------------------------------------------------------------------
// Queue bound

TEST_F(SwitchboardTest, ClientThatDoesNotReadIsNotReadAndThenDropped) {
  opts.queueLimit = 256 * 1024;
  opts.drainTimeoutSec = 30;
  opts.helloTimeoutSec = 60;
  struct Case {
    const char* name;
    bool admitted;
  } cases[] = {{"viewer that only said hello", false}, {"registered host", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<MemPeer> p;
    if (tc.admitted) {
      p = host().p;
    } else {
      p = conn("10.0.2.1");
      ASSERT_EQ(p->Feed(proto::MsgHello, proto::Encode(proto::Hello{"viewer", "0.9.0", "", "", "", false})),
                Peer::Action::Continue);
    }
    const size_t limit = tc.admitted ? opts.queueLimit : Peer::kPreAuthQueueLimit;
    EXPECT_EQ(p->QueueLimit(), limit);
    size_t pings = 0;
    Peer::Action a;
    do {
      a = p->Feed(proto::MsgPing, {});
      pings++;
    } while (a == Peer::Action::Continue && pings < limit);
    ASSERT_EQ(a, Peer::Action::Pause) << "reading never stopped";
    // Every queued answer costs its entry, not just the 5 bytes it takes on
    // the wire: reading stops after some limit/56 pongs, not limit/5.
    EXPECT_GE(p->queue().Bytes(), limit);
    EXPECT_LT(p->queue().Bytes(), limit + 256);
    EXPECT_LT(pings, limit / 40);
    EXPECT_EQ(p->Feed(proto::MsgPing, {}), Peer::Action::Pause) << "still not read";

    // Reading everything lets it be read again.
    EXPECT_EQ(p->Take().size(), pings);
    EXPECT_FALSE(p->paused());
    EXPECT_EQ(p->Feed(proto::MsgPing, {}), Peer::Action::Continue);
    (void)p->Take();

    // Full again and left so: dropped once the queue has not drained for
    // the drain time-out.
    while (p->Feed(proto::MsgPing, {}) == Peer::Action::Continue) {
    }
    advance(30s);
    EXPECT_FALSE(p->aborted());
    advance(1s);
    EXPECT_TRUE(p->aborted());
    EXPECT_EQ(p->queue().Bytes(), 0u);
    EXPECT_TRUE(logs.Contains("connection " + p->RemoteAddr() + " not draining — dropped"));
  }
  EXPECT_EQ(board().PeerCount(), 0u);
}

TEST_F(SwitchboardTest, FullHostQueueHoldsItsViewersBack) {
  opts.queueLimit = 64 * 1024;
  auto h = host();
  auto [v1, f1] = viewer(kDevice, h.code, "10.0.1.1");
  auto [v2, f2] = viewer(kDevice, newCode(h), "10.0.1.2");
  (void)h.p->Take();
  ASSERT_EQ(int(f2.type), int(proto::MsgConnectAck));

  // The host reads nothing while both viewers send 8 KiB frames: each
  // pauses once the host's queue is full, having added at most one frame
  // after it filled.
  Bytes frame(8 * 1024, 200);
  int sent1 = 0, sent2 = 0;
  while (v1->Feed(proto::MsgData, frame) == Peer::Action::Continue) sent1++;
  while (v2->Feed(proto::MsgData, frame) == Peer::Action::Continue) sent2++;
  EXPECT_TRUE(v1->paused());
  EXPECT_TRUE(v2->paused());
  EXPECT_LE(h.p->queue().Bytes(), opts.queueLimit + 2 * (frame.size() + 256));
  EXPECT_EQ(v1->Feed(proto::MsgData, frame), Peer::Action::Pause);

  // What the host sends on still flows (its client may be writing before
  // it reads again); a ping it would not read the answer to is the last
  // frame read from it until its queue drains.
  auto ack = proto::DecodeAs<proto::ConnectAck>(f1.payload);
  ASSERT_TRUE(ack);
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(h.p->Feed(proto::MsgData, proto::EncodeSessionData(ack->sessionId, Bytes{200, 1})),
              Peer::Action::Continue);
  }
  EXPECT_EQ(v1->Take().size(), 20u);
  EXPECT_EQ(h.p->Feed(proto::MsgPing, {}), Peer::Action::Pause);
  EXPECT_EQ(h.p->Feed(proto::MsgData, frame), Peer::Action::Pause) << "not read any more";

  // The host reads: all are resumed, and everything arrived.
  auto got = h.p->Take();
  EXPECT_EQ(got.size(), static_cast<size_t>(sent1 + sent2 + 3));  // the pausing frames were queued too
  EXPECT_EQ(int(got.back().type), int(proto::MsgPong));
  EXPECT_FALSE(h.p->paused());
  EXPECT_FALSE(v1->paused());
  EXPECT_FALSE(v2->paused());
  EXPECT_EQ(v2->Feed(proto::MsgData, frame), Peer::Action::Continue);
}

// A host's sessions share its connection: a viewer that stops reading must
// not stop the relay reading from the host, or every other session of the
// host stalls with it.
TEST_F(SwitchboardTest, ViewerThatDoesNotReadIsEndedAndItsHostReadsOn) {
  opts.queueLimit = 64 * 1024;
  struct Case {
    const char* name;
    const char* device;
    bool secondFirst;  // the second viewer joins before the first one's queue fills
  } cases[] = {
      {"second viewer joined before", "200000001", true},
      {"second viewer joins while the host waits for the first", "200000002", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto h = host(tc.device);
    auto v1 = join(h, "10.0.3.1");
    Joined v2;
    if (tc.secondFirst) v2 = join(h, "10.0.3.2");

    // The host streams 8 KiB frames to viewer 1, which reads nothing.
    const Bytes toV1 = proto::EncodeSessionData(v1.sid, Bytes(8 * 1024, 200));
    int fed = 0;
    if (tc.secondFirst) {
      while (!v1.p->Full()) {
        ASSERT_LT(++fed, 100) << "viewer 1's queue never filled";
        ASSERT_EQ(h.p->Feed(proto::MsgData, toV1), Peer::Action::Continue) << "the host was held back";
      }
    } else {
      // Alone with its viewer, the host waits for it, as before; a second
      // session makes it read on.
      while (h.p->Feed(proto::MsgData, toV1) == Peer::Action::Continue) {
        ASSERT_LT(++fed, 100) << "the host was never held back";
      }
      EXPECT_TRUE(v1.p->Full());
      EXPECT_TRUE(h.p->paused());
      v2 = join(h, "10.0.3.2");
      EXPECT_FALSE(h.p->paused()) << "the new session waits for viewer 1";
    }
    (void)h.p->Take();

    // The next frame for viewer 1 finds its queue full: it is dropped, and
    // the viewer is ended as if it had left.
    const size_t v1Sent = v1.p->sentCount();
    EXPECT_EQ(h.p->Feed(proto::MsgData, toV1), Peer::Action::Continue);
    EXPECT_EQ(v1.p->sentCount(), v1Sent) << "a frame was queued past the bound";
    EXPECT_TRUE(v1.p->aborted()) << "a full queue cannot take MsgClose: the connection is closed";
    EXPECT_EQ(peerLefts(*h.p), std::vector<std::string>{v1.sid});
    EXPECT_TRUE(logs.Contains("viewer 10.0.3.1:40000 ended (session " + v1.sid +
                              "): its queue is full and its host serves other sessions"));
    EXPECT_TRUE(v1.p->Reap());
    EXPECT_EQ(peerLefts(*h.p), std::vector<std::string>{}) << "the host was told twice";

    // The host is read on: frames for the ended session go nowhere, viewer
    // 2 and the host's pings are served in both directions.
    for (int i = 0; i < 50; i++) ASSERT_EQ(h.p->Feed(proto::MsgData, toV1), Peer::Action::Continue) << i;
    EXPECT_EQ(v1.p->sentCount(), v1Sent);
    ASSERT_EQ(h.p->Feed(proto::MsgData, proto::EncodeSessionData(v2.sid, Bytes{200, 7})), Peer::Action::Continue);
    auto got = v2.p->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (Bytes{200, 7}));
    ASSERT_EQ(h.p->Feed(proto::MsgPing, {}), Peer::Action::Continue);
    EXPECT_EQ(types(*h.p), std::vector<int>{proto::MsgPong});
    ASSERT_EQ(v2.p->Feed(proto::MsgData, Bytes{200, 8}), Peer::Action::Continue);
    got = h.p->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, proto::EncodeSessionData(v2.sid, Bytes{200, 8}));
  }
}

// A viewer whose queue reached its bound, with nothing lost yet, has
// viewerGraceSec to read it below half while its host serves others; one
// alone with its host holds the host back instead, as before.
TEST_F(SwitchboardTest, FullViewerQueueHasAGraceToDrain) {
  opts.queueLimit = 64 * 1024;
  opts.viewerGraceSec = 2;
  enum class Read { Nothing, AboveHalf, BelowHalf };
  struct Case {
    const char* name;
    const char* device;
    bool alone;      // the host has no other session
    Read read;       // what the viewer reads of its full queue
    bool ended;      // after the grace
    bool toldClose;  // its queue could still take MsgClose
  } cases[] = {
      {"reads nothing", "300000001", false, Read::Nothing, true, false},
      {"reads, never below half", "300000002", false, Read::AboveHalf, true, true},
      {"reads below half", "300000003", false, Read::BelowHalf, false, false},
      {"alone with its host", "300000004", true, Read::Nothing, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto h = host(tc.device);
    auto v1 = join(h, "10.0.4.1");
    Joined v2;
    if (!tc.alone) v2 = join(h, "10.0.4.2");
    (void)h.p->Take();

    // The host fills viewer 1's queue to its bound, then sends it nothing.
    const Bytes toV1 = proto::EncodeSessionData(v1.sid, Bytes(8 * 1024, 200));
    for (int i = 0; !v1.p->Full(); i++) {
      ASSERT_LT(i, 100) << "viewer 1's queue never filled";
      (void)h.p->Feed(proto::MsgData, toV1);
    }
    advance(1s);
    // A second later the viewer reads (or not). Progress does not restart
    // the grace: it counts from when the queue filled.
    const size_t limit = v1.p->QueueLimit();
    auto readBelow = [&](size_t bytes) {
      while (v1.p->queue().Bytes() >= bytes) ASSERT_EQ(v1.p->Take(1).size(), 1u);
    };
    if (tc.read == Read::AboveHalf) {
      readBelow(limit);
      EXPECT_GE(v1.p->queue().Bytes(), limit / 2);
    }
    if (tc.read == Read::BelowHalf) readBelow(limit / 2);

    advance(1s);
    EXPECT_FALSE(v1.p->closing()) << "ended within the grace";
    EXPECT_EQ(peerLefts(*h.p), std::vector<std::string>{});
    advance(1s);
    EXPECT_EQ(v1.p->closing(), tc.ended);
    EXPECT_EQ(peerLefts(*h.p), tc.ended ? std::vector<std::string>{v1.sid} : std::vector<std::string>{});
    if (tc.ended) {
      EXPECT_EQ(v1.p->aborted(), !tc.toldClose);
      auto rest = types(*v1.p);
      EXPECT_EQ(!rest.empty() && rest.back() == proto::MsgClose, tc.toldClose);
      EXPECT_TRUE(logs.Contains("viewer 10.0.4.1:40000 ended (session " + v1.sid +
                                "): its queue stayed full for 2s and its host serves other sessions"));
      (void)v1.p->Reap();  // its close, unless advance delivered it
      EXPECT_EQ(peerLefts(*h.p), std::vector<std::string>{}) << "the host was told twice";
    } else if (tc.alone) {
      EXPECT_TRUE(h.p->paused()) << "a host alone with its viewer waits for it";
    } else {
      // The session goes on.
      (void)v1.p->Take();
      ASSERT_EQ(h.p->Feed(proto::MsgData, toV1), Peer::Action::Continue);
      EXPECT_EQ(types(*v1.p), std::vector<int>{proto::MsgData});
    }
  }
}

}  // namespace
}  // namespace tavmir::relay
