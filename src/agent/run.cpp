#include <algorithm>
#include <cmath>
#include <random>
#include <map>
#include <thread>

#include "agent/agent.h"
#include "agent/fs.h"
#include "agent/identity.h"
#include "agent/session_worker.h"
#include "base/format.h"
#include "base/text.h"
#include "protocol/device_id.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"

namespace tavmir::agent {

using namespace protocol;

// defaultDialer opens TCP + TLS with the pin / insecure settings (dial.cpp).
RelayDialer defaultDialer(const std::string& pin, bool insecure);

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

// hostShared is what every session of the host role shares, across relay
// connections: the limit on password guessing and the one display
// connection for capture.
struct hostShared {
  std::shared_ptr<AuthLimiter> limiter;
  std::shared_ptr<CaptureProvider> capture;
};

// relayConn serves one relay connection: the session table and the frame
// handling. The relay-reading thread only routes: every viewer session runs
// on a worker of its own (session_worker.h), so no viewer's work holds up
// another's frames or the relay's pings.
class relayConn {
 public:
  relayConn(const Options& o, base::Logger& log, const Identity& id, StatusHolder& status, Conn& conn,
            const hostShared& shared)
      : o_(o), log_(log), id_(id), status_(status), conn_(conn), shared_(shared) {}
  ~relayConn() { endAll(); }

  // serve reads frames until a read fails or the relay reports an error.
  // The relay answers every ping, so a connection on which nothing at all
  // arrives for three keepalive periods is taken as dead (a machine that
  // went away, a silent network) rather than waited on for ever.
  Error serve() {
    for (;;) {
      conn_.SetReadDeadline(std::chrono::steady_clock::now() + 3 * o_.Heartbeat);
      auto f = conn_.Read();
      if (!f) {
        if (f.error().message() == kTimeout) {
          return Error("relay silent for " + FormatDuration(3 * o_.Heartbeat));
        }
        return f.error();
      }
      reap();
      if (auto err = handle(*f)) return *err;
    }
  }

  // registeredFor is how long the relay had this device registered on this
  // connection (zero when it never did).
  std::chrono::steady_clock::duration registeredFor() const {
    return registeredAt_ ? o_.Now() - *registeredAt_ : std::chrono::steady_clock::duration::zero();
  }

  // endAll stops every session, then waits until each one's teardown (its
  // services reset) and hub removal are done. Stopping them all first lets
  // the teardowns run side by side.
  void endAll() {
    std::vector<std::unique_ptr<SessionWorker>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [tag, w] : sessions_) all.push_back(std::move(w));
      sessions_.clear();
      for (auto& w : retired_) all.push_back(std::move(w));
      retired_.clear();
    }
    for (auto& w : all) w->End();
    for (auto& w : all) w->Join();
  }

 private:
  std::optional<Error> handle(Frame& f) {
    switch (f.type) {
      case MsgRegistered: {
        auto reg = DecodeAs<Registered>(f.payload);
        if (!reg) return std::nullopt;
        if (!registeredAt_) registeredAt_ = o_.Now();
        log_.Printf("online \u2014 connection code: %s (valid %llds)", reg->code.c_str(),
                    static_cast<long long>(reg->codeTtlSec));
        status_.setOnline(reg->code, reg->codeTtlSec);
        return std::nullopt;
      }
      case MsgConnectAck:
        connectAck(f.payload);
        return std::nullopt;
      case MsgData:
        data(f.payload);
        return std::nullopt;
      case MsgPing:
        (void)conn_.Write(MsgPong, {});  // a broken connection shows on the next read
        return std::nullopt;
      case MsgError: {
        ErrorMsg e;
        if (!Decode(f.payload, e)) e = ErrorMsg{};
        return Error("relay error: " + e.code + ": " + e.message);
      }
      case MsgClose:
        endAll();
        log_.Log("relay closed the connection \u2014 all sessions ended");
        return std::nullopt;
      case MsgPeerLeft: {
        std::string tag(AsString(f.payload));
        if (end(tag)) log_.Printf("viewer disconnected (session %s) \u2014 session ended", tag.c_str());
        return std::nullopt;
      }
      case MsgCandidates:
        candidates(f.payload);
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  void connectAck(ByteView payload) {
    auto ack = DecodeAs<ConnectAck>(payload);
    if (!ack || ack->sessionId.empty()) return;
    auto eph = secure::GenerateEphemeral();
    if (!eph) {
      log_.Printf("key generation failed: %s", eph.error().what());
      return;
    }
    const std::string& tag = ack->sessionId;
    if (!replaces(tag) && live() >= MaxSessions) {
      // Refused in clear before any key exchange: the viewer learns why at
      // once, and the host spends nothing on it (later frames of the tag
      // are unknown and dropped).
      log_.Printf("viewer refused (session %s): %zu sessions already", tag.c_str(), MaxSessions);
      (void)conn_.Write(MsgData, EncodeSessionData(tag, EncodeApp(AppFailure, Encode(AppError{std::string(ErrHostBusy)}))));
      return;
    }
    // A repeated ID replaces the live session; the old one (also one still
    // finishing) is awaited, so that its hub entry is gone before the new
    // one is added.
    if (auto old = take(tag)) {
      old->End();
      old->Join();
    }
    joinRetired(tag);

    bool consent = o_.Sessions->RequireConsent();
    auto svc = std::make_unique<Services>(log_, consent ? Permissions::None() : o_.Perms, o_.Services,
                                          shared_.capture);
    SessionConfig cfg;
    cfg.tag = tag;
    cfg.ephemeral = std::move(*eph);
    cfg.identityPrivate = id_.privateKey;
    cfg.passwordHash = id_.passwordHash;
    cfg.totpSecret = id_.totpSecret;
    cfg.needConsent = consent;
    cfg.reflectAddr = ack->reflectAddr;
    cfg.hub = o_.Sessions;
    cfg.consentTimeout = o_.ConsentTimeout;
    cfg.limiter = shared_.limiter;
    Conn* conn = &conn_;
    auto writer = [conn](MsgType t, ByteView p) { return conn->Write(t, p); };
    auto session = std::make_unique<AgentSession>(std::move(cfg), std::move(svc), writer, log_);
    o_.Sessions->add(tag);
    auto w = std::make_unique<SessionWorker>(std::move(session), o_.Sessions, log_,
                                             [this](SessionWorker* self) { endedByHost(self); });
    SessionWorker* started = w.get();
    {
      std::lock_guard lock(mu_);
      sessions_[tag] = std::move(w);
    }
    started->Start();
    log_.Printf("viewer connected (session %s) \u2014 negotiating encrypted session", tag.c_str());
  }

  void data(ByteView payload) {
    auto sd = DecodeSessionData(payload);
    if (!sd) return;
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sd->tag);
    if (it == sessions_.end()) return;
    // Waiting for room in the queue (at most QueueStall) holds the table
    // lock; a worker that ends by itself meanwhile waits for it briefly.
    if (!it->second->Deliver(Bytes(sd->frame.begin(), sd->frame.end()))) {
      retired_.push_back(std::move(it->second));
      sessions_.erase(it);
    }
  }

  void candidates(ByteView payload) {
    auto sd = DecodeSessionData(payload);
    if (!sd) return;
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sd->tag);
    if (it == sessions_.end()) return;
    AgentSession& s = it->second->session();
    if (s.startDirectOnce() && o_.StartDirect) o_.StartDirect(s, log_);
    (void)s.candidates().TrySend(Bytes(sd->frame.begin(), sd->frame.end()));  // dropped when full
  }

  bool replaces(const std::string& tag) {
    std::lock_guard lock(mu_);
    return sessions_.count(tag) != 0;
  }
  // live counts the sessions in the table and those that ended but whose
  // worker is still tearing down (a text being stopped, a stream being
  // awaited): each still holds its threads and memory.
  size_t live() {
    std::lock_guard lock(mu_);
    size_t n = sessions_.size();
    for (const auto& w : retired_) n += w->Finished() ? 0 : 1;
    return n;
  }

  // take removes one session from the table; null when it is unknown.
  std::unique_ptr<SessionWorker> take(const std::string& tag) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(tag);
    if (it == sessions_.end()) return nullptr;
    auto w = std::move(it->second);
    sessions_.erase(it);
    return w;
  }

  // end stops one session (its worker tears it down and leaves the hub) and
  // keeps it for reaping; false when it is unknown.
  bool end(const std::string& tag) {
    auto w = take(tag);
    if (!w) return false;
    w->Leave();
    o_.Sessions->remove(tag);  // at once; the worker's own removal is then a no-op
    std::lock_guard lock(mu_);
    retired_.push_back(std::move(w));
    return true;
  }

  // endedByHost runs on a worker that a kill, a denial or a consent
  // time-out ended: it leaves the table and waits to be reaped.
  void endedByHost(SessionWorker* self) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(self->tag());
    if (it == sessions_.end() || it->second.get() != self) return;
    retired_.push_back(std::move(it->second));
    sessions_.erase(it);
  }

  // joinRetired awaits the retired workers of tag.
  void joinRetired(const std::string& tag) {
    std::vector<std::unique_ptr<SessionWorker>> same;
    {
      std::lock_guard lock(mu_);
      for (auto it = retired_.begin(); it != retired_.end();) {
        if ((*it)->tag() == tag) {
          same.push_back(std::move(*it));
          it = retired_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : same) w->Join();
  }

  // reap joins the workers that have finished (or are finishing) their
  // teardown; the others stay for the next round.
  void reap() {
    std::vector<std::unique_ptr<SessionWorker>> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = retired_.begin(); it != retired_.end();) {
        if ((*it)->Finished()) {
          done.push_back(std::move(*it));
          it = retired_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : done) w->Join();
  }

  const Options& o_;
  base::Logger& log_;
  const Identity& id_;
  StatusHolder& status_;
  Conn& conn_;
  const hostShared& shared_;
  std::optional<std::chrono::steady_clock::time_point> registeredAt_;
  // Guards sessions_ and retired_: the reading thread routes through the
  // table, workers that end by themselves move out of it.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<SessionWorker>> sessions_;
  std::vector<std::unique_ptr<SessionWorker>> retired_;  // ended, not yet joined
};

// connectionEnd says why a relay connection ended and how long the device
// was registered on it.
struct connectionEnd {
  Error err;
  std::chrono::steady_clock::duration registered{};
};

// runConnection dials, says hello, runs the keepalive and serves frames.
connectionEnd runConnection(const base::Context& ctx, const Options& o, base::Logger& log, const Identity& id,
                            StatusHolder& status, const hostShared& shared) {
  auto stream = o.Dial(ctx, o.Server);
  if (!stream) return {stream.error()};
  Conn conn(std::move(*stream));
  // Cancellation closes the connection at once so the read loop ends.
  auto reg = ctx.OnCancel([&conn] { conn.Close(); });

  Hello hello;
  hello.role = "agent";
  hello.version = std::string(ProtocolVersion);
  hello.deviceId = id.deviceId;
  hello.name = o.Name;
  hello.token = o.Token;
  hello.unattended = id.Unattended();
  if (auto st = conn.WriteJSON(MsgHello, Encode(hello)); !st) {
    reg.Release();
    conn.Close();
    return {st.error()};
  }

  auto [kctx, stopKeepalive] = base::WithCancel(ctx);
  std::thread keepalive([&conn, kctx = kctx, period = o.Heartbeat] {
    while (!kctx.WaitFor(period)) {
      if (!conn.Write(MsgPing, {})) return;
    }
  });

  connectionEnd end;
  {
    relayConn rc(o, log, id, status, conn, shared);
    end.err = rc.serve();
    end.registered = rc.registeredFor();
    // The connection is finished: shut it down before the sessions are torn
    // down, so that a service thread blocked writing to a relay that no
    // longer reads is released and the teardown can await it.
    conn.Close();
    rc.endAll();
  }
  stopKeepalive();
  keepalive.join();
  reg.Release();
  return end;
}

base::Logger& defaultLogger() {
  static base::Logger logger;
  return logger;
}

}  // namespace

std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = base::Sprintf("%03lld", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

Status Run(const base::Context& ctx, Options o) {
  // Defaults.
  if (o.Name.empty()) {
    o.Name = hostName();
    if (o.Name.empty()) o.Name = std::string(DefaultDeviceName);
  }
  if (o.Heartbeat.count() <= 0) o.Heartbeat = DefaultHeartbeat;
  if (!o.Sessions) o.Sessions = std::make_shared<SessionHub>(false, o.Perms);
  base::Logger& log = o.Logger != nullptr ? *o.Logger : defaultLogger();
  if (!o.Dial) o.Dial = defaultDialer(o.Pin, o.Insecure);
  if (!o.Wait) o.Wait = [](const base::Context& c, std::chrono::milliseconds d) { return c.WaitFor(d); };
  if (!o.Now) o.Now = [] { return std::chrono::steady_clock::now(); };
  if (!o.Jitter) {
    o.Jitter = [rng = std::make_shared<std::mt19937>(std::random_device{}())] {
      return std::uniform_real_distribution<double>(1 - BackoffJitter, 1 + BackoffJitter)(*rng);
    };
  }

  auto id = LoadOrCreateIdentity(o.DataDir);
  if (!id) return tl::unexpected(id.error());

  std::string fp = id->Fingerprint();
  log.Printf("device id: %s  name: %s", FormatDeviceID(id->deviceId).c_str(), base::Quote(o.Name).c_str());
  log.Printf("identity fingerprint: %s (pin on the viewer with --peer-pin)", fp.c_str());
  if (id->Unattended()) {
    log.Log(std::string("unattended access ENABLED (password required)") + (id->totpSecret.empty() ? "" : " + TOTP"));
  }
  if (!o.Perms.All()) {
    log.Printf("access restricted \u2014 control:%s clipboard:%s files:%s audio:%s", tf(o.Perms.Control),
               tf(o.Perms.Clipboard), tf(o.Perms.Files), tf(o.Perms.Audio));
  }

  StatusHolder status(id->deviceId, o.Name, fp, id->Unattended());
  if (o.OnStatus) {
    status.SetOnChange(o.OnStatus);
    status.emit();
  }

  hostShared shared{std::make_shared<AuthLimiter>(log), std::make_shared<CaptureProvider>(o.Services.capturer)};
  std::chrono::milliseconds delay = InitialBackoff;
  while (!ctx.Done()) {
    connectionEnd end = runConnection(ctx, o, log, *id, status, shared);
    status.setOffline();
    if (ctx.Done()) break;
    // A connection that served for a while was healthy: a brief relay
    // restart should not cost it the long waits of a relay that keeps
    // failing. Jitter spreads the hosts of a restarted relay apart.
    if (end.registered >= BackoffResetAfter) delay = InitialBackoff;
    auto wait = std::chrono::milliseconds(std::llround(static_cast<double>(delay.count()) * o.Jitter()));
    log.Printf("disconnected: %s \u2014 reconnecting in %s", end.err.what(), FormatDuration(wait).c_str());
    if (o.Wait(ctx, wait)) break;
    delay = std::min<std::chrono::milliseconds>(2 * delay, MaxBackoff);
  }
  return OK();
}

}  // namespace tavmir::agent
