// Fuzz target: five client connections of one relay switchboard (no
// sockets), driven in any order by the input: hellos, connects, data,
// ping bursts, closes, raw frames, reads, clock ticks and reconnects. Some
// clients never read what the relay sends them. After every step the
// bound on what the relay queues for a connection must hold:
//   1. a frame read from a connection whose answer leaves that
//      connection's own queue at or over its bound pauses (or ends) the
//      reading, so answers nobody reads (pongs) cannot pile up;
//   2. a frame read from one connection that adds to another connection's
//      full queue pauses the reader, except for the two one-off frames a
//      connection's life may cause (its join, its leave or replacement);
//   3. a queue that has stayed full past the drain time-out has its
//      connection dropped at the next tick.
//
// The relay starts with two hosts, a viewer joined to each and a fresh
// connection (setUp). Input byte 0: bit i set = the client of slot i
// reads. The rest are steps: one byte (slot = b % 5, step = b / 5 % 12)
// and the step's own bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"
#include "relay/mem_peer.h"

using namespace tavmir;
using relay::Clock;
using relay::MemPeer;
using relay::Peer;
namespace proto = protocol;

namespace {

constexpr int kSlots = 5;
const char* const kDevices[] = {"222222222", "333333333"};

struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  ByteView take(size_t k) {
    k = std::min(k, n);
    ByteView v(p, k);
    p += k;
    n -= k;
    return v;
  }
};

// hellos: the four host hellos (device 0 or 1, attended or unattended)
// and a viewer's, encoded once.
const std::vector<Bytes>& hellos() {
  static const std::vector<Bytes> all = [] {
    std::vector<Bytes> v;
    for (int f = 0; f < 4; f++) {
      v.push_back(proto::Encode(proto::Hello{"agent", "0.9.0", kDevices[f & 1], "h", "", (f & 2) != 0}));
    }
    v.push_back(proto::Encode(proto::Hello{"viewer", "0.9.0", "", "", "", false}));
    return v;
  }();
  return all;
}

struct Slot {
  std::shared_ptr<MemPeer> peer;
  bool reads = false;
  int fullPushes = 0;  // reads that added to a full foreign queue without pausing
  std::vector<std::string> sessions;  // session IDs this client (as a host) has read
};

struct Driver {
  relay::Options opts;
  Clock::time_point now{std::chrono::hours(1000)};
  relay::Switchboard sb;
  std::array<Slot, kSlots> slots;
  std::string codes[2];  // the latest code each device's client has read

  Driver() : sb(makeOptions(), base::DiscardLogger(), [this] { return now; }) { opts = sb.options(); }

  static relay::Options makeOptions() {
    relay::Options o;
    o.queueLimit = 16 * 1024;  // small, so that few steps fill a queue
    o.codeTtlSec = 120;
    o.codeFailLimit = 3;
    o.sourceFailLimit = 5;
    o.unattendedPerMin = 3;
    return o;
  }

  void connect(int i) {
    auto& s = slots[i];
    if (s.peer) {
      s.peer->Abort();
      (void)s.peer->Reap();
    }
    s.peer = std::make_shared<MemPeer>(sb, base::Sprintf("10.0.0.%d", i + 1));
    s.fullPushes = 0;
    s.sessions.clear();
    sb.Add(s.peer);
  }

  static bool full(const MemPeer& p) { return p.queue().Bytes() >= p.QueueLimit(); }

  // feed reads one frame from slot i's connection and checks rules 1 and 2.
  void feed(int i, proto::MsgType type, ByteView payload) {
    auto& self = *slots[i].peer;
    std::array<bool, kSlots> wasFull{};
    std::array<size_t, kSlots> sent{};
    for (int j = 0; j < kSlots; j++) {
      wasFull[j] = full(*slots[j].peer);
      sent[j] = slots[j].peer->sentCount();
    }
    const bool wasPaused = self.paused();
    Peer::Action a = self.Feed(type, payload);
    if (wasPaused) {
      // Not read at all: still paused, or stopped when the connection was
      // closed meanwhile (a host replaced by a newer registration).
      const bool held = a == Peer::Action::Pause || (a == Peer::Action::Stop && self.closing());
      if (!held || self.sentCount() != sent[i]) std::abort();
      return;
    }
    // Rule 1.
    if (self.sentCount() != sent[i] && full(self) && a == Peer::Action::Continue) std::abort();
    if (a == Peer::Action::Pause) return;
    for (int j = 0; j < kSlots; j++) {
      if (j == i || !wasFull[j] || slots[j].peer->sentCount() == sent[j]) continue;
      // Rule 2.
      if (++slots[i].fullPushes > 2) std::abort();
      break;
    }
  }

  void read(int i) {
    auto& s = slots[i];
    if (!s.reads) return;
    for (auto& f : s.peer->Take()) {
      if (f.type == proto::MsgRegistered) {
        proto::Registered reg;
        if (!proto::Decode(f.payload, reg)) continue;
        for (int d = 0; d < 2; d++) {
          if (reg.deviceId == kDevices[d]) codes[d] = reg.code;
        }
      } else if (f.type == proto::MsgConnectAck) {
        proto::ConnectAck ack;
        if (proto::Decode(f.payload, ack) && s.sessions.size() < 8) s.sessions.push_back(ack.sessionId);
      }
    }
    (void)s.peer->Reap();
  }

  void tick(uint8_t secs) {
    now += std::chrono::seconds(secs);
    sb.Tick();
    const auto drain = std::chrono::seconds(opts.drainTimeoutSec);
    for (auto& s : slots) {
      const auto& q = s.peer->queue();
      // Rule 3.
      if (!s.peer->aborted() && q.Congested() && now - q.CongestedSince() > drain) std::abort();
      (void)s.peer->Reap();
    }
  }

  // data builds a data payload for slot i: for a client that has read its
  // sessions, tagged with one of them, as a host's frames are.
  Bytes data(int i, Input& in, uint8_t pick, size_t len) {
    Bytes out;
    auto& ss = slots[i].sessions;
    if (!ss.empty() && (pick & 1)) out = proto::EncodeSessionData(ss[(pick >> 1) % ss.size()], Bytes{200});
    auto body = in.take(len);
    out.insert(out.end(), body.begin(), body.end());
    if (out.empty()) out.push_back(200);
    return out;
  }

  void step(Input& in) {
    const uint8_t b = in.byte();
    const int i = b % kSlots;
    auto& s = slots[i];
    switch (b / kSlots % 12) {
      case 0:  // host hello
        feed(i, proto::MsgHello, hellos()[in.byte() & 3]);
        break;
      case 1:
        feed(i, proto::MsgHello, hellos()[4]);
        break;
      case 2: {  // connect with the known code, a wrong one, or to nowhere
        const uint8_t f = in.byte();
        const int d = f & 1;
        std::string code = (f & 2) ? codes[d] : "000000";
        std::string target = (f & 4) ? "444444444" : kDevices[d];
        feed(i, proto::MsgConnect, proto::Encode(proto::ConnectReq{target, code}));
        break;
      }
      case 3: {  // one data or candidates frame
        const uint8_t pick = in.byte();
        const size_t len = size_t{in.byte()} * 64;
        feed(i, (pick & 4) ? proto::MsgCandidates : proto::MsgData, data(i, in, pick, len));
        break;
      }
      case 4:
        feed(i, proto::MsgPing, {});
        break;
      case 5:  // pings until the relay stops reading them
        for (int k = 0; k < 4096 && !s.peer->paused() && !s.peer->closing(); k++) feed(i, proto::MsgPing, {});
        break;
      case 6: {  // 4 KiB data frames until the relay stops reading them
        const uint8_t pick = in.byte();
        Bytes frame = data(i, in, pick, 0);
        frame.resize(4096, 0xAB);
        for (int k = 0; k < 64 && !s.peer->paused() && !s.peer->closing(); k++) feed(i, proto::MsgData, frame);
        break;
      }
      case 7:
        feed(i, proto::MsgClose, {});
        break;
      case 8: {  // any frame
        const proto::MsgType t = in.byte();
        feed(i, t, in.take(in.byte()));
        break;
      }
      case 9:
        read(i);
        break;
      case 10:
        tick(in.byte());
        break;
      default:
        if (s.peer->closing()) connect(i);
        break;
    }
  }

  // setUp: slot 0 an attended host (device 0) with slot 1 its viewer,
  // slot 2 an unattended host (device 1) with slot 3 its viewer, slot 4 a
  // fresh connection. Every client has read what it was sent so far, so
  // the hosts know their codes and session IDs.
  void setUp() {
    for (int i = 0; i < kSlots; i++) connect(i);
    feed(0, proto::MsgHello, hellos()[0]);
    feed(2, proto::MsgHello, hellos()[3]);
    for (int v : {1, 3}) feed(v, proto::MsgHello, hellos()[4]);
    readNow(0);
    feed(1, proto::MsgConnect, proto::Encode(proto::ConnectReq{kDevices[0], codes[0]}));
    feed(3, proto::MsgConnect, proto::Encode(proto::ConnectReq{kDevices[1], ""}));
    for (int i = 0; i < kSlots; i++) readNow(i);
  }

  // readNow reads slot i's queue even when its client does not read later.
  void readNow(int i) {
    const bool reads = slots[i].reads;
    slots[i].reads = true;
    read(i);
    slots[i].reads = reads;
  }

  void finish() {
    for (auto& s : slots) {
      s.peer->Abort();
      (void)s.peer->Reap();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Driver d;
  for (int i = 0; i < kSlots; i++) d.slots[i].reads = (data[0] >> i) & 1;
  d.setUp();
  Input in{data + 1, size - 1};
  while (!in.empty()) d.step(in);
  d.finish();
  return 0;
}
