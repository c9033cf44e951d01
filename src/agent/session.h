// Agent session: the host's side of one viewer, as a state machine fed one
// application frame at a time.
//
//   awaiting key --AppKeyOffer (clear)--> [authenticating] --> [approving] --> serving
//        |                                      |                  |            |
//        +---- other frames dropped             |                  |            +-- kill at next frame
//                            only AppAuthSubmit handled;   next frame waits for the
//                            five failures, then every     local decision (up to 90 s)
//                            attempt "too many attempts"
//
// The session writes through an injected FrameWriter (the relay Conn's
// Write in production), so it runs without sockets in tests: feed frames in
// with HandleData, collect the MsgData frames written.
//
// Threads: HandleData, Teardown and the accessors run on the session's own
// worker thread (session_worker.h); startDirectOnce and candidates() on the
// relay-reading thread. Send (and the Sender handed to services) may be called from
// any thread: the send lock keeps sealing and writing of one frame together,
// so frames leave in counter order (lock order: send lock, then the Conn's
// write lock). The direct-path hooks are guarded by their own mutex.
//
// Errors of HandleData: "tavmir: empty application frame", the cipher's
// errors, write errors, service errors (all logged by the relay loop as
// data-channel errors, the session stays), and ErrSessionDenied, on which the
// relay loop tears the session down.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/auth_limit.h"
#include "agent/hub.h"
#include "agent/service.h"
#include "agent/services.h"
#include "base/bytes.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/log.h"
#include "protocol/types.h"
#include "secure/secure.h"

namespace tavmir::agent {

inline constexpr std::string_view ErrSessionDenied = "tavmir: session denied by host";
inline constexpr int MaxAuthFailures = 5;
inline constexpr std::chrono::milliseconds ConsentTimeout{90'000};
inline constexpr size_t CandidateQueueSize = 4;

// FrameWriter writes one relay frame; safe to call from any thread.
using FrameWriter = std::function<Status(protocol::MsgType, ByteView)>;

struct SessionConfig {
  std::string tag;               // the relay's session ID
  secure::KeyPair ephemeral;     // this session's X25519 pair (secret)
  Bytes identityPrivate;         // 64-byte Ed25519 identity key (secret)
  std::string passwordHash;      // empty: no authentication
  std::string totpSecret;        // empty: no TOTP
  bool needConsent = false;      // the hub required consent at creation
  std::string reflectAddr;       // relay's UDP reflector, for the direct path
  std::shared_ptr<SessionHub> hub;
  std::chrono::milliseconds consentTimeout = ConsentTimeout;
  // The host's limit on password guessing across sessions; may be null.
  std::shared_ptr<AuthLimiter> limiter;
  // Clock for TOTP checks; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class AgentSession {
 public:
  AgentSession(SessionConfig cfg, std::unique_ptr<Services> services, FrameWriter write, base::Logger& log);
  ~AgentSession();
  AgentSession(const AgentSession&) = delete;
  AgentSession& operator=(const AgentSession&) = delete;

  // HandleData processes one application frame (the part after the tag).
  // ctx is the session's lifetime: its end cuts a consent wait or a long
  // operation (a download) short.
  [[nodiscard]] Status HandleData(ByteView frame, const base::Context& ctx = base::Background());
  // Teardown cancels a direct-path setup, closes the direct path and resets
  // the services (stream and audio stopped, upload aborted, privacy closed).
  // Nothing is sent to the viewer. Idempotent.
  void Teardown();

  // Send seals (AppType, body) and writes it as one tagged MsgData frame
  // under the send lock. Error "agent: session keys not established" before
  // the key exchange.
  [[nodiscard]] Status Send(protocol::AppType t, ByteView body);
  // sender is Send as a Sender for services (keeps the peer alive).
  Sender sender();

  // --- direct path hooks (used by the direct-path setup thread) ---
  base::Channel<Bytes>& candidates() { return cand_; }
  // startDirectOnce is true the first time only.
  bool startDirectOnce();
  // setCancelDirect registers how Teardown stops a setup in progress. The
  // function must also wait until the setup thread no longer uses this
  // session (the session is destroyed right after Teardown). Registered
  // after Teardown, it is called at once.
  void setCancelDirect(std::function<void()> cancel);
  // setDirect installs the media channel and the function that closes the
  // direct transport. After Teardown the transport is closed at once
  // instead and the channel is not installed.
  void setDirect(MediaChannel media, std::function<void()> close);
  std::optional<MediaChannel> media();
  const std::string& reflectAddr() const { return cfg_.reflectAddr; }

  // --- state, for the relay loop and tests ---
  const std::string& tag() const { return cfg_.tag; }
  bool awaitingKey() const { return awaitingKey_; }
  bool authed() const { return authed_; }
  int authFails() const { return authFails_; }
  bool consentApplied() const { return consentApplied_; }
  Services& services() { return *svc_; }

 private:
  struct Peer;

  [[nodiscard]] Status keyExchange(ByteView frame);
  [[nodiscard]] Status handleAuthSubmit(ByteView body);
  std::pair<bool, std::string> evalAuth(const std::string& password, const std::string& totp);
  [[nodiscard]] Status sendAuthResult(bool ok, const std::string& reason);

  SessionConfig cfg_;
  std::unique_ptr<Services> svc_;
  FrameWriter write_;
  base::Logger& log_;

  // Relay-reading thread only.
  bool awaitingKey_ = true;
  std::shared_ptr<Peer> peer_;  // set once keys exist
  bool needAuth_ = false;
  bool authed_ = false;
  int authFails_ = 0;
  bool consentApplied_ = false;
  bool tornDown_ = false;
  bool directOnce_ = false;
  Bytes openBuf_;

  base::Channel<Bytes> cand_{CandidateQueueSize};

  std::mutex mu_;  // guards directClosed_, cancelDir_, closeDirect_, media_
  bool directClosed_ = false;  // Teardown ran: no direct path any more
  std::function<void()> cancelDir_;
  std::function<void()> closeDirect_;
  std::optional<MediaChannel> media_;
};

}  // namespace tavmir::agent
