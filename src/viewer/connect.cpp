// Connecting to a host through the relay and the session's message
// primitives.
#include <string>

#include "viewer/viewer_internal.h"

namespace tavmir::viewer {

using namespace protocol;
using namespace std::chrono_literals;

namespace {

// Waits after the dial (the relay's answer, the host's key and the
// unattended exchange) end after this long, so that a silent relay or host
// cannot hang the caller.
constexpr auto kHandshakeLimit = 30s;

// Gives "code: message"; a payload that yields neither becomes just ": ".
Error relayError(ByteView payload) {
  ErrorMsg e;
  (void)Decode(payload, e);  // members that do not decode stay empty
  return Error(e.code + ": " + e.message);
}

struct handshakeResult {
  secure::Session sec;
  std::string fingerprint;
  bool firstUse = false;
};

// Runs the viewer's half of the key exchange on the bare connection: sends a fresh public key,
// waits for the host's key message, checks its signature and identity, then derives the session
// keys. It sets no time limit itself and relies on the read deadline from ConnectOver.
Result<handshakeResult> handshake(Conn& c, const Options& opts) {
  auto eph = secure::GenerateEphemeral();
  if (!eph) return tl::unexpected(eph.error());
  if (auto st = c.WriteApp(AppKeyOffer, eph->publicKey); !st) return tl::unexpected(st.error());

  Bytes keyAuth;
  for (;;) {
    auto f = c.Read();
    if (!f) return tl::unexpected(f.error());
    switch (f->type) {
      case MsgData:
        // Must come first, since the checks below read payload[0].
        if (f->payload.empty()) return MakeError(std::string(ErrEmptyAppFrame));
        if (f->payload[0] == AppKeyAuth) {
          // Drops the leading type byte. The break leaves only the switch; the one after the
          // switch ends the loop, while the cases that use continue wait for another frame.
          keyAuth.assign(f->payload.begin() + 1, f->payload.end());
          break;
        }
        // A host that cannot take the session (it serves as many as it
        // can) says so in clear, before any key exists.
        if (f->payload[0] == AppFailure) return MakeError(appError(ByteView(f->payload).subspan(1)));
        continue;
      case MsgPing:
        (void)c.Write(MsgPong, {});
        continue;
      case MsgError:
        return MakeError(relayError(f->payload));
      case MsgClose:
        return MakeError("session closed during handshake");
      default:
        continue;
    }
    break;
  }

  KeyAuth ka;
  if (auto st = Decode(keyAuth, ka); !st) return WrapError("malformed key auth: ", st.error());
  // Comes before the fingerprint is used: until the signature holds, ka.id is only a claim by the
  // sender.
  if (!secure::VerifyHandshake(ka.id, ka.eph, eph->publicKey, ka.sig)) {
    return MakeError("agent identity signature invalid — refusing session");
  }
  std::string fp = secure::IdentityFingerprint(ka.id);
  // A refusal by checkPeer ends the handshake before any session keys are derived.
  auto first = checkPeer(fp, opts);
  if (!first) return tl::unexpected(first.error());
  auto sec = secure::Derive(eph->privateKey, ka.eph, true);
  if (!sec) return tl::unexpected(sec.error());
  return handshakeResult{std::move(*sec), fp, *first};
}

// Expects a challenge, answers it and reads the verdict, all through the encrypted session. A
// different message type at either step is an error, not something to skip.
Status authenticate(Session& s, const Options& opts) {
  auto m = s.nextApp();
  if (!m) return tl::unexpected(m.error());
  if (m->type != AppAuthRequired) {
    return MakeError("expected unattended auth challenge, got app frame " + std::to_string(m->type));
  }
  AuthRequired req;
  if (auto st = Decode(m->body, req); !st) return st;
  // A missing password or code is reported here without sending anything, so the user learns which
  // option to set.
  if (req.password && opts.Password.empty()) return MakeError("target requires an unattended password (set --password)");
  if (req.totp && opts.TOTP.empty()) return MakeError("target requires a TOTP code (set --totp)");
  if (auto st = s.writeAppJSON(AppAuthSubmit, Encode(AuthSubmit{opts.Password, opts.TOTP})); !st) return st;
  m = s.nextApp();
  if (!m) return tl::unexpected(m.error());
  if (m->type != AppAuthResult) return MakeError("expected auth result, got app frame " + std::to_string(m->type));
  AuthResult res;
  if (auto st = Decode(m->body, res); !st) return st;
  if (res.ok) return {};
  return MakeError(res.error.empty() ? "unattended access denied" : res.error);
}

}  // namespace

Session::Session(std::unique_ptr<Conn> c, secure::Session sec) : c_(std::move(c)), sec_(std::move(sec)) {}

Session::~Session() { (void)Close(); }

// Returns the next decrypted message and answers pings on the way, so pings get a reply only while
// a caller is reading. Unlike handshake, it treats an unknown frame type as an error.
Result<secure::Message> Session::nextApp() {
  for (;;) {
    auto f = c_->Read();
    if (!f) return tl::unexpected(f.error());
    switch (f->type) {
      case MsgData:
        return sec_.Open(f->payload);
      case MsgPing:
        (void)c_->Write(MsgPong, {});
        continue;
      case MsgPong:
        continue;
      case MsgError:
        return MakeError(relayError(f->payload));
      case MsgClose:
        return MakeError("session closed by peer");
      default:
        return MakeError("unexpected frame " + std::to_string(f->type));
    }
  }
}

Result<secure::Message> Session::nextAppWithin() {
  // One fixed point in time for the whole wait: pings handled inside nextApp do not extend it.
  c_->SetReadDeadline(std::chrono::steady_clock::now() + opTimeout_);
  auto m = nextApp();
  c_->SetReadDeadline(std::nullopt);
  if (!m && m.error().message() == kTimeout) {
    // The answer may still arrive later and would then be read as the answer
    // to the next request: the session cannot continue.
    (void)Close();
    return MakeError("host did not answer within " + std::to_string(opTimeout_.count()) + " ms");
  }
  return m;
}

// Sealing and writing share one lock, so frames leave in the order in which they were sealed, even
// with several sending threads.
Status Session::writeApp(AppType type, ByteView payload) {
  std::lock_guard lock(sendMu_);
  Bytes sealed = sec_.Seal(type, payload);
  return c_->Write(MsgData, sealed);
}

// Safe to repeat, as the destructor does. The lock covers only the flag, so a second caller
// returns at once, perhaps while the first is still sending the close frame.
Status Session::Close() {
  {
    std::lock_guard lock(closeMu_);
    if (closed_) return {};
    closed_ = true;
  }
  (void)c_->Write(MsgClose, {});
  c_->Close();
  return {};
}

// Expects the payload without its type byte, as handshake passes it.
Error appError(ByteView payload) {
  AppError e;
  if (auto st = Decode(payload, e); !st) return Error("remote error");
  return Error(e.message);
}

// Takes over the stream and brings it to a ready session: hello, connect request, acknowledgement,
// key exchange and, if the host asks for it, the unattended login.
Result<std::unique_ptr<Session>> ConnectOver(std::unique_ptr<base::Stream> stream, const Options& opts) {
  auto c = std::make_unique<Conn>(std::move(stream));
  // Usable only while c still owns the connection; once it has moved into the Session, errors must
  // close s instead.
  auto fail = [&](Error e) {
    c->Close();
    return tl::unexpected<Error>(std::move(e));
  };
  // A single deadline for all the steps below: if the acknowledgement takes 20 s, the key exchange
  // and login have 10 s left.
  c->SetReadDeadline(std::chrono::steady_clock::now() + kHandshakeLimit);
  if (auto st = c->WriteJSON(MsgHello, Encode(Hello{.role = "viewer", .version = std::string(ProtocolVersion)})); !st)
    return fail(st.error());
  if (auto st = c->WriteJSON(MsgConnect, Encode(ConnectReq{opts.TargetID, opts.Code})); !st) return fail(st.error());

  auto f = c->Read();
  if (!f) return fail(f.error());
  ConnectAck ack;
  if (f->type == MsgConnectAck) {
    (void)Decode(f->payload, ack);  // a malformed acknowledgement leaves members empty
  } else if (f->type == MsgError) {
    return fail(relayError(f->payload));
  } else {
    return fail(Error("unexpected response frame " + std::to_string(f->type)));
  }

  auto hs = handshake(*c, opts);
  if (!hs) return fail(Error::Wrap("key exchange failed: ", hs.error()));

  auto s = std::make_unique<Session>(std::move(c), std::move(hs->sec));
  s->DeviceName = ack.deviceName;
  s->SessionID = ack.sessionId;
  s->reflectAddr = ack.reflectAddr;
  s->PeerFingerprint = hs->fingerprint;
  s->PeerFirstUse = hs->firstUse;
  if (ack.unattended) {
    if (auto st = authenticate(*s, opts); !st) {
      (void)s->Close();
      return tl::unexpected(st.error());
    }
  }
  // Otherwise reads in the running session would start to fail 30 s after the connection was set
  // up.
  s->c_->SetReadDeadline(std::nullopt);
  return s;
}

// ctx and the timeout govern the dial only; what follows is bounded by ConnectOver's own limit. A
// zero or negative Timeout means 15 s.
Result<std::unique_ptr<Session>> Connect(const base::Context& ctx, const Options& opts) {
  auto timeout = opts.Timeout.count() > 0 ? std::chrono::duration_cast<base::Context::Clock::duration>(opts.Timeout)
                                          : std::chrono::duration_cast<base::Context::Clock::duration>(15s);
  auto [dialCtx, cancel] = base::WithTimeout(ctx, timeout);
  auto stream = dialRelay(dialCtx, opts);
  cancel();
  if (!stream) return tl::unexpected(stream.error());
  return ConnectOver(std::move(*stream), opts);
}

}  // namespace tavmir::viewer
