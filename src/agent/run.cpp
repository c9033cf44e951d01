#include <algorithm>
#include <map>
#include <thread>

#include "agent/agent.h"
#include "agent/fs.h"
#include "agent/identity.h"
#include "base/format.h"
#include "protocol/device_id.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"

namespace tavmir::agent {

using namespace protocol;

// defaultDialer opens TCP + TLS with the pin / insecure settings (dial.cpp).
RelayDialer defaultDialer(const std::string& pin, bool insecure);

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

// relayConn serves one relay connection: the session table and the frame
// handling. Lives on the relay-reading thread.
class relayConn {
 public:
  relayConn(const Options& o, base::Logger& log, const Identity& id, StatusHolder& status, Conn& conn)
      : o_(o), log_(log), id_(id), status_(status), conn_(conn) {}
  ~relayConn() { endAll(); }

  // serve reads frames until a read fails or the relay reports an error.
  Error serve() {
    for (;;) {
      auto f = conn_.Read();
      if (!f) return f.error();
      if (auto err = handle(*f)) return *err;
    }
  }

  // endAll tears every session down and removes it from the hub.
  void endAll() {
    for (auto& [tag, s] : sessions_) {
      s->Teardown();
      o_.Sessions->remove(tag);
    }
    sessions_.clear();
  }

 private:
  std::optional<Error> handle(Frame& f) {
    switch (f.type) {
      case MsgRegistered: {
        auto reg = DecodeAs<Registered>(f.payload);
        if (!reg) return std::nullopt;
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
    end(tag);  // a repeated ID replaces the live session

    bool consent = o_.Sessions->RequireConsent();
    auto svc = std::make_unique<Services>(log_, consent ? Permissions::None() : o_.Perms, o_.Services);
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
    Conn* conn = &conn_;
    auto writer = [conn](MsgType t, ByteView p) { return conn->Write(t, p); };
    sessions_[tag] = std::make_unique<AgentSession>(std::move(cfg), std::move(svc), writer, log_);
    o_.Sessions->add(tag);
    log_.Printf("viewer connected (session %s) \u2014 negotiating encrypted session", tag.c_str());
  }

  void data(ByteView payload) {
    auto sd = DecodeSessionData(payload);
    if (!sd) return;
    auto it = sessions_.find(sd->tag);
    if (it == sessions_.end()) return;
    auto st = it->second->HandleData(sd->frame);
    if (st) return;
    if (st.error().Is(ErrSessionDenied)) {
      std::string tag = sd->tag;
      end(tag);
      log_.Printf("session %s ended by host (deny/kill)", tag.c_str());
      return;
    }
    log_.Printf("data channel error (session %s): %s", sd->tag.c_str(), st.error().what());
  }

  void candidates(ByteView payload) {
    auto sd = DecodeSessionData(payload);
    if (!sd) return;
    auto it = sessions_.find(sd->tag);
    if (it == sessions_.end()) return;
    AgentSession& s = *it->second;
    if (s.startDirectOnce() && o_.StartDirect) o_.StartDirect(s, log_);
    (void)s.candidates().TrySend(Bytes(sd->frame.begin(), sd->frame.end()));  // dropped when full
  }

  // end tears down and forgets one session; false when it is unknown.
  bool end(const std::string& tag) {
    auto it = sessions_.find(tag);
    if (it == sessions_.end()) return false;
    it->second->Teardown();
    sessions_.erase(it);
    o_.Sessions->remove(tag);
    return true;
  }

  const Options& o_;
  base::Logger& log_;
  const Identity& id_;
  StatusHolder& status_;
  Conn& conn_;
  std::map<std::string, std::unique_ptr<AgentSession>> sessions_;
};

// runConnection dials, says hello, runs the keepalive and serves frames; it
// returns why the connection ended.
Error runConnection(const base::Context& ctx, const Options& o, base::Logger& log, const Identity& id,
                    StatusHolder& status) {
  auto stream = o.Dial(ctx, o.Server);
  if (!stream) return stream.error();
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
    return st.error();
  }

  auto [kctx, stopKeepalive] = base::WithCancel(ctx);
  std::thread keepalive([&conn, kctx = kctx, period = o.Heartbeat] {
    while (!kctx.WaitFor(period)) {
      if (!conn.Write(MsgPing, {})) return;
    }
  });

  Error err;
  {
    relayConn rc(o, log, id, status, conn);
    err = rc.serve();
    // The connection is finished: shut it down before the sessions are torn
    // down, so that a service thread blocked writing to a relay that no
    // longer reads is released and the teardown can await it.
    conn.Close();
    rc.endAll();
  }
  stopKeepalive();
  keepalive.join();
  reg.Release();
  return err;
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

std::string QuoteString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += base::Sprintf("\\x%02x", c);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // A well-formed UTF-8 sequence is kept, unless it is an invisible
    // control or format character (C1 controls, soft hyphen, zero-width and
    // direction marks, line/paragraph separators, byte-order mark), which is
    // written as \uXXXX. Stray, overlong or surrogate bytes become \xNN.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n != 0 && i + n <= s.size();
    uint32_t r = ok ? (c & (0x7Fu >> n)) : 0;
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      r = r << 6 | (cc & 0x3Fu);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    if (!ok) {
      out += base::Sprintf("\\x%02x", c);
      continue;
    }
    bool invisible = (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
                     (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF;
    if (invisible) {
      out += base::Sprintf("\\u%04x", static_cast<unsigned>(r));
    } else {
      out.append(s, i, n);
    }
    i += n - 1;
  }
  out += '"';
  return out;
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

  auto id = LoadOrCreateIdentity(o.DataDir);
  if (!id) return tl::unexpected(id.error());

  std::string fp = id->Fingerprint();
  log.Printf("device id: %s  name: %s", FormatDeviceID(id->deviceId).c_str(), QuoteString(o.Name).c_str());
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

  std::chrono::milliseconds delay = InitialBackoff;
  while (!ctx.Done()) {
    Error err = runConnection(ctx, o, log, *id, status);
    status.setOffline();
    if (ctx.Done()) break;
    log.Printf("disconnected: %s \u2014 reconnecting in %s", err.what(), FormatDuration(delay).c_str());
    if (o.Wait(ctx, delay)) break;
    delay = std::min<std::chrono::milliseconds>(2 * delay, MaxBackoff);
  }
  return OK();
}

}  // namespace tavmir::agent
