/*
 * Turns each received frame into state changes and outgoing frames. A frame enters at
 * Peer::OnFrame, which picks a handler by role: hello admits a host or marks a viewer, connect
 * checks the guards and the code and joins the two, and fromHost and fromViewer carry payloads
 * across. Payloads live in shared Buffers, the large ones backed by a block pool with its own
 * lock, and MakeFrame wraps a slice of one without copying it. Roles, sessions and guards change
 * under mu_, while forwarded data is sent after it is released. Endings come from closed, Tick or
 * a handler, and meet in dropHostLocked and leaveLocked, which undo the join on both sides.
 */
#include "relay/switchboard.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"
#include "protocol/device_id.h"
#include "protocol/records.h"

namespace tavmir::relay {

using protocol::MsgType;
namespace proto = protocol;

namespace {

constexpr auto kMinute = std::chrono::seconds(60);
constexpr auto kMaxLockout = std::chrono::hours(1);
constexpr size_t kSessionIdLen = 16;  // hex digits

std::chrono::seconds secs(int64_t s) { return std::chrono::seconds(s); }

// RAND_bytes returns 1 on success and 0 or a negative number on failure, so a plain truth test
// would take -1 for success.
bool randomBytes(uint8_t* p, size_t n) { return RAND_bytes(p, static_cast<int>(n)) == 1; }

// A six-digit code, uniform over 000000..999999.
bool randomCode(std::string& out) {
  constexpr uint32_t kLimit = 4294000000u;  // largest multiple of 10^6 below 2^32
  for (;;) {
    uint8_t b[4];
    if (!randomBytes(b, sizeof b)) return false;
    uint32_t v = base::GetU32(b);
    // The 967296 values from kLimit up are drawn again: reduced modulo 10^6 they would make the
    // codes 000000..967295 slightly more likely than the rest.
    if (v >= kLimit) continue;
    out = base::Sprintf("%06u", v % 1000000u);
    return true;
  }
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a guess was right. It reads the same count from both sides, hence the length check first.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Removes the space character alone; tabs and other separators stay and are left to the caller's
// validity check.
std::string stripSpaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers

namespace {

// Also the rounding unit for pool blocks and the mark by which ~Buffer tells pool memory from heap
// memory.
constexpr size_t kPoolMin = 64 * 1024;        // smaller buffers come from the heap
constexpr size_t kPoolCacheMax = 32u << 20;   // bytes kept for reuse at most

struct BlockPool {
  struct Block {
    uint8_t* p;
    size_t cap;
    uint64_t epoch;  // value of `epoch` when the block was cached
  };
  std::mutex mu;
  std::vector<Block> free;
  size_t cached = 0;
  uint64_t epoch = 0;  // advanced by each releaseIdle

  // Rounds n up to whole 64 KiB units, so 100000 bytes ask for 131072. On return cap holds the
  // real size of the block, which can be larger when it came from the cache; release needs that
  // same value to keep `cached` right.
  uint8_t* acquire(size_t n, size_t& cap) {
    cap = (n + kPoolMin - 1) / kPoolMin * kPoolMin;
    {
      std::lock_guard lk(mu);
      for (size_t i = 0; i < free.size(); i++) {
        // A block of up to twice the need is accepted: for 131072 bytes, one of 131072 to 262144.
        // The upper bound keeps small requests from using up the big blocks.
        if (free[i].cap >= cap && free[i].cap <= 2 * cap) {
          Block b = free[i];
          free[i] = free.back();
          free.pop_back();
          cached -= b.cap;
          cap = b.cap;
          return b.p;
        }
      }
    }
    return new uint8_t[cap];
  }
  // Keeps the block if the cache stays within kPoolCacheMax, otherwise frees it, after the lock is
  // released.
  void release(uint8_t* p, size_t cap) {
    {
      std::lock_guard lk(mu);
      if (cached + cap <= kPoolCacheMax) {
        free.push_back({p, cap, epoch});
        cached += cap;
        return;
      }
    }
    delete[] p;
  }
  // releaseIdle frees the blocks cached before the previous call and not
  // taken since.
  size_t releaseIdle() {
    // Blocks are gathered under the lock and freed after it, so acquire and release on other
    // threads do not wait for the heap.
    std::vector<Block> idle;
    {
      std::lock_guard lk(mu);
      for (size_t i = 0; i < free.size();) {
        // A block cached at epoch 5 survives the next call, which compares 5 < 5 and then moves on
        // to epoch 6, and is freed by the call after that. An idle block thus stays for at least
        // one full interval between calls.
        if (free[i].epoch < epoch) {
          idle.push_back(free[i]);
          cached -= free[i].cap;
          // The last block moves into this slot, so i stays put and the moved block is looked at
          // next.
          free[i] = free.back();
          free.pop_back();
        } else {
          i++;
        }
      }
      epoch++;
    }
    size_t n = 0;
    for (auto& b : idle) {
      n += b.cap;
      delete[] b.p;
    }
    return n;
  }
};

BlockPool& pool() {
  static BlockPool* p = new BlockPool();  // never destroyed: used until exit
  return *p;
}

}  // namespace

// acquire overwrites capacity with the block's real size. A smaller buffer keeps capacity equal to
// n, below kPoolMin, which is what the destructor goes by; for n of 0 data.p stays null.
Buffer::Buffer(size_t n) : size(n), capacity(n) {
  if (n >= kPoolMin) {
    data.p = pool().acquire(n, capacity);
  } else if (n > 0) {
    data.p = new uint8_t[n];
  }
}

size_t Buffer::ReleaseIdleCache() { return pool().releaseIdle(); }

Buffer::~Buffer() {
  // Must test capacity as the constructor left it: a mismatch would put a small heap array into
  // the pool's cache. delete[] of the null pointer of an empty buffer does nothing.
  if (capacity >= kPoolMin) {
    pool().release(data.p, capacity);
  } else {
    delete[] data.p;
  }
}

// ---------------------------------------------------------------------------
// Frames

OutFrame MakeFrame(MsgType type, Bytes payload) {
  if (payload.empty()) return MakeFrame(type, nullptr, 0, 0);  // pings, pongs, closes: nothing to hold
  auto buf = std::make_shared<Buffer>(payload.size());
  if (!payload.empty()) std::memcpy(buf->data.get(), payload.data(), payload.size());
  size_t n = payload.size();
  return MakeFrame(type, std::move(buf), 0, n);
}

// Builds the head in place and shares the body. With a tag, the head goes on with one length byte
// and the tag, and the header's length covers them too: a 16-byte tag and a 100-byte body give a
// declared length of 117 and a headLen of 22, exactly kMaxHead.
OutFrame MakeFrame(MsgType type, Payload body, size_t off, size_t len, std::string_view tag) {
  OutFrame f;
  size_t prefix = tag.empty() ? 0 : 1 + tag.size();
  // Every caller passes payloads read under the frame limit and relay-made
  // session IDs of 16 bytes, so neither check can fail here.
  if (tag.size() + 1 + proto::FrameHeaderSize > OutFrame::kMaxHead) std::abort();
  (void)proto::EncodeFrameHeader(type, prefix + len, f.head.data());
  f.headLen = static_cast<uint8_t>(proto::FrameHeaderSize);
  if (!tag.empty()) {
    f.head[f.headLen++] = static_cast<uint8_t>(tag.size());
    std::memcpy(f.head.data() + f.headLen, tag.data(), tag.size());
    f.headLen = static_cast<uint8_t>(f.headLen + tag.size());
  }
  // An empty slice drops its reference, so a queued frame does not keep a buffer alive for
  // nothing.
  f.body = len ? std::move(body) : nullptr;
  f.off = off;
  f.len = len;
  return f;
}

namespace {

OutFrame errorFrame(std::string_view code, std::string_view message) {
  return MakeFrame(proto::MsgError, proto::Encode(proto::ErrorMsg{std::string(code), std::string(message)}));
}

}  // namespace

// ---------------------------------------------------------------------------
// Peer

Peer::Peer(Switchboard& sb, std::string remoteAddr, std::string remoteIP, std::string localIP)
    : sb_(sb), remoteAddr_(std::move(remoteAddr)), remoteIP_(std::move(remoteIP)), localIP_(std::move(localIP)) {}

// The smaller value applies before admission, so a configured limit under 64 KiB holds from the
// start. admitted_ is atomic, so the transport can ask without taking the switchboard mutex.
size_t Peer::QueueLimit() const {
  const size_t limit = sb_.options().queueLimit;
  return admitted_.load(std::memory_order_relaxed) ? limit : std::min(limit, kPreAuthQueueLimit);
}

// The role is copied under the mutex and the mutex released, because the handlers lock it
// themselves and it is not recursive. The role can change in between: hello and connect check it
// again, while fromHost and fromViewer then find no session or no host.
Peer::Action Peer::OnFrame(MsgType type, Payload payload) {
  // Set before the frame is judged, so even a frame type that is later ignored keeps a host from
  // counting as silent.
  lastRecv_.store(sb_.Now().time_since_epoch().count(), std::memory_order_relaxed);
  Role role;
  {
    std::lock_guard lk(sb_.mu_);
    role = role_;
  }
  switch (role) {
    case Role::Pending:
      return sb_.hello(*this, type, payload);
    case Role::ViewerHello:
      if (type == proto::MsgConnect) return sb_.connect(*this, payload);
      if (type == proto::MsgPing) {
        Send(MakeFrame(proto::MsgPong, Bytes{}));
        return Answered();
      }
      Send(errorFrame("bad_request", "expected a connect request"));
      CloseAfterFlush();
      return Action::Stop;
    case Role::Host:
      if (type == proto::MsgPing) {
        Send(MakeFrame(proto::MsgPong, Bytes{}));
        return Answered();
      }
      return sb_.fromHost(*this, type, payload);
    case Role::Viewer:
      if (type == proto::MsgPing) {
        Send(MakeFrame(proto::MsgPong, Bytes{}));
        return Answered();
      }
      return sb_.fromViewer(*this, type, payload);
    case Role::Gone:
      break;
  }
  return Action::Stop;
}

void Peer::OnBadFrame(std::string_view why) {
  sb_.log().Printf("connection %s dropped: %.*s", remoteAddr_.c_str(), static_cast<int>(why.size()), why.data());
}

void Peer::OnClosed() { sb_.closed(*this); }

// ---------------------------------------------------------------------------
// Switchboard

Switchboard::Switchboard(const Options& opts, base::Logger& log, NowFn now)
    : opts_(opts), log_(log), now_(std::move(now)) {}

Switchboard::~Switchboard() { Clear(); }

// since_ starts the hello time-out that Tick enforces; lastRecv_ starts at the same moment so that
// the idle check has a real time to measure from.
void Switchboard::Add(const std::shared_ptr<Peer>& p) {
  auto now = Now();
  p->lastRecv_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  p->since_ = now;
  peers_.insert(p);
}

size_t Switchboard::PeerCount() const {
  std::lock_guard lk(mu_);
  return peers_.size();
}

size_t Switchboard::HostCount() const {
  std::lock_guard lk(mu_);
  return hosts_.size();
}

// Works on a copy so that Abort runs without mu_ held, and the copied pointers keep the peers
// alive if they leave peers_ meanwhile.
void Switchboard::AbortAll() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::lock_guard lk(mu_);
    all.assign(peers_.begin(), peers_.end());
  }
  for (auto& p : all) p->Abort();
}

// The tables are swapped into locals that outlive the lock, so the last references go, and peer
// destructors run, after mu_ is released. With the role Gone, a late OnClosed finds no session to
// undo.
void Switchboard::Clear() {
  std::unordered_set<std::shared_ptr<Peer>> peers;
  std::unordered_map<std::string, std::shared_ptr<Peer>> hosts;
  {
    std::lock_guard lk(mu_);
    peers.swap(peers_);
    hosts.swap(hosts_);
    for (auto& p : peers) {
      p->sessions_.clear();
      p->host_.reset();
      p->role_ = Peer::Role::Gone;
    }
  }
}

bool Switchboard::newCode(Peer& host) {
  if (!randomCode(host.code_)) {
    // No code is valid until a later try (each Tick) succeeds: keeping the
    // old one would let a used or guessed code in again.
    host.code_.clear();
    log_.Log("random source failed");
    return false;
  }
  host.codeExpiry_ = Now() + secs(opts_.codeTtlSec);
  return true;
}

// Reads deviceId_ and code_ from the peer, so hello has to fill both before calling it.
void Switchboard::sendRegistered(Peer& host) {
  host.Send(MakeFrame(proto::MsgRegistered,
                      proto::Encode(proto::Registered{host.deviceId_, host.code_, opts_.codeTtlSec})));
}

namespace {

ByteView viewOf(const Payload& p) { return p ? p->view() : ByteView(); }

}  // namespace

Peer::Action Switchboard::hello(Peer& p, MsgType type, const Payload& payload) {
  proto::Hello h;
  if (type != proto::MsgHello || !proto::Decode(viewOf(payload), h)) {
    // The payload may hold a token, so nothing of it is logged.
    log_.Printf("connection %s: expected hello", p.RemoteAddr().c_str());
    p.Send(errorFrame("bad_request", "expected hello"));
    p.CloseAfterFlush();
    return Peer::Action::Stop;
  }
  if (h.role == "viewer") {
    std::lock_guard lk(mu_);
    // The connection may have ended since OnFrame read its role; going on would bring a Gone peer
    // back to life.
    if (p.role_ != Peer::Role::Pending) return Peer::Action::Stop;
    p.role_ = Peer::Role::ViewerHello;
    // Restarts the clock, so the viewer gets a full helloTimeoutSec for its connect request.
    p.since_ = Now();
    return Peer::Action::Continue;
  }
  // These views point at string literals, so they stay valid after the branches that set them. The
  // checks need no lock, since they look at the message and the constant options.
  std::string_view badCode, badMessage;
  if (h.role != "agent") {
    badCode = "bad_request", badMessage = "unknown role";
  } else if (!proto::IsDeviceID(h.deviceId)) {
    // An empty configured token turns this check off, and any agent with a valid device ID may
    // register.
    badCode = "bad_request", badMessage = "invalid device id";
  } else if (!opts_.token.empty() && !sameSecret(h.token, opts_.token)) {
    badCode = "unauthorized", badMessage = "registration token missing or wrong";
  }
  if (!badCode.empty()) {
    log_.Printf("hello from %s refused: %.*s", p.RemoteAddr().c_str(), static_cast<int>(badMessage.size()),
                badMessage.data());
    p.Send(errorFrame(badCode, badMessage));
    p.CloseAfterFlush();
    return Peer::Action::Stop;
  }

  std::lock_guard lk(mu_);
  if (p.role_ != Peer::Role::Pending) return Peer::Action::Stop;
  // Comes before any change to the registry, so a failing random source leaves an earlier
  // registration of the same device in place.
  if (!newCode(p)) {
    p.Send(errorFrame("internal", "relay cannot issue a code"));
    p.CloseAfterFlush();
    return Peer::Action::Stop;
  }
  p.role_ = Peer::Role::Host;
  p.admitted_.store(true, std::memory_order_relaxed);
  p.deviceId_ = h.deviceId;
  p.name_ = std::move(h.name);
  p.unattended_ = h.unattended;
  // dropHostLocked erases this entry, after which slot dangles. That is why old holds its own
  // reference and the new peer is stored through a fresh lookup below.
  auto& slot = hosts_[p.deviceId_];
  if (slot && slot.get() != &p) {
    std::shared_ptr<Peer> old = slot;
    log_.Printf("host %s at %s replaced by a newer connection", old->deviceId_.c_str(), old->RemoteAddr().c_str());
    // Queued ahead of CloseAfterFlush, so the old connection is told the reason before it closes.
    // Its viewers get MsgClose from dropHostLocked and have to connect again.
    old->Send(errorFrame("replaced", "device registered from another connection"));
    dropHostLocked(*old);
    old->CloseAfterFlush();
  }
  hosts_[p.deviceId_] = p.shared_from_this();
  sendRegistered(p);
  log_.Printf("host %s registered from %s%s", p.deviceId_.c_str(), p.RemoteAddr().c_str(),
              p.unattended_ ? " (unattended)" : "");
  return Peer::Action::Continue;
}

// Drops times at or before the cutoff and stops at the first later one, which relies on callers
// appending the current time at the back.
void Switchboard::prune(std::deque<Clock::time_point>& q, Clock::time_point cutoff) {
  while (!q.empty() && q.front() <= cutoff) q.pop_front();
}

// Ends a connect attempt: optionally counts it against the source address, then sends the error
// and closes. The role becomes Gone at once, so frames still arriving from this viewer are not
// handled. The caller must hold mu_.
bool Switchboard::refuse(Peer& v, std::string_view code, std::string_view message, bool countFail,
                         Clock::time_point now) {
  if (countFail) {
    auto& sg = sourceGuards_[v.RemoteIP()];
    prune(sg.fails, now - kMinute);
    sg.fails.push_back(now);
    // The block starts on the failure after the limit: with a sourceFailLimit of 10, on the
    // eleventh within a minute. Clearing the list lets the address start from zero once the block
    // is over.
    if (static_cast<int64_t>(sg.fails.size()) > opts_.sourceFailLimit) {
      sg.blockedUntil = now + secs(opts_.sourceBlockSec);
      sg.fails.clear();
      log_.Printf("address %s refused for %llds after too many failed connects", v.RemoteIP().c_str(),
                  static_cast<long long>(opts_.sourceBlockSec));
    }
  }
  log_.Printf("connect from %s refused: %.*s", v.RemoteAddr().c_str(), static_cast<int>(code.size()), code.data());
  v.role_ = Peer::Role::Gone;
  v.Send(errorFrame(code, message));
  v.CloseAfterFlush();
  return false;
}

Peer::Action Switchboard::connect(Peer& v, const Payload& payload) {
  const auto now = Now();
  proto::ConnectReq req;
  // Decoding needs no shared state and is done before the lock. Its result is judged after the
  // block check, so a blocked address gets rate_limited even for a malformed request.
  const bool decoded = static_cast<bool>(proto::Decode(viewOf(payload), req));
  std::lock_guard lk(mu_);
  if (v.role_ != Peer::Role::ViewerHello) return Peer::Action::Stop;
  auto stop = Peer::Action::Stop;
  {
    // Uses find rather than operator[], so an address without a record does not gain one just by
    // connecting. A refusal here is not counted, so retrying does not lengthen the block.
    auto it = sourceGuards_.find(v.RemoteIP());
    if (it != sourceGuards_.end() && now < it->second.blockedUntil) {
      refuse(v, "rate_limited", "too many failed attempts from this address, try again later", false, now);
      return stop;
    }
  }
  if (!decoded) {
    refuse(v, "bad_request", "malformed connect request", true, now);
    return stop;
  }
  std::string target = stripSpaces(req.targetId);
  if (!proto::IsDeviceID(target)) {
    refuse(v, "bad_request", "invalid device id", true, now);
    return stop;
  }
  auto hit = hosts_.find(target);
  if (hit == hosts_.end()) {
    refuse(v, "not_found", "device is not online", true, now);
    return stop;
  }
  std::shared_ptr<Peer> host = hit->second;
  if (host->unattended_) {
    // Whatever code the viewer sent: the host checks its own password
    // inside the encrypted channel. Only the pace is limited here.
    auto& sg = sourceGuards_[v.RemoteIP()];
    prune(sg.unattended, now - kMinute);
    // Counted per source address over all unattended hosts together. With unattendedPerMin at 5,
    // five connects pass within a minute and the sixth is refused; refused ones are not recorded.
    if (static_cast<int64_t>(sg.unattended.size()) >= opts_.unattendedPerMin) {
      refuse(v, "rate_limited", "too many connects to this device, try again later", false, now);
      return stop;
    }
    sg.unattended.push_back(now);
  } else {
    // Reached only for a device that is online, so made-up IDs do not add entries to
    // deviceGuards_.
    auto& dg = deviceGuards_[target];
    // During a lockout even the right code is refused, and the attempt still counts against the
    // viewer's address.
    if (now < dg.lockedUntil) {
      refuse(v, "rate_limited", "too many wrong codes for this device, try again later", true, now);
      return stop;
    }
    // The empty check must come first: an empty code_ means none is valid, and sameSecret would
    // find it equal to an empty code from the viewer.
    if (host->code_.empty() || !sameSecret(req.code, host->code_)) {
      prune(dg.fails, now - secs(opts_.codeFailWindowSec));
      dg.fails.push_back(now);
      // Here the failure that reaches the limit already triggers: with a codeFailLimit of 5, the
      // fifth wrong code in the window locks the device.
      if (static_cast<int64_t>(dg.fails.size()) >= opts_.codeFailLimit) {
        Clock::duration lock = secs(opts_.lockoutSec);
        // A device attacked again soon after its last lockout waits twice
        // as long each time.
        if (dg.lastLock.count() > 0 && now < dg.lockedUntil + secs(opts_.codeFailWindowSec)) {
          // With a lockoutSec of 300, lockouts in quick succession last 300, 600, 1200, 2400 and
          // then 3600 seconds, where kMaxLockout stops the doubling.
          lock = std::min<Clock::duration>(dg.lastLock * 2, kMaxLockout);
        }
        // Set after the test above, which needs the end of the previous lockout.
        dg.lockedUntil = now + lock;
        dg.lastLock = lock;
        dg.fails.clear();
        // Rotating the code makes the guesses spent so far worthless for the next round. The host
        // is told so that it can show the new one.
        if (newCode(*host)) sendRegistered(*host);
        log_.Printf("device %s: too many wrong codes — code rotated, connects refused for %llds", target.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(lock).count()));
      }
      refuse(v, "bad_code", "wrong connection code", true, now);
      return stop;
    }
  }

  std::string sid;
  do {
    // Eight random bytes become 16 hex digits, the longest tag that fits an OutFrame head.
    // Uniqueness is needed within one host, because fromHost looks tags up in that host's own
    // sessions_.
    uint8_t b[kSessionIdLen / 2];
    if (!randomBytes(b, sizeof b)) {
      refuse(v, "internal", "relay cannot issue a session", false, now);
      return stop;
    }
    sid = base::HexEncode(ByteView(b, sizeof b));
  } while (host->sessions_.count(sid) != 0);
  // Host and viewer refer to each other weakly; the owning references are in peers_ and hosts_, so
  // a join does not keep a closed connection alive.
  host->sessions_.emplace(sid, v.weak_from_this());
  // A host held back for its one viewer's full queue reads on now that it
  // serves another session: that viewer's frames are dropped from here on
  // (fromHost), and the new session does not wait for it.
  if (host->sessions_.size() == 2) host->Resume();
  v.role_ = Peer::Role::Viewer;
  v.admitted_.store(true, std::memory_order_relaxed);
  v.host_ = host;
  v.sessionId_ = sid;
  v.deviceId_ = target;

  proto::ConnectAck toHost;
  toHost.sessionId = sid;
  if (reflect_) toHost.reflectAddr = reflect_(host->LocalIP());
  // Both acks are queued while mu_ is held. A forwarded frame needs mu_ first to find the new
  // session, so neither end gets session data ahead of its ack.
  host->Send(MakeFrame(proto::MsgConnectAck, proto::Encode(toHost)));
  if (!host->unattended_) {
    // The code has admitted its viewer: it is used up. The host shows the
    // new one; a second viewer with the old one gets bad_code.
    if (newCode(*host)) sendRegistered(*host);
  }
  proto::ConnectAck toViewer;
  toViewer.sessionId = sid;
  toViewer.deviceName = host->name_;
  toViewer.unattended = host->unattended_;
  v.Send(MakeFrame(proto::MsgConnectAck, proto::Encode(toViewer)));
  log_.Printf("viewer %s joined host %s (session %s)", v.RemoteAddr().c_str(), target.c_str(), sid.c_str());
  return v.Answered();  // the viewer may have filled its queue with pongs before
}

Peer::Action Switchboard::fromHost(Peer& p, MsgType type, const Payload& payload) {
  if (type != proto::MsgData && type != proto::MsgCandidates) return Peer::Action::Continue;
  auto sd = proto::DecodeSessionData(viewOf(payload));
  if (!sd) return Peer::Action::Continue;  // malformed tag: ignored
  std::shared_ptr<Peer> v;
  bool shared = false;  // the host's connection carries other sessions too
  {
    std::lock_guard lk(mu_);
    auto it = p.sessions_.find(sd->tag);
    if (it != p.sessions_.end()) v = it->second.lock();
    // Read under the same lock as the lookup; it decides below whether a full viewer is ended or
    // the host is paused.
    shared = p.sessions_.size() > 1;
  }
  if (!v) return Peer::Action::Continue;  // that viewer just left
  // Full is asked without mu_, so the viewer may leave before the lock is taken again;
  // endViewerLocked then returns false and the host simply reads on.
  if (shared && v->Full()) {
    // Pausing the host would stall its other sessions behind this viewer,
    // and queueing would pass the bound: the frame is dropped, and with it
    // the session (sealed frames must arrive in order).
    bool ended;
    {
      std::lock_guard lk(mu_);
      ended = endViewerLocked(*v, "its queue is full");
    }
    // The host was sent MsgPeerLeft: an answer on its own queue.
    return ended ? p.Answered() : Peer::Action::Continue;
  }
  if (opts_.onForward) opts_.onForward(Direction::HostToViewer, type, sd->tag, sd->frame);
  // sd->frame points into the payload's own buffer, so this difference is the length of the tag
  // prefix. The viewer's frame is a slice that starts behind it, without a copy.
  const size_t off = static_cast<size_t>(sd->frame.data() - payload->data.get());
  v->Send(MakeFrame(type, payload, off, sd->frame.size()));
  // A host with one session waits for its viewer to drain: nobody else
  // waits with it, and a slow viewer thus slows the host down.
  if (!shared && v->AddWaiter(p.shared_from_this())) return Peer::Action::Pause;
  return Peer::Action::Continue;
}

Peer::Action Switchboard::fromViewer(Peer& p, MsgType type, const Payload& payload) {
  if (type == proto::MsgClose) {
    {
      std::lock_guard lk(mu_);
      // Logged before leaveLocked; the host hears MsgPeerLeft while this side flushes its queue
      // and closes.
      log_.Printf("viewer %s left session %s", p.RemoteAddr().c_str(), p.sessionId_.c_str());
      leaveLocked(p);
    }
    p.CloseAfterFlush();
    return Peer::Action::Stop;
  }
  if (type != proto::MsgData && type != proto::MsgCandidates) return Peer::Action::Continue;
  std::shared_ptr<Peer> h;
  OutFrame f;
  std::string sid;
  {
    std::lock_guard lk(mu_);
    h = p.host_.lock();
    if (!h) return Peer::Action::Continue;  // host gone; MsgClose is on its way
    const size_t len = payload ? payload->size : 0;
    // Built under the lock because sessionId_ is guarded by it. The tag is copied into the frame's
    // head, so sending can wait until the lock is released.
    f = MakeFrame(type, payload, 0, len, p.sessionId_);
    if (opts_.onForward) sid = p.sessionId_;
  }
  if (opts_.onForward) opts_.onForward(Direction::ViewerToHost, type, sid, viewOf(payload));
  h->Send(std::move(f));
  // The frame is already queued at this point, so pausing loses nothing; it just holds back the
  // viewer's next one until the host drains.
  if (h->AddWaiter(p.shared_from_this())) return Peer::Action::Pause;
  return Peer::Action::Continue;
}

// Ends the host's registration and its sessions but leaves the host's own transport open; closing
// it is up to the caller.
void Switchboard::dropHostLocked(Peer& host) {
  auto it = hosts_.find(host.deviceId_);
  // Erased only if the entry still belongs to this connection, so a newer registration under the
  // same ID survives.
  if (it != hosts_.end() && it->second.get() == &host) hosts_.erase(it);
  for (auto& [sid, wv] : host.sessions_) {
    if (auto v = wv.lock()) {
      // With no host and the role Gone, the viewer's later closed call skips leaveLocked and sends
      // no MsgPeerLeft for a session that is already removed.
      v->host_.reset();
      v->role_ = Peer::Role::Gone;
      v->Send(MakeFrame(proto::MsgClose, Bytes{}));
      v->CloseAfterFlush();
    }
  }
  host.sessions_.clear();
  host.role_ = Peer::Role::Gone;
}

// Changes state and informs the host, but does not close the viewer. If the host went first, host_
// is empty and only the viewer's own fields are reset.
void Switchboard::leaveLocked(Peer& viewer) {
  if (auto h = viewer.host_.lock()) {
    h->sessions_.erase(viewer.sessionId_);
    h->Send(MakeFrame(proto::MsgPeerLeft, ToBytes(viewer.sessionId_)));
  }
  viewer.host_.reset();
  viewer.role_ = Peer::Role::Gone;
}

bool Switchboard::endViewerLocked(Peer& viewer, std::string_view why) {
  // Callers may have released mu_ after finding the viewer, so it can have left by now; this keeps
  // the host from getting MsgPeerLeft twice.
  if (viewer.role_ != Peer::Role::Viewer) return false;
  log_.Printf("viewer %s ended (session %s): %.*s and its host serves other sessions", viewer.RemoteAddr().c_str(),
              viewer.sessionId_.c_str(), static_cast<int>(why.size()), why.data());
  leaveLocked(viewer);
  if (viewer.Full()) {
    viewer.Abort();
    return true;
  }
  viewer.Send(MakeFrame(proto::MsgClose, Bytes{}));
  viewer.CloseAfterFlush();
  return true;
}

void Switchboard::closed(Peer& p) {
  // Keeps the peer alive past its removal from peers_. Being declared before the lock, it is
  // released after the unlock, so a destructor does not run under mu_.
  std::shared_ptr<Peer> self = p.shared_from_this();
  std::lock_guard lk(mu_);
  switch (p.role_) {
    case Peer::Role::Host:
      log_.Printf("host %s at %s disconnected", p.deviceId_.c_str(), p.RemoteAddr().c_str());
      dropHostLocked(p);
      break;
    case Peer::Role::Viewer:
      log_.Printf("viewer %s dropped from session %s", p.RemoteAddr().c_str(), p.sessionId_.c_str());
      leaveLocked(p);
      break;
    // Pending and ViewerHello peers have joined nothing yet, and for Gone ones the session was
    // undone when the role was set.
    default:
      break;
  }
  p.role_ = Peer::Role::Gone;
  // erase reports whether the peer was still listed, so one already dropped by Clear is not
  // counted.
  if (peers_.erase(self) != 0) closedCount_.fetch_add(1, std::memory_order_relaxed);
}

void Switchboard::Tick() {
  const auto now = Now();
  // Declared ahead of the lock so that these references are released after mu_ is.
  std::vector<std::shared_ptr<Peer>> drop, slow;
  std::lock_guard lk(mu_);
  for (const auto& p : peers_) {
    switch (p->role_) {
      case Peer::Role::Pending:
      case Peer::Role::ViewerHello:
        if (now - p->since_ > secs(opts_.helloTimeoutSec)) {
          log_.Printf("connection %s: no %s within %llds", p->RemoteAddr().c_str(),
                      p->role_ == Peer::Role::Pending ? "hello" : "connect request",
                      static_cast<long long>(opts_.helloTimeoutSec));
          drop.push_back(p);
          // Moves on to the next peer and skips the Stuck check below, so a peer is not put into
          // drop twice; a break would lead on to that check.
          continue;
        }
        break;
      case Peer::Role::Host: {
        Clock::time_point last{Clock::duration(p->lastRecv_.load(std::memory_order_relaxed))};
        if (now - last > secs(opts_.hostIdleSec)) {
          log_.Printf("host %s at %s silent for %llds — dropped", p->deviceId_.c_str(), p->RemoteAddr().c_str(),
                      static_cast<long long>(opts_.hostIdleSec));
          drop.push_back(p);
          continue;
        }
        // When the random source fails here, codeExpiry_ stays in the past and the next Tick tries
        // again.
        if (now >= p->codeExpiry_ && newCode(*p)) sendRegistered(*p);
        break;
      }
      case Peer::Role::Viewer: {
        auto h = p->host_.lock();
        if (h && h->sessions_.size() > 1 && p->FullFor(now, secs(opts_.viewerGraceSec))) {
          slow.push_back(p);
          continue;
        }
        break;
      }
      default:
        break;
    }
    // Also reached by Gone peers, which is how a connection whose graceful close is overdue gets
    // dropped.
    if (p->Stuck(now)) {
      log_.Printf("connection %s not draining — dropped", p->RemoteAddr().c_str());
      drop.push_back(p);
    }
  }
  for (auto it = deviceGuards_.begin(); it != deviceGuards_.end();) {
    prune(it->second.fails, now - secs(opts_.codeFailWindowSec));
    // Kept for one more window after the lockout ends, because lastLock decides whether the next
    // lockout doubles. With a window of 600 seconds, a lockout that ended at second 1000 is
    // forgotten from second 1600 on.
    if (it->second.fails.empty() && now >= it->second.lockedUntil + secs(opts_.codeFailWindowSec)) {
      it = deviceGuards_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = sourceGuards_.begin(); it != sourceGuards_.end();) {
    prune(it->second.fails, now - kMinute);
    prune(it->second.unattended, now - kMinute);
    // An entry goes once it can no longer affect a decision: no recent failures, no recent
    // unattended connects and no running block. Without this the table would grow with each new
    // address that fails.
    if (it->second.fails.empty() && it->second.unattended.empty() && now >= it->second.blockedUntil) {
      it = sourceGuards_.erase(it);
    } else {
      ++it;
    }
  }
  if (!slow.empty()) {
    const std::string why =
        base::Sprintf("its queue stayed full for %llds", static_cast<long long>(opts_.viewerGraceSec));
    for (auto& p : slow) (void)endViewerLocked(*p, why);
  }
  // Abort only posts work to the connection, so calling it under the lock
  // is safe.
  for (auto& p : drop) p->Abort();
}

}  // namespace tavmir::relay
