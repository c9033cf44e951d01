// The relay server: TLS 1.3 listener for hosts and viewers, the UDP address
// reflector, and the timers, around the Switchboard's protocol logic.
//
// Server is owned by the program's main (or a test). Start, Stop and the
// accessors are called from that owner's thread; the server runs its own
// pool of I/O threads (one per core unless Options.threads says otherwise).
//
// Start errors: "relay: " + what failed ("relay: listen 1.2.3.4:5: ...",
// "relay: certificate: ...", "relay: reflector ...").
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "relay/options.h"

namespace tavmir::relay {

class Server {
 public:
  explicit Server(Options opts);
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start loads or creates the certificate, binds both sockets and starts
  // the I/O threads.
  [[nodiscard]] Status Start();
  // Stop closes every connection and joins the I/O threads. Idempotent.
  void Stop();

  // Bound addresses ("127.0.0.1:7443"), valid after Start.
  std::string Addr() const;
  std::string ReflectAddr() const;
  // Pin is the SHA-256 fingerprint of the certificate (64 lowercase hex
  // digits), valid after Start.
  std::string Pin() const;
  // Counts, for benchmarks and tests.
  size_t ConnectionCount() const;
  size_t HostCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmir::relay
