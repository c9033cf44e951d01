// Settings of the relay server.
//
// Filled by the program's start-up from its command line, or by tests that
// run a Server in-process. Plain data; copied into the Server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/log.h"
#include "protocol/types.h"

namespace tavmir::relay {

// Direction of one forwarded payload, for the test-only forwarding hook.
enum class Direction { HostToViewer, ViewerToHost };

// ForwardHook observes every forwarded MsgData / MsgCandidates payload (the
// application frame or candidates JSON without any session tag) before it is
// queued for the other end. Called on I/O threads, possibly concurrently for
// different sessions; it must be quick and must not call back into the
// server. For tests only.
using ForwardHook =
    std::function<void(Direction dir, protocol::MsgType type, std::string_view sessionId, ByteView payload)>;

struct Options {
  std::string listen = ":7443";   // TCP host:port for TLS clients
  std::string reflect = ":7444";  // UDP host:port of the address reflector
  // What hosts are told as reflectAddr; empty means "the local address of the
  // host's connection with the reflector's port".
  std::string reflectPublic;
  std::string dataDir;   // where the generated certificate and key live
  std::string certFile;  // PEM chain; empty means generate/reuse in dataDir
  std::string keyFile;   // PEM key for certFile
  std::string token;     // when set, hosts must present it in Hello.token
  int64_t codeTtlSec = 600;
  int threads = 0;  // I/O threads; 0 = one per core

  // Brute-force limits.
  int64_t codeFailLimit = 5;        // wrong codes per device within codeFailWindowSec
  int64_t codeFailWindowSec = 600;  // ... before its code is rotated and locked
  int64_t lockoutSec = 30;          // first lockout; doubles on repeat
  int64_t sourceFailLimit = 20;     // failed connects per source address per minute
  int64_t sourceBlockSec = 60;      // refusal time for a source over that limit
  int64_t unattendedPerMin = 10;    // connects per source per minute to unattended hosts

  // Time limits.
  int64_t helloTimeoutSec = 10;  // TLS handshake + Hello (+ Connect for viewers)
  int64_t hostIdleSec = 90;      // a host silent for longer is dropped
  int64_t drainTimeoutSec = 30;  // a connection whose full queue does not drain is dropped
  // A viewer whose queue stays full (not drained below half) for longer,
  // while its host serves other sessions too, is ended.
  int64_t viewerGraceSec = 2;

  // Outgoing queue bound per connection: reading from the sources that feed
  // a connection stops while its queue holds at least this many bytes.
  size_t queueLimit = 4u << 20;

  base::Logger* logger = nullptr;  // nullptr = discard
  ForwardHook onForward;           // test-only observer, may be empty
};

}  // namespace tavmir::relay
