// The host role: Run keeps one TLS connection to the relay, registers the
// device, reconnects with back-off, and serves every viewer the relay joins
// to it through an agent session (session.h) and its services.
//
// Run is one long call on a thread of its own. It owns the relay connection
// and the table of live viewer sessions. Its relay-reading thread only
// routes: each viewer session runs on a worker thread of its own
// (session_worker.h), beside the keepalive thread and the threads the
// services start. The hub
// (Options::Sessions) and the status callback are the only things shared
// with the app server.
//
// Relay frames handled (type byte, payload):
//
//   MsgRegistered  Registered JSON      -> status online with code and TTL
//   MsgConnectAck  ConnectAck JSON      -> new agent session (replaces one
//                                          with the same ID)
//   MsgData        tag + app frame      -> that session's HandleData
//   MsgPing        empty                -> MsgPong
//   MsgError       Error JSON           -> connection ends: "relay error:
//                                          <code>: <message>"
//   MsgClose       empty                -> every session ends, keep reading
//   MsgPeerLeft    raw session ID       -> that session ends
//   MsgCandidates  tag + candidates     -> that session's candidate queue
//   anything else                       -> ignored
//
// Back-off between connections: 1s, 2s, 4s, 8s, 16s, then 30s, each wait
// with +-20 % jitter; after a connection on which the device was registered
// for 30 s or more it starts again at 1s. A relay from which nothing at all
// arrives for three keepalive periods is taken as gone (it answers every
// ping). Cancelling the context ends a back-off wait at once and closes an
// established relay connection, so Run returns promptly.
//
// When a connection ends (read error, relay error, cancellation): the
// connection is shut down, every session is torn down and removed from the
// hub, the keepalive stops, and the status goes offline. Shutting the
// connection down first releases a service thread that is blocked writing
// to a relay that no longer reads, so the teardown can await it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/hub.h"
#include "agent/service.h"
#include "agent/session.h"
#include "agent/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"

namespace tavmir::agent {

inline constexpr std::string_view DefaultDeviceName = "Tavmir Device";
// The host serves at most this many viewer sessions at once; more are
// refused in clear with ErrHostBusy.
inline constexpr size_t MaxSessions = 16;
inline constexpr std::string_view ErrHostBusy = "host busy: too many sessions";
inline constexpr std::chrono::milliseconds DefaultHeartbeat{30'000};
inline constexpr std::chrono::seconds InitialBackoff{1};
inline constexpr std::chrono::seconds MaxBackoff{30};
// After a connection on which the device was registered this long, the
// back-off starts again at InitialBackoff.
inline constexpr std::chrono::seconds BackoffResetAfter{30};
// Every wait is the back-off delay times a random factor in 1 +- this.
inline constexpr double BackoffJitter = 0.2;

// RelayDialer opens the byte stream to the relay (TLS in production).
using RelayDialer =
    std::function<Result<std::unique_ptr<base::Stream>>(const base::Context& ctx, const std::string& server)>;
// BackoffWait waits d or until ctx is cancelled; returns true when cancelled.
using BackoffWait = std::function<bool(const base::Context& ctx, std::chrono::milliseconds d)>;
// DirectStarter starts the direct-path setup of a session on a thread of its
// own; called on the relay-reading thread the first time the session
// receives candidates. It registers the setup's cancel function with
// AgentSession::setCancelDirect before it returns; that function also waits
// until the setup thread has let go of the session.
using DirectStarter = std::function<void(AgentSession& session, base::Logger& log)>;

// Options of Run; the start-up fills them from the command line. Empty
// fields take the defaults noted.
struct Options {
  std::string Server;    // relay host:port
  std::string Name;      // default: the host name, else DefaultDeviceName
  std::string DataDir;   // identity folder; default: UserConfigDir()/tavmir
  std::string Pin;       // relay certificate pin
  bool Insecure = false; // skip TLS verification (local tests)
  std::string Token;     // registration token (left out of Hello when empty)
  std::chrono::milliseconds Heartbeat{0};  // keepalive period; <= 0: 30 s
  StatusCallback OnStatus;                 // host status sink, may be empty
  Permissions Perms;                       // viewers' default permissions
  // Consent and session registry; default: a new hub without consent whose
  // default permissions are Perms.
  std::shared_ptr<SessionHub> Sessions;
  base::Logger* Logger = nullptr;  // default: a logger on standard output

  // --- plug-ins and test seams ---
  ServiceFactories Services;  // pluggable services of every viewer session
  DirectStarter StartDirect;  // direct-path setup; empty: candidates only queued
  RelayDialer Dial;           // default: TCP + TLS with Pin / Insecure
  BackoffWait Wait;           // default: a cancellable real wait
  std::function<double()> Jitter;  // default: uniform in [0.8, 1.2]
  std::function<std::chrono::steady_clock::time_point()> Now;  // default: the steady clock
  std::chrono::milliseconds ConsentTimeout = agent::ConsentTimeout;
};

// Run loads or creates the identity, logs it, reports the status and serves
// the relay until ctx is cancelled. It returns an error only when the
// identity cannot be loaded or created; otherwise it returns OK after
// cancellation.
[[nodiscard]] Status Run(const base::Context& ctx, Options opts);

// FormatDuration writes d the way the log shows delays ("1s", "30s",
// "1.5s", "250ms").
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace tavmir::agent
