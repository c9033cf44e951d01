/*
 * Moves one viewer's session through a series of gates, each of which a frame must pass before the
 * next is looked at: the key offer, the password when one is configured, the kill check, the
 * host's consent when it is required, and last the services. HandleData drives this, and
 * keyExchange creates the Peer whose one cipher session opens incoming frames and seals replies.
 * The direct-path hooks live apart under mu_, where directClosed_ decides whether a late
 * registration is stored or run at once.
 */
#include "agent/session.h"

#include "authn/authn.h"
#include "protocol/framed_conn.h"
#include "protocol/records.h"

namespace tavmir::agent {

using namespace protocol;

// Peer exists once keys exist: the cipher pair, the tag and the send lock.
struct AgentSession::Peer {
  FrameWriter write;
  std::string tag;
  std::mutex sendMu;  // held across sealing and writing one frame
  secure::Session session;

  Peer(FrameWriter w, std::string t, secure::Session s)
      : write(std::move(w)), tag(std::move(t)), session(std::move(s)) {}

  Status send(AppType t, ByteView body) {
    // Without the lock, one thread could seal frame 5, another seal and write frame 6, and frame 5
    // would then reach the viewer behind it, out of counter order.
    std::lock_guard lock(sendMu);
    Bytes sealed = session.Seal(t, body);
    return write(MsgData, EncodeSessionData(tag, sealed));
  }
};

AgentSession::AgentSession(SessionConfig cfg, std::unique_ptr<Services> services, FrameWriter write,
                           base::Logger& log)
    : cfg_(std::move(cfg)), svc_(std::move(services)), write_(std::move(write)), log_(log) {
  needAuth_ = !cfg_.passwordHash.empty();
}

AgentSession::~AgentSession() { Teardown(); }

Status AgentSession::HandleData(ByteView frame, const base::Context& ctx) {
  if (frame.empty()) return MakeError(std::string(ErrEmptyAppFrame));
  // The first byte is the type and the rest the key, so a 33-byte offer hands 32 bytes to
  // keyExchange. After the exchange a second offer goes to the cipher like any other frame.
  if (awaitingKey_) {
    if (frame[0] != AppKeyOffer) return OK();  // only a clear key offer counts now
    return keyExchange(frame.subspan(1));
  }

  auto opened = peer_->session.OpenInto(frame, openBuf_);
  if (!opened) return tl::unexpected(opened.error());
  AppType t = *opened;
  // body points into openBuf_, which a later HandleData call overwrites, so code that needs the
  // bytes for longer must copy them.
  ByteView body(openBuf_);

  if (needAuth_ && !authed_) {
    if (t == AppAuthSubmit) return handleAuthSubmit(body);
    return OK();  // nothing else is served before authentication
  }

  if (cfg_.hub && cfg_.hub->killed(cfg_.tag)) return MakeError(std::string(ErrSessionDenied));
  if (cfg_.needConsent && !consentApplied_) {
    Decision d = cfg_.hub ? cfg_.hub->WaitDecision(cfg_.tag, cfg_.consentTimeout, ctx) : Decision{};
    if (!d.decided || !d.allow) return MakeError(std::string(ErrSessionDenied));
    svc_->SetPermissions(d.perms);
    consentApplied_ = true;
    cfg_.hub->markActive(cfg_.tag, d.perms);
    log_.Printf("session %s approved by host (control:%s clipboard:%s files:%s audio:%s)", cfg_.tag.c_str(),
                d.perms.Control ? "true" : "false", d.perms.Clipboard ? "true" : "false",
                d.perms.Files ? "true" : "false", d.perms.Audio ? "true" : "false");
  }

  // The local copy keeps the channel pointer valid until Handle returns, even if media_ changes
  // meanwhile.
  auto m = media();
  return svc_->Handle(sender(), m ? &*m : nullptr, t, body, ctx);
}

Status AgentSession::keyExchange(ByteView viewerPub) {
  const Bytes& pub = cfg_.ephemeral.publicKey;
  auto sig = secure::SignHandshake(cfg_.identityPrivate, pub, viewerPub);
  if (!sig) return tl::unexpected(sig.error());
  KeyAuth ka;
  ka.eph = pub;
  if (cfg_.identityPrivate.size() == secure::IdentityPrivateSize) {
    ka.id.assign(cfg_.identityPrivate.end() - 32, cfg_.identityPrivate.end());
  }
  ka.sig = std::move(*sig);
  Bytes clear = EncodeApp(AppKeyAuth, Encode(ka));
  // The reply goes out in the clear through write_, because the viewer needs this public key
  // before it can derive the cipher keys.
  if (auto st = write_(MsgData, EncodeSessionData(cfg_.tag, clear)); !st) return st;

  auto session = secure::Derive(cfg_.ephemeral.privateKey, viewerPub, false);
  if (!session) return tl::unexpected(session.error());  // still awaiting a key
  // peer_ must be set before awaitingKey_ drops, since HandleData dereferences it without a check
  // from then on.
  peer_ = std::make_shared<Peer>(write_, cfg_.tag, std::move(*session));
  awaitingKey_ = false;
  log_.Printf("session %s encrypted (X25519 + AES-256-GCM, identity-authenticated)", cfg_.tag.c_str());

  if (needAuth_) {
    AuthRequired req;
    req.password = true;
    req.totp = !cfg_.totpSecret.empty();
    return Send(AppAuthRequired, Encode(req));
  }
  return OK();
}

Status AgentSession::handleAuthSubmit(ByteView body) {
  auto sub = DecodeAs<AuthSubmit>(body);
  if (!sub) return sendAuthResult(false, "malformed credentials");
  auto [ok, reason] = evalAuth(sub->password, sub->totp);
  if (ok) {
    log_.Printf("session %s: unattended access granted", cfg_.tag.c_str());
  } else {
    log_.Printf("session %s: unattended auth: %s (%d/%d)", cfg_.tag.c_str(), reason.c_str(), authFails_,
                MaxAuthFailures);
  }
  return sendAuthResult(ok, reason);
}

std::pair<bool, std::string> AgentSession::evalAuth(const std::string& password, const std::string& totp) {
  // Both limits are checked before the password, so a refused attempt costs no hash check and
  // reaches neither authFails_ nor Failed.
  if (authFails_ >= MaxAuthFailures) return {false, "too many attempts"};
  if (cfg_.limiter && !cfg_.limiter->Allowed()) return {false, "too many attempts"};
  bool ok = authn::VerifyPassword(password, cfg_.passwordHash);
  // The code is checked only after a correct password, and either failure gives the same reason
  // text, so the reply does not tell which one was wrong.
  if (ok && !cfg_.totpSecret.empty()) {
    auto now = cfg_.now ? cfg_.now() : std::chrono::system_clock::now();
    ok = authn::VerifyTOTP(cfg_.totpSecret, totp, now);
  }
  if (ok) {
    authed_ = true;
    if (cfg_.limiter) cfg_.limiter->Succeeded();
    return {true, ""};
  }
  authFails_++;
  if (cfg_.limiter) cfg_.limiter->Failed();
  return {false, "invalid credentials"};
}

Status AgentSession::sendAuthResult(bool ok, const std::string& reason) {
  AuthResult r;
  r.ok = ok;
  r.error = reason;
  return Send(AppAuthResult, Encode(r));
}

Status AgentSession::Send(AppType t, ByteView body) {
  auto peer = peer_;
  if (!peer) return MakeError("agent: session keys not established");
  return peer->send(t, body);
}

Sender AgentSession::sender() {
  // A sender taken before the key exchange captures a null peer and keeps failing even after keys
  // exist.
  std::shared_ptr<Peer> peer = peer_;
  return [peer](AppType t, ByteView body) -> Status {
    if (!peer) return MakeError("agent: session keys not established");
    return peer->send(t, body);
  };
}

void AgentSession::Teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  std::function<void()> cancel, close;
  {
    std::lock_guard lock(mu_);
    directClosed_ = true;
    cancel = std::move(cancelDir_);
    close = std::move(closeDirect_);
    cancelDir_ = nullptr;
    closeDirect_ = nullptr;
    media_.reset();
  }
  // The hooks run after mu_ is released: cancel waits for the setup thread, which may itself be
  // waiting for mu_ in setDirect, and holding the lock here would deadlock.
  if (cancel) cancel();
  if (close) close();
  cand_.Close();
  svc_->Reset();
}

bool AgentSession::startDirectOnce() {
  if (directOnce_) return false;
  directOnce_ = true;
  return true;
}

void AgentSession::setCancelDirect(std::function<void()> cancel) {
  {
    std::lock_guard lock(mu_);
    if (!directClosed_) {
      cancelDir_ = std::move(cancel);
      return;
    }
  }
  if (cancel) cancel();  // torn down already: cancel at once
}

void AgentSession::setDirect(MediaChannel media, std::function<void()> close) {
  {
    std::lock_guard lock(mu_);
    if (!directClosed_) {
      media_ = std::move(media);
      closeDirect_ = std::move(close);
      return;
    }
  }
  if (close) close();  // a path that came up after teardown is closed, never used
}

std::optional<MediaChannel> AgentSession::media() {
  std::lock_guard lock(mu_);
  return media_;
}

}  // namespace tavmir::agent
